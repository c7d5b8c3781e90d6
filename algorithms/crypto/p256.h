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

    // a^(p-2) by a fixed chain (255 squarings, 12 products; constant time):
    // p - 2 is, in 32-bit words from the top, ffffffff 00000001 00000000
    // 00000000 00000000 ffffffff ffffffff fffffffd. x_k = a^(2^k - 1) gives
    // the runs of ones.
    template <class F> static void invert(Limbs<4>& r, const Limbs<4>& a) {
        Limbs<4> x2, x3, x6, x12, x15, x30, x32, t;
        auto grow = [](Limbs<4>& out, const Limbs<4>& x, int k, const Limbs<4>& y) {
            Limbs<4> v = x;
            F::sqr_times(v, k);
            F::mul(out, v, y);  // x^(2^k) y
        };
        grow(x2, a, 1, a);
        grow(x3, x2, 1, a);
        grow(x6, x3, 3, x3);
        grow(x12, x6, 6, x6);
        grow(x15, x12, 3, x3);
        grow(x30, x15, 15, x15);
        grow(x32, x30, 2, x2);
        grow(t, x32, 32, a);     // ffffffff 00000001
        F::sqr_times(t, 96);     // three zero words
        grow(t, t, 32, x32);     // ffffffff
        grow(t, t, 32, x32);     // ffffffff
        grow(t, t, 30, x30);     // the 30 ones of fffffffd
        grow(r, t, 2, a);        // its last two bits, 01
    }
};

#if defined(__x86_64__)
// The last step of the product, the square and the sum: the value c:t4..t7,
// below 2p, less p unless that borrows, into t0, t1, t2, lo. The difference is
// taken in t0, t1, t2, lo (p's limbs: -1, 2^32 - 1 in hi, 0, p3), and the
// borrow out of c picks the value itself back by conditional moves, so the
// choice takes no branch and no mask arithmetic.
#define VESK_P256_REDUCE_ONCE(c)            \
    "movq %[t4], %[t0]\n\t"                \
    "movq %[t5], %[t1]\n\t"                \
    "movq %[t6], %[t2]\n\t"                \
    "movq %[t7], %[lo]\n\t"                \
    "movl $0xffffffff, %k[hi]\n\t"         \
    "subq $-1, %[t0]\n\t"                  \
    "sbbq %[hi], %[t1]\n\t"                \
    "sbbq $0, %[t2]\n\t"                   \
    "sbbq %[p3], %[lo]\n\t"                \
    "sbbq $0, %[" #c "]\n\t"               \
    "cmovcq %[t4], %[t0]\n\t"              \
    "cmovcq %[t5], %[t1]\n\t"              \
    "cmovcq %[t6], %[t2]\n\t"              \
    "cmovcq %[t7], %[lo]\n\t"

// t0, t1, t2, lo less the four limbs at ptr, mod p: p added back under the
// mask of the borrow (p's limbs are -1, 2^32 - 1, 0 and p3, so the masked p
// is the mask, its low half, zero and the mask and p3); m, m1 and m3 are
// free registers.
#define VESK_P256_SUB_FROM(ptr, m, m1, m3)     \
    "subq 0(%[" #ptr "]), %[t0]\n\t"         \
    "sbbq 8(%[" #ptr "]), %[t1]\n\t"         \
    "sbbq 16(%[" #ptr "]), %[t2]\n\t"        \
    "sbbq 24(%[" #ptr "]), %[lo]\n\t"        \
    "sbbq %[" #m "], %[" #m "]\n\t"          \
    "movl %k[" #m "], %k[" #m1 "]\n\t"       \
    "movq %[" #m "], %[" #m3 "]\n\t"         \
    "andq %[p3], %[" #m3 "]\n\t"             \
    "addq %[" #m "], %[t0]\n\t"              \
    "adcq %[" #m1 "], %[t1]\n\t"             \
    "adcq $0, %[t2]\n\t"                     \
    "adcq %[" #m3 "], %[lo]\n\t"

