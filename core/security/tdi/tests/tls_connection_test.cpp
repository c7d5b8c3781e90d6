// The TLS client connection over a scripted engine and the in-process
// driver: the ClientHello extensions, the ready signal, the alerts, the
// deferred credential and a resumed session.
#include "core/security/tdi/tls_connection.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/runtime/os/registry_config.h"
#include "core/security/tdi/tests/tdi_fixture.h"
#include "core/security/tls/ssl_facade.h"
#include "core/security/tls/tests/stub_engine.h"

namespace vesk::tdi::test {
namespace {

using tls_test::StubEngine;

class TdiTlsConnectionTest : public TdiFixture {
protected:
    void SetUp() override {
        TdiFixture::SetUp();
        engine_ = sComMember<StubEngine>::adopt(new StubEngine);
        ASSERT_EQ(VeskRegisterSSLEngine(engine_.get()), 0u);
        (void)tdi_register_connection_kind(ConnectionKind::tls_client, &TLS_ClientConnection::make);
    }
    void TearDown() override {
        TdiFixture::TearDown();
        (void)VeskRegisterSSLEngine(nullptr);
    }

    // A connection made by the run loop; with a process when `session` is
    // given (each test its own, so that no process object is shared).
    TLS_ClientConnection* make(std::uint32_t context, int session = -1) {
        TdiEventRecord r = record(kEvConnect, 1, context, session >= 0 ? std::uint32_t(::getpid()) : 0);
        r.session = session >= 0 ? std::uint32_t(session) : 0;
        if (session > 0) ui_->set_helper(std::uint32_t(session), helper_.get());
        deliver(r);
        sComMember<ITConnection> c = tdi_connection(context);
        EXPECT_TRUE(c);
        if (!c) return nullptr;
        // The test calls the engine's callbacks on its own thread: first the
        // worker must be done with the creation event (it resets the state).
        // An event of no kind the connection knows marks that point: once
        // the worker has dropped it, ours is its one reference.
        sComMember<CEvent> mark = event(0x7F);
        c->add_event(mark.get());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const std::uint32_t refs = mark->add_ref();
            (void)mark->release();
            if (refs <= 2 || std::chrono::steady_clock::now() > until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return static_cast<TLS_ClientConnection*>(static_cast<TConnection*>(c.get()));
    }
    // An event of the connection (handled on the test's thread).
    static sComMember<CEvent> event(std::uint32_t type, std::uint8_t level = 0, std::uint8_t description = 0,
                                    std::uint32_t available = 0) {
        TdiEventRecord r = record(type, 1, 0);
        std::memcpy(r.variant.data(), &available, 4);
        r.variant[184 - kEventVariantOffset] = level;
        r.variant[185 - kEventVariantOffset] = description;
        return sComMember<CEvent>::adopt(new CEvent(r));
    }
    std::vector<std::uint32_t> functions_since(std::size_t from) {
        std::vector<std::uint32_t> out;
        const auto calls = fake_->calls();
        for (std::size_t i = from; i < calls.size(); ++i) out.push_back(calls[i].function);
        return out;
    }
    std::vector<std::string> shown_texts() {
        std::vector<std::string> out;
        for (const auto& s : helper_->shown_now()) out.push_back(s.text);
        return out;
    }
    SslCallbacks& cb() { return engine_->session->cb; }
    void* user() { return engine_->session->user; }
    bool called(const std::string& name) const {
        return std::find(engine_->calls.begin(), engine_->calls.end(), name) != engine_->calls.end();
    }

    sComMember<StubEngine> engine_;
};

TEST_F(TdiTlsConnectionTest, TheSessionIsMadeWithTheEightCallbacksAndItsOptions) {
    TLS_ClientConnection* c = make(1);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(engine_->session, nullptr);
    EXPECT_EQ(user(), static_cast<void*>(c));
    EXPECT_EQ(cb().size, 96u);
    EXPECT_EQ(engine_->session->server, 0u);
    EXPECT_TRUE(cb().send && cb().receive && cb().information && cb().handshake_done &&
                cb().client_credentials_deferrable && cb().alert && cb().client_hello && cb().extension_value);
    EXPECT_EQ(cb().client_credentials, nullptr);
    EXPECT_EQ(engine_->options, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 1}, {14, 0}, {15, 0}}));
    EXPECT_TRUE(called("SetURL localhost"));
    std::uint32_t one = 0;
    EXPECT_EQ(cb().information(user(), 2, &one), 0);
    EXPECT_EQ(one, 1u);
    std::uint8_t addr[8] = {};
    EXPECT_EQ(cb().information(user(), 1, addr), 0);
    EXPECT_EQ(addr[4], 10); // 10.0.0.1:443
    EXPECT_EQ(addr[7], 1);
    EXPECT_EQ(addr[2] << 8 | addr[3], 443);
    EXPECT_EQ(cb().information(user(), 3, addr), -1);
}

