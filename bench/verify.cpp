// The verification of a three-level chain (end entity, CA, root; RSA-2048,
// SHA-256), warm: the root trusted, the CA and both CRLs in
// "CertificateCache" of a private VESK_ROOT, calls of VeskVerifyCertificate
// (engine 1, the shipped CRL checker) alternating with X509_verify_cert in
// short repetitions in one process:
//   - no revocation (skipRevocationCheck) beside X509_verify_cert without
//     CRL flags;
//   - no revocation beside X509_verify_cert with
//     X509_V_FLAG_CHECK_SS_SIGNATURE, so that both sides check the trust
//     anchor's self-signature;
//   - every certificate's CRL checked beside X509_V_FLAG_CRL_CHECK |
//     X509_V_FLAG_CRL_CHECK_ALL with the same CRLs in the X509_STORE.
// Where the work differs: OpenSSL is handed the CA in its untrusted stack
// and keeps its trust anchor and CRLs in memory; ours finds the CA and the
// CRLs in the stores, whose files it checks for other processes' writes on
// every call (what a store answered before is used again while its file is
// unchanged; the certificates it found read from one shared decoding) and checks
// the root against the trusted store. Ours checks three signatures, the
// root's self-signature too; OpenSSL by default checks two, so in the first
// and the last line OpenSSL makes one RSA verification less. A new
// X509_STORE_CTX per call over one X509_STORE.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <tuple>
#include <vector>

#include "bench/bench_openssl.h"
#include "bench/bench_plugin.h"
#include "bench/bench_store.h"
#include "bench/bench_util.h"
#include "core/cert/x509obj/crl.h"
#include "core/engine/verify_certificate.h"
#include "core/runtime/os/registry_config.h"
#include "core/store/certdb/store.h"
#include "testing/temp_root.h"

namespace {

using namespace vesk;
using Bytes = std::vector<std::uint8_t>;

constexpr long kCalls = 20;
constexpr int kReps = 301;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "verify: %s failed\n", what);
        std::exit(1);
    }
}

// An empty CRL of the issuer, current for 30 days.
X509_CRL* make_crl(X509* issuer, EVP_PKEY* key) {
    X509_CRL* crl = X509_CRL_new();
    check(crl && X509_CRL_set_version(crl, 1) && X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer)),
          "CRL");
    ASN1_TIME* t = ASN1_TIME_adj(nullptr, std::time(nullptr), 0, -3600);
    check(t && X509_CRL_set1_lastUpdate(crl, t), "CRL lastUpdate");
    check(ASN1_TIME_adj(t, std::time(nullptr), 30, 0) && X509_CRL_set1_nextUpdate(crl, t), "CRL nextUpdate");
    ASN1_TIME_free(t);
    check(X509_CRL_sign(crl, key, EVP_sha256()) > 0, "CRL sign");
    return crl;
}

void add_to_store(const char* store, IBase* object) {
    check(bench::add_to_store(store, object), "store add");
}

Ref<ICertCertificate> load_cert(X509* x) {
    const Bytes der = bench::der_of(x, i2d_X509);
    Buffer b;
    Ref<ICertCertificate> c;
    check(b.assign(der.data(), der.size()) == 0 && VeskLoadCertificate(&b, c.put()) == 0, "load certificate");
    return c;
}

Ref<ICertCRL> load_crl(X509_CRL* x) {
    const Bytes der = bench::der_of(x, i2d_X509_CRL);
    Buffer b;
    Ref<ICertCRL> c;
    check(b.assign(der.data(), der.size()) == 0 && VeskLoadCrl(&b, c.put()) == 0, "load CRL");
    return c;
}

} // namespace

