#pragma once
// Byte-order helpers of the hash functions (private to algorithms/crypto).
// The tree is x86-64 only, so loads are plain unaligned reads plus a swap.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vesk::crypto::detail {

inline std::uint32_t load_le32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline std::uint64_t load_le64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline std::uint32_t load_be32(const std::uint8_t* p) noexcept { return __builtin_bswap32(load_le32(p)); }
inline std::uint64_t load_be64(const std::uint8_t* p) noexcept { return __builtin_bswap64(load_le64(p)); }

inline void store_le32(std::uint8_t* p, std::uint32_t v) noexcept { std::memcpy(p, &v, 4); }
inline void store_le64(std::uint8_t* p, std::uint64_t v) noexcept { std::memcpy(p, &v, 8); }
inline void store_be32(std::uint8_t* p, std::uint32_t v) noexcept { store_le32(p, __builtin_bswap32(v)); }
inline void store_be64(std::uint8_t* p, std::uint64_t v) noexcept { store_le64(p, __builtin_bswap64(v)); }

} // namespace vesk::crypto::detail

namespace vesk::crypto::detail {

// Feeds n bytes into a block buffer that holds `have` waiting bytes. Whole
// blocks go to compress(pointer, count) straight from the input, without a
// copy, wherever the buffer is empty. Returns the number of bytes now waiting.
template <std::size_t B, class F>
inline std::size_t absorb(std::uint8_t* block, std::size_t have, const std::uint8_t* p, std::size_t n,
                          F&& compress) noexcept {
    if (have) {
        std::size_t take = B - have < n ? B - have : n;
        std::memcpy(block + have, p, take);
        have += take;
        p += take;
        n -= take;
        if (have < B) return have;
        compress(block, 1);
    }
    if (n >= B) {
        compress(p, n / B);
        p += n - n % B;
        n %= B;
    }
    if (n) std::memcpy(block, p, n);
    return n;
}

} // namespace vesk::crypto::detail
