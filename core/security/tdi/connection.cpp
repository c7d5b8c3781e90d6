// TConnection: the event queue and worker of one driver context, its
// driver I/O, error reporting and the services its kinds share.
#include "core/security/tdi/connection.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/last_error.h"
#include "core/runtime/os/trace.h"
#include "core/security/tdi/device.h"
#include "core/security/tdi/ui_service.h"

namespace vesk::tdi {
namespace {

// The library's file version.
constexpr unsigned kFileVersion[4] = {1, 0, 0, 0};

constexpr std::uint32_t kMsgBits = 0xE0000000u;
constexpr std::uint32_t kErrInternal = 0xE0000025u;

struct MessageRow {
    std::uint32_t id;
    const char* text;
};
// Line breaks are "\n"; "%1" is the insertion string.
constexpr MessageRow kMessages[] = {
    {0x20000000u, "OK\n"},
    {0xE0000001u, "Invalid packet size on packet.\n\nClient: %1.\n"},
    {0xE0000002u, "Invalid packet received (maybe cleartext).\n\nClient: %1.\n"},
    {0xE0000003u, "Error during unsealing of token.\n"},
    {0xE0000004u, "Invalid packet type received.\n"},
    {0xE0000005u, "Error during sealing of protocol data.\n"},
    {0xE0000006u, "Error during sealing of token.\n"},
    {0xE0000007u, "No data to seal.\n"},
    {0xE0000008u, "Integrity check on peer message failed.\n\nClient: %1.\n"},
    {0xE0000009u, "Received defective token.\n\nClient: %1.\n"},
    {0xE000000Au, "Memory error.\n"},
    {0xE0000020u, "Malformed record received.\n"},
    {0xE0000021u, "Failed to compute integrity code.\n"},
    {0xE0000022u, "Server closed connection.\n"},
    {0xE0000023u, "Received alert (%1)\n"},
    {0xE0000024u, "SSL error (%1)\n"},
    {0xE0000025u, "Internal error (%1)\n"},
    {0xE0000026u, "Configuration error.\n\nClient is configured for server authentication\nand the server for mutual "
                  "authentication.\nContact your systems administrator.\n"},
};

// Insertion strings are cut to 127 bytes, as the formatter's buffer.
std::string cut(std::string s) {
    if (s.size() > 127) s.resize(127);
    return s;
}

std::mutex g_audit_lock; // guards g_audit_open
bool g_audit_open = false;

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

} // namespace

std::string ConnectionError::describe() const {
    std::string s;
    if (kind == kTdi) s = "TDI error. ";
    else if (kind == kGss) s = "GSS error. ";
    else if (kind == kSsl) s = "SSL error. ";
    if (!message_text.empty()) return s + message_text + " (" + std::to_string(code) + ")";
    return s + std::to_string(code);
}

std::optional<std::string> tdi_message_text(std::uint32_t id, const std::string& insertion) {
    for (const MessageRow& row : kMessages) {
        if (row.id != id) continue;
        std::string text = row.text;
        for (std::size_t p; (p = text.find("%1")) != std::string::npos;) text.replace(p, 2, insertion);
        return text;
    }
    return std::nullopt;
}

int AuditInit() {
    std::lock_guard g(g_audit_lock);
    ::openlog("Qorvel TDI Helper", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    g_audit_open = true;
    return 1;
}

int AuditEvent(int priority, std::uint32_t id, const std::string& insertion) {
    std::lock_guard g(g_audit_lock);
    std::string line;
    if (const auto text = tdi_message_text(id, insertion)) {
        line = *text;
    } else {
        char b[32];
        std::snprintf(b, sizeof b, "Event 0x%X", id);
        line = b;
    }
    for (char& c : line)
        if (c == '\n') c = ' ';
    ::syslog(priority, "%s", line.c_str());
    VESK_TRACE(TRC_FLOW, "QOTDIHLP:AuditEvent succesfull\n");
    return 1;
}

int AuditClose() {
    std::lock_guard g(g_audit_lock);
    if (g_audit_open) ::closelog();
    g_audit_open = false;
    return 1;
}

// --- creation and lifetime --------------------------------------------------

std::uint32_t TConnection::create(const ConnectionArgs& args, ITConnection** out) {
    *out = nullptr;
    ConnectionFactory factory = nullptr;
    if (args.protocol & kProtoRlp) {
        factory = connection_kind(ConnectionKind::remote_logon);
    } else if (args.protocol & kProtoTlsMask) {
        if (!args.outgoing) {
            VESK_TRACE(TRC_FATAL, "QOTDIHLP:TConnection:create: Server side SSL/TLS is not yet supported\n");
            return 0;
        }
        factory = connection_kind(ConnectionKind::tls_client);
    } else {
        VESK_TRACE(TRC_FATAL, "QOTDIHLP:TConnection:create: Unsupported protocol\n");
        return 0;
    }
    if (!factory) {
        VESK_TRACE(TRC_FATAL, "QOTDIHLP:TConnection:create: No connection kind for protocol 0x%x\n", args.protocol);
        return 0;
    }
    TConnection* c = factory(args);
    if (!c) return 0;
    c->start();
    *out = static_cast<ITConnection*>(c);
    return 0;
}

TConnection::TConnection(const ConnectionArgs& args) : args_(args) {
    name_ = "[pid=" + std::to_string(args.pid) + " session=" + std::to_string(args.session) +
            " ctx=" + std::to_string(args.context) + "]";
}

void TConnection::start() {
    if (args_.outgoing == 1 && args_.pid != 0) {
        process_ = process_manager().get_process(args_.session, args_.pid);
        if (process_) {
            if (std::shared_ptr<CConfig> cfg = config())
                config_ = cfg->find(process_->application(), args_.address, args_.port);
            // The node first: registering asks kill_on_card_out.
            process_->register_client(this);
            if (!config_)
                VESK_TRACE(TRC_INFO, "QOTDIHLP:TConnection:ctor: Failed to find config node for '%s' on %s:%d\n",
                           process_->application().c_str(), ip_to_string(args_.address).c_str(), int(args_.port));
        }
    }
    add_ref(); // the worker's
    worker_ = std::thread([this] {
        execute();
        release();
    });
    VESK_TRACE(TRC_DFLOW, "QOTDIHLP:TConnection:ctor: %s %s connection %s %s:%d created\n", name_.c_str(),
               args_.outgoing ? "Outgoing" : "Incomming", args_.outgoing ? "to" : "from",
               ip_to_string(args_.address).c_str(), int(args_.port));
}

TConnection::~TConnection() {
    VESK_TRACE(TRC_DFLOW, "QOTDIHLP:TConnection:dtor: %s Destroying connection\n", name_.c_str());
    // The last reference may go on the worker itself, as its last act.
    if (worker_.joinable()) {
        if (worker_.get_id() == std::this_thread::get_id()) worker_.detach();
        else worker_.join();
    }
}

std::uint32_t TConnection::query_interface(const IID& id, void** out) {
    if (!out) return kSComNoInterface;
    void* found = nullptr;
    if (id == IBase::iid || id == ITConnection::iid) found = static_cast<ITConnection*>(this);
    else if (id == IProcessClient::iid) found = static_cast<IProcessClient*>(this);
    else if (id == ICredCallback::iid) found = static_cast<ICredCallback*>(this);
    if (!found) return kSComNoInterface;
    add_ref();
    *out = found;
    return 0;
}

void TConnection::add_event(IEvent* event) {
    VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:TConnection:add_event: %s Adding event '%s'\n", name_.c_str(),
               event->to_string().c_str());
    {
        std::lock_guard g(lock_);
        if (!stop_) queue_.emplace_back(event);
    }
    wake_.notify_all();
}

void TConnection::close() {
    VESK_TRACE(TRC_FLOW, "QOTDIHLP:TConnection:close: %s Closing\n", name_.c_str());
    {
        std::lock_guard g(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    VESK_TRACE(TRC_DFLOW, "QOTDIHLP:TConnection:close: %s Signalled worker thread that it should exit\n",
               name_.c_str());
}

void TConnection::execute() {
    std::unique_lock g(lock_);
    worker_running_ = true;
    for (;;) {
        wake_.wait(g, [&] { return stop_ || !queue_.empty(); });
        if (stop_) break;
        sComMember<IEvent> event = std::move(queue_.front());
        queue_.pop_front();
        g.unlock();
        VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:TConnection:execute: %s Processing event '%s'\n", name_.c_str(),
                   event->to_string().c_str());
        process_event(event.get());
        event.reset();
        g.lock();
    }
    worker_running_ = false;
    queue_.clear();
    g.unlock();
    VESK_TRACE(TRC_FLOW, "QOTDIHLP:TConnection:execute: %s Deleting connection\n", name_.c_str());
    Shutdown();
}

void TConnection::join_worker() {
    std::lock_guard g(join_lock_);
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void TConnection::Shutdown() {
    VESK_TRACE(TRC_DFLOW, "QOTDIHLP:TConnection:Shutdown: %s Destroying connection\n", name_.c_str());
    closing_ = true;
    if (worker_.get_id() != std::this_thread::get_id()) {
        // From another thread: the worker ends first, however long its
        // last event takes, so nothing is closed under it.
        close();
        join_worker();
    }
    std::call_once(shutdown_once_, [&] {
        if (process_) {
            sComMember<CProcess> p = std::move(process_);
            p->unregister_client(this);
        }
    });
}

// --- IProcessClient ---------------------------------------------------------

bool TConnection::kill_on_card_out() { return config_ && (config_->flags & kFlagKillOnCardOut); }

void TConnection::card_out() {
    if (closing_) return;
    card_out_notify();
    if (config_ && (config_->flags & kFlagCloseOnCardOut)) {
        VESK_TRACE(TRC_LOGIC, "QOTDIHLP:TConnection:on_card_out: %s Closing connection ...\n", name_.c_str());
        before_card_out_close();
        tdi_disconnect();
    }
}

void TConnection::card_in(const char* reader) {
    if (!closing_) card_in_notify(reader ? reader : "");
}

// --- driver I/O -------------------------------------------------------------

void TConnection::tdi_send(std::uint32_t kind, const void* data, std::size_t length) {
    if (tdi_closed_) {
        VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:TConnection:tdi_send: %s Connection closed\n", name_.c_str());
        return;
    }
    std::string msg(8 + length, '\0');
    put32(reinterpret_cast<std::uint8_t*>(msg.data()), args_.context);
    put32(reinterpret_cast<std::uint8_t*>(msg.data()) + 4, args_.session);
    if (length) std::memcpy(msg.data() + 8, data, length);
    VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:TConnection:tdi_send: %s Sending %d bytes of data to TDI driver\n",
               name_.c_str(), int(length));
    if (TdiDeviceCall(args_.device, kind, msg.data(), msg.size(), nullptr, 0, nullptr) != 0) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:TConnection:tdi_send: %s TDI error - 0x%x\n", name_.c_str(),
                   vyx::GetLastError());
        throw ConnectionError{-1, "Failed to call TDI driver", ConnectionError::kTdi};
    }
}

