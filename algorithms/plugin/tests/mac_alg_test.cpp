// The MAC objects: HMAC against RFC 2202, RFC 4231, the Wycheproof files and
// OpenSSL's HMAC; the SSL 3.0 MAC against its definition over OpenSSL's
// digests; keys of one algorithm object working side by side; the object
// model's answers.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "algorithms/plugin/tests/alg_test_util.h"
#include "testing/json.h"

namespace vesk {
namespace {

using alg_test::View;
using alg_test::bytes_of;
using alg_test::random_bytes;

using Bytes = std::vector<std::uint8_t>;
using testing::from_hex;
using testing::Json;
using testing::to_hex;
using MacTest = testing::PluginTest;

Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }
Bytes rep(std::uint8_t v, std::size_t n) { return Bytes(n, v); }

// A failed lookup is recorded without ending the test and leaves the returned Ref empty, so a
// caller that goes on must test it before use, as mac_once does.
Ref<IAlgMac> make_mac(const char* name) {
    Ref<IAlgMac> m;
    EXPECT_EQ(alg_from_name(name, AlgType::mac, m), 0u) << name;
    return m;
}

// The tests rely on create_key taking an empty key as well as one longer than the hash block.
Ref<IAlgMacKey> make_key(IAlgMac& mac, const Bytes& key) {
    Ref<IAlgMacKey> k;
    EXPECT_EQ(mac.create_key(View(key), k.put()), 0u);
    return k;
}

// Runs one whole computation. Because init comes first, the key may have been used before, and
// nothing of an earlier message may show in the result.
Bytes mac_of(IAlgMacKey& k, const Bytes& data) {
    EXPECT_EQ(k.init(), 0u);
    EXPECT_EQ(k.update(View(data)), 0u);
    Buffer out;
    EXPECT_EQ(k.final(out), 0u);
    return bytes_of(out);
}

// Uses a fresh algorithm object and key for a single message, which makes it the reference for the
// interleaving, reuse and clone tests. If either object can't be made, the empty vector returned
// matches no published MAC, so the caller's comparison fails instead of a null object being used.
Bytes mac_once(const char* name, const Bytes& key, const Bytes& data) {
    Ref<IAlgMac> m = make_mac(name);
    if (!m) return {};
    Ref<IAlgMacKey> k = make_key(*m, key);
    if (!k) return {};
    return mac_of(*k, data);
}

// The bytes 0x01 to 0x19, 25 in all, the key of the fourth case of each algorithm.
Bytes rfc_key4() {
    Bytes k;
    for (int i = 1; i <= 25; ++i) k.push_back(static_cast<std::uint8_t>(i));
    return k;
}

struct Rfc {
    const char* alg;
    Bytes key;
    Bytes data;
    const char* mac;  // the published value; shorter where the RFC truncates
};

TEST_F(MacTest, HmacGivesThePublishedValuesOfRfc2202AndRfc4231) {
    // These texts go with keys longer than the block, which HMAC first replaces by their hash. 80
    // bytes exceed the 64-byte block of MD5 and SHA-1; the SHA-2 rows use 131, because SHA-384 and
    // SHA-512 have a 128-byte block that an 80-byte key would not exceed.
    const char* big = "Test Using Larger Than Block-Size Key - Hash Key First";
    const char* big2202 = "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data";
    const char* big4231 = "This is a test using a larger than block-size key and a larger than block-size data. The key "
                          "needs to be hashed before being used by the HMAC algorithm.";
    const Bytes jefe = text("Jefe"), want = text("what do ya want for nothing?");
    // The MD5 and SHA-1 rows come from RFC 2202, the SHA-2 rows from RFC 4231.
    const std::vector<Rfc> cases = {
        {"hmac-md5", rep(0x0b, 16), text("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {"hmac-md5", jefe, want, "750c783e6ab0b503eaa86e310a5db738"},
        {"hmac-md5", rep(0xaa, 16), rep(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
        {"hmac-md5", rfc_key4(), rep(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
        {"hmac-md5", rep(0x0c, 16), text("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
        {"hmac-md5", rep(0xaa, 80), text(big), "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {"hmac-md5", rep(0xaa, 80), text(big2202), "6f630fad67cda0ee1fb1f562db3aa53e"},
        {"hmac-sha1", rep(0x0b, 20), text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"hmac-sha1", jefe, want, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"hmac-sha1", rep(0xaa, 20), rep(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"hmac-sha1", rfc_key4(), rep(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {"hmac-sha1", rep(0x0c, 20), text("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {"hmac-sha1", rep(0xaa, 80), text(big), "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {"hmac-sha1", rep(0xaa, 80), text(big2202), "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
        {"hmac-sha256", rep(0x0b, 20), text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"hmac-sha256", jefe, want, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"hmac-sha256", rep(0xaa, 20), rep(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"hmac-sha256", rfc_key4(), rep(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"hmac-sha256", rep(0x0c, 20), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {"hmac-sha256", rep(0xaa, 131), text(big), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"hmac-sha256", rep(0xaa, 131), text(big4231), "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {"hmac-sha384", rep(0x0b, 20), text("Hi There"),
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
        {"hmac-sha384", jefe, want,
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
        {"hmac-sha384", rep(0xaa, 20), rep(0xdd, 50),
         "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27"},
        {"hmac-sha384", rfc_key4(), rep(0xcd, 50),
         "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb"},
        {"hmac-sha384", rep(0x0c, 20), text("Test With Truncation"), "3abf34c3503b2a23a46efc619baef897"},
        {"hmac-sha384", rep(0xaa, 131), text(big),
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
        {"hmac-sha384", rep(0xaa, 131), text(big4231),
         "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e"},
        {"hmac-sha512", rep(0x0b, 20), text("Hi There"),
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {"hmac-sha512", jefe, want,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {"hmac-sha512", rep(0xaa, 20), rep(0xdd, 50),
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
        {"hmac-sha512", rfc_key4(), rep(0xcd, 50),
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
        {"hmac-sha512", rep(0x0c, 20), text("Test With Truncation"), "415fad6271580a531d4179bc891d87a6"},
        {"hmac-sha512", rep(0xaa, 131), text(big),
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
        {"hmac-sha512", rep(0xaa, 131), text(big4231),
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Rfc& c = cases[i];
        std::string got = to_hex(mac_once(c.alg, c.key, c.data));
        // Only as many hex digits count as the table holds. The SHA-256 truncation row has 32, so
        // 16 of the 32 result bytes are compared; a full row has 64 and covers them all. An empty
        // result still fails, since no table value is empty.
        EXPECT_EQ(got.substr(0, std::strlen(c.mac)), c.mac) << c.alg << " case " << i;
    }
}

TEST_F(MacTest, HmacPassesTheWycheproofFiles) {
    struct File {
        const char* file;
        const char* alg;
    };
    for (const File& f : {File{"hmac_sha1_test.json", "hmac-sha1"}, File{"hmac_sha256_test.json", "hmac-sha256"},
                          File{"hmac_sha384_test.json", "hmac-sha384"}, File{"hmac_sha512_test.json", "hmac-sha512"}}) {
        SCOPED_TRACE(f.file);
        Json doc = Json::load_file(testing::wycheproof_path(f.file));
        Ref<IAlgMac> mac = make_mac(f.alg);
        // Counts the vectors that really ran, so a file whose groups came out empty cannot pass
        // with nothing checked.
        int checked = 0;
        for (const Json& group : doc["testGroups"].as_array()) {
            // tagSize is in bits: a 128-bit group gives 16 bytes, and the computed MAC is cut to
            // that length before the comparison.
            const std::size_t tag_bytes = static_cast<std::size_t>(group["tagSize"].as_int()) / 8;
            for (const Json& t : group["tests"].as_array()) {
                Ref<IAlgMacKey> k = make_key(*mac, from_hex(t["key"].as_string()));
                ASSERT_TRUE(k);
                Bytes full = mac_of(*k, from_hex(t["msg"].as_string()));
                // Must hold before the next line, where begin + tag_bytes past the end of full
                // would be undefined behaviour.
                ASSERT_GE(full.size(), tag_bytes);
                const bool same = to_hex(Bytes(full.begin(), full.begin() + tag_bytes)) == t["tag"].as_string();
                // Works both ways: a valid vector must match, and a vector with any other result
                // must differ.
                EXPECT_EQ(same, t["result"].as_string() == "valid") << "tcId " << t["tcId"].as_int();
                ++checked;
            }
        }
        EXPECT_GT(checked, 100);
    }
}

struct Hmac {
    const char* alg;
    const char* digest;
    std::uint32_t size;
};
const Hmac kHmacs[] = {{"hmac-md5", "MD5", 16},
                       {"hmac-sha1", "SHA1", 20},
                       {"hmac-sha256", "SHA256", 32},
                       {"hmac-sha384", "SHA384", 48},
                       {"hmac-sha512", "SHA512", 64}};

TEST_F(MacTest, HmacAgreesWithOpenSslAroundTheBlockLengthAndInPieces) {
    // The fixed seed gives the same sequence on each run, so a failure can be repeated. Keys,
    // messages and piece lengths share the generator; an added or moved draw changes the data that
    // follows.
    std::mt19937 rng(4231);
    for (const Hmac& h : kHmacs) {
        SCOPED_TRACE(h.alg);
        Ref<IAlgMac> mac = make_mac(h.alg);
        std::uint32_t size = 0;
        ASSERT_EQ(mac->get_size(size), 0u);
        EXPECT_EQ(size, h.size);
        const EVP_MD* md = EVP_get_digestbyname(h.digest);
        ASSERT_NE(md, nullptr);
        // Keys shorter than, equal to and longer than the block (64 or 128).
        for (std::size_t key_len : {0, 1, 20, 63, 64, 65, 127, 128, 129, 131, 300}) {
            Bytes key = random_bytes(rng, key_len), msg = random_bytes(rng, rng() % 700);
            Ref<IAlgMacKey> k = make_key(*mac, key);
            ASSERT_TRUE(k);
            ASSERT_EQ(k->init(), 0u);
            for (std::size_t at = 0; at < msg.size();) {
                // A piece is 0 to 149 bytes, capped at what is left: with 100 bytes remaining and
                // a draw of 130 it is 100. A draw of 0 makes an empty update and leaves the
                // position alone, so the loop draws again. An empty message skips the loop, and
                // final then follows init directly.
                std::size_t piece = std::min<std::size_t>(msg.size() - at, rng() % 150);
                ASSERT_EQ(k->update(View(msg.data() + at, piece)), 0u);
                at += piece;
            }
            Buffer ours;
            ASSERT_EQ(k->final(ours), 0u);
            unsigned char ref[EVP_MAX_MD_SIZE];
            unsigned ref_len = 0;
            // The reference takes the message in one call while ours came in pieces, so equal
            // values also show that the splits have no effect.
            ASSERT_NE(HMAC(md, key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), ref, &ref_len), nullptr);
            EXPECT_EQ(to_hex(bytes_of(ours)), to_hex(ref, ref_len)) << "key " << key_len;
        }
    }
}

TEST_F(MacTest, KeysOfOneAlgorithmObjectComputeSideBySide) {
    // Two keys interleaved step by step, and one key reused: each MAC equals
    // the one a fresh object gives.
    Ref<IAlgMac> mac = make_mac("hmac-sha256");
    const Bytes k1 = text("first key"), k2 = text("second key"), m1 = text("message one"), m2 = text("message two!");
    // Both keys come from one algorithm object; running state kept there instead of in the key
    // would mix the two messages.
    Ref<IAlgMacKey> a = make_key(*mac, k1), b = make_key(*mac, k2);
    ASSERT_EQ(a->init(), 0u);
    ASSERT_EQ(b->init(), 0u);
    ASSERT_EQ(a->update(View(m1)), 0u);
    ASSERT_EQ(b->update(View(m2)), 0u);
    Buffer ma, mb;
    // The key started last is finished first, so a is still in mid-computation when its neighbour
    // ends.
    ASSERT_EQ(b->final(mb), 0u);
    ASSERT_EQ(a->final(ma), 0u);
    EXPECT_EQ(bytes_of(ma), mac_once("hmac-sha256", k1, m1));
    EXPECT_EQ(bytes_of(mb), mac_once("hmac-sha256", k2, m2));
    // init restarts from the keyed state.
    EXPECT_EQ(mac_of(*a, m2), mac_once("hmac-sha256", k1, m2));
    // The same message again: a final that left state behind, or an init that altered the keyed
    // state, would make this value differ from the one before.
    EXPECT_EQ(mac_of(*a, m2), mac_once("hmac-sha256", k1, m2));
}

TEST_F(MacTest, ACloneOutlivesItsSourceAndContinuesItsComputation) {
    const Bytes key = text("clone me"), head = text("the first half, "), tail = text("the second half");
    Bytes whole = head;
    whole.insert(whole.end(), tail.begin(), tail.end());
    // One HMAC and one SSL 3.0 MAC, since the two constructions are built differently.
    for (const char* alg : {"hmac-sha1", "sslmac-md5"}) {
        SCOPED_TRACE(alg);
        Ref<IAlgMacKey> copy;
        {
            // mac and k live only in this block. Once it ends the test holds no reference to
            // either, and the clone must go on without them.
            Ref<IAlgMac> mac = make_mac(alg);
            Ref<IAlgMacKey> k = make_key(*mac, key);
            ASSERT_EQ(k->init(), 0u);
            ASSERT_EQ(k->update(View(head)), 0u);
            // clone hands back the general key interface, so the MAC interface has to be asked for
            // with query.
            Ref<IAlgKey> c;
            ASSERT_EQ(k->clone(c.put()), 0u);
            copy = c.query<IAlgMacKey>();
            ASSERT_TRUE(copy);
        }
        // No init here: it would restart the computation and drop the first half, which was taken
        // in before the clone.
        ASSERT_EQ(copy->update(View(tail)), 0u);
        Buffer out;
        ASSERT_EQ(copy->final(out), 0u);
        // The expected value covers both halves as one message, which a clone reaches only if it
        // carries the running state.
        EXPECT_EQ(bytes_of(out), mac_once(alg, key, whole));
        // The owner must still be reachable from the clone after the test has let go of its own
        // reference to the algorithm.
        Ref<IAlgAlgorithm> owner;
        ASSERT_EQ(copy->get_alg(owner.put()), 0u);
        LibString name;
        ASSERT_EQ(owner->get_name(name.put()), 0u);
        EXPECT_STREQ(name.get(), alg);
    }
}

// hash(secret || pad2 || hash(secret || pad1 || data)), pads of 36 and 5C.
Bytes ssl_mac(const char* digest, std::size_t pad, const Bytes& secret, const Bytes& data) {
    const EVP_MD* md = EVP_get_digestbyname(digest);
    auto h = [&](std::initializer_list<Bytes> parts) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, md, nullptr);
        for (const Bytes& p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
        Bytes out(EVP_MAX_MD_SIZE);
        unsigned n = 0;
        EVP_DigestFinal_ex(ctx, out.data(), &n);
        EVP_MD_CTX_free(ctx);
        // Cut to the real digest length: the inner result is fed into the outer hash, where unused
        // bytes of the buffer would change the outcome.
        out.resize(n);
        return out;
    };
    // The inner call is an element of the outer list and so is finished first. With MD5 and a
    // 16-byte secret, the inner hash takes 16 + 48 = 64 bytes before the data, exactly one block,
    // and the outer hash takes 16 + 48 + 16 = 80 bytes in all.
    return h({secret, rep(0x5c, pad), h({secret, rep(0x36, pad), data})});
}

TEST_F(MacTest, SslMacFollowsTheSsl3RecordMacWithItsPadLengths) {
    std::mt19937 rng(3);
    struct Ssl {
        const char* alg;
        const char* digest;
        std::size_t pad;
        std::uint32_t size;
    };
    // In SSL 3.0 the number of pad bytes depends on the digest: 48 for MD5 and 40 for SHA-1.
    for (const Ssl& s : {Ssl{"sslmac-md5", "MD5", 48, 16}, Ssl{"sslmac-sha1", "SHA1", 40, 20}}) {
        SCOPED_TRACE(s.alg);
        Ref<IAlgMac> mac = make_mac(s.alg);
        std::uint32_t size = 0;
        ASSERT_EQ(mac->get_size(size), 0u);
        EXPECT_EQ(size, s.size);
        // 16 and 20 are the digest lengths of the two algorithms, and each is tried with both; 0
        // and 48 show that the secret's length is not tied to the digest.
        for (std::size_t secret_len : {0, 16, 20, 48}) {
            // The data is opaque, 0 to 299 bytes. Neither side adds the sequence number, type and
            // length that SSL 3.0 puts before a record's content, so a caller has to pass them to
            // update itself.
            Bytes secret = random_bytes(rng, secret_len), data = random_bytes(rng, rng() % 300);
            Ref<IAlgMacKey> k = make_key(*mac, secret);
            ASSERT_TRUE(k);
            EXPECT_EQ(to_hex(mac_of(*k, data)), to_hex(ssl_mac(s.digest, s.pad, secret, data)));
        }
    }
}

TEST_F(MacTest, AlgorithmsAndKeysAnswerTheObjectModel) {
    // oid_hex holds the identifier's contents octets alone, without the DER tag and length.
    struct Entry {
        const char* name;
        const char* oid_hex;
    };
    const Entry entries[] = {
        {"hmac-md5", "2b06010505080101"},       {"hmac-sha1", "2b06010505080102"},
        {"hmac-sha256", "2a864886f70d0209"},    {"hmac-sha384", "2a864886f70d020a"},
        {"hmac-sha512", "2a864886f70d020b"},    {"sslmac-md5", "2a8572360202"},
        {"sslmac-sha1", "2a8572360203"},
    };
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        Ref<IAlgMac> mac = make_mac(e.name);
        ASSERT_TRUE(mac);
        Buffer id, params;
        ASSERT_EQ(mac->get_id(id), 0u);
        EXPECT_EQ(to_hex(bytes_of(id)), e.oid_hex);
        ASSERT_EQ(mac->get_parameters(params), 0u);
        EXPECT_EQ(params.size, 0u);
        std::uint32_t kind = 0;
        ASSERT_EQ(mac->get_type(kind), 0u);
        // 6 is the kind reported by objects made as AlgType::mac. The variable starts at 0, so a
        // call that succeeds without writing it is noticed.
        EXPECT_EQ(kind, 6u);
        Ref<IAlgMacKey> k = make_key(*mac, text("k"));
        ASSERT_TRUE(k);
        Buffer a, b;
        // A MAC key refuses verify outright, so a caller checks a MAC by computing it again and
        // comparing.
        EXPECT_EQ(k->verify(a, b), E_NOT_SUPPORTED);
        void* out = nullptr;
        // Interfaces of another kind are refused with 100: a MAC key is no cipher key, and a MAC
        // is no hash although HMAC is built on one. out must still be null after the second
        // refusal.
        EXPECT_EQ(k->query_interface(IAlgCipherKey::iid, &out), 100u);
        EXPECT_EQ(mac->query_interface(IAlgHash::iid, &out), 100u);
        EXPECT_EQ(out, nullptr);
        Ref<IAlgKey> as_key = Ref<IAlgMacKey>(k).query<IAlgKey>();
        EXPECT_TRUE(as_key);
    }
}

} // namespace
} // namespace vesk
