#pragma once
// OpenSSL material the yardsticks share: an RSA-2048 key with a self-signed
// certificate (CN=bench, one day, SHA-256).
#include <openssl/evp.h>
#include <openssl/x509.h>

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

} // namespace vesk::bench
