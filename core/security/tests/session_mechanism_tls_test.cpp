// The TLS session mechanism the registry makes, over the libssl engine with
// soft EIDs the test CA issued: what it says before any token, the context
// two of them establish and the records they exchange, and the errors of
// the handler's creation and of a refused peer reaching the caller.
#include "core/security/mechanism_registry.h"
#include "core/security/tls/tests/tls_test_util.h"

namespace vesk::tls_test {
namespace {

using SessionMechanismTlsTest = TlsTest;

Ref<ISecSessionMechanism> tls_mechanism() {
    register_builtin_mechanisms();
    Buffer oid;
    EXPECT_EQ(oid.assign(oidTLSAuth.data, oidTLSAuth.size), 0u);
    ISecMechanism* made = nullptr;
    EXPECT_EQ(VeskMechanismFromId(oid, &made), 0u) << error_text();
    Ref<ISecMechanism> any;
    any.attach(made);
    return any ? any.query<ISecSessionMechanism>() : Ref<ISecSessionMechanism>{};
}

std::uint32_t state_of(ISecSessionMechanism* m) {
    std::uint32_t state = 99;
    EXPECT_EQ(m->get_state(state), 0u);
    return state;
}

// Tokens back and forth until both are done, the client first with no
// input; what the server sends after its last step reaches the client as a
// record without data.
void establish(ISecSessionMechanism* client, ISecCredentials* client_creds, ISecSessionMechanism* server,
               ISecCredentials* server_creds) {
    Buffer to_server, to_client, none;
    ASSERT_EQ(client->init_context(client_creds, Buffer{}, to_server), 0u) << error_text();
    for (int round = 0; round < 10; ++round) {
        if (state_of(client) == kTlsEstablished && state_of(server) == kTlsEstablished) return;
        ASSERT_EQ(server->accept_context(server_creds, to_server, to_client), 0u) << error_text();
        to_server.clear();
        if (state_of(client) != kTlsEstablished) {
            ASSERT_EQ(client->init_context(client_creds, to_client, to_server), 0u) << error_text();
        } else if (!to_client.empty()) {
            ASSERT_EQ(client->unwrap(to_client, none), 0u) << error_text();
        }
        to_client.clear();
    }
    FAIL() << "no context after 10 rounds";
}

TEST_F(SessionMechanismTlsTest, BeforeAnyTokenItIsNamedDoneAndProtectsNothing) {
    Ref<ISecSessionMechanism> m = tls_mechanism();
    ASSERT_TRUE(m);
    LibString name;
    ASSERT_EQ(m->get_name(name.put()), 0u);
    EXPECT_STREQ(name.c_str(), "TLS-Mutual-Authentication-Mechanism");
    Buffer id;
    ASSERT_EQ(m->get_id(id), 0u);
    EXPECT_EQ(std::vector<std::uint8_t>(id.begin(), id.end()),
              (std::vector<std::uint8_t>{0x2A, 0x85, 0x70, 0x36, 0x07, 0x07}));
    // No handler yet: reported as done.
    EXPECT_EQ(state_of(m.get()), kTlsEstablished);
    Buffer out;
    EXPECT_EQ(m->wrap(bytes("data"), out), E_STATE_ERROR);
    EXPECT_EQ(error_text(), "Wrap can not be called until authentication phase is complete");
    EXPECT_EQ(m->unwrap(bytes("data"), out), E_STATE_ERROR);
    EXPECT_EQ(error_text(), "Unwrap can not be called until authentication phase is complete");
    EXPECT_TRUE(out.empty());
}

// A creation error is the caller's and leaves no handler: the next call
// with credentials starts afresh.
TEST_F(SessionMechanismTlsTest, ACreationErrorIsReturnedAndLeavesNoHandler) {
    Ref<ISecCredentials> alice = soft_eid("alice");
    ASSERT_TRUE(alice);
    struct Case {
        bool server;
        const char* text;
    } cases[] = {{false, "Missing client credential"}, {true, "Missing server credential"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Ref<ISecSessionMechanism> m = tls_mechanism();
        ASSERT_TRUE(m);
        Buffer out;
        const std::uint32_t rc =
            c.server ? m->accept_context(nullptr, Buffer{}, out) : m->init_context(nullptr, Buffer{}, out);
        EXPECT_EQ(rc, E_MECHANISM_ERROR);
        EXPECT_NE(error_text().find(c.text), std::string::npos) << error_text();
        EXPECT_EQ(m->wrap(bytes("data"), out), E_STATE_ERROR);
        EXPECT_EQ(error_text(), "Wrap can not be called until authentication phase is complete");
    }
    Ref<ISecSessionMechanism> m = tls_mechanism();
    Buffer out;
    ASSERT_EQ(m->init_context(nullptr, Buffer{}, out), E_MECHANISM_ERROR);
    ASSERT_EQ(m->init_context(alice.get(), Buffer{}, out), 0u) << error_text();
    EXPECT_FALSE(out.empty()); // the ClientHello
    EXPECT_EQ(state_of(m.get()), kTlsClientHandshaking);
}

TEST_F(SessionMechanismTlsTest, TwoMechanismsEstablishAContextAndProtectBothWays) {
    Ref<ISecCredentials> alice = soft_eid("alice"), bob = soft_eid("bob");
    ASSERT_TRUE(alice && bob);
    Ref<ISecSessionMechanism> client = tls_mechanism(), server = tls_mechanism();
    ASSERT_TRUE(client && server);
    establish(client.get(), alice.get(), server.get(), bob.get());
    ASSERT_EQ(state_of(client.get()), kTlsEstablished);
    ASSERT_EQ(state_of(server.get()), kTlsEstablished);
    struct Way {
        ISecSessionMechanism* from;
        ISecSessionMechanism* to;
        const char* message;
    } ways[] = {{client.get(), server.get(), "from the initiator"}, {server.get(), client.get(), "from the acceptor"}};
    for (const Way& w : ways) {
        Buffer record, plain;
        ASSERT_EQ(w.from->wrap(bytes(w.message), record), 0u) << error_text();
        EXPECT_EQ(text(record).find(w.message), std::string::npos); // encrypted
        ASSERT_EQ(w.to->unwrap(record, plain), 0u) << error_text();
        EXPECT_EQ(text(plain), w.message);
    }
    // No integrity tokens of its own: a MIC is neither made nor passed.
    Buffer mic, msg;
    EXPECT_EQ(client->get_mic(bytes("m"), mic), E_NOT_IMPLEMENTED);
    EXPECT_EQ(server->verify_mic(bytes("forged"), msg), E_NOT_IMPLEMENTED);
}

// The handshake step's error reaches the caller: a server whose
// certificate leads to no trusted CA is refused by the initiator.
TEST_F(SessionMechanismTlsTest, ARefusedPeerFailsTheInitiatorsStep) {
    Ref<ISecCredentials> alice = soft_eid("alice");
    make_pair(root() / "mallory", "auth", "keyUsage=digitalSignature,keyEncipherment", "12345", true, "mallory");
    Ref<ICardCard> c = card("mallory");
    ASSERT_TRUE(alice && c);
    ASSERT_EQ(c->verify_pin("12345", kPinAuth), 0u);
    Ref<ISecCredentials> mallory;
    ASSERT_EQ(c->identify(mallory.put()), 0u);
    Ref<ISecSessionMechanism> client = tls_mechanism(), server = tls_mechanism();
    Buffer to_server, to_client;
    ASSERT_EQ(client->init_context(alice.get(), Buffer{}, to_server), 0u) << error_text();
    ASSERT_EQ(server->accept_context(mallory.get(), to_server, to_client), 0u) << error_text();
    to_server.clear();
    EXPECT_EQ(client->init_context(alice.get(), to_client, to_server), E_SSL_HANDSHAKE_ERROR);
    EXPECT_NE(state_of(client.get()), kTlsEstablished);
    Buffer record;
    EXPECT_EQ(client->wrap(bytes("data"), record), E_STATE_ERROR);
}

} // namespace
} // namespace vesk::tls_test
