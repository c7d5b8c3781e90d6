// The TLS client connection of the TDI helper.
#include "core/security/tdi/tls_connection.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/last_error.h"
#include "core/runtime/os/trace.h"
#include "core/security/tdi/device.h"
#include "core/security/tdi/run.h"
#include "core/security/tdi/ui_service.h"
#include "core/security/tls/alert_names.h"
#include "core/security/tls/ssl_facade.h"

namespace vesk::tdi {
namespace {

using vyx::TRC_DFLOW;
using vyx::TRC_ERROR;
using vyx::TRC_FATAL;
using vyx::TRC_FLOW;
using vyx::TRC_INFO;
using vyx::TRC_LOGIC;
using vyx::TRC_VERBOSE;
using vyx::TRC_WARNING;

constexpr std::int32_t kBadState = -12235;
constexpr std::uint32_t kHostDown = 10064;
constexpr std::uint32_t kMsgServerClosed = 0xE0000022u;
constexpr std::uint32_t kMsgAlert = 0xE0000023u;
constexpr std::uint32_t kMsgSslError = 0xE0000024u;
constexpr std::uint32_t kMsgInternal = 0xE0000025u;
constexpr std::uint32_t kMsgConfiguration = 0xE0000026u;
constexpr std::int16_t kKindInternal = 4;

// Completions of all TLS connections of the process, one at a time.
std::mutex g_handshake_lock;

std::uint32_t get32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The engine's text of an error code, or empty.
std::string engine_error_text(std::uint32_t code) {
    SslBuffer b{};
    if (SSL_GetErrorString(code, &b) != 0) return {};
    std::string t(b.data ? b.data : "", b.data ? b.length : 0);
    SSL_FreeBuffer(&b);
    return t;
}

TLS_ClientConnection* self(void* user) { return static_cast<TLS_ClientConnection*>(user); }

} // namespace

// --- CTLS_Connection ----------------------------------------------------------

CTLS_Connection::~CTLS_Connection() {
    if (session_) {
        (void)SSL_Close(session_);
        session_ = nullptr;
    }
    restore_priority();
}

void CTLS_Connection::restore_priority() {
    if (priority_restored_) return;
    priority_restored_ = true;
    if (CProcess* p = process()) p->restore_priority();
}

bool CTLS_Connection::receive_from_driver(std::uint32_t available, const char* where) {
    try {
        receive_buffer_ += tdi_receive(kFnReceive, available);
        return true;
    } catch (const ConnectionError&) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:%s: %s Failed to receive TDI data\n", where, name().c_str());
        return false;
    }
}

void CTLS_Connection::tls_handshake() {
    if (state_ != kNew && state_ != kHandshaking) {
        VESK_TRACE(TRC_FATAL, "QOTDIHLP:TLS_Connection::tls_handshake: %s Bad state\n", name().c_str());
        throw ConnectionError{kBadState, "Bad state", ConnectionError::kSsl};
    }
    state_ = kHandshaking;
    if (SSL_Handshake(session_) == 0) {
        VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:TLS_Connection::tls_handshake: %s Handshake phase complete\n",
                   name().c_str());
        return;
    }
    const std::uint32_t code = vyx::GetLastError();
    if (code == kSslCredNotReady) {
        VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:TLS_Connection::tls_handshake: E_CRED_NOT_READY, wait for callback.\n");
        return;
    }
    if (code == kSslWouldBlock) return;
    restore_priority();
    VESK_TRACE(TRC_ERROR, "QOTDIHLP:TLS_Connection::tls_handshake: %s Client failure in handshake\nError message: (%d) %s\n",
               name().c_str(), int(code), engine_error_text(code).c_str());
    throw ConnectionError{std::int32_t(code), "Handshake failure", ConnectionError::kSsl};
}