TEST_F(TdiTlsConnectionTest, WithoutANodeThreeExtensionsAreOfferedInNetworkByteOrder) {
    TLS_ClientConnection* c = make(2);
    ASSERT_NE(c, nullptr);
    std::uint32_t count = 0;
    ASSERT_EQ(cb().client_hello(user(), nullptr, &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(c->extension_count(), 0u);
    std::uint32_t types[8] = {};
    ASSERT_EQ(cb().client_hello(user(), types, &count), 0);
    EXPECT_EQ(std::vector<std::uint32_t>(types, types + count), (std::vector<std::uint32_t>{2004, 2005, 2006}));

    struct Case {
        std::uint32_t type;
        std::uint64_t offered;
        int result;
        std::string value;
    };
    const Case cases[] = {
        {2004, 16, 0, std::string("\0\0\0\0", 4)},
        {2005, 16, 0, std::string("\0\0\0\1", 4)},
        {2006, 16, 0, "1.0.0.0"},
        {2006, 4, -1, ""}, // too small: the length it needs
        {2001, 16, -1, ""}, // not offered without the node's flag
        {2003, 16, -1, ""},
        {2002, 16, -1, ""},
        {2007, 16, -1, ""}, // unknown
    };
    for (const Case& k : cases) {
        char buffer[16] = {};
        std::uint64_t length = k.offered;
        EXPECT_EQ(cb().extension_value(user(), k.type, buffer, &length), k.result) << k.type;
        if (k.result == 0) EXPECT_EQ(std::string(buffer, length), k.value) << k.type;
        else if (k.type == 2006) EXPECT_EQ(length, 7u);
        else EXPECT_EQ(length, 0u) << k.type;
    }
}

TEST_F(TdiTlsConnectionTest, ANodeAddsTheMacAndTheRealDestinationBehindAProxy) {
    vyx::CfgKey k = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Qorvel Client", "Remote Logon\\Config\\default\\default\\default",
                              vyx::CfgFlagWrite | vyx::CfgFlagCreate),
              vyx::CfgOk);
    vyx::CfgKeyPtr hold(k);
    const std::uint32_t port = 8080, flags = kFlagSendMac;
    ASSERT_EQ(vyx::CfgSetValue(k, "ProxyPort", vyx::CfgTypeDword, 0, 0, &port, 4), vyx::CfgOk);
    ASSERT_EQ(vyx::CfgSetValue(k, "ProxyIP", vyx::CfgTypeString, 0, 0, "127.0.0.2", 10), vyx::CfgOk);
    ASSERT_EQ(vyx::CfgSetValue(k, "Flags", vyx::CfgTypeDword, 0, 0, &flags, 4), vyx::CfgOk);
    deliver(record(kEvRefresh, 0, 0));
    TLS_ClientConnection* c = make(3, 3);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->config_node());
    ASSERT_EQ(c->config_node()->flags & kFlagSendMac, kFlagSendMac);
    std::uint32_t count = 0;
    ASSERT_EQ(cb().client_hello(user(), nullptr, &count), 0);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(c->extension_count(), 6u);
    std::uint32_t types[8] = {};
    std::uint32_t small = 5;
    EXPECT_EQ(cb().client_hello(user(), types, &small), -1);
    ASSERT_EQ(cb().client_hello(user(), types, &count), 0);
    EXPECT_EQ(std::vector<std::uint32_t>(types, types + count),
              (std::vector<std::uint32_t>{2004, 2005, 2006, 2001, 2003, 2002}));
    EXPECT_EQ(c->extension_value(2001), c->get_mac_address());
    EXPECT_EQ(c->extension_value(2003), "443");
    EXPECT_EQ(c->extension_value(2002), "10.0.0.1");
    // The engine itself is sent to the proxy.
    std::uint8_t addr[8] = {};
    ASSERT_EQ(cb().information(user(), 1, addr), 0);
    EXPECT_EQ(addr[2] << 8 | addr[3], 8080);
}

