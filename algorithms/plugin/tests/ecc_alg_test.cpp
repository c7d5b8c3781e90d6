// The elliptic-curve objects through the registry: signatures made by
// OpenSSL and the Wycheproof vectors verified by "ecdsa-with-SHA256"
// verifiers, generated keys checked against OpenSSL's d * G, the private key
// record read back, and the answers of the object model.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "core/asn1/asn1.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "algorithms/plugin/tests/alg_test_util.h"
#include "testing/json.h"

namespace vesk {
namespace {

using alg_test::random_bytes;

using Bytes = std::vector<std::uint8_t>;
using testing::from_hex;
using testing::to_hex;

Buffer buf(const Bytes& b) {
    Buffer out;
    EXPECT_EQ(out.assign(b.data(), b.size()), 0u);
    return out;
}
Bytes bytes(const Buffer& b) { return Bytes(b.data, b.data + b.size); }
std::string error_text() { return VeskGetErrorDesc(); }

// Ties together the names one curve has on the two sides: OpenSSL's name and number, and the DER
// parameters our registry takes.
struct Curve {
    const char* name;      // OpenSSL's group name
    int nid;
    const char* der_oid;   // the algorithm's parameters
    // Length of one coordinate and of the private scalar. An uncompressed point is 1 + 2 *
    // field_bytes: 65 octets on P-256 and 49 on P-192.
    std::size_t field_bytes;
};
// The tests pass these two constants around by address, and one of them compares that address to
// tell the curves apart, so a copy would not do in their place.
const Curve kP256{"P-256", NID_X9_62_prime256v1, "06082A8648CE3D030107", 32};
const Curve kP192{"P-192", NID_X9_62_prime192v1, "06082A8648CE3D030101", 24};

// The parameters alone select the curve; the algorithm name is the same for both.
Ref<IAlgAsymmetric> ecc_alg(const Curve& c) {
    Ref<IAlgAsymmetric> a;
    EXPECT_EQ(alg_from_name("ecPublicKey", AlgType::asymmetric, buf(from_hex(c.der_oid)), a), 0u) << error_text();
    return a;
}

// Without rc_out a failed load is a test failure. With it the code goes to the caller and nothing
// is recorded, which is what tests of refused encodings need.
Ref<IAlgPublicKey> load_public(IAlgAsymmetric& alg, const Bytes& encoding, std::uint32_t* rc_out = nullptr) {
    Ref<IAlgPublicKey> key;
    std::uint32_t rc = alg.load_public_key(buf(encoding), key.put());
    if (rc_out) *rc_out = rc;
    else EXPECT_EQ(rc, 0u) << error_text();
    return key;
}

// 0, or the first failing code of verify / update / final_verify.
std::uint32_t verify(IAlgPublicKey& key, const Bytes& msg, const Bytes& sig) {
    Ref<IAlgSign> v;
    // The identifier is ecdsa-with-SHA256 as contents octets without tag and length. Each call
    // makes its own verifier, so no state passes from one check to the next.
    if (std::uint32_t rc = key.verify(buf(from_hex("2A8648CE3D040302")), Buffer{}, v.put())) return rc;
    if (std::uint32_t rc = v->update(buf(msg))) return rc;
    Buffer unused;
    // The signature is seen only at this last step, so a malformed one and a wrong one both
    // surface here.
    return v->final_verify(buf(sig), unused);
}

// Declared early because OsslKey::sign calls it, while the definition also serves keys that do not
// come from OsslKey.
Bytes ossl_sign(EVP_PKEY* pkey, const Bytes& msg);

// An OpenSSL key pair with its uncompressed and compressed point encodings.
struct OsslKey {
    // Owned by this struct and freed in its destructor. A copy would free it a second time, so
    // keep one object per key.
    EVP_PKEY* pkey = nullptr;
    Bytes uncompressed, compressed;
    explicit OsslKey(const Curve& c) {
        pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c.name);
        EXPECT_NE(pkey, nullptr);
        uncompressed = point("uncompressed");
        compressed = point("compressed");
    }
    ~OsslKey() { EVP_PKEY_free(pkey); }
    // Sets the point format on the key itself and then reads the public key in that format. The
    // setting stays on the key, so each read has to set its own form first.
    Bytes point(const char* form) {
        EXPECT_EQ(EVP_PKEY_set_utf8_string_param(pkey, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, form), 1);
        // Larger than either form on either curve, the longest being 65 octets; the length
        // actually written cuts it down below.
        Bytes out(133);
        std::size_t n = 0;
        EXPECT_EQ(EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &n), 1);
        out.resize(n);
        return out;
    }
    Bytes sign(const Bytes& msg) const { return ossl_sign(pkey, msg); }
};