void CTLS_Connection::tls_rehandshake() {
    if (state_ == kEstablished) state_ = kRenegotiating;
    std::uint8_t scratch[100];
    if (SSL_Recv(session_, scratch, sizeof scratch, 0) == 0) return;
    const std::uint32_t code = vyx::GetLastError();
    if (code == kSslCredNotReady) {
        VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:TLS_Connection::tls_rehandshake: E_CRED_NOT_READY, wait for callback.\n");
        return;
    }
    if (code == kSslWouldBlock) return;
    restore_priority();
    VESK_TRACE(TRC_ERROR, "QOTDIHLP:TLS_Connection::tls_handshake: %s Client failure in handshake\nError message: %s\n",
               name().c_str(), engine_error_text(code).c_str());
    throw ConnectionError{std::int32_t(code), "Handshake failure", ConnectionError::kSsl};
}

void CTLS_Connection::tls_close() {
    if (session_) {
        (void)SSL_Close(session_);
        session_ = nullptr;
    }
    state_ = kClosed;
    if (awaiting_credential_) {
        awaiting_credential_ = false;
        if (CProcess* p = process()) (void)p->remove_waiter(this);
    }
    VESK_TRACE(TRC_FLOW, "QOTDIHLP:TLS_Connection::tls_close: %s TLS connection closed\n", name().c_str());
}

void CTLS_Connection::tls_send_alert(std::uint32_t level, std::uint32_t description) {
    VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:TLS_Connection::tls_send_alert: %s Sending alert \"%s\" (level = \"%s\")\n",
               name().c_str(), tls_alert_name(description).c_str(), tls_alert_level_name(level).c_str());
    if (SSL_Alert(session_, level, description) != 0)
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:TLS_Connection::tls_send_alert: %s Error sending alert 0x%x\n",
                   name().c_str(), vyx::GetLastError());
}

// --- TLS_ClientConnection -----------------------------------------------------

TConnection* TLS_ClientConnection::make(const ConnectionArgs& args) { return new TLS_ClientConnection(args); }

TLS_ClientConnection::TLS_ClientConnection(const ConnectionArgs& args) : CTLS_Connection(args) {
    init_ssl();
    if (session_) (void)SSL_SetURL(session_, "localhost");
}

void TLS_ClientConnection::init_ssl() {
    SslCallbacks cb{};
    cb.size = sizeof cb;
    cb.send = &cb_send;
    cb.receive = &cb_recv;
    cb.information = &cb_info;
    cb.handshake_done = &cb_handshake_done;
    cb.client_credentials_deferrable = &cb_select_cred;
    cb.alert = &cb_alert;
    cb.client_hello = &cb_client_hello;
    cb.extension_value = &cb_extension_value;
    void* s = nullptr;
    const int rc = SSL_Create(this, &cb, is_incoming() ? 1 : 0, &s);
    if (rc != 0) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:TLS_Connection::init_ssl: %s Failed to create SSL session - %d\n",
                   name().c_str(), int(vyx::GetLastError()));
        return;
    }
    session_ = s;
    (void)SSL_SetBool(session_, 3, 1);
    (void)SSL_SetBool(session_, 14, 0);
    (void)SSL_SetBool(session_, 15, 0);
}

void TLS_ClientConnection::process_event(IEvent* event) {
    try {
        switch (event->get_type()) {
        case kEvConnect: state_ = kNew; break;
        case kEvClose:
            state_ = kClosing;
            tls_close();
            close();
            break;
        case kEvContext:
            if (!receive_from_driver(event->get_available(), "TLS_ClientConnection::process_event")) return;
            if (state_ == kHandshaking) {
                tls_handshake();
            } else if (state_ == kRenegotiating) {
                tls_rehandshake();
            } else {
                VESK_TRACE(TRC_FATAL, "QOTDIHLP:TLS_ClientConnection::process_event: %s Fatal error - bad state\n",
                           name().c_str());
                tdi_disconnect();
            }
            break;
        case kEvErrMsgToken:
            (void)display_error(event);
            tdi_disconnect();
            break;
        case kEvConnectComplete:
            if (CProcess* p = process(); p && p->ask_connect_alert(thread_id(), config_node()) != 0) {
                tdi_disconnect();
                break;
            }
            priority_restored_ = false;
            if (CProcess* p = process()) p->set_lower_priority();
            tls_handshake();
            break;
        case kEvResolve: resolve(event); break;
        case kEvRecvAlert:
            update_session_credentials(event->get_data());
            process_received_alert(event);
            break;
        case kEvSendAlert: {
            update_session_credentials(event->get_data());
            const std::uint32_t level = event->get_alert_level(), description = event->get_alert();
            tls_send_alert(level, description);
            if (description != 0 && level != 2) {
                tdi_send(kFnAlertHandled, nullptr, 0);
            } else {
                tls_close();
                tdi_disconnect();
            }
            break;
        }
        case kEvRehandshake:
            update_session_credentials(event->get_data());
            if (!receive_from_driver(event->get_available(), "TLS_ClientConnection::process_event")) return;
            tls_rehandshake();
            break;
        default: break;
        }
    } catch (const ConnectionError& e) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:TLS_ClientConnection::process_event: %s Error \"%s\"\n", name().c_str(),
                   e.describe().c_str());
        process_error(e);
    }
}

