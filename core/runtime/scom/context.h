#pragma once
// The sCom global context of the process: its tables, the request queues,
// the per-thread call states and the worker loop that waits on every
// endpoint. The connection layer implements ISComSocket (what the worker loop
// waits on), ISComProto (a connection to one peer process) and ISComRequest
// (a received request that may wait on a queue).
//
// Lock order: the global mutex (making connections, exporting stubs) before
// the context's spin lock, never after; a call state's spin lock guards only
// its queue. No spin lock is held while a request runs or a thread waits.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/runtime/os/threads.h"
#include "core/runtime/scom/scom.h"

namespace vesk {

class sComStream;
class sComThreadState;

// An endpoint the worker loop waits on (the listener, each connection).
class ISComSocket : public IBase {
public:
    static constexpr IID iid = make_guid("D955A34F-FA95-401B-9ADE-A4A3FCBB9511");
    // The readiness handle; 121 when closed.
    virtual std::uint32_t get_handle(int* handle) = 0;
    // The handle is readable: accept or receive. Non-zero closes the endpoint.
    virtual std::uint32_t on_input(bool queue_only) = 0;
    virtual std::uint32_t close() = 0;
    // Before every wait; may close an idle endpoint.
    virtual std::uint32_t idle_check() = 0;
    // The monotonic second from which idle_check closes the endpoint; 0 for
    // none. A wait ends by then.
    virtual std::int64_t idle_deadline() = 0;
    // True when other threads wait on this endpoint for their replies and
    // `self` is not one of them: they read it themselves, each woken by the
    // kernel for its own reply, and self leaves it to them.
    virtual bool left_to_waiters(const sComThreadState* self) = 0;

protected:
    ~ISComSocket() = default;
};

// A connection to one peer process.
class ISComProto : public IBase {
public:
    static constexpr IID iid = make_guid("4071285A-217D-49CE-9B9F-D7726DCE5131");
    // Flag 1: wait for the reply (the stream then holds it, positioned at the
    // result word); flag 2: execute no other request while waiting.
    virtual std::uint32_t send(sComStream* stream, std::uint32_t request_id, std::uint32_t flags) = 0;
    virtual std::uint32_t export_stub(IBase* object, const IID& iid, sComObjectRef* ref) = 0;
    virtual std::uint32_t import_reference(const sComObjectRef& ref, const IID& iid, void** out,
                                           bool send_add_ref) = 0;
    virtual std::uint32_t forget_proxy(const sComStubId& id) = 0;
    // Kind 1, size 4: the peer's process id; 124 other kind, 125 other size.
    virtual std::uint32_t query(std::uint32_t kind, void* out, std::uint32_t size) = 0;
    virtual std::uint32_t hold() = 0;
    virtual std::uint32_t unhold() = 0;
    virtual std::uint32_t hold_again() = 0;
    virtual std::uint32_t unhold_locked() = 0;
    // Decrements a proxy's count under the connection lock and forgets the
    // proxy at 0; the count after the decrement.
    virtual std::uint32_t release_proxy(std::uint32_t* counter, const sComStubId& id) = 0;

protected:
    ~ISComProto() = default;
};

// A received request that waits on a thread's queue or the global queue.
class ISComRequest : public IBase {
public:
    static constexpr IID iid = make_guid("5C1D0A7B-3E9F-4B62-A0D4-8E27F1C6B953");
    // Processes the request now (process_message with queue_only false).
    virtual std::uint32_t process() = 0;

protected:
    ~ISComRequest() = default;
};

// The sCom state of one thread; made at its first sCom use, counted so that
// a stub bound to the thread may keep it.
class sComThreadState final : public IBase, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    static constexpr std::uint32_t kListenThread = 1;

    // Guards `queue`.
    std::uint32_t lock = 0;
    std::deque<sComMember<ISComRequest>> queue;
    // Wakes the thread (ThQueueApc); closed with the state.
    vyx::ThHandle thread = nullptr;

