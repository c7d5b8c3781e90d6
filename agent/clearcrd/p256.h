#pragma once
// P-256 for the worker cards' secure channel and terminal authentication:
// key pairs, the Diffie-Hellman secret and ECDSA signatures, over the
// constant-time field and co-Z ladder of algorithms/crypto (used as a
// library, not through the plug-in), with getrandom(2) as the only source.
//
// Encodings, all big-endian and zero-padded: a private key is 32 bytes in
// [1, n-1]; a public key is x then y (64 bytes, no 04 in front); the shared
// secret is the x of d * Q (32 bytes); a signature is r then s (64 bytes).
// Every operation gives 1 on success and 0 on failure, without an error text.
#include <cstddef>
#include <cstdint>

namespace vesk::clearcrd {

struct P256CurveRecord {
    std::uint32_t words;      // 64-bit words of a field element
    std::uint32_t bytes;      // bytes of a field element
    std::uint32_t order_bits; // bit length of the group order
    std::uint8_t p[32], n[32], gx[32], gy[32], b[32];
};
const P256CurveRecord& P256Curve();

[[nodiscard]] int P256MakeKey(std::uint8_t public_key[64], std::uint8_t private_key[32], const P256CurveRecord& curve);
// 0 when the peer's key is not a point of the curve (or the point at
// infinity), the private key is out of range, or no random Z can be drawn.
[[nodiscard]] int P256SharedSecret(const std::uint8_t peer_public_key[64], const std::uint8_t private_key[32],
                                   std::uint8_t secret[32], const P256CurveRecord& curve);
// The leftmost 32 bytes of the hash count; at most 64 tries of k.
[[nodiscard]] int P256Sign(const std::uint8_t private_key[32], const std::uint8_t* hash, std::size_t hash_length,
                           std::uint8_t signature[64], const P256CurveRecord& curve);
// One try with the given k (32 bytes); the inversion of k is blinded by a
// fresh random factor.
[[nodiscard]] int P256SignWithK(const std::uint8_t private_key[32], const std::uint8_t* hash, std::size_t hash_length,
                                const std::uint8_t k[32], std::uint8_t signature[64], const P256CurveRecord& curve);
[[nodiscard]] int P256RandomBytes(std::uint8_t* destination, std::size_t length);
// 32 random bytes, the bits above the bound's bit length cleared, taken
// when not 0 and below the bound (n or p, big-endian); at most 64 draws.
[[nodiscard]] int P256RandomScalar(std::uint8_t out[32], const std::uint8_t bound[32]);

} // namespace vesk::clearcrd
