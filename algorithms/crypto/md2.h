#pragma once
// MD2 (RFC 1319).
//
// State layout handed to applications, 52 bytes: the 16-byte state, the
// 16-byte checksum, the number of waiting bytes (32-bit little-endian, 0 to
// 15), the 16-byte block.
#include <cstddef>
#include <cstdint>

#include "algorithms/crypto/hash_common.h"

namespace vesk::crypto {

class Md2 {
public:
    static constexpr std::size_t digest_size = 16;
    static constexpr std::size_t block_size = 16;
    static constexpr std::size_t state_size = 52;

    void init() noexcept;
    void update(const void* data, std::size_t n) noexcept;
    // Writes the digest and clears the whole context.
    void final(std::uint8_t out[digest_size]) noexcept;
    void get_state(std::uint8_t out[state_size]) const noexcept;
    // Refuses a wrong size or a waiting count above 15.
    [[nodiscard]] std::uint32_t set_state(const std::uint8_t* in, std::size_t n) noexcept;
    void wipe() noexcept;

private:
    void compress(const std::uint8_t* p, std::size_t nblocks) noexcept;

    std::uint8_t x_[16] = {};
    std::uint8_t checksum_[16] = {};
    std::uint32_t count_ = 0;
    std::uint8_t block_[block_size] = {};
};

} // namespace vesk::crypto