Bytes ossl_sign(EVP_PKEY* pkey, const Bytes& msg) {
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey), 1);
        std::size_t n = 0;
        // The call without a buffer gives an upper bound for the signature size. The DER form of r
        // and s varies in length, so the second call reports the real size and the vector is cut
        // to it.
        EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &n, msg.data(), msg.size()), 1);
        Bytes sig(n);
        EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &n, msg.data(), msg.size()), 1);
        sig.resize(n);
        EVP_MD_CTX_free(ctx);
        return sig;
    }
}

// The private key record as the key exports it.
struct ECCPrivateKeyRecord : Asn1Sequence<ECCPrivateKeyRecord> {
    // The tests decode a good record into these members, change one and encode it again, which
    // keeps the outer lengths right without editing octets by hand.
    Asn1Integer<> m_version;
    Asn1OctetString<> m_privateKey;
    Asn1ObjectIdentifier<> m_namedCurve;
    Asn1BitString<> m_publicKey;
    ASN1_SEQUENCE("ECCPrivateKey", ASN1_COMPONENT(m_version), ASN1_COMPONENT(m_privateKey),
                  ASN1_COMPONENT(m_namedCurve), ASN1_COMPONENT(m_publicKey))
};

Bytes encode(ECCPrivateKeyRecord& r) {
    Asn1DerStream s;
    std::uint64_t n = 0;
    EXPECT_EQ(r.encode(s, &n, 0), 0u);
    // Copies the octets out, since the stream they belong to ends with this function.
    return Bytes(s.view().begin(), s.view().end());
}

// A random algorithm that plays back a fixed byte pattern, or fails.
class FakeRandom final : public IAlgRandom, public sComBase {
public:
    // With fail set, get_bytes reports an error and delivers nothing, so the same class serves the
    // repeatable and the failing source.
    explicit FakeRandom(bool fail) : fail_(fail) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        // Answers for the random interface and for the general algorithm interface, as a caller
        // may ask for either.
        return query_interfaces<IAlgRandom, IAlgAlgorithm>(this, id, out);
    }
    std::uint32_t create(const Buffer&) override { return 0; }
    std::uint32_t get_id(Buffer& id) override { return id.assign(oidRandom.data, oidRandom.size); }
    std::uint32_t get_parameters(Buffer& p) override {
        p.clear();
        return 0;
    }
    std::uint32_t get_name(char** name) override {
        *name = VeskStringDup("random");
        return 0;
    }
    std::uint32_t get_type(std::uint32_t& kind) override {
        kind = 5;
        return 0;
    }
    std::uint32_t seed(const Buffer&) override { return 0; }
    // The pattern starts again at 0x5A on each call: three octets are always 5A 5B 5C, and the
    // cast wraps to 00 after FF. Two callers that draw the same counts in the same order therefore
    // see identical data.
    std::uint32_t get_bytes(std::uint32_t count, Buffer& out) override {
        // Counted before the failure test, so refused draws are included.
        ++calls;
        if (fail_) return VeskReportError(E_INTERNAL, "%s", "no randomness today");
        if (out.resize(count)) return 511;
        for (std::uint32_t i = 0; i < count; ++i) out.data[i] = static_cast<std::uint8_t>(0x5A + i);
        return 0;
    }
    int calls = 0;

private:
    // Private so that the object can only live on the heap and end through its reference count,
    // never on the stack or by a plain delete from a test.
    ~FakeRandom() override = default;
    bool fail_;
};

using EccTest = testing::PluginTest;