std::string TConnection::tdi_receive(std::uint32_t kind, std::uint32_t size) {
    if (tdi_closed_) {
        VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:TConnection:tdi_received: %s Connection closed\n", name_.c_str());
        return {};
    }
    std::uint8_t header[8];
    put32(header, args_.context);
    put32(header + 4, args_.session);
    std::string out(size, '\0');
    std::size_t got = 0;
    if (TdiDeviceCall(args_.device, kind, header, sizeof header, out.data(), size, &got) != 0) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:TConnection:tdi_receive: %s TDI error - 0x%x\n", name_.c_str(),
                   vyx::GetLastError());
        throw ConnectionError{-1, "Failed to call TDI driver", ConnectionError::kTdi};
    }
    VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:TConnection:tdi_received: %s Received %d bytes of data from TDI driver\n",
               name_.c_str(), int(got));
    out.resize(got);
    return out;
}

void TConnection::tdi_disconnect() {
    if (tdi_closed_) {
        VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:TConnection:tdi_disconnect: %s Connection closed\n", name_.c_str());
        return;
    }
    std::uint8_t header[8];
    put32(header, args_.context);
    put32(header + 4, args_.session);
    if (TdiDeviceCall(args_.device, kFnDisconnect, header, sizeof header, nullptr, 0, nullptr) != 0)
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:TConnection:tdi_disconnect: %s TDI error\n", name_.c_str());
}

