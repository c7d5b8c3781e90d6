// DES written from FIPS 46-3. A block is a 64-bit integer read big-endian, so
// bit 1 of the standard is the integer's bit 63. Every permutation walks a
// fixed table (the positions are public; only the moved bits are secret).
#include "algorithms/crypto/des.h"

#include <immintrin.h>

#include <cstring>

#include "algorithms/crypto/cipher_codes.h"
#include "algorithms/crypto/cpu.h"
#include "algorithms/crypto/hash_util.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::crypto {
namespace {

using u64 = std::uint64_t;
using u32 = std::uint32_t;

constexpr std::uint8_t kIp[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

struct Table64 {
    std::uint8_t v[64];
};
constexpr Table64 invert(const std::uint8_t* t) {
    Table64 r{};
    for (int i = 0; i < 64; ++i) r.v[t[i] - 1] = std::uint8_t(i + 1);
    return r;
}
constexpr Table64 kFp = invert(kIp);

constexpr std::uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                 2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr std::uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                   10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                   63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                   14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr std::uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                                   23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                                   41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                                   44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr std::uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr std::uint8_t kS[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

// Output position (1 = most significant) of each input bit under P.
struct PInverse {
    std::uint8_t pos[33];
};
constexpr PInverse make_pinv() {
    PInverse r{};
    for (int q = 0; q < 32; ++q) r.pos[kP[q]] = std::uint8_t(q + 1);
    return r;
}
constexpr PInverse kPInv = make_pinv();

// S-box j and P merged into bit planes: bit v of plane[j][m] is output bit m
// (0 = most significant) of S-box j for the 6-bit input v, and shift[j][m]
// is where P puts that bit in the 32-bit result. Reading a plane bit is a
// shift by the (secret) input, never a memory index.
struct SPlanes {
    u64 plane[8][4];
    std::uint8_t shift[8][4];
};
constexpr SPlanes make_planes() {
    SPlanes r{};
    for (int j = 0; j < 8; ++j) {
        for (unsigned v = 0; v < 64; ++v) {
            unsigned row = ((v >> 4) & 2) | (v & 1), col = (v >> 1) & 0xF;
            unsigned out = kS[j][row][col];
            for (int m = 0; m < 4; ++m)
                if ((out >> (3 - m)) & 1) r.plane[j][m] |= u64(1) << v;
        }
        for (int m = 0; m < 4; ++m) r.shift[j][m] = std::uint8_t(32 - kPInv.pos[4 * j + m + 1]);
    }
    return r;
}
constexpr SPlanes kPlanes = make_planes();

// Output bit j (1 = most significant of n_out) takes input bit t[j-1] (1 = most
// significant of n_in).
inline u64 permute(u64 in, const std::uint8_t* t, int n_out, int n_in) noexcept {
    u64 out = 0;
    for (int j = 0; j < n_out; ++j) out |= ((in >> (n_in - t[j])) & 1) << (n_out - 1 - j);
    return out;
}

// IP and FP as five delta swaps of bit groups between the halves (the same
// result as permute() with kIp and kFp, in a tenth of the work). Each swap
// undoes itself, so FP is the same swaps in reverse order.
inline u64 initial_perm(u64 x) noexcept {
    u32 l = u32(x >> 32), r = u32(x), w;
    w = ((l >> 4) ^ r) & 0x0F0F0F0F, r ^= w, l ^= w << 4;
    w = ((l >> 16) ^ r) & 0x0000FFFF, r ^= w, l ^= w << 16;
    w = ((r >> 2) ^ l) & 0x33333333, l ^= w, r ^= w << 2;
    w = ((r >> 8) ^ l) & 0x00FF00FF, l ^= w, r ^= w << 8;
    w = ((l >> 1) ^ r) & 0x55555555, r ^= w, l ^= w << 1;
    return (u64(l) << 32) | r;
}

inline u64 final_perm(u64 x) noexcept {
    u32 l = u32(x >> 32), r = u32(x), w;
    w = ((l >> 1) ^ r) & 0x55555555, r ^= w, l ^= w << 1;
    w = ((r >> 8) ^ l) & 0x00FF00FF, l ^= w, r ^= w << 8;
    w = ((r >> 2) ^ l) & 0x33333333, l ^= w, r ^= w << 2;
    w = ((l >> 16) ^ r) & 0x0000FFFF, r ^= w, l ^= w << 16;
    w = ((l >> 4) ^ r) & 0x0F0F0F0F, r ^= w, l ^= w << 4;
    return (u64(l) << 32) | r;
}

inline u32 rotl32(u32 x, int n) noexcept { return (x << n) | (x >> ((32 - n) & 31)); }

// f(R, K) = P(S(E(R) ^ K)).
inline u32 feistel(u32 r, const std::uint8_t k[8]) noexcept {
    u32 out = 0;
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        // E: group j is the standard's bits 4j .. 4j+5 of R, cyclically.
        u32 six = ((rotl32(r, (4 * j + 31) & 31) >> 26) & 0x3F) ^ k[j];
#pragma GCC unroll 4
        for (int m = 0; m < 4; ++m) out |= u32((kPlanes.plane[j][m] >> six) & 1) << kPlanes.shift[j][m];
    }
    return out;
}

void make_schedule(const std::uint8_t key[8], std::uint8_t sub[16][8]) noexcept {
    u64 cd = permute(detail::load_be64(key), kPc1, 56, 64);
    u32 c = u32(cd >> 28) & 0x0FFFFFFF, d = u32(cd) & 0x0FFFFFFF;
    for (int i = 0; i < 16; ++i) {
        for (int s = 0; s < kShifts[i]; ++s) {
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        u64 k = permute((u64(c) << 28) | d, kPc2, 48, 56);
        for (int j = 0; j < 8; ++j) sub[i][j] = std::uint8_t((k >> (42 - 6 * j)) & 0x3F);
    }
    secure_wipe(&cd, sizeof cd);
    secure_wipe(&c, sizeof c);
    secure_wipe(&d, sizeof d);
}

// 16 rounds on an already permuted block; the halves come out swapped as the
// standard's preoutput R16 L16.
inline u64 rounds(u64 x, const std::uint8_t sub[16][8], bool decrypt) noexcept {
    u32 l = u32(x >> 32), r = u32(x);
    for (int i = 0; i < 16; ++i) {
        u32 t = l ^ feistel(r, sub[decrypt ? 15 - i : i]);
        l = r;
        r = t;
    }
    return (u64(r) << 32) | l;
}

inline u64 des_block(u64 x, const std::uint8_t sub[16][8], bool decrypt) noexcept {
    return final_perm(rounds(initial_perm(x), sub, decrypt));
}

// EDE: IP and FP between the three passes cancel, so they are left out.
inline u64 des3_block(u64 x, const std::uint8_t sub[3][16][8], bool decrypt) noexcept {
    x = initial_perm(x);
    if (!decrypt) {
        x = rounds(x, sub[0], false);
        x = rounds(x, sub[1], true);
        x = rounds(x, sub[2], false);
    } else {
        x = rounds(x, sub[2], true);
        x = rounds(x, sub[1], false);
        x = rounds(x, sub[0], true);
    }
    return final_perm(x);
}

template <class F>
void ecb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, F f) noexcept {
    for (std::size_t b = 0; b < blocks; ++b) detail::store_be64(out + 8 * b, f(detail::load_be64(in + 8 * b)));
}

template <class F>
void cbc_enc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv, F f) noexcept {
    u64 c = detail::load_be64(iv);
    for (std::size_t b = 0; b < blocks; ++b) {
        c = f(c ^ detail::load_be64(in + 8 * b));
        detail::store_be64(out + 8 * b, c);
    }
    detail::store_be64(iv, c);
}

template <class F>
void cbc_dec(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv, F f) noexcept {
    u64 prev = detail::load_be64(iv);
    for (std::size_t b = 0; b < blocks; ++b) {
        u64 c = detail::load_be64(in + 8 * b);
        detail::store_be64(out + 8 * b, f(c) ^ prev);
        prev = c;
    }
    detail::store_be64(iv, prev);
}

// --- the vector path (AVX-512 VBMI and BITALG) -------------------------------
//
// One round: R is broadcast to every 32-bit lane, so each 64-bit lane holds
// R twice and a multishift picks the eight cyclic 6-bit groups of E as bytes.
// The key bytes carry a table-half bit, so that two two-table byte permutes
// read all eight S-boxes (two S-boxes share a table, one in each nibble);
// a bit gather then applies P. IP and FP are bit gathers of the whole block.
// The tables and controls live in registers: nothing secret indexes memory.

struct VecTables {
    std::uint8_t sbox[4][64];   // pairs of S-boxes: S(2k) in the low nibble, S(2k+1) in the high one
    std::uint8_t e[8];          // E: where group j starts in R (cyclically)
    std::uint8_t p[64];         // P: source bit of result bit q (q < 32)
    std::uint8_t ip[64];        // IP and FP: source bit of result bit q
    std::uint8_t fp[64];
    std::uint8_t ep[64];        // E after P: bit k of byte j is bit k of E's group j of P's result
};

// Bytes 2, 3, 6 and 7 read the second table of their permute.
constexpr std::uint8_t kHalf[8] = {0, 0, 0x40, 0x40, 0, 0, 0x40, 0x40};

constexpr VecTables make_vec_tables() {
    VecTables t{};
    for (int j = 0; j < 8; ++j)
        for (unsigned v = 0; v < 64; ++v) {
            unsigned row = ((v >> 4) & 2) | (v & 1), col = (v >> 1) & 0xF;
            t.sbox[j / 2][v] = std::uint8_t(t.sbox[j / 2][v] | (kS[j][row][col] << (4 * (j & 1))));
        }
    for (int j = 0; j < 8; ++j) t.e[j] = std::uint8_t((27 - 4 * j + 32) % 32);
    for (int j = 0; j < 8; ++j)
        for (int m = 0; m < 4; ++m) t.p[kPlanes.shift[j][m]] = std::uint8_t(8 * j + 4 * (j & 1) + (3 - m));
    for (int q = 0; q < 64; ++q) {
        t.ip[q] = std::uint8_t(64 - kIp[63 - q]);
        t.fp[q] = std::uint8_t(64 - kFp.v[63 - q]);
    }
    for (int j = 0; j < 8; ++j)
        for (int k = 0; k < 6; ++k) t.ep[8 * j + k] = t.p[(t.e[j] + k) % 32];
    return t;
}
constexpr VecTables kVec = make_vec_tables();

// The round keys as the vector path XORs them in: byte j is group j with its
// table-half bit.
void make_lanes(const std::uint8_t sub[16][8], std::uint64_t lanes[16]) noexcept {
    for (int i = 0; i < 16; ++i) {
        u64 w = 0;
        for (int j = 0; j < 8; ++j) w |= u64(sub[i][j] | kHalf[j]) << (8 * j);
        lanes[i] = w;
    }
}

#define VESK_DES_VEC __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512bitalg")))

struct VecRegs {
    __m512i t01, t23, t45, t67, e, low6, p, ip, fp, ep;
};

// E of a half block as the vector path's index bytes (group j in byte j).
inline u64 expand(u32 r) noexcept {
    const u64 rr = (u64(r) << 32) | r;
    u64 out = 0;
    for (int j = 0; j < 8; ++j) out |= ((rr >> kVec.e[j]) & 0x3F) << (8 * j);
    return out;
}

VESK_DES_VEC inline VecRegs load_vec_regs() noexcept {
    VecRegs r;
    r.t01 = _mm512_loadu_si512(kVec.sbox[0]);
    r.t23 = _mm512_loadu_si512(kVec.sbox[1]);
    r.t45 = _mm512_loadu_si512(kVec.sbox[2]);
    r.t67 = _mm512_loadu_si512(kVec.sbox[3]);
    u64 e = 0;
    for (int j = 0; j < 8; ++j) e |= u64(kVec.e[j]) << (8 * j);
    r.e = _mm512_set1_epi64(static_cast<long long>(e));
    r.low6 = _mm512_set1_epi8(0x3F);
    r.p = _mm512_loadu_si512(kVec.p);
    r.ip = _mm512_loadu_si512(kVec.ip);
    r.fp = _mm512_loadu_si512(kVec.fp);
    r.ep = _mm512_loadu_si512(kVec.ep);
    return r;
}

VESK_DES_VEC inline u64 gather64(u64 x, __m512i control) noexcept {
    return _cvtmask64_u64(_mm512_bitshuffle_epi64_mask(_mm512_set1_epi64(static_cast<long long>(x)), control));
}

VESK_DES_VEC inline u32 feistel_vec(u32 r, u64 lane, const VecRegs& c) noexcept {
    // The zero-masking form with every lane on: the plain intrinsic's
    // header leaves its pass-through operand undefined, which GCC warns of.
    const __m512i groups =
        _mm512_maskz_multishift_epi64_epi8(~__mmask64{0}, c.e, _mm512_set1_epi32(static_cast<int>(r)));
    // (groups & 0x3F) ^ key
    const __m512i index =
        _mm512_ternarylogic_epi64(groups, c.low6, _mm512_set1_epi64(static_cast<long long>(lane)), 0x6A);
    const __m512i a = _mm512_permutex2var_epi8(c.t01, index, c.t23);
    const __m512i b = _mm512_permutex2var_epi8(c.t45, index, c.t67);
    const __m512i s = _mm512_mask_blend_epi8(0xF0F0F0F0F0F0F0F0ull, a, b);
    return static_cast<u32>(_cvtmask64_u64(_mm512_bitshuffle_epi64_mask(s, c.p)));
}

// The S-box outputs for index bytes already holding the key and table bits.
VESK_DES_VEC inline __m512i sboxes_vec(u64 index, const VecRegs& c) noexcept {
    const __m512i i = _mm512_set1_epi64(static_cast<long long>(index));
    const __m512i a = _mm512_permutex2var_epi8(c.t01, i, c.t23);
    const __m512i b = _mm512_permutex2var_epi8(c.t45, i, c.t67);
    return _mm512_mask_blend_epi8(0xF0F0F0F0F0F0F0F0ull, a, b);
}

// One block through the 16 rounds of one key, for CBC encryption where each
// block waits for the one before. E is linear, so the next round's index is
// E(L) ^ E(P(S)) ^ key: the halves are also carried expanded, and E after P
// is one bit gather straight from the S-box outputs. The chain from one
// round to the next is then the permutes, one gather and one XOR.
VESK_DES_VEC inline u64 rounds_chain(u64 x, const u64 lanes[16], bool decrypt, const VecRegs& c) noexcept {
    u32 l = u32(x >> 32), r = u32(x);
    u64 el = expand(l), er = expand(r);
    u64 index = er ^ lanes[decrypt ? 15 : 0];
    for (int i = 0; i < 16; ++i) {
        const __m512i s = sboxes_vec(index, c);
        const u64 m = _cvtmask64_u64(_mm512_mask_bitshuffle_epi64_mask(0x3F3F3F3F3F3F3F3Full, s, c.ep));
        const u32 f = static_cast<u32>(_cvtmask64_u64(_mm512_bitshuffle_epi64_mask(s, c.p)));
        if (i < 15) index = (el ^ lanes[decrypt ? 14 - i : i + 1]) ^ m;
        const u32 t = l ^ f;
        l = r;
        r = t;
        const u64 et = el ^ m;
        el = er;
        er = et;
    }
    return (u64(r) << 32) | l;
}

// N blocks side by side through the 16 rounds of one key (their chains are
// independent, so the processor overlaps them).
template <int N>
VESK_DES_VEC inline void rounds_vec(u64* x, const u64 lanes[16], bool decrypt, const VecRegs& c) noexcept {
    if constexpr (N == 1) {
        x[0] = rounds_chain(x[0], lanes, decrypt, c);
        return;
    }
    u32 l[N], r[N];
    for (int b = 0; b < N; ++b) {
        l[b] = u32(x[b] >> 32);
        r[b] = u32(x[b]);
    }
    for (int i = 0; i < 16; ++i) {
        const u64 k = lanes[decrypt ? 15 - i : i];
#pragma GCC unroll 8
        for (int b = 0; b < N; ++b) {
            const u32 t = l[b] ^ feistel_vec(r[b], k, c);
            l[b] = r[b];
            r[b] = t;
        }
    }
    for (int b = 0; b < N; ++b) x[b] = (u64(r[b]) << 32) | l[b];
}

// Passes of single DES (one key) or EDE (three), N blocks at once.
template <int N>
VESK_DES_VEC inline void block_vec(u64* x, const u64 (*lanes)[16], int keys, bool decrypt, const VecRegs& c) noexcept {
    for (int b = 0; b < N; ++b) x[b] = gather64(x[b], c.ip);
    if (keys == 1) {
        rounds_vec<N>(x, lanes[0], decrypt, c);
    } else if (!decrypt) {
        rounds_vec<N>(x, lanes[0], false, c);
        rounds_vec<N>(x, lanes[1], true, c);
        rounds_vec<N>(x, lanes[2], false, c);
    } else {
        rounds_vec<N>(x, lanes[2], true, c);
        rounds_vec<N>(x, lanes[1], false, c);
        rounds_vec<N>(x, lanes[0], true, c);
    }
    for (int b = 0; b < N; ++b) x[b] = gather64(x[b], c.fp);
}

constexpr int kWide = 8;

// ECB either way and CBC decryption: eight blocks at a time, then one by one.
VESK_DES_VEC void parallel_vec(const u64 (*lanes)[16], int keys, bool decrypt, const std::uint8_t* in,
                               std::uint8_t* out, std::size_t blocks, std::uint8_t* iv) noexcept {
    const VecRegs c = load_vec_regs();
    u64 prev = iv ? detail::load_be64(iv) : 0;
    std::size_t b = 0;
    auto finish = [&](const u64* x, const u64* ct, int n) {
        for (int k = 0; k < n; ++k) {
            u64 y = x[k];
            if (iv) {
                y ^= prev;
                prev = ct[k];
            }
            detail::store_be64(out + 8 * (b + k), y);
        }
    };
    for (; b + kWide <= blocks; b += kWide) {
        u64 x[kWide], ct[kWide];
        for (int k = 0; k < kWide; ++k) ct[k] = x[k] = detail::load_be64(in + 8 * (b + k));
        block_vec<kWide>(x, lanes, keys, decrypt, c);
        finish(x, ct, kWide);
    }
    for (; b < blocks; ++b) {
        u64 x[1], ct[1];
        ct[0] = x[0] = detail::load_be64(in + 8 * b);
        block_vec<1>(x, lanes, keys, decrypt, c);
        finish(x, ct, 1);
    }
    if (iv) detail::store_be64(iv, prev);
}

VESK_DES_VEC void cbc_encrypt_vec(const u64 (*lanes)[16], int keys, const std::uint8_t* in, std::uint8_t* out,
                                  std::size_t blocks, std::uint8_t* iv) noexcept {
    const VecRegs c = load_vec_regs();
    u64 x[1] = {detail::load_be64(iv)};
    for (std::size_t b = 0; b < blocks; ++b) {
        x[0] ^= detail::load_be64(in + 8 * b);
        block_vec<1>(x, lanes, keys, false, c);
        detail::store_be64(out + 8 * b, x[0]);
    }
    detail::store_be64(iv, x[0]);
}

// --- the bitsliced path (AVX2) ------------------------------------------------
//
// 256 blocks at once: after a bit transpose, vector c holds bit c+1 of every
// block, one block per bit. IP, E, P and FP are then only a choice of vector,
// the round keys are all-zero or all-one words, and each S-box output bit is a
// tree of multiplexers over its six input vectors with the S-box's truth
// table as constants: logic only, so nothing secret indexes memory or
// branches. CBC encryption cannot use it (each block waits for the one
// before); ECB and CBC decryption can.

#define VESK_DES_AVX2 __attribute__((target("avx2")))

constexpr std::size_t kSliceBlocks = 256;
// Below this many blocks a half-empty batch costs more than the scalar path.
constexpr std::size_t kSliceMin = 16;

// Round keys as masks: km[pass][round][bit], in the order the pass uses them.
struct SliceKeys {
    u64 km[3][16][48];
};

void make_slice_keys(const std::uint8_t (*sub)[16][8], int keys, bool decrypt, SliceKeys& k) noexcept {
    // The passes of EDE (or the one of single DES): which key, and which way.
    const int order_enc[3] = {0, 1, 2}, order_dec[3] = {2, 1, 0};
    for (int p = 0; p < keys; ++p) {
        const int key = keys == 1 ? 0 : (decrypt ? order_dec[p] : order_enc[p]);
        const bool backwards = (p % 2 == 1) != decrypt;
        for (int i = 0; i < 16; ++i) {
            const std::uint8_t* g = sub[key][backwards ? 15 - i : i];
            for (int e = 0; e < 48; ++e) k.km[p][i][e] = u64(0) - ((g[e / 6] >> (5 - e % 6)) & 1);
        }
    }
}

using V = __m256i;

VESK_DES_AVX2 inline V vxor(V a, V b) noexcept { return _mm256_xor_si256(a, b); }
VESK_DES_AVX2 inline V vand(V a, V b) noexcept { return _mm256_and_si256(a, b); }

// One output bit of an S-box: the truth table TT over the NV input bits not yet
// chosen, the most significant first. The leaves are the 16 functions of the
// last two inputs. A multiplexer is a ^ ((a ^ b) & s); where both halves agree
// the input is not looked at.
template <u64 TT, int NV>
VESK_DES_AVX2 inline V mux_tree(const V* x, const V* leaf) noexcept {
    if constexpr (NV == 2) {
        return leaf[TT];
    } else {
        constexpr int half = 1 << (NV - 1);
        constexpr u64 mask = (u64(1) << half) - 1;
        constexpr u64 lo = TT & mask, hi = (TT >> half) & mask;
        if constexpr (lo == hi) {
            return mux_tree<lo, NV - 1>(x, leaf);
        } else if constexpr (NV == 3) {
            return vxor(leaf[lo], vand(leaf[lo ^ hi], x[6 - NV]));
        } else {
            const V a = mux_tree<lo, NV - 1>(x, leaf), b = mux_tree<hi, NV - 1>(x, leaf);
            return vxor(a, vand(vxor(a, b), x[6 - NV]));
        }
    }
}

// S-box J of one round: reads R through E and the key, XORs its four output
// bits into L where P puts them.
template <int J>
VESK_DES_AVX2 inline void slice_sbox(const V* r, const u64* k, V* l) noexcept {
    V x[6];
    for (int t = 0; t < 6; ++t)
        x[t] = vxor(r[(4 * J + t + 31) % 32], _mm256_set1_epi64x(static_cast<long long>(k[6 * J + t])));
    const V a0 = x[5], a1 = x[4], ones = _mm256_set1_epi64x(-1);
    V leaf[16];
    leaf[0x0] = _mm256_setzero_si256();
    leaf[0xF] = ones;
    leaf[0xA] = a0;
    leaf[0xC] = a1;
    leaf[0x5] = vxor(a0, ones);
    leaf[0x3] = vxor(a1, ones);
    leaf[0x6] = vxor(a0, a1);
    leaf[0x9] = vxor(leaf[0x6], ones);
    leaf[0x8] = vand(a0, a1);
    leaf[0x7] = vxor(leaf[0x8], ones);
    leaf[0xE] = _mm256_or_si256(a0, a1);
    leaf[0x1] = vxor(leaf[0xE], ones);
    leaf[0x2] = _mm256_andnot_si256(a1, a0);
    leaf[0x4] = _mm256_andnot_si256(a0, a1);
    leaf[0xB] = vxor(leaf[0x4], ones);
    leaf[0xD] = vxor(leaf[0x2], ones);
    constexpr int p0 = kPInv.pos[4 * J + 1] - 1, p1 = kPInv.pos[4 * J + 2] - 1, p2 = kPInv.pos[4 * J + 3] - 1,
                  p3 = kPInv.pos[4 * J + 4] - 1;
    l[p0] = vxor(l[p0], mux_tree<kPlanes.plane[J][0], 6>(x, leaf));
    l[p1] = vxor(l[p1], mux_tree<kPlanes.plane[J][1], 6>(x, leaf));
    l[p2] = vxor(l[p2], mux_tree<kPlanes.plane[J][2], 6>(x, leaf));
    l[p3] = vxor(l[p3], mux_tree<kPlanes.plane[J][3], 6>(x, leaf));
}

VESK_DES_AVX2 inline void slice_feistel(const V* r, const u64* k, V* l) noexcept {
    slice_sbox<0>(r, k, l);
    slice_sbox<1>(r, k, l);
    slice_sbox<2>(r, k, l);
    slice_sbox<3>(r, k, l);
    slice_sbox<4>(r, k, l);
    slice_sbox<5>(r, k, l);
    slice_sbox<6>(r, k, l);
    slice_sbox<7>(r, k, l);
}

// 64 rows of four 64-bit lanes, transposed lane by lane: afterwards bit 63-i
// of row c is what bit 63-c of row i was (an involution).
template <int J>
VESK_DES_AVX2 inline void transpose_stage(V* a, u64 m) noexcept {
    const V mask = _mm256_set1_epi64x(static_cast<long long>(m));
    for (int k = 0; k < 64; k = ((k | J) + 1) & ~J) {
        const V t = vand(vxor(a[k], _mm256_srli_epi64(a[k | J], J)), mask);
        a[k] = vxor(a[k], t);
        a[k | J] = vxor(a[k | J], _mm256_slli_epi64(t, J));
    }
}

VESK_DES_AVX2 inline void transpose64(V* a) noexcept {
    transpose_stage<32>(a, 0x00000000FFFFFFFFull);
    transpose_stage<16>(a, 0x0000FFFF0000FFFFull);
    transpose_stage<8>(a, 0x00FF00FF00FF00FFull);
    transpose_stage<4>(a, 0x0F0F0F0F0F0F0F0Full);
    transpose_stage<2>(a, 0x3333333333333333ull);
    transpose_stage<1>(a, 0x5555555555555555ull);
}

// One batch of 256 blocks in place: rows of four big-endian blocks in, the
// same out.
VESK_DES_AVX2 void slice_batch(std::uint8_t* data, const SliceKeys& k, int keys, V* work) noexcept {
    const V swap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15,
                                    14, 13, 12, 11, 10, 9, 8);
    V* planes = work;        // 64
    V* half = work + 64;     // two halves of 32
    for (int i = 0; i < 64; ++i)
        planes[i] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const V*>(data + 32 * i)), swap);
    transpose64(planes);
    V* x = half;
    V* y = half + 32;
    for (int i = 0; i < 32; ++i) {
        x[i] = planes[kIp[i] - 1];
        y[i] = planes[kIp[32 + i] - 1];
    }
    for (int p = 0; p < keys; ++p) {
        for (int i = 0; i < 16; i += 2) {
            slice_feistel(y, k.km[p][i], x);
            slice_feistel(x, k.km[p][i + 1], y);
        }
        std::swap(x, y);
    }
    // The preoutput is R16 L16: after the last swap, x is R16.
    for (int i = 0; i < 64; ++i) {
        const int s = kFp.v[i] - 1;
        planes[i] = s < 32 ? x[s] : y[s - 32];
    }
    transpose64(planes);
    for (int i = 0; i < 64; ++i)
        _mm256_storeu_si256(reinterpret_cast<V*>(data + 32 * i), _mm256_shuffle_epi8(planes[i], swap));
}

