#pragma once
// SHA-256, SHA-384 and SHA-512 (FIPS 180-4).
//
// State layouts handed to applications (little-endian integers):
//   SHA-256, 104 bytes: H0..H7 (32-bit); the bit length (64-bit); the 64-byte block.
//   SHA-384/512, 208 bytes: H0..H7 (64-bit); the bit length as two 64-bit
//   words, low first; the 128-byte block.
// The waiting bytes sit at the start of the block; their number is the bit
// length / 8 modulo the block size.
#include <cstddef>
#include <cstdint>

#include "algorithms/crypto/hash_common.h"

namespace vesk::crypto {

// One or more compressions on the best path the CPU offers now.
void sha256_compress_blocks(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t n) noexcept;
void sha512_compress_blocks(std::uint64_t state[8], const std::uint8_t* blocks, std::size_t n) noexcept;

class Sha256 {
public:
    static constexpr std::size_t digest_size = 32;
    static constexpr std::size_t block_size = 64;
    static constexpr std::size_t state_size = 104;

    // Initial values, nothing waiting. Also picks the compression path.
    void init() noexcept;
    void update(const void* data, std::size_t n) noexcept;
    // Writes the digest and clears the whole context.
    void final(std::uint8_t out[digest_size]) noexcept;
    void get_state(std::uint8_t out[state_size]) const noexcept;
    // Refuses a size other than state_size and leaves the context as it was.
    [[nodiscard]] std::uint32_t set_state(const std::uint8_t* in, std::size_t n) noexcept;
    void wipe() noexcept;

private:
    void compress(const std::uint8_t* p, std::size_t nblocks) noexcept;

    std::uint32_t h_[8] = {};
    std::uint64_t bits_ = 0;
    std::uint8_t path_ = 0;
    std::uint8_t block_[block_size] = {};
};

namespace detail {

// SHA-512 and its truncation SHA-384 differ only in initial values and digest
// length.
template <std::size_t DigestSize>
class Sha512Family {
public:
    static constexpr std::size_t digest_size = DigestSize;
    static constexpr std::size_t block_size = 128;
    static constexpr std::size_t state_size = 208;

    // Initial values, nothing waiting. Also picks the compression path.
    void init() noexcept;
    void update(const void* data, std::size_t n) noexcept;
    // Writes the digest and clears the whole context.
    void final(std::uint8_t out[digest_size]) noexcept;
    void get_state(std::uint8_t out[state_size]) const noexcept;
    // Refuses a size other than state_size and leaves the context as it was.
    [[nodiscard]] std::uint32_t set_state(const std::uint8_t* in, std::size_t n) noexcept;
    void wipe() noexcept;

private:
    std::uint64_t h_[8] = {};
    std::uint64_t bits_lo_ = 0;
    std::uint64_t bits_hi_ = 0;
    std::uint8_t path_ = 0;
    std::uint8_t block_[block_size] = {};
};

extern template class Sha512Family<48>;
extern template class Sha512Family<64>;

} // namespace detail

using Sha384 = detail::Sha512Family<48>;
using Sha512 = detail::Sha512Family<64>;

} // namespace vesk::crypto
