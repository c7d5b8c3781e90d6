#pragma once
// OpenSSL material the yardsticks share: an RSA-2048 key with a self-signed
// certificate (CN=bench, one day, SHA-256), the DER of an object, and an
// X.509v3 extension from its configuration text.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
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
// key identifiers; a CA when ca. Null when a step fails.
inline X509* make_chain_certificate(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                                    long serial) {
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
        X509_sign(x, issuer_key, EVP_sha256()) <= 0) {
        X509_free(x);
        return nullptr;
    }
    return x;
}

} // namespace vesk::bench
