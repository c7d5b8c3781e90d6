// Portable constant-time AES: four blocks at a time in bit slices.
//
// Layout: slice b (0..7) holds bit b of every state byte; byte p (0..15, the
// FIPS 197 order, p = 4 * column + row) of block k (0..3) sits at bit 4p + k.
// So a column is one 16-bit lane of each slice and a row is one nibble in each
// lane, which makes ShiftRows a rotation of whole lanes per row and the row
// rotations of MixColumns rotations of nibbles within lanes.
//
// SubBytes is computed, not looked up: the inverse in GF(2^8) through the tower
// field GF((2^4)^2), then the affine map. Every operation is a fixed sequence
// of AND, XOR and shifts, whatever the data.
#include <cstring>

#include "algorithms/crypto/aes_internal.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::crypto::aes_detail {
namespace {

using u64 = std::uint64_t;

// ---- SubBytes through the tower field GF((2^4)^2) ----
// GF(2^4) = GF(2)[x]/(x^4 + x + 1); GF(2^8) is taken as GF(2^4)[y]/(y^2 + y + L)
// with L the first constant that makes the polynomial irreducible. An element
// is a byte, high nibble h and low nibble l for h y + l. The inverse of
// h y + l is (h/d) y + (h + l)/d with d = h^2 L + h l + l^2, so one inversion
// in GF(2^8) costs three multiplications and one inversion in GF(2^4). The
// maps between the AES field and the tower (a root of the AES polynomial in
// the tower, found below) are linear, and are merged with the affine maps of
// the S-box. All the constants are computed here at compile time.

constexpr unsigned gf16_mul(unsigned a, unsigned b) {
    unsigned r = 0;
    for (int i = 0; i < 4; ++i)
        if ((b >> i) & 1) r ^= a << i;
    for (int k = 6; k >= 4; --k)
        if ((r >> k) & 1) r ^= 0x13u << (k - 4);
    return r & 15;
}

constexpr unsigned find_lambda() {
    for (unsigned lam = 1; lam < 16; ++lam) {
        bool irreducible = true;
        for (unsigned t = 0; t < 16; ++t)
            if ((gf16_mul(t, t) ^ t) == lam) irreducible = false;
        if (irreducible) return lam;
    }
    return 0;
}
constexpr unsigned kLambda = find_lambda();

constexpr unsigned tower_mul(unsigned a, unsigned b) {
    unsigned ah = a >> 4, al = a & 15, bh = b >> 4, bl = b & 15;
    unsigned hh = gf16_mul(ah, bh);
    unsigned h = hh ^ gf16_mul(ah, bl) ^ gf16_mul(al, bh);
    unsigned l = gf16_mul(hh, kLambda) ^ gf16_mul(al, bl);
    return (h << 4) | l;
}

// A root of x^8 + x^4 + x^3 + x + 1 in the tower.
constexpr unsigned find_beta() {
    for (unsigned b = 2; b < 256; ++b) {
        unsigned p[9] = {1};
        for (int i = 1; i <= 8; ++i) p[i] = tower_mul(p[i - 1], b);
        if ((p[8] ^ p[4] ^ p[3] ^ p[1] ^ p[0]) == 0) return b;
    }
    return 0;
}
constexpr unsigned kBeta = find_beta();

// AES field -> tower: x^i -> beta^i.
constexpr unsigned to_tower(unsigned a) {
    unsigned r = 0, p = 1;
    for (int i = 0; i < 8; ++i) {
        if ((a >> i) & 1) r ^= p;
        p = tower_mul(p, kBeta);
    }
    return r;
}
constexpr unsigned from_tower(unsigned t) {
    for (unsigned a = 0; a < 256; ++a)
        if (to_tower(a) == t) return a;
    return 0;
}
constexpr unsigned rotl8(unsigned x, int n) { return ((x << n) | (x >> (8 - n))) & 0xFF; }
constexpr unsigned affine_lin(unsigned x) { return x ^ rotl8(x, 1) ^ rotl8(x, 2) ^ rotl8(x, 3) ^ rotl8(x, 4); }
constexpr unsigned inv_affine_lin(unsigned x) { return rotl8(x, 1) ^ rotl8(x, 3) ^ rotl8(x, 6); }

// A linear map on bytes as the images of the eight unit vectors.
struct Lin {
    std::uint8_t col[8];
};
template <class F>
constexpr Lin columns(F f) {
    Lin m{};
    for (int i = 0; i < 8; ++i) m.col[i] = std::uint8_t(f(1u << i));
    return m;
}

constexpr Lin kSboxIn = columns([](unsigned x) { return to_tower(x); });
constexpr Lin kSboxOut = columns([](unsigned t) { return affine_lin(from_tower(t)); });
constexpr unsigned kSboxConst = 0x63;
constexpr Lin kInvIn = columns([](unsigned x) { return to_tower(inv_affine_lin(x)); });
constexpr unsigned kInvInConst = to_tower(0x05);
constexpr Lin kInvOut = columns([](unsigned t) { return from_tower(t); });

static_assert(kLambda != 0 && kBeta != 0, "tower field constants");
static_assert(affine_lin(from_tower(0)) == 0 && from_tower(to_tower(0x53)) == 0x53, "tower maps");

// out = M in on slices; the tests of M are on constants, not on data.
inline void apply(const Lin& m, const u64 in[8], u64 out[8]) noexcept {
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) {
        u64 acc = 0;
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i)
            if ((m.col[i] >> r) & 1) acc ^= in[i];
        out[r] = acc;
    }
}

