#pragma once
// The TLS connection kind of the TDI helper: the client side of a TLS
// handshake run in user mode through the SSL facade for an outgoing TCP
// connection that the driver holds. The driver carries the records; when
// the handshake is done the engine's session-credential record goes to the
// driver as the ready signal, and from then on the driver reports only
// alerts and renegotiations.
#include <cstdint>
#include <string>

#include "core/runtime/os/secure_buffer.h"
#include "core/security/tdi/connection.h"
#include "core/security/tls/ssl_engine.h"

namespace vesk::tdi {

// Driver functions of the TLS kind.
inline constexpr std::uint32_t kFnReadySignal = 3;
inline constexpr std::uint32_t kFnAlertHandled = 12;

// The system's own alerts.
inline constexpr std::uint32_t kAlertHardDisconnect = 150;
inline constexpr std::uint32_t kAlertVersionOutdated = 160;

// The ClientHello extensions of the system's own types.
inline constexpr std::uint32_t kExtMacAddress = 2001;
inline constexpr std::uint32_t kExtRealAddress = 2002;
inline constexpr std::uint32_t kExtRealPort = 2003;
inline constexpr std::uint32_t kExtZero = 2004;
inline constexpr std::uint32_t kExtOne = 2005;
inline constexpr std::uint32_t kExtVersion = 2006;

inline constexpr const char* kVersionOutdatedText = "Your QOC version is outdated, please update!";

class VESK_EXPORT CTLS_Connection : public TConnection {
public:
    enum State : std::uint32_t { kNew = 0, kHandshaking = 1, kEstablished = 2, kClosing = 3, kClosed = 4, kRenegotiating = 5 };

    virtual void tls_send_alert(std::uint32_t level, std::uint32_t description);
    virtual void process_error(const ConnectionError& error) = 0;
    virtual std::string get_session_credentials() = 0;
    virtual void update_session_credentials(const std::uint8_t* update) = 0;

    std::uint32_t state() const { return state_; }
    void* ssl_session() const { return session_; }

protected:
    explicit CTLS_Connection(const ConnectionArgs& args) : TConnection(args) {}
    ~CTLS_Connection() override;

    void tls_handshake();
    void tls_rehandshake();
    void tls_close();
    // Appends what the driver has for this connection; false (traced) when
    // the driver call failed.
    bool receive_from_driver(std::uint32_t available, const char* where);
    void restore_priority();

    void* session_ = nullptr;
    bool cached_logon_ = true;
    bool priority_restored_ = true;
    std::string receive_buffer_;
    std::uint32_t state_ = kNew;
    std::int32_t last_alert_ = -1;
    bool last_alert_sent_ = false;
};

class VESK_EXPORT TLS_ClientConnection final : public CTLS_Connection {
public:
    static TConnection* make(const ConnectionArgs& args);

    // ICredCallback
    std::uint32_t on_cred_callback(ISecCredentials* credentials, std::uint32_t status) override;
    // TConnection
    void card_in_notify(const std::string&) override {}
    void card_out_notify() override;
    void process_event(IEvent* event) override;
    // CTLS_Connection
    void process_error(const ConnectionError& error) override;
    std::string get_session_credentials() override;
    void update_session_credentials(const std::uint8_t* update) override;

    // The engine's callbacks (the user pointer is the connection).
    static int cb_send(void* user, const void* data, std::uint32_t length);
    static int cb_recv(void* user, void* buffer, std::uint32_t length);
    static int cb_info(void* user, std::uint32_t kind, void* out);
    static void cb_handshake_done(void* user);
    static int cb_select_cred(void* user);
    static void cb_alert(void* user, int sending, std::uint32_t level, std::uint32_t description);
    static int cb_client_hello(void* user, std::uint32_t* types, std::uint32_t* count);
    static int cb_extension_value(void* user, std::uint32_t type, void* buffer, std::uint64_t* length);

    // The value of one of the own extensions; empty when it is not offered.
    std::string extension_value(std::uint32_t type);
    std::uint32_t extension_count() const { return extension_count_; }

private:
    explicit TLS_ClientConnection(const ConnectionArgs& args);
    ~TLS_ClientConnection() override = default;

    void init_ssl();
    void process_received_alert(IEvent* event);
    void virtual_card_out();
    void drop_connection();
    void show_alert(std::uint32_t description, bool received, std::uint32_t fallback_id);

    SecureBuffer session_credentials_{kSslSessionRecordSize};
    std::uint32_t extension_count_ = 0;
    bool suppress_error_ = false;
};

} // namespace vesk::tdi
