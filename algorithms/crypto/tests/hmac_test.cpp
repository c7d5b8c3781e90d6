// HMAC against the Wycheproof vectors, RFC 2202/4231 cases and OpenSSL.
#include "algorithms/crypto/hmac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/json.h"

namespace vesk::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::from_hex;
using testing::to_hex;

// The kinds the comparison loops run over. A kind added here also needs a case in evp_of.
constexpr HashKind kHmacKinds[] = {HashKind::md5, HashKind::sha1, HashKind::sha256, HashKind::sha384,
                                   HashKind::sha512};

// The default stands for SHA-512, so a kind without its own case would be compared against the
// wrong hash instead of being reported.
const EVP_MD* evp_of(HashKind k) {
    switch (k) {
    case HashKind::md5: return EVP_md5();
    case HashKind::sha1: return EVP_sha1();
    case HashKind::sha256: return EVP_sha256();
    case HashKind::sha384: return EVP_sha384();
    default: return EVP_sha512();
    }
}

Bytes openssl_hmac(HashKind k, const Bytes& key, const Bytes& m) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    // data() of an empty vector may be null, and OpenSSL's HMAC setup takes a null key as a
    // request to keep the previous one. A zero-length key therefore gets a real address, with a
    // length of 0 so the byte is not used.
    static const std::uint8_t empty = 0;
    HMAC(evp_of(k), key.empty() ? &empty : key.data(), static_cast<int>(key.size()), m.data(), m.size(), out.data(),
         &len);
    // The buffer starts at the largest digest size and is cut to the length OpenSSL wrote, so
    // vectors of different hashes compare by size too.
    out.resize(len);
    return out;
}

// Works on a copy, since init, update and final change the key object. The caller's key can be
// const and keeps its own running state.
Bytes mac(const HmacKey& key_in, const Bytes& m) {
    HmacKey key = key_in;
    key.init();
    key.update(m.data(), m.size());
    Bytes out(key.mac_size());
    key.final(out.data());
    return out;
}

// Uses EXPECT because ASSERT needs a function returning void. If set_key fails, the failure is
// recorded and the key is returned anyway.
HmacKey make_key(HashKind k, const Bytes& key) {
    HmacKey h;
    EXPECT_EQ(h.set_key(k, key.data(), key.size()), kHashOk);
    return h;
}

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

TEST(HmacTest, WycheproofVectors) {
    struct File {
        const char* name;
        HashKind k;
    } files[] = {{"hmac_sha1_test.json", HashKind::sha1},
                 {"hmac_sha256_test.json", HashKind::sha256},
                 {"hmac_sha384_test.json", HashKind::sha384},
                 {"hmac_sha512_test.json", HashKind::sha512}};
    for (const File& f : files) {
        auto doc = testing::Json::load_file(testing::wycheproof_path(f.name));
        int checked = 0;
        for (const auto& group : doc["testGroups"].as_array()) {
            // The vectors give the tag size in bits: 128 means a 16-byte tag.
            const std::size_t tag_size = static_cast<std::size_t>(group["tagSize"].as_int()) / 8;
            for (const auto& t : group["tests"].as_array()) {
                Bytes key = from_hex(t["key"].as_string());
                Bytes msg = from_hex(t["msg"].as_string());
                Bytes tag = from_hex(t["tag"].as_string());
                const bool valid = t["result"].as_string() == "valid";
                HmacKey h = make_key(f.k, key);
                h.init();
                h.update(msg.data(), msg.size());
                // Valid and invalid vectors both go through final_verify, and its answer must
                // equal the verdict in the file.
                EXPECT_EQ(h.final_verify(tag.data(), tag.size()), valid)
                    << f.name << " tcId " << t["tcId"].as_int();
                if (valid) {
                    // For valid vectors the computed MAC is also compared directly, cut to the tag
                    // size because some groups use truncated tags. mac() starts again with init,
                    // so the verification just finished on h has no effect on it.
                    Bytes full = mac(h, msg);
                    EXPECT_EQ(Bytes(full.begin(), full.begin() + tag_size), tag) << f.name << " tcId " << t["tcId"].as_int();
                }
                ++checked;
            }
        }
        // Compares with the count stated in the file, so a group that was skipped or read as empty
        // fails the test instead of passing unnoticed.
        EXPECT_EQ(checked, doc["numberOfTests"].as_int()) << f.name;
    }
}

