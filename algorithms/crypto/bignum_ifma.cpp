// Montgomery exponentiation on AVX-512 IFMA: 52-bit digits, eight to a
// 512-bit register. One multiplication step adds b_i * a and y * N (y chosen
// so that the lowest digit becomes zero) with the low and high halves of the
// 52x52-bit products, then drops the lowest digit: a lane shift. Lanes carry
// their sums unnormalised through the steps (at most 4 L products of 52 bits
// each, below 2^61) and are normalised once at the end of the product.
//
// The step is a chain of dependent latencies, so two exponentiations (the
// two CRT halves) run interleaved in the same loop to fill the gaps.
#include "algorithms/crypto/bignum_ifma.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "algorithms/crypto/bignum_mont.h"

#define VESK_IFMA __attribute__((target("avx512f,avx512ifma")))

// GCC 12 reports its own _mm512_undefined_* placeholders inside the
// intrinsics as uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace vesk::crypto::ifma {
namespace {

using mont::LimbBuffer;

constexpr limb kMask = (limb(1) << 52) - 1;

constexpr int lanes_for(int digits) { return (digits + 7) / 8 * 8; }

// An n-word number as `lanes` digits of 52 bits (zero above the number).
void to_digits(limb* out, int lanes, const limb* in, int n) noexcept {
    for (int j = 0; j < lanes; ++j) {
        const int bit = 52 * j, wi = bit / 64, sh = bit % 64;
        limb v = 0;
        if (wi < n) {
            v = in[wi] >> sh;
            if (sh > 12 && wi + 1 < n) v |= in[wi + 1] << (64 - sh);
        }
        out[j] = v & kMask;
    }
}

// Normalised digits back to n words; the value must fit them.
void from_digits(limb* out, int n, const limb* in, int lanes) noexcept {
    std::memset(out, 0, std::size_t(n) * sizeof(limb));
    for (int j = 0; j < lanes; ++j) {
        const int bit = 52 * j, wi = bit / 64, sh = bit % 64;
        if (wi >= n) break;
        out[wi] |= in[j] << sh;
        if (sh > 12 && wi + 1 < n) out[wi + 1] |= in[j] >> (64 - sh);
    }
}

// One almost-Montgomery product r = a * b * 2^(-52 L) mod N, r < 2N for
// a, b < 2N; all digit arrays normalised and padded to whole registers.
struct Product {
    limb* r;
    const limb* a;
    const limb* b;
    const limb* m;
    limb k0;  // -N^-1 mod 2^52
};

// Lanes to digits below 2^52: the carries move up one lane, then the last
// carries of one bit ripple through lanes that are all ones, found for all
// lanes at once from the masks of lanes above and equal to 2^52 - 1. `c` is
// an extra carry into the lowest lane.
template <int V>
VESK_IFMA inline void normalize(__m512i (&x)[V], limb c) noexcept {
    const __m512i mask = _mm512_set1_epi64(static_cast<long long>(kMask));
    __m512i carry[V];
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) {
        carry[v] = _mm512_srli_epi64(x[v], 52);
        x[v] = _mm512_and_si512(x[v], mask);
    }
    const __m512i low_in = _mm512_set_epi64(static_cast<long long>(c), 0, 0, 0, 0, 0, 0, 0);
    x[0] = _mm512_add_epi64(x[0], _mm512_alignr_epi64(carry[0], low_in, 7));
#pragma GCC unroll 16
    for (int v = 1; v < V; ++v) x[v] = _mm512_add_epi64(x[v], _mm512_alignr_epi64(carry[v], carry[v - 1], 7));
    // One bit per lane; up to 80 lanes.
    using Lanes = unsigned __int128;
    Lanes above = 0, full = 0;
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) {
        above |= Lanes(_mm512_cmpgt_epu64_mask(x[v], mask)) << (8 * v);
        full |= Lanes(_mm512_cmpeq_epu64_mask(x[v], mask)) << (8 * v);
    }
    const Lanes carry_in = ((above << 1) + full) ^ full;
    const __m512i one = _mm512_set1_epi64(1);
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v)
        x[v] = _mm512_and_si512(
            _mm512_mask_add_epi64(x[v], static_cast<__mmask8>(carry_in >> (8 * v)), x[v], one), mask);
}