TEST_F(EccTest, OpenSslSignaturesVerifyOnBothCurvesAndAlteredDataDoesNot) {
    // The fixed seed repeats the same lengths, messages and flipped bits on each run; the keys
    // still come fresh from OpenSSL.
    std::mt19937 rng(16);
    for (const Curve* c : {&kP256, &kP192}) {
        SCOPED_TRACE(c->name);
        Ref<IAlgAsymmetric> alg = ecc_alg(*c);
        // Two curves, twelve keys and four messages give 96 signatures, each checked once with its
        // own message and once with an altered one. Odd rounds load the compressed point, even
        // rounds the uncompressed one.
        for (int round = 0; round < 12; ++round) {
            OsslKey ossl(*c);
            // Both encodings of the point give the same key.
            Ref<IAlgPublicKey> key = load_public(*alg, round % 2 ? ossl.compressed : ossl.uncompressed);
            ASSERT_TRUE(key);
            Buffer data;
            ASSERT_EQ(key->get_data(data), 0u);
            // The key exports the uncompressed form whichever form it was loaded from, so in the
            // odd rounds this also checks the recovered y coordinate.
            EXPECT_EQ(to_hex(bytes(data)), to_hex(ossl.uncompressed));
            for (int m = 0; m < 4; ++m) {
                // Lengths run from 0 to 299, so the empty message can occur too.
                Bytes msg = random_bytes(rng, rng() % 300);
                Bytes sig = ossl.sign(msg);
                EXPECT_EQ(verify(*key, msg, sig), 0u) << error_text() << " sig " << to_hex(sig);
                Bytes other = msg;
                // An empty message has no bit to flip, and a remainder by its size would divide by
                // zero, so it gets one octet instead. Otherwise exactly one bit changes, which
                // makes the two messages sure to differ.
                if (other.empty()) other.push_back(0);
                else other[rng() % other.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                EXPECT_EQ(verify(*key, other, sig), E_DIGEST_ERROR);
                EXPECT_EQ(error_text(), "Digest error Signature does not match");
            }
        }
    }
}

// Feeds each test of a vector file through verify with the key of its group. Vectors whose result
// is neither valid nor invalid are run, but nothing is expected of them.
void run_wycheproof(const char* file, const Curve& c) {
    auto doc = testing::Json::load_file(testing::wycheproof_path(file));
    Ref<IAlgAsymmetric> alg = ecc_alg(c);
    int valid = 0, invalid = 0;
    for (const auto& group : doc["testGroups"].as_array()) {
        Ref<IAlgPublicKey> key = load_public(*alg, from_hex(group["publicKey"]["uncompressed"].as_string()));
        ASSERT_TRUE(key);
        for (const auto& t : group["tests"].as_array()) {
            const std::string result = t["result"].as_string();
            std::uint32_t rc = verify(*key, from_hex(t["msg"].as_string()), from_hex(t["sig"].as_string()));
            SCOPED_TRACE("tcId " + t["tcId"].as_string() + " " + t["comment"].as_string());
            if (result == "valid") {
                EXPECT_EQ(rc, 0u) << error_text();
                ++valid;
            } else if (result == "invalid") {
                // Any failing code will do, because an invalid vector may be refused as bad
                // encoding or as a signature that does not match.
                EXPECT_NE(rc, 0u);
                ++invalid;
            }
        }
    }
    // Guards against a file that loads but holds few or no tests, for which the loops above would
    // pass without checking anything.
    EXPECT_GT(valid, 50);
    EXPECT_GT(invalid, 100);
}

TEST_F(EccTest, WycheproofP256VectorsGiveTheirResults) { run_wycheproof("ecdsa_secp256r1_sha256_test.json", kP256); }

TEST_F(EccTest, WycheproofP192VectorsGiveTheirResults) { run_wycheproof("ecdsa_secp192r1_sha256_test.json", kP192); }

TEST_F(EccTest, GeneratedKeysAreOnTheCurveAndEqualOpenSslsMultipleOfG) {
    for (const Curve* c : {&kP256, &kP192}) {
        SCOPED_TRACE(c->name);
        Ref<IAlgAsymmetric> alg = ecc_alg(*c);
        EC_GROUP* group = EC_GROUP_new_by_curve_name(c->nid);
        BN_CTX* bn = BN_CTX_new();
        // The null passed to generate_key_pair leaves the choice of random source to the library
        // in all eight rounds; a source of the caller's own is tested in
        // KeyGenerationDrawsFromTheGivenRandomObject.
        for (int round = 0; round < 8; ++round) {
            Ref<IAlgPublicKey> pub;
            Ref<IAlgPrivateKey> priv;
            // Half the keys draw from the registry's own random object.
            ASSERT_EQ(alg->generate_key_pair(nullptr, pub.put(), priv.put()), 0u) << error_text();
            Buffer point, der;
            ASSERT_EQ(pub->get_data(point), 0u);
            ASSERT_EQ(priv->get_data(der), 0u);

            ECCPrivateKeyRecord record;
            Asn1DerStream in(der);
            ASSERT_EQ(record.decode(in), 0u) << error_text();
            auto d = record.m_privateKey.contents();
            // The scalar is stored at full width, so one with a zero top octet must keep it:
            // always 32 octets on P-256 and 24 on P-192.
            ASSERT_EQ(d.size(), c->field_bytes);
            EXPECT_EQ(to_hex(Bytes(record.m_publicKey.bits().begin(), record.m_publicKey.bits().end())),
                      to_hex(bytes(point)));

            BIGNUM* k = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
            EC_POINT* q = EC_POINT_new(group);
            // With the scalar in the third argument and no further point, EC_POINT_mul computes k
            // * G.
            ASSERT_EQ(EC_POINT_mul(group, q, k, nullptr, nullptr, bn), 1);
            Bytes expect(1 + 2 * c->field_bytes);
            ASSERT_EQ(EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, expect.data(), expect.size(), bn),
                      expect.size());
            EXPECT_EQ(to_hex(bytes(point)), to_hex(expect));

            EC_POINT* loaded = EC_POINT_new(group);
            // OpenSSL also reads our octets as a point, so the encoding is checked by a decoder
            // and not only by comparison.
            ASSERT_EQ(EC_POINT_oct2point(group, loaded, point.data, point.size, bn), 1);
            EXPECT_EQ(EC_POINT_is_on_curve(group, loaded, bn), 1);
            EC_POINT_free(loaded);
            EC_POINT_free(q);
            // Wipes the number before freeing it, as it is a private scalar.
            BN_clear_free(k);

            // The record loads back into an equal key.
            Ref<IAlgPrivateKey> back;
            // The exported octets go back in unchanged; the public key is then asked of the loaded
            // private key, so the comparison covers the whole path from export to import.
            ASSERT_EQ(alg->load_private_key(der, back.put()), 0u) << error_text();
            Ref<IAlgPublicKey> back_pub;
            ASSERT_EQ(back->get_public_key(back_pub.put()), 0u);
            Buffer back_point;
            ASSERT_EQ(back_pub->get_data(back_point), 0u);
            EXPECT_EQ(to_hex(bytes(back_point)), to_hex(bytes(point)));
        }
        BN_CTX_free(bn);
        EC_GROUP_free(group);
    }
}

