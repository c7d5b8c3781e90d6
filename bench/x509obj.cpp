// Signed X.509 objects through the library's loaders and interfaces, beside
// OpenSSL on the same bytes, all made here at run time with libcrypto:
//   - certificates decoded per second (VeskLoadCertificate / d2i_X509) over
//     a corpus of RSA-2048 and P-256 signed certificates with extensions;
//   - certificate verifications per second (verify_with_key / X509_verify)
//     over the same corpus with the issuers' keys at hand;
//   - the decode time of a 100,000-entry CRL (VeskLoadCrl / d2i_X509_CRL);
//   - the time of one serial lookup in it, present and absent serials mixed
//     (check_revoked / X509_CRL_get0_by_serial).
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_plugin.h"
#include "bench/bench_openssl.h"
#include "bench/bench_util.h"
#include "core/cert/x509obj/crl.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Compares the library with OpenSSL on identical DER bytes for decoding, signature checks and CRL
// lookups. main builds two CAs and a corpus of 32 certificates, encodes them once, and feeds the
// same bytes to both sides; the CRL is made from the RSA CA in the same way and later decoded once
// more per side for the lookups. Setup and timed code alike go through check, which ends the
// process at the first failure, so a reported figure rests on calls that succeeded.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "x509obj: %s failed\n", what);
        std::exit(1);
    }
}

vesk::Buffer buffer(const Bytes& b) {
    vesk::Buffer out;
    check(out.assign(b.data(), b.size()) == 0, "buffer");
    return out;
}

// The shared helper's empty vector counts as failure and ends the run here, so callers use the
// bytes without testing them.
template <class T>
Bytes der_of(T* object, int (*i2d)(const T*, unsigned char**)) {
    Bytes out = vesk::bench::der_of(object, i2d);
    check(!out.empty(), "i2d");
    return out;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    check(vesk::bench::add_extension(cert, issuer, nid, value), "extension");
}

// A v3 certificate of `key` named CN=<cn>, signed by issuer_key (issuer null:
// self-signed), with the extensions of an ordinary end-entity or CA.
X509* make_cert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial) {
    X509* c = X509_new();
    // X.509 counts versions from zero: the value 2 means v3, which extensions require.
    check(c && X509_set_version(c, 2), "certificate");
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("FI"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Vesk Bench"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    X509_set_subject_name(c, name);
    // Both setters copy the name, so one object serves as subject and issuer of a self-signed
    // certificate and can be freed right after.
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509_NAME_free(name);
    X509_gmtime_adj(X509_getm_notBefore(c), 0);
    X509_gmtime_adj(X509_getm_notAfter(c), 365L * 86400);
    // The key has to be in place before the extensions, because the "hash" form of the subject key
    // identifier is computed from it.
    check(X509_set_pubkey(c, key), "public key");
    X509* signer = issuer ? issuer : c;
    add_ext(c, signer, NID_basic_constraints, issuer ? "critical,CA:FALSE" : "critical,CA:TRUE");
    add_ext(c, signer, NID_key_usage, issuer ? "critical,digitalSignature,keyEncipherment" : "critical,keyCertSign,cRLSign");
    add_ext(c, signer, NID_subject_key_identifier, "hash");
    if (issuer) {
        // "keyid" copies the subject key identifier out of the issuer's certificate; it is there
        // because the CAs pass through this function too and get theirs in the step above.
        add_ext(c, signer, NID_authority_key_identifier, "keyid");
        add_ext(c, signer, NID_subject_alt_name, ("DNS:" + cn + ".example,email:" + cn + "@example.com").c_str());
        add_ext(c, signer, NID_crl_distribution_points, "URI:http://crl.example/ca.crl");
        add_ext(c, signer, NID_ext_key_usage, "clientAuth,emailProtection");
    }
    // Signing comes last, since the signature covers all the fields and extensions set before it.
    // X509_sign returns the signature's length, or 0 on failure.
    check(X509_sign(c, issuer_key, EVP_sha256()) > 0, "X509_sign");
    return c;
}

} // namespace

