// MD2 (RFC 1319).
#include "algorithms/crypto/md2.h"

#include <cstring>

#include "algorithms/crypto/hash_util.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::crypto {
namespace {

// The permutation of 0..255 built from the digits of pi.
constexpr std::uint8_t kS[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,  98,  167, 5,   243, 192, 199,
    115, 140, 152, 147, 43,  217, 188, 76,  130, 202, 30,  155, 87,  60,  253, 212, 224, 22,  103, 66,  111, 24,
    138, 23,  229, 18,  190, 78,  196, 214, 218, 158, 222, 73,  160, 251, 245, 142, 187, 47,  238, 122, 169, 104,
    121, 145, 21,  178, 7,   63,  148, 194, 16,  137, 11,  34,  95,  33,  128, 127, 93,  154, 90,  144, 50,  39,
    53,  62,  204, 231, 191, 247, 151, 3,   255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,
    170, 198, 79,  184, 56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241, 69,  157, 112, 89,
    100, 113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,   27,  96,  37,  173, 174, 176, 185, 246, 28,  70,
    97,  105, 52,  64,  126, 15,  85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249, 206, 186, 197, 234, 38,
    44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129, 77,  82,  106, 220, 55,  200, 108, 193,
    171, 250, 36,  225, 123, 8,   12,  189, 177, 74,  120, 136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254,
    59,  0,   29,  57,  242, 239, 183, 14,  102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,  49,  68,
    80,  180, 143, 237, 31,  26,  219, 153, 141, 51,  159, 17,  131, 20,
};

// 256 entries without a repeat cover all byte values, so a mistyped entry that duplicates another
// stops the build.
constexpr bool is_permutation() {
    bool seen[256] = {};
    for (std::uint8_t v : kS) {
        if (seen[v]) return false;
        seen[v] = true;
    }
    return true;
}
static_assert(is_permutation());

// The 18 rounds over the 48-byte buffer (state, block, state xor block).
void transform(std::uint8_t x[16], const std::uint8_t* block) noexcept {
    std::uint8_t buf[48];
    std::memcpy(buf, x, 16);
    for (int j = 0; j < 16; ++j) {
        buf[16 + j] = block[j];
        buf[32 + j] = static_cast<std::uint8_t>(x[j] ^ block[j]);
    }
    unsigned t = 0;
    for (unsigned i = 0; i < 18; ++i) {
        // t carries each new byte into the next lookup, and on into the next round, so the bytes
        // must be handled in this order.
        for (auto& b : buf) t = b ^= kS[t];
        // t is at most 255 before the addition, but 255 + 17 = 272 would run off the table; the
        // mask turns it into 16.
        t = (t + i) & 0xFF;
    }
    // Only the first 16 bytes become the new state; the other 32 are dropped.
    std::memcpy(x, buf, 16);
    secure_wipe(buf, sizeof buf);
}

} // namespace

void Md2::compress(const std::uint8_t* p, std::size_t nblocks) noexcept {
    for (; nblocks--; p += 16) {
        // The last checksum byte links the blocks, so they must arrive in message order.
        std::uint8_t l = checksum_[15];
        for (int j = 0; j < 16; ++j) l = checksum_[j] ^= kS[p[j] ^ l];
        transform(x_, p);
    }
}

// MD2 starts with state, checksum and count all zero, so clearing is the whole setup.
void Md2::init() noexcept { wipe(); }

void Md2::update(const void* data, std::size_t n) noexcept {
    if (n == 0) return;
    // absorb compresses a block as soon as it is full, so the count it returns is 0 to 15.
    count_ = static_cast<std::uint32_t>(
        detail::absorb<block_size>(block_, count_, static_cast<const std::uint8_t*>(data), n,
                                   [this](const std::uint8_t* p, std::size_t k) { compress(p, k); }));
}

void Md2::final(std::uint8_t out[digest_size]) noexcept {
    // 1 to 16 bytes, each holding the padding length: 13 waiting bytes get three bytes of 3, and
    // an empty buffer gets a whole block of 16.
    const std::uint8_t pad = static_cast<std::uint8_t>(block_size - count_);
    std::memset(block_ + count_, pad, pad);
    compress(block_, 1);
    // The checksum, which by now includes the padded block, is hashed as a last block. It goes to
    // transform directly because compress would alter it on the way.
    transform(x_, checksum_);
    std::memcpy(out, x_, digest_size);
    wipe();
}

void Md2::get_state(std::uint8_t out[state_size]) const noexcept {
    std::memcpy(out, x_, 16);
    std::memcpy(out + 16, checksum_, 16);
    detail::store_le32(out + 32, count_);
    std::memcpy(out + 36, block_, count_);
    std::memset(out + 36 + count_, 0, block_size - count_);
}

std::uint32_t Md2::set_state(const std::uint8_t* in, std::size_t n) noexcept {
    if (!in || n != state_size) return kHashErrBadState;
    std::uint32_t count = detail::load_le32(in + 32);
    // count_ serves as an offset into block_ and sets the pad length, so 16 or more would break
    // both. Nothing is written yet, so a refusal keeps the old state.
    if (count >= block_size) return kHashErrBadState;
    std::memcpy(x_, in, 16);
    std::memcpy(checksum_, in + 16, 16);
    count_ = count;
    std::memcpy(block_, in + 36, block_size);
    return kHashOk;
}

void Md2::wipe() noexcept { secure_wipe(this, sizeof *this); }

} // namespace vesk::crypto
