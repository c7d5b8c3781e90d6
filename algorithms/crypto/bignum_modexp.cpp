// Montgomery and reciprocal reduction and the modular exponentiations.
#include <cstring>
#include <new>

#include "algorithms/crypto/bignum.h"
#include "algorithms/crypto/bignum_adx.h"
#include "algorithms/crypto/bignum_ifma.h"
#include "algorithms/crypto/bignum_mont.h"
#include "algorithms/crypto/bignum_words.h"
#include "algorithms/crypto/cpu.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::crypto {

namespace w = words;
using w::dlimb;
using w::limb;

// Takes N off the value hi * 2^(64 n) + r when that value is at least N. One subtraction is made,
// so the value must be below 2N for the result to be fully reduced.
void mont::subtract_if_above(limb* r, limb hi, const limb* m, int n) noexcept {
    // The subtraction is made unconditionally and its borrow then decides whether N comes back.
    // With one word, N = 7 and r = 5, hi = 0, the borrow gives an all-ones mask and 5 returns;
    // with hi = 1 the borrow is paid by hi and the difference stands.
    limb borrow = w::sub(r, r, m, n);
    // Put N back when the subtraction went below zero: hi == 0 and a borrow.
    limb mask = w::ct_is_zero_mask(hi) & (limb(0) - borrow);
    unsigned char c = 0;
    for (int i = 0; i < n; ++i) {
        unsigned long long s;
        c = _addcarry_u64(c, r[i], m[i] & mask, &s);
        r[i] = s;
    }
}

