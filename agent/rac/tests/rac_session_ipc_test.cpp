// The administration session against a scripted TLS server, on the card
// manager of a prepared root: a soft EID and the simulated card in a
// private pcscd's vpcd reader. The server plays the commands and checks
// each poll's result; the user's answers come from the scripted host.
#include <gtest/gtest.h>

#include <libxml/parser.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "agent/clearcrd/clearcrd.h"
#include "agent/clearcrd/terminal_key.h"
#include "agent/net/xml_input.h"
#include "agent/rac/rac_root.h"
#include "agent/rac/rac_session.h"
#include "algorithms/plugin/tests/plugin_loader.h"
#include "cardserver/pcsc/tests/pcsc_test_util.h"
#include "cardserver/pkcs15/pkcs15_card.h"
#include "cardserver/server/card_detect.h"
#include "cardserver/server/card_tables.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/startup/startup.h"
#include "platform/capi/sysstore/system_store.h"
#include "platform/ui/script/scripted_host.h"
#include "testing/card_with_session_manager.h"
#include "testing/cardsim/driver_rig.h"
#include "testing/cardsim/fake_winscard.h"
#include "testing/cardsim/pkcs15_personaliser.h"
#include "testing/cardsim/vicc.h"
#include "testing/cardsim/worker_terminal.h"
#include "testing/scripted_server.h"
#include "testing/soft_eid_files.h"
#include "testing/temp_root.h"
#include "testing/tls_files.h"

namespace vesk::agent::rac {
namespace {

namespace fs = std::filesystem;
using namespace vesk::ui;
using vesk::testing::ScriptedExchange;
using vesk::testing::ScriptedServer;
using vesk::testing::shell_quote;

// Plays whole administration sessions: a scripted TLS server gives one reply per request,
// RacSession::run carries out the command in it, and the result travels in the next poll, where
// the tests read it from the server's log. Results therefore lag by one request. The user's
// answers come from a scripted host, which must be current before run() and hold its steps in the
// order the boxes appear. The fixtures build on one another: the base has the server and its
// certificates, and the two derived from it add real card handling or a modelled worker card.
const std::string kBin = VESK_BIN_DIR;
constexpr const char* kSoftReader = "Asoft";
// Must equal the literal that aim() puts into COOKIE; the server is expected to see it as
// sessionID=c-77 on each request.
constexpr const char* kCookie = "c-77";

// Writes one configuration value; a null sub means the key itself. Text wins when it is given,
// otherwise dword is read and must not be null. The stored length of a text counts its closing
// zero. A failed ASSERT leaves only this helper, so the caller goes on.
void machine_value(const char* sub, const char* name, const std::string* text, const std::uint32_t* dword) {
    vyx::CfgKey raw = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", sub, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
    vyx::CfgKeyPtr key(raw);
    if (text)
        ASSERT_EQ(vyx::CfgSetValue(raw, name, vyx::CfgTypeString, 0, 0, text->c_str(), std::uint32_t(text->size() + 1)),
                  vyx::CfgOk);
    else
        ASSERT_EQ(vyx::CfgSetValue(raw, name, vyx::CfgTypeDword, 0, 0, dword, sizeof *dword), vyx::CfgOk);
}
void set_string(const char* sub, const char* name, const std::string& v) { machine_value(sub, name, &v, nullptr); }
void set_dword(const char* name, std::uint32_t v) { machine_value(nullptr, name, nullptr, &v); }

// The tests compare request bodies as raw text, so this must spell each escape as the client does:
// the double quote becomes an entity, while the apostrophe stays as it is.
std::string xml_text(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '<') out += "&lt;";
        else if (c == '&') out += "&amp;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

// The first exchange of a session. It expects the version that the base SetUp stored, 4.2.1, at
// /rac/start, and names the address for the polls. That address is given without a leading slash:
// rac/poll is later requested as /rac/poll.
ScriptedExchange hello(const std::string& next = "rac/poll") {
    ScriptedExchange e;
    e.reply = "<reply><VersionCheck>OK, go on</VersionCheck><RelativeURLNextRequest>" + next +
              "</RelativeURLNextRequest></reply>";
    e.contains = {"<?xml version='1.0' encoding='UTF-8'?><request><KVversion>4.2.1</KVversion></request>"};
    e.path = "/rac/start";
    return e;
}
std::string mode(const char* m) { return std::string("<reply><mode>") + m + "</mode></reply>"; }
// The parameters are escaped, so markup in them reaches the command as plain text. A parameter
// left out is still sent, as an empty element.
std::string run_reply(const std::string& command, const std::string& p1 = "", const std::string& p2 = "",
                      const std::string& p3 = "") {
    return "<reply><mode>run</mode><command>" + xml_text(command) + "</command><param1>" + xml_text(p1) +
           "</param1><param2>" + xml_text(p2) + "</param2><param3>" + xml_text(p3) + "</param3></reply>";
}
// The poll that carries the result of `command`.
std::string result_of(const std::string& command, const std::string& response) {
    // The text runs on to the end of the request, so a match also proves that nothing follows the
    // result in the poll.
    return "<request_result><command>" + xml_text(command) + "</command><response>" + xml_text(response) +
           "</response></request_result></request>";
}
const std::string kPlainPoll =
    "<?xml version='1.0' encoding='UTF-8'?><request><check_command>get_command</check_command></request>";

// The response text of a logged poll, read back by libxml2.
std::string response_in(const std::string& body) {
    // Parsing undoes the escaping, so callers compare plain text. A failure comes back as a text
    // of its own rather than as an error: the caller's comparison then fails and prints which step
    // went wrong.
    net::XmlDocPtr doc;
    if (net::parse_xml(body.data(), body.size(), doc)) return "<not XML>";
    xmlNodePtr result = net::XmlFindChildElement(xmlDocGetRootElement(doc.get()), "request_result");
    return result ? net::XmlGetChildText(result, "response") : "<no result>";
}

// The part that needs a server but no card: certificates in a tls directory under the root, the
// CaFile entry that lets the client accept them, and the version that hello() expects. Derived
// fixtures must call this SetUp first, because their own steps and server() build on it.
class RacSessionBase : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        tls_ = root_.path() / "tls";
        fs::create_directories(tls_);
        std::string problem;
        ASSERT_TRUE(vesk::testing::make_server_certificates(tls_, &problem)) << problem;
        set_string(nullptr, "CaFile", (tls_ / "ca.pem").string());
        set_string(nullptr, "Version", "4.2.1");
    }
    // The hosts are locals of the tests. When an ASSERT leaves a test early its host may still be
    // the current one, and this drops the pointer to it.
    void TearDown() override { set_current_host(nullptr); }
    std::string file(const char* name) const { return (tls_ / name).string(); }
    // Starts a server that gives the replies of script in order and after that answers each
    // further request with then, by default an idle reply. The caller owns the server and reads
    // its request log after the session.
    std::unique_ptr<ScriptedServer> server(const std::vector<ScriptedExchange>& script,
                                           const ScriptedExchange& then = {mode("idle")}) {
        // Each server of a test its own files.
        auto s = std::make_unique<ScriptedServer>(root_.path(), file("server.pem"), file("server.key"), script, then,
                                                  "scripted" + std::to_string(servers_++));
        EXPECT_NE(s->port(), 0);
        return s;
    }
    // HOST is the name the allow list is checked against and the consent box shows; LOCATION
    // without its slash gives the path /rac/start that hello() expects. The port is known only
    // once the server runs, so this comes after server().
    static void aim(RacSession& s, int port) {
        s.HOST = u"127.0.0.1";
        s.PORT = std::uint32_t(port);
        s.LOCATION = u"rac/start";
        s.COOKIE = u"c-77";
    }
    // The box that opens a session once the host is on the allow list, so its step goes in front
    // of the steps for the commands.
    static std::vector<Step> consent(int answer = kIdYes) {
        return {step::expect_message_box("127.0.0.1 wants to administer your card", answer)};
    }
    fs::path tls_;
    int servers_ = 0;
};

