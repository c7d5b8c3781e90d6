// The handlers over a stub engine: the credentials each mode needs, the
// calls construction makes, the steps' states and errors, the transport
// callbacks, and what wrap and unwrap hand the engine and take from it.
#include <gtest/gtest.h>

#include <cstring>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/last_error.h"
#include "core/security/tls/ssl_facade.h"
#include "core/security/tls/tests/stub_engine.h"
#include "core/security/tls/tls_handler.h"

namespace vesk::tls_test {
namespace {

std::string error_text() {
    const char* t = VeskGetErrorDesc();
    return t ? t : "";
}

// Uses EXPECT rather than ASSERT because ASSERT returns without a value, which only a void
// function allows. After a failed assign the test goes on with whatever the buffer holds.
Buffer bytes(const std::string& s) {
    Buffer b;
    EXPECT_EQ(b.assign(s.data(), s.size()), 0u);
    return b;
}

std::string text(const Buffer& b) { return std::string(reinterpret_cast<const char*>(b.data), b.size); }

// Bytes the engine "sends" through the session's send callback.
void engine_sends(StubEngine::Session& s, const std::string& data) {
    // This ends in TLS_Handler::on_send, which queues the bytes for the step's output and returns
    // their length. A failed ASSERT leaves only this helper, so the hook that called it still runs
    // on.
    ASSERT_EQ(s.cb.send(s.user, data.data(), static_cast<std::uint32_t>(data.size())),
              static_cast<int>(data.size()));
}

// Each test gets its own stub, so the recorded calls and options start empty. Handlers are locals
// of the test body and are destroyed before TearDown, so their sessions close while the stub is
// still registered.
class TlsHandlerStubTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine_ = new StubEngine;
        ASSERT_EQ(VeskRegisterSSLEngine(engine_), 0u);
        // From here engine_ is only borrowed: a test that registers nullptr must not use it
        // afterwards.
        engine_->release(); // the facade keeps it
        ASSERT_EQ(VeskCreateCredentials("peer", kPrincipalPerson, kCredentialSoft, creds_.put()), 0u);
    }
    void TearDown() override { (void)VeskRegisterSSLEngine(nullptr); }

    // Returns null when create fails. The expectation is recorded, but the caller dereferences the
    // result unchecked.
    std::unique_ptr<TLS_Handler> make(bool mutual, bool server) {
        std::unique_ptr<TLS_Handler> h;
        EXPECT_EQ(TLS_Handler::create(mutual, server, creds_.get(), h), 0u) << error_text();
        return h;
    }
    // A handler whose handshake the stub completes at once.
    std::unique_ptr<TLS_Handler> established(bool server) {
        // Never mutual, so a client made here is anonymous as far as the handshake goes, although
        // creds_ is passed in.
        auto h = make(false, server);
        engine_->on_handshake = [](StubEngine::Session&) { return 0u; };
        Buffer out;
        // The side picks the step, since the other one returns a state error. A handshake result
        // of 0 on the first call moves the handler straight to kTlsEstablished.
        EXPECT_EQ(server ? h->input_accept(Buffer{}, out) : h->input_init(Buffer{}, out), 0u) << error_text();
        EXPECT_EQ(h->get_state(), kTlsEstablished);
        // The hook is removed so that the test starts from a stub without one and installs what it
        // needs.
        engine_->on_handshake = nullptr;
        return h;
    }

    StubEngine* engine_ = nullptr;
    Ref<ISecCredentials> creds_;
};

TEST_F(TlsHandlerStubTest, CreateAsksForTheCredentialItsModeNeeds) {
    // A server needs a credential whether or not it is mutual, a client only when mutual. A
    // credential given to a client that is not mutual is accepted. The text column is compared
    // only in rows with a nonzero code.
    struct Case {
        bool mutual, server, with_credentials;
        std::uint32_t code;
        const char* text;
    } cases[] = {
        {true, false, false, E_MECHANISM_ERROR, "Missing client credential"},
        {true, false, true, 0, ""},
        {false, false, false, 0, ""},
        {false, false, true, 0, ""},
        {true, true, false, E_MECHANISM_ERROR, "Missing server credential"},
        {false, true, false, E_MECHANISM_ERROR, "Missing server credential"},
        {false, true, true, 0, ""},
    };
    for (const Case& c : cases) {
        std::unique_ptr<TLS_Handler> h;
        const std::uint32_t rc = TLS_Handler::create(c.mutual, c.server, c.with_credentials ? creds_.get() : nullptr, h);
        EXPECT_EQ(rc, c.code) << c.mutual << c.server << c.with_credentials;
        // The out pointer must agree with the code: a handler on success, null on failure.
        EXPECT_EQ(h != nullptr, c.code == 0);
        if (c.code) {
            EXPECT_NE(error_text().find(c.text), std::string::npos) << error_text();
        }
    }
}

