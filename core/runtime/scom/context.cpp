// The global context, call states, the worker loop, the listen thread and
// the exported start, work, query and shutdown functions.
#include "core/runtime/scom/context.h"

#include <time.h>

#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "core/runtime/base/errors.h"
#include "core/runtime/ipc/handles.h"
#include "core/runtime/ipc/ipc.h"
#include "core/runtime/os/trace.h"

namespace vesk {

namespace {

std::atomic<sComGlobalContext*> g_context{nullptr};
// Serialises making the context (it is never destroyed while the process
// runs).
std::mutex g_make_mutex;

// The calling thread's call state; released when the thread ends, however
// it was started.
struct ThreadStateHolder {
    sComThreadState* state = nullptr;
    ~ThreadStateHolder();
};
thread_local ThreadStateHolder t_state;
// The same state, readable without making the holder (whose destructor
// would tie this library to the thread until it ends).
thread_local sComThreadState* t_current = nullptr;

ThreadStateHolder::~ThreadStateHolder() {
    t_current = nullptr;
    if (state) std::exchange(state, nullptr)->release();
}

constexpr std::uint32_t kListenWaitMs = 10000;
constexpr int kListenToleratedFailures = 5;

std::uint32_t listen_thread_main(void* arg) {
    auto* ctx = static_cast<sComGlobalContext*>(arg);
    sComThreadState* st = scom_thread_state();
    if (!st) return kSComNoMemory;
    st->flags |= sComThreadState::kListenThread;
    {
        SpinGuard g(ctx->lock);
        ctx->listen_state = st;
    }
    // Woken through the watch set, the thread waits on the set alone while
    // every endpoint is in it.
    if (ctx->watch >= 0 && vyx::IpcWatchWake(ctx->watch, true) == 0) st->wake_watched = true;
    std::uint32_t result = 0;
    int failures = 0;
    while (ctx->running.load(std::memory_order_acquire)) {
        const bool queue_only = (ctx->flags & sComGlobalContext::kFlagListenQueues) != 0;
        std::uint32_t rc = sComWorkerLoop(ctx, kListenWaitMs, queue_only);
        if (rc == 0 || rc == kSComTimeout) {
            failures = 0;
        } else if (rc == kSComWaitFailed) {
            if (++failures > kListenToleratedFailures) {
                VESK_TRACE(TRC_ERROR, "SCOM: ListenThread aborted due to repeated errors\n");
                result = rc;
                break;
            }
        } else {
            result = rc;
            break;
        }
    }
    if (std::exchange(st->wake_watched, false)) (void)vyx::IpcWatchWake(ctx->watch, false);
    sComMember<sComThreadState> mine;
    {
        SpinGuard g(ctx->lock);
        if (ctx->listen_state.get() == st) mine = std::move(ctx->listen_state);
    }
    return result;
}

void* listen_thread_entry(void* arg) {
    vyx::DbgInit(); // a new thread picks up changed trace flags
    (void)listen_thread_main(arg);
    vyx::ThRunTlsDestructors();
    return nullptr;
}

} // namespace

// --- Call states

std::uint32_t sComThreadState::query_interface(const IID& id, void** out) {
    if (!out || !(id == IBase::iid)) return kSComNoInterface;
    add_ref();
    *out = static_cast<IBase*>(this);
    return 0;
}

sComThreadState::~sComThreadState() {
    if (thread) vyx::ThClose(thread);
}

void sComThreadState::enqueue(ISComRequest* request) {
    {
        SpinGuard g(lock);
        try {
            queue.emplace_back(request);
        } catch (...) {
            return;
        }
    }
    wake();
}

void sComThreadState::wake() const {
    if (thread) (void)vyx::ThQueueApc(thread, 0);
}

sComThreadState* scom_thread_state() {
    if (t_current) return t_current;
    if (!scom_context()) return nullptr;
    auto* st = new (std::nothrow) sComThreadState();
    if (!st) return nullptr;
    st->thread = vyx::ThSelf();
    t_state.state = st;
    t_current = st;
    return st;
}

void scom_set_current_call(ISComProto* connection, const sComMethodDesc* method, std::uint32_t slot) {
    sComThreadState* st = scom_thread_state();
    if (!st) return;
    st->connection = connection;
    st->method = connection ? method : nullptr;
    st->slot = connection ? slot : 0;
}

// --- The context

sComGlobalContext* scom_context() noexcept { return g_context.load(std::memory_order_acquire); }

sComGlobalContext* scom_make_context() {
    if (sComGlobalContext* c = scom_context()) return c;
    std::lock_guard guard(g_make_mutex);
    if (sComGlobalContext* c = scom_context()) return c;
    auto* c = new (std::nothrow) sComGlobalContext();
    if (!c) return nullptr;
    try {
        c->interfaces[IBase::iid] = &scom_root_descriptor();
    } catch (...) {
        c->release();
        return nullptr;
    }
    c->watch = vyx::IpcWatchCreate();
    g_context.store(c, std::memory_order_release);
    return c;
}

std::uint32_t sComGlobalContext::query_interface(const IID& id, void** out) {
    if (!out || !(id == IBase::iid)) return kSComNoInterface;
    add_ref();
    *out = static_cast<IBase*>(this);
    return 0;
}

sComGlobalContext::~sComGlobalContext() {
    sComGlobalContext* self = this;
    g_context.compare_exchange_strong(self, nullptr);
    if (listen_thread_started) (void)pthread_detach(listen_thread);
}

std::uint32_t sComGlobalContext::add_socket(ISComSocket* socket) {
    if (!socket) return kSComNoObject;
    SpinGuard g(lock);
    for (auto& s : sockets)
        if (s.get() == socket) return kSComAlreadyThere;
    try {
        sockets.emplace_back(socket);
    } catch (...) {
        return kSComNoMemory;
    }
    return 0;
}

std::uint32_t sComGlobalContext::remove_socket(ISComSocket* socket) {
    sComMember<ISComSocket> gone;
    {
        SpinGuard g(lock);
        auto it = std::find_if(sockets.begin(), sockets.end(), [&](auto& s) { return s.get() == socket; });
        if (it == sockets.end()) return kSComNotFound;
        gone = std::move(*it);
        sockets.erase(it);
    }
    return 0;
}

std::uint32_t sComGlobalContext::find_peer(std::uint32_t pid, ISComProto** out) {
    SpinGuard g(lock);
    auto it = peers.find(pid);
    if (it == peers.end() || !it->second) return kSComNotFound;
    it->second.copy_to(out);
    return 0;
}

void sComGlobalContext::set_peer(std::uint32_t pid, ISComProto* connection) {
    sComMember<ISComProto> old;
    SpinGuard g(lock);
    try {
        auto& slot = peers[pid];
        old = std::move(slot);
        slot = connection;
    } catch (...) {
    }
}

void sComGlobalContext::remove_peer(std::uint32_t pid, ISComProto* connection) {
    sComMember<ISComProto> old;
    SpinGuard g(lock);
    auto it = peers.find(pid);
    if (it == peers.end() || (connection && it->second.get() != connection)) return;
    old = std::move(it->second);
    peers.erase(it);
}

std::uint32_t sComGlobalContext::take_request_id() {
    SpinGuard g(lock);
    return next_request_id++;
}

std::uint32_t sComGlobalContext::add_stub(const sComStubId& id, IBase* stub, IBase* object) {
    SpinGuard g(lock);
    if (stubs_by_id.count(id) || stubs_by_object.count(object)) return kSComAlreadyThere;
    try {
        stubs_by_id[id] = sComStubRecord{stub, object};
        stubs_by_object[object] = id;
    } catch (...) {
        stubs_by_id.erase(id);
        return kSComNoMemory;
    }
    return 0;
}

void sComGlobalContext::remove_stub(const sComStubId& id) {
    SpinGuard g(lock);
    auto it = stubs_by_id.find(id);
    if (it == stubs_by_id.end()) return;
    auto ob = stubs_by_object.find(it->second.object);
    if (ob != stubs_by_object.end() && ob->second == id) stubs_by_object.erase(ob);
    stubs_by_id.erase(it);
}

std::uint32_t sComGlobalContext::find_stub(const sComStubId& id, sComStubRecord* out) {
    SpinGuard g(lock);
    auto it = stubs_by_id.find(id);
    if (it == stubs_by_id.end()) return kSComNoObject;
    if (out) *out = it->second;
    return 0;
}

std::uint32_t sComGlobalContext::find_stub_by_object(IBase* object, sComStubId* id) {
    SpinGuard g(lock);
    auto it = stubs_by_object.find(object);
    if (it == stubs_by_object.end()) return kSComNoObject;
    if (id) *id = it->second;
    return 0;
}

std::uint32_t sComGlobalContext::query_stub_object(const sComStubId& id, const IID& iid, void** out) {
    sComMember<IBase> object;
    {
        SpinGuard g(lock);
        auto it = stubs_by_id.find(id);
        if (it == stubs_by_id.end() || !it->second.object) return kSComNoObject;
        // The stub holds its object until it has left the table.
        object = it->second.object;
    }
    return object->query_interface(iid, out);
}

void sComGlobalContext::queue_request(ISComRequest* request) {
    sComMember<sComThreadState> target;
    {
        SpinGuard g(lock);
        try {
            global_queue.emplace_back(request);
        } catch (...) {
            return;
        }
        if (!waiting.empty()) {
            target = waiting.back();
            waiting.pop_back();
        }
    }
    if (target) target->wake();
    else VESK_TRACE(TRC_INFO, "SCOM: No thread ready waiting\n");
}

void sComGlobalContext::wake_listen_thread() {
    sComMember<sComThreadState> listen;
    {
        SpinGuard g(lock);
        listen = listen_state;
    }
    if (listen && listen.get() != t_current) listen->wake();
}

bool sComGlobalContext::add_watched(int handle) {
    SpinGuard g(lock);
    try {
        watched.insert(handle);
    } catch (...) {
        return false;
    }
    return true;
}

void sComGlobalContext::remove_watched(int handle) {
    SpinGuard g(lock);
    watched.erase(handle);
}

std::vector<std::pair<Guid, sComMember<IBase>>> sComGlobalContext::context_snapshot() {
    std::vector<std::pair<Guid, sComMember<IBase>>> copy;
    SpinGuard g(lock);
    try {
        copy.assign(context_types.begin(), context_types.end());
    } catch (...) {
        copy.clear();
    }
    return copy;
}

// --- Call-context types

std::uint32_t sComRegisterContext(const IID& type, IBase* context) {
    sComGlobalContext* ctx = scom_context();
    if (!ctx) return kSComNotInitialized;
    if (!context) return kSComNoObject;
    sComMember<IBase> old;
    SpinGuard g(ctx->lock);
    try {
        auto& slot = ctx->context_types[type];
        old = std::move(slot);
        slot = context;
    } catch (...) {
        return kSComNoMemory;
    }
    return 0;
}

std::uint32_t sComUnregisterContext(const IID& type) {
    sComGlobalContext* ctx = scom_context();
    if (!ctx) return kSComNotInitialized;
    sComMember<IBase> old;
    SpinGuard g(ctx->lock);
    auto it = ctx->context_types.find(type);
    if (it == ctx->context_types.end()) return kSComNotFound;
    old = std::move(it->second);
    ctx->context_types.erase(it);
    return 0;
}

std::uint32_t sComFindContext(const IID& type, const IID& iid, void** out) {
    sComGlobalContext* ctx = scom_context();
    if (!ctx) return kSComNotInitialized;
    sComMember<IBase> found;
    {
        SpinGuard g(ctx->lock);
        auto it = ctx->context_types.find(type);
        if (it == ctx->context_types.end() || !it->second) return kSComNoContext;
        found = it->second;
    }
    return found->query_interface(iid, out);
}

// --- Worker loop

namespace {

// The lists of one pass of the worker loop, kept per thread and nesting
// depth (a request served in a pass may run a pass of its own), so that a
// pass allocates nothing once the thread has run one as deep.
struct LoopLists {
    std::vector<sComMember<ISComSocket>> endpoints;
    std::vector<int> watched; // sorted, as the context's set
    std::vector<int> handles, watched_handles;
    vyx::IoFdSet set;
};
thread_local std::vector<std::unique_ptr<LoopLists>> t_loop_lists;
thread_local std::size_t t_loop_depth = 0;

// The lists of this pass; the endpoints' references go when it ends.
class LoopListsLease {
public:
    LoopLists* take() {
        try {
            if (t_loop_lists.size() <= t_loop_depth) t_loop_lists.push_back(std::make_unique<LoopLists>());
        } catch (...) {
            return nullptr;
        }
        lists_ = t_loop_lists[t_loop_depth++].get();
        return lists_;
    }
    ~LoopListsLease() {
        if (!lists_) return;
        lists_->endpoints.clear();
        --t_loop_depth;
    }

private:
    LoopLists* lists_ = nullptr;
};

} // namespace

std::uint32_t sComWorkerLoop(sComGlobalContext* ctx, std::uint32_t wait_ms, bool queue_only,
                             const std::uint32_t* replies_seen) {
    if (!ctx) return kSComNotInitialized;
    sComThreadState* st = scom_thread_state();
    if (!st) return kSComNoMemory;
    LoopListsLease lease;
    // A request served below may have read the caller's reply (or taken its
    // wake-up): the caller looks again before anything blocks.
    auto reply_filed = [&] {
        return replies_seen && st->replies_filed.load(std::memory_order_acquire) != *replies_seen;
    };

    const bool serves_queue = !queue_only && (!(ctx->flags & sComGlobalContext::kFlagNoNesting) || !st->connection);
    if (serves_queue) {
        for (;;) {
            sComMember<ISComRequest> r;
            {
                SpinGuard g(st->lock);
                if (st->queue.empty()) break;
                r = std::move(st->queue.front());
                st->queue.pop_front();
            }
            if (r) (void)r->process();
            if (reply_filed()) return 0;
        }
        for (;;) {
            sComMember<ISComRequest> r;
            {
                SpinGuard g(ctx->lock);
                if (ctx->global_queue.empty()) break;
                r = std::move(ctx->global_queue.front());
                ctx->global_queue.pop_front();
            }
            if (r) (void)r->process();
            if (reply_filed()) return 0;
        }
    }

    // The listen thread waits on the connections of the watch set through
    // its one handle; every other thread waits on each endpoint itself.
    const bool watching = (st->flags & sComThreadState::kListenThread) && ctx->watch >= 0;
    LoopLists* lists = lease.take();
    if (!lists) return kSComWaitFailed;
    auto& endpoints = lists->endpoints;
    auto& watched = lists->watched;
    auto& handles = lists->handles;
    auto& watched_handles = lists->watched_handles;
    vyx::IoFdSet& set = lists->set;
    {
        SpinGuard g(ctx->lock);
        try {
            endpoints.assign(ctx->sockets.begin(), ctx->sockets.end());
            if (watching) watched.assign(ctx->watched.begin(), ctx->watched.end());
        } catch (...) {
            return kSComWaitFailed;
        }
    }
    try {
        handles.assign(endpoints.size(), -1);
        watched_handles.assign(endpoints.size(), -1);
    } catch (...) {
        return kSComWaitFailed;
    }
    set.zero();
    int highest = -1;
    int selected = 0; // endpoints waited on one by one
    if (watching) {
        set.set(ctx->watch);
        highest = ctx->watch;
    }
    std::int64_t nearest = 0;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        (void)endpoints[i]->idle_check();
        std::int64_t d = endpoints[i]->idle_deadline();
        if (d && (!nearest || d < nearest)) nearest = d;
        int h = -1;
        if (endpoints[i]->get_handle(&h) != 0 || h < 0) continue;
        if (std::binary_search(watched.begin(), watched.end(), h) &&
            std::find(st->awaiting.begin(), st->awaiting.end(), h) == st->awaiting.end()) {
            watched_handles[i] = h;
            continue;
        }
        if (endpoints[i]->left_to_waiters(st)) continue;
        handles[i] = h;
        set.set(h);
        highest = std::max(highest, h);
        ++selected;
    }

