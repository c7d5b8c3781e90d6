// A whole challenge session against the scripted TLS server with a soft
// EID (RSA-2048): connect, HELLO, one poll that brings the challenge, the
// notify, the dialogs answered at once, the answer signed (PKCS#7 and XML
// signature) and posted. Beside it the same work by the commands: openssl
// cms -sign of the challenge, xmlsec1 --sign of a pre-made answer document
// and one curl process posting the four requests on one connection. Where
// the work differs: ours opens the PIN-protected PKCS#12 key file and
// builds the answer document; the commands read an unprotected PEM key but
// each starts a process.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/challenge/challenge_session.h"
#include "agent/ui/cert_select.h"
#include "agent/ui/pin_dialog.h"
#include "agent/ui/tests/soft_cards.h"
#include "bench/bench_answer.h"
#include "bench/bench_plugin.h"
#include "bench/bench_root.h"
#include "bench/bench_util.h"
#include "core/card/local/local_card_server.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/startup/startup.h"
#include "platform/ui/script/scripted_host.h"
#include "testing/command.h"
#include "testing/scripted_server.h"
#include "testing/tls_files.h"

namespace fs = std::filesystem;
using namespace vesk;
using namespace vesk::agent;
using testing::shell_quote;

namespace {

constexpr const char kPin[] = "12345";
constexpr const char kCookie[] = "bench";
constexpr int kIters = 2, kReps = 11;
// Sessions run in all: the first one (whose answer gives the template),
// then one warm-up and the timed ones of each side.
constexpr int kSessions = 1 + 2 * (1 + kIters * kReps);

const std::string kHello = "<?xml version='1.0' encoding='UTF-8'?><request><KVversion>4.2.1</KVversion></request>";
const std::string kPoll = "<?xml version='1.0' encoding='UTF-8'?><request><GetChallange>NONE</GetChallange></request>";
const std::string kNotify = "<?xml version='1.0' encoding='UTF-8'?><request><notify>100</notify></request>";
const std::string kChallenge(64, 'c');

bool set_value(const char* name, const std::string& v) {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate) != vyx::CfgOk)
        return false;
    vyx::CfgKeyPtr key(raw);
    return vyx::CfgSetValue(raw, name, vyx::CfgTypeString, 0, 0, v.c_str(), std::uint32_t(v.size() + 1)) == vyx::CfgOk;
}

// The soft EID's PIN counter as its import sets it: three tries left.
bool set_pin_counter(const char* reader) {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", ("Kelvacard\\" + std::string(reader)).c_str(),
                        vyx::CfgFlagUser | vyx::CfgFlagWrite | vyx::CfgFlagCreate) != vyx::CfgOk)
        return false;
    vyx::CfgKeyPtr key(raw);
    const std::uint32_t tries = 3;
    return vyx::CfgSetValue(raw, "PinCounter", vyx::CfgTypeDword, 0, 0, &tries, sizeof tries) == vyx::CfgOk;
}

// One session's four exchanges, as the server plays them to either side.
std::vector<testing::ScriptedExchange> script() {
    const testing::ScriptedExchange hello("<r><VersionCheck>OK</VersionCheck><AuthType>auth</AuthType>"
                                          "<RelativeURLNextRequest>/poll</RelativeURLNextRequest>"
                                          "<RelativeStatusURL>/status</RelativeStatusURL><SpName>Bench</SpName>"
                                          "<authNid>_a7f0</authNid><date>2026-12-28T07:30:00Z</date></r>");
    const testing::ScriptedExchange challenge("<r><data>" + kChallenge + "</data><random>r0c1d2e3</random>"
                                              "<RelativeURLNextRequest>/answer</RelativeURLNextRequest></r>");
    const testing::ScriptedExchange notified("<r/>"), accepted("<r><data>ok</data></r>");
    std::vector<testing::ScriptedExchange> out;
    for (int i = 0; i < kSessions; ++i)
        for (const auto* e : {&hello, &challenge, &notified, &accepted}) out.push_back(*e);
    return out;
}

// One block of curl's configuration: a POST of the file to the path.
std::string curl_block(const std::string& url, const fs::path& body, const fs::path& ca) {
    return "url = \"" + url + "\"\ndata-binary = \"@" + body.string() + "\"\ncacert = \"" + ca.string() +
           "\"\nheader = \"Content-Type: text/xml;charset=utf-8\"\nuser-agent = \"Kelvaro OOB\"\ncookie = "
           "\"JSESSIONID=" + kCookie + "\"\noutput = \"/dev/null\"\nfail\nsilent\n";
}

