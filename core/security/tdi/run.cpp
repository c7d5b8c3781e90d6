// VeskTdiHelpRun and VeskTdiHelpStop: start-up (undone in reverse on a
// failure), the publication of the UI service with its registry marker,
// the driver's event callback, and the stop sequence.
#include "core/security/tdi/run.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/startup/startup.h"
#include "core/security/tdi/config.h"
#include "core/security/tdi/connection.h"
#include "core/security/tdi/device.h"
#include "core/security/tdi/process.h"
#include "core/security/tdi/rlp_connection.h"
#include "core/security/tdi/tls_connection.h"
#include "core/security/tdi/ui_service.h"
#include "core/security/tls/ssl_facade.h"

namespace vesk::tdi {
namespace {

constexpr const char* kDeviceName = "QOTDI0\\Service";
constexpr int kOpenAttempts = 62;

std::mutex g_stop_lock; // guards g_stop
std::condition_variable g_stop_cond;
bool g_stop = false;

bool stop_requested() {
    std::lock_guard g(g_stop_lock);
    return g_stop;
}
// Waits up to ms for a stop; true when one was asked for.
bool wait_stop(int ms) {
    std::unique_lock g(g_stop_lock);
    return g_stop_cond.wait_for(g, std::chrono::milliseconds(ms), [] { return g_stop; });
}

// The context map: touched on the device I/O thread only, and by the stop
// sequence after the callback is gone.
std::mutex g_map_lock; // guards g_contexts (for the tests' look at it)
std::map<std::uint32_t, sComMember<ITConnection>> g_contexts;

sComMember<ITConnection> find_context(std::uint32_t context) {
    std::lock_guard g(g_map_lock);
    auto it = g_contexts.find(context);
    return it == g_contexts.end() ? nullptr : it->second;
}

// The cipher suites the machine hive names; empty when it names none.
std::vector<std::uint32_t> configured_suites() {
    std::vector<std::uint32_t> suites;
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", "Qorvel Client", "Remote Logon", 0) != vyx::CfgOk) return suites;
    vyx::CfgKeyPtr key(raw);
    char buf[1024] = {};
    std::uint32_t size = sizeof buf - 1;
    if (vyx::CfgGetValue(raw, "CipherSuites", vyx::CfgTypeString, 0, buf, &size) != vyx::CfgOk) return suites;
    for (char* p = buf; *p;) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 0);
        if (end == p) {
            ++p;
            continue;
        }
        if (v > 0 && v < 0xFFFF) suites.push_back(std::uint32_t(v));
        p = end;
    }
    return suites;
}

std::uint32_t TdiHelpRegister(UiServiceImpl* ui) {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "LogonHelper", vyx::CfgFlagWrite | vyx::CfgFlagCreate) != vyx::CfgOk) {
        VESK_TRACE(TRC_ERROR, "VESK: QOTDIHLP failed to create registry key\n");
        return VeskReportError(E_DATA_ERROR, "Failed to create logon helper registry key");
    }
    vyx::CfgKeyPtr key(raw);
    const std::string marker = "LogonHelper" + std::to_string(::getpid());
    if (std::uint32_t rc = sComPublish("TdiHelper", kSComScopeMachine, &IUiService::iid, ui)) return rc;
    // Agents of every user reach the service; register_logonhelper itself
    // decides whom it serves.
    if (std::uint32_t rc = sComAllowUser(ui, kSComEveryone)) return rc;
    if (vyx::CfgSetValue(raw, "TdiHelper", vyx::CfgTypeString, 0, 0, marker.c_str(),
                         std::uint32_t(marker.size() + 1)) != vyx::CfgOk) {
        VESK_TRACE(TRC_ERROR, "VESK: QOTDIHLP failed to set registry value\n");
        return VeskReportError(E_DATA_ERROR, "Failed to set registry value");
    }
    return 0;
}

void TdiHelpUnregister() {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "LogonHelper", vyx::CfgFlagWrite) != vyx::CfgOk) {
        VESK_TRACE(TRC_ERROR, "VESK: QOTDIHLP failed to open registry key\n");
        return;
    }
    vyx::CfgKeyPtr key(raw);
    if (vyx::CfgSetValue(raw, "TdiHelper", vyx::CfgTypeString, 0, 0, nullptr, 0) != vyx::CfgOk)
        VESK_TRACE(TRC_ERROR, "VESK: QOTDIHLP failed to delete registry value\n");
}

} // namespace

void tdi_close_connections() {
    std::map<std::uint32_t, sComMember<ITConnection>> all;
    {
        std::lock_guard g(g_map_lock);
        all.swap(g_contexts);
    }
    for (auto& [context, c] : all) c->close();
    for (auto& [context, c] : all) static_cast<TConnection*>(c.get())->Shutdown();
}

