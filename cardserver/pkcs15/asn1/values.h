#pragma once
// Reading and setting the values of PKCS#15 components the way the profile
// uses them. The readers do not fail: a value that is missing or does not fit
// gives the stated substitute and an error trace.
#include <cstdint>
#include <span>

#include "cardserver/pkcs15/asn1/common.h"
#include "core/runtime/base/strings.h"

namespace vesk::pkcs15 {

// INTEGER contents as an unsigned 32-bit value: the low 32 bits of the
// contents (sign not interpreted); no value: 0xFFFFFFFF, more than five
// contents octets: 0.
std::uint32_t integer_block_ulong(const std::uint8_t* block);
template <class I>
std::uint32_t integer_ulong(const I& v) { return integer_block_ulong(v.value_block()); }

// The INTEGER's contents as upper-case hex pairs; "N/A" when it has no value.
[[nodiscard]] std::uint32_t integer_block_hex(const std::uint8_t* block, char** text);
template <class I>
[[nodiscard]] std::uint32_t integer_hex(const I& v, char** text) { return integer_block_hex(v.value_block(), text); }

// Named bit n of a BIT STRING as a bit of the flag word: the first octet
// after the unused-bit octet is bits 0-7 of the word, each octet in its own
// bit order.
constexpr std::uint32_t named_bit(unsigned n) { return 1u << (8 * (n / 8) + 7 - (n % 8)); }

// A BIT STRING as a flag word; one to four octets of bits, else 0.
std::uint32_t bits_block_flags(const std::uint8_t* block);
template <class B>
std::uint32_t bit_flags(const B& v) { return bits_block_flags(v.value_block()); }
// The flag word as a BIT STRING: the fewest octets, lowest first, the trailing
// zero bits of the last octet counted as unused.
template <class B>
[[nodiscard]] std::uint32_t set_bit_flags(B& v, std::uint32_t flags) { return v.set_ulong(flags); }

// An OCTET STRING's contents copied into *out (emptied when there are none).
[[nodiscard]] std::uint32_t octets_block_copy(const std::uint8_t* block, Buffer* out);
template <class O>
[[nodiscard]] std::uint32_t octets_copy(const O& v, Buffer* out) { return octets_block_copy(v.value_block(), out); }
// The contents where they are stored (valid while the value is unchanged).
template <class O>
std::span<const std::uint8_t> octets_view(const O& v) { return v.contents(); }

// The file path of a Path into *out, resized to the path's length.
[[nodiscard]] std::uint32_t path_bytes(const PKCS15PathEx<16>& path, Buffer* out);

} // namespace vesk::pkcs15
