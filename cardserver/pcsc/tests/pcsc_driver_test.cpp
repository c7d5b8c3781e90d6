// The PC/SC driver's monitor over the fake resource manager: readers that
// come and go, cards in and out reported once each, ignored readers, the
// service stopping and returning, a busy reader not holding up the others,
// and a monitor thread that outlives the driver.
#include <atomic>
#include <thread>

#include "cardserver/pcsc/tests/pcsc_test_util.h"
#include "core/runtime/os/registry_config.h"

namespace vesk::pcsc_test {
namespace {

class PcscDriverTest : public FakePcscTest {};

TEST_F(PcscDriverTest, ReadersPresentAtStartAreReportedBeforeCreationReturns) {
    fake_->add_reader("A", card());
    fake_->add_reader("B");
    start();
    const auto ev = server_->events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[0], "add_reader A");
    EXPECT_EQ(ev[1], "add_reader B");
    EXPECT_TRUE(server_->wait_for("card_in A"));
    EXPECT_EQ(driver_->refresh(), 0u);
}

TEST_F(PcscDriverTest, CardInAndCardOutAreNeverDoubled) {
    fake_->add_reader("R");
    start();
    ASSERT_TRUE(server_->wait_for("add_reader R"));
    fake_->insert("R", card());
    ASSERT_TRUE(server_->wait_for("card_in R"));
    // The reader reports PRESENT again (its event counter moves): no second card_in.
    fake_->set_mute("R", false);
    fake_->set_mute("R", false);
    fake_->remove_card("R");
    ASSERT_TRUE(server_->wait_for("card_out R"));
    fake_->set_mute("R", false);
    fake_->insert("R", card());
    ASSERT_TRUE(server_->wait_for("card_in R", 2));
    const std::uint64_t t = fake_->now_ms();
    ASSERT_TRUE(eventually([&] { return fake_->now_ms() > t + 3000; }));
    EXPECT_EQ(server_->events(),
              (std::vector<std::string>{"add_reader R", "card_in R", "card_out R", "card_in R"}));
}

TEST_F(PcscDriverTest, MuteCardIsClosedAndReportedOut) {
    fake_->add_reader("R", card());
    start();
    ASSERT_TRUE(server_->wait_for("card_in R"));
    fake_->set_mute("R", true);
    EXPECT_TRUE(server_->wait_for("card_out R"));
}

TEST_F(PcscDriverTest, IgnoredReadersValueMatchesExactlyOrEveryReaderWithAStar) {
    struct Case {
        const char* value;
        std::vector<std::string> added;
    };
    const Case cases[] = {
        {"Reader B", {"add_reader Reader A"}},
        {"reader b", {"add_reader Reader A", "add_reader Reader B"}},
        {"*", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        {
            vyx::CfgKey raw = nullptr;
            ASSERT_EQ(vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", "Config", vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                      vyx::CfgOk);
            vyx::CfgKeyPtr k(raw);
            ASSERT_EQ(vyx::CfgSetValue(k.get(), "IgnoredPCSCReaders", vyx::CfgTypeString, 0, 0, c.value,
                                       static_cast<std::uint32_t>(std::strlen(c.value) + 1)),
                      vyx::CfgOk);
        }
        fake_ = std::make_shared<FakeWinscard>();
        server_.attach(new RecordingServer);
        fake_->add_reader("Reader A");
        fake_->add_reader("Reader B");
        start();
        EXPECT_EQ(server_->events(), c.added);
        driver_.reset();
        server_->drop_devices();
    }
}

TEST_F(PcscDriverTest, ReaderArrivingLaterIsAddedOnceWithItsCard) {
    start();
    EXPECT_TRUE(server_->events().empty());
    fake_->add_reader("R", card());
    ASSERT_TRUE(server_->wait_for("card_in R"));
    EXPECT_EQ(server_->events(), (std::vector<std::string>{"add_reader R", "card_in R"}));
}

TEST_F(PcscDriverTest, ReaderUnpluggedWithItsCardIsRemoved) {
    fake_->add_reader("A", card());
    fake_->add_reader("B", card());
    start();
    ASSERT_TRUE(server_->wait_for("card_in A"));
    ASSERT_TRUE(server_->wait_for("card_in B"));
    fake_->remove_reader("A");
    ASSERT_TRUE(server_->wait_for("remove_reader A"));
    EXPECT_FALSE(server_->device("A"));
    EXPECT_TRUE(server_->device("B"));
    EXPECT_EQ(server_->count("remove_reader B"), 0);
}

TEST_F(PcscDriverTest, ServiceStopRemovesEveryReaderAndItsReturnAddsThemAgain) {
    fake_->add_reader("A", card());
    fake_->add_reader("B");
    start();
    ASSERT_TRUE(server_->wait_for("card_in A"));
    fake_->stop_service();
    ASSERT_TRUE(server_->wait_for("remove_reader A"));
    ASSERT_TRUE(server_->wait_for("remove_reader B"));
    fake_->start_service();
    ASSERT_TRUE(server_->wait_for("add_reader A", 2));
    ASSERT_TRUE(server_->wait_for("add_reader B", 2));
    EXPECT_TRUE(server_->wait_for("card_in A", 2));
}

// One reader whose card another process holds exclusively: the thread that
// waits for it sleeps without the device lock, so the monitor goes on
// reporting the other reader at once.
TEST_F(PcscDriverTest, MinuteOfSharingViolationsOnOneReaderDoesNotDelayAnother) {
    fake_->add_reader("Busy", card());
    fake_->add_reader("Other");
    start();
    ASSERT_TRUE(server_->wait_for("card_in Busy"));
    auto busy = device("Busy");
    fake_->fail("connect", "Busy", static_cast<std::uint32_t>(SCARD_E_SHARING_VIOLATION), 1000);
    std::atomic<bool> first{true};
    std::atomic<bool> seen{false};
    fake_->on_sleep = [&](std::uint32_t ms) {
        if (ms != 500 || !first.exchange(false)) return;
        fake_->insert("Other", card());
        seen = server_->wait_for("card_in Other", 1, 20);
    };
    std::uint32_t rc = 0;
    std::thread waiter([&] { rc = busy->power_up(); });
    waiter.join();
    fake_->on_sleep = nullptr;
    EXPECT_TRUE(seen) << "card_in of the other reader waited for the busy one";
    EXPECT_EQ(rc, E_CARD_PCSC);
}

// A monitor thread still inside a status wait when the driver goes: the
// driver returns after its wait, and the thread's state lives until the
// thread ends; then the devices are stopped and their contexts released.
TEST_F(PcscDriverTest, MonitorThreadThatEndsLateKeepsItsStateUntilItEnds) {
    fake_->add_reader("R", card());
    start(50);
    ASSERT_TRUE(server_->wait_for("card_in R"));
    std::mutex m;
    std::condition_variable cv;
    bool blocked = false, release = false;
    // Stays set: the monitor may still be calling it.
    fake_->on_status_wait = [&] {
        std::unique_lock<std::mutex> g(m);
        blocked = true;
        cv.notify_all();
        cv.wait(g, [&] { return release; });
    };
    {
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return blocked; }));
    }
    server_->drop_devices();
    driver_.reset(); // returns after 50 ms with the thread still waiting
    EXPECT_GT(fake_->open_contexts(), 0u);
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(eventually([&] { return fake_->open_contexts() == 0; }));
    EXPECT_TRUE(eventually([&] { return server_->sCom_count() == 1; })) << "the driver's server reference";
}

} // namespace
} // namespace vesk::pcsc_test
