// The card server object over simulator readers, in one process: queued
// events reach every sink once and in order on the one dispatcher thread, a
// blocked or failing sink is disconnected, a removed card's objects stop
// working, and the server stops its dispatcher when it goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cardserver/server/card_server.h"
#include "core/card/credentials/credentials.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/config_object.h"
#include "testing/cardsim/event_sink.h"
#include "testing/cardsim/sim_reader.h"
#include "testing/temp_root.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using cardsim::SimReaderDevice;
using Log = std::vector<std::string>;

// Keeps what every sink got, in arrival order, behind a lock (sink calls run
// on threads of the server).
struct Journal {
    std::mutex m;
    std::condition_variable cv;
    Log lines;
    void add(std::string line) {
        std::lock_guard g(m);
        lines.push_back(std::move(line));
        cv.notify_all();
    }
    // Waits (generously) until `count` lines have arrived; the lines so far.
    Log wait_for(std::size_t count) {
        std::unique_lock g(m);
        cv.wait_for(g, 30s, [&] { return lines.size() >= count; });
        return lines;
    }
    Log of(const std::string& tag) {
        std::lock_guard g(m);
        Log out;
        for (const auto& l : lines)
            if (l.rfind(tag + " ", 0) == 0) out.push_back(l.substr(tag.size() + 1));
        return out;
    }
};

// A sink that notes each call; it may block in one method until released,
// or answer with an error.
class Sink final : public cardsim::EventSink {
public:
    Sink(std::string tag, std::shared_ptr<Journal> j)
        : EventSink([this](const std::string& m, const std::string& w) { return note(m, w); }), tag_(std::move(tag)),
          j_(std::move(j)) {}

    std::string block_in; // method that blocks until release()
    std::uint32_t answer = 0;
    void unblock() {
        std::lock_guard g(m_);
        released_ = true;
        cv_.notify_all();
    }
    bool entered_block() {
        std::unique_lock g(m_);
        return cv_.wait_for(g, 30s, [&] { return entered_; });
    }

private:
    ~Sink() override = default;
    std::uint32_t note(const std::string& method, const std::string& what) {
        j_->add(tag_ + " " + method + " " + what);
        if (block_in == method) {
            std::unique_lock g(m_);
            entered_ = true;
            cv_.notify_all();
            cv_.wait_for(g, 60s, [&] { return released_; });
        }
        return answer;
    }
    std::string tag_;
    // Shared: a call the server gave up on (time-out, or the server going)
    // may still arrive after the test has ended.
    std::shared_ptr<Journal> j_;
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool released_ = false;
};

class CardServerTest : public testing::RootedTest {
protected:
    void SetUp() override {
        const ReaderDriverFactory f{&cardsim::SimReaderDriver::make, &plan_};
        ASSERT_EQ(create_card_server(std::span(&f, 1), server_.put()), 0u) << VeskGetErrorDesc();
    }
    void TearDown() override {
        for (auto& s : sinks_) s->unblock();
        server_.reset();
    }
    Sink* sink(const std::string& tag) {
        sinks_.push_back(sComMember<Sink>::adopt(new Sink(tag, journal_)));
        return sinks_.back().get();
    }
    SimReaderDevice* reader(const std::string& name, cardsim::TestCardSetup setup = {}) {
        readers_.push_back(sComMember<SimReaderDevice>::adopt(new SimReaderDevice(name, kReaderPcsc, "pcsc", setup)));
        return readers_.back().get();
    }
    static void set_sink_timeout(std::uint32_t ms) {
        vyx::config_object key;
        key.open("Qorvel\\Vesk\\CardServer", vyx::CfgFlagWrite | vyx::CfgFlagCreate);
        key.set_attribute(vyx::config_attribute::from_dword("SinkTimeout", ms));
    }
    static std::shared_ptr<cardsim::IsoModel> iso_card() {
        auto card = std::make_shared<cardsim::IsoModel>();
        card->add_pin(1, cardsim::Pin("1234", 3, "87654321", 3));
        card->add_key(1, cardsim::RsaKeySlot::generate(1024), 1);
        return card;
    }

    std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
    cardsim::SimDriverPlan plan_;
    sComMember<ICardCardServerEx> server_;
    std::vector<sComMember<Sink>> sinks_;
    std::vector<sComMember<SimReaderDevice>> readers_;
};

