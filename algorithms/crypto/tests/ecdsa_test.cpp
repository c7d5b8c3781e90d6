// ECDSA verification on P-256 and P-192: the Wycheproof vectors, OpenSSL's
// signatures as the oracle, the range and digest-length rules, and the
// conversion of signature INTEGERs.
#include "algorithms/crypto/tests/ec_oracle.h"  // first: it sets up the OpenSSL headers

#include "algorithms/crypto/ecdsa.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/json.h"

namespace vesk::crypto {
namespace {

using oracle::Bytes;

// ECDSA-Sig-Value ::= SEQUENCE { r INTEGER, s INTEGER } in strict DER:
// definite lengths in their shortest form, INTEGER contents in minimal form,
// nothing after the SEQUENCE. On success r and s hold the INTEGER contents
// octets (sign not yet checked).
class StrictDer {
public:
    explicit StrictDer(const Bytes& b) : b_(b) {}
    bool signature(Bytes& r, Bytes& s) {
        std::size_t len = 0;
        if (!header(0x30, len) || len != b_.size() - pos_) return false;
        return integer(r) && integer(s) && pos_ == b_.size();
    }

private:
    bool header(std::uint8_t tag, std::size_t& len) {
        if (pos_ + 2 > b_.size() || b_[pos_] != tag) return false;
        std::uint8_t first = b_[pos_ + 1];
        pos_ += 2;
        if (first < 0x80) {
            len = first;
        } else if (first == 0x81) {
            if (pos_ >= b_.size() || b_[pos_] < 0x80) return false;  // long form only when needed
            len = b_[pos_++];
        } else {
            return false;  // indefinite or longer than any signature here
        }
        return len <= b_.size() - pos_;
    }
    bool integer(Bytes& out) {
        std::size_t len = 0;
        if (!header(0x02, len) || len == 0) return false;
        const std::uint8_t* p = b_.data() + pos_;
        if (len > 1 && ((p[0] == 0x00 && !(p[1] & 0x80)) || (p[0] == 0xFF && (p[1] & 0x80)))) return false;
        out.assign(p, p + len);
        pos_ += len;
        return true;
    }
    const Bytes& b_;
    std::size_t pos_ = 0;
};

struct VectorFile {
    const char* file;
    const EccCurveParams* curve;
};

class EcdsaWycheproofTest : public ::testing::TestWithParam<VectorFile> {};

TEST_P(EcdsaWycheproofTest, VerifiesExactlyTheValidSignatures) {
    const EccCurveParams& c = *GetParam().curve;
    const std::size_t n = ecc_order_bytes(c);
    auto doc = testing::Json::load_file(testing::wycheproof_path(GetParam().file));
    int checked = 0;
    for (const auto& group : doc["testGroups"].as_array()) {
        ASSERT_EQ(group["sha"].as_string(), "SHA-256");
        Bytes enc = testing::from_hex(group["publicKey"]["uncompressed"].as_string());
        Bytes q(ecc_point_bytes(c));
        ASSERT_EQ(ecc_load_public_point(enc, q, c), 0u);
        for (const auto& t : group["tests"].as_array()) {
            SCOPED_TRACE("tcId " + t["tcId"].as_string() + ": " + t["comment"].as_string());
            Bytes digest = oracle::sha256(testing::from_hex(t["msg"].as_string()));
            Bytes der = testing::from_hex(t["sig"].as_string());
            Bytes r, s, rs(2 * n);
            bool ok = StrictDer(der).signature(r, s) &&
                      ecc_integer_to_fixed(r, std::span<std::uint8_t>(rs).first(n)) &&
                      ecc_integer_to_fixed(s, std::span<std::uint8_t>(rs).last(n)) &&
                      ecc_verify_digest(q, digest, rs, c);
            const std::string& result = t["result"].as_string();
            if (result == "valid") {
                EXPECT_TRUE(ok);
            } else if (result == "invalid") {
                EXPECT_FALSE(ok);
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 100);
}

INSTANTIATE_TEST_SUITE_P(Vectors, EcdsaWycheproofTest,
                         ::testing::Values(VectorFile{"ecdsa_secp256r1_sha256_test.json", &ecc_curve_p256()},
                                           VectorFile{"ecdsa_secp192r1_sha256_test.json", &ecc_curve_p192()}),
                         [](const auto& info) { return std::string(info.param.curve->name); });

class EcdsaTest : public ::testing::TestWithParam<const EccCurveParams*> {
protected:
    const EccCurveParams& c = *GetParam();
    oracle::Curve os{c};
    std::size_t fb = static_cast<std::size_t>(c.field_bytes);

    bool verify(const Bytes& q, const Bytes& digest, const Bytes& rs) { return ecc_verify_digest(q, digest, rs, c); }
    Bytes concat(const Bytes& a, const Bytes& b) {
        Bytes out = a;
        out.insert(out.end(), b.begin(), b.end());
        return out;
    }
};

TEST_P(EcdsaTest, VerifiesOpenSslSignaturesAndRejectsAnyChangedBit) {
    for (int i = 0; i < 10; ++i) {
        Bytes d = os.random_scalar();
        Bytes q = os.mul_g(d);
        Bytes digest = oracle::sha256(Bytes{static_cast<std::uint8_t>(i), 1, 2, 3});
        Bytes rs = oracle::sign(os, d, digest);
        ASSERT_TRUE(verify(q, digest, rs));
        Bytes bad_digest = digest;
        bad_digest[static_cast<std::size_t>(i) % 24] ^= 0x10;
        EXPECT_FALSE(verify(q, bad_digest, rs));
        Bytes bad_sig = rs;
        bad_sig[static_cast<std::size_t>(i) * 3 % rs.size()] ^= 0x01;
        EXPECT_FALSE(verify(q, digest, bad_sig));
        Bytes other_q = os.mul_g(os.random_scalar());
        EXPECT_FALSE(verify(other_q, digest, rs));
    }
}

TEST_P(EcdsaTest, RejectsROrSOutsideOneToNMinusOne) {
    Bytes d = os.random_scalar();
    Bytes q = os.mul_g(d);
    Bytes digest = oracle::sha256({'x'});
    Bytes rs = oracle::sign(os, d, digest);
    Bytes r(rs.begin(), rs.begin() + static_cast<long>(fb)), s(rs.begin() + static_cast<long>(fb), rs.end());
    Bytes zero(fb, 0), ones(fb, 0xFF);
    // r + n and s + n still fit the width on neither curve, so n itself and
    // all-ones stand for "at least n"; r and s mod n stay the same numbers.
    for (const Bytes& bad : {zero, os.order_plus(0), os.order_plus(1), ones}) {
        EXPECT_FALSE(verify(q, digest, concat(bad, s)));
        EXPECT_FALSE(verify(q, digest, concat(r, bad)));
    }
    EXPECT_TRUE(verify(q, digest, concat(r, s)));
}

TEST_P(EcdsaTest, RejectsPublicPointsOffTheCurveOrAtInfinity) {
    Bytes d = os.random_scalar();
    Bytes q = os.mul_g(d);
    Bytes digest = oracle::sha256({'y'});
    Bytes rs = oracle::sign(os, d, digest);
    Bytes off = q;
    off.back() ^= 1;
    EXPECT_FALSE(verify(off, digest, rs));
    EXPECT_FALSE(verify(Bytes(2 * fb, 0), digest, rs));
    EXPECT_FALSE(ecc_verify_digest(Bytes(q.begin(), q.end() - 1), digest, rs, c));  // wrong length
}

TEST_P(EcdsaTest, UsesOnlyTheLeftmostOrderBytesOfALongDigestAndAShortDigestAsASmallerNumber) {
    Bytes d = os.random_scalar();
    Bytes q = os.mul_g(d);
    // 64-byte digest: OpenSSL, like SEC 1, keeps the leftmost order bytes.
    Bytes long_digest = concat(oracle::sha256({'a'}), oracle::sha256({'b'}));
    Bytes rs = oracle::sign(os, d, long_digest);
    EXPECT_TRUE(verify(q, long_digest, rs));
    Bytes tail_changed = long_digest;
    tail_changed.back() ^= 0xFF;
    EXPECT_TRUE(verify(q, tail_changed, rs));
    EXPECT_TRUE(verify(q, Bytes(long_digest.begin(), long_digest.begin() + static_cast<long>(fb)), rs));
    // 20-byte digest: a smaller integer, not padded on the right.
    Bytes short_digest(long_digest.begin(), long_digest.begin() + 20);
    Bytes rs_short = oracle::sign(os, d, short_digest);
    EXPECT_TRUE(verify(q, short_digest, rs_short));
    Bytes padded = short_digest;
    padded.resize(fb, 0);
    EXPECT_FALSE(verify(q, padded, rs_short));
}

TEST_P(EcdsaTest, VerifiesWhenThePublicKeyIsPlusOrMinusGOrTheDigestIsZero) {
    // Q = G and Q = -G make the table entry G + Q a doubling or the point at
    // infinity; a zero digest makes u1 zero.
    for (const Bytes& d : {oracle::small_scalar(fb, 1), os.order_plus(-1), oracle::small_scalar(fb, 2)}) {
        Bytes q = os.mul_g(d);
        for (const Bytes& digest : {oracle::sha256({'z'}), Bytes(32, 0)}) {
            for (int i = 0; i < 4; ++i) {
                Bytes rs = oracle::sign(os, d, digest);
                EXPECT_TRUE(verify(q, digest, rs)) << testing::to_hex(d);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Curves, EcdsaTest, ::testing::Values(&ecc_curve_p192(), &ecc_curve_p256()),
                         [](const auto& info) { return std::string(info.param->name); });

TEST(EcdsaIntegerTest, ConvertsDerIntegerContentsToFixedWidthOrRefuses) {
    struct Case {
        const char* name;
        const char* content;
        const char* want;  // nullptr: refused
    };
    const Case cases[] = {
        {"short value right-aligned", "0102", "0000000000000102"},
        {"full width", "7f00000000000001", "7f00000000000001"},
        {"leading 00 before a set top bit", "008000000000000001", "8000000000000001"},
        {"zero", "00", "0000000000000000"},
        {"one byte too long", "010000000000000000", nullptr},
        {"negative", "80", nullptr},
        {"negative full width", "ff00000000000001", nullptr},
        {"empty", "", nullptr},
    };
    for (const Case& cs : cases) {
        Bytes out(8, 0xEE);
        bool ok = ecc_integer_to_fixed(testing::from_hex(cs.content), out);
        EXPECT_EQ(ok, cs.want != nullptr) << cs.name;
        EXPECT_EQ(testing::to_hex(out), cs.want ? cs.want : "eeeeeeeeeeeeeeee") << cs.name;
    }
}

}  // namespace
}  // namespace vesk::crypto