// ECB either way, or CBC decryption when iv is set: whole batches of 256, the
// rest in a padded batch (or by `scalar`, for a few blocks).
template <class Scalar>
VESK_DES_AVX2 void slice_blocks(const std::uint8_t (*sub)[16][8], int keys, bool decrypt, const std::uint8_t* in,
                                std::uint8_t* out, std::size_t blocks, std::uint8_t* iv, Scalar scalar) noexcept {
    if (blocks < kSliceMin) return scalar(in, out, blocks);
    SliceKeys k;
    make_slice_keys(sub, keys, decrypt, k);
    alignas(32) std::uint8_t data[8 * kSliceBlocks], ct[8 * kSliceBlocks];
    alignas(32) V work[128];
    std::uint8_t prev[8] = {};
    if (iv) std::memcpy(prev, iv, 8);
    while (blocks >= kSliceMin) {
        const std::size_t n = blocks < kSliceBlocks ? blocks : kSliceBlocks;
        std::memcpy(data, in, 8 * n);
        if (n < kSliceBlocks) std::memset(data + 8 * n, 0, 8 * (kSliceBlocks - n));
        if (iv) std::memcpy(ct, in, 8 * n);
        slice_batch(data, k, keys, work);
        if (iv) {
            for (int i = 0; i < 8; ++i) data[i] ^= prev[i];
            for (std::size_t i = 8; i < 8 * n; ++i) data[i] ^= ct[i - 8];
            std::memcpy(prev, ct + 8 * (n - 1), 8);
        }
        std::memcpy(out, data, 8 * n);
        in += 8 * n;
        out += 8 * n;
        blocks -= n;
    }
    if (iv) std::memcpy(iv, prev, 8);
    if (blocks) scalar(in, out, blocks);
    secure_wipe(&k, sizeof k);
    secure_wipe(data, sizeof data);
    secure_wipe(work, sizeof work);
}

