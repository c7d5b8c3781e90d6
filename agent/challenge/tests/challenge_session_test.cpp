// The challenge session end to end over HTTPS against a scripted identity
// provider (Python, TLS with the test CA named by "CaFile"), with soft EIDs
// of an openssl CA and the dialogs on the scripted host, alone and in a
// running agent to which the kvapp program hands the URL. The server
// checks the signed answer itself with xmlsec1 and openssl cms.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/app/agent.h"
#include "agent/app/handover.h"
#include "agent/challenge/challenge_session.h"
#include "agent/shell/agent_shell.h"
#include "agent/net/text_helpers.h"
#include "agent/ui/tests/dialog_fixture.h"
#include "core/runtime/os/registry_config.h"
#include "testing/child_process.h"
#include "testing/command.h"
#include "testing/scripted_server.h"
#include "testing/tls_files.h"

namespace vesk::agent::challenge {
namespace {

using namespace vesk::ui::step;
using vesk::testing::ScriptedExchange;
using vesk::testing::ScriptedRequest;
using vesk::testing::ScriptedServer;
using vesk::ui::ScriptedUiHost;
using vesk::ui::Step;

// SetUp stores this text as the machine value "Version". kHello below carries the same text as a
// literal, so a change here must be made there too.
const std::string kVersion = "4.2.0-test";
const std::string kHello = "<?xml version='1.0' encoding='UTF-8'?><request><KVversion>4.2.0-test</KVversion></request>";
// The element name's spelling is part of the exchange: requests are compared with these constants
// byte for byte, so the constant and the session's request text have to change together.
const std::string kPoll = "<?xml version='1.0' encoding='UTF-8'?><request><GetChallange>NONE</GetChallange></request>";
// Sent to the RelativeStatusURL once the challenge is there and before the dialogs are answered.
// The 200 form follows when the user cancels; a signed run sends no second notify.
const std::string kNotify100 = "<?xml version='1.0' encoding='UTF-8'?><request><notify>100</notify></request>";
const std::string kNotify200 = "<?xml version='1.0' encoding='UTF-8'?><request><notify>200</notify></request>";
const std::string kPin = "12345";
const std::string kChallenge = "the challenge\r\nof the server";
const std::string kCookie = "a1b2c3";

// The pause between polls without waiting: counts them.
class ManualClock final : public SessionClock {
public:
    // Returns at once with true, which lets the session go on to its next poll. Summing the pauses
    // as well as counting them lets a test check the length of each pause, not just the number of
    // waits.
    bool wait(std::chrono::milliseconds pause) override {
        waited += pause;
        ++waits;
        return true;
    }
    std::chrono::milliseconds waited{0};
    int waits = 0;
};

// One scripted reply and the path it belongs to. The tests fill it by position, so the order of
// the fields matters, and a reply that names just path and body gets status 200 and no signature
// check.
struct Exchange {
    std::string path;
    std::string body;
    int status = 200;
    // Has the server check the signature in the request it receives, against the CA that issued
    // the soft EIDs; the outcome is read back from ScriptedRequest::verified.
    bool verify = false;
};

// Both arguments go into the document unescaped, which is what lets `more` carry whole elements.
std::string hello_reply(const std::string& verdict, const std::string& more) {
    return "<r><VersionCheck>" + verdict + "</VersionCheck>" + more + "</r>";
}
const std::string kHelloParts = "<RelativeURLNextRequest>/poll</RelativeURLNextRequest>"
                                "<RelativeStatusURL>/status</RelativeStatusURL>"
                                "<SpName>Bank%20%C3%BCber%20alles</SpName><authNid>_a7</authNid>"
                                "<date>2026-12-28T08:00:00Z</date>";
// The data mixes both URL spellings of a space, %20 and +, and holds a line break as %0D%0A. The
// random value must return in the answer, and the new RelativeURLNextRequest moves the session
// from /poll to /answer.
const std::string kChallengeReply = "<r><data>the%20challenge%0D%0Aof+the+server</data><random>r0c1</random>"
                                    "<RelativeURLNextRequest>/answer</RelativeURLNextRequest></r>";

class ChallengeSessionTest : public dialogs::testing::AgentDialogTest {
protected:
    void SetUp() override {
        AgentDialogTest::SetUp();
        // A fatal failure inside the base SetUp returns from that function alone, so it has to be
        // asked for here before its results are used.
        if (HasFatalFailure()) return;
        // This CA issued the soft EIDs; the DER form is what serve() names for the signature
        // check. It is separate from the TLS CA made below, which vouches for the server's
        // certificate alone.
        soft_test::run_ok("cd " + soft_test::q(scratch_.path()) + " && openssl x509 -in ca.pem -outform DER -out ca.der");
        tls_ = root_.path() / "tls";
        std::filesystem::create_directories(tls_);
        std::string problem;
        ASSERT_TRUE(vesk::testing::make_server_certificates(tls_, &problem)) << problem;
        set_machine_string("CaFile", (tls_ / "ca.pem").string());
        set_machine_string("Version", kVersion);
    }
    // Returns nothing because the ASSERT macros need a void function. A failure therefore leaves
    // this helper and not its caller.
    static void set_machine_string(const char* name, const std::string& value) {
        vyx::CfgKey raw = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgKeyPtr key(raw);
        // The length counts the terminating NUL, hence size() + 1: for "4.2.0-test" that is 11.
        ASSERT_EQ(vyx::CfgSetValue(raw, name, vyx::CfgTypeString, 0, 0, value.c_str(), std::uint32_t(value.size() + 1)),
                  vyx::CfgOk);
    }
    // Past the script every request gets 404.
    std::unique_ptr<ScriptedServer> serve(const std::vector<Exchange>& exchanges) {
        std::vector<ScriptedExchange> script;
        for (const Exchange& e : exchanges) {
            ScriptedExchange x(e.body, {}, {}, e.status, e.path);
            if (e.verify) x.verify = (scratch_.path() / "ca.der").string();
            script.push_back(std::move(x));
        }
        auto server = std::make_unique<ScriptedServer>(root_.path(), (tls_ / "server.pem").string(),
                                                       (tls_ / "server.key").string(), script,
                                                       ScriptedExchange("", {}, {}, 404), "idp");
        // EXPECT and not ASSERT, since this function returns a value. A port of 0 means that the
        // server did not come up.
        EXPECT_NE(server->port(), 0);
        return server;
    }
    // The soft EID "bob" with its signature pair in "MY", or "alice" with
    // her authentication pair.
    void insert_eid(bool authentication) {
        const std::string name = authentication ? "alice" : "bob";
        // The PIN counter is set before the EID is made, and the EID before its certificate is
        // read for "MY". Both names get a signature pair from eid(); what differs is the
        // certificate put in "MY" and its key spec, 1 for authentication and 2 for signature.
        set_counter(name, 3);
        (void)eid(name, true);
        put_in_my(cert_der(name, authentication ? "auth" : "sign"), authentication ? 1 : 2);
        cards().insert(name);
    }
    std::uint32_t run(ScriptedServer& server, ScriptedUiHost& host, ManualClock& clock, const char16_t* location = u"/start") {
        // The session gets plain pointers to the host, the cards and the clock, so these must
        // outlive it.
        COOBChallange session({&host, &cards(), &clock});
        session.HOST = u"127.0.0.1";
        session.PORT = std::uint32_t(server.port());
        session.LOCATION = location;
        session.COOKIE = net::KvappWidenString(kCookie);
        session.OPT = u"opt";
        return session.run();
    }
    static std::vector<std::string> paths(const std::vector<ScriptedRequest>& log) {
        std::vector<std::string> out;
        for (const ScriptedRequest& r : log) out.push_back(r.path);
        return out;
    }
    static std::vector<std::string> bodies(const std::vector<ScriptedRequest>& log) {
        std::vector<std::string> out;
        for (const ScriptedRequest& r : log) out.push_back(r.body);
        return out;
    }
    // The steps of one successful signature: check the SP line and confirm the choice of the
    // certificate, type the PIN and confirm. The PIN dialog ends first, with kPinSigned, and the
    // dialog beneath it then ends with 0.
    static std::vector<Step> sign_steps(const std::string& at) {
        return {expect_text(dialogs::kIdcSpName, at), ok(), type(dialogs::kIdcPin, kPin), ok(),
                expect_end(dialogs::kPinSigned), expect_end(0)};
    }
    std::filesystem::path tls_;
};

// The whole road: HELLO with the registry's version, a poll without and one
// with the challenge, notify 100, the dialogs, the answer the server checks
// with xmlsec1 and openssl cms; every request with the cookie and agent.
TEST_F(ChallengeSessionTest, SignedAnswerIsVerifiedByTheServer) {
    for (const bool authentication : {false, true}) {
        SCOPED_TRACE(authentication ? "authenticate" : "sign");
        insert_eid(authentication);
        const std::string auth_type = authentication ? "<AuthType>authentication</AuthType>" : "<AuthType>sign</AuthType>";
        auto server = serve({{"/start", hello_reply("OK", auth_type + kHelloParts)},
                             {"/poll", "<r/>"},
                             {"/poll", kChallengeReply},
                             {"/status", "<r/>"},
                             {"/answer", "<r><data>ok</data></r>", 200, true}});
        // The literal is split after \xBC because a hex escape takes in all the hex digits that
        // follow: unsplit, the b and e of "ber" would become part of the escape.
        ScriptedUiHost host(sign_steps("at Bank \xC3\xBC" "ber alles (127.0.0.1)"));
        ManualClock clock;
        EXPECT_EQ(run(*server, host, clock), 0u) << host.verdict();
        EXPECT_EQ(host.verdict(), "");
        const std::vector<ScriptedRequest> log = server->requests();
        EXPECT_EQ(paths(log), (std::vector<std::string>{"/start", "/poll", "/poll", "/status", "/answer"}));
        const std::vector<std::string> sent = bodies(log);
        // Must be an ASSERT: the lines below index up to element 4.
        ASSERT_EQ(sent.size(), 5u);
        EXPECT_EQ(sent[0], kHello);
        EXPECT_EQ(sent[1], kPoll);
        EXPECT_EQ(sent[3], kNotify100);
        EXPECT_EQ(log[4].verified, "ok");
        EXPECT_NE(sent[4].find("<random>r0c1</random>"), std::string::npos);
        EXPECT_NE(sent[4].find("<authnrequestid>_a7</authnrequestid>"), std::string::npos);
        for (const ScriptedRequest& r : log) {
            EXPECT_EQ(r.cookie, "JSESSIONID=" + kCookie);
            EXPECT_EQ(r.cookies, 1);
            EXPECT_EQ(r.agent, "Kelvaro OOB");
            EXPECT_EQ(r.type, "text/xml;charset=utf-8");
        }
        EXPECT_EQ(server->connections(), 1) << "one connection for the session";
        // The one empty poll costs one pause. There is none before the first poll and none once
        // the challenge has arrived.
        EXPECT_EQ(clock.waits, 1);
    }
}

// The edge cases of the exchange, each against its own scripted server.
TEST_F(ChallengeSessionTest, EdgeCasesOfTheExchange) {
    insert_eid(false);
    const std::string sign = "<AuthType>sign</AuthType>";
    // Leaves out RelativeStatusURL, so the polling cases have no /status request among their
    // paths.
    const std::string no_status = "<RelativeURLNextRequest>/poll</RelativeURLNextRequest>";
    const std::string at = "at Bank \xC3\xBC" "ber alles (127.0.0.1)";
    // Cancelling the first dialog ends it with 1, which the session turns into its own result,
    // 1223.
    const std::vector<Step> cancel_steps = {cancel(), expect_end(1)};
    // What a case leaves open is not compared: an empty `bodies` and a negative `waits` switch off
    // their checks, while the result, the dialogs and the paths are checked in each case.
    struct Case {
        const char* name;
        std::vector<Exchange> script;
        std::vector<Step> steps;
        std::uint32_t rc;
        std::vector<std::string> paths;
        std::vector<std::string> bodies; // of the requests after the first, when given
        int waits = -1;
    };
    auto box = [](int id) { return std::vector<Step>{expect_message_box(dialogs::LoadAgentString(id), 0)}; };
    // The version verdict is compared exactly: OK and OKAY go on, OLDER gives 9101, and "ok" or an
    // element not found gives 9102. A truncated HELLO reply gives 1, but one with a DOCTYPE gives
    // 9102. When polling, text that is no XML counts as an empty reply, while status 500 ends the
    // session at once with 2. Some scripts hold a reply that must stay unused: the sixth poll's
    // challenge and /dtd would show up in the paths if they were requested.
    const Case cases[] = {
        {"OKAY is accepted",
         {{"/start", hello_reply("OKAY", sign + kHelloParts)}, {"/poll", kChallengeReply}, {"/status", "<r/>"},
          {"/status", "<r/>"}},
         cancel_steps, 1223, {"/start", "/poll", "/status", "/status"}, {kPoll, kNotify100, kNotify200}, -1},
        {"OLDER is outdated", {{"/start", hello_reply("OLDER", sign + kHelloParts)}}, box(17), 9101, {"/start"}, {}, -1},
        {"ok in lower case is invalid", {{"/start", hello_reply("ok", sign + kHelloParts)}}, box(74), 9102, {"/start"}, {}, -1},
        {"a namespaced reply reads as empty",
         {{"/start", "<r xmlns=\"urn:idp\"><VersionCheck>OK</VersionCheck><AuthType>sign</AuthType></r>"}}, box(74),
         9102, {"/start"}, {}, -1},
        {"an AuthType naming no mode is refused",
         {{"/start", hello_reply("OK", "<AuthType>xyz</AuthType>" + kHelloParts)}}, box(74), 9102, {"/start"}, {}, -1},
        {"no RelativeURLNextRequest keeps LOCATION, no RelativeStatusURL sends no notify",
         {{"/start", hello_reply("OK", sign)}, {"/start", kChallengeReply}}, cancel_steps, 1223, {"/start", "/start"},
         {kPoll}, -1},
        {"five empty polls end with string 46",
         {{"/start", hello_reply("OK", sign + no_status)}, {"/poll", "<r/>"}, {"/poll", "<r><data></data></r>"},
          {"/poll", "not xml"}, {"/poll", "<r/>"}, {"/poll", "<r/>"}, {"/poll", kChallengeReply}},
         box(46), 1, {"/start", "/poll", "/poll", "/poll", "/poll", "/poll"}, {}, 5},
        {"a failing poll ends with 2", {{"/start", hello_reply("OK", sign + no_status)}, {"/poll", "<r/>", 500}},
         box(46), 2, {"/start", "/poll"}, {}, -1},
        {"an empty final data gives string 48",
         {{"/start", hello_reply("OK", sign + kHelloParts)}, {"/poll", kChallengeReply}, {"/status", "<r/>"},
          {"/answer", "<r><data></data></r>", 200, true}},
         [&] {
             // The signing dialogs run to their normal end here; the message box comes after them,
             // because the empty data is found in the reply to the signed answer.
             auto s = sign_steps(at);
             s.push_back(expect_message_box(dialogs::LoadAgentString(48), 0));
             return s;
         }(),
         1, {"/start", "/poll", "/status", "/answer"}, {}, -1},
        {"status 500 on the HELLO gives string 45", {{"/start", "<r/>", 500}}, box(45), 1, {"/start"}, {}, -1},
        {"a HELLO reply that is no XML gives string 45", {{"/start", "<r><VersionCheck>OK"}}, box(45), 1, {"/start"}, {}, -1},
        {"an external entity naming a local file is refused",
         {{"/start", "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY v SYSTEM \"file:///etc/hostname\">]>"
                     "<r><VersionCheck>OK&v;</VersionCheck></r>"}},
         box(74), 9102, {"/start"}, {}, -1},
        {"a DOCTYPE pointing at the server is not fetched",
         {{"/start", "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"https://127.0.0.1:@PORT@/dtd\">"
                     "<r><VersionCheck>OK</VersionCheck></r>"},
          {"/dtd", "<!ENTITY x 'y'>"}},
         box(74), 9102, {"/start"}, {}, -1},
    };
    // Each case gets its own server, dialog host and clock, so counts and logs start from nothing.
    // The EID and the configuration are shared by all cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = serve(c.script);
        ScriptedUiHost host(c.steps);
        ManualClock clock;
        EXPECT_EQ(run(*server, host, clock), c.rc) << host.verdict();
        EXPECT_EQ(host.verdict(), "");
        const std::vector<ScriptedRequest> log = server->requests();
        EXPECT_EQ(paths(log), c.paths);
        const std::vector<std::string> sent = bodies(log);
        // Keeps a session that sent nothing from being indexed; the failed comparison of the paths
        // has already reported it.
        if (!sent.empty()) {
            EXPECT_EQ(sent[0], kHello);
        }
        if (!c.bodies.empty() && !sent.empty()) {
            EXPECT_EQ(std::vector<std::string>(sent.begin() + 1, sent.end()), c.bodies);
        }
        if (c.waits >= 0) {
            EXPECT_EQ(clock.waits, c.waits);
            // The pause does not grow from poll to poll: five empty polls must add up to exactly 5
            // * kPollPause, the last of them included.
            EXPECT_EQ(clock.waited, c.waits * kPollPause);
        }
    }
}

// True once `pred` holds; the bound is for a busy machine, not a measure.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(120)) {
    // Asks every 20 ms. The call after the loop catches a condition that came true during the last
    // sleep, and it means that `pred` is asked at least once even with a limit of zero.
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// A file that does not exist yet reads as an empty string, so callers can wait for text in a log
// that the agent has still to create.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The whole road: the kvapp program started with the URL hands the request
// to the running agent, whose request thread runs the session against the
// server, with the dialogs answered and the soft EID signing. With no
// server in "AllowedServers" the URL is refused by kvapp, and the record
// handed straight to the agent is refused there with the error naming the
// setting; the server sees no request.
TEST_F(ChallengeSessionTest, UrlHandedToTheRunningAgentRunsTheSession) {
    insert_eid(false);
    const std::uint32_t flags = 0xFF; // every trace level: the refusal is read from kvapp's trace
    {
        vyx::CfgKey raw = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&raw, "Qorvel", "Debug", "*", vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        vyx::CfgKeyPtr key(raw);
        ASSERT_EQ(vyx::CfgSetValue(raw, "DebugFlags", vyx::CfgTypeDword, 0, 0, &flags, sizeof flags), vyx::CfgOk);
    }
    {
        vyx::CfgKey raw = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", "AllowedServers", vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgKeyPtr key(raw);
        ASSERT_EQ(vyx::CfgSetValue(raw, "server0", vyx::CfgTypeString, 0, 0, "127.0.0.1", 10), vyx::CfgOk);
    }
    const auto shell_log = root_.path() / "shell.log", sessions = root_.path() / "sessions.log";
    ::setenv("KVAPP_TEST_SHELL", shell_log.c_str(), 1);
    ::setenv("KVAPP_TEST_CARD", "bob", 1);
    ::setenv("KVAPP_TEST_PIN", kPin.c_str(), 1);
    ::setenv("KVAPP_TEST_SP", "at Bank \xC3\xBC" "ber alles (127.0.0.1)", 1);
    // The child inherits the environment as it is at its start, so the KVAPP_TEST_ variables have
    // to be set before this line.
    vesk::testing::ChildProcess agent("kvapp_challenge_agent_helper");
    // Up once its tray shows the idle picture: its main loop then takes hand-overs.
    ASSERT_TRUE(eventually([&] {
        // The newline belongs to the search text: without it, a picture number that merely begins
        // with the same digits would match as well.
        return slurp(shell_log).find("picture " + std::to_string(kPictureIdle) + "\n") != std::string::npos;
    })) << "no agent came up";
    // Runs kvapp to its end and expects exit status 0, which holds for the refused URL below too,
    // so a refusal has to be read from the trace. The quoting matters: an unquoted & in the URL
    // would end the shell command there.
    auto kvapp = [](const std::string& url) {
        int status = -1;
        const std::string out = vesk::testing::run_command(
            vesk::testing::shell_quote(std::string(VESK_BIN_DIR) + "/kvapp") + " " + vesk::testing::shell_quote(url) +
                " 2>&1",
            &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    };

    auto server = serve({{"/start", hello_reply("OK", "<AuthType>sign</AuthType>" + kHelloParts)},
                         {"/poll", kChallengeReply},
                         {"/status", "<r/>"},
                         {"/answer", "<r><data>ok</data></r>", 200, true}});
    // The cookie stands after the = that follows the path, and further options come after &. The
    // session must send it back as JSESSIONID.
    kvapp("com-brovanta-auth://127.0.0.1:" + std::to_string(server->port()) + "/start=" + kCookie + "&opt=o1");
    // kvapp can return before the session is over, so the test waits for the line the helper
    // writes when run() has ended. The newline is written last, so finding it means that the line
    // is complete.
    ASSERT_TRUE(eventually([&] { return slurp(sessions).find('\n') != std::string::npos; }))
        << slurp(root_.path() / "log" / "kvapp_challenge_agent_helper.log");
    // 0 is the session's result, and "ok" says that the dialog script in the helper had nothing to
    // report.
    EXPECT_EQ(slurp(sessions), "challenge 0 ok\n");
    const std::vector<ScriptedRequest> log = server->requests();
    EXPECT_EQ(paths(log), (std::vector<std::string>{"/start", "/poll", "/status", "/answer"}));
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].body, kHello);
    EXPECT_EQ(log[2].body, kNotify100);
    EXPECT_EQ(log[3].verified, "ok");
    for (const ScriptedRequest& r : log) {
        EXPECT_EQ(r.cookie, "JSESSIONID=" + kCookie);
        EXPECT_EQ(r.agent, "Kelvaro OOB");
    }
    EXPECT_EQ(server->connections(), 1);

