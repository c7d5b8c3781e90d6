// PKCS#12 files of one RSA-2048 key and its certificate, written by
// PKCS12_create with pbeWithSHAAnd3-KeyTripleDES-CBC for both safes and
// 2048 iterations everywhere: decoding and opening (VeskLoadPkcs12, open)
// beside d2i_PKCS12 and PKCS12_parse, and writing the opened file again
// (same algorithms and counts, fresh salts) beside PKCS12_create.
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench/bench_openssl.h"
#include "bench/bench_plugin.h"
#include "bench/bench_util.h"
#include "core/messages/pkcs12/pkcs12.h"

namespace {

// Times opening and writing a PKCS#12 file, with our code and with OpenSSL. main makes one key and
// certificate, create packs them once, and both opening loops read those same bytes; the writing
// loops then set encode on an already opened object against create with i2d_PKCS12. Most results
// go to this volatile variable, so the compiler cannot drop the work that made them.
volatile std::uintptr_t g_sink;
const char kPassword[] = "bench pin";

// Owns nothing by itself: create only borrows both pointers, and main frees them after the last
// loop.
struct Material {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

Material make_material() {
    Material m;
    vesk::bench::make_rsa_certificate(&m.key, &m.cert);
    return m;
}

PKCS12* create(const Material& m) {
    return PKCS12_create(kPassword, "bench", m.key, m.cert, nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                         NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 2048, 2048, 0);
}

} // namespace

int main() {
    if (!vesk::bench::load_alg_module(VESK_ALG_MODULE_PATH)) return 1;
    Material m = make_material();
    PKCS12* p12 = create(m);
    if (!p12) return 1;
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PKCS12 allocates the output itself, so der has to go back through
    // OPENSSL_free.
    const int n = i2d_PKCS12(p12, &der);
    PKCS12_free(p12);
    if (n <= 0) return 1;
    vesk::Buffer file;
    if (file.assign(der, static_cast<std::uint64_t>(n))) return 1;
    OPENSSL_free(der);

    const long iters = 20;
    double ours_open = vesk::bench::seconds_per_call(
        [&] {
            vesk::Ref<vesk::IPkcs12> f;
            // A new object in each pass makes every pass decode the file and derive its keys
            // again.
            if (VeskLoadPkcs12(&file, f.put()) || f->open(kPassword)) std::abort();
            g_sink = reinterpret_cast<std::uintptr_t>(f.get());
        },
        iters);
    double theirs_open = vesk::bench::seconds_per_call(
        [&] {
            // d2i_PKCS12 moves p past what it read, so each pass starts with a fresh copy of the
            // pointer.
            const unsigned char* p = file.data;
            PKCS12* q = d2i_PKCS12(nullptr, &p, static_cast<long>(file.size));
            EVP_PKEY* key = nullptr;
            X509* cert = nullptr;
            if (!q || !PKCS12_parse(q, kPassword, &key, &cert, nullptr)) std::abort();
            g_sink = reinterpret_cast<std::uintptr_t>(key);
            EVP_PKEY_free(key);
            X509_free(cert);
            PKCS12_free(q);
        },
        iters);
    vesk::bench::report("pkcs12 open (decode + open, 1 key + 1 cert, 2048 iterations)", ours_open * 1e3, "ms/op",
                        "openssl PKCS12_parse", theirs_open * 1e3, true);

    vesk::Ref<vesk::IPkcs12> opened;
    // Opened once outside the loop, so the write figure holds no decoding.
    if (VeskLoadPkcs12(&file, opened.put()) || opened->open(kPassword)) return 1;
    double ours_write = vesk::bench::seconds_per_call(
        [&] {
            vesk::Buffer out;
            if (opened->encode(kPassword, out)) std::abort();
            g_sink = out.size;
        },
        iters);
    double theirs_write = vesk::bench::seconds_per_call(
        [&] {
            // PKCS12_create draws new salts each time, so the key derivation is repeated and
            // counted in every pass.
            PKCS12* q = create(m);
            unsigned char* d = nullptr;
            const int len = i2d_PKCS12(q, &d);
            g_sink = static_cast<std::uintptr_t>(len);
            OPENSSL_free(d);
            PKCS12_free(q);
        },
        iters);
    // Seconds times 1e3 are milliseconds: 0.002 s is reported as 2 ms/op.
    vesk::bench::report("pkcs12 write (1 key + 1 cert, 2048 iterations)", ours_write * 1e3, "ms/op",
                        "openssl PKCS12_create", theirs_write * 1e3, true);
    EVP_PKEY_free(m.key);
    X509_free(m.cert);
    return 0;
}
