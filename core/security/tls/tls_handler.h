#pragma once
// One TLS session of the registered SSL engine carried inside the opaque
// tokens of a session mechanism, with no network connection: what the
// engine sends is collected and returned as the next token, what the peer's
// token brings is kept for the engine to read. TLS_ClientHandler initiates,
// TLS_ServerHandler accepts; after the handshake wrap and unwrap carry
// application data as TLS records.
//
// No locks: one handler belongs to one mechanism object and is driven by one
// thread at a time; the engine calls the callbacks from inside the facade
// call the handler made.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/card/credentials/credentials.h"
#include "core/runtime/base/export.h"
#include "core/runtime/base/strings.h"
#include "core/security/session_mechanism.h"
#include "core/security/tls/ssl_engine.h"

namespace vesk {

// Handler states: a client starts at 1, a server at 0; 2 once the handshake
// is complete.
inline constexpr std::uint32_t kTlsServerHandshaking = 0;
inline constexpr std::uint32_t kTlsClientHandshaking = 1;
inline constexpr std::uint32_t kTlsEstablished = 2;

// SSL_SetBool options of the engines the suite pairs with the handler:
// session reuse, the peer's name against the URL, the peer's chain through
// path validation, asking for and requiring a client certificate.
inline constexpr std::uint32_t kSslOptionSessionCache = 1;
inline constexpr std::uint32_t kSslOptionCheckName = 2;
inline constexpr std::uint32_t kSslOptionVerifyPeer = 3;
inline constexpr std::uint32_t kSslOptionRequestCertificate = 4;
inline constexpr std::uint32_t kSslOptionRequireCertificate = 5;
// SSL_SetInfo item: an ICertVerifier (8-byte pointer, null to drop it) that
// judges the peer's certificate in place of the library's verification.
inline constexpr std::uint32_t kSslInfoVerifier = 1;

class VESK_EXPORT TLS_Handler {
public:
    virtual ~TLS_Handler();
    TLS_Handler(const TLS_Handler&) = delete;
    TLS_Handler& operator=(const TLS_Handler&) = delete;

    // A client (server false) or server handler. 7019 without the credential
    // the mode needs; the engine's failure to make a session is an error
    // too (6800 without an engine), and no handler is handed out then.
    [[nodiscard]] static std::uint32_t create(bool mutual, bool server, ISecCredentials* credentials,
                                              std::unique_ptr<TLS_Handler>& out);

    // The peer's token into the input, one handshake step, the engine's
    // output as the token for the peer. The step's error is returned (the
    // output still carries what the engine sent, an alert for instance).
    [[nodiscard]] std::uint32_t input_init(const Buffer& input, Buffer& output);
    [[nodiscard]] std::uint32_t input_accept(const Buffer& input, Buffer& output);

    // Application data into TLS records and back, once established.
    [[nodiscard]] std::uint32_t wrap(const Buffer& input, Buffer& output);
    [[nodiscard]] std::uint32_t unwrap(const Buffer& input, Buffer& output);

    std::uint32_t get_state() const noexcept { return state_; }
    bool has_session() const noexcept { return session_ != nullptr; }
    // The engine session, for callers that ask it more (the peer's
    // certificate, the credential it used).
    void* session() const noexcept { return session_; }
    // Hands the verifier to the engine in place of the library's own
    // verification of the peer (null restores that).
    [[nodiscard]] std::uint32_t set_verifier(ICertVerifier* verifier);

protected:
    TLS_Handler(std::uint32_t state, bool mutual) : state_(state), mutual_(mutual) {}

    virtual std::uint32_t init_step(Buffer& output);
    virtual std::uint32_t accept_step(Buffer& output);
    virtual int on_send(const void* data, std::uint32_t length);
    virtual int on_recv(void* buffer, std::uint32_t length);

    // The bytes the engine sent since the last token, emptied.
    [[nodiscard]] std::uint32_t take_output(Buffer& output);
    // One SSL_Handshake from `required`; `failure` is the trace of an engine
    // failure.
    [[nodiscard]] std::uint32_t handshake_step(std::uint32_t required, const char* failure, Buffer& output);
    // The record every session gets: send, receive and information.
    static SslCallbacks callbacks();

    static int tls_send_callback(void* user, const void* data, std::uint32_t length);
    static int tls_recv_callback(void* user, void* buffer, std::uint32_t length);
    static int tls_info_callback(void* user, std::uint32_t kind, void* out);

    void* session_ = nullptr;
    std::uint32_t state_;
    bool mutual_;
    bool handshake_done_ = false;
    std::vector<std::uint8_t> output_;
    std::vector<std::uint8_t> input_;
    std::size_t input_read_ = 0; // bytes at the front of input_ the engine has read
    std::uint32_t failure_ = 0;  // why construction left the handler without a session

    friend class TlsHandlerProbe; // tests reach the callbacks
};

class VESK_EXPORT TLS_ClientHandler final : public TLS_Handler {
public:
    TLS_ClientHandler(bool mutual, ISecCredentials* credentials);
    ~TLS_ClientHandler() override;

    // The engine asks for the client credential.
    int supply_client_credentials();

protected:
    std::uint32_t init_step(Buffer& output) override;

private:
    static int tls_client_cred_callback(void* user);

    Ref<ISecCredentials> credentials_;
};

class VESK_EXPORT TLS_ServerHandler final : public TLS_Handler {
public:
    TLS_ServerHandler(bool mutual, ISecCredentials* credentials);

protected:
    std::uint32_t accept_step(Buffer& output) override;
};

} // namespace vesk
