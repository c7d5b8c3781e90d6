#pragma once
// ECDSA signature verification over a given digest (SEC 1 4.1.4) on the
// curves of ec.h, and the conversion of the signature's INTEGERs to the fixed
// r || s form that verification takes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "algorithms/crypto/ec.h"

namespace vesk::crypto {

// True when signature = r || s (each field_bytes) is a valid signature of
// `digest` under the public point X || Y. The leftmost order_bytes of the
// digest are used (a shorter digest is a smaller number). False for any
// invalid input: wrong lengths, a public point off the curve, r or s outside
// [1, n-1].
[[nodiscard]] bool ecc_verify_digest(std::span<const std::uint8_t> public_point, std::span<const std::uint8_t> digest,
                                     std::span<const std::uint8_t> signature, const EccCurveParams& curve);

// The contents octets of a DER INTEGER (two's complement, big-endian) to
// out.size() big-endian bytes, right-aligned. Refuses (false, out unchanged)
// an empty or negative integer and one whose value does not fit, rather than
// cutting it. Leading 00 octets carry no value and are dropped (minimal form
// is the DER decoder's business).
[[nodiscard]] bool ecc_integer_to_fixed(std::span<const std::uint8_t> content, std::span<std::uint8_t> out);

}  // namespace vesk::crypto
