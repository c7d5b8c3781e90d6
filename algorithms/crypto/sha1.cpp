// SHA-1 (FIPS 180-4): an unrolled portable compression function, one with
// its message schedule on AVX2 registers and one on the SHA-NI instructions;
// contexts pick the path at init (and set_state).
#include "algorithms/crypto/sha1.h"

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
using detail::load_le32;
using detail::store_be32;
using detail::store_le32;

constexpr std::uint32_t kK0 = 0x5A827999, kK1 = 0x6ED9EBA1, kK2 = 0x8F1BBCDC, kK3 = 0xCA62C1D6;

// The message schedule is kept as a 16-word ring; W(t) extends it in place.
#define VESK_SHA1_W(t) \
    (w[(t) & 15] = std::rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1))
#define VESK_SHA1_CH(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define VESK_SHA1_PAR(b, c, d) ((b) ^ (c) ^ (d))
#define VESK_SHA1_MAJ(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
#define VESK_SHA1_STEP(f, k, a, b, c, d, e, x) \
    do {                                       \
        e += std::rotl(a, 5) + f(b, c, d) + (k) + (x); \
        b = std::rotl(b, 30);                  \
    } while (0)
// Five steps with the working variables rotated, so no moves are needed.
#define VESK_SHA1_FIVE(f, k, t, X)                    \
    VESK_SHA1_STEP(f, k, a, b, c, d, e, X((t) + 0)); \
    VESK_SHA1_STEP(f, k, e, a, b, c, d, X((t) + 1)); \
    VESK_SHA1_STEP(f, k, d, e, a, b, c, X((t) + 2)); \
    VESK_SHA1_STEP(f, k, c, d, e, a, b, X((t) + 3)); \
    VESK_SHA1_STEP(f, k, b, c, d, e, a, X((t) + 4))
#define VESK_SHA1_W0(t) (w[t])

void compress_portable(std::uint32_t st[5], const std::uint8_t* p, std::size_t n) noexcept {
    std::uint32_t w[16];
    while (n--) {
        for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
        std::uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
        VESK_SHA1_FIVE(VESK_SHA1_CH, kK0, 0, VESK_SHA1_W0);
        VESK_SHA1_FIVE(VESK_SHA1_CH, kK0, 5, VESK_SHA1_W0);
        VESK_SHA1_FIVE(VESK_SHA1_CH, kK0, 10, VESK_SHA1_W0);
        VESK_SHA1_STEP(VESK_SHA1_CH, kK0, a, b, c, d, e, w[15]);
        VESK_SHA1_STEP(VESK_SHA1_CH, kK0, e, a, b, c, d, VESK_SHA1_W(16));
        VESK_SHA1_STEP(VESK_SHA1_CH, kK0, d, e, a, b, c, VESK_SHA1_W(17));
        VESK_SHA1_STEP(VESK_SHA1_CH, kK0, c, d, e, a, b, VESK_SHA1_W(18));
        VESK_SHA1_STEP(VESK_SHA1_CH, kK0, b, c, d, e, a, VESK_SHA1_W(19));
        VESK_SHA1_FIVE(VESK_SHA1_PAR, kK1, 20, VESK_SHA1_W);
        VESK_SHA1_FIVE(VESK_SHA1_PAR, kK1, 25, VESK_SHA1_W);
        VESK_SHA1_FIVE(VESK_SHA1_PAR, kK1, 30, VESK_SHA1_W);
        VESK_SHA1_FIVE(VESK_SHA1_PAR, kK1, 35, VESK_SHA1_W);
        VESK_SHA1_FIVE(VESK_SHA1_MAJ, kK2, 40, VESK_SHA1_W);
        VESK_SHA1_FIVE(VESK_SHA1_MAJ, kK2, 45, VESK_SHA1_W);
        VESK_SHA1_FIVE(VESK_SHA1_MAJ, kK2, 50, VESK_SHA1_W);
        VESK_SHA1_FIVE(VESK_SHA1_MAJ, kK2, 55, VESK_SHA1_W);
        VESK_SHA1_FIVE(VESK_SHA1_PAR, kK3, 60, VESK_SHA1_W);
        VESK_SHA1_FIVE(VESK_SHA1_PAR, kK3, 65, VESK_SHA1_W);
        VESK_SHA1_FIVE(VESK_SHA1_PAR, kK3, 70, VESK_SHA1_W);
        VESK_SHA1_FIVE(VESK_SHA1_PAR, kK3, 75, VESK_SHA1_W);
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        st[4] += e;
        p += 64;
    }
    secure_wipe(w, sizeof w);
}