// --- CBC encryption on AVX2 -----------------------------------------------------
//
// Each block waits for the one before, so this path makes one block's rounds
// short instead. The halves are carried expanded (E of the half, group j in
// byte j, as expand() gives), in every 64-bit lane of a register: the round's
// S-box input is then one XOR with the key, and since E is linear, the next
// expanded half is E(L) ^ E(P(S(..))). Each of the 32 S-box output bits is
// read from its truth table (bit-reversed, kEp) by a left shift by its
// S-box's input, which brings the bit to the sign; the sign, spread to a mask,
// keeps that bit's places of E after P (one or two bits of the expanded
// word). Four lanes a register, eight registers a round, and the lanes folded
// together. Shift counts and the masked words are the only secret-dependent
// operands: no memory index and no branch follows the key or the data.
//
// Across the passes of EDE, IP and FP cancel; across the blocks of CBC,
// IP(FP(y) ^ p) = y ^ IP(p), so the chain stays expanded from the first block
// to the last and IP, FP and the compression only see the data on its way in
// and out.

constexpr u64 reverse64(u64 x) {
    u64 r = 0;
    for (int i = 0; i < 64; ++i) r |= ((x >> i) & 1) << (63 - i);
    return r;
}

// Lane q of [h][m] is output bit m of S-box 4h+q.
struct EpTables {
    u64 table[2][4][4];  // its truth table, bit 63-v for input v
    u64 place[2][4][4];  // where E after P puts it in the expanded word
};
constexpr EpTables make_ep_tables() {
    EpTables t{};
    for (int h = 0; h < 2; ++h)
        for (int m = 0; m < 4; ++m)
            for (int q = 0; q < 4; ++q) {
                const int j = 4 * h + q;
                t.table[h][m][q] = reverse64(kPlanes.plane[j][m]);
                const int pos = kPInv.pos[4 * j + m + 1];  // in f, 1 = most significant
                for (int g = 0; g < 8; ++g)
                    for (int b = 0; b < 6; ++b)
                        if ((4 * g + b + 31) % 32 + 1 == pos) t.place[h][m][q] |= u64(1) << (8 * g + 5 - b);
            }
    return t;
}
constexpr EpTables kEp = make_ep_tables();