// With the card manager of a prepared root: a soft EID and the card.
class RacSessionTest : public RacSessionBase {
protected:
    void SetUp() override {
        RacSessionBase::SetUp();
        // An ASSERT in the base SetUp returns from that function only. Without this check the rest
        // would run on a root that has no certificates.
        if (HasFatalFailure()) return;
        ASSERT_EQ(vesk::testing::load_alg_plugin(), "");
        ASSERT_EQ(vesk::testing::prepare_card_root(root_.path()), "");
        // The directory name becomes the reader's name: this soft EID is later addressed as "soft
        // -> Asoft".
        vesk::testing::make_soft_eid(paths::data_dir() / "Kelvaro" / "SoftCert" / kSoftReader, scratch_.path(),
                                     "24680");
        card_.emplace(root_.path(), scratch_.path(), kBin, std::vector<std::string>{"--pkcs15", "--bits", "1024"});
        ASSERT_EQ(card_->start(), "");
        set_string("AllowedAdminServers", "lab", "127.0.0.1");
        // Comes after the soft EID, the card and the allow list are in place, so the runtime
        // starts with all of them.
        ASSERT_EQ(VeskInitialize(0), 0u) << VeskGetErrorDesc();
        started_ = true;
    }
    // gtest runs TearDown even after a failed SetUp. started_ is set only once VeskInitialize has
    // succeeded, so a runtime that did not start is not shut down.
    void TearDown() override {
        if (started_) VeskShutdown();
        RacSessionBase::TearDown();
    }
    // Declared before card_, which works with this path: members are destroyed in reverse order,
    // so the directory outlives the card.
    vesk::testing::TempDir scratch_;
    std::optional<vesk::testing::CardWithSessionManager> card_;
    bool started_ = false;
};

TEST_F(RacSessionTest, EveryCommandAndItsEdgeCases) {
    // The target of the one search the list admits: markup that must come
    // back to the server as text.
    const std::string dsml = "<dsml:entry dn=\"cn=a&b\"/> & <x>";
    // The search target speaks plain HTTP, so it gets no certificate files. Its one scripted
    // answer is for /dsml; any later request would get the text "unexpected".
    ScriptedServer target(root_.path(), "", "", {{dsml, {}, {}, 200, "/dsml"}}, {"unexpected"}, "target", true);
    ASSERT_NE(target.port(), 0);
    const std::string allowed = "http://127.0.0.1:" + std::to_string(target.port()) + "/dsml";
    // The port is known only now that the target runs. The URL named outside differs from the
    // listed one only in its path, so its refusal shows that the list looks at more than host and
    // port.
    set_string("RacSearchUrls", "dir", allowed);
    const std::string outside = "http://127.0.0.1:" + std::to_string(target.port()) + "/leak";

    const std::string no_url = "search: no URL";
    // One row per command. With exact false, response is only the beginning that must match, and
    // an empty one matches anything. Rows may leave out trailing parameters, except the first: it
    // is read by index up to run[3] and needs all four entries.
    struct Cmd {
        std::vector<std::string> run; // command and parameters
        std::string response;         // exact, or the start of an error text
        bool exact = true;
    } cmds[] = {
        {{"set", "", "x", "y"}, "UNKNOWN_COMMAND"},
        {{"SET ", "", "x", "y"}, "UNKNOWN_COMMAND"},
        {{"LIST", ""}, "", false}, // the readers: checked below
        {{"LIST", std::string("soft -> ") + kSoftReader}, "auth"}, // the soft EID's credential objects
        {{"LIST", "no such reader"}, "Error:3:", false},
        {{"QUERY", "", ""}, ""},
        {{"QUERY", "", "close"}, "Error:501:", false},
        {{"SET", "", "close", "1"}, "Error:501:", false},
        {{"FIND", "", "class", "cert"}, card_->reader() + "|auth"}, // the first card's certificate
        {{"CALL", "", "search", ""}, "Error:500:", false},             // no arguments
        {{"CALL", "", "search", "a||b"}, "Error:500:", false},         // three, the type empty
        {{"CALL", "", "search", "a|AUTH_UNUSED|"}, "Error:500:", false}, // trailing bar: two
        {{"CALL", "", "search", "|AUTH_UNUSED|x"}, "Error:500:", false}, // leading bar: an empty url
        {{"CALL", "", "search", outside + "|auth_unused|x"}, "Error:501:", false},
        {{"CALL", "", "search", allowed + "|AUTH_CERTIFICATE|00"}, "Error:501:", false},
        {{"CALL", "", "load_p12", "/tmp/x.p12|pw"}, "Error:501:", false},
        {{"CALL", std::string("soft -> ") + kSoftReader, "status", ""}, "Error:3:", false},
        {{"FORMAT", card_->reader(), ""}, "CANCELED"}, // declined
        {{"FORMAT", card_->reader(), ""}, "CANCELED"}, // the card server's PIN dialog cancelled
        {{"CALL", "", "search", allowed + "|auth_unused|"}, "Error:500:", false},
        {{"CALL", "", "search", allowed + "|Auth_Unused|x"}, dsml},
    };
    std::vector<ScriptedExchange> script = {hello()};
    // No command has run yet, so the first poll carries no result. Its reply starts the first row.
    ScriptedExchange first{run_reply(cmds[0].run[0], cmds[0].run[1], cmds[0].run[2], cmds[0].run[3])};
    first.contains = {kPlainPoll};
    first.path = "/rac/poll";
    script.push_back(first);
    const std::size_t n = std::size(cmds);
    // Each pass builds the exchange that receives the result of row i and hands out row i + 1. For
    // i = 0 that is request 2: it brings UNKNOWN_COMMAND for the first row and is answered with
    // the second. The last row is answered with exit.
    for (std::size_t i = 0; i < n; ++i) {
        ScriptedExchange e;
        if (i + 1 < n) {
            auto r = cmds[i + 1].run;
            // Fills the parameters a row leaves out with empty strings, so r[2] and r[3] can be
            // read.
            r.resize(4);
            e.reply = run_reply(r[0], r[1], r[2], r[3]);
        } else {
            e.reply = mode("exit, thanks");
        }
        // The command name is checked for each row. The whole response is added only where it is
        // known exactly; error texts and the list of readers are looked at after the session.
        e.contains = {"<check_command>get_command</check_command><request_result><command>" +
                      xml_text(cmds[i].run[0]) + "</command><response>"};
        if (cmds[i].exact) e.contains.push_back(result_of(cmds[i].run[0], cmds[i].response));
        e.path = "/rac/poll";
        script.push_back(e);
    }
    // A request after exit would be asked for a text it does not hold, and its check would fail.
    auto srv = server(script, {"<reply><mode>idle</mode></reply>", {"no request after exit"}});
    std::vector<Step> steps = consent();
    // The two FORMAT rows in table order: the first is declined at the question, the second is
    // accepted and then cancelled in the PIN dialog. Both answer CANCELED.
    steps.push_back(step::expect_message_box("Do you want to FORMAT the worker card?", kIdNo));
    steps.push_back(step::expect_message_box("Do you want to FORMAT the worker card?", kIdYes));
    // The card's PIN 1 as the card server reads its attempts.
    steps.push_back(step::expect_text(1053, "3"));
    // 1038 is the PIN field, which must open empty; 1053 above shows the attempts left.
    steps.push_back(step::expect_length(1038, 0));
    steps.push_back(step::cancel());
    ScriptedUiHost host(steps);
    set_current_host(&host);
    {
        // After a command the next poll follows at once, so in a script of commands and exit the
        // wait function must not be called.
        RacSession session([](std::uint32_t) { ADD_FAILURE() << "no idle reply in this script"; });
        aim(session, srv->port());
        EXPECT_EQ(session.run(), 0u);
    }
    EXPECT_EQ(host.verdict(), "");
    const auto got = srv->requests();
    ASSERT_EQ(got.size(), script.size()) << "the exit reply ends the session";
    for (const auto& r : got) {
        EXPECT_EQ(r.check, "ok") << "request " << r.n << ": " << r.body;
        EXPECT_EQ(r.cookie, std::string("sessionID=") + kCookie) << r.n;
    }
    // Request 0 is the HELLO and request 1 the poll without a result, hence i + 2. The fixed
    // indexes below follow the same rule: got[4] belongs to cmds[2], got[15] to cmds[13] and
    // got[17] to cmds[15]. A row put in front of these shifts them.
    for (std::size_t i = 0; i < n; ++i) {
        const std::string response = response_in(got[i + 2].body);
        if (cmds[i].exact) EXPECT_EQ(response, cmds[i].response) << cmds[i].run[0] << " " << cmds[i].run[1];
        else EXPECT_EQ(response.rfind(cmds[i].response, 0), 0u) << cmds[i].run[0] << ": " << response;
    }
    // The readers in byte order: the soft EID under its prefix, the vpcd
    // readers (the card's among them) by name.
    const auto readers = RacSplitPath(response_in(got[4].body));
    // The order is that of std::string, by bytes, so "Virtual PCD" with its capital V comes before
    // "soft".
    EXPECT_TRUE(std::is_sorted(readers.begin(), readers.end()));
    EXPECT_EQ(std::count(readers.begin(), readers.end(), std::string("soft -> ") + kSoftReader), 1);
    EXPECT_EQ(std::count(readers.begin(), readers.end(), card_->reader()), 1);
    for (const auto& r : readers)
        EXPECT_TRUE(r == std::string("soft -> ") + kSoftReader || r.rfind("Virtual PCD", 0) == 0) << r;
    // The refusals name their reason; the search list kept every other URL
    // from being fetched.
    EXPECT_NE(response_in(got[15].body).find(kRacSearchUrlsKey), std::string::npos) << got[15].body;
    EXPECT_NE(response_in(got[17].body).find("RacAllowLoadP12"), std::string::npos) << got[17].body;
    // The listed URL also stands in two rows that fail, one with AUTH_CERTIFICATE and one with an
    // empty last part. A single request here shows that neither of them got as far as the network.
    const auto fetched = target.requests();
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].path, "/dsml");
    EXPECT_EQ(srv->connections(), 1) << "one connection for the whole session";
    // The refused load_p12 wrote nothing.
    for (const char* name : {"MY", "ROOT", "CA"}) {
        sysstore::SystemStore store;
        ASSERT_EQ(store.open(name), 0u);
        std::vector<sysstore::StoredCertificate> all;
        ASSERT_EQ(store.enumerate(all), 0u);
        EXPECT_TRUE(all.empty()) << name;
    }
}

