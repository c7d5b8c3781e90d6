// MD5 (RFC 1321), with the 64 steps unrolled at compile time.
#include "algorithms/crypto/md5.h"

#include <bit>
#include <utility>

#include "algorithms/crypto/hash_md_le.h"

namespace vesk::crypto {
namespace {

// T[i] = floor(2^32 * |sin(i + 1)|).
constexpr std::uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Gives the message word for step i, 0 to 63: step 17 reads (1 + 85) % 16 = 6, step 33 reads (5 +
// 99) % 16 = 8 and step 49 reads 343 % 16 = 7. The start of the round need not be subtracted from
// i, since multiples of 16 vanish in the remainder.
constexpr int word_index(int i) {
    switch (i / 16) {
    case 0: return i;
    case 1: return (1 + 5 * i) % 16;
    case 2: return (5 + 3 * i) % 16;
    default: return (7 * i) % 16;
    }
}

template <int i>
inline void step(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, const std::uint32_t* x) noexcept {
    std::uint32_t f;
    // In the first round the bits of b choose between c (1) and d (0); in the second the bits of d
    // choose between b (1) and c (0).
    if constexpr (i < 16) f = d ^ (b & (c ^ d));
    else if constexpr (i < 32) f = c ^ (d & (b ^ c));
    else if constexpr (i < 48) f = b ^ c ^ d;
    else f = c ^ (b | ~d);
    // Unlike in MD4, b is added after the rotation, and each step has a constant of its own, so i
    // indexes kT directly.
    a = std::rotl(a + f + x[word_index(i)] + kT[i], kShift[i / 16][i % 4]) + b;
}

template <int i>
inline void four(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d, const std::uint32_t* x) noexcept {
    // Each step changes only its first argument, and the next step reads that register as its b.
    step<i>(a, b, c, d, x);
    step<i + 1>(d, a, b, c, x);
    step<i + 2>(c, d, a, b, x);
    step<i + 3>(b, c, d, a, x);
}

template <int... G>
inline void all_steps(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d, const std::uint32_t* x,
                      std::integer_sequence<int, G...>) noexcept {
    (four<4 * G>(a, b, c, d, x), ...);
}

void compress(std::uint32_t* h, const std::uint8_t* p, std::size_t n) noexcept {
    std::uint32_t x[16];
    while (n--) {
        for (int i = 0; i < 16; ++i) x[i] = detail::load_le32(p + 4 * i);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        all_steps(a, b, c, d, x, std::make_integer_sequence<int, 16>{});
        // h still holds the state from before this block; the results are added to it, not stored
        // over it, and the sum feeds the next block.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        p += 64;
    }
    // x still holds the words of the last block; earlier ones were overwritten in the loop, so one
    // wipe at the end is enough.
    secure_wipe(x, sizeof x);
}

} // namespace

void Md5::init() noexcept {
    h_[0] = 0x67452301;
    h_[1] = 0xefcdab89;
    h_[2] = 0x98badcfe;
    h_[3] = 0x10325476;
    bits_ = 0;
}

// The braces pass pointers to this object's members, so the shared helper updates h_, bits_ and
// block_ in place.
void Md5::update(const void* data, std::size_t n) noexcept { detail::md_le_update({h_, &bits_, block_}, data, n, compress); }

void Md5::final(std::uint8_t out[digest_size]) noexcept {
    detail::md_le_final({h_, &bits_, block_}, out, compress);
    wipe();
}

void Md5::get_state(std::uint8_t out[state_size]) const noexcept { detail::md_le_get_state(h_, bits_, block_, out); }

std::uint32_t Md5::set_state(const std::uint8_t* in, std::size_t n) noexcept {
    // No waiting count has to be checked: it comes from bits_ through a mask and cannot exceed 63.
    return detail::md_le_set_state(h_, &bits_, block_, in, n);
}

void Md5::wipe() noexcept { secure_wipe(this, sizeof *this); }

} // namespace vesk::crypto
