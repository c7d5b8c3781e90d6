/*
 * Each control call is recorded under one lock and then answered from queues kept per context and
 * function. A token whose sender has a joined peer goes into that peer's queue, and the peer
 * learns of it from an event added once the lock is free. Tests join two contexts before an
 * exchange starts, or queue answers by hand where there is no peer. They then read the same record
 * back, waiting on it where a connection works in its own time.
 */
#pragma once
// The driver's side of remote logon connections in one process (test code
// only): every control call is recorded by context and function; the
// context tokens one context sends (functions 2 and 13) wait for its peer's
// function 1 and reach the peer as RL_EVENT_CONTEXT; function 1 and 5
// answer from what the test queued. And a connection that only sends.
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "core/security/tdi/connection.h"
#include "core/security/tdi/device.h"
#include "core/security/tdi/event.h"
#include "core/security/tdi/rlp_connection.h"

namespace vesk::tdi::test {

using Bytes = std::vector<std::uint8_t>;

// Pieces of request data.
inline Bytes u32(std::uint32_t v) {
    // Lowest byte first on any host: 0x1F90 becomes 90 1F 00 00.
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}

inline Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The terminating zero is part of the data, so a text of two characters gives three bytes.
inline Bytes text(const std::string& s) { return Bytes(s.c_str(), s.c_str() + s.size() + 1); }

inline std::string hex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

inline sComMember<CEvent> make_event(std::uint32_t type, std::uint32_t context, std::uint16_t port = 0,
                                     std::uint32_t address = 0) {
    TdiEventRecord r;
    r.event = type;
    r.protocol = kProtoRlp;
    r.context = context;
    r.port = port;
    r.address = address;
    // adopt takes over the reference the new event starts with. Callers pass get() of a temporary,
    // whose reference ends with the statement, so whoever keeps the event longer needs a reference
    // of its own.
    return sComMember<CEvent>::adopt(new CEvent(r));
}

class RemoteDevice final : public ITdiDevice {
public:
    struct Call {
        std::uint32_t context, function;
        Bytes data;
    };

    // Nothing in this class writes to the descriptor, so it does not become readable; events reach
    // a connection through add_event instead.
    RemoteDevice() : fd_(::eventfd(0, EFD_CLOEXEC)) {}
    ~RemoteDevice() override { ::close(fd_); }
    int event_fd() const override { return fd_; }
    bool read_event(std::vector<std::uint8_t>&) override { return false; }
    std::uint32_t control(std::uint32_t function, std::span<const std::uint8_t> input, std::size_t out_size,
                          std::vector<std::uint8_t>& output) override {
        // Input shorter than the eight-byte head is answered with success but leaves no record, so
        // a wait for it would run out.
        if (input.size() < 8) return 0;
        std::uint32_t context = 0;
        std::memcpy(&context, input.data(), 4);
        // Only the first four bytes of the head are read, as the context; the record keeps what
        // follows the whole head.
        Bytes data(input.begin() + 8, input.end());
        ITConnection* peer = nullptr;
        std::uint32_t peer_context = 0;
        {
            std::lock_guard g(lock_);
            calls_.push_back({context, function, data});
            if (function == kFnRlpToken || function == kFnRlpRemoteRequest) {
                auto& q = inbox_[{context, function}];
                if (!q.empty()) {
                    // An empty queue leaves output as the caller passed it and still returns 0.
                    output = std::move(q.front());
                    q.pop_front();
                    // A longer answer is cut to the caller's size, and the rest is lost because
                    // the entry has already left the queue.
                    if (output.size() > out_size) output.resize(out_size);
                }
            } else if ((function == kFnRlpContinueToken || function == kFnRlpLastToken) && peers_.count(context)) {
                const std::uint32_t to = peers_[context];
                // Both sending functions land under the one function the peer fetches with, so the
                // peer cannot tell from the queue which was used.
                inbox_[{to, kFnRlpToken}].push_back(data);
                peer = connections_[to];
                peer_context = to;
            }
        }
        changed_.notify_all();
        // Called without lock_, which is not recursive: a peer that fetched its token from inside
        // add_event would otherwise block on it. The token is queued by now, so the fetch finds
        // it.
        if (peer) peer->add_event(make_event(kEvContext, peer_context).get());
        return 0;
    }

    // The test's side.
    void join(std::uint32_t a, ITConnection* ca, std::uint32_t b, ITConnection* cb) {
        std::lock_guard g(lock_);
        peers_[a] = b;
        peers_[b] = a;
        connections_[a] = ca;
        connections_[b] = cb;
    }
    void queue(std::uint32_t context, std::uint32_t function, Bytes bytes) {
        std::lock_guard g(lock_);
        inbox_[{context, function}].push_back(std::move(bytes));
    }
    std::vector<Call> calls(std::uint32_t context) const {
        std::lock_guard g(lock_);
        std::vector<Call> out;
        // Returns copies in call order, so the caller can go through them while connections add
        // more.
        for (const Call& c : calls_)
            if (c.context == context) out.push_back(c);
        return out;
    }
    std::vector<Bytes> sent(std::uint32_t context, std::uint32_t function) const {
        std::vector<Bytes> out;
        for (const Call& c : calls(context))
            if (c.function == function) out.push_back(c.data);
        return out;
    }
    // Waits until the context made `count` calls of the function.
    bool wait_for(std::uint32_t context, std::uint32_t function, std::size_t count = 1, int ms = 120000) const {
        std::unique_lock g(lock_);
        // Counts from the start of the record, which is not cleared, so calls made before the wait
        // count too. A second call of a function needs count 2.
        return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] {
            std::size_t n = 0;
            for (const Call& c : calls_)
                if (c.context == context && c.function == function) ++n;
            return n >= count;
        });
    }

private:
    const int fd_;
    mutable std::mutex lock_; // guards everything below
    mutable std::condition_variable changed_;
    std::vector<Call> calls_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::deque<Bytes>> inbox_;
    std::map<std::uint32_t, std::uint32_t> peers_;
    // Not owned: a joined connection must outlive the sends of its peer.
    std::map<std::uint32_t, ITConnection*> connections_;
};

// A connection that only carries what is sent through it.
class SinkConnection final : public TConnection {
public:
    explicit SinkConnection(const ConnectionArgs& a) : TConnection(a) {}
    std::uint32_t on_cred_callback(ISecCredentials*, std::uint32_t) override { return 0; }
    void card_in_notify(const std::string&) override {}
    void card_out_notify() override {}
    void process_event(IEvent*) override {}

private:
    // Private, so an instance can only go by releasing its last reference, not by a plain delete
    // or by leaving a scope.
    ~SinkConnection() override = default;
};

// An outgoing remote logon connection of the device that only sends.
inline sComMember<SinkConnection> make_sink(ITdiDevice* device, std::uint32_t context) {
    ConnectionArgs a;
    a.device = device;
    a.protocol = kProtoRlp;
    a.context = context;
    a.outgoing = 1;
    return sComMember<SinkConnection>::adopt(new SinkConnection(a));
}

// Opens a RemoteDevice through the device layer; *out is the test's view.
inline ITdiDevice* open_remote_device(RemoteDevice** out) {
    tdi_set_device_opener([out](const char*) {
        auto d = std::make_unique<RemoteDevice>();
        *out = d.get();
        // Ownership moves to the device layer here, so the test's pointer is taken before and must
        // not be deleted.
        return d;
    });
    ITdiDevice* handle = TdiDeviceOpen("QOTDI0\\Remote");
    tdi_set_device_opener(nullptr);
    return handle;
}

} // namespace vesk::tdi::test