sComMember<ITConnection> tdi_connection(std::uint32_t context) { return find_context(context); }

void tdi_drop_context(std::uint32_t context) {
    sComMember<ITConnection> conn;
    {
        std::lock_guard g(g_map_lock);
        auto it = g_contexts.find(context);
        if (it != g_contexts.end()) {
            conn = std::move(it->second);
            g_contexts.erase(it);
        }
    }
    if (conn) conn->set_tdi_closed();
    else VESK_TRACE(TRC_ERROR, "QOTDIHLP:TdiCallback: No connection for context %d exists\n", int(context));
}

std::size_t tdi_context_count() {
    std::lock_guard g(g_map_lock);
    return g_contexts.size();
}

void TdiEventCallback(void* data, const std::uint8_t* bytes, std::size_t length) {
    const auto record = decode_event_record({bytes, length});
    if (!record) {
        VESK_TRACE(TRC_ERROR, "VESK: QOTDIHLP short event record of %d bytes dropped\n", int(length));
        return;
    }
    sComMember<CEvent> event = sComMember<CEvent>::adopt(new CEvent(*record));
    VESK_TRACE(TRC_VERBOSE, "VESK: QOTDIHLP TDI Event: '%s' on context %d\n", event->to_string().c_str(),
               int(record->context));
    const std::int32_t code = std::int32_t(record->event);
    switch (code) {
    case kEvConnect:
    case kEvAccept: {
        ConnectionArgs args{static_cast<ITdiDevice*>(data), record->protocol, record->context, record->session,
                            record->pid, record->thread_id, record->address, record->port,
                            code == kEvConnect ? 1u : 0u};
        sComMember<ITConnection> conn;
        (void)TConnection::create(args, conn.put());
        sComMember<ITConnection> old;
        {
            std::lock_guard g(g_map_lock);
            sComMember<ITConnection>& slot = g_contexts[record->context];
            old = std::move(slot);
            slot = conn.get();
            if (!conn) g_contexts.erase(record->context);
        }
        if (old) old->close();
        if (!conn) {
            if (code == kEvConnect) VESK_TRACE(TRC_FATAL, "VESK: QOTDIHLP failed to create| connection object\n");
            else VESK_TRACE(TRC_FATAL, "VESK: QOTDIHLP pConn is null, failed to create connection object\n");
            break;
        }
        conn->add_event(event.get());
        break;
    }
    case kEvClose: {
        sComMember<ITConnection> conn;
        {
            std::lock_guard g(g_map_lock);
            auto it = g_contexts.find(record->context);
            if (it != g_contexts.end()) {
                conn = std::move(it->second);
                g_contexts.erase(it);
            }
        }
        if (conn) {
            conn->set_tdi_closed();
            conn->add_event(event.get());
        } else {
            VESK_TRACE(TRC_ERROR, "VESK: QOTDILP no connection for context %d exists\n", int(record->context));
        }
        break;
    }
    case kEvContext: case kEvGssRemoteMessage: case kEvErrMsgToken: case kEvConnectComplete:
    case kEvChannelConnect: case kEvChannelDisconnect: case kEvResolve:
    case kEvRecvAlert: case kEvSendAlert: case kEvRehandshake: {
        if (sComMember<ITConnection> conn = find_context(record->context)) conn->add_event(event.get());
        else VESK_TRACE(TRC_ERROR, "VESK: QOTDIHLP no connection for context %d exists\n", int(record->context));
        break;
    }
    case kEvRefresh:
        if (std::shared_ptr<CConfig> cfg = config()) (void)cfg->read_config();
        break;
    default:
        VESK_TRACE(TRC_ERROR, "VESK: QOTDIHLP unhandled event - 0x%x\n", unsigned(code));
        break;
    }
}

} // namespace vesk::tdi

using namespace vesk;
using namespace vesk::tdi;