TEST_F(RacSessionTest, PollCadenceOverSixtySecondsOnTheManualClock) {
    // HELLO; an idle reply (5000 ms); a command; then idle replies: ten at
    // 500 ms, the eleventh back to 5000 ms. Up to 60 s: polls at 0, 5000
    // (the command), 5000..9500 (ten), 10000..55000 (ten): 22 polls and the
    // HELLO.
    std::vector<std::uint32_t> want_waits = {5000};
    // The waits add up to exactly 60000 ms: 5000 for the first idle reply, 10 times 500 after the
    // command, then 10 times 5000. The command itself adds no wait.
    for (int i = 0; i < 10; ++i) want_waits.push_back(500);
    for (int i = 0; i < 10; ++i) want_waits.push_back(5000);
    const std::size_t want_requests = 23;

    const std::string soft = std::string("soft -> ") + kSoftReader;
    // Only three replies are scripted. The 20 idle polls that follow the command are answered by
    // the server's default reply.
    auto srv = server({hello(), {mode("idle")}, {run_reply("LIST", soft)}});
    ScriptedUiHost host(consent());
    set_current_host(&host);
    ManualClock clock;
    std::vector<std::uint32_t> waits;
    // The wait function needs the session it is passed to, so it reaches it through a pointer,
    // which must be set before run().
    RacSession* self = nullptr;
    RacSession session([&](std::uint32_t ms) {
        waits.push_back(ms);
        clock.advance(ms);
        // The last wait brings the clock to exactly 60000, so the comparison must include that
        // value. The stop comes from inside the wait, and no further poll is sent after it.
        if (clock.now_ms() >= 60000) self->stop();
    });
    self = &session;
    aim(session, srv->port());
    EXPECT_EQ(session.run(), 0u);
    EXPECT_EQ(waits, want_waits);
    const auto got = srv->requests();
    EXPECT_EQ(got.size(), want_requests);
    // Guards got[3]. The requests are the HELLO, the poll answered with idle, the poll answered
    // with LIST, and then the one that carries its result.
    ASSERT_GE(got.size(), 4u);
    EXPECT_NE(got[3].body.find(result_of("LIST", "auth")), std::string::npos) << "the result goes with the next poll";
    EXPECT_EQ(srv->connections(), 1);
    EXPECT_EQ(host.verdict(), "");
}

