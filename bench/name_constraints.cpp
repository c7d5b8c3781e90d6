// Name-constraint work that is refused at the bound: a CA (P-256) with 4,096
// permitted dNSName subtrees above an end entity with 4,096 dNSNames, each
// inside one subtree. Ours: a new path verifier per call over the chain
// (root trusted), which refuses it with 5007 before comparing names. Beside
// it X509_verify_cert on the same certificates, which refuses the product
// at its own bound as well.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_openssl.h"
#include "bench/bench_plugin.h"
#include "bench/bench_store.h"
#include "bench/bench_util.h"
#include "core/verify/status.h"
#include "core/verify/verifier.h"
#include "testing/temp_root.h"

namespace {

using namespace vesk;

// Used for both subtrees and names, so comparing every name with every subtree would take 4096 x
// 4096 = 16,777,216 comparisons.
constexpr int kWide = 4096;
constexpr long kCalls = 20;

// Ends the process at the first failed condition, so the code after a check may rely on it, for
// example on non-null pointers.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "name_constraints: %s failed\n", what);
        std::exit(1);
    }
}

// Both library calls report success as 0, and the && keeps the loader from running on a buffer
// that was not filled.
Ref<ICertCertificate> load_cert(X509* x) {
    const auto der = bench::der_of(x, i2d_X509);
    Buffer b;
    Ref<ICertCertificate> c;
    check(b.assign(der.data(), der.size()) == 0 && VeskLoadCertificate(&b, c.put()) == 0, "load certificate");
    return c;
}

} // namespace

int main() {
    vesk::testing::TempRoot root;
    if (!bench::load_alg_module(VESK_ALG_MODULE_PATH)) return 1;

    std::string subtrees = "critical", names;
    for (int i = 0; i < kWide; ++i) {
        const std::string n = std::to_string(i);
        subtrees += ",permitted;DNS:n" + n + ".example";
        if (i) names += ',';
        names += "DNS:www.n" + n + ".example";
    }
    EVP_PKEY* root_key = EVP_EC_gen("P-256");
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
    check(root_key && ca_key && leaf_key, "keys");
    // No issuer certificate and its own key as signing key make the root self-signed; the CA and
    // the leaf below name their issuer's certificate and key instead.
    X509* root_cert = bench::make_chain_certificate("Bench Root", root_key, nullptr, root_key, true, 1);
    X509* ca_cert = bench::make_chain_certificate("Bench Wide CA", ca_key, root_cert, root_key, true, 2,
                                                  {{NID_name_constraints, subtrees}});
    X509* leaf_cert = bench::make_chain_certificate("Bench Wide Leaf", leaf_key, ca_cert, ca_key, false, 3,
                                                    {{NID_subject_alt_name, names}});
    check(root_cert && ca_cert && leaf_cert, "certificates");

    Ref<ICertCertificate> root_ours = load_cert(root_cert);
    // Our verifier gets its trust from this store, so the root has to be in it before the first
    // verify_chain.
    check(bench::add_to_store("TrustedCertificates", root_ours.get()), "trusted store");
    const CertificateList chain{load_cert(leaf_cert), load_cert(ca_cert), root_ours};
    // Verifier and status are created inside the timed call. Comparing with the exact error code
    // stops the run if the chain is refused for some other reason, which would time the wrong
    // path.
    auto ours_once = [&] {
        Ref<ICertCertificateVerifier> verifier;
        Ref<ICertVerificationStatusInternal> status;
        check(VeskCreateCertVerifier(verifier.put()) == 0 && VeskCreateCertVerificationStatusInternal(status.put()) == 0,
              "verifier");
        check(verifier->verify_chain(chain, {}, status.get()) == E_VERIFY_CERTIFICATE_NAME_CONSTRAINTS_FAILED,
              "verify_chain refusing at the bound");
    };

    X509_STORE* store = X509_STORE_new();
    check(store && X509_STORE_add_cert(store, root_cert), "X509_STORE");
    // The stack borrows ca_cert without taking a reference, so ca_cert must outlive it.
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    check(untrusted && sk_X509_push(untrusted, ca_cert), "untrusted");
    auto openssl_once = [&] {
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        check(ctx && X509_STORE_CTX_init(ctx, store, leaf_cert, untrusted), "X509_STORE_CTX");
        // X509_verify_cert returns 1 for a verified chain and 0 or a negative value otherwise, so
        // both of the latter count as a refusal.
        check(X509_verify_cert(ctx) != 1, "X509_verify_cert refusing");
        X509_STORE_CTX_free(ctx);
    };
    const auto [ours, theirs] = bench::seconds_per_call_paired(ours_once, openssl_once, kCalls, 21);
    bench::report("verify 4096 subtrees x 4096 names refused", ours * 1e3, "ms/call", "openssl-X509_verify_cert",
                  theirs * 1e3, true);

    // Frees the stack alone and not its elements; ca_cert is freed once, in the loop below. The
    // store holds its own reference to root_cert, so that one is released here as well.
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    for (X509* x : {leaf_cert, ca_cert, root_cert}) X509_free(x);
    for (EVP_PKEY* k : {leaf_key, ca_key, root_key}) EVP_PKEY_free(k);
    return 0;
}
