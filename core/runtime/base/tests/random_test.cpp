// The pool's construction against sha1sum, draws, fork, and protected
// secrets within one process.
#include "core/runtime/base/random.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "core/runtime/base/strings.h"
#include "core/runtime/os/registry_config.h"
#include "testing/temp_root.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vesk::testing::RootedTest;
using vyx::RandomPool;

// Builds the inputs for the expected hashes; the order of the arguments matters, as SHA-1 of a
// then b differs from b then a.
Bytes cat(const Bytes& a, const Bytes& b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

// SHA-1 of the bytes as sha1sum(1) computes it.
Bytes sha1sum(const Bytes& data) {
    // mkstemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/vesk-pool-XXXXXX";
    int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    if (!data.empty()) {
        EXPECT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
    }
    ::close(fd);
    std::string cmd = std::string("sha1sum ") + path;
    FILE* p = ::popen(cmd.c_str(), "r");
    char line[128] = {};
    EXPECT_NE(std::fgets(line, sizeof line, p), nullptr);
    ::pclose(p);
    ::unlink(path);
    vesk::Buffer b;
    // sha1sum prints 40 hex digits, then the file name. Cutting the line there leaves just the
    // digest, which decodes to 20 bytes.
    line[40] = 0;
    EXPECT_EQ(VeskBufferFromHex(line, b), 0u);
    return Bytes(b.begin(), b.end());
}

// Together with pool_at this lets a test put a pool into a known state and read the result back,
// so that the expected values can be computed outside the pool.
Bytes state_of(const RandomPool& p) {
    Bytes s(RandomPool::kStateSize);
    p.get_state(s.data());
    return s;
}

RandomPool pool_at(const Bytes& s) {
    RandomPool p;
    p.set_state(s.data());
    return p;
}

// The bytes run from A0 to B3 and are all different, so swapped, shifted or dropped state bytes
// change the hash.
Bytes initial() {
    Bytes s(20);
    for (int i = 0; i < 20; ++i) s[i] = std::uint8_t(0xA0 + i);
    return s;
}

TEST(RandomPool, MixingAgreesWithSha1sum) {
    Bytes s0 = initial();
    // Covers no input, a short one and one longer than SHA-1's 64-byte block.
    for (const std::string& text : {std::string(""), std::string("abc"), std::string(200, 'q')}) {
        RandomPool p = pool_at(s0);
        Bytes x(text.begin(), text.end());
        p.mix(x.data(), x.size());
        // The new state is SHA-1 of the input followed by the old state. With empty input it is
        // SHA-1 of the old state alone, so even that moves the pool on.
        EXPECT_EQ(state_of(p), sha1sum(cat(x, s0))) << text.size();
    }
}

TEST(RandomPool, DrawOf45BytesUsesThreeBlocksAndStepsTheStateAfterEach) {
    Bytes s = initial();
    RandomPool p = pool_at(s);
    Bytes out(45);
    p.generate(out.data(), out.size());

    Bytes expected;
    for (int block = 0; block < 3; ++block) {
        // An output block is SHA-1 of the current state, and the next state is SHA-1 of that state
        // followed by the block. For 45 bytes the blocks supply 20, 20 and 5.
        Bytes b = sha1sum(s);
        expected.insert(expected.end(), b.begin(), b.begin() + (block < 2 ? 20 : 5));
        // The whole 20-byte block goes into the step, even for the last one, of which only 5 bytes
        // are handed out.
        Bytes next = sha1sum(cat(s, b));
        EXPECT_NE(next, s);
        s = next;
    }
    EXPECT_EQ(out, expected);
    // The state has also stepped after the final, partial block, so a later draw doesn't continue
    // with that block's unused 15 bytes.
    EXPECT_EQ(state_of(p), s);
}

TEST(RandomPool, SameSeedTwiceGivesTwoStatesAndDrawsNeverRepeat) {
    RandomPool p = pool_at(initial());
    const char seed[] = "seed";
    p.mix(seed, 4);
    Bytes first = state_of(p);
    p.mix(seed, 4);
    // Mixing includes the old state, so repeating a seed doesn't bring back an earlier state.
    EXPECT_NE(state_of(p), first);
    Bytes a(20), b(20);
    p.generate(a.data(), a.size());
    p.generate(b.data(), b.size());
    EXPECT_NE(a, b);
}

// The process pool reads its saved state from the machine hive: keep that
// inside the test's own root.
class ProcessPool : public RootedTest {};

TEST_F(ProcessPool, DrawsDifferEvenWithTheSameSeed) {
    std::set<Bytes> seen;
    for (int i = 0; i < 200; ++i) {
        Bytes out(16);
        EXPECT_EQ(vyx::RndGetBytes(out.data(), out.size()), 0u);
        // insert reports false if the same 16 bytes were drawn before.
        EXPECT_TRUE(seen.insert(out).second);
        EXPECT_EQ(vyx::RndAddSeed("same", 4), 0u);
    }
    // A draw of zero bytes succeeds even with a null pointer.
    EXPECT_EQ(vyx::RndGetBytes(nullptr, 0), 0u);
}

TEST_F(ProcessPool, OutputLooksUniform) {
    // A coarse check that no byte position is stuck: 64 KiB, every byte
    // value within a wide band of its expectation (256 per value).
    Bytes out(65536);
    ASSERT_EQ(vyx::RndGetBytes(out.data(), out.size()), 0u);
    // 65536 bytes over 256 values give 256 on average with a standard deviation of about 16. The
    // limits of 150 and 370 lie more than six deviations away, so uniform output practically never
    // fails.
    std::vector<int> counts(256);
    for (auto b : out) ++counts[b];
    for (int v = 0; v < 256; ++v) {
        EXPECT_GT(counts[v], 150) << v;
        EXPECT_LT(counts[v], 370) << v;
    }
}

TEST_F(ProcessPool, ThreadsDrawConcurrentlyWithoutRepeats) {
    constexpr int kThreads = 8, kDraws = 500;
    std::vector<std::vector<Bytes>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kDraws; ++i) {
                // 12 bytes are 96 bits, which makes a chance repeat among 4000 draws negligible. A
                // duplicate therefore means two threads were given the same state.
                Bytes b(12);
                (void)vyx::RndGetBytes(b.data(), b.size());
                // Seeds are mixed in while other threads draw, so both operations compete for the
                // shared pool.
                if (i % 7 == 0) (void)vyx::RndAddSeed(&i, sizeof i);
                // Each thread appends only to its own got[t], and the outer vector was sized
                // beforehand, so the results need no lock.
                got[t].push_back(b);
            }
        });
    for (auto& th : threads) th.join();
    std::set<Bytes> all;
    for (auto& v : got)
        for (auto& b : v) all.insert(b);
    EXPECT_EQ(all.size(), std::size_t(kThreads * kDraws));
}