TEST_F(RacSessionTest, AStopFromAnotherThreadCutsTheWaitShort) {
    auto srv = server({hello()});
    ScriptedUiHost host(consent());
    set_current_host(&host);
    RacSession session; // the real wait: 5000 ms after the first idle reply
    aim(session, srv->port());
    std::chrono::steady_clock::time_point stopped;
    // Two requests mean that the HELLO and the first poll have arrived; the poll gets the default
    // idle reply, which starts the long wait. The loop gives up after about 30 seconds (3000 times
    // 10 ms) and stops the session all the same, so run() can return.
    std::thread stopper([&] {
        // Until the first poll was answered (bounded).
        for (int i = 0; i < 3000 && srv->requests().size() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stopped = std::chrono::steady_clock::now();
        session.stop();
    });
    EXPECT_EQ(session.run(), 0u);
    // Taken before the join, so the time needed to end the thread does not count. The variable
    // stopped is read only after the join, and needs no lock for that reason.
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_EQ(srv->requests().size(), 2u);
    EXPECT_LT(ended - stopped, std::chrono::milliseconds(1000)) << "the 5000 ms wait was cut short";
}

TEST_F(RacSessionTest, LoadP12PutsTheCertificatesWhereTheyBelong) {
    // Without this setting load_p12 is refused with Error:501, as the test of every command sees
    // it.
    set_dword(kRacAllowLoadP12, 1);
    const fs::path w = scratch_.path();
    // Error output is merged into the result, so a failing openssl command explains itself in the
    // test's message.
    const auto sh = [&](const std::string& cmd) {
        int status = -1;
        std::string out = vesk::testing::run_command("cd " + shell_quote(w.string()) + " && " + cmd + " 2>&1", &status);
        EXPECT_EQ(status, 0) << cmd << ": " << out;
        return out;
    };
    // The chain has a self-signed root that may sign certificates and a user certificate that is
    // marked as no CA. This difference decides the stores checked at the end: the user certificate
    // belongs in MY and the root in ROOT.
    sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=RacRoot -keyout ca.key -out ca.pem"
       " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign");
    sh("openssl req -new -newkey rsa:2048 -nodes -subj /CN=racuser -keyout ee.key -out ee.csr");
    sh("printf 'basicConstraints=CA:FALSE\\nkeyUsage=digitalSignature\\n' > ee.ext && openssl x509 -req -in ee.csr"
       " -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ee.ext -out ee.pem");
    const fs::path inside = paths::data_dir() / "admin.p12";
    fs::create_directories(inside.parent_path());
    // The algorithms are named outright, so the file does not depend on the defaults of the
    // installed openssl, which differ between versions.
    sh("openssl pkcs12 -export -inkey ee.key -in ee.pem -certfile ca.pem -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES"
       " -macalg sha1 -passout pass:p12pw -out " + shell_quote(inside.string()));
    // The copy has the same bytes and password as the file in the data directory, so only its
    // place can explain a different answer.
    fs::copy_file(inside, w / "outside.p12");
    // openssl prints a label, an equals sign and pairs such as AB:CD. The part after the sign
    // loses its colons and line break and becomes ABCD, the form of a stored thumbprint.
    const auto fingerprint = [&](const char* pem) {
        std::string fp = sh(std::string("openssl x509 -in ") + pem + " -noout -fingerprint -sha1");
        std::string out;
        for (char c : fp.substr(fp.find('=') + 1))
            if (c != ':' && c != '\n') out += c;
        return out;
    };

    const std::string in = inside.string(), out = (w / "outside.p12").string();
    // Each check belongs to the command of the exchange before it. The file outside the data
    // directory gives Error:501, the wrong password Error:500, and the right call an empty
    // response.
    std::vector<ScriptedExchange> script = {
        hello(),
        {run_reply("CALL", "", "load_p12", out + "|p12pw")},
        {run_reply("CALL", "", "load_p12", in + "|wrong"), {"<response>Error:501:"}},
        {run_reply("CALL", "", "load_p12", in + "|p12pw"), {"<response>Error:500:"}},
        {mode("exit"), {result_of("CALL", "")}},
    };
    auto srv = server(script);
    std::vector<Step> steps = consent();
    // The script holds this box once, so the two failing calls must not ask. Only the load that
    // succeeds puts a root into the store.
    steps.push_back(step::expect_message_box("trusted root", kIdYes));
    ScriptedUiHost host(steps);
    set_current_host(&host);
    {
        RacSession session([](std::uint32_t) {});
        aim(session, srv->port());
        EXPECT_EQ(session.run(), 0u);
    }
    EXPECT_EQ(host.verdict(), "");
    for (const auto& r : srv->requests()) EXPECT_EQ(r.check, "ok") << r.n << ": " << r.body;
    const auto store = [](const char* name) {
        sysstore::SystemStore s;
        EXPECT_EQ(s.open(name), 0u);
        std::vector<sysstore::StoredCertificate> all;
        EXPECT_EQ(s.enumerate(all), 0u);
        return all;
    };
    const auto my = store("MY"), root = store("ROOT"), ca = store("CA");
    ASSERT_EQ(my.size(), 1u);
    EXPECT_EQ(my[0].thumbprint, fingerprint("ee.pem"));
    EXPECT_TRUE(my[0].properties.key_provider.has_value()) << "bound to its soft EID";
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].thumbprint, fingerprint("ca.pem"));
    EXPECT_TRUE(ca.empty());
}

// A tree of no readers, for what does not depend on the cards.
class EmptyTree final : public CRacObject {
public:
    // The table holds nothing but its null terminator, so a lookup finds no member.
    const RacMember* get_member_table() const override {
        static const RacMember table[] = {{nullptr, nullptr, nullptr, nullptr}};
        return table;
    }
};
// Makes the root object of a session in place of the real tree. The object is new on each call and
// passes to the caller through out.
std::uint32_t empty_tree(IRacObject** out) {
    *out = new EmptyTree;
    return 0;
}

