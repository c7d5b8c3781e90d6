// The CRL checker's full check of one certificate (chain: the end entity and
// its CA as anchor) against a 100,000-entry CRL in "CertificateCache" of a
// private VESK_ROOT: the store lookup, the signature and the entry search.
//   - crl check cold: the parsed-CRL cache emptied before each check, so the
//     CRL is decoded and its signature verified; beside OpenSSL's
//     d2i_X509_CRL, X509_CRL_verify and X509_CRL_get0_by_serial on the same
//     DER;
//   - crl check warm: the CRL decoded and verified by an earlier check;
//     beside X509_CRL_verify and X509_CRL_get0_by_serial on the decoded CRL,
//     what OpenSSL's verification does with a CRL in its store.
// The end entity is not on the CRL, so every check is a full search.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_openssl.h"
#include "bench/bench_plugin.h"
#include "bench/bench_util.h"
#include "core/cert/x509obj/crl_cache.h"
#include "core/revocation/revocation_checker.h"
#include "core/runtime/os/registry_config.h"
#include "core/store/certdb/store.h"
#include "testing/temp_root.h"

namespace {

using namespace vesk;
using Bytes = std::vector<std::uint8_t>;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "crl_check: %s failed\n", what);
        std::exit(1);
    }
}

Buffer buffer(const Bytes& b) {
    Buffer out;
    check(out.assign(b.data(), b.size()) == 0, "buffer");
    return out;
}

Ref<ICertCertificate> load(X509* x) {
    const Buffer b = buffer(bench::der_of(x, i2d_X509));
    Ref<ICertCertificate> c;
    check(VeskLoadCertificate(&b, c.put()) == 0, "certificate");
    return c;
}

Ref<ISComAny> yes() {
    Ref<ISComAny> a;
    check(sComCreateAny(a.put()) == 0 && a->set_type(kAnyBoolean) == 0 && a->write_u8(1) == 0, "option");
    return a;
}

} // namespace

int main() {
    if (!bench::load_alg_module(VESK_ALG_MODULE_PATH)) return 1;
    vesk::testing::TempRoot root;
    {
        vyx::CfgKey key = nullptr;
        check(vyx::CfgOpenKey(&key, "Qorvel", "Vesk", "Config\\Verification", vyx::CfgFlagWrite | vyx::CfgFlagCreate) ==
                  vyx::CfgOk,
              "settings key");
        vyx::CfgCloseKey(key, 0);
    }

    EVP_PKEY* ca_key = nullptr;
    X509* ca = nullptr;
    bench::make_rsa_certificate(&ca_key, &ca);
    check(ca_key && ca, "CA");
    // The CA's key identifier, which the CRL names as its authority's.
    check(bench::add_extension(ca, ca, NID_subject_key_identifier, "hash") && X509_sign(ca, ca_key, EVP_sha256()) > 0,
          "CA key identifier");
    EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
    X509* leaf = X509_new();
    X509_set_version(leaf, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(leaf), 0x7777);
    X509_gmtime_adj(X509_getm_notBefore(leaf), 0);
    X509_gmtime_adj(X509_getm_notAfter(leaf), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(leaf), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench leaf"), -1, -1, 0);
    X509_set_issuer_name(leaf, X509_get_subject_name(ca));
    X509_set_pubkey(leaf, leaf_key);
    check(X509_sign(leaf, ca_key, EVP_sha256()) > 0, "leaf");

    constexpr int kEntries = 100000;
    const Bytes der = bench::make_large_crl(ca, ca_key, kEntries);
    check(!der.empty(), "CRL");
    {
        const Buffer b = buffer(der);
        Ref<ICertCRL> crl;
        Ref<ICertCertificateStore> cache;
        check(VeskLoadCrl(&b, crl.put()) == 0, "VeskLoadCrl");
        check(VeskOpenCertificateStore("CertificateCache", cache.put()) == 0, "store");
        check(cache->add(crl.get(), InfoAttrList{}) == 0, "store add");
    }

    const CertificateList chain{load(leaf), load(ca)};
    const InfoAttrList options{{"skipCheckTrusted", yes()}};
    auto full_check = [&] {
        Ref<ICertRevocationChecker> checker;
        Ref<ICertVerificationStatusInternal> status;
        check(create_crl_revocation_checker(checker.put()) == 0, "checker");
        check(VeskCreateCertVerificationStatusInternal(status.put()) == 0, "status");
        check(checker->check_chain(chain, options, status.get()) == 0, "not revoked");
    };
    const double ours_cold = bench::seconds_per_call(
        [&] {
            crl_cache_clear();
            full_check();
        },
        2, 5);
    full_check();
    const double ours_warm = bench::seconds_per_call(full_check, 20, 5);
    check(crl_cache_counters().decodes == 1 && crl_cache_counters().verifications == 1, "warm checks from the cache");

    ASN1_INTEGER* serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set(serial, 0x7777);
    EVP_PKEY* issuer_key = X509_get0_pubkey(ca);
    auto ssl_search = [&](X509_CRL* crl) {
        check(X509_CRL_verify(crl, issuer_key) == 1, "X509_CRL_verify");
        X509_REVOKED* r = nullptr;
        check(X509_CRL_get0_by_serial(crl, &r, serial) == 0, "X509_CRL_get0_by_serial");
    };
    const double ssl_cold = bench::seconds_per_call(
        [&] {
            const unsigned char* p = der.data();
            X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
            check(crl != nullptr, "d2i_X509_CRL");
            ssl_search(crl);
            X509_CRL_free(crl);
        },
        2, 5);
    const unsigned char* p = der.data();
    X509_CRL* decoded = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
    check(decoded != nullptr, "d2i_X509_CRL");
    ssl_search(decoded);
    const double ssl_warm = bench::seconds_per_call([&] { ssl_search(decoded); }, 20, 5);

    bench::report("crl check 100000 cold", ours_cold * 1e3, "ms", "openssl", ssl_cold * 1e3, true);
    bench::report("crl check 100000 warm", ours_warm * 1e3, "ms", "openssl", ssl_warm * 1e3, true);

    X509_CRL_free(decoded);
    ASN1_INTEGER_free(serial);
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(leaf_key);
    EVP_PKEY_free(ca_key);
    return 0;
}