namespace {

// What start-up has done, undone in reverse order when a later step fails.
class Undo {
public:
    ~Undo() {
        for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
    }
    void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
    void dismiss() { steps_.clear(); }

private:
    std::vector<std::function<void()>> steps_;
};

std::int32_t run_helper() {
    VESK_TRACE(TRC_FLOW, "VESK: QOTDIHLP starting\n");
    if (VeskInitialize(0) != 0) {
        VESK_TRACE(TRC_ERROR, "VESK: QOTDIHLP VeskInitialize(0) failed. Exiting.\n");
        return 1;
    }
    if (const int rc = SSL_Init(); rc != 0) {
        VESK_TRACE(TRC_FATAL, "VESK: QOTDIHLP failed to initialize SSL library - %d\n", rc);
        (void)VeskReportError(E_INTERNAL, "SSL_Init");
        VESK_TRACE(TRC_ERROR, "VESK: QOTDIHLP init failed, exiting.\n");
        return 1;
    }
    Undo undo;
    undo.add([] { (void)SSL_Exit(); });
    // The agents' logon helpers and credential callbacks arrive as proxies.
    scom_bind_interface<IUiLogonHelper>();
    scom_bind_interface<ICredCallback>();
    // Only what the machine names replaces the engine's own choice.
    if (const std::vector<std::uint32_t> suites = configured_suites(); !suites.empty()) {
        (void)SSL_CipherSetGlobal(0xFFFF, 0);
        for (std::uint32_t s : suites)
            if (SSL_CipherSetGlobal(s, 1) != 0)
                VESK_TRACE(TRC_ERROR, "VESK: QOTDIHLP cipher suite 0x%x refused by the SSL engine\n", s);
    }
    if (!AuditInit()) {
        VESK_TRACE(TRC_ERROR, "VESK: QOTDIHLP init audit system failed, exiting.\n");
        return 1;
    }
    undo.add([] { (void)AuditClose(); });
    if (vyx::SocketInit() != 0) {
        VESK_TRACE(TRC_ERROR, "VESK: QOTDIHLP SocketInit() failed. Exiting.\n");
        return 1;
    }
    // The system's own kinds fill the slots a host left empty.
    if (!connection_kind(ConnectionKind::tls_client)) {
        (void)tdi_register_connection_kind(ConnectionKind::tls_client, &TLS_ClientConnection::make);
        undo.add([] { (void)tdi_register_connection_kind(ConnectionKind::tls_client, nullptr); });
    }
    if (!connection_kind(ConnectionKind::remote_logon)) {
        (void)tdi_register_connection_kind(ConnectionKind::remote_logon, &RLP_Connection::make);
        undo.add([] { (void)tdi_register_connection_kind(ConnectionKind::remote_logon, nullptr); });
    }
    ITdiDevice* device = nullptr;
    for (int attempt = 1;; ++attempt) {
        device = TdiDeviceOpen(kDeviceName);
        if (!device) {
            VESK_TRACE(TRC_ERROR, "VESK: QOTDIHLP failed to open TDI device driver, wait 1 sec\n");
            if (wait_stop(1000)) return 0;
        }
        if (stop_requested()) {
            if (device) (void)TdiDeviceClose(device);
            return 0;
        }
        if (device) break;
        if (attempt >= kOpenAttempts) return std::int32_t(VeskReportError(E_DATA_ERROR, "Failed to open TdiDevice"));
    }
    undo.add([device] { (void)TdiDeviceClose(device); });
    process_manager().start();
    undo.add([] { process_manager().stop(); });
    sComMember<UiServiceImpl> ui = sComMember<UiServiceImpl>::adopt(new UiServiceImpl());
    set_ui_service(ui.get());
    undo.add([] { set_ui_service(nullptr); });
    set_config(std::make_shared<CConfig>());
    undo.add([] { set_config(nullptr); });
    if (std::uint32_t rc = TdiDeviceRegisterCallback(device, TdiEventCallback, device))
        return std::int32_t(VeskReportError(rc, "Failed to install callback"));
    undo.add([device] {
        (void)TdiDeviceUnregisterCallback(device, TdiEventCallback, device);
        tdi_close_connections();
    });
    undo.add([] { TdiHelpUnregister(); });
    if (std::uint32_t rc = TdiHelpRegister(ui.get())) return std::int32_t(rc);
    undo.dismiss();

    while (!wait_stop(1000)) {
    }

    VESK_TRACE(TRC_FLOW, "VESK: QOTDILP shutting down...\n");
    (void)TdiDeviceUnregisterCallback(device, TdiEventCallback, device);
    set_ui_service(nullptr);
    ui.reset();
    process_manager().stop();
    TdiHelpUnregister();
    (void)AuditClose();
    VESK_TRACE(TRC_FLOW, "VESK: QOTDIHLP closing connections\n");
    tdi_close_connections();
    VESK_TRACE(TRC_FLOW, "VESK: QOTDILP closing device\n");
    (void)TdiDeviceClose(device);
    set_config(nullptr);
    VESK_TRACE(TRC_FLOW, "VESK: QOTDIHLP exiting\n");
    return 0;
}

} // namespace

extern "C" std::int32_t VeskTdiHelpRun() {
    std::int32_t rc = 0;
    try {
        rc = run_helper();
    } catch (...) {
        rc = std::int32_t(VeskReportError(E_INTERNAL, "VeskTdiHelpRun"));
    }
    std::lock_guard g(g_stop_lock);
    g_stop = false;
    return rc;
}

extern "C" std::int32_t VeskTdiHelpStop() {
    {
        std::lock_guard g(g_stop_lock);
        g_stop = true;
    }
    g_stop_cond.notify_all();
    return 0;
}
