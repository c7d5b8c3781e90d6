// SHA-256, SHA-384 and SHA-512 (FIPS 180-4): compression functions unrolled
// at compile time over static constant tables, built for any x86-64 and for
// BMI2, both with their message schedules on AVX2 registers, and SHA-256 on
// the SHA-NI instructions; contexts pick the path at init (and set_state).
#include "algorithms/crypto/sha2.h"

#include <bit>
#include <cstring>
#include <utility>

#include <immintrin.h>

#include "algorithms/crypto/cpu.h"
#include "algorithms/crypto/hash_paths.h"
#include "algorithms/crypto/hash_util.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::crypto {
namespace {

using detail::load_be32;
using detail::load_be64;
using detail::load_le32;
using detail::load_le64;
using detail::store_be32;
using detail::store_be64;
using detail::store_le32;
using detail::store_le64;

// One entry per round. The SHA-NI and AVX2 code reads four entries at a time with the aligned load
// _mm_load_si128 at kK256 + 4 * j, which faults on an address that is not a multiple of 16, so the
// alignas has to stay.
alignas(16) constexpr std::uint32_t kK256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// One entry per round, 80 for SHA-512 against 64 for SHA-256. The upper halves of the first 64
// entries equal kK256 (0x428a2f98d728ae22 begins with 0x428a2f98), a handy check after an edit.
constexpr std::uint64_t kK512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

constexpr std::uint32_t kInit256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
// SHA-384 runs the same rounds as SHA-512; these starting values and the shorter digest are what
// set it apart.
constexpr std::uint64_t kInit384[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                       0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                       0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
constexpr std::uint64_t kInit512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                       0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                       0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

// Inlining is forced so that the shared helpers take on the instruction set of the function they
// end up in. Compiled on their own, the helpers that carry no target attribute would be built for
// plain x86-64 and the BMI2 build would gain nothing.
#define VESK_ALWAYS_INLINE __attribute__((always_inline)) inline

// Bundles what differs between the two word sizes, so that the round code is written once. S0 and
// S1 mix the working variables; s0 and s1 extend the schedule, and their last term is a shift, not
// a rotation.
struct Sigma256 {
    VESK_ALWAYS_INLINE static std::uint32_t S0(std::uint32_t x) { return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22); }
    VESK_ALWAYS_INLINE static std::uint32_t S1(std::uint32_t x) { return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25); }
    VESK_ALWAYS_INLINE static std::uint32_t s0(std::uint32_t x) { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
    VESK_ALWAYS_INLINE static std::uint32_t s1(std::uint32_t x) { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }
    static constexpr const std::uint32_t* K = kK256;
};

struct Sigma512 {
    VESK_ALWAYS_INLINE static std::uint64_t S0(std::uint64_t x) { return std::rotr(x, 28) ^ std::rotr(x, 34) ^ std::rotr(x, 39); }
    VESK_ALWAYS_INLINE static std::uint64_t S1(std::uint64_t x) { return std::rotr(x, 14) ^ std::rotr(x, 18) ^ std::rotr(x, 41); }
    VESK_ALWAYS_INLINE static std::uint64_t s0(std::uint64_t x) { return std::rotr(x, 1) ^ std::rotr(x, 8) ^ (x >> 7); }
    VESK_ALWAYS_INLINE static std::uint64_t s1(std::uint64_t x) { return std::rotr(x, 19) ^ std::rotr(x, 61) ^ (x >> 6); }
    static constexpr const std::uint64_t* K = kK512;
};

// One round, with wk = W[t] + K[t]. c is not needed: Maj(a, b, c) is
// b ^ ((a ^ b) & (b ^ c)) and b ^ c is the a ^ b of the round before, which
// bc carries from round to round.
template <class W, class Sigma>
VESK_ALWAYS_INLINE void round(W a, W b, W& d, W e, W f, W g, W& h, W wk, W& bc) noexcept {
    // g ^ (e & (f ^ g)) is Ch without a NOT: where a bit of e is 1 the two g cancel and f is left,
    // where it is 0 g is left.
    const W t1 = h + Sigma::S1(e) + (g ^ (e & (f ^ g))) + wk;
    const W ab = a ^ b;
    const W t2 = Sigma::S0(a) + (b ^ (ab & bc));
    // Stored only after t2 has used the old value. In the next round this a is called b and this b
    // is called c, so ab is then the b ^ c it needs.
    bc = ab;
    d += t1;
    // Nothing is shifted along: h now holds the new a and d the new e, and the caller renames them
    // through the argument order of its next call.
    h = t1 + t2;
}

// Rounds i .. i+7; the eight working variables rotate through the argument
// order, so no moves are needed. words.at<t>() gives W[t] + K[t].
template <class W, class Sigma, int i, class Words>
VESK_ALWAYS_INLINE void eight(W* v, W& bc, Words& words) noexcept {
    W &a = v[0], &b = v[1], &c = v[2], &d = v[3], &e = v[4], &f = v[5], &g = v[6], &h = v[7];
    // Each call moves the names by one place: the h written here is passed first in the next call.
    // The eighth call writes the new a back to v[0], so the next group can start from the same
    // order.
    round<W, Sigma>(a, b, d, e, f, g, h, words.template at<i + 0>(), bc);
    round<W, Sigma>(h, a, c, d, e, f, g, words.template at<i + 1>(), bc);
    round<W, Sigma>(g, h, b, c, d, e, f, words.template at<i + 2>(), bc);
    round<W, Sigma>(f, g, a, b, c, d, e, words.template at<i + 3>(), bc);
    round<W, Sigma>(e, f, h, a, b, c, d, words.template at<i + 4>(), bc);
    round<W, Sigma>(d, e, g, h, a, b, c, words.template at<i + 5>(), bc);
    round<W, Sigma>(c, d, f, g, h, a, b, words.template at<i + 6>(), bc);
    round<W, Sigma>(b, c, e, f, g, h, a, words.template at<i + 7>(), bc);
}

// The scalar schedule: a 16-word ring extended in place from word 16 on.
template <class W, class Sigma>
struct RingWords {
    // Borrowed from the caller and overwritten as the rounds go on, so the block has to be loaded
    // again before another run.
    W* w;
    template <int i>
    VESK_ALWAYS_INLINE W at() noexcept {
        // Slot i & 15 still holds W[i-16], which is why += is enough. For i = 16: w[0] +=
        // s1(w[14]) + w[9] + s0(w[1]). Each word must be asked for once and in rising order, since
        // a second call would add the terms again.
        if constexpr (i >= 16) w[i & 15] += Sigma::s1(w[(i - 2) & 15]) + w[(i - 7) & 15] + Sigma::s0(w[(i - 15) & 15]);
        return w[i & 15] + Sigma::K[i];
    }
};

// Words made ahead by a vector schedule, K already added.
template <class W>
struct ReadyWords {
    // Borrowed as well. Unlike the ring it computes nothing, so wk[i] must have been stored before
    // round i asks for it.
    const W* wk;
    template <int i>
    VESK_ALWAYS_INLINE W at() noexcept {
        return wk[i];
    }
};

template <class W, class Sigma, int... G>
VESK_ALWAYS_INLINE void all_rounds(W* v, W* w, std::integer_sequence<int, G...>) noexcept {
    // Round 0 has no round before it to leave an a ^ b behind, so the carried value is seeded with
    // the real b ^ c. The comma fold below runs its groups from left to right, which the ring
    // needs.
    W bc = v[1] ^ v[2];
    RingWords<W, Sigma> words{w};
    (eight<W, Sigma, 8 * G>(v, bc, words), ...);
}

// The word size alone picks the loader: 4 bytes for SHA-256, 8 for SHA-512. Message words are
// big-endian in both.
template <class W>
VESK_ALWAYS_INLINE W load_word(const std::uint8_t* p) noexcept {
    if constexpr (sizeof(W) == 4) return load_be32(p);
    else return load_be64(p);
}

// The scalar compression, written once and compiled twice: for any x86-64
// and with BMI2, whose non-destructive rotate (rorx) saves a move per rotation.
template <class W, class Sigma, int Groups>
VESK_ALWAYS_INLINE void compress_scalar(W* st, const std::uint8_t* p, std::size_t n) noexcept {
    W w[16], v[8];
    while (n--) {
        for (int i = 0; i < 16; ++i) w[i] = load_word<W>(p + sizeof(W) * i);
        // The rounds work on a copy, because st must keep the values from before the block for the
        // addition that follows them.
        std::memcpy(v, st, sizeof v);
        all_rounds<W, Sigma>(v, w, std::make_integer_sequence<int, Groups>{});
        for (int i = 0; i < 8; ++i) st[i] += v[i];
        // 64 bytes for 32-bit words, 128 for 64-bit words.
        p += 16 * sizeof(W);
    }
    // One wipe after the last block is enough, as every block reuses the same two arrays.
    secure_wipe(w, sizeof w);
    secure_wipe(v, sizeof v);
}

} // namespace