TEST_F(RacSessionBase, HelloVerdictsAndTheirMessages) {
    set_string("AllowedAdminServers", "lab", "127.0.0.1");
    // OKAY passes and OLDER does not, so the first two letters decide. Without a next address the
    // polls stay at /rac/start. A missing VersionCheck counts like an empty one. Text that does
    // not parse, a document that declares an entity and a status of 500 all end in the handshake
    // box with result 1, even where the body says OK.
    struct Case {
        std::string reply;
        int status;
        std::uint32_t rc;
        const char* box; // null: none
        const char* poll_path;
    } cases[] = {
        {"<r><VersionCheck>OKAY</VersionCheck></r>", 200, 0, nullptr, "/rac/start"},
        {"<r><VersionCheck>OK</VersionCheck><RelativeURLNextRequest>next/x</RelativeURLNextRequest></r>", 200, 0,
         nullptr, "/next/x"},
        {"<r><VersionCheck>OLDER</VersionCheck></r>", 200, OobVersionOld, kRacStringOutdated, nullptr},
        {"<r><VersionCheck></VersionCheck></r>", 200, OobVersionInvalid, kRacStringInvalid, nullptr},
        {"<r/>", 200, OobVersionInvalid, kRacStringInvalid, nullptr},
        {"not xml", 200, 1, kRacStringHandshake, nullptr},
        {"<!DOCTYPE r [<!ENTITY e \"OK\">]><r><VersionCheck>&e;</VersionCheck></r>", 200, 1, kRacStringHandshake,
         nullptr},
        {"<r><VersionCheck>OK</VersionCheck></r>", 500, 1, kRacStringHandshake, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        ScriptedExchange h(c.reply, {}, {}, c.status);
        // The second exchange is reached only when the HELLO is accepted, and ends the session at
        // once. That is why an accepted case counts two requests and a refused one a single
        // request.
        auto srv = server({h, {mode("exit")}});
        std::vector<Step> steps = consent();
        if (c.box) steps.push_back(step::expect_message_box(c.box, kIdOk));
        ScriptedUiHost host(steps);
        set_current_host(&host);
        {
            RacSession session([](std::uint32_t) {}, empty_tree);
            aim(session, srv->port());
            EXPECT_EQ(session.run(), c.rc);
        }
        EXPECT_EQ(host.verdict(), "");
        // The host belongs to this pass of the loop, so it must stop being the current one before
        // it goes out of scope.
        set_current_host(nullptr);
        const auto got = srv->requests();
        ASSERT_EQ(got.size(), c.poll_path ? 2u : 1u);
        if (c.poll_path) {
            EXPECT_EQ(got[1].path, c.poll_path);
        }
    }
}

TEST_F(RacSessionBase, ModesAreKnownByTheirFirstLetters) {
    set_string("AllowedAdminServers", "lab", "127.0.0.1");
    // run without a command: nothing runs, 500 ms; "idler" is idle; "bogus"
    // changes nothing; "exited" ends.
    auto srv = server({hello("rac/start"), {"<r><mode>runner</mode></r>"}, {mode("idler")}, {mode("bogus")},
                       {mode("exited"), {}, {"<request_result>"}}});
    ScriptedUiHost host(consent());
    set_current_host(&host);
    std::vector<std::uint32_t> waits;
    {
        RacSession session([&](std::uint32_t ms) { waits.push_back(ms); }, empty_tree);
        aim(session, srv->port());
        EXPECT_EQ(session.run(), 0u);
    }
    // One wait each for runner, idler and bogus; exited ends the session before a fourth. The run
    // reply sets the short interval even though it names no command, the idle reply is still
    // within the first ten, and the unknown mode keeps what was set.
    EXPECT_EQ(waits, (std::vector<std::uint32_t>{500, 500, 500}));
    EXPECT_EQ(srv->requests().size(), 5u);
    for (const auto& r : srv->requests()) EXPECT_EQ(r.check, "ok") << r.n;
    EXPECT_EQ(host.verdict(), "");
}

// No allow-list entry or no consent: no session, no request.
TEST_F(RacSessionBase, RefusedHostsAndRefusedConsentSendNothing) {
    struct Case {
        const char* allowed; // null: no list
        std::vector<Step> steps;
    } cases[] = {
        {nullptr, {step::expect_message_box("127.0.0.1 is not listed in " + std::string(kAllowedAdminServersKey),
                                            kIdOk)}},
        {"other.example", {step::expect_message_box("127.0.0.1 is not listed in", kIdOk)}},
        {"127.0.0.1", consent(kIdNo)},
    };
    auto srv = server({hello()});
    for (const auto& c : cases) {
        // The cases share one root and one entry name, each overwriting the one before. The case
        // without a list must therefore stay first.
        if (c.allowed) set_string("AllowedAdminServers", "lab", c.allowed);
        ScriptedUiHost host(c.steps);
        set_current_host(&host);
        RacSession session;
        aim(session, srv->port());
        EXPECT_EQ(session.run(), E_ACCESS_DENIED) << (c.allowed ? c.allowed : "no list");
        EXPECT_EQ(host.verdict(), "");
        set_current_host(nullptr);
    }
    // The server was ready with a HELLO reply, but not even a connection was opened: both the list
    // and the question come before the network.
    EXPECT_TRUE(srv->requests().empty());
    EXPECT_EQ(srv->connections(), 0);
}


// FORMAT of a worker card: the scripted server's command, the user's
// answers from the scripted host, the clearing and key generation on the
// IP10 model behind the fake resource manager; the card server's side of
// the card (its PIN 1) is the same model's VERIFY.
class ModelPinCard final : public WorkerPinCard {
public:
    // The flag needed only sets what pin_needed() reports. The model does not learn of it, and its
    // own commands can still demand the PIN.
    explicit ModelPinCard(std::shared_ptr<cardsim::WorkerCardModel> card, bool needed = true)
        : card_(std::move(card)), needed_(needed) {}
    std::uint32_t pin_needed(bool& needed) override {
        needed = needed_;
        return 0;
    }
    std::uint32_t pin_remain(std::uint16_t& count) override {
        count = std::uint16_t(card_->pin_tries_left());
        return 0;
    }
    // Sends VERIFY with a data field of fixed length. A PIN of more than 8 bytes is turned away
    // before the card sees it and costs no attempt. A shorter one is filled up with zeros to 13
    // bytes, 5 of header and 8 of data: 1234 is sent as 31 32 33 34 00 00 00 00.
    std::uint32_t verify_pin(const SecureBuffer& pin) override {
        if (pin.size() > 8) return E_CARD_WRONG_AUTHPIN;
        cardsim::Bytes apdu = {0x00, 0x20, 0x00, 0x81, 0x08};
        apdu.insert(apdu.end(), pin.data(), pin.data() + pin.size());
        apdu.resize(13, 0x00);
        const cardsim::Bytes answer = card_->transmit(apdu);
        const std::uint16_t sw = cardsim::status_of(answer);
        if (sw == 0x9000) return 0;
        // The last digit of a 63Cx status is the number of attempts left, so the mask lets 63C2
        // and 63C0 alike count as a wrong PIN. Any status other than these and 9000 is reported as
        // blocked.
        if ((sw & 0xFFF0) == 0x63C0) return E_CARD_WRONG_AUTHPIN;
        return E_CARD_AUTHPIN_BLOCKED;
    }

private:
    // The same model sits in the reader that the clearing uses, so the attempts taken on one path
    // show on the other.
    std::shared_ptr<cardsim::WorkerCardModel> card_;
    bool needed_;
};

constexpr const char* kWorkerReader = "Worker Reader 00";
constexpr const char* kWorkerPin = "12345678";

// FORMAT on a modelled card: SetUp installs a terminal key and puts fake_ in place of the resource
// manager, insert() places a card in its reader, and run() plays a session and returns one
// response per FORMAT. The host is gone when run() returns, so its log is kept in log_ for
// count_in_log().
class RacFormat : public RacSessionBase {
protected:
    void SetUp() override {
        RacSessionBase::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(vesk::testing::load_alg_plugin(), "");
        set_string("AllowedAdminServers", "lab", "127.0.0.1");
        ASSERT_EQ(cardsim::make_worker_terminal(terminal_), "");
        key_file_ = root_.path() / "terminal.pem";
        ASSERT_EQ(cardsim::install_worker_terminal(key_file_, terminal_), "");
        clearcrd::use_winscard(fake_);
        clearcrd::clear_stop();
    }
    // Null takes the fake out again. The tests with a private pcscd make the same call to reach
    // the real resource manager.
    void TearDown() override {
        clearcrd::use_winscard(nullptr);
        RacSessionBase::TearDown();
    }
    // The card must trust the terminal whose key SetUp installed. The reader and the caller hold
    // the same model, so a test can look at the card's files and keys after the run.
    std::shared_ptr<cardsim::WorkerCardModel> insert(cardsim::WorkerCard kind) {
        cardsim::ModelOptions o;
        o.pin1 = kWorkerPin;
        auto card = cardsim::make_worker_card_model(kind, o);
        cardsim::trust_worker_terminal(*card, terminal_);
        fake_->add_reader(kWorkerReader, card);
        return card;
    }
    // The responses of one FORMAT command per entry of `server_pins`.
    std::vector<std::string> run(const std::vector<Step>& dialog_steps, const std::vector<std::string>& server_pins,
                                 std::shared_ptr<cardsim::WorkerCardModel> card, bool pin_needed = true,
                                 const std::string& card_reader = kWorkerReader) {
        std::vector<ScriptedExchange> script = {hello()};
        for (const std::string& pin : server_pins) script.push_back({run_reply("FORMAT", card_reader, pin)});
        script.push_back({mode("exit")});
        auto srv = server(script);
        std::vector<Step> steps = consent();
        // The consent box stands first, so dialog_steps hold only what the FORMAT commands
        // themselves show.
        steps.insert(steps.end(), dialog_steps.begin(), dialog_steps.end());
        ScriptedUiHost host(steps);
        set_current_host(&host);
        {
            RacSession session([](std::uint32_t) {}, empty_tree);
            // Sets how the session opens the card for its PIN check. Each call makes a new
            // ModelPinCard on the same model, so attempts carry over from one FORMAT to the next.
            // A reader name other than the expected one is refused, which shows that the name from
            // the command is passed on unchanged.
            session.set_worker_card_opener([card, pin_needed, card_reader](const std::string& reader,
                                                                           std::unique_ptr<WorkerPinCard>& out) {
                if (reader != card_reader) return VeskReportError(E_READER_NOT_FOUND, "no such reader");
                out = std::make_unique<ModelPinCard>(card, pin_needed);
                return 0u;
            });
            aim(session, srv->port());
            EXPECT_EQ(session.run(), 0u);
        }
        EXPECT_EQ(host.verdict(), "");
        log_ = host.log();
        set_current_host(nullptr);
        std::vector<std::string> responses;
        const auto got = srv->requests();
        // The first two requests, the HELLO and the first poll, carry no result. With two PINs
        // there are four requests, and the responses are in got[2] and got[3].
        for (std::size_t i = 2; i < got.size(); ++i) responses.push_back(response_in(got[i].body));
        return responses;
    }
    static std::vector<Step> asked(int answer = kIdYes) {
        return {step::expect_message_box("Do you want to FORMAT the worker card?\nThis cannot be undone!", answer)};
    }
    static Step final_step() { return step::expect_message_box("Final step:\nPlease remove the worker card", kIdOk); }
    // Counts whole lines, so the title and the line breaks of a box must match as well.
    std::size_t count_in_log(const std::string& line) const {
        return std::size_t(std::count(log_.begin(), log_.end(), line));
    }

    // Shared with clearcrd while it is in use; the fixture keeps its own share to count open
    // contexts and calls.
    std::shared_ptr<cardsim::FakeWinscard> fake_ = std::make_shared<cardsim::FakeWinscard>();
    cardsim::WorkerTerminal terminal_;
    fs::path key_file_;
    std::vector<std::string> log_;
};

TEST_F(RacFormat, TypedPinFormatsTheCardAndGeneratesItsKeys) {
    auto card = insert(cardsim::WorkerCard::ip10);
    std::vector<Step> steps = asked();
    // The server sent an empty PIN, so the dialog asks for one. 1053 shows the attempts left and
    // 1038 takes the PIN.
    steps.push_back(step::expect_text(1053, "3"));
    steps.push_back(step::type(1038, kWorkerPin));
    steps.push_back(step::ok());
    steps.push_back(final_step());
    EXPECT_EQ(run(steps, {""}, card), (std::vector<std::string>{"OK"}));
    // 4 and 10 are the card's numbers for the two keys that a FORMAT generates.
    EXPECT_NE(card->generated_key(4), nullptr);
    EXPECT_NE(card->generated_key(10), nullptr);
    EXPECT_EQ(count_in_log("message box \"Format SmartCard: Do you want to FORMAT the worker card?\nThis cannot be "
                           "undone!\""),
              1u);
    // Each context that the clearing opened has been released, so nothing of ours still holds the
    // reader.
    EXPECT_EQ(fake_->open_contexts(), 0u);
}

TEST_F(RacFormat, ServerPinFormatsWithoutTheDialogAndIsKeptForTheNextFormat) {
    auto card = insert(cardsim::WorkerCard::ip10);
    // The first FORMAT has only the question and the final box. There is no step for a PIN dialog,
    // so the script would not fit if one opened.
    std::vector<Step> steps = asked();
    steps.push_back(final_step());
    // The second FORMAT: the server sends no PIN; the dialog still asks (the
    // card needs it), the kept one is not used behind the user's back.
    for (const Step& s : asked()) steps.push_back(s);
    steps.push_back(step::type(1038, kWorkerPin));
    steps.push_back(step::ok());
    steps.push_back(final_step());
    EXPECT_EQ(run(steps, {kWorkerPin, ""}, card), (std::vector<std::string>{"OK", "OK"}));
}

// The card server says no PIN is needed: the first FORMAT has none kept, so
// the clearing's wrong PIN brings the box and the dialog; the second uses
// the kept one without asking.
TEST_F(RacFormat, PinNotNeededUsesTheKeptPinAndAnEmptyOneBringsTheDialog) {
    auto card = insert(cardsim::WorkerCard::ip10);
    std::vector<Step> steps = asked();
    steps.push_back(step::expect_message_box("Invalid PIN!", kIdOk));
    steps.push_back(step::type(1038, kWorkerPin));
    steps.push_back(step::ok());
    steps.push_back(final_step());
    for (const Step& s : asked()) steps.push_back(s);
    steps.push_back(final_step());
    EXPECT_EQ(run(steps, {"", ""}, card, false), (std::vector<std::string>{"OK", "OK"}));
    // This title belongs to the box for the PIN that the clearing refused, before the dialog
    // opens. A wrong PIN typed into the dialog brings a box titled TITLE instead.
    EXPECT_EQ(count_in_log("message box \"Kelvaro OOB Error: Invalid PIN!\n\""), 1u);
}

TEST_F(RacFormat, WrongServerPinFallsBackToTheDialog) {
    auto card = insert(cardsim::WorkerCard::ip10);
    std::vector<Step> steps = asked();
    steps.push_back(step::expect_text(1053, "2")); // the server's PIN took one attempt
    steps.push_back(step::type(1038, kWorkerPin));
    steps.push_back(step::ok());
    steps.push_back(final_step());
    EXPECT_EQ(run(steps, {"00000000"}, card), (std::vector<std::string>{"OK"}));
    // The right PIN puts the attempts back from 2 to 3.
    EXPECT_EQ(card->pin_tries_left(), 3);
}

TEST_F(RacFormat, ThreeWrongPinsSayInvalidPinEachTimeAndCancelAnswersCanceled) {
    auto card = insert(cardsim::WorkerCard::ip10);
    const cardsim::Bytes prkdf = card->file({0x4408});
    std::vector<Step> steps = asked();
    // The attempts are read before each try, so they run 3, 2, 1 and reach 0 after the loop. Even
    // then the dialog stays open until the user cancels it.
    for (const char* expected_tries : {"3", "2", "1"}) {
        steps.push_back(step::expect_text(1053, expected_tries));
        steps.push_back(step::type(1038, "87654321"));
        steps.push_back(step::ok());
        steps.push_back(step::expect_message_box("Invalid PIN!", kIdOk));
        steps.push_back(step::expect_length(1038, 8)); // the dialog stays open with its field
        steps.push_back(step::clear(1038));
    }
    steps.push_back(step::expect_text(1053, "0"));
    steps.push_back(step::cancel());
    EXPECT_EQ(run(steps, {""}, card), (std::vector<std::string>{"CANCELED"}));
    EXPECT_EQ(count_in_log("message box \"TITLE: Invalid PIN!\""), 3u);
    EXPECT_EQ(card->file({0x4408}), prkdf) << "nothing was cleared";
}

TEST_F(RacFormat, DecliningTouchesNeitherReaderNorCard) {
    auto card = insert(cardsim::WorkerCard::ip10);
    const cardsim::Bytes unused = card->file({0x5033});
    EXPECT_EQ(run(asked(kIdNo), {kWorkerPin}, card), (std::vector<std::string>{"CANCELED"}));
    // The question is put before the reader is opened, so a No leaves both logs empty although the
    // server had sent the right PIN.
    EXPECT_TRUE(card->log().entries().empty());
    EXPECT_TRUE(fake_->calls().empty());
    EXPECT_EQ(card->file({0x5033}), unused);
}

TEST_F(RacFormat, RefusalsOfTheCardAndOfTheMachine) {
    // Three ways for FORMAT to stop after the question. A card of another kind and a refused key
    // generation both answer CANCELED, while the missing terminal key has an error text of its
    // own.
    struct Case {
        const char* name;
        cardsim::WorkerCard kind;
        std::function<void(cardsim::WorkerCardModel&)> arrange;
        std::string response;
        bool formatted; // the final step was shown
    } cases[] = {
        {"IP8", cardsim::WorkerCard::ip8, [](cardsim::WorkerCardModel&) {}, "CANCELED", false},
        {"refused GENERATE", cardsim::WorkerCard::ip10,
         [](cardsim::WorkerCardModel& c) { c.set_generate_refusal(0x6A84); }, "CANCELED", false},
        {"no terminal key", cardsim::WorkerCard::ip10,
         [this](cardsim::WorkerCardModel&) { set_string(nullptr, clearcrd::kTerminalAuthKeyValue, ""); },
         "Error:503:Not supported terminal key not configured", false},
    };
    // The last case empties a setting that is not restored within the test, so a case that needs
    // the terminal key must come before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto card = insert(c.kind);
        c.arrange(*card);
        EXPECT_EQ(run(asked(), {kWorkerPin}, card), (std::vector<std::string>{c.response}));
        EXPECT_EQ(fake_->open_contexts(), 0u);
        // The next case inserts its card under the same reader name, so the old reader has to go
        // first.
        fake_->remove_reader(kWorkerReader);
    }
}