    // Only a thread that serves the global queue waits as one that
    // queue_request may wake: a wake-up given to any other would be lost to
    // the request. A request queued since the look at the queue above found
    // no one to wake: the thread serves it instead of waiting.
    if (serves_queue) {
        SpinGuard g(ctx->lock);
        if (!ctx->global_queue.empty()) return 0;
        try {
            ctx->waiting.push_back(st);
        } catch (...) {
            return kSComWaitFailed;
        }
    }
    // Checked after joining the waiting set: a reply filed later by another
    // thread wakes this one, and one filed before shows in the count.
    if (reply_filed()) {
        SpinGuard g(ctx->lock);
        auto it = std::find(ctx->waiting.begin(), ctx->waiting.end(), st);
        if (it != ctx->waiting.end()) ctx->waiting.erase(it);
        return 0;
    }
    // The wait ends when the nearest idle deadline comes, so that an idle
    // connection closes on time also where only this loop runs.
    if (nearest && wait_ms > 1) {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        std::int64_t now_ms = std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
        std::int64_t left = nearest * 1000 - now_ms + 1;
        wait_ms = std::uint32_t(std::clamp<std::int64_t>(left, 1, wait_ms));
    }
    int ready;
    int error = 0;
    // With every endpoint in the watch set, and the thread's wake-up too,
    // the wait is on the set alone, which names the ready ones at once.
    const bool set_only = watching && selected == 0 && st->wake_watched;
    int got[64];
    int got_count = 0;
    if (set_only) {
        bool woken = false;
        got_count = vyx::IpcWatchWait(ctx->watch, got, 64, wait_ms, &woken);
        error = got_count < 0 ? errno : vyx::kIoWokenByApc;
        ready = got_count < 0 || (woken && got_count == 0) ? -1 : got_count;
    } else if (highest < 0) {
        // Nothing to wait on: the wait is only a time-out or a wake-up.
        ready = vyx::ThSleep(wait_ms, true) ? -1 : 0;
        error = vyx::kIoWokenByApc;
    } else {
        vyx::IoTimeval tv{std::int32_t(wait_ms / 1000), std::int32_t((wait_ms % 1000) * 1000)};
        ready = vyx::IoSelect(highest + 1, set.data(highest + 1), nullptr, nullptr, &tv);
        error = errno;
    }
    {
        SpinGuard g(ctx->lock);
        auto it = std::find(ctx->waiting.begin(), ctx->waiting.end(), st);
        if (it != ctx->waiting.end()) ctx->waiting.erase(it);
    }

