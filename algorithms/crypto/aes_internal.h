#pragma once
// Private to the AES sources: the two implementations behind aes.h.
#include <cstddef>
#include <cstdint>

namespace vesk::crypto::aes_detail {

// FIPS 197 key expansion into big-endian round-key words w[0 .. 4*(rounds+1)),
// with the S-box computed in constant time. key_len is 16, 24 or 32.
void expand_key(const std::uint8_t* key, std::size_t key_len, std::uint32_t* w, unsigned rounds) noexcept;

// The S-box over n bytes (n <= 64) in place, constant time.
void sub_bytes_ct(std::uint8_t* bytes, std::size_t n) noexcept;

// Portable bitsliced code. rk: (rounds+1) * 8 words made by ct_slice_round_keys.
void ct_slice_round_keys(const std::uint32_t* w, unsigned rounds, std::uint64_t* rk) noexcept;
void ct_encrypt_blocks(const std::uint64_t* rk, unsigned rounds, const std::uint8_t* in, std::uint8_t* out,
                       std::size_t blocks) noexcept;
void ct_decrypt_blocks(const std::uint64_t* rk, unsigned rounds, const std::uint8_t* in, std::uint8_t* out,
                       std::size_t blocks) noexcept;
void ct_cbc_encrypt(const std::uint64_t* rk, unsigned rounds, const std::uint8_t* in, std::uint8_t* out,
                    std::size_t blocks, std::uint8_t* iv) noexcept;
void ct_cbc_decrypt(const std::uint64_t* rk, unsigned rounds, const std::uint8_t* in, std::uint8_t* out,
                    std::size_t blocks, std::uint8_t* iv) noexcept;
void ct_ctr32(const std::uint64_t* rk, unsigned rounds, const std::uint8_t* in, std::uint8_t* out,
              std::size_t blocks, std::uint8_t* counter) noexcept;

// AES-NI code. ks: (rounds+1) encryption keys then (rounds+1) decryption keys.
void ni_make_schedule(const std::uint32_t* w, unsigned rounds, std::uint8_t* ks) noexcept;
void ni_encrypt_blocks(const std::uint8_t* ks, unsigned rounds, const std::uint8_t* in, std::uint8_t* out,
                       std::size_t blocks) noexcept;
void ni_decrypt_blocks(const std::uint8_t* ks, unsigned rounds, const std::uint8_t* in, std::uint8_t* out,
                       std::size_t blocks) noexcept;
void ni_cbc_encrypt(const std::uint8_t* ks, unsigned rounds, const std::uint8_t* in, std::uint8_t* out,
                    std::size_t blocks, std::uint8_t* iv) noexcept;
void ni_cbc_decrypt(const std::uint8_t* ks, unsigned rounds, const std::uint8_t* in, std::uint8_t* out,
                    std::size_t blocks, std::uint8_t* iv) noexcept;
void ni_ctr32(const std::uint8_t* ks, unsigned rounds, const std::uint8_t* in, std::uint8_t* out,
              std::size_t blocks, std::uint8_t* counter) noexcept;

// Adds n to the big-endian 32-bit counter in bytes 12..15, wrapping.
inline void ctr32_add(std::uint8_t* counter, std::uint32_t n) noexcept {
    std::uint32_t c = (std::uint32_t(counter[12]) << 24) | (std::uint32_t(counter[13]) << 16) |
                      (std::uint32_t(counter[14]) << 8) | counter[15];
    c += n;
    counter[12] = std::uint8_t(c >> 24);
    counter[13] = std::uint8_t(c >> 16);
    counter[14] = std::uint8_t(c >> 8);
    counter[15] = std::uint8_t(c);
}

} // namespace vesk::crypto::aes_detail
