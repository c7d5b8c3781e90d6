// The RSASSA-PSS signature object: its default and decoded parameters,
// interoperation with OpenSSL for salts 20 and 32 and several hashes on
// moduli of every length modulo 8, the Wycheproof PSS vectors, the empty
// padding string, short keys and the verifier's texts for bad blocks.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "algorithms/plugin/tests/rsa_test_util.h"
#include "core/asn1/oid.h"
#include "core/asn1/stream.h"
#include "core/runtime/base/errors.h"
#include "testing/json.h"

namespace vesk {
namespace {

using namespace vesk::testing;
using testing::from_hex;
using testing::to_hex;

using PssTest = testing::PluginTest;

// Takes its first argument by value, so the caller's bytes stay unchanged and the result can grow
// in the copy.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes tlv(std::uint8_t tag, const Bytes& value) {
    Bytes out = {tag};
    const std::size_t n = value.size();
    // Up to 127 octets the length is a single octet; from 128 it is 81 and one more octet. That
    // reaches 255, so values must not be longer.
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(n));
    }
    return concat(out, value);
}

Bytes oid_bytes(const ObjectIdentifierConst& oid) { return Bytes(oid.data, oid.data + oid.size); }

Bytes integer(unsigned v) {
    Bytes b;
    // Runs at least once, so 0 becomes a single 00 octet instead of an empty INTEGER.
    do {
        b.insert(b.begin(), static_cast<std::uint8_t>(v));
        v >>= 8;
    } while (v);
    // Keeps the number positive: a salt length of 222 is 0xde, whose top bit is set, so it is
    // written 02 02 00 de, while 20 is simply 02 01 14.
    if (b[0] & 0x80) b.insert(b.begin(), 0);
    return tlv(0x02, b);
}

Bytes alg_id(const ObjectIdentifierConst& oid) { return tlv(0x30, concat(tlv(0x06, oid_bytes(oid)), {0x05, 0x00})); }

// RSASSA-PSS-params; salt or trailer below 0 leaves the member out.
Bytes pss_params(const ObjectIdentifierConst& hash, const ObjectIdentifierConst& mgf_hash, int salt, int trailer = -1) {
    // The members must follow in tag order [0] to [3]. The mask generation function is MGF1 with a
    // hash identifier of its own, nested one level deeper, so the two hashes can differ.
    Bytes body = tlv(0xA0, alg_id(hash));
    body = concat(body, tlv(0xA1, tlv(0x30, concat(tlv(0x06, oid_bytes(oidMgf1)), alg_id(mgf_hash)))));
    if (salt >= 0) body = concat(body, tlv(0xA2, integer(static_cast<unsigned>(salt))));
    if (trailer >= 0) body = concat(body, tlv(0xA3, integer(static_cast<unsigned>(trailer))));
    return tlv(0x30, body);
}

struct Hash {
    const char* name;
    const ObjectIdentifierConst* oid;
    const EVP_MD* md;
};

const Hash* hash_named(const std::string& name) {
    // Static, so the pointers handed out stay valid after the call; the tests keep them in tables.
    static const Hash hashes[] = {{"SHA-1", &oidSha1, EVP_sha1()},
                                  {"SHA-256", &oidSha256, EVP_sha256()},
                                  {"SHA-384", &oidSha384, EVP_sha384()},
                                  {"SHA-512", &oidSha512, EVP_sha512()}};
    for (const Hash& h : hashes)
        if (name == h.name) return &h;
    return nullptr;  // not a hash the registry has (SHA-224)
}

struct Keys {
    Ref<IAlgAsymmetric> alg;
    Ref<IAlgPrivateKey> priv;
    Ref<IAlgPublicKey> pub;
};

Keys keys_of(const OsslKey& k) {
    Keys out;
    out.alg = rsa_algorithm();
    out.priv = load_private(*out.alg, k.private_der);
    out.pub = load_public(*out.alg, k.public_der);
    return out;
}