TEST_F(TdiTlsConnectionTest, TheReadySignalCarriesTheRecordAndNoTraceShowsIt) {
    engine_->on_session_credentials = [](void* record) {
        std::memset(record, 'K', kSslSessionRecordSize);
        return 0u;
    };
    TLS_ClientConnection* c = make(4);
    ASSERT_NE(c, nullptr);
    const std::size_t before = fake_->calls().size();
    ::setenv("VESK_TRACE_STDERR", "1", 1);
    const std::uint32_t mask = vyx::DbgTraceMask.load();
    vyx::DbgTraceMask.store(0xFFFFFFFFu);
    ::testing::internal::CaptureStderr();
    cb().handshake_done(user());
    const std::string traces = ::testing::internal::GetCapturedStderr();
    vyx::DbgTraceMask.store(mask);
    ::unsetenv("VESK_TRACE_STDERR");
    EXPECT_EQ(c->state(), CTLS_Connection::kEstablished);
    const auto calls = fake_->calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().function, kFnReadySignal);
    ASSERT_EQ(calls.back().input.size(), 8 + kSslSessionRecordSize);
    EXPECT_EQ(std::string(calls.back().input.begin() + 8, calls.back().input.end()),
              std::string(kSslSessionRecordSize, 'K'));
    EXPECT_NE(traces.find("Handshake done"), std::string::npos);
    EXPECT_EQ(traces.find("KKKK"), std::string::npos);
    EXPECT_EQ(traces.find("4b4b4b4b"), std::string::npos);
    EXPECT_EQ(traces.find("4B4B4B4B"), std::string::npos);

    // Established: more handshake bytes are a fault of the driver.
    const std::size_t after = fake_->calls().size();
    const std::string t = traced([&] { c->process_event(event(kEvContext, 0, 0, 5).get()); });
    EXPECT_NE(t.find("Fatal error - bad state"), std::string::npos);
    EXPECT_EQ(functions_since(after), (std::vector<std::uint32_t>{kFnReceive, kFnDisconnect}));
}

TEST_F(TdiTlsConnectionTest, ReceivedAlertsByKind) {
    struct Case {
        std::uint8_t level, description;
        std::vector<std::uint32_t> functions;
        std::vector<std::string> shown;
        bool flushed;
    };
    const Case cases[] = {
        {1, 40, {kFnAlertHandled}, {}, false},                                  // warning: goes on
        {2, 48, {}, {"Server closed connection.\n"}, false},                    // fatal, no engine text
        {2, 150, {kFnAlertHandled}, {}, true},                                  // hard_disconnect
        {2, 160, {kFnAlertHandled}, {"Your QOC version is outdated, please update!"}, true},
    };
    engine_->on_alert_string = [](std::uint32_t, std::uint32_t, SslBuffer*) { return 1u; };
    std::uint32_t context = 10;
    for (const Case& k : cases) {
        SCOPED_TRACE(int(k.description));
        TLS_ClientConnection* c = make(++context);
        ASSERT_NE(c, nullptr);
        helper_->shown.clear();
        engine_->calls.clear();
        const std::size_t before = fake_->calls().size();
        c->process_event(event(kEvRecvAlert, k.level, k.description).get());
        EXPECT_EQ(functions_since(before), k.functions);
        EXPECT_EQ(shown_texts(), k.shown);
        EXPECT_EQ(called("FlushClientCache"), k.flushed);
        EXPECT_TRUE(called("UpdateSessionCredentials"));
    }
    // close_notify closes the session.
    TLS_ClientConnection* c = make(++context);
    ASSERT_NE(c, nullptr);
    c->process_event(event(kEvRecvAlert, 1, 0).get());
    EXPECT_EQ(c->state(), CTLS_Connection::kClosed);
    EXPECT_EQ(c->ssl_session(), nullptr);
}

