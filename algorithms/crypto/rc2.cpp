/*
 * Expands a key into 64 sixteen-bit words and runs RC2 over 8-byte blocks in ECB or CBC. set_key
 * must succeed before the block calls, which use packed_ as it stands. Those calls change no
 * member: the CBC chain lives in the caller's iv, which is written back so that successive calls
 * continue one chain. Lookups at secret indices scan the whole table, while the fixed order of the
 * mixing steps reads its key words directly.
 */
#include "algorithms/crypto/rc2.h"

#include <cstring>

#include "algorithms/crypto/cipher_codes.h"
#include "algorithms/crypto/hash_util.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::crypto {
namespace {

using u64 = std::uint64_t;
using u16 = std::uint16_t;

constexpr std::uint8_t kPiTable[256] = {
    0xd9, 0x78, 0xf9, 0xc4, 0x19, 0xdd, 0xb5, 0xed, 0x28, 0xe9, 0xfd, 0x79, 0x4a, 0xa0, 0xd8, 0x9d,
    0xc6, 0x7e, 0x37, 0x83, 0x2b, 0x76, 0x53, 0x8e, 0x62, 0x4c, 0x64, 0x88, 0x44, 0x8b, 0xfb, 0xa2,
    0x17, 0x9a, 0x59, 0xf5, 0x87, 0xb3, 0x4f, 0x13, 0x61, 0x45, 0x6d, 0x8d, 0x09, 0x81, 0x7d, 0x32,
    0xbd, 0x8f, 0x40, 0xeb, 0x86, 0xb7, 0x7b, 0x0b, 0xf0, 0x95, 0x21, 0x22, 0x5c, 0x6b, 0x4e, 0x82,
    0x54, 0xd6, 0x65, 0x93, 0xce, 0x60, 0xb2, 0x1c, 0x73, 0x56, 0xc0, 0x14, 0xa7, 0x8c, 0xf1, 0xdc,
    0x12, 0x75, 0xca, 0x1f, 0x3b, 0xbe, 0xe4, 0xd1, 0x42, 0x3d, 0xd4, 0x30, 0xa3, 0x3c, 0xb6, 0x26,
    0x6f, 0xbf, 0x0e, 0xda, 0x46, 0x69, 0x07, 0x57, 0x27, 0xf2, 0x1d, 0x9b, 0xbc, 0x94, 0x43, 0x03,
    0xf8, 0x11, 0xc7, 0xf6, 0x90, 0xef, 0x3e, 0xe7, 0x06, 0xc3, 0xd5, 0x2f, 0xc8, 0x66, 0x1e, 0xd7,
    0x08, 0xe8, 0xea, 0xde, 0x80, 0x52, 0xee, 0xf7, 0x84, 0xaa, 0x72, 0xac, 0x35, 0x4d, 0x6a, 0x2a,
    0x96, 0x1a, 0xd2, 0x71, 0x5a, 0x15, 0x49, 0x74, 0x4b, 0x9f, 0xd0, 0x5e, 0x04, 0x18, 0xa4, 0xec,
    0xc2, 0xe0, 0x41, 0x6e, 0x0f, 0x51, 0xcb, 0xcc, 0x24, 0x91, 0xaf, 0x50, 0xa1, 0xf4, 0x70, 0x39,
    0x99, 0x7c, 0x3a, 0x85, 0x23, 0xb8, 0xb4, 0x7a, 0xfc, 0x02, 0x36, 0x5b, 0x25, 0x55, 0x97, 0x31,
    0x2d, 0x5d, 0xfa, 0x98, 0xe3, 0x8a, 0x92, 0xae, 0x05, 0xdf, 0x29, 0x10, 0x67, 0x6c, 0xba, 0xc9,
    0xd3, 0x00, 0xe6, 0xcf, 0xe1, 0x9e, 0xa8, 0x2c, 0x63, 0x16, 0x01, 0x3f, 0x58, 0xe2, 0x89, 0xa9,
    0x0d, 0x38, 0x34, 0x1b, 0xab, 0x33, 0xff, 0xb0, 0xbb, 0x48, 0x0c, 0x5f, 0xb9, 0xb1, 0xcd, 0x2e,
    0xc5, 0xf3, 0xdb, 0x47, 0xe5, 0xa5, 0x9c, 0x77, 0x0a, 0xa6, 0x20, 0x68, 0xfe, 0x7f, 0xc1, 0xad};

// Byte x of the table sits in word x / 8 at bit 8 * (x % 8), so a full masked scan takes 32 steps
// instead of 256.
struct PackedPi {
    u64 w[32];
};
constexpr PackedPi pack_pi() {
    PackedPi p{};
    for (int i = 0; i < 256; ++i) p.w[i / 8] |= u64(kPiTable[i]) << (8 * (i % 8));
    return p;
}
constexpr PackedPi kPi = pack_pi();

// All ones when a == b, else zero.
inline u64 eq_mask(unsigned a, unsigned b) noexcept { return u64(0) - u64(((a ^ b) - 1u) >> 31); }

// Keeps the one word whose number matches x >> 3, then shifts out the byte. For x = 10 that is
// word 1, byte 2, giving 0xfd. Larger x wraps modulo 256, so callers may pass plain sums.
inline std::uint8_t pi(unsigned x) noexcept {
    x &= 0xFF;
    u64 w = 0;
    for (unsigned i = 0; i < 32; ++i) w |= kPi.w[i] & eq_mask(i, x >> 3);
    return std::uint8_t(w >> (8 * (x & 7)));
}

// The masked counterpart of kw, for indices that come from block data. Only the low six bits of
// idx count: 0x1235 gives 53, which is word 13 at bit 16.
inline u16 key_word(const u64 packed[16], unsigned idx) noexcept {
    idx &= 63;
    u64 w = 0;
    for (unsigned i = 0; i < 16; ++i) w |= packed[i] & eq_mask(i, idx >> 2);
    return u16(w >> (16 * (idx & 3)));
}

inline u16 rol16(u16 x, int n) noexcept { return u16((x << n) | (x >> (16 - n))); }
inline u16 ror16(u16 x, int n) noexcept { return u16((x >> n) | (x << (16 - n))); }

constexpr int kRot[4] = {1, 2, 3, 5};

inline u16 kw(const u64 packed[16], unsigned j) noexcept {  // public index
    return u16(packed[j >> 2] >> (16 * (j & 3)));
}

u64 encrypt_block(const u64 packed[16], u64 block) noexcept {
    u16 r[4] = {u16(block), u16(block >> 16), u16(block >> 32), u16(block >> 48)};
    unsigned j = 0;
    // Each step changes r[i] in place, so later steps of the round see the new value. Bits of a
    // choose between b and c; the two masked terms never overlap, so adding them carries nothing.
    auto mix = [&] {
        for (int i = 0; i < 4; ++i) {
            u16 a = r[(i + 3) & 3], b = r[(i + 2) & 3], c = r[(i + 1) & 3];
            r[i] = rol16(u16(r[i] + kw(packed, j++) + (a & b) + (~a & c)), kRot[i]);
        }
    };
    auto mash = [&] {
        for (int i = 0; i < 4; ++i) r[i] = u16(r[i] + key_word(packed, r[(i + 3) & 3]));
    };
    // The 5 + 6 + 5 mixing rounds take four key words each, so j runs through all 64 exactly once.
    for (int k = 0; k < 5; ++k) mix();
    mash();
    for (int k = 0; k < 6; ++k) mix();
    mash();
    for (int k = 0; k < 5; ++k) mix();
    return u64(r[0]) | (u64(r[1]) << 16) | (u64(r[2]) << 32) | (u64(r[3]) << 48);
}

// Undoes encrypt_block step by step from the end: j counts down from 63 and i from 3 to 0, so each
// step finds its three neighbours as encryption had them.
u64 decrypt_block(const u64 packed[16], u64 block) noexcept {
    u16 r[4] = {u16(block), u16(block >> 16), u16(block >> 32), u16(block >> 48)};
    unsigned j = 63;
    auto rmix = [&] {
        for (int i = 3; i >= 0; --i) {
            // Encryption rotates last, so the rotation has to come off before the sum is
            // subtracted.
            r[i] = ror16(r[i], kRot[i]);
            u16 a = r[(i + 3) & 3], b = r[(i + 2) & 3], c = r[(i + 1) & 3];
            r[i] = u16(r[i] - kw(packed, j--) - (a & b) - (~a & c));
        }
    };
    auto rmash = [&] {
        for (int i = 3; i >= 0; --i) r[i] = u16(r[i] - key_word(packed, r[(i + 3) & 3]));
    };
    for (int k = 0; k < 5; ++k) rmix();
    rmash();
    for (int k = 0; k < 6; ++k) rmix();
    rmash();
    for (int k = 0; k < 5; ++k) rmix();
    return u64(r[0]) | (u64(r[1]) << 16) | (u64(r[2]) << 32) | (u64(r[3]) << 48);
}

} // namespace

