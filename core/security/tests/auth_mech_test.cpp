// The mechanism base over the token protocol, driven as the GSS-API library
// drives it: init_context and accept_context until both report done, then
// message protection, the named values and the verifier setting.
#include "core/security/tests/peers_fixture.h"
#include "testing/der_bytes.h"

namespace vesk::token_test {
namespace {

using testing::der_bytes::buf;
// Assertions stream this text so that a failure shows the library's own message. Some tests also
// search it for a phrase, because two refusals can share one code.
std::string error() { return VeskGetErrorDesc(); }
// Starts from 99, which no test expects, so a get_state that returned 0 without writing the state
// would still fail the comparison that follows.
std::uint32_t state_of(ISecSessionMechanism* m) {
    std::uint32_t s = 99;
    EXPECT_EQ(m->get_state(s), 0u);
    return s;
}

class AuthMechTest : public PeersTest {
protected:
    // set_info takes a value object, not a bare interface, so the verifier is boxed as
    // ICertVerifier. The interface it is boxed under matters: a certificate boxed the same way is
    // refused for "verify".
    Ref<ISComAny> pinned(const Bytes& trusted) {
        Ref<PinnedVerifier> v;
        v.attach(new PinnedVerifier(trusted));
        return object_value<ICertVerifier>(v.get());
    }
    // Client alice, server bob (without credentials in client mode), each
    // trusting the other's certificate.
    void establish(ISecSessionMechanism* client, ISecSessionMechanism* server, std::uint32_t mode) {
        // Both verifiers are in place before either side takes its first step, because each side
        // judges the other's certificate while it reads the token that carries it.
        ASSERT_EQ(client->set_info("verify", pinned(bob_.cert).get()), 0u) << error();
        ASSERT_EQ(server->set_info("verify", pinned(alice_.cert).get()), 0u) << error();
        ISecCredentials* server_creds = mode == auth::kModeMutual ? bob_.creds.get() : nullptr;
        Buffer hello, server_hello, verify, none;
        // The client speaks first, so its first call has an empty input. State 0 afterwards means
        // that another token is awaited.
        ASSERT_EQ(client->init_context(alice_.creds.get(), Buffer{}, hello), 0u) << error();
        EXPECT_EQ(state_of(client), 0u);
        ASSERT_EQ(server->accept_context(server_creds, hello, server_hello), 0u) << error();
        EXPECT_EQ(state_of(server), 0u);
        // The client reports done as soon as it has produced its last token, before the server has
        // read it. The server is done one call later.
        ASSERT_EQ(client->init_context(alice_.creds.get(), server_hello, verify), 0u) << error();
        EXPECT_EQ(state_of(client), 2u);
        ASSERT_EQ(server->accept_context(server_creds, verify, none), 0u) << error();
        EXPECT_EQ(state_of(server), 2u);
        // The handshake has three tokens, so the call that consumes the last one leaves nothing to
        // send back.
        EXPECT_EQ(none.size, 0u);
    }
};

// State 2 alone does not prove that a context exists: an object that never took a step reports it
// too. What tells them apart is that protection and get_peer fail with E_INTERNAL here, each with
// its own text.
TEST_F(AuthMechTest, AFreshObjectIsDoneAndHasNoContextToProtectWith) {
    Ref<ISecSessionMechanism> m = make_mech(auth::kModeMutual);
    EXPECT_EQ(state_of(m.get()), 2u);
    Buffer out;
    EXPECT_EQ(m->wrap(buf({1}), out), E_INTERNAL);
    EXPECT_NE(error().find("No auth handler present"), std::string::npos) << error();
    Ref<ISecCredentials> peer;
    EXPECT_EQ(m->get_peer(peer.put()), E_INTERNAL);
    EXPECT_NE(error().find("No handler"), std::string::npos) << error();
}

// Both modes end with the same key on both sides, protect messages in both
// directions, and count tokens per direction.
TEST_F(AuthMechTest, BothModesAgreeOnTheKeyAndProtectInBothDirections) {
    for (std::uint32_t mode : {auth::kModeMutual, auth::kModeClient}) {
        SCOPED_TRACE(mode);
        Ref<ISecSessionMechanism> client = make_mech(mode), server = make_mech(mode);
        establish(client.get(), server.get(), mode);
        // The value names are spelled here in mixed, lower and upper case on purpose: the lookup
        // must not depend on case.
        const Bytes key = info_bytes(client.get(), "SessionKey");
        EXPECT_EQ(key.size(), 24u);
        EXPECT_EQ(info_bytes(server.get(), "sessionkey"), key);

        Buffer one, two, out;
        ASSERT_EQ(client->wrap(buf({'a'}), one), 0u) << error();
        ASSERT_EQ(client->wrap(buf({'b', 'c'}), two), 0u) << error();
        // Tokens are opened in the order they were made, since each MAC covers its sequence
        // number.
        ASSERT_EQ(server->unwrap(one, out), 0u) << error();
        EXPECT_EQ(Bytes(out.begin(), out.end()), (Bytes{'a'}));
        ASSERT_EQ(server->unwrap(two, out), 0u) << error();
        EXPECT_EQ(Bytes(out.begin(), out.end()), (Bytes{'b', 'c'}));
        // The value is two 32-bit counters, low byte first: tokens sent, then tokens received.
        // After two wraps the client shows 2 and 0, and the server, having opened both, shows 0
        // and 2.
        EXPECT_EQ(info_bytes(client.get(), "sequencenumbers"), (Bytes{2, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(info_bytes(server.get(), "SEQUENCENUMBERS"), (Bytes{0, 0, 0, 0, 2, 0, 0, 0}));

        Buffer mic;
        // Each direction counts for itself, so the server's first token has number 1 although it
        // has already received two.
        ASSERT_EQ(server->get_mic(buf({'m'}), mic), 0u) << error();
        ASSERT_EQ(client->verify_mic(mic, out), 0u) << error();
        EXPECT_EQ(Bytes(out.begin(), out.end()), (Bytes{'m'}));
        // The client's receiving count is 1 after the first check, so it now expects number 2 and
        // the same MIC no longer matches. The refusal leaves the count at 1.
        EXPECT_EQ(client->verify_mic(mic, out), E_AUTHENTICATION); // replayed
        EXPECT_EQ(info_bytes(client.get(), "sequencenumbers"), (Bytes{2, 0, 0, 0, 1, 0, 0, 0}));

        Ref<ISecCredentials> peer;
        EXPECT_EQ(server->get_peer(peer.put()), 0u) << error();
        // In client mode the server never sends a certificate, so the client has no peer to name,
        // while the server knows the client from its hello in both modes.
        EXPECT_EQ(client->get_peer(peer.put()), mode == auth::kModeMutual ? 0u : E_DATA_ERROR);
    }
}

TEST_F(AuthMechTest, CallsAfterTheEndAreBadStateAndChangeNothing) {
    Ref<ISecSessionMechanism> client = make_mech(auth::kModeMutual), server = make_mech(auth::kModeMutual);
    establish(client.get(), server.get(), auth::kModeMutual);
    const Bytes key = info_bytes(client.get(), "sessionkey");
    // These bytes are not a token, yet the result is the state error and not a decoding error. The
    // state, the key and the output buffer must all stay as they were.
    Buffer in = buf({1, 2}), out;
    EXPECT_EQ(client->init_context(alice_.creds.get(), in, out), E_STATE_ERROR);
    EXPECT_NE(error().find("Bad state (state is DONE)"), std::string::npos) << error();
    EXPECT_EQ(server->accept_context(bob_.creds.get(), in, out), E_STATE_ERROR);
    EXPECT_NE(error().find("Bad state"), std::string::npos) << error();
    EXPECT_EQ(state_of(client.get()), 2u);
    EXPECT_EQ(info_bytes(client.get(), "sessionkey"), key);
    EXPECT_EQ(out.size, 0u);
}

// After the first step a handler exists but the handshake is unfinished, so the code is
// E_STATE_ERROR, unlike the E_INTERNAL of an object without a handler.
TEST_F(AuthMechTest, ProtectionBeforeTheEndIsBadState) {
    Ref<ISecSessionMechanism> client = make_mech(auth::kModeMutual);
    ASSERT_EQ(client->set_info("verify", pinned(bob_.cert).get()), 0u);
    Buffer hello, out;
    ASSERT_EQ(client->init_context(alice_.creds.get(), Buffer{}, hello), 0u) << error();
    EXPECT_EQ(client->get_mic(buf({1}), out), E_STATE_ERROR);
    EXPECT_EQ(client->unwrap(buf({1}), out), E_STATE_ERROR);
}

TEST_F(AuthMechTest, NamedValuesAndSettingsRefuseWhatTheyDoNotKnow) {
    Ref<ISecSessionMechanism> m = make_mech(auth::kModeMutual);
    Ref<ISComAny> v;
    EXPECT_EQ(m->get_info("lifetime", v.put()), E_DATA_ERROR);
    EXPECT_NE(error().find("get_info lifetime not implemented"), std::string::npos) << error();
    // The value is a valid verifier, so only the unknown name can cause the refusal. Reading an
    // unknown name gives E_DATA_ERROR, setting one gives E_NOT_SUPPORTED.
    EXPECT_EQ(m->set_info("lifetime", pinned(bob_.cert).get()), E_NOT_SUPPORTED);
    EXPECT_NE(error().find("set_info lifetime not supported"), std::string::npos) << error();
    Ref<IBase> cert;
    ASSERT_EQ(alice_.creds->lookup("auth", kCredCertificate, cert.put()), 0u);
    Ref<ICertCertificate> c = cert.query<ICertCertificate>();
    EXPECT_EQ(m->set_info("verify", object_value<ICertCertificate>(c.get()).get()), E_DATA_ERROR);
    EXPECT_NE(error().find("Wrong data for \"verify\" option"), std::string::npos) << error();
    EXPECT_EQ(m->set_info("verify", nullptr), E_DATA_ERROR);
}

// A verifier given before the first step reaches the handler made then;
// one given later reaches the existing handler at once.
TEST_F(AuthMechTest, TheVerifierDecidesWhetherThePeerIsTrusted) {
    Ref<ISecSessionMechanism> client = make_mech(auth::kModeMutual), server = make_mech(auth::kModeMutual);
    ASSERT_EQ(server->set_info("verify", pinned(bob_.cert).get()), 0u); // not alice's
    Buffer hello, server_hello;
    ASSERT_EQ(client->init_context(alice_.creds.get(), Buffer{}, hello), 0u) << error();
    // A refused hello does not use up the step: the same bytes are accepted below, once the
    // verifier expects alice's certificate.
    EXPECT_EQ(server->accept_context(bob_.creds.get(), hello, server_hello), 5002u);
    ASSERT_EQ(server->set_info("verify", pinned(alice_.cert).get()), 0u);
    ASSERT_EQ(server->accept_context(bob_.creds.get(), hello, server_hello), 0u) << error();
    // The client took its first step above, so this verifier must reach a handler that already
    // exists. The same server hello is then refused, and accepted after the next change.
    ASSERT_EQ(client->set_info("verify", pinned(alice_.cert).get()), 0u); // not bob's
    Buffer verify;
    EXPECT_EQ(client->init_context(alice_.creds.get(), server_hello, verify), 5002u);
    ASSERT_EQ(client->set_info("verify", pinned(bob_.cert).get()), 0u);
    EXPECT_EQ(client->init_context(alice_.creds.get(), server_hello, verify), 0u) << error();
}

// Without a verifier the library's own verification judges the peer: a
// self-signed certificate nobody configured as trusted is refused.
TEST_F(AuthMechTest, WithoutAVerifierTheLibrarysVerificationRefusesAnUntrustedPeer) {
    Ref<ISecSessionMechanism> client = make_mech(auth::kModeClient), server = make_mech(auth::kModeClient);
    Buffer hello, server_hello;
    ASSERT_EQ(client->init_context(alice_.creds.get(), Buffer{}, hello), 0u) << error();
    const std::uint32_t rc = server->accept_context(nullptr, hello, server_hello);
    // Either code counts as a refusal. What matters is that the server stays in state 0 and hands
    // out no token for a peer it did not accept.
    EXPECT_TRUE(rc == 5001 || rc == 5002) << rc << " " << error();
    EXPECT_EQ(state_of(server.get()), 0u);
    EXPECT_EQ(server_hello.size, 0u);
}

} // namespace
} // namespace vesk::token_test