// K independent products in one loop.
template <int L, int K>
VESK_IFMA void amm(const Product (&op)[K]) noexcept {
    constexpr int V = lanes_for(L) / 8;
    static_assert(V <= 16, "lane masks are 128 bits");
    const __m512i zero = _mm512_setzero_si512();
    __m512i x[K][V], h[K][V], a[K][V], m[K][V];
    limb c[K];
#pragma GCC unroll 2
    for (int k = 0; k < K; ++k) {
        c[k] = 0;
#pragma GCC unroll 16
        for (int v = 0; v < V; ++v) {
            x[k][v] = zero;
            a[k][v] = _mm512_loadu_si512(op[k].a + 8 * v);
            m[k][v] = _mm512_loadu_si512(op[k].m + 8 * v);
        }
    }
    for (int i = 0; i < L; ++i) {
#pragma GCC unroll 2
        for (int k = 0; k < K; ++k) {
            const limb b_i = op[k].b[i];
            const __m512i bi = _mm512_set1_epi64(static_cast<long long>(b_i));
            // The lowest lane in scalar code, so that y need not wait for
            // the vector product.
            const limb x0 = limb(_mm_cvtsi128_si64(_mm512_castsi512_si128(x[k][0]))) + c[k] +
                            ((op[k].a[0] * b_i) & kMask);
#pragma GCC unroll 16
            for (int v = 0; v < V; ++v) {
                x[k][v] = _mm512_madd52lo_epu64(x[k][v], a[k][v], bi);
                h[k][v] = _mm512_madd52hi_epu64(zero, a[k][v], bi);
            }
            const limb y = (x0 * op[k].k0) & kMask;
            const __m512i yv = _mm512_set1_epi64(static_cast<long long>(y));
#pragma GCC unroll 16
            for (int v = 0; v < V; ++v) {
                x[k][v] = _mm512_madd52lo_epu64(x[k][v], m[k][v], yv);
                h[k][v] = _mm512_madd52hi_epu64(h[k][v], m[k][v], yv);
            }
            // The lowest lane is now a multiple of 2^52; its carry goes on in
            // c, the other lanes move down one and take the high halves.
            c[k] = (x0 + ((op[k].m[0] * y) & kMask)) >> 52;
#pragma GCC unroll 16
            for (int v = 0; v < V; ++v) {
                const __m512i next = v + 1 < V ? x[k][v + 1] : zero;
                x[k][v] = _mm512_add_epi64(_mm512_alignr_epi64(next, x[k][v], 1), h[k][v]);
            }
        }
    }
#pragma GCC unroll 2
    for (int k = 0; k < K; ++k) {
        normalize<V>(x[k], c[k]);
#pragma GCC unroll 16
        for (int v = 0; v < V; ++v) _mm512_storeu_si512(op[k].r + 8 * v, x[k][v]);
    }
}

// out = table[index] of `entries` entries, reading every entry.
template <int V>
VESK_IFMA void select(limb* out, const limb* table, int entries, limb index) noexcept {
    __m512i acc[V];
    const __m512i want = _mm512_set1_epi64(static_cast<long long>(index));
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) acc[v] = _mm512_setzero_si512();
    for (int i = 0; i < entries; ++i) {
        const __mmask8 hit = _mm512_cmpeq_epu64_mask(_mm512_set1_epi64(i), want);
        const limb* entry = table + std::size_t(i) * V * 8;
#pragma GCC unroll 16
        for (int v = 0; v < V; ++v) acc[v] = _mm512_mask_mov_epi64(acc[v], hit, _mm512_loadu_si512(entry + 8 * v));
    }
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) _mm512_storeu_si512(out + 8 * v, acc[v]);
}

struct Job {
    limb* r;
    const limb* a;
    const limb* e;
    const MontgomeryContext* mc;
};

