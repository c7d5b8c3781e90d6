// User nobody against a root server, second round: connections that hold
// their section's lock word after the handshake. Meanwhile and afterwards
// root's ordinary calls are answered in their usual time.
#include <algorithm>
#include <vector>

#include "core/runtime/scom/tests/scom_remote_test_util.h"

namespace vesk::testing {
namespace {

using Clock = std::chrono::steady_clock;

class HostileLocalUsersServer : public HostileUserTest {
protected:
    // The slowest of fresh connections and calls for the time, in ms.
    double slowest_calls(std::chrono::milliseconds how_long, int* calls) {
        double slowest = 0;
        auto until = Clock::now() + how_long;
        while (Clock::now() < until) {
            auto start = Clock::now();
            EXPECT_TRUE(fresh_call());
            ++*calls;
            slowest = std::max(slowest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        return slowest;
    }
};

TEST_F(HostileLocalUsersServer, HeldLockWordsStallNoOneAndCostTheHoldersTheirConnections) {
    trace_errors();
    ASSERT_EQ(start_server().size(), 44u);
    int before_calls = 0, during_calls = 0;
    double usual = slowest_calls(std::chrono::seconds(1), &before_calls);
    // 20 connections that finish the handshake, then take their section's
    // lock word and tell the server there is something to read.
    ChildProcess hogs("ipc_peer_helper", {"--nobody", "hogs", "SCOM-" + std::to_string(server_->pid()), "20", "6"});
    double during = slowest_calls(std::chrono::seconds(4), &during_calls);
    EXPECT_GT(during_calls, 20);
    // A listen thread that waited for any of those locks would take
    // hundreds of ms for some call.
    EXPECT_LT(during, std::max(100.0, 2 * usual)) << "usual slowest " << usual << " ms";
    // Exit 100 + the connections the server kept.
    EXPECT_EQ(hogs.wait(std::chrono::seconds(30)), 100);
    EXPECT_TRUE(fresh_call());
    EXPECT_NE(server_log().find("holds the section lock too long; connection closed"), std::string::npos);
}

} // namespace
} // namespace vesk::testing
