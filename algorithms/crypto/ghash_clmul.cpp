// GHASH with PCLMULQDQ. Same arithmetic as the portable code in ghash.cpp (the
// reflected product, shifted back by one and folded with x^128 = x^7 + x^2 +
// x + 1); eight blocks share one reduction:
//   Y' = (Y ^ X1) H^8 ^ X2 H^7 ^ ... ^ X8 H,
// each product by Karatsuba (three carry-less multiplications).
#include <immintrin.h>

#include "algorithms/crypto/ghash.h"

#define VESK_CLMUL __attribute__((target("pclmul,sse4.1")))

namespace vesk::crypto::ghash_detail {
namespace {

// A value [hi, lo] as a register: lane 1 = hi, lane 0 = lo.
VESK_CLMUL inline __m128i to_reg(const std::uint64_t v[2]) { return _mm_set_epi64x(std::int64_t(v[0]), std::int64_t(v[1])); }
VESK_CLMUL inline void from_reg(__m128i r, std::uint64_t v[2]) {
    v[0] = std::uint64_t(_mm_extract_epi64(r, 1));
    v[1] = std::uint64_t(_mm_extract_epi64(r, 0));
}

VESK_CLMUL inline __m128i load_block(const std::uint8_t* p) {
    const __m128i rev = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), rev);
}

// 128 x 128 -> 256 carry-less, accumulated into (lo, hi).
VESK_CLMUL inline void mul_acc(__m128i a, __m128i b, __m128i& lo, __m128i& hi) {
    __m128i t0 = _mm_clmulepi64_si128(a, b, 0x00);
    __m128i t1 = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
    __m128i t3 = _mm_clmulepi64_si128(a, b, 0x11);
    lo = _mm_xor_si128(lo, _mm_xor_si128(t0, _mm_slli_si128(t1, 8)));
    hi = _mm_xor_si128(hi, _mm_xor_si128(t3, _mm_srli_si128(t1, 8)));
}

// Karatsuba form for the folded loop: the low, high and middle products are
// summed separately and combined once. hk holds (h.hi ^ h.lo) in both lanes.
VESK_CLMUL inline void kmul_acc(__m128i a, __m128i h, __m128i hk, __m128i& lo, __m128i& hi, __m128i& mid) {
    lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, h, 0x00));
    hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, h, 0x11));
    __m128i ak = _mm_xor_si128(a, _mm_shuffle_epi32(a, 0x4E));
    mid = _mm_xor_si128(mid, _mm_clmulepi64_si128(ak, hk, 0x00));
}

VESK_CLMUL inline __m128i shr128(__m128i x, int k) {
    return _mm_or_si128(_mm_srli_epi64(x, k), _mm_slli_epi64(_mm_srli_si128(x, 8), 64 - k));
}

VESK_CLMUL inline __m128i reduce(__m128i lo, __m128i hi) {
    __m128i lo_c = _mm_srli_epi64(lo, 63);
    __m128i hi_c = _mm_srli_epi64(hi, 63);
    lo = _mm_or_si128(_mm_slli_epi64(lo, 1), _mm_slli_si128(lo_c, 8));
    hi = _mm_or_si128(_mm_or_si128(_mm_slli_epi64(hi, 1), _mm_slli_si128(hi_c, 8)), _mm_srli_si128(lo_c, 8));
    __m128i spill = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi64(lo, 63), _mm_slli_epi64(lo, 62)), _mm_slli_epi64(lo, 57));
    __m128i x = _mm_xor_si128(lo, _mm_slli_si128(spill, 8));
    __m128i r = _mm_xor_si128(hi, x);
    r = _mm_xor_si128(r, shr128(x, 1));
    r = _mm_xor_si128(r, shr128(x, 2));
    return _mm_xor_si128(r, shr128(x, 7));
}

VESK_CLMUL inline __m128i gmul(__m128i a, __m128i b) {
    __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
    mul_acc(a, b, lo, hi);
    return reduce(lo, hi);
}

} // namespace

VESK_CLMUL void clmul_powers(std::uint64_t h[8][2]) noexcept {
    __m128i h1 = to_reg(h[0]);
    __m128i p = h1;
    for (int i = 1; i < 8; ++i) {
        p = gmul(p, h1);
        from_reg(p, h[i]);
    }
}

VESK_CLMUL void clmul_update(std::uint64_t y[2], const std::uint64_t h[8][2], const std::uint8_t* data,
                             std::size_t blocks) noexcept {
    __m128i acc = to_reg(y);
    const __m128i h1 = to_reg(h[0]);
    if (blocks >= 8) {
        __m128i hp[8], hk[8];
        for (int i = 0; i < 8; ++i) {
            hp[i] = to_reg(h[7 - i]);  // block i of a group is multiplied by H^(8-i)
            hk[i] = _mm_xor_si128(hp[i], _mm_shuffle_epi32(hp[i], 0x4E));
        }
        for (; blocks >= 8; blocks -= 8, data += 128) {
            __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128(), mid = _mm_setzero_si128();
            kmul_acc(_mm_xor_si128(acc, load_block(data)), hp[0], hk[0], lo, hi, mid);
            for (int i = 1; i < 8; ++i) kmul_acc(load_block(data + 16 * i), hp[i], hk[i], lo, hi, mid);
            mid = _mm_xor_si128(mid, _mm_xor_si128(lo, hi));
            lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
            hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
            acc = reduce(lo, hi);
        }
    }
    for (; blocks; --blocks, data += 16) acc = gmul(_mm_xor_si128(acc, load_block(data)), h1);
    from_reg(acc, y);
}

} // namespace vesk::crypto::ghash_detail
