/*
 * Drives the Cfg functions against real hive files under the fixture's temporary root. Tests write
 * through the layer and read back through it, or open the same file with vesk::registry underneath
 * when the stored type or place matters. Forked children play another process or another user:
 * they drop the inherited registry cache before opening keys and report through their exit status.
 * Other tests follow the change counter, the path state and the change file, by which a write
 * becomes known to readers.
 */
#include "core/runtime/os/registry_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/runtime/os/paths.h"
#include "platform/registry/registry.h"
#include "testing/temp_root.h"

namespace vyx {
namespace {

class CfgTest : public vesk::testing::RootedTest {
protected:
    // A failed open is recorded but does not stop the test. The returned CfgKeyPtr takes over the
    // handle, so callers do not close it themselves.
    CfgKeyPtr open(const char* vendor, const char* product, const char* path, std::uint32_t flags) {
        CfgKey k = nullptr;
        EXPECT_EQ(CfgOpenKey(&k, vendor, product, path, flags), CfgOk);
        return CfgKeyPtr(k);
    }
    // Hive 0 is the machine hive; CfgFlagUser selects the user's.
    CfgKeyPtr make(const char* path, std::uint32_t hive = 0) {
        return open("Qorvel", "Test", path, CfgFlagWrite | CfgFlagCreate | hive);
    }
    // The size comes from the view, so callers of string types include the closing zero
    // themselves. The assertion leaves just this helper: the calling test goes on after a failure.
    void set(CfgKey k, const char* name, std::uint32_t type, std::string_view data, int multi = 0) {
        ASSERT_EQ(CfgSetValue(k, name, type, 0, multi, data.data(), std::uint32_t(data.size())), CfgOk);
    }
    // The stored registry type, read under the layer.
    std::uint32_t stored_type(const char* key_path, const char* value) {
        // Looks in the machine hive, and key_path must start at "Software", because the layer that
        // adds this prefix is bypassed. The null data pointer asks for the type alone.
        vesk::registry::HiveSpec hive;
        hive.file = vesk::paths::machine_hive();
        vesk::registry::Key k;
        EXPECT_EQ(vesk::registry::open_key(hive, key_path, false, false, k), 0u);
        std::uint32_t type = 99;
        EXPECT_EQ(k.query_value(value, type, nullptr), 0u);
        return type;
    }
};

TEST_F(CfgTest, OpenKeyLeavesOutAbsentParts) {
    auto k = open("Qorvel", nullptr, "Debug", CfgFlagWrite | CfgFlagCreate);
    set(k.get(), "v", CfgTypeDword, std::string_view("\1\0\0\0", 4));
    vesk::registry::HiveSpec hive;
    hive.file = vesk::paths::machine_hive();
    vesk::registry::Key raw;
    // The null product leaves no empty part behind: the key lies directly below the vendor.
    EXPECT_EQ(vesk::registry::open_key(hive, "Software\\Qorvel\\Debug", false, false, raw), 0u);
    CfgKey none = nullptr;
    EXPECT_EQ(CfgOpenKey(&none, nullptr, nullptr, nullptr, 0), CfgOk); // "Software" itself
    CfgCloseKey(none, 0);
}

TEST_F(CfgTest, FoldsFailuresIntoLayerCodes) {
    CfgKey k = nullptr;
    // A key name of 1100 characters is refused with the general code, even though creation is
    // asked for.
    std::string deep(1100, 'x');
    EXPECT_EQ(CfgOpenKey(&k, "Qorvel", "Vesk", deep.c_str(), CfgFlagWrite | CfgFlagCreate), CfgFailed);
    EXPECT_EQ(CfgOpenKey(&k, "Qorvel", "Missing", nullptr, 0), CfgNotFound);
    auto key = make(nullptr);
    // A missing last part gives the same code as the missing product above, so callers cannot tell
    // which part is absent.
    EXPECT_EQ(CfgOpenKey(&k, "Qorvel", "Test", "Nope", 0), CfgNotFound);
    std::uint32_t type = 0, size = 4, v = 0;
    EXPECT_EQ(CfgQueryValue(key.get(), "absent", &type, &v, &size), CfgNotFound);
    EXPECT_EQ(CfgQueryValue(nullptr, "x", &type, &v, &size), CfgInvalidHandle);
    set(key.get(), "long", CfgTypeBinary, "0123456789");
    // Four bytes are offered for ten stored ones: the call fails and size then tells the ten that
    // are needed.
    size = 4;
    EXPECT_EQ(CfgQueryValue(key.get(), "long", &type, &v, &size), CfgMoreData);
    EXPECT_EQ(size, 10u);
    // The same process wrote to this key just before, so the refusal comes from the flags of this
    // handle and not from file permissions.
    auto ro = open("Qorvel", "Test", nullptr, 0);
    EXPECT_EQ(CfgSetValue(ro.get(), "x", CfgTypeDword, 0, 0, &v, 4), CfgAccessDenied);
}

TEST_F(CfgTest, ReadsStoredTypesAsLayerTypeCodes) {
    auto k = make("Types");
    set(k.get(), "multi", CfgTypeString, std::string_view("a\0b\0\0", 5), 1);
    set(k.get(), "sz", CfgTypeString, std::string_view("a\0", 2));
    set(k.get(), "dword", CfgTypeDword, std::string_view("\1\0\0\0", 4));
    set(k.get(), "expand", CfgTypeExpandString, std::string_view("x\0", 2));
    set(k.get(), "blob", 99, "zz"); // unknown codes are written as binary
    // The layer stores codes it does not know as binary, so a QWORD can be put in place here just
    // by going underneath it.
    vesk::registry::HiveSpec hive;
    hive.file = vesk::paths::machine_hive();
    vesk::registry::Key raw;
    ASSERT_EQ(vesk::registry::open_key(hive, "Software\\Qorvel\\Test\\Types", true, false, raw), 0u);
    std::uint8_t q[8] = {1};
    ASSERT_EQ(raw.set_value("qword", vesk::registry::REG_QWORD, q), 0u);
    // Six stored types fold into four layer codes: REG_MULTI_SZ reads as a string, and REG_QWORD
    // as binary.
    struct Case {
        const char* name;
        std::uint32_t code;
        std::uint32_t reg;
    } cases[] = {
        {"multi", CfgTypeString, vesk::registry::REG_MULTI_SZ},
        {"sz", CfgTypeString, vesk::registry::REG_SZ},
        {"dword", CfgTypeDword, vesk::registry::REG_DWORD},
        {"expand", CfgTypeExpandString, vesk::registry::REG_EXPAND_SZ},
        {"blob", CfgTypeBinary, vesk::registry::REG_BINARY},
        {"qword", CfgTypeBinary, vesk::registry::REG_QWORD},
    };
    for (const auto& c : cases) {
        std::uint32_t type = 0, size = 0;
        // Without a buffer this is a question for type and size, and it succeeds although size is
        // 0.
        EXPECT_EQ(CfgQueryValue(k.get(), c.name, &type, nullptr, &size), CfgOk) << c.name;
        EXPECT_EQ(type, c.code) << c.name;
        EXPECT_EQ(stored_type("Software\\Qorvel\\Test\\Types", c.name), c.reg) << c.name;
    }
    // A multi-string written back as a plain string is stored as REG_SZ.
    char buf[16];
    std::uint32_t size = sizeof buf, type = 0;
    // The type read back is the plain string code, so the multi-string mark is lost here. Whoever
    // copies such a value must pass the multi argument again to keep it.
    ASSERT_EQ(CfgQueryValue(k.get(), "multi", &type, buf, &size), CfgOk);
    ASSERT_EQ(CfgSetValue(k.get(), "multi", type, 0, 0, buf, size), CfgOk);
    EXPECT_EQ(stored_type("Software\\Qorvel\\Test\\Types", "multi"), vesk::registry::REG_SZ);
}

TEST_F(CfgTest, TypedReadAcceptsBothStringKindsAndRefusesOthers) {
    setenv("VESK_CFG_TEST_DIR", "/opt/q", 1);
    auto k = make("Typed");
    set(k.get(), "expand", CfgTypeExpandString, std::string_view("%VESK_CFG_TEST_DIR%\\bin\0", 24));
    set(k.get(), "sz", CfgTypeString, std::string_view("plain\0", 6));
    set(k.get(), "dword", CfgTypeDword, std::string_view("\7\0\0\0", 4));
    // A case with a null text is one that must fail, so its buffer is not compared.
    struct Case {
        const char* name;
        std::uint32_t ask;
        std::uint32_t result;
        const char* text;
    } cases[] = {
        {"expand", CfgTypeString, CfgOk, "/opt/q\\bin"},
        {"expand", CfgTypeExpandString, CfgOk, "/opt/q\\bin"},
        {"sz", CfgTypeExpandString, CfgOk, "plain"},
        {"sz", CfgTypeDword, CfgWrongType, nullptr},
        {"dword", CfgTypeString, CfgWrongType, nullptr},
        {"dword", CfgTypeBinary, CfgWrongType, nullptr},
    };
    for (const auto& c : cases) {
        char buf[64] = {};
        std::uint32_t size = sizeof buf;
        // Asking for either string kind yields the expanded text, while a DWORD is refused even
        // when binary is asked for. CfgQueryValue, in contrast, reports the type and leaves the
        // judgement to the caller.
        EXPECT_EQ(CfgGetValue(k.get(), c.name, c.ask, 0, buf, &size), c.result) << c.name << c.ask;
        if (c.text) {
            EXPECT_STREQ(buf, c.text) << c.name;
        }
    }
    // Expansion that does not fit tells the size it needs.
    char small[8];
    std::uint32_t size = sizeof small;
    EXPECT_EQ(CfgGetValue(k.get(), "expand", CfgTypeString, 0, small, &size), CfgMoreData);
    // The size is that of the expanded text: 10 characters and the closing zero make 11, against
    // 24 bytes stored.
    EXPECT_EQ(size, std::strlen("/opt/q\\bin") + 1);
    // Unset variables stay as written.
    set(k.get(), "unset", CfgTypeExpandString, std::string_view("%VESK_CFG_UNSET_VAR%/x\0", 23));
    char buf[64];
    size = sizeof buf;
    ASSERT_EQ(CfgGetValue(k.get(), "unset", CfgTypeString, 0, buf, &size), CfgOk);
    EXPECT_STREQ(buf, "%VESK_CFG_UNSET_VAR%/x");
    unsetenv("VESK_CFG_TEST_DIR");
}

TEST_F(CfgTest, EnumerationYieldsSubkeysFirstThenValuesThenEnds) {
    auto k = make("Enum");
    for (const char* s : {"one", "two"}) {
        CfgKey sub = nullptr;
        ASSERT_EQ(CfgOpenSubKey(k.get(), s, CfgFlagWrite | CfgFlagCreate, &sub), CfgOk);
        CfgCloseKey(sub, 0);
    }
    set(k.get(), "d", CfgTypeDword, std::string_view("\0\0\0\0", 4));
    set(k.get(), "s", CfgTypeString, std::string_view("x\0", 2));
    set(k.get(), "b", CfgTypeBinary, "x");
    // The listing starts at cursor 0, and the cursor has to be passed back unchanged between
    // calls.
    std::uint64_t cursor = 0;
    std::vector<std::pair<std::string, std::uint32_t>> seen;
    char name[64];
    std::uint32_t type = 0, len = sizeof name, rc;
    // len goes in as the room in name and comes out as the length without the closing zero. It
    // must be set again after each call, or the next name would have just the room of the last
    // one.
    while ((rc = CfgEnumKey(k.get(), &cursor, name, &type, &len)) == CfgOk) {
        seen.emplace_back(std::string(name, len), type);
        len = sizeof name;
    }
    EXPECT_EQ(rc, CfgNoMoreItems);
    // The cursor is back at 0 after the end, so it can start another listing.
    EXPECT_EQ(cursor, 0u);
    // Values come in the order they were written: d, s, b is not alphabetical.
    std::vector<std::pair<std::string, std::uint32_t>> want = {
        {"one", CfgTypeKey}, {"two", CfgTypeKey}, {"d", CfgTypeDword}, {"s", CfgTypeString}, {"b", CfgTypeBinary}};
    EXPECT_EQ(seen, want);
    // A name that does not fit: a subkey ends the listing with 1, a value with 4.
    char tiny[2];
    len = sizeof tiny;
    cursor = 0;
    // The first subkey, "one", does not fit into two bytes.
    EXPECT_EQ(CfgEnumKey(k.get(), &cursor, tiny, &type, &len), CfgFailed);
    set(k.get(), "long", CfgTypeDword, std::string_view("\0\0\0\0", 4));
    // Puts the listing straight at the fourth value, "long"; the one-letter names before it would
    // fit into two bytes.
    cursor = 0x80000003u;
    len = sizeof tiny;
    EXPECT_EQ(CfgEnumKey(k.get(), &cursor, tiny, &type, &len), CfgMoreData);
}

TEST_F(CfgTest, WritingNoDataDeletesValuesAndSubkeyTrees) {
    auto k = make("Del");
    CfgKey deep = nullptr;
    // One call creates the whole chain of keys, including "tree" and "tree\a", which are looked
    // for after the deletion.
    ASSERT_EQ(CfgOpenSubKey(k.get(), "tree\\a\\b", CfgFlagWrite | CfgFlagCreate, &deep), CfgOk);
    set(deep, "v", CfgTypeString, std::string_view("x\0", 2));
    CfgCloseKey(deep, 0);
    CfgKey only = nullptr;
    ASSERT_EQ(CfgOpenSubKey(k.get(), "onlykey\\x", CfgFlagWrite | CfgFlagCreate, &only), CfgOk);
    CfgCloseKey(only, 0);
    set(k.get(), "value", CfgTypeString, std::string_view("x\0", 2));

    // Null data of size 0 turns the write into a deletion, and the subkey goes with all that lies
    // below it.
    EXPECT_EQ(CfgSetValue(k.get(), "tree", CfgTypeKey, 0, 0, nullptr, 0), CfgOk);
    // The type passed does not decide what is deleted: there is no value called "onlykey", so the
    // subkey of that name goes.
    EXPECT_EQ(CfgSetValue(k.get(), "onlykey", CfgTypeString, 0, 0, nullptr, 0), CfgOk);
    EXPECT_EQ(CfgSetValue(k.get(), "value", CfgTypeString, 0, 0, nullptr, 0), CfgOk);
    // Deleting a name that is neither value nor subkey gives the general failure, not CfgNotFound.
    EXPECT_EQ(CfgSetValue(k.get(), "nothing", CfgTypeString, 0, 0, nullptr, 0), CfgFailed);
    CfgKey probe = nullptr;
    for (const char* gone : {"tree", "tree\\a", "onlykey"})
        EXPECT_EQ(CfgOpenSubKey(k.get(), gone, 0, &probe), CfgNotFound) << gone;
    std::uint32_t type = 0, size = 0;
    EXPECT_EQ(CfgQueryValue(k.get(), "value", &type, nullptr, &size), CfgNotFound);
    // The tree is already gone, and a second deletion reports that by a nonzero result.
    EXPECT_NE(CfgDeleteTree(k.get(), "tree"), 0u);
}

TEST_F(CfgTest, PolicyPrefersUserThenMachineThenDefault) {
    // Opens and closes the key on each call, so the later lookups work on stored data and not on a
    // handle still held here.
    auto put = [&](std::uint32_t hive, const char* name, std::uint32_t type, std::string_view data) {
        auto k = open("Policies", "Qorvel\\Logon", nullptr, CfgFlagWrite | CfgFlagCreate | hive);
        set(k.get(), name, type, data);
    };
    put(CfgFlagUser, "Both", CfgTypeDword, std::string_view("\2\0\0\0", 4));
    put(0, "Both", CfgTypeDword, std::string_view("\3\0\0\0", 4));
    put(0, "MachineOnly", CfgTypeDword, std::string_view("\4\0\0\0", 4));
    // A user value that is not a DWORD does not hide the machine's: the lookup passes over the
    // string "5" and finds 6.
    put(CfgFlagUser, "UserString", CfgTypeString, std::string_view("5\0", 2));
    put(0, "UserString", CfgTypeDword, std::string_view("\6\0\0\0", 4));
    put(0, "String", CfgTypeString, std::string_view("7\0", 2));
    struct Case {
        const char* name;
        std::uint32_t want;
    } cases[] = {{"Both", 2}, {"MachineOnly", 4}, {"UserString", 6}, {"String", 1}, {"Neither", 1}};
    for (const auto& c : cases) EXPECT_EQ(CfgGetPolicyDword("Qorvel\\Logon", c.name, 1), c.want) << c.name;
    // With the whole policy key missing the caller's default comes back; 9 differs from the values
    // stored above, so it can come from nowhere else.
    EXPECT_EQ(CfgGetPolicyDword("Qorvel\\Nowhere", "LocalCardLogon", 9), 9u);
}

TEST_F(CfgTest, ChangeCounterGrowsWithWrites) {
    auto k = make("Counter");
    // Taken after the key was created, so that the creation is not counted as the one write below.
    std::uint64_t before = CfgChangeCounter(0);
    set(k.get(), "a", CfgTypeString, std::string_view("x\0", 2));
    EXPECT_EQ(CfgChangeCounter(0), before + 1);
    EXPECT_EQ(CfgChangeCounter(CfgFlagUser), 0u); // no user hive yet
}

// Inside a read scope the state of a file is told again without a new look
// at it, but a write of this process, on this thread or another, moves it
// at once; inside this thread's transaction none can be told. A write of
// another process moves it for the next scope.
TEST_F(CfgTest, PathStateOfAReadScopeMovesWithTheProcesssOwnWrites) {
    auto k = make("Scoped");
    set(k.get(), "v", CfgTypeDword, std::string_view("\1\0\0\0", 4));
    // Asks by path on each call. 0 means that no state can be told, so a caller must not take it
    // for an unchanged state.
    auto state = [] { return CfgPathState("Qorvel", "Test", "Scoped", 0); };
    const struct {
        const char* what;
        std::function<void()> write;
    } cases[] = {
        {"this thread", [&] { set(k.get(), "v", CfgTypeDword, std::string_view("\2\0\0\0", 4)); }},
        {"another thread",
         [&] {
             // The thread writes through the handle of the main thread and is joined before the
             // state is read, so the write is surely complete by then.
             std::thread t([&] { set(k.get(), "v", CfgTypeDword, std::string_view("\3\0\0\0", 4)); });
             t.join();
         }},
        {"a transaction of this thread",
         [&] {
             CfgTransaction txn;
             ASSERT_EQ(txn.begin("Qorvel", "Test", "Scoped", 0), CfgOk);
             // The state is 0 from the start of the transaction, before anything is written, and
             // stays so until the commit.
             EXPECT_EQ(state(), 0u);
             set(k.get(), "v", CfgTypeDword, std::string_view("\4\0\0\0", 4));
             EXPECT_EQ(state(), 0u);
             ASSERT_EQ(txn.commit(), CfgOk);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a scope of its own, and the write happens inside it: the state has to
        // move although the scope is still open.
        CfgReadScope scope;
        const std::uint64_t before = state();
        ASSERT_NE(before, 0u);
        EXPECT_EQ(state(), before);
        c.write();
        const std::uint64_t after = state();
        EXPECT_NE(after, 0u);
        EXPECT_NE(after, before);
        // The state asked by path and the one asked by handle agree, so the two can be compared
        // with each other.
        EXPECT_EQ(after, CfgKeyState(k.get()));
        EXPECT_EQ(state(), after);
    }
    std::uint64_t before = 0;
    {
        // This scope ends before the next one opens below: the other process's write is promised
        // to show in a new scope, not in this one.
        CfgReadScope scope;
        before = state();
        ASSERT_NE(before, 0u);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child has a copy of the parent's registry cache and must drop it, so that it
            // works on the file itself.
            vesk::registry::reset_cache();
            CfgKey w = nullptr;
            if (CfgOpenKey(&w, "Qorvel", "Test", "Scoped", CfgFlagWrite) != CfgOk) _exit(101);
            std::uint32_t v = 5;
            const bool ok = CfgSetValue(w, "v", CfgTypeDword, 0, 0, &v, 4) == CfgOk;
            CfgCloseKey(w, 0);
            // _exit skips the test framework's cleanup, which belongs to the parent. 101 stands
            // for a failed open and 102 for a failed write.
            _exit(ok ? 0 : 102);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    CfgReadScope next;
    EXPECT_NE(state(), before);
    std::uint32_t v = 0, n = 4;
    // k was opened before the fork and still reads the 5 written by the child, so a handle need
    // not be opened again to see foreign writes.
    EXPECT_EQ(CfgGetValue(k.get(), "v", CfgTypeDword, 0, &v, &n), CfgOk);
    EXPECT_EQ(v, 5u);
}

// A process of another user may read the machine hive but not write it.
TEST_F(CfgTest, OtherUserGetsAccessDeniedWritingTheMachineHive) {
    ASSERT_EQ(::geteuid(), 0u) << "needs root to become another user";
    { auto k = make("Shared"); set(k.get(), "v", CfgTypeDword, std::string_view("\1\0\0\0", 4)); }
    ::chmod(root_.path().c_str(), 0755);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Group before user, since the right to change the group is lost together with root.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        // Without this the child could be answered from what the parent read as root.
        vesk::registry::reset_cache();
        CfgKey k = nullptr;
        std::uint32_t w = CfgOpenKey(&k, "Qorvel", "Test", "Shared", CfgFlagWrite);
        // Creating a key that does not exist is refused with the same code as opening an existing
        // one for writing.
        std::uint32_t c = CfgOpenKey(&k, "Qorvel", "Test", "New", CfgFlagWrite | CfgFlagCreate);
        std::uint32_t r = CfgOpenKey(&k, "Qorvel", "Test", "Shared", 0);
        std::uint32_t v = 0, n = 4;
        // The value is read just when the open succeeded; otherwise k holds no key to ask, and 99
        // makes the comparison below fail.
        std::uint32_t q = r == CfgOk ? CfgGetValue(k, "v", CfgTypeDword, 0, &v, &n) : 99;
        _exit(w == CfgAccessDenied && c == CfgAccessDenied && r == CfgOk && q == CfgOk && v == 1 ? 0
                                                                                                  : int(w * 10 + r));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CfgTest, UserHiveIsSeparateFromTheMachineHive) {
    auto u = make("Where", CfgFlagUser);
    set(u.get(), "v", CfgTypeDword, std::string_view("\1\0\0\0", 4));
    CfgKey k = nullptr;
    // The same path in the machine hive stays absent: a key made for the user is not visible
    // there.
    EXPECT_EQ(CfgOpenKey(&k, "Qorvel", "Test", "Where", 0), CfgNotFound);
    EXPECT_TRUE(std::filesystem::exists(vesk::paths::user_hive()));
    // Exactly 0600: other users can neither read nor write the user hive.
    EXPECT_EQ(std::filesystem::status(vesk::paths::user_hive()).permissions(), std::filesystem::perms(0600));
}

} // namespace
} // namespace vyx

#include <sys/inotify.h>
#include <poll.h>

namespace vyx {
namespace {

TEST_F(CfgTest, WritesAreSignalledThroughTheChangeFile) {
    auto k = make("Notify");
    // The change file lies in the runtime directory, apart from the hive itself.
    auto file = CfgChangeFile(0);
    EXPECT_EQ(file.parent_path(), vesk::paths::runtime_dir());
    // Nonblocking, so that the read below cannot hang the test if no event has come.
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    // The directory is watched and not the file, because just then an event carries a file name.
    // The watch must stand before the write, or the event would be missed.
    ASSERT_GE(inotify_add_watch(in, file.parent_path().c_str(), IN_CLOSE_WRITE), 0);
    std::uint64_t before = CfgChangeCounter(0);
    set(k.get(), "v", CfgTypeString, std::string_view("x\0", 2));
    pollfd p{in, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    // The bytes are read as inotify_event below, so the buffer needs the alignment of that type.
    alignas(inotify_event) char buf[4096];
    ssize_t n = read(in, buf, sizeof buf);
    ASSERT_GT(n, 0);
    auto* ev = reinterpret_cast<inotify_event*>(buf);
    EXPECT_EQ(std::string(ev->name), file.filename().string());
    // When the event arrives the counter has already moved, so a woken reader can tell a real
    // change by comparing it.
    EXPECT_GT(CfgChangeCounter(0), before);
    close(in);
}

} // namespace
} // namespace vyx

#include <fstream>
#include <iterator>

#include "core/runtime/os/trace.h"

namespace vyx {
namespace {

TEST_F(CfgTest, DamagedHiveFailsWithATraceLineAndIsNotOverwritten) {
    auto log = root_.path() / "cfg.log";
    {
        auto k = open("Qorvel", nullptr, nullptr, CfgFlagWrite | CfgFlagCreate);
        // The trace settings go into the machine hive, which stays intact; the user hive is the
        // one damaged below. The stored size is one more than the path's length, for the closing
        // zero.
        std::string s = log.string();
        set(k.get(), "DbgTraceFile", CfgTypeString, std::string_view(s.c_str(), s.size() + 1));
        auto d = open("Qorvel", "Debug", "*", CfgFlagWrite | CfgFlagCreate);
        set(d.get(), "DebugFlags", CfgTypeDword, std::string_view("\2\0\0\0", 4));
    }
    // Comes after the settings are stored, so that tracing starts again with them and the failure
    // below is written to the log.
    DbgReset();
    const std::string junk(3000, '\x7f');
    // The stream is a temporary, closed at the end of this statement, so the junk is in the file
    // before the first open.
    std::ofstream(vesk::paths::user_hive(), std::ios::binary) << junk;
    // Plain reading and creating must both fail: a damaged hive is not taken for a missing one and
    // started afresh.
    for (std::uint32_t flags : {0u, CfgFlagWrite | CfgFlagCreate}) {
        CfgKey k = nullptr;
        EXPECT_EQ(CfgOpenKey(&k, "Qorvel", "Vesk", nullptr, flags | CfgFlagUser), CfgFailed);
    }
    // A policy lookup has no error result, so the damaged user hive leads to the default.
    EXPECT_EQ(CfgGetPolicyDword("Qorvel\\Logon", "LocalCardLogon", 1), 1u);
    std::ifstream in(vesk::paths::user_hive(), std::ios::binary);
    // Compares all 3000 bytes, since a failed open with the create flag must not have touched
    // them.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), junk);
    std::ifstream lf(log);
    std::string text((std::istreambuf_iterator<char>(lf)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("[ERRO] VYX: registry: " + vesk::paths::user_hive().string()), std::string::npos) << text;
    // The log lies in this test's temporary root, so tracing is reset before later tests run.
    DbgReset();
}

} // namespace
} // namespace vyx

namespace vyx {
namespace {

// A machine subtree routed to a file of its own is writable by every user;
// the rest of the machine hive stays root's.
TEST_F(CfgTest, SharedMachineSubtreeIsWritableByOtherUsers) {
    ASSERT_EQ(::geteuid(), 0u);
    // Keys at or below Software\Qorvel\Vesk\Cache are kept in shared/cache.db under the root,
    // named after the second field.
    static const vesk::registry::SharedSubtree table[] = {{"Software\\Qorvel\\Vesk\\Cache", "cache"}};
    vesk::registry::override_shared_subtrees(table);
    {
        // Creating a key below the routed path makes the shared file. "Private" goes to the
        // ordinary machine hive for the comparison, and both handles are closed before the fork.
        auto k = open("Qorvel", "Vesk", "Cache\\CRL", CfgFlagWrite | CfgFlagCreate);
        set(k.get(), "root", CfgTypeDword, std::string_view("\1\0\0\0", 4));
        auto other = make("Private");
    }
    auto shared = root_.path() / "shared" / "cache.db";
    ASSERT_TRUE(std::filesystem::exists(shared));
    struct stat st{};
    ASSERT_EQ(::stat(shared.parent_path().c_str(), &st), 0);
    // 01777 lets any user create files there, while the sticky bit keeps users from removing each
    // other's.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ::chmod(root_.path().c_str(), 0755);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        vesk::registry::reset_cache();
        CfgKey k = nullptr;
        int bad = 0;
        // Nothing further can be tried without this key, so the child leaves at once; later
        // failures are counted in bad.
        if (CfgOpenKey(&k, "Qorvel", "Vesk", "Cache\\CRL", CfgFlagWrite) != CfgOk) _exit(101);
        std::uint32_t v = 2;
        // The key was made by root, so this write shows that the existing shared file itself is
        // open to others, not just its directory.
        if (CfgSetValue(k, "nobody", CfgTypeDword, 0, 0, &v, 4) != CfgOk) ++bad;
        CfgCloseKey(k, 0);
        // The routing covers its subtree alone: the machine hive still refuses this user.
        if (CfgOpenKey(&k, "Qorvel", "Test", "Private", CfgFlagWrite) != CfgAccessDenied) ++bad;
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The parent reads through the ordinary machine path and finds the child's value, so callers
    // need not know of the separate file.
    auto k = open("Qorvel", "Vesk", "Cache\\CRL", 0);
    std::uint32_t v = 0, n = 4;
    EXPECT_EQ(CfgGetValue(k.get(), "nobody", CfgTypeDword, 0, &v, &n), CfgOk);
    EXPECT_EQ(v, 2u);
    // The table holds for the whole process, so it is taken back before other tests use the
    // machine hive.
    vesk::registry::override_shared_subtrees({});
}

} // namespace
} // namespace vyx