// With the flag set, c is then taken off that result: c's address is read
// from cp into the register of ptr, whose operand is spent by then.
#define VESK_P256_MINUS(flag, ptr, m, m1, m3)  \
    ".if %c[" #flag "]\n\t"                  \
    "movq %[cp], %[" #ptr "]\n\t"            \
    VESK_P256_SUB_FROM(ptr, m, m1, m3)         \
    ".endif\n\t"

// The same curve with the product written for MULX, ADCX and ADOX (BMI2 and
// ADX): two carry chains run side by side, one for the low and one for the
// high halves of the partial products. Used only where the processor has
// both (see p256.cpp); everything else is P256's.
// The sum and the difference are its own too, with the same reductions.
struct P256Adx : P256 {
    // r = a b / R mod p: the whole 512-bit product first, row by row with
    // the low halves of the partial products on the carry chain (ADCX) and
    // the high halves on the overflow chain (ADOX); then four reduction
    // rounds on its low half, each adding q p for q the lowest limb (the
    // prime's low limb is 2^64 - 1, so q needs no multiplication and the low
    // limb of t - q is zero): q p = q 2^96 - q + q p3 2^192, one multiply.
    // The high half is added last; the value stays below 2p (a b + m p <
    // 2 p R), so one subtraction reduces it. mul_sub then takes c off.
    VESK_EC_INLINE static void mul(Limbs<4>& r, const Limbs<4>& a, const Limbs<4>& b) {
        mul_minus<false>(r, a, b, nullptr);
    }
    // r = a b - c mod p, c below p, without storing the product between.
    VESK_EC_INLINE static void mul_sub(Limbs<4>& r, const Limbs<4>& a, const Limbs<4>& b, const Limbs<4>& c) {
        mul_minus<true>(r, a, b, c.data());
    }
    template <bool kMinus>
    VESK_EC_INLINE static void mul_minus(Limbs<4>& r, const Limbs<4>& a, const Limbs<4>& b, const u64* cp) {
        static const u64 kP3 = P[3];
        static const u64 kZero = 0;
        const u64* bp = b.data();
        u64 t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
        asm("movq 0(%[b]), %%rdx\n\t"
            "mulxq 0(%[a]), %[t0], %[t1]\n\t"
            "mulxq 8(%[a]), %[lo], %[t2]\n\t"
            "addq %[lo], %[t1]\n\t"
            "mulxq 16(%[a]), %[lo], %[t3]\n\t"
            "adcq %[lo], %[t2]\n\t"
            "mulxq 24(%[a]), %[lo], %[t4]\n\t"
            "adcq %[lo], %[t3]\n\t"
            "adcq $0, %[t4]\n\t"
            "xorl %k[t5], %k[t5]\n\t"
            "movq 8(%[b]), %%rdx\n\t"
            "mulxq 0(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t1]\n\t"
            "adoxq %[hi], %[t2]\n\t"
            "mulxq 8(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t2]\n\t"
            "adoxq %[hi], %[t3]\n\t"
            "mulxq 16(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t3]\n\t"
            "adoxq %[hi], %[t4]\n\t"
            "mulxq 24(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t4]\n\t"
            "adoxq %[hi], %[t5]\n\t"
            "adcxq %[zero], %[t5]\n\t"
            "xorl %k[t6], %k[t6]\n\t"
            "movq 16(%[b]), %%rdx\n\t"
            "mulxq 0(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t2]\n\t"
            "adoxq %[hi], %[t3]\n\t"
            "mulxq 8(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t3]\n\t"
            "adoxq %[hi], %[t4]\n\t"
            "mulxq 16(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t4]\n\t"
            "adoxq %[hi], %[t5]\n\t"
            "mulxq 24(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t5]\n\t"
            "adoxq %[hi], %[t6]\n\t"
            "adcxq %[zero], %[t6]\n\t"
            "xorl %k[t7], %k[t7]\n\t"
            "movq 24(%[b]), %%rdx\n\t"
            "mulxq 0(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t3]\n\t"
            "adoxq %[hi], %[t4]\n\t"
            "mulxq 8(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t4]\n\t"
            "adoxq %[hi], %[t5]\n\t"
            "mulxq 16(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t5]\n\t"
            "adoxq %[hi], %[t6]\n\t"
            "mulxq 24(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t6]\n\t"
            "adoxq %[hi], %[t7]\n\t"
            "adcxq %[zero], %[t7]\n\t"
            // Round 0, q = t0 (q 2^32 in rdx once the multiply has read it):
            // the low half becomes t1, t2, t3, hi.
            "movq %[t0], %%rdx\n\t"
            "mulxq %[p3], %[lo], %[hi]\n\t"
            "shlq $32, %%rdx\n\t"
            "shrq $32, %[t0]\n\t"
            "addq %%rdx, %[t1]\n\t"
            "adcq %[t0], %[t2]\n\t"
            "adcq %[lo], %[t3]\n\t"
            "adcq $0, %[hi]\n\t"
            // Round 1, q = t1: t2, t3, hi, t0.
            "movq %[t1], %%rdx\n\t"
            "mulxq %[p3], %[lo], %[t0]\n\t"
            "shlq $32, %%rdx\n\t"
            "shrq $32, %[t1]\n\t"
            "addq %%rdx, %[t2]\n\t"
            "adcq %[t1], %[t3]\n\t"
            "adcq %[lo], %[hi]\n\t"
            "adcq $0, %[t0]\n\t"
            // Round 2, q = t2: t3, hi, t0, t1.
            "movq %[t2], %%rdx\n\t"
            "mulxq %[p3], %[lo], %[t1]\n\t"
            "shlq $32, %%rdx\n\t"
            "shrq $32, %[t2]\n\t"
            "addq %%rdx, %[t3]\n\t"
            "adcq %[t2], %[hi]\n\t"
            "adcq %[lo], %[t0]\n\t"
            "adcq $0, %[t1]\n\t"
            // Round 3, q = t3: hi, t0, t1, t2.
            "movq %[t3], %%rdx\n\t"
            "mulxq %[p3], %[lo], %[t2]\n\t"
            "shlq $32, %%rdx\n\t"
            "shrq $32, %[t3]\n\t"
            "addq %%rdx, %[hi]\n\t"
            "adcq %[t3], %[t0]\n\t"
            "adcq %[lo], %[t1]\n\t"
            "adcq $0, %[t2]\n\t"
            // Plus the high half: t4 .. t7, the carry in t3.
            "xorl %k[t3], %k[t3]\n\t"
            "addq %[hi], %[t4]\n\t"
            "adcq %[t0], %[t5]\n\t"
            "adcq %[t1], %[t6]\n\t"
            "adcq %[t2], %[t7]\n\t"
            "adcq $0, %[t3]\n\t"
            VESK_P256_REDUCE_ONCE(t3)
            VESK_P256_MINUS(minus, b, t3, t4, t5)
            : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
              [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi), [b] "+r"(bp)
            // The operands are read through the pointers ("memory"): listed as
            // memory operands as well they would need registers of their own,
            // more than a sanitizer build has left.
            : [a] "r"(a.data()), [p3] "m"(kP3), [zero] "m"(kZero), [cp] "m"(cp), [minus] "i"(kMinus ? 1 : 0)
            : "rdx", "cc", "memory");
        r = {t0, t1, t2, lo};
    }
    // r = a + b mod p: the sum with its carry word, then reduced once as the
    // product is.
    VESK_EC_INLINE static void add(Limbs<4>& r, const Limbs<4>& a, const Limbs<4>& b) {
        static const u64 kP3 = P[3];
        u64 t0, t1, t2, t4, t5, t6, t7, lo, hi, c;
        asm("movq 0(%[a]), %[t4]\n\t"
            "movq 8(%[a]), %[t5]\n\t"
            "movq 16(%[a]), %[t6]\n\t"
            "movq 24(%[a]), %[t7]\n\t"
            "xorl %k[c], %k[c]\n\t"
            "addq 0(%[b]), %[t4]\n\t"
            "adcq 8(%[b]), %[t5]\n\t"
            "adcq 16(%[b]), %[t6]\n\t"
            "adcq 24(%[b]), %[t7]\n\t"
            "adcq $0, %[c]\n\t"
            VESK_P256_REDUCE_ONCE(c)
            : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t4] "=&r"(t4), [t5] "=&r"(t5), [t6] "=&r"(t6),
              [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi), [c] "=&r"(c)
            : [a] "r"(a.data()), [b] "r"(b.data()), [p3] "m"(kP3)
            : "cc", "memory");
        r = {t0, t1, t2, lo};
    }
    // r = a - b mod p.
    VESK_EC_INLINE static void sub(Limbs<4>& r, const Limbs<4>& a, const Limbs<4>& b) {
        static const u64 kP3 = P[3];
        u64 t0, t1, t2, lo, m, m1, m3;
        asm("movq 0(%[a]), %[t0]\n\t"
            "movq 8(%[a]), %[t1]\n\t"
            "movq 16(%[a]), %[t2]\n\t"
            "movq 24(%[a]), %[lo]\n\t"
            VESK_P256_SUB_FROM(b, m, m1, m3)
            : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [lo] "=&r"(lo), [m] "=&r"(m), [m1] "=&r"(m1),
              [m3] "=&r"(m3)
            : [a] "r"(a.data()), [b] "r"(b.data()), [p3] "m"(kP3)
            : "cc", "memory");
        r = {t0, t1, t2, lo};
    }

    // r = a^2 / R mod p: the ten distinct products of the 512-bit square
    // (six cross products doubled, four squares), then four reduction rounds
    // on its low half as in mul, the high half added at the end; the value
    // stays below 2p (a^2 + m p < 2 p R), so one subtraction reduces it.
    // sqr_sub then takes c off.
    VESK_EC_INLINE static void sqr(Limbs<4>& r, const Limbs<4>& a) { sqr_minus<false>(r, a, nullptr); }
    // r = a^2 - c mod p, c below p.
    VESK_EC_INLINE static void sqr_sub(Limbs<4>& r, const Limbs<4>& a, const Limbs<4>& c) {
        sqr_minus<true>(r, a, c.data());
    }
    template <bool kMinus> VESK_EC_INLINE static void sqr_minus(Limbs<4>& r, const Limbs<4>& a, const u64* cp) {
        static const u64 kP3 = P[3];
        const u64* ap = a.data();
        u64 t0, t1, t2, t3, t4, t5, t6, t7, lo, hi, s;
        asm("movq 0(%[a]), %%rdx\n\t"
            "mulxq 8(%[a]), %[t1], %[t2]\n\t"
            "mulxq 16(%[a]), %[lo], %[t3]\n\t"
            "addq %[lo], %[t2]\n\t"
            "mulxq 24(%[a]), %[lo], %[t4]\n\t"
            "adcq %[lo], %[t3]\n\t"
            "movq 8(%[a]), %%rdx\n\t"
            "mulxq 24(%[a]), %[lo], %[t5]\n\t"
            "adcq %[lo], %[t4]\n\t"
            "adcq $0, %[t5]\n\t"
            "mulxq 16(%[a]), %[lo], %[hi]\n\t"
            "addq %[lo], %[t3]\n\t"
            "adcq %[hi], %[t4]\n\t"
            "adcq $0, %[t5]\n\t"
            "movq 16(%[a]), %%rdx\n\t"
            "mulxq 24(%[a]), %[lo], %[t6]\n\t"
            "addq %[lo], %[t5]\n\t"
            "adcq $0, %[t6]\n\t"
            // Doubled, the carry in t7.
            "xorl %k[t7], %k[t7]\n\t"
            "addq %[t1], %[t1]\n\t"
            "adcq %[t2], %[t2]\n\t"
            "adcq %[t3], %[t3]\n\t"
            "adcq %[t4], %[t4]\n\t"
            "adcq %[t5], %[t5]\n\t"
            "adcq %[t6], %[t6]\n\t"
            "adcq $0, %[t7]\n\t"
            // The squares on the diagonal.
            "movq 0(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %[t0], %[hi]\n\t"
            "addq %[hi], %[t1]\n\t"
            "movq 8(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %[lo], %[hi]\n\t"
            "adcq %[lo], %[t2]\n\t"
            "adcq %[hi], %[t3]\n\t"
            "movq 16(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %[lo], %[hi]\n\t"
            "adcq %[lo], %[t4]\n\t"
            "adcq %[hi], %[t5]\n\t"
            "movq 24(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %[lo], %[hi]\n\t"
            "adcq %[lo], %[t6]\n\t"
            "adcq %[hi], %[t7]\n\t"
            // Round 0, q = t0: the low half becomes t1, t2, t3, hi.
            "movq %[t0], %%rdx\n\t"
            "mulxq %[p3], %[lo], %[hi]\n\t"
            "movq %[t0], %[s]\n\t"
            "shlq $32, %[s]\n\t"
            "shrq $32, %[t0]\n\t"
            "addq %[s], %[t1]\n\t"
            "adcq %[t0], %[t2]\n\t"
            "adcq %[lo], %[t3]\n\t"
            "adcq $0, %[hi]\n\t"
            // Round 1, q = t1: t2, t3, hi, t0.
            "movq %[t1], %%rdx\n\t"
            "mulxq %[p3], %[lo], %[t0]\n\t"
            "movq %[t1], %[s]\n\t"
            "shlq $32, %[s]\n\t"
            "shrq $32, %[t1]\n\t"
            "addq %[s], %[t2]\n\t"
            "adcq %[t1], %[t3]\n\t"
            "adcq %[lo], %[hi]\n\t"
            "adcq $0, %[t0]\n\t"
            // Round 2, q = t2: t3, hi, t0, t1.
            "movq %[t2], %%rdx\n\t"
            "mulxq %[p3], %[lo], %[t1]\n\t"
            "movq %[t2], %[s]\n\t"
            "shlq $32, %[s]\n\t"
            "shrq $32, %[t2]\n\t"
            "addq %[s], %[t3]\n\t"
            "adcq %[t2], %[hi]\n\t"
            "adcq %[lo], %[t0]\n\t"
            "adcq $0, %[t1]\n\t"
            // Round 3, q = t3: hi, t0, t1, t2.
            "movq %[t3], %%rdx\n\t"
            "mulxq %[p3], %[lo], %[t2]\n\t"
            "movq %[t3], %[s]\n\t"
            "shlq $32, %[s]\n\t"
            "shrq $32, %[t3]\n\t"
            "addq %[s], %[hi]\n\t"
            "adcq %[t3], %[t0]\n\t"
            "adcq %[lo], %[t1]\n\t"
            "adcq $0, %[t2]\n\t"
            // Plus the high half: t4 .. t7, the carry in s.
            "xorl %k[s], %k[s]\n\t"
            "addq %[hi], %[t4]\n\t"
            "adcq %[t0], %[t5]\n\t"
            "adcq %[t1], %[t6]\n\t"
            "adcq %[t2], %[t7]\n\t"
            "adcq $0, %[s]\n\t"
            VESK_P256_REDUCE_ONCE(s)
            VESK_P256_MINUS(minus, a, s, t3, t4)
            : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
              [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi), [s] "=&r"(s), [a] "+r"(ap)
            : [p3] "m"(kP3), [cp] "m"(cp), [minus] "i"(kMinus ? 1 : 0)
            : "rdx", "cc", "memory");
        r = {t0, t1, t2, lo};
    }
};
#undef VESK_P256_REDUCE_ONCE
#undef VESK_P256_MINUS
#undef VESK_P256_SUB_FROM
#endif

}  // namespace vesk::crypto::ec
