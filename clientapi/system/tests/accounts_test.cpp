// The account and domain questions: tables on an accounts layer of the
// test's own, and the system's layer on this machine's passwd and group
// databases with the account store of a private machine hive.
#include <gtest/gtest.h>
#include <set>
#include <unistd.h>

#include "clientapi/system/account_checks.h"
#include "clientapi/system/accounts.h"
#include "clientapi/system/tests/fake_accounts.h"
#include "core/runtime/os/registry_config.h"
#include "platform/ui/script/scripted_host.h"
#include "testing/temp_root.h"

namespace vesk::kvapi {
namespace {

using testing::FakeAccounts;
using testing::kFakeAdminGid;

// The fake's domain is "CORP" in every row, yet GetPrimaryDomain hands it out for the member
// alone; the other roles leave the string empty. Layer type 0 is a machine whose role could not be
// determined: NtGetMachineType returns 1 and does not touch its out value, GetPrimaryDomain
// returns -1, and GetMachineType answers 1, the same as for a stand-alone machine.
TEST(AccountsFake, MachineTypes) {
    struct Case {
        int layer;
        int stored;      // NtGetMachineType's out value (-1: left alone)
        int primary;     // GetPrimaryDomain
        const char* domain;
        int not_member;  // GetMachineType
    };
    const Case cases[] = {
        {kMachineStandalone, 1, 1, "", 1}, {kMachineMember, 2, 2, "CORP", 0}, {kMachinePdc, 3, 3, "", 0},
        {kMachineBdc, 4, 4, "", 0},        {0, -1, -1, "", 1},
    };
    for (const Case& c : cases) {
        FakeAccounts fake;
        fake.type = c.layer;
        fake.domain = "CORP";
        // The guard is declared after the fake it points at, so it is destroyed first and the
        // layer outlives it.
        ScopedAccountsLayer use(&fake);
        // Starting at -1 lets the undetermined row tell a value left alone from a stored 0.
        int type = -1;
        EXPECT_EQ(NtGetMachineType(&type), c.stored < 0 ? 1 : 0) << c.layer;
        EXPECT_EQ(type, c.stored) << c.layer;
        std::string domain;
        EXPECT_EQ(GetPrimaryDomain(&domain), c.primary) << c.layer;
        EXPECT_EQ(domain, c.domain) << c.layer;
        EXPECT_EQ(GetMachineType(), c.not_member) << c.layer;
    }
}

// GetTokenRights is handed the token itself, while IsAdminToken fetches it through the layer's
// process_token; both must agree on each row. User 0 gets the administrator and the TCB right.
// Membership in group 27, the fake's administrators group, gives the administrator right without
// TCB, even when the membership is marked deny-only. A token that cannot be read has a bit of its
// own and counts as no administrator.
TEST(AccountsFake, TokenRights) {
    struct Case {
        const char* name;
        std::optional<Token> token;
        std::uint32_t rights;
        int admin;
    };
    const Case cases[] = {
        {"root", Token{0, {{0, 0}}}, kTokenAdministrators | kTokenTcb, 1},
        {"member of the group", Token{1000, {{1000, 0}, {kFakeAdminGid, 0}}}, kTokenAdministrators, 1},
        {"deny-only membership still counts", Token{1000, {{kFakeAdminGid, kGroupDenyOnly}}}, kTokenAdministrators, 1},
        {"plain user", Token{1000, {{1000, 0}, {100, 0}}}, 0, 0},
        {"unreadable token", std::nullopt, kTokenUnreadable, 0},
    };
    for (const Case& c : cases) {
        FakeAccounts fake;
        fake.token = c.token;
        ScopedAccountsLayer use(&fake);
        EXPECT_EQ(GetTokenRights(c.token), c.rights) << c.name;
        EXPECT_EQ(IsAdminToken(), c.admin) << c.name;
    }
}

// The part before the separator decides which server is asked. HOST is the fake's own computer and
// gives the empty server; CORP leads to its domain controller, passed on without the two leading
// backslashes, so "\\\\dc1" arrives as "dc1". OTHER has no controller in the fake, and the
// question falls back to the empty server. The fake finds accounts by name whatever the server, so
// anna is an administrator in all three places.
TEST(AccountsFake, NamedAccountAdministrators) {
    FakeAccounts fake;
    fake.type = kMachineMember;
    fake.domain = "CORP";
    fake.any_dc = "\\\\dc1";
    fake.add("anna", kUserPrivAdmin);
    fake.add("bob", kUserPrivUser);
    ScopedAccountsLayer use(&fake);
    struct Case {
        const char* account;
        int admin;
        // Null means that user_info must not be called at all: a name lacking the part before or
        // after the separator gives 0 with no lookup.
        const char* server; // asked
    };
    const Case cases[] = {
        {"HOST\\anna", 1, ""}, {"HOST/anna", 1, ""},  {"HOST\\bob", 0, ""},      {"CORP\\anna", 1, "dc1"},
        {"OTHER\\anna", 1, ""}, {"anna", 0, nullptr}, {"\\anna", 0, nullptr}, {"HOST\\", 0, nullptr},
        {"HOST\\nobody-here", 0, ""},
    };
    for (const Case& c : cases) {
        // One fake serves all the rows, so the server is reset here; otherwise a row that asks
        // nothing would show the server of the row before it.
        fake.last_server = "(none)";
        EXPECT_EQ(IsAccountAdministrator(c.account), c.admin) << c.account;
        EXPECT_EQ(fake.last_server, c.server ? c.server : "(none)") << c.account;
    }
}

// A controller of any kind is preferred and the primary one is the fallback: with any_dc empty the
// answer is "\\\\pdc", and with both empty it is 0 and an empty name. Unlike the server given to
// an account question, the name keeps its leading backslashes.
TEST(AccountsFake, DomainControllerLookup) {
    struct Case {
        const char* any;
        const char* pdc;
        int found;
        const char* name;
    };
    const Case cases[] = {{"\\\\dc1", "\\\\pdc", 1, "\\\\dc1"}, {"", "\\\\pdc", 1, "\\\\pdc"}, {"", "", 0, ""}};
    for (const Case& c : cases) {
        FakeAccounts fake;
        fake.domain = "CORP";
        fake.any_dc = c.any;
        fake.pdc = c.pdc;
        ScopedAccountsLayer use(&fake);
        std::string name;
        EXPECT_EQ(GetDomainControllerName(nullptr, "CORP", &name), c.found) << c.any << c.pdc;
        EXPECT_EQ(name, c.name);
        // The fake knows controllers for CORP alone, so another domain fails for both kinds of
        // lookup.
        EXPECT_EQ(GetDomainControllerName("srv", "ELSEWHERE", &name), 0);
    }
}

// The marker is the three characters "HT:" at the very start, in capitals, and what follows is the
// distinguished name. "HT:" by itself therefore counts as bound with an empty name, while "HTTP
// proxy account" fails at its third character.
TEST(AccountsFake, BindingMarkerIsTheHtPrefix) {
    struct Case {
        const char* comment;
        int bound;
        const char* dn;
    };
    const Case cases[] = {
        {"HT:CN=Anna,O=Qorvel", 1, "CN=Anna,O=Qorvel"},
        {"HT:", 1, ""},
        {"HTTP proxy account", 0, ""},
        {"Bound by HT:CN=x", 0, ""},
        {"ht:CN=x", 0, ""},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        UserListRecord r{"anna", c.comment, true};
        std::string dn;
        EXPECT_EQ(IsHoltraneUser(r, &dn), c.bound) << c.comment;
        EXPECT_EQ(dn, c.dn) << c.comment;
    }
}

// The caller's loop is the whole protocol: start with a null cursor, pass its address to each call
// and stop at the null record. The cursor is not null while records come and is null again after
// the last, so the caller has nothing to free once the list has been read to its end.
TEST(AccountsFake, UserListGivesEveryAccountOnceThenFreesItsCursor) {
    FakeAccounts fake;
    for (int i = 0; i < 40; ++i) fake.add("user" + std::to_string(100 + i), kUserPrivUser, 0, "HT:CN=" + std::to_string(i));
    ScopedAccountsLayer use(&fake);
    UserListCursor* cursor = nullptr;
    std::set<std::string> seen;
    while (const UserListRecord* r = NtUserList(&cursor)) {
        EXPECT_TRUE(r->kept);
        // insert reports false for a name already in the set, so this line catches repeats and the
        // size check below catches omissions.
        EXPECT_TRUE(seen.insert(r->name).second) << r->name;
        EXPECT_EQ(r->comment, fake.users[r->name].user_comment);
        ASSERT_NE(cursor, nullptr);
    }
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(seen.size(), 40u);
}

TEST(AccountsFake, DomainMembership) {
    struct Case {
        const char* name;
        int type;
        std::string user;
        int member;
        const char* message; // null: none
    };
    const Case cases[] = {
        {"stand-alone", kMachineStandalone, "anna", 0, "is not a member of a domain"},
        {"undetermined", 0, "anna", 0, "logon and security information"},
        {"local user on a member", kMachineMember, "anna", 0, nullptr},
        {"domain user on a member", kMachineMember, "anna@corp.example", 1, nullptr},
        {"domain user by its flat name", kMachineMember, "CORP\\anna", 1, nullptr},
        {"no user", kMachineMember, "", 0, "domain name"},
    };
    for (const Case& c : cases) {
        FakeAccounts fake;
        fake.type = c.type;
        fake.domain = "CORP";
        fake.user = c.user;
        ScopedAccountsLayer use(&fake);
        std::vector<ui::Step> script;
        // With no message expected the script stays empty, and the verdict below must still be
        // empty.
        if (c.message) script.push_back(ui::step::expect_message_box(c.message, ui::kIdOk));
        ui::ScriptedUiHost host(script);
        ui::set_current_host(&host);
        EXPECT_EQ(CheckDomainMembership(), c.member) << c.name;
        // The current host is a plain pointer to a local object, so it is taken back before the
        // object goes out of scope.
        ui::set_current_host(nullptr);
        EXPECT_EQ(host.verdict(), "") << c.name;
    }
    // A user name that carries a domain comes back unchanged; a bare one gets the computer's name
    // in front, so "anna" becomes "HOST\\anna".
    FakeAccounts fake;
    fake.user = "CORP\\anna";
    ScopedAccountsLayer use(&fake);
    EXPECT_EQ(GetLoggedOnUser(), "CORP\\anna");
    fake.user = "anna";
    EXPECT_EQ(GetLoggedOnUser(), "HOST\\anna");
}

// Both store overloads create the account's key when it is missing and write one value, as a
// string or as a DWORD by the type of the last argument. An ASSERT in them returns from the helper
// alone: the test is marked failed, but its body goes on.
class AccountsSystem : public vesk::testing::RootedTest {
protected:
    static void store(const char* user, const char* name, const std::string& text) {
        vyx::CfgKey k = nullptr;
        const std::string path = std::string(kAccountUsersKey) + "\\" + user;
        ASSERT_EQ(vyx::CfgOpenKey(&k, nullptr, nullptr, path.c_str(), vyx::CfgFlagWrite | vyx::CfgFlagCreate), 0u);
        vyx::CfgKeyPtr key(k);
        // The stored length counts the terminating zero: "HT:CN=Root,O=Qorvel" has 19 characters
        // and is written as 20 bytes.
        ASSERT_EQ(vyx::CfgSetValue(k, name, vyx::CfgTypeString, 0, 0, text.c_str(), std::uint32_t(text.size() + 1)),
                  0u);
    }
    static void store(const char* user, const char* name, std::uint32_t v) {
        vyx::CfgKey k = nullptr;
        const std::string path = std::string(kAccountUsersKey) + "\\" + user;
        ASSERT_EQ(vyx::CfgOpenKey(&k, nullptr, nullptr, path.c_str(), vyx::CfgFlagWrite | vyx::CfgFlagCreate), 0u);
        vyx::CfgKeyPtr key(k);
        ASSERT_EQ(vyx::CfgSetValue(k, name, vyx::CfgTypeDword, 0, 0, &v, 4), 0u);
    }
};

// The first two answers depend on the machine's own root and nobody accounts. The last is about
// the running process, so what is expected follows the effective user the tests run under.
TEST_F(AccountsSystem, RootIsAdministratorAndNobodyIsNot) {
    const std::string computer = accounts_layer().computer_name();
    ASSERT_FALSE(computer.empty());
    EXPECT_EQ(IsAccountAdministrator(computer + "\\root"), 1);
    EXPECT_EQ(IsAccountAdministrator(computer + "\\nobody"), 0);
    EXPECT_EQ(IsAdminToken(), ::geteuid() == 0 ? 1 : 0);
}

// The texts and the two flags come from the store, each DWORD setting its own bit in flags. The
// privilege does not: nothing written here mentions it, and root is an administrator all the same.
TEST_F(AccountsSystem, TheAccountStoreGivesCommentMarkerAndFlags) {
    store("root", "Comment", "the machine's own");
    store("root", "UserComment", "HT:CN=Root,O=Qorvel");
    store("root", "Disabled", 1u);
    store("root", "LockedOut", 1u);
    const auto info = accounts_layer().user_info("", "root");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->comment, "the machine's own");
    EXPECT_EQ(info->user_comment, "HT:CN=Root,O=Qorvel");
    EXPECT_EQ(info->flags, kAccountDisabled | kAccountLockedOut);
    EXPECT_EQ(info->privilege, kUserPrivAdmin);
    // A name that would reach another key of the store is no account.
    EXPECT_FALSE(accounts_layer().user_info("", "root\\..\\x"));
    EXPECT_FALSE(accounts_layer().user_info("", "no-such-account-here"));
    // root is in the list, with its marker.
    UserListCursor* cursor = nullptr;
    bool found = false;
    // The loop has no break after root is found, because the cursor is given back when the list
    // reaches its end.
    while (const UserListRecord* r = NtUserList(&cursor))
        if (r->name == "root") {
            found = true;
            std::string dn;
            EXPECT_EQ(IsHoltraneUser(*r, &dn), 1);
            EXPECT_EQ(dn, "CN=Root,O=Qorvel");
        }
    EXPECT_TRUE(found);
}

} // namespace
} // namespace vesk::kvapi
