#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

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

} // namespace
} // namespace vesk::registry