namespace detail {

void sha256_compress_portable(std::uint32_t* st, const std::uint8_t* p, std::size_t n) noexcept {
    // Eight groups of eight rounds make the 64 of SHA-256; the SHA-512 versions pass 10 for 80.
    compress_scalar<std::uint32_t, Sigma256, 8>(st, p, n);
}
// May run only on a CPU with BMI2, as the compiler is free to emit its instructions anywhere in
// here. sha256_path makes that check for the contexts.
__attribute__((target("bmi2"))) void sha256_compress_bmi2(std::uint32_t* st, const std::uint8_t* p,
                                                           std::size_t n) noexcept {
    compress_scalar<std::uint32_t, Sigma256, 8>(st, p, n);
}
void sha512_compress_portable(std::uint64_t* st, const std::uint8_t* p, std::size_t n) noexcept {
    compress_scalar<std::uint64_t, Sigma512, 10>(st, p, n);
}
__attribute__((target("bmi2"))) void sha512_compress_bmi2(std::uint64_t* st, const std::uint8_t* p,
                                                           std::size_t n) noexcept {
    compress_scalar<std::uint64_t, Sigma512, 10>(st, p, n);
}

} // namespace detail

namespace {

#define VESK_SHANI __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds of group j (0..15) with the words of m[j % 4]. The schedule
// work that these words complete: m[j+1] (then holding the words of group
// j-3, already through msg1) gets its W[t-7] terms and msg2, becoming the
// words of group j+1; m[j-1] goes through msg1 for group j+3.
template <int j>
VESK_SHANI inline void shani256_group(__m128i& s0, __m128i& s1, __m128i* m) noexcept {
    __m128i& cur = m[j & 3];
    // The sum is taken while cur still holds plain schedule words; K must not get into m, from
    // which later words are made.
    __m128i msg = _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i*>(kK256 + 4 * j)));
    // Does two rounds with the low two lanes of msg. The result is the new ABEF and the old ABEF
    // serves as the new CDGH, so s0 and s1 swap roles here and swap back in the second call.
    s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
    if constexpr (j >= 3 && j <= 14) {
        __m128i& next = m[(j + 1) & 3];
        // For j = 3 this takes words 9 to 12 out of m[2] and m[3], the W[t-7] of words 16 to 19.
        // It has to come before the msg1 step at the end, which overwrites m[j-1], and before
        // msg2, which derives words 18 and 19 from the finished 16 and 17.
        next = _mm_add_epi32(next, _mm_alignr_epi8(cur, m[(j - 1) & 3], 4));
        next = _mm_sha256msg2_epu32(next, cur);
    }
    // 0x0E brings the upper two lanes of msg down, where the instruction looks for the words of
    // rounds three and four.
    s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0E));
    // Stops at j = 12, whose result serves group 15, the last one. At j = 1 it turns words 0 to 3
    // into W[t-16] + s0(W[t-15]) for words 16 to 19.
    if constexpr (j >= 1 && j <= 12) m[(j - 1) & 3] = _mm_sha256msg1_epu32(m[(j - 1) & 3], cur);
}

