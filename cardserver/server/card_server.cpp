// CardServer: the event queue and its dispatcher over the in-process server's
// readers and proxies.
#include "cardserver/server/card_server.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cardserver/pkcs15/pkcs15_card.h"
#include "cardserver/server/card_detect.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/config_object.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

// Runs the in-process card server behind an event queue and delivers queued events to the
// connected sinks from a single thread. Reader and card calls go to the inner server; what it
// reports comes back through Relay into the queue, where events raised here join it. dispatch_loop
// copies the front event and the sink list and calls the sinks one by one through call_sink, which
// bounds each wait and lets a late call end alone. lock_ guards queue, sink list and current call,
// and is free while a sink runs. init must fill the settings and tables before the dispatcher
// starts.
std::uint32_t sink_timeout_ms() {
    try {
        vyx::config_object key;
        key.open("Qorvel\\Vesk\\CardServer", 0);
        if (key.has_attribute("SinkTimeout")) {
            std::uint32_t v = key.get_attribute("SinkTimeout")->get_dword();
            // A stored 0 counts as unset, since a zero wait would give up on a sink before it had
            // a chance to answer.
            if (v) return v;
        }
    } catch (const std::exception&) {
        // No key or an unreadable value: the default.
    }
    return kDefaultSinkTimeoutMs;
}

// One queue record. It owns its name, so the caller's string may go once queue returns. value
// carries the code of a reader event and is 0 for the other kinds.
struct Event {
    std::uint32_t kind;
    std::string name;
    std::uint32_t value;
};

// One sink call on a thread of its own, so that the dispatcher can stop
// waiting for it.
struct SinkCall {
    // Guards done and rc. The dispatcher and the sink's thread share the record through a
    // shared_ptr, so whichever lets go last frees it.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::uint32_t rc = 0;
};

class CardServer;

// The inner server's only sink: turns its events into queue records.
class Relay final : public ICardCallback, public sComBase {
public:
    explicit Relay(CardServer* server) : server_(server) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCallback>(this, id, out);
    }
    std::uint32_t reader_in(const char* r) override { return forward(kEventReaderIn, r, 0); }
    std::uint32_t reader_out(const char* r) override { return forward(kEventReaderOut, r, 0); }
    std::uint32_t reader_event(const char* r, std::uint32_t code) override {
        return forward(kEventReaderEvent, r, code);
    }
    std::uint32_t card_in(const char* r) override { return forward(kEventCardIn, r, 0); }
    std::uint32_t card_out(const char* r) override { return forward(kEventCardOut, r, 0); }
    // Cuts the link when the server goes. forward holds the same mutex while it queues, so this
    // returns only after a running forward has finished; later events find a null server_ and are
    // dropped with result 0.
    void forget() {
        std::lock_guard g(m_);
        server_ = nullptr;
    }

private:
    ~Relay() override = default;
    std::uint32_t forward(std::uint32_t kind, const char* name, std::uint32_t code);
    std::mutex m_;
    // A plain pointer: the server holds this relay, and a counted pointer back would keep both
    // alive for ever.
    CardServer* server_;
};

