/*
 * Checks config_object and config_attribute by writing through one object and reading back through
 * another opened on the same path, so that values and child lists have to come from the stored
 * hive and not from the writer's own memory. Failures arrive as config_error exceptions, which the
 * fixture catches and hands back, so that a test can compare code, text and name one by one. A key
 * must be opened with the write flag before attributes are set, and with the create flag if it may
 * not exist yet.
 */
#include "core/runtime/os/config_object.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/temp_root.h"

namespace vyx {
namespace {

class ConfigObjectTest : public vesk::testing::RootedTest {
protected:
    // Returns the caught error by value so that it outlives the handler. If fn throws nothing, the
    // failure is recorded without ending the test, and the caller gets an error with code 0 to
    // compare. An exception of another type passes through.
    template <typename Fn> config_error expect_error(Fn&& fn) {
        try {
            fn();
        } catch (const config_error& e) {
            return e;
        }
        ADD_FAILURE() << "no config_error";
        return config_error(0, "", "");
    }
    // Copies the names in the order the object lists them, so comparisons check the order too.
    std::vector<std::string> children(config_object& o) {
        return std::vector<std::string>(o.children_begin(), o.children_end());
    }
};

TEST_F(ConfigObjectTest, OpenRefusesPathsWithoutVendorAndProduct) {
    config_object o;
    // One part, no part, and one part among doubled separators: the empty parts around "Qorvel" do
    // not count as vendor or product. The create flag does not help.
    for (const char* path : {"Qorvel", "", "\\\\Qorvel\\\\"}) {
        auto e = expect_error([&] { o.open(path, CfgFlagWrite | CfgFlagCreate); });
        EXPECT_EQ(e.code(), 1) << path;
        EXPECT_STREQ(e.what(), "Bad key path (vendor and product is mandatory)");
        EXPECT_EQ(e.name(), path);
    }
    // This path is long enough, but nothing has created the key and flags 0 do not ask for it. The
    // error carries the whole path as its name, and the object stays closed.
    auto e = expect_error([&] { o.open("Qorvel\\Vesk\\Config\\Verification", 0); });
    EXPECT_EQ(e.code(), 7);
    EXPECT_STREQ(e.what(), "Failed to open key");
    EXPECT_EQ(e.name(), "Qorvel\\Vesk\\Config\\Verification");
    EXPECT_FALSE(o.is_open());
}

TEST_F(ConfigObjectTest, AttributesRoundTripWithTheirTypes) {
    config_object o;
    // The doubled separator before Verification is meant: the reader below uses a single one and
    // must reach the same key.
    o.open("Qorvel\\Vesk\\Config\\\\Verification\\Deep", CfgFlagWrite | CfgFlagCreate);
    o.set_attribute(config_attribute::from_string("Name", "value"));
    o.set_attribute(config_attribute::from_dword("Count", 0x01020304));
    o.set_attribute(config_attribute::from_blob("Blob", std::string("\0\1\2", 3)));
    // The length 5 is given because a bare literal would end at its first zero. Of the bytes a, 0,
    // b, 0, 0 the getter returns the first three.
    o.set_attribute(config_attribute("Multi", CfgTypeString, std::string("a\0b\0\0", 5)));
    config_object r;
    r.open("Qorvel\\Vesk\\Config\\Verification\\Deep", 0);
    EXPECT_EQ(r.get_attribute("Name")->get_string(), "value");
    EXPECT_EQ(r.get_attribute("Count")->get_dword(), 0x01020304u);
    EXPECT_EQ(r.get_attribute("Blob")->get_blob(), std::string("\0\1\2", 3));
    EXPECT_EQ(r.get_attribute("Multi")->get_string(), std::string("a\0b", 3)); // trailing zeros only
    // Names are matched without regard to case: "Count" was stored.
    EXPECT_TRUE(r.has_attribute("count"));
    EXPECT_FALSE(r.has_attribute("missing"));
    auto e = expect_error([&] { r.get_attribute("missing"); });
    EXPECT_EQ(e.code(), 7);
    EXPECT_STREQ(e.what(), "Failed to get data");
    EXPECT_EQ(e.name(), "missing");
    // r was opened with flags 0, so it can read but setting an attribute is refused.
    auto w = expect_error([&] { r.set_attribute(config_attribute::from_dword("x", 1)); });
    EXPECT_EQ(w.code(), 5);
    EXPECT_STREQ(w.what(), "Failed to set attribute");
}

TEST_F(ConfigObjectTest, TypedGettersRefuseOtherTypes) {
    struct Case {
        config_attribute a;
        int which; // 0 string, 1 dword, 2 blob
        const char* message;
    } cases[] = {
        {config_attribute::from_string("s", "x"), 1, "Attribute is not DWORD"},
        {config_attribute::from_dword("d", 1), 0, "Attribute is not STRING"},
        {config_attribute::from_string("s", "x"), 2, "Attribute is not BLOB"},
        {config_attribute::from_blob("b", "x"), 0, "Attribute is not STRING"},
    };
    // One of the three getters runs in each case. Its result is dropped, since just the exception
    // matters.
    for (const auto& c : cases) {
        auto e = expect_error([&] {
            if (c.which == 0) (void)c.a.get_string();
            if (c.which == 1) (void)c.a.get_dword();
            if (c.which == 2) (void)c.a.get_blob();
        });
        EXPECT_EQ(e.code(), 20);
        EXPECT_STREQ(e.what(), c.message);
        // The name stays empty even though the attribute has one, unlike the errors of
        // config_object.
        EXPECT_EQ(e.name(), "");
    }
}

TEST_F(ConfigObjectTest, ExpandableStringsExpandOnlyWhenEveryVariableIsSet) {
    setenv("WINDIR", "/opt/windows", 1);
    unsetenv("VESK_NOT_SET_ANYWHERE");
    // The expansion is all or nothing: in the second case WINDIR is set, yet the unset variable
    // next to it leaves the whole text as written. An empty pair of percent signs yields nothing,
    // and a percent sign without a partner drops the rest of the text.
    struct Case {
        const char* stored;
        const char* want;
    } cases[] = {
        {"%WINDIR%\\system32", "/opt/windows\\system32"},
        {"%WINDIR%\\%VESK_NOT_SET_ANYWHERE%", "%WINDIR%\\%VESK_NOT_SET_ANYWHERE%"},
        {"100%% sure", "100 sure"},
        {"open %WINDIR", "open "},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_env_vars(c.stored), c.want) << c.stored;
    config_object o;
    o.open("Qorvel\\Vesk", CfgFlagWrite | CfgFlagCreate | CfgFlagUser);
    // 11 counts the 8 characters of %WINDIR%, the backslash, the x and the closing zero. Reading
    // gives the expanded text without that zero.
    o.set_attribute(config_attribute("Path", CfgTypeExpandString, std::string("%WINDIR%\\x\0", 11)));
    EXPECT_EQ(o.get_attribute("Path")->get_string(), "/opt/windows\\x");
    // The environment belongs to the whole process, so the variable is removed for the tests that
    // follow.
    unsetenv("WINDIR");
}

TEST_F(ConfigObjectTest, ChildListsFollowTheObjectsOwnChanges) {
    config_object o;
    o.open("Qorvel\\Vesk\\Config\\Verification", CfgFlagWrite | CfgFlagCreate);
    // The child has not been made yet. Both a quiet return and an exception are accepted here, but
    // an exception must carry code 1.
    try {
        o.delete_object("RevocationProviders");
    } catch (const config_error& e) {
        EXPECT_EQ(e.code(), 1);
        EXPECT_STREQ(e.what(), "Failed to delete object");
    }
    // The list holds direct children, so "nested" does not show up in it, and o sees "a" without
    // being opened again.
    o.child("a")->child("nested")->set_attribute(config_attribute::from_dword("v", 1));
    EXPECT_EQ(children(o), (std::vector<std::string>{"a"}));
    auto rp = o.child("RevocationProviders");
    rp->set_attribute(config_attribute::from_string("crl", "1"));
    EXPECT_EQ(std::vector<std::string>(rp->attributes_begin(), rp->attributes_end()),
              (std::vector<std::string>{"crl"}));
    rp->set_attribute(config_attribute::from_string("ocsp", "1"));
    // Setting "crl" a second time replaces the value: the name keeps its place before "ocsp" and
    // is not listed twice.
    rp->set_attribute(config_attribute::from_string("crl", "2"));
    EXPECT_EQ(std::vector<std::string>(rp->attributes_begin(), rp->attributes_end()),
              (std::vector<std::string>{"crl", "ocsp"}));
    (void)o.child("RevocationProviders");
    // Asking for a child that exists adds no second entry, and the order is that of creation, not
    // of the alphabet.
    EXPECT_EQ(children(o), (std::vector<std::string>{"a", "RevocationProviders"}));
    o.delete_object("a");
    EXPECT_EQ(children(o), (std::vector<std::string>{"RevocationProviders"}));
    // A new object has to read the hive, which shows that the deletion was stored and not just
    // taken out of o's list.
    config_object fresh;
    fresh.open("Qorvel\\Vesk\\Config\\Verification", 0);
    EXPECT_EQ(children(fresh), (std::vector<std::string>{"RevocationProviders"}));
    // The error of a missing child names the child alone, not the full path.
    auto e = expect_error([&] { fresh.open_child("gone", 0); });
    EXPECT_EQ(e.code(), 7);
    EXPECT_EQ(e.name(), "gone");
}

TEST_F(ConfigObjectTest, OverlongSubkeyNameEndsTheChildList) {
    config_object o;
    o.open("Qorvel\\Vesk\\Long", CfgFlagWrite | CfgFlagCreate);
    (void)o.child("b");
    (void)o.child("m" + std::string(300, 'x'));
    (void)o.child("z");
    config_object r;
    // The 301-character name stops the listing instead of being skipped, so "z" is not seen
    // although it was created.
    r.open("Qorvel\\Vesk\\Long", 0);
    EXPECT_EQ(children(r), (std::vector<std::string>{"b"}));
}

} // namespace
} // namespace vyx
