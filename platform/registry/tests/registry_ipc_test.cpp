#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace vesk::registry {
namespace {

class RegistryIpcTest : public vesk::testing::RootedTest {};

TEST_F(RegistryIpcTest, TwoProcessesWritingOneKeyLoseNoValue) {
    auto file = (root_.path() / "shared.db").string();
    const char* key = "Software\\Qorvel\\Race";
    vesk::testing::ChildProcess a("registry_writer_helper", {file, key, "a", "1000"});
    vesk::testing::ChildProcess b("registry_writer_helper", {file, key, "b", "1000"});
    // Read while they write: every value seen is whole.
    HiveSpec hive;
    hive.file = file;
    Key k;
    for (int i = 0; i < 200; ++i) {
        if (open_key(hive, key, false, false, k) != kOk) continue;
        std::string name;
        std::uint32_t type = 0;
        std::vector<std::uint8_t> data;
        for (std::uint32_t j = 0; k.enum_value(j, name, type) == kOk; j += 97) {
            ASSERT_EQ(k.query_value(name, type, &data), kOk);
            ASSERT_EQ(type, REG_DWORD);
            ASSERT_EQ(data.size(), 4u);
        }
    }
    EXPECT_EQ(a.wait(std::chrono::seconds(120)), 0);
    EXPECT_EQ(b.wait(std::chrono::seconds(120)), 0);
    ASSERT_EQ(open_key(hive, key, false, false, k), kOk);
    std::set<std::string> names;
    std::string name;
    std::uint32_t type = 0;
    for (std::uint32_t i = 0; k.enum_value(i, name, type) == kOk; ++i) names.insert(name);
    EXPECT_EQ(names.size(), 2000u);
    EXPECT_TRUE(names.count("a999") && names.count("b0"));
    EXPECT_GE(change_counter(hive), 2000u);
}


// Reads are answered from a cache in the process; a write by any other
// process must show in the very next read. The writers are the sqlite3 tool
// (which knows nothing of that cache) and a process of ours.
TEST_F(RegistryIpcTest, WriteByAnotherProcessIsSeenByTheNextCachedRead) {
    HiveSpec hive;
    hive.file = root_.path() / "cached.db";
    const std::string file = hive.file.string();
    const char* path = "Software\\Qorvel\\Cached";
    {
        Key k;
        ASSERT_EQ(open_key(hive, path, true, true, k), kOk);
        const std::uint8_t v[] = {42, 0, 0, 0};
        ASSERT_EQ(k.set_value("Answer", REG_DWORD, v), kOk);
        const std::uint8_t five[] = {5, 0, 0, 0};
        ASSERT_EQ(k.set_value("Count0", REG_DWORD, five), kOk);
    }
    // A value of the key as an open-and-read sees it: nullopt when missing.
    // Through the parent the subkey is opened over the parent's connection.
    auto read_at = [&](const char* name, bool via_parent) -> std::optional<std::uint32_t> {
        Key k, parent;
        if (via_parent ? open_key(hive, "Software\\Qorvel", false, false, parent) != kOk ||
                             parent.open_subkey("Cached", false, false, k) != kOk
                       : open_key(hive, path, false, false, k) != kOk)
            return std::nullopt;
        std::uint32_t type = 0;
        std::vector<std::uint8_t> data;
        if (k.query_value(name, type, &data) != kOk || data.size() != 4) return std::nullopt;
        std::uint32_t v = 0;
        std::memcpy(&v, data.data(), 4);
        return v;
    };
    auto read = [&](const char* name) {
        const auto direct = read_at(name, false);
        EXPECT_EQ(read_at(name, true), direct) << name;
        return direct;
    };
    auto sqlite = [&](const std::string& sql) {
        return std::system(("sqlite3 '" + file + "' \"" + sql + "\"").c_str());
    };
    struct Case {
        const char* what;
        const char* name;
        std::function<int()> write;
        std::optional<std::uint32_t> expected;
    } cases[] = {
        {"value written by another process of ours", "Count0",
         [&] {
             // The helper writes "Count0" = 0 over the 5 written below.
             vesk::testing::ChildProcess w("registry_writer_helper", {file, path, "Count", "1"});
             return w.wait(std::chrono::seconds(60)).value_or(-1);
         },
         0u},
        {"value changed by sqlite3", "answer",
         [&] { return sqlite("UPDATE vals SET data=x'07000000' WHERE lname='answer'"); }, 7u},
        {"key made anew under the same path by sqlite3", "Answer",
         [&] {
             return sqlite("BEGIN; DELETE FROM vals WHERE key=(SELECT id FROM keys WHERE lname='cached');"
                           " DELETE FROM keys WHERE lname='cached';"
                           " INSERT INTO keys(parent, name, lname) SELECT id, 'Cached', 'cached' FROM keys"
                           " WHERE lname='qorvel';"
                           " INSERT INTO vals SELECT id, 'Answer', 'answer', 4, x'09000000' FROM keys"
                           " WHERE lname='cached'; COMMIT;");
         },
         9u},
        {"value deleted by sqlite3", "ANSWER", [&] { return sqlite("DELETE FROM vals WHERE lname='answer'"); }, std::nullopt},
    };
    // The state a cache above the registry files its reads under: the one
    // a key there tells, and another after the write.
    auto key_state = [&] {
        Key k;
        EXPECT_EQ(open_key(hive, path, false, false, k), kOk);
        return k.state();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = read(c.name);
        ASSERT_TRUE(before.has_value());
        ASSERT_EQ(read(c.name), before); // the second read comes from the cache
        const std::uint64_t state = path_state(hive, path);
        EXPECT_NE(state, 0u);
        EXPECT_EQ(key_state(), state);
        ASSERT_EQ(c.write(), 0);
        EXPECT_EQ(read(c.name), c.expected);
        EXPECT_NE(path_state(hive, path), state);
        EXPECT_EQ(key_state(), path_state(hive, path));
    }
}

} // namespace
} // namespace vesk::registry