    // The call being served (owner thread only).
    sComMember<ISComProto> connection;
    const sComMethodDesc* method = nullptr;
    std::uint32_t slot = 0;
    std::uint32_t flags = 0; // atomic use not needed: set by the owner thread
    // Counts the replies filed for this thread's calls, by whichever thread
    // read them, and the closes of connections it waits on. A wake-up alone can be lost to the thread itself: a request
    // it serves nested inside its wait may read the reply (no wake-up is
    // sent to oneself) or take the wake-up in its own wait. A waiter reads
    // the count before it looks for its reply and does not block once the
    // count has moved.
    std::atomic<std::uint32_t> replies_filed{0};
    // Handles of the connections this thread waits on for its replies,
    // innermost last (owner thread only): the listen thread waits on these
    // itself, not through the watch set, where they are off.
    std::vector<int> awaiting;
    // The thread's wake-up is in the context's watch set (the listen
    // thread's), so a wait on the set alone needs nothing else (owner
    // thread only).
    bool wake_watched = false;

    // Appends a request and wakes the thread.
    void enqueue(ISComRequest* request);
    // Wakes the thread's alertable wait.
    void wake() const;

private:
    ~sComThreadState() override;
};

// Holds a 32-bit spin lock for a scope.
class SpinGuard {
public:
    explicit SpinGuard(std::uint32_t& word) noexcept : word_(&word) { (void)vyx::ThSpinLock(word_); }
    ~SpinGuard() { vyx::ThSpinUnlock(word_); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

private:
    std::uint32_t* word_;
};

// Where a stub is found: the stub object (owned by the connection layer; it
// removes itself before it goes) and the object it serves.
struct sComStubRecord {
    IBase* stub = nullptr;
    IBase* object = nullptr;
};

// Makes a new connection to a process (set by the connection layer).
using sComConnectFn = std::uint32_t (*)(std::uint32_t pid, ISComProto** out);

class sComGlobalContext final : public IBase, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    static constexpr std::uint32_t kFlagThreadBoundStubs = 1;
    static constexpr std::uint32_t kFlagNoNesting = 2;
    // The listen thread only reads and hands every call to the threads
    // that serve (a server with a pool of them): a call that waits for a
    // card keeps no other connection unread.
    static constexpr std::uint32_t kFlagListenQueues = 4;

    // Guards every table below, the request id counter, the waiting-thread
    // set and the global queue.
    std::uint32_t lock = 0;
    std::vector<sComMember<ISComSocket>> sockets;
    // Serialises making connections and exporting stubs; taken before `lock`.
    std::recursive_mutex global_mutex;
    std::map<std::uint32_t, sComMember<ISComProto>> peers;
    std::map<Guid, const sComInterfaceDesc*, GuidLess> interfaces;
    std::map<sComStubId, sComStubRecord> stubs_by_id;
    std::map<IBase*, sComStubId> stubs_by_object;
    std::map<Guid, sComMember<IBase>, GuidLess> context_types;
    std::map<Guid, sComMarshalClass, GuidLess> marshal_classes;
    // The listener was started and not yet shut down (read by the listen
    // thread without the lock).
    std::atomic<bool> running{false};
    sComMember<ISComSocket> listener;
    // Started joinable, so that shutdown waits until the thread is gone
    // (its thread-local destructors included) and the library may go.
    pthread_t listen_thread{};
    bool listen_thread_started = false;
    sComMember<sComThreadState> listen_state;
    std::uint32_t next_request_id = 1;
    std::map<std::string, sComMember<IBase>> names;
    std::deque<sComMember<ISComRequest>> global_queue;
    std::vector<sComThreadState*> waiting;
    // The listen thread's watch set (vyx::IpcWatch), made with the context;
    // -1 when it could not be. Connections in it are turned off while a
    // thread waits on them for a reply, so their replies do not wake the
    // listen thread, and on again after, without waking it.
    int watch = -1;
    // Handles of the connections in the watch set, which the listen thread
    // waits on through it only.
    std::set<int> watched;
    bool tls_ready = false;
    std::uint32_t flags = 0;
    sComConnectFn connector = nullptr;