Rc2::~Rc2() { clear(); }

void Rc2::clear() noexcept {
    secure_wipe(packed_, sizeof packed_);
    keyed_ = false;
}

std::uint32_t Rc2::set_key(std::span<const std::uint8_t> key, unsigned effective_bits) {
    // Clearing first leaves the object unkeyed after a rejected key, and zeroes packed_, into
    // which the words are ORed below.
    clear();
    if (key.empty() || key.size() > 128 || effective_bits < 1 || effective_bits > 1024) return kCipherErrInvalidKey;
    std::uint8_t l[128];
    const std::size_t t = key.size();
    std::memcpy(l, key.data(), t);
    for (std::size_t i = t; i < 128; ++i) l[i] = pi(unsigned(l[i - 1]) + l[i - t]);
    // t8 is the number of bytes that hold the effective bits and tm masks the first of them: 63
    // bits give t8 = 8 and tm = 0x7F, 40 bits give 5 and 0xFF.
    const unsigned t8 = (effective_bits + 7) / 8;
    const unsigned tm = 255u >> (8 * t8 - effective_bits);
    l[128 - t8] = pi(l[128 - t8] & tm);
    // Runs downwards because each byte depends on the one above it and the one t8 above. The whole
    // buffer thus follows from its last t8 bytes, which limits the key to the effective bits. With
    // t8 = 128 nothing is left to do.
    for (int i = 127 - int(t8); i >= 0; --i) l[i] = pi(unsigned(l[i + 1] ^ l[i + t8]));
    for (int i = 0; i < 64; ++i) packed_[i / 4] |= u64(l[2 * i] | (unsigned(l[2 * i + 1]) << 8)) << (16 * (i % 4));
    secure_wipe(l, sizeof l);
    keyed_ = true;
    return kCipherOk;
}

