#pragma once
// What the in-process card server tests share: a server with a recording
// sink, simulator readers with an iso card and its key, and helpers.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "core/card/local/local_card_server.h"
#include "core/runtime/base/errors.h"
#include "testing/cardsim/event_sink.h"
#include "testing/cardsim/sim_reader.h"

namespace vesk::local_test {

using namespace vesk::cardsim;

// Writes every event it gets into a shared log as "<method> <reader>[ <code>]",
// answers with `result`, and runs a hook first when one is set.
class RecordingSink final : public EventSink {
public:
    RecordingSink(std::string tag, std::vector<std::string>* log)
        : EventSink([this](const std::string& m, const std::string& w) { return note(m, w); }), tag_(std::move(tag)),
          log_(log) {}

    std::function<std::uint32_t(const std::string& method, const std::string& reader)> hook;

private:
    ~RecordingSink() override = default;
    std::uint32_t note(const std::string& method, const std::string& what) {
        log_->push_back((tag_.empty() ? "" : tag_ + " ") + method + " " + what);
        return hook ? hook(method, what) : 0;
    }
    std::string tag_;
    std::vector<std::string>* log_;
};

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An iso card: EF 2F02 holds the number, PIN 1 "1234" with three tries and
// the unblocking code "87654321", key 1 (1024 bits) needs PIN 1.
inline std::shared_ptr<IsoModel> iso_card(const std::string& number) {
    auto card = std::make_shared<IsoModel>();
    card->files().add_ef(card->files().mf(), 0x2F02, text(number));
    card->add_pin(1, Pin("1234", 3, "87654321", 3));
    card->add_key(1, RsaKeySlot::generate(1024), 1);
    return card;
}

// Public: the table-driven tests run their steps as lambdas over the fixture.
class LocalServerTest : public vesk::testing::RootedTest {
public:
    void SetUp() override {
        ASSERT_EQ(vesk::testing::load_alg_plugin(), "");
        ASSERT_EQ(VeskCreateLocalCardServer(server_.put()), 0u);
        sink_.attach(new RecordingSink("", &events_));
    }
    void TearDown() override {
        readers_.clear();
        server_.reset();
    }
    // Starts the server with the sink and a simulator driver over `plan_`.
    void start() {
        const ReaderDriverFactory f{&SimReaderDriver::make, &plan_};
        ASSERT_EQ(local_card_server_start(server_.get(), sink_.get(), std::span(&f, 1)), 0u);
    }
    void connect() { ASSERT_EQ(server_->connect_manager(sink_.get()), 0u); }
    SimReaderDevice* reader(const std::string& name, std::uint32_t type, TestCardSetup setup = {}) {
        readers_.emplace_back();
        readers_.back().attach(new SimReaderDevice(name, type, "sim", std::move(setup)));
        return readers_.back().get();
    }
    std::uint32_t add(SimReaderDevice* d) { return d->attach(server_.get()); }
    std::vector<std::pair<std::string, std::uint32_t>> visible() {
        std::vector<std::pair<std::string, std::uint32_t>> out;
        IBase* it = nullptr;
        for (;;) {
            LibString name;
            std::uint32_t type = 0;
            std::uint32_t rc = server_->list_readers(&it, type, name.put());
            if (rc) {
                EXPECT_EQ(rc, kIteratorEnd);
                EXPECT_EQ(it, nullptr);
                return out;
            }
            out.emplace_back(name.c_str(), type);
        }
    }
    std::uint16_t count() {
        std::uint16_t n = 0;
        EXPECT_EQ(server_->get_reader_count(n), 0u);
        return n;
    }
    Ref<ICardReader> open(const char* name) {
        Ref<ICardReader> r;
        EXPECT_EQ(server_->open_reader(name, 0, r.put()), 0u) << VeskGetErrorDesc();
        return r;
    }
    Ref<ICardCard> open_card(const char* name) {
        Ref<ICardCard> c;
        auto r = open(name);
        if (r) { EXPECT_EQ(r->open_card(c.put()), 0u) << VeskGetErrorDesc(); }
        return c;
    }
    std::vector<std::string> take_events() { return std::exchange(events_, {}); }

    Ref<ICardCardServerEx> server_;
    Ref<RecordingSink> sink_;
    std::vector<std::string> events_;
    std::vector<Ref<SimReaderDevice>> readers_;
    SimDriverPlan plan_;
};

} // namespace vesk::local_test