int TLS_ClientConnection::cb_send(void* user, const void* data, std::uint32_t length) {
    TLS_ClientConnection* c = self(user);
    if (c->state_ == kClosing || c->state_ == kClosed) {
        VESK_TRACE(TRC_INFO, "QOTDIHLP:TLS_Connection::cb_send: %s Connection already closed - will not try to send data\n",
                   c->name().c_str());
        vyx::SetLastError(kHostDown);
        return -1;
    }
    try {
        c->tdi_send(kFnSend, data, length);
    } catch (const ConnectionError& e) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:TLS_Connection::cb_send: %s %s\n", c->name().c_str(), e.describe().c_str());
        vyx::SetLastError(kHostDown);
        return -1;
    }
    return int(length);
}

int TLS_ClientConnection::cb_recv(void* user, void* buffer, std::uint32_t length) {
    TLS_ClientConnection* c = self(user);
    if (c->receive_buffer_.empty()) {
        vyx::SetLastError(kSslWouldBlock);
        return -1;
    }
    const std::size_t n = std::min<std::size_t>(length, c->receive_buffer_.size());
    std::memcpy(buffer, c->receive_buffer_.data(), n);
    c->receive_buffer_.erase(0, n);
    return int(n);
}

int TLS_ClientConnection::cb_info(void* user, std::uint32_t kind, void* out) {
    if (kind == 2) {
        const std::uint32_t one = 1;
        std::memcpy(out, &one, 4);
        return 0;
    }
    if (kind == 1) {
        sockaddr_in a{};
        self(user)->get_connect_address(&a, false);
        // The engine's 8-byte IPv4 socket address.
        std::memcpy(out, &a, 8);
        return 0;
    }
    return -1;
}

int TLS_ClientConnection::cb_select_cred(void* user) {
    TLS_ClientConnection* c = self(user);
    c->cached_logon_ = false;
    if (!c->mutual_auth()) {
        VESK_TRACE(TRC_ERROR,
                   "QOTDIHLP:TLS_ClientConnection:cb_select_cred: %s Client configured for server auth and server for mutual\n",
                   c->name().c_str());
        auto e = sComMember<CEvent>::adopt(new CEvent);
        e->set_error_code(std::int32_t(kMsgConfiguration));
        (void)c->display_error(e.get());
        c->suppress_error_ = true;
        return -1;
    }
    sComMember<ISecCredentials> cred;
    const std::uint32_t rc = c->get_credential(cred.put(), c);
    if (rc == kSslCredNotReady) {
        c->awaiting_credential_ = true;
        return int(kSslCredNotReady);
    }
    if (rc != 0 || !cred) {
        VESK_TRACE(TRC_VERBOSE,
                   "QOTDIHLP:TLS_ClientConnection:cb_select_cred: %s Logon did not get a credential back (User cancel?)\n",
                   c->name().c_str());
        c->suppress_error_ = true;
        return -1;
    }
    if (SSL_SetClientCredentials(c->session_, cred.get(), 0) != 0) {
        const std::uint32_t code = vyx::GetLastError();
        VESK_TRACE(TRC_ERROR,
                   "QOTDIHLP:TLS_ClientConnection::cb_select_cred: %s Failed to set client credentials to SSL library - %d\n",
                   c->name().c_str(), int(code));
        return int(code);
    }
    return 0;
}