template <int... J>
VESK_SHANI inline void shani256_groups(__m128i& s0, __m128i& s1, __m128i* m, std::integer_sequence<int, J...>) noexcept {
    (shani256_group<J>(s0, s1, m), ...);
}

} // namespace

namespace detail {

VESK_SHANI void sha256_compress_shani(std::uint32_t* st, const std::uint8_t* p, std::size_t n) noexcept {
    // Byte swap within each word; word order kept (W0 in the low lane).
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    // The instructions keep the state as ABEF and CDGH.
    __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(st)), 0xB1);
    __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(st + 4)), 0x1B);
    // From the low lane up, t is b a d c and s1 is h g f e. Taking the upper half of s1 and the
    // lower half of t gives f e b a, which is ABEF read from the top. The blend then overwrites
    // s1, so the order of these two lines matters.
    __m128i s0 = _mm_alignr_epi8(t, s1, 8);
    s1 = _mm_blend_epi16(s1, t, 0xF0);
    __m128i m[4];
    while (n--) {
        // The state stays in the ABEF/CDGH layout from block to block; it is converted once on
        // entry and once on exit, so the additions after the rounds are done in that layout too.
        const __m128i save0 = s0, save1 = s1;
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), bswap);
        shani256_groups(s0, s1, m, std::make_integer_sequence<int, 16>{});
        s0 = _mm_add_epi32(s0, save0);
        s1 = _mm_add_epi32(s1, save1);
        p += 64;
    }
    // Undoes the entry shuffle: t becomes a b e f and s1 becomes g h c d from the low lane up,
    // from which the blend picks a b c d and the alignr e f g h.
    t = _mm_shuffle_epi32(s0, 0x1B);
    s1 = _mm_shuffle_epi32(s1, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(st), _mm_blend_epi16(t, s1, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(st + 4), _mm_alignr_epi8(s1, t, 8));
    for (auto& r : m) r = _mm_setzero_si128();
}

