#pragma once
// The secure-messaging channel of IP10 worker cards: session keys agreed by
// ephemeral P-256 Diffie-Hellman with the card (MSE SET AK, GENERAL
// AUTHENTICATE), then every command wrapped: data in DO87 under AES-128-CBC
// with K_enc, Le in DO97, a 16-byte AES-CMAC under K_mac in DO8E over the
// send sequence counter, the header and the body; answers checked the same
// way, MAC first. The counter rises by one for the command and one for its
// answer. Process-wide beside the raw session, used by the administration
// thread only.
#include <array>
#include <cstdint>

#include "agent/clearcrd/clearcrd.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/object_model.h"

namespace vesk::clearcrd {

// The wrapped command, the protected answer and the plain answer never
// exceed this.
inline constexpr std::size_t kSecureBuffer = 1024;
// A wrapped command longer than this goes in chained parts of it.
inline constexpr std::size_t kChainPart = 197;

struct SecureChannel {
    std::array<std::uint8_t, 16> ssc{}; // big-endian counter
    Ref<IAlgCipherKey> enc_key;         // K_enc, named "id"
    Ref<IAlgCipherKey> mac_key;         // K_mac, named "mac"
    std::array<std::uint8_t, 32> card_x{}, own_x{};
    bool open = false;
};
SecureChannel& secure_channel();
// Drops the keys: the channel can carry nothing until the next setup.
void close_secure_channel();

// Sets the channel up with the connected card: 0; 1 when a command could
// not be transmitted; 504 with the reason; or an algorithm object's code.
[[nodiscard]] std::uint32_t do_secure_channel();

// Wraps the plain command (header and Le, or header, Lc and data; its class
// byte final), sends it (in chained parts when long), and unwraps the
// answer into `answer`: the plaintext of DO87 (its padding left in place),
// then the card's status word from DO99; empty when the card announced no
// answer. `expected` is the answer length the caller expects (DO97 when
// above 2). A MAC that does not match, an answer over kSecureBuffer bytes
// or a DO87 of a bad form ends the channel with 504, and nothing is
// decrypted.
[[nodiscard]] std::uint32_t SecureCommand(const std::uint8_t* command, std::size_t length, std::uint32_t expected,
                                          Buffer& answer);

// AES-CMAC (NIST SP 800-38B), 16 bytes, under an AES key whose mode is 0
// (no padding); the key's chain is restarted.
[[nodiscard]] std::uint32_t aes_cmac(IAlgCipherKey& key, const std::uint8_t* data, std::size_t length,
                                     std::uint8_t mac[16]);

} // namespace vesk::clearcrd
