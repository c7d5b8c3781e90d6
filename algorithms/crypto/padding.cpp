#include "algorithms/crypto/padding.h"

#include <cstring>

#include "algorithms/crypto/cipher_codes.h"

namespace vesk::crypto {
namespace {

// All ones when a <= b, else zero (a, b < 2^31), without a branch.
inline std::uint32_t mask_le(std::uint32_t a, std::uint32_t b) noexcept {
    return std::uint32_t(0) - (((b - a) >> 31) ^ 1);
}

} // namespace

void pkcs7_pad_block(const std::uint8_t* tail, std::size_t tail_len, std::size_t block_size,
                     std::uint8_t* out) noexcept {
    if (out != tail && tail_len) std::memmove(out, tail, tail_len);
    std::uint8_t k = std::uint8_t(block_size - tail_len);
    std::memset(out + tail_len, k, k);
}

std::uint32_t pkcs7_check(const std::uint8_t* block, std::size_t block_size, std::size_t* pad_len) noexcept {
    const std::uint32_t n = std::uint32_t(block_size);
    const std::uint32_t p = block[n - 1];
    // bad: p == 0 or p > n, or a byte among the last p differs from p.
    std::uint32_t bad = mask_le(p, 0) | ~mask_le(p, n);
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t in_pad = mask_le(n - i, p);  // position i is one of the last p
        bad |= in_pad & (std::uint32_t(block[i]) ^ p);
    }
    asm volatile("" : "+r"(bad));
    std::uint32_t ok = std::uint32_t(0) - (((bad | (std::uint32_t(0) - bad)) >> 31) ^ 1);  // all ones iff bad == 0
    *pad_len = p & ok;
    return (kCipherOk & ok) | (kCipherErrDecrypt & ~ok);
}

} // namespace vesk::crypto
