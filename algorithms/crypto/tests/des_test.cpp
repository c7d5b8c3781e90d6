/*
 * Checks single and triple DES against a known answer and OpenSSL in ECB and CBC, then the refusal
 * of weak keys, wrong key lengths and bad padding. The DesPaths tests run twice, the second time
 * with a CPU override held by the fixture, so both runs must give the same bytes as OpenSSL. Keys
 * and data come from generators with fixed seeds, so a failing round fails again on the next run.
 */
#include "algorithms/crypto/des.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/des.h>

#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "algorithms/crypto/cipher_codes.h"
#include "algorithms/crypto/cipher_mode.h"
#include "algorithms/crypto/cpu.h"
#include "testing/json.h"

namespace vesk::crypto {
namespace {

using testing::from_hex;
using testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

// The order matters to the involution test below: entries 0 to 3 are the weak keys, each its own
// inverse, and entries 4 to 15 are six semi-weak pairs standing side by side, such as 4 with 5. A
// reordering that splits a pair breaks that test.
const char* const kWeakKeys[16] = {
    "0101010101010101", "fefefefefefefefe", "e0e0e0e0f1f1f1f1", "1f1f1f1f0e0e0e0e",
    "011f011f010e010e", "1f011f010e010e01", "01e001e001f101f1", "e001e001f101f101",
    "01fe01fe01fe01fe", "fe01fe01fe01fe01", "1fe01fe00ef10ef1", "e01fe01ff10ef10e",
    "1ffe1ffe0efe0efe", "fe1ffe1ffe0efe0e", "e0fee0fef1fef1fe", "fee0fee0fef1fef1"};

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = std::uint8_t(rng());
    return b;
}

// Block counts: the first rounds take the edges of the eight blocks the
// vector path runs at a time, of the 256 of the bitsliced one and of where
// that one takes over from the scalar code; then short random lengths.
std::size_t test_blocks(std::mt19937& rng, int round) {
    // Rounds 0 to 6 take these counts in turn. From round 7 on the count is 1 + rng() % 20, that
    // is 1 to 20 blocks and never 0.
    static constexpr std::size_t kEdges[] = {15, 16, 17, 255, 256, 257, 600};
    return round < int(std::size(kEdges)) ? kEdges[round] : 1 + rng() % 20;
}

TEST(Des, MatchesPublishedKnownAnswer) {
    // The worked example of FIPS 46 tutorials: key 133457799BBCDFF1.
    Des d;
    ASSERT_EQ(d.set_key(from_hex("133457799bbcdff1")), kCipherOk);
    Bytes pt = from_hex("0123456789abcdef"), ct(8), back(8);
    d.encrypt_ecb(pt.data(), ct.data(), 1);
    EXPECT_EQ(to_hex(ct), "85e813540f0ab405");
    d.decrypt_ecb(ct.data(), back.data(), 1);
    EXPECT_EQ(back, pt);
}

// Both paths: the vector or bitsliced one where the processor has it, and
// the portable one.
class DesPaths : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) portable_.emplace();
    }
    // The override works by its lifetime, so it is kept in the fixture rather than in SetUp, where
    // it would end before the test body starts. It stays empty for the native run.
    std::optional<ScopedPortableCpu> portable_;
};
INSTANTIATE_TEST_SUITE_P(Des, DesPaths, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Portable" : "Native"; });

TEST_P(DesPaths, DesAgreesWithOpenSslInEcbAndCbc) {
    std::mt19937 rng(3);
    for (int round = 0; round < 40; ++round) {
        Bytes key = random_bytes(rng, 8), iv = random_bytes(rng, 8);
    Bytes pt = random_bytes(rng, 8 * test_blocks(rng, round));
        // set_key refuses weak keys, so without this skip such a key would fail the assertion
        // below, while OpenSSL's unchecked call takes it.
        if (des_is_weak_key(key.data())) continue;
        DES_cblock k;
        std::memcpy(k, key.data(), 8);
        DES_key_schedule ks;
        DES_set_key_unchecked(&k, &ks);
        Bytes expect_ecb(pt.size()), expect_cbc(pt.size());
        for (std::size_t i = 0; i < pt.size(); i += 8)
            DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(pt.data() + i),
                            reinterpret_cast<DES_cblock*>(expect_ecb.data() + i), &ks, DES_ENCRYPT);
        // DES_ncbc_encrypt writes the last ciphertext block back into its IV argument. It
        // therefore works on a copy, and iv stays intact for our own calls below.
        DES_cblock ivb;
        std::memcpy(ivb, iv.data(), 8);
        DES_ncbc_encrypt(pt.data(), expect_cbc.data(), long(pt.size()), &ks, &ivb, DES_ENCRYPT);

        Des d;
        ASSERT_EQ(d.set_key(key), kCipherOk);
        Bytes out(pt.size()), chain = iv;
        d.encrypt_ecb(pt.data(), out.data(), pt.size() / 8);
        ASSERT_EQ(out, expect_ecb) << to_hex(key);
        d.encrypt_cbc(pt.data(), out.data(), pt.size() / 8, chain.data());
        ASSERT_EQ(out, expect_cbc) << to_hex(key);
        // The chain must be left holding the last ciphertext block, so that a following call can
        // continue the same message.
        EXPECT_EQ(Bytes(chain), Bytes(out.end() - 8, out.end()));
        chain = iv;
        // Decrypting in place overwrites the ciphertext that each next block still needs for its
        // XOR, so this catches code that reads the previous block too late. The final chain is
        // compared with expect_cbc because out holds plaintext by then.
        d.decrypt_cbc(out.data(), out.data(), pt.size() / 8, chain.data());
        ASSERT_EQ(out, pt);
        EXPECT_EQ(Bytes(chain), Bytes(expect_cbc.end() - 8, expect_cbc.end()));
        d.decrypt_ecb(expect_ecb.data(), out.data(), pt.size() / 8);
        ASSERT_EQ(out, pt);
    }
}