    if (ready < 0) return error == vyx::kIoWokenByApc ? 0 : kSComWaitFailed;
    if (ready == 0) return kSComTimeout;
    if (watching && !set_only && set.is_set(ctx->watch)) got_count = vyx::IpcWatchReady(ctx->watch, got, 64);
    if (watching) {
        for (int k = 0; k < got_count; ++k)
            for (std::size_t i = 0; i < endpoints.size(); ++i)
                if (watched_handles[i] == got[k]) handles[i] = got[k];
    }
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        if (handles[i] < 0 || (!set.is_set(handles[i]) && watched_handles[i] != handles[i])) continue;
        // A thread that began waiting on it since reads it itself.
        if (endpoints[i]->left_to_waiters(st)) continue;
        if (endpoints[i]->on_input(queue_only) != 0) (void)endpoints[i]->close();
        // The other ready endpoints stay ready for the next pass; the caller
        // takes its reply first instead of serving them nested.
        if (reply_filed()) return 0;
    }
    return 0;
}

std::uint32_t scom_report_failure(std::uint32_t code, const char* what) noexcept {
    const char* why;
    switch (code) {
    case kSComPeerGone: why = "the process that served it has ended"; break;
    case kSComConnectFailed: why = "its process cannot be reached"; break;
    case kSComConnectRefused:
        why = "its process serves as many connections as its descriptors allow and refused this one";
        break;
    case kSComNotFound: why = "no such object is published"; break;
    case kSComWriteFailed: why = "the request could not be sent"; break;
    case kSComNoMemory: why = "out of memory"; break;
    case kSComNotAnObject:
    case kSComNoObject: why = "the reference names no object"; break;
    default: why = "the call failed"; break;
    }
    char text[320];
    std::snprintf(text, sizeof text, "sCom: %s: %s", what ? what : "call", why);
    set_thread_error(code, text);
    return code;
}

