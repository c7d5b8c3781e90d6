#pragma once
// The face that the block modes (cipher_mode.h) see of a keyed block cipher:
// whole blocks in ECB or CBC. AES, DES, triple DES and RC2 implement it.
// Callers pass whole blocks only; in and out may be the same buffer (exactly
// the same, not partly overlapping). The iv buffer (block_size bytes) holds
// the chaining value and receives the last ciphertext block.
#include <cstddef>
#include <cstdint>

namespace vesk::crypto {

class BlockCipher {
public:
    virtual std::size_t block_size() const noexcept = 0;
    virtual void encrypt_ecb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const noexcept = 0;
    virtual void decrypt_ecb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const noexcept = 0;
    virtual void encrypt_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                             std::uint8_t* iv) const noexcept = 0;
    virtual void decrypt_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                             std::uint8_t* iv) const noexcept = 0;

protected:
    BlockCipher() = default;
    BlockCipher(const BlockCipher&) = default;
    BlockCipher& operator=(const BlockCipher&) = default;
    ~BlockCipher() = default;
};

} // namespace vesk::crypto
