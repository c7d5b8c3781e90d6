#pragma once
// The private commands between the simulator's minidriver module and the
// minidriver card models (test code only). Class B0; answers over 256
// bytes wait for GET RESPONSE (61 xx, then 00 C0 00 00 xx).
//   B0 20 P1=pin         VERIFY; no data asks the status (9000, 63Cx, 6983)
//   B0 24 P1=auth P2=target  CHANGE: data = n | n bytes of the authenticating
//                        PIN | the new value; auth 4 with another target
//                        unblocks the target
//   B0 2E P1=pin         DEAUTHENTICATE (P1 0: every PIN)
//   B0 B0 P1 P2=offset   READ FILE: data = path ("mscp/cmapfile", "cardid")
//   B0 D6 P1 P2=offset   WRITE FILE: data = n | n bytes of path | the part;
//                        offset 0 replaces the contents
//   B0 E0 P1=access      CREATE FILE: data = path (6A89 when it exists)
//   B0 42 P1=1 first     LOAD: appends data to the operand (P1 1 starts anew)
//   B0 2A P1=container P2=key spec   the raw private-key operation on the
//                        operand (big-endian, at most key length)
//   B0 CA P1=container P2=key spec   the public key: e (4 bytes) | modulus
//   B0 46 P1=container P2=key spec   GENERATE: data = bits (2 bytes)
#include <cstdint>

namespace vesk::cardsim::mdapdu {

inline constexpr std::uint8_t kCla = 0xB0;
inline constexpr std::uint8_t kVerify = 0x20;
inline constexpr std::uint8_t kChange = 0x24;
inline constexpr std::uint8_t kDeauthenticate = 0x2E;
inline constexpr std::uint8_t kReadFile = 0xB0;
inline constexpr std::uint8_t kWriteFile = 0xD6;
inline constexpr std::uint8_t kCreateFile = 0xE0;
inline constexpr std::uint8_t kLoad = 0x42;
inline constexpr std::uint8_t kPrivate = 0x2A;
inline constexpr std::uint8_t kPublicKey = 0xCA;
inline constexpr std::uint8_t kGenerate = 0x46;

// Access conditions of CREATE FILE, and of the model's files.
inline constexpr std::uint8_t kAccessEveryoneReadUserWrite = 1;
inline constexpr std::uint8_t kAccessUserReadWrite = 5;

} // namespace vesk::cardsim::mdapdu
