// The broker daemon on a private system bus with python-dbusmock's polkitd:
// callers reach it by its published name, polkit decides each call for the
// caller's process, the table decides what may change, and a caller of
// another user is judged by its own uid.
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "adminbroker/authority.h"
#include "adminbroker/broker.h"
#include "adminbroker/qoadmbrk_iface.h"
#include "adminbroker/user_info.h"
#include "clientapi/system/account_store.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/startup/startup.h"
#include "adminbroker/tests/broker_test_util.h"
#include "testing/child_process.h"
#include "testing/command.h"
#include "testing/private_bus.h"
#include "testing/temp_root.h"

namespace vesk::adminbroker {
namespace {

using vesk::testing::ChildProcess;
using vesk::testing::PrivateSystemBus;

// UTF-16, as the interface takes its strings; the broker's own methods take narrow ones.
constexpr const char16_t* kLogon = u"SOFTWARE\\Policies\\Qorvel\\Logon";

class AdminBrokerDaemon : public vesk::testing::BrokerBusTest {
protected:
    // An ASSERT inside a helper returns only from that helper, so HasFatalFailure is asked after
    // each step. The order matters: the bus and the library first, then the daemon on that bus,
    // then the connection to it.
    void SetUp() override {
        // One test calls from a process running as uid 65534, so the root is opened to other users
        // before anything starts in it.
        share_root_with_every_user();
        start_bus();
        if (HasFatalFailure()) return;
        start_broker(VESK_BIN_DIR);
        if (HasFatalFailure()) return;
        ASSERT_EQ(sComConnect(kAdminBrokerName, &IQOAdmBrk::iid, broker_.put_void()), 0u);
        ASSERT_TRUE(broker_);
    }
    void TearDown() override {
        // The reference goes first, while the daemon, the library and the bus are all still up;
        // the base class then ends them in that order.
        broker_.reset();
        BrokerBusTest::TearDown();
    }
    void allow(const std::string& actions) {
        control(vesk::testing::kPolkitName, vesk::testing::kPolkitAuthorityPath, "SetAllowed", "as " + actions);
    }
    std::string polkit_calls() { return calls(vesk::testing::kPolkitName, vesk::testing::kPolkitAuthorityPath); }
    // Read from the hive directly and not through the broker, so it shows what the daemon really
    // stored; -1 means no value.
    static long long local_card_logon() { return vesk::testing::machine_dword("Policies\\Qorvel\\Logon", "LocalCardLogon"); }

