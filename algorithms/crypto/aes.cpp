/*
 * Turns a key into round keys and passes block operations to one of two AES implementations.
 * set_key picks the implementation and stores the schedule in its format; every later call
 * branches on the same accel_ flag, so flag and schedule must change together. The cipher calls
 * don't check for a key, so set_key must have returned kCipherOk first.
 */
#include "algorithms/crypto/aes.h"

#include "algorithms/crypto/aes_internal.h"
#include "algorithms/crypto/cipher_codes.h"
#include "algorithms/crypto/cpu.h"

namespace vesk::crypto {
namespace aes_detail {

// w needs room for 4 * (rounds + 1) words: 44 for a 16-byte key, 60 for a 32-byte one.
void expand_key(const std::uint8_t* key, std::size_t key_len, std::uint32_t* w, unsigned rounds) noexcept {
    const unsigned nk = unsigned(key_len / 4);
    const unsigned total = 4 * (rounds + 1);
    for (unsigned i = 0; i < nk; ++i)
        w[i] = (std::uint32_t(key[4 * i]) << 24) | (std::uint32_t(key[4 * i + 1]) << 16) |
               (std::uint32_t(key[4 * i + 2]) << 8) | key[4 * i + 3];
    std::uint8_t rcon = 1;
    for (unsigned i = nk; i < total; ++i) {
        std::uint32_t t = w[i - 1];
        bool rot = i % nk == 0;
        // Only 32-byte keys (nk = 8) take the second branch: words 12, 20 and so on are
        // substituted without rotation or round constant.
        if (rot || (nk > 6 && i % nk == 4)) {
            if (rot) t = (t << 8) | (t >> 24);
            std::uint8_t b[4] = {std::uint8_t(t >> 24), std::uint8_t(t >> 16), std::uint8_t(t >> 8),
                                 std::uint8_t(t)};
            // Computed rather than looked up, so no table index depends on key bytes.
            sub_bytes_ct(b, 4);
            t = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
            secure_wipe(b, sizeof b);
            if (rot) {
                t ^= std::uint32_t(rcon) << 24;
                // Doubles in GF(2^8) without a branch: 0x40 gives 0x80, then 0x80 gives 0x1B. A
                // 16-byte key gets that far, as it uses ten constants.
                rcon = std::uint8_t((rcon << 1) ^ ((rcon >> 7) * 0x1B));
            }
        }
        w[i] = w[i - nk] ^ t;
    }
}

} // namespace aes_detail

std::uint32_t Aes::set_key(std::span<const std::uint8_t> key) {
    // Comes before the length check, so a rejected key also removes the previous one.
    clear();
    unsigned rounds;
    switch (key.size()) {
    case 16: rounds = 10; break;
    case 24: rounds = 12; break;
    case 32: rounds = 14; break;
    default: return kCipherErrInvalidKey;
    }
    std::uint32_t w[60];
    aes_detail::expand_key(key.data(), key.size(), w, rounds);
    accel_ = cpu_has_aesni() && cpu_has_sse41();
    if (accel_) {
        sched_.resize(2 * 16 * (rounds + 1));
        aes_detail::ni_make_schedule(w, rounds, sched_.data());
    } else {
        // Eight slices of 8 bytes per round key, 704 bytes for 10 rounds.
        sched_.resize(8 * 8 * (rounds + 1));
        aes_detail::ct_slice_round_keys(w, rounds, reinterpret_cast<std::uint64_t*>(sched_.data()));
    }
    secure_wipe(w, sizeof w);
    // Set last, so has_key() stays false if a resize above throws.
    rounds_ = rounds;
    return kCipherOk;
}

void Aes::clear() noexcept {
    sched_.clear();
    rounds_ = 0;
    accel_ = false;
}

namespace {
// Valid only while accel_ is false, as the AES-NI schedule is laid out differently.
inline const std::uint64_t* sliced(const SecureBuffer& b) {
    return reinterpret_cast<const std::uint64_t*>(b.data());
}
} // namespace

void Aes::encrypt_ecb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const noexcept {
    if (accel_) aes_detail::ni_encrypt_blocks(sched_.data(), rounds_, in, out, blocks);
    else aes_detail::ct_encrypt_blocks(sliced(sched_), rounds_, in, out, blocks);
}

void Aes::decrypt_ecb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const noexcept {
    if (accel_) aes_detail::ni_decrypt_blocks(sched_.data(), rounds_, in, out, blocks);
    else aes_detail::ct_decrypt_blocks(sliced(sched_), rounds_, in, out, blocks);
}

void Aes::encrypt_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                      std::uint8_t* iv) const noexcept {
    if (accel_) aes_detail::ni_cbc_encrypt(sched_.data(), rounds_, in, out, blocks, iv);
    else aes_detail::ct_cbc_encrypt(sliced(sched_), rounds_, in, out, blocks, iv);
}

// The portable path copies each group of ciphertext before writing, so out may equal in.
void Aes::decrypt_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                      std::uint8_t* iv) const noexcept {
    if (accel_) aes_detail::ni_cbc_decrypt(sched_.data(), rounds_, in, out, blocks, iv);
    else aes_detail::ct_cbc_decrypt(sliced(sched_), rounds_, in, out, blocks, iv);
}

// Handles whole blocks only; a shorter tail is up to the caller.
void Aes::ctr32_xor(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                    std::uint8_t counter[16]) const noexcept {
    if (accel_) aes_detail::ni_ctr32(sched_.data(), rounds_, in, out, blocks, counter);
    else aes_detail::ct_ctr32(sliced(sched_), rounds_, in, out, blocks, counter);
}

} // namespace vesk::crypto