class CardServer final : public ICardCardServerEx, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCardServerEx, ICardCardServer>(this, id, out);
    }

    // Called once by create_card_server, before the object is handed out. A failure returns at
    // once and leaves the rest to the destructor, which allows for a missing thread, relay or
    // inner server.
    std::uint32_t init(std::span<const ReaderDriverFactory> drivers) {
        // Read only here, so a changed setting takes effect with the next server object.
        timeout_ms_ = sink_timeout_ms();
        // Cards with a PKCS#15 application open with the PKCS#15 profile.
        set_pkcs15_profile_maker(&CreatePkcs15Profile);
        devices_ = make_card_device_list(card_device_table());
        profiles_ = make_card_profile_list(card_profile_table());
        if (auto rc = VeskCreateLocalCardServer(inner_.put())) return rc;
        relay_.attach(new (std::nothrow) Relay(this));
        if (!relay_) return VeskReportError(E_NO_MEMORY, "CardServer");
        // These options lead back to this object through context, which is why the destructor has
        // to replace them with empty ones.
        LocalServerOptions o;
        o.outer = this;
        o.open_card = &CardServer::open_by_detection;
        o.context = this;
        o.soft_readers = false;
        if (auto rc = local_card_server_configure(inner_.get(), o)) return rc;
        // Started before the inner server, so that events raised by the drivers during the start
        // already have a consumer.
        dispatcher_ = std::thread([this] { dispatch_loop(); });
        return local_card_server_start(inner_.get(), relay_.get(), drivers);
    }

    // Sinks are told apart by pointer. Connecting one twice leaves a single entry and still
    // returns 0, so an event reaches it once and one disconnect removes it.
    std::uint32_t connect_manager(ICardCallback* sink) override {
        if (!sink) return VeskReportError(E_INVALID_PARAMETER, "%s", "");
        {
            std::lock_guard g(lock_);
            if (std::find_if(sinks_.begin(), sinks_.end(), [&](const auto& s) { return s.get() == sink; }) ==
                sinks_.end()) {
                try {
                    sinks_.emplace_back(sink);
                } catch (...) {
                    return VeskReportError(E_NO_MEMORY, "connect_manager");
                }
            }
        }
        VESK_TRACE(TRC_LOGIC, "VESK: A new card callback has been connected to the system.\n");
        return 0;
    }
    // Returns 0 for a sink that is not in the list too, as happens when the dispatcher has already
    // dropped it after a failed call.
    std::uint32_t disconnect_manager(ICardCallback* sink) override {
        if (!sink) return VeskReportError(E_INVALID_PARAMETER, "%s", "");
        if (remove_sink(sink)) VESK_TRACE(TRC_LOGIC, "VESK: A callback has been disconnected from the system.\n");
        return 0;
    }
    std::uint32_t get_reader_count(std::uint16_t& count) override { return inner_->get_reader_count(count); }
    std::uint32_t list_readers(IBase** iterator, std::uint32_t& type, char** name) override {
        return inner_->list_readers(iterator, type, name);
    }
    // The quiet flag is not used here: an unknown name always refreshes.
    std::uint32_t open_reader(const char* name, std::uint32_t, ICardReader** out) override {
        return inner_->open_reader(name, 0, out);
    }
    std::uint32_t open_reader_excl(const char* name, ICardReader** out) override {
        return inner_->open_reader_excl(name, out);
    }
    std::uint32_t open_reader_with_card(const char* number, std::uint32_t, ICardReader** out) override {
        return inner_->open_reader_with_card(number, 0, out);
    }
    // The inner server's result is discarded; the caller learns only whether the event could be
    // queued. The empty name says that no single reader is meant.
    std::uint32_t refresh_readers(std::uint32_t flags) override {
        (void)inner_->refresh_readers(flags);
        VESK_TRACE(TRC_VERBOSE, "CARDSERVER:: Forward refresh_readers to all local cardservers!\n");
        return queue(kEventReaderEvent, "", kReaderEventRefresh);
    }
    std::uint32_t stop_readers() override { return inner_->stop_readers(); }
    std::uint32_t start_readers() override { return inner_->start_readers(); }

    std::uint32_t add_reader(const char* name, ICardReaderDevice* device) override {
        return inner_->add_reader(name, device);
    }
    std::uint32_t remove_reader(const char* name) override { return inner_->remove_reader(name); }
    // Passed on only: code 5 does not refresh this server.
    std::uint32_t reader_event(const char* name, std::uint32_t code) override {
        if (!name || !*name) return VeskReportError(E_INVALID_PARAMETER, "Reader name is invalid");
        return queue(kEventReaderEvent, name, code);
    }
    // Unlike reader_event, this takes a null name as an empty one and queues it.
    std::uint32_t card_in(const char* name) override { return queue(kEventCardIn, name ? name : "", 0); }
    // The inner server drops the reader's card, then its relay queues the event.
    std::uint32_t card_out(const char* name) override { return inner_->card_out(name); }

    // Appends and returns without waiting for delivery, so a sink may queue further events from
    // inside its own call. The dispatcher is woken after lock_ is released, so it does not wake
    // just to block on it.
    std::uint32_t queue(std::uint32_t kind, const char* name, std::uint32_t value) {
        {
            std::lock_guard g(lock_);
            try {
                queue_.push_back({kind, name ? name : "", value});
            } catch (...) {
                return VeskReportError(E_NO_MEMORY, "queue");
            }
        }
        wake_.notify_one();
        return 0;
    }