    Ref<IQOAdmBrk> broker_;
};

TEST_F(AdminBrokerDaemon, AnAllowedCallWritesTheMachineHive) {
    allow("1 org.qorvel.adminbroker.RgWriteValue");
    const std::uint8_t one[4] = {1, 0, 0, 0};
    EXPECT_EQ(broker_->RgWriteValue(kLogon, u"LocalCardLogon", kRegDword, one, 4), 0u);
    EXPECT_EQ(local_card_logon(), 1);
    // polkit was asked about this process.
    const std::string calls = polkit_calls();
    EXPECT_NE(calls.find("\"pid\" u " + std::to_string(::getpid())), std::string::npos) << calls;
    // The uid is expected to be 0, so this test holds only when it runs as root.
    EXPECT_NE(calls.find("\"uid\" i 0"), std::string::npos) << calls;
}

TEST_F(AdminBrokerDaemon, ARefusedCallIsAccessDeniedAndChangesNothing) {
    allow("0");
    const std::uint8_t one[4] = {1, 0, 0, 0};
    EXPECT_EQ(broker_->RgWriteValue(kLogon, u"LocalCardLogon", kRegDword, one, 4), kAccessDenied);
    EXPECT_EQ(local_card_logon(), -1);
    std::uint32_t disposition = 0;
    // Creating a key and starting the agent are refused too, so the check is not tied to value
    // writes.
    EXPECT_EQ(broker_->RgCreateKey(kLogon, 0, 0, &disposition), kAccessDenied);
    EXPECT_EQ(broker_->StartQoAgent(), kAccessDenied);
}

TEST_F(AdminBrokerDaemon, TheTableHoldsEvenForAnAllowedCaller) {
    // Both actions are allowed, so the errors for the next two calls come from the broker's own
    // limits and not from polkit. SetUserInfo is left out on purpose for the calls after them.
    allow("2 org.qorvel.adminbroker.RgWriteValue org.qorvel.adminbroker.AddTrustedCertificate");
    const std::uint8_t one[4] = {1, 0, 0, 0};
    EXPECT_EQ(broker_->RgWriteValue(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", u"Shell", 1, one, 4),
              kFail);
    EXPECT_EQ(broker_->AddTrustedCertificate(u"CertificateCache", one, 4), kInvalidArg);
    // A well-formed record reaches polkit, which was not asked to allow it.
    EXPECT_EQ(broker_->SetUserInfo(u"", u"root", 1008, one, 4), kAccessDenied);
    // SetUserInfo is not allowed either, yet the answer is kFail and not kAccessDenied: the record
    // is examined before polkit is asked.
    EXPECT_EQ(broker_->SetUserInfo(u"", u"root", 3, one, 4), kFail);
    // A level 2 record whose comment offset points past the array.
    std::vector<std::uint8_t> record(96, 0);
    // The comment offset becomes 255 units, while the string area holds only 5: "root" and its
    // terminator. The explicit length 5 below is what brings the terminator in.
    record[20] = 0xFF;
    for (char16_t c : std::u16string(u"root", 5)) {
        record.push_back(std::uint8_t(c));
        record.push_back(0);
    }
    EXPECT_EQ(broker_->SetUserInfo(u"", u"root", 2, record.data(), std::uint32_t(record.size())), kInvalidArg);
}

TEST_F(AdminBrokerDaemon, SetUserInfoChangesAnAccountOfTheStore) {
    allow("1 org.qorvel.adminbroker.SetUserInfo");
    // The account is made straight in the hive, because SetUserInfo changes accounts that exist
    // and does not add them.
    const std::string anna = std::string(kvapi::kAccountUsersKey) + "\\anna";
    vyx::CfgKey k = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&k, nullptr, nullptr, anna.c_str(), vyx::CfgFlagWrite | vyx::CfgFlagCreate), 0u);
    (void)vyx::CfgCloseKey(k, 0);
    // Level 2: the name, the comment "desk" at 5 and the marker at 10.
    std::vector<std::uint8_t> record(96, 0);
    record[20] = 5;
    // The flag fits in the lowest byte of the word at 24. The four bytes from there also serve
    // below as a complete level 1008 record.
    record[24] = std::uint8_t(kAccountDisabled);
    record[40] = 10;
    // The length has to be given, since a plain literal would stop at the first NUL: 5 units for
    // the name, 5 for the comment and 11 for the marker make 21.
    for (char16_t c : std::u16string(u"anna\0desk\0HT:CN=Anna\0", 21)) {
        record.push_back(std::uint8_t(c));
        record.push_back(0);
    }
    EXPECT_EQ(broker_->SetUserInfo(u"", u"anna", 2, record.data(), std::uint32_t(record.size())), 0u);
    // The disabled bit of the flags ends up in the store as a DWORD of 1.
    EXPECT_EQ(vesk::testing::machine_dword(anna.c_str(), kvapi::kStoreDisabled), 1);
    // An account the store does not hold is not made.
    EXPECT_EQ(broker_->SetUserInfo(u"", u"root", 1008, record.data() + 24, 4), kUserNotFound);
    EXPECT_NE(polkit_calls().find("org.qorvel.adminbroker.SetUserInfo"), std::string::npos);
}

TEST_F(AdminBrokerDaemon, AnotherUsersCallIsJudgedByItsOwnUid) {
    allow("1 org.qorvel.adminbroker.RgWriteValue");
    int status = -1;
    // The call comes from a child process because giving up root cannot be undone in this one.
    const std::string out =
        vesk::testing::run_command(vesk::testing::shell_quote(vesk::testing::helper_path("broker_client_helper")) +
                                       " 65534 2>&1",
                                   &status);
    ASSERT_EQ(status, 0) << out;
    // The helper prints the call's result, so "0" is the broker's success. Stderr is merged in, so
    // any stray message would fail the comparison as well.
    EXPECT_EQ(out, "0\n");
    EXPECT_EQ(local_card_logon(), 1);
    const std::string calls = polkit_calls();
    // The uid has to be the helper's own, not the 0 under which this test runs.
    EXPECT_NE(calls.find("\"uid\" i 65534"), std::string::npos) << calls;
}

} // namespace
} // namespace vesk::adminbroker