TEST_F(TlsHandlerStubTest, ConstructionSetsTheSessionUpForEachSide) {
    auto client = make(true, false);
    EXPECT_EQ(engine_->session->server, 0u);
    // The exact order is pinned, so adding or moving an engine call in the client constructor
    // fails here.
    EXPECT_EQ(engine_->calls, (std::vector<std::string>{"Create", "SetBool", "SetBool", "SetBool", "SetURL localhost"}));
    // Pairs of option number and value, in call order. Read against the client constructor, 3 is
    // peer verification on, 2 the name check off and 1 the session cache off.
    EXPECT_EQ(engine_->options, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 1}, {2, 0}, {1, 0}}));
    EXPECT_EQ(client->get_state(), kTlsClientHandshaking);
    ASSERT_NE(engine_->session, nullptr);
    // The credential callback is the only one the client adds to the common table. The deferrable
    // variant stays null from the memset in callbacks().
    EXPECT_NE(engine_->session->cb.client_credentials, nullptr);
    EXPECT_EQ(engine_->session->cb.client_credentials_deferrable, nullptr);
    // The size field is sizeof SslCallbacks, so a change of the struct's layout shows up here.
    EXPECT_EQ(engine_->session->cb.size, 96u);
    // One close, not two: the client's destructor closes the session and nulls session_, so the
    // base destructor skips it.
    client.reset();
    EXPECT_EQ(engine_->closes, 1);

    // Without clearing, the client's entries would precede the server's in the comparison below.
    engine_->calls.clear();
    engine_->options.clear();
    auto server = make(true, true);
    EXPECT_EQ(server->get_state(), kTlsServerHandshaking);
    EXPECT_EQ(engine_->session->server, 1u);
    EXPECT_EQ(engine_->session->cb.client_credentials, nullptr);
    // Unlike the client's, the server's credential reaches the engine during construction, before
    // any handshake step.
    EXPECT_EQ(engine_->session->server_credentials.get(), creds_.get());
    EXPECT_EQ(engine_->options,
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 1}, {1, 0}, {4, 1}, {5, 1}}));
}

TEST_F(TlsHandlerStubTest, CreateFailsWhenTheEngineGivesNoSession) {
    // The engine's number must come through to the text: facade_failure appends the last error to
    // the message, giving "Failed to create SSL session - 1234".
    engine_->create_result = 1234;
    std::unique_ptr<TLS_Handler> h;
    EXPECT_EQ(TLS_Handler::create(false, false, nullptr, h), E_MECHANISM_ERROR);
    EXPECT_NE(error_text().find("Failed to create SSL session - 1234"), std::string::npos) << error_text();
    EXPECT_FALSE(h);
    (void)VeskRegisterSSLEngine(nullptr);
    // The credential is passed so that the missing credential check lets the call through to the
    // facade, where the absent engine gets its own code instead of E_MECHANISM_ERROR.
    EXPECT_EQ(TLS_Handler::create(false, true, creds_.get(), h), E_SSL_NO_ENGINE);
    EXPECT_FALSE(h);
}

TEST_F(TlsHandlerStubTest, AServerWhoseCredentialsTheEngineRefusesHasNoSession) {
    engine_->server_credentials_result = 77;
    std::unique_ptr<TLS_Handler> h;
    EXPECT_EQ(TLS_Handler::create(false, true, creds_.get(), h), E_MECHANISM_ERROR);
    EXPECT_NE(error_text().find("Failed to set server credentials to SSL library - 77"), std::string::npos);
    // The constructor closed the session and nulled it, so destroying the failed handler does not
    // close it again. The 77 in the text also shows that the close did not replace the saved
    // error.
    EXPECT_EQ(engine_->closes, 1);
}

// Asking for a client certificate failing ends a mutual server only.
TEST_F(TlsHandlerStubTest, AFailedClientCertificateRequestEndsOnlyAMutualServer) {
    // Options 4 and 5 are requesting and requiring a certificate, each refused in turn. A server
    // that is not mutual still makes these calls, with value 0, and survives their failure.
    for (std::uint32_t option : {4u, 5u}) {
        engine_->set_bool_fails_for = option;
        std::unique_ptr<TLS_Handler> h;
        EXPECT_EQ(TLS_Handler::create(true, true, creds_.get(), h), E_MECHANISM_ERROR) << option;
        EXPECT_NE(error_text().find("Failed to setup SSL to require client certificate"), std::string::npos);
        EXPECT_EQ(TLS_Handler::create(false, true, creds_.get(), h), 0u) << option;
        EXPECT_TRUE(h && h->has_session());
    }
}