// The 32-bit half back from its expanded form: group j's middle four bits
// are bits 4j+1 .. 4j+4 of the half.
inline u32 compress(u64 e) noexcept {
    u32 r = 0;
    for (int j = 0; j < 8; ++j) r |= u32((e >> (8 * j + 1)) & 0xF) << (28 - 4 * j);
    return r;
}

struct EpRegs {
    V table[2][4];
    V place[2][4];
    V route[2];  // byte 4h+q of the expanded word to the low byte of lane q, the rest zero
};

VESK_DES_AVX2 inline EpRegs load_ep_regs() noexcept {
    EpRegs c;
    for (int h = 0; h < 2; ++h) {
        for (int m = 0; m < 4; ++m) {
            c.table[h][m] = _mm256_loadu_si256(reinterpret_cast<const V*>(kEp.table[h][m]));
            c.place[h][m] = _mm256_loadu_si256(reinterpret_cast<const V*>(kEp.place[h][m]));
        }
        const char z = char(0x80), a = char(4 * h), b = char(4 * h + 1), d = char(4 * h + 2), e = char(4 * h + 3);
        c.route[h] = _mm256_setr_epi8(a, z, z, z, z, z, z, z, b, z, z, z, z, z, z, z,  //
                                      d, z, z, z, z, z, z, z, e, z, z, z, z, z, z, z);
    }
    return c;
}

