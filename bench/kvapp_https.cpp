// 100 POST round trips of the agent's HTTPS client on one connection beside
// curl run once with the same 100 requests in a config file (one process,
// one connection); and ListCertificates over 1000 certificates in "MY".
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/certchoice/cert_store.h"
#include "agent/net/winhttp_request.h"
#include "bench/bench_util.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/startup/startup.h"
#include "testing/https_post_server.h"
#include "testing/tls_files.h"

namespace fs = std::filesystem;
using namespace vesk;

namespace {

// Starts a local HTTPS server with freshly made certificates and times the agent's client and curl
// against it, then fills the "MY" store and times the listing. Both clients trust the same CA
// file, ours through the registry and curl through its config, so set_ca_file has to run before
// the first connection. Everything on disk lives under one temporary directory, removed after the
// library has shut down. A failed request does not stop the report but turns the exit code to 1.
constexpr int kRequests = 100;

// The stored length counts the terminating NUL as well.
bool set_ca_file(const std::string& path) {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate) != vyx::CfgOk)
        return false;
    vyx::CfgKeyPtr key(raw);
    return vyx::CfgSetValue(raw, "CaFile", vyx::CfgTypeString, 0, 0, path.c_str(), std::uint32_t(path.size() + 1)) ==
           vyx::CfgOk;
}

// 1000 signature certificates of one key, with a key provider each.
bool fill_my(int count) {
    // One key serves all the certificates, so filling the store costs a signature per certificate
    // but no further key generation.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) return false;
    sysstore::SystemStore my;
    bool ok = my.open("MY") == 0;
    // ok is part of the condition, so a store that did not open or a failed add ends the loop, and
    // the function returns false.
    for (int i = 0; ok && i < count; ++i) {
        X509* x = X509_new();
        // Serials start at 1 and differ, so certificates with the same name are still distinct.
        ASN1_INTEGER_set(X509_get_serialNumber(x), i + 1);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 30);
        X509_NAME* name = X509_get_subject_name(x);
        // With 1000 certificates, numbers 700 to 999 reuse the names of 0 to 299: both 0 and 700
        // are "Person 0".
        const std::string cn = "Person " + std::to_string(i % 700); // some names collide
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0);
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Acme"), -1, -1, 0);
        // The issuer is a copy of the subject as it stands now, so it is set after both name
        // entries are in.
        X509_set_issuer_name(x, name);
        X509_set_pubkey(x, key);
        ok = X509_sign(x, key, EVP_sha256()) > 0;
        unsigned char* der = nullptr;
        int n = ok ? i2d_X509(x, &der) : -1;
        X509_free(x);
        if (n <= 0) return false;
        sysstore::Properties p;
        // The first field is "c" and the last digit of i, so 13 gives "c3" and ten such names are
        // shared by the whole store.
        p.key_provider = sysstore::KeyProviderInfo{u"c" + std::u16string(1, char16_t(u'0' + i % 10)), u"Kelvaro CSP", 1,
                                                   0, 2};
        // The span only borrows the encoding, which is freed right after the add.
        ok = my.add(std::span<const std::uint8_t>(der, std::size_t(n)), p) == 0;
        OPENSSL_free(der);
    }
    EVP_PKEY_free(key);
    return ok;
}

} // namespace

int main() {
    char tmpl[] = "/tmp/bench_kvapp_https.XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    ::setenv("VESK_ROOT", (dir / "root").c_str(), 1);
    if (VeskInitialize(0) != 0) return 1;
    std::string problem;
    if (!testing::make_server_certificates(dir, &problem)) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
    }
    const std::string ca = (dir / "ca.pem").string();
    if (!set_ca_file(ca)) return 1;
    int rc = 0;
    {
        // The server lives in this block, so it is gone before the listing is timed.
        testing::HttpsPostServer server(dir, (dir / "server.pem").string(), (dir / "server.key").string());
        if (server.port() == 0) return 1;
        const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/echo";
        {
            // The inner block closes the file, so the config is complete on disk before curl reads
            // it.
            std::ofstream cfg(dir / "curl.cfg");
            cfg << "silent\ncacert = \"" << ca << "\"\nheader = \"Content-Type: text/xml;charset=utf-8\"\n"
                << "user-agent = \"KVAPP OOB\"\ndata = \"<request/>\"\n";
            // curl pairs each output with a url, so the line is repeated for every request to keep
            // replies off the terminal.
            for (int i = 0; i < kRequests; ++i) cfg << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
        }
        const std::string curl = "curl --parallel-max 1 -K '" + (dir / "curl.cfg").string() + "'";
        // Shared by both lambdas and never reset: after one failure our loop sends no more
        // requests.
        bool failed = false;
        auto ours = [&] {
            agent::net::WinHttpRequest r;
            r.host = u"127.0.0.1";
            r.port = std::uint64_t(server.port());
            r.location = u"/echo";
            // Connecting and disconnecting are inside the timed call, as curl's start and
            // handshake are inside its own.
            if (r.connect_to_host() != 0) failed = true;
            for (int i = 0; i < kRequests && !failed; ++i) {
                Buffer reply;
                if (r.sendRequest("<request/>", reply) != 0) failed = true;
            }
            (void)r.disconnect_to_host();
        };
        auto theirs = [&] {
            if (std::system(curl.c_str()) != 0) failed = true;
        };
        auto [t_ours, t_theirs] = bench::seconds_per_call_paired(ours, theirs, 1, 7);
        if (failed) rc = 1;
        // The figure is for the whole batch: 0.05 s is printed as 50 ms for 100 requests.
        bench::report("100 HTTPS POSTs on one connection", t_ours * 1e3, "ms/op", "curl -K, one process",
                      t_theirs * 1e3, true);
    }
    if (!fill_my(1000)) return 1;
    // Nothing is compared here, so the second callable is empty and its time is dropped.
    auto [t_list, unused] = bench::seconds_per_call_paired(
        [] {
            // A new object per call keeps the cost of constructing it in the figure.
            agent::certchoice::CCertStore store(u"o=acme", u"", false);
            store.ListCertificates();
        },
        [] {}, 1, 5);
    (void)unused;
    bench::report("ListCertificates over 1000 certificates", t_list * 1e3, "ms/op");
    VeskShutdown();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