inline void flip(u64 s[8], unsigned c) noexcept {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        if ((c >> i) & 1) s[i] = ~s[i];
}

inline void g16_mul(const u64* a, const u64* b, u64* r) noexcept {
    u64 t0 = a[0] & b[0];
    u64 t1 = (a[0] & b[1]) ^ (a[1] & b[0]);
    u64 t2 = (a[0] & b[2]) ^ (a[1] & b[1]) ^ (a[2] & b[0]);
    u64 t3 = (a[0] & b[3]) ^ (a[1] & b[2]) ^ (a[2] & b[1]) ^ (a[3] & b[0]);
    u64 t4 = (a[1] & b[3]) ^ (a[2] & b[2]) ^ (a[3] & b[1]);
    u64 t5 = (a[2] & b[3]) ^ (a[3] & b[2]);
    u64 t6 = a[3] & b[3];
    // x^4 = x + 1, x^5 = x^2 + x, x^6 = x^3 + x^2
    r[0] = t0 ^ t4;
    r[1] = t1 ^ t4 ^ t5;
    r[2] = t2 ^ t5 ^ t6;
    r[3] = t3 ^ t6;
}

inline void g16_sq(const u64* a, u64* r) noexcept {
    r[0] = a[0] ^ a[2];
    r[1] = a[2];
    r[2] = a[1] ^ a[3];
    r[3] = a[3];
}

// a^14 = a^-1 (0 stays 0).
inline void g16_inv(const u64* a, u64* r) noexcept {
    u64 a2[4], a3[4], a6[4], a12[4];
    g16_sq(a, a2);
    g16_mul(a2, a, a3);
    g16_sq(a3, a6);
    g16_sq(a6, a12);
    g16_mul(a12, a2, r);
}

inline void g16_mul_lambda(const u64* a, u64* r) noexcept {
    u64 out[4] = {0, 0, 0, 0};
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        unsigned img = gf16_mul(1u << i, kLambda);
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j)
            if ((img >> j) & 1) out[j] ^= a[i];
    }
    for (int j = 0; j < 4; ++j) r[j] = out[j];
}

// Inverse in the tower on slices: s[0..3] the low nibble l, s[4..7] the high h.
inline void tower_inv(const u64 s[8], u64 r[8]) noexcept {
    const u64* l = s;
    const u64* h = s + 4;
    u64 hh[4], d[4], t[4], hl[4], ll[4], di[4], sum[4];
    g16_sq(h, t);
    g16_mul_lambda(t, hh);
    g16_mul(h, l, hl);
    g16_sq(l, ll);
    for (int i = 0; i < 4; ++i) d[i] = hh[i] ^ hl[i] ^ ll[i];
    g16_inv(d, di);
    g16_mul(h, di, r + 4);
    for (int i = 0; i < 4; ++i) sum[i] = h[i] ^ l[i];
    g16_mul(sum, di, r);
}

