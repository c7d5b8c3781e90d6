#pragma once
// The curve secp256r1 (P-256): domain parameters and the fast reduction of
// products modulo its prime. Private to algorithms/crypto (and its tests).
#include "algorithms/crypto/ec_field.h"

namespace vesk::crypto::ec {

struct P256 {
    static constexpr int N = 4;
    static constexpr int kFieldBytes = 32;
    static constexpr int kOrderBits = 256;
    // p = 2^256 - 2^224 + 2^192 + 2^96 - 1
    static constexpr Limbs<4> P = {0xFFFFFFFFFFFFFFFFull, 0x00000000FFFFFFFFull, 0x0000000000000000ull,
                                   0xFFFFFFFF00000001ull};
    static constexpr Limbs<4> B = {0x3BCE3C3E27D2604Bull, 0x651D06B0CC53B0F6ull, 0xB3EBBD55769886BCull,
                                   0x5AC635D8AA3A93E7ull};
    static constexpr Limbs<4> Gx = {0xF4A13945D898C296ull, 0x77037D812DEB33A0ull, 0xF8BCE6E563A440F2ull,
                                    0x6B17D1F2E12C4247ull};
    static constexpr Limbs<4> Gy = {0xCBB6406837BF51F5ull, 0x2BCE33576B315ECEull, 0x8EE7EB4A7C0F9E16ull,
                                    0x4FE342E2FE1A7F9Bull};
    static constexpr Limbs<4> Order = {0xF3B9CAC2FC632551ull, 0xBCE6FAADA7179E84ull, 0xFFFFFFFFFFFFFFFFull,
                                       0xFFFFFFFF00000000ull};

    // Reduction of a 512-bit product on its sixteen 32-bit words c0..c15:
    // s1 + 2 s2 + 2 s3 + s4 + s5 - s6 - s7 - s8 - s9 with the word
    // arrangements of the NIST fast reduction for this prime, summed per word
    // position with signed 64-bit accumulators. The signed carry out of the top
    // is folded back twice with 2^256 = 2^224 - 2^192 - 2^96 + 1 (mod p), which
    // leaves a value in [0, 2^256); one conditional subtraction of p ends it.
    static void reduce(Limbs<4>& r, const u64 (&t)[8]) {
        std::int64_t c[16];
        for (int i = 0; i < 8; ++i) {
            c[2 * i] = static_cast<std::int64_t>(t[i] & 0xFFFFFFFFu);
            c[2 * i + 1] = static_cast<std::int64_t>(t[i] >> 32);
        }
        std::int64_t w[8];
        w[0] = c[0] + c[8] + c[9] - c[11] - c[12] - c[13] - c[14];
        w[1] = c[1] + c[9] + c[10] - c[12] - c[13] - c[14] - c[15];
        w[2] = c[2] + c[10] + c[11] - c[13] - c[14] - c[15];
        w[3] = c[3] + 2 * (c[11] + c[12]) + c[13] - c[15] - c[8] - c[9];
        w[4] = c[4] + 2 * (c[12] + c[13]) + c[14] - c[9] - c[10];
        w[5] = c[5] + 2 * (c[13] + c[14]) + c[15] - c[10] - c[11];
        w[6] = c[6] + 3 * c[14] + 2 * c[15] + c[13] - c[8] - c[9];
        w[7] = c[7] + 3 * c[15] + c[8] - c[10] - c[11] - c[12] - c[13];
        for (int round = 0; round < 2; ++round) {
            std::int64_t carry = propagate(w);
            w[0] += carry;
            w[3] -= carry;
            w[6] -= carry;
            w[7] += carry;
        }
        propagate(w);  // the carry is zero now
        Limbs<4> v;
        for (int i = 0; i < 4; ++i)
            v[i] = static_cast<u64>(w[2 * i]) | (static_cast<u64>(w[2 * i + 1]) << 32);
        reduce_once<4>(r, v, P);
    }

private:
    // Brings every word into [0, 2^32); returns the signed carry out of word 7.
    static std::int64_t propagate(std::int64_t (&w)[8]) {
        std::int64_t acc = 0;
        for (int i = 0; i < 8; ++i) {
            acc += w[i];
            w[i] = acc & 0xFFFFFFFF;
            acc >>= 32;  // arithmetic: floor division
        }
        return acc;
    }
};

}  // namespace vesk::crypto::ec
