// The SSL 3.0 record MAC, checked against the construction over OpenSSL's hashes.
#include "algorithms/crypto/ssl_mac.h"

#include <openssl/evp.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeding the parts to one context hashes their concatenation without building it. The order of
// the list is therefore the order of the bytes in the message.
Bytes evp(const EVP_MD* md, const std::vector<const Bytes*>& parts) {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, md, nullptr);
    for (const Bytes* p : parts) EVP_DigestUpdate(c, p->data(), p->size());
    Bytes out(EVP_MD_get_size(md));
    EVP_DigestFinal_ex(c, out.data(), nullptr);
    EVP_MD_CTX_free(c);
    return out;
}

// Computes H(secret, pad2, H(secret, pad1, data)). Unlike HMAC, the pads are appended after the
// secret and not XORed into it.
Bytes reference(HashKind k, const Bytes& secret, const Bytes& data) {
    const EVP_MD* md = k == HashKind::md5 ? EVP_md5() : EVP_sha1();
    // Three MD5 digests (48) or two SHA-1 digests (40). Any kind other than md5 is treated as
    // SHA-1 here, so callers must pass one of these two.
    const std::size_t p = k == HashKind::md5 ? 48 : 40;
    Bytes pad1(p, 0x36), pad2(p, 0x5C);
    Bytes inner = evp(md, {&secret, &pad1, &data});
    return evp(md, {&secret, &pad2, &inner});
}

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

TEST(SslMacTest, MatchesTheConstructionOverOpenSslHashes) {
    std::mt19937 rng(31);
    for (HashKind k : {HashKind::md5, HashKind::sha1}) {
        // Secret and pad together decide where the first block ends. A 16-byte secret with MD5
        // gives 16 + 48 = 64, exactly one block; 20 with SHA-1 gives 60, so the data completes the
        // block; 33 runs past it with either hash.
        for (std::size_t slen : {0u, 16u, 20u, 33u}) {
            Bytes secret = random_bytes(rng, slen);
            SslMacKey key;
            ASSERT_EQ(key.set_key(k, secret.data(), secret.size()), kHashOk);
            // Two MACs in a row from one key: each init starts afresh.
            for (std::size_t dlen : {0u, 13u, 64u, 300u}) {
                Bytes data = random_bytes(rng, dlen);
                key.init();
                key.update(data.data(), data.size());
                Bytes out(key.mac_size());
                key.final(out.data());
                EXPECT_EQ(out, reference(k, secret, data)) << slen << " " << dlen;
            }
        }
    }
}

TEST(SslMacTest, PadLengthsAreTheMultiplesOfTheDigestUpTo48) {
    SslMacKey md5, sha1;
    ASSERT_EQ(md5.set_key(HashKind::md5, "s", 1), kHashOk);
    ASSERT_EQ(sha1.set_key(HashKind::sha1, "s", 1), kHashOk);
    EXPECT_EQ(md5.pad_size(), 48u);
    EXPECT_EQ(sha1.pad_size(), 40u);
    EXPECT_EQ(md5.mac_size(), 16u);
    EXPECT_EQ(sha1.mac_size(), 20u);
}

TEST(SslMacTest, InterleavedKeysAndVerify) {
    Bytes s1 = {1, 2, 3}, s2 = {4, 5}, d1 = {7, 7, 7}, d2 = {8};
    SslMacKey a, b;
    ASSERT_EQ(a.set_key(HashKind::sha1, s1.data(), s1.size()), kHashOk);
    ASSERT_EQ(b.set_key(HashKind::sha1, s2.data(), s2.size()), kHashOk);
    // Both keys are in mid-message at once, so running state shared between objects would corrupt
    // at least one of the two MACs.
    a.init();
    b.init();
    a.update(d1.data(), d1.size());
    b.update(d2.data(), d2.size());
    Bytes good = reference(HashKind::sha1, s1, d1);
    EXPECT_TRUE(a.final_verify(good.data(), good.size()));
    Bytes ob(20);
    b.final(ob.data());
    EXPECT_EQ(ob, reference(HashKind::sha1, s2, d2));
    // Flips one bit in the last byte, which a comparison that stopped early would miss.
    good[19] ^= 0x80;
    a.init();
    a.update(d1.data(), d1.size());
    EXPECT_FALSE(a.final_verify(good.data(), good.size()));
    // A finished MAC has to be restarted before the next check. The 10-byte length cannot match a
    // 20-byte SHA-1 MAC and must be refused.
    a.init();
    EXPECT_FALSE(a.final_verify(good.data(), 10));
}

TEST(SslMacTest, RefusesOtherHashesAndNullSecrets) {
    SslMacKey k;
    // Both calls fail for different reasons, the hash kind and a null secret with a nonzero
    // length, and the key must still report itself empty with a MAC size of 0.
    EXPECT_EQ(k.set_key(HashKind::sha256, "s", 1), kHashErrBadKind);
    EXPECT_EQ(k.set_key(HashKind::md5, nullptr, 3), kHashErrBadArgument);
    EXPECT_TRUE(k.empty());
    EXPECT_EQ(k.mac_size(), 0u);
}

} // namespace
} // namespace vesk::crypto