TEST_F(PssTest, DefaultParametersAreSha256WithMgf1Sha256AndSalt20) {
    const std::string defaults = "302fa00f300d06096086480165030402010500a11c301a06092a864886f70d010108300d0609608648"
                                 "0165030402010500";
    Ref<IAlgSign> s;
    ASSERT_EQ(alg_from_name("RSASSA-PSS", AlgType::signature, s), 0u);
    Buffer p;
    ASSERT_EQ(s->get_parameters(p), 0u);
    // 2 octets of header, 17 for the hash and 30 for the mask generation function. Salt length 20
    // and trailer 1 are the defaults of RSASSA-PSS-params, and DER leaves default members out, so
    // neither appears.
    EXPECT_EQ(p.size, 49u);
    EXPECT_EQ(to_hex(bytes_of(p)), defaults);

    const OsslKey& k = shared_key_2048();
    Keys keys = keys_of(k);
    Bytes m = random_bytes(100, 1), sig;
    ASSERT_EQ(sign_with(*keys.priv, oidRsaPSS, {}, m, sig), 0u) << VeskGetErrorDesc();
    EXPECT_TRUE(ossl_verify(k.pkey, {EVP_sha256(), true, 20}, m, sig));
    // The same signature must fail with another salt length, which proves that 20 is the length
    // really used.
    EXPECT_FALSE(ossl_verify(k.pkey, {EVP_sha256(), true, 32}, m, sig));
    EXPECT_EQ(verify_with(*keys.pub, oidRsaPSS, from_hex(defaults), m, sig), 0u) << VeskGetErrorDesc();
}

// 2048 bits: emLen = k; 1025 and 2049 bits: emLen = k - 1 (the first octet
// of the block is zero); 2047 bits: emBits leaves one unused top bit.
TEST_F(PssTest, InteroperatesWithOpenSslForSalts20And32OnEveryModulusLength) {
    // For 1025 bits the signature has 129 octets, but the block is made for 1024 bits and fills
    // 128, so one zero octet leads it.
    OsslKey k1025 = OsslKey::generate(1025), k2047 = OsslKey::generate(2047), k2049 = OsslKey::generate(2049);
    // The last pair uses different hashes for the message and the mask, which would expose an
    // implementation that takes one for both.
    struct Combo {
        const Hash* hash;
        const Hash* mgf;
    } combos[] = {{hash_named("SHA-256"), hash_named("SHA-256")},
                  {hash_named("SHA-1"), hash_named("SHA-1")},
                  {hash_named("SHA-256"), hash_named("SHA-1")}};
    // The casts give all four entries the type const OsslKey*; a braced list in a range-for cannot
    // deduce a common type from mixed ones.
    for (const OsslKey* k : {&shared_key_2048(), static_cast<const OsslKey*>(&k1025),
                             static_cast<const OsslKey*>(&k2047), static_cast<const OsslKey*>(&k2049)}) {
        Keys keys = keys_of(*k);
        for (const Combo& c : combos) {
            for (int salt : {20, 32}) {
                SCOPED_TRACE(std::string(c.hash->name) + "/" + c.mgf->name + " salt " + std::to_string(salt) +
                             " bits " + std::to_string(EVP_PKEY_get_bits(k->pkey)));
                Bytes params = pss_params(*c.hash->oid, *c.mgf->oid, salt);
                OsslSigning how{c.hash->md, true, salt, c.mgf->md};
                Bytes m = random_bytes(333, salt), ours;
                ASSERT_EQ(sign_with(*keys.priv, oidRsaPSS, params, m, ours), 0u) << VeskGetErrorDesc();
                // A signature is as long as the modulus, leading zeros included, for instance 129
                // octets for 1025 bits.
                EXPECT_EQ(ours.size(), static_cast<std::size_t>(EVP_PKEY_get_size(k->pkey)));
                EXPECT_TRUE(ossl_verify(k->pkey, how, m, ours));
                Bytes theirs = ossl_sign(k->pkey, how, m);
                EXPECT_EQ(verify_with(*keys.pub, oidRsaPSS, params, m, theirs), 0u) << VeskGetErrorDesc();
                EXPECT_EQ(verify_with(*keys.pub, oidRsaPSS, params, m, ours), 0u) << VeskGetErrorDesc();
                Bytes other = concat(m, {0});
                // The extra octet changes the message digest, so a well-formed signature ends in
                // the mismatch code 1003.
                EXPECT_EQ(verify_with(*keys.pub, oidRsaPSS, params, other, theirs), 1003u);
                // A salt length the signature was not made with.
                Bytes wrong = pss_params(*c.hash->oid, *c.mgf->oid, salt + 1);
                EXPECT_EQ(verify_with(*keys.pub, oidRsaPSS, wrong, m, theirs), 1003u);
            }
        }
    }
}

