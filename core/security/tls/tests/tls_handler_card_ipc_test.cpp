// A client handler whose credential is the simulated MyEID with its PKCS#15
// application (cardsim-pcscd --pkcs15: a private pcscd, the card in its
// vpcd reader), served by qocard, which the vesksm of the helper's root
// starts at the first call: openssl s_server -Verify 1 sees the card's
// authentication certificate and the line the handler wraps.
#include <unistd.h>

#include "core/security/tls/tests/openssl_peer.h"
#include "core/security/tls/tests/tls_test_util.h"
#include "testing/card_with_session_manager.h"
#include "testing/child_process.h"

namespace vesk::tls_test {
namespace {

const std::string kBin = VESK_BIN_DIR;

using TlsHandlerCardTest = TlsTest;

std::string first_line(const fs::path& f) {
    std::ifstream in(f);
    std::string line;
    return in && std::getline(in, line) ? line : "";
}

TEST_F(TlsHandlerCardTest, SServerSeesTheCardsCertificateThroughTheCardServer) {
    ASSERT_EQ(::geteuid(), 0u) << "the session manager runs as root";
    const fs::path client_root = scratch_ / "client-card", certs = scratch_ / "card-certs";
    run_ok(shell_quote(testing::helper_path("vesk-testroot")) + " " + q(client_root));
    testing::CardWithSessionManager card(client_root, scratch_.path(), kBin, {"--pkcs15", "--write-certs", certs.string()});
    const std::string problem = card.start();
    ASSERT_EQ(problem, "");
    const std::string reader = card.reader();

    // s_server trusts the card's CA and asks for a certificate; the
    // simulator's CA has a shorter key than the machine's default level
    // accepts.
    run_ok("openssl x509 -inform DER -in " + q(certs / "ca.der") + " -out " + q(scratch_ / "card-ca.pem"));
    run_ok("openssl x509 -in " + q(pki_ / "server.pem") + " -outform DER -out " + q(scratch_ / "server.der"));
    OpensslPeer server({"s_server", "-accept", "127.0.0.1:0", "-Verify", "1", "-verify_return_error", "-auth_level", "1",
                        "-cert", (pki_ / "server.pem").string(), "-key", (pki_ / "server.key").string(), "-CAfile",
                        (scratch_ / "card-ca.pem").string()},
                       scratch_ / "s_server.log");
    const int port = server.server_port();
    ASSERT_GT(port, 0) << server.output();
    const fs::path out = scratch_ / "helper.txt";
    testing::ChildProcess helper("tls_card_helper", {client_root.string(), reader, std::to_string(port),
                                                     (scratch_ / "server.der").string(), out.string()});
    EXPECT_EQ(helper.wait(std::chrono::seconds(180)), 0) << server.output();
    EXPECT_EQ(first_line(out), "sent");
    const std::string subject =
        run_ok("openssl x509 -inform DER -in " + q(certs / "auth.der") + " -noout -subject");
    ASSERT_FALSE(subject.empty());
    EXPECT_TRUE(server.wait_for(subject.substr(0, subject.find('\n')))) << subject << "\n" << server.output();
    EXPECT_TRUE(server.wait_for("hello from the card")) << server.output();
}

} // namespace
} // namespace vesk::tls_test