TEST_F(CardServerTest, EverySinkGetsEveryEventOnceAndInQueueOrder) {
    Sink* a = sink("a");
    Sink* b = sink("b");
    Sink* c = sink("c");
    for (Sink* s : {a, b, a, c}) ASSERT_EQ(server_->connect_manager(s), 0u); // a twice: delivered once
    SimReaderDevice* r = reader("Sim A");
    ASSERT_EQ(r->attach(server_.get()), 0u);
    ASSERT_EQ(r->insert(iso_card()), 0u);
    ASSERT_EQ(r->remove_card(), 0u);
    ASSERT_EQ(server_->reader_event("Sim A", kReaderEventCertificateAdded), 0u);
    int before = plan_.driver->refreshes();
    ASSERT_EQ(server_->reader_event("Sim A", kReaderEventRefresh), 0u); // passed on, no refresh here
    ASSERT_EQ(server_->refresh_readers(0), 0u);
    ASSERT_EQ(r->detach(), 0u);
    journal_->wait_for(3 * 7);
    const Log want{"reader_in Sim A", "card_in Sim A",         "card_out Sim A", "reader_event Sim A 3",
                   "reader_event Sim A 5", "reader_event  5", "reader_out Sim A"};
    EXPECT_EQ(journal_->of("a"), want);
    EXPECT_EQ(journal_->of("b"), want);
    EXPECT_EQ(journal_->of("c"), want);
    EXPECT_EQ(plan_.driver->refreshes(), before + 1);
    // Sinks are called one at a time: each event reaches all three before the next.
    Log all = journal_->wait_for(21);
    for (std::size_t i = 0; i + 2 < all.size(); i += 3)
        EXPECT_EQ(all[i].substr(2), all[i + 2].substr(2)) << i;
    EXPECT_EQ(server_->reader_event("", 1), E_INVALID_PARAMETER);
    EXPECT_THAT(VeskGetErrorDesc(), ::testing::EndsWith("Reader name is invalid"));
}

TEST_F(CardServerTest, BlockedSinkDelaysOthersAtMostTheTimeoutAndIsDisconnected) {
    server_.reset();
    // Long enough that the sinks that do answer are never late on a loaded machine.
    set_sink_timeout(2000);
    const ReaderDriverFactory f{&cardsim::SimReaderDriver::make, &plan_};
    ASSERT_EQ(create_card_server(std::span(&f, 1), server_.put()), 0u);
    Sink* a = sink("a");
    Sink* b = sink("b");
    Sink* c = sink("c");
    b->block_in = "card_in";
    for (Sink* s : {a, b, c}) ASSERT_EQ(server_->connect_manager(s), 0u);
    SimReaderDevice* r = reader("Sim B");
    ASSERT_EQ(r->attach(server_.get()), 0u);
    ASSERT_EQ(r->insert(iso_card()), 0u);
    ASSERT_EQ(r->remove_card(), 0u);
    ASSERT_TRUE(b->entered_block());
    // a and c get both card events although b never answers card_in.
    journal_->wait_for(3 + 3 + 2);
    EXPECT_EQ(journal_->of("a"), (Log{"reader_in Sim B", "card_in Sim B", "card_out Sim B"}));
    EXPECT_EQ(journal_->of("c"), (Log{"reader_in Sim B", "card_in Sim B", "card_out Sim B"}));
    EXPECT_EQ(journal_->of("b"), (Log{"reader_in Sim B", "card_in Sim B"}));
    b->unblock();
    ASSERT_EQ(server_->refresh_readers(0), 0u);
    journal_->wait_for(10);
    EXPECT_EQ(journal_->of("b"), (Log{"reader_in Sim B", "card_in Sim B"})) << "b is gone";
    EXPECT_EQ(journal_->of("c").back(), "reader_event  5");
    ASSERT_EQ(r->detach(), 0u);
}

TEST_F(CardServerTest, FailingSinkIsDisconnectedAndTheOthersStillServed) {
    Sink* a = sink("a");
    Sink* b = sink("b");
    a->answer = 5500;
    ASSERT_EQ(server_->connect_manager(a), 0u);
    ASSERT_EQ(server_->connect_manager(b), 0u);
    ASSERT_EQ(server_->reader_event("Sim", 1), 0u);
    ASSERT_EQ(server_->reader_event("Sim", 2), 0u);
    journal_->wait_for(3);
    EXPECT_EQ(journal_->of("a"), Log{"reader_event Sim 1"});
    EXPECT_EQ(journal_->of("b"), (Log{"reader_event Sim 1", "reader_event Sim 2"}));
    // Disconnecting an unknown or removed sink is no error; null is.
    EXPECT_EQ(server_->disconnect_manager(a), 0u);
    EXPECT_EQ(server_->disconnect_manager(nullptr), E_INVALID_PARAMETER);
    EXPECT_EQ(server_->connect_manager(nullptr), E_INVALID_PARAMETER);
}