// SHA-512 with the message schedule on vector registers, compiled twice: with
// AVX2 (a rotation is two shifts and an or) and with AVX-512VL (one vprorq).
#define VESK_SHA512_VEC_TARGET __attribute__((target("avx2,bmi2")))
// Both inclusions define the same names, so each gets a namespace of its own.
#define VESK_SHA512_VEC_NS vec_avx2
#define VESK_SHA512_VEC_ROTR(x, n) _mm_or_si128(_mm_srli_epi64(x, n), _mm_slli_epi64(x, 64 - (n)))
#include "algorithms/crypto/sha512_vec.inc"
#define VESK_SHA512_VEC_TARGET __attribute__((target("avx2,bmi2,avx512f,avx512vl")))
#define VESK_SHA512_VEC_NS vec_avx512vl
// The intrinsic takes an immediate count, so n has to be a compile-time constant.
#define VESK_SHA512_VEC_ROTR(x, n) _mm_ror_epi64(x, n)
#include "algorithms/crypto/sha512_vec.inc"

void sha512_compress_avx2(std::uint64_t* st, const std::uint8_t* p, std::size_t n) noexcept {
    vec_avx2::compress(st, p, n);
}
void sha512_compress_avx512vl(std::uint64_t* st, const std::uint8_t* p, std::size_t n) noexcept {
    vec_avx512vl::compress(st, p, n);
}

// BMI2 is included because the rounds themselves stay scalar and rotate with rorx; only the
// schedule uses vectors.
#define VESK_AVX2 __attribute__((target("avx2,bmi2")))

// SHA-256 in the same manner, four schedule words per register. Of the four
// new words the upper two depend on the lower two through sigma1, so sigma1
// runs twice, each time on a register whose other half is zero (sigma1(0) = 0).
VESK_AVX2 VESK_ALWAYS_INLINE __m128i rotr32x4(__m128i x, int n) noexcept {
    return _mm_or_si128(_mm_srli_epi32(x, n), _mm_slli_epi32(x, 32 - n));
}

VESK_AVX2 VESK_ALWAYS_INLINE __m128i sigma1_x4(__m128i x) noexcept {
    return _mm_xor_si128(_mm_xor_si128(rotr32x4(x, 17), rotr32x4(x, 19)), _mm_srli_epi32(x, 10));
}