// An OpenSSL key pair of a chosen private scalar d (public d * G).
EVP_PKEY* ossl_key_of(const Curve& c, const Bytes& d, Bytes* public_point) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(c.nid);
    // Read as a big-endian number of any length, so {1} is enough for d = 1.
    BIGNUM* k = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
    EC_POINT* q = EC_POINT_new(group);
    // The public point is computed here because the import below takes both halves of the pair,
    // and the caller needs the encoding to load the same key on our side.
    EXPECT_EQ(EC_POINT_mul(group, q, k, nullptr, nullptr, nullptr), 1);
    public_point->resize(1 + 2 * c.field_bytes);
    EXPECT_EQ(EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, public_point->data(), public_point->size(),
                                 nullptr),
              public_point->size());
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // A size of 0 lets OpenSSL measure the string itself.
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, c.name, 0);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, k);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, public_point->data(), public_point->size());
    // The builder holds only references to what was pushed, so k and the point buffer must be left
    // alone until this call has read them.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params), 1);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    EC_POINT_free(q);
    BN_free(k);
    EC_GROUP_free(group);
    // The key passes to the caller, who frees it with EVP_PKEY_free.
    return key;
}

// Q = G makes the table entry G + Q a doubling, and Q = -G makes it the
// point at infinity; both keys still verify what they signed.
TEST_F(EccTest, PublicKeysEqualToPlusOrMinusGVerify) {
    for (const Curve* c : {&kP256, &kP192}) {
        SCOPED_TRACE(c->name);
        Ref<IAlgAsymmetric> alg = ecc_alg(*c);
        // The group order less one. Since n * G is the point at infinity, (n - 1) * G equals -G:
        // the same x as G with the other y.
        const Bytes n_minus_1 = c == &kP256
                                    ? from_hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550")
                                    : from_hex("FFFFFFFFFFFFFFFFFFFFFFFF99DEF836146BC9B1B4D22830");
        // d = 1 gives Q = G and d = n - 1 gives Q = -G. With d = 2 the sum G + Q is 3G, an
        // ordinary addition next to the two special ones.
        for (const Bytes& d : {Bytes{1}, n_minus_1, Bytes{2}}) {
            SCOPED_TRACE(to_hex(d));
            Bytes point;
            EVP_PKEY* pkey = ossl_key_of(*c, d, &point);
            ASSERT_NE(pkey, nullptr);
            Ref<IAlgPublicKey> key = load_public(*alg, point);
            ASSERT_TRUE(key);
            // Seeded from the last octet of d, so each key has a fixed series of message lengths
            // and contents.
            std::mt19937 rng(static_cast<unsigned>(d.back()));
            for (int m = 0; m < 8; ++m) {
                // Lengths run from 1 to 64.
                Bytes msg = random_bytes(rng, 1 + rng() % 64);
                EXPECT_EQ(verify(*key, msg, ossl_sign(pkey, msg)), 0u) << error_text();
            }
            EVP_PKEY_free(pkey);
        }
    }
}

