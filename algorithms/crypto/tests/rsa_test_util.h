/*
 * Turns one of our private keys into an OpenSSL key pair and runs OpenSSL's encryption or
 * decryption with it, which lets a test check one implementation against the other. The handles
 * Pkey and Pctx own the OpenSSL objects and free them when they go out of scope, and padded brings
 * short numbers to a fixed width.
 */
#pragma once
// OpenSSL counterparts of our RSA keys for the RSA tests.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <vector>

#include "algorithms/crypto/rsa.h"
#include "algorithms/crypto/tests/bignum_test_util.h"

namespace vesk::crypto::testutil {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PctxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pctx = std::unique_ptr<EVP_PKEY_CTX, PctxFree>;

inline Pkey to_openssl(const RsaPrivateKey& k) {
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    // The builder stores only pointers to the numbers pushed into it and reads them in
    // OSSL_PARAM_BLD_to_param, so keep must hold every converted number until that call is done.
    std::vector<OsslBn> keep;
    auto push = [&](const char* name, const BnPtr& v) {
        keep.push_back(to_ossl(v.get()));
        OSSL_PARAM_BLD_push_BN(b, name, keep.back().get());
    };
    push(OSSL_PKEY_PARAM_RSA_N, k.modulus);
    push(OSSL_PKEY_PARAM_RSA_E, k.public_exponent);
    push(OSSL_PKEY_PARAM_RSA_D, k.private_exponent);
    push(OSSL_PKEY_PARAM_RSA_FACTOR1, k.prime1);
    push(OSSL_PKEY_PARAM_RSA_FACTOR2, k.prime2);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT1, k.exponent1);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT2, k.exponent2);
    push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.coefficient);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
    Pctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    return Pkey(pkey);
}

// OpenSSL's encrypt or decrypt with the given padding; empty on failure.
inline std::vector<std::uint8_t> openssl_crypt(EVP_PKEY* key, bool encrypt, int padding,
                                               const std::vector<std::uint8_t>& in, bool* ok = nullptr) {
    Pctx ctx(EVP_PKEY_CTX_new(key, nullptr));
    bool good = (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1;
    std::size_t len = 0;
    // With a null output the call only reports an upper bound for the size. The second call writes
    // the true length: for a 2048-bit key a decryption first reports 256, and a 5-byte message
    // then shrinks out to 5.
    good = good && (encrypt ? EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in.data(), in.size())
                            : EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in.data(), in.size())) == 1;
    std::vector<std::uint8_t> out(len);
    good = good && (encrypt ? EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size())
                            : EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size())) == 1;
    // Sets a valid empty plaintext apart from a failure, since both return an empty vector.
    if (ok) *ok = good;
    if (!good) return {};
    out.resize(len);
    return out;
}

// Left-pads a minimal big-endian value to k octets.
inline std::vector<std::uint8_t> padded(const std::uint8_t* p, std::size_t n, std::size_t k) {
    // Needs n <= k, as the subtraction is unsigned. With n = 2 and k = 4, two zero octets go in
    // front.
    std::vector<std::uint8_t> v(k - n, 0);
    v.insert(v.end(), p, p + n);
    return v;
}

} // namespace vesk::crypto::testutil