    {
        vyx::CfgKey raw = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", nullptr, vyx::CfgFlagWrite), vyx::CfgOk);
        vyx::CfgKeyPtr key(raw);
        // A null value of type key written to the parent takes away the AllowedServers key
        // together with server0. The agent keeps running meanwhile, so its refusal below shows
        // that it goes by the setting as it now stands.
        ASSERT_EQ(vyx::CfgSetValue(raw, "AllowedServers", vyx::CfgTypeKey, 0, 0, nullptr, 0), vyx::CfgOk);
    }
    // The server has a valid HELLO reply ready, so a request that slipped through would be
    // answered and would show as a connection.
    auto refused = serve({{"/start", hello_reply("OK", "<AuthType>sign</AuthType>" + kHelloParts)}});
    // The same request as in the URL below but without the scheme, which is the form the record's
    // HOST field takes.
    const std::u16string field =
        u"127.0.0.1:" + net::KvappWidenString(std::to_string(refused->port())) + u"/start=" + net::KvappWidenString(kCookie);
    kvapp("com-brovanta-auth://127.0.0.1:" + std::to_string(refused->port()) + "/start=" + kCookie);
    const std::string not_listed = not_allowed_text("127.0.0.1");
    EXPECT_NE(not_listed.find("AllowedServers"), std::string::npos);
    EXPECT_NE(slurp(root_.path() / "log" / "kvapp.log").find("KVAPP: " + not_listed + "\n"), std::string::npos);
    wChallangeData record;
    ASSERT_TRUE(set_field(record.HOST, field));
    // Goes past kvapp's own check of the server. The result 0 says no more than that the agent
    // took the message; the refusal appears later in the shell's log, which is why the next check
    // waits for it.
    EXPECT_EQ(hand_over(handover_message(kKindChallenge, &record, sizeof record)), 0u);
    EXPECT_TRUE(eventually([&] { return slurp(shell_log).find("error Kelvaro|" + not_listed + "\n") != std::string::npos; }))
        << slurp(shell_log);
    EXPECT_EQ(refused->connections(), 0);
    // Still the single line of the first session: the refused record started no second one.
    EXPECT_EQ(slurp(sessions), "challenge 0 ok\n");