inline void sub_bytes(u64 s[8]) noexcept {
    u64 t[8], v[8];
    apply(kSboxIn, s, t);
    tower_inv(t, v);
    apply(kSboxOut, v, s);
    flip(s, kSboxConst);
}

inline void inv_sub_bytes(u64 s[8]) noexcept {
    u64 t[8], v[8];
    apply(kInvIn, s, t);
    flip(t, kInvInConst);
    tower_inv(t, v);
    apply(kInvOut, v, s);
}

inline u64 rotr(u64 x, int n) noexcept { return (x >> n) | (x << (64 - n)); }

constexpr u64 kRow0 = 0x000F000F000F000FULL;

// Row r: new column c takes old column c + r, i.e. lanes rotate down by r.
inline void shift_rows(u64 s[8]) noexcept {
    for (int i = 0; i < 8; ++i) {
        u64 x = s[i];
        s[i] = (x & kRow0) | rotr(x & (kRow0 << 4), 16) | rotr(x & (kRow0 << 8), 32) |
               rotr(x & (kRow0 << 12), 48);
    }
}

inline void inv_shift_rows(u64 s[8]) noexcept {
    for (int i = 0; i < 8; ++i) {
        u64 x = s[i];
        s[i] = (x & kRow0) | rotr(x & (kRow0 << 4), 48) | rotr(x & (kRow0 << 8), 32) |
               rotr(x & (kRow0 << 12), 16);
    }
}

// Within each column: row r takes row r + n.
template <int N>
inline u64 rot_rows(u64 x) noexcept {
    constexpr int sh = 4 * N;
    constexpr u64 lane_lo = (0xFFFFULL >> sh) * 0x0001000100010001ULL;
    return ((x >> sh) & lane_lo) | ((x << (16 - sh)) & ~lane_lo);
}

inline void xtime(const u64 t[8], u64 y[8]) noexcept {
    y[0] = t[7];
    y[1] = t[0] ^ t[7];
    y[2] = t[1];
    y[3] = t[2] ^ t[7];
    y[4] = t[3] ^ t[7];
    y[5] = t[4];
    y[6] = t[5];
    y[7] = t[6];
}

// out_r = 2 a_r ^ 3 a_{r+1} ^ a_{r+2} ^ a_{r+3} = 2 (a_r ^ a_{r+1}) ^ a_{r+1} ^ a_{r+2} ^ a_{r+3}
inline void mix_columns(u64 s[8]) noexcept {
    u64 a1[8], rest[8], t[8], y[8];
    for (int i = 0; i < 8; ++i) {
        a1[i] = rot_rows<1>(s[i]);
        rest[i] = a1[i] ^ rot_rows<2>(s[i]) ^ rot_rows<3>(s[i]);
        t[i] = s[i] ^ a1[i];
    }
    xtime(t, y);
    for (int i = 0; i < 8; ++i) s[i] = y[i] ^ rest[i];
}

// InvMixColumns = MixColumns after a_r ^= 4 (a_r ^ a_{r+2}).
inline void inv_mix_columns(u64 s[8]) noexcept {
    u64 t[8], y[8], z[8];
    for (int i = 0; i < 8; ++i) t[i] = s[i] ^ rot_rows<2>(s[i]);
    xtime(t, y);
    xtime(y, z);
    for (int i = 0; i < 8; ++i) s[i] ^= z[i];
    mix_columns(s);
}

inline void add_round_key(u64 s[8], const u64* rk) noexcept {
    for (int i = 0; i < 8; ++i) s[i] ^= rk[i];
}