TEST_F(TlsHandlerStubTest, AStepThatNeedsMoreInputGivesTheOutputSoFarAndKeepsTheState) {
    auto client = make(false, false);
    engine_->on_handshake = [](StubEngine::Session& s) {
        engine_sends(s, "hello");
        // handshake_step decides by the last error. If 12345 reached it in place of
        // kSslWouldBlock, the step would end as a handshake error.
        vyx::SetLastError(12345); // the facade sets its own
        return kSslWouldBlock;
    };
    Buffer out;
    ASSERT_EQ(client->input_init(Buffer{}, out), 0u);
    EXPECT_EQ(text(out), "hello");
    EXPECT_EQ(client->get_state(), kTlsClientHandshaking);
    // Nothing sent: an empty token.
    engine_->on_handshake = [](StubEngine::Session&) { return kSslWouldBlock; };
    // The buffer still holds "hello" from the first step. take_output clears it before looking for
    // new bytes, so an old token can't be sent twice.
    ASSERT_EQ(client->input_init(Buffer{}, out), 0u);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(out.data, nullptr);
}

TEST_F(TlsHandlerStubTest, AFailedHandshakeIsReturnedWithTheEnginesOutput) {
    auto server = make(false, true);
    engine_->on_handshake = [](StubEngine::Session& s) {
        engine_sends(s, "alert");
        return kSslSocketWriteError;
    };
    Buffer out;
    // The code is an unsigned value printed as a signed int, hence the negative number in the
    // text. The alert must still reach the caller although the step fails.
    EXPECT_EQ(server->input_accept(bytes("junk"), out), E_SSL_HANDSHAKE_ERROR);
    EXPECT_NE(error_text().find("-12216"), std::string::npos) << error_text();
    EXPECT_EQ(text(out), "alert");
    EXPECT_EQ(server->get_state(), kTlsServerHandshaking);
}

TEST_F(TlsHandlerStubTest, StepsOfTheWrongSideOrPhaseAreStateErrors) {
    auto client = established(false);
    Buffer out;
    // Right side, wrong phase: handshake_step refuses because the state is no longer
    // kTlsClientHandshaking. The accept below fails for the side instead, in the base class's
    // accept_step.
    EXPECT_EQ(client->input_init(Buffer{}, out), E_STATE_ERROR);
    EXPECT_NE(error_text().find("State error"), std::string::npos);
    EXPECT_EQ(client->input_accept(Buffer{}, out), E_STATE_ERROR);
    EXPECT_NE(error_text().find("Accept can not be called in client mode"), std::string::npos);
    auto server = make(false, true);
    EXPECT_EQ(server->input_init(Buffer{}, out), E_STATE_ERROR);
    EXPECT_NE(error_text().find("Init can not be called in server mode"), std::string::npos);
    // This server has not finished its handshake, so wrap and unwrap both stop at their state
    // check, before the engine is called.
    EXPECT_EQ(server->wrap(bytes("x"), out), E_STATE_ERROR);
    EXPECT_NE(error_text().find("Wrap can not be called until handshake is complete"), std::string::npos);
    EXPECT_EQ(server->unwrap(bytes("x"), out), E_STATE_ERROR);
    EXPECT_NE(error_text().find("Unwrap can not be called until handshake is complete"), std::string::npos);
}

TEST_F(TlsHandlerStubTest, TheReceiveCallbackHandsOutTheInputInPieces) {
    auto server = make(false, true);
    struct Read {
        std::uint32_t asked;
        int result;
        std::uint32_t last_error;
    };
    std::vector<Read> reads;
    // Ten bytes are queued. Asking for 4 gives 4, asking for 16 gives the 6 left, and the third
    // read finds nothing and returns -1.
    engine_->on_handshake = [&](StubEngine::Session& s) {
        char buffer[16];
        for (std::uint32_t asked : {4u, 16u, 4u}) {
            // Reset before each read, so that the recorded value can only come from that read.
            vyx::SetLastError(0);
            const int r = s.cb.receive(s.user, buffer, asked);
            reads.push_back({asked, r, vyx::GetLastError()});
        }
        return kSslWouldBlock;
    };
    Buffer out;
    ASSERT_EQ(server->input_accept(bytes("0123456789"), out), 0u);
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].result, 4);
    EXPECT_EQ(reads[1].result, 6); // what was left
    EXPECT_EQ(reads[2].result, -1);
    EXPECT_EQ(reads[2].last_error, kSslWouldBlock);
}

