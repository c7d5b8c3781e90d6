/*
 * Records what a PC/SC driver tells its card server and lets tests wait for it. The driver's
 * monitor thread calls into RecordingServer, which appends one line per event under its lock and
 * wakes the waiters; the test thread reads the same record and fetches devices by reader name.
 * FakePcscTest joins that server to a fake resource manager, whose own call log shows the other
 * side of the driver. A test first sets up readers and failures on the fake, then calls start, and
 * waits for events before it uses a device.
 */
#pragma once
// What the PC/SC driver tests share: a card server that records the events
// the driver (or a card: reader events with their code) sends and keeps the
// devices it was given, and the wait for them.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cardserver/pcsc/pcsc.h"
#include "core/runtime/base/errors.h"

namespace vesk::pcsc_test {

using namespace vesk::pcsc;

// Writes every driver event as "<method> <reader>".
class RecordingServer final : public ICardCardServerEx, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCardServerEx, ICardCardServer>(this, id, out);
    }
    std::uint32_t connect_manager(ICardCallback*) override { return 0; }
    std::uint32_t disconnect_manager(ICardCallback*) override { return 0; }
    std::uint32_t get_reader_count(std::uint16_t& count) override {
        std::lock_guard<std::mutex> g(lock_);
        count = static_cast<std::uint16_t>(devices_.size());
        return 0;
    }
    // Returns without touching the output arguments; a caller must not read them.
    std::uint32_t list_readers(IBase**, std::uint32_t&, char**) override { return 2; }
    std::uint32_t open_reader(const char*, std::uint32_t, ICardReader**) override { return E_NOT_SUPPORTED; }
    std::uint32_t open_reader_excl(const char*, ICardReader**) override { return E_NOT_SUPPORTED; }
    std::uint32_t open_reader_with_card(const char*, std::uint32_t, ICardReader**) override { return E_NOT_SUPPORTED; }
    std::uint32_t refresh_readers(std::uint32_t) override { return 0; }
    std::uint32_t stop_readers() override { return 0; }
    std::uint32_t start_readers() override { return 0; }
    std::uint32_t add_reader(const char* name, ICardReaderDevice* device) override {
        std::lock_guard<std::mutex> g(lock_);
        // A name added again replaces the device kept before, so device gives the latest one.
        devices_[name] = sComMember<ICardReaderDevice>(device);
        return note("add_reader", name);
    }
    std::uint32_t remove_reader(const char* name) override {
        std::lock_guard<std::mutex> g(lock_);
        // Only the device is forgotten; the events of the reader stay in the record.
        devices_.erase(name);
        return note("remove_reader", name);
    }
    std::uint32_t reader_event(const char* name, std::uint32_t code) override {
        std::lock_guard<std::mutex> g(lock_);
        // The code becomes part of the line: code 3 for reader R is recorded as "reader_event R
        // 3".
        return note("reader_event", (std::string(name) + " " + std::to_string(code)).c_str());
    }
    std::uint32_t card_in(const char* name) override {
        std::lock_guard<std::mutex> g(lock_);
        return note("card_in", name);
    }
    std::uint32_t card_out(const char* name) override {
        std::lock_guard<std::mutex> g(lock_);
        return note("card_out", name);
    }

    std::vector<std::string> events() {
        std::lock_guard<std::mutex> g(lock_);
        return events_;
    }
    int count(const std::string& event) {
        std::lock_guard<std::mutex> g(lock_);
        int n = 0;
        for (const auto& e : events_) n += e == event;
        return n;
    }
    // Waits (generously) until `event` has been seen `times` times.
    bool wait_for(const std::string& event, int times = 1, int seconds = 20) {
        std::unique_lock<std::mutex> g(lock_);
        // Counts over the whole record, so an event that came before the call is found too. To
        // wait for a repetition, ask for the total: 2 for a second card_in.
        return cv_.wait_for(g, std::chrono::seconds(seconds), [&] {
            int n = 0;
            for (const auto& e : events_) n += e == event;
            return n >= times;
        });
    }
    sComMember<ICardReaderDevice> device(const std::string& name) {
        std::lock_guard<std::mutex> g(lock_);
        auto it = devices_.find(name);
        // An unknown or removed reader gives an empty pointer, which the caller must check before
        // use.
        return it == devices_.end() ? sComMember<ICardReaderDevice>() : it->second;
    }
    void drop_devices() {
        std::lock_guard<std::mutex> g(lock_);
        devices_.clear();
    }

private:
    // Private, so that the object can end only through its reference count and not by delete or on
    // the stack.
    ~RecordingServer() override = default;
    // The caller must hold lock_. Locking here again would deadlock, as std::mutex is not
    // recursive.
    std::uint32_t note(const char* method, const char* name) {
        events_.push_back(std::string(method) + " " + name);
        cv_.notify_all();
        return 0;
    }
    // Guards events_ and devices_, which the driver's threads write while the test reads, and is
    // the mutex that cv_ waits with.
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    std::map<std::string, sComMember<ICardReaderDevice>> devices_;
};

// Polls a condition for up to `seconds` of real time.
template <class F>
bool eventually(F f, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look after the deadline, so that a condition that came true during the final sleep
    // still counts.
    return f();
}

} // namespace vesk::pcsc_test

#include "testing/cardsim/fake_winscard.h"
#include "testing/temp_root.h"

namespace vesk::pcsc_test {

using cardsim::Bytes;
using cardsim::FakeWinscard;
using cardsim::IsoModel;

inline Bytes bytes(const Buffer& b) { return Bytes(b.data, b.data + b.size); }

// A driver over a fake resource manager, with a recording server.
class FakePcscTest : public vesk::testing::RootedTest {
protected:
    // Creates no driver yet: a test can first add readers and set failures that the driver is to
    // meet as it starts.
    void SetUp() override {
        fake_ = std::make_shared<FakeWinscard>();
        server_.attach(new RecordingServer);
    }
    void TearDown() override {
        // The driver goes first, so that it no longer reports to the server while the devices are
        // dropped.
        driver_.reset();
        server_->drop_devices();
    }
    // stop_wait_ms limits how long the driver's end waits for its monitor thread. The assertion
    // below leaves only this function, so after a failure the test body goes on without a driver.
    void start(std::uint32_t stop_wait_ms = 30000) {
        PcscOptions o;
        o.winscard = fake_;
        o.stop_wait_ms = stop_wait_ms;
        ASSERT_EQ(PcscDriverCreate(server_.get(), driver_.put(), o), 0u);
    }
    sComMember<ICardReaderDevice> device(const std::string& name) { return server_->device(name); }
    // Matches the start of a line, for calls logged with further details. A reader whose name
    // begins with the same letters matches too.
    std::vector<std::string> calls_of(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& c : fake_->calls())
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }
    // Matches the whole line, so "end R" does not count calls logged with anything after the name.
    std::size_t count_calls(const std::string& line) {
        std::size_t n = 0;
        for (const auto& c : fake_->calls()) n += c == line;
        return n;
    }
    // The default answer to reset has T0 = 02: no interface bytes and the two historical bytes 14
    // 50.
    static std::shared_ptr<IsoModel> card(Bytes atr = {0x3B, 0x02, 0x14, 0x50}) {
        auto c = std::make_shared<IsoModel>();
        c->set_atr(std::move(atr));
        return c;
    }

    // Shared with the driver through its options, so the fake stays alive while a late monitor
    // thread still uses it, even if the test replaces its own pointer.
    std::shared_ptr<FakeWinscard> fake_;
    sComMember<RecordingServer> server_;
    sComMember<ICardReaderDriver> driver_;
};

} // namespace vesk::pcsc_test
