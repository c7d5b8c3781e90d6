// Connections: the listener, sending and waiting, receiving and rebuilding
// segments, replies, acknowledgements, holds and the idle close.
#include "core/runtime/scom/connection.h"

#include <malloc.h>
#include <sched.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>

#include "core/runtime/ipc/ipc.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/scom/proxy.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/scom/stub.h"

namespace vesk {

std::int64_t scom_now_seconds() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

const char* scom_stub_id_text(const sComStubId& id, char* out) noexcept {
    const std::uint8_t* b = id.bytes;
    std::snprintf(out, 24, "%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    return out;
}

namespace {

std::uint32_t peer_uid_of(int handle) {
    std::uint32_t uid = 0xFFFFFFFFu, size = 4;
    if (vyx::IpcGetInfo(handle, vyx::kIpcInfoPeerUid, &uid, &size) != 0) return 0xFFFFFFFFu;
    return uid;
}

// Makes the connection to a process (the context's connector). The endpoint
// is opened without the global mutex: opening waits for the peer's listen
// thread, which may itself wait for a call of ours that needs our mutex (two
// processes connecting to each other at once). The connection is entered
// under the mutex. When another thread, or the peer connecting to us, got
// there first, that connection is the one used; the new one is not closed
// (the peer may already send on it) but only serves, like an accepted one,
// until it is idle.
std::uint32_t connect_to(std::uint32_t pid, ISComProto** out) {
    sComGlobalContext* ctx = scom_context();
    if (!ctx) return kSComNotInitialized;
    VESK_TRACE(TRC_DFLOW, "sCom: IPC Connect to %d\n", int(pid));
    char name[32];
    std::snprintf(name, sizeof name, "SCOM-%u", pid);
    int h = vyx::IpcOpen(pid, name);
    if (h < 0) return errno == EUSERS ? kSComConnectRefused : kSComConnectFailed;
    sComIpcProto* raw = nullptr;
    if (std::uint32_t rc = sComIpcProto::create(h, pid, &raw)) {
        vyx::IpcClose(h);
        return rc;
    }
    sComMember<sComIpcProto> conn = sComMember<sComIpcProto>::adopt(raw);
    sComMember<ISComProto> first;
    {
        std::lock_guard guard(ctx->global_mutex);
        if (ctx->find_peer(pid, first.put()) != 0) ctx->set_peer(pid, conn.get());
    }
    if (std::uint32_t rc = ctx->add_socket(conn.get())) {
        ctx->remove_peer(pid, conn.get());
        (void)conn->close();
        if (!first) return rc;
    } else {
        // A connection through which nothing gets referenced (a refused
        // import, a duplicate) closes like an accepted one.
        conn->start_watch();
        (void)conn->hold();
        (void)conn->unhold();
        ctx->wake_listen_thread();
    }
    VESK_TRACE(TRC_VERBOSE, "sCom: IPC Connect to %d done\n", int(pid));
    *out = first ? first.detach() : conn.detach();
    return 0;
}

// Bytes kept for messages being rebuilt, per peer user, over all connections.
struct RebuildTally {
    std::mutex mutex;
    std::map<std::uint32_t, std::uint64_t> bytes;
};
// Never destroyed: connections may go after the exit-time destructors.
RebuildTally& rebuild_tally() {
    static auto* t = new RebuildTally;
    return *t;
}
bool counted_user(std::uint32_t uid) { return uid != 0 && uid != std::uint32_t(::geteuid()); }

// Segments of one message taken from a connection at one input (a message
// of 1 MiB whole), when they are there already; the worker loop then looks
// at the other endpoints.
constexpr int kSegmentsPerInput = 32;
// How long a reader that found no next segment of a message being rebuilt
// looks again before it goes back to wait for the bell.
constexpr auto kSegmentLook = std::chrono::microseconds(30);

// How long a caller looks for its reply before it sleeps for it: about what
// a short call to a process on another CPU takes, so that the caller's sleep
// and wake-up (and the peer's bell) are saved where the reply comes as fast.
constexpr auto kReplyLook = std::chrono::microseconds(50);
// A reply that took longer than the look makes a connection's next calls
// skip it: 2, 4, 8 ... and at most 64 (2 to this power) after misses in a
// row (the commands of a card, for example), so that those calls look only
// now and then.
constexpr std::uint32_t kReplyLookMaxMisses = 6;

// When the bytes a user's messages held come back to none from at least
// this much, the freed memory is handed back to the system.
constexpr std::uint64_t kTrimAfter = 16ull << 20;

// Moves *charged to `want` bytes; false (nothing changed) when the user's
// total would pass the bound.
bool charge_rebuild(std::uint32_t uid, std::uint64_t* charged, std::uint64_t want) {
    if (!counted_user(uid)) {
        *charged = want;
        return true;
    }
    bool trim = false;
    {
        RebuildTally& t = rebuild_tally();
        std::lock_guard g(t.mutex);
        std::uint64_t& total = t.bytes[uid];
        std::uint64_t next = total - *charged + want;
        if (want > *charged && next > kSComMaxRebuildPerUser) {
            if (total == 0) t.bytes.erase(uid);
            return false;
        }
        trim = next == 0 && *charged >= kTrimAfter;
        total = next;
        *charged = want;
        if (total == 0) t.bytes.erase(uid);
    }
    // After a flood of large messages, not after every one.
    if (trim) (void)::malloc_trim(0);
    return true;
}

} // namespace

// --- Messages

std::uint32_t sComIpcMessage::query_interface(const IID& id, void** out) {
    return query_interfaces<ISComRequest>(this, id, out);
}

std::uint32_t sComIpcMessage::create(sComIpcProto* conn, int handle, vyx::IpcMsg* msg, sComIpcMessage** out) {
    auto* m = new (std::nothrow) sComIpcMessage();
    if (!m) {
        vyx::IpcMsgFree(handle, msg);
        return kSComNoMemory;
    }
    m->conn_ = conn;
    conn->sComBase::sCom_add_ref();
    m->handle_ = handle;
    m->msg_ = msg;
    std::uint32_t n = vyx::IpcMsgLength(msg);
    if (std::uint32_t rc = sComStream::create_over(conn, vyx::IpcMsgData(msg), n, n, m->stream_.put())) {
        m->release();
        return rc;
    }
    VESK_TRACE(TRC_VERBOSE, "SCOM: New message %p\n", static_cast<void*>(m));
    std::uint32_t rc = m->stream_->read_u32(&m->kind);
    if (!rc) rc = m->stream_->read_u32(&m->id);
    if (rc) {
        m->release();
        return rc;
    }
    *out = m;
    return 0;
}

std::uint32_t sComIpcMessage::create_rebuilt(sComIpcProto* conn, sComStream* bytes, sComIpcMessage** out) {
    auto* m = new (std::nothrow) sComIpcMessage();
    if (!m) return kSComNoMemory;
    m->conn_ = conn;
    conn->sComBase::sCom_add_ref();
    std::uint32_t rc = sComStream::create(conn, m->stream_.put());
    if (!rc) rc = m->stream_->take_over(bytes);
    if (!rc && m->stream_->seek(0, 0) != 0) rc = kSComReadPastEnd;
    if (!rc) rc = m->stream_->read_u32(&m->kind);
    if (!rc) rc = m->stream_->read_u32(&m->id);
    if (rc) {
        m->release();
        return rc;
    }
    VESK_TRACE(TRC_VERBOSE, "SCOM: New message %p\n", static_cast<void*>(m));
    *out = m;
    return 0;
}

void sComIpcMessage::keep_charge(std::uint32_t uid, std::uint64_t bytes) {
    charge_uid_ = uid;
    charged_ = bytes;
}

sComIpcMessage::~sComIpcMessage() {
    VESK_TRACE(TRC_VERBOSE, "SCOM: delete message %p\n", static_cast<void*>(this));
    stream_.reset();
    (void)charge_rebuild(charge_uid_, &charged_, 0);
    if (msg_) {
        secure_wipe(vyx::IpcMsgData(msg_), vyx::IpcMsgLength(msg_));
        vyx::IpcMsgFree(handle_, msg_);
    }
    if (conn_) conn_->sComBase::sCom_release();
}

std::uint32_t sComIpcMessage::process() {
    std::uint32_t rc = conn_->process_message(this, false);
    if (rc) VESK_TRACE(TRC_ERROR, "sCom: sComDispatch error %d\n", int(rc));
    return rc;
}

// --- Listener

std::uint32_t sComIpcListen::query_interface(const IID& id, void** out) {
    return query_interfaces<ISComSocket>(this, id, out);
}

std::uint32_t sComIpcListen::open(sComIpcListen** out) {
    sComGlobalContext* ctx = scom_context();
    if (!ctx) return kSComNotInitialized;
    char name[32];
    std::snprintf(name, sizeof name, "SCOM-%d", int(::getpid()));
    int h = vyx::IpcCreate(name);
    if (h < 0) return kSComListenFailed;
    auto* l = new (std::nothrow) sComIpcListen();
    if (!l) {
        vyx::IpcClose(h);
        return kSComNoMemory;
    }
    l->handle_ = h;
    l->context_ = static_cast<IBase*>(ctx);
    *out = l;
    return 0;
}

sComIpcListen::~sComIpcListen() {
    if (watched_ && handle_ >= 0)
        if (sComGlobalContext* ctx = scom_context()) ctx->remove_watched(handle_);
    if (handle_ >= 0) vyx::IpcClose(handle_);
}

std::uint32_t sComIpcListen::get_handle(int* handle) {
    SpinGuard g(lock_);
    if (handle_ < 0) return kSComEndpointClosed;
    *handle = handle_;
    return 0;
}

std::uint32_t sComIpcListen::on_input(bool) {
    int lh;
    {
        SpinGuard g(lock_);
        lh = handle_;
    }
    if (lh < 0) return 0;
    int h = vyx::IpcAccept(lh);
    if (h < 0) return 0;
    std::uint32_t pid = 0, size = 4;
    if (vyx::IpcGetInfo(h, vyx::kIpcInfoPeerPid, &pid, &size) != 0) {
        vyx::IpcClose(h);
        return 0;
    }
    VESK_TRACE(TRC_DFLOW, "sCom: IPC accept %d\n", int(pid));
    sComGlobalContext* ctx = scom_context();
    if (!ctx) {
        vyx::IpcClose(h);
        return 0;
    }
    sComMember<sComIpcProto> conn;
    {
        std::lock_guard guard(ctx->global_mutex);
        sComIpcProto* c = nullptr;
        if (sComIpcProto::create(h, pid, &c)) {
            vyx::IpcClose(h);
            return 0;
        }
        conn.attach(c);
        sComMember<ISComProto> existing;
        if (ctx->find_peer(pid, existing.put()) != 0) ctx->set_peer(pid, conn.get());
    }
    if (ctx->add_socket(conn.get()) != 0) {
        ctx->remove_peer(pid, conn.get());
        (void)conn->close();
        return 0;
    }
    conn->start_watch();
    // Nothing is referenced through a new connection yet.
    (void)conn->hold();
    (void)conn->unhold();
    return 0;
}

void sComIpcListen::start_watch() {
    sComGlobalContext* ctx = scom_context();
    if (!ctx || ctx->watch < 0) return;
    SpinGuard g(lock_);
    if (handle_ < 0 || watched_) return;
    if (vyx::IpcWatch(handle_, ctx->watch, true) != 0) return;
    if (!ctx->add_watched(handle_)) {
        (void)vyx::IpcWatch(handle_, ctx->watch, false);
        return;
    }
    watched_ = true;
}

std::uint32_t sComIpcListen::close() {
    int h;
    {
        SpinGuard g(lock_);
        if (handle_ < 0) return 0;
        h = std::exchange(handle_, -1);
        if (std::exchange(watched_, false))
            if (sComGlobalContext* ctx = scom_context()) ctx->remove_watched(h);
    }
    vyx::IpcClose(h);
    if (sComGlobalContext* ctx = scom_context()) (void)ctx->remove_socket(this);
    return 0;
}

std::uint32_t scom_listen(bool start_thread) {
    sComGlobalContext* ctx = scom_context();
    if (!ctx) return kSComNotInitialized;
    scom_set_connector(&connect_to);
    if (ctx->running.load()) return 0;
    sComIpcListen* l = nullptr;
    if (std::uint32_t rc = sComIpcListen::open(&l)) return rc;
    std::uint32_t rc = scom_start_listening(l, start_thread);
    if (rc) (void)l->close();
    else l->start_watch();
    l->release();
    return rc;
}

// --- Connections

std::uint32_t sComIpcProto::create(int handle, std::uint32_t pid, sComIpcProto** out) {
    sComGlobalContext* ctx = scom_context();
    if (!ctx) return kSComNotInitialized;
    auto* c = new (std::nothrow) sComIpcProto();
    if (!c) return kSComNoMemory;
    c->handle_ = handle;
    c->pid_ = pid;
    c->uid_ = peer_uid_of(handle);
    std::uint32_t size = 8;
    if (vyx::IpcGetInfo(handle, vyx::kIpcInfoPeerStartTime, &c->start_time_, &size) != 0) c->start_time_ = 0;
    c->context_ = static_cast<IBase*>(ctx);
    *out = c;
    return 0;
}

sComIpcProto::~sComIpcProto() {
    VESK_TRACE(TRC_VERBOSE, "sCom: IPC dtor %x\n", pid_);
    if (watched_ && handle_ >= 0)
        if (sComGlobalContext* ctx = scom_context()) ctx->remove_watched(handle_);
    if (handle_ >= 0) vyx::IpcClose(handle_);
    std::uint64_t none = 0;
    (void)charge_rebuild(uid_, &charged_, none);
}

std::uint32_t sComIpcProto::query_interface(const IID& id, void** out) {
    if (!out) return kSComNoInterface;
    if (id == IBase::iid || id == ISComProto::iid) {
        *out = static_cast<ISComProto*>(this);
    } else if (id == ISComSocket::iid) {
        *out = static_cast<ISComSocket*>(this);
    } else {
        return kSComNoInterface;
    }
    sCom_add_ref();
    return 0;
}

void sComIpcProto::start_watch() {
    sComGlobalContext* ctx = scom_context();
    if (!ctx || ctx->watch < 0) return;
    SpinGuard g(lock_);
    if (handle_ < 0 || watched_) return;
    bool on = pending_.empty();
    // Entered in the context's set under the lock, so that close, which
    // removes it under the same lock, cannot come in between.
    if (vyx::IpcWatch(handle_, ctx->watch, on) != 0) return;
    if (!ctx->add_watched(handle_)) {
        (void)vyx::IpcWatch(handle_, ctx->watch, false);
        return;
    }
    watched_ = true;
    watch_on_ = on;
}

void sComIpcProto::update_watch_locked() {
    bool on = pending_.empty();
    if (!watched_ || handle_ < 0 || on == watch_on_) return;
    sComGlobalContext* ctx = scom_context();
    if (!ctx) return;
    if (vyx::IpcWatch(handle_, ctx->watch, on) == 0) {
        watch_on_ = on;
    } else if (on) {
        // Not back on in the set: the listen thread waits on it itself again
        // (the caller wakes it), or nothing would read it.
        ctx->remove_watched(handle_);
        watched_ = false;
    }
}

bool sComIpcProto::closed() {
    SpinGuard g(lock_);
    return handle_ < 0;
}

std::uint32_t sComIpcProto::get_handle(int* handle) {
    SpinGuard g(lock_);
    if (handle_ < 0) return kSComEndpointClosed;
    *handle = handle_;
    return 0;
}

std::uint32_t sComIpcProto::query(std::uint32_t kind, void* out, std::uint32_t size) {
    if (kind != 1 && kind != 2 && kind != 3) return kSComBadQueryKind;
    if (size != (kind == 3 ? 8u : 4u) || !out) return kSComBadQuerySize;
    if (kind == 3) {
        std::memcpy(out, &start_time_, 8);
        return 0;
    }
    std::uint32_t v = kind == 1 ? pid_ : uid_;
    std::memcpy(out, &v, 4);
    return 0;
}

void sComIpcProto::hold_nolock() noexcept {
    ++holds_;
    deadline_.store(0, std::memory_order_release);
}

bool sComIpcProto::unhold_nolock() noexcept {
    if (!holds_ || --holds_ != 0) return false;
    deadline_.store(scom_now_seconds() + kSComIdleSeconds, std::memory_order_release);
    return true;
}

std::uint32_t sComIpcProto::hold() {
    SpinGuard g(lock_);
    hold_nolock();
    return 0;
}

std::uint32_t sComIpcProto::unhold() {
    bool idle;
    {
        SpinGuard g(lock_);
        idle = unhold_nolock();
    }
    if (idle)
        if (sComGlobalContext* ctx = scom_context()) ctx->wake_listen_thread();
    return 0;
}

std::uint32_t sComIpcProto::forget_proxy(const sComStubId& id) {
    SpinGuard g(lock_);
    proxies_.erase(id);
    return 0;
}

std::uint32_t sComIpcProto::release_proxy(std::uint32_t* counter, const sComStubId& id) {
    SpinGuard g(lock_);
    std::uint32_t n = std::atomic_ref<std::uint32_t>(*counter).fetch_sub(1) - 1;
    if (n == 0) {
        auto it = proxies_.find(id);
        if (it != proxies_.end() && scom_proxy_counter(it->second) == counter) proxies_.erase(it);
    }
    return n;
}

std::uint32_t sComIpcProto::write_message(const sComStream* s, std::uint32_t kind_more, std::uint32_t kind_last,
                                          std::uint32_t id) {
    std::lock_guard guard(write_mutex_);
    int h;
    {
        SpinGuard g(lock_);
        h = handle_;
    }
    if (h < 0) return kSComPeerGone;
    const std::uint8_t* data = s->data();
    std::uint64_t n = s->length();
    if (s->lent().empty() && n <= kSComSegmentSize)
        return vyx::IpcWrite(h, data, std::uint32_t(n)) == int(n) ? 0 : kSComWriteFailed;
    // The message in order: the stream's bytes with the blobs it lent in
    // their places, each written from where it is.
    struct Run {
        const std::uint8_t* p;
        std::uint64_t n;
    };
    std::vector<Run> runs;
    std::vector<vyx::IpcPart> parts;
    try {
        runs.reserve(2 * s->lent().size() + 1);
        parts.reserve(runs.capacity() + 1);
    } catch (...) {
        return kSComNoMemory;
    }
    std::uint64_t at = 0;
    for (const sComStream::Lent& l : s->lent()) {
        if (l.at > at) runs.push_back({data + at, l.at - at});
        runs.push_back({l.data, l.length});
        at = l.at;
        n += l.length;
    }
    if (s->length() > at) runs.push_back({data + at, s->length() - at});
    std::size_t run = 0;
    std::uint64_t in = 0;
    // The next len bytes of the message, into parts when keep.
    auto take = [&](std::uint64_t len, bool keep) {
        while (len) {
            while (in == runs[run].n) {
                ++run;
                in = 0;
            }
            std::uint64_t k = std::min(len, runs[run].n - in);
            if (keep) parts.push_back({runs[run].p + in, std::uint32_t(k)});
            in += k;
            len -= k;
        }
    };
    auto write = [&](std::uint64_t len) {
        return vyx::IpcWriteParts(h, parts.data(), int(parts.size())) == int(len) ? 0 : kSComWriteFailed;
    };
    if (n <= kSComSegmentSize) {
        take(n, true);
        return write(n);
    }
    // Each segment carries its header in place of the message's first 8
    // bytes (the kind and id) or of the 8 that ended the segment before.
    take(8, false);
    for (std::uint64_t cursor = 0;; cursor += kSComSegmentPayload) {
        std::uint64_t len = n - cursor;
        std::uint32_t kind = kind_last;
        if (len > kSComSegmentSize) {
            kind = kind_more;
            len = kSComSegmentSize;
        }
        std::uint8_t head[8];
        std::uint32_t words[2] = {kind, id};
        for (int w = 0; w < 2; ++w)
            for (int b = 0; b < 4; ++b) head[4 * w + b] = std::uint8_t(words[w] >> (24 - 8 * b));
        parts.clear();
        parts.push_back({head, 8});
        take(len - 8, true);
        if (std::uint32_t rc = write(len)) return rc;
        if (kind == kind_last) return 0;
    }
}

std::uint32_t sComIpcProto::send(sComStream* stream, std::uint32_t id, std::uint32_t flags) {
    sComGlobalContext* ctx = scom_context();
    if (!ctx) return kSComNotInitialized;
    sComThreadState* st = scom_thread_state();
    if (!st) return kSComNoMemory;
    int awaited = -1;
    const bool looks = (flags & 1) && reply_look_due();
    {
        SpinGuard g(lock_);
        if (handle_ < 0) {
            VESK_TRACE(TRC_ERROR, "sCom: IPC peer gone, %d\n", int(pid_));
            return kSComPeerGone;
        }
        awaited = handle_;
        VESK_TRACE(TRC_VERBOSE, "sCom: IPC send %d bytes to %d\n", int(stream->length()), int(pid_));
        if (flags & 1) {
            if (spare_) {
                spare_.key() = id;
                spare_.mapped().waiter = st;
                auto placed = pending_.insert(std::move(spare_));
                if (!placed.inserted) {
                    placed.position->second.waiter = st;
                    spare_ = std::move(placed.node);
                    spare_.mapped().waiter.reset();
                }
            } else {
                try {
                    pending_[id].waiter = st;
                } catch (...) {
                    return kSComNoMemory;
                }
            }
            // A caller that looks for its reply first leaves the connection
            // on in the watch set: no bell comes while it looks, and the
            // listen thread leaves a connection that has waiters to them.
            if (!looks) update_watch_locked();
        }
    }
    // A reply filed after the waiter gave up (a failed wait) goes with the
    // entry instead of staying in the table until the connection closes; it
    // is destroyed after the lock.
    auto drop_pending = [&] {
        sComMember<sComIpcMessage> unclaimed;
        SpinGuard g(lock_);
        if (auto it = pending_.find(id); it != pending_.end()) {
            unclaimed = std::move(it->second.reply);
            if (spare_) {
                pending_.erase(it);
            } else {
                spare_ = pending_.extract(it);
                spare_.mapped().waiter.reset();
            }
        }
        update_watch_locked();
        // A watched connection is back in the listen thread's wait as it
        // turns on; any other one needs the thread woken.
        return pending_.empty() && !(watched_ && watch_on_);
    };
    if (std::uint32_t rc = write_message(stream, kSComMsgRequestMore, kSComMsgRequestLast, id)) {
        // The transport's EPIPE: the peer has ended (or the connection is
        // closing), which the caller hears as such, also before the
        // connection is closed here.
        bool ended = rc == kSComWriteFailed && errno == EPIPE;
        VESK_TRACE(TRC_ERROR, "sCom: IPC write failed to peer %d\n", int(pid_));
        (void)drop_pending();
        return ended || closed() ? kSComPeerGone : kSComWriteFailed;
    }
    if (!(flags & 1)) return 0;

    bool queue_only = (flags & 2) || (ctx->flags & sComGlobalContext::kFlagNoNesting);
    sComMember<sComIpcMessage> reply;
    int failures = 0;
    std::uint32_t result = 0;
    struct Awaiting {
        sComThreadState* st;
        Awaiting(sComThreadState* s, int h) : st(s) { st->awaiting.push_back(h); }
        ~Awaiting() { st->awaiting.pop_back(); }
    };
    std::optional<Awaiting> awaiting;
    try {
        awaiting.emplace(st, awaited);
    } catch (...) {
        (void)drop_pending();
        return kSComNoMemory;
    }
    if (looks) {
        look_for_reply(id, queue_only, st);
        SpinGuard g(lock_);
        if (auto it = pending_.find(id); it != pending_.end()) reply = std::move(it->second.reply);
        // Off in the set while the worker loop waits for it.
        if (!reply) update_watch_locked();
    }
    while (!reply) {
        // Read before looking, so that a reply filed after the look is seen
        // by the worker loop however it was filed.
        const std::uint32_t seen = st->replies_filed.load(std::memory_order_acquire);
        {
            SpinGuard g(lock_);
            auto it = pending_.find(id);
            if (it != pending_.end() && it->second.reply) {
                reply = std::move(it->second.reply);
                break;
            }
            if (handle_ < 0) break;
        }
        std::uint32_t rc = sComWorkerLoop(ctx, kSComWaitSliceMs, queue_only, &seen);
        if (rc == 0 || rc == kSComTimeout) {
            failures = 0;
        } else if (rc == kSComWaitFailed && ++failures <= 5) {
        } else {
            result = rc;
            break;
        }
    }
    awaiting.reset();
    bool idle = drop_pending();
    if (idle) ctx->wake_listen_thread();
    if (result) return result;
    if (!reply) return kSComPeerGone;
    return stream->take_over(reply->stream());
}

bool sComIpcProto::reply_look_due() {
    // With one CPU the peer runs only once this thread sleeps: one the
    // process may run on, which a container or taskset may have cut down to
    // one of many.
    static const bool several_cpus = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 1;
        return ::sysconf(_SC_NPROCESSORS_ONLN) > 1;
    }();
    if (!several_cpus) return false;
    if (std::uint32_t skip = reply_look_skip_.load(std::memory_order_relaxed)) {
        reply_look_skip_.store(skip - 1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void sComIpcProto::look_for_reply(std::uint32_t id, bool queue_only, const sComThreadState* st) {
    int h;
    {
        SpinGuard g(lock_);
        h = handle_;
    }
    if (h < 0) return;
    // The reply is there, or the connection closed: either ends the look.
    // Both count in the thread's replies_filed, so the lock is taken only
    // once it moved.
    std::uint32_t seen = st->replies_filed.load(std::memory_order_acquire) - 1;
    auto filed = [&] {
        std::uint32_t now = st->replies_filed.load(std::memory_order_acquire);
        if (now == seen) return false;
        seen = now;
        SpinGuard g(lock_);
        auto it = pending_.find(id);
        return handle_ < 0 || (it != pending_.end() && it->second.reply);
    };
    // The peer rings no bell for what it posts while we look; the first
    // receive tells it, and finds the reply when it came already.
    (void)vyx::IpcLooking(h, true);
    bool got = false;
    const auto until = std::chrono::steady_clock::now() + kReplyLook;
    for (bool may_have = true;;) {
        if (may_have) {
            // As the worker loop reads a ready connection: a request of the
            // peer's is served here, as it would be there.
            if (on_input(queue_only) != 0) (void)close();
            if ((got = filed())) break;
        }
        if (std::chrono::steady_clock::now() >= until) break;
        int r = vyx::IpcLookPause(h);
        if (r < 0) break;
        may_have = r > 0;
        // Another thread of ours may have read the reply and filed it.
        if (!may_have && (got = filed())) break;
    }
    // What came meanwhile leaves the handle readable for the worker loop.
    if (!closed()) (void)vyx::IpcLooking(h, false);
    if (got) {
        reply_look_backoff_.store(0, std::memory_order_relaxed);
    } else {
        std::uint32_t misses =
            std::min(reply_look_backoff_.load(std::memory_order_relaxed) + 1, kReplyLookMaxMisses);
        reply_look_backoff_.store(misses, std::memory_order_relaxed);
        reply_look_skip_.store(1u << misses, std::memory_order_relaxed);
    }
}

std::uint32_t sComIpcProto::send_error_reply(sComStream* s, std::uint32_t id, std::uint32_t code) {
    (void)s->reset(0);
    std::uint32_t rc = s->write_u32(kSComMsgReply);
    if (!rc) rc = s->write_u32(id);
    if (!rc) rc = s->write_u32(code);
    if (!rc) {
        int h;
        {
            SpinGuard g(lock_);
            h = handle_;
        }
        std::lock_guard guard(write_mutex_);
        if (h < 0 || vyx::IpcWrite(h, s->data(), std::uint32_t(s->length())) != int(s->length())) {
            VESK_TRACE(TRC_ERROR, "sCom: IPC write error\n");
            rc = kSComWriteFailed;
        }
    }
    (void)s->reset(0);
    return rc;
}

std::uint32_t sComIpcProto::add_wait_ack(std::uint32_t id, sComObjectList&& refs) {
    VESK_TRACE(TRC_VERBOSE, "sCom: Add wait ACK for %d\n", int(id));
    sComObjectList old;
    SpinGuard g(lock_);
    if (handle_ < 0) {
        VESK_TRACE(TRC_ERROR, "sCom: Peer gone waiting for %d\n", int(id));
        old = std::move(refs);
        return kSComPeerGone;
    }
    try {
        auto& slot = wait_ack_[id];
        old = std::move(slot);
        slot = std::move(refs);
    } catch (...) {
        return kSComNoMemory;
    }
    return 0;
}


void sComIpcProto::drop_partial() {
    partial_ = false;
    skipping_ = false;
    partial_bytes_.reset();
    std::uint64_t none = 0;
    (void)charge_rebuild(uid_, &charged_, none);
    SpinGuard g(lock_);
    rebuild_deadline_.store(0, std::memory_order_release);
}

std::uint32_t sComIpcProto::callable_stub(sComStream* s, sComMember<sComStub>* out) {
    sComStubId sid{};
    if (std::uint32_t rc = s->read_bytes(sid.bytes, 8)) return rc;
    sComMember<sComStub> stub;
    sComStub* found = nullptr;
    if (scom_find_stub(sid, &found) == 0) stub.attach(found);
    char idt[32];
    if (!stub || !stub->serves(uid_)) {
        if (stub)
            VESK_TRACE(TRC_ERROR, "sCom: Object %s refused to user %u\n", scom_stub_id_text(sid, idt), uid_);
        else
            VESK_TRACE(TRC_ERROR, "sCom: Object %s not found\n", scom_stub_id_text(sid, idt));
        return kSComNoObject;
    }
    *out = std::move(stub);
    return 0;
}

std::uint32_t sComIpcProto::on_segment(sComIpcMessage* msg, sComMember<sComIpcMessage>* whole,
                                       std::uint32_t* refuse, std::uint32_t* refuse_code) {
    std::uint32_t kind = msg->kind;
    bool last = kind == kSComMsgRequestLast || kind == kSComMsgReplyLast;
    bool request = kind == kSComMsgRequestMore || kind == kSComMsgRequestLast;
    sComStream* s = msg->stream();
    if (!partial_) {
        if (last) {
            VESK_TRACE(TRC_ERROR, "SCOM: Last segment without a first\n");
            if (!request) return kSComEndOfConnection;
            *refuse = msg->id;
            *refuse_code = kSComEndOfConnection;
            return 0;
        }
        partial_ = true;
        partial_kind_ = kind;
        partial_id_ = msg->id;
        {
            SpinGuard g(lock_);
            rebuild_deadline_.store(scom_now_seconds() + kSComRebuildSeconds, std::memory_order_release);
        }
        // Whether anything will come of it is known from the first segment:
        // the rest of a message that would be refused is not kept.
        if (request) {
            sComMember<sComStub> stub;
            if (std::uint32_t rc = callable_stub(s, &stub); rc && rc != kSComNoObject) return rc;
            if (!stub) {
                skipping_ = true;
                *refuse = msg->id;
                *refuse_code = kSComNoObject;
                return 0;
            }
        } else {
            SpinGuard g(lock_);
            if (!pending_.count(msg->id)) {
                VESK_TRACE(TRC_ERROR, "sCom: Request not found during reply processing! id %d\n", int(msg->id));
                skipping_ = true;
                return 0;
            }
        }
        // Rebuilt in a stream of its own (no peer: the connection holds it)
        // that starts with room for 2 MiB and doubles, so a large message is
        // copied in once; the message takes its buffer at the last segment.
        std::uint32_t rc = sComStream::create(nullptr, partial_bytes_.put());
        if (!rc) rc = partial_bytes_->reserve(kSComRebuildReserve);
        if (rc) return rc;
    } else if (msg->id != partial_id_ || (partial_kind_ == kSComMsgRequestMore) != request) {
        VESK_TRACE(TRC_ERROR, "SCOM: Wrong id on segment\n");
        return kSComEndOfConnection;
    }
    if (skipping_) {
        if (last) drop_partial();
        return 0;
    }
    bool first = partial_bytes_->length() == 0;
    const std::uint8_t* from = first ? s->data() : s->data() + 8;
    std::uint64_t add = first ? s->length() : s->length() - 8;
    return add_segment_bytes(from, add, last, request, whole, refuse, refuse_code);
}

std::uint32_t sComIpcProto::add_segment_bytes(const std::uint8_t* from, std::uint64_t add, bool last, bool request,
                                              sComMember<sComIpcMessage>* whole, std::uint32_t* refuse,
                                              std::uint32_t* refuse_code) {
    if (partial_bytes_->length() + add > kSComMaxMessage) {
        VESK_TRACE(TRC_ERROR, "SCOM: Segmented message from %d too long\n", int(pid_));
        return kSComEndOfConnection;
    }
    std::uint64_t room = std::max<std::uint64_t>(partial_bytes_->capacity(), partial_bytes_->length() + add);
    if (room > partial_bytes_->capacity()) room = std::max(room, 2 * partial_bytes_->capacity());
    if (!charge_rebuild(uid_, &charged_, std::min(room, kSComMaxMessage))) {
        VESK_TRACE(TRC_ERROR, "sCom: Segmented messages of user %u over %llu bytes; message %d from %d refused\n",
                   uid_, static_cast<unsigned long long>(kSComMaxRebuildPerUser), int(partial_id_), int(pid_));
        // A reply that cannot be kept leaves its caller nothing to wait for.
        if (!request) return kSComEndOfConnection;
        partial_bytes_.reset();
        std::uint64_t none = 0;
        (void)charge_rebuild(uid_, &charged_, none);
        skipping_ = true;
        *refuse = partial_id_;
        *refuse_code = kSComNoMemory;
        if (last) drop_partial();
        return 0;
    }
    if (std::uint32_t rc = from ? partial_bytes_->write_bytes(from, add) : partial_bytes_->commit(add)) return rc;
    if (!last) return 0;
    sComMember<sComStream> bytes = std::move(partial_bytes_);
    // The whole message stays charged to its sender's user until its call
    // has ended (or it is dropped), queued or not.
    std::uint64_t charged = std::exchange(charged_, 0);
    drop_partial();
    sComIpcMessage* m = nullptr;
    if (std::uint32_t rc = sComIpcMessage::create_rebuilt(this, bytes.get(), &m)) {
        (void)charge_rebuild(uid_, &charged, 0);
        return rc;
    }
    m->keep_charge(uid_, charged);
    whole->attach(m);
    return 0;
}

bool sComIpcProto::left_to_waiters(const sComThreadState* self) {
    SpinGuard g(lock_);
    if (pending_.empty()) return false;
    for (const auto& [id, call] : pending_)
        if (call.waiter.get() == self) return false;
    return true;
}

std::uint32_t sComIpcProto::on_input(bool queue_only) {
    sComMember<sComIpcMessage> msg;
    std::uint32_t refuse = 0, refuse_code = 0;
    bool refusing = false;
    {
        std::lock_guard guard(recv_mutex_);
        int h;
        {
            SpinGuard g(lock_);
            h = handle_;
        }
        if (h < 0) return 0;
        // In the middle of a segmented message the reader looks for the next
        // segment at once (below), so the peer need not ring for it; off
        // again before the reader goes back to wait or to the call.
        struct Looking {
            int h;
            bool on = false;
            void set(bool want) {
                if (want == on) return;
                (void)vyx::IpcLooking(h, want);
                on = want;
            }
            ~Looking() { set(false); }
        } looking{h};
        // The segments of one message that are there already are taken in
        // one go, a few at a time, rather than one per pass of the worker
        // loop.
        for (int taken = 1;; ++taken) {
            looking.set(partial_);
            vyx::IpcMsg* raw = nullptr;
            // The next segment of a message being rebuilt goes straight behind
            // what came of it so far, instead of through a copy of its own.
            std::uint8_t head[8];
            std::uint8_t* room =
                partial_ && !skipping_ && partial_bytes_ ? partial_bytes_->tail(kSComSegmentPayload) : nullptr;
            bool placed = false;
            auto recv = [&] {
                return room ? vyx::IpcRecvInto(h, vyx::IpcRecvTarget{head, 8, room, kSComSegmentPayload}, &raw,
                                               &placed)
                            : vyx::IpcRecv(h, &raw);
            };
            int n = recv();
            // In the middle of a segmented message the next segment is on its
            // way: looking again for a moment saves the sleep and the wake-up
            // per segment that a reader keeping up with the writer pays.
            if (n < 0 && errno == ENOENT && partial_) {
                // A writer on the same CPU gets it between the looks, and
                // the receive takes the section's lock, which the writer
                // wants, only when a record shows.
                auto until = std::chrono::steady_clock::now() + kSegmentLook;
                do {
                    int r = vyx::IpcLookPause(h);
                    if (r < 0) break;
                    if (r > 0 && ((n = recv()) >= 0 || errno != ENOENT)) break;
                } while (std::chrono::steady_clock::now() < until);
            }
            if (n < 0) {
                if (taken > 1) return 0;
                VESK_TRACE(TRC_VERBOSE, "sCom: IPC recv error %d. Peer: %d \n", errno, int(pid_));
                return 0;
            }
            if (n == 0) {
                if (raw) vyx::IpcMsgFree(h, raw);
                VESK_TRACE(TRC_DFLOW, "sCom: IPC EOF from peer %d\n", int(pid_));
                return kSComEndOfConnection;
            }
            // A message of its own from the header and body that went behind
            // the rebuilt bytes.
            auto own_message = [&](const std::uint8_t* body, std::uint64_t len) -> std::uint32_t {
                sComMember<sComStream> bytes;
                std::uint32_t rc = sComStream::create(nullptr, bytes.put());
                if (!rc) rc = bytes->reserve(8 + len);
                if (!rc) rc = bytes->write_bytes(head, 8);
                if (!rc && len) rc = bytes->write_bytes(body, len);
                sComIpcMessage* m = nullptr;
                if (!rc) rc = sComIpcMessage::create_rebuilt(this, bytes.get(), &m);
                if (!rc) msg.attach(m);
                return rc;
            };
            // A segment goes into the message being rebuilt: straight, when
            // it was received in place, else through on_segment.
            sComMember<sComIpcMessage> whole;
            bool segment = false;
            std::uint32_t rc = 0;
            refuse_code = 0;
            msg.reset();
            if (placed) {
                auto word = [&](int at) {
                    return std::uint32_t(head[at]) << 24 | std::uint32_t(head[at + 1]) << 16 |
                           std::uint32_t(head[at + 2]) << 8 | head[at + 3];
                };
                std::uint32_t kind = word(0), id = word(4);
                bool request = kind == kSComMsgRequestMore || kind == kSComMsgRequestLast;
                bool last = kind == kSComMsgRequestLast || kind == kSComMsgReplyLast;
                if ((request || last || kind == kSComMsgReplyMore) && id == partial_id_ &&
                    (partial_kind_ == kSComMsgRequestMore) == request) {
                    segment = true;
                    rc = add_segment_bytes(nullptr, std::uint64_t(n) - 8, last, request, &whole, &refuse,
                                           &refuse_code);
                } else if ((rc = own_message(room, std::uint64_t(n) - 8))) {
                    // Not the rest of that message: it is taken as it came.
                    return rc;
                }
            } else {
                sComIpcMessage* m = nullptr;
                if ((rc = sComIpcMessage::create(this, h, raw, &m))) return rc;
                msg.attach(m);
            }
            if (msg && (msg->kind == kSComMsgRequestMore || msg->kind == kSComMsgReplyMore ||
                        msg->kind == kSComMsgRequestLast || msg->kind == kSComMsgReplyLast)) {
                segment = true;
                rc = on_segment(msg.get(), &whole, &refuse, &refuse_code);
            }
            if (segment) {
                if (rc) {
                    drop_partial();
                    return rc;
                }
                refusing = refuse_code != 0;
                if (!whole && !refusing) {
                    if (taken < kSegmentsPerInput) continue;
                    return 0;
                }
                if (whole) msg = std::move(whole);
                // The refusal is written through a stream of its own.
                else if (!msg && (rc = own_message(nullptr, 0))) return rc;
            }
            break;
        }
    }
    // Answered after the lock: the write may wait for room in the section.
    if (refusing) return send_error_reply(msg->stream(), refuse, refuse_code);
    VESK_TRACE(TRC_VERBOSE, "sCom: IPC Read %d bytes from %d\n", int(msg->stream()->remaining()), int(pid_));
    if (deadline_.load(std::memory_order_acquire)) {
        SpinGuard g(lock_);
        if (deadline_.load()) deadline_.store(scom_now_seconds() + kSComIdleSeconds, std::memory_order_release);
    }
    return process_message(msg.get(), queue_only);
}

std::uint32_t sComIpcProto::process_message(sComIpcMessage* msg, bool queue_only) {
    if (closed()) return kSComPeerGone;
    sComStream* s = msg->stream();
    switch (msg->kind) {
    case kSComMsgRequest:
    case kSComMsgRequestMore: {
        std::uint64_t pos = s->cursor();
        sComMember<sComStub> stub;
        if (std::uint32_t rc = callable_stub(s, &stub); rc && rc != kSComNoObject) return rc;
        if (!stub) return send_error_reply(s, msg->id, kSComNoObject);
        std::uint32_t slot = 0;
        if (std::uint32_t rc = s->read_u32(&slot)) return rc;
        if (slot > 2) {
            sComGlobalContext* ctx = scom_context();
            sComThreadState* st = scom_thread_state();
            sComThreadState* bound = stub->bound_thread();
            if (bound && bound != st) {
                (void)s->seek(0, std::int64_t(pos));
                bound->enqueue(msg);
                return 0;
            }
            if (queue_only || (ctx && (ctx->flags & sComGlobalContext::kFlagNoNesting) && st && st->connection)) {
                (void)s->seek(0, std::int64_t(pos));
                ctx->queue_request(msg);
                // The listen thread serves the queue even when the thread
                // woken above is one that may not.
                ctx->wake_listen_thread();
                return 0;
            }
        }
        std::uint32_t rc = stub->dispatch(this, slot, s, msg->id);
        if (rc) VESK_TRACE(TRC_ERROR, "sCom: sComDispatch error %d\n", int(rc));
        return rc;
    }
    case kSComMsgReply:
    case kSComMsgReplyMore: {
        sComMember<sComThreadState> waiter;
        // A reply filed twice replaces the first, which goes after the lock.
        sComMember<sComIpcMessage> replaced;
        {
            SpinGuard g(lock_);
            auto it = pending_.find(msg->id);
            if (it == pending_.end()) {
                VESK_TRACE(TRC_ERROR, "sCom: Request not found during reply processing! id %d\n", int(msg->id));
                return 0;
            }
            waiter = it->second.waiter;
            replaced = std::move(it->second.reply);
            it->second.reply = msg;
            waiter->replies_filed.fetch_add(1, std::memory_order_release);
        }
        if (waiter.get() != scom_thread_state()) waiter->wake();
        return 0;
    }
    case kSComMsgAck: {
        VESK_TRACE(TRC_VERBOSE, "sCom: IPC Got ACK %d\n", int(msg->id));
        sComObjectList refs;
        SpinGuard g(lock_);
        auto it = wait_ack_.find(msg->id);
        if (it == wait_ack_.end()) {
            VESK_TRACE(TRC_ERROR, "sCom: IPC Got unexpected ACK %d\n", int(msg->id));
            return 0;
        }
        refs = std::move(it->second);
        wait_ack_.erase(it);
        // refs go after the lock (declared before the guard).
        return 0;
    }
    default:
        return 0;
    }
}

std::uint32_t sComIpcProto::idle_check() {
    if (no_deadline()) return 0;
    {
        SpinGuard g(lock_);
        std::int64_t rebuild = rebuild_deadline_.load(), idle = deadline_.load();
        if (handle_ < 0 || (!rebuild && !idle)) return 0;
        std::int64_t now = scom_now_seconds();
        if (rebuild && rebuild <= now) {
            // Segments keep no connection open: a message not finished in
            // time ends it, held references or not.
            rebuild_deadline_.store(0, std::memory_order_release);
            VESK_TRACE(TRC_ERROR, "sCom: Segmented message from %d not finished in time\n", int(pid_));
        } else {
            if (idle == 0 || idle > now) return 0;
            deadline_.store(0, std::memory_order_release);
            VESK_TRACE(TRC_DFLOW, "sCom: IPC idle timeout occured.\n");
        }
    }
    return close();
}

std::int64_t sComIpcProto::idle_deadline() {
    if (no_deadline()) return 0;
    SpinGuard g(lock_);
    if (handle_ < 0) return 0;
    std::int64_t rebuild = rebuild_deadline_.load(), idle = deadline_.load();
    if (rebuild && (!idle || rebuild < idle)) return rebuild;
    return idle;
}

std::uint32_t sComIpcProto::close() {
    std::vector<sComMember<IBase>> stubs;
    std::map<std::uint32_t, sComObjectList> acks;
    std::vector<sComMember<sComThreadState>> waiters;
    std::vector<sComMember<sComIpcMessage>> replies;
    std::map<sComStubId, sComExportEntry> gone_exports;
    int h;
    {
        SpinGuard g(lock_);
        if (handle_ < 0) return 0;
        VESK_TRACE(TRC_VERBOSE, "sCom: IPC close %d\n", int(pid_));
        try {
            for (auto& [id, e] : exports_) stubs.push_back(e.stub);
            for (auto& [id, call] : pending_) waiters.push_back(call.waiter);
        } catch (...) {
        }
        // Replies not yet taken go with the connection: their waiters find
        // it closed.
        for (auto& [id, call] : pending_) {
            if (!call.reply) continue;
            try {
                replies.push_back(std::move(call.reply));
            } catch (...) {
                call.reply.reset();
            }
        }
        holds_ -= std::min<std::uint32_t>(holds_, std::uint32_t(exports_.size()));
        gone_exports.swap(exports_);
        acks.swap(wait_ack_);
        h = std::exchange(handle_, -1);
        if (watched_)
            if (sComGlobalContext* ctx = scom_context()) ctx->remove_watched(h);
    }
    {
        // A write in progress ends first (it fails once the peer is gone),
        // so the descriptor number is not reused under it.
        std::lock_guard guard(write_mutex_);
        vyx::IpcClose(h);
    }
    std::uint32_t rc = 0;
    if (sComGlobalContext* ctx = scom_context()) {
        rc = ctx->remove_socket(this);
        ctx->remove_peer(pid_, this);
    }
    // The waiters look again (their loop ends on the closed handle), however
    // deep they are nested.
    for (auto& w : waiters) {
        w->replies_filed.fetch_add(1, std::memory_order_release);
        w->wake();
    }
    return rc == kSComNotFound ? 0 : rc;
}

bool sComIpcProto::add_export_from_peer(IBase* stub, const sComStubId& id, std::uint32_t cookie) {
    SpinGuard g(lock_);
    if (handle_ < 0 || exports_.count(id)) return false;
    try {
        auto& e = exports_[id];
        e.stub = stub;
        e.count = cookie;
    } catch (...) {
        return false;
    }
    hold_nolock();
    return true;
}

int sComIpcProto::remove_export(const sComStubId& id, std::uint32_t cookie, std::uint32_t* count,
                                sComMember<IBase>* kept) {
    bool idle;
    {
        SpinGuard g(lock_);
        auto it = exports_.find(id);
        if (it == exports_.end()) return 1;
        if (it->second.count != cookie) {
            *count = it->second.count;
            return 2;
        }
        *kept = std::move(it->second.stub);
        exports_.erase(it);
        idle = unhold_nolock();
    }
    if (idle)
        if (sComGlobalContext* ctx = scom_context()) ctx->wake_listen_thread();
    return 0;
}

std::size_t sComIpcProto::export_count() {
    SpinGuard g(lock_);
    return exports_.size();
}

std::uint32_t sComIpcProto::export_stub(IBase* object, const IID& iid, sComObjectRef* ref) {
    *ref = sComObjectRef{};
    ref->kind = kSComRefObject;
    ref->pid = std::uint32_t(::getpid());
    sComStub* raw = nullptr;
    bool made = false;
    if (std::uint32_t rc = sComStub::obtain(object, iid, &raw, &made)) return rc;
    sComMember<sComStub> stub = sComMember<sComStub>::adopt(raw);
    // Handing the object to this peer lets its user call it.
    stub->allow(uid_);
    char idt[32], g[40];
    std::uint32_t cookie = 0;
    const char* what;
    {
        SpinGuard lk(lock_);
        if (handle_ < 0) return kSComPeerGone;
        auto it = exports_.find(stub->id());
        if (it == exports_.end()) {
            try {
                auto& e = exports_[stub->id()];
                e.stub = static_cast<IBase*>(stub.get());
                e.count = 1;
            } catch (...) {
                return kSComNoMemory;
            }
            hold_nolock();
            cookie = 1;
            what = made ? "Export new Stub" : "Export existing Stub to new peer";
        } else {
            cookie = ++it->second.count;
            what = "Export existing Stub again";
        }
    }
    VESK_TRACE(TRC_VERBOSE, "sCom: %s %s(%d) %s\n", what, scom_stub_id_text(stub->id(), idt), int(cookie),
               guid_to_string(iid, g));
    ref->stub_id = stub->id();
    ref->cookie = cookie;
    return 0;
}

namespace {
// Set while this thread asks an object for another interface on behalf of an
// import: the reply's reference, when it names the same stub, is handed out
// as it is instead of asking again.
thread_local bool t_remote_query = false;
} // namespace

std::uint32_t sComIpcProto::hand_out_proxy(sComProxy* proxy, const IID& iid, void** out) {
    // The caller's reference on the proxy.
    const sComInterfaceDesc* mine = scom_proxy_descriptor(proxy);
    const sComInterfaceDesc* wanted = nullptr;
    if (iid == IBase::iid || *mine->iid == iid || t_remote_query) {
        *out = scom_proxy_interface(proxy);
        return 0;
    }
    if (std::uint32_t rc = sComLookupType(&iid, &wanted)) {
        scom_proxy_interface(proxy)->release();
        return rc;
    }
    if (scom_derives_from(wanted, mine)) scom_proxy_upgrade(proxy, wanted);
    mine = scom_proxy_descriptor(proxy);
    if (*mine->iid == iid || scom_derives_from(mine, wanted)) {
        *out = scom_proxy_interface(proxy);
        return 0;
    }
    // A proxy made for an unrelated interface cannot speak this one: the
    // object is asked (a remote query), whose answer may be another stub.
    IBase* self = scom_proxy_interface(proxy);
    void* got = nullptr;
    t_remote_query = true;
    std::uint32_t rc = self->query_interface(iid, &got);
    t_remote_query = false;
    if (rc == 0 && got == static_cast<void*>(self)) {
        // The object answered with the stub this proxy speaks for already.
        static_cast<IBase*>(got)->release();
        rc = kSComNoInterface;
    }
    self->release();
    if (rc) return rc;
    *out = got;
    return 0;
}

std::uint32_t sComIpcProto::import_reference(const sComObjectRef& ref, const IID& iid, void** out,
                                             bool send_add_ref) {
    if (!out) return kSComNoObject;
    const sComInterfaceDesc* wanted = nullptr;
    sComProxy* proxy = nullptr;
    {
        SpinGuard g(lock_);
        auto it = proxies_.find(ref.stub_id);
        if (it != proxies_.end()) {
            proxy = it->second;
            scom_proxy_add_ref(proxy);
            // Only the exporter's own stamp is this process's count there.
            if (!send_add_ref) scom_proxy_set_cookie(proxy, ref.cookie);
        }
    }
    if (proxy) return hand_out_proxy(proxy, iid, out);
    if (std::uint32_t rc = sComLookupType(&iid, &wanted)) return rc;
    bool raced = false;
    {
        SpinGuard g(lock_);
        if (handle_ < 0) return kSComPeerGone;
        auto it = proxies_.find(ref.stub_id);
        if (it != proxies_.end()) {
            raced = true;
        } else {
            if (std::uint32_t rc = scom_proxy_create(this, ref, wanted, &proxy)) return rc;
            try {
                proxies_[ref.stub_id] = proxy;
            } catch (...) {
                scom_proxy_destroy_unused(proxy);
                return kSComNoMemory;
            }
            hold_nolock();
        }
    }
    if (raced) return import_reference(ref, iid, out, send_add_ref);
    if (send_add_ref) {
        if (std::uint32_t rc = scom_proxy_remote_add_ref(proxy)) {
            scom_proxy_interface(proxy)->release();
            return rc;
        }
    }
    *out = scom_proxy_interface(proxy);
    return 0;
}

} // namespace vesk
