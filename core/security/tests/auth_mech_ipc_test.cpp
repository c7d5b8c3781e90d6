// Two processes, each with a soft EID in a root of its own prepared by
// vesk-testroot, run both modes of the token protocol over a socket pair,
// each side with the session mechanism the registry makes for the mode:
// the same session key on both sides, messages protected in both
// directions, and the sequence numbers each side counted. Then the same
// with the client's credentials on a simulated PKCS#15 card behind pcscd,
// served by the card server of the client's root.
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "core/security/tests/peers_fixture.h"
#include "testing/card_with_session_manager.h"
#include "testing/child_process.h"

namespace vesk::token_test {
namespace {

namespace fs = std::filesystem;

const std::string kBin = VESK_BIN_DIR;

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

    // Both helpers over a socket pair in `mode`: the client with `client_eid`
    // (an EID folder, or card:<reader>) in `client_root`, trusting bob's
    // certificate; the server with bob's soft EID in a root of its own,
    // trusting `client_cert`. The same session key, the messages of both
    // directions, and the sequence numbers of the example: two wraps from
    // the client, then a MIC and a wrap from the server. Each helper gets
    // `limit` to end.
    void run_pair(std::uint32_t mode, const fs::path& client_root, const std::string& client_eid,
                  const fs::path& client_cert, const std::string& tag,
                  std::chrono::seconds limit = std::chrono::seconds(180)) {
        const std::string m = std::to_string(mode);
        const fs::path server_root = prepared_root("server-" + tag);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        const fs::path client_out = scratch_ / ("client-" + tag + ".txt"),
                       server_out = scratch_ / ("server-" + tag + ".txt");
        const fs::path bob_crt = scratch_ / "bob-eid" / "auth.crt";
        testing::ChildProcess server("auth_mech_helper", {"server", m, std::to_string(fds[1]), server_root.string(),
                                                          (scratch_ / "bob-eid").string(), client_cert.string(),
                                                          server_out.string()});
        testing::ChildProcess client("auth_mech_helper", {"client", m, std::to_string(fds[0]), client_root.string(),
                                                          client_eid, bob_crt.string(), client_out.string()});
        ::close(fds[0]);
        ::close(fds[1]);
        EXPECT_EQ(client.wait(limit), 0);
        EXPECT_EQ(server.wait(limit), 0);
        auto c = results(client_out), s = results(server_out);
        // Both sides use the registry's mechanism of the mode.
        const char* name =
            mode == auth::kModeMutual ? "Mutual-Authentication-Mechanism" : "Client-Authentication-Mechanism";
        EXPECT_EQ(c["name"], name);
        EXPECT_EQ(s["name"], name);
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
        run_pair(mode, prepared_root("client-" + m), (scratch_ / "alice-eid").string(),
                 scratch_ / "alice-eid" / "auth.crt", m);
    }
}

// The client's credentials on the simulated MyEID with its PKCS#15
// application (cardsim-pcscd --pkcs15: a private pcscd, the card in its vpcd
// reader), served by qocard, which the vesksm of the client's root starts at
// the first call; the server keeps bob's soft EID.
TEST_F(AuthMechIpcTest, ClientOnThePkcs15CardThroughTheCardServerAgreesAndProtectsInBothModes) {
    ASSERT_EQ(::geteuid(), 0u) << "the session manager runs as root";
    const fs::path client_root = prepared_root("client-card"), certs = scratch_ / "card-certs";
    testing::CardWithSessionManager card(client_root, scratch_.path(), kBin,
                                         {"--pkcs15", "--bits", "1024", "--write-certs", certs.string()});
    const std::string problem = card.start();
    ASSERT_EQ(problem, "");
    const std::string reader = card.reader();

    for (std::uint32_t mode : {auth::kModeMutual, auth::kModeClient}) {
        SCOPED_TRACE(mode);
        run_pair(mode, client_root, "card:" + reader, certs / "auth.der", "card-" + std::to_string(mode),
                 std::chrono::seconds(80));
    }
}

} // namespace
} // namespace vesk::token_test