// Without a usable terminal key file the IP10 card could not be given new
// keys: FORMAT refuses before the clearing, and the card keeps its files
// and its keys as they were.
TEST_F(RacFormat, Ip10WithoutTheTerminalKeyFileAnswers503AndTheCardIsUnchanged) {
    const fs::path open_to_others = root_.path() / "others.pem";
    struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"no file named", [this] { set_string(nullptr, clearcrd::kTerminalAuthKeyValue, ""); }},
        {"readable by others",
         [&] {
             // The file holds the same terminal key that the card trusts; only the added read
             // permission sets it apart from a usable one.
             ASSERT_EQ(cardsim::install_worker_terminal(open_to_others, terminal_), "");
             fs::permissions(open_to_others, fs::perms::others_read, fs::perm_options::add);
         }},
    };
    // PrkDF, UnusedSpace, the certificate, data object and public files.
    const std::uint16_t files[] = {0x4408, 0x5033, 0x4405, 0x4406, 0x4407, 0x433F};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto card = insert(cardsim::WorkerCard::ip10);
        // Files and keys are read straight from the model, so taking the picture sends no command
        // to the card.
        std::map<std::uint16_t, cardsim::Bytes> before;
        for (std::uint16_t f : files) before[f] = card->file({f});
        const std::set<std::uint8_t> keys = card->keys();
        // Two empty sets would also be equal, so the comparison after the run needs a card that
        // starts with keys.
        ASSERT_FALSE(keys.empty());
        // The scripted host fails the run on any box beyond the question:
        // no final step is shown.
        EXPECT_EQ(run(asked(), {kWorkerPin}, card),
                  (std::vector<std::string>{"Error:503:Not supported terminal key not configured"}));
        for (std::uint16_t f : files) EXPECT_EQ(card->file({f}), before[f]) << std::hex << "file " << f;
        EXPECT_EQ(card->keys(), keys);
        EXPECT_EQ(fake_->open_contexts(), 0u);
        fake_->remove_reader(kWorkerReader);
    }
}