int main() {
    if (!vesk::bench::load_alg_module(VESK_ALG_MODULE_PATH)) return 1;

    // Two issuers, RSA-2048 and P-256, each with 16 end-entity certificates
    // of both key kinds.
    EVP_PKEY* rsa_ca_key = EVP_RSA_gen(2048);
    EVP_PKEY* ec_ca_key = EVP_EC_gen("P-256");
    check(rsa_ca_key && ec_ca_key, "issuer keys");
    X509* rsa_ca = make_cert("RSA Bench CA", rsa_ca_key, nullptr, rsa_ca_key, 1);
    X509* ec_ca = make_cert("EC Bench CA", ec_ca_key, nullptr, ec_ca_key, 2);
    EVP_PKEY* leaf_rsa = EVP_RSA_gen(2048);
    EVP_PKEY* leaf_ec = EVP_EC_gen("P-256");
    struct Item {
        Bytes der;
        // Borrowed: it points at one of the two CA keys, which main frees at its very end.
        EVP_PKEY* issuer_key;
        int issuer; // 0 RSA CA, 1 EC CA
    };
    std::vector<Item> corpus;
    for (int i = 0; i < 32; ++i) {
        // The two tests cross issuer and key kind, eight certificates for each pairing: i = 0 is
        // an RSA key signed by the RSA CA, 1 RSA by EC, 2 EC by RSA, 3 EC by EC, and then the
        // pattern repeats.
        const bool by_rsa = i % 2 == 0;
        X509* c = make_cert("leaf" + std::to_string(i), i % 4 < 2 ? leaf_rsa : leaf_ec, by_rsa ? rsa_ca : ec_ca,
                            by_rsa ? rsa_ca_key : ec_ca_key, 1000 + i);
        corpus.push_back({der_of(c, i2d_X509), by_rsa ? rsa_ca_key : ec_ca_key, by_rsa ? 0 : 1});
        X509_free(c);
    }
    std::vector<vesk::Buffer> inputs;
    // Same order as corpus: inputs[i] holds the bytes of corpus[i], and the verification setup
    // relies on that index.
    for (const Item& it : corpus) inputs.push_back(buffer(it.der));

    // Certificates decoded per second.
    const double ours_decode = vesk::bench::seconds_per_call(
        [&] {
            for (const vesk::Buffer& in : inputs) {
                vesk::ICertCertificate* c = nullptr;
                check(VeskLoadCertificate(&in, &c) == 0, "VeskLoadCertificate");
                // Releasing the object is part of the timed work, just as X509_free is on the
                // OpenSSL side.
                c->release();
            }
        },
        200);
    const double ssl_decode = vesk::bench::seconds_per_call(
        [&] {
            for (const Item& it : corpus) {
                const unsigned char* p = it.der.data();
                X509* c = d2i_X509(nullptr, &p, static_cast<long>(it.der.size()));
                check(c != nullptr, "d2i_X509");
                X509_free(c);
            }
        },
        200);
    const double n = static_cast<double>(corpus.size());
    // A call handles the whole corpus, so the rate is n over its time: 32 certificates in 0.0002 s
    // are 160,000 per second.
    vesk::bench::report("certificate decode", n / ours_decode, "cert/s", "openssl", n / ssl_decode, false);

    // Verifications per second, the issuers' keys at hand on both sides.
    vesk::Ref<vesk::IAlgPublicKey> issuer_keys[2];
    // The issuers' keys are taken out once, before timing, so the measured loop holds no
    // certificate decoding. The index k matches Item::issuer.
    for (int k = 0; k < 2; ++k) {
        vesk::Buffer der = buffer(der_of(k == 0 ? rsa_ca : ec_ca, i2d_X509));
        vesk::Ref<vesk::ICertCertificate> ca;
        check(VeskLoadCertificate(&der, ca.put()) == 0, "issuer certificate");
        check(ca->get_public_key(issuer_keys[k].put()) == 0, "issuer key");
    }
    std::vector<vesk::Ref<vesk::ICertCertificate>> ours;
    std::vector<X509*> theirs;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        vesk::Ref<vesk::ICertCertificate> c;
        check(VeskLoadCertificate(&inputs[i], c.put()) == 0, "VeskLoadCertificate");
        // Each signature is checked once untimed on both sides, so a certificate paired with the
        // wrong key stops the run before any measurement.
        check(c->verify_with_key(issuer_keys[corpus[i].issuer].get()) == 0, "verify_with_key");
        ours.push_back(std::move(c));
        const unsigned char* p = corpus[i].der.data();
        theirs.push_back(d2i_X509(nullptr, &p, static_cast<long>(corpus[i].der.size())));
        check(X509_verify(theirs.back(), corpus[i].issuer_key) == 1, "X509_verify");
    }
    // One call verifies all 32 certificates on one side. ours, theirs and corpus share their
    // indexes, so entry i is the same certificate under the same issuer on both sides.
    const auto [ours_verify, ssl_verify] = vesk::bench::seconds_per_call_paired(
        [&] {
            for (std::size_t i = 0; i < ours.size(); ++i)
                check(ours[i]->verify_with_key(issuer_keys[corpus[i].issuer].get()) == 0, "verify_with_key");
        },
        [&] {
            for (std::size_t i = 0; i < theirs.size(); ++i)
                check(X509_verify(theirs[i], corpus[i].issuer_key) == 1, "X509_verify");
        },
        1, 101);
    vesk::bench::report("certificate verify", n / ours_verify, "verify/s", "openssl", n / ssl_verify, false);

    // The 100,000-entry CRL.
    constexpr int kEntries = 100000;
    const Bytes crl_der = vesk::bench::make_large_crl(rsa_ca, rsa_ca_key, kEntries);
    check(!crl_der.empty(), "CRL");
    const vesk::Buffer crl_in = buffer(crl_der);
    const double ours_crl = vesk::bench::seconds_per_call(
        [&] {
            vesk::ICertCRL* crl = nullptr;
            check(VeskLoadCrl(&crl_in, &crl) == 0, "VeskLoadCrl");
            // Tearing down the decoded list is timed here and in the OpenSSL lambda below, so both
            // figures mean decode plus free.
            crl->release();
        },
        3, 5);
    const double ssl_crl = vesk::bench::seconds_per_call(
        [&] {
            const unsigned char* p = crl_der.data();
            X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(crl_der.size()));
            check(crl != nullptr, "d2i_X509_CRL");
            X509_CRL_free(crl);
        },
        3, 5);
    vesk::bench::report("crl 100000 decode", ours_crl * 1e3, "ms", "openssl", ssl_crl * 1e3, true);

    // Lookups: 1000 serials, every other one revoked.
    vesk::Ref<vesk::ICertCRL> crl;
    check(VeskLoadCrl(&crl_in, crl.put()) == 0, "VeskLoadCrl");
    const unsigned char* p = crl_der.data();
    X509_CRL* ssl_crl_obj = d2i_X509_CRL(nullptr, &p, static_cast<long>(crl_der.size()));
    check(ssl_crl_obj != nullptr, "d2i_X509_CRL");
    std::vector<vesk::Ref<vesk::ICertCertificate>> probes;
    std::vector<ASN1_INTEGER*> ssl_probes;
    for (int k = 0; k < 1000; ++k) {
        // 7919 shares no factor with 100,000, so the 1,000 indexes are distinct and scattered
        // instead of walking the list in order: k = 13 gives 102,947 % 100,000 = 2,947. The
        // largest product, 999 * 7919 = 7,911,081, fits an int.
        Bytes s = vesk::bench::crl_serial((k * 7919) % kEntries);
        // Odd probes get a different last byte, for example 0x10 becomes 0x4A; the length stays
        // the same.
        if (k % 2) s.back() ^= 0x5A;
        vesk::Ref<vesk::ICertCertificate> c;
        // check_revoked takes a certificate, not a serial, so each probe is a certificate object
        // created from no input and given nothing but a serial.
        check(VeskLoadCertificate(nullptr, c.put()) == 0, "probe");
        check(c->set_serial(buffer(s)) == 0, "probe serial");
        probes.push_back(std::move(c));
        ssl_probes.push_back(vesk::bench::asn1_serial(s));
    }
    // These totals grow over all the passes of the timed lambdas, not just one, and are compared
    // after both measurements.
    long ours_found = 0, ssl_found = 0;
    const double ours_lookup = vesk::bench::seconds_per_call(
        [&] {
            for (auto& c : probes) {
                vesk::CrlRevocationStatus st{};
                check(crl->check_revoked(c.get(), &st) == 0, "check_revoked");
                ours_found += st.revoked;
            }
        },
        20);
    const double ssl_lookup = vesk::bench::seconds_per_call(
        [&] {
            for (ASN1_INTEGER* s : ssl_probes) {
                X509_REVOKED* r = nullptr;
                // The result is 1 for a revoked serial, 0 for one not listed and 2 for an entry
                // marked removeFromCRL, hence the comparison with 1. OpenSSL sorts the entries at
                // the first lookup, so that sort falls into this measurement and not into the
                // decode time.
                ssl_found += X509_CRL_get0_by_serial(ssl_crl_obj, &r, s) == 1;
            }
        },
        20);
    // The totals can only match if both lambdas ran equally often, so the count of 20 has to stay
    // the same in the two measurements above.
    check(ours_found == ssl_found, "same lookups");
    const double m = static_cast<double>(probes.size());
    // A call makes 1,000 lookups: 0.0001 s per call is 100 ns for one.
    vesk::bench::report("crl 100000 lookup", ours_lookup / m * 1e9, "ns", "openssl", ssl_lookup / m * 1e9, true);

    for (ASN1_INTEGER* s : ssl_probes) ASN1_INTEGER_free(s);
    for (X509* c : theirs) X509_free(c);
    X509_CRL_free(ssl_crl_obj);
    X509_free(rsa_ca);
    X509_free(ec_ca);
    // The keys go last among the OpenSSL objects; the corpus entries only point at the CA keys and
    // are not used after this.
    EVP_PKEY_free(rsa_ca_key);
    EVP_PKEY_free(ec_ca_key);
    EVP_PKEY_free(leaf_rsa);
    EVP_PKEY_free(leaf_ec);
    return 0;
}