// Words 4q .. 4q+3 from the quads before them.
template <int q>
VESK_AVX2 VESK_ALWAYS_INLINE void sha256_schedule_quad(__m128i* w, std::uint32_t* wk) noexcept {
    // For q = 4 this is words 1 to 4, the W[t-15] of words 16 to 19, and m7 is words 9 to 12,
    // their W[t-7].
    const __m128i m15 = _mm_alignr_epi8(w[q - 3], w[q - 4], 4);
    const __m128i m7 = _mm_alignr_epi8(w[q - 1], w[q - 2], 4);
    const __m128i s0 = _mm_xor_si128(_mm_xor_si128(rotr32x4(m15, 7), rotr32x4(m15, 18)), _mm_srli_epi32(m15, 3));
    __m128i x = _mm_add_epi32(_mm_add_epi32(w[q - 4], s0), m7);
    // For q = 4 the shift leaves words 14, 15, 0, 0, which completes words 16 and 17. The next
    // line moves those two into the upper lanes to complete 18 and 19, so the two additions cannot
    // trade places.
    x = _mm_add_epi32(x, sigma1_x4(_mm_srli_si128(w[q - 1], 8)));
    x = _mm_add_epi32(x, sigma1_x4(_mm_slli_si128(x, 8)));
    // w keeps the plain words for later quads, while wk gets them with K added for the rounds. The
    // aligned store relies on the alignas of wk in the caller.
    w[q] = x;
    _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * q),
                    _mm_add_epi32(x, _mm_load_si128(reinterpret_cast<const __m128i*>(kK256 + 4 * q))));
}

// Group g: the schedule for words 16+8g .. 23+8g, then rounds 8g .. 8g+7.
template <int g>
VESK_AVX2 VESK_ALWAYS_INLINE void sha256_group_wk(std::uint32_t* v, __m128i* w, std::uint32_t* wk, std::uint32_t& bc) noexcept {
    // Groups 0 to 5 make quads 4 to 15, that is words 16 to 63. Each group prepares the words used
    // two groups later, so groups 6 and 7 find theirs ready.
    if constexpr (g < 6) {
        sha256_schedule_quad<4 + 2 * g>(w, wk);
        sha256_schedule_quad<5 + 2 * g>(w, wk);
    }
    ReadyWords<std::uint32_t> words{wk};
    eight<std::uint32_t, Sigma256, 8 * g>(v, bc, words);
}

template <int... G>
VESK_AVX2 VESK_ALWAYS_INLINE void sha256_groups_wk(std::uint32_t* v, __m128i* w, std::uint32_t* wk,
                                                   std::integer_sequence<int, G...>) noexcept {
    std::uint32_t bc = v[1] ^ v[2];
    (sha256_group_wk<G>(v, w, wk, bc), ...);
}

VESK_AVX2 void sha256_compress_avx2(std::uint32_t* st, const std::uint8_t* p, std::size_t n) noexcept {
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    alignas(16) std::uint32_t wk[64];
    __m128i w[16];
    std::uint32_t v[8];
    while (n--) {
        // Words 0 to 15 come straight from the block; wk must hold them before group 0 starts,
        // since the groups only make words from 16 on.
        for (int q = 0; q < 4; ++q) {
            w[q] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q)), bswap);
            _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * q),
                            _mm_add_epi32(w[q], _mm_load_si128(reinterpret_cast<const __m128i*>(kK256 + 4 * q))));
        }
        std::memcpy(v, st, sizeof v);
        sha256_groups_wk(v, w, wk, std::make_integer_sequence<int, 8>{});
        for (int i = 0; i < 8; ++i) st[i] += v[i];
        p += 64;
    }
    secure_wipe(wk, sizeof wk);
    secure_wipe(v, sizeof v);
    for (auto& r : w) r = _mm_setzero_si128();
}

#undef VESK_AVX2

} // namespace detail

#undef VESK_SHANI
#undef VESK_ALWAYS_INLINE