TEST_P(DesPaths, TripleDesAgreesWithOpenSslForTwoAndThreeKeys) {
    std::mt19937 rng(5);
    for (int round = 0; round < 30; ++round) {
        const bool two_key = round % 2;
        Bytes key = random_bytes(rng, two_key ? 16 : 24), iv = random_bytes(rng, 8);
        Bytes pt = random_bytes(rng, 8 * test_blocks(rng, round));
        if (des_is_weak_key(key.data())) continue;
        DES_key_schedule k[3];
        for (int i = 0; i < 3; ++i) {
            DES_cblock b;
            // A 16-byte key stands for K1, K2, K1, so the third schedule goes back to offset 0:
            // the offsets are 0, 8, 0 for two keys and 0, 8, 16 for three.
            std::memcpy(b, key.data() + 8 * (two_key && i == 2 ? 0 : i), 8);
            DES_set_key_unchecked(&b, &k[i]);
        }
        Bytes expect(pt.size());
        DES_cblock ivb;
        std::memcpy(ivb, iv.data(), 8);
        // Unlike ECB, one call covers the whole buffer, and it also updates ivb, hence the copy of
        // iv made above.
        DES_ede3_cbc_encrypt(pt.data(), expect.data(), long(pt.size()), &k[0], &k[1], &k[2], &ivb, DES_ENCRYPT);

        TripleDes t;
        ASSERT_EQ(t.set_key(key), kCipherOk);
        Bytes out(pt.size()), chain = iv;
        t.encrypt_cbc(pt.data(), out.data(), pt.size() / 8, chain.data());
        ASSERT_EQ(out, expect) << to_hex(key);
        chain = iv;
        Bytes back(pt.size());
        t.decrypt_cbc(out.data(), back.data(), pt.size() / 8, chain.data());
        ASSERT_EQ(back, pt);
        EXPECT_EQ(Bytes(chain), Bytes(expect.end() - 8, expect.end()));
        Bytes expect_ecb(pt.size()), e(pt.size()), d(pt.size());
        for (std::size_t i = 0; i < pt.size(); i += 8)
            DES_ecb3_encrypt(reinterpret_cast<const_DES_cblock*>(pt.data() + i),
                             reinterpret_cast<DES_cblock*>(expect_ecb.data() + i), &k[0], &k[1], &k[2], DES_ENCRYPT);
        t.encrypt_ecb(pt.data(), e.data(), pt.size() / 8);
        ASSERT_EQ(e, expect_ecb) << to_hex(key);
        t.decrypt_ecb(e.data(), d.data(), pt.size() / 8);
        EXPECT_EQ(d, pt);
    }
}