    ::kill(agent.pid(), SIGTERM);
    // SIGTERM must lead to an orderly end with exit code 0; an agent killed by the signal would
    // not give that value.
    EXPECT_EQ(agent.wait(std::chrono::seconds(60)), std::optional<int>(0));
    // The variables belong to the test process, so a later test that starts a child would
    // otherwise pass them on.
    for (const char* name : {"KVAPP_TEST_SHELL", "KVAPP_TEST_CARD", "KVAPP_TEST_PIN", "KVAPP_TEST_SP"}) ::unsetenv(name);
}

// A stop of the agent ends the wait between two polls at once.
TEST_F(ChallengeSessionTest, StoppedClockEndsThePoll) {
    // The HELLO reply names no next URL, so the poll goes to /start again. The third reply is
    // there to be left over: a session that ignored the stop would fetch it.
    auto server = serve({{"/start", hello_reply("OK", "<AuthType>sign</AuthType>")}, {"/start", "<r/>"},
                         {"/start", "<r/>"}});
    StoppableClock clock;
    // Stopped before the session starts, so the very first wait reports the stop. One poll still
    // goes out, because the wait comes after an empty reply; the result 1 and string 46 are the
    // same as when the polls run out.
    clock.stop();
    ScriptedUiHost host({expect_message_box(dialogs::LoadAgentString(46), 0)});
    COOBChallange session({&host, &cards(), &clock});
    session.HOST = u"127.0.0.1";
    session.PORT = std::uint32_t(server->port());
    session.LOCATION = u"/start";
    EXPECT_EQ(session.run(), 1u);
    EXPECT_EQ(host.verdict(), "");
    EXPECT_EQ(paths(server->requests()), (std::vector<std::string>{"/start", "/start"}));
}

// Without the machine value "Version" the session sends nothing.
TEST_F(ChallengeSessionTest, NoVersionSendsNothing) {
    vyx::CfgKey raw = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", nullptr, vyx::CfgFlagWrite), vyx::CfgOk);
    vyx::CfgKeyPtr key(raw);
    // SetUp has written "Version", so it is removed here by writing a null value of length 0.
    ASSERT_EQ(vyx::CfgSetValue(raw, "Version", vyx::CfgTypeString, 0, 0, nullptr, 0), vyx::CfgOk);
    // With an empty script a request would get 404 but still be logged, so the empty list of paths
    // below shows that none was sent.
    auto server = serve({});
    ScriptedUiHost host({expect_message_box(dialogs::LoadAgentString(43), 0)});
    ManualClock clock;
    EXPECT_EQ(run(*server, host, clock), 1u);
    EXPECT_EQ(host.verdict(), "");
    EXPECT_TRUE(paths(server->requests()).empty());
}

} // namespace
} // namespace vesk::agent::challenge