// The value as it stands, hidden from the compiler's reassociation.
VESK_DES_AVX2 inline V settled(V x) noexcept {
    asm("" : "+x"(x));
    return x;
}

// One round's f in every lane, E(P(S(x))) ^ a, for the S-box input x
// (expanded word with the key in); a is added from lanes 0 and 2.
VESK_DES_AVX2 inline V ep_round(V x, V a, const EpRegs& c) noexcept {
    const V zero = _mm256_setzero_si256();
    V t[8];
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
        const V count = _mm256_shuffle_epi8(x, c.route[h]);
#pragma GCC unroll 4
        for (int m = 0; m < 4; ++m) {
            const V bit = _mm256_sllv_epi64(c.table[h][m], count);
            t[4 * h + m] = vand(_mm256_cmpgt_epi64(zero, bit), c.place[h][m]);
        }
    }
    // The sums are held in the order written (settled()): left to itself the
    // compiler regroups the XORs so that two of them, not one, follow the
    // slow cross-half permute, and the last lookups wait for a longer tree.
    const V early = settled(vxor(vxor(vxor(t[0], t[1]), vxor(t[2], t[3])), vxor(t[4], t[5])));
    const V f = vxor(early, vxor(t[6], t[7]));
    const V g = vxor(_mm256_permute2x128_si256(f, f, 0x01), settled(vxor(f, a)));
    return vxor(g, _mm256_shuffle_epi32(g, 0x4E));
}

