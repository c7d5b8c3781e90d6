// ECDSA verification on P-256 and P-192: the Wycheproof vectors, OpenSSL's
// signatures as the oracle, the range and digest-length rules, and the
// conversion of signature INTEGERs.
#include "algorithms/crypto/tests/ec_oracle.h"  // first: it sets up the OpenSSL headers

#include "algorithms/crypto/ec_impl.h"
#include "algorithms/crypto/ecdsa.h"
#include "algorithms/crypto/p256.h"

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

// Signatures made up for chosen u1 and u2 (the verifier's e / s and r / s):
// with R = u1 G + u2 Q from OpenSSL, r = x(R) mod n, s = r / u2 and the
// digest e = u1 s, verification computes exactly u1 G + u2 Q.
class EcdsaChosenScalarsTest : public EcdsaTest {
protected:
    oracle::Bn mod_n(const BIGNUM* v) {
        oracle::Bn r = oracle::bn();
        BN_nnmod(r.get(), v, os.n.get(), os.ctx.get());
        return r;
    }
    // The digest and r || s for u1, u2 and a given r (fb bytes each).
    void make(const Bytes& u1, const Bytes& u2, const BIGNUM* r, Bytes& digest, Bytes& rs) {
        oracle::Bn b1 = oracle::bn_from(u1), b2 = oracle::bn_from(u2), s = oracle::bn(), e = oracle::bn();
        BN_mod_inverse(s.get(), b2.get(), os.n.get(), os.ctx.get());
        BN_mod_mul(s.get(), s.get(), r, os.n.get(), os.ctx.get());
        BN_mod_mul(e.get(), b1.get(), s.get(), os.n.get(), os.ctx.get());
        digest = oracle::bn_bytes(e.get(), fb);
        rs = concat(oracle::bn_bytes(r, fb), oracle::bn_bytes(s.get(), fb));
    }
    // False when u1 G + u2 Q is the point at infinity or its x is 0 mod n.
    bool sign_for(const Bytes& q, const Bytes& u1, const Bytes& u2, Bytes& digest, Bytes& rs) {
        oracle::Point qp = os.point_from(q), sum(EC_POINT_new(os.group.get()));
        oracle::Bn b1 = oracle::bn_from(u1), b2 = oracle::bn_from(u2);
        EC_POINT_mul(os.group.get(), sum.get(), b1.get(), qp.get(), b2.get(), os.ctx.get());
        if (EC_POINT_is_at_infinity(os.group.get(), sum.get())) return false;
        Bytes xy = os.point_bytes(sum.get());
        oracle::Bn r = mod_n(oracle::bn_from(Bytes(xy.begin(), xy.begin() + static_cast<long>(fb))).get());
        if (BN_is_zero(r.get())) return false;
        make(u1, u2, r.get(), digest, rs);
        return true;
    }
    Bytes times(const Bytes& a, const Bytes& b, bool negate) {
        oracle::Bn x = oracle::bn_from(a), y = oracle::bn_from(b), r = oracle::bn();
        BN_mod_mul(r.get(), x.get(), y.get(), os.n.get(), os.ctx.get());
        if (negate && !BN_is_zero(r.get())) BN_sub(r.get(), os.n.get(), r.get());
        return oracle::bn_bytes(r.get(), fb);
    }
};

TEST_P(EcdsaChosenScalarsTest, VerifiesForEdgeAndTableBoundaryScalars) {
    Bytes d = os.random_scalar();
    Bytes q = os.mul_g(d);
    auto shifted = [&](unsigned m, int shift) {
        oracle::Bn v = oracle::bn();
        BN_set_word(v.get(), m);
        BN_lshift(v.get(), v.get(), shift);
        return oracle::bn_bytes(mod_n(v.get()).get(), fb);
    };
    constexpr int w = ec::Curve<ec::P256>::kWindowBits;
    constexpr unsigned h = 1u << (w - 1);
    const int top = w * (c.order_bits / w);
    // u1: zero (no multiple of G), 1, n-1, small, near n, the top window's
    // bits alone, and digits of the largest magnitude h in the low and top
    // windows.
    std::vector<Bytes> u1s = {Bytes(fb, 0),         oracle::small_scalar(fb, 1),     os.order_plus(-1),
                              os.order_plus(-2),    oracle::small_scalar(fb, h),     oracle::small_scalar(fb, 2 * h - 1),
                              shifted(1, top),      shifted(2 * h - 1, top - 1),     shifted(h, w),
                              shifted(3, c.order_bits - 2), os.random_scalar()};
    // u2: 1, n-1, the width-5 NAF's edges 15, 16, 17, 31, a power of two,
    // and a random scalar.
    std::vector<Bytes> u2s = {oracle::small_scalar(fb, 1),  os.order_plus(-1),           oracle::small_scalar(fb, 15),
                              oracle::small_scalar(fb, 16), oracle::small_scalar(fb, 17), oracle::small_scalar(fb, 31),
                              shifted(1, c.order_bits - 1), os.random_scalar()};
    int verified = 0;
    for (const Bytes& u1 : u1s) {
        for (const Bytes& u2 : u2s) {
            Bytes digest, rs;
            if (!sign_for(q, u1, u2, digest, rs)) continue;
            ASSERT_TRUE(verify(q, digest, rs)) << testing::to_hex(u1) << " " << testing::to_hex(u2);
            Bytes other = digest;
            other.back() ^= 1;
            EXPECT_FALSE(verify(q, other, rs));
            ++verified;
        }
    }
    EXPECT_GE(verified, static_cast<int>(u1s.size() * u2s.size()) - 2);
}

TEST_P(EcdsaChosenScalarsTest, DoublesWhenTheTwoHalvesAreEqualAndRejectsWhenTheyCancel) {
    for (int round = 0; round < 4; ++round) {
        Bytes d = round == 0 ? oracle::small_scalar(fb, 1) : os.random_scalar();
        Bytes q = os.mul_g(d);
        Bytes u2 = round == 1 ? oracle::small_scalar(fb, 1) : os.random_scalar();
        // u1 G = u2 Q: the final addition meets equal points.
        Bytes u1 = times(u2, d, false), digest, rs;
        ASSERT_TRUE(sign_for(q, u1, u2, digest, rs));
        EXPECT_TRUE(verify(q, digest, rs));
        // u1 G = -u2 Q: the sum is the point at infinity, which no r matches.
        u1 = times(u2, d, true);
        for (unsigned rv : {1u, 2u, 12345u}) {
            oracle::Bn r = oracle::bn();
            BN_set_word(r.get(), rv);
            make(u1, u2, r.get(), digest, rs);
            EXPECT_FALSE(verify(q, digest, rs)) << rv;
        }
    }
}

// An x of u1 G + u2 Q at or above n (matched through r + n) has odds near
// 2^-128 for made-up scalars; the Wycheproof case "k*G has a large
// x-coordinate" above covers it.

INSTANTIATE_TEST_SUITE_P(Curves, EcdsaChosenScalarsTest, ::testing::Values(&ecc_curve_p192(), &ecc_curve_p256()),
                         [](const auto& info) { return std::string(info.param->name); });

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
