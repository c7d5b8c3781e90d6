// P-256 of the worker cards: P256Sign and P256SharedSecret per second, each
// beside OpenSSL's EVP_PKEY_sign / EVP_PKEY_derive on the same keys and
// digests; and the median time of P256SharedSecret over scalars of low
// Hamming weight beside that over scalars of high weight (ratio near 1: the
// time does not follow the scalar's bits).
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "agent/clearcrd/p256.h"
#include "bench/bench_util.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace vesk::clearcrd;

constexpr int kKeys = 8;

struct Key {
    EVP_PKEY* pkey = nullptr;
    Bytes d = Bytes(32), q = Bytes(64);
};

Key make_key() {
    Key k;
    k.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(k.pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    BN_bn2binpad(d, k.d.data(), 32);
    BN_clear_free(d);
    std::uint8_t point[65];
    std::size_t n = 0;
    EVP_PKEY_get_octet_string_param(k.pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &n);
    std::copy(point + 1, point + 65, k.q.begin());
    return k;
}

volatile int g_sink;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    std::vector<Key> keys;
    for (int i = 0; i < kKeys; ++i) keys.push_back(make_key());
    std::uint8_t digest[32];
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<std::uint8_t>(i * 29 + 3);

    int i = 0, j = 0;
    auto [ours, theirs] = vesk::bench::seconds_per_call_paired(
        [&] {
            std::uint8_t rs[64];
            g_sink = P256Sign(keys[i++ % kKeys].d.data(), digest, sizeof digest, rs, P256Curve());
        },
        [&] {
            EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(keys[j++ % kKeys].pkey, nullptr);
            std::uint8_t sig[80];
            std::size_t n = sizeof sig;
            g_sink = EVP_PKEY_sign_init(c) + EVP_PKEY_sign(c, sig, &n, digest, sizeof digest);
            EVP_PKEY_CTX_free(c);
        },
        20, 41);
    vesk::bench::report("clearcrd P256Sign", 1 / ours, "op/s", "EVP_PKEY_sign", 1 / theirs, false);

    i = j = 0;
    std::tie(ours, theirs) = vesk::bench::seconds_per_call_paired(
        [&] {
            std::uint8_t z[32];
            g_sink = P256SharedSecret(keys[(i + 1) % kKeys].q.data(), keys[i % kKeys].d.data(), z, P256Curve());
            ++i;
        },
        [&] {
            EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(keys[j % kKeys].pkey, nullptr);
            std::uint8_t z[32];
            std::size_t n = sizeof z;
            g_sink = EVP_PKEY_derive_init(c) + EVP_PKEY_derive_set_peer(c, keys[(j + 1) % kKeys].pkey) +
                     EVP_PKEY_derive(c, z, &n);
            EVP_PKEY_CTX_free(c);
            ++j;
        },
        20, 41);
    vesk::bench::report("clearcrd P256SharedSecret", 1 / ours, "op/s", "EVP_PKEY_derive", 1 / theirs, false);

    // Scalars of weight 2 to 9 beside scalars with nearly every bit set
    // (below n: its top 32 bits are all ones, so the top word is cleared of
    // one bit), timed in alternation.
    std::vector<Bytes> low, high;
    for (int w = 0; w < 16; ++w) {
        Bytes l(32, 0), h(32, 0xFF);
        l[31] = 1;
        for (int b = 0; b < 1 + w % 8; ++b) l[static_cast<std::size_t>((w * 5 + b * 3) % 31)] |= std::uint8_t(1 << (b % 8));
        h[0] = 0x7F;
        h[static_cast<std::size_t>(1 + w)] = static_cast<std::uint8_t>(0xFF ^ (1 << (w % 8)));
        low.push_back(l);
        high.push_back(h);
    }
    auto time_one = [&](const Bytes& d) {
        std::uint8_t z[32];
        const auto t0 = Clock::now();
        for (int r = 0; r < 10; ++r) g_sink = P256SharedSecret(keys[0].q.data(), d.data(), z, P256Curve());
        return std::chrono::duration<double>(Clock::now() - t0).count() / 10;
    };
    std::vector<double> low_t, high_t;
    for (int round = 0; round < 15; ++round)
        for (int k = 0; k < 16; ++k) {
            low_t.push_back(time_one(low[static_cast<std::size_t>(k)]));
            high_t.push_back(time_one(high[static_cast<std::size_t>(k)]));
        }
    vesk::bench::report("clearcrd P256SharedSecret low-weight scalars", median(low_t) * 1e6, "us",
                        "high-weight-scalars", median(high_t) * 1e6, true);
    for (Key& k : keys) EVP_PKEY_free(k.pkey);
    return 0;
}
