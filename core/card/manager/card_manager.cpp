// The card manager: the cache of card server connections, the start thread
// that asks the session manager, the callback registry with the event
// fan-out, and the process's in-process card server.
#include "core/card/manager/card_manager.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/card/credentials/credentials.h"
#include "core/card/manager/manager_impl.h"
#include "core/card/manager/session_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/threads.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/startup/startup.h"

namespace vesk {
namespace {

constexpr std::uint32_t kDefaultWaitMs = 30000;
constexpr std::uint32_t kWorkerJoinMs = 30000;
constexpr std::chrono::milliseconds kAskAgainFirst{10};
constexpr std::chrono::milliseconds kAskAgainMost{200};

// (audit session, 0, euid), each 32-bit little-endian: the 12-byte key of a
// card server connection.
using CacheKey = std::array<std::uint8_t, 12>;

struct Identity {
    std::uint32_t session = 0;
    std::uint32_t high = 0;
    std::uint32_t low = 0;
};

CacheKey key_of(const Identity& id) {
    CacheKey k{};
    const std::uint32_t parts[3] = {id.session, id.high, id.low};
    for (int p = 0; p < 3; ++p)
        for (int b = 0; b < 4; ++b) k[std::size_t(p * 4 + b)] = std::uint8_t(parts[p] >> (8 * b));
    return k;
}

// One start of a card server, shared by the caller and the start thread: a
// caller that stops waiting marks it abandoned and goes; the thread still
// holds the item, so it never writes into freed memory, and drops what it
// made.
struct WorkItem {
    explicit WorkItem(std::uint32_t s) : session_id(s) {}
    const std::uint32_t session_id;
    // Guards everything below.
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    std::uint32_t result = 0;
    std::string text; // the error record's text of a failure
    sComMember<ICardCardServer> server;
};

// The start thread's life: a stop flag of its own, so that a thread left
// running after a join time-out never serves the queue of its successor.
struct WorkerState {
    bool stop = false; // guarded by g_queue_lock
};

// Guards the work queue, the worker handle and the worker state. Like the
// card server cache below, these are never destroyed at exit: in a program
// that ends without shutting the library down the worker still waits on
// them, and destroying a condition variable with a waiter blocks the exit.
std::mutex& g_queue_lock = *new std::mutex;
std::condition_variable& g_queue_wake = *new std::condition_variable;
std::deque<std::shared_ptr<WorkItem>>& g_queue = *new std::deque<std::shared_ptr<WorkItem>>;
vyx::ThHandle g_worker = nullptr;
std::shared_ptr<WorkerState>& g_worker_state = *new std::shared_ptr<WorkerState>;

// Guards the card server cache for the whole of VeskGetCardServer (at most
// one start per process in flight) and of the exit; taken before the queue
// lock.
// Never destroyed at exit: a program that ends without shutting the library
// down leaves its references to the card server, which sees the process end;
// releasing them from a static destructor would call into a torn-down sCom.
std::recursive_mutex g_cache_lock;
std::map<CacheKey, sComMember<ICardCardServer>>& g_cache = *new std::map<CacheKey, sComMember<ICardCardServer>>;

// A wait set for the process (by a test); 0 follows the machine's setting.
std::atomic<std::uint32_t> g_wait_ms{0};

// Guards the callback registry; never held with another lock of the card
// manager, and never while a callback runs.
std::mutex g_callback_lock;
std::map<std::string, sComMember<ICardCallback>> g_callbacks;

// Guards the check-and-create of the in-process card server.
std::mutex g_local_lock;
sComMember<ICardCardServerEx> g_local;
std::vector<ReaderDriverFactory> g_local_drivers;

class CardManager : public ICardCallback {
public:
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCallback>(this, id, out);
    }
    std::uint32_t reader_in(const char* r) override { return fan_out(kEventReaderIn, r, 0); }
    std::uint32_t reader_out(const char* r) override { return fan_out(kEventReaderOut, r, 0); }
    std::uint32_t reader_event(const char* r, std::uint32_t code) override {
        return fan_out(kEventReaderEvent, r, code);
    }
    std::uint32_t card_in(const char* r) override { return fan_out(kEventCardIn, r, 0); }
    std::uint32_t card_out(const char* r) override { return fan_out(kEventCardOut, r, 0); }

private:
    static std::uint32_t fan_out(std::uint32_t kind, const char* reader, std::uint32_t code);
};

sComGlobal<CardManager> g_manager;

std::uint32_t CardManager::fan_out(std::uint32_t kind, const char* reader, std::uint32_t code) {
    if (kind == kEventReaderEvent && code == kReaderEventRefresh) {
        // Another process refreshed the session's readers: rescan the soft
        // EIDs here instead of passing the event on.
        VESK_TRACE(TRC_ERROR, "LOCALCARDSERVER:: Refresh_Readers!\n");
        // Only a started library refreshes. Start-up's lock is not taken
        // here: the last VeskShutdown holds it while it joins the thread
        // that delivers this event.
        if (start_count() <= 0) return 0;
        sComMember<ICardCardServer> local;
        std::uint32_t rc = manager_detail::local_card_server(local.put());
        if (rc == 0) rc = local->refresh_readers(1);
        return rc;
    }
    std::vector<sComMember<ICardCallback>> copies;
    {
        std::lock_guard g(g_callback_lock);
        try {
            for (const auto& [name, cb] : g_callbacks)
                if (cb) copies.push_back(cb);
        } catch (...) {
            return VeskReportError(E_NO_MEMORY, "card event");
        }
    }
    const char* r = reader ? reader : "";
    for (const auto& cb : copies) {
        switch (kind) {
        case kEventReaderIn: (void)cb->reader_in(r); break;
        case kEventReaderOut: (void)cb->reader_out(r); break;
        case kEventReaderEvent: (void)cb->reader_event(r, code); break;
        case kEventCardIn: (void)cb->card_in(r); break;
        default: (void)cb->card_out(r); break;
        }
    }
    return 0;
}

std::uint32_t effective_identity(Identity& id) {
    std::uint32_t session = 0;
    if (vyx::OsGetSessionId(std::uint32_t(::getpid()), &session) != 0)
        return VeskReportError(E_INTERNAL, "GetTerminalServicesSessionId failed %x", unsigned(errno));
    id.session = session;
    id.high = 0;
    id.low = std::uint32_t(::geteuid());
    return 0;
}

void finish(WorkItem& item, std::uint32_t rc, sComMember<ICardCardServer> server) {
    std::string text = rc ? VeskGetErrorDesc() : "";
    sComMember<ICardCardServer> unused;
    {
        std::lock_guard g(item.lock);
        if (item.abandoned) {
            unused = std::move(server);
        } else {
            item.result = rc;
            item.text = std::move(text);
            item.server = std::move(server);
            item.done = true;
        }
        item.finished.notify_all();
    }
    // A connection nobody waits for any more goes here, outside the lock.
}

bool abandoned(WorkItem& item) {
    std::lock_guard g(item.lock);
    return item.abandoned;
}

void serve(WorkItem& item) {
    register_session_manager_descriptor();
    sComMember<IVeskSessionManager> sm;
    if (std::uint32_t rc = sComConnect(kSessionManagerName, &IVeskSessionManager::iid, sm.put_void())) {
        if (rc != kSComNotFound) VESK_TRACE(TRC_ERROR, "VESK: Failed to create session manager: %x\n", rc);
        finish(item, VeskReportError(rc, "The session manager %s cannot be reached", kSessionManagerName), nullptr);
        return;
    }
    VESK_TRACE(TRC_VERBOSE, "VESK: Call start_cardserver\n");
    LibString reference;
    std::uint32_t started = 0;
    // A session manager whose waiting places are taken by this session's
    // start asks to come back (119): asked again after a growing pause,
    // until the start is done or nobody waits for it any more.
    for (auto pause = kAskAgainFirst;; pause = std::min(pause * 2, kAskAgainMost)) {
        started = sm->start_cardserver(item.session_id, reference.put());
        if (started != kStartCardServerAgain || abandoned(item)) break;
        std::this_thread::sleep_for(pause);
    }
    if (std::uint32_t rc = started) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to start VESK card server: %x\n", rc);
        finish(item, rc, nullptr);
        return;
    }
    VESK_TRACE(TRC_VERBOSE, "VESK: sComConnect to card server\n");
    sComMember<ICardCardServer> server;
    if (std::uint32_t rc = sComConnect(reference.c_str(), &ICardCardServer::iid, server.put_void())) {
        VESK_TRACE(TRC_ERROR, "StartCardServer: Failed to sComConnect to Card Server: %x\n", rc);
        finish(item, rc, nullptr);
        return;
    }
    VESK_TRACE(TRC_VERBOSE, "VESK: Start card server done\n");
    finish(item, 0, std::move(server));
}