#undef VESK_SHA1_W
#undef VESK_SHA1_W0
#undef VESK_SHA1_CH
#undef VESK_SHA1_PAR
#undef VESK_SHA1_MAJ
#undef VESK_SHA1_STEP
#undef VESK_SHA1_FIVE

#define VESK_SHANI __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds of group j (0..19) with the message words of m[j % 4], then the
// part of the schedule that this group's words complete: m[j-1] gets msg1,
// m[j-2] the xor and m[j-3] msg2, which makes it the words of group j+1.
// With kReady1, e1 comes to group 1 already holding its words plus e.
template <int j, bool kReady1 = false>
VESK_SHANI inline void shani_group(__m128i& abcd, __m128i& e0, __m128i& e1, __m128i* m) noexcept {
    __m128i& cur = m[j & 3];
    if constexpr (j == 0) {
        e0 = _mm_add_epi32(e0, cur);
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    } else if constexpr (j & 1) {
        if constexpr (!(kReady1 && j == 1)) e1 = _mm_sha1nexte_epu32(e1, cur);
        e0 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e1, j / 5);
    } else {
        e0 = _mm_sha1nexte_epu32(e0, cur);
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, j / 5);
    }
    if constexpr (j >= 1 && j <= 16) m[(j - 1) & 3] = _mm_sha1msg1_epu32(m[(j - 1) & 3], cur);
    if constexpr (j >= 2 && j <= 17) m[(j - 2) & 3] = _mm_xor_si128(m[(j - 2) & 3], cur);
    if constexpr (j >= 3 && j <= 18) m[(j - 3) & 3] = _mm_sha1msg2_epu32(m[(j - 3) & 3], cur);
}

template <int... J>
VESK_SHANI inline void shani_groups(__m128i& abcd, __m128i& e0, __m128i& e1, __m128i* m,
                                    std::integer_sequence<int, J...>) noexcept {
    (shani_group<J>(abcd, e0, e1, m), ...);
}

// Groups 1 to 19, abcd coming out of group 0 and e1 holding the words of
// group 1 plus e.
template <int... J>
VESK_SHANI inline void shani_groups_after_first(__m128i& abcd, __m128i& e0, __m128i& e1, __m128i* m,
                                                std::integer_sequence<int, J...>) noexcept {
    (shani_group<J + 1, true>(abcd, e0, e1, m), ...);
}

VESK_SHANI void compress_shani(std::uint32_t st[5], const std::uint8_t* p, std::size_t n) noexcept {
    // Byte reversal of the whole register: big-endian words, W0 in the top lane.
    const __m128i rev = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(st)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(st[4]), 0, 0, 0);
    __m128i e1;
    __m128i m[4];
    while (n--) {
        const __m128i abcd_save = abcd;
        const __m128i e_save = e0;
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), rev);
        shani_groups(abcd, e0, e1, m, std::make_integer_sequence<int, 20>{});
        e0 = _mm_sha1nexte_epu32(e0, e_save);
        abcd = _mm_add_epi32(abcd, abcd_save);
        p += 64;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(st), _mm_shuffle_epi32(abcd, 0x1B));
    st[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
    for (auto& r : m) r = _mm_setzero_si128();
}

// One block given as 16 native words, from the initial values, all in registers.
VESK_SHANI void short_words_shani(const std::uint32_t blk[16], const std::uint32_t iv[5],
                                  std::uint32_t out[5]) noexcept {
    __m128i m[4];
    for (int i = 0; i < 4; ++i)
        m[i] = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 4 * i)), 0x1B);
    const __m128i abcd_save = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(iv)), 0x1B);
    const __m128i e_save = _mm_set_epi32(static_cast<int>(iv[4]), 0, 0, 0);
    __m128i abcd = abcd_save, e0 = e_save, e1;
    shani_groups(abcd, e0, e1, m, std::make_integer_sequence<int, 20>{});
    e0 = _mm_sha1nexte_epu32(e0, e_save);
    abcd = _mm_add_epi32(abcd, abcd_save);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi32(abcd, 0x1B));
    out[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
    for (auto& r : m) r = _mm_setzero_si128();
}