TEST_F(RacFormat, EmptyOrUnknownReaderAnswersCanceled) {
    auto card = insert(cardsim::WorkerCard::ip10);
    // The reader stays but is empty. The opener still hands out the model, so the PIN is accepted
    // and it is the clearing that finds no card.
    fake_->remove_card(kWorkerReader);
    set_dword("WorkerCardWait", 0);
    EXPECT_EQ(run(asked(), {kWorkerPin}, card), (std::vector<std::string>{"CANCELED"}));
}


// The same behind a private pcscd and its vpcd reader: the card stays the
// model, served from this process; afterwards opensc-tool takes the reader
// exclusively, which it could not while any handle of ours was left.
TEST_F(RacFormat, BehindPcscdFormatAnswersOkAndLeavesTheReaderFree) {
    cardsim::PrivatePcscd pcscd(root_.path() / "pcscd");
    ASSERT_EQ(pcscd.start(), "");
    // SetUp put the fake in place; without this call the clearing would use it and not reach
    // pcscd.
    clearcrd::use_winscard(nullptr);
    // insert() would place the card in the fake reader, so the model is made here by hand and
    // served through the vpcd port.
    cardsim::ModelOptions o;
    o.pin1 = kWorkerPin;
    auto card = cardsim::make_worker_card_model(cardsim::WorkerCard::ip10, o);
    cardsim::trust_worker_terminal(*card, terminal_);
    cardsim::ViccCard vicc(card, pcscd.port());
    // The card reaches pcscd only some time after it is connected, so the test waits for it, here
    // up to 30 seconds.
    ASSERT_TRUE(pcscd.wait_for_card(0, 30000));
    const std::string reader = cardsim::PrivatePcscd::reader_name(0);

    // Declined (the card untouched), then with the PIN typed into the
    // dialog, then with the server's PIN.
    std::vector<ScriptedExchange> script = {hello(), {run_reply("FORMAT", reader, "")}, {run_reply("FORMAT", reader, "")},
                                            {run_reply("FORMAT", reader, kWorkerPin)}, {mode("exit")}};
    auto srv = server(script);
    std::vector<Step> steps = consent();
    for (const Step& s : asked(kIdNo)) steps.push_back(s);
    for (const Step& s : asked()) steps.push_back(s);
    steps.push_back(step::expect_text(1053, "3"));
    steps.push_back(step::type(1038, kWorkerPin));
    steps.push_back(step::ok());
    steps.push_back(final_step());
    for (const Step& s : asked()) steps.push_back(s);
    steps.push_back(final_step());
    ScriptedUiHost host(steps);
    set_current_host(&host);
    std::size_t commands_after_decline = 0;
    {
        RacSession session([](std::uint32_t) {}, empty_tree);
        session.set_worker_card_opener([&](const std::string&, std::unique_ptr<WorkerPinCard>& out) {
            // The opener is first called in the second FORMAT, since the declined one ends at the
            // question. The log size is taken at that moment plus one, so that zero can mean "not
            // yet taken": an empty log gives the 1 that is expected below.
            if (!commands_after_decline) commands_after_decline = card->log().entries().size() + 1;
            out = std::make_unique<ModelPinCard>(card);
            return 0u;
        });
        aim(session, srv->port());
        EXPECT_EQ(session.run(), 0u);
    }
    EXPECT_EQ(host.verdict(), "");
    set_current_host(nullptr);
    EXPECT_EQ(commands_after_decline, 1u) << "the declined FORMAT sent the card nothing";
    const auto got = srv->requests();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(response_in(got[2].body), "CANCELED");
    EXPECT_EQ(response_in(got[3].body), "OK");
    EXPECT_EQ(response_in(got[4].body), "OK");
    EXPECT_EQ(card->keys(), (std::set<std::uint8_t>{4, 10, 13}));

    const fs::path conf = root_.path() / "opensc.conf";
    // With this setting opensc-tool asks for the reader for itself alone, and fails while any
    // other handle is open on it.
    std::ofstream(conf) << "app default {\n  reader_driver pcsc {\n    connect_exclusive = true;\n  }\n}\n";
    // Returns empty text when the tool ended with 0 and the card answered 90 00, and otherwise the
    // tool's output, so a failed comparison shows the reason.
    const auto exclusive = [&] {
        int status = -1;
        const std::string tool = vesk::testing::run_command(
            "OPENSC_CONF=" + shell_quote(conf.string()) + " PCSCLITE_CSOCK_NAME=" +
                shell_quote(cardsim::PrivatePcscd::socket_path()) +
                " opensc-tool -r 0 -c default -s 00A4040C0CA000000063504B43532D3135 2>&1",
            &status);
        return status == 0 && tool.find("SW1=0x90, SW2=0x00") != std::string::npos ? std::string() : tool;
    };
    EXPECT_EQ(exclusive(), "");
    // The judge itself: a handle left open keeps opensc-tool out.
    auto w = pcsc::pcsc_lite_winscard();
    pcsc::ScContext context = 0;
    pcsc::ScHandle handle = 0;
    std::uint32_t protocol = 0;
    ASSERT_EQ(w->establish_context(context), 0u);
    ASSERT_EQ(w->connect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, handle,
                         protocol),
              0u);
    EXPECT_NE(exclusive(), "");
    (void)w->disconnect(handle, SCARD_LEAVE_CARD);
    (void)w->release_context(context);
    // With the handle closed the tool gets in again, so it was this handle and nothing else that
    // kept it out.
    EXPECT_EQ(exclusive(), "");
}