namespace {

using mont::LimbBuffer;
using mont::subtract_if_above;

// Drops leading zero words so that top is exact, and gives zero a positive sign. Only top and the
// sign change: the words above the new top keep their zeros in memory.
void normalize(BigNum* a) noexcept {
    int t = a->top;
    while (t > 0 && a->words[t - 1] == 0) --t;
    a->top = t;
    if (t == 0) a->negative = 0;
}

// Grows a to n words and zeroes the words above its top.
bool pad(BigNum* a, int n) noexcept {
    // top is left as it was, so a caller that fills the words directly has to set it afterwards.
    if (!bn_grow(a, long(n) * kBnWordBits)) return false;
    for (int i = a->top; i < n; ++i) a->words[i] = 0;
    return true;
}

// The way from a fixed-length word array back to a BigNum: the result is non-negative and its top
// is normalised, so n may count leading zero words.
bool set_words(BigNum* r, const limb* v, int n) noexcept {
    if (!bn_grow(r, long(n) * kBnWordBits)) return false;
    std::memcpy(r->words, v, std::size_t(n) * sizeof(limb));
    r->top = n;
    r->negative = 0;
    normalize(r);
    return true;
}

// The lengths with their own kernels: product or square into t, then the
// reduction.
template <int N>
void finish_fixed(limb* r, limb* t, const MontgomeryContext& mc) noexcept {
    const limb* m = mc.modulus->words;
    // The reduction works inside t and leaves its result in the upper half, with the returned word
    // as the part above it. r is written only by this last subtraction, so it may be one of the
    // operands the caller multiplied.
    adx::subtract_if_above<N>(r, t + N, adx::reduce<N>(t, m, mc.word_inverse), m);
}

template <int N>
void mul_fixed(limb* r, const limb* a, const limb* b, const MontgomeryContext& mc, limb* t) noexcept {
    adx::product<N>(t, a, b);
    finish_fixed<N>(r, t, mc);
}

template <int N>
void sqr_fixed(limb* r, const limb* a, const MontgomeryContext& mc, limb* t) noexcept {
    // The square takes the words of t from 2N upwards as its working space, so t has to be longer
    // than the double-length product.
    adx::square<N>(t, a, t + 2 * N);
    finish_fixed<N>(r, t, mc);
}

// Calls F<N> for the kernel of mc's length and returns, when there is one.
#define VESK_FIXED_LENGTH(F, ...)                       \
    do {                                                \
        if (mc.adx) switch (mc.n_words) {               \
                case 16: F<16>(__VA_ARGS__); return;    \
                case 24: F<24>(__VA_ARGS__); return;    \
                case 32: F<32>(__VA_ARGS__); return;    \
                case 48: F<48>(__VA_ARGS__); return;    \
                default: break;                         \
            }                                           \
    } while (0)

// Word-serial reduction in place: t has 2n + 1 words, t < N*R; the result
// (t * R^-1 mod N) goes to r.
void reduce_in_place(limb* r, limb* t, const MontgomeryContext& mc) noexcept {
    // When a kernel exists for this length the macro returns from the whole function; the code
    // below serves the other lengths and CPUs without the needed instructions.
    VESK_FIXED_LENGTH(finish_fixed, r, t, mc);
    const int n = mc.n_words;
    const limb* m = mc.modulus->words;
    const limb minv = mc.word_inverse;
    limb c2 = 0;
    for (int i = 0; i < n; ++i) {
        // word_inverse is -N^-1 modulo the word, so adding u * N clears t[i]. In 4-bit words with
        // N = 7 the inverse word is 9: for t = 5, u = 45 mod 16 = 13, and 5 + 13 * 7 = 96 is a
        // multiple of 16.
        limb u = t[i] * minv;
        limb carry = w::mul_add_row(t + i, m, n, u, mc.adx);
        // Two full words and a carry of one stay below 2^65, so the double word cannot overflow
        // and c2 is 0 or 1 for the next row.
        dlimb s = dlimb(t[i + n]) + carry + c2;
        t[i + n] = limb(s);
        c2 = limb(s >> 64);
    }
    // The sum can reach one bit past 2n words. As t < N*R, the upper part is below 2N, which is
    // what the single subtraction needs.
    t[2 * n] += c2;
    subtract_if_above(t + n, t[2 * n], m, n);
    std::memcpy(r, t + n, std::size_t(n) * sizeof(limb));
}

// r may be the same array as a, as the exponentiations use it: a is read only while t is filled,
// and r is written at the end of the reduction.
void sqr(limb* r, const limb* a, const MontgomeryContext& mc, limb* t) noexcept {
    VESK_FIXED_LENGTH(sqr_fixed, r, a, mc, t);
    const int n = mc.n_words;
    std::memset(t, 0, std::size_t(2 * n + 1) * sizeof(limb));
    // Only the products a[i] * a[j] with i < j are formed here, about half the work of a full
    // product. Row i starts at word 2i + 1 and has n - i - 1 words, so its carry lands in t[i +
    // n], which no earlier row has written.
    for (int i = 0; i + 1 < n; ++i) t[i + n] = w::mul_add_row(t + 2 * i + 1, a + i + 1, n - i - 1, a[i], mc.adx);
    limb hi = 0;
    // Doubles the cross products, since each one occurs twice in the square. Twice their sum is at
    // most a^2, which fits 2n words, so no bit is lost at the top.
    for (int i = 0; i < 2 * n; ++i) {
        limb v = t[i];
        t[i] = (v << 1) | hi;
        hi = v >> 63;
    }
    // Adds the squares a[i]^2 at words 2i and 2i + 1 in one unbroken carry chain. For two words
    // this completes a0^2 + 2 a0 a1 B + a1^2 B^2, with B = 2^64.
    unsigned char c = 0;
    for (int i = 0; i < n; ++i) {
        dlimb sq = dlimb(a[i]) * a[i];
        unsigned long long s;
        c = _addcarry_u64(c, t[2 * i], limb(sq), &s);
        t[2 * i] = s;
        c = _addcarry_u64(c, t[2 * i + 1], limb(sq >> 64), &s);
        t[2 * i + 1] = s;
    }
    reduce_in_place(r, t, mc);
}

// out = table[index] of tsize entries of n words, reading every entry
// whole. A block of the output stays in registers over all entries, so it
// is written once: sixteen words in AVX2 registers, then eight in SSE2 ones.
__attribute__((target("avx2"))) int select_avx2(limb* out, const limb* table, int tsize, int n,
                                                 limb index) noexcept {
    // The return value is the number of words done, a multiple of 16, and the caller carries on
    // from there. For n = 24 it is 16 and eight words remain.
    int k = 0;
    for (; k + 16 <= n; k += 16) {
        __m256i acc[4] = {};
        for (int i = 0; i < tsize; ++i) {
            // The mask is all ones for the wanted entry and zero for the others, so OR-ing the
            // masked entries leaves just that one. An index outside the table would give zero.
            const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(w::ct_eq_mask(limb(i), index)));
            const limb* entry = table + std::size_t(i) * std::size_t(n) + std::size_t(k);
            for (int j = 0; j < 4; ++j) {
                __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(entry + 4 * j));
                acc[j] = _mm256_or_si256(acc[j], _mm256_and_si256(v, mask));
            }
        }
        for (int j = 0; j < 4; ++j) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k + 4 * j), acc[j]);
    }
    return k;
}

