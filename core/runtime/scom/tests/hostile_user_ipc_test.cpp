// User nobody against a root server: floods of connections and segments,
// and requests whose section lock is held. While it goes on, and after,
// root's ordinary calls are answered.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/runtime/scom/tests/scom_remote_test_util.h"

namespace vesk::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Resident bytes of a process.
std::uint64_t resident(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    std::uint64_t kb = 0;
    while (in >> key)
        if (key == "VmRSS:" && in >> kb) return kb * 1024;
    return 0;
}

TEST_F(HostileUserTest, FloodOfConnectionsAndUnfinishedSegmentsStaysBounded) {
    trace_errors();
    // Freed blocks that the address checker holds back are not the
    // server's: keep that pool small so the bound is on what it keeps.
    std::string saved = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (saved + ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64").c_str(), 1);
    start_server();
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
    ASSERT_EQ(ior_.size(), 44u);
    // The object nobody may call, so that what it sends is kept as far as
    // the bounds allow.
    ChildProcess flood("ipc_peer_helper",
                       {"--nobody", "flood", std::to_string(server_->pid()), stub_hex(ior_), "8"});
    auto t = connect<ITestAll>(ior_);
    ASSERT_TRUE(t);
    std::uint64_t most = 0;
    int calls = 0, answered = 0;
    std::optional<int> status;
    while (!(status = flood.wait(std::chrono::milliseconds(0)))) {
        std::uint32_t out = 0;
        ++calls;
        if (t->null_call(std::uint32_t(calls), &out) == 0 && out == std::uint32_t(calls) + 1) ++answered;
        most = std::max(most, resident(server_->pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, 0);
    EXPECT_GT(calls, 10);
    EXPECT_EQ(answered, calls);
    EXPECT_TRUE(fresh_call());
    EXPECT_LT(most, 256ull << 20) << "resident bytes of the server";
    std::string log = server_log();
    EXPECT_NE(log.find(" VYX: IpcAccept refused user 65534: 32 connections open"), std::string::npos);
    EXPECT_NE(log.find("sCom: Segmented messages of user 65534 over 67108864 bytes"), std::string::npos);
}

TEST_F(HostileUserTest, RequestsWithAHeldLockDoNotStallTheListener) {
    ASSERT_EQ(start_server().size(), 44u);
    std::vector<double> ms;
    auto call_for = [&](std::chrono::seconds how_long) {
        auto until = Clock::now() + how_long;
        while (Clock::now() < until) {
            auto start = Clock::now();
            EXPECT_TRUE(fresh_call());
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    };
    call_for(std::chrono::seconds(1));
    std::size_t usual = ms.size();
    // 20 such requests at once, kept while root connects and calls.
    ChildProcess hog("ipc_peer_helper",
                     {"--nobody", "locked-requests", "SCOM-" + std::to_string(server_->pid()), "20", "4"});
    call_for(std::chrono::seconds(4));
    ASSERT_GT(ms.size(), usual);
    std::vector<double> during(ms.begin() + long(usual), ms.end());
    std::sort(during.begin(), during.end());
    // A listener that waited for the lock would take seconds per request.
    EXPECT_LT(during[during.size() * 99 / 100], 500.0);
    EXPECT_EQ(hog.wait(std::chrono::seconds(20)), 0);
}

TEST_F(HostileUserTest, ConnectionsThatKeepTheirLockCostTheListenerLittle) {
    ASSERT_EQ(start_server().size(), 44u);
    // Ten connections, each keeping its section's lock, while root connects
    // and calls for 8 s.
    ChildProcess hogs("ipc_peer_helper", {"--nobody", "hogs", "SCOM-" + std::to_string(server_->pid()), "10", "10"});
    auto until = Clock::now() + std::chrono::seconds(8);
    double stalled_ms = 0;
    while (Clock::now() < until) {
        auto start = Clock::now();
        EXPECT_TRUE(fresh_call());
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (ms > 100) stalled_ms += ms;
    }
    // Waiting the full patience for each of them would take 20 s; the
    // waits for one user's locks are bounded together.
    EXPECT_LT(stalled_ms, 4500.0);
}

TEST_F(HostileUserTest, PeerThatReadsNoAnswersHoldsUpNoOneElse) {
    trace_errors();
    ASSERT_EQ(start_server().size(), 44u);
    // Requests for no object, far more than the section holds answers for.
    ChildProcess deaf("ipc_peer_helper", {"--nobody", "deaf", std::to_string(server_->pid()), "50000", "8"});
    auto until = Clock::now() + std::chrono::seconds(6);
    double slowest = 0;
    while (Clock::now() < until) {
        auto start = Clock::now();
        EXPECT_TRUE(fresh_call());
        slowest = std::max(slowest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Without a bound the listen thread waits for room until the idle close.
    EXPECT_LT(slowest, 4000.0);
    EXPECT_NE(server_log().find("leaves no room in the section; connection closed"), std::string::npos);
}

} // namespace
} // namespace vesk::testing
