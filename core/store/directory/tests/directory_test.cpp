// URL resolution of the directory entry points: schemes that pick a
// provider, finder names, the finder walk for names without a scheme, and
// the one-time load of the finder list.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/directory/directory_internal.h"
#include "core/store/directory/tests/directory_test_util.h"
#include "testing/command.h"

namespace vesk::testing {
namespace {

// Finder classes the tests add beside the built-in ones.
constexpr char kEmptyFinderClass[] = "{0A0B0C0D-0000-4000-8000-000000000001}";
constexpr char kFailingFinderClass[] = "{0A0B0C0D-0000-4000-8000-000000000002}";
constexpr char kBadSchemeFinderClass[] = "{0A0B0C0D-0000-4000-8000-000000000003}";

class FixedFinder final : public IDsDirectoryFinder, public sComBase {
public:
    FixedFinder(std::uint32_t rc, const char* url) : rc_(rc), url_(url) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IDsDirectoryFinder>(this, id, out);
    }
    std::uint32_t get_url(const char* path, char** url) override {
        if (rc_) return VeskReportError(rc_, "finder fails");
        *url = VeskStringDup(url_);
        return 0;
    }

private:
    std::uint32_t rc_;
    const char* url_;
};

void add_test_finder_classes() {
    static bool added = false;
    if (added) return;
    added = true;
    ds::add_finder_class(kEmptyFinderClass, []() -> IDsDirectoryFinder* { return new FixedFinder(0, ""); });
    ds::add_finder_class(kFailingFinderClass, []() -> IDsDirectoryFinder* { return new FixedFinder(6301, ""); });
    ds::add_finder_class(kBadSchemeFinderClass, []() -> IDsDirectoryFinder* { return new FixedFinder(0, "foo://"); });
}

std::string host_name() {
    std::string h = run_command("hostname");
    while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
    return h;
}

class DirectoryUrlTest : public RootedTest {
protected:
    void SetUp() override {
        add_test_finder_classes();
        ds::reset_finder_list();
        machine_key("LocalDirectory");
    }
};

// Subkeys enumerate in name order, so the names carry their rank.
struct Finder {
    const char* name;
    const char* class_id;
};

struct ResolveCase {
    const char* what;
    std::vector<Finder> finders;
    const char* url;
    std::uint32_t rc;
    const char* provider; // "ldap", "local" or "" when rc != 0
    std::string expected_url; // "<host>" stands for the host name
    const char* text;         // part of the error text when rc != 0
};

TEST_F(DirectoryUrlTest, ResolvesUrlsByTheTable) {
    const std::vector<ResolveCase> cases = {
        {"ldap scheme goes to the LDAP provider", {}, "ldap://server1:389/o=Org", 0, "ldap",
         "ldap://server1:389/o=Org", ""},
        {"ldaps as well", {}, "ldaps://server1/o=Org", 0, "ldap", "ldaps://server1/o=Org", ""},
        {"local scheme goes to the local provider", {}, "local:///c=SE", 0, "local", "local:///c=SE", ""},
        {"scheme in capitals is a finder name", {}, "LDAP://server1/o=Org", 503, "", "", "Bad DSI finder LDAP"},
        {"a near scheme is a finder name too", {}, "locale:///c=SE", 503, "", "", "Bad DSI finder locale"},
        {"no scheme and no finders", {}, "o=Org", 102, "", "", "Directory not found"},
        {"finder class in other letter case is unknown",
         {{"mydir", "{66D2B31D-2743-4A46-89D0-A22DEF95929A}"}}, "mydir:///o=Org", 503, "", "",
         "Directory finder {66D2B31D-2743-4A46-89D0-A22DEF95929A} not found"},
        {"finder name compared with case", {{"mydir", kLocalFinderClass}}, "MyDir:///o=Org", 503, "", "",
         "Bad DSI finder MyDir"},
        {"path token goes to the finder, empty tail", {{"mydir", kLocalFinderClass}}, "mydir:///o=Org", 0, "local",
         "local:///", ""},
        {"second token is the tail", {{"mydir", kLocalFinderClass}}, "mydir://x/o=Org", 0, "local",
         "local:///o=Org", ""},
        {"tokens after the tail are dropped", {{"mydir", kLocalFinderClass}}, "mydir://x/o=Org/more", 0, "local",
         "local:///o=Org", ""},
        {"named server finder", {{"srv", kServerFinderClass}}, "srv://x/o=Org", 0, "ldap",
         "ldap://<host>:36432/o=Org", ""},
        {"server finder completes a bare name", {{"1srv", kServerFinderClass}, {"2loc", kLocalFinderClass}}, "o=Org",
         0, "ldap", "ldap://<host>:36432/o=Org", ""},
        {"an empty finder URL is passed over", {{"1none", kEmptyFinderClass}, {"2loc", kLocalFinderClass}}, "c=SE", 0,
         "local", "local:///c=SE", ""},
        {"a failing finder is passed over", {{"1bad", kFailingFinderClass}, {"2loc", kLocalFinderClass}}, "c=SE", 0,
         "local", "local:///c=SE", ""},
        {"an unknown class ends the walk", {{"1odd", "{00000000-0000-0000-0000-000000000000}"}, {"2loc", kLocalFinderClass}},
         "c=SE", 102, "", "", "Directory not found"},
        {"a named finder with an empty URL", {{"none", kEmptyFinderClass}}, "none://x/c=SE", 6305, "", "", ""},
        {"a named finder that fails", {{"bad", kFailingFinderClass}}, "bad://x/c=SE", 6301, "", "", "finder fails"},
        {"a finder URL with an unknown scheme", {{"weird", kBadSchemeFinderClass}}, "weird://x/c=SE", 503, "", "",
         "Bad DSI provider foo"},
        {"the walk also checks the finder's scheme", {{"weird", kBadSchemeFinderClass}}, "c=SE", 503, "", "",
         "Bad DSI provider foo"},
    };
    const std::string host = host_name();
    ASSERT_FALSE(host.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        ds::reset_finder_list();
        machine_key("LocalDirectory");
        for (const auto& f : c.finders) add_finder(f.name, f.class_id);
        ds::Resolved r;
        std::uint32_t rc = ds::resolve(c.url, r);
        EXPECT_EQ(rc, c.rc) << VeskGetErrorDesc();
        if (c.rc) {
            EXPECT_NE(std::string(VeskGetErrorDesc()).find(c.text), std::string::npos) << VeskGetErrorDesc();
            continue;
        }
        EXPECT_EQ(r.provider, std::string(c.provider) == "ldap" ? ds::ldap_provider() : ds::local_provider());
        std::string want = c.expected_url;
        if (auto at = want.find("<host>"); at != std::string::npos) want.replace(at, 6, host);
        EXPECT_EQ(r.url, want);
    }
}

TEST_F(DirectoryUrlTest, ValuesDirectlyUnderTheFinderKeyAreIgnored) {
    auto key = machine_key("DSIFinders");
    set_string(key.get(), "Object", kLocalFinderClass);
    add_finder("nothing", "");
    machine_key("DSIFinders\\noobject");
    ds::Resolved r;
    EXPECT_EQ(ds::resolve("c=SE", r), 102u);
}

TEST_F(DirectoryUrlTest, TheFirstFinderDecidesEvenWhenItsProviderFails) {
    add_finder("1srv", kServerFinderClass);
    add_finder("2loc", kLocalFinderClass);
    machine_key("LocalDirectory\\c=SE");
    IDsObject* o = nullptr;
    // Nothing serves the directory port here: the server finder's provider
    // fails, and the local finder, which would find c=SE, is not asked.
    EXPECT_NE(VeskDsOpenObject("c=SE", nullptr, &o), 0u);
    EXPECT_EQ(o, nullptr);
    ds::reset_finder_list();
    // Without the server finder the same name opens the local entry.
    TempRoot other;
    machine_key("LocalDirectory");
    add_finder("loc", kLocalFinderClass);
    machine_key("LocalDirectory\\c=SE");
    ASSERT_EQ(VeskDsOpenObject("c=SE", nullptr, &o), 0u) << VeskGetErrorDesc();
    char* name = nullptr;
    EXPECT_EQ(o->get_name(&name), 0u);
    EXPECT_EQ(take_string(name), "local://c=SE");
    o->release();
}

TEST_F(DirectoryUrlTest, TheListIsReadOnceAndLaterChangesAreNotSeen) {
    add_finder("loc", kLocalFinderClass);
    std::uint32_t before = ds::finder_list_loads();
    IDsObject* o = nullptr;
    ASSERT_EQ(VeskDsOpenObject("loc:///", nullptr, &o), 0u) << VeskGetErrorDesc();
    o->release();
    add_finder("later", kLocalFinderClass);
    EXPECT_EQ(VeskDsOpenObject("later:///", nullptr, &o), 503u);
    EXPECT_EQ(ds::finder_list_loads(), before + 1);
}

TEST_F(DirectoryUrlTest, TwoThreadsMakingTheFirstCallLoadTheListOnce) {
    add_finder("loc", kLocalFinderClass);
    std::uint32_t before = ds::finder_list_loads();
    std::uint32_t rcs[2] = {1, 1};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&rcs, t] {
            IDsSearch* s = nullptr;
            rcs[t] = VeskDsSearch("loc:///", "objectclass=x", nullptr, &s);
            if (s) s->release();
        });
    for (auto& t : threads) t.join();
    // Nothing matches: both calls went through the finder to the search.
    EXPECT_EQ(rcs[0], 6305u);
    EXPECT_EQ(rcs[1], 6305u);
    EXPECT_EQ(ds::finder_list_loads(), before + 1);
}

// RFC 4514 names: separators a backslash escapes belong to the values.
TEST(DirectoryNames, EscapedSeparatorsStayInTheirPart) {
    EXPECT_EQ(ds::rel_name_of("cn=Smith\\, John,o=Q"), "cn=Smith\\, John");
    EXPECT_EQ(ds::rel_name_of("cn=back\\\\,o=Q"), "cn=back\\\\");
    EXPECT_EQ(split_dn("ou=A+cn=B\\+C", '+'), (std::vector<std::string_view>{"ou=A", "cn=B\\+C"}));
    struct Case {
        const char* escaped;
        bool ok;
        std::string value;
    };
    const Case cases[] = {
        {"Smith\\, John", true, "Smith, John"}, {"a\\2Cb", true, "a,b"},   {"\\#x\\ ", true, "#x "},
        {"nul\\00", true, std::string("nul\0", 4)}, {"cut\\", false, ""}, {"half\\4", false, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(dn_unescape_value(c.escaped, &out), c.ok) << c.escaped;
        if (c.ok) {
            EXPECT_EQ(out, c.value) << c.escaped;
        }
    }
}

} // namespace
} // namespace vesk::testing