// Each stage takes up where the previous one stopped: with AVX2 and n = 20, sixteen words come
// from the wide loop and the last four from the scalar loop. The path depends on n and the CPU,
// not on index.
void select_entry(limb* out, const limb* table, int tsize, int n, limb index, bool avx2) noexcept {
    int k = avx2 ? select_avx2(out, table, tsize, n, index) : 0;
    for (; k + 8 <= n; k += 8) {
        __m128i acc[4] = {};
        for (int i = 0; i < tsize; ++i) {
            const __m128i mask = _mm_set1_epi64x(static_cast<long long>(w::ct_eq_mask(limb(i), index)));
            const limb* entry = table + std::size_t(i) * std::size_t(n) + std::size_t(k);
            for (int j = 0; j < 4; ++j) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(entry + 2 * j));
                acc[j] = _mm_or_si128(acc[j], _mm_and_si128(v, mask));
            }
        }
        for (int j = 0; j < 4; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + 2 * j), acc[j]);
    }
    for (; k < n; ++k) {
        limb v = 0;
        for (int i = 0; i < tsize; ++i)
            v |= table[std::size_t(i) * std::size_t(n) + std::size_t(k)] & w::ct_eq_mask(limb(i), index);
        out[k] = v;
    }
}

// r must be below N on entry. Then 2r is below 2N, with hi holding the bit shifted out of the top
// word, and one subtraction reduces it again.
void double_mod(limb* r, const MontgomeryContext& mc) noexcept {
    const int n = mc.n_words;
    limb hi = 0;
    for (int i = 0; i < n; ++i) {
        limb v = r[i];
        r[i] = (v << 1) | hi;
        hi = v >> 63;
    }
    subtract_if_above(r, hi, mc.modulus->words, n);
}

}  // namespace

// --- fixed-length Montgomery arithmetic ---------------------------------

