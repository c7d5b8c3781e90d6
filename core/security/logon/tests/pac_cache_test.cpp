// The PAC cache in the machine hive of the test's own root: eviction down to
// ten users whatever the dates, a shorter list deleting the tail values, the
// 32,768-byte limit of a value, and entries without Pac values.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/os/registry_config.h"
#include "core/security/logon/pac_cache.h"
#include "testing/temp_root.h"

namespace vesk {
namespace {

using vyx::CfgKey;
using vyx::CfgKeyPtr;

// Exercises the PAC cache through its public calls and then looks at the registry itself, so both
// the returned lists and the stored values are checked. PacStoreInCache is given the current time
// as a plain number, which lets the tests choose each entry's date and so predict which user is
// evicted. The helpers open the cache key directly, to list users and value names or to plant
// entries that the cache did not write. Tests compare sorted names, so the order of enumeration
// does not matter.
class PacCacheTest : public testing::RootedTest {
protected:
    // Each call renames one shared object and returns it, so a reference kept from an earlier call
    // changes its user too. Tests that hold `c` make no second call with another name while they
    // still need it.
    static CContext2& context(const std::string& id) {
        static CContext2 c;
        c.identifier = id;
        return c;
    }
    static Buffer pac(std::size_t size, std::uint8_t fill) {
        Buffer b;
        EXPECT_EQ(b.resize(size), 0u);
        std::fill(b.data, b.data + size, fill);
        return b;
    }
    // Opened with the create flag, so listing the users also works before anything was stored.
    static CfgKeyPtr cache_key() {
        CfgKey k = nullptr;
        EXPECT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Holtrane", "PacCache", vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        return CfgKeyPtr(k);
    }
    static std::vector<std::string> users() {
        std::vector<std::string> names;
        EXPECT_EQ(vyx::CfgListSubKeys(cache_key().get(), &names), vyx::CfgOk);
        std::sort(names.begin(), names.end());
        return names;
    }
    // The value names of a user's entry, sorted.
    static std::vector<std::string> values(const std::string& user) {
        CfgKeyPtr cache = cache_key();
        CfgKey k = nullptr;
        EXPECT_EQ(vyx::CfgOpenSubKey(cache.get(), user.c_str(), 0, &k), vyx::CfgOk);
        CfgKeyPtr u(k);
        std::vector<std::string> out;
        std::uint64_t cursor = 0;
        for (;;) {
            char name[256];
            // Length and type are set anew on each pass, because the call overwrites them with the
            // size and type of the value it found.
            std::uint32_t type = 0, len = sizeof name;
            if (vyx::CfgEnumKey(u.get(), &cursor, name, &type, &len) != vyx::CfgOk) break;
            if (type != vyx::CfgTypeKey) out.emplace_back(name, len);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Writes one value past the cache's own code, with any type and size. This is how a test gets
    // an entry without LastUsed, with a short one, or without Pac values.
    static void set_value(const std::string& user, const char* name, std::uint32_t type, const void* data,
                          std::uint32_t size) {
        CfgKeyPtr cache = cache_key();
        CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenSubKey(cache.get(), user.c_str(), vyx::CfgFlagWrite | vyx::CfgFlagCreate, &k),
                  vyx::CfgOk);
        CfgKeyPtr u(k);
        ASSERT_EQ(vyx::CfgSetValue(u.get(), name, type, 0, 0, data, size), vyx::CfgOk);
    }
    // Starting at 100 keeps the number at three digits, so the names sort in the order of their
    // index: user100 to user109 for the ten used here.
    static std::string user_name(int i) { return "user" + std::to_string(100 + i); }
};

TEST_F(PacCacheTest, EleventhUserEvictsTheOldestAndACachedUserNever) {
    // The factor 7 mixes the dates without repeating one: index 0 gets 1000, 1 gets 1007, 2 gets
    // 1004, 3 gets 1001. Eviction by order of storing and eviction by date therefore pick
    // different users after the first.
    for (int i = 0; i < 10; ++i) PacStoreInCache(context(user_name(i)), {pac(10, 1)}, 1000 + (i * 7) % 10);
    EXPECT_EQ(users().size(), 10u);
    // user100 is dated 1000, the oldest.
    PacStoreInCache(context("newcomer"), {pac(10, 2)}, 5000);
    std::vector<std::string> now = users();
    EXPECT_EQ(now.size(), 10u);
    EXPECT_EQ(std::count(now.begin(), now.end(), user_name(0)), 0);
    EXPECT_EQ(std::count(now.begin(), now.end(), "newcomer"), 1);
    // A user already cached stores without evicting anybody.
    PacStoreInCache(context(user_name(3)), {pac(10, 3)}, 6000);
    EXPECT_EQ(users(), now);
}

// Entries dated after "now" (a clock set back) and entries of the same date
// still make room: oldest first, ties by name.
TEST_F(PacCacheTest, EvictionHoldsWhateverTheDates) {
    for (int i = 0; i < 10; ++i) PacStoreInCache(context(user_name(i)), {pac(4, 1)}, 90000);
    // The new entry is dated 100 and the ten others 90000, so all of them lie in the future of
    // this store. The tie falls to user100, the first by name.
    PacStoreInCache(context("a-early"), {pac(4, 1)}, 100);
    std::vector<std::string> now = users();
    EXPECT_EQ(now.size(), 10u);
    EXPECT_EQ(std::count(now.begin(), now.end(), user_name(0)), 0) << "the first name of the tie goes";
    // Now a-early, dated 100, is older than the nine left at 90000 and goes next, although it was
    // stored last.
    PacStoreInCache(context("b-early"), {pac(4, 1)}, 100);
    now = users();
    EXPECT_EQ(now.size(), 10u);
    EXPECT_EQ(std::count(now.begin(), now.end(), "a-early"), 0);
    EXPECT_EQ(std::count(now.begin(), now.end(), "b-early"), 1);

    // More than ten users already (another writer): down to ten at once.
    for (int i = 0; i < 5; ++i) set_value("extra" + std::to_string(i), "Pac0", vyx::CfgTypeBinary, "x", 1);
    EXPECT_EQ(users().size(), 15u);
    PacStoreInCache(context("last"), {pac(4, 1)}, 100);
    EXPECT_EQ(users().size(), 10u);
}

// Only an 8-byte LastUsed is a date; a short one counts as the oldest.
TEST_F(PacCacheTest, ShortLastUsedCountsAsOldest) {
    for (int i = 0; i < 10; ++i) PacStoreInCache(context(user_name(i)), {pac(4, 1)}, 500);
    // Read as a date, this number would make user107 by far the newest against 500 for the others.
    // Its eviction shows that the four-byte size decides, not the number.
    const std::uint32_t dword = 4000000000u;
    set_value(user_name(7), "LastUsed", vyx::CfgTypeDword, &dword, sizeof dword);
    PacStoreInCache(context("new"), {pac(4, 1)}, 600);
    std::vector<std::string> now = users();
    EXPECT_EQ(std::count(now.begin(), now.end(), user_name(7)), 0);
}

TEST_F(PacCacheTest, ShorterListDeletesTheTailValues) {
    CContext2& c = context("alice");
    PacStoreInCache(c, {pac(5, 1), pac(6, 2), pac(7, 3), pac(8, 4)}, 1000);
    EXPECT_EQ(values("alice"), (std::vector<std::string>{"LastUsed", "Pac0", "Pac1", "Pac2", "Pac3"}));
    // The second list has two PACs, so Pac0 and Pac1 are overwritten. Pac2 and Pac3 must go, or a
    // later read would mix PACs of the old list into the new one.
    PacStoreInCache(c, {pac(9, 5), pac(10, 6)}, 1001);
    EXPECT_EQ(values("alice"), (std::vector<std::string>{"LastUsed", "Pac0", "Pac1"}));
    PacList back;
    ASSERT_EQ(PacFromCache(c, back), 0u);
    ASSERT_EQ(back.size(), 2u);
    // Sizes and the fill byte show that the new PACs came back, in the order they were stored.
    EXPECT_EQ(back[0].size, 9u);
    EXPECT_EQ(back[1].size, 10u);
    EXPECT_EQ(back[1].data[0], 6);
}

TEST_F(PacCacheTest, ValuesAboveTheLimitCannotBeReadBack) {
    CContext2& c = context("big");
    // One PAC has exactly the limit and the next is one byte larger. Only the first comes back,
    // and the read as a whole still succeeds.
    PacStoreInCache(c, {pac(kPacValueMax, 1), pac(kPacValueMax + 1, 2)}, 1000);
    PacList back;
    ASSERT_EQ(PacFromCache(c, back), 0u);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].size, kPacValueMax);
    // The large PAC is never found in the cache: it is new every time.
    EXPECT_TRUE(PacCheckCache(c, {pac(kPacValueMax + 1, 2)}));
    EXPECT_FALSE(PacCheckCache(c, {pac(kPacValueMax, 1)}));
    // One unknown PAC is enough, even beside one that is cached.
    EXPECT_TRUE(PacCheckCache(c, {pac(kPacValueMax, 1), pac(3, 9)}));
}

TEST_F(PacCacheTest, EntryWithoutPacValuesIsDeleted) {
    // Eight bytes are a full date, so the missing Pac values are the only reason for the entry to
    // go.
    const std::uint8_t when[8] = {1, 2, 3, 4, 0, 0, 0, 0};
    set_value("empty", "LastUsed", vyx::CfgTypeDword, when, sizeof when);
    PacList back;
    // The read itself removes the entry and returns the same code as for a user who never had one.
    EXPECT_EQ(PacFromCache(context("empty"), back), 102u);
    EXPECT_TRUE(back.empty());
    EXPECT_TRUE(users().empty());
    EXPECT_EQ(PacFromCache(context("nobody"), back), 102u);
}

TEST_F(PacCacheTest, UserWithoutEntryHasNothingNew) {
    // The PAC is not in the cache, yet nothing is reported as new: without an entry there is no
    // earlier state to compare with.
    EXPECT_FALSE(PacCheckCache(context("stranger"), {pac(4, 1)}));
}

TEST_F(PacCacheTest, ClearKeepsTheEntryAndEmptiesTheProviders) {
    CContext2& c = context("carol");
    PacStoreInCache(c, {pac(4, 1), pac(4, 2)}, 1000);
    CCredentialProviderUpn* upn = nullptr;
    ASSERT_EQ(CCredentialProviderUpn::create(&upn), 0u);
    // adopt takes over the reference that create returned, without adding another.
    c.providers.push_back(Ref<ICredentialProvider>::adopt(upn));
    ClearPacCache(c, "carol");
    // Both Pac values are gone but the date stays. A later PacFromCache would find an entry
    // without Pac values, the case that deletes it.
    EXPECT_EQ(values("carol"), std::vector<std::string>{"LastUsed"});
    EXPECT_TRUE(c.providers.empty());
}

} // namespace
} // namespace vesk
