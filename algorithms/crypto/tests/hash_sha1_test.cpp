// SHA-1 against OpenSSL, the FIPS example, its state layout and both
// compression paths.
#include "algorithms/crypto/sha1.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "algorithms/crypto/cpu.h"
#include "algorithms/crypto/hash_paths.h"
#include "testing/json.h"

namespace vesk::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The 20-byte buffer matches SHA-1's fixed digest size, so the length OpenSSL reports in len is
// not needed to trim the result.
Bytes openssl_sha1(const Bytes& m) {
    Bytes out(20);
    unsigned len = 0;
    EVP_Digest(m.data(), m.size(), out.data(), &len, EVP_sha1(), nullptr);
    return out;
}

// Builds a new context for every call, so no state carries over between digests. init must come
// before the first update.
Bytes ours(const Bytes& m) {
    Sha1 h;
    h.init();
    h.update(m.data(), m.size());
    Bytes out(20);
    h.final(out.data());
    return out;
}

// Takes the low eight bits of one generator draw per byte. The tests use fixed seeds, so the data
// repeats from run to run, but adding a draw or changing a length shifts all bytes that follow
// from the same generator.
Bytes random_bytes(std::mt19937& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// Runs body once on the hardware path (if any) and once on the portable one.
template <class F>
void on_both_paths(F body) {
    {
        // The inner braces end this trace before the second run, so a failure message names just
        // the path it came from.
        SCOPED_TRACE("default path");
        body();
    }
    // Declared after the first run and alive until the function returns, so only the second call
    // of body falls under it.
    ScopedPortableCpu portable;
    SCOPED_TRACE("portable path");
    body();
}

TEST(Sha1Test, DigestOfAbcIsTheFipsExample) {
    on_both_paths([] {
        EXPECT_EQ(testing::to_hex(ours({'a', 'b', 'c'})), "a9993e364706816aba3e25717850c26c9cd0d89d");
    });
}

TEST(Sha1Test, MatchesOpenSslAcrossBlockBoundaries) {
    on_both_paths([] {
        std::mt19937 rng(1);
        std::vector<std::size_t> lengths;
        // Covers the padding edges as well as the block edges. The 0x80 byte and the 8-byte length
        // need nine bytes: 55 + 9 = 64 still fits one block, while 56 spills into a second. The
        // same step recurs at 119/120 and 183/184.
        for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
        for (int i = 0; i < 40; ++i) lengths.push_back(rng() % 5000);
        for (std::size_t n : lengths) {
            Bytes m = random_bytes(rng, n);
            // ASSERT returns from the lambda only, so a mismatch on the default path ends that run
            // but the portable run still takes place.
            ASSERT_EQ(ours(m), openssl_sha1(m)) << "length " << n;
        }
    });
}

TEST(Sha1Test, SplitUpdatesGiveTheOneShotDigest) {
    on_both_paths([] {
        std::mt19937 rng(2);
        Bytes m = random_bytes(rng, 1000);
        // Sizes below, at and just above the 64-byte block. Pieces of 1 and 3 bytes fill a block
        // slowly, 63 and 65 drift across the boundary, and 127 mixes a whole block with a partial
        // one.
        for (std::size_t piece : {1u, 3u, 63u, 64u, 65u, 127u}) {
            Sha1 h;
            h.init();
            // The last piece is cut to what is left: with 63-byte pieces, 15 of them cover 945
            // bytes and the final update gets 55.
            for (std::size_t at = 0; at < m.size(); at += piece)
                h.update(m.data() + at, std::min(piece, m.size() - at));
            Bytes out(20);
            h.final(out.data());
            EXPECT_EQ(out, openssl_sha1(m)) << "piece " << piece;
        }
    });
}

TEST(Sha1Test, EveryPathTheCpuOffersAgreesWithThePortableOne) {
    const CpuFeatures& f = cpu_features_hardware();
    using Fn = void (*)(std::uint32_t*, const std::uint8_t*, std::size_t) noexcept;
    // Pairs a compression function with the CPU features it needs. These functions are called
    // directly, so a path whose flags are not all set must be skipped: running an instruction the
    // CPU lacks would kill the test process.
    struct Path {
        const char* name;
        bool available;
        Fn fn;
    } paths[] = {{"avx2", f.avx2 && f.bmi2, detail::sha1_compress_avx2},
                 {"sha-ni", f.sha_ni && f.sse41 && f.ssse3, detail::sha1_compress_shani}};
    std::mt19937 rng(3);
    for (int i = 0; i < 200; ++i) {
        // One to four blocks, 64 to 256 bytes, so the step from one block to the next inside a
        // single call is covered too.
        Bytes blocks = random_bytes(rng, 64 * (1 + rng() % 4));
        std::uint32_t ref[5], st[5];
        // Random chaining values instead of the standard initial ones, since compression has to
        // agree for any state reached in mid-message.
        for (auto& x : ref) x = static_cast<std::uint32_t>(rng());
        std::uint32_t init[5];
        // The start state is saved first because the portable call overwrites ref with its result.
        std::memcpy(init, ref, sizeof init);
        detail::sha1_compress_portable(ref, blocks.data(), blocks.size() / 64);
        for (const Path& p : paths) {
            if (!p.available) continue;
            // Reloaded for each path, otherwise the second one would start from the first one's
            // output.
            std::memcpy(st, init, sizeof st);
            p.fn(st, blocks.data(), blocks.size() / 64);
            ASSERT_EQ(0, std::memcmp(st, ref, sizeof st)) << p.name;
        }
    }
}

TEST(Sha1Test, CompressOfThePaddedBlockGivesTheDigest) {
    // The initialiser zeroes the other 60 bytes, which supplies both the zero padding and the
    // upper bytes of the 64-bit length. Three message bytes are 24 bits, so only the last byte of
    // the length is nonzero.
    std::uint8_t block[64] = {'a', 'b', 'c', 0x80};
    block[63] = 24;  // bit length, big-endian
    // The standard initial state has to come from the caller, as sha1_compress only advances what
    // it is given. After the one padded block the words are the digest itself: st[0] holds its
    // first four bytes, st[4] its last four.
    std::uint32_t st[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    sha1_compress(st, block);
    EXPECT_EQ(st[0], 0xa9993e36u);
    EXPECT_EQ(st[4], 0x9cd0d89du);
}

TEST(Sha1Test, ShortWordMessagesMatchOpenSslEvenWhenTheDigestOverwritesTheInput) {
    on_both_paths([] {
        std::mt19937 rng(4);
        // Thirteen words are the most that fit one padded block: 52 + 1 + 8 = 61 bytes. Fourteen
        // would make 56 message bytes and need a second block.
        for (std::size_t n = 0; n <= 13; ++n) {
            std::uint32_t words[13];
            Bytes m(4 * n);
            for (std::size_t i = 0; i < n; ++i) {
                words[i] = static_cast<std::uint32_t>(rng());
                // Lays each word out big-endian for OpenSSL: 0x01020304 becomes 01 02 03 04.
                for (int k = 0; k < 4; ++k) m[4 * i + k] = static_cast<std::uint8_t>(words[i] >> (24 - 8 * k));
            }
            Bytes want = openssl_sha1(m);
            std::uint32_t out[5];
            // The call with a separate output must come first, because the next one destroys the
            // message words.
            sha1_short_words(words, n, out);
            sha1_short_words(words, n, words); // in place: the digest lands on the message
            Bytes got(20), in_place(20);
            for (int i = 0; i < 20; ++i) {
                got[i] = static_cast<std::uint8_t>(out[i / 4] >> (24 - 8 * (i % 4)));
                in_place[i] = static_cast<std::uint8_t>(words[i / 4] >> (24 - 8 * (i % 4)));
            }
            EXPECT_EQ(got, want) << n << " words";
            if (n >= 5) { EXPECT_EQ(in_place, want) << n << " words, in place"; }
        }
    });
}

// The random pool's chain, step by step with OpenSSL: block = SHA1(S), its
// bytes out, S = SHA1(S || block); lengths around the 20-byte blocks.
TEST(Sha1Test, ChainOutputMatchesOpenSslStepByStep) {
    on_both_paths([] {
        std::mt19937 rng(9);
        // Zero bytes must leave the state as it was, 19 and 20 take one step, 21 takes a second
        // step for one byte, and 45 takes three. The long ones end in a partial block: 4103 = 205
        // * 20 + 3.
        for (std::size_t n : {0u, 1u, 19u, 20u, 21u, 45u, 4096u, 4103u}) {
            Bytes s = random_bytes(rng, 20);
            std::uint32_t words[5];
            // The chain keeps its state as five words, read here big-endian from the same 20 bytes
            // that seed the OpenSSL side.
            for (int i = 0; i < 5; ++i)
                words[i] = std::uint32_t(s[4 * i]) << 24 | std::uint32_t(s[4 * i + 1]) << 16 |
                           std::uint32_t(s[4 * i + 2]) << 8 | s[4 * i + 3];
            Bytes want;
            // The state advances after every block, even one used in part, and the unused tail is
            // dropped. For n = 45 the blocks give 20, 20 and 5 bytes and S moves on three times.
            while (want.size() < n) {
                Bytes block = openssl_sha1(s);
                want.insert(want.end(), block.begin(), block.begin() + std::min<std::size_t>(20, n - want.size()));
                Bytes sb = s;
                sb.insert(sb.end(), block.begin(), block.end());
                s = openssl_sha1(sb);
            }
            Bytes got(n + 1, 0xEE);  // one guard byte past the end
            sha1_chain_output(words, got.data(), n);
            EXPECT_EQ(got[n], 0xEE) << n;
            got.resize(n);
            EXPECT_EQ(got, want) << n;
            Bytes state(20);
            // sha1_chain_output updates words in place, so the state it leaves behind is compared
            // as well as its output.
            for (int i = 0; i < 20; ++i) state[i] = static_cast<std::uint8_t>(words[i / 4] >> (24 - 8 * (i % 4)));
            EXPECT_EQ(state, s) << n;
        }
    });
}

// Pins the exported format byte by byte: 20 bytes of chaining words, 8 of bit length, 64 of
// buffered input and 4 of buffered count, 96 in all. Changing any offset or byte order breaks
// states exported earlier.
TEST(Sha1Test, StateLayoutHoldsBitLengthBigEndianWordsAndCount) {
    Sha1 h;
    h.init();
    h.update("hello", 5);
    std::uint8_t st[Sha1::state_size];
    h.get_state(st);
    EXPECT_EQ(st[0], 0x01);  // H0 = 67452301, little-endian
    EXPECT_EQ(st[3], 0x67);
    EXPECT_EQ(Bytes(st + 20, st + 28), (Bytes{40, 0, 0, 0, 0, 0, 0, 0}));
    // "hell" as one big-endian word stored little-endian, then "o" at the top.
    EXPECT_EQ(Bytes(st + 28, st + 36), (Bytes{'l', 'l', 'e', 'h', 0, 0, 0, 'o'}));
    EXPECT_EQ(Bytes(st + 36, st + 92), Bytes(56, 0));
    EXPECT_EQ(Bytes(st + 92, st + 96), (Bytes{5, 0, 0, 0}));
}

TEST(Sha1Test, ExportImportContinueGivesTheSameDigest) {
    std::mt19937 rng(4);
    // Cuts with nothing buffered (0 and 64), a partial block (5 and 63), and whole blocks plus a
    // remainder (65 and 130).
    for (std::size_t cut : {0u, 5u, 63u, 64u, 65u, 130u}) {
        Bytes m = random_bytes(rng, 300);
        Sha1 a;
        a.init();
        a.update(m.data(), cut);
        std::uint8_t st[Sha1::state_size];
        a.get_state(st);
        Sha1 b;
        // No init on b: set_state alone has to make a context ready. The original also carries on
        // below, which shows that exporting does not disturb it.
        ASSERT_EQ(b.set_state(st, sizeof st), kHashOk);
        a.update(m.data() + cut, m.size() - cut);
        b.update(m.data() + cut, m.size() - cut);
        Bytes da(20), db(20);
        a.final(da.data());
        b.final(db.data());
        EXPECT_EQ(da, db) << "cut " << cut;
        EXPECT_EQ(db, openssl_sha1(m));
    }
}

TEST(Sha1Test, SetStateRefusesWrongSizeAndCount) {
    Sha1 h;
    h.init();
    // One spare byte, so that the call with an oversized length still has a real buffer of that
    // size.
    std::uint8_t st[Sha1::state_size + 1];
    h.get_state(st);
    EXPECT_EQ(h.set_state(st, Sha1::state_size - 1), kHashErrBadState);
    EXPECT_EQ(h.set_state(st, Sha1::state_size + 1), kHashErrBadState);
    EXPECT_EQ(h.set_state(nullptr, Sha1::state_size), kHashErrBadState);
    // Low byte of the buffered count. A partial block holds at most 63 bytes, so 64 is the first
    // value to refuse.
    st[92] = 64;
    EXPECT_EQ(h.set_state(st, Sha1::state_size), kHashErrBadState);
    // The refused state left the context usable.
    h.update("abc", 3);
    Bytes out(20);
    h.final(out.data());
    EXPECT_EQ(testing::to_hex(out), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha1Test, DigestOfAFileMatchesSha1sum) {
    // mkstemp replaces the X characters in place, which is why this is a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/vesk-sha1-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::mt19937 rng(5);
    // 100017 bytes is not a multiple of 64, so the file ends in a 49-byte partial block.
    Bytes m = random_bytes(rng, 100000 + 17);
    ASSERT_EQ(write(fd, m.data(), m.size()), static_cast<ssize_t>(m.size()));
    close(fd);
    std::string cmd = std::string("sha1sum ") + path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[128] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    unlink(path);
    // sha1sum prints 40 hex digits before the file name, so only that prefix is compared.
    EXPECT_EQ(std::string(line, 40), testing::to_hex(ours(m)));
}

} // namespace
} // namespace vesk::crypto
