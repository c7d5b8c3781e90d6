#pragma once
// RC2 (RFC 2268) as a block cipher for the modes of cipher_mode.h.
//
// The key expansion's PITABLE reads and the mashing rounds' key-word reads
// are done by masked selection over the whole table, so neither the key nor
// the data picks a memory address. The expanded key is wiped with the object.
#include <cstddef>
#include <cstdint>
#include <span>

#include "algorithms/crypto/block_cipher.h"

namespace vesk::crypto {

class Rc2 final : public BlockCipher {
public:
    static constexpr std::size_t kBlockSize = 8;

    Rc2() = default;
    Rc2(const Rc2&) = default;
    Rc2& operator=(const Rc2&) = default;
    ~Rc2();

    // 1 to 128 key bytes and 1 to 1024 effective key bits; kCipherErrInvalidKey
    // otherwise.
    [[nodiscard]] std::uint32_t set_key(std::span<const std::uint8_t> key, unsigned effective_bits);
    // Effective key bits = 8 x key length, as the cipher keys of this suite use.
    [[nodiscard]] std::uint32_t set_key(std::span<const std::uint8_t> key) {
        return set_key(key, unsigned(8 * key.size()));
    }
    void clear() noexcept;
    bool has_key() const noexcept { return keyed_; }

    std::size_t block_size() const noexcept override { return kBlockSize; }
    void encrypt_ecb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const noexcept override;
    void decrypt_ecb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const noexcept override;
    void encrypt_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                     std::uint8_t* iv) const noexcept override;
    void decrypt_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                     std::uint8_t* iv) const noexcept override;

private:
    std::uint64_t packed_[16] = {};  // the 64 key words K[i], four to a word (K[4w+n] at bits 16n)
    bool keyed_ = false;
};

} // namespace vesk::crypto
