#pragma once
// Credentials for the benchmarks of the session mechanisms: an OpenSSL key
// and certificate (bench_openssl.h) loaded through the algorithm plug-in and
// registered under "auth", and a verifier that trusts every peer.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>

#include "bench/bench_openssl.h"
#include "core/card/credentials/credentials.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/security/session_mechanism.h"
#include "testing/trust_all.h"

namespace vesk::bench {

using testing::TrustAll;

// False (with a line on stderr) when a step fails.
inline bool credentials_of(EVP_PKEY* key, X509* cert, Ref<ISecCredentials>& out) {
    const std::vector<std::uint8_t> cert_der = der_of(cert, i2d_X509);
    const std::vector<std::uint8_t> key_der = der_of<EVP_PKEY>(key, i2d_PrivateKey);
    Ref<IAlgAsymmetric> rsa;
    Ref<IAlgPrivateKey> k;
    Ref<ICertCertificate> c;
    Buffer kb, cb;
    if (alg_from_oid(oidRsaPkcs, AlgType::asymmetric, Buffer{}, rsa) || kb.assign(key_der.data(), key_der.size()) ||
        rsa->load_private_key(kb, k.put()) || cb.assign(cert_der.data(), cert_der.size()) ||
        VeskLoadCertificate(&cb, c.put()) ||
        VeskCreateCredentials("bench", kPrincipalPerson, kCredentialSoft, out.put()) ||
        out->register_object("auth", kCredCertificate, c.get()) ||
        out->register_object("auth", kCredPrivateKey, k.get())) {
        std::fprintf(stderr, "bench credentials: %s\n", VeskGetErrorDesc());
        return false;
    }
    return true;
}

} // namespace vesk::bench