std::uint32_t worker_main(void* arg) {
    // The thread owns one reference to its state.
    std::unique_ptr<std::shared_ptr<WorkerState>> held(static_cast<std::shared_ptr<WorkerState>*>(arg));
    const std::shared_ptr<WorkerState> state = *held;
    VESK_TRACE(TRC_INFO, "VESK: ComThread started\n");
    for (;;) {
        std::shared_ptr<WorkItem> item;
        {
            std::unique_lock g(g_queue_lock);
            g_queue_wake.wait(g, [&] { return state->stop || !g_queue.empty(); });
            if (state->stop) break;
            item = std::move(g_queue.front());
            g_queue.pop_front();
        }
        bool skip;
        {
            std::lock_guard g(item->lock);
            skip = item->abandoned;
        }
        if (!skip) serve(*item);
    }
    VESK_TRACE(TRC_INFO, "VESK: ComThread CoUninitialize done\n");
    return 0;
}

// How long a caller waits for a card server start: the process's wait when
// one is set, else the machine value "StartTimeout" under
// Software\Qorvel\Vesk\CardServer (milliseconds), else 30000. A busy
// machine can take longer than that to start a card server.
std::uint32_t start_wait_ms() {
    if (std::uint32_t set = g_wait_ms.load()) return set;
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "CardServer", 0) != vyx::CfgOk) return kDefaultWaitMs;
    vyx::CfgKeyPtr key(raw);
    std::uint32_t v = 0, n = sizeof v;
    if (vyx::CfgGetValue(raw, "StartTimeout", vyx::CfgTypeDword, 0, &v, &n) != vyx::CfgOk || n != sizeof v || !v)
        return kDefaultWaitMs;
    return v;
}