namespace mont {

// Product, then the word-serial reduction: both are rows of mul_add, the
// one kernel that needs to be fast.
void mul(limb* r, const limb* a, const limb* b, const MontgomeryContext& mc, limb* t) noexcept {
    // r = a * b * R^-1 mod N with R = 2^(64 n), for a * b < N*R. t is scratch of scratch_words(n)
    // words and must not overlap the operands; r may equal a or b.
    VESK_FIXED_LENGTH(mul_fixed, r, a, b, mc, t);
    const int n = mc.n_words;
    // The extra word above the product is cleared too, because the reduction adds its last carry
    // there.
    std::memset(t, 0, std::size_t(2 * n + 1) * sizeof(limb));
    // Row i is the first to reach word i + n, so its carry can be stored rather than added.
    for (int i = 0; i < n; ++i) t[i + n] = w::mul_add_row(t + i, a, n, b[i], mc.adx);
    reduce_in_place(r, t, mc);
}

// r = a * R^-1 mod N. a may have up to 2n words and has to be below N*R for the result to be fully
// reduced.
void reduce(limb* r, const limb* a, int a_words, const MontgomeryContext& mc, limb* t) noexcept {
    const int n = mc.n_words;
    std::memset(t, 0, std::size_t(2 * n + 1) * sizeof(limb));
    std::memcpy(t, a, std::size_t(a_words) * sizeof(limb));
    reduce_in_place(r, t, mc);
}

// Plain a mod N without a Montgomery factor, for a of any length, one bit at a time from the top.
// With N = 5 and a = 13 (1101 in binary), r goes 1, 3, 6 - 5 = 1, 3. r is cleared first, so it
// must not overlap a.
void reduce_bitwise(limb* r, const limb* a, int a_words, const MontgomeryContext& mc) noexcept {
    const int n = mc.n_words;
    std::memset(r, 0, std::size_t(n) * sizeof(limb));
    for (int i = a_words * 64 - 1; i >= 0; --i) {
        limb hi = 0;
        for (int k = 0; k < n; ++k) {
            limb v = r[k];
            r[k] = (v << 1) | hi;
            hi = v >> 63;
        }
        r[0] |= (a[i / 64] >> (i % 64)) & 1;
        // r < N before the step means 2r + 1 is below 2N, so one conditional subtraction per bit
        // keeps r reduced.
        subtract_if_above(r, hi, mc.modulus->words, n);
    }
}

void to_mont(limb* r, const limb* a, const MontgomeryContext& mc, limb* t) noexcept {
    // rr is R^2 mod N, so the product a * R^2 * R^-1 leaves a * R.
    mul(r, a, mc.rr->words, mc, t);
}

void from_mont(limb* r, const limb* a, const MontgomeryContext& mc, limb* t) noexcept {
    // Reducing the n-word value a * R without multiplying it first removes the factor R.
    reduce(r, a, mc.n_words, mc, t);
}

// For a, b < N the sum is below 2N; the carry c is its top bit and must take part in the
// comparison with N.
void add_mod(limb* r, const limb* a, const limb* b, const MontgomeryContext& mc) noexcept {
    limb c = w::add(r, a, b, mc.n_words);
    subtract_if_above(r, c, mc.modulus->words, mc.n_words);
}

void sub_mod(limb* r, const limb* a, const limb* b, const MontgomeryContext& mc) noexcept {
    const int n = mc.n_words;
    const limb* m = mc.modulus->words;
    // A borrow becomes an all-ones mask and N is added back; otherwise zero is added by the same
    // instructions. The carry out of that addition cancels the borrow and is dropped.
    limb mask = limb(0) - w::sub(r, a, b, n);
    unsigned char c = 0;
    for (int i = 0; i < n; ++i) {
        unsigned long long s;
        c = _addcarry_u64(c, r[i], m[i] & mask, &s);
        r[i] = s;
    }
}

// Fixed window, left to right: every window costs the same squarings and one
// multiplication by a table entry that is read by masking all entries.
bool exp(limb* r, const limb* a, const limb* e, int exp_bits, const MontgomeryContext& mc) noexcept {
    if (mc.ifma && exp_bits > 0) return ifma::exp(r, a, e, exp_bits, mc);
    const int n = mc.n_words;
    const int wbits = bn_window_bits(exp_bits);
    const int tsize = 1 << wbits;
    const int e_words = exp_bits > 0 ? (exp_bits + 63) / 64 : 1;
    LimbBuffer buf;
    // One allocation holds the table of 2^wbits entries, then acc, sel, one and the scratch t, so
    // there is a single point of failure before any work is done.
    if (!buf.alloc(std::size_t(tsize + 3) * n + std::size_t(scratch_words(n)))) return false;
    limb* table = buf.get();
    limb* acc = table + std::size_t(tsize) * n;
    limb* sel = acc + n;
    limb* one = sel + n;
    limb* t = one + n;

    one[0] = 1;
    to_mont(table, one, mc, t);  // R mod N: the Montgomery one
    // With no exponent bits the result is a^0: the Montgomery one converted back, which is 1.
    if (exp_bits <= 0) {
        from_mont(r, table, mc, t);
        return true;
    }
    to_mont(table + n, a, mc, t);
    // Entry i holds a^i in Montgomery form. Entry 0 is the Montgomery one, so a window of zero
    // bits is multiplied in like any other instead of being skipped.
    for (int i = 2; i < tsize; ++i) mul(table + std::size_t(i) * n, table + std::size_t(i - 1) * n, table + n, mc, t);

    const bool avx2 = cpu_has_avx2();
    auto select = [&](limb* out, limb index) { select_entry(out, table, tsize, n, index, avx2); };

    // The top window takes whatever the full windows leave over. For 1024 bits and windows of 5
    // there are 205 windows, top_pos is 1020 and the top window has 4 bits; 204 rounds of 5
    // squarings then shift it into place.
    const int windows = (exp_bits + wbits - 1) / wbits;
    const int top_pos = (windows - 1) * wbits;
    // The top window's entry starts the accumulator directly, which saves squaring and multiplying
    // a one.
    select(acc, mont::exponent_bits(e, e_words, top_pos, exp_bits - top_pos));
    for (int win = windows - 2; win >= 0; --win) {
        for (int s = 0; s < wbits; ++s) sqr(acc, acc, mc, t);
        select(sel, mont::exponent_bits(e, e_words, win * wbits, wbits));
        mul(acc, acc, sel, mc, t);
    }
    from_mont(r, acc, mc, t);
    return true;
}

bool exp2(limb* r1, const limb* a1, const limb* e1, const MontgomeryContext& m1, limb* r2, const limb* a2,
          const limb* e2, const MontgomeryContext& m2, int exp_bits) noexcept {
    // The interleaved kernel runs both jobs through one loop, so the two moduli must have the same
    // length and both contexts must be set up for it. Otherwise the jobs run one after the other,
    // and the second is not started if the first fails.
    if (m1.ifma && m2.ifma && m1.n_words == m2.n_words && exp_bits > 0)
        return ifma::exp2(r1, a1, e1, m1, r2, a2, e2, m2, exp_bits);
    return exp(r1, a1, e1, exp_bits, m1) && exp(r2, a2, e2, exp_bits, m2);
}

}  // namespace mont

// Shared by the fixed-window and sliding-window code. The largest value, 5, also bounds the fixed
// array of 16 odd powers in modexp_recip, so a larger window needs a larger array there.
int bn_window_bits(int exp_bits) noexcept {
    if (exp_bits >= 256) return 5;
    if (exp_bits >= 128) return 4;
    if (exp_bits >= 18) return 3;
    return 1;
}

// --- Montgomery contexts --------------------------------------------------

std::unique_ptr<MontgomeryContext> bn_mont_new() noexcept {
    // If a part cannot be allocated, the unique_ptr releases what exists already. ifma_rr is not
    // made here but in bn_mont_setup, when the 52-bit kernels apply.
    std::unique_ptr<MontgomeryContext> mc(new (std::nothrow) MontgomeryContext);
    if (!mc) return nullptr;
    mc->rr = bn_make();
    mc->modulus = bn_make();
    if (!mc->rr || !mc->modulus) return nullptr;
    return mc;
}

