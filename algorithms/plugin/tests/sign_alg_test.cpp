// The PKCS#1 v1.5, SSL and bare-MD5 signature objects: byte-for-byte
// agreement with OpenSSL's deterministic signatures and verification of
// OpenSSL's, the Wycheproof PKCS#1 vectors, refusal of every block that is
// not exactly the expected encoding, short keys, and the object model's
// answers and call order.
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "algorithms/plugin/tests/rsa_test_util.h"
#include "core/asn1/oid.h"
#include "core/runtime/base/errors.h"
#include "testing/json.h"

namespace vesk {
namespace {

using namespace vesk::testing;
using testing::from_hex;
using testing::to_hex;

using SignTest = testing::PluginTest;

// DER NULL: tag 05, length 00. The tests pass it as the algorithm's parameters, and get_parameters
// is expected to answer with the same two bytes.
const Bytes kNull = {0x05, 0x00};

// The algorithm object is kept beside the two keys loaded through it, so all three live as long as
// the struct.
struct Keys {
    Ref<IAlgAsymmetric> alg;
    Ref<IAlgPrivateKey> priv;
    Ref<IAlgPublicKey> pub;
};

// Loads both DER forms of one OpenSSL key, so k.pkey and the plugin's objects hold the same key
// and each side can check the other's signatures.
Keys keys_of(const OsslKey& k) {
    Keys out;
    out.alg = rsa_algorithm();
    out.priv = load_private(*out.alg, k.private_der);
    out.pub = load_public(*out.alg, k.public_der);
    return out;
}

// A "signature" whose recovered block is exactly `block` (k bytes).
Bytes raw_signature(IAlgPrivateKey& priv, const Bytes& block, std::size_t k) {
    Buffer out;
    EXPECT_EQ(priv.encrypt(View(block), out), 0u) << VeskGetErrorDesc();
    // The raw result may come back without its leading zero octets. They are put back here, since
    // a signature must be k bytes long: 255 bytes out of a 256-byte key get one zero in front.
    Bytes sig(k - out.size, 0);
    sig.insert(sig.end(), out.begin(), out.end());
    return sig;
}

// Builds 00 01, ff times FF, 00, then t. To fill a block exactly, ff must be k - 3 - t.size(): a
// SHA-256 DigestInfo of 51 bytes in a 256-byte block takes 202.
Bytes pkcs1_block(std::size_t k, const Bytes& t, std::size_t ff) {
    Bytes b = {0x00, 0x01};
    b.insert(b.end(), ff, 0xFF);
    b.push_back(0x00);
    b.insert(b.end(), t.begin(), t.end());
    // The min keeps the unsigned subtraction from wrapping when the block is already k bytes or
    // longer. With k = 0 nothing is ever added, which the seven-FF case uses to build a block in
    // two pieces.
    b.insert(b.begin(), k - std::min(k, b.size()), 0x00);  // only when ff was short
    return b;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes sha256(const Bytes& m) {
    Bytes d(32);
    SHA256(m.data(), m.size(), d.data());
    return d;
}

// The DER in front of the digest: a SEQUENCE holding the algorithm and its NULL, then the OCTET
// STRING header. These 19 bytes and a 32-byte digest make the 51 bytes that get padded.
const Bytes kSha256Prefix = from_hex("3031300d060960864801650304020105000420");
// The same header with the NULL left out. Both inner lengths drop by two (31 to 2f, 0d to 0b), so
// prefix and digest make 49 bytes.
const Bytes kSha256PrefixNoNull = from_hex("302f300b0609608648016503040201" "0420");
// 15 bytes; with a 20-byte digest the DigestInfo is 35 bytes long.
const Bytes kSha1Prefix = from_hex("3021300906052b0e03021a05000414");

TEST_F(SignTest, PkcsSignaturesAreOpenSslsByteForByteAndVerifyBothWays) {
    struct Variant {
        const ObjectIdentifierConst* id;
        const EVP_MD* md;
    } variants[] = {{&oidSha1Rsa, EVP_sha1()}, {&oidMd5Rsa, EVP_md5()}, {&oidSha256Rsa, EVP_sha256()},
                  {&oidSha384Rsa, EVP_sha384()}, {&oidSha512Rsa, EVP_sha512()}};
    // 1025 bits take 129 octets with a single bit used in the top one, so a length computed as
    // bits / 8 without rounding up would fail here.
    const OsslKey odd = OsslKey::generate(1025);
    for (const OsslKey* k : {&shared_key_2048(), &odd}) {
        Keys keys = keys_of(*k);
        for (const Variant& v : variants) {
            SCOPED_TRACE(to_string(*v.id));
            // The empty message, one shorter than a hash block, and one that spans several blocks.
            for (std::size_t n : {0u, 3u, 1000u}) {
                Bytes m = random_bytes(n, static_cast<std::uint32_t>(n) + 1);
                Bytes ours;
                ASSERT_EQ(sign_with(*keys.priv, *v.id, kNull, m, ours), 0u) << VeskGetErrorDesc();
                Bytes theirs = ossl_sign(k->pkey, {v.md}, m);
                EXPECT_EQ(to_hex(ours), to_hex(theirs));
                EXPECT_TRUE(ossl_verify(k->pkey, {v.md}, m, ours));
                EXPECT_EQ(verify_with(*keys.pub, *v.id, kNull, m, theirs), 0u) << VeskGetErrorDesc();
                // One more byte changes the digest while the signature stays well formed, so the
                // refusal comes from the comparison of digests.
                Bytes other = m;
                other.push_back(1);
                EXPECT_EQ(verify_with(*keys.pub, *v.id, kNull, other, theirs), 1003u);
            }
        }
    }
}

TEST_F(SignTest, Md2SignatureCarriesTheMd2DigestInfo) {
    Keys keys = keys_of(shared_key_2048());
    const Bytes m = {'a', 'b', 'c'};
    Bytes sig;
    ASSERT_EQ(sign_with(*keys.priv, oidMd2Rsa, kNull, m, sig), 0u) << VeskGetErrorDesc();
    Buffer block;
    ASSERT_EQ(keys.pub->decrypt(View(sig), block), 0u);
    // An 18-byte DigestInfo header and the 16-byte MD2 digest of "abc": 68 hex digits, 34 bytes,
    // which leaves 256 - 3 - 34 = 219 octets of FF.
    const std::string t = "3020300c06082a864886f70d020205000410da853b0d3f88d99b30283a69e6ded6bb";
    // decrypt gives the block back without its leading 00, so the first two hex digits of the
    // expected block are cut off before comparing.
    EXPECT_EQ(to_hex(pkcs1_block(256, from_hex(t), 256 - 3 - t.size() / 2)).substr(2), to_hex(bytes_of(block)));
    EXPECT_EQ(verify_with(*keys.pub, oidMd2Rsa, kNull, m, sig), 0u);
}

TEST_F(SignTest, SslSignatureIsTypeOnePaddingAroundMd5AndSha1) {
    const OsslKey& k = shared_key_2048();
    Keys keys = keys_of(k);
    Bytes m = random_bytes(300, 5);
    // 16 bytes of MD5 followed by 20 of SHA-1, with no DigestInfo around them.
    Bytes digest(36);
    ASSERT_EQ(EVP_Digest(m.data(), m.size(), digest.data(), nullptr, EVP_md5(), nullptr), 1);
    SHA1(m.data(), m.size(), digest.data() + 16);
    // OpenSSL's raw PKCS#1 type-1 signature of the 36 bytes.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
    ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
    // No digest is set on the context, so OpenSSL pads the 36 bytes as they are and adds no
    // DigestInfo.
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    Bytes theirs(256);
    std::size_t n = theirs.size();
    ASSERT_EQ(EVP_PKEY_sign(ctx, theirs.data(), &n, digest.data(), digest.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    Bytes ours;
    ASSERT_EQ(sign_with(*keys.priv, oidSslMd5Sha1Rsa, kNull, m, ours), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(to_hex(ours), to_hex(theirs));
    EXPECT_EQ(verify_with(*keys.pub, oidSslMd5Sha1Rsa, kNull, m, theirs), 0u);
    // The padding around the altered digest stays correct (3 + 217 + 36 = 256), so only the digest
    // can cause the refusal.
    digest[0] ^= 1;
    Bytes wrong = raw_signature(*keys.priv, pkcs1_block(256, digest, 256 - 39), 256);
    EXPECT_EQ(verify_with(*keys.pub, oidSslMd5Sha1Rsa, kNull, m, wrong), 1003u);
}

TEST_F(SignTest, BareMd5SignatureIsTheRawDigestAndNothingElse) {
    Keys keys = keys_of(shared_key_2048());
    Bytes m = random_bytes(50, 9);
    Bytes digest(16);
    ASSERT_EQ(EVP_Digest(m.data(), m.size(), digest.data(), nullptr, EVP_md5(), nullptr), 1);
    Bytes sig;
    ASSERT_EQ(sign_with(*keys.priv, oidMd5RsaIso, kNull, m, sig), 0u);
    EXPECT_EQ(sig.size(), 256u);
    Buffer block;
    ASSERT_EQ(keys.pub->decrypt(View(sig), block), 0u);
    Bytes got = bytes_of(block);
    // The digest is the whole block here, so any zero octets it starts with are lost in the
    // recovered number. They are restored before comparing.
    got.insert(got.begin(), 16 - got.size(), 0);
    EXPECT_EQ(to_hex(got), to_hex(digest));
    EXPECT_EQ(verify_with(*keys.pub, oidMd5RsaIso, kNull, m, sig), 0u);
    // The digest behind anything more is refused.
    Bytes longer = concat({0x01}, digest);
    // A verifier that looked only at the last 16 bytes of the block would accept this one.
    EXPECT_EQ(verify_with(*keys.pub, oidMd5RsaIso, kNull, m, raw_signature(*keys.priv, longer, 256)), 1003u);
}

// Blocks made by hand and passed through the raw private operation, so that
// only the verifier's reading of them is tested.
TEST_F(SignTest, VerificationAcceptsOnlyTheExpectedEncodings) {
    Keys keys = keys_of(shared_key_2048());
    const std::size_t k = 256;
    Bytes m = random_bytes(77, 3);
    Bytes d = sha256(m);
    Bytes t = concat(kSha256Prefix, d);
    // Accepted blocks have code 0 and no text; for the others, text must occur in the error
    // message, which shows that the block failed at the intended check. In the seven-FF case the
    // separator is followed by 195 zeros, so that 2 + 7 + 1 + 195 + 51 = 256 and the DigestInfo
    // still ends the block. The filler runs from index 2 to 203, so index 20 lies inside it.
    struct Case {
        const char* what;
        Bytes block;
        std::uint32_t code;
        const char* text;
    } cases[] = {
        {"the expected block", pkcs1_block(k, t, k - 3 - t.size()), 0, nullptr},
        {"DigestInfo without parameters", pkcs1_block(k, concat(kSha256PrefixNoNull, d), k - 3 - 49), 0, nullptr},
        {"a byte after the DigestInfo", pkcs1_block(k, concat(t, {0x00}), k - 4 - t.size()), 1003,
         "Failed to decode digest in decrypted signature"},
        {"only seven FF", concat(pkcs1_block(0, Bytes(k - 10 - t.size(), 0x00), 7), t), 1003,
         "Bad digest in decrypted signature"},
        {"block type 2", [&] { Bytes b = pkcs1_block(k, t, k - 3 - t.size()); b[1] = 2; return b; }(), 1003,
         "Bad block type in decrypted signature: 02"},
        {"a digest bit flipped", [&] { Bytes b = pkcs1_block(k, t, k - 3 - t.size()); b[k - 1] ^= 1; return b; }(),
         1003, "Digest does not match"},
        {"SHA-1 DigestInfo", pkcs1_block(k, concat(kSha1Prefix, Bytes(d.begin(), d.begin() + 20)), k - 3 - 35), 1003,
         "Wrong algorithm 1.3.14.3.2.26 in decrypted signature, expected 2.16.840.1.101.3.4.2.1"},
        {"garbage in the filler",
         [&] { Bytes b = pkcs1_block(k, t, k - 3 - t.size()); b[20] = 0xFE; return b; }(), 1003,
         "Bad digest in decrypted signature"},
    };
    for (const Case& c : cases) {
        // Guards the filler arithmetic in the table: a block of another length would be refused
        // for a reason the case does not mean to test.
        ASSERT_EQ(c.block.size(), k) << c.what;
        Bytes sig = raw_signature(*keys.priv, c.block, k);
        EXPECT_EQ(verify_with(*keys.pub, oidSha256Rsa, kNull, m, sig), c.code) << c.what << ": " << VeskGetErrorDesc();
        if (c.text) { EXPECT_NE(std::strstr(VeskGetErrorDesc(), c.text), nullptr) << c.what << ": " << VeskGetErrorDesc(); }
    }
    // Signatures of the wrong length, or not below the modulus.
    Bytes good;
    ASSERT_EQ(sign_with(*keys.priv, oidSha256Rsa, kNull, m, good), 0u);
    // One variant loses its first octet, the other gains a leading zero and keeps its numeric
    // value. Both must fail on length alone.
    Bytes shorter(good.begin() + 1, good.end());
    Bytes longer = concat({0x00}, good);
    Buffer n;
    ASSERT_EQ(keys.pub->get_info("modulus", n), 0u);
    Bytes plus_n = bytes_of(n);  // s + n is s mod n again
    unsigned carry = 0;
    // Big-endian addition from the last octet to the first. The test on i-- ends the loop after
    // index 0 without the unsigned counter wrapping into the body.
    for (std::size_t i = k; i-- > 0;) {
        unsigned sum = unsigned(plus_n[i]) + good[i] + carry;
        plus_n[i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    // A carry out of the top octet means that s + n does not fit in k bytes, so there is no such
    // signature to try and the check is skipped.
    if (carry == 0) { EXPECT_NE(verify_with(*keys.pub, oidSha256Rsa, kNull, m, plus_n), 0u); }
    EXPECT_EQ(verify_with(*keys.pub, oidSha256Rsa, kNull, m, shorter), 1003u);
    EXPECT_EQ(verify_with(*keys.pub, oidSha256Rsa, kNull, m, longer), 1003u);
    // The modulus itself is the smallest value out of range. It has the right length and is
    // refused with 6000, not with the 1003 of a bad signature.
    EXPECT_EQ(verify_with(*keys.pub, oidSha256Rsa, kNull, m, bytes_of(n)), 6000u);
}

TEST_F(SignTest, AKeyTooShortForThePaddingIsRefused) {
    Ref<IAlgAsymmetric> alg = rsa_algorithm();
    // 256 bits give k = 32. The padding needs 11 octets besides the payload (00 01, at least eight
    // FF, 00), so SHA-1 takes 15 + 20 + 11 = 46 and SHA-256 19 + 32 + 11 = 62.
    ASSERT_EQ(alg->set_keysize(256), 0u);
    Ref<IAlgRandom> r;
    ASSERT_EQ(alg_from_name("random", AlgType::random, r), 0u);
    Ref<IAlgPublicKey> pub;
    Ref<IAlgPrivateKey> priv;
    ASSERT_EQ(alg->generate_key_pair(r.get(), pub.put(), priv.put()), 0u);
    Bytes m = {1, 2, 3}, sig;
    // k = 32: SHA-1 needs 46, SHA-256 62, the SSL digest 47.
    for (const ObjectIdentifierConst* id : {&oidSha1Rsa, &oidSha256Rsa, &oidSslMd5Sha1Rsa}) {
        EXPECT_EQ(sign_with(*priv, *id, kNull, m, sig), 1001u) << to_string(*id);
        // The signature is filler of the right length. The code must be 1001, as for signing, so
        // the key's size is reported and not a bad signature.
        EXPECT_EQ(verify_with(*pub, *id, kNull, m, Bytes(32, 0x01)), 1001u) << to_string(*id);
    }
    // MD5 needs 16 + 18 + 11 = 45 and is refused too; the bare
    // digest fits.
    EXPECT_EQ(sign_with(*priv, oidMd5Rsa, kNull, m, sig), 1001u);
    ASSERT_EQ(sign_with(*priv, oidMd5RsaIso, kNull, m, sig), 0u);
    EXPECT_EQ(verify_with(*pub, oidMd5RsaIso, kNull, m, sig), 0u);
}

TEST_F(SignTest, SignaturesAlwaysHaveTheModulusLength) {
    Ref<IAlgAsymmetric> alg = rsa_algorithm();
    OsslKey k = OsslKey::generate(512);
    Keys keys = keys_of(k);
    // About one raw result in 256 starts with a zero octet.
    int short_ones = 0;
    // Stops at the first signature with a leading zero. At a chance of at least 1 in 256 each,
    // 3000 tries all miss less than once in 100,000 runs.
    for (int i = 0; i < 3000 && short_ones == 0; ++i) {
        Bytes m = random_bytes(8, 1000 + i), sig;
        ASSERT_EQ(sign_with(*keys.priv, oidSha1Rsa, kNull, m, sig), 0u);
        ASSERT_EQ(sig.size(), 64u);
        if (sig[0] == 0) {
            ++short_ones;
            // The zero octet must be kept in the output: OpenSSL and the plugin both have to
            // accept the full 64 bytes.
            EXPECT_TRUE(ossl_verify(k.pkey, {EVP_sha1()}, m, sig));
            EXPECT_EQ(verify_with(*keys.pub, oidSha1Rsa, kNull, m, sig), 0u);
        }
    }
    EXPECT_EQ(short_ones, 1);
}

TEST_F(SignTest, ObjectsAnswerTheirNamesAndParametersAndKeepTheCallOrder) {
    struct Case {
        const char* name;
        const ObjectIdentifierConst* id;
    } cases[] = {{"pkcs-1-SHA1withRSAEncryption", &oidSha1Rsa},       {"pkcs-1-MD2withRSAEncryption", &oidMd2Rsa},
                 {"pkcs-1-MD5withRSAEncryption", &oidMd5Rsa},         {"ISO-algorithm-md5WithRSA", &oidMd5RsaIso},
                 {"pkcs-1-SHA256withRSAEncryption", &oidSha256Rsa},   {"sslMd5Sha1withRSAEncryption", &oidSslMd5Sha1Rsa}};
    Keys keys = keys_of(shared_key_2048());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Handed over as parameters when the object is made. The object must still answer 0500, so
        // what it was given does not show in its own parameters.
        Bytes junk = {0x13, 0x37, 0x00};
        Ref<IAlgSign> s;
        ASSERT_EQ(alg_from_name(c.name, AlgType::signature, View(junk), s), 0u);
        Buffer b;
        ASSERT_EQ(s->get_parameters(b), 0u);
        EXPECT_EQ(to_hex(bytes_of(b)), "0500");
        ASSERT_EQ(s->get_id(b), 0u);
        EXPECT_EQ(to_hex(bytes_of(b)), to_hex(c.id->data, c.id->size));
        std::uint32_t kind = 0;
        ASSERT_EQ(s->get_type(kind), 0u);
        EXPECT_EQ(kind, 3u);
        // Nothing has been initialised yet, so both update and final_verify must fail with 1004.
        EXPECT_EQ(s->update(View(junk)), 1004u);
        EXPECT_NE(std::strstr(VeskGetErrorDesc(), "Sign alg needs to be init before update"), nullptr);
        EXPECT_EQ(s->final_verify(View(junk), b), 1004u);
        ASSERT_EQ(s->init_verify(keys.pub.get()), 0u);
        // An object set up for verifying must refuse to sign, so the direction chosen by init
        // matters and not just that some init took place.
        EXPECT_EQ(s->final_sign(Buffer{}, b), 1004u);
        // One object signs again and again; the first argument is not read.
        Bytes m = random_bytes(10, 1);
        Bytes sigs[2];
        for (int i = 0; i < 2; ++i) {
            // Each init_sign starts afresh, the first one even after the init_verify above.
            // Leftover state would make the two signatures differ.
            ASSERT_EQ(s->init_sign(keys.priv.get()), 0u);
            ASSERT_EQ(s->update(View(m)), 0u);
            ASSERT_EQ(s->final_sign(i ? View(junk).get() : Buffer{}, b), 0u);
            sigs[i] = bytes_of(b);
        }
        EXPECT_EQ(to_hex(sigs[0]), to_hex(sigs[1]));
        ASSERT_EQ(s->init_verify(keys.pub.get()), 0u);
        ASSERT_EQ(s->update(View(m)), 0u);
        EXPECT_EQ(s->final_verify(View(sigs[0]), b), 0u);
    }
}

// Wycheproof's PKCS#1 v1.5 vectors for the digests we sign with: every
// valid case verifies and every invalid one is refused.
TEST_F(SignTest, WycheproofPkcs1VectorsPass) {
    Ref<IAlgAsymmetric> alg = rsa_algorithm();
    int checked = 0;
    for (const char* file : {"rsa_signature_2048_sha256_test.json", "rsa_signature_4096_sha256_test.json"}) {
        Json doc = Json::load_file(wycheproof_path(file));
        for (const Json& group : doc["testGroups"].as_array()) {
            // Every vector below is verified with the SHA-256 algorithm, so a group made for
            // another digest has to stop the test.
            ASSERT_EQ(group["sha"].as_string(), "SHA-256");
            Ref<IAlgPublicKey> pub = load_public(*alg, from_hex(group["publicKeyAsn"].as_string()));
            ASSERT_TRUE(pub);
            for (const Json& t : group["tests"].as_array()) {
                const std::string result = t["result"].as_string();
                std::uint32_t rc =
                    verify_with(*pub, oidSha256Rsa, kNull, from_hex(t["msg"].as_string()), from_hex(t["sig"].as_string()));
                // A result other than "valid" or "invalid", such as Wycheproof's "acceptable", is
                // counted but may go either way.
                if (result == "valid") { EXPECT_EQ(rc, 0u) << file << " tcId " << t["tcId"].as_int(); }
                if (result == "invalid") { EXPECT_NE(rc, 0u) << file << " tcId " << t["tcId"].as_int(); }
                ++checked;
            }
        }
    }
    // Keeps the test from passing on files that hold few vectors or none.
    EXPECT_GT(checked, 500);
}

} // namespace
} // namespace vesk
