// The account and logon checks: text splitting, the user@domain form, the
// logon checks of an identity on an accounts layer of the test's own, and
// the logon module of a private machine hive with its chain of modules.
#include <gtest/gtest.h>

#include "clientapi/system/account_checks.h"
#include "clientapi/system/tests/fake_accounts.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "testing/temp_root.h"

namespace vesk::kvapi {
namespace {

using testing::FakeAccounts;

class FakeIdentity final : public ISecIdentity, public sComBase {
public:
    FakeIdentity(std::string userid, std::string domain, std::uint32_t fail = 0)
        : userid_(std::move(userid)), domain_(std::move(domain)), fail_(fail) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISecIdentity>(this, id, out);
    }
    std::uint32_t get_display_name(char** out) override { return give(userid_, out); }
    std::uint32_t get_userid(char** out) override { return fail_ ? fail_ : give(userid_, out); }
    std::uint32_t get_password(char**) override { return E_NOT_SUPPORTED; }
    std::uint32_t get_old_password(char**) override { return E_NOT_SUPPORTED; }
    std::uint32_t get_parameters(char** out) override { return give(domain_, out); }
    std::uint32_t change_password(char**) override { return 503; }
    std::uint32_t get_certificate(ICertCertificate**) override { return E_NOT_SUPPORTED; }

private:
    ~FakeIdentity() = default;
    static std::uint32_t give(const std::string& s, char** out) {
        *out = VeskStringDup(s.c_str());
        return *out ? 0 : E_NO_MEMORY;
    }
    std::string userid_, domain_;
    std::uint32_t fail_;
};

Ref<ISecIdentity> identity(const std::string& userid, const std::string& domain, std::uint32_t fail = 0) {
    return Ref<ISecIdentity>::adopt(new FakeIdentity(userid, domain, fail));
}

TEST(AccountChecks, SplitString) {
    struct Case {
        const char* text;
        const char* separator;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"a;b;c", ";", {"a", "b", "c"}},   {";a;;b;", ";", {"a", "b"}},  {"whole", ";", {"whole"}},
        {"", ";", {}},                      {"a||b|c", "||", {"a", "b|c"}}, {"a;b", "", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> parts = {"left over"};
        SplitString(c.text, c.separator, &parts);
        EXPECT_EQ(parts, c.parts) << c.text;
    }
}

TEST(AccountChecks, ADtoNT4) {
    struct Case {
        const char* input;
        int split;
        const char* user;
        const char* domain;
    };
    const Case cases[] = {
        {"anna@corp.example.com", 1, "anna", "corp"},
        {"anna@CORP", 1, "anna", "CORP"},
        {"anna", 0, "keep", "keep"},
        {"@corp", 1, "", "corp"},
    };
    for (const Case& c : cases) {
        std::string user = "keep", domain = "keep";
        EXPECT_EQ(ADtoNT4(c.input, &user, &domain), c.split) << c.input;
        EXPECT_EQ(user, c.user) << c.input;
        EXPECT_EQ(domain, c.domain) << c.input;
    }
}

TEST(AccountChecks, CheckAccountLogon) {
    FakeAccounts fake;
    fake.type = kMachineMember;
    fake.domain = "corp";
    fake.pdc = "\\\\pdc1";
    fake.add("anna", kUserPrivAdmin);
    fake.add("bob", kUserPrivUser);
    fake.add("locked", kUserPrivAdmin, kAccountLockedOut);
    ScopedAccountsLayer use(&fake);
    struct Case {
        const char* userid;
        const char* domain;
        std::uint32_t rc;
        int admin;
        const char* name; // null: none set
        const char* server;
    };
    const Case cases[] = {
        {"anna@corp.example", "", 0, 1, "anna", "pdc1"},
        {"bob", "corp", 0, 0, "bob", "pdc1"},
        {"anna", "HOST", 0, 1, "anna", ""}, // no controller of its own: this computer
        {"locked", "corp", kLogonLockedOut, 0, nullptr, "pdc1"},
        {"carol", "corp", kAccountUnknown, 0, nullptr, "pdc1"},
    };
    for (const Case& c : cases) {
        int admin = -1;
        char* name = nullptr;
        EXPECT_EQ(CheckAccountLogon(identity(c.userid, c.domain).get(), &admin, &name), c.rc) << c.userid;
        EXPECT_EQ(admin, c.admin) << c.userid;
        if (c.name) {
            EXPECT_STREQ(name, c.name);
        } else {
            EXPECT_EQ(name, nullptr) << c.userid;
        }
        EXPECT_EQ(fake.last_server, c.server) << c.userid;
        VeskStringFree(name);
    }
    int admin = 0;
    EXPECT_EQ(CheckAccountLogon(nullptr, &admin, nullptr), E_INVALID_PARAMETER);
    EXPECT_EQ(CheckAccountLogon(identity("anna", "", 0x1234).get(), &admin, nullptr), 0x1234u);
    // A stand-alone computer asks itself.
    fake.type = kMachineStandalone;
    EXPECT_EQ(CheckAccountLogon(identity("anna", "", 0).get(), &admin, nullptr), 0u);
    EXPECT_EQ(fake.last_server, "");
    EXPECT_EQ(admin, 1);
}

TEST(AccountChecks, ADCheckAccountLogon) {
    FakeAccounts fake;
    fake.type = kMachineMember;
    fake.domain = "corp.example";
    fake.any_dc = "\\\\dc2";
    fake.add("anna", kUserPrivAdmin);
    fake.add("bob", kUserPrivUser);
    fake.add("locked", kUserPrivAdmin, kAccountLockedOut);
    ScopedAccountsLayer use(&fake);
    struct Case {
        const char* userid;
        int demand;
        std::uint32_t rc;
    };
    const Case cases[] = {
        {"anna", 0, kNoDomainController},
        {"anna@elsewhere.example", 0, kNoDomainController},
        {"carol@corp.example", 0, kNoDomainController},
        {"locked@corp.example", 0, kLogonLockedOut},
        {"bob@corp.example", 1, kAccountNotAdministrator},
        {"bob@corp.example", 0, 0},
        {"anna@corp.example", 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ADCheckAccountLogon(identity(c.userid, "").get(), c.demand), c.rc) << c.userid << " " << c.demand;
    EXPECT_EQ(fake.last_server, "dc2");
    EXPECT_EQ(ADCheckAccountLogon(nullptr, 1), E_INVALID_PARAMETER);
}

class AccountChecksLogonModule : public vesk::testing::RootedTest {
protected:
    static void put(const std::string& path, const char* name, const std::string& value) {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, nullptr, nullptr, path.c_str(), vyx::CfgFlagWrite | vyx::CfgFlagCreate), 0u);
        vyx::CfgKeyPtr key(k);
        ASSERT_EQ(vyx::CfgSetValue(k, name, vyx::CfgTypeString, 0, 0, value.c_str(), std::uint32_t(value.size() + 1)),
                  0u);
    }
    // Another maker's module whose own setting is `value` of `key`.
    static void chain(const std::string& module, const std::string& key, const std::string& value) {
        const std::string entry = std::string(kOtherLogonModulesKey) + "\\" + module;
        put(entry, "RegistryKey", "SOFTWARE\\" + key);
        put(entry, "RegistryValue", value);
    }
    static void start(const std::string& module) { put("Qorvel\\Logon", kLogonModuleValue, module); }
};