// CBC encryption keeps its chain from block to block (on AVX2 it never leaves
// the expanded form between them, and takes the blocks in groups of 32):
// written over its input, and in two calls that carry the IV between them, it
// must still give OpenSSL's bytes.
TEST_P(DesPaths, CbcEncryptionInPlaceAndInPiecesAgreesWithOpenSsl) {
    struct Case {
        std::size_t blocks, first;  // total, and blocks in the first of two calls
    };
    // Zero-length calls are covered at both ends: {1, 0} makes the first call empty and {1, 1} the
    // second, and neither may disturb the chain or the data. In {129, 1} the second call takes 128
    // blocks, four full groups of 32, and in {300, 257} it takes 43, one group and 11 more.
    static constexpr Case kCases[] = {{1, 0}, {1, 1}, {2, 1}, {3, 2}, {17, 16}, {96, 32}, {129, 1}, {300, 257}};
    std::mt19937 rng(11);
    for (const Case& c : kCases) {
        for (std::size_t key_len : {8u, 16u, 24u}) {
            Bytes key = random_bytes(rng, key_len), iv = random_bytes(rng, 8), pt = random_bytes(rng, 8 * c.blocks);
            if (des_is_weak_key(key.data())) continue;
            DES_key_schedule k[3];
            for (int i = 0; i < 3; ++i) {
                DES_cblock b;
                // The remainder repeats short keys in the order of the cipher: offsets 0, 0, 0 for
                // 8 bytes, 0, 8, 0 for 16 and 0, 8, 16 for 24.
                std::memcpy(b, key.data() + (8 * i) % key_len, 8);
                DES_set_key_unchecked(&b, &k[i]);
            }
            Bytes expect(pt.size());
            DES_cblock ivb;
            std::memcpy(ivb, iv.data(), 8);
            if (key_len == 8) DES_ncbc_encrypt(pt.data(), expect.data(), long(pt.size()), &k[0], &ivb, DES_ENCRYPT);
            else DES_ede3_cbc_encrypt(pt.data(), expect.data(), long(pt.size()), &k[0], &k[1], &k[2], &ivb, DES_ENCRYPT);

            Des d;
            TripleDes t;
            // Both ciphers are driven through the common base, so the two calls below are the same
            // for every key length.
            const BlockCipher* cipher = &d;
            if (key_len == 8) {
                ASSERT_EQ(d.set_key(key), kCipherOk);
            } else {
                ASSERT_EQ(t.set_key(key), kCipherOk);
                cipher = &t;
            }
            Bytes data = pt, chain = iv;
            cipher->encrypt_cbc(data.data(), data.data(), c.first, chain.data());
            cipher->encrypt_cbc(data.data() + 8 * c.first, data.data() + 8 * c.first, c.blocks - c.first, chain.data());
            EXPECT_EQ(data, expect) << c.blocks << " blocks, " << c.first << " first, key " << to_hex(key);
            EXPECT_EQ(chain, Bytes(expect.end() - 8, expect.end())) << c.blocks << " blocks";
        }
    }
}

// Triple DES encrypts with K1, decrypts with K2 and encrypts with K3. With equal thirds the first
// two steps cancel, which leaves the single DES answer.
TEST(TripleDes, EqualThirdsEncryptLikeSingleDes) {
    Bytes k1 = from_hex("133457799bbcdff1"), key;
    for (int i = 0; i < 3; ++i) key.insert(key.end(), k1.begin(), k1.end());
    TripleDes t;
    ASSERT_EQ(t.set_key(key), kCipherOk);
    Bytes pt = from_hex("0123456789abcdef"), ct(8);
    t.encrypt_ecb(pt.data(), ct.data(), 1);
    EXPECT_EQ(to_hex(ct), "85e813540f0ab405");
}