VESK_DES_AVX2 inline V lanes_of(u64 x) noexcept { return _mm256_set1_epi64x(static_cast<long long>(x)); }

// The round keys of the passes in the order they are used, expanded like the
// halves: in every lane, and in lanes 0 and 2 only (for ep_round's a).
struct EpKeys {
    V all[48];
    V even[48];
};

// 16 rounds from (l, r), expanded in every lane, with keys k[0..15]; the
// halves come out swapped, as the next pass or the output takes them.
VESK_DES_AVX2 inline void ep_pass(V& l, V& r, const V* all, const V* even, V lanes02, const EpRegs& c) noexcept {
    V x = vxor(r, all[0]);
#pragma GCC unroll 15
    for (int i = 0; i < 15; ++i) {
        // The next round's input straight from this one: L ^ f ^ key.
        const V next = ep_round(x, vxor(vand(l, lanes02), even[i + 1]), c);
        l = r;
        r = vxor(next, all[i + 1]);
        x = next;
    }
    l = ep_round(x, vand(l, lanes02), c);  // R16, and r is L16
}

// CBC encryption, single DES (one key) or EDE (three, in sub's order).
VESK_DES_AVX2 void cbc_encrypt_ep(const std::uint8_t (*sub)[16][8], int keys, const std::uint8_t* in,
                                  std::uint8_t* out, std::size_t blocks, std::uint8_t* iv) noexcept {
    const EpRegs c = load_ep_regs();
    const V lanes02 = _mm256_setr_epi64x(-1, 0, -1, 0);
    EpKeys k;
    for (int p = 0; p < keys; ++p)
        for (int i = 0; i < 16; ++i) {
            const std::uint8_t* g = sub[p][p % 2 == 1 ? 15 - i : i];
            u64 w = 0;
            for (int j = 0; j < 8; ++j) w |= u64(g[j]) << (8 * j);
            k.all[16 * p + i] = lanes_of(w);
            k.even[16 * p + i] = vand(k.all[16 * p + i], lanes02);
        }
    const u64 first = initial_perm(detail::load_be64(iv));
    V l = lanes_of(expand(u32(first >> 32))), r = lanes_of(expand(u32(first)));
    // The blocks go in groups: their inputs are brought to the expanded form
    // before the group's rounds and the outputs back after them, so that
    // this scalar work does not sit between one block's rounds and the next.
    // A whole group is read before any of it is written (in may be out).
    constexpr std::size_t kGroup = 32;
    u64 side[2 * kGroup];
    for (std::size_t b0 = 0; b0 < blocks; b0 += kGroup) {
        const std::size_t n = blocks - b0 < kGroup ? blocks - b0 : kGroup;
        for (std::size_t i = 0; i < n; ++i) {
            const u64 x = initial_perm(detail::load_be64(in + 8 * (b0 + i)));
            side[2 * i] = expand(u32(x >> 32));
            side[2 * i + 1] = expand(u32(x));
        }
        for (std::size_t i = 0; i < n; ++i) {
            l = vxor(l, lanes_of(side[2 * i]));
            r = vxor(r, lanes_of(side[2 * i + 1]));
            for (int p = 0; p < keys; ++p) ep_pass(l, r, k.all + 16 * p, k.even + 16 * p, lanes02, c);
            side[2 * i] = static_cast<u64>(_mm256_extract_epi64(l, 0));
            side[2 * i + 1] = static_cast<u64>(_mm256_extract_epi64(r, 0));
        }
        for (std::size_t i = 0; i < n; ++i) {
            const u64 y = (u64(compress(side[2 * i])) << 32) | compress(side[2 * i + 1]);
            detail::store_be64(out + 8 * (b0 + i), final_perm(y));
        }
    }
    if (blocks) std::memcpy(iv, out + 8 * (blocks - 1), 8);
    secure_wipe(&k, sizeof k);
    secure_wipe(side, sizeof side);
}