std::uint32_t TLS_ClientConnection::on_cred_callback(ISecCredentials* credentials, std::uint32_t status) {
    VESK_TRACE(TRC_LOGIC, "QOTDIHLP:TLS_ClientConnection::on_cred_callback: %s Result - %d\n", name().c_str(),
               int(status));
    awaiting_credential_ = false;
    if (state_ == kClosing || state_ == kClosed) {
        VESK_TRACE(TRC_LOGIC, "QOTDIHLP:TLS_ClientConnection::on_cred_callback: Closing\n");
        return 0;
    }
    if (status == 0 && credentials) {
        if (SSL_SetClientCredentials(session_, credentials, 1) == 0) return 0;
        VESK_TRACE(TRC_ERROR,
                   "QOTDIHLP:TLS_ClientConnection::on_cred_callback: %s Failed to set client credentials to SSL library - %d\n",
                   name().c_str(), int(vyx::GetLastError()));
    }
    drop_connection();
    return 0;
}

void TLS_ClientConnection::drop_connection() {
    state_ = kClosing;
    tdi_disconnect();
    close();
    tdi_drop_context(context());
}

void TLS_ClientConnection::cb_handshake_done(void* user) {
    TLS_ClientConnection* c = self(user);
    VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:TLS_Connection::cb_handshake_done: %s Handshake done\n", c->name().c_str());
    c->state_ = kEstablished;
    std::lock_guard g(g_handshake_lock);
    std::string record = c->get_session_credentials();
    CProcess* p = c->process();
    if (p && c->mutual_auth() && c->cached_logon_) {
        IBase* object = nullptr;
        std::uint64_t length = sizeof object;
        if (SSL_GetInfo(c->session_, kSslInfoCredential, &object, &length) == 0 && object) {
            sComMember<ISecCredentials> cred;
            if (object->query_interface(ISecCredentials::iid, reinterpret_cast<void**>(cred.put())) == 0)
                p->cached_credential(cred.get());
            object->release();
        } else {
            VESK_TRACE(TRC_ERROR, "QOTDIHLP:TLS_Connection::cb_handshake_done: %s SSL_GetInfo failed\n",
                       c->name().c_str());
        }
    }
    c->restore_priority();
    try {
        c->tdi_send(kFnReadySignal, record.data(), record.size());
    } catch (const ConnectionError& e) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:TLS_Connection::cb_handshake_done: %s Failed to send ready-signal - %s\n",
                   c->name().c_str(), e.describe().c_str());
    }
    secure_wipe(record.data(), record.size());
}

std::string TLS_ClientConnection::get_session_credentials() {
    if (SSL_GetSessionCredentials(session_, 0, session_credentials_.data()) != 0) {
        VESK_TRACE(TRC_ERROR,
                   "QOTDIHLP:TLS_ClientConnection::get_session_credentials: %s Failed to obtain session credentials\n",
                   name().c_str());
        return {};
    }
    return std::string(reinterpret_cast<const char*>(session_credentials_.data()), session_credentials_.size());
}

void TLS_ClientConnection::update_session_credentials(const std::uint8_t* update) {
    if (!session_ || !update) return;
    std::uint8_t* r = session_credentials_.data();
    std::memcpy(r + 556, update + 128, 16);
    const std::uint32_t l = get32(r + 16);
    // The two key fields hold at most 64 bytes each.
    if (r[12] == 1 && l != 0 && l <= 64) {
        std::memcpy(r + 232, update, l);
        std::memcpy(r + 360, update + 64, l);
    }
    if (SSL_UpdateSessionCredentials(session_, 0, update) != 0)
        VESK_TRACE(TRC_ERROR,
                   "QOTDIHLP:TLS_ClientConnection::update_session_credentials: %s Failed to update session credentials\n",
                   name().c_str());
}

