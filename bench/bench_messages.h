#pragma once
// What the message benchmarks share: one RSA-2048 key with its certificate
// in both worlds (OpenSSL's objects and the library's, loaded from the same
// DER), and typed values made through the exported sCom calls.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>

#include "bench/bench_openssl.h"
#include "core/cert/x509obj/certificate.h"
#include "core/messages/pkcs12/pkcs12.h"
#include "core/runtime/scom/scom.h"

namespace vesk::bench {

struct RsaMaterial {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    Ref<IAlgPrivateKey> our_key;
    Ref<ICertCertificate> our_cert;
};

inline RsaMaterial make_rsa_material() {
    RsaMaterial m;
    make_rsa_certificate(&m.key, &m.cert);
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(m.key);
    unsigned char* der = nullptr;
    int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    Buffer b;
    if (n <= 0 || b.assign(der, static_cast<std::uint64_t>(n)) || VeskLoadPkcs8(&b, m.our_key.put())) std::abort();
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    der = nullptr;
    n = i2d_X509(m.cert, &der);
    if (n <= 0 || b.assign(der, static_cast<std::uint64_t>(n)) || VeskLoadCertificate(&b, m.our_cert.put())) std::abort();
    OPENSSL_free(der);
    return m;
}

inline Ref<ISComAny> typed_value(const IID& type) {
    Ref<ISComAny> a;
    if (sComCreateAny(a.put()) || a->set_type(type)) std::abort();
    return a;
}

} // namespace vesk::bench
