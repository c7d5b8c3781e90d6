#include "algorithms/crypto/ghash.h"

#include <cstring>

#include "algorithms/crypto/cpu.h"
#include "algorithms/crypto/hash_util.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::crypto {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

constexpr u64 spread_mask(int c) {
    u64 m = 0;
    for (int i = c; i < 64; i += 5) m |= u64(1) << i;
    return m;
}
constexpr u128 spread_mask128(int c) {
    u128 m = 0;
    for (int i = c; i < 128; i += 5) m |= u128(1) << i;
    return m;
}

// Carry-less 64 x 64 -> 128. Each operand is cut into five parts holding every
// fifth bit; in the integer product of two parts at most 13 ones meet at any
// position, so the sums (4 bits) never reach the next position of the same
// class, and the class bits of the XOR of the products are the carry-less
// product's.
inline u128 clmul64(u64 x, u64 y) noexcept {
    constexpr u64 m[5] = {spread_mask(0), spread_mask(1), spread_mask(2), spread_mask(3), spread_mask(4)};
    constexpr u128 M[5] = {spread_mask128(0), spread_mask128(1), spread_mask128(2), spread_mask128(3),
                           spread_mask128(4)};
    u64 xs[5], ys[5];
    for (int i = 0; i < 5; ++i) {
        xs[i] = x & m[i];
        ys[i] = y & m[i];
    }
    u128 r = 0;
    for (int c = 0; c < 5; ++c) {
        u128 z = 0;
        for (int a = 0; a < 5; ++a) {
            int b = (c - a + 5) % 5;
            z ^= u128(xs[a]) * ys[b];
        }
        r |= z & M[c];
    }
    return r;
}

// (x >> k) on a 128-bit value held as [hi, lo], 0 < k < 64.
inline void shr128(const u64 in[2], int k, u64 out[2]) noexcept {
    out[1] = (in[1] >> k) | (in[0] << (64 - k));
    out[0] = in[0] >> k;
}

// Y = Y * H in the bit order of GCM: the integer product of the byte strings
// read big-endian is the reflected product shifted right by one; shift it
// back, then fold the low 128 bits (the degrees 128 to 254) with
// x^128 = x^7 + x^2 + x + 1.
void mul_portable(u64 y[2], const u64 h[2]) noexcept {
    u64 a1 = y[0], a0 = y[1], b1 = h[0], b0 = h[1];
    u128 z0 = clmul64(a0, b0);
    u128 z2 = clmul64(a1, b1);
    u128 z1 = clmul64(a0 ^ a1, b0 ^ b1) ^ z0 ^ z2;
    u64 p0 = u64(z0);
    u64 p1 = u64(z0 >> 64) ^ u64(z1);
    u64 p2 = u64(z2) ^ u64(z1 >> 64);
    u64 p3 = u64(z2 >> 64);
    p3 = (p3 << 1) | (p2 >> 63);
    p2 = (p2 << 1) | (p1 >> 63);
    p1 = (p1 << 1) | (p0 >> 63);
    p0 <<= 1;
    // The bits that fall off when L is shifted right by 1, 2 and 7.
    u64 x[2] = {p1 ^ (p0 << 63) ^ (p0 << 62) ^ (p0 << 57), p0};
    u64 s1[2], s2[2], s7[2];
    shr128(x, 1, s1);
    shr128(x, 2, s2);
    shr128(x, 7, s7);
    y[0] = p3 ^ x[0] ^ s1[0] ^ s2[0] ^ s7[0];
    y[1] = p2 ^ x[1] ^ s1[1] ^ s2[1] ^ s7[1];
}

} // namespace

Ghash::~Ghash() { clear(); }

void Ghash::clear() noexcept {
    secure_wipe(y_, sizeof y_);
    secure_wipe(h_, sizeof h_);
    accel_ = false;
}

void Ghash::set_key(const std::uint8_t h[16]) noexcept {
    clear();
    h_[0][0] = detail::load_be64(h);
    h_[0][1] = detail::load_be64(h + 8);
    accel_ = cpu_has_pclmul() && cpu_has_sse41();
    if (accel_) ghash_detail::clmul_powers(h_);
}

void Ghash::update(const std::uint8_t* data, std::size_t len) noexcept {
    std::size_t blocks = len / 16;
    if (accel_) {
        ghash_detail::clmul_update(y_, h_, data, blocks);
    } else {
        for (std::size_t i = 0; i < blocks; ++i) {
            y_[0] ^= detail::load_be64(data + 16 * i);
            y_[1] ^= detail::load_be64(data + 16 * i + 8);
            mul_portable(y_, h_[0]);
        }
    }
    std::size_t rest = len % 16;
    if (rest) {
        std::uint8_t last[16] = {};
        std::memcpy(last, data + 16 * blocks, rest);
        if (accel_) {
            ghash_detail::clmul_update(y_, h_, last, 1);
        } else {
            y_[0] ^= detail::load_be64(last);
            y_[1] ^= detail::load_be64(last + 8);
            mul_portable(y_, h_[0]);
        }
        secure_wipe(last, sizeof last);
    }
}

void Ghash::digest(std::uint8_t out[16]) const noexcept {
    detail::store_be64(out, y_[0]);
    detail::store_be64(out + 8, y_[1]);
}

} // namespace vesk::crypto
