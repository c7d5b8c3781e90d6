#pragma once
// What the logon provider tests share: a clock whose passes and seconds the
// test hands out, a logon manager that records its calls and whether the
// provider lock was held at each, and a card server whose readers the test
// lists.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cert/x509cert/attr_value.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/security/logon/logon2.h"
#include "testing/temp_root.h"

namespace vesk::logon_test {

// Time moves only when the test says so; each pause of the background
// thread waits until the test lets one more pass run.
class FakeClock final : public LogonClock {
public:
    std::int64_t now() override {
        std::lock_guard g(lock_);
        return now_;
    }
    void pause(std::uint32_t) override {
        std::unique_lock g(lock_);
        ++parked_;
        cv_.notify_all();
        cv_.wait(g, [this] { return woken_ || permitted_ > released_; });
        if (!woken_) ++released_;
    }
    void wake() override {
        std::lock_guard g(lock_);
        woken_ = true;
        cv_.notify_all();
    }

    // The waits of operations pass at once; the test reads their sum.
    void sleep(std::uint32_t ms) override {
        std::lock_guard g(lock_);
        slept_ms_ += ms;
        ++sleeps_;
    }
    std::uint64_t slept_ms() {
        std::lock_guard g(lock_);
        return slept_ms_;
    }
    int sleeps() {
        std::lock_guard g(lock_);
        return sleeps_;
    }

    void advance(std::int64_t seconds) {
        std::lock_guard g(lock_);
        now_ += seconds;
    }
    // Waits until the background thread sits in its pause.
    void wait_parked() {
        std::unique_lock g(lock_);
        ASSERT_TRUE(cv_.wait_for(g, std::chrono::seconds(120), [this] { return parked_ > released_; }))
            << "the background thread never paused";
    }
    // Lets n more passes run, one after the other, and waits for each.
    void run_passes(int n = 1) {
        for (int i = 0; i < n; ++i) {
            wait_parked();
            std::unique_lock g(lock_);
            ++permitted_;
            cv_.notify_all();
            ASSERT_TRUE(cv_.wait_for(g, std::chrono::seconds(120), [this] { return parked_ > permitted_; }))
                << "a background pass never ended";
        }
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::int64_t now_ = 1700000000;
    std::uint64_t parked_ = 0, released_ = 0, permitted_ = 0, slept_ms_ = 0;
    int sleeps_ = 0;
    bool woken_ = false;
};

class RecordingManager final : public ISecLogonManager, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISecLogonManager>(this, id, out);
    }
    std::uint32_t status_update(std::int32_t status) override {
        return note("status_update(" + std::to_string(status) + ")", 0);
    }
    std::uint32_t lock_request() override { return note("lock_request", lock_request_result); }
    std::uint32_t unlock_request() override { return note("unlock_request", 0); }
    std::uint32_t logoff_request() override { return note("logoff_request", 0); }
    std::uint32_t cancel_request() override { return note("cancel_request", 0); }
    std::uint32_t status_callback(const char* text) override {
        return note(std::string("status_callback(") + (text ? text : "") + ")", 0);
    }

    std::vector<std::string> take() {
        std::lock_guard g(lock_);
        return std::exchange(calls_, {});
    }
    int calls_under_lock() {
        std::lock_guard g(lock_);
        return under_lock_;
    }

    LogonProviderBase* provider = nullptr; // not counted
    std::uint32_t lock_request_result = 0;

private:
    ~RecordingManager() override = default;
    std::uint32_t note(std::string call, std::uint32_t result) {
        const bool held = provider && provider->lock_held_by_caller();
        std::lock_guard g(lock_);
        if (held) ++under_lock_;
        calls_.push_back(std::move(call));
        return result;
    }
    std::mutex lock_;
    std::vector<std::string> calls_;
    int under_lock_ = 0;
};

