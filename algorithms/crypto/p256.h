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
    // arrangements of the NIST fast reduction for this prime, summed per
    // 64-bit limb (two words) in signed 128-bit accumulators. The signed carry
    // out of the top is folded back twice with 2^256 = 2^224 - 2^192 - 2^96 + 1
    // (mod p), which leaves a value in [0, 2^256); one conditional subtraction
    // of p ends it.
    static void reduce(Limbs<4>& r, const u64 (&t)[8]) {
        using i128 = __int128;
        auto w = [&t](int i) -> u64 { return (t[i / 2] >> (32 * (i % 2))) & 0xFFFFFFFFu; };
        // (c_hi, c_lo) as one limb.
        auto pair = [&w](int hi, int lo) -> i128 { return static_cast<i128>((w(hi) << 32) | w(lo)); };
        auto up = [&w](int i) -> i128 { return static_cast<i128>(w(i) << 32); };
        const i128 t4 = t[4], t6 = t[6], t7 = t[7];
        i128 a0 = static_cast<i128>(t[0]) + t4 + pair(10, 9) - pair(12, 11) - t6 - pair(14, 13) - t7;
        i128 a1 = static_cast<i128>(t[1]) + 2 * (up(11) + up(12)) + w(10) + pair(13, 11) - w(13) - t7 -
                  pair(8, 15) - up(9);
        i128 a2 = static_cast<i128>(t[2]) + 2 * (t6 + pair(14, 13)) + t7 - pair(10, 9) - pair(11, 10);
        i128 a3 = static_cast<i128>(t[3]) + 3 * t7 + 2 * static_cast<i128>(w(15)) + pair(8, 13) - pair(10, 8) -
                  pair(11, 9) - up(12) - up(13);
        u64 v[4];
        i128 acc = a0;
        v[0] = static_cast<u64>(acc);
        acc = (acc >> 64) + a1;
        v[1] = static_cast<u64>(acc);
        acc = (acc >> 64) + a2;
        v[2] = static_cast<u64>(acc);
        acc = (acc >> 64) + a3;
        v[3] = static_cast<u64>(acc);
        i128 top = acc >> 64;
        for (int round = 0; round < 2; ++round) {
            acc = static_cast<i128>(v[0]) + top;
            v[0] = static_cast<u64>(acc);
            acc = (acc >> 64) + v[1] - top * (i128{1} << 32);
            v[1] = static_cast<u64>(acc);
            acc = (acc >> 64) + v[2];
            v[2] = static_cast<u64>(acc);
            acc = (acc >> 64) + v[3] + top * ((i128{1} << 32) - 1);
            v[3] = static_cast<u64>(acc);
            top = acc >> 64;
        }
        reduce_once<4>(r, Limbs<4>{v[0], v[1], v[2], v[3]}, P);
    }
};

}  // namespace vesk::crypto::ec
