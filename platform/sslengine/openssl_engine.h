#pragma once
// The SSL engine the suite ships on Linux: ISslEngine over OpenSSL's libssl
// (TLS 1.2 and 1.3). A host registers it with VeskRegisterSSLEngine.
//
// What it makes of the contract:
// - The session's send and receive callbacks are its transport (a BIO of its
//   own): 10035 from the receive callback is "more input needed".
// - Credentials are the "auth" certificate and private key of an
//   ISecCredentials. The key stays where it is (soft EID, card): libssl sees
//   an RSA key whose private operation is the key's raw `encrypt` (and
//   `unwrap` for PKCS#1 decryption), so PKCS#1 and PSS signatures, TLS 1.2
//   and 1.3 all work. Only RSA keys can be used so.
// - The peer's certificate is judged by the library's certificate
//   verification (VeskVerifyCertificate, path validation) or by the verifier
//   given as SSL_SetInfo item 1, never by libssl's own trust store.
// - SSL_SetBool options: 1 session reuse (client sessions, default 1: a
//   TLS 1.2 session by id, one per URL and way of verifying the peer, kept
//   by the engine until SSL_DropSession or SSL_FlushClientCache; a resumed
//   session's item 9 is the credential the full handshake presented), 2 the
//   peer's name against the URL (default 1), 3 verify
//   the peer (default 1), 4 ask for a client certificate, 5 require it
//   (server sessions; default 0), 14 send the URL as server name (default 1),
//   15 allow TLS 1.3 (default 1).
// - SSL_GetInfo items: 2 the protocol version, 3 the IANA cipher suite
//   (4 bytes each), 9 the credential the session presented (an IBase
//   pointer, 8 bytes, one reference).
// - Cipher suites are IANA suite ids; 0xFFFF stands for every suite.
// - The session-credential record (576 bytes, filled when the handshake is
//   done): u32 size at 0, u32 protocol version at 4, u32 cipher suite at 8,
//   byte 12 is 1 when the key fields are filled, u32 key length L (32) at
//   16, u32 flags at 20 (1 server side, 2 peer certificate verified), L
//   bytes at 232 keyed for the client's direction and L bytes at 360 for the
//   server's (RFC 5705 exports under the labels "EXPORTER-Vesk-Client-Write"
//   and "EXPORTER-Vesk-Server-Write"), and four u32 at 556 to 571 that start
//   at 0 and belong to whoever updates the record. The update record (144
//   bytes) carries new key fields at 0 and 64 and the four u32 at 128.
//   The record holds key material: it is never traced.
// - SSL_Alert sends only close_notify (libssl sends no other alert on
//   request); SSL_Accept and the five hook setters are not offered.
#include <cstdint>

#include "core/runtime/base/export.h"
#include "core/security/tls/ssl_engine.h"

namespace vesk {

// The engine's own codes (as 32-bit values in the thread's last error).
inline constexpr std::uint32_t kSslEngineProtocol = static_cast<std::uint32_t>(-12300);
inline constexpr std::uint32_t kSslEnginePeerUntrusted = static_cast<std::uint32_t>(-12301);
inline constexpr std::uint32_t kSslEngineBadArgument = static_cast<std::uint32_t>(-12302);
inline constexpr std::uint32_t kSslEngineBadState = static_cast<std::uint32_t>(-12303);
inline constexpr std::uint32_t kSslEngineCredential = static_cast<std::uint32_t>(-12304);
inline constexpr std::uint32_t kSslEngineUnsupported = static_cast<std::uint32_t>(-12305);
inline constexpr std::uint32_t kSslEngineNoMemory = static_cast<std::uint32_t>(-12306);
inline constexpr std::uint32_t kSslEngineReadFailed = static_cast<std::uint32_t>(-12307);

// SSL_GetInfo items beside the credential.
inline constexpr std::uint32_t kSslInfoProtocolVersion = 2;
inline constexpr std::uint32_t kSslInfoCipherSuite = 3;
// SSL_SetBool options beside those of the TLS handlers.
inline constexpr std::uint32_t kSslOptionServerName = 14;
inline constexpr std::uint32_t kSslOptionAllowTls13 = 15;

} // namespace vesk

extern "C" {
// A new engine with one reference.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskCreateOpenSslEngine(vesk::ISslEngine** out);
}
