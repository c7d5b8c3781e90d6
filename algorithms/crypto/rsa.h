#pragma once
// The RSA arithmetic under the plug-in's key objects: key-pair generation,
// the raw public and private operations, and PKCS#1 v1.5 key wrapping
// (encryption block type 2, RFC 8017 section 7.2).
//
// Private operations use the CRT with base blinding, constant-time
// exponentiation and reductions, and check the result with the public
// exponent before it leaves (a fault cannot give away a factor); when the CRT
// numbers do not fit the key, the plain exponent is used with the same
// blinding and check.
//
// Every function returns 0 or one of the codes below; `message`, when not
// null, receives a static text for the error report on failure.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "algorithms/crypto/bignum.h"
#include "algorithms/crypto/random_source.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::crypto {

inline constexpr std::uint32_t kRsaErrInvalidKeySize = 1001;  // E_INVALID_KEY_SIZE
inline constexpr std::uint32_t kRsaErrCreateKey = 1007;       // E_CREATE_KEY_ERROR
inline constexpr std::uint32_t kRsaErrWrapTooLong = 1014;     // E_WRAP_TO_LONG
inline constexpr std::uint32_t kRsaErrUnwrap = 1015;          // E_UNWRAP_ERROR
inline constexpr std::uint32_t kRsaErrPublicOp = 6000;        // E_DECRYPT_ERROR
inline constexpr std::uint32_t kRsaErrPrivateOp = 6001;       // E_ENCRYPT_ERROR

inline constexpr unsigned kRsaPublicExponent = 65537;
inline constexpr int kRsaMinGenerateBits = 16;
inline constexpr int kRsaMaxBits = 16384;

// Montgomery set-ups of a key, made once by rsa_prepare and shared read-only
// by the key's copies.
struct RsaPrecomputed;

struct RsaPublicKey {
    BnPtr modulus;          // n
    BnPtr public_exponent;  // e
    std::shared_ptr<const RsaPrecomputed> precomputed;
};

struct RsaPrivateKey {
    BnPtr modulus;           // n
    BnPtr public_exponent;   // e
    BnPtr private_exponent;  // d
    BnPtr prime1;            // p (the larger one after generation)
    BnPtr prime2;            // q
    BnPtr exponent1;         // d mod (p - 1)
    BnPtr exponent2;         // d mod (q - 1)
    BnPtr coefficient;       // q^-1 mod p
    std::shared_ptr<const RsaPrecomputed> precomputed;
};

// Numbers from big-endian octets (leading zeros allowed). The private form
// takes n, e, d, p, q, dp, dq, qinv in that order. 0, or 1 when memory runs
// out or a length is beyond the arithmetic's limit.
[[nodiscard]] std::uint32_t rsa_public_key_from_bytes(RsaPublicKey& key, std::span<const std::uint8_t> n,
                                                      std::span<const std::uint8_t> e) noexcept;
[[nodiscard]] std::uint32_t rsa_private_key_from_bytes(RsaPrivateKey& key,
                                                       const std::span<const std::uint8_t> (&numbers)[8]) noexcept;
// Copies of every number; the precomputation is shared, so a copy whose
// numbers are then changed must drop it (precomputed.reset()) or be prepared
// again. A mismatch is never unsafe (the result check catches it), only slow.
[[nodiscard]] std::uint32_t rsa_copy(RsaPublicKey& to, const RsaPublicKey& from) noexcept;
[[nodiscard]] std::uint32_t rsa_copy(RsaPrivateKey& to, const RsaPrivateKey& from) noexcept;
[[nodiscard]] std::uint32_t rsa_public_of(RsaPublicKey& to, const RsaPrivateKey& from) noexcept;

// Sets up the Montgomery contexts once, so that each operation does not
// (optional: operations on an unprepared key set them up per call). Keys are
// not changed by operations, so a prepared key may be used from several
// threads.
[[nodiscard]] std::uint32_t rsa_prepare(RsaPublicKey& key) noexcept;
[[nodiscard]] std::uint32_t rsa_prepare(RsaPrivateKey& key) noexcept;

// A new key pair of exactly `bits` bits (16 to 16384), e = 65537, p > q,
// p - 1 and q - 1 prime to e, |p - q| large; prepared. Codes: 1001 for a size
// out of range, 1007 otherwise.
[[nodiscard]] std::uint32_t rsa_generate_key(int bits, RandomSource& source, RsaPrivateKey& out,
                                             const char** message = nullptr) noexcept;

// out = in^e mod n, minimal big-endian octets (none for 0). Inputs of value
// n or more are refused (6000).
[[nodiscard]] std::uint32_t rsa_public_op(const RsaPublicKey& key, std::span<const std::uint8_t> in,
                                          std::vector<std::uint8_t>& out, const char** message = nullptr) noexcept;

// out = in^d mod n, minimal big-endian octets. Inputs of value n or more are
// refused (6001). The source supplies the blinding factor.
[[nodiscard]] std::uint32_t rsa_private_op(const RsaPrivateKey& key, std::span<const std::uint8_t> in,
                                           RandomSource& source, SecureBuffer& out,
                                           const char** message = nullptr) noexcept;

// As rsa_private_op, but the result is exactly k octets (the modulus length),
// written without looking at its value: the form for any further unpadding
// of decrypted blocks, which must not learn from leading zero octets.
[[nodiscard]] std::uint32_t rsa_private_op_fixed(const RsaPrivateKey& key, std::span<const std::uint8_t> in,
                                                 RandomSource& source, SecureBuffer& out,
                                                 const char** message = nullptr) noexcept;

// PKCS#1 v1.5 encryption of data (at most k - 11 octets, k the modulus
// length in octets): 00 02 PS 00 data with PS random non-zero octets, through
// the public operation; the result has exactly k octets.
[[nodiscard]] std::uint32_t rsa_pkcs1_wrap(const RsaPublicKey& key, std::span<const std::uint8_t> data,
                                           RandomSource& source, std::vector<std::uint8_t>& out,
                                           const char** message = nullptr) noexcept;

// The check of a decrypted PKCS#1 v1.5 type 2 block given without its
// leading zero octet (02 PS 00 M, PS at least eight non-zero octets), for
// every caller that removes this padding, in software or after a card:
// all-ones and *start at M when the block is good, else 0 (and *start 0).
// No branch or memory access depends on the block's contents, so a caller
// that answers every failure alike is no padding oracle.
[[nodiscard]] std::uint32_t pkcs1_type2_message(std::span<const std::uint8_t> block, std::size_t* start) noexcept;

// The inverse of rsa_pkcs1_wrap. Every malformed block (first octets not
// 00 02, fewer than eight padding octets, no separator) and every wrapped
// value that is longer than k octets or not below n fails alike with 1015
// and one message, and the block is examined without branches or memory
// accesses that depend on its contents.
[[nodiscard]] std::uint32_t rsa_pkcs1_unwrap(const RsaPrivateKey& key, std::span<const std::uint8_t> wrapped,
                                             RandomSource& source, SecureBuffer& out,
                                             const char** message = nullptr) noexcept;

} // namespace vesk::crypto
