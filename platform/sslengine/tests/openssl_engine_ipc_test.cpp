// The libssl engine's ClientHello against openssl s_server -trace: the
// extensions the session's callbacks name, in their order, with the values
// they give (a value longer than the engine's first offer included), and
// none for a type without a value.
#include "core/security/tls/tests/openssl_peer.h"
#include "platform/sslengine/tests/raw_client.h"

namespace vesk::tls_test {
namespace {

using OpenSslEngineInteropTest = TlsTest;

TEST_F(OpenSslEngineInteropTest, TheClientHelloCarriesTheExtensionsTheCallbacksName) {
    OpensslPeer server({"s_server", "-accept", "127.0.0.1:0", "-trace", "-cert", (pki_ / "server.pem").string(),
                        "-key", (pki_ / "server.key").string()},
                       scratch_ / "s_server.log");
    ASSERT_TRUE(server.connect_to_server()) << server.output();
    RawClient client;
    client.extensions = {2004, 2005, 2006, 2001};
    const std::uint32_t zero = 0, one = 1;
    client.values[2004] = std::string(reinterpret_cast<const char*>(&zero), 4);
    client.values[2005] = std::string(reinterpret_cast<const char*>(&one), 4);
    client.values[2006] = std::string(300, '7'); // longer than the engine's first offer
    // 2001 has no value: left out.
    ASSERT_NO_FATAL_FAILURE(client.create());
    EXPECT_EQ(client.handshake(), kSslWouldBlock);
    server.send(take(client.out));
    EXPECT_TRUE(server.wait_for("(2006), length=300")) << server.output();
    const std::string log = server.output();
    EXPECT_NE(log.find("(2004), length=4"), std::string::npos);
    EXPECT_NE(log.find("(2005), length=4"), std::string::npos);
    EXPECT_EQ(log.find("(2001)"), std::string::npos);
    EXPECT_LT(log.find("(2004)"), log.find("(2005)"));
    EXPECT_LT(log.find("(2005)"), log.find("(2006)"));
}

} // namespace
} // namespace vesk::tls_test