constexpr std::uint8_t kWeak[16][8] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1}, {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E}, {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1}, {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE}, {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1}, {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE}, {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE}, {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1}};

} // namespace

bool des_is_weak_key(const std::uint8_t key[8]) noexcept {
    unsigned hit = 0;
    for (const auto& w : kWeak) {
        unsigned diff = 0;
        for (int i = 0; i < 8; ++i) diff |= unsigned(key[i] ^ w[i]);
        hit |= (diff - 1) >> 31;  // 1 iff diff == 0
    }
    return hit != 0;
}

Des::~Des() { clear(); }

void Des::clear() noexcept {
    secure_wipe(sub_, sizeof sub_);
    secure_wipe(lanes_, sizeof lanes_);
    keyed_ = vector_ = slice_ = false;
}

std::uint32_t Des::set_key(std::span<const std::uint8_t> key) {
    clear();
    if (key.size() != 8 || des_is_weak_key(key.data())) return kCipherErrInvalidKey;
    make_schedule(key.data(), sub_);
    vector_ = cpu_has_avx512_bit_permutes();
    if (vector_) make_lanes(sub_, lanes_);
    slice_ = !vector_ && cpu_has_avx2();
    keyed_ = true;
    return kCipherOk;
}

void Des::encrypt_ecb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const noexcept {
    if (vector_) return parallel_vec(&lanes_, 1, false, in, out, blocks, nullptr);
    auto one = [&](const std::uint8_t* i, std::uint8_t* o, std::size_t n) {
        ecb(i, o, n, [&](u64 x) { return des_block(x, sub_, false); });
    };
    if (slice_) return slice_blocks(&sub_, 1, false, in, out, blocks, nullptr, one);
    one(in, out, blocks);
}
void Des::decrypt_ecb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const noexcept {
    if (vector_) return parallel_vec(&lanes_, 1, true, in, out, blocks, nullptr);
    auto one = [&](const std::uint8_t* i, std::uint8_t* o, std::size_t n) {
        ecb(i, o, n, [&](u64 x) { return des_block(x, sub_, true); });
    };
    if (slice_) return slice_blocks(&sub_, 1, true, in, out, blocks, nullptr, one);
    one(in, out, blocks);
}
void Des::encrypt_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                      std::uint8_t* iv) const noexcept {
    if (vector_) return cbc_encrypt_vec(&lanes_, 1, in, out, blocks, iv);
    if (slice_) return cbc_encrypt_ep(&sub_, 1, in, out, blocks, iv);
    cbc_enc(in, out, blocks, iv, [&](u64 x) { return des_block(x, sub_, false); });
}
void Des::decrypt_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                      std::uint8_t* iv) const noexcept {
    if (vector_) return parallel_vec(&lanes_, 1, true, in, out, blocks, iv);
    auto one = [&](const std::uint8_t* i, std::uint8_t* o, std::size_t n) {
        cbc_dec(i, o, n, iv, [&](u64 x) { return des_block(x, sub_, true); });
    };
    if (slice_) return slice_blocks(&sub_, 1, true, in, out, blocks, iv, one);
    one(in, out, blocks);
}