TEST_F(AccountChecksLogonModule, TheSuitesModuleIsActive) {
    EXPECT_EQ(IsAcsActivated(), 0); // nothing configured
    start("pam_vesk.so");
    EXPECT_EQ(IsAcsActivated(), 1);
    start("PAM_VESK.SO");
    EXPECT_EQ(IsAcsActivated(), 1);
    // Compared as stored: with a folder in front it is not the suite's.
    start("/usr/lib/security/pam_vesk.so");
    EXPECT_EQ(IsAcsActivated(), 0);
    start("pam_unix.so");
    EXPECT_EQ(IsAcsActivated(), 0);
}

TEST_F(AccountChecksLogonModule, AnotherMakersModuleIsFollowedToTheOneItChainsTo) {
    start("pam_other");
    chain("pam_other.so", "Other\\Auth", "Next");
    put("Other\\Auth", "Next", "pam_vesk.so");
    EXPECT_EQ(IsAcsActivated(), 1);
    std::string value = kLogonModuleValue;
    EXPECT_EQ(MapLogonModuleKeyAndValue(kLogonModuleKey, &value), "SOFTWARE\\Other\\Auth");
    EXPECT_EQ(value, "Next");
}

TEST_F(AccountChecksLogonModule, AChainThatComesBackEnds) {
    start("pam_a.so");
    chain("pam_a.so", "A", "Next");
    put("A", "Next", "pam_b.so");
    chain("pam_b.so", "Qorvel\\Logon", kLogonModuleValue); // back to pam_a.so
    EXPECT_EQ(IsAcsActivated(), 0);
}

TEST_F(AccountChecksLogonModule, AChainLongerThanSixteenModulesEnds) {
    const int length = 20;
    start("pam_m0.so");
    for (int i = 0; i < length; ++i) {
        const std::string key = "Chain\\M" + std::to_string(i);
        chain("pam_m" + std::to_string(i) + ".so", key, "Next");
        put(key, "Next", i + 1 == length ? "pam_vesk.so" : "pam_m" + std::to_string(i + 1) + ".so");
    }
    EXPECT_EQ(IsAcsActivated(), 0);
    // The same chain within the bound reaches the suite's module.
    put("Chain\\M10", "Next", "pam_vesk.so");
    EXPECT_EQ(IsAcsActivated(), 1);
}

} // namespace
} // namespace vesk::kvapi
