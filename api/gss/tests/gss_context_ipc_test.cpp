// Two processes, each through libveskgss with its own soft EID's named
// credentials, establish a context over a socket pair and protect messages
// both ways.
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/gss/tests/gss_named_eid.h"
#include "testing/child_process.h"

namespace vesk::token_test {
namespace {

class GssContextIpcTest : public GssNamedEidTest {
protected:
    // The two helpers, client #alice and server #bob (each given `pin` for
    // its PIN prompt when not empty); the server's and the client's out files.
    std::pair<std::string, std::string> run_pair(const std::string& pin) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        const auto client_out = scratch_ / "client.txt", server_out = scratch_ / "server.txt";
        std::vector<std::string> server_args{"server", std::to_string(fds[1]), "#bob", server_out.string()};
        std::vector<std::string> client_args{"client", std::to_string(fds[0]), "#alice", client_out.string()};
        if (!pin.empty()) {
            server_args.push_back(pin);
            client_args.push_back(pin);
        }
        testing::ChildProcess server("gss_peer_helper", server_args);
        testing::ChildProcess client("gss_peer_helper", client_args);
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
        return {read(server_out), read(client_out)};
    }
    static void expect_protected(const std::string& s) {
        EXPECT_NE(s.find("got from client\ngot from client\n"), std::string::npos) << s;
        // The flipped MIC: GSS_S_FAILURE with the mechanism's code.
        EXPECT_NE(s.find("flipped 851968 "), std::string::npos) << s;
        EXPECT_EQ(s.find("flipped 851968 0\n"), std::string::npos) << s;
    }
};

TEST_F(GssContextIpcTest, TwoProcessesEstablishAndProtect) {
    named("alice");
    named("bob");
    const auto [s, c] = run_pair("");
    expect_protected(s);
    EXPECT_EQ(c, "got from server\ndone\n");
}

// Each process's "#name" is its soft EID itself, whose PIN the process's
// scripted PIN entry backend gives when the context takes it.
TEST_F(GssContextIpcTest, TwoSoftEidsEstablishWithTheirPinsFromThePinEntryBackend) {
    ASSERT_EQ(::geteuid(), 0u) << "the credentials class loads only from a folder that only root can change";
    soft_named("alice");
    soft_named("bob");
    const auto [s, c] = run_pair("12345");
    expect_protected(s);
    EXPECT_NE(s.find("done\npin prompts 1\n"), std::string::npos) << s;
    EXPECT_EQ(c, "got from server\ndone\npin prompts 1\n");
}

} // namespace
} // namespace vesk::token_test
