/*
 * Holds one BER or DER element of unknown type as a recursive tree and turns it back into bytes.
 * Decoding reads the tag, then either keeps a primitive's value block or decodes children from a
 * sub-stream cut from the parent's. Encoding runs from the last child to the first, because the
 * stream is written backwards. A tree owns its block and children, so a move transfers them and
 * set_absent() frees them.
 */
#include "core/asn1/tree.h"

#include <utility>

#include "core/asn1/report.h"

namespace vesk {

Asn1Tree::Asn1Tree(Asn1Tree&& o) noexcept
    : tag_(o.tag_), constructed_(o.constructed_), present_(std::exchange(o.present_, false)),
      block_(std::exchange(o.block_, nullptr)), children_(std::move(o.children_)) {}

Asn1Tree& Asn1Tree::operator=(Asn1Tree&& o) noexcept {
    // Without this check, self-assignment would free the very block it is about to take over.
    if (this != &o) {
        set_absent();
        tag_ = o.tag_;
        constructed_ = o.constructed_;
        present_ = std::exchange(o.present_, false);
        block_ = std::exchange(o.block_, nullptr);
        children_ = std::move(o.children_);
    }
    return *this;
}

Asn1Tree::~Asn1Tree() { set_absent(); }

// tag_ and constructed_ keep their old values, so they mean something only while present_ is true.
void Asn1Tree::set_absent() noexcept {
    asn1_heap().release(std::exchange(block_, nullptr));
    children_.clear();
    present_ = false;
}

std::span<const std::uint8_t> Asn1Tree::contents() const noexcept {
    if (!block_) return {};
    return {asn1_block_contents(block_), static_cast<std::size_t>(asn1_block_contents_length(block_))};
}

std::uint64_t Asn1Tree::count() const noexcept {
    std::uint64_t n = present_ ? 1 : 0;
    for (const Asn1Tree& c : children_) n += c.count();
    return n;
}

// Reads any one element. Primitive: its value block; constructed: its
// children up to the end of the definite length or the end-of-contents.
// After success every length inside has been checked against its enclosing
// element and the nesting is at most kAsn1MaxDepth; tags and contents are not
// interpreted.
std::uint32_t Asn1Tree::decode(Asn1Stream& s) {
    set_absent();
    bool constructed = false;
    if (std::uint32_t rc = s.read_tag(&tag_, &constructed)) return rc;
    constructed_ = constructed;
    if (!constructed) {
        std::uint8_t* b = nullptr;
        // Reading the block leaves the stream in place, so the length is read again and the
        // contents skipped.
        if (std::uint32_t rc = s.read_value_block(&b)) return rc;
        std::uint64_t len = 0;
        std::uint32_t rc = s.read_length(&len);
        if (rc == 0 && len == kAsn1Indefinite)
            rc = s.is_der() ? asn1_detail::fail(kAsn1ErrMalformed, "Invalid DER, indefinite length %s is not allowed", VeskAsn1TagName(tag_))
                            : asn1_detail::fail(kAsn1ErrMalformed, "Invalid BER, indefinite primitive %s is not allowed", VeskAsn1TagName(tag_));
        if (rc == 0) rc = s.skip(len);
        // The tree does not own b yet, so a failure must release it here.
        if (rc) {
            asn1_heap().release(b);
            return rc;
        }
        block_ = b;
        present_ = true;
        return 0;
    }
    Asn1Nesting nest(s);
    if (std::uint32_t rc = nest.enter()) return rc;
    std::uint64_t len = 0;
    if (std::uint32_t rc = s.read_length(&len)) return rc;
    const bool indefinite = len == kAsn1Indefinite;
    if (indefinite && s.is_der())
        return asn1_detail::fail(kAsn1ErrMalformed, "Invalid DER, indefinite length %s is not allowed", VeskAsn1TagName(tag_));
    // A definite sub-stream ends with the element, so no child can read past its parent. An
    // indefinite one has no known end yet and spans the rest.
    Asn1Stream sub = s.sub_stream(indefinite ? s.remaining() : len);
    present_ = true;
    while (indefinite ? !sub.at_eoc() : sub.remaining() != 0) {
        if (sub.remaining() == 0) return asn1_detail::fail(kAsn1ErrMalformed, "Out of data decoding EOE");
        try {
            children_.emplace_back();
        } catch (...) {
            return asn1_detail::out_of_memory();
        }
        if (std::uint32_t rc = children_.back().decode(sub)) return rc;
    }
    if (indefinite) {
        if (std::uint32_t rc = sub.read_eoc()) return rc;
        // s stood still while sub was read. For 30 80 02 01 05 00 00 FF, s has 6 bytes left and
        // sub 1, so 5 are skipped.
        return s.skip(s.remaining() - sub.remaining());
    }
    return s.skip(len);
}

std::uint32_t Asn1Tree::encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t) {
    *length = 0;
    if (!present_) return 0;
    std::uint64_t body = 0;
    if (!constructed_) {
        if (std::uint32_t rc = s.write_value_block(block_, &body)) return rc;
    } else {
        // Each child reports its full size: for 30 03 02 01 05 the child makes body 3, the length
        // octet 4, and the tag brings the total to 5.
        for (std::size_t i = children_.size(); i-- > 0;) {
            std::uint64_t b = 0;
            if (std::uint32_t rc = children_[i].encode(s, &b, 0)) return rc;
            body += b;
        }
        std::uint64_t n = 0;
        if (std::uint32_t rc = s.write_length(body, &n)) return rc;
        body += n;
    }
    std::uint64_t t = 0;
    if (std::uint32_t rc = s.write_tag(tag_, constructed_, &t)) return rc;
    *length = body + t;
    return 0;
}

} // namespace vesk
