// The Wycheproof P-256 Diffie-Hellman vectors through point loading and the
// secret-scalar ladder: the shared secret is the X of d * Q, and every invalid
// public point (off the curve, on another curve, badly encoded) is refused.
#include "algorithms/crypto/tests/ec_oracle.h"  // first: it sets up the OpenSSL headers

#include "algorithms/crypto/ec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/json.h"

namespace vesk::crypto {
namespace {

using oracle::Bytes;

// The prefixes of a SubjectPublicKeyInfo for id-ecPublicKey on the named
// curve prime256v1 with an uncompressed or compressed point; anything else
// (explicit parameters, other curves, broken DER) is the ASN.1 layer's to
// refuse and not tried here.
const char* const kNamedP256Spki[] = {
    "3059301306072a8648ce3d020106082a8648ce3d030107034200",
    "3039301306072a8648ce3d020106082a8648ce3d030107032200",
};

bool point_from_spki(const Bytes& der, Bytes& point) {
    std::string hex = testing::to_hex(der);
    for (const char* prefix : kNamedP256Spki) {
        std::string p(prefix);
        std::size_t body = (p == kNamedP256Spki[0]) ? 65 : 33;
        if (hex.compare(0, p.size(), p) == 0 && der.size() == p.size() / 2 + body) {
            point.assign(der.end() - static_cast<long>(body), der.end());
            return true;
        }
    }
    return false;
}

// The private value of a vector (possibly with a leading 00 or shorter) as
// 32 bytes, or empty when it does not fit.
Bytes scalar_32(const std::string& hex) {
    Bytes d = testing::from_hex(hex);
    std::size_t skip = 0;
    while (skip < d.size() && d[skip] == 0) ++skip;
    if (d.size() - skip > 32) return {};
    Bytes out(32 - (d.size() - skip), 0);
    out.insert(out.end(), d.begin() + static_cast<long>(skip), d.end());
    return out;
}

struct VectorFile {
    const char* file;
    bool spki;
};

class EcdhWycheproofTest : public ::testing::TestWithParam<VectorFile> {};

TEST_P(EcdhWycheproofTest, SharedSecretsMatchAndInvalidPublicPointsAreRefused) {
    const EccCurveParams& c = ecc_curve_p256();
    auto doc = testing::Json::load_file(testing::wycheproof_path(GetParam().file));
    int valid_checked = 0, refused = 0;
    for (const auto& group : doc["testGroups"].as_array()) {
        ASSERT_EQ(group["curve"].as_string(), "secp256r1");
        for (const auto& t : group["tests"].as_array()) {
            SCOPED_TRACE("tcId " + t["tcId"].as_string() + ": " + t["comment"].as_string());
            const std::string& result = t["result"].as_string();
            Bytes enc = testing::from_hex(t["public"].as_string());
            if (GetParam().spki) {
                Bytes point;
                if (!point_from_spki(enc, point)) continue;  // not the named-curve form
                enc = point;
            }
            Bytes q(ecc_point_bytes(c)), out(ecc_point_bytes(c));
            Bytes d = scalar_32(t["private"].as_string());
            ASSERT_EQ(d.size(), 32u);
            bool ok = ecc_load_public_point(enc, q, c) == 0 && ecc_ladder_multiply(q, d, out, c);
            if (result == "valid") {
                ASSERT_TRUE(ok);
                EXPECT_EQ(testing::to_hex(out.data(), 32), t["shared"].as_string());
                ++valid_checked;
            } else if (result == "invalid") {
                EXPECT_FALSE(ok);
                ++refused;
            } else if (ok) {
                EXPECT_EQ(testing::to_hex(out.data(), 32), t["shared"].as_string());
            }
        }
    }
    EXPECT_GT(valid_checked, 300);
    EXPECT_GT(refused, 20);
}

INSTANTIATE_TEST_SUITE_P(Vectors, EcdhWycheproofTest,
                         ::testing::Values(VectorFile{"ecdh_secp256r1_ecpoint_test.json", false},
                                           VectorFile{"ecdh_secp256r1_test.json", true}),
                         [](const auto& info) { return std::string(info.param.spki ? "spki" : "ecpoint"); });

TEST(EcdhTest, TwoGeneratedKeyPairsAgreeOnTheSecret) {
    for (const EccCurveParams* c : {&ecc_curve_p192(), &ecc_curve_p256()}) {
        Bytes qa(ecc_point_bytes(*c)), qb(ecc_point_bytes(*c)), sa(ecc_point_bytes(*c)), sb(ecc_point_bytes(*c));
        SecureBuffer da, db;
        ASSERT_TRUE(ecc_make_key_pair(qa, da, *c, system_random_source()));
        ASSERT_TRUE(ecc_make_key_pair(qb, db, *c, system_random_source()));
        ASSERT_TRUE(ecc_ladder_multiply(qb, da.span(), sa, *c));
        ASSERT_TRUE(ecc_ladder_multiply(qa, db.span(), sb, *c));
        EXPECT_EQ(sa, sb) << c->name;
        EXPECT_NE(qa, qb) << c->name;
    }
}

}  // namespace
}  // namespace vesk::crypto
