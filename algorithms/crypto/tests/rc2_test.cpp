/*
 * Checks the RC2 cipher against fixed vectors, against OpenSSL in CBC mode and at the limits of
 * its key parameters. Each cipher test sets a key first and then passes whole 8-byte blocks; the
 * length argument counts blocks, not bytes. Key length and effective key bits are separate inputs,
 * and the second falls back to a value derived from the first when it is not given. In CBC mode
 * the caller owns the chaining block, which the cipher updates so that a later call can go on from
 * there.
 */
#include "algorithms/crypto/rc2.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/rc2.h>

#include <random>
#include <vector>

#include "algorithms/crypto/cipher_codes.h"
#include "testing/json.h"

namespace vesk::crypto {
namespace {

using testing::from_hex;
using testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

TEST(Rc2, MatchesRfc2268Vectors) {
    // bits limits the effective key strength independently of the key's length: the one-byte key
    // 88 runs with 64 bits, and the 33-byte key with 129. The values 63 and 129 are not multiples
    // of 8, so they reach the masking of a partial byte.
    struct Case { const char* key; unsigned bits; const char* pt; const char* ct; };
    const Case cases[] = {
        {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
        {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
        {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
        {"88", 64, "0000000000000000", "61a8a244adacccf0"},
        {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
        {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
        {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
        {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129, "0000000000000000",
         "5b78d3a43dfff1f1"},
    };
    for (const auto& c : cases) {
        Rc2 r;
        ASSERT_EQ(r.set_key(from_hex(c.key), c.bits), kCipherOk) << c.key;
        Bytes pt = from_hex(c.pt), ct(8), back(8);
        r.encrypt_ecb(pt.data(), ct.data(), 1);
        EXPECT_EQ(to_hex(ct), c.ct) << c.key << " / " << c.bits;
        r.decrypt_ecb(ct.data(), back.data(), 1);
        EXPECT_EQ(back, pt);
    }
}

TEST(Rc2, AgreesWithOpenSslInCbcOverKeyLengthsAndEffectiveBits) {
    std::mt19937 rng(9);
    for (int round = 0; round < 40; ++round) {
        Bytes key(1 + rng() % 32), iv(8), pt(8 * (1 + rng() % 6));
        for (auto* v : {&key, &iv, &pt})
            for (auto& b : *v) b = std::uint8_t(rng());
        // Odd rounds use the natural eight bits per key byte; even rounds take any value from 1 to
        // 1024, which may be below or above the key's own length.
        unsigned bits = round % 2 ? unsigned(8 * key.size()) : 1 + rng() % 1024;
        RC2_KEY ks;
        RC2_set_key(&ks, int(key.size()), key.data(), int(bits));
        // RC2_cbc_encrypt writes the last block back into its IV argument, so it gets a copy and
        // iv stays intact for our cipher.
        Bytes expect(pt.size()), ivc = iv;
        RC2_cbc_encrypt(pt.data(), expect.data(), long(pt.size()), &ks, ivc.data(), RC2_ENCRYPT);

        Rc2 r;
        ASSERT_EQ(r.set_key(key, bits), kCipherOk);
        Bytes out(pt.size()), chain = iv;
        r.encrypt_cbc(pt.data(), out.data(), pt.size() / 8, chain.data());
        ASSERT_EQ(out, expect) << to_hex(key) << " bits " << bits;
        // After encryption the chaining block must hold the last ciphertext block.
        EXPECT_EQ(chain, Bytes(out.end() - 8, out.end()));
        // Decryption has to start from the original IV again. It runs in place, so each ciphertext
        // block must be kept before its plaintext overwrites it, as the next block needs it.
        chain = iv;
        r.decrypt_cbc(out.data(), out.data(), pt.size() / 8, chain.data());
        ASSERT_EQ(out, pt);
    }
}

TEST(Rc2, DefaultEffectiveBitsAreEightTimesKeyLength) {
    const Bytes key = from_hex("88bca90e90875a7f0f79c384627bafb2");
    Rc2 a, b;
    ASSERT_EQ(a.set_key(key), kCipherOk);
    ASSERT_EQ(b.set_key(key, 128), kCipherOk);
    Bytes pt(8, 0), x(8), y(8);
    a.encrypt_ecb(pt.data(), x.data(), 1);
    b.encrypt_ecb(pt.data(), y.data(), 1);
    EXPECT_EQ(x, y);
    // The known ciphertext for 128 bits shows that both results are right and not merely equal.
    EXPECT_EQ(to_hex(x), "2269552ab0f85ca6");
}

TEST(Rc2, RejectsEmptyOrOversizedKeysAndEffectiveBitsOutOfRange) {
    Rc2 r;
    EXPECT_EQ(r.set_key(Bytes{}), kCipherErrInvalidKey);
    EXPECT_EQ(r.set_key(Bytes(129, 1)), kCipherErrInvalidKey);
    EXPECT_EQ(r.set_key(Bytes(16, 1), 0), kCipherErrInvalidKey);
    EXPECT_EQ(r.set_key(Bytes(16, 1), 1025), kCipherErrInvalidKey);
    // None of the four refused calls may leave the object looking keyed. The largest accepted pair
    // follows: 128 bytes with 1024 bits.
    EXPECT_FALSE(r.has_key());
    EXPECT_EQ(r.set_key(Bytes(128, 1), 1024), kCipherOk);
}

} // namespace
} // namespace vesk::crypto