private:
    // The order matters: first the dispatcher is stopped and joined, while all it uses still
    // exists; then the relay is cut off; last the inner server's options are cleared, so that
    // open_by_detection is not reached with a dead context.
    ~CardServer() override {
        {
            std::lock_guard g(lock_);
            stopping_ = true;
            // call_sink tests stopping_ under the call's mutex. Taking that mutex here means it
            // either sees the flag or is already waiting and gets the wake-up; without it the join
            // could last for the whole time-out.
            if (call_) {
                std::lock_guard c(call_->m);
                call_->cv.notify_all();
            }
        }
        wake_.notify_all();
        if (dispatcher_.joinable()) dispatcher_.join();
        if (relay_) relay_->forget();
        if (inner_) (void)local_card_server_configure(inner_.get(), LocalServerOptions{});
    }

    // The inner server passes back the context set in init. detect_card yields a profile, which is
    // then asked for ICardCard; out receives that reference, and the local one ends with profile.
    static std::uint32_t open_by_detection(void* context, ICardReaderDevice* device, ICardCard** out) {
        auto* self = static_cast<CardServer*>(context);
        sComMember<ICardCardProfile> profile;
        if (auto rc = detect_card(self->devices_, self->profiles_, device, self, profile.put())) return rc;
        VESK_TRACE(TRC_LOGIC, "VESK: We create a new cardproxy object for a new cardprofile object.\n");
        return profile->query_interface(ICardCard::iid, reinterpret_cast<void**>(out));
    }

    bool remove_sink(ICardCallback* sink) {
        // Declared before the guard and so destroyed after it: if this was the last reference, the
        // sink's destructor runs with lock_ free and can call the server without a deadlock.
        sComMember<ICardCallback> removed;
        std::lock_guard g(lock_);
        auto it = std::find_if(sinks_.begin(), sinks_.end(), [&](const auto& s) { return s.get() == sink; });
        if (it == sinks_.end()) return false;
        removed = std::move(*it);
        sinks_.erase(it);
        return true;
    }

    // The sink's answer, or 1460 when it did not answer in time (or the
    // server is going).
    std::uint32_t call_sink(const sComMember<ICardCallback>& sink, const Event& e) {
        // Shared with the thread below, so a sink that answers after the time-out still writes to
        // live memory.
        auto call = std::make_shared<SinkCall>();
        {
            std::lock_guard g(lock_);
            // Testing the flag and publishing call_ under one lock leaves the destructor two
            // cases: it finds this call and wakes it, or it came first and no thread is started.
            // dispatch_loop tests stopping_ before the result, so this code is not taken for a
            // sink's failure.
            if (stopping_) return E_INTERNAL;
            call_ = call;
        }
        try {
            // Sink and event are copied as well, because a late call can outlast the list entry,
            // the dispatcher's event and even the server. For the same reason the lambda must not
            // capture this.
            std::thread([call, sink, e] {
                std::uint32_t rc;
                switch (e.kind) {
                case kEventCardIn: rc = sink->card_in(e.name.c_str()); break;
                case kEventCardOut: rc = sink->card_out(e.name.c_str()); break;
                case kEventReaderIn: rc = sink->reader_in(e.name.c_str()); break;
                case kEventReaderOut: rc = sink->reader_out(e.name.c_str()); break;
                default: rc = sink->reader_event(e.name.c_str(), e.value); break;
                }
                // Locked only after the sink has answered. Held during the call, the mutex would
                // keep wait_for from returning at the time-out.
                std::lock_guard g(call->m);
                call->rc = rc;
                call->done = true;
                call->cv.notify_all();
            }).detach();
        } catch (...) {
            return E_NO_MEMORY;
        }
        std::unique_lock c(call->m);
        // The predicate accepts an answer that came before the wait began and ignores spurious
        // wake-ups. With 5000 ms, a sink that answers after 200 ms gives its own result; one that
        // needs 6000 ms has been given up by then.
        bool answered = call->cv.wait_for(c, std::chrono::milliseconds(timeout_ms_),
                                          [&] { return call->done || stopping_.load(); });
        if (answered && call->done) return call->rc;
        VESK_TRACE(TRC_ERROR, "VESK: A sink did not answer the %s event within %u ms\n", card_event_name(e.kind),
                   timeout_ms_);
        return E_TIMEOUT_SINK;
    }

    // Each pass delivers one event to the sinks in turn, so a slow sink holds up those behind it.
    // Three silent sinks at 5000 ms make a pass of about 15 seconds, after which all three are
    // disconnected.
    void dispatch_loop() {
        for (;;) {
            Event e;
            std::vector<sComMember<ICardCallback>> sinks;
            {
                std::unique_lock g(lock_);
                wake_.wait(g, [&] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                // Copied, not popped: the event stays at the front until the pass ends. The later
                // pop hits the same event because queue only appends and no other thread removes.
                e = queue_.front();
                // A snapshot, so sinks can connect and disconnect during the calls. One that
                // connects now starts with the next event, and one that disconnects now may still
                // get this one. With no sinks the event is dropped undelivered.
                sinks = sinks_;
            }
            const char* method = card_event_name(e.kind);
            for (const auto& s : sinks) {
                VESK_TRACE(TRC_VERBOSE, "CARDSERVER:: %s Event from %s is transmitted to all LocalCardServers!\n",
                           method, e.name.c_str());
                std::uint32_t rc = call_sink(s, e);
                if (stopping_) return;
                // Any non-zero answer costs the sink its place, not only a time-out. It gets no
                // later events unless it connects again.
                if (rc) {
                    VESK_TRACE(TRC_ERROR, "VESK: Got error %d for event %s\n", int(rc), method);
                    (void)remove_sink(s.get());
                } else {
                    VESK_TRACE(TRC_LOGIC,
                               "VESK: A %s event from the reader device %s has been forwarded to cardmanager(s)\n",
                               method, e.name.c_str());
                }
            }
            std::lock_guard g(lock_);
            if (!queue_.empty()) queue_.pop_front();
        }
    }

    static constexpr std::uint32_t E_TIMEOUT_SINK = E_REMOTE_ERROR;

    // Where both are needed, lock_ comes before a call's mutex, as in the destructor. call_sink
    // releases lock_ before it takes the other.
    std::mutex lock_;
    std::condition_variable wake_; // wakes the one dispatcher
    std::deque<Event> queue_;
    std::vector<sComMember<ICardCallback>> sinks_;
    std::shared_ptr<SinkCall> call_; // the sink call the dispatcher waits for
    // Atomic because call_sink reads it under the call's mutex and dispatch_loop partly with no
    // lock. It changes once, to true.
    std::atomic<bool> stopping_{false};
    std::uint32_t timeout_ms_ = kDefaultSinkTimeoutMs;
    std::thread dispatcher_;
    // Both lists are filled in init and not changed later, so open_by_detection reads them without
    // a lock.
    std::vector<CardDeviceEntry> devices_;
    std::vector<CardProfileEntry> profiles_;
    sComMember<ICardCardServerEx> inner_;
    sComMember<Relay> relay_;
};

// Defined here because it needs the complete CardServer. The locks nest as m_, then the server's
// lock_ inside queue.
std::uint32_t Relay::forward(std::uint32_t kind, const char* name, std::uint32_t code) {
    std::lock_guard g(m_);
    if (!server_) return 0;
    return server_->queue(kind, name, code);
}

} // namespace

// On failure *out stays null, and the local reference releases the partly built server, which also
// ends its thread.
std::uint32_t create_card_server(std::span<const ReaderDriverFactory> drivers, ICardCardServerEx** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "create_card_server: no out parameter");
    *out = nullptr;
    sComMember<CardServer> server;
    server.attach(new (std::nothrow) CardServer);
    if (!server) return VeskReportError(E_NO_MEMORY, "create_card_server");
    if (auto rc = server->init(drivers)) return rc;
    *out = server.detach();
    return 0;
}

} // namespace vesk
