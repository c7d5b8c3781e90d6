#pragma once
// The terminal authentication set of IP10 key generation: the terminal's
// card-verifiable certificate, its key reference, its identifier, the block
// its signature covers last and its P-256 private key. They match the trust
// set-up of the cards a site serves, so they are the machine's
// configuration, never built in: a PEM file, owned by root and readable by
// root alone (no group or other bits), named by the machine value
// "TerminalAuthKeyFile". Its blocks:
//   EC PRIVATE KEY                (SEC 1 ECPrivateKey on prime256v1, as
//                                  `openssl ecparam -genkey -noout` writes it)
//   CARD VERIFIABLE CERTIFICATE   415 bytes
//   TERMINAL KEY REFERENCE        8 bytes
//   TERMINAL ID                   8 bytes
//   TERMINAL AUTH BLOCK           193 bytes
#include <array>
#include <cstdint>
#include <vector>

#include "core/runtime/os/secure_buffer.h"

namespace vesk::clearcrd {

inline constexpr std::size_t kTerminalCertificateLength = 415;
inline constexpr std::size_t kTerminalKeyReferenceLength = 8;
inline constexpr std::size_t kTerminalIdLength = 8;
inline constexpr std::size_t kTerminalAuthBlockLength = 193;
inline constexpr const char* kTerminalAuthKeyValue = "TerminalAuthKeyFile";

struct TerminalAuthentication {
    std::vector<std::uint8_t> certificate;
    std::array<std::uint8_t, kTerminalKeyReferenceLength> key_reference{};
    std::array<std::uint8_t, kTerminalIdLength> id{};
    std::vector<std::uint8_t> auth_block;
    SecureBuffer private_key; // 32 bytes, big-endian
};

// The set of the file the machine names: 0, or E_NOT_SUPPORTED (503)
// "terminal key not configured" when no file is named or the file is not
// root's alone or not of the form above (the reason goes to the trace).
[[nodiscard]] std::uint32_t load_terminal_authentication(TerminalAuthentication& out);
// The same for a given file.
[[nodiscard]] std::uint32_t load_terminal_authentication_file(const char* path, TerminalAuthentication& out);

} // namespace vesk::clearcrd
