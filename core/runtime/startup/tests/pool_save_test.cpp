// What the last VeskShutdown leaves of the random pool's saved state.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/runtime/base/random.h"
#include "core/runtime/os/registry_config.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace {

using vesk::testing::ChildProcess;

class PoolSaveAtShutdown : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "machine-scope secrets need root";
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", nullptr, nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate), 0u);
        (void)vyx::CfgCloseKey(k, 0);
    }
    static int run(const std::vector<std::string>& args) {
        ChildProcess child("startup_pool_helper", args);
        auto rc = child.wait(std::chrono::seconds(30));
        return rc ? *rc : -1000;
    }
    static std::vector<std::uint8_t> saved() {
        std::vector<std::uint8_t> out(vyx::RandomPool::kStateSize);
        std::uint32_t n = std::uint32_t(out.size());
        if (vyx::OsRetrieveSecret(vyx::kRndStateName, out.data(), &n) != 0 || n != out.size()) return {};
        return out;
    }
};

// A process that drew folds its pool into the saved state; one that never
// used the pool leaves it as it was (and so writes nothing).
TEST_F(PoolSaveAtShutdown, OnlyAProcessThatUsedThePoolChangesTheSavedState) {
    ASSERT_EQ(run({"draw"}), 0);
    const std::vector<std::uint8_t> first = saved();
    ASSERT_EQ(first.size(), vyx::RandomPool::kStateSize);
    struct Case {
        bool draw;
        bool changes;
    };
    for (const Case c : {Case{false, false}, Case{true, true}, Case{false, false}}) {
        const std::vector<std::uint8_t> before = saved();
        ASSERT_EQ(run(c.draw ? std::vector<std::string>{"draw"} : std::vector<std::string>{}), 0);
        const std::vector<std::uint8_t> after = saved();
        ASSERT_EQ(after.size(), vyx::RandomPool::kStateSize);
        EXPECT_EQ(after != before, c.changes) << "draw " << c.draw;
    }
}

} // namespace