// The chain of sha1_chain_output on SHA-NI: S and each block stay in
// registers in the digest's own layout (a in the top lane), which is also
// the layout of the message words that hash them, so a step moves nothing
// through memory but the output. The chain is two dependent hashes, each
// twenty sha1rnds4 long; what does not wait for the chain is taken off it:
//  - both hashes of a step start from the initial values with the words
//    S0..3, so their first group of rounds is one and the same, made as soon
//    as S is;
//  - the adds of the initial values (to S, to the block) are folded into
//    constants where the next hash reads them, so the first rounds of that
//    hash wait for one add or shift, not for the digest and a schedule step.
VESK_SHANI void chain_shani(std::uint32_t st[5], std::uint8_t* out, std::size_t n) noexcept {
    const __m128i rev = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    const __m128i abcd_iv = _mm_set_epi32(0x67452301, static_cast<int>(0xEFCDAB89), static_cast<int>(0x98BADCFE),
                                          0x10325476);
    const __m128i e_iv = _mm_set_epi32(static_cast<int>(0xC3D2E1F0), 0, 0, 0);
    // Group 1 of a hash from the initial values adds a of the initial
    // values, rotated by 30, to its first word (sha1nexte of abcd_iv).
    const __m128i a_iv_rot = _mm_set_epi32(static_cast<int>(std::rotl(0x67452301u, 30)), 0, 0, 0);
    const __m128i iv_plus_e = _mm_add_epi32(abcd_iv, e_iv);
    const __m128i pad_of_s = _mm_set_epi32(0, static_cast<int>(0x80000000u), 0, 0);      // W5
    const __m128i len_of_s = _mm_set_epi32(0, 0, 0, 160);                               // W15
    const __m128i pad_of_sb = _mm_set_epi32(0, 0, static_cast<int>(0x80000000u), 0);     // W10
    const __m128i len_of_sb = _mm_set_epi32(0, 0, 0, 320);                              // W15
    __m128i s_abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(st)), 0x1B);
    __m128i s_e = _mm_set_epi32(static_cast<int>(st[4]), 0, 0, 0);
    __m128i s_w0 = _mm_add_epi32(s_abcd, e_iv);  // group 0's operand: S0..3 plus e
    __m128i b_abcd, b_e, a, e0 = _mm_setzero_si128(), e1, m[4];
    while (n) {
        const __m128i group0 = _mm_sha1rnds4_epu32(abcd_iv, s_w0, 0);

        // block = SHA1(S): W0..3 = S0..3, W4 = S4, then the padding.
        m[0] = s_abcd;
        m[1] = _mm_or_si128(s_e, pad_of_s);
        m[2] = _mm_setzero_si128();
        m[3] = len_of_s;
        a = group0;
        e1 = _mm_add_epi32(m[1], a_iv_rot);
        shani_groups_after_first(a, e0, e1, m, std::make_integer_sequence<int, 19>{});
        const __m128i b_raw = a;  // the block less the initial values
        b_e = _mm_sha1nexte_epu32(e0, e_iv);  // lanes below the top are e_iv's: zero
        b_abcd = _mm_add_epi32(a, abcd_iv);
        const std::uint32_t b4 = __builtin_bswap32(static_cast<std::uint32_t>(_mm_extract_epi32(b_e, 3)));
        if (n >= 20) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(b_abcd, rev));
            std::memcpy(out + 16, &b4, 4);
            out += 20;
            n -= 20;
        } else {
            alignas(16) std::uint8_t last[20];
            _mm_store_si128(reinterpret_cast<__m128i*>(last), _mm_shuffle_epi8(b_abcd, rev));
            std::memcpy(last + 16, &b4, 4);
            std::memcpy(out, last, n);
            secure_wipe(last, sizeof last);
            n = 0;
        }

        // S = SHA1(S || block): W0..3 = S0..3, W4..7 = S4 B0 B1 B2,
        // W8..11 = B3 B4 and the padding. W4..7 plus e is the block less
        // the initial values shifted down a lane, plus what S and the
        // initial values put there: one shift and one add after the block.
        m[0] = s_abcd;
        m[1] = _mm_or_si128(s_e, _mm_srli_si128(b_abcd, 4));
        m[2] = _mm_or_si128(_mm_or_si128(_mm_slli_si128(b_abcd, 12), _mm_srli_si128(b_e, 4)), pad_of_sb);
        m[3] = len_of_sb;
        const __m128i w4_rest = _mm_add_epi32(_mm_add_epi32(s_e, a_iv_rot), _mm_srli_si128(abcd_iv, 4));
        a = group0;
        e1 = _mm_add_epi32(_mm_srli_si128(b_raw, 4), w4_rest);
        shani_groups_after_first(a, e0, e1, m, std::make_integer_sequence<int, 19>{});
        s_e = _mm_sha1nexte_epu32(e0, e_iv);
        s_abcd = _mm_add_epi32(a, abcd_iv);
        s_w0 = _mm_add_epi32(a, iv_plus_e);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(st), _mm_shuffle_epi32(s_abcd, 0x1B));
    st[4] = static_cast<std::uint32_t>(_mm_extract_epi32(s_e, 3));
    s_abcd = s_e = s_w0 = b_abcd = b_e = a = e0 = e1 = _mm_setzero_si128();
    for (auto& r : m) r = _mm_setzero_si128();
}

