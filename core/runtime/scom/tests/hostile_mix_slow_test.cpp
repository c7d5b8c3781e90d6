// For 30 s, processes of user nobody throw a random mix of hostile requests
// at a root server (silent connections, held locks, broken and unfinished
// messages) while good clients of root and of nobody call it.
#include <string>
#include <vector>

#include "core/runtime/scom/tests/scom_remote_test_util.h"

namespace vesk::testing {
namespace {

TEST_F(HostileUserTest, GoodClientsAreServedThroughThirtySecondsOfHostileRequests) {
    ASSERT_EQ(start_server().size(), 44u);
    std::string pid = std::to_string(server_->pid());
    std::vector<std::unique_ptr<ChildProcess>> hostile;
    for (int seed = 1; seed <= 3; ++seed)
        hostile.push_back(std::make_unique<ChildProcess>(
            "ipc_peer_helper", std::vector<std::string>{"--nobody", "mix", pid, stub_hex(ior_), "30",
                                                         std::to_string(seed)}));
    std::vector<std::unique_ptr<ChildProcess>> good;
    for (int i = 0; i < 2; ++i)
        good.push_back(std::make_unique<ChildProcess>("scom_peer_helper",
                                                      std::vector<std::string>{"client", ior_, "2", "30"}));
    // Fresh clients now and then: root over a raw connection, nobody over sCom.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int rounds = 0;
    while (std::chrono::steady_clock::now() < until) {
        EXPECT_TRUE(fresh_call()) << rounds;
        ChildProcess nobody("scom_peer_helper", {"as-nobody", ior_});
        EXPECT_EQ(nobody.wait(std::chrono::seconds(20)), 0) << rounds;
        ++rounds;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (auto& g : good) EXPECT_EQ(g->wait(std::chrono::seconds(30)), 0);
    for (auto& h : hostile) EXPECT_EQ(h->wait(std::chrono::seconds(30)), 0);
    EXPECT_TRUE(fresh_call());
}

} // namespace
} // namespace vesk::testing
