// TConnection on a FakeTdiDevice: the driver messages with their header,
// failures as ConnectionError, the queue after close, error display and
// the event-log entries, credentials without a process, host-name
// resolution and the proxy settings.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime/os/last_error.h"
#include "core/runtime/os/registry_config.h"
#include "core/security/tdi/tests/tdi_fixture.h"

namespace vesk::tdi::test {
namespace {

class TdiConnectionTest : public TdiFixture {
protected:
    RecordingConnection* make(std::uint32_t context, std::uint32_t event = kEvConnect, std::uint32_t pid = 0,
                              std::uint32_t protocol = 1) {
        TdiEventRecord r = record(event, protocol, context, pid);
        r.session = 0;
        r.thread_id = 4321;
        deliver(r);
        RecordingConnection* c = conn(context);
        EXPECT_NE(c, nullptr);
        return c;
    }
    static std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
        return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
    }
    static sComMember<CEvent> error_event(std::int32_t type, std::int32_t code, const std::string& message) {
        auto e = sComMember<CEvent>::adopt(new CEvent);
        e->set_type(type);
        e->set_error_code(code);
        e->set_error_message(message);
        return e;
    }
};

TEST_F(TdiConnectionTest, MessagesCarryTheContextAndSessionHeader) {
    TdiEventRecord r = record(kEvConnect, 1, 20);
    r.session = 6;
    deliver(r);
    RecordingConnection* c = conn(20);
    ASSERT_NE(c, nullptr);
    c->tdi_send(kFnSend, "abc", 3);
    fake_->answer(kFnReceive, 0, {1, 2, 3, 4, 5});
    EXPECT_EQ(c->tdi_receive(kFnReceive, 4), std::string("\x01\x02\x03\x04", 4));
    c->tdi_disconnect();
    const auto calls = fake_->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].function, kFnSend);
    ASSERT_EQ(calls[0].input.size(), 11u);
    EXPECT_EQ(le32(calls[0].input, 0), 20u);
    EXPECT_EQ(le32(calls[0].input, 4), 6u);
    EXPECT_EQ(std::string(calls[0].input.begin() + 8, calls[0].input.end()), "abc");
    EXPECT_EQ(calls[1].function, kFnReceive);
    EXPECT_EQ(calls[1].input.size(), 8u);
    EXPECT_EQ(calls[1].out_size, 4u);
    EXPECT_EQ(calls[2].function, kFnDisconnect);
    EXPECT_EQ(calls[2].input.size(), 8u);
}

TEST_F(TdiConnectionTest, AFailedDriverCallThrowsConnectionErrorWithTheStatusAsLastError) {
    RecordingConnection* c = make(21);
    fake_->answer(kFnSend, 0xE0000001u);
    try {
        c->tdi_send(kFnSend, "x", 1);
        FAIL() << "no ConnectionError";
    } catch (const ConnectionError& e) {
        EXPECT_EQ(e.code, -1);
        EXPECT_EQ(e.kind, ConnectionError::kTdi);
        EXPECT_EQ(e.message(), "Failed to call TDI driver");
    }
    EXPECT_EQ(vyx::GetLastError(), 1u);
    fake_->answer(kFnReceive, 0xC0000001u);
    EXPECT_THROW((void)c->tdi_receive(kFnReceive, 10), ConnectionError);
    fake_->answer(kFnDisconnect, 0xC0000001u);
    EXPECT_NO_THROW(c->tdi_disconnect());
}

TEST_F(TdiConnectionTest, AfterCloseEventsAreDroppedAndTheWorkerEnds) {
    RecordingConnection* c = make(22);
    ASSERT_TRUE(c->wait_events(1));
    sComMember<ITConnection> keep = tdi_connection(22);
    c->close();
    deliver(record(kEvContext, 1, 22));
    c->Shutdown(); // joins the worker
    EXPECT_TRUE(c->closing());
    EXPECT_EQ(c->types_now().size(), 1u);
}

