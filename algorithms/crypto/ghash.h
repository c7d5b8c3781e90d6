#pragma once
// GHASH of NIST SP 800-38D: Y = (Y xor X) * H over GF(2^128), block by block.
//
// Two implementations, chosen by set_key (see cpu.h): PCLMULQDQ with eight
// blocks folded per reduction, and a portable one that forms carry-less
// products with ordinary integer multiplications on bits spread five apart,
// so that neither the hash key nor the data picks a table entry or a branch.
// The key and the accumulator are wiped with the object.
#include <cstddef>
#include <cstdint>

namespace vesk::crypto {

class Ghash {
public:
    Ghash() = default;
    Ghash(const Ghash&) = default;
    Ghash& operator=(const Ghash&) = default;
    ~Ghash();

    // h is the hash subkey E(K, 0^128). Also resets the accumulator.
    void set_key(const std::uint8_t h[16]) noexcept;
    void clear() noexcept;
    bool accelerated() const noexcept { return accel_; }

    void reset() noexcept { y_[0] = y_[1] = 0; }
    // Absorbs len bytes as whole blocks, a last partial block padded with zeros.
    void update(const std::uint8_t* data, std::size_t len) noexcept;
    // Absorbs one block.
    void update_block(const std::uint8_t block[16]) noexcept { update(block, 16); }
    // The accumulator Y as 16 bytes.
    void digest(std::uint8_t out[16]) const noexcept;

private:
    // Values are two 64-bit words: [0] bytes 0..7, [1] bytes 8..15, big-endian.
    std::uint64_t y_[2] = {0, 0};
    std::uint64_t h_[8][2] = {};  // H, H^2 .. H^8 (powers only on the PCLMULQDQ path)
    bool accel_ = false;
};

namespace ghash_detail {
// PCLMULQDQ code (ghash_clmul.cpp).
void clmul_powers(std::uint64_t h[8][2]) noexcept;
void clmul_update(std::uint64_t y[2], const std::uint64_t h[8][2], const std::uint8_t* data,
                  std::size_t blocks) noexcept;
} // namespace ghash_detail

} // namespace vesk::crypto
