// One move of a card's "auth" and "sign" certificates into the user's "MY"
// store (thumbprint, properties, two atomic file writes each) beside what a
// shell script would do for the same two certificates: openssl's SHA-1
// fingerprint of each and a copy of both files.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/certmove/cert_mover.h"
#include "bench/bench_plugin.h"
#include "bench/bench_util.h"
#include "core/card/credentials/credentials.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/startup/startup.h"

namespace fs = std::filesystem;
using namespace vesk;

namespace {

// True only when the shell ran and exited with 0; a failure to start it also gives false.
bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// A file that cannot be opened gives an empty vector.
std::vector<std::uint8_t> slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

// The openssl command makes a small CA and two certificates, which are loaded into one credentials
// object under the names "auth" and "sign". A single CertMover then moves them again and again, in
// turn with the shell command working on the same two certificates from their files. Everything,
// the VESK_ROOT included, sits in one temporary directory that is removed at the end.
int main() {
    if (!bench::load_alg_module(VESK_ALG_MODULE_PATH)) return 1;
    char tmpl[] = "/tmp/bench_cert_mover.XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    ::setenv("VESK_ROOT", (dir / "root").c_str(), 1);
    if (VeskInitialize(0) != 0) return 1;
    const std::string d = dir.string();
    // Plain single quotes are enough, as the path is the fixed template with letters and digits
    // filled in by mkdtemp.
    const std::string q = "'" + d + "'";
    bool ok = sh("cd " + q +
                 " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=CA -days 30"
                 " -keyout ca.key -out ca.pem 2>/dev/null");
    // Each pass leaves a .pem, read by the anchor's fingerprint, and a .der, loaded below and
    // copied by the anchor. After a failure, ok short-circuits the remaining commands.
    for (const char* s : {"auth", "sign"})
        ok = ok && sh("cd " + q + " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" +
                      s + " -keyout " + s + ".key -out " + s + ".csr 2>/dev/null && openssl x509 -req -in " + s +
                      ".csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 30 -out " + s +
                      ".pem 2>/dev/null && openssl x509 -in " + s + ".pem -outform DER -out " + s + ".der");
    if (!ok) return 1;
    sComMember<ISecCredentials> credentials;
    if (VeskCreateCredentials("card", 0, 0, credentials.put())) return 1;
    for (const char* s : {"auth", "sign"}) {
        const auto der = slurp(dir / (std::string(s) + ".der"));
        Buffer b;
        if (b.assign(der.data(), der.size())) return 1;
        sComMember<ICertCertificate> cert;
        if (VeskLoadCertificate(&b, cert.put()) || credentials->register_object(s, 3, cert.get())) return 1;
    }
    agent::certmove::CertMover mover(agent::certmove::MoverSetup{});
    // The anchor's cp names copy/ as its target, so the directory has to exist before the first
    // call.
    fs::create_directories(dir / "copy");
    const std::string anchor_cmd = "cd " + q +
                                   " && openssl x509 -in auth.pem -noout -fingerprint -sha1 >/dev/null"
                                   " && openssl x509 -in sign.pem -noout -fingerprint -sha1 >/dev/null"
                                   " && cp auth.der sign.der copy/";
    // Each side runs 1 warm-up call and 2 x 31 timed ones. Nothing is removed in between, so the
    // warm-up makes the first move and the timed ones repeat it for the same certificates and
    // reader.
    auto [ours, theirs] = bench::seconds_per_call_paired(
        [&] { mover.move_user_certificates(credentials.get(), "Reader 0"); }, [&] { (void)sh(anchor_cmd); }, 2, 31);
    bench::report("move of a two-certificate card into MY", ours * 1e6, "us/op",
                  "openssl fingerprint + copy", theirs * 1e6, true);
    // Removal comes after the report, outside the timed calls, and while the runtime is still up.
    mover.remove_reader_certificates("");
    VeskShutdown();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