void bn_mont_free(std::unique_ptr<MontgomeryContext> mont) noexcept { mont.reset(); }

bool bn_mont_setup(MontgomeryContext* mc, const BigNum* n) noexcept {
    if (!mc || !mc->rr || !mc->modulus) return false;
    // An even N has no inverse modulo 2^64, so the reduction could not clear words; N = 1 is
    // refused as well, which leaves odd moduli from 3 up.
    if (!bn_is_odd(n) || bn_bit_length(n) < 2) return false;
    const int nw = n->top;
    if (!bn_copy(mc->modulus.get(), n)) return false;
    mc->modulus->negative = 0;
    if (!pad(mc->rr.get(), nw)) return false;
    // The length, modulus, inverse word and adx flag must be in place before R^2 is computed
    // below, because double_mod and sqr read them from mc.
    mc->n_words = nw;
    mc->shift_bits = nw * kBnWordBits;
    mc->word_inverse = w::neg_inverse(n->words[0]);
    mc->adx = cpu_has_adx() && cpu_has_bmi2();

    // R mod N by doubling 2^(bits-1), then R^2 mod N as the Montgomery form
    // of 2^shift_bits, by square-and-double: no division, no branch on N.
    limb* x = mc->rr->words;
    std::memset(x, 0, std::size_t(nw) * sizeof(limb));
    const int bits = bn_bit_length(n);
    // An odd N of at least 3 is no power of two, so 2^(bits-1) is strictly below N and a valid
    // start for double_mod. A 1023-bit N in 16 words starts at 2^1022 and needs 1024 - 1023 + 1 =
    // 2 doublings to reach R = 2^1024.
    x[(bits - 1) / 64] = limb(1) << ((bits - 1) % 64);
    for (int i = 0; i < mc->shift_bits - bits + 1; ++i) double_mod(x, *mc);
    LimbBuffer buf;
    if (!buf.alloc(std::size_t(mont::scratch_words(nw)))) return false;
    const int k = mc->shift_bits;
    // x stays R * 2^j mod N, where j is the part of k read so far: a Montgomery squaring doubles j
    // and double_mod adds one. For k = 1024 the top bit gives j = 1 and ten more squarings give j
    // = 1024, so x = R * 2^1024 = R^2.
    for (int bit = 31 - __builtin_clz(unsigned(k)); bit >= 0; --bit) {
        sqr(x, x, *mc, buf.get());
        if ((k >> bit) & 1) double_mod(x, *mc);
    }
    mc->rr->top = nw;
    mc->rr->negative = 0;
    // This may lower top, but to_mont reads all n_words words of rr, and those above top are still
    // there as zeros.
    normalize(mc->rr.get());

    // The 52-bit kernels' R^2 = 2^(104 L) mod N, by the word kernels: the
    // exponent is public and the exponentiation constant time in N.
    mc->ifma = false;
    const int digits = ifma::digits_for(nw);
    if (digits && cpu_has_avx512ifma()) {
        // A context that is set up again keeps and refills its earlier ifma_rr.
        if (!mc->ifma_rr && !(mc->ifma_rr = bn_make())) return false;
        if (!pad(mc->ifma_rr.get(), nw)) return false;
        LimbBuffer two;
        if (!two.alloc(std::size_t(nw))) return false;
        std::memset(two.get(), 0, std::size_t(nw) * sizeof(limb));
        two.get()[0] = 2;
        // For 16 words there are 20 digits and e = 2080: 2^2080 is the square of 2^(52 * 20), the
        // factor that the 52-bit product divides out.
        const limb e = limb(104) * limb(digits);
        // mc->ifma is still false here, which sends mont::exp down the word path. The 52-bit path
        // would need the very constant that is being computed.
        if (!mont::exp(mc->ifma_rr->words, two.get(), &e, 64 - __builtin_clzll(e), *mc)) return false;
        mc->ifma_rr->top = nw;
        mc->ifma_rr->negative = 0;
        normalize(mc->ifma_rr.get());
        // Set last, so a failure above leaves the context without the flag and its constant is not
        // used half-made.
        mc->ifma = true;
    }
    return true;
}