int main() {
    vesk::testing::TempRoot root;
    if (!bench::load_alg_module(VESK_ALG_MODULE_PATH)) return 1;

    EVP_PKEY* root_key = EVP_RSA_gen(2048);
    EVP_PKEY* ca_key = EVP_RSA_gen(2048);
    EVP_PKEY* leaf_key = EVP_RSA_gen(2048);
    check(root_key && ca_key && leaf_key, "keys");
    X509* root_cert = bench::make_chain_certificate("Bench Root", root_key, nullptr, root_key, true, 1);
    X509* ca_cert = bench::make_chain_certificate("Bench CA", ca_key, root_cert, root_key, true, 2);
    X509* leaf_cert = bench::make_chain_certificate("Bench Leaf", leaf_key, ca_cert, ca_key, false, 3);
    check(root_cert && ca_cert && leaf_cert, "certificates");
    X509_CRL* root_crl = make_crl(root_cert, root_key);
    X509_CRL* ca_crl = make_crl(ca_cert, ca_key);

    add_to_store("TrustedCertificates", load_cert(root_cert).get());
    add_to_store("CertificateCache", load_cert(ca_cert).get());
    add_to_store("CertificateCache", load_crl(root_crl).get());
    add_to_store("CertificateCache", load_crl(ca_crl).get());
    Ref<ICertCertificate> leaf = load_cert(leaf_cert);
    Ref<ISComAny> skip;
    check(sComCreateAny(skip.put()) == 0 && skip->set_type(kAnyBoolean) == 0 && skip->write_u8(1) == 0, "option");
    const InfoAttrList no_revocation{{"skipRevocationCheck", skip}};
    auto ours_with = [&](const InfoAttrList& options) {
        return [&leaf, &options] {
            Ref<ICertVerificationStatus> status;
            check(VeskVerifyCertificate(leaf.get(), options, status.put()) == 0, "VeskVerifyCertificate");
        };
    };
    const InfoAttrList crls{};

    STACK_OF(X509)* untrusted = sk_X509_new_null();
    check(untrusted && sk_X509_push(untrusted, ca_cert), "untrusted");
    auto openssl_with = [&](X509_STORE* store) {
        return [store, untrusted, leaf_cert] {
            X509_STORE_CTX* ctx = X509_STORE_CTX_new();
            check(ctx && X509_STORE_CTX_init(ctx, store, leaf_cert, untrusted), "X509_STORE_CTX");
            check(X509_verify_cert(ctx) == 1, "X509_verify_cert");
            X509_STORE_CTX_free(ctx);
        };
    };
    X509_STORE* plain = X509_STORE_new();
    check(plain && X509_STORE_add_cert(plain, root_cert), "X509_STORE");
    X509_STORE* self_signed = X509_STORE_new();
    check(self_signed && X509_STORE_add_cert(self_signed, root_cert), "X509_STORE");
    X509_STORE_set_flags(self_signed, X509_V_FLAG_CHECK_SS_SIGNATURE);
    X509_STORE* store = X509_STORE_new();
    check(store && X509_STORE_add_cert(store, root_cert) && X509_STORE_add_crl(store, root_crl) &&
              X509_STORE_add_crl(store, ca_crl),
          "X509_STORE");
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);

    auto [ours, theirs] = bench::seconds_per_call_paired(ours_with(no_revocation), openssl_with(plain), kCalls, kReps);
    bench::report("verify chain3 rsa2048 no revocation", ours * 1e6, "us/call", "openssl-X509_verify_cert",
                  theirs * 1e6, true);
    std::tie(ours, theirs) =
        bench::seconds_per_call_paired(ours_with(no_revocation), openssl_with(self_signed), kCalls, kReps);
    bench::report("verify chain3 rsa2048 no revocation, anchor self-signature checked on both sides", ours * 1e6,
                  "us/call", "openssl-X509_verify_cert", theirs * 1e6, true);
    std::tie(ours, theirs) = bench::seconds_per_call_paired(ours_with(crls), openssl_with(store), kCalls, kReps);
    bench::report("verify chain3 rsa2048 crls cached", ours * 1e6, "us/call", "openssl-X509_verify_cert",
                  theirs * 1e6, true);

    sk_X509_free(untrusted);
    X509_STORE_free(store);
    X509_STORE_free(self_signed);
    X509_STORE_free(plain);
    X509_CRL_free(ca_crl);
    X509_CRL_free(root_crl);
    for (X509* x : {leaf_cert, ca_cert, root_cert}) X509_free(x);
    for (EVP_PKEY* k : {leaf_key, ca_key, root_key}) EVP_PKEY_free(k);
    return 0;
}