TEST_F(TdiConnectionTest, ShutdownFromAnotherThreadWaitsForTheEventInHand) {
    RecordingConnection* c = make(30);
    ASSERT_TRUE(c->wait_events(1));
    sComMember<ITConnection> keep = tdi_connection(30);
    std::thread shutdown;
    {
        std::unique_lock hold(c->lock_); // the worker's next event blocks on it
        c->entered = false;
        c->finished = false;
        deliver(record(kEvContext, 1, 30));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!c->entered && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        ASSERT_TRUE(c->entered);
        shutdown = std::thread([c] { c->Shutdown(); });
    }
    shutdown.join();
    EXPECT_TRUE(c->finished);
    EXPECT_TRUE(c->closing());
}

TEST_F(TdiConnectionTest, WithoutAProcessCredentialsAndCardsAre504) {
    RecordingConnection* out = make(23);
    sComMember<ISecCredentials> cred;
    const std::string t = traced([&] { EXPECT_EQ(out->get_credential(cred.put(), out), E_DATA_ERROR); });
    EXPECT_NE(t.find("No process object, returning error"), std::string::npos) << t;
    sComMember<ICardCard> card;
    EXPECT_EQ(out->get_card(card.put()), E_DATA_ERROR);
    EXPECT_FALSE(out->has_card());
    RecordingConnection* in = make(24, kEvAccept, 0, 4);
    const std::string t2 = traced([&] { EXPECT_EQ(in->get_credential(cred.put(), in), E_DATA_ERROR); });
    EXPECT_EQ(t2.find("No process object"), std::string::npos) << t2;
}

TEST_F(TdiConnectionTest, ErrorDisplayChoosesTheTextAndCaption) {
    RecordingConnection* c = make(25);
    struct Case {
        std::int32_t type, code;
        std::string message, shown;
    };
    const std::vector<Case> cases = {
        {1, 0x24, "peer said no", "peer said no"},
        {7, std::int32_t(0xE0000025u), "inner", "Internal error (inner [7])\n"},
        {3, 0x24, "", "SSL error (Error 0x3)\n"},
        {3, 0x01, "", "Invalid packet size on packet.\n\nClient: 10.0.0.1.\n"},
        {3, 0x30, "", "Error 0x30"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        auto e = error_event(cases[i].type, cases[i].code, cases[i].message);
        EXPECT_EQ(c->display_error(e.get()), 0u);
        ASSERT_TRUE(helper_->wait_shown(i + 1));
        const auto shown = helper_->shown_now().back();
        EXPECT_EQ(shown.text, cases[i].shown);
        EXPECT_EQ(shown.caption, "Qorvel");
        EXPECT_EQ(shown.kind, 5u);
        EXPECT_EQ(shown.window, 4321u);
    }
    auto nothing = error_event(3, 0, "");
    EXPECT_EQ(c->display_error(nothing.get()), 0u);
    EXPECT_EQ(helper_->shown_now().size(), cases.size());
}

TEST_F(TdiConnectionTest, AnIncomingConnectionLogsARepeatedCodeOnce) {
    RecordingConnection* c = make(26, kEvAccept, 0, 4);
    auto a = error_event(1, 0x22, "");
    auto b = error_event(1, 0x23, "");
    EXPECT_EQ(c->report_error(a.get()), 0x22u);
    EXPECT_EQ(c->report_error(a.get()), 0u);
    EXPECT_EQ(c->report_error(b.get()), 0x23u);
    EXPECT_EQ(c->report_error(a.get()), 0x22u);
    auto none = error_event(1, 0, "");
    EXPECT_EQ(c->log_error(none.get()), 0u);
    EXPECT_TRUE(helper_->shown_now().empty());
}

TEST_F(TdiConnectionTest, ResolveAnswersWithTheAddressAndTheName) {
    RecordingConnection* c = make(27);
    struct Case {
        const char* host;
        std::uint8_t flag;
    };
    for (const Case& k : {Case{"127.0.0.1", 0}, Case{"::1", 1}}) {
        SCOPED_TRACE(k.host);
        const std::size_t before = fake_->calls().size();
        TdiEventRecord r = record(kEvResolve, 1, 27, 0, 0, k.host);
        auto e = sComMember<CEvent>::adopt(new CEvent(r));
        c->resolve(e.get());
        const auto call = fake_->calls().at(before);
        EXPECT_EQ(call.function, kFnResolveReply);
        ASSERT_EQ(call.input.size(), 8u + 284u);
        const std::uint8_t* reply = call.input.data() + 8;
        EXPECT_EQ(reply[24], k.flag);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply + 26)), k.host);
        if (k.flag) {
            EXPECT_EQ(reply[8 + 15], 1);
            EXPECT_EQ(reply[4] | reply[5] | reply[6] | reply[7], 0);
        } else {
            EXPECT_EQ(std::vector<std::uint8_t>(reply + 4, reply + 8), (std::vector<std::uint8_t>{127, 0, 0, 1}));
        }
    }
    // A name that cannot be resolved still gets an answer, without address.
    const std::size_t before = fake_->calls().size();
    auto e = sComMember<CEvent>::adopt(new CEvent(record(kEvResolve, 1, 27, 0, 0, "no-such-host.invalid")));
    c->resolve(e.get());
    ASSERT_EQ(fake_->calls().size(), before + 1);
}

