#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/child_process.h"

namespace {

TEST(CpuEnvironment, NoCpuExtSwitchForcesPortableCodeInAFreshProcess) {
    // The child inherits the switch; this process does not look at it here.
    ASSERT_EQ(setenv("VESK_NO_CPU_EXT", "1", 1), 0);
    vesk::testing::ChildProcess child("cpu_env_helper");
    auto status = child.wait(std::chrono::seconds(30));
    unsetenv("VESK_NO_CPU_EXT");
    ASSERT_TRUE(status.has_value()) << "helper timed out";
    EXPECT_EQ(*status, 0);
}

} // namespace