// --- Connections and the listener

void scom_set_connector(sComConnectFn fn) {
    sComGlobalContext* ctx = scom_make_context();
    if (!ctx) return;
    SpinGuard g(ctx->lock);
    ctx->connector = fn;
}

std::uint32_t sComIpcConnect(std::uint32_t pid, ISComProto** out) {
    sComGlobalContext* ctx = scom_context();
    if (!ctx) return kSComNotInitialized;
    if (!out) return kSComConnectFailed;
    {
        std::lock_guard guard(ctx->global_mutex);
        if (ctx->find_peer(pid, out) == 0) return 0;
    }
    // The connector enters the new connection under the global mutex itself
    // but opens it without: see connect_to.
    sComConnectFn connect;
    {
        SpinGuard g(ctx->lock);
        connect = ctx->connector;
    }
    if (!connect) return kSComConnectFailed;
    return connect(pid, out);
}

std::uint32_t scom_start_listening(ISComSocket* listener, bool start_thread) {
    sComGlobalContext* ctx = scom_context();
    if (!ctx) return kSComNotInitialized;
    if (!listener) return kSComNoObject;
    {
        SpinGuard g(ctx->lock);
        if (ctx->running.load()) return 0;
        ctx->running.store(true);
        ctx->listener = listener;
    }
    auto undo = [&](std::uint32_t rc) {
        (void)ctx->remove_socket(listener);
        sComMember<ISComSocket> old;
        SpinGuard g(ctx->lock);
        old = std::move(ctx->listener);
        ctx->running.store(false);
        return rc;
    };
    if (std::uint32_t rc = ctx->add_socket(listener)) return undo(rc);
    if (start_thread) {
        pthread_t thread{};
        if (pthread_create(&thread, nullptr, listen_thread_entry, ctx) != 0) return undo(kSComListenFailed);
        SpinGuard g(ctx->lock);
        ctx->listen_thread = thread;
        ctx->listen_thread_started = true;
    }
    return 0;
}

} // namespace vesk

