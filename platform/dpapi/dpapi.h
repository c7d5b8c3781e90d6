#pragma once
// Protected data, standing in for the platform's data-protection service:
// a blob is sealed with AES-256-GCM under a key file that only its owner can
// read, so only the same scope can open it again.
//
//   machine scope: key file owned by root (only root may protect or
//                  unprotect), in vesk::paths::machine_key_dir()
//   user scope:    key file of the calling user (euid), mode 0600, in
//                  vesk::paths::user_key_dir()
//
// The key file is made on first use (O_EXCL, O_NOFOLLOW, mode 0600); one with
// another owner, any group or other permission bit, or a wrong size is
// refused and never rewritten.
//
// Blob layout: "QDP1", scope (1 byte), 3 zero bytes, 12-byte nonce,
// ciphertext, 16-byte tag; the first 8 bytes are authenticated too.
//
// Results are 0 or an errno value: EACCES (no access to the scope's key, or
// the key file is refused), EBADMSG (not a blob of this scope, or tampered
// with), EINVAL (bad argument or size), ENOMEM, EIO.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/runtime/os/secure_buffer.h"

namespace vesk::dpapi {

enum class Scope : std::uint8_t { machine = 1, user = 2 };

// Largest secret accepted (and so largest blob read back).
inline constexpr std::size_t kMaxPlain = 16 * 1024 * 1024;
inline constexpr std::size_t kOverhead = 8 + 12 + 16;

[[nodiscard]] std::uint32_t protect(Scope scope, std::span<const std::uint8_t> plain,
                                    std::vector<std::uint8_t>& blob);
[[nodiscard]] std::uint32_t unprotect(Scope scope, std::span<const std::uint8_t> blob,
                                      vesk::SecureBuffer& plain);

// Whether `data` carries the header of a blob of the scope (it says nothing
// about whether the blob opens).
[[nodiscard]] bool is_protected(Scope scope, std::span<const std::uint8_t> data) noexcept;

// Where the scope's key file lives (for the calling user).
std::filesystem::path key_file(Scope scope);

} // namespace vesk::dpapi