namespace {

enum : std::uint8_t { kPathPortable, kPathBmi2, kPathShaNi, kPathAvx2, kPathAvx512Vl };

// Each test covers the extensions named in the target attribute of the path it returns. SHA-NI
// wins where present, and a CPU with AVX2 but no BMI2 gets the portable code.
std::uint8_t sha256_path() noexcept {
    const CpuFeatures f = cpu_features();
    if (f.sha_ni && f.sse41 && f.ssse3) return kPathShaNi;
    return f.avx2 && f.bmi2 ? kPathAvx2 : f.bmi2 ? kPathBmi2 : kPathPortable;
}

void sha256_run(std::uint8_t path, std::uint32_t* st, const std::uint8_t* p, std::size_t n) noexcept {
    switch (path) {
    case kPathShaNi: detail::sha256_compress_shani(st, p, n); break;
    case kPathAvx2: detail::sha256_compress_avx2(st, p, n); break;
    case kPathBmi2: detail::sha256_compress_bmi2(st, p, n); break;
    // Catches every other value too, which is harmless for the result because all paths compute
    // the same function and this one needs no extension.
    default: detail::sha256_compress_portable(st, p, n); break;
    }
}

std::uint8_t sha512_path() noexcept {
    const CpuFeatures f = cpu_features();
    if (f.avx512vl && f.avx2 && f.bmi2) return kPathAvx512Vl;
    return f.avx2 && f.bmi2 ? kPathAvx2 : f.bmi2 ? kPathBmi2 : kPathPortable;
}

void sha512_run(std::uint8_t path, std::uint64_t* st, const std::uint8_t* p, std::size_t n) noexcept {
    switch (path) {
    case kPathAvx512Vl: detail::sha512_compress_avx512vl(st, p, n); break;
    case kPathAvx2: detail::sha512_compress_avx2(st, p, n); break;
    case kPathBmi2: detail::sha512_compress_bmi2(st, p, n); break;
    default: detail::sha512_compress_portable(st, p, n); break;
    }
}

} // namespace

// Looks up the path on every call, while a context keeps the one chosen at init. With n = 0 the
// state keeps its values.
void sha256_compress_blocks(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t n) noexcept {
    sha256_run(sha256_path(), state, blocks, n);
}

void sha512_compress_blocks(std::uint64_t state[8], const std::uint8_t* blocks, std::size_t n) noexcept {
    sha512_run(sha512_path(), state, blocks, n);
}

// ---- SHA-256

void Sha256::compress(const std::uint8_t* p, std::size_t nblocks) noexcept {
    sha256_run(path_, h_, p, nblocks);
}

void Sha256::init() noexcept {
    // block_ is left as it is: final and get_state use only its waiting bytes and zero the rest
    // themselves.
    std::memcpy(h_, kInit256, sizeof h_);
    bits_ = 0;
    path_ = sha256_path();
}

void Sha256::update(const void* data, std::size_t n) noexcept {
    if (n == 0) return;
    // No separate counter is kept; the waiting bytes follow from the length. After 100 bytes bits_
    // is 800, and 100 & 63 = 36 are waiting. This must be read before bits_ grows.
    std::size_t have = (bits_ >> 3) & 63;
    bits_ += static_cast<std::uint64_t>(n) << 3;
    detail::absorb<block_size>(block_, have, static_cast<const std::uint8_t*>(data), n,
                               [this](const std::uint8_t* p, std::size_t k) { compress(p, k); });
}

void Sha256::final(std::uint8_t out[digest_size]) noexcept {
    std::size_t have = (bits_ >> 3) & 63;
    block_[have++] = 0x80;
    // The length needs the last 8 bytes. A tail of 55 bytes plus 0x80 makes 56 and fits; a tail of
    // 56 makes 57, so this block is filled with zeros and the length goes into one more.
    if (have > 56) {
        std::memset(block_ + have, 0, block_size - have);
        compress(block_, 1);
        have = 0;
    }
    std::memset(block_ + have, 0, 56 - have);
    store_be64(block_ + 56, bits_);
    compress(block_, 1);
    for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, h_[i]);
    // Comes after the digest is written out. It clears the chaining values as well, so the context
    // needs init or set_state before it is used again.
    wipe();
}

void Sha256::get_state(std::uint8_t out[state_size]) const noexcept {
    for (int i = 0; i < 8; ++i) store_le32(out + 4 * i, h_[i]);
    store_le64(out + 32, bits_);
    std::size_t have = (bits_ >> 3) & 63;
    std::memcpy(out + 40, block_, have);
    // Zeroes the unused part, so bytes left from earlier blocks do not reach the exported state
    // and equal contexts export equal bytes.
    std::memset(out + 40 + have, 0, block_size - have);
}

std::uint32_t Sha256::set_state(const std::uint8_t* in, std::size_t n) noexcept {
    if (!in || n != state_size) return kHashErrBadState;
    for (int i = 0; i < 8; ++i) h_[i] = load_le32(in + 4 * i);
    // The waiting count is not stored but masked out of bits_, so it cannot exceed 63 and needs no
    // check of the kind Sha1::set_state makes.
    bits_ = load_le64(in + 32);
    std::memcpy(block_, in + 40, block_size);
    path_ = sha256_path();
    return kHashOk;
}

