// Two processes, each through libveskgss with its own soft EID's named
// credentials, establish a context over a socket pair and protect messages
// both ways.
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "api/gss/tests/gss_named_eid.h"
#include "testing/child_process.h"

namespace vesk::token_test {
namespace {

class GssContextIpcTest : public GssNamedEidTest {};

TEST_F(GssContextIpcTest, TwoProcessesEstablishAndProtect) {
    named("alice");
    named("bob");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const auto client_out = scratch_ / "client.txt", server_out = scratch_ / "server.txt";
    testing::ChildProcess server("gss_peer_helper", {"server", std::to_string(fds[1]), "#bob", server_out.string()});
    testing::ChildProcess client("gss_peer_helper", {"client", std::to_string(fds[0]), "#alice", client_out.string()});
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(client.wait(std::chrono::seconds(180)), 0);
    EXPECT_EQ(server.wait(std::chrono::seconds(180)), 0);
    auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    const std::string s = read(server_out), c = read(client_out);
    EXPECT_NE(s.find("got from client\ngot from client\n"), std::string::npos) << s;
    // The flipped MIC: GSS_S_FAILURE with the mechanism's code.
    EXPECT_NE(s.find("flipped 851968 "), std::string::npos) << s;
    EXPECT_EQ(s.find("flipped 851968 0\n"), std::string::npos) << s;
    EXPECT_EQ(c, "got from server\ndone\n");
}

} // namespace
} // namespace vesk::token_test
