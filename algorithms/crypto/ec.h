#pragma once
// Elliptic-curve arithmetic on the named curves secp192r1 (P-192) and
// secp256r1 (P-256), a = -3: key pair generation, public points from private
// scalars, point decoding (SEC 1 2.3.4) and validation, and the constant-time
// multiplication of a point by a secret scalar. ECDSA verification is in
// ecdsa.h.
//
// Byte strings are big-endian and of fixed length: a coordinate or field
// element is field_bytes long, a private scalar order_bytes, a public point
// X || Y (no prefix byte) point_bytes. Results are true on success; outputs are
// written only on success. All routines work on stack buffers, the constant
// curve descriptors and a table of multiples of G built once at its first use
// (from any thread), and may run in parallel.
#include <cstddef>
#include <cstdint>
#include <span>

#include "algorithms/crypto/random_source.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::crypto {

struct EccCurveOps;  // the per-curve routines, private

// A named curve; one constant instance per curve.
struct EccCurveParams {
    const char* name;         // SEC 2 name, "secp256r1"
    std::int8_t field_bytes;  // bytes of a field element: 24, 32
    std::int16_t order_bits;  // bit length of the group order n: 192, 256
    const EccCurveOps* ops;
};

[[nodiscard]] const EccCurveParams& ecc_curve_p192() noexcept;
[[nodiscard]] const EccCurveParams& ecc_curve_p256() noexcept;

// Length of a private scalar: (order_bits + 7) / 8.
[[nodiscard]] constexpr std::size_t ecc_order_bytes(const EccCurveParams& c) noexcept {
    return (static_cast<std::size_t>(c.order_bits) + 7) / 8;
}
// Length of a public point X || Y: 2 * field_bytes.
[[nodiscard]] constexpr std::size_t ecc_point_bytes(const EccCurveParams& c) noexcept {
    return 2 * static_cast<std::size_t>(c.field_bytes);
}

// The error code of a public point that cannot be used (wrong length or form,
// not on the curve, the point at infinity).
inline constexpr std::uint32_t kEccBadPublicKey = 1008;

// The process-wide random source of key generation without an explicit
// source; system_random_source() until replaced; null means none (key
// generation then fails). The source must outlive its use.
void ecc_set_random_source(RandomSource* source) noexcept;
[[nodiscard]] RandomSource* ecc_random_source() noexcept;

// Draws a private scalar d in [1, n-1] from `random` and computes Q = d * G
// in constant time. public_out must be point_bytes long; private_out is set
// to the order_bytes of d. Fails when the random source fails or gives no
// usable scalar in 64 draws; the outputs are then unchanged.
[[nodiscard]] bool ecc_make_key_pair(std::span<std::uint8_t> public_out, SecureBuffer& private_out,
                                     const EccCurveParams& curve, RandomSource& random);
// The same with the process-wide source.
[[nodiscard]] bool ecc_make_key_pair(std::span<std::uint8_t> public_out, SecureBuffer& private_out,
                                     const EccCurveParams& curve);

// Q = d * G for a private scalar of order_bytes in [1, n-1]; constant time in d.
[[nodiscard]] bool ecc_public_from_private(std::span<const std::uint8_t> private_scalar,
                                           std::span<std::uint8_t> public_out, const EccCurveParams& curve);

// out = k * P for a valid point P (X || Y) and a scalar of order_bytes in
// [1, n-1], constant time in k (the Montgomery ladder on co-Z Jacobian
// points). Fails for an invalid point or a scalar out of range. For a
// Diffie-Hellman secret the caller takes the X half of out.
[[nodiscard]] bool ecc_ladder_multiply(std::span<const std::uint8_t> point, std::span<const std::uint8_t> scalar,
                                       std::span<std::uint8_t> out, const EccCurveParams& curve);

// The same with the ladder's starting Z coordinate given (field_bytes,
// big-endian, in [1, p-1]): a random Z randomises every intermediate value
// of the multiplication; the result does not depend on it.
[[nodiscard]] bool ecc_ladder_multiply_blinded(std::span<const std::uint8_t> point, std::span<const std::uint8_t> scalar,
                                               std::span<const std::uint8_t> z, std::span<std::uint8_t> out,
                                               const EccCurveParams& curve);

// An ECDSA signature r || s (each field_bytes) of `digest` (its leftmost
// order_bytes count) under the private scalar, with the per-signature k and
// a blinding factor t of the inversion of k, each order_bytes in [1, n-1]
// and drawn by the caller. False, signature unchanged, for an out-of-range
// d, k or t or when r or s comes out 0 (the caller draws again).
[[nodiscard]] bool ecc_sign_digest_with_k(std::span<const std::uint8_t> private_scalar,
                                          std::span<const std::uint8_t> digest, std::span<const std::uint8_t> k,
                                          std::span<const std::uint8_t> t, std::span<std::uint8_t> signature,
                                          const EccCurveParams& curve);

// True when X || Y (point_bytes) has both coordinates below p, lies on the
// curve and is not the point at infinity (encoded as all zeros).
[[nodiscard]] bool ecc_point_is_valid(std::span<const std::uint8_t> point, const EccCurveParams& curve);

// 02 || X or 03 || X (1 + field_bytes) to X || Y, the prefix's low bit giving
// the parity of Y. Fails for another prefix or length, X >= p, or an X with no
// point on the curve.
[[nodiscard]] bool ecc_decompress_point(std::span<const std::uint8_t> encoding, std::span<std::uint8_t> public_out,
                                        const EccCurveParams& curve);

// A public point from its encoding (the contents of a subjectPublicKey): the
// compressed forms 02/03 || X and the uncompressed 04 || X || Y. Writes X || Y
// (point_bytes) to public_out and returns 0 for a valid point on the curve;
// otherwise kEccBadPublicKey, with `reason` (when given) set to a short text:
// "wrong uncompressed length", "wrong compressed length", "unsupported point
// encoding", "point not on curve".
[[nodiscard]] std::uint32_t ecc_load_public_point(std::span<const std::uint8_t> encoding,
                                                  std::span<std::uint8_t> public_out, const EccCurveParams& curve,
                                                  const char** reason = nullptr);

}  // namespace vesk::crypto