TEST_F(ProcessPool, ForkedChildDoesNotRepeatItsParent) {
    Bytes warm(8);
    // Drawing once before the fork makes sure the pool is already in use, so the child inherits a
    // copy of its state.
    ASSERT_EQ(vyx::RndGetBytes(warm.data(), warm.size()), 0u);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child draws as many bytes as the parent does below. Without some distinction after
        // the fork, both would continue from the same state and get identical output.
        Bytes b(64);
        (void)vyx::RndGetBytes(b.data(), b.size());
        ::_exit(::write(fds[1], b.data(), b.size()) == 64 ? 0 : 1);
    }
    ::close(fds[1]);
    Bytes mine(64);
    ASSERT_EQ(vyx::RndGetBytes(mine.data(), mine.size()), 0u);
    Bytes child(64);
    // 64 bytes fit well within the size that a pipe writes as one piece, so a single read returns
    // them together. It blocks until the child has written.
    ASSERT_EQ(::read(fds[0], child.data(), child.size()), 64);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(mine, child);
    // Not even one 20-byte block in common.
    EXPECT_EQ(std::search(mine.begin(), mine.end(), child.begin(), child.begin() + 20), mine.end());
}

class Secrets : public RootedTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "machine-scope secrets need root";
    }
    // Kept out of SetUp because one test needs the key to be absent. It returns void, as the
    // ASSERT macros require.
    static void make_vendor_key() {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", nullptr, nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate), 0u);
        (void)vyx::CfgCloseKey(k, 0);
    }
};