TEST_F(TdiTlsConnectionTest, AnAlertTheDriverAsksForIsSentAndAFatalOneEndsTheConnection) {
    struct Case {
        std::uint8_t level, description;
        std::vector<std::uint32_t> functions;
        bool closed;
    };
    const Case cases[] = {
        {1, 90, {kFnAlertHandled}, false},
        {2, 40, {kFnDisconnect}, true},
        {1, 0, {kFnDisconnect}, true}, // close_notify
    };
    std::uint32_t context = 60;
    for (const Case& k : cases) {
        SCOPED_TRACE(int(k.description));
        TLS_ClientConnection* c = make(++context);
        ASSERT_NE(c, nullptr);
        engine_->calls.clear();
        const std::size_t before = fake_->calls().size();
        c->process_event(event(kEvSendAlert, k.level, k.description).get());
        EXPECT_TRUE(called("Alert"));
        EXPECT_EQ(functions_since(before), k.functions);
        EXPECT_EQ(c->state() == CTLS_Connection::kClosed, k.closed);
    }
}

TEST_F(TdiTlsConnectionTest, CardRemovalForgetsTheClientCredential) {
    TLS_ClientConnection* c = make(70);
    ASSERT_NE(c, nullptr);
    engine_->session->client_credentials = sComMember<EmptyCredentials>::adopt(new EmptyCredentials).get();
    c->card_out_notify();
    EXPECT_TRUE(called("FlushClientCache"));
    EXPECT_FALSE(engine_->session->client_credentials);
    EXPECT_EQ(engine_->session->deferred, 0u);
}

TEST_F(TdiTlsConnectionTest, AFatalAlertOfTheEngineIsShownOnceWithItsText) {
    engine_->on_alert_string = [](std::uint32_t description, std::uint32_t received, SslBuffer* out) {
        static char text[64];
        std::snprintf(text, sizeof text, "alert %u %s", description, received ? "received" : "sent");
        out->data = text;
        out->length = std::uint32_t(std::strlen(text));
        return 0u;
    };
    TLS_ClientConnection* c = make(20);
    ASSERT_NE(c, nullptr);
    engine_->on_handshake = [](StubEngine::Session& s) {
        s.cb.alert(s.user, 0, 2, 48);
        return 1u;
    };
    const std::size_t before = fake_->calls().size();
    c->process_event(event(kEvConnectComplete).get());
    EXPECT_EQ(shown_texts(), (std::vector<std::string>{"alert 48 received"}));
    // A received alert: the peer closes, this side does not disconnect.
    EXPECT_EQ(functions_since(before), (std::vector<std::uint32_t>{}));
}

TEST_F(TdiTlsConnectionTest, ADeferredCredentialIsHandedOnWithTheDeferredMark) {
    helper_->logon_result = E_CRED_NOT_READY;
    TLS_ClientConnection* c = make(30, 30);
    ASSERT_NE(c, nullptr);
    engine_->on_handshake = [](StubEngine::Session& s) {
        return std::uint32_t(s.cb.client_credentials_deferrable(s.user));
    };
    const std::string t = traced([&] { c->process_event(event(kEvConnectComplete).get()); });
    EXPECT_EQ(t.find("Client failure"), std::string::npos) << t;
    EXPECT_EQ(helper_->logons, 1);
    ASSERT_NE(helper_->last_callback, nullptr);
    auto cred = sComMember<EmptyCredentials>::adopt(new EmptyCredentials);
    EXPECT_EQ(helper_->last_callback->on_cred_callback(cred.get(), 0), 0u);
    EXPECT_EQ(engine_->session->client_credentials.get(), static_cast<ISecCredentials*>(cred.get()));
    EXPECT_EQ(engine_->session->deferred, 1u);
    EXPECT_TRUE(tdi_connection(30));
}

