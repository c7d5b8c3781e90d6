/*
 * Checks Aes against published vectors, OpenSSL and its own single-block call, in ECB, CBC and
 * 32-bit counter mode. The parameter is false for the AES-NI run and true for the portable one,
 * where the fixture holds a ScopedPortableCpu for the whole test. Tests get their cipher from
 * keyed, which also confirms that the expected path was taken. The key length test stands outside
 * the fixture and runs once, on whatever path the CPU gives.
 */
#include "algorithms/crypto/aes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <random>
#include <vector>

#include "algorithms/crypto/cipher_codes.h"
#include "algorithms/crypto/cpu.h"
#include "testing/json.h"

namespace vesk::crypto {
namespace {

using testing::from_hex;
using testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

// Every test runs once on the hardware path (when there is one) and once on
// the portable path.
class AesPaths : public ::testing::TestWithParam<bool> {
protected:
    // The override has to be in force before keyed sets a key, so it is made here and not in the
    // test bodies.
    void SetUp() override {
        if (GetParam()) {
            portable_.emplace();
        } else if (!cpu_has_aesni()) {
            GTEST_SKIP() << "no AES-NI here";
        }
    }
    Aes keyed(const Bytes& key) {
        Aes a;
        // These are EXPECT checks because gtest's fatal ASSERT forms cannot be used in a function
        // that returns a value.
        EXPECT_EQ(a.set_key(key), kCipherOk);
        EXPECT_EQ(a.accelerated(), !GetParam());
        return a;
    }
    // Empty on the hardware run; otherwise it lasts until gtest destroys the fixture after the
    // test.
    std::optional<ScopedPortableCpu> portable_;
};

INSTANTIATE_TEST_SUITE_P(Path, AesPaths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "AesNi"; });

TEST_P(AesPaths, MatchesFips197AppendixC) {
    struct Case { const char* key; const char* ct; };
    const Case cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    const Bytes pt = from_hex("00112233445566778899aabbccddeeff");
    for (const auto& c : cases) {
        Aes a = keyed(from_hex(c.key));
        Bytes out(16), back(16);
        // The one set_key call has to serve both directions, since the same object decrypts below.
        a.encrypt_block(pt.data(), out.data());
        EXPECT_EQ(to_hex(out), c.ct);
        a.decrypt_block(out.data(), back.data());
        EXPECT_EQ(back, pt);
    }
}

TEST_P(AesPaths, CbcMatchesSp80038aAndLeavesLastBlockAsIv) {
    // NIST SP 800-38A F.2.1 and F.2.5
    const Bytes pt = from_hex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const Bytes iv = from_hex("000102030405060708090a0b0c0d0e0f");
    struct Case { const char* key; const char* ct; };
    const Case cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (const auto& c : cases) {
        Aes a = keyed(from_hex(c.key));
        Bytes out(pt.size()), chain = iv;
        // chain goes in as the IV and is overwritten with the last ciphertext block, so it is
        // reloaded before each further call.
        a.encrypt_cbc(pt.data(), out.data(), 4, chain.data());
        EXPECT_EQ(to_hex(out), c.ct);
        // Four blocks are 128 hex digits, so substr(96) keeps the last 32, which are the fourth
        // block.
        EXPECT_EQ(to_hex(chain), std::string(c.ct).substr(96));
        chain = iv;
        // CBC decryption XORs each block with the ciphertext before it, which an in-place run
        // overwrites; this shows that the old block is kept long enough.
        a.decrypt_cbc(out.data(), out.data(), 4, chain.data());  // in place
        EXPECT_EQ(out, pt);
        EXPECT_EQ(to_hex(chain), std::string(c.ct).substr(96));
    }
}

TEST_P(AesPaths, AgreesWithOpenSslOverRandomKeysAndLengths) {
    // The fixed seed repeats the same keys and lengths on each run, so a failure can be
    // reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 30; ++round) {
        // Cycles through 16, 24 and 32 bytes, ten rounds each; the data below is 1 to 40 whole
        // blocks.
        std::size_t klen = 16 + 8 * (round % 3);
        // Lengths past the eight and four blocks the AES-NI paths take at a time.
        Bytes key(klen), iv(16), pt(16 * (1 + rng() % 40));
        for (auto& b : key) b = std::uint8_t(rng());
        for (auto& b : iv) b = std::uint8_t(rng());
        for (auto& b : pt) b = std::uint8_t(rng());
        const EVP_CIPHER* ciph = klen == 16 ? EVP_aes_128_cbc() : klen == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, ciph, nullptr, key.data(), iv.data()), 1);
        // The data is whole blocks, so with padding off the update call yields the full ciphertext
        // and no final call is needed.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        Bytes expect(pt.size());
        int n = 0;
        ASSERT_EQ(EVP_EncryptUpdate(ctx, expect.data(), &n, pt.data(), int(pt.size())), 1);
        EVP_CIPHER_CTX_free(ctx);

        Aes a = keyed(key);
        Bytes out(pt.size()), chain = iv;
        a.encrypt_cbc(pt.data(), out.data(), pt.size() / 16, chain.data());
        ASSERT_EQ(out, expect) << "key " << to_hex(key);
        chain = iv;
        Bytes back(pt.size());
        a.decrypt_cbc(out.data(), back.data(), pt.size() / 16, chain.data());
        ASSERT_EQ(back, pt);
        // Decryption too must hand back the last ciphertext block, not plaintext, so that a later
        // call can carry on the chain.
        EXPECT_EQ(chain, Bytes(out.end() - 16, out.end()));
        chain = iv;
        a.decrypt_cbc(out.data(), out.data(), pt.size() / 16, chain.data());
        ASSERT_EQ(out, pt) << "in place";
        Bytes ecb(pt.size()), ecb_back(pt.size());
        // A round trip alone would also pass for a wrong but consistent cipher; the single-block
        // check below ties ECB to OpenSSL's output.
        a.encrypt_ecb(pt.data(), ecb.data(), pt.size() / 16);
        a.decrypt_ecb(ecb.data(), ecb_back.data(), pt.size() / 16);
        ASSERT_EQ(ecb_back, pt);
        // ECB of the first block XOR IV is the first CBC block.
        Bytes x(16), first(16);
        for (int i = 0; i < 16; ++i) x[i] = pt[i] ^ iv[i];
        a.encrypt_ecb(x.data(), first.data(), 1);
        ASSERT_EQ(first, Bytes(expect.begin(), expect.begin() + 16));
    }
}

