// The broker's authorisation on python-dbusmock's polkitd on a private
// system bus: what polkit allows passes, everything else is refused, and
// nothing passes without polkit's word.
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>

#include "adminbroker/authority.h"
#include "adminbroker/tests/broker_test_util.h"
#include "testing/private_bus.h"
#include "testing/temp_root.h"

namespace vesk::adminbroker {
namespace {

using vesk::testing::PrivateSystemBus;


// This process as the kernel names it (start time: field 22 of its stat).
Caller self() {
    // The kernel's record gives the start time in the form polkit compares, so it is read from
    // there and not from a clock.
    std::ifstream in("/proc/self/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name in parentheses can itself hold spaces or a ')', so splitting starts after
    // the last ')'. Skipping that and one space lands on field 3.
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string skip;
    // Nineteen reads drop fields 3 to 21, which leaves the stream at field 22.
    for (int i = 3; i < 22; ++i) fields >> skip;
    Caller c;
    fields >> c.start_time;
    c.pid = std::uint32_t(::getpid());
    c.uid = std::uint32_t(::getuid());
    return c;
}

class AdminBrokerAuthority : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        bus_ = vesk::testing::polkit_bus(root_.path());
        ASSERT_TRUE(bus_->ready()) << "no polkitd mock on the private bus";
    }
    // The argument is an array written as text, its count first and then that many names: "1 x"
    // allows one action and "0" allows none. Each call replaces the list set before.
    void allow(const std::string& actions) {
        int status = -1;
        const std::string out = bus_->mock(vesk::testing::kPolkitName, vesk::testing::kPolkitAuthorityPath, "SetAllowed", "as " + actions, &status);
        ASSERT_EQ(status, 0) << out;
    }
    std::unique_ptr<PrivateSystemBus> bus_;
};

TEST_F(AdminBrokerAuthority, OnlyWhatPolkitAllowsPasses) {
    allow("1 org.qorvel.adminbroker.RgWriteValue");
    EXPECT_EQ(CheckCallerAuthorization(self(), action_of("RgWriteValue")), kAuthorized);
    EXPECT_EQ(CheckCallerAuthorization(self(), action_of("RgDeleteKey")), kAccessDenied);
    // The same question was answered with yes a moment ago, so a refusal now shows that the
    // earlier answer was not kept.
    allow("0");
    EXPECT_EQ(CheckCallerAuthorization(self(), action_of("RgWriteValue")), kAccessDenied);
}

TEST_F(AdminBrokerAuthority, TheQuestionNamesTheCallersProcess) {
    allow("1 org.qorvel.adminbroker.SetUserInfo");
    // One Caller serves both the call and the checks, so the logged numbers are compared with
    // exactly what was passed in.
    const Caller c = self();
    ASSERT_EQ(CheckCallerAuthorization(c, action_of("SetUserInfo")), kAuthorized);
    int status = -1;
    const std::string calls = bus_->mock(vesk::testing::kPolkitName, vesk::testing::kPolkitAuthorityPath, "GetCalls", "", &status);
    ASSERT_EQ(status, 0) << calls;
    // The subject is a process with three details. They are looked for one by one below, so their
    // order in the log does not matter.
    EXPECT_NE(calls.find("\"CheckAuthorization\" 5 (sa{sv}) \"unix-process\" 3"), std::string::npos) << calls;
    EXPECT_NE(calls.find("\"pid\" u " + std::to_string(c.pid)), std::string::npos) << calls;
    EXPECT_NE(calls.find("\"start-time\" t " + std::to_string(c.start_time)), std::string::npos) << calls;
    EXPECT_NE(calls.find("\"uid\" i " + std::to_string(c.uid)), std::string::npos) << calls;
    // The desktop's prompt may be shown (AllowUserInteraction).
    EXPECT_NE(calls.find("s \"org.qorvel.adminbroker.SetUserInfo\" a{ss} 0 u 1"), std::string::npos) << calls;
}

TEST_F(AdminBrokerAuthority, ACallerNotFullyKnownIsRefusedWithoutAsking) {
    // The action is allowed, so a refusal below can come only from the missing field.
    allow("1 org.qorvel.adminbroker.StartQoAgent");
    Caller c = self();
    for (int field = 0; field < 3; ++field) {
        // A fresh copy each round leaves exactly one field unset: the pid, then the start time,
        // then the uid (all ones is uid_t's -1).
        Caller partial = c;
        if (field == 0) partial.pid = 0;
        if (field == 1) partial.start_time = 0;
        if (field == 2) partial.uid = 0xFFFFFFFFu;
        EXPECT_EQ(CheckCallerAuthorization(partial, action_of("StartQoAgent")), kAccessDenied) << field;
    }
    int status = -1;
    EXPECT_EQ(bus_->mock(vesk::testing::kPolkitName, vesk::testing::kPolkitAuthorityPath, "GetCalls", "", &status).find("CheckAuthorization"),
              std::string::npos);
}

TEST(AdminBrokerAuthorityWithoutPolkit, NothingPassesWithoutPolkitsWord) {
    vesk::testing::TempRoot root;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (root.path() / "none").string()).c_str(), 1);
    // Nothing listens at that socket path, so polkit cannot be asked, and failing to ask has to
    // give the same answer as a refusal.
    EXPECT_EQ(CheckCallerAuthorization(self(), action_of("RgWriteValue")), kAccessDenied);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

} // namespace
} // namespace vesk::adminbroker
