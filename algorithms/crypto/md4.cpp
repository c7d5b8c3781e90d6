// MD4 (RFC 1320), with the 48 steps unrolled at compile time.
#include "algorithms/crypto/md4.h"

#include <bit>
#include <utility>

#include "algorithms/crypto/hash_md_le.h"

namespace vesk::crypto {
namespace {

// The row is the round and the column the step within its group of four: step 17 rotates by
// kShift[1][1] = 5.
constexpr int kShift[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
constexpr int kRound3Order[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

// Gives the message word a step reads. The second round goes through the words in strides of four:
// steps 16 to 20 read words 0, 4, 8, 12 and 1.
constexpr int word_index(int i) {
    switch (i / 16) {
    case 0: return i;
    case 1: return (i % 4) * 4 + (i % 16) / 4;
    default: return kRound3Order[i % 16];
    }
}

template <int i>
inline void step(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, const std::uint32_t* x) noexcept {
    std::uint32_t f;
    // Takes c where b has a 1 bit and d where it has a 0. The second round takes the majority of
    // the three bits, the third their parity.
    if constexpr (i < 16) f = d ^ (b & (c ^ d));
    else if constexpr (i < 32) f = ((b & c) | (d & (b | c))) + 0x5A827999u;
    else f = (b ^ c ^ d) + 0x6ED9EBA1u;
    a = std::rotl(a + f + x[word_index(i)], kShift[i / 16][i % 4]);
}

template <int i>
inline void four(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d, const std::uint32_t* x) noexcept {
    // The arguments rotate instead of the values, and after four steps each register is back in
    // its own role.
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
        // Twelve groups of four make the 48 steps. The comma fold runs them left to right, as
        // needed because each step uses the result of the one before.
        all_steps(a, b, c, d, x, std::make_integer_sequence<int, 12>{});
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        p += 64;
    }
    secure_wipe(x, sizeof x);
}

} // namespace

void Md4::init() noexcept {
    h_[0] = 0x67452301;
    h_[1] = 0xefcdab89;
    h_[2] = 0x98badcfe;
    h_[3] = 0x10325476;
    // block_ may keep old bytes: with a count of 0 none of them is taken as waiting.
    bits_ = 0;
}

void Md4::update(const void* data, std::size_t n) noexcept { detail::md_le_update({h_, &bits_, block_}, data, n, compress); }

void Md4::final(std::uint8_t out[digest_size]) noexcept {
    // out is filled before the wipe, which also removes the start values, so the next message
    // needs init().
    detail::md_le_final({h_, &bits_, block_}, out, compress);
    wipe();
}

void Md4::get_state(std::uint8_t out[state_size]) const noexcept { detail::md_le_get_state(h_, bits_, block_, out); }

std::uint32_t Md4::set_state(const std::uint8_t* in, std::size_t n) noexcept {
    return detail::md_le_set_state(h_, &bits_, block_, in, n);
}

void Md4::wipe() noexcept { secure_wipe(this, sizeof *this); }

} // namespace vesk::crypto
