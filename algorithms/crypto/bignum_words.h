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

// r += a * w, returns the carry word. Four words per step in assembly: the
// compiler's code for the 128-bit form keeps spilling the carry to memory.
inline limb mul_add(limb* r, const limb* a, int n, limb w) noexcept {
    limb c = 0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        asm("movq (%[a]), %%rax\n\t"
            "mulq %[w]\n\t"
            "addq %[c], %%rax\n\t"
            "adcq $0, %%rdx\n\t"
            "addq %%rax, (%[r])\n\t"
            "adcq $0, %%rdx\n\t"
            "movq %%rdx, %[c]\n\t"
            "movq 8(%[a]), %%rax\n\t"
            "mulq %[w]\n\t"
            "addq %[c], %%rax\n\t"
            "adcq $0, %%rdx\n\t"
            "addq %%rax, 8(%[r])\n\t"
            "adcq $0, %%rdx\n\t"
            "movq %%rdx, %[c]\n\t"
            "movq 16(%[a]), %%rax\n\t"
            "mulq %[w]\n\t"
            "addq %[c], %%rax\n\t"
            "adcq $0, %%rdx\n\t"
            "addq %%rax, 16(%[r])\n\t"
            "adcq $0, %%rdx\n\t"
            "movq %%rdx, %[c]\n\t"
            "movq 24(%[a]), %%rax\n\t"
            "mulq %[w]\n\t"
            "addq %[c], %%rax\n\t"
            "adcq $0, %%rdx\n\t"
            "addq %%rax, 24(%[r])\n\t"
            "adcq $0, %%rdx\n\t"
            "movq %%rdx, %[c]\n\t"
            : [c] "+&r"(c)
            : [a] "r"(a + i), [r] "r"(r + i), [w] "r"(w)
            : "rax", "rdx", "cc", "memory");
    }
    for (; i < n; ++i) {
        dlimb t = dlimb(a[i]) * w + r[i] + c;
        r[i] = limb(t);
        c = limb(t >> 64);
    }
    return c;
}

// r += a * w with mulx and the two carry chains of adcx (CF) and adox (OF):
// four words per step, then single words. The caller checks for ADX and
// BMI2; n >= 1.
inline limb mul_add_adx(limb* r, const limb* a, int n, limb w) noexcept {
    limb hi = 0;
    long blocks = -long(n / 4);
    long singles = -long(n % 4);
    asm volatile(
        "xorl %%eax, %%eax\n\t"  // clears CF and OF
        "jrcxz 3f\n\t"
        "1:\n\t"
        "mulx (%[a]), %%rax, %%r9\n\t"
        "adcx (%[r]), %%rax\n\t"
        "adox %[hi], %%rax\n\t"
        "movq %%rax, (%[r])\n\t"
        "mulx 8(%[a]), %%rax, %[hi]\n\t"
        "adcx 8(%[r]), %%rax\n\t"
        "adox %%r9, %%rax\n\t"
        "movq %%rax, 8(%[r])\n\t"
        "mulx 16(%[a]), %%rax, %%r9\n\t"
        "adcx 16(%[r]), %%rax\n\t"
        "adox %[hi], %%rax\n\t"
        "movq %%rax, 16(%[r])\n\t"
        "mulx 24(%[a]), %%rax, %[hi]\n\t"
        "adcx 24(%[r]), %%rax\n\t"
        "adox %%r9, %%rax\n\t"
        "movq %%rax, 24(%[r])\n\t"
        "leaq 32(%[a]), %[a]\n\t"
        "leaq 32(%[r]), %[r]\n\t"
        "leaq 1(%[cnt]), %[cnt]\n\t"
        "jrcxz 3f\n\t"
        "jmp 1b\n\t"
        "3:\n\t"
        "movq %[one], %[cnt]\n\t"  // mov leaves the flags alone
        "jrcxz 5f\n\t"
        "4:\n\t"
        "mulx (%[a]), %%rax, %%r9\n\t"
        "adcx (%[r]), %%rax\n\t"
        "adox %[hi], %%rax\n\t"
        "movq %%rax, (%[r])\n\t"
        "movq %%r9, %[hi]\n\t"
        "leaq 8(%[a]), %[a]\n\t"
        "leaq 8(%[r]), %[r]\n\t"
        "leaq 1(%[cnt]), %[cnt]\n\t"
        "jrcxz 5f\n\t"
        "jmp 4b\n\t"
        "5:\n\t"
        "movl $0, %%eax\n\t"
        "adcx %%rax, %[hi]\n\t"
        "adox %%rax, %[hi]\n\t"
        : [hi] "+&r"(hi), [a] "+&r"(a), [r] "+&r"(r), [cnt] "+&c"(blocks)
        : "d"(w), [one] "r"(singles)
        : "rax", "r9", "cc", "memory");
    return hi;
}

// The mul_add of the Montgomery kernels: the ADX form when the context chose
// it.
inline limb mul_add_row(limb* r, const limb* a, int n, limb w, bool adx) noexcept {
    if (adx && n > 0) return mul_add_adx(r, a, n, w);
    return mul_add(r, a, n, w);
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