TEST_P(AesPaths, CounterModeIncrementsLowWordWithWrap) {
    Aes a = keyed(from_hex("2b7e151628aed2a6abf7158809cf4f3c"));
    // Eleven blocks: one group of eight that wraps inside, then the rest.
    Bytes ctr = from_hex("000102030405060708090a0bfffffffa");
    // XOR with zeros leaves the bare key stream, which can be compared block by block.
    Bytes zeros(16 * 11, 0), ks(16 * 11);
    Bytes c = ctr;
    a.ctr32_xor(zeros.data(), ks.data(), 11, c.data());
    // fffffffa + 11 is 1 00000005 in hex: the carry is dropped, so the 0b before the low word must
    // not become 0c.
    EXPECT_EQ(to_hex(c), "000102030405060708090a0b00000005");
    // Each block is E(K, counter) with only the last four bytes moving.
    Bytes expect_ctr = ctr;
    for (int i = 0; i < 11; ++i) {
        Bytes e(16);
        a.encrypt_block(expect_ctr.data(), e.data());
        EXPECT_EQ(Bytes(ks.begin() + 16 * i, ks.begin() + 16 * (i + 1)), e) << i;
        // The low word is big-endian, with byte 12 the highest. After the sixth block it steps
        // from ffffffff to 0, and bytes 0 to 11 stay as they are.
        std::uint32_t v = (expect_ctr[12] << 24 | expect_ctr[13] << 16 | expect_ctr[14] << 8 | expect_ctr[15]) + 1;
        expect_ctr[12] = std::uint8_t(v >> 24);
        expect_ctr[13] = std::uint8_t(v >> 16);
        expect_ctr[14] = std::uint8_t(v >> 8);
        expect_ctr[15] = std::uint8_t(v);
    }
}

TEST(Aes, RejectsKeysOfOtherLengths) {
    // 15, 17, 31 and 33 sit right beside valid lengths, and 20 lies between two of them, so a mere
    // range check would not pass.
    for (std::size_t n : {0u, 1u, 15u, 17u, 20u, 31u, 33u, 64u}) {
        Aes a;
        Bytes key(n, 0x11);
        EXPECT_EQ(a.set_key(key), kCipherErrInvalidKey) << n;
        EXPECT_FALSE(a.has_key());
    }
}

} // namespace
} // namespace vesk::crypto
