// CryptoAPI figures: SHA-256 over 1 MiB and an RSA-2048 signature (SHA-256,
// PKCS#1 v1.5) through the host and the software provider, each beside the
// same libcrypto call made directly with the same key.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "bench/bench_util.h"
#include "platform/capi/host/crypt.h"
#include "platform/capi/host/registration.h"

using namespace vesk::capi;

// Both pairs run against one provider context. Each pair is two lambdas that do the same job on
// the same input and write to the same output buffer, so only the route to the algorithm differs.
// The SHA-256 pair comes first; the signature pair then needs a key that exists on both sides.
int main() {
    char tmpl[] = "/tmp/vesk-bench-capi-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    setenv("VESK_ROOT", tmpl, 1);
    // register_provider returns nonzero on failure, while the Crypt* calls return nonzero on
    // success, hence the opposite tests.
    if (register_provider(kEnhancedAesProvider, VESK_CAPI_SOFT, PROV_RSA_AES, false)) return 1;
    HCRYPTPROV prov = 0;
    // CRYPT_VERIFYCONTEXT opens no named key container, so the key generated below lasts only as
    // long as this context.
    if (!CryptAcquireContextA(&prov, nullptr, kEnhancedAesProvider, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) return 1;

    std::vector<BYTE> data(1 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = BYTE(i * 7);
    BYTE out[64];
    // Four calls per sample and 41 samples a side: the warm-up is max(1, 4 / 10) = 1 call, and the
    // median is the sorted sample at index 20.
    auto [ours, theirs] = vesk::bench::seconds_per_call_paired(
        [&] {
            HCRYPTHASH h = 0;
            // In and out: 64 bytes of room going in, 32 written coming back, so it is set afresh
            // for each call.
            DWORD n = sizeof out;
            CryptCreateHash(prov, CALG_SHA_256, 0, 0, &h);
            CryptHashData(h, data.data(), DWORD(data.size()), 0);
            CryptGetHashParam(h, HP_HASHVAL, out, &n, 0);
            CryptDestroyHash(h);
        },
        [&] {
            unsigned n = 0;
            EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
        },
        4, 41);
    vesk::bench::report("capi_sha256_1mib", ours * 1e6, "us/op", "libcrypto", theirs * 1e6, true);

    // One key on both sides: ours generated, handed to libcrypto as its blob.
    HCRYPTKEY key = 0;
    // The upper 16 bits of the flags carry the key length, here 2048; without CRYPT_EXPORTABLE the
    // private blob below would be refused.
    if (!CryptGenKey(prov, AT_SIGNATURE, CRYPT_EXPORTABLE | (2048u << 16), &key)) return 1;
    DWORD blob_len = 0;
    // The null buffer makes this a size query; the second call fills the blob.
    CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &blob_len);
    std::vector<BYTE> blob(blob_len);
    if (!CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, blob.data(), &blob_len)) return 1;
    const unsigned char* p = blob.data();
    // b2i_PrivateKey moves the pointer it is given, so it gets a copy of the blob's address.
    EVP_PKEY* pkey = b2i_PrivateKey(&p, long(blob_len));
    if (!pkey) return 1;
    BYTE msg[32] = {1, 2, 3};
    BYTE sig[512];
    auto [ours_sign, theirs_sign] = vesk::bench::seconds_per_call_paired(
        [&] {
            HCRYPTHASH h = 0;
            DWORD n = sizeof sig;
            CryptCreateHash(prov, CALG_SHA_256, 0, 0, &h);
            CryptHashData(h, msg, sizeof msg, 0);
            CryptSignHashA(h, AT_SIGNATURE, nullptr, 0, sig, &n);
            CryptDestroyHash(h);
        },
        [&] {
            EVP_MD_CTX* c = EVP_MD_CTX_new();
            std::size_t n = sizeof sig;
            // With no padding set, an RSA key signs with PKCS#1 v1.5, matching CryptSignHashA.
            EVP_DigestSignInit(c, nullptr, EVP_sha256(), nullptr, pkey);
            EVP_DigestSign(c, sig, &n, msg, sizeof msg);
            EVP_MD_CTX_free(c);
        },
        4, 41);
    vesk::bench::report("capi_rsa2048_sign", ours_sign * 1e6, "us/op", "libcrypto", theirs_sign * 1e6, true);
    EVP_PKEY_free(pkey);
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    std::filesystem::remove_all(tmpl);
    return 0;
}
