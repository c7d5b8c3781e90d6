// The card monitor against python-dbusmock's logind on a private system
// bus: the user's session locked and unlocked, and at the greeter.
#include <fstream>

#include "agent/certmove/cert_mover.h"
#include "agent/certmove/tests/mover_fakes.h"
#include "testing/child_process.h"
#include "testing/private_bus.h"

namespace vesk::agent::certmove::testing {
namespace {

using vesk::testing::ChildProcess;
using vesk::testing::PrivateSystemBus;

// The logind probe, counting how often it was asked.
class CountingProbe final : public WorkstationProbe {
public:
    CountingProbe() : real_(make_logind_probe()) {}
    WorkstationState state() override {
        const WorkstationState s = real_->state();
        // Raised after the real probe has answered, so a higher count means a finished look, not
        // one just begun.
        ++looks;
        return s;
    }
    std::unique_ptr<Watch> watch(std::function<void()> changed) override { return real_->watch(std::move(changed)); }
    std::atomic<int> looks{0};

private:
    std::unique_ptr<WorkstationProbe> real_;
};

// Runs a CertMover with fake cards and the real logind probe against the mocked session "c1". The
// mover's run() is not called, so the tests deliver card events themselves through monitor() and
// post().
class CardMonitorLogind : public MoverTest {
protected:
    void SetUp() override {
        MoverTest::SetUp();
        // No session bus: no screen saver to ask.
        const std::string none = "unix:path=" + (root_.path() / "no-session-bus").string();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", none.c_str(), 1);
        ::setenv("XDG_SESSION_ID", "c1", 1);
        bus_ = std::make_unique<PrivateSystemBus>(
            root_.path(), "logind",
            "call org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.login1.Manager ListSessions");
        ASSERT_TRUE(bus_->ready()) << "the login manager mock did not come";
        // The session id has to equal XDG_SESSION_ID set above, since the probe looks its session
        // up by that variable.
        mock("/org/freedesktop/login1", "AddSession", "ssusb c1 seat0 " + std::to_string(::getuid()) + " user true");

        ca_ = openssl_.self_signed("ca", "/CN=Test CA", true);
        MoverSetup setup;
        setup.cards = &cards_;
        setup.probe = &probe_;
        // Called as an event is queued, possibly on the monitor's thread, hence the lock. Only
        // card-in events are kept, so the reader-in events posted by card() do not appear in
        // order_.
        setup.on_post = [this](const std::string& reader, std::int16_t event) {
            std::lock_guard g(lock_);
            if (event == MOVE_CARD_IN) order_.push_back(reader);
        };
        mover_ = std::make_unique<CertMover>(setup);
    }
    void TearDown() override {
        // The mover goes first: its monitor thread may still be asking the probe, which needs the
        // bus and reads the environment at each look.
        mover_.reset();
        bus_.reset();
        for (const char* v : {"DBUS_SESSION_BUS_ADDRESS", "XDG_SESSION_ID"}) ::unsetenv(v);
        MoverTest::TearDown();
    }
    std::string busctl(const std::string& args, int* status = nullptr) const { return bus_->busctl(args, status); }
    void mock(const std::string& path, const std::string& method, const std::string& args) const {
        int status = -1;
        const std::string out =
            busctl("call org.freedesktop.login1 " + path + " org.freedesktop.DBus.Mock " + method + " " + args, &status);
        // A fatal assertion in a helper leaves only the helper; the test is marked failed but its
        // body goes on.
        ASSERT_EQ(status, 0) << method << " " << args << ": " << out;
    }
    void set_locked(bool locked) {
        int status = -1;
        const std::string out = busctl(std::string("call org.freedesktop.login1 /org/freedesktop/login1/session/c1 "
                                                   "org.freedesktop.login1.Session SetLockedHint b ") +
                                           (locked ? "true" : "false"),
                                       &status);
        ASSERT_EQ(status, 0) << out;
    }
    void set_class(const std::string& cls) {
        // busctl spells the a{sv} argument as count, key, type and value: "1 Class s greeter" sets
        // one property.
        mock("/org/freedesktop/login1/session/c1", "UpdateProperties",
             "sa{sv} org.freedesktop.login1.Session 1 Class s " + cls);
    }
    // A reader known to the mover, with a card of one certificate in it.
    FakeReader& card(const std::string& reader) {
        TestCert c = openssl_.issued(reader, "/CN=" + reader, "ca");
        // The fake reader is given only a raw pointer to the certificate object, so this copy
        // keeps the object alive for the whole test.
        certs_.push_back(c);
        FakeReader& r = cards_.add_reader(reader);
        // The reader's arrival is carried out to the end while it is still empty. The card put in
        // afterwards is therefore not moved by this event, and the test chooses when its card-in
        // comes.
        mover_->post(reader, MOVE_READER_IN);
        EXPECT_TRUE(mover_->wait_idle(std::chrono::seconds(20)));
        cards_.insert(r, {{"auth", 3, c.object.get()}});
        return r;
    }
    // The monitor has looked at the session again since now.
    void wait_for_looks(int more) {
        // The first look counted may have begun before this call and seen the old state. Callers
        // ask for 2, so that the second one began afterwards: with looks at 3, the wait ends at 5.
        const int until = probe_.looks + more;
        ASSERT_TRUE(eventually([&] { return probe_.looks >= until; }));
    }
    // Each card made by card() carries one "auth" certificate, so this equals the number of cards
    // moved.
    std::size_t in_my() { return store("MY").size(); }

