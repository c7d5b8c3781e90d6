#pragma once
// The connection layer of sCom: the listening endpoint of the process, one
// sComIpcProto per connected peer process and the received messages.
//
// Framing (every word big-endian, written by the marshal stream):
//   request  {1, id, stub id (8 bytes), slot, parameters, context records}
//   reply    {2, id, result, [out parameters when 0], [context records]}
//   ACK      {5, id}
//   segments {10|12 more follow, 11|13 last, id} + the next 65 528 bytes
// Messages above 65 536 bytes are cut into segments; the receiver rebuilds
// them up to kSComMaxMessage bytes and closes a connection that sends more.
// The first segment decides: a request for an object the peer may not call,
// or a reply nobody waits for, is answered or dropped without keeping the
// rest, and what all connections of one peer user keep is bounded.
//
// Who is on the other side comes from the kernel (peer pid and uid from the
// transport), never from the messages.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "core/runtime/ipc/ipc.h"
#include "core/runtime/scom/context.h"
#include "core/runtime/scom/stream.h"

namespace vesk {

class sComStub;
struct sComProxy;
class sComIpcProto;

inline constexpr std::uint32_t kSComMsgRequest = 1;
inline constexpr std::uint32_t kSComMsgReply = 2;
inline constexpr std::uint32_t kSComMsgContext = 3;
inline constexpr std::uint32_t kSComMsgAck = 5;
inline constexpr std::uint32_t kSComMsgRequestMore = 10;
inline constexpr std::uint32_t kSComMsgRequestLast = 11;
inline constexpr std::uint32_t kSComMsgReplyMore = 12;
inline constexpr std::uint32_t kSComMsgReplyLast = 13;

inline constexpr std::uint64_t kSComSegmentSize = 65536;
inline constexpr std::uint64_t kSComSegmentPayload = kSComSegmentSize - 8;
// Largest message a peer may make us rebuild from segments.
inline constexpr std::uint64_t kSComMaxMessage = 64ull << 20;
// Bytes held for messages being rebuilt, and for rebuilt ones until their
// call has ended (queued or served), for all connections of one peer user
// (root and our own user are not counted).
inline constexpr std::uint64_t kSComMaxRebuildPerUser = 64ull << 20;
// A message being rebuilt must be whole this long after its first segment.
inline constexpr std::int64_t kSComRebuildSeconds = 30;
// Room a message being rebuilt starts with.
inline constexpr std::uint64_t kSComRebuildReserve = 2ull << 20;
inline constexpr std::int64_t kSComIdleSeconds = 5;
inline constexpr std::uint32_t kSComWaitSliceMs = 10000;

// One received message (whole or rebuilt from segments).
class sComIpcMessage final : public ISComRequest, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;
    std::uint32_t process() override;

    // Over a transport message (read in place) or over rebuilt bytes (whose
    // buffer the message takes).
    [[nodiscard]] static std::uint32_t create(sComIpcProto* conn, int handle, vyx::IpcMsg* msg,
                                              sComIpcMessage** out);
    [[nodiscard]] static std::uint32_t create_rebuilt(sComIpcProto* conn, sComStream* bytes, sComIpcMessage** out);

    sComIpcProto* conn() const noexcept { return conn_; }
    sComStream* stream() const noexcept { return stream_.get(); }
    // Takes over what its rebuilding was charged to the sender's user; it
    // goes back when the message is destroyed, after its call.
    void keep_charge(std::uint32_t uid, std::uint64_t bytes);
    std::uint32_t kind = 0;
    std::uint32_t id = 0;

private:
    sComIpcMessage() = default;
    ~sComIpcMessage() override;
    sComIpcProto* conn_ = nullptr; // counted
    int handle_ = -1;
    vyx::IpcMsg* msg_ = nullptr;
    sComMember<sComStream> stream_;
    std::uint32_t charge_uid_ = 0; // root: nothing charged
    std::uint64_t charged_ = 0;
};

// The listening endpoint "SCOM-<pid>".
class sComIpcListen final : public ISComSocket, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;
    std::uint32_t get_handle(int* handle) override;
    std::uint32_t on_input(bool queue_only) override;
    std::uint32_t close() override;
    std::uint32_t idle_check() override { return 0; }
    std::int64_t idle_deadline() override { return 0; }
    bool left_to_waiters(const sComThreadState*) override { return false; }

    [[nodiscard]] static std::uint32_t open(sComIpcListen** out);
    // Enters the listener into the listen thread's watch set.
    void start_watch();