#undef VESK_SHANI

#define VESK_AVX2 __attribute__((target("avx2,bmi2")))
#define VESK_ALWAYS_INLINE __attribute__((always_inline)) inline

// SHA-1 with the message schedule on vector registers, four words at a time,
// while the rounds run on the scalar units. wk holds W[t] + K[t].
VESK_AVX2 VESK_ALWAYS_INLINE __m128i rotl32x4(__m128i x, int n) noexcept {
    return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}

constexpr std::uint32_t round_constant(int t) { return t < 20 ? kK0 : t < 40 ? kK1 : t < 60 ? kK2 : kK3; }

// Words 4q .. 4q+3. Below word 32 the top word of a quad needs the bottom
// one (W[t+3] uses W[t]), so it is computed without it and fixed up; from
// word 32 on the equivalent recurrence
//   W[t] = (W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]) <<< 2
// has no such dependency.
template <int q>
VESK_AVX2 VESK_ALWAYS_INLINE void schedule_quad(__m128i* w, std::uint32_t* wk) noexcept {
    __m128i x;
    if constexpr (q < 8) {
        const __m128i t = _mm_xor_si128(_mm_xor_si128(w[q - 4], _mm_alignr_epi8(w[q - 3], w[q - 4], 8)),
                                        _mm_xor_si128(w[q - 2], _mm_srli_si128(w[q - 1], 4)));
        x = _mm_xor_si128(rotl32x4(t, 1), rotl32x4(_mm_slli_si128(t, 12), 2));
    } else {
        x = rotl32x4(_mm_xor_si128(_mm_xor_si128(w[q - 8], w[q - 7]),
                                   _mm_xor_si128(w[q - 4], _mm_alignr_epi8(w[q - 1], w[q - 2], 8))),
                     2);
    }
    w[q] = x;
    _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * q),
                    _mm_add_epi32(x, _mm_set1_epi32(static_cast<int>(round_constant(4 * q)))));
}

// Step t with the five working variables in v; their roles rotate by one
// each step, so v is indexed instead of moved.
template <int t>
VESK_AVX2 VESK_ALWAYS_INLINE void step_wk(std::uint32_t* v, const std::uint32_t* wk) noexcept {
    std::uint32_t &a = v[(80 - t) % 5], &b = v[(81 - t) % 5], &c = v[(82 - t) % 5], &d = v[(83 - t) % 5],
                  &e = v[(84 - t) % 5];
    std::uint32_t f;
    if constexpr (t < 20) f = d ^ (b & (c ^ d));
    else if constexpr (t >= 40 && t < 60) f = (b & c) | (d & (b | c));
    else f = b ^ c ^ d;
    e += std::rotl(a, 5) + f + wk[t];
    b = std::rotl(b, 30);
}