TEST_F(EccTest, KeyGenerationDrawsFromTheGivenRandomObject) {
    Ref<IAlgAsymmetric> alg = ecc_alg(kP256);
    auto fixed = Ref<FakeRandom>::adopt(new FakeRandom(false));
    Buffer first, second;
    // One source serves both generations. Its pattern restarts with each draw, so the second key
    // is built from the same octets as the first.
    for (Buffer* out : {&first, &second}) {
        Ref<IAlgPublicKey> pub;
        Ref<IAlgPrivateKey> priv;
        ASSERT_EQ(alg->generate_key_pair(fixed.get(), pub.put(), priv.put()), 0u) << error_text();
        ASSERT_EQ(pub->get_data(*out), 0u);
    }
    // At least one draw for each key. More are allowed, as the number of draws per key is left
    // open.
    EXPECT_GE(fixed->calls, 2);
    // Equal points show that nothing but the given source went into the key; any other randomness
    // would make them differ.
    EXPECT_EQ(to_hex(bytes(first)), to_hex(bytes(second)));

    auto failing = Ref<FakeRandom>::adopt(new FakeRandom(true));
    Ref<IAlgPublicKey> pub;
    Ref<IAlgPrivateKey> priv;
    EXPECT_EQ(alg->generate_key_pair(failing.get(), pub.put(), priv.put()), E_CREATE_KEY_ERROR);
    // The caller sees the key generation error and its text, not the code and message the random
    // object reported.
    EXPECT_EQ(error_text(), "Failed to create RSA key Failed to create ECC key");
    // A failed generation leaves both outputs empty, so there is no half of a pair to use by
    // mistake.
    EXPECT_FALSE(pub);
    EXPECT_FALSE(priv);
}