using namespace vesk;

extern "C" {

std::uint32_t sComInitialize() { return sComInitializeWithFlags(0); }

std::uint32_t sComInitializeWithFlags(std::uint32_t flags) {
    sComGlobalContext* ctx = scom_make_context();
    if (!ctx) return kSComNoMemory;
    SpinGuard g(ctx->lock);
    ctx->tls_ready = true;
    ctx->flags |= flags;
    return 0;
}

std::uint32_t sComWork(std::uint32_t wait_ms) {
    sComGlobalContext* ctx = scom_context();
    if (!ctx) return kSComNotInitialized;
    return sComWorkerLoop(ctx, wait_ms, false);
}

std::uint32_t sComQuery(std::uint32_t kind, void* out, std::uint32_t size) {
    if (!scom_context()) return kSComNotInitialized;
    sComThreadState* st = scom_thread_state();
    if (!st || !st->connection) return kSComNoCall;
    return st->connection->query(kind, out, size);
}

std::uint32_t sComShutdown() {
    sComGlobalContext* ctx = scom_context();
    if (!ctx) return kSComNotInitialized;
    sComMember<ISComSocket> listener;
    sComMember<sComThreadState> listen_state;
    pthread_t thread{};
    bool started = false;
    {
        // Waits for a holder of the lock rather than giving up.
        SpinGuard g(ctx->lock);
        if (!ctx->running.load()) return 0;
        ctx->running.store(false);
        listener = ctx->listener;
        listen_state = ctx->listen_state;
        thread = ctx->listen_thread;
        started = std::exchange(ctx->listen_thread_started, false);
    }
    // A failure to close the listener is reported, but the thread is still
    // stopped and the endpoints closed.
    std::uint32_t result = listener ? listener->close() : 0;
    if (started) {
        if (pthread_equal(thread, pthread_self())) {
            // Shutdown from the listen thread itself: it ends when it
            // returns to its loop.
            (void)pthread_detach(thread);
        } else {
            // The listen thread may be in the middle of a request; it sees
            // the cleared flag once that returns. Until the thread is gone
            // (its thread-local destructors too) its code must stay loaded,
            // so the wait has no time-out. A thread that has not entered
            // its loop yet sees the flag there; one that waits is woken.
            if (listen_state) listen_state->wake();
            (void)pthread_join(thread, nullptr);
        }
    }
    std::vector<sComMember<ISComSocket>> endpoints;
    {
        SpinGuard g(ctx->lock);
        ctx->listen_state = nullptr;
        try {
            endpoints = ctx->sockets;
        } catch (...) {
        }
    }
    listener.reset();
    {
        sComMember<ISComSocket> old;
        SpinGuard g(ctx->lock);
        old = std::move(ctx->listener);
    }
    for (auto& e : endpoints) (void)e->close();
    // Endpoints that did not take themselves out of the set go with it.
    std::vector<sComMember<ISComSocket>> rest;
    {
        SpinGuard g(ctx->lock);
        for (auto& e : endpoints) {
            auto it = std::find(ctx->sockets.begin(), ctx->sockets.end(), e);
            if (it != ctx->sockets.end()) {
                rest.push_back(std::move(*it));
                ctx->sockets.erase(it);
            }
        }
    }
    return result;
}

} // extern "C"