// Steps 4g .. 4g+3, after the schedule of quad g+4 (used four steps later).
template <int g>
VESK_AVX2 VESK_ALWAYS_INLINE void group_wk(std::uint32_t* v, __m128i* w, std::uint32_t* wk) noexcept {
    if constexpr (g + 4 < 20) schedule_quad<g + 4>(w, wk);
    step_wk<4 * g>(v, wk);
    step_wk<4 * g + 1>(v, wk);
    step_wk<4 * g + 2>(v, wk);
    step_wk<4 * g + 3>(v, wk);
}

template <int... G>
VESK_AVX2 VESK_ALWAYS_INLINE void groups_wk(std::uint32_t* v, __m128i* w, std::uint32_t* wk,
                                            std::integer_sequence<int, G...>) noexcept {
    (group_wk<G>(v, w, wk), ...);
}

VESK_AVX2 void compress_avx2(std::uint32_t st[5], const std::uint8_t* p, std::size_t n) noexcept {
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    alignas(16) std::uint32_t wk[80];
    __m128i w[20];
    std::uint32_t v[5];
    while (n--) {
        for (int q = 0; q < 4; ++q) {
            w[q] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q)), bswap);
            _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * q), _mm_add_epi32(w[q], _mm_set1_epi32(kK0)));
        }
        std::memcpy(v, st, sizeof v);
        groups_wk(v, w, wk, std::make_integer_sequence<int, 20>{});
        for (int i = 0; i < 5; ++i) st[i] += v[i];
        p += 64;
    }
    secure_wipe(wk, sizeof wk);
    secure_wipe(v, sizeof v);
    for (auto& r : w) r = _mm_setzero_si128();
}

#undef VESK_ALWAYS_INLINE
#undef VESK_AVX2

const std::uint32_t kInit[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

enum : std::uint8_t { kPathPortable, kPathAvx2, kPathShaNi };

std::uint8_t sha1_path() noexcept {
    const CpuFeatures f = cpu_features();
    if (f.sha_ni && f.sse41 && f.ssse3) return kPathShaNi;
    return f.avx2 && f.bmi2 ? kPathAvx2 : kPathPortable;
}

void sha1_run(std::uint8_t path, std::uint32_t* st, const std::uint8_t* p, std::size_t n) noexcept {
    switch (path) {
    case kPathShaNi: compress_shani(st, p, n); break;
    case kPathAvx2: compress_avx2(st, p, n); break;
    default: compress_portable(st, p, n); break;
    }
}

} // namespace

namespace detail {

void sha1_compress_portable(std::uint32_t* st, const std::uint8_t* p, std::size_t n) noexcept {
    compress_portable(st, p, n);
}
void sha1_compress_avx2(std::uint32_t* st, const std::uint8_t* p, std::size_t n) noexcept { compress_avx2(st, p, n); }
void sha1_compress_shani(std::uint32_t* st, const std::uint8_t* p, std::size_t n) noexcept {
    compress_shani(st, p, n);
}

} // namespace detail

void sha1_compress_blocks(std::uint32_t state[5], const std::uint8_t* blocks, std::size_t n) noexcept {
    sha1_run(sha1_path(), state, blocks, n);
}

void sha1_compress(std::uint32_t state[5], const std::uint8_t block[64]) noexcept {
    sha1_compress_blocks(state, block, 1);
}

void sha1_short_words(const std::uint32_t* words, std::size_t n, std::uint32_t out[5]) noexcept {
    std::uint32_t blk[16] = {};
    std::memcpy(blk, words, n * 4);
    blk[n] = 0x80000000u;
    blk[15] = static_cast<std::uint32_t>(n * 32);
    const std::uint8_t path = sha1_path();
    if (path == kPathShaNi) {
        short_words_shani(blk, kInit, out);
    } else {
        std::uint8_t bytes[64];
        for (int i = 0; i < 16; ++i) store_be32(bytes + 4 * i, blk[i]);
        std::uint32_t st[5];
        std::memcpy(st, kInit, sizeof st);
        sha1_run(path, st, bytes, 1);
        std::memcpy(out, st, sizeof st);
        secure_wipe(bytes, sizeof bytes);
        secure_wipe(st, sizeof st);
    }
    secure_wipe(blk, sizeof blk);
}

