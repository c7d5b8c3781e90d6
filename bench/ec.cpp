// P-256: ECDSA verifications and scalar multiplications per second, ours
// beside OpenSSL on the same keys, digests, signatures and scalars; ours with
// the processor's product (MULX/ADX where present) and again with the portable
// one (as under VESK_NO_CPU_EXT=1).
#define OPENSSL_SUPPRESS_DEPRECATED  // EC_KEY / ECDSA_do_verify: the digest-level calls
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "algorithms/crypto/cpu.h"
#include "algorithms/crypto/ec.h"
#include "algorithms/crypto/ecdsa.h"
#include "bench/bench_util.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace vesk::crypto;

constexpr int kKeys = 16;

struct Input {
    Bytes d, q, digest, rs;   // ours: scalar, X || Y, digest, r || s
    EC_KEY* key = nullptr;    // the same key on OpenSSL's side
    ECDSA_SIG* sig = nullptr;
    BIGNUM* bd = nullptr;
};

Bytes bn_bytes(const BIGNUM* b, std::size_t len) {
    Bytes out(len);
    BN_bn2binpad(b, out.data(), static_cast<int>(len));
    return out;
}

volatile int g_sink;

}  // namespace

int main() {
    const EccCurveParams& c = ecc_curve_p256();
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    BN_CTX* ctx = BN_CTX_new();
    std::vector<Input> in(kKeys);
    for (int i = 0; i < kKeys; ++i) {
        Input& x = in[i];
        x.q.resize(ecc_point_bytes(c));
        vesk::SecureBuffer priv;
        if (!ecc_make_key_pair(x.q, priv, c, system_random_source())) return 1;
        x.d.assign(priv.begin(), priv.end());
        x.bd = BN_bin2bn(x.d.data(), static_cast<int>(x.d.size()), nullptr);
        x.key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
        EC_POINT* pub = EC_POINT_new(group);
        EC_POINT_mul(group, pub, x.bd, nullptr, nullptr, ctx);
        EC_KEY_set_private_key(x.key, x.bd);
        EC_KEY_set_public_key(x.key, pub);
        EC_POINT_free(pub);
        x.digest.resize(32);
        unsigned len = 0;
        unsigned char msg = static_cast<unsigned char>(i);
        EVP_Digest(&msg, 1, x.digest.data(), &len, EVP_sha256(), nullptr);
        x.sig = ECDSA_do_sign(x.digest.data(), 32, x.key);
        const BIGNUM *r = nullptr, *s = nullptr;
        ECDSA_SIG_get0(x.sig, &r, &s);
        x.rs = bn_bytes(r, 32);
        Bytes sb = bn_bytes(s, 32);
        x.rs.insert(x.rs.end(), sb.begin(), sb.end());
        if (!ecc_verify_digest(x.q, x.digest, x.rs, c) || ECDSA_do_verify(x.digest.data(), 32, x.sig, x.key) != 1) {
            std::fprintf(stderr, "signature setup failed\n");
            return 1;
        }
    }

    int i = 0;
    auto verify_ours = [&] {
        const Input& x = in[i++ % kKeys];
        g_sink = ecc_verify_digest(x.q, x.digest, x.rs, c);
    };
    double ours = vesk::bench::seconds_per_call(verify_ours, 400);
    double ours_portable;
    {
        ScopedPortableCpu portable;
        ours_portable = vesk::bench::seconds_per_call(verify_ours, 400);
    }
    i = 0;
    double theirs = vesk::bench::seconds_per_call([&] {
        const Input& x = in[i++ % kKeys];
        g_sink = ECDSA_do_verify(x.digest.data(), 32, x.sig, x.key);
    }, 400);
    vesk::bench::report("P-256 ECDSA verify", 1 / ours, "op/s", "openssl", 1 / theirs, false);
    vesk::bench::report("P-256 ECDSA verify, portable product", 1 / ours_portable, "op/s", "openssl", 1 / theirs,
                        false);

    // Key generation's work: d * G for the same scalars; both sides use a
    // table of multiples of G and give the point as X || Y bytes (OpenSSL's
    // EC_POINT_mul alone leaves it in Jacobian form, without the inversion).
    Bytes out(ecc_point_bytes(c));
    unsigned char oct[1 + 64];
    i = 0;
    auto keygen_ours = [&] {
        const Input& x = in[i++ % kKeys];
        g_sink = ecc_public_from_private(x.d, out, c);
    };
    ours = vesk::bench::seconds_per_call(keygen_ours, 400);
    {
        ScopedPortableCpu portable;
        ours_portable = vesk::bench::seconds_per_call(keygen_ours, 400);
    }
    EC_POINT* r = EC_POINT_new(group);
    i = 0;
    theirs = vesk::bench::seconds_per_call([&] {
        const Input& x = in[i++ % kKeys];
        g_sink = EC_POINT_mul(group, r, x.bd, nullptr, nullptr, ctx) +
                 int(EC_POINT_point2oct(group, r, POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct, ctx));
    }, 400);
    vesk::bench::report("P-256 key generation d*G", 1 / ours, "op/s", "openssl", 1 / theirs, false);
    vesk::bench::report("P-256 key generation d*G, portable product", 1 / ours_portable, "op/s", "openssl",
                        1 / theirs, false);

    // A secret scalar times another party's point (the ladder on any point),
    // the ECDH step on both sides: the point read from its bytes and checked
    // to be on the curve, the product written out as bytes.
    std::vector<Bytes> peer_oct(kKeys);
    for (int k = 0; k < kKeys; ++k) {
        peer_oct[k].resize(sizeof oct);
        EC_POINT_point2oct(group, EC_KEY_get0_public_key(in[k].key), POINT_CONVERSION_UNCOMPRESSED,
                           peer_oct[k].data(), sizeof oct, ctx);
    }
    EC_POINT* peer = EC_POINT_new(group);
    // Both sides in short alternating repetitions, so that they see the same
    // load of a shared machine.
    int j = 0;
    i = 0;
    std::tie(ours, theirs) = vesk::bench::seconds_per_call_paired(
        [&] {
            const Input& x = in[i % kKeys];
            const Input& y = in[(i + 1) % kKeys];
            ++i;
            g_sink = ecc_ladder_multiply(y.q, x.d, out, c);
        },
        [&] {
            const Input& x = in[j % kKeys];
            const Bytes& y_oct = peer_oct[(j + 1) % kKeys];
            ++j;
            g_sink = EC_POINT_oct2point(group, peer, y_oct.data(), y_oct.size(), ctx) +
                     EC_POINT_mul(group, r, nullptr, peer, x.bd, ctx) +
                     int(EC_POINT_point2oct(group, r, POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct, ctx));
        },
        20);
    EC_POINT_free(peer);
    vesk::bench::report("P-256 scalar multiplication k*P", 1 / ours, "op/s", "openssl", 1 / theirs, false);

    EC_POINT_free(r);
    for (Input& x : in) {
        ECDSA_SIG_free(x.sig);
        EC_KEY_free(x.key);
        BN_free(x.bd);
    }
    BN_CTX_free(ctx);
    EC_GROUP_free(group);
    return 0;
}
