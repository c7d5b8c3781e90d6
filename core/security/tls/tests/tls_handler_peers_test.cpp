// Two handlers over the libssl engine against each other, with soft EIDs
// whose certificates the test CA issued: the mutual and the server-only
// mode, data both ways, the credential and peer each session reports, a
// peer outside the trusted CA refused, and records that do not decrypt.
#include "core/security/tls/tests/tls_test_util.h"

namespace vesk::tls_test {
namespace {

using TlsHandlerPeersTest = TlsTest;

Buffer der_of(ICertCertificate* c) {
    Buffer b;
    // EXPECT and not ASSERT, because ASSERT can only return from a void function. c itself must
    // not be null, so tests check their Ref before they come here.
    EXPECT_EQ(c->encode(b), 0u);
    return b;
}

// The credential's own authentication certificate, against which the tests compare what the other
// side saw in the handshake.
Ref<ICertCertificate> auth_certificate(ISecCredentials* creds) {
    Ref<IBase> o;
    EXPECT_EQ(creds->lookup("auth", kCredCertificate, o.put()), 0u);
    return o.query<ICertCertificate>();
}

Ref<ICertCertificate> peer_of(TLS_Handler& h) {
    Ref<ICertCertificate> c;
    // An empty Ref stands for a peer without a certificate; the server-only test relies on that
    // for its anonymous client.
    if (SSL_PeerCertificate(h.session(), c.put()) != 0) return {};
    return c;
}

// The credential a session presented (SSL_GetInfo item 9).
Ref<IBase> presented(TLS_Handler& h) {
    IBase* b = nullptr;
    // The item is a pointer, so the length is the 8 bytes of b on a 64-bit platform.
    std::uint64_t length = 8;
    Ref<IBase> out;
    // attach takes over the reference that came with b; taking another one here would leak the
    // credential.
    if (SSL_GetInfo(h.session(), kSslInfoCredential, &b, &length) == 0) out.attach(b);
    return out;
}

// Needs an established pair. An ASSERT in here leaves only this function, and the calling test
// goes on.
void exchange(TLS_Handler& from, TLS_Handler& to, const std::string& message) {
    Buffer record, plain;
    ASSERT_EQ(from.wrap(bytes(message), record), 0u) << error_text();
    // The message should be long enough that its bytes cannot turn up in the ciphertext by chance.
    EXPECT_EQ(text(record).find(message), std::string::npos); // encrypted
    ASSERT_EQ(to.unwrap(record, plain), 0u) << error_text();
    EXPECT_EQ(text(plain), message);
}

TEST_F(TlsHandlerPeersTest, MutualModeAuthenticatesBothSides) {
    Ref<ISecCredentials> alice = soft_eid("alice"), bob = soft_eid("bob");
    ASSERT_TRUE(alice && bob);
    std::unique_ptr<TLS_Handler> client, server;
    ASSERT_EQ(TLS_Handler::create(true, false, alice.get(), client), 0u) << error_text();
    ASSERT_EQ(TLS_Handler::create(true, true, bob.get(), server), 0u) << error_text();
    run_handshake(*client, *server);
    ASSERT_EQ(client->get_state(), kTlsEstablished);
    ASSERT_EQ(server->get_state(), kTlsEstablished);

    Ref<ICertCertificate> seen_by_client = peer_of(*client), seen_by_server = peer_of(*server);
    ASSERT_TRUE(seen_by_client && seen_by_server);
    // Encodings are compared because the certificate from the session and the one from the
    // credential may be different objects. Each side must have seen the other's certificate: the
    // client bob's, the server alice's.
    EXPECT_EQ(der_of(seen_by_client.get()), der_of(auth_certificate(bob.get()).get()));
    EXPECT_EQ(der_of(seen_by_server.get()), der_of(auth_certificate(alice.get()).get()));
    // Here it is identity that counts: the session must hand back the very object given to create.
    // The cast makes both pointers of the same base type.
    EXPECT_EQ(presented(*client).get(), static_cast<IBase*>(alice.get()));
    EXPECT_EQ(presented(*server).get(), static_cast<IBase*>(bob.get()));

    exchange(*client, *server, "from alice to bob");
    exchange(*server, *client, "from bob to alice");
    // Several records in one token come out together.
    Buffer one, two, both, plain;
    // Both records are made before either is read. TLS numbers its records implicitly, so they
    // have to be joined in the order they were wrapped; swapped, they would not decrypt.
    ASSERT_EQ(client->wrap(bytes("first "), one), 0u);
    ASSERT_EQ(client->wrap(bytes("second"), two), 0u);
    // The length comes from the two records, as ciphertext may contain zero bytes.
    ASSERT_EQ(both.assign((text(one) + text(two)).data(), one.size + two.size), 0u);
    ASSERT_EQ(server->unwrap(both, plain), 0u) << error_text();
    EXPECT_EQ(text(plain), "first second");
}

TEST_F(TlsHandlerPeersTest, ServerOnlyModeLeavesTheClientAnonymous) {
    Ref<ISecCredentials> bob = soft_eid("bob");
    ASSERT_TRUE(bob);
    std::unique_ptr<TLS_Handler> client, server;
    // The first argument turns mutual authentication off, and only then does the client do without
    // a credential.
    ASSERT_EQ(TLS_Handler::create(false, false, nullptr, client), 0u) << error_text();
    ASSERT_EQ(TLS_Handler::create(false, true, bob.get(), server), 0u) << error_text();
    run_handshake(*client, *server);
    ASSERT_EQ(server->get_state(), kTlsEstablished);
    // Only the client's side is authenticated: it sees the server's certificate, while the server
    // sees none and the client reports no credential of its own.
    EXPECT_TRUE(peer_of(*client));
    EXPECT_FALSE(peer_of(*server));
    EXPECT_FALSE(presented(*client));
    exchange(*client, *server, "anonymous hello");
    exchange(*server, *client, "server answer");
}

// A mutual server refuses a client that shows no certificate.
TEST_F(TlsHandlerPeersTest, AMutualServerRefusesAnAnonymousClient) {
    Ref<ISecCredentials> bob = soft_eid("bob");
    ASSERT_TRUE(bob);
    std::unique_ptr<TLS_Handler> client, server;
    ASSERT_EQ(TLS_Handler::create(false, false, nullptr, client), 0u);
    ASSERT_EQ(TLS_Handler::create(true, true, bob.get(), server), 0u);
    Buffer to_server, to_client;
    // The tokens are passed by hand because the refusal has to be seen at one particular step. An
    // empty input makes the client produce its first token.
    ASSERT_EQ(client->input_init(Buffer{}, to_server), 0u);
    ASSERT_EQ(server->input_accept(to_server, to_client), 0u);
    // Cleared so that the server's next input holds nothing of the first token.
    to_server.clear();
    (void)client->input_init(to_client, to_server);
    // The refusal is expected at the server. The client's result above is ignored, since under TLS
    // 1.3 a client can finish before the server has judged its certificate.
    EXPECT_EQ(server->input_accept(to_server, to_client), E_SSL_HANDSHAKE_ERROR);
    EXPECT_NE(server->get_state(), kTlsEstablished);
}

TEST_F(TlsHandlerPeersTest, AServerOutsideTheTrustedCaIsRefused) {
    Ref<ISecCredentials> alice = soft_eid("alice");
    // mallory's certificate is self-signed: no path leads to a trusted CA.
    make_pair(root() / "mallory", "auth", "keyUsage=digitalSignature,keyEncipherment", "12345", true, "mallory");
    Ref<ICardCard> c = card("mallory");
    ASSERT_TRUE(c);
    // The PIN is the one make_pair was given for this card.
    ASSERT_EQ(c->verify_pin("12345", kPinAuth), 0u);
    Ref<ISecCredentials> mallory;
    ASSERT_EQ(c->identify(mallory.put()), 0u);
    std::unique_ptr<TLS_Handler> client, server;
    ASSERT_EQ(TLS_Handler::create(true, false, alice.get(), client), 0u);
    ASSERT_EQ(TLS_Handler::create(true, true, mallory.get(), server), 0u);
    Buffer to_server, to_client;
    ASSERT_EQ(client->input_init(Buffer{}, to_server), 0u);
    ASSERT_EQ(server->input_accept(to_server, to_client), 0u);
    to_server.clear();
    // The server's certificate arrives with this token, so this is the step in which the client
    // judges it.
    EXPECT_EQ(client->input_init(to_client, to_server), E_SSL_HANDSHAKE_ERROR);
    // The returned code only says that the handshake failed. The reason is the engine's code in
    // the error text, written as a signed decimal, hence the cast to int.
    EXPECT_NE(error_text().find(std::to_string(static_cast<int>(kSslEnginePeerUntrusted))), std::string::npos)
        << error_text();
    // The refusal goes to the server as an alert and ends its handshake.
    EXPECT_FALSE(to_server.empty());
    EXPECT_EQ(server->input_accept(to_server, to_client), E_SSL_HANDSHAKE_ERROR);
}

TEST_F(TlsHandlerPeersTest, ARecordThatDoesNotDecryptIsADecryptionError) {
    Ref<ISecCredentials> bob = soft_eid("bob");
    std::unique_ptr<TLS_Handler> client, server;
    ASSERT_EQ(TLS_Handler::create(false, false, nullptr, client), 0u);
    ASSERT_EQ(TLS_Handler::create(false, true, bob.get(), server), 0u);
    run_handshake(*client, *server);
    Buffer record, plain;
    ASSERT_EQ(client->wrap(bytes("tampered"), record), 0u);
    // Flips the lowest bit of the last byte, for example 0x5A to 0x5B. The header with the
    // record's length stays intact, so the record is still read as complete and fails only in its
    // integrity check.
    record.data[record.size - 1] ^= 1;
    EXPECT_EQ(server->unwrap(record, plain), E_DECRYPT_ERROR);
    // A refused record must not leave partly decrypted data in the output.
    EXPECT_TRUE(plain.empty());
}

} // namespace
} // namespace vesk::tls_test