void TLS_ClientConnection::cb_alert(void* user, int sending, std::uint32_t level, std::uint32_t description) {
    TLS_ClientConnection* c = self(user);
    VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:TLS_Connection::cb_alert: %s %s alert \"%s\" (level = \"%s\")\n",
               c->name().c_str(), sending ? "Sending" : "Received", tls_alert_name(description).c_str(),
               tls_alert_level_name(level).c_str());
    if (description != 0) {
        c->last_alert_ = std::int32_t(description);
        c->last_alert_sent_ = sending != 0;
    }
}

void TLS_ClientConnection::virtual_card_out() {
    if (sComMember<UiServiceImpl> ui = ui_service()) (void)ui->force_pin(session(), 1);
    (void)SSL_FlushClientCache();
    if (CProcess* p = process()) p->release_card(nullptr);
}

void TLS_ClientConnection::show_alert(std::uint32_t description, bool received, std::uint32_t fallback_id) {
    SslBuffer b{};
    if (SSL_GetAlertString(description, received ? 1 : 0, &b) == 0) {
        display_error(std::string(b.data ? b.data : "", b.data ? b.length : 0));
        SSL_FreeBuffer(&b);
        return;
    }
    auto e = sComMember<CEvent>::adopt(new CEvent);
    e->set_error_code(std::int32_t(fallback_id));
    e->set_alert(std::uint8_t(description));
    (void)display_error(e.get());
}

void TLS_ClientConnection::process_received_alert(IEvent* event) {
    const std::uint32_t level = event->get_alert_level(), description = event->get_alert();
    VESK_TRACE(TRC_DFLOW, "QOTDIHLP:TLS_ClientConnection::process_received_alert: %s Received alert \"%s\" (level = \"%s\")\n",
               name().c_str(), tls_alert_name(description).c_str(), tls_alert_level_name(level).c_str());
    if (description == 0) {
        VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:TLS_ClientConnection::process_received_alert: %s Received close alert, closing ...\n",
                   name().c_str());
        state_ = kClosing;
        tls_close();
    } else if (level == 1) {
        tdi_send(kFnAlertHandled, nullptr, 0);
    } else if (description == kAlertHardDisconnect) {
        VESK_TRACE(TRC_LOGIC,
                   "QOTDIHLP:TLS_ClientConnection::process_received_alert: %s Received 'hard_disconnect' alert, virtual card-out operation\n",
                   name().c_str());
        virtual_card_out();
        tdi_send(kFnAlertHandled, nullptr, 0);
    } else if (description == kAlertVersionOutdated) {
        VESK_TRACE(TRC_LOGIC,
                   "QOTDIHLP:TLS_ClientConnection::process_received_alert: %s Received 'version_outdated' alert, virtual card-out operation\n",
                   name().c_str());
        virtual_card_out();
        display_error(std::string(kVersionOutdatedText));
        tdi_send(kFnAlertHandled, nullptr, 0);
    } else {
        show_alert(description, true, kMsgServerClosed);
    }
}

void TLS_ClientConnection::process_error(const ConnectionError& error) {
    try {
        if (error.kind == ConnectionError::kSsl && last_alert_ != -1) {
            if (suppress_error_) {
                VESK_TRACE(TRC_INFO, "QOTDIHLP:TLS_ClientConnection::process_error: %s User canceled operation - don't show dialog\n",
                           name().c_str());
                suppress_error_ = false;
            } else {
                show_alert(std::uint32_t(last_alert_), !last_alert_sent_, kMsgAlert);
            }
            if (last_alert_sent_) {
                tls_close();
                tdi_disconnect();
            }
            return;
        }
        if (error.kind == ConnectionError::kSsl) {
            if (std::uint32_t(error.code) == kSslSocketWriteError) {
                VESK_TRACE(TRC_INFO, "QOTDIHLP:TLS_ClientConnection::process_error: %s Socket write error\n",
                           name().c_str());
                return;
            }
            const std::string text = engine_error_text(std::uint32_t(error.code));
            if (!text.empty()) {
                display_error(text);
            } else {
                auto e = sComMember<CEvent>::adopt(new CEvent);
                e->set_error_code(std::int32_t(kMsgSslError));
                e->set_type(error.code);
                e->set_error_message(error.message());
                (void)display_error(e.get());
            }
        } else if (error.kind == ConnectionError::kTdi) {
            VESK_TRACE(TRC_INFO, "QOTDIHLP:TLS_ClientConnection::process_error: %s TDI error\n", name().c_str());
        } else if (error.kind == kKindInternal) {
            auto e = sComMember<CEvent>::adopt(new CEvent);
            e->set_error_code(std::int32_t(kMsgInternal));
            e->set_type(error.code);
            e->set_error_message(error.message());
            (void)display_error(e.get());
        }
        tls_close();
        tdi_disconnect();
    } catch (const ConnectionError& e) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:TLS_ClientConnection::process_error: Error \"%s\"\n", e.describe().c_str());
    }
}