private:
    sComIpcListen() = default;
    ~sComIpcListen() override;
    // Guards handle_ and watched_.
    std::uint32_t lock_ = 0;
    int handle_ = -1;
    bool watched_ = false;
    sComMember<IBase> context_;
};

struct sComExportEntry {
    sComMember<IBase> stub; // an sComStub
    std::uint32_t count = 0;
};

class sComIpcProto final : public ISComProto, public ISComSocket, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    // ISComProto
    std::uint32_t send(sComStream* stream, std::uint32_t request_id, std::uint32_t flags) override;
    std::uint32_t export_stub(IBase* object, const IID& iid, sComObjectRef* ref) override;
    std::uint32_t import_reference(const sComObjectRef& ref, const IID& iid, void** out,
                                   bool send_add_ref) override;
    std::uint32_t forget_proxy(const sComStubId& id) override;
    std::uint32_t query(std::uint32_t kind, void* out, std::uint32_t size) override;
    std::uint32_t hold() override;
    std::uint32_t unhold() override;
    std::uint32_t hold_again() override { return hold(); }
    std::uint32_t unhold_locked() override { return unhold(); }
    std::uint32_t release_proxy(std::uint32_t* counter, const sComStubId& id) override;

    // ISComSocket
    std::uint32_t get_handle(int* handle) override;
    std::uint32_t on_input(bool queue_only) override;
    std::uint32_t close() override;
    std::uint32_t idle_check() override;
    std::int64_t idle_deadline() override;
    bool left_to_waiters(const sComThreadState* self) override;

    [[nodiscard]] static std::uint32_t create(int handle, std::uint32_t pid, sComIpcProto** out);

    std::uint32_t process_message(sComIpcMessage* msg, bool queue_only);
    // {2, id, code}, written whole.
    [[nodiscard]] std::uint32_t send_error_reply(sComStream* stream, std::uint32_t request_id, std::uint32_t code);
    // Keeps the references until the peer acknowledges request_id.
    [[nodiscard]] std::uint32_t add_wait_ack(std::uint32_t request_id, sComObjectList&& refs);
    // Writes the stream's message (with the blobs it lent), in segments of
    // more/last kinds when it is long. 0, 107 or 111.
    [[nodiscard]] std::uint32_t write_message(const sComStream* stream, std::uint32_t kind_more,
                                              std::uint32_t kind_last, std::uint32_t id);

    // Export-table operations of the stub layer (remote add_ref / release).
    // add: false when the peer has an entry already.
    bool add_export_from_peer(IBase* stub, const sComStubId& id, std::uint32_t cookie);
    // 0 removed, 1 no entry, 2 stale cookie (*count = the entry's).
    int remove_export(const sComStubId& id, std::uint32_t cookie, std::uint32_t* count, sComMember<IBase>* kept);
    std::size_t export_count();

    // Hands out an existing proxy (one reference of the caller's) as iid:
    // itself, upgraded when iid derives from its interface, or what the
    // object answers to a remote query.
    [[nodiscard]] std::uint32_t hand_out_proxy(sComProxy* proxy, const IID& iid, void** out);

    // Enters the connection into the listen thread's watch set, once it is
    // one of the context's endpoints.
    void start_watch();

    std::uint32_t peer_pid() const noexcept { return pid_; }
    std::uint32_t peer_uid() const noexcept { return uid_; }
    bool closed();