TEST_F(PssTest, EmptyPaddingStringVerifiesAndOneMoreSaltOctetIsTooMuch) {
    const OsslKey& k = shared_key_2048();
    Keys keys = keys_of(k);
    // The block has 256 octets, of which the hash takes 32, the 01 separator one and the BC
    // trailer one. That leaves 222 for the salt and nothing for padding.
    const int salt = 256 - 32 - 2;
    Bytes params = pss_params(oidSha256, oidSha256, salt);
    Bytes m = random_bytes(10, 2), sig;
    ASSERT_EQ(sign_with(*keys.priv, oidRsaPSS, params, m, sig), 0u) << VeskGetErrorDesc();
    EXPECT_TRUE(ossl_verify(k.pkey, {EVP_sha256(), true, salt}, m, sig));
    EXPECT_EQ(verify_with(*keys.pub, oidRsaPSS, params, m, sig), 0u) << VeskGetErrorDesc();
    Bytes theirs = ossl_sign(k.pkey, {EVP_sha256(), true, salt}, m);
    EXPECT_EQ(verify_with(*keys.pub, oidRsaPSS, params, m, theirs), 0u) << VeskGetErrorDesc();
    // With 223 salt octets the block would need 257. Signing and verifying both report 1001, not
    // the 1003 of a signature that fails to match.
    Bytes too_long = pss_params(oidSha256, oidSha256, salt + 1);
    EXPECT_EQ(sign_with(*keys.priv, oidRsaPSS, too_long, m, sig), 1001u);
    EXPECT_EQ(verify_with(*keys.pub, oidRsaPSS, too_long, m, theirs), 1001u);
}

TEST_F(PssTest, ParametersAreReadAtCreateAndTheirHashesWhenUsed) {
    // A code of 0 in this table means that any failure will do; a null text skips the check of the
    // message.
    struct Case {
        const char* what;
        Bytes params;
        std::uint32_t code;
        const char* text;
    } cases[] = {
        {"trailer field 2", pss_params(oidSha256, oidSha256, 20, 2), 507, "Unsupported trailerField"},
        {"no hash algorithm",
         tlv(0x30, tlv(0xA1, tlv(0x30, concat(tlv(0x06, oid_bytes(oidMgf1)), alg_id(oidSha256))))), 0, nullptr},
        {"a NULL", {0x05, 0x00}, kAsn1ErrBadTag, "expecting"},
        {"a primitive [0]", tlv(0x30, {0x80, 0x00}), kAsn1ErrBadTag, "constructed"},
    };
    for (const Case& c : cases) {
        Ref<IAlgAlgorithm> a;
        std::uint32_t rc = VeskAlgFromName("RSASSA-PSS", AlgType::signature, View(c.params), a.put());
        if (c.code) {
            EXPECT_EQ(rc, c.code) << c.what;
        } else {
            EXPECT_NE(rc, 0u) << c.what;
        }
        if (c.text) { EXPECT_NE(std::strstr(VeskGetErrorDesc(), c.text), nullptr) << c.what << ": " << VeskGetErrorDesc(); }
        EXPECT_FALSE(a);
    }
    // An explicit salt length of 20 is kept and written back as it came.
    Bytes explicit20 = pss_params(oidSha1, oidSha1, 20);
    Ref<IAlgSign> s;
    ASSERT_EQ(alg_from_name("RSASSA-PSS", AlgType::signature, View(explicit20), s), 0u);
    Buffer p;
    ASSERT_EQ(s->get_parameters(p), 0u);
    EXPECT_EQ(to_hex(bytes_of(p)), to_hex(explicit20));
    // a2 03 02 01 14 is [2] around the INTEGER 20. Encoding the parameters afresh could drop this
    // default value, and the bytes would no longer match those they came from.
    EXPECT_NE(to_hex(explicit20).find("a203020114"), std::string::npos);

    // An unknown message hash fails when the object starts, an unknown mask
    // generation function when it signs.
    Keys keys = keys_of(shared_key_2048());
    // Content octets of 2.16.840.1.101.3.4.2.4, where 0x60 is 40 * 2 + 16 for the first two arcs.
    const Bytes sha224 = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04};
    Bytes unknown_hash = tlv(0x30, concat(tlv(0xA0, tlv(0x30, concat(tlv(0x06, sha224), {0x05, 0x00}))),
                                          tlv(0xA1, tlv(0x30, concat(tlv(0x06, oid_bytes(oidMgf1)), alg_id(oidSha256))))));
    ASSERT_EQ(alg_from_name("RSASSA-PSS", AlgType::signature, View(unknown_hash), s), 0u);
    EXPECT_EQ(s->init_sign(keys.priv.get()), 1000u);
    // The SHA-1 identifier stands where MGF1 belongs: valid DER and a known object, but no mask
    // generation function.
    Bytes unknown_mgf =
        tlv(0x30, concat(tlv(0xA0, alg_id(oidSha256)), tlv(0xA1, tlv(0x30, concat(tlv(0x06, oid_bytes(oidSha1)),
                                                                                  alg_id(oidSha256))))));
    ASSERT_EQ(alg_from_name("RSASSA-PSS", AlgType::signature, View(unknown_mgf), s), 0u);
    // Starting needs just the message hash, so it succeeds here; the mask is first needed when the
    // block is built in final_sign.
    ASSERT_EQ(s->init_sign(keys.priv.get()), 0u);
    Buffer sig;
    EXPECT_EQ(s->final_sign(Buffer{}, sig), 507u);
}