    // --- Internals for the connection layer; each takes `lock` itself.
    // 106 when the endpoint is registered already.
    [[nodiscard]] std::uint32_t add_socket(ISComSocket* socket);
    // 102 when absent.
    [[nodiscard]] std::uint32_t remove_socket(ISComSocket* socket);
    // 102 when there is none; else a counted reference.
    [[nodiscard]] std::uint32_t find_peer(std::uint32_t pid, ISComProto** out);
    void set_peer(std::uint32_t pid, ISComProto* connection);
    // Removes the entry only when it is `connection` (any entry for null).
    void remove_peer(std::uint32_t pid, ISComProto* connection);
    std::uint32_t take_request_id();
    // 106 when the id is taken.
    [[nodiscard]] std::uint32_t add_stub(const sComStubId& id, IBase* stub, IBase* object);
    void remove_stub(const sComStubId& id);
    // The stub by id / by object without a reference (the caller holds the
    // global mutex or otherwise knows the stub lives); 113 when none.
    [[nodiscard]] std::uint32_t find_stub(const sComStubId& id, sComStubRecord* out);
    [[nodiscard]] std::uint32_t find_stub_by_object(IBase* object, sComStubId* id);
    // The object served by a stub, queried for iid; 113 when no stub has the id.
    [[nodiscard]] std::uint32_t query_stub_object(const sComStubId& id, const IID& iid, void** out);
    // Appends to the global queue and wakes one waiting thread.
    void queue_request(ISComRequest* request);
    // Wakes the listen thread unless the caller is the listen thread.
    void wake_listen_thread();
    // Enters or removes a watched connection's handle.
    [[nodiscard]] bool add_watched(int handle);
    void remove_watched(int handle);
    // Copies of the registered call contexts, in table order.
    std::vector<std::pair<Guid, sComMember<IBase>>> context_snapshot();

private:
    ~sComGlobalContext() override;
};

// The context, or null before the first sComInitialize / sComAddInterface.
sComGlobalContext* scom_context() noexcept;
// Makes the context when missing; null only when memory runs out.
sComGlobalContext* scom_make_context();

// The calling thread's call state (made on first use; null without context
// or memory). Not counted: it lives until the thread ends.
sComThreadState* scom_thread_state();
// Records (or, with null, clears) the call the thread serves.
void scom_set_current_call(ISComProto* connection, const sComMethodDesc* method, std::uint32_t slot);

// One pass: serve queued requests, wait up to wait_ms on every endpoint, and
// let the ready ones take their input. 0, 118 (wait failed) or 119 (time-out).
// A thread waiting for a reply passes the value of its replies_filed it read
// before looking for the reply: the pass then returns 0 without waiting as
// soon as a reply was filed for the thread since.
[[nodiscard]] std::uint32_t sComWorkerLoop(sComGlobalContext* context, std::uint32_t wait_ms, bool queue_only,
                                           const std::uint32_t* replies_seen = nullptr);

// The connection with a process: the peer table's, else a new one from the
// connection layer; 110 when there is none.
[[nodiscard]] std::uint32_t sComIpcConnect(std::uint32_t pid, ISComProto** out);
// Whether a reference read from a message of `from` may be followed: a
// third process's object through `third`, or (third null) one of this
// process's. 0 or 113.
[[nodiscard]] std::uint32_t scom_check_handed_reference(ISComProto* from, const sComObjectRef& ref,
                                                        ISComProto* third);
void scom_set_connector(sComConnectFn fn);

// Puts a failure of sCom itself (the serving process gone, no connection, no
// such name) with a text naming `what` (a method or an object name) into the
// calling thread's error record, without a trace line (the failing step
// traces); hands the code back.
[[nodiscard]] std::uint32_t scom_report_failure(std::uint32_t code, const char* what) noexcept;

// Sets the running flag, registers the listener and, with start_thread,
// starts the listen thread (the worker loop with 10 s waits, ending after 6
// consecutive wait failures). 0 when already running; 106 / start failure.
[[nodiscard]] std::uint32_t scom_start_listening(ISComSocket* listener, bool start_thread);

} // namespace vesk
