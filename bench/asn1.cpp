// Decoding and re-encoding 1,000 certificates made at run time with libcrypto
// (EC P-256 and RSA-2048 issuers, varied names and extensions): as generic
// trees and as the typed certificate, against OpenSSL's d2i_X509/i2d_X509 on
// the same corpus.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/asn1/asn1.h"
#include "core/asn1/tests/x509_types.h"
#include "core/runtime/base/errors.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Returns a new key that the caller must free with EVP_PKEY_free: 2048-bit RSA when rsa is true,
// otherwise EC on P-256.
EVP_PKEY* make_key(bool rsa) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(rsa ? EVP_PKEY_RSA : EVP_PKEY_EC, nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(ctx);
    // The size or curve has to be set after keygen_init, which puts the context in key generation
    // mode, and before keygen, which uses it.
    if (rsa) EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048);
    else EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_X9_62_prime256v1);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// Appends one extension written as OpenSSL configuration text. Text that OpenSSL cannot turn into
// an extension adds nothing, and the certificate goes on without it.
void add_ext(X509* cert, int nid, const std::string& value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The certificate stands as both issuer and subject. The "hash" key identifier is computed
    // from the subject's public key, so cert must already hold its key when that extension is
    // added.
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (ext) {
        // X509_add_ext stores a copy, so ext still has to be freed here; -1 appends, which keeps
        // the extensions in call order.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
}

// Names, lifetime and the choice of extensions follow from i, so each run gets the same mix of
// shapes. For i = 15 the CN is "user 15" and 15 x's, the lifetime is 45 days, and the certificate
// is no CA, has no extended key usage (15 % 3 is 0), has an alternative name and points to
// ca1.crl.
Bytes make_certificate(int i, EVP_PKEY* issuer_key, EVP_PKEY* subject_key) {
    X509* cert = X509_new();
    // The encoded value 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    // Serials run from 100000 to 8011081 without repeats, and each takes three content octets in
    // DER.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 100000 + i * 7919);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // Lifetimes run from 30 to 729 days and start over at i = 700.
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * (30 + i % 700));
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("SE"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Qorvel Bench"), -1, -1, 0);
    // The longest name has 47 characters (i = 999: 8 and 39 x's), below the 64 that OpenSSL
    // accepts for a CN.
    const std::string cn = "user " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 40), 'x');
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_NAME* issuer = X509_get_issuer_name(cert);
    X509_NAME_add_entry_by_txt(issuer, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("SE"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Bench CA"), -1, -1, 0);
    X509_set_pubkey(cert, subject_key);
    add_ext(cert, NID_basic_constraints, i % 10 == 0 ? "critical,CA:TRUE,pathlen:0" : "CA:FALSE");
    add_ext(cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert, NID_subject_key_identifier, "hash");
    if (i % 3) add_ext(cert, NID_ext_key_usage, "clientAuth,emailProtection");
    if (i % 2) add_ext(cert, NID_subject_alt_name, "email:user" + std::to_string(i) + "@example.com,DNS:host" + std::to_string(i) + ".example.com");
    if (i % 5 == 0) add_ext(cert, NID_crl_distribution_points, "URI:http://crl.example.com/ca" + std::to_string(i % 7) + ".crl");
    // Signing comes last because the signature covers every field and extension set above.
    X509_sign(cert, issuer_key, EVP_sha256());
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself, hence OPENSSL_free below; a failed
    // encoding gives an empty result.
    const int n = i2d_X509(cert, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

} // namespace

int main() {
    using namespace vesk;
    EVP_PKEY* ec_ca = make_key(false);
    EVP_PKEY* rsa_ca = make_key(true);
    std::vector<EVP_PKEY*> subjects = {make_key(false), make_key(true), make_key(false)};
    std::vector<Bytes> corpus;
    std::size_t total = 0;
    for (int i = 0; i < 1000; ++i) {
        // Odd i is signed with RSA and even i with EC, while the subject key cycles through three,
        // so both issuer kinds meet both subject key kinds.
        corpus.push_back(make_certificate(i, i % 2 ? rsa_ca : ec_ca, subjects[static_cast<std::size_t>(i) % subjects.size()]));
        total += corpus.back().size();
    }
    const double mb = double(total) / 1e6;

    // Check once that every side reads the corpus and writes it back unchanged.
    for (const Bytes& c : corpus) {
        Asn1Tree tree;
        Asn1DerStream in(c.data(), c.size());
        Asn1DerStream out;
        std::uint64_t n = 0;
        asn1_test::X509Certificate typed;
        Asn1DerStream in2(c.data(), c.size());
        Asn1DerStream out2;
        // A nonzero return means failure, and the chain stops at the first one, so an output is
        // measured only after its encode succeeded.
        if (tree.decode(in) || tree.encode(out, &n, 0) || out.view().size() != c.size() ||
            typed.decode(in2) || typed.encode(out2, &n, 0) || out2.view().size() != c.size()) {
            std::fprintf(stderr, "a certificate of the corpus does not round-trip: %s\n", VeskGetErrorDesc());
            return 1;
        }
    }

    // Collects results from all the timed loops and is printed at the end, so the compiler cannot
    // drop the work as unused.
    std::size_t sink = 0;
    auto tree_decode = [&] {
        for (const Bytes& c : corpus) {
            // A fresh tree per certificate puts its construction and destruction inside the
            // measured time.
            Asn1Tree tree;
            Asn1DerStream in(c.data(), c.size());
            sink += tree.decode(in);
        }
    };
    auto tree_roundtrip = [&] {
        for (const Bytes& c : corpus) {
            Asn1Tree tree;
            Asn1DerStream in(c.data(), c.size());
            Asn1DerStream out;
            std::uint64_t n = 0;
            sink += tree.decode(in) + tree.encode(out, &n, 0);
            sink += n;
        }
    };
    auto typed_roundtrip = [&] {
        for (const Bytes& c : corpus) {
            asn1_test::X509Certificate cert;
            Asn1DerStream in(c.data(), c.size());
            Asn1DerStream out;
            std::uint64_t n = 0;
            sink += cert.decode(in) + cert.encode(out, &n, 0);
            sink += n;
        }
    };
    auto openssl_decode = [&] {
        for (const Bytes& c : corpus) {
            // d2i_X509 advances the pointer it is given, so it gets a local copy.
            const unsigned char* p = c.data();
            X509* x = d2i_X509(nullptr, &p, static_cast<long>(c.size()));
            sink += x != nullptr;
            X509_free(x);
        }
    };
    auto openssl_roundtrip = [&] {
        for (const Bytes& c : corpus) {
            const unsigned char* p = c.data();
            X509* x = d2i_X509(nullptr, &p, static_cast<long>(c.size()));
            unsigned char* der = nullptr;
            // For a certificate unchanged since parsing, OpenSSL can write the signed part from
            // the encoding it kept, so this step may cost less than a full re-encode.
            sink += static_cast<std::size_t>(i2d_X509(x, &der));
            OPENSSL_free(der);
            X509_free(x);
        }
    };

    // One call handles the whole corpus, so mb divided by these times is MB/s; a round trip counts
    // the input bytes once.
    const double t_tree_dec = bench::seconds_per_call(tree_decode, 20);
    const double t_tree_rt = bench::seconds_per_call(tree_roundtrip, 20);
    const double t_typed_rt = bench::seconds_per_call(typed_roundtrip, 20);
    const double t_ossl_dec = bench::seconds_per_call(openssl_decode, 2);
    const double t_ossl_rt = bench::seconds_per_call(openssl_roundtrip, 2);

    std::printf("# corpus: %zu certificates, %zu bytes; d2i_X509 also sets up each public key through OpenSSL's providers\n",
                corpus.size(), total);
    bench::report("asn1 decode 1000 certificates as generic trees", mb / t_tree_dec, "MB/s", "openssl-d2i_X509",
                  mb / t_ossl_dec, false);
    bench::report("asn1 decode+encode 1000 certificates as generic trees", mb / t_tree_rt, "MB/s",
                  "openssl-d2i_X509+i2d_X509", mb / t_ossl_rt, false);
    bench::report("asn1 decode+encode 1000 certificates as typed certificates", mb / t_typed_rt, "MB/s",
                  "openssl-d2i_X509+i2d_X509", mb / t_ossl_rt, false);
    std::fprintf(stderr, "(checksum %zu)\n", sink);
    // The certificates were freed as they were made and the corpus holds only DER bytes, so
    // nothing refers to these keys any more.
    for (EVP_PKEY* k : subjects) EVP_PKEY_free(k);
    EVP_PKEY_free(ec_ca);
    EVP_PKEY_free(rsa_ca);
    return 0;
}