// r = a * R^-1 mod N in the range 0 to N - 1, for a of either sign and any size. It works on a
// copy, so r may be the same number as a.
bool bn_mont_reduce(BigNum* r, const BigNum* a, const MontgomeryContext* mc, BigNumContext* ctx) noexcept {
    const int n = mc->n_words;
    BnFrame frame(ctx);
    BigNum* t = frame.get();
    if (!t) return false;
    int neg = a->negative;
    if (a->top > 2 * n) {
        // Beyond N*R: the residue first (same class, so the same result).
        if (!bn_mod_nonneg(t, a, mc->modulus.get(), ctx)) return false;
        neg = 0;
    } else if (!bn_copy(t, a)) {
        return false;
    }
    t->negative = 0;
    LimbBuffer buf;
    if (!buf.alloc(std::size_t(2 * n + 1))) return false;
    limb* tw = buf.get();
    std::memcpy(tw, t->words, std::size_t(t->top) * sizeof(limb));
    // Below R^2 the word-serial reduction leaves a value below R + N.
    const limb* m = mc->modulus->words;
    limb c2 = 0;
    for (int i = 0; i < n; ++i) {
        limb u = tw[i] * mc->word_inverse;
        limb carry = w::mul_add(tw + i, m, n, u);
        dlimb s = dlimb(tw[i + n]) + carry + c2;
        tw[i + n] = limb(s);
        c2 = limb(s >> 64);
    }
    tw[2 * n] += c2;
    // The value can have a bit above n words, hence n + 1 words. It may also be many times N when
    // N's top word is small, so the next step is a real division, not one subtraction.
    if (!set_words(r, tw + n, n + 1)) return false;
    if (bn_cmp_abs(r, mc->modulus.get()) >= 0 && !bn_mod_nonneg(r, r, mc->modulus.get(), ctx)) return false;
    // The magnitude was reduced, so a negative a needs N - r. Zero is left alone, as N - 0 would
    // not be reduced.
    if (neg && r->top) return bn_sub(r, mc->modulus.get(), r);
    return true;
}

bool bn_mont_mulmod(BigNum* r, const BigNum* a, const BigNum* b, const MontgomeryContext* mc,
                    BigNumContext* ctx) noexcept {
    const BigNum* N = mc->modulus.get();
    const int n = mc->n_words;
    // Non-negative operands below N fit n words each and go straight to the fixed-length code
    // without using ctx. Others take the general product and bn_mont_reduce.
    if (!a->negative && !b->negative && bn_cmp_abs(a, N) < 0 && bn_cmp_abs(b, N) < 0) {
        LimbBuffer buf;
        if (!buf.alloc(std::size_t(3 * n) + std::size_t(mont::scratch_words(n)))) return false;
        limb* aw = buf.get();
        limb* bw = aw + n;
        limb* rw = bw + n;
        std::memcpy(aw, a->words, std::size_t(a->top) * sizeof(limb));
        std::memcpy(bw, b->words, std::size_t(b->top) * sizeof(limb));
        // Squaring is chosen when both pointers are the same object; equal values in two objects
        // take the multiplication, with the same result.
        if (a == b) sqr(rw, aw, *mc, rw + n);
        else mont::mul(rw, aw, bw, *mc, rw + n);
        return set_words(r, rw, n);
    }
    BnFrame frame(ctx);
    BigNum* t = frame.get();
    if (!t) return false;
    if (a == b ? !bn_sqr(t, a, ctx) : !bn_mul(t, a, b)) return false;
    return bn_mont_reduce(r, t, mc, ctx);
}

// --- exponentiation -----------------------------------------------------

bool bn_modexp_mont(BigNum* r, const BigNum* a, const BigNum* p, const MontgomeryContext* mc, int exp_bits,
                    BigNumContext* ctx) noexcept {
    const int n = mc->n_words;
    const int pbits = bn_bit_length(p);
    // A caller that passes no length gets the exponent's own bit length, so the work then varies
    // with it. A given exp_bits fixes the number of windows whatever leading zeros p has.
    if (exp_bits <= 0) exp_bits = pbits;
    // A longer exponent would lose its top bits and its words would not fit ew, so it is refused.
    if (pbits > exp_bits) return false;
    BnFrame frame(ctx);
    BigNum* base = frame.get();
    if (!base) return false;
    if (a->negative || bn_cmp_abs(a, mc->modulus.get()) >= 0) {
        if (!bn_mod_nonneg(base, a, mc->modulus.get(), ctx)) return false;
    } else if (!bn_copy(base, a)) {
        return false;
    }
    // A zero exponent still gets one word; mont::exp then returns 1. 65 bits need two words.
    const int e_words = exp_bits > 0 ? (exp_bits + 63) / 64 : 1;
    LimbBuffer buf;
    if (!buf.alloc(std::size_t(2 * n) + std::size_t(e_words))) return false;
    limb* bw = buf.get();
    limb* rw = bw + n;
    limb* ew = rw + n;
    std::memcpy(bw, base->words, std::size_t(base->top) * sizeof(limb));
    std::memcpy(ew, p->words, std::size_t(p->top) * sizeof(limb));
    if (!mont::exp(rw, bw, ew, exp_bits, *mc)) return false;
    return set_words(r, rw, n);
}

