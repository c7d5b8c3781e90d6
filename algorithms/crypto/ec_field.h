#pragma once
// Multi-precision arithmetic of the elliptic-curve code on fixed arrays of
// 64-bit limbs (least significant first): the field of a curve prime with the
// curve's fast reduction, and Montgomery arithmetic modulo the group order.
// Private to algorithms/crypto (and its tests).
//
// Everything that can touch a secret is constant time: no branch and no memory
// index depends on limb values. Only the functions marked "variable time" may
// branch on their data; they are used on public values (verification, point
// decoding).
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace vesk::crypto::ec {

// The limb loops are short and fixed; unrolled, their carries stay in flags.
#define VESK_EC_UNROLL _Pragma("GCC unroll 16")
// Field additions and subtractions are a few instructions each; a call around
// them costs about as much as the work.
#define VESK_EC_INLINE inline __attribute__((always_inline))

using u64 = std::uint64_t;
using u128 = unsigned __int128;

template <int N> using Limbs = std::array<u64, N>;

// --- limb primitives ---------------------------------------------------------

// Carry and borrow chains: the x86-64 intrinsics give adc/sbb chains; the
// 128-bit forms serve constant evaluation and other targets.
constexpr u64 add_carry(u64 a, u64 b, u64 carry_in, u64& carry_out) {
#if defined(__x86_64__)
    if (!std::is_constant_evaluated()) {
        unsigned long long r;
        carry_out = _addcarry_u64(static_cast<unsigned char>(carry_in), a, b, &r);
        return r;
    }
#endif
    u128 s = static_cast<u128>(a) + b + carry_in;
    carry_out = static_cast<u64>(s >> 64);
    return static_cast<u64>(s);
}

constexpr u64 sub_borrow(u64 a, u64 b, u64 borrow_in, u64& borrow_out) {
#if defined(__x86_64__)
    if (!std::is_constant_evaluated()) {
        unsigned long long r;
        borrow_out = _subborrow_u64(static_cast<unsigned char>(borrow_in), a, b, &r);
        return r;
    }
#endif
    u128 d = static_cast<u128>(a) - b - borrow_in;
    borrow_out = static_cast<u64>(d >> 64) & 1;
    return static_cast<u64>(d);
}

// r = a + b, returns the carry out of the top limb.
template <int N> constexpr u64 add_n(Limbs<N>& r, const Limbs<N>& a, const Limbs<N>& b) {
    u64 c = 0;
    VESK_EC_UNROLL
    for (int i = 0; i < N; ++i) r[i] = add_carry(a[i], b[i], c, c);
    return c;
}

// r = a - b, returns the borrow out of the top limb.
template <int N> constexpr u64 sub_n(Limbs<N>& r, const Limbs<N>& a, const Limbs<N>& b) {
    u64 c = 0;
    VESK_EC_UNROLL
    for (int i = 0; i < N; ++i) r[i] = sub_borrow(a[i], b[i], c, c);
    return c;
}

// All-ones when bit is 1, zero when 0.
constexpr u64 mask_of(u64 bit) { return 0 - (bit & 1); }

// r = mask ? a : b, for a mask of all ones or zero.
template <int N> constexpr void select(Limbs<N>& r, u64 mask, const Limbs<N>& a, const Limbs<N>& b) {
    VESK_EC_UNROLL
    for (int i = 0; i < N; ++i) r[i] = (a[i] & mask) | (b[i] & ~mask);
}

template <int N> constexpr void cswap(u64 mask, Limbs<N>& a, Limbs<N>& b) {
    VESK_EC_UNROLL
    for (int i = 0; i < N; ++i) {
        u64 t = (a[i] ^ b[i]) & mask;
        a[i] ^= t;
        b[i] ^= t;
    }
}

// 1 when the word v is zero, else 0.
constexpr u64 is_zero_word(u64 v) { return 1 ^ ((v | (0 - v)) >> 63); }

// 1 when a is zero, else 0.
template <int N> constexpr u64 is_zero(const Limbs<N>& a) {
    u64 acc = 0;
    VESK_EC_UNROLL
    for (int i = 0; i < N; ++i) acc |= a[i];
    return is_zero_word(acc);
}

// 1 when a == b, else 0 (XOR of all limbs, then a zero test).
template <int N> constexpr u64 equal(const Limbs<N>& a, const Limbs<N>& b) {
    Limbs<N> d{};
    VESK_EC_UNROLL
    for (int i = 0; i < N; ++i) d[i] = a[i] ^ b[i];
    return is_zero<N>(d);
}

// 1 when a < b (a full subtraction, the borrow is the answer).
template <int N> constexpr u64 less_than(const Limbs<N>& a, const Limbs<N>& b) {
    Limbs<N> d{};
    return sub_n<N>(d, a, b);
}

template <int N> constexpr u64 bit_at(const Limbs<N>& a, int i) { return (a[i / 64] >> (i % 64)) & 1; }

// Index of the highest set bit + 1 (0 for zero). Variable time.
template <int N> constexpr int bit_length(const Limbs<N>& a) {
    VESK_EC_UNROLL
    for (int i = N - 1; i >= 0; --i)
        if (a[i]) return i * 64 + 64 - __builtin_clzll(a[i]);
    return 0;
}

// Full product of two N-limb numbers into 2N limbs by product scanning:
// column by column into a three-limb accumulator.
template <int N> inline void mul_wide(u64 (&t)[2 * N], const Limbs<N>& a, const Limbs<N>& b) {
    u128 acc = 0;
    u64 top = 0;
    VESK_EC_UNROLL
    for (int k = 0; k < 2 * N - 1; ++k) {
        VESK_EC_UNROLL
        for (int i = 0; i < N; ++i) {
            int j = k - i;
            if (j < 0 || j >= N) continue;
            u128 p = static_cast<u128>(a[i]) * b[j];
            acc += p;
            top += acc < p;
        }
        t[k] = static_cast<u64>(acc);
        acc = (acc >> 64) | (static_cast<u128>(top) << 64);
        top = 0;
    }
    t[2 * N - 1] = static_cast<u64>(acc);
}

// Square into 2N limbs: the cross products once, doubled, plus the diagonal.
template <int N> inline void sqr_wide(u64 (&t)[2 * N], const Limbs<N>& a) {
    VESK_EC_UNROLL
    for (int i = 0; i < 2 * N; ++i) t[i] = 0;
    VESK_EC_UNROLL
    for (int i = 0; i < N; ++i) {
        u64 c = 0;
        VESK_EC_UNROLL
        for (int j = i + 1; j < N; ++j) {
            u128 p = static_cast<u128>(a[i]) * a[j] + t[i + j] + c;
            t[i + j] = static_cast<u64>(p);
            c = static_cast<u64>(p >> 64);
        }
        t[i + N] = c;
    }
    u64 top = 0;
    VESK_EC_UNROLL
    for (int i = 0; i < 2 * N; ++i) {
        u64 next = t[i] >> 63;
        t[i] = (t[i] << 1) | top;
        top = next;
    }
    u64 c = 0;
    VESK_EC_UNROLL
    for (int i = 0; i < N; ++i) {
        u128 p = static_cast<u128>(a[i]) * a[i];
        t[2 * i] = add_carry(t[2 * i], static_cast<u64>(p), c, c);
        t[2 * i + 1] = add_carry(t[2 * i + 1], static_cast<u64>(p >> 64), c, c);
    }
}

// r = a - b mod m for a, b below m: m is added back when the subtraction
// borrowed (by mask).
template <int N> VESK_EC_INLINE void sub_mod(Limbs<N>& r, const Limbs<N>& a, const Limbs<N>& b, const Limbs<N>& m) {
    Limbs<N> d, mm;
    u64 mk = mask_of(sub_n<N>(d, a, b));
    VESK_EC_UNROLL
    for (int i = 0; i < N; ++i) mm[i] = m[i] & mk;
    add_n<N>(r, d, mm);
}

// r = a / 2 mod m for an odd m and a below m: m is added when a is odd (by
// mask), then the sum shifted right, its carry entering the top.
template <int N> inline void half_mod(Limbs<N>& r, const Limbs<N>& a, const Limbs<N>& m) {
    Limbs<N> mm, s;
    u64 mk = mask_of(a[0]);
    VESK_EC_UNROLL
    for (int i = 0; i < N; ++i) mm[i] = m[i] & mk;
    u64 c = add_n<N>(s, a, mm);
    VESK_EC_UNROLL
    for (int i = 0; i < N - 1; ++i) r[i] = (s[i] >> 1) | (s[i + 1] << 63);
    r[N - 1] = (s[N - 1] >> 1) | (c << 63);
}

// x 2^k mod m by k modular doublings, for x below m; for constants, at
// compile time (it branches on its data).
template <int N> constexpr Limbs<N> doubled_mod(const Limbs<N>& x, const Limbs<N>& m, int k) {
    Limbs<N> v = x;
    for (int i = 0; i < k; ++i) {
        Limbs<N> s{}, t{};
        u64 c = add_n<N>(s, v, v);
        u64 b = sub_n<N>(t, s, m);
        v = (c | (b ^ 1)) ? t : s;
    }
    return v;
}

// --- byte strings ------------------------------------------------------------

// Big-endian bytes (any length up to 8N) to limbs; higher limbs are zero.
template <int N> inline Limbs<N> from_be(const std::uint8_t* p, std::size_t len) {
    Limbs<N> r{};
    for (std::size_t i = 0; i < len && i < 8 * N; ++i)
        r[i / 8] |= static_cast<u64>(p[len - 1 - i]) << (8 * (i % 8));
    return r;
}

// Limbs to exactly len big-endian bytes (the low len bytes of the value).
template <int N> inline void to_be(std::uint8_t* p, std::size_t len, const Limbs<N>& a) {
    for (std::size_t i = 0; i < len; ++i)
        p[len - 1 - i] = i < 8 * N ? static_cast<std::uint8_t>(a[i / 8] >> (8 * (i % 8))) : 0;
}

// --- the field of a curve ----------------------------------------------------
//
// C supplies N, the prime P, kMontgomery and mul(r, a, b) / sqr(r, a) giving
// fully reduced products. With kMontgomery false an element is the integer
// itself; with it true an element stands for x as x R mod P (R = 2^(64N)) and
// mul gives a b / R, so that products stay in that form. from_int / to_int
// convert at the edges (byte strings, comparisons with integers); add, sub,
// neg and half are the same in both forms. Elements are always below P.
template <class C> struct Field {
    static constexpr int N = C::N;
    using E = Limbs<N>;

    // x R mod P, for constants (constant evaluation).
    static constexpr E times_r(const E& x) { return doubled_mod<N>(x, C::P, 64 * N); }
    // An integer below P in the field's form, at compile time.
    static constexpr E constant(const E& x) { return C::kMontgomery ? times_r(x) : x; }
    static constexpr E small(u64 v) {
        E r{};
        r[0] = v;
        return constant(r);
    }
    static constexpr E unit() {
        E r{};
        r[0] = 1;
        return r;
    }
    // R^2 mod P: from_int's factor in Montgomery form.
    static constexpr E kR2 = C::kMontgomery ? times_r(times_r(unit())) : E{};

    static constexpr E p_minus(u64 k) {
        E r = C::P;
        u64 b = 0;
        r[0] = sub_borrow(r[0], k, 0, b);
        VESK_EC_UNROLL
        for (int i = 1; i < N; ++i) r[i] = sub_borrow(r[i], 0, b, b);
        return r;
    }
    // (p + 1) / 4, the square-root exponent (both primes are 3 mod 4).
    static constexpr E sqrt_exponent() {
        E r = C::P;
        u64 c = 0;
        r[0] = add_carry(r[0], 1, 0, c);
        VESK_EC_UNROLL
        for (int i = 1; i < N; ++i) r[i] = add_carry(r[i], 0, c, c);
        VESK_EC_UNROLL
        for (int i = 0; i < N; ++i) r[i] = (r[i] >> 2) | (i + 1 < N ? r[i + 1] << 62 : c << 62);
        return r;
    }
    static constexpr E kInvExp = p_minus(2);
    static constexpr E kSqrtExp = sqrt_exponent();

    static constexpr E kOne = small(1);
    static constexpr E one() { return kOne; }  // never converted at run time
    static constexpr E kB = constant(C::B);
    static constexpr E kThree = small(3);

    // An integer below P to the field's form and back.
    static void from_int(E& r, const E& a) {
        if constexpr (C::kMontgomery) C::mul(r, a, kR2);
        else r = a;
    }
    static void to_int(E& r, const E& a) {
        if constexpr (C::kMontgomery) C::mul(r, a, unit());
        else r = a;
    }

    // A curve may give its own sum and difference (C::add, C::sub).
    VESK_EC_INLINE static void add(E& r, const E& a, const E& b) {
        if constexpr (requires { C::add(r, a, b); }) {
            C::add(r, a, b);
        } else {
            E s, t;
            u64 carry = add_n<N>(s, a, b);
            u64 borrow = sub_n<N>(t, s, C::P);
            // The reduced value is s - p when the sum carried or was at least p.
            select<N>(r, mask_of(carry | (borrow ^ 1)), t, s);
        }
    }
    VESK_EC_INLINE static void sub(E& r, const E& a, const E& b) {
        if constexpr (requires { C::sub(r, a, b); }) C::sub(r, a, b);
        else sub_mod<N>(r, a, b, C::P);
    }
    static void neg(E& r, const E& a) {
        E z{};
        sub(r, z, a);
    }
    VESK_EC_INLINE static void mul(E& r, const E& a, const E& b) { C::mul(r, a, b); }
    VESK_EC_INLINE static void sqr(E& r, const E& a) { C::sqr(r, a); }
    // a b - c and a^2 - c; a curve may fuse them (C::mul_sub, C::sqr_sub).
    VESK_EC_INLINE static void mul_sub(E& r, const E& a, const E& b, const E& c) {
        if constexpr (requires { C::mul_sub(r, a, b, c); }) {
            C::mul_sub(r, a, b, c);
        } else {
            E t;
            C::mul(t, a, b);
            sub(r, t, c);
        }
    }
    VESK_EC_INLINE static void sqr_sub(E& r, const E& a, const E& c) {
        if constexpr (requires { C::sqr_sub(r, a, c); }) {
            C::sqr_sub(r, a, c);
        } else {
            E t;
            C::sqr(t, a);
            sub(r, t, c);
        }
    }
    static void half(E& r, const E& a) { half_mod<N>(r, a, C::P); }
    // a^e for a public exponent: a fixed 4-bit window, so the sequence of
    // operations depends on the exponent only.
    static void pow(E& r, const E& a, const E& e) {
        E table[16];
        table[0] = one();
        table[1] = a;
        for (int i = 2; i < 16; ++i) mul(table[i], table[i - 1], a);
        E acc = one();
        for (int i = 16 * N - 1; i >= 0; --i) {
            for (int k = 0; k < 4; ++k) sqr(acc, acc);
            unsigned w = static_cast<unsigned>((e[i / 16] >> (4 * (i % 16))) & 15);
            if (w) mul(acc, acc, table[w]);
        }
        r = acc;
    }
    // Inverse by Fermat (a^(p-2)); 0 gives 0. Constant time in a.
    // A curve may give a shorter chain for the same power (C::invert).
    static void inv(E& r, const E& a) {
        if constexpr (requires { C::template invert<Field>(r, a); }) C::template invert<Field>(r, a);
        else pow(r, a, kInvExp);
    }
    // a^(2^k) in place.
    static void sqr_times(E& a, int k) {
        for (int i = 0; i < k; ++i) sqr(a, a);
    }
    // r = a^((p+1)/4); returns 1 when r really is a square root of a.
    static u64 sqrt(E& r, const E& a) {
        E s, chk;
        pow(s, a, kSqrtExp);
        sqr(chk, s);
        r = s;
        return equal<N>(chk, a);
    }
    // x^3 - 3x + b: (x^2 - 3) * x + b.
    static void curve_rhs(E& r, const E& x) {
        E t;
        sqr(t, x);
        sub(t, t, kThree);
        mul(t, t, x);
        add(r, t, kB);
    }
    // 1 when the integer a is below p.
    static u64 in_range(const E& a) { return less_than<N>(a, C::P); }
};

// --- Montgomery arithmetic modulo an odd modulus above 2^(64N-1) ------------
//
// Used for the few operations modulo the group order in verification.
template <int N> struct MontModulus {
    Limbs<N> m{};
    u64 m0inv = 0;     // -m^-1 mod 2^64
    Limbs<N> r_mod{};  // R mod m, R = 2^(64N): Montgomery form of 1
    Limbs<N> r2{};     // R^2 mod m
};

template <int N> constexpr MontModulus<N> make_mont(const Limbs<N>& m) {
    MontModulus<N> mm;
    mm.m = m;
    u64 inv = 1;  // Newton: doubles the correct low bits each round
    for (int i = 0; i < 7; ++i) inv *= 2 - m[0] * inv;
    mm.m0inv = 0 - inv;
    // m > 2^(64N-1), so R mod m = R - m.
    Limbs<N> z{};
    sub_n<N>(mm.r_mod, z, m);
    mm.r2 = doubled_mod<N>(mm.r_mod, m, 64 * N);  // R * R mod m
    return mm;
}

// r = a * b / R mod m, for a * b < m * R; result below m.
template <int N> inline void mont_mul(Limbs<N>& r, const Limbs<N>& a, const Limbs<N>& b, const MontModulus<N>& mm) {
    u64 t[N + 2] = {};
    VESK_EC_UNROLL
    for (int i = 0; i < N; ++i) {
        u64 c = 0;
        VESK_EC_UNROLL
        for (int j = 0; j < N; ++j) {
            u128 p = static_cast<u128>(a[j]) * b[i] + t[j] + c;
            t[j] = static_cast<u64>(p);
            c = static_cast<u64>(p >> 64);
        }
        u64 cc = 0;
        t[N] = add_carry(t[N], c, 0, cc);
        t[N + 1] = cc;
        u64 q = t[0] * mm.m0inv;
        u128 p = static_cast<u128>(q) * mm.m[0] + t[0];
        c = static_cast<u64>(p >> 64);
        VESK_EC_UNROLL
        for (int j = 1; j < N; ++j) {
            p = static_cast<u128>(q) * mm.m[j] + t[j] + c;
            t[j - 1] = static_cast<u64>(p);
            c = static_cast<u64>(p >> 64);
        }
        t[N - 1] = add_carry(t[N], c, 0, cc);
        t[N] = t[N + 1] + cc;
    }
    Limbs<N> lo, d;
    VESK_EC_UNROLL
    for (int i = 0; i < N; ++i) lo[i] = t[i];
    u64 borrow = sub_n<N>(d, lo, mm.m);
    select<N>(r, mask_of(t[N] | (borrow ^ 1)), d, lo);
}

// a mod m for a below 2m (one conditional subtraction).
template <int N> inline void reduce_once(Limbs<N>& r, const Limbs<N>& a, const Limbs<N>& m) {
    Limbs<N> d;
    u64 borrow = sub_n<N>(d, a, m);
    select<N>(r, mask_of(borrow ^ 1), d, a);
}

}  // namespace vesk::crypto::ec