// Hands one start to the start thread and waits for it.
std::uint32_t run_start(std::uint32_t session_id, sComMember<ICardCardServer>& out) {
    std::shared_ptr<WorkItem> item;
    try {
        item = std::make_shared<WorkItem>(session_id);
        std::lock_guard g(g_queue_lock);
        if (!g_worker) {
            auto state = std::make_shared<WorkerState>();
            auto* arg = new std::shared_ptr<WorkerState>(state);
            if (!vyx::ThCreate(&g_worker, &worker_main, arg)) {
                delete arg;
                g_worker = nullptr;
                return VeskReportError(E_INTERNAL, "VESK: Failed to start the card server start thread\n");
            }
            g_worker_state = std::move(state);
        }
        g_queue.push_back(item);
    } catch (...) {
        return VeskReportError(E_NO_MEMORY, "card server start");
    }
    g_queue_wake.notify_all();

    const std::uint32_t wait_ms = start_wait_ms();
    std::unique_lock g(item->lock);
    if (!item->finished.wait_for(g, std::chrono::milliseconds(wait_ms), [&] { return item->done; })) {
        item->abandoned = true;
        g.unlock();
        // The start goes on without us; the text says what to raise.
        return VeskReportError(E_INTERNAL,
                               "VESK: Timeout waiting for COM work\nThe card server did not start within %u ms; "
                               "a busy machine may need longer: machine value StartTimeout (milliseconds) under "
                               "Software\\Qorvel\\Vesk\\CardServer",
                               unsigned(wait_ms));
    }
    if (item->result) {
        set_thread_error(item->result, item->text.empty() ? nullptr : item->text.c_str());
        return item->result;
    }
    out = std::move(item->server);
    return 0;
}

void stop_worker() {
    vyx::ThHandle worker = nullptr;
    {
        std::lock_guard g(g_queue_lock);
        if (!g_worker) return;
        worker = g_worker;
        if (g_worker_state) g_worker_state->stop = true;
    }
    g_queue_wake.notify_all();
    std::uint32_t code = 0;
    if (!vyx::ThJoin(worker, kWorkerJoinMs, &code))
        VESK_TRACE(TRC_ERROR, "VESK: ComThread did not stop within %u ms\n", kWorkerJoinMs);
    std::lock_guard g(g_queue_lock);
    vyx::ThClose(worker);
    g_worker = nullptr;
    g_worker_state.reset();
}