// A card server that knows a reader count and lists the readers the test
// gives it (each opens to the reader object given, or fails).
class FakeCardServer final : public ICardCardServer, public sComBase {
public:
    struct Entry {
        std::string name;
        std::uint32_t type = kReaderPcsc;
        Ref<ICardReader> reader;
    };

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCardServer>(this, id, out);
    }
    std::uint32_t connect_manager(ICardCallback* sink) override {
        std::lock_guard g(lock_);
        sink_ = sink;
        return 0;
    }
    std::uint32_t disconnect_manager(ICardCallback*) override {
        std::lock_guard g(lock_);
        sink_ = nullptr;
        return 0;
    }
    std::uint32_t get_reader_count(std::uint16_t& count) override {
        count = reader_count;
        return 0;
    }
    std::uint32_t list_readers(IBase** iterator, std::uint32_t& type, char** name) override {
        std::lock_guard g(lock_);
        using Position = IteratorWrap<std::size_t>;
        if (!*iterator) *iterator = new Position(0);
        std::size_t& at = Position::from(*iterator)->position;
        if (at >= readers.size()) {
            (*iterator)->release();
            *iterator = nullptr;
            return kIteratorEnd;
        }
        type = readers[at].type;
        *name = VeskStringDup(readers[at].name.c_str());
        ++at;
        return 0;
    }
    std::uint32_t open_reader(const char* name, std::uint32_t, ICardReader** out) override {
        std::lock_guard g(lock_);
        for (const Entry& e : readers) {
            if (e.name == name && e.reader) {
                e.reader.copy_to(out);
                return 0;
            }
        }
        return E_READER_NOT_FOUND;
    }
    std::uint32_t open_reader_excl(const char*, ICardReader**) override { return E_NOT_IMPLEMENTED; }
    // The reader of `holder` when the card number is the one given to it.
    std::uint32_t open_reader_with_card(const char* number, std::uint32_t, ICardReader** out) override {
        std::lock_guard g(lock_);
        ++with_card_calls;
        if (!number || card_number != number || holder.empty()) return E_READER_NOT_FOUND;
        for (const Entry& e : readers) {
            if (e.name == holder && e.reader) {
                e.reader.copy_to(out);
                return 0;
            }
        }
        return E_READER_NOT_FOUND;
    }
    std::uint32_t refresh_readers(std::uint32_t) override { return 0; }
    std::uint32_t stop_readers() override { return 0; }
    std::uint32_t start_readers() override { return 0; }

    bool connected() {
        std::lock_guard g(lock_);
        return bool(sink_);
    }

    std::uint16_t reader_count = 1;
    std::vector<Entry> readers; // set before the provider reads
    std::string card_number, holder;
    int with_card_calls = 0;

private:
    ~FakeCardServer() override = default;
    std::mutex lock_;
    Ref<ICardCallback> sink_;
};

// A string value as a caller passes a PIN.
inline Ref<ISComAny> string_value(const char* text) {
    Ref<ISComAny> any;
    EXPECT_EQ(sComCreateAny(any.put()), 0u);
    EXPECT_EQ(any->set_type(kAnyStringType), 0u);
    EXPECT_EQ(any->write_string(text), 0u);
    return any;
}

// A provider on the fake clock, attached to a recording manager and a fake
// card server with one reader; the read of the cards already present has
// run and its status update is taken.
class LogonProviderBase : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        clock_ = std::make_shared<FakeClock>();
        ASSERT_EQ(CLogon2::create(clock_, provider_.put()), 0u) << VeskGetErrorDesc();
        manager_.attach(new RecordingManager);
        manager_->provider = provider_.get();
        ASSERT_EQ(provider_->set_logon_manager(manager_.get()), 0u);
        server_.attach(new FakeCardServer);
        ASSERT_EQ(provider_->set_card_server(static_cast<ICardCardServer*>(server_.get())), 0u);
        clock_->run_passes(1);
        EXPECT_EQ(manager_->take(), std::vector<std::string>{"status_update(1)"});
    }
    void TearDown() override {
        if (provider_) {
            EXPECT_EQ(provider_->detach(1), 0u);
            EXPECT_EQ(manager_->calls_under_lock(), 0) << "the logon manager was called with the provider lock held";
            EXPECT_FALSE(server_->connected());
        }
        provider_.reset();
    }
    std::uint32_t state() { return provider_->state(); }

    std::shared_ptr<FakeClock> clock_;
    Ref<CLogon2> provider_;
    Ref<RecordingManager> manager_;
    Ref<FakeCardServer> server_;
};

} // namespace vesk::logon_test
