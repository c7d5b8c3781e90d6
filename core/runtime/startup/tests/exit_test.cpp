// A process that ends without its last VeskShutdown: the listen thread is
// stopped and joined on the way out.
#include <chrono>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace {

class StartupExitTest : public vesk::testing::RootedTest {};

TEST_F(StartupExitTest, ExitWithoutShutdownJoinsTheListenThread) {
    vesk::testing::ChildProcess child("startup_exit_helper");
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
}

} // namespace
