#pragma once
// The curve secp256r1 (P-256): domain parameters and the Montgomery
// multiplication modulo its prime. Private to algorithms/crypto (and its tests).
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

    // Elements are kept in Montgomery form, x R mod p with R = 2^256: the
    // prime's low limb is 2^64 - 1, so the reduction factor of each round is
    // the low limb itself, and q p = q (2^96 - 1) + q p3 2^192 needs a single
    // multiplication (the low limb of t - q is exactly zero).
    static constexpr bool kMontgomery = true;

    // r = a b / R mod p for a, b below p: four rounds of "add a b[i], then
    // add q p and drop the low limb"; the running value stays below 2p.
    static void mul(Limbs<4>& r, const Limbs<4>& a, const Limbs<4>& b) {
        u64 t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
        VESK_EC_UNROLL
        for (int i = 0; i < 4; ++i) {
            u128 m = static_cast<u128>(a[0]) * b[i] + t0;
            t0 = static_cast<u64>(m);
            m = static_cast<u128>(a[1]) * b[i] + t1 + static_cast<u64>(m >> 64);
            t1 = static_cast<u64>(m);
            m = static_cast<u128>(a[2]) * b[i] + t2 + static_cast<u64>(m >> 64);
            t2 = static_cast<u64>(m);
            m = static_cast<u128>(a[3]) * b[i] + t3 + static_cast<u64>(m >> 64);
            t3 = static_cast<u64>(m);
            u64 c;
            t4 = add_carry(t4, static_cast<u64>(m >> 64), 0, c);
            const u64 t5 = c;
            const u64 q = t0;
            const u128 qp3 = static_cast<u128>(q) * P[3];
            t0 = add_carry(t1, q << 32, 0, c);
            t1 = add_carry(t2, q >> 32, c, c);
            t2 = add_carry(t3, static_cast<u64>(qp3), c, c);
            t3 = add_carry(t4, static_cast<u64>(qp3 >> 64), c, c);
            t4 = t5 + c;
        }
        Limbs<4> lo{t0, t1, t2, t3}, d;
        u64 borrow = sub_n<4>(d, lo, P);
        select<4>(r, mask_of(t4 | (borrow ^ 1)), d, lo);
    }
    // The interleaved product is faster here than a separate square.
    static void sqr(Limbs<4>& r, const Limbs<4>& a) { mul(r, a, a); }
};

}  // namespace vesk::crypto::ec
