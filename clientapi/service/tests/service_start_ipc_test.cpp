// Starting a service through python-dbusmock's systemd manager on a private
// system bus, on a clock of the test's own: what the manager is asked, and
// what the caller is told.
#include <gtest/gtest.h>
#include <string>

#include "clientapi/service/service.h"
#include "testing/command.h"
#include "testing/private_bus.h"
#include "testing/temp_root.h"

namespace vesk::kvapi {
namespace {

using vesk::testing::PrivateSystemBus;
using vesk::testing::shell_quote;

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";

// Gives each test a mock manager on a bus of its own and a clock that moves only when the code
// under test pauses. A test can set on_sleep_ to change the unit in the middle of the wait, which
// makes the number of looks exact and the test quick.
class ServiceStart : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        bus_ = std::make_unique<PrivateSystemBus>(
            root_.path(), "systemd",
            "call org.freedesktop.systemd1 /org/freedesktop/systemd1 org.freedesktop.DBus.Properties Get ss "
            "org.freedesktop.systemd1.Manager Version");
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // the mock.
        ASSERT_TRUE(bus_->ready()) << "no systemd mock on the private bus";
        // The template has no LoadUnit: it answers with the unit's object.
        control(kManagerPath, "AddMethod",
                "sssss org.freedesktop.systemd1.Manager LoadUnit s o " + shell_quote("ret = self.units[args[0]]"));
        clock_.now_seconds = [this] { return now_; };
        clock_.sleep_ms = [this](std::uint32_t ms) {
            // Whole seconds only: a pause of 1000 ms adds 1. A pause below 1000 ms would add
            // nothing, and the wait would never reach its limit.
            now_ += ms / 1000;
            ++sleeps_;
            // Called after the count is raised, so the first pause passes 1.
            if (on_sleep_) on_sleep_(sleeps_);
        };
    }
    void TearDown() override { bus_.reset(); }

    // ASSERT_EQ needs a function returning void and leaves only this helper. After a failed
    // control call the test is marked as failed but its body goes on.
    void control(const std::string& path, const std::string& method, const std::string& args) {
        int status = -1;
        const std::string out = bus_->mock(kSystemd, path, method, args, &status);
        ASSERT_EQ(status, 0) << method << " " << args << ": " << out;
    }
    // A unit of the mock in that state (and load state).
    void add_unit(const std::string& name, const std::string& active, const std::string& load = "loaded") {
        control(kManagerPath, "AddMockUnit", "s " + name);
        std::string escaped = name;
        // "kvagent.service" becomes "kvagent_service", the last part of the object path under
        // which the mock is expected to keep the unit.
        for (char& c : escaped)
            if (c == '.' || c == '-') c = '_';
        // Must be set before set_state, which writes to this path. With several units added,
        // set_state reaches the last one only.
        unit_path_ = std::string(kManagerPath) + "/unit/" + escaped;
        set_state(active);
        control(unit_path_, "UpdateProperties", "sa{sv} org.freedesktop.systemd1.Unit 1 LoadState s " + load);
    }
    void set_state(const std::string& active) {
        control(unit_path_, "UpdateProperties", "sa{sv} org.freedesktop.systemd1.Unit 1 ActiveState s " + active);
    }
    // The manager methods the mock saw called.
    std::string calls() {
        int status = -1;
        return bus_->mock(kSystemd, kManagerPath, "GetCalls", "", &status);
    }

    std::unique_ptr<PrivateSystemBus> bus_;
    ServiceClock clock_;
    // The start value is arbitrary for the code, which looks at differences alone, but the timeout
    // test expects exactly 30 more than this.
    std::uint64_t now_ = 1000;
    int sleeps_ = 0;
    std::function<void(int)> on_sleep_;
    std::string unit_path_;
};

TEST_F(ServiceStart, ARunningServiceIsNotStartedAgain) {
    add_unit("kvagent.service", "active");
    EXPECT_EQ(NtStartService("kvagent", clock_), 0u);
    // The call returns before the polling loop, so the clock is never used.
    EXPECT_EQ(sleeps_, 0);
    EXPECT_EQ(calls().find("StartUnit"), std::string::npos) << calls();
}

TEST_F(ServiceStart, AStoppedServiceIsStartedAndRuns) {
    add_unit("kvagent.service", "inactive");
    // Nothing in this test sets the unit to active; the result 0 depends on the mock doing so when
    // StartUnit is called.
    EXPECT_EQ(NtStartService("kvagent", clock_), 0u);
    const std::string c = calls();
    // The log shows the two arguments, each with its type. The name carries the suffix that the
    // caller left out.
    EXPECT_NE(c.find("\"StartUnit\" 2 s \"kvagent.service\" s \"replace\""), std::string::npos) << c;
}

TEST_F(ServiceStart, AStartingServiceIsWaitedForWithoutAStart) {
    add_unit("kvagent.service", "activating");
    on_sleep_ = [this](int n) {
        if (n == 3) set_state("active");
    };
    EXPECT_EQ(NtStartService("kvagent.service", clock_), 0u);
    // The third pause sets the state, and the look after it finds "active": four looks in the
    // loop, three pauses between them.
    EXPECT_EQ(sleeps_, 3);
    EXPECT_EQ(calls().find("StartUnit"), std::string::npos) << calls();
}

TEST_F(ServiceStart, AServiceThatStaysStartingTimesOutAfterThirtySeconds) {
    add_unit("kvagent.service", "activating");
    EXPECT_EQ(NtStartService("kvagent", clock_), kServiceWaitTimeout);
    // 1000 plus thirty pauses of one second; at 1030 the difference is no longer below 30.
    EXPECT_EQ(now_, 1030u);
    EXPECT_EQ(sleeps_, 30);
}

TEST_F(ServiceStart, AnUnknownServiceIsReported) {
    // "inactive" would lead to a start, so the missing StartUnit shows that LoadState was checked
    // first.
    add_unit("missing.service", "inactive", "not-found");
    EXPECT_EQ(NtStartService("missing", clock_), kServiceDoesNotExist);
    EXPECT_EQ(calls().find("StartUnit"), std::string::npos) << calls();
}

TEST_F(ServiceStart, NamesThatAreNoUnitNamesAreRefused) {
    // The empty name and ".service" fail on the leading dot, "-kvagent" on the hyphen, the others
    // on a space, a slash or a line break.
    for (const char* name : {"", "a b", "../kvagent", "kv/agent", "-kvagent", ".service", "kv\nagent"})
        EXPECT_EQ(NtStartService(name, clock_), kServiceInvalidName) << name;
    EXPECT_EQ(NtStartService(nullptr, clock_), kServiceInvalidName);
    // The name is checked before the bus is opened, so the manager hears nothing of these names.
    EXPECT_EQ(calls().find("LoadUnit"), std::string::npos) << calls();
}

TEST(ServiceStartWithoutBus, NoSystemBusIsReported) {
    vesk::testing::TempRoot root;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (root.path() / "none").string()).c_str(), 1);
    // No socket exists at that path, so opening the bus fails before any wait, and the overload
    // with the real clock returns without a pause.
    EXPECT_EQ(NtStartService("kvagent"), kServiceManagerUnavailable);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

} // namespace
} // namespace vesk::kvapi