TEST_F(EccTest, PrivateKeyRecordsThatDoNotHoldTogetherAreRefused) {
    Ref<IAlgAsymmetric> alg = ecc_alg(kP256);
    Ref<IAlgPublicKey> pub;
    Ref<IAlgPrivateKey> priv;
    ASSERT_EQ(alg->generate_key_pair(nullptr, pub.put(), priv.put()), 0u);
    Buffer der;
    ASSERT_EQ(priv->get_data(der), 0u);
    const Bytes good = bytes(der);
    // The order of G on P-256. Scalars from 1 to n - 1 are usable, so 0 and n are the two values
    // just outside.
    const Bytes n = from_hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");

    struct Case {
        const char* what;
        // A plain function pointer takes only lambdas without captures, which is why n is passed
        // as an argument and not captured.
        void (*edit)(ECCPrivateKeyRecord&, const Bytes& n);
        std::uint32_t rc;
    };
    // Each case changes one member and leaves the rest of a good record alone. All are valid DER
    // after encoding, so the refusal has to come from checking the values and how they fit
    // together.
    const Case cases[] = {
        {"version 0", [](ECCPrivateKeyRecord& r, const Bytes&) { r.m_version.set_ulong(0); }, E_LOAD_PRIVATE_KEY},
        {"P-192 curve",
         [](ECCPrivateKeyRecord& r, const Bytes&) { ASSERT_EQ(r.m_namedCurve.set_dotted("1.2.840.10045.3.1.1"), 0u); },
         E_LOAD_PRIVATE_KEY},
        {"scalar 0",
         [](ECCPrivateKeyRecord& r, const Bytes&) { ASSERT_EQ(r.m_privateKey.set_contents(Bytes(32, 0)), 0u); },
         E_LOAD_PRIVATE_KEY},
        {"scalar n", [](ECCPrivateKeyRecord& r, const Bytes& n) { ASSERT_EQ(r.m_privateKey.set_contents(n), 0u); },
         E_LOAD_PRIVATE_KEY},
        {"33-byte scalar",
         [](ECCPrivateKeyRecord& r, const Bytes&) { ASSERT_EQ(r.m_privateKey.set_contents(Bytes(33, 1)), 0u); },
         E_LOAD_PRIVATE_KEY},
        {"another key's point",
         [](ECCPrivateKeyRecord& r, const Bytes&) {
             // G itself: on the curve, but d * G for d = 1 only.
             Bytes g = from_hex("046B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
                                "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5");
             ASSERT_EQ(r.m_publicKey.set_bits(g, 0), 0u);
         },
         E_LOAD_PRIVATE_KEY},
        {"point off the curve",
         [](ECCPrivateKeyRecord& r, const Bytes&) {
             // The octets are copied out first, as set_bits replaces the contents they are read
             // from.
             Bytes p(r.m_publicKey.bits().begin(), r.m_publicKey.bits().end());
             p.back() ^= 1;
             ASSERT_EQ(r.m_publicKey.set_bits(p, 0), 0u);
         },
         E_LOAD_PRIVATE_KEY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ECCPrivateKeyRecord record;
        // Decoded afresh for each case so that the edits do not add up.
        Asn1DerStream in(good.data(), good.size());
        ASSERT_EQ(record.decode(in), 0u);
        // An ASSERT inside an edit leaves only the lambda, so the load below is still tried.
        c.edit(record, n);
        Ref<IAlgPrivateKey> key;
        EXPECT_EQ(alg->load_private_key(buf(encode(record)), key.put()), c.rc);
        EXPECT_FALSE(key);
    }
    // A complete, good record followed by one more octet must not load as if the octet were not
    // there.
    Bytes trailing = good;
    trailing.push_back(0);
    Ref<IAlgPrivateKey> key;
    EXPECT_NE(alg->load_private_key(buf(trailing), key.put()), 0u);
    // A well-formed but empty SEQUENCE: the outer layer decodes and the missing members have to
    // stop it.
    EXPECT_NE(alg->load_private_key(buf(from_hex("3000")), key.put()), 0u);
    EXPECT_FALSE(key);
}

TEST_F(EccTest, CurveParametersChooseTheCurveAndOthersAreRefused) {
    struct Case {
        const char* params;
        std::uint32_t rc;
        // Used only when rc is 0; the refused cases leave it at 0.
        std::uint32_t bits;
    };
    // Two supported curves, then an identifier of a curve that is not supported, and then
    // parameters that are no single identifier at all. They fail with different codes, so a caller
    // can tell an unknown curve from a form that cannot be read.
    const Case cases[] = {
        {"06082A8648CE3D030107", 0, 256},
        {"06082A8648CE3D030101", 0, 192},
        {"06052B81040022", E_NOT_SUPPORTED, 0},   // secp384r1
        {"3000", 1053, 0},                        // explicit parameters
        {"0500", 1053, 0},                        // implicit curve
        {"", 1052, 0},
        {"06082A8648CE3D03010700", 1052, 0},      // data after the identifier
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        Ref<IAlgAsymmetric> a;
        ASSERT_EQ(alg_from_name("ecPublicKey", AlgType::asymmetric, buf(from_hex(c.params)), a), c.rc);
        if (c.rc == E_NOT_SUPPORTED) {
            EXPECT_EQ(error_text(), "Not supported Unsupported ECC curve");
        }
        // A refused case has no object to question, so the checks below are for the supported
        // curves only.
        if (c.rc) continue;
        std::uint32_t bits = 0;
        ASSERT_EQ(a->get_keysize(bits), 0u);
        EXPECT_EQ(bits, c.bits);
        Buffer p;
        ASSERT_EQ(a->get_parameters(p), 0u);
        // The parameters come back octet for octet as given, tag and length included, while get_id
        // below returns bare contents.
        EXPECT_EQ(to_hex(bytes(p)), to_hex(from_hex(c.params)));
        Buffer id;
        ASSERT_EQ(a->get_id(id), 0u);
        EXPECT_EQ(to_hex(bytes(id)), to_hex(from_hex("2A8648CE3D0201")));
        // The size follows from the curve, so asking for another one is an error on both curves.
        EXPECT_EQ(a->set_keysize(384), E_NOT_SUPPORTED);
        EXPECT_EQ(error_text(), "Not supported Can't set ECC key size");
    }
}

TEST_F(EccTest, PointEncodingsThatAreNoPointOnTheCurveAreRefused) {
    Ref<IAlgAsymmetric> alg = ecc_alg(kP256);
    OsslKey ossl(kP256);
    Bytes off = ossl.uncompressed;
    // Changes only the low bit of y. For a given x the curve has just y and p - y, which are of
    // opposite parity and in practice far apart, so the new value fits neither.
    off.back() ^= 1;
    Bytes hybrid = ossl.uncompressed;
    // The hybrid form has the same 65 octets as the uncompressed one but another first octet, so
    // only that octet can give it away.
    hybrid[0] = 0x06;
    struct Case {
        const char* what;
        Bytes encoding;
        const char* text;
    };
    // The texts show which check stopped each encoding: the leading octet, then the length that
    // belongs to that form, then the curve equation. Cutting one octet leaves 64 instead of 65 and
    // 32 instead of 33. An empty encoding has no leading octet and is refused with the same text
    // as an unknown one.
    const Case cases[] = {
        {"64-byte uncompressed", Bytes(ossl.uncompressed.begin(), ossl.uncompressed.end() - 1),
         "wrong uncompressed length"},
        {"empty", {}, "unsupported point encoding"},
        {"point at infinity", {0x00}, "unsupported point encoding"},
        {"hybrid", hybrid, "unsupported point encoding"},
        {"off the curve", off, "point not on curve"},
        {"all-zero point", [] { Bytes z(65, 0); z[0] = 4; return z; }(), "point not on curve"},
        {"short compressed", Bytes(ossl.compressed.begin(), ossl.compressed.end() - 1), "wrong compressed length"},
        {"x without a point", from_hex("02" + std::string(62, '0') + "01"), "point not on curve"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint32_t rc = 0;
        Ref<IAlgPublicKey> key = load_public(*alg, c.encoding, &rc);
        // The code is the same for all the cases, so the text is what tells that each was refused
        // for its own reason.
        EXPECT_EQ(rc, E_LOAD_PUBLIC_KEY);
        EXPECT_EQ(error_text(), std::string("Failed to load public key ") + c.text);
        EXPECT_FALSE(key);
    }
}

TEST_F(EccTest, VerifierAnswersForWrongUseAndForeignIdentifiers) {
    Ref<IAlgAsymmetric> alg = ecc_alg(kP256);
    OsslKey ossl(kP256);
    Ref<IAlgPublicKey> key = load_public(*alg, ossl.uncompressed);

    Ref<IAlgSign> v;
    // An RSA signature identifier: the key can be asked for it, but answers that there is no such
    // algorithm, naming it in dotted form, and hands out no verifier.
    EXPECT_EQ(key->verify(buf(from_hex("2A864886F70D01010B")), Buffer{}, v.put()), E_ALG_NOT_FOUND);
    EXPECT_EQ(error_text(), "Failed to locate algorithm 1.2.840.113549.1.1.11");
    EXPECT_FALSE(v);

    // A verifier from the registry: nothing before init, then usable with
    // the key it was given.
    Ref<IAlgSign> fresh;
    ASSERT_EQ(alg_from_name("ecdsa-with-SHA256", AlgType::signature, fresh), 0u);
    // A verifier taken straight from the registry has not been started, and data offered to it is
    // refused, not silently dropped.
    EXPECT_EQ(fresh->update(buf({1, 2, 3})), E_BAD_CALL_ORDER);
    EXPECT_EQ(error_text(), "Bad call order Sign alg needs to be init before update");
    Buffer params;
    ASSERT_EQ(fresh->get_parameters(params), 0u);
    EXPECT_EQ(to_hex(bytes(params)), "0500");
    Bytes msg = {'a', 'b', 'c'};
    Bytes sig = ossl.sign(msg);
    ASSERT_EQ(fresh->init_verify(key.get()), 0u);
    ASSERT_EQ(fresh->update(buf(msg)), 0u);
    Buffer unused;
    EXPECT_EQ(fresh->final_verify(buf(sig), unused), 0u) << error_text();
    // A finished run needs a new init; a new run keeps the key.
    EXPECT_EQ(fresh->final_verify(buf(sig), unused), E_BAD_CALL_ORDER);
    // Null means carry on with the key from the earlier init. It works here only because this
    // object was given one.
    ASSERT_EQ(fresh->init_verify(nullptr), 0u);
    ASSERT_EQ(fresh->update(buf(msg)), 0u);
    EXPECT_EQ(fresh->final_verify(buf(sig), unused), 0u) << error_text();

    // Without a key of this plug-in there is nothing to verify against.
    Ref<IAlgSign> keyless;
    ASSERT_EQ(alg_from_name("ecdsa-with-SHA256", AlgType::signature, keyless), 0u);
    ASSERT_EQ(keyless->init_verify(nullptr), 0u);
    ASSERT_EQ(keyless->update(buf(msg)), 0u);
    // Init and update go through without a key; the lack of one shows only at the final step, and
    // as an error and not as a failed match.
    EXPECT_EQ(keyless->final_verify(buf(sig), unused), E_BAD_CALL_ORDER);

    // No signatures are made here, and saying so is not a success.
    ASSERT_EQ(fresh->init_sign(nullptr), 0u);
    ASSERT_EQ(fresh->update(buf(msg)), 0u);
    Buffer out;
    // Init and update accept the signing direction, so a caller learns only from this code that no
    // signature was made. The output has to stay empty as well.
    EXPECT_EQ(fresh->final_sign(Buffer{}, out), E_NOT_SUPPORTED);
    EXPECT_EQ(out.size, 0u);
}

TEST_F(EccTest, SignatureIntegersThatDoNotFitAreRefusedNotCut) {
    Ref<IAlgAsymmetric> alg = ecc_alg(kP256);
    OsslKey ossl(kP256);
    Ref<IAlgPublicKey> key = load_public(*alg, ossl.uncompressed);
    Bytes msg = {'x'};
    Bytes sig = ossl.sign(msg);
    // Shows that the untouched signature verifies, so the refusals below come from the changes
    // alone.
    ASSERT_EQ(verify(*key, msg, sig), 0u);
    // Rebuild the signature with r carrying one extra low octet: the first
    // 32 octets are the real r, so cutting would accept it.
    ASSERT_EQ(sig[2], 0x02);
    // The signature is 30, total length, 02, length of r, r, and then the INTEGER s. On P-256 the
    // total stays below 128 and so takes one octet, which puts r at a fixed offset of 4.
    const std::size_t rlen = sig[3];
    Bytes r(sig.begin() + 4, sig.begin() + 4 + static_cast<long>(rlen));
    // The whole INTEGER s with its own tag and length, reused as it stands.
    Bytes rest(sig.begin() + 4 + static_cast<long>(rlen), sig.end());
    // Removes the sign octet so that the extra octet is appended to the bare number. It is put
    // back below if the top bit is still set, since the wide value would otherwise read as
    // negative.
    if (r[0] == 0) r.erase(r.begin());
    Bytes wide = r;
    wide.push_back(0x77);
    if (wide[0] & 0x80) wide.insert(wide.begin(), 0);
    // r has at most 32 octets, so wide has at most 34 with the sign octet, and rest has at most
    // 35. The sum 2 + 34 + 35 = 71 still fits a single length octet.
    Bytes forged = {0x30, static_cast<std::uint8_t>(2 + wide.size() + rest.size()), 0x02,
                    static_cast<std::uint8_t>(wide.size())};
    forged.insert(forged.end(), wide.begin(), wide.end());
    forged.insert(forged.end(), rest.begin(), rest.end());
    // The altered signature is well-formed DER, so it has to be turned down for the size of r,
    // with the same code as a signature that does not match.
    EXPECT_EQ(verify(*key, msg, forged), E_DIGEST_ERROR);
    // Data after the signature's SEQUENCE.
    Bytes trailing = sig;
    trailing.push_back(0);
    EXPECT_NE(verify(*key, msg, trailing), 0u);
}

TEST_F(EccTest, KeysAnswerTheirInterfacesAndRefuseWhatTheyCannotDo) {
    Ref<IAlgAsymmetric> alg = ecc_alg(kP192);
    Ref<IAlgPublicKey> pub;
    Ref<IAlgPrivateKey> priv;
    ASSERT_EQ(alg->generate_key_pair(nullptr, pub.put(), priv.put()), 0u);
    std::uint32_t bits = 0;
    ASSERT_EQ(pub->get_keysize(bits), 0u);
    EXPECT_EQ(bits, 192u);
    ASSERT_EQ(priv->get_keysize(bits), 0u);
    EXPECT_EQ(bits, 192u);

    Ref<IAlgKey> copy;
    ASSERT_EQ(pub->clone(copy.put()), 0u);
    // clone hands back the general key interface; the public key interface has to be asked of the
    // copy before its data can be read.
    Ref<IAlgPublicKey> copy_pub = copy.query<IAlgPublicKey>();
    ASSERT_TRUE(copy_pub);
    Buffer a, b;
    ASSERT_EQ(pub->get_data(a), 0u);
    ASSERT_EQ(copy_pub->get_data(b), 0u);
    EXPECT_EQ(to_hex(bytes(a)), to_hex(bytes(b)));
    // One leading octet and two coordinates of 24 octets.
    EXPECT_EQ(a.size, 49u);

    Ref<IAlgAlgorithm> owner;
    ASSERT_EQ(priv->get_alg(owner.put()), 0u);
    char* name = nullptr;
    ASSERT_EQ(owner->get_name(&name), 0u);
    EXPECT_STREQ(name, "ecPublicKey");
    VeskStringFree(name);

    // A public key must not answer to the private key interface, or callers that probe for it
    // would take it for a private key.
    EXPECT_FALSE(pub.query<IAlgPrivateKey>());
    Buffer out;
    EXPECT_EQ(pub->get_info("modulus", out), E_NOT_SUPPORTED);
    // The text carries the name of the item asked for, so the message tells which request was
    // refused.
    EXPECT_EQ(error_text(), "Not supported modulus");
    EXPECT_EQ(priv->set_info("label", Buffer{}), E_NOT_SUPPORTED);
    EXPECT_EQ(pub->wrap(buf({1}), out), E_NOT_SUPPORTED);
    EXPECT_EQ(priv->encrypt(buf({1}), out), E_NOT_SUPPORTED);
    Ref<IAlgSign> signer;
    // The identifier is the one verify accepts, so it is the signing that is refused and not the
    // algorithm. The output stays empty.
    EXPECT_EQ(priv->sign(buf(from_hex("2A8648CE3D040302")), Buffer{}, signer.put()), E_NOT_SUPPORTED);
    EXPECT_FALSE(signer);
}

} // namespace
} // namespace vesk