    std::unique_ptr<PrivateSystemBus> bus_;
    FakeCards cards_;
    CountingProbe probe_;
    TestCert ca_;
    std::vector<TestCert> certs_;
    std::mutex lock_; // guards order_
    std::vector<std::string> order_;
    std::unique_ptr<CertMover> mover_;
};

TEST_F(CardMonitorLogind, TheSessionsStateAsTheMonitorSeesIt) {
    EXPECT_EQ(probe_.state(), WS_UNLOCKED);
    set_locked(true);
    EXPECT_EQ(probe_.state(), WS_LOCKED);
    // Unlocked before the class changes, because state() checks LockedHint first and would
    // otherwise still answer WS_LOCKED.
    set_locked(false);
    set_class("greeter");
    EXPECT_EQ(probe_.state(), WS_NO_USER);
    set_class("user");
    ::setenv("XDG_SESSION_ID", "c9", 1); // a session path without an object: cannot be examined
    EXPECT_EQ(probe_.state(), WS_UNKNOWN);
    ::setenv("XDG_SESSION_ID", "c1", 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (root_.path() / "none").string()).c_str(), 1);
    // Nothing listens at this address, so the probe already fails at opening the system bus,
    // before it looks for a session.
    EXPECT_EQ(probe_.state(), WS_UNKNOWN);
}

TEST_F(CardMonitorLogind, ACardInsertedWhileLockedMovesSoonAfterTheUnlockAndNotBefore) {
    card("R");
    set_locked(true);
    mover_->monitor().card_in("R");
    // Checked without waiting: card_in() must have put the reader on the list by the time it
    // returns.
    EXPECT_EQ(mover_->monitor().waiting(), std::vector<std::string>{"R"});
    wait_for_looks(2); // the monitor looked and found it still locked
    // With every queued event carried out, an empty "MY" means that no move was started, not that
    // one is still under way.
    ASSERT_TRUE(mover_->wait_idle(std::chrono::seconds(20)));
    EXPECT_EQ(in_my(), 0u);
    // Taken before busctl runs, so the 1500 ms cover the unlocking call, the monitor's notice of
    // it and the move itself.
    const auto unlocked = std::chrono::steady_clock::now();
    set_locked(false);
    ASSERT_TRUE(eventually([&] { return in_my() == 1; }));
    EXPECT_LT(std::chrono::steady_clock::now() - unlocked, std::chrono::milliseconds(1500));
}

TEST_F(CardMonitorLogind, AtTheGreeterTheMoveWaitsToo) {
    card("R");
    set_class("greeter");
    mover_->monitor().card_in("R");
    // The session is not locked here; the class alone makes state() answer WS_NO_USER and keeps
    // the card waiting.
    wait_for_looks(2);
    ASSERT_TRUE(mover_->wait_idle(std::chrono::seconds(20)));
    EXPECT_EQ(in_my(), 0u);
    set_class("user");
    EXPECT_TRUE(eventually([&] { return in_my() == 1; }));
}

TEST_F(CardMonitorLogind, TwoReadersAreReleasedInArrivalOrder) {
    // The names sort the other way round from their arrival, so a release in alphabetical order
    // would give "first", "second" and fail the test.
    card("second");
    card("first");
    set_locked(true);
    {
        std::lock_guard g(lock_);
        order_.clear();
    }
    mover_->monitor().card_in("second");
    mover_->monitor().card_in("first");
    set_locked(false);
    // Events are recorded as they are queued, before the move, so once both certificates are in
    // "MY" order_ holds both readers.
    ASSERT_TRUE(eventually([&] { return in_my() == 2; }));
    std::lock_guard g(lock_);
    EXPECT_EQ(order_, (std::vector<std::string>{"second", "first"}));
}

TEST_F(CardMonitorLogind, ACardRemovedWhileLockedLeavesTheWaitingList) {
    FakeReader& r = card("R");
    set_locked(true);
    mover_->monitor().card_in("R");
    // The card leaves the fake reader before card_out() reports it, as with a real card.
    cards_.remove_card(r);
    mover_->monitor().card_out("R");
    EXPECT_TRUE(mover_->monitor().waiting().empty());
    set_locked(false);
    ASSERT_TRUE(mover_->wait_idle(std::chrono::seconds(20)));
    EXPECT_EQ(in_my(), 0u);
    std::lock_guard g(lock_);
    // Says more than the empty "MY": a card-in released for the now empty reader would add no
    // certificate either, but it would show up here.
    EXPECT_TRUE(order_.empty());
}

// A screen saver on a private session bus, mocked too.
TEST_F(CardMonitorLogind, AnActiveScreenSaverHoldsTheMoveBack) {
    const fs::path socket = root_.path() / "session_bus_socket";
    const std::string address = "unix:path=" + socket.string();
    ChildProcess session("/usr/bin/dbus-daemon",
                         std::vector<std::string>{"--session", "--nofork", "--address=" + address});
    // The socket appears once the daemon listens; the mock started below needs it to connect.
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); })) << "no private session bus";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ChildProcess saver("/usr/bin/python3", std::vector<std::string>{"-m", "dbusmock", "org.freedesktop.ScreenSaver",
                                                                    "/org/freedesktop/ScreenSaver",
                                                                    "org.freedesktop.ScreenSaver"});
    auto on_saver = [&](const std::string& args) {
        int status = -1;
        const std::string out = run_command("busctl --address=" + shell_quote(address) +
                                                " call org.freedesktop.ScreenSaver /org/freedesktop/ScreenSaver " +
                                                args + " 2>&1",
                                            &status);
        // Empty means success. The suffix keeps a failure without any output from looking like
        // one.
        return status == 0 ? std::string() : out + "(failed)";
    };
    // Defines GetActive on the mock with no arguments and a boolean result; calling it again
    // replaces the earlier answer.
    auto answer = [&](bool active) {
        return on_saver(std::string("org.freedesktop.DBus.Mock AddMethod sssss org.freedesktop.ScreenSaver GetActive "
                                    "\"\" b \"ret = ") +
                        (active ? "True" : "False") + "\"");
    };
    // Repeated because the mock needs time to take its name on the bus, and calls fail until then.
    ASSERT_TRUE(eventually([&] { return answer(true).empty(); })) << answer(true);
    EXPECT_EQ(probe_.state(), WS_SCREEN_SAVER);

    card("R");
    mover_->monitor().card_in("R");
    wait_for_looks(2);
    ASSERT_TRUE(mover_->wait_idle(std::chrono::seconds(20)));
    EXPECT_EQ(in_my(), 0u);
    // The answer changes before the signal goes out. The signal only makes the monitor look again,
    // and that look would still find the saver active if the order were reversed.
    ASSERT_EQ(answer(false), "");
    EXPECT_EQ(on_saver("org.freedesktop.DBus.Mock EmitSignal sssav org.freedesktop.ScreenSaver ActiveChanged b 1 b false"),
              "");
    EXPECT_TRUE(eventually([&] { return in_my() == 1; }));
    EXPECT_EQ(probe_.state(), WS_UNLOCKED);
}

} // namespace
} // namespace vesk::agent::certmove::testing
