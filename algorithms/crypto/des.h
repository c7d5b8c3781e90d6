#pragma once
// DES (FIPS 46-3) and triple DES in EDE form (NIST SP 800-67), as block
// ciphers for the modes of cipher_mode.h.
//
// The S-boxes are read without a secret-dependent index: each output bit of
// an S-box is one 64-bit word indexed by its 6-bit input, read with a shift
// (and already placed where the permutation P puts it), so the timing does not
// follow the key or the data. Where the processor has the AVX-512 byte and bit
// permutes, the S-boxes are instead a table held in vector registers and read
// with a byte permute, and E, P, IP and FP are bit gathers: no memory index
// and no branch follows a secret there either. Without those but with AVX2,
// ECB and CBC decryption run bitsliced, 256 blocks at a time, the S-boxes as
// logic on bit vectors, and CBC encryption reads the S-box truth tables with
// four-lane variable shifts, carrying the halves expanded by E. Each key
// picks its path when it is set (cpu.h). Parity bits are ignored and never
// adjusted. Round keys are wiped with the object.
#include <cstddef>
#include <cstdint>
#include <span>

#include "algorithms/crypto/block_cipher.h"

namespace vesk::crypto {

// True when the 8 bytes are one of the 4 weak or 12 semi-weak DES keys of
// NIST SP 800-67, compared byte for byte with their odd-parity form (so the
// same key with a parity bit changed is not matched).
[[nodiscard]] bool des_is_weak_key(const std::uint8_t key[8]) noexcept;

class Des final : public BlockCipher {
public:
    static constexpr std::size_t kBlockSize = 8;

    Des() = default;
    Des(const Des&) = default;
    Des& operator=(const Des&) = default;
    ~Des();

    // 8 bytes, not a weak or semi-weak key; kCipherErrInvalidKey otherwise.
    [[nodiscard]] std::uint32_t set_key(std::span<const std::uint8_t> key);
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
    std::uint8_t sub_[16][8] = {};  // 16 round keys, eight 6-bit groups each
    std::uint64_t lanes_[16] = {};  // the same keys laid out for the vector path
    bool keyed_ = false;
    bool vector_ = false;
    bool slice_ = false;  // AVX2 without the vector path (bitsliced and shift code)
};

class TripleDes final : public BlockCipher {
public:
    static constexpr std::size_t kBlockSize = 8;

    TripleDes() = default;
    TripleDes(const TripleDes&) = default;
    TripleDes& operator=(const TripleDes&) = default;
    ~TripleDes();

    // 24 bytes K1 K2 K3, or 16 bytes K1 K2 (two-key, K3 = K1). K1 must not be a
    // weak or semi-weak key; K2 and K3 are not tested (K1 = K2 = K3 encrypts as
    // single DES). kCipherErrInvalidKey otherwise.
    [[nodiscard]] std::uint32_t set_key(std::span<const std::uint8_t> key);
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
    std::uint8_t sub_[3][16][8] = {};
    std::uint64_t lanes_[3][16] = {};
    bool keyed_ = false;
    bool vector_ = false;
    bool slice_ = false;  // AVX2 without the vector path (bitsliced and shift code)
};

} // namespace vesk::crypto
