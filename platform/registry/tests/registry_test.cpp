/*
 * Runs the registry library against a hive file in a temporary directory, writing through one key
 * and reading back through another so that status codes, stored bytes and file effects can be
 * checked. The fixture builds the same file description on each call, so keys opened separately in
 * a test meet in one database. Several tests also look past the library: at the raw file, at its
 * permissions, or through the sqlite3 command-line tool, which must be installed. The change
 * counter and path state show which writes were committed. The routing tests need no hive and
 * compare computed paths.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/temp_root.h"

namespace vesk::registry {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps the length of the view, so embedded NULs survive. A caller that wants a stored terminator
// must count it: the view of "hello\0" with length 6 gives six bytes, while bytes("x") gives one
// byte and no terminator.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class RegistryTest : public vesk::testing::RootedTest {
protected:
    // Returns a fresh description with the same path each time. Tests may change their copy, as
    // the file mode test does, without affecting later calls.
    HiveSpec hive() const {
        HiveSpec h;
        h.file = root_.path() / "hive.db";
        h.file_mode = 0600;
        return h;
    }
    // Uses EXPECT because a fatal gtest assertion cannot be used in a function that returns a
    // value. After a failed open the test goes on with the key as open_key left it, so the first
    // failure printed is the one to look at.
    Key open(std::string_view path, bool write = true, bool create = true) {
        Key k;
        EXPECT_EQ(open_key(hive(), path, write, create, k), kOk) << path;
        return k;
    }
};

// The cases cover embedded NULs, bytes above 0x7f, a value without data and the value with the
// empty name. These would go wrong if data were handled as text or if an empty name or empty data
// meant "missing".
TEST_F(RegistryTest, StoresEveryValueTypeByteForByte) {
    struct Case {
        const char* name;
        std::uint32_t type;
        Bytes data;
    } cases[] = {
        {"sz", REG_SZ, bytes(std::string_view("hello\0", 6))},
        {"expand", REG_EXPAND_SZ, bytes(std::string_view("%HOME%\\x\0", 9))},
        {"multi", REG_MULTI_SZ, bytes(std::string_view("a\0b\0\0", 5))},
        {"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
        {"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"binary", REG_BINARY, {0, 0xff, 0, 0x80}},
        {"empty", REG_BINARY, {}},
        {"", REG_SZ, bytes(std::string_view("default\0", 8))},
    };
    Key k = open("Software\\Qorvel\\Test");
    for (const auto& c : cases) ASSERT_EQ(k.set_value(c.name, c.type, c.data), kOk) << c.name;
    // A second key, opened without write or create, shows that the values can be read
    // independently of the key that wrote them.
    Key r = open("Software\\Qorvel\\Test", false, false);
    for (const auto& c : cases) {
        // The size starts at 99 so that the "empty" case proves something: query_value has to
        // store 0 there, which a variable starting at 0 could not show.
        std::uint32_t type = 0, size = 99;
        Bytes got;
        ASSERT_EQ(r.query_value(c.name, type, &got), kOk) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(got, c.data) << c.name;
        // With a null data pointer the query still reports type and size, so a caller can learn
        // the length without fetching the bytes.
        ASSERT_EQ(r.query_value(c.name, type, nullptr, &size), kOk);
        EXPECT_EQ(size, c.data.size()) << c.name;
    }
}

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirCase) {
    Key k = open("Software\\MixedCase\\Sub");
    ASSERT_EQ(k.set_value("ValueName", REG_DWORD, Bytes{1, 0, 0, 0}), kOk);
    // The second write replaces the data but not the spelling: below, the bytes are 2,0,0,0 while
    // enumeration still gives "ValueName", and index 1 is already past the end.
    ASSERT_EQ(k.set_value("VALUENAME", REG_DWORD, Bytes{2, 0, 0, 0}), kOk); // same value
    Key again = open("SOFTWARE\\mixedcase\\SUB", false, false);
    std::uint32_t type = 0;
    Bytes got;
    ASSERT_EQ(again.query_value("valuename", type, &got), kOk);
    EXPECT_EQ(got, (Bytes{2, 0, 0, 0}));
    std::string name;
    ASSERT_EQ(again.enum_value(0, name, type), kOk);
    EXPECT_EQ(name, "ValueName");
    EXPECT_EQ(again.enum_value(1, name, type), kNoMoreItems);
    // Key names follow the same rule as value names. The path was created as "Software\MixedCase"
    // and is looked up in other case, yet the listing returns the spelling used at creation.
    Key parent = open("software", false, false);
    ASSERT_EQ(parent.enum_subkey(0, name), kOk);
    EXPECT_EQ(name, "MixedCase");
}

// Subkeys and values have different orders. Subkeys created as beta, Alpha, gamma come back sorted
// by name, whereas values written as z, y, x keep the order of writing.
TEST_F(RegistryTest, EnumeratesSubkeysAndValuesByIndex) {
    Key k = open("Software\\Enum");
    for (const char* sub : {"beta", "Alpha", "gamma"}) {
        Key child;
        ASSERT_EQ(k.open_subkey(sub, true, true, child), kOk);
    }
    for (const char* v : {"z", "y", "x"}) ASSERT_EQ(k.set_value(v, REG_SZ, bytes("1")), kOk);
    std::vector<std::string> subs, vals;
    std::string name;
    for (std::uint32_t i = 0; k.enum_subkey(i, name) == kOk; ++i) subs.push_back(name);
    std::uint32_t type = 0;
    for (std::uint32_t i = 0; k.enum_value(i, name, type) == kOk; ++i) vals.push_back(name);
    EXPECT_EQ(subs, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    EXPECT_EQ(vals, (std::vector<std::string>{"z", "y", "x"})); // in the order written
    // Three subkeys occupy indexes 0 to 2, so index 3 must give the end status that the loops
    // above rely on to stop.
    EXPECT_EQ(k.enum_subkey(3, name), kNoMoreItems);
    std::vector<std::string> all;
    ASSERT_EQ(k.list_subkeys(all), kOk);
    EXPECT_EQ(all, subs); // the same order at once
}

// The values of a subkey in one read are what opening it and listing them
// give, for a subkey with values, one without, one missing and one whose
// parent went.
TEST_F(RegistryTest, SubkeyValuesInOneReadAreTheListingOfTheSubkey) {
    Key parent = open("Software\\Entries");
    Key full = open("Software\\Entries\\7");
    ASSERT_EQ(full.set_value("Blob", REG_BINARY, Bytes{1, 2, 3}), kOk);
    ASSERT_EQ(full.set_value("Type", REG_SZ, bytes(std::string_view("cert\0", 5))), kOk);
    ASSERT_EQ(full.set_value("AddTime", REG_SZ, bytes("now")), kOk);
    Key empty = open("Software\\Entries\\8");
    Key r = open("Software\\Entries", false, false);
    // A subkey without values and a missing subkey both yield an empty list, so the status alone
    // tells them apart. "a\b" is refused because the argument is one name, not a path.
    struct Case {
        const char* name;
        std::uint32_t status;
        std::size_t values;
    } cases[] = {{"7", kOk, 3}, {"8", kOk, 0}, {"9", kNotFound, 0}, {"a\\b", kInvalidParameter, 0}};
    for (const auto& c : cases) {
        std::vector<Value> got;
        ASSERT_EQ(r.list_subkey_values(c.name, got), c.status) << c.name;
        ASSERT_EQ(got.size(), c.values) << c.name;
        if (c.status != kOk) continue;
        Key sub;
        ASSERT_EQ(r.open_subkey(c.name, false, false, sub), kOk);
        std::vector<Value> listed;
        ASSERT_EQ(sub.list_values(listed), kOk);
        ASSERT_EQ(listed.size(), got.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, listed[i].name);
            EXPECT_EQ(got[i].type, listed[i].type);
            EXPECT_EQ(got[i].data, listed[i].data);
        }
    }
    // The tree is removed through another key while r stays open. From then on r must answer
    // kKeyDeleted, not the kNotFound it gave for subkey "9", since it is the parent itself that
    // went.
    Key root = open("Software");
    ASSERT_EQ(root.delete_tree("Entries"), kOk);
    std::vector<Value> got;
    EXPECT_EQ(r.list_subkey_values("7", got), kKeyDeleted);
}

TEST_F(RegistryTest, TreeDeletionRemovesEverythingBelowAndPlainDeletionRefusesSubkeys) {
    Key k = open("Software\\Tree");
    Key deep = open("Software\\Tree\\a\\b\\c");
    ASSERT_EQ(deep.set_value("v", REG_SZ, bytes("x")), kOk);
    // "a" still holds b and c, so plain deletion refuses. The tree deletion that follows is given
    // "A" and must match without regard to case.
    EXPECT_EQ(k.delete_subkey("a"), kHasSubkeys);
    ASSERT_EQ(k.delete_tree("A"), kOk);
    Key gone;
    EXPECT_EQ(open_key(hive(), "Software\\Tree\\a", false, false, gone), kNotFound);
    std::uint32_t type = 0;
    // A key object left open on a deleted key reports kKeyDeleted for reads and writes alike.
    // Looking the key up by name, as the open above and the second delete_tree do, gives kNotFound
    // instead.
    EXPECT_EQ(deep.query_value("v", type, nullptr), kKeyDeleted);
    EXPECT_EQ(deep.set_value("v", REG_SZ, bytes("y")), kKeyDeleted);
    EXPECT_EQ(k.delete_tree("a"), kNotFound);
    Key leaf = open("Software\\Tree\\leaf");
    EXPECT_EQ(k.delete_subkey("leaf"), kOk);
}

TEST_F(RegistryTest, MissingHiveIsNotFoundAndReadingDoesNotCreateIt) {
    Key k;
    EXPECT_EQ(open_key(hive(), "Software", false, false, k), kNotFound);
    // Write access alone must not create the hive; that takes the create flag. The checks after
    // this line confirm that no file appeared and that a missing file counts zero changes.
    EXPECT_EQ(open_key(hive(), "Software", true, false, k), kNotFound);
    EXPECT_FALSE(std::filesystem::exists(hive().file));
    EXPECT_EQ(change_counter(hive()), 0u);
}

TEST_F(RegistryTest, ReadOnlyKeyRefusesWrites) {
    // The returned key is dropped at once; the call is there to create "Software\Ro", because the
    // read-only open below does not create it.
    open("Software\\Ro");
    Key r = open("Software\\Ro", false, false);
    EXPECT_EQ(r.set_value("v", REG_SZ, bytes("x")), kAccessDenied);
    // No subkey "x" exists, so kAccessDenied here rather than kNotFound shows that the access
    // check comes before the lookup.
    EXPECT_EQ(r.delete_tree("x"), kAccessDenied);
    Key child;
    EXPECT_EQ(r.open_subkey("new", false, true, child), kAccessDenied);
}

TEST_F(RegistryTest, RejectsNamesThatCannotBeKeyNames) {
    Key k = open("Software\\Names");
    EXPECT_EQ(k.delete_tree("a\\b"), kInvalidParameter);
    // The view has an explicit length because building it from the literal alone would stop at the
    // NUL and pass the valid name "a". The path "So\0ft" below is built in the same way.
    EXPECT_EQ(k.set_value(std::string_view("a\0b", 3), REG_SZ, bytes("x")), kInvalidParameter);
    Key bad;
    EXPECT_EQ(open_key(hive(), std::string_view("So\0ft", 5), false, false, bad), kInvalidParameter);
}

// The sink is a plain function pointer without a context argument, so the captured text has to
// live in a global.
std::string g_diagnostic;
void capture(const char* text) { g_diagnostic = text; }

TEST_F(RegistryTest, DamagedFileGivesBadDatabaseIsReportedAndLeftAsItIs) {
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"garbage", std::string(4096, 'x')},
        {"truncated header", std::string("SQLite format 3\0\x10\x00", 18)},
    };
    set_diagnostic_sink(&capture);
    for (const auto& c : cases) {
        // The file is about to be replaced under the running process. Clearing the cache and the
        // captured text keeps one case from being answered by what the previous one left behind.
        reset_cache();
        g_diagnostic.clear();
        {
            // The inner scope closes the stream, so the content is on disk before the hive is
            // opened. The second case is 18 bytes long: the 16-byte SQLite signature with its NUL,
            // and two bytes more.
            std::ofstream out(hive().file, std::ios::binary | std::ios::trunc);
            out << c.content;
        }
        Key k;
        EXPECT_EQ(open_key(hive(), "Software", true, true, k), kBadDatabase) << c.what;
        EXPECT_EQ(open_key(hive(), "Software", false, false, k), kBadDatabase) << c.what;
        // Both opens, even the one allowed to create, must leave the damaged bytes alone. The file
        // is read back whole and compared with what was written.
        std::ifstream in(hive().file, std::ios::binary);
        std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(now, c.content) << c.what;
        EXPECT_NE(g_diagnostic.find("hive.db"), std::string::npos) << c.what;
    }
    // The sink is global to the process, so it is taken out again before other tests run.
    set_diagnostic_sink(nullptr);
}

// The file is a valid SQLite database but has a table of another schema. Opening it with write and
// create set must still fail instead of adding registry tables to it.
TEST_F(RegistryTest, ForeignSqliteDatabaseIsNotTakenOver) {
    std::string cmd = "sqlite3 '" + hive().file.string() + "' 'CREATE TABLE other(x)'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    Key k;
    EXPECT_EQ(open_key(hive(), "Software", true, true, k), kBadDatabase);
}

TEST_F(RegistryTest, SqliteToolReadsWhatWasWritten) {
    Key k = open("Software\\Qorvel\\Tool");
    ASSERT_EQ(k.set_value("Answer", REG_DWORD, Bytes{42, 0, 0, 0}), kOk);
    std::string cmd = "sqlite3 '" + hive().file.string() +
                      "' \"SELECT k.name || '=' || v.type || ':' || hex(v.data) FROM vals v "
                      "JOIN keys k ON k.id = v.key WHERE v.name = 'Answer'\"";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    // fgets returns null when the tool printed nothing, so a query that failed stops the test here
    // instead of comparing an empty buffer.
    ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
    EXPECT_EQ(pclose(p), 0);
    // The row reads as key name, type and data in hex: "Tool", 4 for REG_DWORD, and 2A000000 for
    // the bytes 42,0,0,0.
    EXPECT_EQ(std::string(buf), "Tool=4:2A000000\n");
    FILE* q = popen(("sqlite3 '" + hive().file.string() + "' 'PRAGMA integrity_check'").c_str(), "r");
    ASSERT_NE(fgets(buf, sizeof buf, q), nullptr);
    pclose(q);
    EXPECT_EQ(std::string(buf), "ok\n");
}

TEST_F(RegistryTest, ChangeCounterCountsCommittedWrites) {
    Key k = open("Software\\Count");
    // Taken after the open, because creating the key is itself a write. The set and the successful
    // delete then add two, and the delete that finds nothing adds none.
    std::uint64_t before = change_counter(hive());
    ASSERT_EQ(k.set_value("a", REG_SZ, bytes("1")), kOk);
    ASSERT_EQ(k.delete_value("a"), kOk);
    EXPECT_EQ(k.delete_value("a"), kNotFound); // nothing committed
    EXPECT_EQ(change_counter(hive()), before + 2);
    // A scope that only read (a store re-adding what it holds) commits no
    // change: the counter, and with it every other process's cache, stays.
    std::uint32_t type = 0;
    {
        Transaction t;
        ASSERT_EQ(t.begin(hive(), "Software\\Count"), kOk);
        EXPECT_EQ(k.query_value("a", type, nullptr), kNotFound);
        ASSERT_EQ(t.commit(), kOk);
    }
    EXPECT_EQ(change_counter(hive()), before + 2);
    Transaction t;
    ASSERT_EQ(t.begin(hive(), "Software\\Count"), kOk);
    ASSERT_EQ(k.set_value("b", REG_SZ, bytes("2")), kOk);
    ASSERT_EQ(t.commit(), kOk);
    // The transaction with one write adds one to the earlier two, which makes three. The read-only
    // transaction in between contributed nothing.
    EXPECT_EQ(change_counter(hive()), before + 3);
    EXPECT_EQ(k.query_value("b", type, nullptr), kOk);
}

TEST_F(RegistryTest, NewHiveGetsItsFileMode) {
    HiveSpec h = hive();
    // The directory "sub" does not exist yet, so the open has to create it as well. Permissions
    // are compared for equality: a missing bit fails the test just as an extra one does.
    h.file = root_.path() / "sub" / "machine.db";
    h.file_mode = 0644;
    h.dir_mode = 0755;
    Key k;
    ASSERT_EQ(open_key(h, "Software", true, true, k), kOk);
    EXPECT_EQ(std::filesystem::status(h.file).permissions(),
              std::filesystem::perms(0644));
    EXPECT_EQ(std::filesystem::status(h.file.parent_path()).permissions(),
              std::filesystem::perms(0755));
}

// No table is passed, so this checks the routing the library has built in. The paths are only
// compared as text and need not exist.
TEST(RegistryRouting, TheCertificateCacheLivesInAFileOfItsOwnAndTheTrustedStoreDoesNot) {
    HiveSpec machine;
    machine.file = "/x/machine.db";
    machine.machine = true;
    EXPECT_EQ(route(machine, "Software\\Qorvel\\Vesk\\CertificateCache\\Data\\1").file,
              "/x/shared/CertificateCache.db");
    EXPECT_EQ(route(machine, "Software\\Qorvel\\Vesk\\TrustedCertificates").file, "/x/machine.db");
}

TEST(RegistryRouting, SharedSubtreesGoToTheirOwnFile) {
    const SharedSubtree table[] = {{"Software\\Qorvel\\Vesk\\Cache", "cache"}};
    HiveSpec machine;
    machine.file = "/x/machine.db";
    machine.machine = true;
    // The cases mark the edges of a subtree: its root, a deeper path in other case, a sibling
    // whose name merely starts with "Cache", and the parent. The last two must stay in the hive's
    // own file.
    struct Case {
        const char* path;
        const char* file;
    } cases[] = {
        {"Software\\Qorvel\\Vesk\\Cache", "/x/shared/cache.db"},
        {"software\\qorvel\\vesk\\cache\\CRL\\1", "/x/shared/cache.db"},
        {"Software\\Qorvel\\Vesk\\CacheX", "/x/machine.db"},
        {"Software\\Qorvel\\Vesk", "/x/machine.db"},
    };
    for (const auto& c : cases) EXPECT_EQ(route(machine, c.path, table).file, c.file) << c.path;
    // A description that is not marked as the machine's is not routed, even for a path inside the
    // subtree and with the same file name.
    HiveSpec user = machine;
    user.machine = false;
    EXPECT_EQ(route(user, cases[0].path, table).file, "/x/machine.db");
    EXPECT_EQ(route(machine, cases[0].path, table).file_mode, 0666u);
}

// What a cache above the registry files its reads under: the state of the
// file that holds the path, which a write to that file changes and a write
// to another file leaves; none inside this thread's transaction on it, nor
// for a file that is not there.
TEST_F(RegistryTest, ThePathStateIsThatOfTheFileHoldingThePath) {
    HiveSpec machine;
    machine.file = root_.path() / "m" / "machine.db";
    machine.machine = true;
    const char* own = "Software\\Qorvel\\Vesk\\TrustedCertificates";
    const char* shared = "Software\\Qorvel\\Vesk\\CertificateCache";
    EXPECT_EQ(path_state(machine, own), 0u);
    Key a, b;
    ASSERT_EQ(open_key(machine, own, true, true, a), kOk);
    ASSERT_EQ(open_key(machine, shared, true, true, b), kOk);
    const std::uint8_t one[] = {1};
    struct Case {
        const char* what;
        Key* written;
        bool own_changes, shared_changes;
    } cases[] = {{"write to the hive", &a, true, false}, {"write to the shared file", &b, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both states are read again in each round, since the write of the round before changed
        // one of them.
        const std::uint64_t own_state = path_state(machine, own), shared_state = path_state(machine, shared);
        ASSERT_NE(own_state, 0u);
        ASSERT_NE(shared_state, 0u);
        EXPECT_NE(own_state, shared_state);
        EXPECT_EQ(a.state(), own_state);
        EXPECT_EQ(b.state(), shared_state);
        ASSERT_EQ(c.written->set_value("v", REG_BINARY, one), kOk);
        EXPECT_EQ(path_state(machine, own) != own_state, c.own_changes);
        EXPECT_EQ(path_state(machine, shared) != shared_state, c.shared_changes);
    }
    Transaction t;
    ASSERT_EQ(t.begin(machine, own), kOk);
    // The transaction makes the state of its own file read as 0, while the shared file, which it
    // does not touch, still has one.
    EXPECT_EQ(path_state(machine, own), 0u);
    EXPECT_NE(path_state(machine, shared), 0u);
}

TEST_F(RegistryTest, TransactionLandsItsWritesTogetherOrNotAtAll) {
    Key k = open("Software\\Tx");
    const std::uint8_t one[] = {1};
    const std::uint64_t before = change_counter(hive());
    {
        Transaction t;
        ASSERT_EQ(t.begin(hive(), "Software\\Tx"), kOk);
        // k was opened before the transaction began, yet its writes belong to it: they are visible
        // inside the scope and gone after it.
        ASSERT_EQ(k.set_value("a", REG_BINARY, one), kOk);
        Key sub;
        ASSERT_EQ(k.open_subkey("Sub", true, true, sub), kOk);
        ASSERT_EQ(sub.set_value("b", REG_BINARY, one), kOk);
        // A failing write inside undoes itself alone.
        EXPECT_EQ(k.delete_value("missing"), kNotFound);
        std::uint32_t type = 0;
        EXPECT_EQ(k.query_value("a", type, nullptr), kOk); // seen inside
        // the scope ends without commit
    }
    std::uint32_t type = 0;
    EXPECT_EQ(k.query_value("a", type, nullptr), kNotFound);
    Key sub;
    EXPECT_EQ(k.open_subkey("Sub", false, false, sub), kNotFound);
    EXPECT_EQ(change_counter(hive()), before);

    Transaction t;
    ASSERT_EQ(t.begin(hive(), "Software\\Tx"), kOk);
    ASSERT_EQ(k.set_value("a", REG_BINARY, one), kOk);
    {
        Transaction inner; // nested: a savepoint, rolled back alone
        // The nested scope names another path, but one in the same file. Leaving it uncommitted
        // takes back "c" and keeps "a", written before it, and lets "b" follow.
        ASSERT_EQ(inner.begin(hive(), "Software"), kOk);
        ASSERT_EQ(k.set_value("c", REG_BINARY, one), kOk);
    }
    ASSERT_EQ(k.set_value("b", REG_BINARY, one), kOk);
    ASSERT_EQ(t.commit(), kOk);
    EXPECT_EQ(k.query_value("a", type, nullptr), kOk);
    EXPECT_EQ(k.query_value("b", type, nullptr), kOk);
    EXPECT_EQ(k.query_value("c", type, nullptr), kNotFound);
    // Two writes landed in one commit, so the counter moves by one. The abandoned scope above left
    // it where it was.
    EXPECT_EQ(change_counter(hive()), before + 1);
}

} // namespace
} // namespace vesk::registry
