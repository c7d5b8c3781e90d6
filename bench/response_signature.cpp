// The answer to a challenge with a soft EID's authentication pair (RSA-2048,
// made by the openssl command): CryptSignMessage (the PIN on the soft card,
// the PKCS#7 with SHA-1 and a signing time, the response document, its
// enveloped XML signature and the check of it) beside the openssl and
// xmlsec1 commands doing the same three steps on the same challenge and
// key (openssl cms -sign, xmlsec1 --sign of the document with its template,
// xmlsec1 --verify). Where the work differs: ours opens the PIN-protected
// PKCS#12 key file on every press; the commands read an unprotected PEM key
// but each starts a process.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/challenge/response_signature.h"
#include "bench/bench_answer.h"
#include "bench/bench_plugin.h"
#include "bench/bench_root.h"
#include "bench/bench_util.h"
#include "core/card/local/local_card_server.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/startup/startup.h"
#include "platform/capi/sysstore/system_store.h"
#include "testing/command.h"

namespace fs = std::filesystem;
using namespace vesk;
using namespace vesk::agent;
using testing::run_command;
using testing::shell_quote;

namespace {

constexpr const char kPin[] = "12345";
const std::string kChallenge(64, 'c');

std::string q(const fs::path& p) { return shell_quote(p.string()); }

int run(const fs::path& root) {
    if (!bench::load_alg_module(VESK_ALG_MODULE_PATH)) return 1;
    if (VeskInitialize(kVeskInitNoListener)) return 1;
    const fs::path work = root / "bench", eid = paths::data_dir() / "Kelvaro" / "SoftCert" / "eid";
    std::vector<std::uint8_t> der;
    if (!bench::make_auth_eid(work, eid, kPin, der)) return 1;
    std::ofstream(work / "challenge.bin", std::ios::binary) << kChallenge;
    sysstore::SystemStore my;
    if (my.open("MY")) return 1;
    certchoice::CCertStore store(u"", u"", true);
    store.m_certificates.resize(1);
    if (my.find(der, &store.m_certificates[0])) return 1;
    store.m_selectedCert = &store.m_certificates[0];

    sComMember<ICardCardServerEx> server;
    sComMember<ICardReader> reader;
    Ref<ICardCard> card;
    if (VeskCreateLocalCardServer(server.put()) || local_card_server_start(server.get(), nullptr, {}) ||
        server->open_reader("eid", 0, reader.put()) || reader->open_card(card.put())) {
        std::fprintf(stderr, "bench_response_signature: no soft EID card: %s\n", VeskGetErrorDesc());
        return 1;
    }
    int status = 0;
    {
        challenge::ResponseSignature rs(challenge::kAutherRole);
        rs.m_card = card;
        rs.m_data = kChallenge;
        rs.m_random = "r0c1d2e3";
        rs.m_authnRequestId = "_a7f0";
        rs.m_date = "2026-12-28T07:30:00Z";
        const SecureBuffer pin{std::string_view(kPin)};
        if (rs.CryptSignMessage(store, pin)) {
            std::fprintf(stderr, "bench_response_signature: %s\n", VeskGetErrorDesc());
            return 1;
        }
        // The anchor's document: ours before signing, with the template.
        std::ofstream(work / "template.xml", std::ios::binary) << bench::answer_template(rs.m_signature);

        const std::string theirs_cmd =
            "cd " + q(work) +
            " && openssl cms -sign -binary -nodetach -md sha1 -in challenge.bin -signer cert.pem -inkey key.pem"
            " -outform DER -out p7.der && xmlsec1 --sign --privkey-pem key.pem,cert.pem --output signed.xml"
            " template.xml && xmlsec1 --verify --pubkey-cert-pem cert.pem signed.xml";
        if (!bench::run_ok(theirs_cmd + " >/dev/null")) return 1;
        auto [ours, theirs] = bench::seconds_per_call_paired(
            [&] {
                if (rs.CryptSignMessage(store, pin)) std::abort();
            },
            [&] {
                int st = -1;
                (void)run_command(theirs_cmd + " >/dev/null 2>&1", &st);
                if (st) std::abort();
            },
            2, 15);
        bench::report("challenge answer (PKCS#7 + XML sign + XML verify, RSA-2048 soft EID)", ours * 1e3, "ms/op",
                      "openssl cms -sign + xmlsec1 --sign + xmlsec1 --verify", theirs * 1e3, true);
    }
    card.reset();
    reader.reset();
    server.reset();
    VeskShutdown();
    return status;
}

} // namespace

int main() { return bench::in_prepared_root("vesk-bench-response", VESK_TESTROOT, run); }
