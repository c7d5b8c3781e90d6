// MD2 against nettle's (OpenSSL 3 has none): random messages of 0 to 10,000
// bytes fed in random pieces, also carried across an exported and
// re-imported state.
#include <nettle/md2.h>

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/crypto/md2.h"

namespace vesk::crypto {
namespace {

std::vector<std::uint8_t> nettle_md2(const std::vector<std::uint8_t>& m) {
    md2_ctx ctx;
    md2_init(&ctx);
    md2_update(&ctx, m.size(), m.data());
    std::vector<std::uint8_t> out(MD2_DIGEST_SIZE);
    md2_digest(&ctx, out.size(), out.data());
    return out;
}

std::vector<std::uint8_t> random_message(std::mt19937& rng) {
    std::vector<std::uint8_t> m(std::uniform_int_distribution<std::size_t>(0, 10000)(rng));
    for (auto& b : m) b = static_cast<std::uint8_t>(rng());
    return m;
}

// Feeds m in pieces of random sizes (empty pieces included); when
// `through_state` the context is exported once midway and the rest goes
// into a fresh one made from that state.
std::vector<std::uint8_t> ours(const std::vector<std::uint8_t>& m, std::mt19937& rng, bool through_state) {
    Md2 h;
    h.init();
    std::size_t at = 0;
    const std::size_t cut = m.empty() ? 0 : std::uniform_int_distribution<std::size_t>(0, m.size())(rng);
    bool moved = false;
    Md2 other;
    Md2* cur = &h;
    while (at < m.size() || (through_state && !moved)) {
        if (through_state && !moved && at >= cut) {
            std::uint8_t state[Md2::state_size];
            cur->get_state(state);
            EXPECT_EQ(other.set_state(state, sizeof state), 0u);
            cur = &other;
            moved = true;
            continue;
        }
        std::size_t left = m.size() - at;
        std::size_t n = std::uniform_int_distribution<std::size_t>(0, std::min<std::size_t>(left, 300))(rng);
        if (through_state && !moved && at + n > cut) n = cut - at;
        cur->update(m.data() + at, n);
        at += n;
    }
    std::vector<std::uint8_t> out(Md2::digest_size);
    cur->final(out.data());
    return out;
}

TEST(Md2NettleTest, RandomMessagesInRandomPiecesMatchNettle) {
    const std::uint32_t seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    for (int i = 0; i < 150; ++i) {
        std::vector<std::uint8_t> m = random_message(rng);
        ASSERT_EQ(ours(m, rng, false), nettle_md2(m)) << "length " << m.size();
    }
}

TEST(Md2NettleTest, DigestCarriedAcrossAnExportedStateMatchesNettle) {
    const std::uint32_t seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    for (int i = 0; i < 60; ++i) {
        std::vector<std::uint8_t> m = random_message(rng);
        ASSERT_EQ(ours(m, rng, true), nettle_md2(m)) << "length " << m.size();
    }
}

// Lengths around the 16-byte block, where padding (always 1 to 16 bytes)
// and the checksum block meet.
TEST(Md2NettleTest, BlockBoundaryLengthsMatchNettle) {
    std::mt19937 rng(1319);
    for (std::size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 49, 255, 256, 257}) {
        std::vector<std::uint8_t> m(len);
        for (auto& b : m) b = static_cast<std::uint8_t>(rng());
        EXPECT_EQ(ours(m, rng, false), nettle_md2(m)) << "length " << len;
    }
}

} // namespace
} // namespace vesk::crypto
