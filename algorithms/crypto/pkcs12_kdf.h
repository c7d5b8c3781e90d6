#pragma once
// The key derivation of PKCS#12 (RFC 7292 appendix B.2): key, IV and MAC key
// bytes from a password, a salt and an iteration count.
//
// The password enters as its BMPString with two zero bytes at the end
// (pkcs12_password_bmp makes that from UTF-8). The block length v is 64 bytes
// for the hashes with 64-byte (or smaller) blocks and 128 bytes for SHA-384
// and SHA-512, as the RFC and other implementations have it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "algorithms/crypto/hash.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::crypto {

// Parameters that a new encryption gets when none are given.
inline constexpr std::size_t kPkcs12DefaultSaltSize = 20;
inline constexpr std::uint32_t kPkcs12DefaultIterations = 2000;

// The diversifier ID of the derivation.
enum class Pkcs12KeyId : std::uint8_t {
    key = 1,
    iv = 2,
    mac = 3,
};

// UTF-8 text to UTF-16 big-endian followed by 00 00 (so "" gives 00 00).
// Characters beyond U+FFFF become surrogate pairs. Malformed UTF-8
// (overlong forms, surrogates, a sequence cut short, anything above
// U+10FFFF) gives kHashErrBadArgument and an empty out.
[[nodiscard]] std::uint32_t pkcs12_password_bmp(std::string_view utf8, SecureBuffer& out) noexcept;

// Derives n bytes into out (resized to exactly n). password is the BMPString
// with its trailing zero pair, or empty for no password at all. Errors:
// kHashErrBadKind (a kind outside the set, or the MD5+SHA-1 composite),
// kHashErrBadArgument (iterations 0, an ID outside 1 to 3, inputs above
// 1 GiB), kHashErrNoMemory; out is empty after a failure.
[[nodiscard]] std::uint32_t pkcs12_kdf(HashKind hash, std::span<const std::uint8_t> password,
                                       std::span<const std::uint8_t> salt, std::uint32_t iterations, Pkcs12KeyId id,
                                       std::size_t n, SecureBuffer& out) noexcept;

// pkcs12_password_bmp, then pkcs12_kdf.
[[nodiscard]] std::uint32_t pkcs12_kdf_utf8(HashKind hash, std::string_view password,
                                            std::span<const std::uint8_t> salt, std::uint32_t iterations,
                                            Pkcs12KeyId id, std::size_t n, SecureBuffer& out) noexcept;

} // namespace vesk::crypto
