// SetUserInfo's work on the suite's account store in a private machine
// hive: the comment, the marker and the disabled flag of an account the
// store holds change, nothing else, and no other account is reached.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "adminbroker/broker.h"
#include "adminbroker/tests/broker_test_util.h"
#include "adminbroker/user_info.h"
#include "clientapi/system/account_store.h"
#include "core/runtime/os/registry_config.h"
#include "testing/temp_root.h"

namespace vesk::adminbroker {
namespace {

const std::string kAnna = std::string(kvapi::kAccountUsersKey) + "\\anna";

// The string `name` of Software\<path>; "(none)" when there is none.
std::string machine_text(const std::string& path, const char* name) {
    vyx::CfgKey k = nullptr;
    if (vyx::CfgOpenKey(&k, nullptr, nullptr, path.c_str(), 0) != vyx::CfgOk) return "(none)";
    vyx::CfgKeyPtr hold(k);
    char text[512] = {};
    std::uint32_t size = sizeof text - 1;
    if (vyx::CfgGetValue(k, name, vyx::CfgTypeString, 0, text, &size) != vyx::CfgOk) return "(none)";
    return text;
}

class AdminBrokerUserInfoStore : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, nullptr, nullptr, kAnna.c_str(), vyx::CfgFlagWrite | vyx::CfgFlagCreate), 0u);
        vyx::CfgKeyPtr key(k);
        const std::string comment = "before";
        ASSERT_EQ(vyx::CfgSetValue(k, kvapi::kStoreComment, vyx::CfgTypeString, 0, 0, comment.c_str(),
                                   std::uint32_t(comment.size() + 1)),
                  0u);
        const std::uint32_t locked = 1;
        ASSERT_EQ(vyx::CfgSetValue(k, kvapi::kStoreLockedOut, vyx::CfgTypeDword, 0, 0, &locked, 4), 0u);
    }
    static AccountChange level2(const std::string& name, const std::string& comment, const std::string& marker,
                                bool disabled) {
        return AccountChange{kUserInfoLevel2, name, comment, marker, disabled};
    }
};

TEST_F(AdminBrokerUserInfoStore, Level2ChangesCommentMarkerAndDisabledFlag) {
    ASSERT_EQ(SetUserInfo("anna", level2("anna", "Anna's desk", "HT:CN=Anna,O=Qorvel", true)), 0u);
    EXPECT_EQ(machine_text(kAnna, kvapi::kStoreComment), "Anna's desk");
    EXPECT_EQ(machine_text(kAnna, kvapi::kStoreUserComment), "HT:CN=Anna,O=Qorvel");
    EXPECT_EQ(vesk::testing::machine_dword(kAnna.c_str(), kvapi::kStoreDisabled), 1);
    // What the record cannot change stays.
    EXPECT_EQ(vesk::testing::machine_dword(kAnna.c_str(), kvapi::kStoreLockedOut), 1);
}

TEST_F(AdminBrokerUserInfoStore, Level1008ChangesTheDisabledFlagOnly) {
    ASSERT_EQ(SetUserInfo("anna", AccountChange{kUserInfoLevel1008, "", "", "", true}), 0u);
    EXPECT_EQ(vesk::testing::machine_dword(kAnna.c_str(), kvapi::kStoreDisabled), 1);
    EXPECT_EQ(machine_text(kAnna, kvapi::kStoreComment), "before");
    ASSERT_EQ(SetUserInfo("anna", AccountChange{kUserInfoLevel1008, "", "", "", false}), 0u);
    EXPECT_EQ(vesk::testing::machine_dword(kAnna.c_str(), kvapi::kStoreDisabled), 0);
}

// The removal step re-enables only accounts the suite disabled: the broker
// marks an account when its write disables it, keeps the mark while the
// account stays disabled, drops it when it enables the account, and never
// marks an account that was disabled before (by an administrator).
TEST_F(AdminBrokerUserInfoStore, OnlyTheBrokersOwnDisablingMarksTheAccount) {
    const char* anna = kAnna.c_str();
    ASSERT_EQ(SetUserInfo("anna", AccountChange{kUserInfoLevel1008, "", "", "", true}), 0u);
    EXPECT_EQ(vesk::testing::machine_dword(anna, kvapi::kStoreSuiteDisabled), 1);
    ASSERT_EQ(SetUserInfo("anna", level2("anna", "desk", "HT:CN=Anna", true)), 0u);
    EXPECT_EQ(vesk::testing::machine_dword(anna, kvapi::kStoreSuiteDisabled), 1);
    ASSERT_EQ(SetUserInfo("anna", AccountChange{kUserInfoLevel1008, "", "", "", false}), 0u);
    EXPECT_EQ(vesk::testing::machine_dword(anna, kvapi::kStoreSuiteDisabled), -1);

    {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, nullptr, nullptr, anna, vyx::CfgFlagWrite), 0u);
        vyx::CfgKeyPtr key(k);
        const std::uint32_t one = 1;
        ASSERT_EQ(vyx::CfgSetValue(k, kvapi::kStoreDisabled, vyx::CfgTypeDword, 0, 0, &one, 4), 0u);
    }
    ASSERT_EQ(SetUserInfo("anna", level2("anna", "desk", "HT:CN=Anna", true)), 0u);
    ASSERT_EQ(SetUserInfo("anna", AccountChange{kUserInfoLevel1008, "", "", "", true}), 0u);
    EXPECT_EQ(vesk::testing::machine_dword(anna, kvapi::kStoreDisabled), 1);
    EXPECT_EQ(vesk::testing::machine_dword(anna, kvapi::kStoreSuiteDisabled), -1);
}

TEST_F(AdminBrokerUserInfoStore, OnlyAccountsOfTheStoreAreChanged) {
    struct Case {
        const char* user;
        AccountChange change;
        std::uint32_t rc;
    };
    const Case cases[] = {
        {"root", level2("root", "x", "HT:x", true), kUserNotFound},
        {"anna\\..\\root", level2("anna\\..\\root", "x", "", true), kUserNotFound},
        {"anna/x", level2("anna/x", "x", "", true), kUserNotFound},
        {"..", level2("..", "x", "", true), kUserNotFound},
        {"", level2("", "x", "", true), kUserNotFound},
        // A record that names another account than the call.
        {"anna", level2("root", "x", "", true), kInvalidArg},
    };
    for (const Case& c : cases) EXPECT_EQ(SetUserInfo(c.user, c.change), c.rc) << c.user;
    EXPECT_EQ(machine_text(kAnna, kvapi::kStoreComment), "before");
    EXPECT_EQ(vesk::testing::machine_dword(kAnna.c_str(), kvapi::kStoreDisabled), -1);
    // Nothing made a key for an account the store did not hold.
    EXPECT_EQ(machine_text(std::string(kvapi::kAccountUsersKey) + "\\root", kvapi::kStoreComment), "(none)");
    vyx::CfgKey k = nullptr;
    EXPECT_NE(vyx::CfgOpenKey(&k, nullptr, nullptr, (std::string(kvapi::kAccountUsersKey) + "\\root").c_str(), 0),
              0u);
}

} // namespace
} // namespace vesk::adminbroker