bool bn_modexp_public(BigNum* r, const BigNum* a, const BigNum* p, const MontgomeryContext* mc,
                      BigNumContext* ctx) noexcept {
    const int n = mc->n_words;
    const int bits = bn_bit_length(p);
    BnFrame frame(ctx);
    BigNum* base = frame.get();
    if (!base) return false;
    if (a->negative || bn_cmp_abs(a, mc->modulus.get()) >= 0) {
        if (!bn_mod_nonneg(base, a, mc->modulus.get(), ctx)) return false;
    } else if (!bn_copy(base, a)) {
        return false;
    }
    if (mc->ifma && bits > 0) {
        LimbBuffer buf;
        if (!buf.alloc(std::size_t(2 * n))) return false;
        limb* bw = buf.get();
        std::memset(bw, 0, std::size_t(n) * sizeof(limb));
        std::memcpy(bw, base->words, std::size_t(base->top) * sizeof(limb));
        return ifma::exp_public(bw + n, bw, p, *mc) && set_words(r, bw + n, n);
    }
    const int wbits = bn_window_bits(bits);
    // Only the odd powers a^1, a^3, a^5 and so on are stored, since every window ends in a one
    // bit. A 17-bit exponent such as 65537 gets windows of one bit: one table entry, 16 squarings
    // and one multiplication.
    const int odd_powers = 1 << (wbits - 1);
    LimbBuffer buf;
    if (!buf.alloc(std::size_t(odd_powers + 3) * n + std::size_t(mont::scratch_words(n)))) return false;
    limb* table = buf.get();
    limb* acc = table + std::size_t(odd_powers) * n;
    limb* sq = acc + n;
    limb* one = sq + n;
    limb* t = one + n;
    if (bits == 0) {
        one[0] = 1;
        mont::to_mont(acc, one, *mc, t);  // R mod N: the Montgomery one
    } else {
        // The first window sets acc, so no Montgomery one is needed.
        std::memcpy(one, base->words, std::size_t(base->top) * sizeof(limb));
        std::memset(one + base->top, 0, std::size_t(n - base->top) * sizeof(limb));
        mont::to_mont(table, one, *mc, t);
        if (odd_powers > 1) {
            // sq is a^2, the step from each odd power to the next: entry i is a^(2i + 1).
            sqr(sq, table, *mc, t);
            for (int i = 1; i < odd_powers; ++i)
                mont::mul(table + std::size_t(i) * n, table + std::size_t(i - 1) * n, sq, *mc, t);
        }
        // Sliding window from the top bit: zero bits square, a one bit opens
        // a window up to wbits long that ends at its lowest set bit.
        bool first = true;
        int i = bits - 1;
        while (i >= 0) {
            if (!bn_test_bit(p, i)) {
                if (!first) sqr(acc, acc, *mc, t);
                --i;
                continue;
            }
            // low ends at the lowest one bit within reach, so value is odd. With windows of 3, the
            // bits 110 give low = i - 1 and value = 3, which selects entry 1, that is a^3; the
            // last zero is left to the squaring branch.
            int low = i;
            for (int j = i - 1; j > i - wbits && j >= 0; --j)
                if (bn_test_bit(p, j)) low = j;
            int value = 0;
            for (int j = i; j >= low; --j) value = (value << 1) | bn_test_bit(p, j);
            // The top bit of p is set, so the first pass always lands here and acc is defined
            // before any squaring reads it.
            if (first) {
                std::memcpy(acc, table + std::size_t(value >> 1) * n, std::size_t(n) * sizeof(limb));
            } else {
                for (int j = i; j >= low; --j) sqr(acc, acc, *mc, t);
                mont::mul(acc, acc, table + std::size_t(value >> 1) * n, *mc, t);
            }
            first = false;
            i = low - 1;
        }
    }
    mont::from_mont(acc, acc, *mc, t);
    return set_words(r, acc, n);
}

// Stores floor(2^(2k) / |m|) in recip and returns k, the bit length of m, or -1 on failure. For m
// = 10, k is 4 and recip is 256 / 10 = 25. Both values belong to this m and go together to
// bn_recip_mulmod.
int bn_recip_setup(BigNum* recip, const BigNum* m, BigNumContext* ctx) noexcept {
    if (m->top == 0) return -1;
    const int k = bn_bit_length(m);
    BnFrame frame(ctx);
    BigNum* t = frame.get();
    if (!t || !bn_set(t, 1) || !bn_shl(t, t, 2 * k)) return -1;
    BigNum* mabs = frame.get();
    if (!mabs || !bn_copy(mabs, m)) return -1;
    mabs->negative = 0;
    if (!bn_divide(recip, nullptr, t, mabs, ctx)) return -1;
    return k;
}