TripleDes::~TripleDes() { clear(); }

void TripleDes::clear() noexcept {
    secure_wipe(sub_, sizeof sub_);
    secure_wipe(lanes_, sizeof lanes_);
    keyed_ = vector_ = slice_ = false;
}

std::uint32_t TripleDes::set_key(std::span<const std::uint8_t> key) {
    clear();
    if ((key.size() != 16 && key.size() != 24) || des_is_weak_key(key.data())) return kCipherErrInvalidKey;
    make_schedule(key.data(), sub_[0]);
    make_schedule(key.data() + 8, sub_[1]);
    make_schedule(key.size() == 24 ? key.data() + 16 : key.data(), sub_[2]);
    vector_ = cpu_has_avx512_bit_permutes();
    if (vector_)
        for (int k = 0; k < 3; ++k) make_lanes(sub_[k], lanes_[k]);
    slice_ = !vector_ && cpu_has_avx2();
    keyed_ = true;
    return kCipherOk;
}

void TripleDes::encrypt_ecb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const noexcept {
    if (vector_) return parallel_vec(lanes_, 3, false, in, out, blocks, nullptr);
    auto one = [&](const std::uint8_t* i, std::uint8_t* o, std::size_t n) {
        ecb(i, o, n, [&](u64 x) { return des3_block(x, sub_, false); });
    };
    if (slice_) return slice_blocks(sub_, 3, false, in, out, blocks, nullptr, one);
    one(in, out, blocks);
}
void TripleDes::decrypt_ecb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const noexcept {
    if (vector_) return parallel_vec(lanes_, 3, true, in, out, blocks, nullptr);
    auto one = [&](const std::uint8_t* i, std::uint8_t* o, std::size_t n) {
        ecb(i, o, n, [&](u64 x) { return des3_block(x, sub_, true); });
    };
    if (slice_) return slice_blocks(sub_, 3, true, in, out, blocks, nullptr, one);
    one(in, out, blocks);
}
void TripleDes::encrypt_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                            std::uint8_t* iv) const noexcept {
    if (vector_) return cbc_encrypt_vec(lanes_, 3, in, out, blocks, iv);
    if (slice_) return cbc_encrypt_ep(sub_, 3, in, out, blocks, iv);
    cbc_enc(in, out, blocks, iv, [&](u64 x) { return des3_block(x, sub_, false); });
}
void TripleDes::decrypt_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                            std::uint8_t* iv) const noexcept {
    if (vector_) return parallel_vec(lanes_, 3, true, in, out, blocks, iv);
    auto one = [&](const std::uint8_t* i, std::uint8_t* o, std::size_t n) {
        cbc_dec(i, o, n, iv, [&](u64 x) { return des3_block(x, sub_, true); });
    };
    if (slice_) return slice_blocks(sub_, 3, true, in, out, blocks, iv, one);
    one(in, out, blocks);
}

} // namespace vesk::crypto