TEST_F(CardServerTest, AfterCardOutKeyProxyAndCardAnswerInvalidated) {
    SimReaderDevice* r = reader("Sim C");
    ASSERT_EQ(r->attach(server_.get()), 0u);
    ASSERT_EQ(r->insert(iso_card()), 0u);
    sComMember<ICardReader> rd;
    ASSERT_EQ(server_->open_reader("Sim C", 0, rd.put()), 0u) << VeskGetErrorDesc();
    sComMember<ICardCardServer> back;
    ASSERT_EQ(rd->get_server(back.put()), 0u);
    sComMember<ICardCardServer> self;
    ASSERT_EQ(server_->query_interface(ICardCardServer::iid, reinterpret_cast<void**>(self.put())), 0u);
    EXPECT_EQ(back.get(), self.get()) << "readers name the card server itself";
    sComMember<ICardCard> card;
    ASSERT_EQ(rd->open_card(card.put()), 0u) << VeskGetErrorDesc();
    sComMember<ISecCredentials> cred;
    ASSERT_EQ(card->identify(cred.put()), 0u) << VeskGetErrorDesc();
    sComMember<IBase> o;
    ASSERT_EQ(cred->lookup("auth", kCredPrivateKey, o.put()), 0u) << VeskGetErrorDesc();
    sComMember<IAlgPrivateKey> key;
    ASSERT_EQ(o->query_interface(IAlgPrivateKey::iid, reinterpret_cast<void**>(key.put())), 0u);
    std::uint32_t bits = 0;
    ASSERT_EQ(key->get_keysize(bits), 0u) << VeskGetErrorDesc();

    ASSERT_EQ(r->remove_card(), 0u);
    EXPECT_EQ(key->get_keysize(bits), E_INVALID_KEY_SIZE);
    EXPECT_THAT(VeskGetErrorDesc(), ::testing::EndsWith("Keyproxy has been invalidated."));
    LibString name;
    EXPECT_EQ(card->get_card_name(name.put()), E_CARD_NO_CARD);
    ASSERT_EQ(r->detach(), 0u);
}

TEST_F(CardServerTest, OpenReaderIgnoresTheQuietFlag) {
    int before = plan_.driver->refreshes();
    sComMember<ICardReader> rd;
    EXPECT_EQ(server_->open_reader("No Such Reader", 1, rd.put()), E_READER_NOT_FOUND);
    EXPECT_EQ(plan_.driver->refreshes(), before + 1);
    EXPECT_EQ(server_->open_reader_with_card("NOPE", 1, rd.put()), E_READER_NOT_FOUND);
}

TEST_F(CardServerTest, CardLeftToTheServerIsOpenedByDetection) {
    cardsim::TestCardSetup setup;
    setup.own_card = false;
    SimReaderDevice* r = reader("Sim D", setup);
    ASSERT_EQ(r->attach(server_.get()), 0u);
    struct Case {
        const char* atr;
        std::uint32_t rc;
        const char* text;
    } cases[] = {
        {"3B0102", E_CARD_UNKNOWN, "Unknown card"},
        // The eToken driver opens its own connection, and no resource manager is here.
        {"3BD518008131007D8073C8211000", E_CARD_ERROR, "SCardEstablishContext failed"},
    };
    ::setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/vesk-no-pcscd.comm", 1);
    for (const auto& c : cases) {
        auto card = iso_card();
        Buffer atr;
        ASSERT_EQ(VeskBufferFromHex(c.atr, atr), 0u);
        card->set_atr(cardsim::Bytes(atr.begin(), atr.end()));
        ASSERT_EQ(r->insert(card), 0u);
        sComMember<ICardReader> rd;
        ASSERT_EQ(server_->open_reader("Sim D", 0, rd.put()), 0u);
        sComMember<ICardCard> opened;
        EXPECT_EQ(rd->open_card(opened.put()), c.rc) << c.atr;
        EXPECT_THAT(VeskGetErrorDesc(), ::testing::EndsWith(c.text));
        ASSERT_EQ(r->remove_card(), 0u);
    }
    ASSERT_EQ(r->detach(), 0u);
}

TEST_F(CardServerTest, ServerThatGoesStopsItsDispatcherEvenWithASinkBlocked) {
    Sink* a = sink("a");
    a->block_in = "reader_event";
    ASSERT_EQ(server_->connect_manager(a), 0u);
    ASSERT_EQ(server_->reader_event("Sim", 1), 0u);
    ASSERT_EQ(server_->reader_event("Sim", 2), 0u);
    ASSERT_TRUE(a->entered_block());
    server_.reset(); // joins the dispatcher; the queued second event is dropped
    a->unblock();
    EXPECT_EQ(journal_->of("a"), Log{"reader_event Sim 1"});
}

} // namespace
} // namespace vesk
