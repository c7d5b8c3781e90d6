#pragma once
// MD5 (RFC 1321).
//
// State layout handed to applications, 88 bytes, little-endian: A, B, C, D;
// the message length in bits as two 32-bit words, low first; the 64-byte block
// with the waiting bytes at its start (their number is the bit length / 8
// modulo 64).
#include <cstddef>
#include <cstdint>

#include "algorithms/crypto/hash_common.h"

namespace vesk::crypto {

class Md5 {
public:
    static constexpr std::size_t digest_size = 16;
    static constexpr std::size_t block_size = 64;
    static constexpr std::size_t state_size = 88;

    void init() noexcept;
    void update(const void* data, std::size_t n) noexcept;
    // Writes the digest and clears the whole context.
    void final(std::uint8_t out[digest_size]) noexcept;
    void get_state(std::uint8_t out[state_size]) const noexcept;
    // Refuses a size other than state_size and leaves the context as it was.
    [[nodiscard]] std::uint32_t set_state(const std::uint8_t* in, std::size_t n) noexcept;
    void wipe() noexcept;

private:
    std::uint32_t h_[4] = {};
    std::uint64_t bits_ = 0;
    std::uint8_t block_[block_size] = {};
};

} // namespace vesk::crypto
