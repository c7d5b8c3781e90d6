// User nobody against a root server, second round: connections that hold
// their section's lock word after the handshake. Meanwhile and afterwards
// root's ordinary calls are answered in their usual time.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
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

// Resident bytes of a process.
std::uint64_t resident(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    std::uint64_t kb = 0;
    while (in >> key)
        if (key == "VmRSS:" && in >> kb) return kb * 1024;
    return 0;
}

TEST_F(HostileLocalUsersServer, WholeLargeRequestsToASlowMethodStayInsideTheBoundAndGoBack) {
    trace_errors();
    // Freed blocks that the address checker holds back are not the
    // server's: keep that pool small so the bound is on what it keeps.
    std::string saved = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (saved + ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64").c_str(), 1);
    start_server();
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
    ASSERT_EQ(ior_.size(), 44u);
    const std::uint64_t at_start = resident(server_->pid());
    // 60 MiB requests for block(300 ms) of the object nobody is let call, over
    // every connection nobody may open, for 20 s.
    ChildProcess flood("ipc_peer_helper",
                       {"--nobody", "whole", std::to_string(server_->pid()), stub_hex(ior_), "20", "60", "300"});
    std::uint64_t most = 0;
    int calls = 0, answered = 0;
    std::optional<int> status;
    while (!(status = flood.wait(std::chrono::milliseconds(0)))) {
        ++calls;
        if (fresh_call()) ++answered;
        most = std::max(most, resident(server_->pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status, 0);
    EXPECT_GT(calls, 10);
    EXPECT_EQ(answered, calls);
    EXPECT_LT(most, 256ull << 20) << "resident bytes of the server during the flood";
    // Within 10 s the server is back near where it started.
    std::uint64_t after = resident(server_->pid());
    for (int i = 0; i < 100 && after > at_start + (64ull << 20); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        after = resident(server_->pid());
    }
    EXPECT_LT(after, at_start + (64ull << 20)) << "at start " << at_start << ", most " << most;
    EXPECT_TRUE(fresh_call());
}

} // namespace
} // namespace vesk::testing
