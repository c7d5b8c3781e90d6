// Many callers in several processes against one server for ten seconds.
#include "core/runtime/scom/tests/scom_remote_test_util.h"

namespace vesk::testing {
namespace {

class RemoteLoad : public RemoteTest {};

TEST_F(RemoteLoad, EightThreadsInFourClientsAreAllAnsweredForTenSeconds) {
    std::unique_ptr<ChildProcess> server;
    std::string ior = start(server, {"serve"});
    ASSERT_FALSE(ior.empty());
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (int i = 0; i < 4; ++i)
        clients.push_back(std::make_unique<ChildProcess>("scom_peer_helper",
                                                         std::vector<std::string>{"client", ior, "8", "10"}));
    for (auto& c : clients) EXPECT_EQ(c->wait(std::chrono::seconds(60)), 0);
    // The server still answers afterwards.
    expect_answers(ior, 9);
}

} // namespace
} // namespace vesk::testing