bool bn_recip_mulmod(BigNum* r, const BigNum* x, const BigNum* y, const BigNum* m, const BigNum* recip, int k,
                     BigNumContext* ctx) noexcept {
    BnFrame frame(ctx);
    BigNum* t = frame.get();
    BigNum* q = frame.get();
    BigNum* u = frame.get();
    if (!t || !q || !u) return false;
    if (x == y ? !bn_sqr(t, x, ctx) : !bn_mul(t, x, y)) return false;
    // Estimates the quotient t / m with shifts and a product instead of a division. For m = 10, k
    // = 4, recip = 25 and 9 * 9 = 81: u = 81 >> 4 = 5, q = 125 >> 4 = 7, and 81 - 70 = 11 needs
    // one more subtraction to reach 1.
    if (!bn_shr(u, t, k) || !bn_mul(q, u, recip) || !bn_shr(q, q, k)) return false;
    if (!bn_mul(u, q, m) || !bn_sub(t, t, u)) return false;
    // Rounding down can only make q too small, so a negative remainder means that the arguments do
    // not belong together.
    if (t->negative) return false;
    for (int i = 0; bn_cmp_abs(t, m) >= 0; ++i) {
        // With x * y below 2^(2k) the roundings leave a remainder below 4m, so three subtractions
        // are enough. A value still too large after them is reported as failure rather than looped
        // on.
        if (i == 3) return false;
        if (!bn_sub(t, t, m)) return false;
    }
    return bn_copy(r, t);
}

namespace {

// Even moduli: sliding window over the reciprocal reduction.
bool modexp_recip(BigNum* r, const BigNum* a, const BigNum* p, const BigNum* m, BigNumContext* ctx) noexcept {
    BnFrame frame(ctx);
    BigNum* recip = frame.get();
    BigNum* acc = frame.get();
    BigNum* d = frame.get();
    if (!recip || !acc || !d) return false;
    const int k = bn_recip_setup(recip, m, ctx);
    if (k < 0) return false;
    const int bits = bn_bit_length(p);
    const int wbits = bn_window_bits(bits);
    const int odd_powers = 1 << (wbits - 1);
    BigNum* table[16];
    for (int i = 0; i < odd_powers; ++i)
        if (!(table[i] = frame.get())) return false;
    // Brings a into 0 to m - 1, the range that the reciprocal products rely on.
    if (!bn_mod_nonneg(table[0], a, m, ctx)) return false;
    if (odd_powers > 1 && !bn_recip_mulmod(d, table[0], table[0], m, recip, k, ctx)) return false;
    for (int i = 1; i < odd_powers; ++i)
        if (!bn_recip_mulmod(table[i], table[i - 1], d, m, recip, k, ctx)) return false;
    // This value is the result only when p has no bits and the loop is not entered; otherwise the
    // first window overwrites it.
    if (!bn_set(acc, 1)) return false;
    bool first = true;
    int i = bits - 1;
    while (i >= 0) {
        if (!bn_test_bit(p, i)) {
            if (!first && !bn_recip_mulmod(acc, acc, acc, m, recip, k, ctx)) return false;
            --i;
            continue;
        }
        int low = i;
        for (int j = i - 1; j > i - wbits && j >= 0; --j)
            if (bn_test_bit(p, j)) low = j;
        int value = 0;
        for (int j = i; j >= low; --j) value = (value << 1) | bn_test_bit(p, j);
        if (first) {
            if (!bn_copy(acc, table[value >> 1])) return false;
        } else {
            for (int j = i; j >= low; --j)
                if (!bn_recip_mulmod(acc, acc, acc, m, recip, k, ctx)) return false;
            if (!bn_recip_mulmod(acc, acc, table[value >> 1], m, recip, k, ctx)) return false;
        }
        first = false;
        i = low - 1;
    }
    return bn_copy(r, acc);
}

}  // namespace

bool bn_modexp(BigNum* r, const BigNum* a, const BigNum* p, const BigNum* m, BigNumContext* ctx) noexcept {
    if (m->top == 0) return false;
    BnFrame frame(ctx);
    BigNum* mabs = frame.get();
    if (!mabs || !bn_copy(mabs, m)) return false;
    mabs->negative = 0;
    // Tested before the zero exponent, because modulo 1 even a^0 is 0.
    if (bn_is_word(mabs, 1)) {
        bn_zero(r);
        return true;
    }
    if (p->top == 0) return bn_set(r, 1);
    // Montgomery reduction needs an odd modulus, so even ones go to the reciprocal code.
    if (!bn_is_odd(mabs)) return modexp_recip(r, a, p, mabs, ctx);
    // The context lives for this one call. Code that uses the same modulus repeatedly can keep a
    // context and call bn_modexp_mont itself, saving the setup.
    auto mc = bn_mont_new();
    if (!mc || !bn_mont_setup(mc.get(), mabs)) return false;
    return bn_modexp_mont(r, a, p, mc.get(), 0, ctx);
}

}  // namespace vesk::crypto