TEST_F(TdiTlsConnectionTest, AFailedDeferredCredentialTearsTheConnectionDown) {
    TLS_ClientConnection* c = make(31);
    ASSERT_NE(c, nullptr);
    // The table lets go of the connection when it is torn down: the test
    // keeps it to look at it afterwards.
    sComMember<ITConnection> held = tdi_connection(31);
    const std::size_t before = fake_->calls().size();
    EXPECT_EQ(c->on_cred_callback(nullptr, E_USER_CANCELED), 0u);
    EXPECT_EQ(functions_since(before), (std::vector<std::uint32_t>{kFnDisconnect}));
    EXPECT_FALSE(tdi_connection(31));
    EXPECT_TRUE(c->tdi_closed());
    // The table has none any more: said so.
    const std::string t = traced([] { tdi_drop_context(31); });
    EXPECT_NE(t.find("No connection for context 31 exists"), std::string::npos);
}

TEST_F(TdiTlsConnectionTest, AResumedSessionHandsItsCredentialToTheProcess) {
    auto cred = sComMember<EmptyCredentials>::adopt(new EmptyCredentials);
    engine_->on_get_info = [&](std::uint32_t item, void* data, std::uint64_t* length) {
        if (item != kSslInfoCredential || *length != 8) return 1u;
        IBase* b = static_cast<ISecCredentials*>(cred.get());
        b->add_ref();
        std::memcpy(data, &b, 8);
        return 0u;
    };
    engine_->on_handshake = [](StubEngine::Session& s) {
        s.cb.handshake_done(s.user);
        return 0u;
    };
    TLS_ClientConnection* c = make(40, 40);
    ASSERT_NE(c, nullptr);
    c->process_event(event(kEvConnectComplete).get());
    EXPECT_TRUE(called("GetInfo"));
    // The process now has it: no logon, only the PIN question.
    sComMember<ISecCredentials> got;
    ASSERT_EQ(c->get_credential(got.put(), c), 0u);
    EXPECT_EQ(got.get(), static_cast<ISecCredentials*>(cred.get()));
    EXPECT_EQ(helper_->logons, 0);

    // A handshake that asked for a credential keeps the one it chose.
    engine_->calls.clear();
    engine_->on_handshake = [](StubEngine::Session& s) {
        const int rc = s.cb.client_credentials_deferrable(s.user);
        s.cb.handshake_done(s.user);
        return std::uint32_t(rc);
    };
    TLS_ClientConnection* d = make(41, 40);
    ASSERT_NE(d, nullptr);
    d->process_event(event(kEvConnectComplete).get());
    EXPECT_FALSE(called("GetInfo"));
    EXPECT_EQ(d->state(), CTLS_Connection::kEstablished);
}

TEST_F(TdiTlsConnectionTest, ServerOnlyConfigurationRefusesTheCredentialAndShowsOneDialog) {
    vyx::CfgKey k = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Qorvel Client", "Remote Logon\\Config\\default\\default\\default",
                              vyx::CfgFlagWrite | vyx::CfgFlagCreate),
              vyx::CfgOk);
    vyx::CfgKeyPtr hold(k);
    const std::uint32_t port = 8080;
    ASSERT_EQ(vyx::CfgSetValue(k, "ProxyPort", vyx::CfgTypeDword, 0, 0, &port, 4), vyx::CfgOk);
    deliver(record(kEvRefresh, 0, 0));
    TLS_ClientConnection* c = make(50, 50);
    ASSERT_NE(c, nullptr);
    ASSERT_FALSE(c->mutual_auth());
    engine_->on_handshake = [](StubEngine::Session& s) {
        if (s.cb.client_credentials_deferrable(s.user) != 0) s.cb.alert(s.user, 1, 2, 40);
        return 1u;
    };
    c->process_event(event(kEvConnectComplete).get());
    const auto shown = shown_texts();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("Configuration error."), std::string::npos);
    EXPECT_EQ(helper_->logons, 0);
}

} // namespace
} // namespace vesk::tdi::test
