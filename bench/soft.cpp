// Soft EIDs in a private VESK_ROOT, written with OpenSSL as the import
// writes them (auth.crt DER with digitalSignature, auth.key PKCS#12 with
// pbeWithSHAAnd3-KeyTripleDES-CBC and a SHA-1 MAC, 2048 iterations):
// submit_pin through the card's verify_pin beside d2i_PKCS12 and
// PKCS12_parse of the same file with the same PIN, and a scan of 20 soft
// EIDs (an in-process card server made and started; its soft driver scans
// at once).
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_openssl.h"
#include "bench/bench_plugin.h"
#include "bench/bench_util.h"
#include "core/card/local/local_card_server.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/startup/startup.h"

namespace fs = std::filesystem;
using namespace vesk;

namespace {

// Measures how long a PIN check on a PKCS#12 key file takes and how long a card server needs to
// find twenty such keys. main points VESK_ROOT at a temporary folder before the runtime starts,
// then writes one certificate and one key file into each eid folder. A server started after that
// offers the folders as readers; the card of "eid0" serves the PIN timing, with libcrypto parsing
// the same bytes beside it. The scan timing starts a new server for each call.
constexpr const char kPin[] = "bench pin";
// Both the number of folders written and the reader count the scan must find. The label of the
// scan report spells out 20, so the two change together.
constexpr int kEids = 20;
// Being volatile, it forces the store of the parsed key's address, so the compiler cannot treat
// the result as unused.
volatile std::uintptr_t g_sink;

// With a null pointer passed in, i2d_X509 allocates the output itself, hence the OPENSSL_free. An
// error gives a length of zero or less and so an empty vector.
std::vector<unsigned char> der_of(X509* cert) {
    unsigned char* p = nullptr;
    int n = i2d_X509(cert, &p);
    std::vector<unsigned char> out(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return out;
}

// Packs the key alone, with no certificate, which is why the certificate cipher is -1 for none.
// The two 2048s are the iterations for the encryption and for the MAC. If PKCS12_create fails, the
// result is empty.
std::vector<unsigned char> key_file(EVP_PKEY* key) {
    PKCS12* p12 = PKCS12_create(kPin, "auth", key, nullptr, nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, -1,
                                2048, 2048, 0);
    unsigned char* p = nullptr;
    int n = p12 ? i2d_PKCS12(p12, &p) : 0;
    std::vector<unsigned char> out(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    PKCS12_free(p12);
    return out;
}

void write(const fs::path& p, const std::vector<unsigned char>& bytes) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

} // namespace

int main() {
    char tmpl[] = "/tmp/vesk-bench-soft-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path root = tmpl;
    ::setenv("VESK_ROOT", root.c_str(), 1);
    if (!bench::load_alg_module(VESK_ALG_MODULE_PATH)) return 1;
    if (VeskInitialize(kVeskInitNoListener)) return 1;

    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    bench::make_rsa_certificate(&key, &cert);
    X509_EXTENSION* usage = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, "digitalSignature");
    // Position -1 appends. The certificate gets its own copy, so the extension is freed here.
    X509_add_ext(cert, usage, -1);
    X509_EXTENSION_free(usage);
    // The new extension changes the signed part of the certificate, so it has to be signed again
    // after the extension is added.
    X509_sign(cert, key, EVP_sha256());
    const std::vector<unsigned char> crt = der_of(cert), p12 = key_file(key);
    // For user id 1000 the first folder is data/1000/Kelvaro/SoftCert/eid0 under the root.
    const fs::path soft = root / "data" / std::to_string(::geteuid()) / "Kelvaro" / "SoftCert";
    for (int i = 0; i < kEids; ++i) {
        const fs::path folder = soft / ("eid" + std::to_string(i));
        fs::create_directories(folder);
        write(folder / "auth.crt", crt);
        write(folder / "auth.key", p12);
    }

    sComMember<ICardCardServerEx> server;
    if (VeskCreateLocalCardServer(server.put()) || local_card_server_start(server.get(), nullptr, {})) return 1;
    sComMember<ICardReader> reader;
    sComMember<ICardCard> card;
    // The reader is opened by the name of its folder.
    if (server->open_reader("eid0", 0, reader.put()) || reader->open_card(card.put())) {
        std::fprintf(stderr, "bench_soft: no soft EID card: %s\n", VeskGetErrorDesc());
        return 1;
    }
    const long iters = 20;
    const double ours = bench::seconds_per_call(
        [&] {
            if (card->verify_pin(kPin, 1)) std::abort();
        },
        iters);
    const double theirs = bench::seconds_per_call(
        [&] {
            // d2i_PKCS12 moves the pointer past what it has read, so each call needs a fresh one.
            const unsigned char* p = p12.data();
            PKCS12* q = d2i_PKCS12(nullptr, &p, long(p12.size()));
            EVP_PKEY* k = nullptr;
            // Stays null, as the file holds no certificate; X509_free accepts null.
            X509* c = nullptr;
            if (!q || !PKCS12_parse(q, kPin, &k, &c, nullptr)) std::abort();
            g_sink = reinterpret_cast<std::uintptr_t>(k);
            EVP_PKEY_free(k);
            X509_free(c);
            PKCS12_free(q);
        },
        iters);
    bench::report("soft EID submit_pin (auth.key, 2048 iterations)", ours * 1e3, "ms/op", "openssl PKCS12_parse",
                  theirs * 1e3, true);

    const double scan = bench::seconds_per_call(
        [&] {
            // Local to the call, so creating, starting and releasing the server are all part of
            // the scan time.
            sComMember<ICardCardServerEx> s;
            if (VeskCreateLocalCardServer(s.put()) || local_card_server_start(s.get(), nullptr, {})) std::abort();
            std::uint16_t n = 0;
            if (s->get_reader_count(n) || n != kEids) std::abort();
        },
        10);
    bench::report("soft EID scan of 20 folders", scan * 1e3, "ms/op");

    // Given up by hand because their destructors would run only after VeskShutdown.
    card.reset();
    reader.reset();
    server.reset();
    EVP_PKEY_free(key);
    X509_free(cert);
    VeskShutdown();
    // With an error_code, remove_all reports a failure there instead of throwing, and the exit
    // status stays 0.
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
