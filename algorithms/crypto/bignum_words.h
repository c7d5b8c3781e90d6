#pragma once
// Word-array primitives under the big numbers (private to algorithms/crypto).
// n words, least significant first; products through unsigned __int128. None
// of them branches on the word values, so the constant-time paths build on
// them too.
#include <immintrin.h>

#include <cstdint>

#include "algorithms/crypto/bignum.h"

namespace vesk::crypto::words {

using limb = bn_word;
using dlimb = unsigned __int128;

// r = a + b, returns the carry.
inline limb add(limb* r, const limb* a, const limb* b, int n) noexcept {
    unsigned char c = 0;
    for (int i = 0; i < n; ++i) {
        unsigned long long s;
        c = _addcarry_u64(c, a[i], b[i], &s);
        r[i] = s;
    }
    return c;
}

// r = a - b, returns the borrow.
inline limb sub(limb* r, const limb* a, const limb* b, int n) noexcept {
    unsigned char c = 0;
    for (int i = 0; i < n; ++i) {
        unsigned long long s;
        c = _subborrow_u64(c, a[i], b[i], &s);
        r[i] = s;
    }
    return c;
}

// r += a * w, returns the carry word.
inline limb mul_add(limb* r, const limb* a, int n, limb w) noexcept {
    limb c = 0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        dlimb t0 = dlimb(a[i]) * w + r[i] + c;
        r[i] = limb(t0);
        dlimb t1 = dlimb(a[i + 1]) * w + r[i + 1] + limb(t0 >> 64);
        r[i + 1] = limb(t1);
        dlimb t2 = dlimb(a[i + 2]) * w + r[i + 2] + limb(t1 >> 64);
        r[i + 2] = limb(t2);
        dlimb t3 = dlimb(a[i + 3]) * w + r[i + 3] + limb(t2 >> 64);
        r[i + 3] = limb(t3);
        c = limb(t3 >> 64);
    }
    for (; i < n; ++i) {
        dlimb t = dlimb(a[i]) * w + r[i] + c;
        r[i] = limb(t);
        c = limb(t >> 64);
    }
    return c;
}

// r = a * w, returns the carry word.
inline limb mul(limb* r, const limb* a, int n, limb w) noexcept {
    limb c = 0;
    for (int i = 0; i < n; ++i) {
        dlimb t = dlimb(a[i]) * w + c;
        r[i] = limb(t);
        c = limb(t >> 64);
    }
    return c;
}

// r[2i], r[2i+1] = a[i]^2.
inline void square(limb* r, const limb* a, int n) noexcept {
    for (int i = 0; i < n; ++i) {
        dlimb t = dlimb(a[i]) * a[i];
        r[2 * i] = limb(t);
        r[2 * i + 1] = limb(t >> 64);
    }
}

// (hi:lo) / d for hi < d.
inline limb div(limb hi, limb lo, limb d, limb* rem = nullptr) noexcept {
    limb q, r;
    asm("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d) : "cc");
    if (rem) *rem = r;
    return q;
}

// All ones when x is zero, else zero.
inline limb ct_is_zero_mask(limb x) noexcept {
    return limb(0) - ((~x & (x - 1)) >> 63);
}
inline limb ct_eq_mask(limb a, limb b) noexcept { return ct_is_zero_mask(a ^ b); }
// mask ? a : b per word, into r.
inline void ct_select(limb* r, const limb* a, const limb* b, int n, limb mask) noexcept {
    for (int i = 0; i < n; ++i) r[i] = (a[i] & mask) | (b[i] & ~mask);
}

// -m^-1 mod 2^64 for odd m (Newton's iteration doubles the good bits).
inline limb neg_inverse(limb m0) noexcept {
    limb x = (m0 * 3) ^ 2;  // correct to 5 bits
    for (int i = 0; i < 4; ++i) x *= 2 - m0 * x;  // 10, 20, 40, 80 bits
    return limb(0) - x;
}

} // namespace vesk::crypto::words
