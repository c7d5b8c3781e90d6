// Portable constant-time AES: four blocks at a time in bit slices.
//
// Layout: slice b (0..7) holds bit b of every state byte; byte p (0..15, the
// FIPS 197 order, p = 4 * column + row) of block k (0..3) sits at bit 4p + k.
// So a column is one 16-bit lane of each slice and a row is one nibble in each
// lane, which makes ShiftRows a rotation of whole lanes per row and the row
// rotations of MixColumns rotations of nibbles within lanes.
//
// SubBytes is computed, not looked up: the inverse in GF(2^8) as x^254 (four
// multiplications and seven squarings on slices), then the affine map. Every
// operation is a fixed sequence of AND, XOR and shifts, whatever the data.
#include <cstring>

#include "algorithms/crypto/aes_internal.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::crypto::aes_detail {
namespace {

using u64 = std::uint64_t;

// Reduction of a 15-coefficient product modulo x^8 + x^4 + x^3 + x + 1.
inline void reduce(u64 t[15], u64 r[8]) noexcept {
    for (int k = 14; k >= 8; --k) {
        t[k - 4] ^= t[k];
        t[k - 5] ^= t[k];
        t[k - 7] ^= t[k];
        t[k - 8] ^= t[k];
    }
    for (int i = 0; i < 8; ++i) r[i] = t[i];
}

inline void gf_mul(const u64 a[8], const u64 b[8], u64 r[8]) noexcept {
    u64 t[15] = {};
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) t[i + j] ^= a[i] & b[j];
    reduce(t, r);
}

inline void gf_sq(const u64 a[8], u64 r[8]) noexcept {
    u64 t[15] = {};
    for (int i = 0; i < 8; ++i) t[2 * i] = a[i];
    reduce(t, r);
}

inline void gf_inv(const u64 x[8], u64 r[8]) noexcept {
    u64 x2[8], x3[8], x6[8], x12[8], x15[8], t[8], u[8];
    gf_sq(x, x2);
    gf_mul(x2, x, x3);
    gf_sq(x3, x6);
    gf_sq(x6, x12);
    gf_mul(x12, x3, x15);
    gf_sq(x15, t);   // 30
    gf_sq(t, u);     // 60
    gf_sq(u, t);     // 120
    gf_sq(t, u);     // 240
    gf_mul(u, x12, t);  // 252
    gf_mul(t, x2, r);   // 254
}

inline void sub_bytes(u64 s[8]) noexcept {
    u64 v[8];
    gf_inv(s, v);
    // b_i ^ b_{i+4} ^ b_{i+5} ^ b_{i+6} ^ b_{i+7} ^ c_i, c = 0x63
    for (int i = 0; i < 8; ++i)
        s[i] = v[i] ^ v[(i + 4) & 7] ^ v[(i + 5) & 7] ^ v[(i + 6) & 7] ^ v[(i + 7) & 7];
    s[0] = ~s[0];
    s[1] = ~s[1];
    s[5] = ~s[5];
    s[6] = ~s[6];
}

inline void inv_sub_bytes(u64 s[8]) noexcept {
    // inverse affine map: b_{i+2} ^ b_{i+5} ^ b_{i+7} ^ d_i, d = 0x05
    u64 v[8];
    for (int i = 0; i < 8; ++i) v[i] = s[(i + 2) & 7] ^ s[(i + 5) & 7] ^ s[(i + 7) & 7];
    v[0] = ~v[0];
    v[2] = ~v[2];
    gf_inv(v, s);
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

// Up to four blocks (16 * n bytes) into slices; missing blocks are zero.
void pack(const std::uint8_t* in, std::size_t n, u64 s[8]) noexcept {
    for (int i = 0; i < 8; ++i) s[i] = 0;
    for (std::size_t k = 0; k < n; ++k)
        for (int p = 0; p < 16; ++p) {
            u64 v = in[16 * k + p];
            int pos = 4 * p + int(k);
            for (int b = 0; b < 8; ++b) s[b] |= ((v >> b) & 1) << pos;
        }
}

void unpack(const u64 s[8], std::uint8_t* out, std::size_t n) noexcept {
    for (std::size_t k = 0; k < n; ++k)
        for (int p = 0; p < 16; ++p) {
            int pos = 4 * p + int(k);
            unsigned v = 0;
            for (int b = 0; b < 8; ++b) v |= unsigned((s[b] >> pos) & 1) << b;
            out[16 * k + p] = std::uint8_t(v);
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
