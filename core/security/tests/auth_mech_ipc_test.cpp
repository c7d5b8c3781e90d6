// Two processes, each with a soft EID in a root of its own prepared by
// vesk-testroot, run both modes of the token protocol over a socket pair:
// the same session key on both sides, messages protected in both
// directions, and the sequence numbers each side counted.
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "core/security/tests/peers_fixture.h"
#include "testing/child_process.h"

namespace vesk::token_test {
namespace {

namespace fs = std::filesystem;

class AuthMechIpcTest : public PeersTest {
protected:
    // Only the EID files: the two sides' card readers are in the helpers.
    void SetUp() override {
        soft_test::SoftTest::SetUp();
        alice_ = make_files(scratch_ / "alice-eid", "alice");
        bob_ = make_files(scratch_ / "bob-eid", "bob");
    }

    fs::path prepared_root(const std::string& name) {
        const fs::path r = scratch_ / name;
        soft_test::run_ok(testing::shell_quote(testing::helper_path("vesk-testroot")) + " " + soft_test::q(r));
        return r;
    }

    // The out file's lines as (first word -> the rest), "got" lines joined by "|".
    static std::map<std::string, std::string> results(const fs::path& f) {
        std::map<std::string, std::string> m;
        std::ifstream in(f);
        for (std::string line; std::getline(in, line);) {
            const auto sp = line.find(' ');
            const std::string k = line.substr(0, sp), v = sp == std::string::npos ? "" : line.substr(sp + 1);
            m[k] = m.count(k) ? m[k] + "|" + v : v;
        }
        return m;
    }
};

TEST_F(AuthMechIpcTest, TwoProcessesAgreeAndProtectInBothDirectionsInBothModes) {
    for (std::uint32_t mode : {auth::kModeMutual, auth::kModeClient}) {
        SCOPED_TRACE(mode);
        const std::string m = std::to_string(mode);
        const fs::path client_root = prepared_root("client-" + m), server_root = prepared_root("server-" + m);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        const fs::path client_out = scratch_ / ("client-" + m + ".txt"), server_out = scratch_ / ("server-" + m + ".txt");
        const fs::path alice_crt = scratch_ / "alice-eid" / "auth.crt", bob_crt = scratch_ / "bob-eid" / "auth.crt";
        testing::ChildProcess server("auth_mech_helper", {"server", m, std::to_string(fds[1]), server_root.string(),
                                                          (scratch_ / "bob-eid").string(), alice_crt.string(),
                                                          server_out.string()});
        testing::ChildProcess client("auth_mech_helper", {"client", m, std::to_string(fds[0]), client_root.string(),
                                                          (scratch_ / "alice-eid").string(), bob_crt.string(),
                                                          client_out.string()});
        ::close(fds[0]);
        ::close(fds[1]);
        EXPECT_EQ(client.wait(std::chrono::seconds(180)), 0);
        EXPECT_EQ(server.wait(std::chrono::seconds(180)), 0);
        auto c = results(client_out), s = results(server_out);
        EXPECT_EQ(c["key"].size(), 48u);
        EXPECT_EQ(c["key"], s["key"]);
        EXPECT_EQ(s["got"], "first from client|second from client");
        EXPECT_EQ(c["got"], "mic from server|wrapped by server");
        // Two wraps on one side and their unwraps on the other.
        EXPECT_EQ(c["seqA"], "0200000000000000");
        EXPECT_EQ(s["seqA"], "0000000002000000");
        EXPECT_EQ(c["seqB"], "0200000002000000");
        EXPECT_EQ(s["seqB"], "0200000002000000");
        EXPECT_EQ(s["peer"], "0");
        EXPECT_EQ(c["peer"], mode == auth::kModeMutual ? "0" : std::to_string(E_DATA_ERROR));
    }
}

} // namespace
} // namespace vesk::token_test