void Sha256::wipe() noexcept { secure_wipe(this, sizeof *this); }

// ---- SHA-384 and SHA-512

namespace detail {

template <std::size_t D>
void Sha512Family<D>::init() noexcept {
    // D is the digest size in bytes: 48 selects SHA-384, and any other value gets the SHA-512
    // values.
    std::memcpy(h_, D == 48 ? kInit384 : kInit512, sizeof h_);
    bits_lo_ = bits_hi_ = 0;
    path_ = sha512_path();
}

template <std::size_t D>
void Sha512Family<D>::update(const void* data, std::size_t n) noexcept {
    if (n == 0) return;
    std::size_t have = (bits_lo_ >> 3) & 127;
    const std::uint64_t add = static_cast<std::uint64_t>(n) << 3;
    // The length is a 128-bit bit count. Shifting n left by 3 drops its top three bits, and this
    // line adds them to the high half.
    bits_hi_ += static_cast<std::uint64_t>(n) >> 61;
    bits_lo_ += add;
    // An unsigned sum smaller than what was added has wrapped. With bits_lo_ at 2^64 - 8 and one
    // more byte, add is 8 and the sum 0, so the carry goes to the high half.
    if (bits_lo_ < add) ++bits_hi_;
    absorb<block_size>(block_, have, static_cast<const std::uint8_t*>(data), n,
                       [this](const std::uint8_t* p, std::size_t k) { sha512_run(path_, h_, p, k); });
}

template <std::size_t D>
void Sha512Family<D>::final(std::uint8_t out[digest_size]) noexcept {
    std::size_t have = (bits_lo_ >> 3) & 127;
    block_[have++] = 0x80;
    // The length takes 16 bytes here, so the limit is 112: a tail of 111 bytes still fits with its
    // 0x80, one of 112 needs a second block.
    if (have > 112) {
        std::memset(block_ + have, 0, block_size - have);
        sha512_run(path_, h_, block_, 1);
        have = 0;
    }
    std::memset(block_ + have, 0, 112 - have);
    store_be64(block_ + 112, bits_hi_);
    store_be64(block_ + 120, bits_lo_);
    sha512_run(path_, h_, block_, 1);
    // Writes 6 words for SHA-384 and 8 for SHA-512; the two left over in SHA-384 are dropped.
    for (std::size_t i = 0; i < D / 8; ++i) store_be64(out + 8 * i, h_[i]);
    wipe();
}

template <std::size_t D>
void Sha512Family<D>::get_state(std::uint8_t out[state_size]) const noexcept {
    for (int i = 0; i < 8; ++i) store_le64(out + 8 * i, h_[i]);
    // Low half first, the reverse of the order in the padding. The layout is 64 bytes of chaining
    // values, 16 of length and 128 of block.
    store_le64(out + 64, bits_lo_);
    store_le64(out + 72, bits_hi_);
    std::size_t have = (bits_lo_ >> 3) & 127;
    std::memcpy(out + 80, block_, have);
    std::memset(out + 80 + have, 0, block_size - have);
}

template <std::size_t D>
std::uint32_t Sha512Family<D>::set_state(const std::uint8_t* in, std::size_t n) noexcept {
    if (!in || n != state_size) return kHashErrBadState;
    for (int i = 0; i < 8; ++i) h_[i] = load_le64(in + 8 * i);
    bits_lo_ = load_le64(in + 64);
    bits_hi_ = load_le64(in + 72);
    std::memcpy(block_, in + 80, block_size);
    // The path is not part of the exported bytes, so it is chosen afresh for the CPU that takes
    // the state in.
    path_ = sha512_path();
    return kHashOk;
}

template <std::size_t D>
void Sha512Family<D>::wipe() noexcept {
    secure_wipe(this, sizeof *this);
}

// The member bodies are defined in this source file, so other sources can link only against the
// sizes instantiated here.
template class Sha512Family<48>;
template class Sha512Family<64>;

} // namespace detail
} // namespace vesk::crypto