TEST(HmacTest, RfcTestCases) {
    struct Case {
        HashKind k;
        // Keys are hex text, so a string of 160 'a' characters is an 80-byte key of 0xaa, and 262
        // make 131 bytes. Those exceed the block of their hash (64 bytes, or 128 for SHA-512) and
        // take the branch where the key is hashed first.
        std::string key_hex, data, mac_hex;
    } cases[] = {
        // RFC 2202 cases 1, 2 and 6 (MD5 and SHA-1); 6 has an 80-byte key.
        {HashKind::md5, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
         "9294727a3638bb1c13f48ef8158bfc9d"},
        {HashKind::md5, "4a656665", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {HashKind::sha1, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {HashKind::sha1, std::string(160, 'a'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {HashKind::md5, std::string(160, 'a'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        // RFC 4231 cases 2 and 6; 6 has a 131-byte key.
        {HashKind::sha256, "4a656665", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {HashKind::sha384, "4a656665", "what do ya want for nothing?",
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
        {HashKind::sha256, std::string(262, 'a'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {HashKind::sha512, std::string(262, 'a'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
    };
    for (const Case& c : cases) {
        Bytes data(c.data.begin(), c.data.end());
        EXPECT_EQ(to_hex(mac(make_key(c.k, from_hex(c.key_hex)), data)), c.mac_hex) << c.data;
    }
}

TEST(HmacTest, MatchesOpenSslForKeysAroundTheBlockLength) {
    std::mt19937 rng(21);
    for (HashKind k : kHmacKinds) {
        const std::size_t b = hash_info(k)->block_size;
        // A key of up to b bytes is padded with zeros, while b + 1 is the first length that gets
        // hashed down. 131 is over the block size of every kind tested, and 2 * b + 5 (133 or 261)
        // needs several blocks just to hash the key.
        for (std::size_t klen : {std::size_t{0}, std::size_t{1}, b - 1, b, b + 1, std::size_t{131}, 2 * b + 5}) {
            Bytes key = random_bytes(rng, klen);
            HmacKey h = make_key(k, key);
            // The key pad takes up the first block, so message lengths around b put the end of the
            // data on either side of a block boundary.
            for (std::size_t mlen : {std::size_t{0}, std::size_t{1}, b - 1, b, b + 1, std::size_t{1000}}) {
                Bytes m = random_bytes(rng, mlen);
                ASSERT_EQ(to_hex(mac(h, m)), to_hex(openssl_hmac(k, key, m)))
                    << hash_info(k)->name << " key " << klen << " msg " << mlen;
            }
        }
    }
}

TEST(HmacTest, OneKeyGivesIndependentMacsInARow) {
    std::mt19937 rng(22);
    Bytes key = random_bytes(rng, 20), m1 = random_bytes(rng, 100), m2 = random_bytes(rng, 33);
    HmacKey h = make_key(HashKind::sha256, key);
    // The first message comes back after a different one, so anything left over from an earlier
    // MAC would show as a mismatch.
    for (const Bytes* m : {&m1, &m2, &m1}) {
        h.init();
        h.update(m->data(), m->size());
        Bytes out(h.mac_size());
        h.final(out.data());
        EXPECT_EQ(out, openssl_hmac(HashKind::sha256, key, *m));
    }
}

TEST(HmacTest, InterleavedKeysDoNotShareState) {
    std::mt19937 rng(23);
    // The 16-byte key is padded and the 70-byte key, longer than SHA-1's 64-byte block, is hashed
    // first, so the two objects are prepared in different ways.
    Bytes ka = random_bytes(rng, 16), kb = random_bytes(rng, 70);
    Bytes ma = random_bytes(rng, 90), mb = random_bytes(rng, 150);
    HmacKey a = make_key(HashKind::sha1, ka), b = make_key(HashKind::sha1, kb);
    a.init();
    b.init();
    // Both messages are split inside a block, leaving each object with buffered bytes while the
    // other one runs. The finals then come in the opposite order to the inits.
    a.update(ma.data(), 50);
    b.update(mb.data(), 10);
    a.update(ma.data() + 50, ma.size() - 50);
    b.update(mb.data() + 10, mb.size() - 10);
    Bytes oa(20), ob(20);
    b.final(ob.data());
    a.final(oa.data());
    EXPECT_EQ(oa, openssl_hmac(HashKind::sha1, ka, ma));
    EXPECT_EQ(ob, openssl_hmac(HashKind::sha1, kb, mb));
}

TEST(HmacTest, CopyOutlivesTheOriginal) {
    Bytes key = {1, 2, 3}, m = {4, 5, 6};
    auto original = std::make_unique<HmacKey>(make_key(HashKind::sha512, key));
    HmacKey copy = *original;
    // Clearing before freeing catches a copy that shares storage with the original: it would lose
    // its key here, even if the freed memory still held the old bytes.
    original->clear();
    EXPECT_TRUE(original->empty());
    original.reset();
    EXPECT_EQ(mac(copy, m), openssl_hmac(HashKind::sha512, key, m));
}

TEST(HmacTest, KeyedStatesDriveAPlainHashToTheSameMac) {
    // The exported states are the hash state format: a plain hash context
    // resumed from them computes the MAC, as an algorithm object would.
    std::mt19937 rng(24);
    for (HashKind k : kHmacKinds) {
        Bytes key = random_bytes(rng, 40), m = random_bytes(rng, 77);
        HmacKey h = make_key(k, key);
        const std::size_t ss = hash_info(k)->state_size, d = hash_info(k)->digest_size;
        Bytes inner(ss), outer(ss), digest(d), out(d);
        // The inner state has already absorbed the key block XORed with the inner pad, the outer
        // state the one with the outer pad. Each includes that block in its length, so for SHA-256
        // the inner hash ends at 64 + 77 = 141 bytes.
        h.get_inner_state(inner.data());
        h.get_outer_state(outer.data());
        HashContext c;
        ASSERT_EQ(c.select(k), kHashOk);
        ASSERT_EQ(c.set_state(inner.data(), ss), kHashOk);
        c.update(m.data(), m.size());
        c.final(digest.data());
        // One context serves both passes: set_state replaces what the finished inner hash left
        // behind, with no init in between. The inner digest is then the whole message of the outer
        // pass.
        ASSERT_EQ(c.set_state(outer.data(), ss), kHashOk);
        c.update(digest.data(), d);
        c.final(out.data());
        EXPECT_EQ(out, openssl_hmac(k, key, m)) << hash_info(k)->name;
    }
}

TEST(HmacTest, VerifyRefusesWrongShortAndOverlongTags) {
    Bytes key = {9, 9, 9}, m = {1};
    HmacKey h = make_key(HashKind::sha256, key);
    Bytes good = openssl_hmac(HashKind::sha256, key, m);
    // Computes the MAC again for each tag, because final_verify ends the running one.
    auto verify = [&](const Bytes& tag) {
        h.init();
        h.update(m.data(), m.size());
        return h.final_verify(tag.data(), tag.size());
    };
    EXPECT_TRUE(verify(good));
    // A correct 16-byte prefix of the 32-byte MAC is accepted, but 15 correct bytes are not. This
    // sets the shortest tag allowed for SHA-256.
    EXPECT_TRUE(verify(Bytes(good.begin(), good.begin() + 16)));
    EXPECT_FALSE(verify(Bytes(good.begin(), good.begin() + 15)));
    EXPECT_FALSE(verify({}));
    // The first 32 bytes are right, so this fails only if the length is checked and not just the
    // part that overlaps.
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_FALSE(verify(longer));
    // One flipped bit in the first, a middle and the last byte, so the comparison has to cover the
    // full tag.
    for (std::size_t i : {0u, 17u, 31u}) {
        Bytes bad = good;
        bad[i] ^= 0x01;
        EXPECT_FALSE(verify(bad)) << i;
    }
    // An object that never had a key must refuse every tag, including one that is right for
    // another key.
    HmacKey none;
    EXPECT_FALSE(none.final_verify(good.data(), good.size()));
}

TEST(HmacTest, RefusesOtherHashesAndNullKeys) {
    HmacKey h;
    // The key argument is valid here, so the hash kind is the only reason to refuse.
    for (HashKind k : {HashKind::md2, HashKind::md4, HashKind::md5_sha1, static_cast<HashKind>(0)})
        EXPECT_EQ(h.set_key(k, "k", 1), kHashErrBadKind);
    EXPECT_EQ(h.set_key(HashKind::sha1, nullptr, 1), kHashErrBadArgument);
    EXPECT_TRUE(h.empty());
    EXPECT_EQ(h.mac_size(), 0u);
    // A null pointer is an error only with a nonzero length. With length 0 it is the empty key,
    // which HMAC allows, and make_key relies on this when it passes an empty vector.
    EXPECT_EQ(h.set_key(HashKind::sha1, nullptr, 0), kHashOk);
    EXPECT_EQ(h.mac_size(), 20u);
    std::uint8_t out[64];
    // The last argument is the output size: 47 is one byte short of a SHA-384 MAC and 48 fits
    // exactly. The array itself is larger, so the refusal depends on the stated size alone.
    EXPECT_EQ(hmac(HashKind::sha384, "key", 3, "data", 4, out, 47), kHashErrBadArgument);
    ASSERT_EQ(hmac(HashKind::sha384, "key", 3, "data", 4, out, 48), kHashOk);
    EXPECT_EQ(Bytes(out, out + 48), openssl_hmac(HashKind::sha384, {'k', 'e', 'y'}, {'d', 'a', 't', 'a'}));
}

} // namespace
} // namespace vesk::crypto
