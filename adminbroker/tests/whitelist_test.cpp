// The broker's table of what it may change: exact rows pass in any letter
// case, neighbours of every kind are refused.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "adminbroker/whitelist.h"

namespace vesk::adminbroker {
namespace {

// The two keys spell their first component differently, Software and SOFTWARE, which must make no
// difference to the table.
const std::string kLogon = "Software\\Policies\\Qorvel\\Logon";
const std::string kProvider =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\"
    "{1187D356-C0A6-4A77-90A6-2975C6A9D1B4}";

TEST(AdminBrokerWhitelist, ValueWrites) {
    struct Case {
        std::string path, value;
        std::uint32_t type;
        std::uint64_t size;
        bool allowed;
    };
    // Most refused rows stay close to a permitted one, so that each shows a single reason. For
    // example, Logon\Sub has five components where the table's key has four, and a trailing or
    // doubled separator yields an empty component.
    const std::vector<Case> cases = {
        {kLogon, "DomainCardLogon", 4, 4, true},
        {kLogon, "LocalCardLogon", 4, 4, true},
        {kLogon, "WindowsPasswordLogon", 4, 4, true},
        {kLogon, "RuleBasedCardLogon", 4, 4, true},
        {kProvider, "Disabled", 4, 4, true},
        {"SOFTWARE\\POLICIES\\qorvel\\logon", "domaincardlogon", 4, 4, true},
        // Another type, another size, another value.
        {kLogon, "DomainCardLogon", 1, 4, false},
        {kLogon, "DomainCardLogon", 4, 8, false},
        {kLogon, "DomainCardLogonX", 4, 4, false},
        {kLogon, "", 4, 4, false},
        // Siblings and neighbours of the keys.
        {"Software\\Policies\\Qorvel2\\Logon", "DomainCardLogon", 4, 4, false},
        {"Software\\Policies\\QorvelLogon", "DomainCardLogon", 4, 4, false},
        {"Software\\Policies\\Qorvel\\Logon2", "DomainCardLogon", 4, 4, false},
        {kLogon + "\\Sub", "DomainCardLogon", 4, 4, false},
        {kLogon + "\\", "DomainCardLogon", 4, 4, false},
        {"Software\\Policies\\\\Qorvel\\Logon", "DomainCardLogon", 4, 4, false},
        {"SOFTWARE\\Qorvel2\\Vesk", "Modules", 1, 10, false},
        {"SOFTWARE\\Qorvel\\Vesk\\Modules", "veskalg", 1, 10, false},
        {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", "Shell", 1, 12, false},
        {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", "Userinit", 1, 12, false},
        {"", "Disabled", 4, 4, false},
    };
    // The path and value are printed on failure, since the loop alone would not tell which row
    // broke.
    for (const Case& c : cases)
        EXPECT_EQ(value_write_allowed(c.path, c.value, c.type, c.size), c.allowed) << c.path << " " << c.value;
    // A delete has no type or size to compare; only the key and the value's name count, again in
    // any letter case.
    EXPECT_TRUE(value_delete_allowed(kProvider, "DISABLED"));
    EXPECT_FALSE(value_delete_allowed(kProvider + "x", "Disabled"));
}

// Unlike values, keys may lie at any depth below a listed key. A parent is refused:
// Software\Policies\Qorvel has three components against four.
TEST(AdminBrokerWhitelist, KeysAtOrBelowTheTablesKeys) {
    EXPECT_TRUE(key_allowed(kLogon));
    EXPECT_TRUE(key_allowed(kLogon + "\\Rules\\One"));
    EXPECT_TRUE(key_allowed(kProvider));
    EXPECT_FALSE(key_allowed("Software\\Policies\\Qorvel"));
    EXPECT_FALSE(key_allowed("Software\\Policies\\Qorvel\\LogonX"));
    EXPECT_FALSE(key_allowed("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers"));
    EXPECT_FALSE(key_allowed("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon"));
    EXPECT_FALSE(key_allowed(""));
    EXPECT_TRUE(path_within("a\\B\\c", "A\\b"));
    // A plain prefix comparison would accept this one, because "a\Bc" begins with "a\B"; whole
    // components have to match.
    EXPECT_FALSE(path_within("a\\Bc", "a\\B"));
}

} // namespace
} // namespace vesk::adminbroker
