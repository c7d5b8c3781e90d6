// ECDSA-with-SHA-256 verification through the registry objects, as a
// certificate check does it (the key's verify, update, final_verify on a DER
// signature), beside OpenSSL's EVP_DigestVerify with the same keys, messages
// and signatures: verifications per second on P-256 and P-192.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_plugin.h"
#include "bench/bench_util.h"
#include "core/runtime/alg/registry.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Makes a key pair and one signature with OpenSSL, hands the public point and the signature to the
// registry objects, and times both sides verifying the same message. run does this for one curve,
// and main calls it per curve after loading the plug-in. This variable keeps the results alive and
// also carries the last status out of the timed body, where 0 means success for our objects but 1
// does for OpenSSL.
volatile std::uint32_t g_sink;

vesk::Buffer buf(const Bytes& b) {
    vesk::Buffer out;
    (void)out.assign(b.data(), b.size());
    return out;
}

struct Curve {
    const char* openssl;
    const char* name;
    // This is the complete DER encoding with tag 06 and length 08, passed as the algorithm's
    // parameters.
    Bytes der_oid;
};

int run(const Curve& c) {
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c.openssl);
    if (!pkey) return 1;
    // The buffer only needs to be large enough: an uncompressed point takes 65 bytes on P-256 and
    // 49 on P-192, and the resize below cuts it to n.
    Bytes point(133);
    std::size_t n = 0;
    if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &n) != 1)
        return 1;
    point.resize(n);

    Bytes msg(256);
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 37 + 1);
    EVP_MD_CTX* sctx = EVP_MD_CTX_new();
    std::size_t siglen = 0;
    EVP_DigestSignInit(sctx, nullptr, EVP_sha256(), nullptr, pkey);
    // With no output buffer this call only reports the maximum length. The DER form of an ECDSA
    // signature varies in size, so the real length is taken after signing.
    EVP_DigestSign(sctx, nullptr, &siglen, msg.data(), msg.size());
    Bytes sig(siglen);
    if (EVP_DigestSign(sctx, sig.data(), &siglen, msg.data(), msg.size()) != 1) return 1;
    sig.resize(siglen);
    EVP_MD_CTX_free(sctx);

    vesk::Ref<vesk::IAlgAsymmetric> alg;
    if (vesk::alg_from_name("ecPublicKey", vesk::AlgType::asymmetric, buf(c.der_oid), alg)) return 1;
    vesk::Ref<vesk::IAlgPublicKey> key;
    if (alg->load_public_key(buf(point), key.put())) return 1;
    // Here the identifier is given as content octets alone, unlike the curve's OID.
    const vesk::Buffer id = buf({0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02});
    const vesk::Buffer data = buf(msg), signature = buf(sig), none;
    const long iters = 400;

    double ours = vesk::bench::seconds_per_call(
        [&] {
            vesk::Ref<vesk::IAlgSign> v;
            vesk::Buffer unused;
            // Each pass obtains a new verifier, and a step runs only if those before it returned
            // 0, so rc keeps the first error.
            std::uint32_t rc = key->verify(id, none, v.put());
            if (rc == 0) rc = v->update(data);
            if (rc == 0) rc = v->final_verify(signature, unused);
            g_sink = rc;
        },
        iters);
    // This must be tested before the OpenSSL loop, which overwrites the variable with 1 on
    // success. Only the last pass is seen, but all passes verify the same input.
    if (g_sink != 0) {
        std::fprintf(stderr, "our verification failed on %s\n", c.name);
        return 1;
    }
    EVP_MD_CTX* vctx = EVP_MD_CTX_new();
    double theirs = vesk::bench::seconds_per_call(
        [&] {
            EVP_DigestVerifyInit(vctx, nullptr, EVP_sha256(), nullptr, pkey);
            g_sink = static_cast<std::uint32_t>(EVP_DigestVerify(vctx, sig.data(), sig.size(), msg.data(), msg.size()));
        },
        iters);
    EVP_MD_CTX_free(vctx);
    EVP_PKEY_free(pkey);
    // The reciprocal turns seconds per call into a rate: 50 microseconds become 20,000
    // verifications per second.
    vesk::bench::report(std::string("ecdsa-with-SHA256 verify ") + c.name, 1.0 / ours, "verify/s", "openssl",
                        1.0 / theirs, false);
    return 0;
}

} // namespace

int main() {
    if (!vesk::bench::load_alg_module(VESK_ALG_MODULE_PATH)) return 1;
    const Curve curves[] = {
        {"P-256", "P-256", {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}},
        {"P-192", "P-192", {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01}},
    };
    // The first curve that fails ends the program with its code, and later curves are not
    // measured.
    for (const Curve& c : curves)
        if (int rc = run(c)) return rc;
    return 0;
}