// --- error reporting --------------------------------------------------------

void TConnection::display_error(const std::string& text) {
    const std::string caption = process_ ? process_->application() : "Qorvel";
    VESK_TRACE(TRC_LOGIC, "QOTDIHLP:TConnection:display_error: %s Displaying error string \"%s\"\n", name_.c_str(),
               text.c_str());
    sComMember<UiServiceImpl> ui = ui_service();
    const std::uint32_t rc = ui ? ui->display(args_.session, args_.pid, args_.thread_id, text.c_str(),
                                              caption.c_str(), 5)
                                : E_DATA_ERROR;
    if (rc != 0)
        VESK_TRACE(TRC_FATAL, "QOTDIHLP:TConnection:display_error: %d error while displaying dialog\n", int(rc));
}

std::uint32_t TConnection::display_error(IEvent* event) {
    VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:TConnection:display_error: %s Event: %s\n", name_.c_str(),
               event->to_string().c_str());
    const std::string message = event->get_error_message();
    const std::uint32_t code = std::uint32_t(event->get_error_code());
    if (!message.empty() && code != kErrInternal) {
        display_error(message);
        return 0;
    }
    if (code == 0) {
        VESK_TRACE(TRC_FATAL, "QOTDIHLP:TConnection:display_error: %s Missing error information\n", name_.c_str());
        return 0;
    }
    VESK_TRACE(TRC_LOGIC, "QOTDIHLP:TConnection:display_error: %s Received error code 0x%x\n", name_.c_str(), code);
    const std::uint32_t id = code | kMsgBits;
    const int type = event->get_type();
    std::string insertion;
    switch (id) {
    case 0xE0000001u: case 0xE0000002u: case 0xE0000008u: case 0xE0000009u:
        insertion = ip_to_string(args_.address);
        break;
    case 0xE0000023u: insertion = std::to_string(event->get_alert()); break;
    case 0xE0000024u:
        if (!message.empty()) {
            insertion = message + " [" + std::to_string(type) + "]";
        } else {
            char b[32];
            std::snprintf(b, sizeof b, "Error 0x%x", unsigned(type));
            insertion = b;
        }
        break;
    case 0xE0000025u: insertion = message + " [" + std::to_string(type) + "]"; break;
    default: break;
    }
    const auto text = tdi_message_text(id, cut(insertion));
    if (text) {
        VESK_TRACE(TRC_LOGIC, "QOTDIHLP:TConnection:display_error: %s Translated error string \"%s\"\n",
                   name_.c_str(), text->c_str());
        display_error(*text);
    } else {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:TConnection:display_error: %s Could not translate error code 0x%x to string\n",
                   name_.c_str(), code);
        char b[32];
        std::snprintf(b, sizeof b, "Error 0x%x", code);
        display_error(std::string(b));
    }
    return 0;
}

