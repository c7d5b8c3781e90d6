// The libssl engine through the facade, with a session whose callbacks the
// test writes (the way the TDI connection uses the engine) facing a TLS
// handler: the deferrable client credential, alerts and handshake-done
// through the callbacks, the session-credential record and its update,
// cipher suites by IANA id, options, and the engine's texts.
#include <array>
#include <cstring>
#include <functional>
#include <map>

#include "core/runtime/os/last_error.h"
#include "core/security/tls/alert_names.h"
#include "core/security/tls/tests/tls_test_util.h"
#include "platform/sslengine/tests/raw_client.h"

namespace vesk::tls_test {
namespace {

// A failed call is reported but the test goes on, and the zero-filled vector keeps later
// comparisons within its bounds.
std::vector<std::uint8_t> record_of(void* session) {
    std::vector<std::uint8_t> r(kSslSessionRecordSize);
    EXPECT_EQ(SSL_GetSessionCredentials(session, 0, r.data()), 0) << vyx::GetLastError();
    return r;
}

// Copies the four bytes out because the record is a plain byte array, and reads them in host byte
// order. The caller keeps at + 4 within the record.
std::uint32_t u32_at(const std::vector<std::uint8_t>& r, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, r.data() + at, 4);
    return v;
}

using OpenSslEngineTest = TlsTest;

// The credential that comes later resumes the suspended handshake.
TEST_F(OpenSslEngineTest, ADeferredClientCredentialResumesTheHandshake) {
    Ref<ISecCredentials> alice = soft_eid("alice"), bob = soft_eid("bob");
    RawClient client;
    // The credential is only stored here: credential_answer keeps its default, so the callback
    // answers kSslCredNotReady without handing alice over.
    client.credential = alice;
    ASSERT_NO_FATAL_FAILURE(client.create());
    std::unique_ptr<TLS_Handler> server;
    // The first argument makes the server demand a client certificate, which is what brings the
    // credential callback into play.
    ASSERT_EQ(TLS_Handler::create(true, true, bob.get(), server), 0u) << error_text();

    EXPECT_EQ(client.handshake(), kSslWouldBlock);
    Buffer flight;
    ASSERT_EQ(server->input_accept(take(client.out), flight), 0u) << error_text();
    client.in = text(flight);
    EXPECT_EQ(client.handshake(), kSslCredNotReady);
    // A second step without new input has to report the same wait, neither failing nor going on
    // without a certificate.
    EXPECT_EQ(client.handshake(), kSslCredNotReady); // still waiting
    EXPECT_EQ(client.done, 0);

    // The call itself drives the suspended handshake on: out must hold the client's answer
    // although handshake() was not called again.
    ASSERT_EQ(SSL_SetClientCredentials(client.session, alice.get(), 1), 0) << vyx::GetLastError();
    ASSERT_FALSE(client.out.empty());
    ASSERT_EQ(server->input_accept(take(client.out), flight), 0u) << error_text();
    EXPECT_EQ(server->get_state(), kTlsEstablished);
    client.in = text(flight);
    // In TLS 1.3 the client is finished once its own last flight is out, so done may already be 1
    // here. In TLS 1.2 it still has to read the server's Finished.
    if (client.done == 0) {
        EXPECT_EQ(client.handshake(), 0u);
    }
    EXPECT_EQ(client.done, 1);

    // The item comes back as a pointer carrying one reference, so attach takes it over and hold
    // releases it at the end of the test.
    IBase* used = nullptr;
    std::uint64_t length = 8;
    ASSERT_EQ(SSL_GetInfo(client.session, kSslInfoCredential, &used, &length), 0);
    Ref<IBase> hold;
    hold.attach(used);
    EXPECT_EQ(used, static_cast<IBase*>(alice.get()));
}

TEST_F(OpenSslEngineTest, TheSessionRecordCarriesTheSameKeysOnBothSidesAndTakesUpdates) {
    Ref<ISecCredentials> alice = soft_eid("alice"), bob = soft_eid("bob");
    RawClient client;
    client.credential = alice;
    // With the answer 0 the callback hands alice over during the handshake itself, so no step is
    // suspended.
    client.credential_answer = 0;
    ASSERT_NO_FATAL_FAILURE(client.create());
    std::uint8_t early[kSslSessionRecordSize];
    // Before the handshake is done there are no keys to export, so the record is refused with a
    // state error.
    EXPECT_EQ(SSL_GetSessionCredentials(client.session, 0, early), -1);
    EXPECT_EQ(vyx::GetLastError(), kSslEngineBadState);

    std::unique_ptr<TLS_Handler> server;
    ASSERT_EQ(TLS_Handler::create(true, true, bob.get(), server), 0u);
    Buffer flight;
    // Steps both sides until each is done; the limit of five rounds turns a stalled handshake into
    // a failed assertion instead of an endless loop.
    for (int round = 0; round < 5 && (client.done == 0 || server->get_state() != kTlsEstablished); ++round) {
        const std::uint32_t rc = client.handshake();
        ASSERT_TRUE(rc == 0 || rc == kSslWouldBlock) << rc;
        if (server->get_state() != kTlsEstablished) {
            ASSERT_EQ(server->input_accept(take(client.out), flight), 0u) << error_text();
            // Appended, not assigned, so that bytes the engine has not read yet are kept.
            client.in += text(flight);
        }
    }
    ASSERT_EQ(client.done, 1);
    const auto mine = record_of(client.session), theirs = record_of(server->session());
    EXPECT_EQ(u32_at(mine, 0), kSslSessionRecordSize);
    EXPECT_EQ(mine[12], 1);
    const std::uint32_t length = u32_at(mine, 16);
    ASSERT_EQ(length, 32u);
    EXPECT_EQ(u32_at(mine, 4), u32_at(theirs, 4));   // protocol version
    EXPECT_EQ(u32_at(mine, 8), u32_at(theirs, 8));   // cipher suite
    // The flags add up: 1 for the server side and 2 for a verified peer, so the client shows 2 and
    // the server 1 + 2 = 3.
    EXPECT_EQ(u32_at(mine, 20), 2u);                 // client side, peer verified
    EXPECT_EQ(u32_at(theirs, 20), 3u);               // server side, peer verified
    // The key fields are placed by direction, not by owner, so both records must agree at the same
    // offsets. The last check makes sure that the two directions do not share one key.
    EXPECT_TRUE(std::equal(mine.begin() + 232, mine.begin() + 232 + length, theirs.begin() + 232));
    EXPECT_TRUE(std::equal(mine.begin() + 360, mine.begin() + 360 + length, theirs.begin() + 360));
    EXPECT_FALSE(std::equal(mine.begin() + 232, mine.begin() + 232 + length, mine.begin() + 360));

    std::uint8_t update[kSslSessionUpdateSize];
    // Each byte holds its own index, so a misplaced copy shows. Bytes 64 to 95 must turn up at 360
    // to 391, and bytes 128 to 143 at 556 to 571.
    for (std::size_t i = 0; i < sizeof update; ++i) update[i] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(SSL_UpdateSessionCredentials(client.session, 0, update), 0);
    const auto updated = record_of(client.session);
    EXPECT_TRUE(std::equal(updated.begin() + 232, updated.begin() + 232 + length, update));
    EXPECT_TRUE(std::equal(updated.begin() + 360, updated.begin() + 360 + length, update + 64));
    EXPECT_TRUE(std::equal(updated.begin() + 556, updated.begin() + 572, update + 128));
    // An update must leave size, version, suite and flags alone, so everything below offset 232 is
    // compared with the record read before it.
    EXPECT_TRUE(std::equal(updated.begin(), updated.begin() + 232, mine.begin())); // the rest stays
}

TEST_F(OpenSslEngineTest, CipherSuitesAreIanaIdsAndAllOfThemAreSwitchedTogether) {
    Ref<ISecCredentials> bob = soft_eid("bob");
    // Switched before any session of this test is created, since a new session starts out with the
    // global switches. This also turns the TLS 1.3 suites off.
    ASSERT_EQ(SSL_CipherSetGlobal(0xFFFF, 0), 0);
    std::uint32_t on = 1;
    ASSERT_EQ(SSL_CipherGetGlobal(0xC02F, &on), 0);
    EXPECT_EQ(on, 0u);
    ASSERT_EQ(SSL_CipherSetGlobal(0xC02F, 1), 0); // ECDHE-RSA-AES128-GCM-SHA256
    // An id the engine has no suite for is an error, not a silent no-op.
    EXPECT_EQ(SSL_CipherSetGlobal(0x1234, 1), -1);
    EXPECT_EQ(vyx::GetLastError(), kSslEngineUnsupported);
    std::unique_ptr<TLS_Handler> client, server;
    // This server asks for no client certificate, so the client needs no credential.
    ASSERT_EQ(TLS_Handler::create(false, false, nullptr, client), 0u);
    ASSERT_EQ(TLS_Handler::create(false, true, bob.get(), server), 0u);
    run_handshake(*client, *server);
    ASSERT_EQ(client->get_state(), kTlsEstablished);
    for (TLS_Handler* h : {client.get(), server.get()}) {
        std::uint32_t v = 0;
        std::uint64_t length = 4;
        ASSERT_EQ(SSL_GetInfo(h->session(), kSslInfoCipherSuite, &v, &length), 0);
        EXPECT_EQ(v, 0xC02Fu);
        ASSERT_EQ(SSL_GetInfo(h->session(), kSslInfoProtocolVersion, &v, &length), 0);
        // Nobody switched the TLS 1.3 option off; the version falls to TLS 1.2 (0x0303) because
        // the one suite left, 0xC02F, belongs to it.
        EXPECT_EQ(v, 0x0303u); // no TLS 1.3 suite is left
    }
    // A session's own switches: with its only suite off it cannot start.
    RawClient lonely;
    ASSERT_NO_FATAL_FAILURE(lonely.create());
    ASSERT_EQ(SSL_CipherSet(lonely.session, 0xC02F, 0), 0);
    EXPECT_EQ(lonely.handshake(), kSslEngineUnsupported);
    ASSERT_EQ(SSL_CipherGet(lonely.session, 0xC02F, &on), 0);
    EXPECT_EQ(on, 0u);
    // The session's switch must not reach the global one: 0xC02F is off for lonely and still on
    // for sessions to come.
    ASSERT_EQ(SSL_CipherGetGlobal(0xC02F, &on), 0);
    EXPECT_EQ(on, 1u);
}

TEST_F(OpenSslEngineTest, AlertsOfARefusedHandshakeReachTheAlertCallback) {
    Ref<ISecCredentials> bob = soft_eid("bob");
    RawClient client; // no credential to give
    // The callback answers -1, a refusal rather than a delay, so the handshake goes on with an
    // empty certificate message.
    client.credential_answer = -1;
    ASSERT_NO_FATAL_FAILURE(client.create());
    // In TLS 1.3 the client would be done before the server could judge its certificate, and the
    // alert would arrive after the handshake. TLS 1.2 keeps the client waiting for the server's
    // answer.
    ASSERT_EQ(SSL_SetBool(client.session, kSslOptionAllowTls13, 0), 0);
    std::unique_ptr<TLS_Handler> server;
    ASSERT_EQ(TLS_Handler::create(true, true, bob.get(), server), 0u);
    Buffer flight;
    EXPECT_EQ(client.handshake(), kSslWouldBlock);
    ASSERT_EQ(server->input_accept(take(client.out), flight), 0u);
    client.in = text(flight);
    EXPECT_EQ(client.handshake(), kSslWouldBlock); // certificate-less answer sent
    // The step fails on the server, yet flight still carries its alert, which the client has to
    // read next.
    EXPECT_EQ(server->input_accept(take(client.out), flight), E_SSL_HANDSHAKE_ERROR);
    client.in = text(flight);
    EXPECT_EQ(client.handshake(), kSslEngineProtocol);
    ASSERT_EQ(client.alerts.size(), 1u);
    EXPECT_EQ(client.alerts[0][0], 0u); // received
    EXPECT_EQ(client.alerts[0][1], 2u); // fatal
    EXPECT_EQ(tls_alert_name(client.alerts[0][2]), "handshake_failure");
    EXPECT_EQ(client.done, 0);
}

TEST_F(OpenSslEngineTest, OptionsAreCheckedAndFixedOnceTheHandshakeStarts) {
    RawClient client;
    ASSERT_NO_FATAL_FAILURE(client.create());
    // Options 6 and 99 stand for ids the engine does not take; the other rows must be accepted
    // while the handshake has not begun.
    struct Case {
        std::uint32_t option, value;
        std::uint32_t error; // 0: accepted
    } cases[] = {{1, 0, 0}, {1, 1, 0}, {2, 1, 0}, {3, 1, 0}, {4, 0, 0}, {5, 0, 0},
                 {14, 0, 0}, {15, 1, 0}, {6, 1, kSslEngineBadArgument}, {99, 0, kSslEngineBadArgument}};
    for (const Case& c : cases) {
        const int r = SSL_SetBool(client.session, c.option, c.value);
        EXPECT_EQ(r, c.error ? -1 : 0) << c.option;
        if (c.error) {
            EXPECT_EQ(vyx::GetLastError(), c.error) << c.option;
        }
    }
    // Starts at 9, a value no switch has, so that reading 1 proves the call wrote it.
    std::uint32_t value = 9;
    ASSERT_EQ(SSL_GetBool(client.session, kSslOptionVerifyPeer, &value), 0);
    EXPECT_EQ(value, 1u); // on unless switched off
    // This first step starts the handshake; from here on options and the URL are refused with a
    // state error.
    EXPECT_EQ(client.handshake(), kSslWouldBlock);
    EXPECT_EQ(SSL_SetBool(client.session, kSslOptionVerifyPeer, 0), -1);
    EXPECT_EQ(vyx::GetLastError(), kSslEngineBadState);
    EXPECT_EQ(SSL_SetURL(client.session, "elsewhere"), -1);
    // A session pointer the engine never made.
    int bogus = 0;
    EXPECT_EQ(SSL_Handshake(&bogus), -1);
    EXPECT_EQ(vyx::GetLastError(), kSslEngineBadArgument);
}

TEST_F(OpenSslEngineTest, ErrorAndAlertTextsComeInBuffersTheCallerFrees) {
    // The second argument of SSL_GetAlertString is 1 for an alert from the peer, the opposite
    // sense of the alert callback, whose first value is 0 for a received one. An alert without a
    // known name, such as 7, is shown by its number.
    struct Case {
        std::function<int(SslBuffer*)> call;
        const char* text;
    } cases[] = {
        {[](SslBuffer* b) { return SSL_GetErrorString(kSslEnginePeerUntrusted, b); },
         "The peer's certificate is not trusted"},
        {[](SslBuffer* b) { return SSL_GetErrorString(kSslSocketWriteError, b); },
         "The session's data could not be sent"},
        {[](SslBuffer* b) { return SSL_GetAlertString(48, 1, b); }, "The peer sent the alert unknown_ca"},
        {[](SslBuffer* b) { return SSL_GetAlertString(150, 0, b); }, "This side sent the alert hard_disconnect"},
        {[](SslBuffer* b) { return SSL_GetAlertString(7, 1, b); }, "The peer sent the alert alert(7)"},
    };
    for (const Case& c : cases) {
        SslBuffer b{};
        ASSERT_EQ(c.call(&b), 0) << c.text;
        // Built from the length, so the check does not depend on a terminating zero.
        EXPECT_EQ(std::string(b.data, b.length), c.text);
        SSL_FreeBuffer(&b);
        EXPECT_EQ(b.data, nullptr);
    }
    // An unknown code fails and leaves the buffer empty, so there is nothing to free.
    SslBuffer none{};
    EXPECT_EQ(SSL_GetErrorString(12345, &none), -1);
    EXPECT_EQ(none.data, nullptr);
}

} // namespace
} // namespace vesk::tls_test