// Fixed window over exactly exp_bits bits, as mont::exp, for K jobs of the
// same length at once.
template <int L, int K>
bool exp_jobs(const Job (&job)[K], int exp_bits) noexcept {
    constexpr int lanes = lanes_for(L);
    constexpr int V = lanes / 8;
    const int n = job[0].mc->n_words;
    const int wbits = bn_window_bits(exp_bits);
    const int tsize = 1 << wbits;
    const int e_words = (exp_bits + 63) / 64;
    // Per job: modulus, R^2, accumulator, selected entry, table.
    const std::size_t per = std::size_t(tsize + 4) * lanes;
    LimbBuffer buf;
    if (!buf.alloc(per * K + lanes)) return false;
    limb* one = buf.get() + per * K;
    std::memset(one, 0, lanes * sizeof(limb));
    one[0] = 1;
    limb *mod[K], *rr[K], *acc[K], *sel[K], *table[K];
    Product op[K];
    auto entry = [&](int k, int i) { return table[k] + std::size_t(i) * lanes; };
    auto run = [&](int k, limb* r, const limb* a, const limb* b) { op[k] = {r, a, b, mod[k], op[k].k0}; };
    for (int k = 0; k < K; ++k) {
        mod[k] = buf.get() + per * k;
        rr[k] = mod[k] + lanes;
        acc[k] = rr[k] + lanes;
        sel[k] = acc[k] + lanes;
        table[k] = sel[k] + lanes;
        to_digits(mod[k], lanes, job[k].mc->modulus->words, n);
        to_digits(rr[k], lanes, job[k].mc->ifma_rr->words, n);
        to_digits(sel[k], lanes, job[k].a, n);
        op[k].k0 = job[k].mc->word_inverse & kMask;
    }
    // The Montgomery one and the powers of a.
    for (int k = 0; k < K; ++k) run(k, entry(k, 0), one, rr[k]);
    amm<L, K>(op);
    for (int k = 0; k < K; ++k) run(k, entry(k, 1), sel[k], rr[k]);
    amm<L, K>(op);
    for (int i = 2; i < tsize; ++i) {
        for (int k = 0; k < K; ++k) run(k, entry(k, i), entry(k, i - 1), entry(k, 1));
        amm<L, K>(op);
    }
    const int windows = (exp_bits + wbits - 1) / wbits;
    const int top_pos = (windows - 1) * wbits;
    for (int k = 0; k < K; ++k)
        select<V>(acc[k], table[k], tsize, mont::exponent_bits(job[k].e, e_words, top_pos, exp_bits - top_pos));
    for (int win = windows - 2; win >= 0; --win) {
        for (int s = 0; s < wbits; ++s) {
            for (int k = 0; k < K; ++k) run(k, acc[k], acc[k], acc[k]);
            amm<L, K>(op);
        }
        for (int k = 0; k < K; ++k) {
            select<V>(sel[k], table[k], tsize, mont::exponent_bits(job[k].e, e_words, win * wbits, wbits));
            run(k, acc[k], acc[k], sel[k]);
        }
        amm<L, K>(op);
    }
    // Out of Montgomery form: a product with 1 gives at most N.
    for (int k = 0; k < K; ++k) run(k, acc[k], acc[k], one);
    amm<L, K>(op);
    for (int k = 0; k < K; ++k) {
        from_digits(job[k].r, n, acc[k], lanes);
        mont::subtract_if_above(job[k].r, 0, job[k].mc->modulus->words, n);
    }
    return true;
}

template <int K>
bool exp_any(const Job (&job)[K], int exp_bits) noexcept {
    switch (digits_for(job[0].mc->n_words)) {
        case 20: return exp_jobs<20, K>(job, exp_bits);
        case 30: return exp_jobs<30, K>(job, exp_bits);
        case 40: return exp_jobs<40, K>(job, exp_bits);
        case 60: return exp_jobs<60, K>(job, exp_bits);
        case 80: return exp_jobs<80, K>(job, exp_bits);
        default: return false;
    }
}