std::uint32_t TConnection::log_error(IEvent* event) {
    const std::int32_t code = event->get_error_code();
    if (code == 0) {
        const std::string message = event->get_error_message();
        if (!message.empty())
            VESK_TRACE(TRC_LOGIC, "QOTDIHLP:TConnection:log_error: %s Received error string %s\n", name_.c_str(),
                       message.c_str());
        else
            VESK_TRACE(TRC_ERROR, "QOTDIHLP:TConnection:log_error: %s Missing error information\n", name_.c_str());
        return 0;
    }
    if (code == last_error_) {
        VESK_TRACE(TRC_LOGIC, "QOTDIHLP:TConnection:log_error: %s Received error code 0x%x\n. Same as last, ignore.",
                   name_.c_str(), unsigned(code));
        return 0;
    }
    VESK_TRACE(TRC_LOGIC, "QOTDIHLP:TConnection:log_error: %s Received error code 0x%x\n", name_.c_str(),
               unsigned(code));
    const bool with_address = code == 1 || code == 2 || code == 8 || code == 9;
    (void)AuditEvent(LOG_ERR, std::uint32_t(code) | kMsgBits, with_address ? ip_to_string(args_.address) : "");
    last_error_ = code;
    return std::uint32_t(code);
}

std::uint32_t TConnection::report_error(IEvent* event) {
    return args_.outgoing ? display_error(event) : log_error(event);
}