TEST_F(TdiConnectionTest, ProxySettingsReplaceTheDestinationUnlessIgnored) {
    vyx::CfgKey k = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Qorvel Client", "Remote Logon\\Config\\default\\default\\default",
                              vyx::CfgFlagWrite | vyx::CfgFlagCreate),
              vyx::CfgOk);
    vyx::CfgKeyPtr hold(k);
    const std::uint32_t port = 8080;
    ASSERT_EQ(vyx::CfgSetValue(k, "ProxyPort", vyx::CfgTypeDword, 0, 0, &port, 4), vyx::CfgOk);
    ASSERT_EQ(vyx::CfgSetValue(k, "ProxyIP", vyx::CfgTypeString, 0, 0, "127.0.0.2", 10), vyx::CfgOk);
    deliver(record(kEvRefresh, 0, 0));
    RecordingConnection* c = make(28, kEvConnect, std::uint32_t(::getpid()));
    ASSERT_TRUE(c->config_node());
    sockaddr_in a{};
    c->get_connect_address(&a, false);
    EXPECT_EQ(a.sin_addr.s_addr, ::inet_addr("127.0.0.2"));
    EXPECT_EQ(ntohs(a.sin_port), 8080);
    c->get_connect_address(&a, true);
    EXPECT_EQ(a.sin_addr.s_addr, ::inet_addr("10.0.0.1"));
    EXPECT_EQ(ntohs(a.sin_port), 443);
    EXPECT_EQ(c->get_host(false), "127.0.0.2");
    EXPECT_EQ(c->get_host(true), "10.0.0.1");
    EXPECT_EQ(c->get_port(false), 8080);
    EXPECT_EQ(c->get_port(true), 443);
    // Without AuthOid the kind 0x10004 asks no mutual authentication; with
    // no node at all it is mutual.
    EXPECT_FALSE(c->mutual_auth());
    EXPECT_TRUE(make(29)->mutual_auth());
}

TEST_F(TdiConnectionTest, TheMacAddressIsOneOfTheMachinesInterfaces) {
    RecordingConnection* c = make(31);
    const std::string mac = c->get_mac_address();
    // What the kernel says of each interface but loopback, in the form
    // XX-XX-XX-XX-XX-XX; all zeros when there is none.
    std::vector<std::string> known = {"00-00-00-00-00-00"};
    for (const auto& dir : std::filesystem::directory_iterator("/sys/class/net")) {
        if (dir.path().filename() == "lo") continue;
        std::ifstream in(dir.path() / "address");
        std::string a;
        if (!std::getline(in, a) || a.size() != 17) continue;
        for (char& ch : a) ch = ch == ':' ? '-' : char(std::toupper(static_cast<unsigned char>(ch)));
        known.push_back(a);
    }
    EXPECT_NE(std::find(known.begin(), known.end(), mac), known.end()) << mac;
}

TEST_F(TdiConnectionTest, TheFileVersionIsFormatted) {
    char* v = TConnection::get_file_version("libvesk.so", "%d.%d.%d.%d");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v), "1.0.0.0");
    std::free(v);
}

} // namespace
} // namespace vesk::tdi::test