void sha1_chain_output(std::uint32_t state[5], std::uint8_t* out, std::size_t n) noexcept {
    if (sha1_path() == kPathShaNi) {
        chain_shani(state, out, n);
        return;
    }
    // msg = S || block, so that both hashes of a step run on it: block =
    // SHA1(msg[0..5)), then S = SHA1(msg[0..10)).
    std::uint32_t msg[10];
    std::memcpy(msg, state, 20);
    while (n) {
        sha1_short_words(msg, 5, msg + 5);
        const std::size_t take = n < 20 ? n : 20;
        for (std::size_t i = 0; i < take; ++i) out[i] = static_cast<std::uint8_t>(msg[5 + i / 4] >> (24 - 8 * (i % 4)));
        out += take;
        n -= take;
        sha1_short_words(msg, 10, msg);
    }
    std::memcpy(state, msg, 20);
    secure_wipe(msg, sizeof msg);
}

void Sha1::compress(const std::uint8_t* p, std::size_t nblocks) noexcept {
    sha1_run(path_, h_, p, nblocks);
}

void Sha1::init() noexcept {
    std::memcpy(h_, kInit, sizeof h_);
    bits_ = 0;
    count_ = 0;
    path_ = sha1_path();
}

void Sha1::update(const void* data, std::size_t n) noexcept {
    if (n == 0) return;
    bits_ += static_cast<std::uint64_t>(n) << 3;
    count_ = static_cast<std::uint32_t>(
        detail::absorb<block_size>(block_, count_, static_cast<const std::uint8_t*>(data), n,
                                   [this](const std::uint8_t* p, std::size_t k) { compress(p, k); }));
}

void Sha1::final(std::uint8_t out[digest_size]) noexcept {
    std::uint32_t c = count_;
    block_[c++] = 0x80;
    if (c > 56) {
        std::memset(block_ + c, 0, block_size - c);
        compress(block_, 1);
        c = 0;
    }
    std::memset(block_ + c, 0, 56 - c);
    store_be32(block_ + 56, static_cast<std::uint32_t>(bits_ >> 32));
    store_be32(block_ + 60, static_cast<std::uint32_t>(bits_));
    compress(block_, 1);
    for (int i = 0; i < 5; ++i) store_be32(out + 4 * i, h_[i]);
    count_ = 0;
}

void Sha1::get_state(std::uint8_t out[state_size]) const noexcept {
    for (int i = 0; i < 5; ++i) store_le32(out + 4 * i, h_[i]);
    store_le32(out + 20, static_cast<std::uint32_t>(bits_));
    store_le32(out + 24, static_cast<std::uint32_t>(bits_ >> 32));
    std::uint8_t tmp[block_size] = {};
    std::memcpy(tmp, block_, count_);
    for (int i = 0; i < 16; ++i) store_le32(out + 28 + 4 * i, load_be32(tmp + 4 * i));
    store_le32(out + 92, count_);
    secure_wipe(tmp, sizeof tmp);
}

std::uint32_t Sha1::set_state(const std::uint8_t* in, std::size_t n) noexcept {
    if (!in || n != state_size) return kHashErrBadState;
    std::uint32_t count = load_le32(in + 92);
    if (count >= block_size) return kHashErrBadState;
    for (int i = 0; i < 5; ++i) h_[i] = load_le32(in + 4 * i);
    bits_ = load_le32(in + 20) | (static_cast<std::uint64_t>(load_le32(in + 24)) << 32);
    for (int i = 0; i < 16; ++i) store_be32(block_ + 4 * i, load_le32(in + 28 + 4 * i));
    count_ = count;
    path_ = sha1_path();
    return kHashOk;
}

void Sha1::wipe() noexcept { secure_wipe(this, sizeof *this); }

} // namespace vesk::crypto
