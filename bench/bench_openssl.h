#pragma once
// OpenSSL material the yardsticks share: an RSA-2048 key with a self-signed
// certificate (CN=bench, one day, SHA-256), the DER of an object, an
// X.509v3 extension from its configuration text, and a large CRL.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vesk::bench {

inline void make_rsa_certificate(EVP_PKEY** key, X509** cert) {
    *key = EVP_RSA_gen(2048);
    *cert = X509_new();
    X509_set_version(*cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(*cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(*cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(*cert), 86400);
    X509_NAME* name = X509_get_subject_name(*cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(*cert, name);
    X509_set_pubkey(*cert, *key);
    X509_sign(*cert, *key, EVP_sha256());
}

// The DER of an OpenSSL object (i2d_X509, i2d_X509_CRL, ...); empty when it
// does not encode.
template <class T>
std::vector<std::uint8_t> der_of(T* object, int (*i2d)(const T*, unsigned char**)) {
    unsigned char* p = nullptr;
    const int n = i2d(object, &p);
    if (n <= 0) return {};
    std::vector<std::uint8_t> out(p, p + n);
    OPENSSL_free(p);
    return out;
}

// Adds the extension that `value` describes (as in openssl's configuration
// files) to cert, with issuer for the key identifiers; false when it cannot.
inline bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    const bool ok = ext && X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate of subject "CN=<cn>,O=Vesk" on key, signed by the issuer (or
// by itself when issuer is null), valid from an hour ago for 30 days, with
// key identifiers and the `extra` extensions (NID, configuration value); a
// CA when ca. Null when a step fails.
inline X509* make_chain_certificate(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                                    long serial, const std::vector<std::pair<int, std::string>>& extra = {}) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Vesk"), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 30);
    X509_set_pubkey(x, key);
    X509* signer = issuer ? issuer : x;
    if (!add_extension(x, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE") ||
        !add_extension(x, signer, NID_subject_key_identifier, "hash") ||
        !add_extension(x, signer, NID_authority_key_identifier, "keyid:always") ||
        !std::all_of(extra.begin(), extra.end(),
                     [&](const auto& e) { return add_extension(x, signer, e.first, e.second.c_str()); }) ||
        X509_sign(x, issuer_key, EVP_sha256()) <= 0) {
        X509_free(x);
        return nullptr;
    }
    return x;
}

// Serial contents of large-CRL entry i: distinct, unordered, 5 to 12 octets.
inline std::vector<std::uint8_t> crl_serial(int i) {
    std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(i + 1);
    x ^= x >> 29;
    const int len = 1 + i % 8;
    std::vector<std::uint8_t> b = {static_cast<std::uint8_t>(0x40 | len), static_cast<std::uint8_t>(i >> 16),
                                   static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    for (int k = 0; k < len; ++k) b.push_back(static_cast<std::uint8_t>(x >> (8 * k)));
    return b;
}

inline ASN1_INTEGER* asn1_serial(const std::vector<std::uint8_t>& s) {
    BIGNUM* bn = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
    ASN1_INTEGER* out = BN_to_ASN1_INTEGER(bn, nullptr);
    BN_free(bn);
    return out;
}

// The DER of ca's CRL (valid for a week) with `entries` entries of
// crl_serial, every tenth with a reason, and the authority key identifier
// when ca has a subject key identifier; empty when it cannot be made.
inline std::vector<std::uint8_t> make_large_crl(X509* ca, EVP_PKEY* ca_key, int entries) {
    X509_CRL* crl = X509_CRL_new();
    if (!crl || !X509_CRL_set_version(crl, 1)) return {};
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca));
    ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
    ASN1_TIME* next = X509_gmtime_adj(nullptr, 7 * 86400);
    X509_CRL_set1_lastUpdate(crl, now);
    X509_CRL_set1_nextUpdate(crl, next);
    bool ok = true;
    for (int i = 0; i < entries && ok; ++i) {
        X509_REVOKED* r = X509_REVOKED_new();
        ASN1_INTEGER* serial = asn1_serial(crl_serial(i));
        X509_REVOKED_set_serialNumber(r, serial);
        X509_REVOKED_set_revocationDate(r, now);
        if (i % 10 == 0) {
            ASN1_ENUMERATED* reason = ASN1_ENUMERATED_new();
            ASN1_ENUMERATED_set(reason, 1 + i % 5);
            X509_REVOKED_add1_ext_i2d(r, NID_crl_reason, reason, 0, 0);
            ASN1_ENUMERATED_free(reason);
        }
        ASN1_INTEGER_free(serial);
        ok = X509_CRL_add0_revoked(crl, r) == 1;
    }
    ASN1_INTEGER* number = ASN1_INTEGER_new();
    ASN1_INTEGER_set(number, 1);
    X509_CRL_add1_ext_i2d(crl, NID_crl_number, number, 0, 0);
    ASN1_INTEGER_free(number);
    // The authority key identifier, where the CA has a subject key identifier.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, ca, nullptr, nullptr, crl, 0);
    if (X509_get0_subject_key_id(ca)) {
        X509_EXTENSION* aki = X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always");
        ok = ok && aki && X509_CRL_add_ext(crl, aki, -1) == 1;
        X509_EXTENSION_free(aki);
    }
    std::vector<std::uint8_t> der;
    if (ok && X509_CRL_sign(crl, ca_key, EVP_sha256()) > 0) der = der_of(crl, i2d_X509_CRL);
    ASN1_TIME_free(now);
    ASN1_TIME_free(next);
    X509_CRL_free(crl);
    return der;
}

} // namespace vesk::bench