TEST_F(TlsHandlerStubTest, TheInformationCallbackDescribesNoNetwork) {
    auto client = make(false, false);
    StubEngine::Session& s = *engine_->session;
    std::uint8_t out[8];
    // The fill makes unwritten bytes visible: all eight must be overwritten, zeros included.
    std::memset(out, 0xAA, sizeof out);
    ASSERT_EQ(s.cb.information(s.user, 1, out), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 8), (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}));
    std::uint32_t one = 0;
    ASSERT_EQ(s.cb.information(s.user, 2, &one), 0);
    EXPECT_EQ(one, 1u);
    // Kinds other than 1 and 2 are refused.
    EXPECT_EQ(s.cb.information(s.user, 3, out), -1);
}

TEST_F(TlsHandlerStubTest, TheClientCredentialCallbackHandsOverTheHandlersCredential) {
    auto mutual = make(true, false);
    StubEngine::Session* s = engine_->session;
    // Called directly, without a handshake, so the credential handover is tested on its own.
    EXPECT_EQ(s->cb.client_credentials(s->user), 0);
    EXPECT_EQ(s->client_credentials.get(), creds_.get());
    EXPECT_EQ(s->deferred, 0u);
    // The engine's 99 comes out of the facade as a plain -1, which the handler passes on
    // unchanged.
    engine_->result = 99;
    EXPECT_EQ(s->cb.client_credentials(s->user), -1); // the facade's failure
    engine_->result = 0;
    // The callback is installed for this client too. Without a credential it returns -1 before
    // reaching the facade, so the session's credential stays unset.
    std::unique_ptr<TLS_Handler> anonymous;
    ASSERT_EQ(TLS_Handler::create(false, false, nullptr, anonymous), 0u);
    s = engine_->session;
    EXPECT_EQ(s->cb.client_credentials(s->user), -1);
    EXPECT_FALSE(s->client_credentials);
}

TEST_F(TlsHandlerStubTest, WrapPassesNullForAnEmptyMessageAndTakesACountAsSuccess) {
    auto client = established(false);
    engine_->on_send = [](StubEngine::Session& s, const void*, std::uint32_t length, std::uint32_t* count) {
        engine_sends(s, "record");
        *count = length;
        return 0u;
    };
    Buffer out;
    // An empty message must still reach the engine, which here answers with a record, but as a
    // null pointer and length 0.
    ASSERT_EQ(client->wrap(Buffer{}, out), 0u) << error_text();
    EXPECT_EQ(engine_->sent_data, nullptr);
    EXPECT_EQ(engine_->sent_length, 0u);
    ASSERT_EQ(client->wrap(bytes("12345"), out), 0u) << error_text(); // SSL_Send returned 5
    EXPECT_EQ(text(out), "record");
    engine_->on_send = [](StubEngine::Session&, const void*, std::uint32_t, std::uint32_t*) { return 4321u; };
    // The engine's 4321 reaches the text through the last error, not through SSL_Send's return
    // value, which is just negative.
    EXPECT_EQ(client->wrap(bytes("x"), out), E_ENCRYPT_ERROR);
    EXPECT_NE(error_text().find("Failed to wrap data - 4321"), std::string::npos) << error_text();
}

TEST_F(TlsHandlerStubTest, UnwrapGivesOnlyTheBytesTheEngineDelivered) {
    auto server = established(true);
    int calls = 0;
    // Models two records and then an empty engine: the calls give "abc", "def" and would-block,
    // and unwrap must join the first two.
    engine_->on_recv = [&](StubEngine::Session& s, void* buffer, std::uint32_t size, std::uint32_t* count) {
        ++calls;
        if (calls <= 2) {
            // Each record's plaintext: three bytes of the token.
            char in[3];
            EXPECT_EQ(s.cb.receive(s.user, in, 3), 3);
            std::memcpy(buffer, in, 3);
            *count = 3;
            return 0u;
        }
        *count = 0;
        return kSslWouldBlock;
    };
    Buffer out;
    ASSERT_EQ(server->unwrap(bytes("abcdef"), out), 0u) << error_text();
    EXPECT_EQ(text(out), "abcdef");
    // The third call proves that unwrap keeps reading until would-block instead of stopping after
    // one record.
    EXPECT_EQ(calls, 3);
    // A failure other than "more input" is a decryption error.
    engine_->on_recv = [](StubEngine::Session&, void*, std::uint32_t, std::uint32_t*) { return 555u; };
    EXPECT_EQ(server->unwrap(bytes("x"), out), E_DECRYPT_ERROR);
    EXPECT_NE(error_text().find("Failed to unwrap data - 555"), std::string::npos) << error_text();
    // unwrap clears the output on entry, so the "abcdef" of the earlier call does not survive the
    // failure.
    EXPECT_TRUE(out.empty());
}

} // namespace
} // namespace vesk::tls_test
