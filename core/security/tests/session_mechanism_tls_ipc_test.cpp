// Two processes, each with a copy of the test's root (the test CA trusted,
// the soft EIDs alice and bob), run the registry's TLS mechanism over a
// socket pair: the initiator with alice, the acceptor with bob, the context
// established from their tokens and one record each way.
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "core/security/tls/tests/tls_test_util.h"
#include "testing/child_process.h"

namespace vesk::tls_test {
namespace {

class SessionMechanismTlsIpcTest : public TlsTest {
protected:
    // The root as it is now, for one process; sockets and other special
    // files are left out.
    fs::path root_copy(const std::string& name) {
        const fs::path to = scratch_ / name;
        const fs::path from = std::getenv("VESK_ROOT");
        for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
            const fs::path target = to / fs::relative(it->path(), from);
            if (it->is_directory()) fs::create_directories(target);
            else if (it->is_regular_file()) fs::copy_file(it->path(), target);
        }
        return to;
    }

    static std::map<std::string, std::string> results(const fs::path& f) {
        std::map<std::string, std::string> m;
        std::ifstream in(f);
        for (std::string line; std::getline(in, line);) {
            const auto sp = line.find(' ');
            m[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
        }
        return m;
    }
};

TEST_F(SessionMechanismTlsIpcTest, TwoProcessesEstablishAContextAndProtectBothWays) {
    ASSERT_TRUE(soft_eid("alice") && soft_eid("bob"));
    const fs::path client_root = root_copy("client-root"), server_root = root_copy("server-root");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const fs::path client_out = scratch_ / "client.txt", server_out = scratch_ / "server.txt";
    testing::ChildProcess server("auth_mech_helper", {"server", "tls", std::to_string(fds[1]), server_root.string(),
                                                      "bob", server_out.string()});
    testing::ChildProcess client("auth_mech_helper", {"client", "tls", std::to_string(fds[0]), client_root.string(),
                                                      "alice", client_out.string()});
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(client.wait(std::chrono::seconds(180)), 0);
    EXPECT_EQ(server.wait(std::chrono::seconds(180)), 0);
    auto c = results(client_out), s = results(server_out);
    for (auto* side : {&c, &s}) {
        EXPECT_EQ((*side)["name"], "TLS-Mutual-Authentication-Mechanism");
        EXPECT_EQ((*side)["state"], "2"); // no handler before the first token
    }
    EXPECT_EQ(s["got"], "wrapped by client");
    EXPECT_EQ(c["got"], "wrapped by server");
}

} // namespace
} // namespace vesk::tls_test