// VeskExitCardServer's work (under the start-up code's lock).
void exit_card_servers() {
    std::lock_guard g(g_cache_lock);
    for (auto& [key, server] : g_cache)
        if (server) (void)server->disconnect_manager(&g_manager);
    g_cache.clear();
    stop_worker();
}

void install_exit_hook() {
    static std::once_flag once;
    std::call_once(once, [] {
        set_card_server_exit(&exit_card_servers);
        bind_card_proxy_types();
    });
}

} // namespace

namespace manager_detail {

std::uint32_t local_card_server(ICardCardServer** out) {
    std::lock_guard g(g_local_lock);
    if (!g_local) {
        if (std::uint32_t rc = VeskCreateLocalCardServer(g_local.put())) return rc;
        // A failed start is returned; the server stays, as far as it came.
        if (std::uint32_t rc = local_card_server_start(g_local.get(), &g_manager, g_local_drivers)) return rc;
    }
    return g_local->query_interface(ICardCardServer::iid, reinterpret_cast<void**>(out));
}

} // namespace manager_detail

std::uint32_t card_manager_set_wait_ms(std::uint32_t ms) noexcept { return g_wait_ms.exchange(ms); }

void card_manager_set_local_drivers(const ReaderDriverFactory* drivers, std::size_t count) noexcept {
    std::lock_guard g(g_local_lock);
    try {
        g_local_drivers.assign(drivers, drivers + count);
    } catch (...) {
        g_local_drivers.clear();
    }
}

} // namespace vesk

using namespace vesk;

std::uint32_t VeskGetCardServer(ICardCardServer** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "VeskGetCardServer: no out parameter");
    *out = nullptr;
    install_exit_hook();
    std::lock_guard g(g_cache_lock);
    Identity id;
    if (std::uint32_t rc = effective_identity(id)) return rc;
    VESK_TRACE(TRC_VERBOSE, "VESK: VeskGetCardServer %d-%08x-%08x\n", int(id.session), id.high, id.low);
    sComMember<ICardCardServer>* entry;
    try {
        entry = &g_cache[key_of(id)];
    } catch (...) {
        return VeskReportError(E_NO_MEMORY, "VeskGetCardServer");
    }
    if (*entry) {
        VESK_TRACE(TRC_VERBOSE, "VESK: Check is card server still around\n");
        std::uint16_t count = 0;
        if ((*entry)->get_reader_count(count) == 0) {
            VESK_TRACE(TRC_VERBOSE, "VESK: Card server alive and kicking\n");
            return (*entry)->query_interface(ICardCardServer::iid, reinterpret_cast<void**>(out));
        }
        entry->reset();
        VESK_TRACE(TRC_ERROR, "VESK: VeskGetCardServer %d-%08x-%08x (2)\n", int(id.session), id.high, id.low);
    }
    VESK_TRACE(TRC_VERBOSE, "VESK: Connect to card server\n");
    sComMember<ICardCardServer> fresh;
    if (std::uint32_t rc = run_start(id.session, fresh)) return rc;
    VESK_TRACE(TRC_VERBOSE, "VESK: Connect callbacks to card server\n");
    (void)fresh->connect_manager(&g_manager);
    *entry = fresh;
    return fresh->query_interface(ICardCardServer::iid, reinterpret_cast<void**>(out));
}

std::uint32_t VeskCardRegisterCallback(const char* name, ICardCallback* callback) {
    if (!name) return VeskReportError(E_INVALID_PARAMETER, "VeskCardRegisterCallback: no name");
    {
        sComMember<ICardCardServer> server;
        if (std::uint32_t rc = VeskGetCardServer(server.put())) return rc;
    }
    sComMember<ICardCallback> old;
    std::lock_guard g(g_callback_lock);
    try {
        auto& slot = g_callbacks[name];
        old = std::move(slot);
        slot = callback;
    } catch (...) {
        return VeskReportError(E_NO_MEMORY, "VeskCardRegisterCallback");
    }
    return 0;
}

std::uint32_t VeskCardUnregisterCallback(const char* name) {
    sComMember<ICardCallback> old;
    if (!name) return 0;
    std::lock_guard g(g_callback_lock);
    auto it = g_callbacks.find(name);
    if (it != g_callbacks.end()) {
        old = std::move(it->second);
        g_callbacks.erase(it);
    }
    return 0;
}