// Bit b of each of the 8 bytes of x, gathered into one byte (byte j -> bit j).
// The multiplier puts byte j's bit at 56 + j; every other partial product
// lands on its own position below 56 or above 63, so nothing carries.
inline u64 gather8(u64 x, int b) noexcept {
    return (((x >> b) & 0x0101010101010101ULL) * 0x0102040810204080ULL) >> 56;
}

// Bit j of a byte to bit 8j.
inline u64 scatter8(u64 x) noexcept {
    x = (x | (x << 28)) & 0x0000000F0000000FULL;
    x = (x | (x << 14)) & 0x0003000300030003ULL;
    return (x | (x << 7)) & 0x0101010101010101ULL;
}

// Bit p of 16 bits to bit 4p, and back.
inline u64 spread16(u64 x) noexcept {
    x = (x | (x << 24)) & 0x000000FF000000FFULL;
    x = (x | (x << 12)) & 0x000F000F000F000FULL;
    x = (x | (x << 6)) & 0x0303030303030303ULL;
    return (x | (x << 3)) & 0x1111111111111111ULL;
}
inline u64 compress16(u64 x) noexcept {
    x &= 0x1111111111111111ULL;
    x = (x | (x >> 3)) & 0x0303030303030303ULL;
    x = (x | (x >> 6)) & 0x000F000F000F000FULL;
    x = (x | (x >> 12)) & 0x000000FF000000FFULL;
    return (x | (x >> 24)) & 0xFFFFULL;
}

// Up to four blocks (16 * n bytes) into slices; missing blocks are zero.
void pack(const std::uint8_t* in, std::size_t n, u64 s[8]) noexcept {
    for (int i = 0; i < 8; ++i) s[i] = 0;
    for (std::size_t k = 0; k < n; ++k) {
        u64 lo, hi;
        std::memcpy(&lo, in + 16 * k, 8);
        std::memcpy(&hi, in + 16 * k + 8, 8);
        for (int b = 0; b < 8; ++b) s[b] |= spread16(gather8(lo, b) | (gather8(hi, b) << 8)) << k;
    }
}

void unpack(const u64 s[8], std::uint8_t* out, std::size_t n) noexcept {
    for (std::size_t k = 0; k < n; ++k) {
        u64 lo = 0, hi = 0;
        for (int b = 0; b < 8; ++b) {
            u64 g = compress16(s[b] >> k);
            lo |= scatter8(g & 0xFF) << b;
            hi |= scatter8(g >> 8) << b;
        }
        std::memcpy(out + 16 * k, &lo, 8);
        std::memcpy(out + 16 * k + 8, &hi, 8);
    }
}

void encrypt4(const u64* rk, unsigned rounds, u64 s[8]) noexcept {
    add_round_key(s, rk);
    for (unsigned r = 1; r < rounds; ++r) {
        sub_bytes(s);
        shift_rows(s);
        mix_columns(s);
        add_round_key(s, rk + 8 * r);
    }
    sub_bytes(s);
    shift_rows(s);
    add_round_key(s, rk + 8 * rounds);
}

void decrypt4(const u64* rk, unsigned rounds, u64 s[8]) noexcept {
    add_round_key(s, rk + 8 * rounds);
    for (unsigned r = rounds - 1; r >= 1; --r) {
        inv_shift_rows(s);
        inv_sub_bytes(s);
        add_round_key(s, rk + 8 * r);
        inv_mix_columns(s);
    }
    inv_shift_rows(s);
    inv_sub_bytes(s);
    add_round_key(s, rk);
}

// Runs op over the blocks four at a time.
template <class Op>
void in_groups(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, Op op) noexcept {
    u64 s[8];
    while (blocks) {
        std::size_t n = blocks < 4 ? blocks : 4;
        pack(in, n, s);
        op(s);
        unpack(s, out, n);
        in += 16 * n;
        out += 16 * n;
        blocks -= n;
    }
    secure_wipe(s, sizeof s);
}

} // namespace

