/*
 * Cuts a byte stream into 64-byte blocks for a compression function passed in by the caller, and
 * pads, saves or restores the computation. The number of waiting bytes is not stored but derived
 * from the bit count, so the count and the block buffer must advance together.
 */
#pragma once
// The buffering, padding and state layout that MD4 and MD5 share: four
// little-endian words, a 64-bit bit count, one 64-byte block (private to
// algorithms/crypto).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "algorithms/crypto/hash_common.h"
#include "algorithms/crypto/hash_util.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::crypto::detail {

struct MdLeContext {
    std::uint32_t* h;
    std::uint64_t* bits;
    std::uint8_t* block;
};

template <class Compress>
inline void md_le_update(MdLeContext c, const void* data, std::size_t n, Compress compress) noexcept {
    if (n == 0) return;
    // Taken before the count moves on: after 70 bytes it is 560 bits, and 70 & 63 gives 6 waiting
    // bytes.
    std::size_t have = (*c.bits >> 3) & 63;
    *c.bits += static_cast<std::uint64_t>(n) << 3;
    absorb<64>(c.block, have, static_cast<const std::uint8_t*>(data), n,
               [&](const std::uint8_t* p, std::size_t k) { compress(c.h, p, k); });
}

template <class Compress>
inline void md_le_final(MdLeContext c, std::uint8_t* out, Compress compress) noexcept {
    std::size_t have = (*c.bits >> 3) & 63;
    c.block[have++] = 0x80;
    // The length needs the last 8 bytes. With 55 bytes waiting the marker makes 56 and one block
    // is enough; with 56 it makes 57, so a second block follows.
    if (have > 56) {
        std::memset(c.block + have, 0, 64 - have);
        compress(c.h, c.block, 1);
        have = 0;
    }
    std::memset(c.block + have, 0, 56 - have);
    store_le64(c.block + 56, *c.bits);
    compress(c.h, c.block, 1);
    for (int i = 0; i < 4; ++i) store_le32(out + 4 * i, c.h[i]);
}

inline void md_le_get_state(const std::uint32_t* h, std::uint64_t bits, const std::uint8_t* block,
                            std::uint8_t* out) noexcept {
    for (int i = 0; i < 4; ++i) store_le32(out + 4 * i, h[i]);
    store_le64(out + 16, bits);
    std::size_t have = (bits >> 3) & 63;
    std::memcpy(out + 24, block, have);
    // Leftovers of earlier blocks stay out of the saved state.
    std::memset(out + 24 + have, 0, 64 - have);
}

[[nodiscard]] inline std::uint32_t md_le_set_state(std::uint32_t* h, std::uint64_t* bits, std::uint8_t* block,
                                                   const std::uint8_t* in, std::size_t n) noexcept {
    // Four words, the count and the block make 16 + 8 + 64 = 88 bytes. The test precedes every
    // write, so a refused state changes nothing.
    if (!in || n != 88) return kHashErrBadState;
    for (int i = 0; i < 4; ++i) h[i] = load_le32(in + 4 * i);
    *bits = load_le64(in + 16);
    std::memcpy(block, in + 24, 64);
    return kHashOk;
}

} // namespace vesk::crypto::detail