TEST_F(Secrets, StoredSecretReadsBack) {
    make_vendor_key();
    const std::uint8_t secret[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    ASSERT_EQ(vyx::OsStoreSecret("test secret", secret, sizeof secret), 0u);
    std::uint8_t out[32] = {};
    std::uint32_t n = sizeof out;
    ASSERT_EQ(vyx::OsRetrieveSecret("test secret", out, &n), 0u);
    EXPECT_EQ(n, 20u);
    EXPECT_EQ(std::memcmp(out, secret, 20), 0);

    // The stored value is sealed: the secret bytes do not appear in it.
    vyx::CfgKey k = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Secret", nullptr, 0), 0u);
    vyx::CfgKeyPtr key(k);
    std::uint8_t raw[256];
    std::uint32_t size = sizeof raw, type = 0;
    ASSERT_EQ(vyx::CfgQueryValue(k, "test secret", &type, raw, &size), 0u);
    EXPECT_EQ(type, vyx::CfgTypeBinary);
    // More is stored than the 20 secret bytes, so the value isn't just the secret in another form
    // of the same length.
    EXPECT_GT(size, 20u);
    // A result of raw + size means not found. Searching for the first 8 bytes is stricter than
    // searching for all 20, since a partial copy would be caught too.
    EXPECT_EQ(std::search(raw, raw + size, secret, secret + 8), raw + size);
}

TEST_F(Secrets, MissingNameIsNotFoundAndShortCapacityIsMoreData) {
    make_vendor_key();
    std::uint8_t out[32];
    std::uint32_t n = sizeof out;
    EXPECT_EQ(vyx::OsRetrieveSecret("never stored", out, &n), 2u); // no Secret key yet
    const std::uint8_t secret[20] = {};
    ASSERT_EQ(vyx::OsStoreSecret("twenty", secret, sizeof secret), 0u);
    n = sizeof out;
    EXPECT_EQ(vyx::OsRetrieveSecret("never stored", out, &n), 2u); // key, but no value
    // The capacity is set below the stored 20 bytes. The call returns 234 and puts the needed
    // length in n, so a caller can retry with a large enough buffer.
    n = 10;
    EXPECT_EQ(vyx::OsRetrieveSecret("twenty", out, &n), 234u);
    EXPECT_EQ(n, 20u);
}

TEST_F(Secrets, StoreWithoutTheVendorKeyReturnsOneAndWritesNothing) {
    const std::uint8_t secret[4] = {1, 2, 3, 4};
    EXPECT_EQ(vyx::OsStoreSecret("x", secret, sizeof secret), 1u);
    vyx::CfgKey k = nullptr;
    // The refused store must not have created the Secret key on its way to failing.
    EXPECT_NE(vyx::CfgOpenKey(&k, "Qorvel", "Secret", nullptr, 0), 0u);
}

TEST_F(Secrets, TamperedValueIsRefused) {
    make_vendor_key();
    const std::uint8_t secret[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    ASSERT_EQ(vyx::OsStoreSecret("t", secret, sizeof secret), 0u);
    vyx::CfgKey k = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Secret", nullptr, vyx::CfgFlagWrite), 0u);
    vyx::CfgKeyPtr key(k);
    std::uint8_t raw[256];
    std::uint32_t size = sizeof raw, type = 0;
    ASSERT_EQ(vyx::CfgQueryValue(k, "t", &type, raw, &size), 0u);
    // Flips one bit and keeps the length, so only a check over the content can notice the change.
    raw[size - 1] ^= 0x80;
    ASSERT_EQ(vyx::CfgSetValue(k, "t", vyx::CfgTypeBinary, 0, 0, raw, size), 0u);
    std::uint8_t out[32];
    std::uint32_t n = sizeof out;
    EXPECT_EQ(vyx::OsRetrieveSecret("t", out, &n), std::uint32_t(EBADMSG));
    // Cut down to a few bytes: refused as well, nothing read out of bounds.
    ASSERT_EQ(vyx::CfgSetValue(k, "t", vyx::CfgTypeBinary, 0, 0, raw, 3), 0u);
    EXPECT_EQ(vyx::OsRetrieveSecret("t", out, &n), std::uint32_t(EBADMSG));
}

} // namespace
