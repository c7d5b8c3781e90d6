// User nobody takes the endpoint names of the next processes before they
// start; a root server started afterwards listens and serves. Runs alone:
// the names taken are those of whatever starts next.
#include <fstream>
#include <string>

#include "core/runtime/scom/tests/scom_remote_test_util.h"

namespace vesk::testing {
namespace {

long last_pid() {
    std::ifstream in("/proc/sys/kernel/ns_last_pid");
    long pid = 0;
    in >> pid;
    return pid;
}

TEST_F(HostileUserTest, NamesTakenBeforehandKeepNoServerFromListening) {
    // Every name of the next 3,000 processes, as abstract names and as
    // sockets in a folder where root's own would be.
    long first = last_pid() + 1;
    auto done = root_.path() / "run" / "squatted"; // where nobody may write
    ChildProcess squatter("ipc_peer_helper", {"--nobody", "squat", std::to_string(first), "3000",
                                              (root_.path() / "run" / "ipc-0").string(), done.string()});
    ASSERT_FALSE(wait_for_text(done, std::chrono::seconds(60)).empty());
    ASSERT_EQ(start_server().size(), 44u);
    EXPECT_GE(server_->pid(), first);
    EXPECT_LT(server_->pid(), first + 3000);
    EXPECT_TRUE(fresh_call());
    auto t = connect<ITestAll>(ior_);
    ASSERT_TRUE(t);
    std::uint32_t out = 0;
    EXPECT_EQ(t->null_call(1, &out), 0u);
    EXPECT_EQ(out, 2u);
}

} // namespace
} // namespace vesk::testing