int run(const fs::path& root) {
    if (!bench::load_alg_module(VESK_ALG_MODULE_PATH)) return 1;
    if (VeskInitialize(kVeskInitNoListener)) return 1;
    const fs::path work = root / "bench", eid = paths::data_dir() / "Kelvaro" / "SoftCert" / "eid";
    std::vector<std::uint8_t> der;
    std::string problem;
    if (!bench::make_auth_eid(work, eid, kPin, der) || !testing::make_server_certificates(work, &problem) ||
        !set_value("CaFile", (work / "ca.pem").string()) || !set_value("Version", "4.2.1") || !set_pin_counter("eid")) {
        std::fprintf(stderr, "bench_challenge_session: cannot prepare: %s\n", problem.c_str());
        return 1;
    }
    std::ofstream(work / "challenge.bin", std::ios::binary) << kChallenge;
    std::ofstream(work / "hello.xml", std::ios::binary) << kHello;
    std::ofstream(work / "poll.xml", std::ios::binary) << kPoll;
    std::ofstream(work / "notify.xml", std::ios::binary) << kNotify;

    Ref<ICardCardServerEx> server;
    if (VeskCreateLocalCardServer(server.put()) || local_card_server_start(server.get(), nullptr, {})) return 1;
    dialogs::testing::SoftCards cards(server.get());
    cards.insert("eid");

    int rc = 0;
    {
        testing::ScriptedServer idp(work, (work / "server.pem").string(), (work / "server.key").string(), script(),
                                    testing::ScriptedExchange("", {}, {}, 404), "idp");
        if (idp.port() == 0) return 1;
        bool failed = false;
        auto ours = [&] {
            using namespace vesk::ui::step;
            ui::ScriptedUiHost host({ok(), type(dialogs::kIdcPin, kPin), ok(), expect_end(dialogs::kPinSigned),
                                     expect_end(0)});
            challenge::COOBChallange session({&host, &cards, nullptr});
            session.HOST = u"127.0.0.1";
            session.PORT = std::uint32_t(idp.port());
            session.LOCATION = u"/start";
            session.COOKIE = u"bench";
            if (session.run() != 0 || !host.verdict().empty()) {
                std::fprintf(stderr, "bench_challenge_session: the session failed: %s %s\n", host.verdict().c_str(),
                             VeskGetErrorDesc());
                failed = true;
            }
        };
        ours();
        const auto first = idp.requests();
        const std::string doc = failed || first.size() != 4 ? "" : bench::answer_template(first[3].body);
        if (doc.empty()) return 1;
        std::ofstream(work / "template.xml", std::ios::binary) << doc;

        const std::string base = "https://127.0.0.1:" + std::to_string(idp.port());
        {
            std::ofstream cfg(work / "curl.cfg");
            const fs::path ca = work / "ca.pem";
            cfg << curl_block(base + "/start", work / "hello.xml", ca) << "next\n"
                << curl_block(base + "/poll", work / "poll.xml", ca) << "next\n"
                << curl_block(base + "/status", work / "notify.xml", ca) << "next\n"
                << curl_block(base + "/answer", work / "signed.xml", ca);
        }
        const std::string theirs_cmd =
            "cd " + shell_quote(work.string()) +
            " && openssl cms -sign -binary -nodetach -md sha1 -in challenge.bin -signer cert.pem -inkey key.pem"
            " -outform DER -out p7.der && xmlsec1 --sign --privkey-pem key.pem,cert.pem --output signed.xml"
            " template.xml && curl -K curl.cfg";
        auto theirs = [&] {
            if (!bench::run_ok(theirs_cmd)) failed = true;
        };
        auto [t_ours, t_theirs] = bench::seconds_per_call_paired(ours, theirs, kIters, kReps);
        if (failed) rc = 1;
        bench::report("challenge session (HELLO, poll, notify, PKCS#7 + XML sign, post; RSA-2048 soft EID)",
                      t_ours * 1e3, "ms/op", "openssl cms -sign + xmlsec1 --sign + curl (4 POSTs)", t_theirs * 1e3,
                      true);
    }
    server.reset();
    VeskShutdown();
    return rc;
}

} // namespace

int main() { return bench::in_prepared_root("vesk-bench-challenge", VESK_TESTROOT, run); }