private:
    sComIpcProto() = default;
    ~sComIpcProto() override;
    void hold_nolock() noexcept;
    // True when the count reached 0 (the idle deadline is set): the caller
    // then wakes the listen thread after unlocking, so that its wait ends
    // by the deadline.
    [[nodiscard]] bool unhold_nolock() noexcept;

    // Guards every field below except write_mutex_ and recv_mutex_.
    std::uint32_t lock_ = 0;
    std::map<sComStubId, sComProxy*> proxies_; // not counted
    std::map<sComStubId, sComExportEntry> exports_;
    std::map<std::uint32_t, sComObjectList> wait_ack_;
    int handle_ = -1;
    std::uint32_t pid_ = 0;
    std::uint32_t uid_ = 0xFFFFFFFFu;
    // The peer process's start time, from the kernel's pid at the connection.
    std::uint64_t start_time_ = 0;
    // The calls waiting for their replies: who waits, and the reply once it
    // is filed. One entry is kept as spare_ when a call ends, so that a call
    // after it allocates none.
    struct PendingCall {
        sComMember<sComThreadState> waiter;
        sComMember<sComIpcMessage> reply;
    };
    std::map<std::uint32_t, PendingCall> pending_;
    std::map<std::uint32_t, PendingCall>::node_type spare_;
    // Looking for a call's reply for a moment before the worker loop sleeps
    // for it; a reply that came meanwhile is filed in pending_. Calls whose
    // replies took longer skip the look for a while (reply_look_skip_ calls,
    // after reply_look_backoff_ misses in a row); reply_look_due says
    // whether this call looks.
    bool reply_look_due();
    void look_for_reply(std::uint32_t id, bool queue_only, const sComThreadState* st);
    std::atomic<std::uint32_t> reply_look_skip_{0};
    std::atomic<std::uint32_t> reply_look_backoff_{0};
    // Written under lock_; read without it where none is set, which is most
    // passes of the worker loop.
    std::atomic<std::int64_t> deadline_{0};
    std::uint32_t holds_ = 0;
    // In the watch set, and on in it: on while no thread waits for a reply.
    bool watched_ = false;
    bool watch_on_ = false;
    // Turns the watch on or off as pending_ says; under lock_.
    void update_watch_locked();
    // A segmented message being rebuilt: its kind, id and bytes so far
    // (guarded by recv_mutex_). A skipped one keeps no bytes.
    bool partial_ = false;
    bool skipping_ = false;
    std::uint32_t partial_kind_ = 0, partial_id_ = 0;
    sComMember<sComStream> partial_bytes_;
    std::uint64_t charged_ = 0; // of the peer user's rebuild bytes
    // When the message being rebuilt must be whole (0: none is), written
    // under lock_ (as deadline_).
    std::atomic<std::int64_t> rebuild_deadline_{0};
    // Neither deadline is set: the look that spares the lock.
    bool no_deadline() const noexcept {
        return !rebuild_deadline_.load(std::memory_order_acquire) && !deadline_.load(std::memory_order_acquire);
    }
    // The stub a request names (its next 8 bytes), when the peer may call
    // it; 113 (traced) when there is none or the peer may not.
    [[nodiscard]] std::uint32_t callable_stub(sComStream* s, sComMember<sComStub>* out);
    // Ends the rebuild and gives its bytes back; under recv_mutex_.
    void drop_partial();
    // Segments of a message, under recv_mutex_: 0 and *whole set when the
    // last one came; *refuse/*refuse_code name a request to answer with an
    // error after the lock.
    [[nodiscard]] std::uint32_t on_segment(sComIpcMessage* msg, sComMember<sComIpcMessage>* whole,
                                           std::uint32_t* refuse, std::uint32_t* refuse_code);
    // Adds a segment's bytes to the message being rebuilt (from null: they
    // were received in place behind its end); as on_segment.
    [[nodiscard]] std::uint32_t add_segment_bytes(const std::uint8_t* from, std::uint64_t add, bool last,
                                                  bool request, sComMember<sComIpcMessage>* whole,
                                                  std::uint32_t* refuse, std::uint32_t* refuse_code);
    sComMember<IBase> context_;

    // Keeps the pieces of one message together on the wire. Held across
    // IpcWrite, which waits for room in the section (the peer's reader), never
    // for a lock of this process.
    std::mutex write_mutex_;
    // Keeps receiving and the rebuilding of segments in arrival order.
    std::mutex recv_mutex_;
};

// Seconds of the monotonic clock.
std::int64_t scom_now_seconds() noexcept;
// The 8-byte stub id as "xx:xx:...", into out (at least 24 bytes).
const char* scom_stub_id_text(const sComStubId& id, char* out) noexcept;
// Opens the listener and starts listening (sComListen).
[[nodiscard]] std::uint32_t scom_listen(bool start_thread);

} // namespace vesk