TEST_F(PssTest, BadBlocksAreNamedByWhatIsWrong) {
    Keys keys = keys_of(shared_key_2048());
    Bytes m = {1};
    Bytes ours;
    ASSERT_EQ(sign_with(*keys.priv, oidRsaPSS, {}, m, ours), 0u);
    Buffer recovered;
    // The public operation undoes the signature and yields the encoded block itself, which the
    // cases below then alter.
    ASSERT_EQ(keys.pub->decrypt(View(ours), recovered), 0u);
    Bytes em = bytes_of(recovered);
    // Restores leading zeros up to 256 octets, so that the positions in the table count from the
    // start of the full block.
    em.insert(em.begin(), 256 - em.size(), 0);
    // Position 255 holds the trailer BC. H fills the 32 octets before it, 223 to 254, so 240 lies
    // inside. The top bit of octet 0 must be clear, as the block is encoded for 2047 bits.
    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
        const char* text;
    } cases[] = {{"last byte BB", 255, 0xBB, "Bad PSS pad: bb"},
                 {"top bit set", 0, 0x80, "Bad PSS maskedDB first byte: 80"},
                 {"H changed", 240, 0x00, "Bad PSS pad at <"}};
    for (const Case& c : cases) {
        Bytes block = em;
        // Byte 240 lies in H, which is random: when it already holds the
        // value, another one changes it all the same.
        block[c.at] = block[c.at] == c.value ? std::uint8_t(c.value ^ 0x01) : c.value;
        Buffer raw;
        // The raw private operation signs the altered block as it stands, with no encoding step,
        // so the verifier recovers exactly these bytes and meets the intended error.
        ASSERT_EQ(keys.priv->encrypt(View(block), raw), 0u);
        Bytes sig = bytes_of(raw);
        sig.insert(sig.begin(), 256 - sig.size(), 0);
        EXPECT_EQ(verify_with(*keys.pub, oidRsaPSS, {}, m, sig), 1003u) << c.what;
        EXPECT_NE(std::strstr(VeskGetErrorDesc(), c.text), nullptr) << c.what << ": " << VeskGetErrorDesc();
    }
    // An untouched signature with another message: the padding is sound, so the verifier gets as
    // far as comparing the hashes and reports a different text.
    EXPECT_EQ(verify_with(*keys.pub, oidRsaPSS, {}, Bytes{2}, ours), 1003u);
    EXPECT_NE(std::strstr(VeskGetErrorDesc(), "Signature missmatch"), nullptr) << VeskGetErrorDesc();
}

// Wycheproof's PSS vectors for every hash pair the registry has: valid
// cases verify, invalid ones are refused.
TEST_F(PssTest, WycheproofPssVectorsPass) {
    Ref<IAlgAsymmetric> alg = rsa_algorithm();
    int checked = 0;
    for (const char* file : {"rsa_pss_2048_sha1_mgf1_20_test.json", "rsa_pss_2048_sha256_mgf1_0_test.json",
                             "rsa_pss_2048_sha256_mgf1_32_test.json", "rsa_pss_misc_test.json"}) {
        Json doc = Json::load_file(wycheproof_path(file));
        for (const Json& group : doc["testGroups"].as_array()) {
            const Hash* h = hash_named(group["sha"].as_string());
            const Hash* mh = hash_named(group["mgfSha"].as_string());
            // Groups whose hash hash_named does not know are left out entirely and do not add to
            // checked.
            if (!h || !mh) continue;
            Bytes params = pss_params(*h->oid, *mh->oid, static_cast<int>(group["sLen"].as_int()));
            Ref<IAlgPublicKey> pub = load_public(*alg, from_hex(group["publicKeyAsn"].as_string()));
            ASSERT_TRUE(pub);
            for (const Json& t : group["tests"].as_array()) {
                const std::string result = t["result"].as_string();
                std::uint32_t rc =
                    verify_with(*pub, oidRsaPSS, params, from_hex(t["msg"].as_string()), from_hex(t["sig"].as_string()));
                // A result other than valid or invalid puts no demand on rc, though the case still
                // counts as checked.
                if (result == "valid") { EXPECT_EQ(rc, 0u) << file << " tcId " << t["tcId"].as_int() << VeskGetErrorDesc(); }
                if (result == "invalid") { EXPECT_NE(rc, 0u) << file << " tcId " << t["tcId"].as_int(); }
                ++checked;
            }
        }
    }
    // Keeps the test from passing on nothing, for example if the files held no groups or all of
    // them were skipped.
    EXPECT_GT(checked, 300);
}

} // namespace
} // namespace vesk
