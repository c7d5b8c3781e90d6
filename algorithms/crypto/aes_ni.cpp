// AES with the AES-NI instructions. Only reached when cpuid reports them; the
// target attribute keeps the rest of the tree free of special flags.
#include <immintrin.h>

#include <cstring>

#include "algorithms/crypto/aes_internal.h"

// GCC refuses to inline an AES-NI intrinsic into a function compiled without the matching target,
// so each helper here carries the attribute too, down to the lambda in ni_ctr32. That lambda is
// why sse4.1 is listed: _mm_insert_epi32 needs it.
#define VESK_AESNI __attribute__((target("aes,sse4.1")))

namespace vesk::crypto::aes_detail {
namespace {

// Unaligned forms, since the byte pointers passed in carry no alignment promise; the aligned ones
// fault on an address that is not a multiple of 16.
VESK_AESNI inline __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
VESK_AESNI inline void store(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Round keys of one direction. AES runs 10, 12 or 14 rounds and needs one key more than that, so
// 15 slots cover the largest case. With fewer rounds the slots above k[rounds] stay unset and must
// not be read.
struct Keys {
    __m128i k[15];
};

// The bound is inclusive because there are rounds + 1 keys: 11 keys, 176 bytes, for 10 rounds. ks
// must point at the first key of the wanted half of the schedule.
VESK_AESNI inline void load_keys(const std::uint8_t* ks, unsigned rounds, Keys& out) {
    for (unsigned i = 0; i <= rounds; ++i) out.k[i] = load(ks + 16 * i);
}

VESK_AESNI inline void wipe(Keys& k) {
    for (auto& x : k.k) x = _mm_setzero_si128();
    // The asm claims to read k from memory, which forces the zeroes to be written. Without it the
    // compiler may drop them as dead stores, since k is about to go out of scope.
    asm volatile("" ::"m"(k) : "memory");
}

// The loop stops short of rounds because the last AES round has no MixColumns step and takes its
// own instruction. Ten rounds mean one XOR, nine aesenc and one aesenclast.
VESK_AESNI inline __m128i enc1(const Keys& k, unsigned rounds, __m128i x) {
    x = _mm_xor_si128(x, k.k[0]);
    for (unsigned r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, k.k[r]);
    return _mm_aesenclast_si128(x, k.k[rounds]);
}

// Expects the decryption half of the schedule. That half is already in reverse order, so the index
// runs upward as in enc1.
VESK_AESNI inline __m128i dec1(const Keys& k, unsigned rounds, __m128i x) {
    x = _mm_xor_si128(x, k.k[0]);
    for (unsigned r = 1; r < rounds; ++r) x = _mm_aesdec_si128(x, k.k[r]);
    return _mm_aesdeclast_si128(x, k.k[rounds]);
}

// Four independent blocks through the rounds together, to fill the pipeline.
#define VESK_ROUNDS4(OP, LAST, k, rounds, a, b, c, d)                                   \
    do {                                                                                \
        a = _mm_xor_si128(a, k.k[0]);                                                   \
        b = _mm_xor_si128(b, k.k[0]);                                                   \
        c = _mm_xor_si128(c, k.k[0]);                                                   \
        d = _mm_xor_si128(d, k.k[0]);                                                   \
        for (unsigned r_ = 1; r_ < rounds; ++r_) {                                      \
            a = OP(a, k.k[r_]);                                                         \
            b = OP(b, k.k[r_]);                                                         \
            c = OP(c, k.k[r_]);                                                         \
            d = OP(d, k.k[r_]);                                                         \
        }                                                                               \
        a = LAST(a, k.k[rounds]);                                                       \
        b = LAST(b, k.k[rounds]);                                                       \
        c = LAST(c, k.k[rounds]);                                                       \
        d = LAST(d, k.k[rounds]);                                                       \
    } while (0)

} // namespace

// ks receives 32 * (rounds + 1) bytes, 352 for 10 rounds. Storing each word from its high byte
// down gives the octet order the instructions work on, whatever the host's byte order.
VESK_AESNI void ni_make_schedule(const std::uint32_t* w, unsigned rounds, std::uint8_t* ks) noexcept {
    for (unsigned i = 0; i < 4 * (rounds + 1); ++i) {
        ks[4 * i] = std::uint8_t(w[i] >> 24);
        ks[4 * i + 1] = std::uint8_t(w[i] >> 16);
        ks[4 * i + 2] = std::uint8_t(w[i] >> 8);
        ks[4 * i + 3] = std::uint8_t(w[i]);
    }
    std::uint8_t* dk = ks + 16 * (rounds + 1);
    std::memcpy(dk, ks + 16 * rounds, 16);
    // aesdec applies InvMixColumns before it adds the key, so the middle keys must go through
    // aesimc first. With 10 rounds, decryption key 1 is made from encryption key 9. The two outer
    // keys are copied unchanged, because the opening XOR and aesdeclast involve no InvMixColumns.
    for (unsigned i = 1; i < rounds; ++i) store(dk + 16 * i, _mm_aesimc_si128(load(ks + 16 * (rounds - i))));
    std::memcpy(dk + 16 * rounds, ks, 16);
}

VESK_AESNI void ni_encrypt_blocks(const std::uint8_t* ks, unsigned rounds, const std::uint8_t* in,
                                  std::uint8_t* out, std::size_t blocks) noexcept {
    Keys k;
    load_keys(ks, rounds, k);
    // Four blocks are loaded before the first is stored, so out may equal in. Ten blocks take two
    // passes here and two single steps below.
    for (; blocks >= 4; blocks -= 4, in += 64, out += 64) {
        __m128i a = load(in), b = load(in + 16), c = load(in + 32), d = load(in + 48);
        VESK_ROUNDS4(_mm_aesenc_si128, _mm_aesenclast_si128, k, rounds, a, b, c, d);
        store(out, a);
        store(out + 16, b);
        store(out + 32, c);
        store(out + 48, d);
    }
    for (; blocks; --blocks, in += 16, out += 16) store(out, enc1(k, rounds, load(in)));
    wipe(k);
}

VESK_AESNI void ni_decrypt_blocks(const std::uint8_t* ks, unsigned rounds, const std::uint8_t* in,
                                  std::uint8_t* out, std::size_t blocks) noexcept {
    Keys k;
    // Skips the rounds + 1 encryption keys to reach the decryption half.
    load_keys(ks + 16 * (rounds + 1), rounds, k);
    for (; blocks >= 4; blocks -= 4, in += 64, out += 64) {
        __m128i a = load(in), b = load(in + 16), c = load(in + 32), d = load(in + 48);
        VESK_ROUNDS4(_mm_aesdec_si128, _mm_aesdeclast_si128, k, rounds, a, b, c, d);
        store(out, a);
        store(out + 16, b);
        store(out + 32, c);
        store(out + 48, d);
    }
    for (; blocks; --blocks, in += 16, out += 16) store(out, dec1(k, rounds, load(in)));
    wipe(k);
}

VESK_AESNI void ni_cbc_encrypt(const std::uint8_t* ks, unsigned rounds, const std::uint8_t* in,
                               std::uint8_t* out, std::size_t blocks, std::uint8_t* iv) noexcept {
    Keys k;
    load_keys(ks, rounds, k);
    // Each block waits for the one before, so the first round key goes into
    // the plaintext ahead of the chain: one XOR, not two, between a block's
    // last round and the next one's first. The empty asm keeps the compiler
    // from folding the two XORs back into the chain.
    __m128i c = load(iv);
    for (; blocks; --blocks, in += 16, out += 16) {
        __m128i x = _mm_xor_si128(load(in), k.k[0]);
        asm("" : "+x"(x));
        x = _mm_xor_si128(x, c);
        for (unsigned r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, k.k[r]);
        c = _mm_aesenclast_si128(x, k.k[rounds]);
        store(out, c);
    }
    // The last ciphertext block goes back into iv, so a following call continues the same chain.
    // With blocks == 0 the iv keeps its value.
    store(iv, c);
    wipe(k);
}

VESK_AESNI void ni_cbc_decrypt(const std::uint8_t* ks, unsigned rounds, const std::uint8_t* in,
                               std::uint8_t* out, std::size_t blocks, std::uint8_t* iv) noexcept {
    Keys k;
    load_keys(ks + 16 * (rounds + 1), rounds, k);
    __m128i prev = load(iv);
    // Eight blocks in flight: the decryptions are independent, and two AES
    // units with a latency of four want eight to stay busy.
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
        __m128i c[8], x[8];
#pragma GCC unroll 8
        // The ciphertext is kept in c because each block is XORed into the plaintext of the next,
        // and with in == out the stores below overwrite it.
        for (int i = 0; i < 8; ++i) x[i] = _mm_xor_si128(c[i] = load(in + 16 * i), k.k[0]);
        for (unsigned r = 1; r < rounds; ++r) {
            const __m128i rk = k.k[r];
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) x[i] = _mm_aesdec_si128(x[i], rk);
        }
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) x[i] = _mm_aesdeclast_si128(x[i], k.k[rounds]);
        store(out, _mm_xor_si128(x[0], prev));
#pragma GCC unroll 8
        for (int i = 1; i < 8; ++i) store(out + 16 * i, _mm_xor_si128(x[i], c[i - 1]));
        prev = c[7];
    }
    // At most seven blocks are left, so this runs at most once and the loop after it up to three
    // times: 13 blocks go as 8 + 4 + 1.
    for (; blocks >= 4; blocks -= 4, in += 64, out += 64) {
        __m128i c0 = load(in), c1 = load(in + 16), c2 = load(in + 32), c3 = load(in + 48);
        __m128i a = c0, b = c1, c = c2, d = c3;
        VESK_ROUNDS4(_mm_aesdec_si128, _mm_aesdeclast_si128, k, rounds, a, b, c, d);
        store(out, _mm_xor_si128(a, prev));
        store(out + 16, _mm_xor_si128(b, c0));
        store(out + 32, _mm_xor_si128(c, c1));
        store(out + 48, _mm_xor_si128(d, c2));
        prev = c3;
    }
    for (; blocks; --blocks, in += 16, out += 16) {
        __m128i c0 = load(in);
        store(out, _mm_xor_si128(dec1(k, rounds, c0), prev));
        prev = c0;
    }
    store(iv, prev);
    wipe(k);
}

