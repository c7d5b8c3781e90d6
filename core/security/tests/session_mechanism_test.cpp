// The two session mechanisms the registry makes: the mode each passes to
// the token protocol shows in what the acceptor needs and what the
// initiator learns of its peer.
#include "core/security/tests/peers_fixture.h"

namespace vesk::token_test {
namespace {

std::string error() { return VeskGetErrorDesc(); }

class SessionMechanismTest : public PeersTest {
protected:
    Ref<ISComAny> pinned(const Bytes& trusted) {
        Ref<PinnedVerifier> v;
        v.attach(new PinnedVerifier(trusted));
        return object_value<ICertVerifier>(v.get());
    }
};

// The mutual mechanism's acceptor signs its answer, so it cannot answer
// without credentials; the client mechanism's can, and its initiator then
// has no authenticated peer.
TEST_F(SessionMechanismTest, OnlyTheMutualMechanismAuthenticatesTheAcceptor) {
    struct Case {
        std::uint32_t mode;
        bool answers_without_credentials;
        std::uint32_t client_peer;
    } cases[] = {{auth::kModeMutual, false, 0}, {auth::kModeClient, true, E_DATA_ERROR}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Ref<ISecSessionMechanism> client = make_mech(c.mode), server = make_mech(c.mode);
        ASSERT_TRUE(client && server);
        ASSERT_EQ(client->set_info("verify", pinned(bob_.cert).get()), 0u) << error();
        ASSERT_EQ(server->set_info("verify", pinned(alice_.cert).get()), 0u) << error();
        Buffer hello, answer, verify, none;
        ASSERT_EQ(client->init_context(alice_.creds.get(), Buffer{}, hello), 0u) << error();
        const std::uint32_t rc = server->accept_context(nullptr, hello, answer);
        EXPECT_EQ(rc == 0, c.answers_without_credentials) << rc << " " << error();
        if (rc != 0) {
            // An acceptor with credentials answers the same hello.
            server = make_mech(c.mode);
            ASSERT_EQ(server->set_info("verify", pinned(alice_.cert).get()), 0u) << error();
            ASSERT_EQ(server->accept_context(bob_.creds.get(), hello, answer), 0u) << error();
        }
        ASSERT_EQ(client->init_context(alice_.creds.get(), answer, verify), 0u) << error();
        ASSERT_EQ(server->accept_context(nullptr, verify, none), 0u) << error();
        Ref<ISecCredentials> peer;
        EXPECT_EQ(client->get_peer(peer.put()), c.client_peer);
        EXPECT_EQ(server->get_peer(peer.put()), 0u) << error();
    }
}

// A mechanism of one mode does not complete a context with the other's.
TEST_F(SessionMechanismTest, MechanismsOfDifferentModesDoNotAgree) {
    Ref<ISecSessionMechanism> client = make_mech(auth::kModeMutual), server = make_mech(auth::kModeClient);
    ASSERT_EQ(client->set_info("verify", pinned(bob_.cert).get()), 0u);
    ASSERT_EQ(server->set_info("verify", pinned(alice_.cert).get()), 0u);
    Buffer hello, answer, verify, none;
    ASSERT_EQ(client->init_context(alice_.creds.get(), Buffer{}, hello), 0u) << error();
    std::uint32_t rc = server->accept_context(bob_.creds.get(), hello, answer);
    if (rc == 0) rc = client->init_context(alice_.creds.get(), answer, verify);
    if (rc == 0) rc = server->accept_context(bob_.creds.get(), verify, none);
    EXPECT_NE(rc, 0u);
}

} // namespace
} // namespace vesk::token_test