// After a FORMAT behind pcscd, the card server's view of the card: its PC/SC
// driver, detection and PKCS#15 profile open the card in the vpcd reader and
// find both keys in the PrkDF, and qocard-probe, in another process, reads
// through the SetCOS driver the two keys the card generated. openssl judges them:
// 2048 bits, the card's own keys, and SHA-1(00 || modulus) is the key
// identifier the PrkDF now holds.
TEST_F(RacFormat, BehindPcscdTheCardServerOpensTheFormattedCardAndReadsItsTwoNewKeys) {
    cardsim::PrivatePcscd pcscd(root_.path() / "pcscd");
    ASSERT_EQ(pcscd.start(), "");
    clearcrd::use_winscard(nullptr);
    cardsim::ModelOptions o;
    o.pin1 = kWorkerPin;
    auto card = cardsim::make_worker_card_model(cardsim::WorkerCard::ip10, o);
    cardsim::trust_worker_terminal(*card, terminal_);
    cardsim::ViccCard vicc(card, pcscd.port());
    ASSERT_TRUE(pcscd.wait_for_card(0, 30000));
    const std::string reader = cardsim::PrivatePcscd::reader_name(0);

    std::vector<Step> steps = asked();
    steps.push_back(step::expect_text(1053, "3"));
    steps.push_back(step::type(1038, kWorkerPin));
    steps.push_back(step::ok());
    steps.push_back(final_step());
    // The name of the vpcd reader is passed on because the opener in run() compares against it.
    // The rest needs a formatted card, hence the ASSERT.
    ASSERT_EQ(run(steps, {""}, card, true, reader), (std::vector<std::string>{"OK"}));

    // Tools started from here find the private pcscd through this variable. Their input comes from
    // /dev/null, so one that asks a question cannot hang the test.
    const std::string env = "PCSCLITE_CSOCK_NAME=" + shell_quote(cardsim::PrivatePcscd::socket_path()) + " ";
    const auto sh = [&](const std::string& command) {
        int status = -1;
        const std::string out = vesk::testing::run_command(env + command + " </dev/null 2>&1", &status);
        EXPECT_EQ(status, 0) << command << "\n" << out;
        return out;
    };
    {
        // Detection as the card server does it, with its PKCS#15 profile.
        struct Maker {
            // The profile maker is global. The destructor resets it even when an ASSERT leaves the
            // test early, and as maker is declared first it is destroyed last, after the profile
            // and the driver.
            Maker() { set_pkcs15_profile_maker(&CreatePkcs15Profile); }
            ~Maker() { set_pkcs15_profile_maker(nullptr); }
        } maker;
        sComMember<pcsc_test::RecordingServer> readers;
        readers.attach(new pcsc_test::RecordingServer);
        sComMember<ICardReaderDriver> driver;
        // The driver reports to the recording server, which is how the test learns that the reader
        // and its card have arrived.
        ASSERT_EQ(pcsc::PcscDriverCreate(readers.get(), driver.put()), 0u);
        ASSERT_TRUE(readers->wait_for("add_reader " + reader, 1, 60));
        // The reader comes first and its card after it: detection needs the card.
        ASSERT_TRUE(readers->wait_for("card_in " + reader, 1, 60));
        sComMember<ICardReaderDevice> device = readers->device(reader);
        ASSERT_TRUE(device);
        const auto devices = make_card_device_list(card_device_table());
        const auto profiles = make_card_profile_list(card_profile_table());
        sComMember<ICardCardProfile> profile;
        std::uint32_t type = 0;
        ASSERT_EQ(detect_card(devices, profiles, device.get(), readers.get(), profile.put(), &type), 0u);
        ASSERT_EQ(type, kProfilePkcs15);
        // detect_card hands out the general interface; the cast is valid only because the type was
        // checked just before.
        auto& opened = *static_cast<Pkcs15Card*>(profile.get());
        EXPECT_EQ(opened.count_card_objects(kRoleAuthKey), 1u);
        EXPECT_EQ(opened.count_card_objects(kRoleSignKey), 1u);
        std::uint32_t life = 0;
        EXPECT_EQ(opened.get_card_life_cycle(life), 0u);
        EXPECT_EQ(life, 2u);
        char* number = nullptr;
        ASSERT_EQ(opened.get_card_number(&number), 0u);
        EXPECT_STREQ(number, "49100001") << "the TokenInfo serial";
        // get_card_number() hands the string over to the caller, who must free it this way.
        VeskStringFree(number);
    }

    const std::string prkdf = cardsim::to_hex(card->file({0x4408}));
    std::string previous;
    // Each pair joins the key number given to the probe with the card's own: 1 is key 4 and 2 is
    // key 10.
    for (const auto& [key_no, number] : {std::pair{1, 4}, std::pair{2, 10}}) {
        SCOPED_TRACE("key " + std::to_string(number));
        const cardsim::RsaKeySlot* made = card->generated_key(std::uint16_t(number));
        ASSERT_NE(made, nullptr);
        std::string out =
            sh(shell_quote(VESK_CARDPROBE) + " pubkey " + shell_quote(reader) + " --key-no " + std::to_string(key_no) +
               " --dir 3F00");
        // The probe ends its output with a line break, which would spoil the comparison and the
        // conversion from hex.
        if (!out.empty() && out.back() == '\n') out.pop_back();
        EXPECT_EQ(out, cardsim::to_hex(cardsim::rsa_public_key_der(*made)));
        // In the second pass this proves that the two keys differ; in the first, previous is
        // empty, so it proves that the probe printed something.
        EXPECT_NE(out, previous);
        previous = out;
        const fs::path der = root_.path() / ("key" + std::to_string(number) + ".der");
        const cardsim::Bytes bytes = cardsim::from_hex(out);
        std::ofstream(der, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        const std::string text = sh("openssl rsa -RSAPublicKey_in -inform DER -in " + shell_quote(der.string()) +
                                    " -noout -text -modulus");
        EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
        const auto at = text.find("Modulus=");
        ASSERT_NE(at, std::string::npos) << text;
        // A modulus of 2048 bits has its top bit set, so DER puts a zero byte in front to keep the
        // number positive. openssl prints the modulus without it, and it has to be put back before
        // hashing.
        cardsim::Bytes hashed = {0x00};
        // Skips the 8 characters of "Modulus=" and takes the rest of that line, without its line
        // break.
        const cardsim::Bytes modulus = cardsim::from_hex(text.substr(at + 8, text.find('\n', at) - at - 8));
        hashed.insert(hashed.end(), modulus.begin(), modulus.end());
        const fs::path input = root_.path() / ("hashed" + std::to_string(number));
        std::ofstream(input, std::ios::binary)
            .write(reinterpret_cast<const char*>(hashed.data()), std::streamsize(hashed.size()));
        // With -r the digest comes first on the line; SHA-1 has 20 bytes, which makes 40
        // characters. They are raised to upper case to match the hex of the card's file.
        std::string id = sh("openssl dgst -sha1 -r " + shell_quote(input.string())).substr(0, 40);
        for (char& c : id) c = char(std::toupper(static_cast<unsigned char>(c)));
        // 04 14 is the DER header of an octet string of 20 bytes, so the identifier must appear as
        // a field of that length and not just as a run of equal bytes.
        EXPECT_NE(prkdf.find("0414" + id), std::string::npos) << id << " in " << prkdf;
    }
}

} // namespace
} // namespace vesk::agent::rac