// --- services for the kinds -------------------------------------------------

std::uint32_t TConnection::get_credential(ISecCredentials** out, ICredCallback* waiter) {
    if (!process_) {
        if (args_.outgoing)
            VESK_TRACE(TRC_ERROR, "QOTDIHLP:TConnection:get_credential: %s No process object, returning error\n",
                       name_.c_str());
        return VeskReportError(E_DATA_ERROR, "The connection has no process");
    }
    return process_->get_credential(args_.thread_id, out, config_, waiter);
}

std::uint32_t TConnection::reinit_credential(const char* card_number, ISecCredentials** out) {
    if (!process_) return VeskReportError(E_DATA_ERROR, "The connection has no process");
    return process_->reinit_credential(card_number, out);
}

std::uint32_t TConnection::get_card(ICardCard** out) {
    if (!process_) return VeskReportError(E_DATA_ERROR, "The connection has no process");
    return process_->get_card(out);
}

bool TConnection::has_card() {
    sComMember<ICardCard> card;
    return get_card(card.put()) == 0 && card;
}

std::string TConnection::get_mac_address() {
    std::string result = "00-00-00-00-00-00";
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return result;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || (i->ifa_flags & IFF_LOOPBACK)) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
        if (ll->sll_halen != 6) continue;
        const unsigned char* a = ll->sll_addr;
        if (!(a[0] | a[1] | a[2] | a[3] | a[4] | a[5])) continue;
        char b[32];
        std::snprintf(b, sizeof b, "%02X-%02X-%02X-%02X-%02X-%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
        result = b;
        VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:TConnection:get_mac_address: %s MAC address = %s\n", name_.c_str(), b);
        break;
    }
    ::freeifaddrs(list);
    return result;
}

void TConnection::resolve(IEvent* event) {
    VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:TConnection:resolve: %s Event: %s\n", name_.c_str(), event->to_string().c_str());
    std::uint8_t reply[284] = {};
    const std::string host = event->get_host_name().substr(0, 255);
    std::memcpy(reply + 26, host.data(), host.size());
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:TConnection:resolve: getaddrinfo failed\n");
        res = nullptr;
    }
    const sockaddr_in6* v6 = nullptr;
    const sockaddr_in* v4 = nullptr;
    for (addrinfo* a = res; a; a = a->ai_next) {
        if (a->ai_family == AF_INET6) v6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
        else if (a->ai_family == AF_INET) v4 = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    }
    if (v6) {
        std::memcpy(reply + 8, &v6->sin6_addr, 16);
        reply[24] = 1;
    } else if (v4) {
        std::memcpy(reply + 4, &v4->sin_addr, 4);
    }
    if (res) ::freeaddrinfo(res);
    tdi_send(kFnResolveReply, reply, sizeof reply);
}

void TConnection::get_connect_address(sockaddr_in* out, bool ignore_proxy) {
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_addr.s_addr = htonl(args_.address);
    out->sin_port = htons(args_.port);
    if (ignore_proxy || !config_) return;
    if (!config_->proxy_ip.empty()) out->sin_addr.s_addr = ::inet_addr(config_->proxy_ip.c_str());
    if (config_->proxy_port) out->sin_port = htons(config_->proxy_port);
}

std::string TConnection::get_host(bool ignore_proxy) {
    if (!ignore_proxy && config_ && !config_->proxy_ip.empty()) return config_->proxy_ip;
    return ip_to_string(args_.address);
}

std::uint16_t TConnection::get_port(bool ignore_proxy) {
    if (!ignore_proxy && config_ && config_->proxy_port) return config_->proxy_port;
    return args_.port;
}

bool TConnection::mutual_auth() { return !config_ || (config_->auth_kind & kKindMutual); }

std::string TConnection::ip_to_string(std::uint32_t a) {
    char b[20];
    std::snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return b;
}

char* TConnection::get_file_version(const char* /*file_name*/, const char* fmt) {
    if (!fmt) return nullptr;
    char b[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::snprintf(b, sizeof b, fmt, kFileVersion[0], kFileVersion[1], kFileVersion[2], kFileVersion[3]);
#pragma GCC diagnostic pop
    if (n < 0) return nullptr;
    return ::strdup(b);
}

} // namespace vesk::tdi