void TLS_ClientConnection::card_out_notify() {
    if (!session_) return;
    (void)SSL_FlushClientCache();
    if (CProcess* p = process()) p->release_card(nullptr);
    if (SSL_SetClientCredentials(session_, nullptr, 0) != 0)
        VESK_TRACE(TRC_ERROR,
                   "QOTDIHLP:TLS_ClientConnection::card_out_notify: Failed to unset client credentials in SSL library - %d\n",
                   int(vyx::GetLastError()));
}

int TLS_ClientConnection::cb_client_hello(void* user, std::uint32_t* types, std::uint32_t* count) {
    TLS_ClientConnection* c = self(user);
    const ConfigNode& node = c->config_node();
    const bool mac = node && (node->flags & kFlagSendMac);
    const bool port = node && node->proxy_port != 0;
    const bool address = node && !node->proxy_ip.empty();
    const std::uint32_t n = 3u + (mac ? 1 : 0) + (port ? 1 : 0) + (address ? 1 : 0);
    if (*count == 0) {
        *count = n;
        if (node) c->extension_count_ = n;
        return 0;
    }
    if (*count < c->extension_count_ || *count < n) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:TLS_ClientConnection::cb_client_hello: %s Supplied buffer too small\n",
                   c->name().c_str());
        return -1;
    }
    std::uint32_t i = 0;
    types[i++] = kExtZero;
    types[i++] = kExtOne;
    types[i++] = kExtVersion;
    if (mac) types[i++] = kExtMacAddress;
    if (port) types[i++] = kExtRealPort;
    if (address) types[i++] = kExtRealAddress;
    *count = i;
    return 0;
}

std::string TLS_ClientConnection::extension_value(std::uint32_t type) {
    const ConfigNode& node = config_node();
    switch (type) {
    case kExtZero:
    case kExtOne: {
        // Network byte order: the peer reads the same number on any host.
        const std::uint32_t v = htonl(type == kExtOne ? 1u : 0u);
        return std::string(reinterpret_cast<const char*>(&v), 4);
    }
    case kExtVersion: {
        char* v = get_file_version("libvesk.so", "%d.%d.%d.%d");
        if (!v) return {};
        std::string t = v;
        std::free(v);
        return t;
    }
    case kExtMacAddress: return node && (node->flags & kFlagSendMac) ? get_mac_address() : std::string();
    case kExtRealPort: return node && node->proxy_port ? std::to_string(get_port(true)) : std::string();
    case kExtRealAddress: return node && !node->proxy_ip.empty() ? get_host(true) : std::string();
    default: return {};
    }
}

int TLS_ClientConnection::cb_extension_value(void* user, std::uint32_t type, void* buffer, std::uint64_t* length) {
    TLS_ClientConnection* c = self(user);
    if (type < kExtMacAddress || type > kExtVersion) {
        VESK_TRACE(TRC_WARNING, "QOTDIHLP:TLS_ClientConnection::cb_extension_value: %s Unknown extension '%d'\n",
                   c->name().c_str(), int(type));
        *length = 0;
        return -1;
    }
    const std::string v = c->extension_value(type);
    if (v.empty()) {
        *length = 0;
        return -1;
    }
    if (*length < v.size() || !buffer) {
        *length = v.size();
        return -1;
    }
    std::memcpy(buffer, v.data(), v.size());
    *length = v.size();
    return 0;
}

} // namespace vesk::tdi
