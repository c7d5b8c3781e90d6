#pragma once
// Small value functions of the X.509 objects that other code of the core
// library calls directly: stored BIT STRING and INTEGER contents, hex pairs,
// digit tests, the UTF-8 writer of one code point, and the helpers that fill
// the out-parameters of the X.509 interfaces.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/asn1/asn1.h"
#include "core/runtime/base/strings.h"

namespace vesk {

// The bits of a stored BIT STRING (the octets after the unused-bit count),
// trailing bits as they come. No value, or only the count octet: empty.
[[nodiscard]] std::uint32_t asn1_bitstring_get_value(const Asn1BitString<>& member, Buffer* out);

// Stores n bytes of two's-complement INTEGER contents, most significant
// first, dropping leading 00 octets while the next octet's top bit is clear
// (the last octet always stays). n = 0 leaves the member without a value.
[[nodiscard]] std::uint32_t asn1_octets_set_value(Asn1Integer<>& member, std::uint64_t n, const std::uint8_t* bytes);

// Two hex digits, high nibble first; null or short text gives 0, a character
// that is no hex digit counts as 0.
std::uint8_t hex_pair_to_byte(const char* s) noexcept;
// 1 when every character before the NUL is 0-9 (empty text: 1), else 0.
int is_all_digits(const char* s) noexcept;
// Appends c in the one- to six-byte UTF-8 forms; c >= 2^31 appends nothing.
void utf8_append_codepoint(std::string& text, std::uint32_t c);

// Text of stored string contents: octets as code points 0-255, 4-byte units
// (most significant first), 16-bit big-endian units (halves of surrogate
// pairs written on their own), or UTF-8 bytes unchanged. Partial units at the
// end are ignored.
std::string latin1_to_utf8(std::span<const std::uint8_t> c);
std::string ucs4_to_utf8(std::span<const std::uint8_t> c);
std::string ucs2_to_utf8(std::span<const std::uint8_t> c);
std::string bytes_to_text(std::span<const std::uint8_t> c);

// Takes the next token off text: leading delimiters are skipped, the token
// ends at the first delimiter outside double quotes (the quotes stay in it),
// the token and its delimiter leave the text, the last token runs to the
// end. False (no token) for a text that is empty once delimiters are skipped.
bool next_token(std::string& text, std::string_view delimiters, std::string* token);

namespace x509_detail {

// Out-parameter helpers: 0, or 107 reported when memory runs out.
[[nodiscard]] std::uint32_t out_string(std::string_view text, char** out);
[[nodiscard]] std::uint32_t out_buffer(std::span<const std::uint8_t> bytes, Buffer& out);
[[nodiscard]] std::uint32_t out_oid(const ObjectIdentifierConst& oid, Buffer& out);
[[nodiscard]] std::uint32_t no_memory();
// Dotted text of OID contents, "error" when they cannot be rendered.
std::string oid_text(std::span<const std::uint8_t> contents);
std::string oid_text(const ObjectIdentifierConst& oid);
inline ObjectIdentifierConst as_oid(const Buffer& b) noexcept { return {b.size, b.data}; }

// Encodes a value on its own (omit 0) into out through a DER stream.
[[nodiscard]] std::uint32_t encode_der(IAsn1Type& value, Buffer& out);
// Decodes one value from the start of the bytes with a DER stream; bytes
// after the value are ignored.
[[nodiscard]] std::uint32_t decode_der(IAsn1Type& value, const Buffer& in);

// Keeps a primitive value's block while a decode runs; gives it back when the
// decode fails, so that bad input loses no stored value.
template <class V>
class BlockGuard {
public:
    explicit BlockGuard(V& v) noexcept : v_(v), saved_(static_cast<std::uint8_t*>(asn1_heap().add_ref(const_cast<std::uint8_t*>(v.value_block())))) {}
    ~BlockGuard() {
        if (!kept_) {
            if (saved_) v_.share_block(saved_);
            else v_.set_absent();
        }
        asn1_heap().release(saved_);
    }
    void keep() noexcept { kept_ = true; }
    BlockGuard(const BlockGuard&) = delete;
    BlockGuard& operator=(const BlockGuard&) = delete;

private:
    V& v_;
    std::uint8_t* saved_;
    bool kept_ = false;
};

} // namespace x509_detail

} // namespace vesk