// Left-to-right square and multiply, branching on the exponent's bits: for
// public exponents only.
template <int L>
bool exp_public_one(limb* r, const limb* a, const BigNum* p, const MontgomeryContext& mc) noexcept {
    constexpr int lanes = lanes_for(L);
    const int n = mc.n_words;
    LimbBuffer buf;
    if (!buf.alloc(std::size_t(5) * lanes)) return false;
    limb* mod = buf.get();
    limb* rr = mod + lanes;
    limb* base = rr + lanes;
    limb* acc = base + lanes;
    limb* one = acc + lanes;
    to_digits(mod, lanes, mc.modulus->words, n);
    to_digits(rr, lanes, mc.ifma_rr->words, n);
    to_digits(acc, lanes, a, n);
    std::memset(one, 0, lanes * sizeof(limb));
    one[0] = 1;
    const limb k0 = mc.word_inverse & kMask;
    const Product into[1] = {{base, acc, rr, mod, k0}};
    amm<L, 1>(into);
    std::memcpy(acc, base, lanes * sizeof(limb));
    const Product square[1] = {{acc, acc, acc, mod, k0}};
    const Product times[1] = {{acc, acc, base, mod, k0}};
    for (int i = bn_bit_length(p) - 2; i >= 0; --i) {
        amm<L, 1>(square);
        if (bn_test_bit(p, i)) amm<L, 1>(times);
    }
    const Product out[1] = {{acc, acc, one, mod, k0}};
    amm<L, 1>(out);
    from_digits(r, n, acc, lanes);
    mont::subtract_if_above(r, 0, mc.modulus->words, n);
    return true;
}

template <int L>
bool mul_one(limb* r, const limb* a, const limb* b, const MontgomeryContext& mc) noexcept {
    constexpr int lanes = lanes_for(L);
    const int n = mc.n_words;
    LimbBuffer buf;
    if (!buf.alloc(std::size_t(4) * lanes + std::size_t(n) + 1)) return false;
    limb* mod = buf.get();
    limb* da = mod + lanes;
    limb* db = da + lanes;
    limb* dr = db + lanes;
    limb* wide = dr + lanes;
    to_digits(mod, lanes, mc.modulus->words, n);
    to_digits(da, lanes, a, n);
    to_digits(db, lanes, b, n);
    const Product op[1] = {{dr, da, db, mod, mc.word_inverse & kMask}};
    amm<L, 1>(op);
    // Below 2N: one word more, then one subtraction.
    from_digits(wide, n + 1, dr, lanes);
    mont::subtract_if_above(wide, wide[n], mc.modulus->words, n);
    std::memcpy(r, wide, std::size_t(n) * sizeof(limb));
    return true;
}

}  // namespace

int digits_for(int n_words) noexcept {
    // 52 L >= 64 n + 2, so that 4N < 2^(52 L).
    switch (n_words) {
        case 16: return 20;
        case 24: return 30;
        case 32: return 40;
        case 48: return 60;
        case 64: return 80;
        default: return 0;
    }
}

bool exp(limb* r, const limb* a, const limb* e, int exp_bits, const MontgomeryContext& mc) noexcept {
    if (!mc.ifma || exp_bits <= 0) return false;
    const Job job[1] = {{r, a, e, &mc}};
    return exp_any<1>(job, exp_bits);
}

bool exp2(limb* r1, const limb* a1, const limb* e1, const MontgomeryContext& m1, limb* r2, const limb* a2,
          const limb* e2, const MontgomeryContext& m2, int exp_bits) noexcept {
    if (!m1.ifma || !m2.ifma || m1.n_words != m2.n_words || exp_bits <= 0) return false;
    const Job job[2] = {{r1, a1, e1, &m1}, {r2, a2, e2, &m2}};
    return exp_any<2>(job, exp_bits);
}

bool exp_public(limb* r, const limb* a, const BigNum* p, const MontgomeryContext& mc) noexcept {
    if (!mc.ifma || bn_is_zero(p)) return false;
    switch (digits_for(mc.n_words)) {
        case 20: return exp_public_one<20>(r, a, p, mc);
        case 30: return exp_public_one<30>(r, a, p, mc);
        case 40: return exp_public_one<40>(r, a, p, mc);
        case 60: return exp_public_one<60>(r, a, p, mc);
        case 80: return exp_public_one<80>(r, a, p, mc);
        default: return false;
    }
}

bool mul(limb* r, const limb* a, const limb* b, const MontgomeryContext& mc) noexcept {
    if (!mc.ifma) return false;
    switch (digits_for(mc.n_words)) {
        case 20: return mul_one<20>(r, a, b, mc);
        case 30: return mul_one<30>(r, a, b, mc);
        case 40: return mul_one<40>(r, a, b, mc);
        case 60: return mul_one<60>(r, a, b, mc);
        case 80: return mul_one<80>(r, a, b, mc);
        default: return false;
    }
}

} // namespace vesk::crypto::ifma
