#pragma once
// The curve secp192r1 (P-192): domain parameters and the fast reduction of
// products modulo its prime. Private to algorithms/crypto (and its tests).
#include "algorithms/crypto/ec_field.h"

namespace vesk::crypto::ec {

struct P192 {
    static constexpr int N = 3;
    static constexpr int kFieldBytes = 24;
    static constexpr int kOrderBits = 192;
    // p = 2^192 - 2^64 - 1
    static constexpr Limbs<3> P = {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFEull, 0xFFFFFFFFFFFFFFFFull};
    static constexpr Limbs<3> B = {0xFEB8DEECC146B9B1ull, 0x0FA7E9AB72243049ull, 0x64210519E59C80E7ull};
    static constexpr Limbs<3> Gx = {0xF4FF0AFD82FF1012ull, 0x7CBF20EB43A18800ull, 0x188DA80EB03090F6ull};
    static constexpr Limbs<3> Gy = {0x73F977A11E794811ull, 0x631011ED6B24CDD5ull, 0x07192B95FFC8DA78ull};
    static constexpr Limbs<3> Order = {0x146BC9B1B4D22831ull, 0xFFFFFFFF99DEF836ull, 0xFFFFFFFFFFFFFFFFull};
    // Elements are the integers themselves; products reduce with reduce().
    static constexpr bool kMontgomery = false;

    // Reduction of a 384-bit product c5..c0 (64-bit words) with
    // 2^192 = 2^64 + 1 (mod p): T + S1 + S2 + S3 where T = (c2,c1,c0),
    // S1 = (0,c3,c3), S2 = (c4,c4,0), S3 = (c5,c5,c5). The carry out of the top
    // (at most 3) is folded back twice; one conditional subtraction of p ends it.
    static void reduce(Limbs<3>& r, const u64 (&t)[6]) {
        u128 a0 = static_cast<u128>(t[0]) + t[3] + t[5];
        u128 a1 = static_cast<u128>(t[1]) + t[3] + t[4] + t[5] + static_cast<u64>(a0 >> 64);
        u128 a2 = static_cast<u128>(t[2]) + t[4] + t[5] + static_cast<u64>(a1 >> 64);
        u64 v0 = static_cast<u64>(a0), v1 = static_cast<u64>(a1), v2 = static_cast<u64>(a2);
        u64 carry = static_cast<u64>(a2 >> 64);
        for (int round = 0; round < 2; ++round) {
            u64 c = 0;
            v0 = add_carry(v0, carry, 0, c);
            v1 = add_carry(v1, carry, c, c);
            v2 = add_carry(v2, 0, c, c);
            carry = c;
        }
        reduce_once<3>(r, Limbs<3>{v0, v1, v2}, P);
    }

    static void mul(Limbs<3>& r, const Limbs<3>& a, const Limbs<3>& b) {
        u64 t[6];
        mul_wide<3>(t, a, b);
        reduce(r, t);
    }
    static void sqr(Limbs<3>& r, const Limbs<3>& a) {
        u64 t[6];
        sqr_wide<3>(t, a);
        reduce(r, t);
    }
};

}  // namespace vesk::crypto::ec