VESK_AESNI void ni_ctr32(const std::uint8_t* ks, unsigned rounds, const std::uint8_t* in, std::uint8_t* out,
                         std::size_t blocks, std::uint8_t* counter) noexcept {
    Keys k;
    load_keys(ks, rounds, k);
    // Bytes 12..15 are the big-endian counter; the rest stays as it is.
    __m128i base = load(counter);
    std::uint32_t ctr = (std::uint32_t(counter[12]) << 24) | (std::uint32_t(counter[13]) << 16) |
                        (std::uint32_t(counter[14]) << 8) | counter[15];
    // Lane 3 is bytes 12..15, lowest byte first on x86, so the value is byte-swapped to lie
    // big-endian in the block: counter 1 becomes the bytes 00 00 00 01.
    auto block_at = [&](std::uint32_t c) VESK_AESNI { return _mm_insert_epi32(base, int(__builtin_bswap32(c)), 3); };
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
        __m128i x[8];
        // The 32-bit sum wraps with no carry into byte 11: from 0xfffffffe the eight blocks use
        // 0xfffffffe, 0xffffffff and then 0 to 5.
        for (int i = 0; i < 8; ++i) x[i] = _mm_xor_si128(block_at(ctr + std::uint32_t(i)), k.k[0]);
        ctr += 8;
        for (unsigned r = 1; r < rounds; ++r)
            for (int i = 0; i < 8; ++i) x[i] = _mm_aesenc_si128(x[i], k.k[r]);
        for (int i = 0; i < 8; ++i) {
            x[i] = _mm_aesenclast_si128(x[i], k.k[rounds]);
            store(out + 16 * i, _mm_xor_si128(x[i], load(in + 16 * i)));
        }
    }
    for (; blocks >= 4; blocks -= 4, in += 64, out += 64) {
        __m128i a = block_at(ctr), b = block_at(ctr + 1), c = block_at(ctr + 2), d = block_at(ctr + 3);
        ctr += 4;
        VESK_ROUNDS4(_mm_aesenc_si128, _mm_aesenclast_si128, k, rounds, a, b, c, d);
        store(out, _mm_xor_si128(a, load(in)));
        store(out + 16, _mm_xor_si128(b, load(in + 16)));
        store(out + 32, _mm_xor_si128(c, load(in + 32)));
        store(out + 48, _mm_xor_si128(d, load(in + 48)));
    }
    for (; blocks; --blocks, in += 16, out += 16) {
        store(out, _mm_xor_si128(enc1(k, rounds, block_at(ctr)), load(in)));
        ++ctr;
    }
    // Writes back the next unused counter value, so a later call goes on with the keystream where
    // this one stopped.
    counter[12] = std::uint8_t(ctr >> 24);
    counter[13] = std::uint8_t(ctr >> 16);
    counter[14] = std::uint8_t(ctr >> 8);
    counter[15] = std::uint8_t(ctr);
    wipe(k);
}

} // namespace vesk::crypto::aes_detail