void Rc2::encrypt_ecb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const noexcept {
    for (std::size_t b = 0; b < blocks; ++b)
        detail::store_le64(out + 8 * b, encrypt_block(packed_, detail::load_le64(in + 8 * b)));
}

void Rc2::decrypt_ecb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const noexcept {
    for (std::size_t b = 0; b < blocks; ++b)
        detail::store_le64(out + 8 * b, decrypt_block(packed_, detail::load_le64(in + 8 * b)));
}

void Rc2::encrypt_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                      std::uint8_t* iv) const noexcept {
    u64 c = detail::load_le64(iv);
    for (std::size_t b = 0; b < blocks; ++b) {
        c = encrypt_block(packed_, c ^ detail::load_le64(in + 8 * b));
        detail::store_le64(out + 8 * b, c);
    }
    detail::store_le64(iv, c);
}

void Rc2::decrypt_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                      std::uint8_t* iv) const noexcept {
    u64 prev = detail::load_le64(iv);
    for (std::size_t b = 0; b < blocks; ++b) {
        // The ciphertext block is kept before the output is written, so decrypting in place still
        // chains correctly.
        u64 c = detail::load_le64(in + 8 * b);
        detail::store_le64(out + 8 * b, decrypt_block(packed_, c) ^ prev);
        prev = c;
    }
    // The last ciphertext block becomes the next iv; with zero blocks iv keeps its value.
    detail::store_le64(iv, prev);
}

} // namespace vesk::crypto
