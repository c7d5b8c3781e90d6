/*
 * Converts stored ASN.1 contents to and from values and text, and fills out-parameters for the
 * X.509 objects. The Latin-1, UCS-2 and UCS-4 converters cut their input into units and pass each
 * one to utf8_append_codepoint, while bytes_to_text copies unchanged. Failed allocations in the
 * out-parameter helpers end in no_memory, which reports the error and returns its code. Nothing is
 * remembered between calls: next_token keeps its place by shortening the caller's string.
 */
#include "core/cert/x509cert/x509_util.h"

#include "core/runtime/base/errors.h"

namespace vesk {

std::uint32_t asn1_bitstring_get_value(const Asn1BitString<>& member, Buffer* out) {
    auto bits = member.bits();
    return out->assign(bits.data(), bits.size()) ? x509_detail::no_memory() : 0;
}

std::uint32_t asn1_octets_set_value(Asn1Integer<>& member, std::uint64_t n, const std::uint8_t* bytes) {
    if (n == 0 || !bytes) {
        member.set_absent();
        return 0;
    }
    // Example: 00 00 80 becomes 00 80. The second 00 stays because 80 alone would read as a
    // negative number. 00 00 becomes a single 00.
    std::uint64_t at = 0;
    while (at + 1 < n && bytes[at] == 0 && (bytes[at + 1] & 0x80) == 0) ++at;
    return member.set_contents(bytes + at, n - at);
}

namespace {
std::uint8_t nibble(char c) noexcept {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return 0;
}
} // namespace

std::uint8_t hex_pair_to_byte(const char* s) noexcept {
    // The tests run left to right, so the second character is not read when the first is already
    // the NUL.
    if (!s || !s[0] || !s[1]) return 0;
    return static_cast<std::uint8_t>((nibble(s[0]) << 4) | nibble(s[1]));
}

int is_all_digits(const char* s) noexcept {
    // Null counts as empty text and so gives 1; a caller that needs at least one digit must test
    // for that itself.
    if (!s) return 1;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return 0;
    return 1;
}

void utf8_append_codepoint(std::string& text, std::uint32_t c) {
    // Example: 0x20AC takes the three-byte form, with lead E0 | 2 = E2, then 82 and AC. Surrogates
    // and values above 0x10FFFF are encoded too, so the result can be text that a strict UTF-8
    // reader rejects.
    int follow;
    std::uint8_t lead;
    if (c < 0x80) {
        text.push_back(static_cast<char>(c));
        return;
    } else if (c < 0x800) {
        follow = 1, lead = static_cast<std::uint8_t>(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
        follow = 2, lead = static_cast<std::uint8_t>(0xE0 | (c >> 12));
    } else if (c < 0x200000) {
        follow = 3, lead = static_cast<std::uint8_t>(0xF0 | (c >> 18));
    } else if (c < 0x4000000) {
        follow = 4, lead = static_cast<std::uint8_t>(0xF8 | (c >> 24));
    } else if (c < 0x80000000u) {
        follow = 5, lead = static_cast<std::uint8_t>(0xFC | (c >> 30));
    } else {
        return;
    }
    text.push_back(static_cast<char>(lead));
    // Writes six bits per byte from the highest group down; the lead byte already holds the bits
    // above them.
    for (int i = follow - 1; i >= 0; --i) text.push_back(static_cast<char>(0x80 | ((c >> (6 * i)) & 0x3F)));
}

std::string latin1_to_utf8(std::span<const std::uint8_t> c) {
    std::string s;
    // This is only a lower bound: octets from 80 up take two bytes each.
    s.reserve(c.size());
    for (std::uint8_t b : c) utf8_append_codepoint(s, b);
    return s;
}

std::string ucs4_to_utf8(std::span<const std::uint8_t> c) {
    std::string s;
    for (std::size_t i = 0; i + 4 <= c.size(); i += 4)
        utf8_append_codepoint(s, (std::uint32_t{c[i]} << 24) | (std::uint32_t{c[i + 1]} << 16) |
                                     (std::uint32_t{c[i + 2]} << 8) | c[i + 3]);
    return s;
}

std::string ucs2_to_utf8(std::span<const std::uint8_t> c) {
    std::string s;
    // Example: the pair D83D DE00 gives ED A0 BD ED B8 80, two sequences rather than one four-byte
    // form.
    for (std::size_t i = 0; i + 2 <= c.size(); i += 2) utf8_append_codepoint(s, (std::uint32_t{c[i]} << 8) | c[i + 1]);
    return s;
}

std::string bytes_to_text(std::span<const std::uint8_t> c) {
    return {reinterpret_cast<const char*>(c.data()), c.size()};
}

bool next_token(std::string& text, std::string_view delimiters, std::string* token) {
    std::size_t start = 0;
    while (start < text.size() && delimiters.find(text[start]) != std::string_view::npos) ++start;
    // Only delimiters were left, so the text is emptied and *token keeps its old value.
    if (start == text.size()) {
        text.clear();
        return false;
    }
    // Example: with a comma as delimiter, CN="a,b",O=c yields CN="a,b" and leaves O=c. A quote
    // that is not closed makes the token run to the end.
    bool quoted = false;
    std::size_t end = start;
    for (; end < text.size(); ++end) {
        if (text[end] == '"') quoted = !quoted;
        else if (!quoted && delimiters.find(text[end]) != std::string_view::npos) break;
    }
    *token = text.substr(start, end - start);
    text.erase(0, end < text.size() ? end + 1 : end);
    return true;
}

namespace x509_detail {

std::uint32_t no_memory() { return VeskReportError(107, "%s", "Failed to allocate memory"); }

std::uint32_t out_string(std::string_view text, char** out) {
    char* p = VeskStringAlloc(text.size());
    if (!p) return no_memory();
    // An empty view may carry a null pointer, which memcpy must not be given.
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    *out = p;
    return 0;
}

std::uint32_t out_buffer(std::span<const std::uint8_t> bytes, Buffer& out) {
    return out.assign(bytes.data(), bytes.size()) ? no_memory() : 0;
}

std::uint32_t out_oid(const ObjectIdentifierConst& oid, Buffer& out) {
    return out.assign(oid.data, oid.size) ? no_memory() : 0;
}

std::string oid_text(std::span<const std::uint8_t> contents) {
    // A set top bit means that more octets of the same number follow, so contents such as 2A 86
    // stop in the middle of one.
    if (contents.empty() || (contents.back() & 0x80)) return "error";
    return Asn1OidToString(contents.data(), contents.size());
}

std::string oid_text(const ObjectIdentifierConst& oid) { return oid_text({oid.data, static_cast<std::size_t>(oid.size)}); }

std::uint32_t encode_der(IAsn1Type& value, Buffer& out) {
    Asn1DerStream s;
    std::uint64_t n = 0;
    // Encoding goes to a local stream first, so out is untouched when it fails.
    if (std::uint32_t rc = value.encode(s, &n, 0)) return rc;
    return s.to_buffer(&out);
}

std::uint32_t decode_der(IAsn1Type& value, const Buffer& in) {
    Asn1DerStream s(in);
    return value.decode(s);
}

} // namespace x509_detail

} // namespace vesk