TEST(DesWeakKeys, ListedKeysAreWeakAndOneParityFlipIsNot) {
    for (const char* hex : kWeakKeys) {
        Bytes k = from_hex(hex);
        EXPECT_TRUE(des_is_weak_key(k.data())) << hex;
        DES_cblock b;
        std::memcpy(b, k.data(), 8);
        EXPECT_EQ(DES_is_weak_key(&b), 1) << hex;  // OpenSSL lists the same 16
        Des d;
        EXPECT_EQ(d.set_key(k), kCipherErrInvalidKey) << hex;
        TripleDes t;
        Bytes k3 = k;
        // Just the first third is weak, the filler being off the list, so a check that looked at
        // the later thirds alone would fail here.
        k3.resize(24, 0x5D);
        EXPECT_EQ(t.set_key(k3), kCipherErrInvalidKey) << hex;
        for (int byte = 0; byte < 8; ++byte) {
            Bytes f = k;
            // Each byte of a listed key has an odd number of one bits. Flipping the lowest bit
            // makes it even, as 01 becomes 00, so the result cannot equal another entry.
            f[byte] ^= 1;  // the parity bit
            EXPECT_FALSE(des_is_weak_key(f.data())) << hex << " byte " << byte;
        }
    }
}

TEST(DesWeakKeys, WeakKeysAreInvolutionsAndSemiWeakPairsInvertEachOther) {
    // The property that makes them weak, shown with the cipher itself, so that
    // the list and the key schedule check each other. Parity bits do not enter
    // the schedule: with one flipped the key has the same round keys but is
    // off the list and accepted.
    const Bytes pt = from_hex("0123456789abcdef");
    for (int i = 0; i < 16; i += 2) {
        Bytes a = from_hex(kWeakKeys[i]), b = from_hex(kWeakKeys[i + 1]);
        a[0] ^= 1;  // same schedule, not on the list
        b[0] ^= 1;
        Des da, db;
        ASSERT_EQ(da.set_key(a), kCipherOk);
        ASSERT_EQ(db.set_key(b), kCipherOk);
        Bytes x(8), y(8);
        da.encrypt_ecb(pt.data(), x.data(), 1);
        // Entries 0 to 3 are tested each against itself. In later pairs x, encrypted under a, has
        // to come back to pt under b.
        if (i < 4) {
            da.encrypt_ecb(x.data(), y.data(), 1);  // weak: E_K(E_K(x)) = x
            EXPECT_EQ(y, pt) << kWeakKeys[i];
            db.encrypt_ecb(pt.data(), x.data(), 1);
            db.encrypt_ecb(x.data(), y.data(), 1);
            EXPECT_EQ(y, pt) << kWeakKeys[i + 1];
        } else {
            db.encrypt_ecb(x.data(), y.data(), 1);  // semi-weak pair: E_K2(E_K1(x)) = x
            EXPECT_EQ(y, pt) << kWeakKeys[i];
        }
    }
}

// Single DES takes 8 bytes, triple DES 16 or 24, and 8 is wrong for the latter. Repeated 0x13 is
// not a weak key, so the length alone must cause the refusal.
TEST(Des, RejectsKeysOfWrongLength) {
    Des d;
    EXPECT_EQ(d.set_key(Bytes(7, 0x13)), kCipherErrInvalidKey);
    EXPECT_EQ(d.set_key(Bytes(9, 0x13)), kCipherErrInvalidKey);
    TripleDes t;
    for (std::size_t n : {8u, 15u, 17u, 23u, 25u, 32u}) EXPECT_EQ(t.set_key(Bytes(n, 0x13)), kCipherErrInvalidKey) << n;
}

TEST(Des, PaddedDecryptionRefusesZeroOrOversizedPadByte) {
    Des d;
    ASSERT_EQ(d.set_key(from_hex("133457799bbcdff1")), kCipherOk);
    const Bytes iv(8, 0);
    // With 8-byte blocks a valid PKCS #7 pad byte is 1 to 8. These are the values just outside on
    // each side and the largest byte.
    for (std::uint8_t last : {std::uint8_t(0x00), std::uint8_t(0x09), std::uint8_t(0xFF)}) {
        Bytes pt(16, 0x01);
        pt[15] = last;
        Bytes ct(16), out(16);
        std::size_t n = 0;
        // Encrypting without padding lets the test choose the final byte freely; the padded
        // decryption then reads it as the pad length.
        ASSERT_EQ(block_encrypt(d, CipherMode::Cbc, BlockPadding::None, iv, pt, ct.data(), 16, &n), kCipherOk);
        EXPECT_EQ(block_decrypt(d, CipherMode::Cbc, BlockPadding::Pkcs7, iv, ct, out.data(), 16, &n), kCipherErrDecrypt);
        EXPECT_EQ(n, 0u);
    }
}

} // namespace
} // namespace vesk::crypto
