// The libssl engine against openssl s_server: the ClientHello's extensions
// the session's callbacks name, in their order, with the values they give (a
// value longer than the engine's first offer included), and none for a type
// without a value; client sessions resumed from the engine's cache.
#include <functional>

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


// Steps the client's handshake over the connection until it is done; the
// last error of a failed step, else 0.
std::uint32_t handshake_over(RawClient& client, TokenSocket& socket) {
    for (int round = 0; round < 20; ++round) {
        const std::uint32_t rc = client.handshake();
        if (!client.out.empty()) socket.send(take(client.out));
        if (rc != kSslWouldBlock) return rc;
        Buffer in = socket.receive();
        if (in.empty()) return kSslWouldBlock;
        client.in.append(reinterpret_cast<const char*>(in.data), in.size);
    }
    return kSslWouldBlock;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// s_server asks for a client certificate on every full handshake; a resumed
// session is the one the credential was shown in, so it needs none and the
// session names that credential as the one it used.
TEST_F(OpenSslEngineInteropTest, AClientSessionIsResumedWithItsCredential) {
    Ref<ISecCredentials> alice = soft_eid("alice");
    OpensslPeer server({"s_server", "-accept", "127.0.0.1:0", "-tls1_2", "-Verify", "1", "-cert",
                        (pki_ / "server.pem").string(), "-key", (pki_ / "server.key").string()},
                       scratch_ / "s_server.log");
    const int port = server.server_port();
    ASSERT_GT(port, 0) << server.output();
    struct Case {
        const char* what;
        std::function<void(void*)> before; // on the new session
        bool credential;                   // one to give when asked
        bool resumed;
    } const cases[] = {
        {"first", nullptr, true, false},
        {"second", nullptr, false, true},
        {"reuse off", [](void* s) { EXPECT_EQ(SSL_SetBool(s, kSslOptionSessionCache, 0), 0); }, true, false},
        {"resumed again", nullptr, false, true},
        {"after a flush", [](void*) { EXPECT_EQ(SSL_FlushClientCache(), 0); }, true, false},
        {"after the flush", nullptr, false, true},
        {"dropped", [](void* s) { EXPECT_EQ(SSL_DropSession(s, nullptr, 0), 0); }, true, false},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::size_t reused = count_of(server.output(), "Reused session-id");
        TokenSocket socket;
        ASSERT_TRUE(socket.connect_to(port));
        RawClient client;
        client.credential = alice;
        client.credential_answer = k.credential ? 0 : -1;
        ASSERT_NO_FATAL_FAILURE(client.create());
        if (k.before) k.before(client.session);
        ASSERT_EQ(handshake_over(client, socket), 0u) << server.output();
        EXPECT_EQ(client.done, 1);
        IBase* used = nullptr;
        std::uint64_t length = 8;
        ASSERT_EQ(SSL_GetInfo(client.session, kSslInfoCredential, &used, &length), 0);
        Ref<IBase> hold;
        hold.attach(used);
        EXPECT_EQ(used, static_cast<IBase*>(alice.get()));
        // s_server has written its view of the session once the data arrives.
        const std::string line = "line " + std::to_string(++n) + "\n";
        ASSERT_EQ(SSL_Send(client.session, line.data(), static_cast<std::uint32_t>(line.size()), 0),
                  static_cast<int>(line.size()));
        socket.send(take(client.out));
        ASSERT_TRUE(server.wait_for(line)) << server.output();
        EXPECT_EQ(count_of(server.output(), "Reused session-id"), reused + (k.resumed ? 1 : 0));
        ASSERT_EQ(SSL_Alert(client.session, 1, 0), 0);
        socket.send(take(client.out));
    }
}

} // namespace
} // namespace vesk::tls_test
