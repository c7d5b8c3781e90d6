#pragma once
// AES-128/192/256 (FIPS 197) with ECB, CBC (NIST SP 800-38A) and the 32-bit
// counter mode that GCM runs on.
//
// Two implementations, chosen when the key is set (see cpu.h): AES-NI, and a
// portable bitsliced one that works on four blocks at once with no
// secret-dependent table index or branch (the S-box is the inverse in GF(2^8)
// followed by the affine map, computed on bit slices). The round keys live in
// a SecureBuffer and are wiped with the object.
#include <cstddef>
#include <cstdint>
#include <span>

#include "algorithms/crypto/block_cipher.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::crypto {

class Aes final : public BlockCipher {
public:
    static constexpr std::size_t kBlockSize = 16;

    Aes() = default;
    Aes(const Aes&) = default;
    Aes& operator=(const Aes&) = default;
    Aes(Aes&&) noexcept = default;
    Aes& operator=(Aes&&) noexcept = default;
    ~Aes() = default;

    // Expands a 16, 24 or 32-byte key for both directions; kCipherErrInvalidKey
    // for any other length (the object keeps no key then).
    [[nodiscard]] std::uint32_t set_key(std::span<const std::uint8_t> key);
    void clear() noexcept;

    bool has_key() const noexcept { return rounds_ != 0; }
    unsigned rounds() const noexcept { return rounds_; }
    std::size_t key_size() const noexcept { return rounds_ ? 4 * (rounds_ - 6) : 0; }
    // True when the key was set up for AES-NI.
    bool accelerated() const noexcept { return accel_; }

    std::size_t block_size() const noexcept override { return kBlockSize; }
    void encrypt_ecb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const noexcept override;
    void decrypt_ecb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const noexcept override;
    void encrypt_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                     std::uint8_t* iv) const noexcept override;
    void decrypt_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                     std::uint8_t* iv) const noexcept override;

    void encrypt_block(const std::uint8_t in[16], std::uint8_t out[16]) const noexcept {
        encrypt_ecb(in, out, 1);
    }
    void decrypt_block(const std::uint8_t in[16], std::uint8_t out[16]) const noexcept {
        decrypt_ecb(in, out, 1);
    }

    // Counter mode with the 32-bit increment of GCM: block i of the run is XORed
    // with E(K, counter), after which the last four bytes of counter (big-endian)
    // are incremented with wrap-around. counter ends up at the next block's value.
    void ctr32_xor(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                   std::uint8_t counter[16]) const noexcept;

private:
    // AES-NI: (rounds+1) encryption round keys, then (rounds+1) decryption round
    // keys for the equivalent inverse cipher, 16 bytes each.
    // Portable: (rounds+1) round keys in bitsliced form, 8 words of 64 bits each.
    SecureBuffer sched_;
    unsigned rounds_ = 0;
    bool accel_ = false;
};

} // namespace vesk::crypto
