// The handlers against openssl's own TLS peers on 127.0.0.1: a client
// handler, its tokens carried over TCP, with openssl s_server -Verify 1
// (which must see the soft EID's certificate), a server handler with
// openssl s_client presenting a certificate; TLS 1.2 and 1.3, application
// data both ways through wrap and unwrap. The peers' certificates are judged
// by the library's path validation under the test CA.
#include "core/security/tls/tests/openssl_peer.h"
#include "core/security/tls/tests/tls_test_util.h"
#include "testing/loopback.h"

namespace vesk::tls_test {
namespace {

struct Version {
    const char* flag;
    std::uint32_t number; // on the wire
};

std::uint32_t negotiated_version(TLS_Handler& h) {
    std::uint32_t v = 0;
    std::uint64_t length = sizeof v;
    EXPECT_EQ(SSL_GetInfo(h.session(), kSslInfoProtocolVersion, &v, &length), 0);
    return v;
}

class TlsHandlerInteropTest : public TlsTest, public ::testing::WithParamInterface<Version> {};

TEST_P(TlsHandlerInteropTest, ClientHandlerIsSeenBySServerAndExchangesData) {
    Ref<ISecCredentials> alice = soft_eid("alice");
    ASSERT_TRUE(alice);
    OpensslPeer server({"s_server", "-accept", "127.0.0.1:0", GetParam().flag, "-Verify", "1", "-verify_return_error",
                        "-cert", (pki_ / "server.pem").string(), "-key", (pki_ / "server.key").string(), "-CAfile",
                        (pki_ / "ca.pem").string()},
                       scratch_ / "s_server.log");
    ASSERT_TRUE(server.connect_to_server()) << server.output();
    std::unique_ptr<TLS_Handler> client;
    ASSERT_EQ(TLS_Handler::create(true, false, alice.get(), client), 0u) << error_text();
    ASSERT_TRUE(server.handshake(*client, true)) << error_text() << "\n" << server.output();
    // s_server prints the client's certificate once the handshake is done.
    ASSERT_TRUE(server.wait_for("subject=CN = alice")) << server.output();
    EXPECT_EQ(negotiated_version(*client), GetParam().number);

    Buffer record;
    ASSERT_EQ(client->wrap(bytes("ping from the handler\n"), record), 0u) << error_text();
    server.send(record);
    EXPECT_TRUE(server.wait_for("ping from the handler")) << server.output();
    server.type("pong from s_server\n");
    EXPECT_NE(server.read_plain(*client, "pong from s_server").find("pong from s_server"), std::string::npos);
}

TEST_P(TlsHandlerInteropTest, ServerHandlerVerifiesSClientAndExchangesData) {
    Ref<ISecCredentials> bob = soft_eid("bob");
    ASSERT_TRUE(bob);
    int port = 0;
    const int listener = testing::listen_on_loopback(&port);
    ASSERT_GE(listener, 0);
    OpensslPeer peer({"s_client", "-connect", "127.0.0.1:" + std::to_string(port), GetParam().flag, "-cert",
                      (pki_ / "client.pem").string(), "-key", (pki_ / "client.key").string(), "-CAfile",
                      (pki_ / "ca.pem").string(), "-verify_return_error"},
                     scratch_ / "s_client.log");
    const bool accepted = peer.accept_client(listener);
    ::close(listener);
    ASSERT_TRUE(accepted) << peer.output();
    std::unique_ptr<TLS_Handler> server;
    ASSERT_EQ(TLS_Handler::create(true, true, bob.get(), server), 0u) << error_text();
    ASSERT_TRUE(peer.handshake(*server, false)) << error_text() << "\n" << peer.output();
    // s_client checked bob's certificate against the test CA.
    EXPECT_TRUE(peer.wait_for("Verify return code: 0 (ok)")) << peer.output();
    EXPECT_TRUE(peer.wait_for("subject=CN = bob")) << peer.output();
    EXPECT_EQ(negotiated_version(*server), GetParam().number);
    // The server handler's engine saw and verified s_client's certificate.
    Ref<ICertCertificate> seen;
    ASSERT_EQ(SSL_PeerCertificate(server->session(), seen.put()), 0);
    Buffer seen_der;
    ASSERT_EQ(seen->encode(seen_der), 0u);
    run_ok("openssl x509 -in " + q(pki_ / "client.pem") + " -outform DER -out " + q(scratch_ / "client.der"));
    EXPECT_EQ(std::vector<std::uint8_t>(seen_der.begin(), seen_der.end()), testing::read_file(scratch_ / "client.der"));

    peer.type("hello from s_client\n");
    EXPECT_NE(peer.read_plain(*server, "hello from s_client").find("hello from s_client"), std::string::npos);
    Buffer record;
    ASSERT_EQ(server->wrap(bytes("answer from the handler\n"), record), 0u) << error_text();
    peer.send(record);
    EXPECT_TRUE(peer.wait_for("answer from the handler")) << peer.output();
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsHandlerInteropTest,
                         ::testing::Values(Version{"-tls1_2", 0x0303}, Version{"-tls1_3", 0x0304}),
                         [](const auto& info) { return std::string(info.param.flag + 1); });

} // namespace
} // namespace vesk::tls_test