void sub_bytes_ct(std::uint8_t* bytes, std::size_t n) noexcept {
    // The 64 bytes fill the slices as four "blocks" of 16.
    u64 s[8];
    std::uint8_t tmp[64] = {};
    std::memcpy(tmp, bytes, n);
    pack(tmp, 4, s);
    sub_bytes(s);
    unpack(s, tmp, 4);
    std::memcpy(bytes, tmp, n);
    secure_wipe(tmp, sizeof tmp);
    secure_wipe(s, sizeof s);
}

void ct_slice_round_keys(const std::uint32_t* w, unsigned rounds, std::uint64_t* rk) noexcept {
    std::uint8_t four[64];
    for (unsigned r = 0; r <= rounds; ++r) {
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) four[4 * i + j] = std::uint8_t(w[4 * r + i] >> (24 - 8 * j));
        for (int k = 1; k < 4; ++k) std::memcpy(four + 16 * k, four, 16);
        pack(four, 4, rk + 8 * r);
    }
    secure_wipe(four, sizeof four);
}

void ct_encrypt_blocks(const std::uint64_t* rk, unsigned rounds, const std::uint8_t* in, std::uint8_t* out,
                       std::size_t blocks) noexcept {
    in_groups(in, out, blocks, [&](u64* s) { encrypt4(rk, rounds, s); });
}

void ct_decrypt_blocks(const std::uint64_t* rk, unsigned rounds, const std::uint8_t* in, std::uint8_t* out,
                       std::size_t blocks) noexcept {
    in_groups(in, out, blocks, [&](u64* s) { decrypt4(rk, rounds, s); });
}

void ct_cbc_encrypt(const std::uint64_t* rk, unsigned rounds, const std::uint8_t* in, std::uint8_t* out,
                    std::size_t blocks, std::uint8_t* iv) noexcept {
    std::uint8_t x[16];
    u64 s[8];
    for (std::size_t b = 0; b < blocks; ++b) {
        for (int i = 0; i < 16; ++i) x[i] = in[16 * b + i] ^ iv[i];
        pack(x, 1, s);
        encrypt4(rk, rounds, s);
        unpack(s, iv, 1);
        std::memcpy(out + 16 * b, iv, 16);
    }
    secure_wipe(x, sizeof x);
    secure_wipe(s, sizeof s);
}

void ct_cbc_decrypt(const std::uint64_t* rk, unsigned rounds, const std::uint8_t* in, std::uint8_t* out,
                    std::size_t blocks, std::uint8_t* iv) noexcept {
    std::uint8_t saved[64], plain[64];
    u64 s[8];
    while (blocks) {
        std::size_t n = blocks < 4 ? blocks : 4;
        std::memcpy(saved, in, 16 * n);
        pack(saved, n, s);
        decrypt4(rk, rounds, s);
        unpack(s, plain, n);
        for (std::size_t i = 0; i < 16; ++i) out[i] = plain[i] ^ iv[i];
        for (std::size_t i = 16; i < 16 * n; ++i) out[i] = plain[i] ^ saved[i - 16];
        std::memcpy(iv, saved + 16 * (n - 1), 16);
        in += 16 * n;
        out += 16 * n;
        blocks -= n;
    }
    secure_wipe(plain, sizeof plain);
    secure_wipe(s, sizeof s);
}

void ct_ctr32(const std::uint64_t* rk, unsigned rounds, const std::uint8_t* in, std::uint8_t* out,
              std::size_t blocks, std::uint8_t* counter) noexcept {
    std::uint8_t ks[64];
    u64 s[8];
    while (blocks) {
        std::size_t n = blocks < 4 ? blocks : 4;
        for (std::size_t k = 0; k < n; ++k) {
            std::memcpy(ks + 16 * k, counter, 16);
            ctr32_add(counter, 1);
        }
        pack(ks, n, s);
        encrypt4(rk, rounds, s);
        unpack(s, ks, n);
        for (std::size_t i = 0; i < 16 * n; ++i) out[i] = in[i] ^ ks[i];
        in += 16 * n;
        out += 16 * n;
        blocks -= n;
    }
    secure_wipe(ks, sizeof ks);
    secure_wipe(s, sizeof s);
}

} // namespace vesk::crypto::aes_detail
