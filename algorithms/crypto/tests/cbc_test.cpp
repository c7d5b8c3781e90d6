/*
 * Checks CBC encryption and PKCS#7 padding from three sides: the one-shot calls, the streaming
 * object and the bare padding check. The parameterised tests run once on AES-NI and once on
 * portable code with identical expectations, so the two AES paths cannot drift apart unnoticed. A
 * known-answer file drives the one-shot calls, while small fixed inputs pin down what a stream
 * holds back, which chaining value it reports and which error code each misuse gives. A stream has
 * to be started before it takes data, and a failed finish ends it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "algorithms/crypto/aes.h"
#include "algorithms/crypto/cipher_codes.h"
#include "algorithms/crypto/cipher_mode.h"
#include "algorithms/crypto/cpu.h"
#include "algorithms/crypto/padding.h"
#include "testing/json.h"

namespace vesk::crypto {
namespace {

using testing::from_hex;
using testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

// The parameter is true for the portable path and false for AES-NI, so an Aes keyed inside a test
// must report accelerated() as the opposite of GetParam().
class CbcPaths : public ::testing::TestWithParam<bool> {
protected:
    // The CPU override has to exist before the test body keys its Aes, which is why it is set up
    // here. On a machine without AES-NI the accelerated run is skipped, since it would otherwise
    // fail its path check.
    void SetUp() override {
        if (GetParam()) portable_.emplace();
        else if (!cpu_has_aesni()) GTEST_SKIP() << "no AES-NI here";
    }
    // Held by the fixture so that the override lasts for the whole test body; it stays empty in
    // the AES-NI run.
    std::optional<ScopedPortableCpu> portable_;
};

INSTANTIATE_TEST_SUITE_P(Path, CbcPaths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "AesNi"; });

TEST_P(CbcPaths, MatchesWycheproofPkcs5Vectors) {
    auto doc = testing::Json::load_file(testing::wycheproof_path("aes_cbc_pkcs5_test.json"));
    int checked = 0;
    for (const auto& group : doc["testGroups"].as_array()) {
        for (const auto& t : group["tests"].as_array()) {
            const Bytes key = from_hex(t["key"].as_string()), iv = from_hex(t["iv"].as_string());
            const Bytes msg = from_hex(t["msg"].as_string()), ct = from_hex(t["ct"].as_string());
            // Only "invalid" counts as a failure case; a vector with any other result has to
            // encrypt and decrypt exactly.
            const bool valid = t["result"].as_string() != "invalid";
            const std::string id = "tcId " + t["tcId"].as_string();
            Aes aes;
            ASSERT_EQ(aes.set_key(key), kCipherOk) << id;
            // Proves that the intended path is under test; without it both runs could silently use
            // the same code.
            ASSERT_EQ(aes.accelerated(), !GetParam());
            if (valid) {
                Bytes out(block_encrypt_size(16, BlockPadding::Pkcs7, msg.size()));
                std::size_t n = 0;
                ASSERT_EQ(block_encrypt(aes, CipherMode::Cbc, BlockPadding::Pkcs7, iv, msg, out.data(), out.size(), &n),
                          kCipherOk) << id;
                EXPECT_EQ(out, ct) << id;
            }
            // The buffer starts zeroed, so the all-zero comparison for invalid vectors holds if
            // decryption left it alone or wiped it, and fails if any nonzero plaintext byte stays
            // behind.
            Bytes plain(ct.size());
            std::size_t n = 0;
            std::uint32_t rc =
                block_decrypt(aes, CipherMode::Cbc, BlockPadding::Pkcs7, iv, ct, plain.data(), plain.size(), &n);
            if (valid) {
                ASSERT_EQ(rc, kCipherOk) << id;
                EXPECT_EQ(Bytes(plain.begin(), plain.begin() + n), msg) << id;
            } else {
                // Every bad padding gives the same answer and leaves no plaintext.
                EXPECT_TRUE(rc == kCipherErrDecrypt || rc == kCipherErrNotBlockAligned) << id << " rc " << rc;
                // For whole blocks the length is fine, so only the decrypt error is right; the
                // alignment error is acceptable just for empty or ragged ciphertext.
                if (ct.size() % 16 == 0 && !ct.empty()) {
                    EXPECT_EQ(rc, kCipherErrDecrypt) << id;
                }
                EXPECT_EQ(n, 0u);
                EXPECT_EQ(plain, Bytes(ct.size(), 0)) << id;
            }
            ++checked;
        }
    }
    // Keeps the test from passing on an empty or truncated vector file, where the loops would
    // check little or nothing.
    EXPECT_GT(checked, 200);
}

// Sixteen bytes of text encrypt to 32: one block of data and one of padding. While decrypting, a
// stream cannot tell whether the newest whole block is the last one, so it keeps that block back
// until finish can check and strip its padding.
TEST_P(CbcPaths, StreamedDecryptionHoldsBackLastBlockUntilFinish) {
    Aes aes;
    ASSERT_EQ(aes.set_key(Bytes(16, 0x42)), kCipherOk);
    const Bytes iv(16, 0x24), pt(16, 0x61);
    Bytes ct(48);
    std::size_t n = 0;
    ASSERT_EQ(block_encrypt(aes, CipherMode::Cbc, BlockPadding::Pkcs7, iv, pt, ct.data(), ct.size(), &n), kCipherOk);
    ASSERT_EQ(n, 32u);
    ct.resize(32);

    BlockModeStream s;
    Bytes out(48);
    ASSERT_EQ(s.start(aes, CipherDirection::Decrypt, CipherMode::Cbc, BlockPadding::Pkcs7, iv), kCipherOk);
    EXPECT_EQ(s.update_size(32), 16u);
    ASSERT_EQ(s.update(aes, ct, out.data(), out.size(), &n), kCipherOk);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(s.pending(), 16u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), pt);
    ASSERT_EQ(s.finish(aes, out.data(), out.size(), &n), kCipherOk);
    EXPECT_EQ(n, 0u);  // the second block was all padding

    // Without padding nothing is held back.
    ASSERT_EQ(s.start(aes, CipherDirection::Decrypt, CipherMode::Cbc, BlockPadding::None, iv), kCipherOk);
    // The same object is started again and now releases all 32 bytes, the 16 padding bytes among
    // them, because nothing will be stripped later.
    ASSERT_EQ(s.update(aes, ct, out.data(), out.size(), &n), kCipherOk);
    EXPECT_EQ(n, 32u);
    ASSERT_EQ(s.finish(aes, out.data(), out.size(), &n), kCipherOk);
    EXPECT_EQ(n, 0u);
}

TEST_P(CbcPaths, CurrentIvFollowsTheLastCiphertextBlock) {
    Aes aes;
    ASSERT_EQ(aes.set_key(Bytes(32, 0x01)), kCipherOk);
    const Bytes iv(16, 0x02), pt(16, 0x03);
    BlockModeStream s;
    EXPECT_TRUE(s.current_iv().empty());
    ASSERT_EQ(s.start(aes, CipherDirection::Encrypt, CipherMode::Cbc, BlockPadding::Pkcs7, iv), kCipherOk);
    EXPECT_EQ(Bytes(s.current_iv().begin(), s.current_iv().end()), iv);
    Bytes out(16);
    std::size_t n = 0;
    // When encrypting, a full block is released at once even with padding on; finish adds the
    // padding block by itself.
    ASSERT_EQ(s.update(aes, pt, out.data(), out.size(), &n), kCipherOk);
    ASSERT_EQ(n, 16u);
    EXPECT_EQ(Bytes(s.current_iv().begin(), s.current_iv().end()), out);

    // Replacing it continues the chain from the new value.
    const Bytes other(16, 0x77);
    ASSERT_EQ(s.set_current_iv(other), kCipherOk);
    Bytes next(16), expect(16);
    ASSERT_EQ(s.update(aes, pt, next.data(), next.size(), &n), kCipherOk);
    // A one-shot call with `other` as its IV gives the block the stream must produce if its chain
    // really was replaced.
    ASSERT_EQ(block_encrypt(aes, CipherMode::Cbc, BlockPadding::None, other, pt, expect.data(), 16, &n), kCipherOk);
    EXPECT_EQ(next, expect);
    EXPECT_EQ(s.set_current_iv(Bytes(15)), kCipherErrBadIv);

    BlockModeStream ecb;
    ASSERT_EQ(ecb.start(aes, CipherDirection::Encrypt, CipherMode::Ecb, BlockPadding::None, {}), kCipherOk);
    EXPECT_TRUE(ecb.current_iv().empty());
    // ECB has no chaining value, so the getter returns an empty view and the setter reports a
    // call-order error.
    EXPECT_EQ(ecb.set_current_iv(other), kCipherErrCallOrder);
}

TEST(Padding, CheckAcceptsOnlyWellFormedPaddingWithOneError) {
    struct Case { const char* block; int pad; };  // pad -1: refused
    const Case cases[] = {
        {"00112233445566778899aabbccddee01", 1},
        {"00112233445566778899aabbcc030303", 3},
        {"10101010101010101010101010101010", 16},
        {"00112233445566778899aabbccddee00", -1},   // zero
        {"00112233445566778899aabbccddee11", -1},   // beyond the block
        {"00112233445566778899aabbcc020303", -1},   // one pad byte differs
        {"0f101010101010101010101010101010", -1},   // first byte of a full pad block differs
        {"00112233445566778899aabbccddeeff", -1},
    };
    for (const auto& c : cases) {
        Bytes b = from_hex(c.block);
        // A starting value no 16-byte block can yield shows that a refusal really writes 0 to the
        // output.
        std::size_t pad = 99;
        std::uint32_t rc = pkcs7_check(b.data(), b.size(), &pad);
        if (c.pad < 0) {
            EXPECT_EQ(rc, kCipherErrDecrypt) << c.block;
            EXPECT_EQ(pad, 0u);
        } else {
            EXPECT_EQ(rc, kCipherOk) << c.block;
            EXPECT_EQ(pad, std::size_t(c.pad));
        }
    }
}

TEST(Cbc, RefusesUnalignedDataWithoutPaddingAndWrongIvLengths) {
    Aes aes;
    ASSERT_EQ(aes.set_key(Bytes(16, 9)), kCipherOk);
    Bytes out(64);
    std::size_t n = 0;
    const Bytes iv(16, 1);
    EXPECT_EQ(block_encrypt(aes, CipherMode::Cbc, BlockPadding::None, iv, Bytes(15), out.data(), 64, &n),
              kCipherErrNotBlockAligned);
    EXPECT_EQ(block_decrypt(aes, CipherMode::Cbc, BlockPadding::Pkcs7, iv, Bytes(17), out.data(), 64, &n),
              kCipherErrNotBlockAligned);
    // Empty ciphertext is refused with padding on, because even an empty message encrypts to one
    // full block.
    EXPECT_EQ(block_decrypt(aes, CipherMode::Cbc, BlockPadding::Pkcs7, iv, {}, out.data(), 64, &n),
              kCipherErrNotBlockAligned);
    EXPECT_EQ(block_encrypt(aes, CipherMode::Cbc, BlockPadding::Pkcs7, Bytes(8), Bytes(3), out.data(), 64, &n),
              kCipherErrBadIv);
    // A missing IV is an error and is not replaced by a default.
    EXPECT_EQ(block_encrypt(aes, CipherMode::Cbc, BlockPadding::Pkcs7, {}, Bytes(3), out.data(), 64, &n),
              kCipherErrBadIv);
    // Too little room: nothing written.
    EXPECT_EQ(block_encrypt(aes, CipherMode::Cbc, BlockPadding::Pkcs7, iv, Bytes(16), out.data(), 31, &n),
              kCipherErrBadArgument);
    // Encrypting 0 bytes with padding gives one block of sixteen 0x10.
    ASSERT_EQ(block_encrypt(aes, CipherMode::Cbc, BlockPadding::Pkcs7, iv, {}, out.data(), 64, &n), kCipherOk);
    ASSERT_EQ(n, 16u);
    Bytes back(16);
    // Decrypting without padding leaves the pad bytes visible, so their values can be compared.
    ASSERT_EQ(block_decrypt(aes, CipherMode::Cbc, BlockPadding::None, iv, {out.data(), 16}, back.data(), 16, &n),
              kCipherOk);
    EXPECT_EQ(back, Bytes(16, 0x10));

    BlockModeStream s;
    ASSERT_EQ(s.start(aes, CipherDirection::Encrypt, CipherMode::Cbc, BlockPadding::None, iv), kCipherOk);
    // Of these 20 bytes one block goes out and 4 stay pending, which finish cannot complete
    // without padding. After that failure the stream accepts no more data.
    ASSERT_EQ(s.update(aes, Bytes(20), out.data(), 64, &n), kCipherOk);
    EXPECT_EQ(s.finish(aes, out.data(), 64, &n), kCipherErrNotBlockAligned);
    EXPECT_EQ(s.update(aes, Bytes(20), out.data(), 64, &n), kCipherErrCallOrder);
}

} // namespace
} // namespace vesk::crypto
