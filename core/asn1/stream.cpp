/*
 * Reads and writes ASN.1 identifier, length and contents octets through one cursor and a count of
 * octets remaining. A decoding stream has no buffer_ and moves forward over bytes it does not own.
 * An encoding stream owns buffer_ and fills it from the end towards the front, so callers write
 * contents first, then the length, then the tag. There cursor_ is buffer_ + remaining_, remaining_
 * counts the free octets in front, and capacity_ - remaining_ is the encoded size. The block
 * functions at the end handle stored [length][contents] values.
 */
#include "core/asn1/stream.h"

#include <algorithm>
#include <cstring>

#include "core/asn1/heap.h"
#include "core/asn1/report.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"

namespace vesk {

using asn1_detail::fail;

Asn1Stream::Asn1Stream(const Asn1Stream& o) noexcept
    : cursor_(o.cursor_), remaining_(o.remaining_), capacity_(o.capacity_), der_(o.der_),
      last_length_(o.last_length_), depth_(o.depth_) {
    // A decoding copy just points at the same input, which must outlive both streams.
    if (!o.buffer_) return;
    // An encoding stream's copy owns its own buffer with the bytes at the same offsets.
    buffer_ = VeskBufferRealloc(nullptr, capacity_);
    // A constructor that is noexcept cannot report the failure, so the copy becomes an empty
    // stream.
    if (!buffer_) {
        cursor_ = nullptr;
        remaining_ = capacity_ = 0;
        return;
    }
    std::memcpy(buffer_ + remaining_, o.cursor_, capacity_ - remaining_);
    cursor_ = buffer_ + remaining_;
}

// The input is not copied, so it must outlive the stream; null data counts as empty whatever its
// size says.
Asn1Stream::Asn1Stream(const Buffer& input, bool der) noexcept
    : cursor_(input.data), remaining_(input.data ? input.size : 0), der_(der) {}

std::uint32_t Asn1Stream::to_buffer(Buffer* out) const {
    auto v = view();
    if (out->assign(v.data(), v.size())) return fail(E_NO_MEMORY, "Failed to copy %zu encoded bytes", v.size());
    return 0;
}

std::uint32_t Asn1Stream::take_buffer(Buffer* out) {
    // Without an owned block there is nothing to hand over, so the bytes are copied instead.
    if (!buffer_) return to_buffer(out);
    const std::uint64_t n = capacity_ - remaining_;
    // The bytes move to the front of the block they are in, already touched
    // and in the cache, and the block goes to out as it is: a large
    // encoding is not copied into fresh memory once more.
    std::memmove(buffer_, cursor_, static_cast<std::size_t>(n));
    // If the resize returns null, the larger block is kept and handed over as it is.
    if (auto* shrunk = n ? VeskBufferRealloc(buffer_, n) : nullptr) buffer_ = shrunk;
    out->clear();
    if (n) {
        out->data = buffer_;
        out->size = n;
    } else {
        VeskBufferFree(buffer_);
    }
    // The block now belongs to out or is freed, so the stream must forget it before its destructor
    // runs; a later write reserves a new one.
    buffer_ = cursor_ = nullptr;
    remaining_ = capacity_ = 0;
    return 0;
}

Asn1Stream::~Asn1Stream() { VeskBufferFree(buffer_); }

std::uint32_t Asn1Stream::cursor(const std::uint8_t** out) const {
    *out = cursor_;
    // Zero remaining means end of input only when decoding; in an encoding stream it means a full
    // buffer with data at the cursor.
    if (!buffer_ && remaining_ == 0) return fail(kAsn1ErrMalformed, "Out of data decoding");
    return 0;
}

std::uint32_t Asn1Stream::skip(std::uint64_t n) {
    if (n > remaining_) return fail(kAsn1ErrMalformed, "Out of data decoding");
    cursor_ += n;
    remaining_ -= n;
    return 0;
}

std::uint32_t Asn1Stream::post_increment(std::uint8_t* octet) {
    if (remaining_ == 0) return fail(kAsn1ErrMalformed, "Out of data decoding");
    *octet = *cursor_++;
    --remaining_;
    return 0;
}

// Packs the tag into a word: the identifier octet without its constructed bit lowest, each
// following octet eight bits higher. Octets 7F 21 give 0x215F with constructed true. The stream
// moves only on success.
std::uint32_t Asn1Stream::read_tag(std::uint32_t* tag, bool* constructed) {
    if (remaining_ == 0) return fail(kAsn1ErrMalformed, "Out of data decoding tag");
    const std::uint8_t first = cursor_[0];
    std::uint32_t word = first & ~0x20u;
    std::uint64_t used = 1;
    if ((first & 0x1F) == 0x1F) {
        // High-tag-number form: at most three following octets.
        for (int i = 0;; ++i) {
            // The word has room for three octets above the first, so a third one that still has
            // its continuation bit set is refused.
            if (i == 3) return fail(kAsn1ErrMalformed, "Tag to big to decode");
            if (used >= remaining_) return fail(kAsn1ErrMalformed, "Out of data decoding tag");
            const std::uint8_t o = cursor_[used++];
            word |= std::uint32_t{o} << (8 * (i + 1));
            if (!(o & 0x80)) break;
        }
        // DER: the number in as few octets as possible, and only above 30.
        if (der_ && (cursor_[1] == 0x80 || (used == 2 && cursor_[1] < 31)))
            return fail(kAsn1ErrMalformed, "Invalid DER, non-minimal tag is not allowed");
    }
    cursor_ += used;
    remaining_ -= used;
    *tag = word;
    if (constructed) *constructed = (first & 0x20) != 0;
    return 0;
}

std::uint32_t Asn1Stream::peek_tag(std::uint32_t* tag) const {
    Asn1Stream copy(cursor_, remaining_, der_);
    bool constructed = false;
    return copy.read_tag(tag, &constructed);
}

// Reads a short, long or indefinite length; 82 01 00 gives 256 and uses three octets. The stream
// and last_length_ change only on success.
std::uint32_t Asn1Stream::read_length(std::uint64_t* length) {
    if (remaining_ == 0) return fail(kAsn1ErrMalformed, "Out of data decoding length");
    const std::uint8_t b = cursor_[0];
    std::uint64_t used = 1;
    std::uint64_t len = 0;
    if (b < 0x80) {
        len = b;
    } else if (b == 0x80) {
        len = kAsn1Indefinite;
    } else {
        const unsigned n = b & 0x7F;
        if (n > 4) return fail(kAsn1ErrMalformed, "Length to big to decode");
        // The count octet itself takes one of the remaining octets, hence >= and not >.
        if (n >= remaining_) return fail(kAsn1ErrMalformed, "Out of data decoding length");
        for (unsigned i = 0; i < n; ++i) len = (len << 8) | cursor_[1 + i];
        used += n;
        // A leading zero octet, or a value that fits the short form, is not minimal.
        if (der_ && (cursor_[1] == 0 || len < 0x80))
            return fail(kAsn1ErrMalformed, "Invalid DER, non-minimal length is not allowed");
    }
    // used never exceeds remaining_ here, so the subtraction cannot wrap; adding used to len
    // instead would need its own overflow check.
    if (len != kAsn1Indefinite && len > remaining_ - used) return fail(kAsn1ErrMalformed, "Bad length");
    cursor_ += used;
    remaining_ -= used;
    last_length_ = len;
    *length = len;
    return 0;
}

std::uint32_t Asn1Stream::read_eoc() {
    if (remaining_ < 2) return fail(kAsn1ErrMalformed, "Out of data decoding EOE");
    if (cursor_[0] != 0 || cursor_[1] != 0) return fail(kAsn1ErrMalformed, "Missing EOE tag");
    cursor_ += 2;
    remaining_ -= 2;
    return 0;
}

// Copies the length octets and contents at the cursor into a new heap block without moving the
// stream, so the caller still has to pass them. For an indefinite length only the 0x80 octet is
// stored, which the block functions read as empty contents.
std::uint32_t Asn1Stream::read_value_block(std::uint8_t** block) const {
    *block = nullptr;
    Asn1Stream copy(cursor_, remaining_, der_);
    std::uint64_t len = 0;
    if (std::uint32_t rc = copy.read_length(&len)) return rc;
    const std::uint64_t header = remaining_ - copy.remaining_;
    const std::uint64_t size = len == kAsn1Indefinite ? header : header + len;
    auto* p = static_cast<std::uint8_t*>(asn1_heap().alloc(size));
    if (!p) return fail(E_NO_MEMORY, "Failed to allocate a value block of %llu bytes", (unsigned long long)size);
    std::memcpy(p, cursor_, size);
    *block = p;
    return 0;
}

// The part shares the input and is clamped to what remains; this stream does not move. The depth
// is carried over so that nesting limits hold across parts.
Asn1Stream Asn1Stream::sub_stream(std::uint64_t n) const noexcept {
    Asn1Stream s(cursor_, std::min(n, remaining_), der_);
    s.depth_ = depth_;
    return s;
}

std::uint32_t Asn1Stream::enter() {
    if (depth_ >= kAsn1MaxDepth)
        return fail(kAsn1ErrMalformed, "Constructed values nested deeper than %u", kAsn1MaxDepth);
    ++depth_;
    return 0;
}

// n is the shortfall beyond the free room, not the total. A first write of 3000 octets rounds to
// 4096, leaves only 1096 spare, and so gets 8192.
std::uint32_t Asn1Stream::reserve(std::uint64_t n) {
    if (n == 0) return 0;
    // Grow by at least the buffer's size so that long encodings move their
    // bytes a logarithmic number of times, keeping 2 KiB of room at least
    // for the headers that follow a long write: without it a long content
    // that happens to end near a page boundary is moved once more for its
    // few header octets. Always a multiple of 4096.
    std::uint64_t want = std::max(n, capacity_);
    // This bound also keeps the rounding below from overflowing.
    if (want > (std::uint64_t{1} << 40)) return fail(kAsn1ErrMalformed, "Encoding too large");
    std::uint64_t step = (want + 4095) & ~std::uint64_t{4095};
    if (step - n < 2048) step += 4096;
    const std::uint64_t used = capacity_ - remaining_;
    auto* grown = VeskBufferRealloc(buffer_, capacity_ + step);
    if (!grown) return fail(E_NO_MEMORY, "Failed to grow an encode buffer to %llu bytes", (unsigned long long)(capacity_ + step));
    // The new room appears at the end of the block but is needed in front, so the written bytes
    // slide to the end; the ranges may overlap.
    if (used) std::memmove(grown + remaining_ + step, grown + remaining_, used);
    buffer_ = grown;
    remaining_ += step;
    capacity_ += step;
    cursor_ = buffer_ + remaining_;
    return 0;
}

// Puts the bytes in front of everything written so far. They must not lie in this stream's own
// buffer, since reserve can move it.
std::uint32_t Asn1Stream::write_bytes(const std::uint8_t* bytes, std::uint64_t n) {
    if (n == 0) return 0;
    if (!buffer_ || remaining_ < n) {
        if (std::uint32_t rc = reserve(n - (buffer_ ? remaining_ : 0))) return rc;
    }
    cursor_ -= n;
    remaining_ -= n;
    std::memcpy(cursor_, bytes, n);
    return 0;
}

// Writes the minimal form and sets count to its octets: 300 becomes 82 01 2C, count 3.
std::uint32_t Asn1Stream::write_length(std::uint64_t length, std::uint64_t* count) {
    std::uint8_t octets[5];
    unsigned n;
    if (length < 0x80) {
        octets[0] = static_cast<std::uint8_t>(length);
        n = 1;
    } else {
        if (length > 0xFFFFFFFFull) return fail(kAsn1ErrMalformed, "Length to big to encode");
        unsigned k = length <= 0xFF ? 1 : length <= 0xFFFF ? 2 : length <= 0xFFFFFF ? 3 : 4;
        octets[0] = static_cast<std::uint8_t>(0x80 | k);
        for (unsigned i = 0; i < k; ++i) octets[1 + i] = static_cast<std::uint8_t>(length >> (8 * (k - 1 - i)));
        n = k + 1;
    }
    if (std::uint32_t rc = write_bytes(octets, n)) return rc;
    *count = n;
    return 0;
}

// Takes the word layout that read_tag produces; count is set only on success.
std::uint32_t Asn1Stream::write_tag(std::uint32_t tag, bool constructed, std::uint64_t* count) {
    std::uint8_t octets[5];
    const std::uint8_t first = static_cast<std::uint8_t>((tag & 0xFF) | (constructed ? 0x20 : 0));
    unsigned n = 1;
    if ((tag & 0x1F) != 0x1F) {
        if (tag > 0xFF) return fail(kAsn1ErrMalformed, "Tag to big to encode");
        octets[0] = first;
    } else {
        // High-tag-number form: the number travels in the word as the octets
        // stood; it is written in its minimal (DER) form.
        std::uint32_t number = 0;
        unsigned k = 1;
        for (;; ++k) {
            // Stops before a shift by 32, which would be undefined on a 32-bit word.
            if (k == 4) return fail(kAsn1ErrMalformed, "Tag to big to encode");
            const std::uint8_t o = static_cast<std::uint8_t>(tag >> (8 * k));
            number = (number << 7) | (o & 0x7F);
            if (!(o & 0x80)) break;
        }
        // A number below 31 fits the single-octet form: word 0x055F is written as 45.
        if (number < 31) {
            octets[0] = static_cast<std::uint8_t>((first & 0xE0) | number);
        } else {
            octets[0] = first;
            std::uint8_t groups[4];
            unsigned g = 0;
            // Groups come out lowest first, so they are written in reverse, with the continuation
            // bit on all but the last: 201 becomes 81 49.
            for (std::uint32_t v = number; v; v >>= 7) groups[g++] = static_cast<std::uint8_t>(v & 0x7F);
            while (g) {
                --g;
                octets[n++] = static_cast<std::uint8_t>(groups[g] | (g ? 0x80 : 0));
            }
        }
    }
    if (std::uint32_t rc = write_bytes(octets, n)) return rc;
    *count = n;
    return 0;
}

std::uint64_t asn1_block_header_size(const std::uint8_t* block) noexcept {
    const std::uint8_t b = block[0];
    return b <= 0x80 ? 1 : 1 + (b & 0x7F);
}

std::uint64_t asn1_block_contents_length(const std::uint8_t* block) noexcept {
    const std::uint8_t b = block[0];
    if (b < 0x80) return b;
    if (b == 0x80) return 0;
    std::uint64_t len = 0;
    for (unsigned i = 0; i < (b & 0x7Fu); ++i) len = (len << 8) | block[1 + i];
    return len;
}

std::uint32_t Asn1Stream::write_value_block(const std::uint8_t* block, std::uint64_t* count) {
    const std::uint64_t len = asn1_block_contents_length(block);
    // A short-form block is already laid out as length then contents, so one write does it.
    if (block[0] < 0x80) {
        if (std::uint32_t rc = write_bytes(block, 1 + len)) return rc;
        *count = 1 + len;
        return 0;
    }
    // Contents go first because writing runs backwards. The length is then rebuilt minimal: a
    // block 81 05 plus five octets goes out with the single length octet 05, count 6.
    if (std::uint32_t rc = write_bytes(asn1_block_contents(block), len)) return rc;
    std::uint64_t n = 0;
    if (std::uint32_t rc = write_length(len, &n)) return rc;
    *count = len + n;
    return 0;
}

// Builds a block with a minimal length, so 200 octets get the header 81 C8 and take 202 in all.
// Null means either a failed allocation or a size needing more than four length octets.
std::uint8_t* asn1_make_block(const std::uint8_t* contents, std::uint64_t n) noexcept {
    std::uint8_t octets[9];
    unsigned h;
    if (n < 0x80) {
        octets[0] = static_cast<std::uint8_t>(n);
        h = 1;
    } else {
        unsigned k = 0;
        for (std::uint64_t v = n; v; v >>= 8) ++k;
        if (k > 4) return nullptr;
        octets[0] = static_cast<std::uint8_t>(0x80 | k);
        for (unsigned i = 0; i < k; ++i) octets[1 + i] = static_cast<std::uint8_t>(n >> (8 * (k - 1 - i)));
        h = k + 1;
    }
    auto* p = static_cast<std::uint8_t*>(asn1_heap().alloc(h + n));
    if (!p) return nullptr;
    std::memcpy(p, octets, h);
    // With null contents and a nonzero n, only the header is written and the caller fills in the
    // rest.
    if (n && contents) std::memcpy(p + h, contents, n);
    return p;
}

} // namespace vesk
