// Key generation, public points from private scalars, the ladder on other
// points, point decoding and validation on both curves, with OpenSSL's EC as
// the oracle.
#include "algorithms/crypto/tests/ec_oracle.h"  // first: it sets up the OpenSSL headers

#include "algorithms/crypto/cpu.h"
#include "algorithms/crypto/ec.h"
#include "algorithms/crypto/ec_impl.h"
#include "algorithms/crypto/ecdsa.h"
#include "algorithms/crypto/p192.h"
#include "algorithms/crypto/p256.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/json.h"

namespace vesk::crypto {
namespace {

using oracle::Bytes;

// A source that hands out scripted draws, then a fallback.
class ScriptedSource final : public RandomSource {
public:
    // Consumed front to back, one entry per call. An entry whose length differs from the request
    // is used up as well, and that call reports failure.
    std::deque<Bytes> draws;
    // Takes over once the script is empty. Left unset, it makes further calls return 1, which
    // callers see as a failed source.
    std::function<std::uint32_t(std::uint8_t*, std::size_t)> fallback;
    // Counts failed calls too, so a test can check exactly how often key generation came back for
    // more bytes.
    int calls = 0;
    std::uint32_t get_bytes(std::uint8_t* out, std::size_t n) noexcept override {
        ++calls;
        if (!draws.empty()) {
            // Copied out first, because pop_front destroys the element that front() refers to.
            Bytes d = draws.front();
            draws.pop_front();
            // Nonzero means failure in this interface, zero means the buffer was filled.
            if (d.size() != n) return 1;
            std::copy(d.begin(), d.end(), out);
            return 0;
        }
        return fallback ? fallback(out, n) : 1;
    }
};

// prefix || body (built by copying, which keeps GCC 12's bounds warning quiet).
Bytes prefixed(std::uint8_t prefix, const Bytes& body) {
    Bytes e(1 + body.size());
    e[0] = prefix;
    std::copy(body.begin(), body.end(), e.begin() + 1);
    return e;
}

// Runs each test once per curve. Points are X || Y with both halves fb bytes wide, and scalars are
// fb bytes, big-endian. The oracle object `os` supplies the expected values, and c, the parameters
// both sides work from, ties the two together.
class EcCurveTest : public ::testing::TestWithParam<const EccCurveParams*> {
protected:
    // Must stay the first member: os and fb are initialised from it, and members are initialised
    // in declaration order.
    const EccCurveParams& c = *GetParam();
    oracle::Curve os{c};
    std::size_t fb = static_cast<std::size_t>(c.field_bytes);

    // A refusal yields an empty vector, which can't equal a real point, so a comparison with the
    // oracle fails instead of comparing a buffer of zeros.
    Bytes ours_mul_g(const Bytes& k) {
        Bytes out(ecc_point_bytes(c));
        if (!ecc_public_from_private(k, out, c)) return {};
        return out;
    }
    Bytes generator() { return os.point_bytes(EC_GROUP_get0_generator(os.group.get())); }
    // The negative of (x, y) is (x, p - y). For y = 0 this would produce p, which is not a reduced
    // coordinate, but both curves have odd prime order and so no point with y = 0.
    Bytes negate(const Bytes& xy) {
        oracle::Bn y = oracle::bn_from(Bytes(xy.begin() + static_cast<long>(fb), xy.end()));
        BN_sub(y.get(), os.p.get(), y.get());
        Bytes out(xy.begin(), xy.begin() + static_cast<long>(fb));
        Bytes yb = oracle::bn_bytes(y.get(), fb);
        out.insert(out.end(), yb.begin(), yb.end());
        return out;
    }
    // Scalars where a ladder tends to break: near 0 and n, near n/2, around
    // the width where k + n stops carrying, single bits.
    std::vector<Bytes> edge_scalars() {
        std::vector<Bytes> v;
        for (unsigned k = 1; k <= 40; ++k) v.push_back(oracle::small_scalar(fb, k));
        // Gives n - 1 down to n - 40, the negatives of the scalars 1 to 40.
        for (long d = 1; d <= 40; ++d) v.push_back(os.order_plus(-d));
        oracle::Bn half(BN_dup(os.n.get()));
        // n is odd, so the shift gives (n - 1) / 2. The offsets -3 to 3 then include (n - 1) / 2
        // and (n + 1) / 2, whose products are negatives of each other.
        BN_rshift1(half.get(), half.get());
        for (long d = -3; d <= 3; ++d) {
            oracle::Bn t(BN_dup(half.get()));
            // The word functions take an unsigned operand, so a negative offset has to go through
            // the subtraction.
            if (d >= 0) BN_add_word(t.get(), static_cast<BN_ULONG>(d));
            else BN_sub_word(t.get(), static_cast<BN_ULONG>(-d));
            v.push_back(oracle::bn_bytes(t.get(), fb));
        }
        // 2^bits - n: the smallest k for which k + n carries out.
        oracle::Bn top = oracle::bn(), edge = oracle::bn();
        BN_set_bit(top.get(), c.order_bits);
        BN_sub(edge.get(), top.get(), os.n.get());
        // Straddles the carry: at d = -1, k + n is 2^bits - 1 and still fits, at d = 0 it is
        // exactly 2^bits.
        for (long d = -2; d <= 2; ++d) {
            oracle::Bn t(BN_dup(edge.get()));
            if (d >= 0) BN_add_word(t.get(), static_cast<BN_ULONG>(d));
            else BN_sub_word(t.get(), static_cast<BN_ULONG>(-d));
            v.push_back(oracle::bn_bytes(t.get(), fb));
        }
        // Bits 0, 13, 26 and so on. Stopping before order_bits - 1 keeps each power of two below
        // n, whose own top bit is order_bits - 1. With 256 bits the last one tried is 247.
        for (int bit = 0; bit < c.order_bits - 1; bit += 13) {
            oracle::Bn t = oracle::bn();
            BN_set_bit(t.get(), bit);
            v.push_back(oracle::bn_bytes(t.get(), fb));
        }
        return v;
    }
};

// n G is the point at infinity, so (n - 1) G = -G. This pins both ends of the permitted scalar
// range.
TEST_P(EcCurveTest, PublicFromPrivateOfOneIsGAndOfNMinusOneIsMinusG) {
    EXPECT_EQ(ours_mul_g(oracle::small_scalar(fb, 1)), generator());
    EXPECT_EQ(ours_mul_g(os.order_plus(-1)), negate(generator()));
}

TEST_P(EcCurveTest, PublicFromPrivateMatchesOpenSslOnRandomAndEdgeScalars) {
    std::vector<Bytes> scalars = edge_scalars();
    for (int i = 0; i < 40; ++i) scalars.push_back(os.random_scalar());
    for (const Bytes& k : scalars) ASSERT_EQ(ours_mul_g(k), os.mul_g(k)) << testing::to_hex(k);
}

// Key generation reads multiples of G from windows of w bits, each digit in
// [-h, h] (h = 2^(w-1)) taken from bits w i - 1 .. w i + w - 1. For every
// window i these scalars give it each digit: m 2^(w i) gives +m (m < h),
// (2^w - m) 2^(w i) gives -m (m <= h) and (2^w - 1) 2^(w i - 1) gives +h; n
// minus each of them mixes the digits of all the windows below.
TEST_P(EcCurveTest, PublicFromPrivateMatchesOpenSslForEveryDigitOfEveryWindow) {
    // Read from the implementation, so the digits under test follow a change of the window width.
    constexpr int w = ec::Curve<ec::P256>::kWindowBits;
    // One w serves both curves below, so differing widths have to stop the build.
    static_assert(w == ec::Curve<ec::P192>::kWindowBits);
    constexpr unsigned h = 1u << (w - 1);
    // The extra window takes the bits left above the last full one and the carry that a negative
    // digit passes upwards.
    const int windows = c.order_bits / w + 1;
    int checked = 0;
    for (int i = 0; i < windows; ++i) {
        std::vector<std::pair<unsigned, int>> forms;  // (multiplier, shift)
        for (unsigned m = 1; m < h; ++m) forms.push_back({m, w * i});
        // With a width of 4, for example, h is 8 and m = 3 gives 13 = 16 - 3: digit -3 in this
        // window and a carry of 1 into the next.
        for (unsigned m = 1; m <= h; ++m) forms.push_back({2 * h - m, w * i});
        // Digit +h needs the bit just below the window to be set, and window 0 has none. With a
        // width of 4 and i = 1 this is 15 * 8 = 120 = 8 * 16 - 8, so window 1 reads +8 and window
        // 0 reads -8.
        if (i > 0) forms.push_back({2 * h - 1, w * i - 1});
        for (auto [mult, shift] : forms) {
            oracle::Bn k = oracle::bn();
            BN_set_word(k.get(), mult);
            BN_lshift(k.get(), k.get(), shift);
            // In the highest windows some forms reach n or more. Those are not valid scalars and
            // would be refused, so they are left out.
            if (BN_cmp(k.get(), os.n.get()) >= 0) continue;
            oracle::Bn rest = oracle::bn();
            // k lies in 1 .. n-1 here, so n - k does too and needs no check of its own.
            BN_sub(rest.get(), os.n.get(), k.get());
            for (const BIGNUM* v : {static_cast<const BIGNUM*>(k.get()), static_cast<const BIGNUM*>(rest.get())}) {
                Bytes kb = oracle::bn_bytes(v, fb);
                ASSERT_EQ(ours_mul_g(kb), os.mul_g(kb)) << testing::to_hex(kb);
                ++checked;
            }
        }
    }
    // Guards against the skip above emptying the test. A window offers about 2h forms with two
    // scalars each, roughly 4h checks, so the bound of 3h per window leaves room for what the top
    // windows lose.
    EXPECT_GT(checked, static_cast<int>(3 * h) * windows);
}

TEST_P(EcCurveTest, LadderMultiplyMatchesOpenSslOnOtherPoints) {
    std::vector<Bytes> scalars = edge_scalars();
    for (int i = 0; i < 10; ++i) scalars.push_back(os.random_scalar());
    for (int round = 0; round < 3; ++round) {
        Bytes p = os.mul_g(os.random_scalar());
        for (const Bytes& k : scalars) {
            Bytes out(ecc_point_bytes(c));
            ASSERT_TRUE(ecc_ladder_multiply(p, k, out, c));
            ASSERT_EQ(out, os.mul(p, k)) << testing::to_hex(k);
        }
    }
}

// The starting Z only picks one of many projective representations of the same point, so it must
// cancel out of the affine result. The values tried are 1, the two largest field elements and
// random ones.
TEST_P(EcCurveTest, BlindedLadderGivesTheSameProductWhateverItsStartingZ) {
    std::vector<Bytes> zs = {oracle::small_scalar(fb, 1), os.prime_plus(-1), os.prime_plus(-2)};
    for (int i = 0; i < 4; ++i) zs.push_back(os.random_scalar());
    std::vector<Bytes> scalars = edge_scalars();
    scalars.push_back(os.random_scalar());
    const Bytes p = os.mul_g(os.random_scalar());
    for (const Bytes& z : zs) {
        for (const Bytes& k : scalars) {
            Bytes out(ecc_point_bytes(c));
            ASSERT_TRUE(ecc_ladder_multiply_blinded(p, k, z, out, c));
            ASSERT_EQ(out, os.mul(p, k)) << testing::to_hex(k) << " from z " << testing::to_hex(z);
        }
    }
    // A starting Z must be a field element other than 0.
    Bytes out(ecc_point_bytes(c));
    EXPECT_FALSE(ecc_ladder_multiply_blinded(p, scalars.back(), Bytes(fb, 0), out, c));
    // p is 0 modulo p, so a check for zero bytes alone would miss it.
    EXPECT_FALSE(ecc_ladder_multiply_blinded(p, scalars.back(), os.prime_plus(0), out, c));
    Bytes off = p;
    off.back() ^= 1;
    // Scalar and Z are both acceptable here, which leaves the altered Y as the reason for refusal.
    EXPECT_FALSE(ecc_ladder_multiply_blinded(off, scalars.back(), zs.back(), out, c));
}

TEST_P(EcCurveTest, SignatureWithKIsTheStandardOneWhateverTheBlindingFactor) {
    for (int i = 0; i < 6; ++i) {
        // The first round uses k = 1, where r is simply the x of G.
        const Bytes d = os.random_scalar(), k = i == 0 ? oracle::small_scalar(fb, 1) : os.random_scalar();
        const Bytes digest = oracle::sha256(Bytes{static_cast<std::uint8_t>(i), 0x5A});
        const Bytes q = os.mul_g(d);
        Bytes first(2 * fb), second(2 * fb);
        // Same key, digest and k in both calls, with a fresh blinding factor each time. Equal
        // signatures show that the factor cancels out.
        ASSERT_TRUE(ecc_sign_digest_with_k(d, digest, k, os.random_scalar(), first, c));
        ASSERT_TRUE(ecc_sign_digest_with_k(d, digest, k, os.random_scalar(), second, c));
        EXPECT_EQ(first, second);
        EXPECT_TRUE(ecc_verify_digest(q, digest, first, c));
        // r is the x of k G (below n on these curves for these k).
        const Bytes r(first.begin(), first.begin() + static_cast<long>(fb));
        const Bytes kg = os.mul_g(k);
        EXPECT_EQ(r, Bytes(kg.begin(), kg.begin() + static_cast<long>(fb)));
    }
    const Bytes d = os.random_scalar(), digest = oracle::sha256(Bytes{1});
    Bytes sig(2 * fb);
    // Puts 0 and then n in the place of the key, of k and of the blinding factor in turn. The
    // other two arguments are d, a valid scalar, so each refusal belongs to one argument.
    for (const Bytes& bad : {Bytes(fb, 0), os.order_plus(0)}) {
        EXPECT_FALSE(ecc_sign_digest_with_k(bad, digest, d, d, sig, c));
        EXPECT_FALSE(ecc_sign_digest_with_k(d, digest, bad, d, sig, c));
        EXPECT_FALSE(ecc_sign_digest_with_k(d, digest, d, bad, sig, c));
    }
}

TEST_P(EcCurveTest, LadderMultiplyMatchesOpenSslOnPointsWithXZero) {
    Bytes enc(1 + fb, 0);
    enc[0] = 0x02;
    Bytes p(ecc_point_bytes(c));
    // At x = 0 the curve equation reduces to y^2 = b, so a point exists only if b is a square
    // modulo p. Decompression answers that, and a curve without such a point skips the test.
    if (!ecc_decompress_point(enc, p, c)) GTEST_SKIP() << "no point with x = 0 on " << c.name;
    std::vector<Bytes> scalars = edge_scalars();
    for (int i = 0; i < 10; ++i) scalars.push_back(os.random_scalar());
    // Both square roots of b are tried, since the encoding above selects just the one with even y.
    for (const Bytes& base : {p, negate(p)}) {
        for (const Bytes& k : scalars) {
            Bytes out(ecc_point_bytes(c));
            ASSERT_TRUE(ecc_ladder_multiply(base, k, out, c));
            ASSERT_EQ(out, os.mul(base, k)) << testing::to_hex(k);
        }
    }
}

TEST_P(EcCurveTest, RefusesScalarsOutsideOneToNMinusOne) {
    Bytes all_ff(fb, 0xFF);
    Bytes p = generator();
    for (const Bytes& k : {Bytes(fb, 0), os.order_plus(0), os.order_plus(1), all_ff}) {
        // The 0xAA fill shows whether a refused call wrote to its output.
        Bytes out(ecc_point_bytes(c), 0xAA);
        EXPECT_FALSE(ecc_public_from_private(k, out, c));
        EXPECT_FALSE(ecc_ladder_multiply(p, k, out, c));
        EXPECT_EQ(out, Bytes(ecc_point_bytes(c), 0xAA));
    }
    Bytes out(ecc_point_bytes(c));
    // As a number this scalar is in range, so the length is what has to be refused.
    EXPECT_FALSE(ecc_public_from_private(Bytes(fb - 1, 1), out, c));  // wrong length
    Bytes short_out(ecc_point_bytes(c) - 1);
    EXPECT_FALSE(ecc_public_from_private(oracle::small_scalar(fb, 1), short_out, c));
}

TEST_P(EcCurveTest, LadderRefusesPointsOffTheCurve) {
    Bytes p = generator();
    p.back() ^= 1;
    Bytes out(ecc_point_bytes(c));
    EXPECT_FALSE(ecc_ladder_multiply(p, oracle::small_scalar(fb, 5), out, c));
    EXPECT_FALSE(ecc_ladder_multiply(Bytes(ecc_point_bytes(c), 0), oracle::small_scalar(fb, 5), out, c));
}

TEST_P(EcCurveTest, KeyPairIsAScalarBelowNAndItsPublicPoint) {
    for (int i = 0; i < 8; ++i) {
        Bytes pub(ecc_point_bytes(c));
        // Starts out empty: key generation itself has to give the buffer its size, checked below.
        SecureBuffer priv;
        ASSERT_TRUE(ecc_make_key_pair(pub, priv, c, system_random_source()));
        ASSERT_EQ(priv.size(), ecc_order_bytes(c));
        Bytes d(priv.begin(), priv.end());
        oracle::Bn bd = oracle::bn_from(d);
        EXPECT_LT(BN_cmp(bd.get(), os.n.get()), 0);
        EXPECT_FALSE(BN_is_zero(bd.get()));
        EXPECT_EQ(pub, os.mul_g(d));
        EXPECT_TRUE(ecc_point_is_valid(pub, c));
    }
}

// Fixes how draws map to keys: unusable ones are discarded whole and replaced by a new draw, not
// reduced modulo n.
TEST_P(EcCurveTest, KeyPairScalarIsTheDrawReadLittleEndianAndDrawsAtOrAboveNAreSkipped) {
    ScriptedSource src;
    Bytes too_big(fb, 0xFF);  // above n
    Bytes zero(fb, 0);
    Bytes draw(fb);
    // Bytes 1, 2, ..., fb. Read little-endian, the last one is the most significant: 32 on P-256
    // and 24 on P-192, well below the 0xFF that n starts with, so this draw is accepted.
    for (std::size_t i = 0; i < fb; ++i) draw[i] = static_cast<std::uint8_t>(i + 1);
    src.draws = {too_big, zero, draw};
    Bytes pub(ecc_point_bytes(c));
    SecureBuffer priv;
    ASSERT_TRUE(ecc_make_key_pair(pub, priv, c, src));
    EXPECT_EQ(src.calls, 3);
    // The private key is stored big-endian, so the expected bytes are the draw reversed.
    Bytes want(draw.rbegin(), draw.rend());
    EXPECT_EQ(Bytes(priv.begin(), priv.end()), want);
    EXPECT_EQ(pub, os.mul_g(want));
}

// A source that reports failure ends the attempt at its first call, whereas one that keeps giving
// unusable values is asked 64 times before key generation gives up.
TEST_P(EcCurveTest, KeyPairFailsWithoutUsableRandomnessAndLeavesOutputsAlone) {
    struct Case {
        const char* name;
        std::function<std::uint32_t(std::uint8_t*, std::size_t)> fill;
        int calls;
    };
    const Case cases[] = {
        {"always failing", [](std::uint8_t*, std::size_t) { return 1u; }, 1},
        {"always zero", [](std::uint8_t* p, std::size_t n) { std::fill(p, p + n, 0); return 0u; }, 64},
        {"always 0xFF", [](std::uint8_t* p, std::size_t n) { std::fill(p, p + n, 0xFF); return 0u; }, 64},
    };
    for (const Case& cs : cases) {
        ScriptedSource src;
        src.fallback = cs.fill;
        Bytes pub(ecc_point_bytes(c), 0x5A);
        // The old content also differs in length from a key, so a mere resize would show up as
        // well.
        SecureBuffer priv(std::string_view("untouched"));
        EXPECT_FALSE(ecc_make_key_pair(pub, priv, c, src)) << cs.name;
        EXPECT_EQ(src.calls, cs.calls) << cs.name;
        EXPECT_EQ(pub, Bytes(ecc_point_bytes(c), 0x5A)) << cs.name;
        EXPECT_EQ(std::string(priv.begin(), priv.end()), "untouched") << cs.name;
    }
}

TEST_P(EcCurveTest, DecompressionGivesThePointForEitherParity) {
    for (int i = 0; i < 20; ++i) {
        Bytes xy = os.mul_g(os.random_scalar());
        // Y is big-endian, so its parity is in the last byte.
        bool odd = xy.back() & 1;
        for (std::uint8_t prefix : {std::uint8_t{0x02}, std::uint8_t{0x03}}) {
            Bytes enc = prefixed(prefix, Bytes(xy.begin(), xy.begin() + static_cast<long>(fb)));
            Bytes out(ecc_point_bytes(c));
            ASSERT_TRUE(ecc_decompress_point(enc, out, c));
            // Bit 0 of the prefix asks for an odd or even y. As p is odd, y and p - y have
            // opposite parity (with p = 23, 5 pairs with 18), so exactly one of the two points
            // fits.
            EXPECT_EQ(out, ((prefix & 1) == odd) ? xy : negate(xy));
            Bytes loaded(ecc_point_bytes(c));
            // The general loader must accept the compressed form and agree with direct
            // decompression.
            ASSERT_EQ(ecc_load_public_point(enc, loaded, c), 0u);
            EXPECT_EQ(loaded, out);
        }
    }
}

TEST_P(EcCurveTest, DecompressionRefusesXWithoutAPointOrAtLeastP) {
    int refused = 0;
    Bytes out(ecc_point_bytes(c));
    for (unsigned x = 0; x < 40; ++x) {
        Bytes enc = prefixed(0x02, oracle::small_scalar(fb, x));
        oracle::Point pt(EC_POINT_new(os.group.get()));
        // OpenSSL decides whether this x has a point, so the test needs no list of its own.
        bool exists = EC_POINT_oct2point(os.group.get(), pt.get(), enc.data(), enc.size(), os.ctx.get()) == 1;
        // A rejected x leaves an entry in OpenSSL's error queue, which would otherwise linger into
        // later calls.
        ERR_clear_error();
        ASSERT_EQ(ecc_decompress_point(enc, out, c), exists) << x;
        if (!exists) ++refused;
        else ASSERT_EQ(out, os.point_bytes(pt.get()));
    }
    // Shows that the refusal branch really ran and the loop did not see valid x values alone.
    EXPECT_GT(refused, 0);
    // p, p + 1 and p + 3 are 0, 1 and 3 modulo p. They must be refused for not being reduced,
    // whether or not the reduced x has a point.
    for (long d : {0L, 1L, 3L}) {
        Bytes enc = prefixed(0x03, os.prime_plus(d));
        EXPECT_FALSE(ecc_decompress_point(enc, out, c));
    }
}

TEST_P(EcCurveTest, LoadingRefusesBadPointEncodingsWith1008) {
    Bytes g = generator();
    auto with_prefix = [](std::uint8_t prefix, const Bytes& body) { return prefixed(prefix, body); };
    Bytes off = g;
    off.back() ^= 1;
    Bytes g_long = g;
    g_long.push_back(0);
    Bytes g_short(g.begin(), g.end() - 1);
    Bytes x_is_p = os.prime_plus(0);
    x_is_p.insert(x_is_p.end(), g.begin() + static_cast<long>(fb), g.end());
    Bytes y_plus_p = g;  // y replaced by y + p would not fit; p itself as y
    // The temporary from prime_plus lives until the end of the full expression, so its iterator
    // stays valid throughout the copy.
    std::copy_n(os.prime_plus(0).begin(), fb, y_plus_p.begin() + static_cast<long>(fb));
    struct Case {
        const char* name;
        Bytes enc;
        const char* reason;
    };
    const Case cases[] = {
        {"empty", {}, "unsupported point encoding"},
        {"infinity", {0x00}, "unsupported point encoding"},
        {"hybrid", with_prefix(0x06, g), "unsupported point encoding"},
        {"uncompressed one byte short", with_prefix(0x04, g_short), "wrong uncompressed length"},
        {"uncompressed one byte long", with_prefix(0x04, g_long), "wrong uncompressed length"},
        {"compressed with Y", with_prefix(0x02, g), "wrong compressed length"},
        {"off the curve", with_prefix(0x04, off), "point not on curve"},
        {"all zero", with_prefix(0x04, Bytes(2 * fb, 0)), "point not on curve"},
        {"x equal to p", with_prefix(0x04, x_is_p), "point not on curve"},
        {"y equal to p", with_prefix(0x04, y_plus_p), "point not on curve"},
    };
    // Each refusal has to give the shared error code, its specific reason and an output still
    // holding the 0x77 fill.
    for (const Case& cs : cases) {
        Bytes out(ecc_point_bytes(c), 0x77);
        const char* reason = nullptr;
        EXPECT_EQ(ecc_load_public_point(cs.enc, out, c, &reason), kEccBadPublicKey) << cs.name;
        // Stops here if no reason was set, before the text is compared.
        ASSERT_NE(reason, nullptr) << cs.name;
        EXPECT_STREQ(reason, cs.reason) << cs.name;
        EXPECT_EQ(out, Bytes(ecc_point_bytes(c), 0x77)) << cs.name;
    }
    Bytes out(ecc_point_bytes(c));
    // The unaltered generator with the same prefix loads, so the refusals above come from the
    // alterations. The reason argument may be omitted.
    EXPECT_EQ(ecc_load_public_point(with_prefix(0x04, g), out, c), 0u);
    EXPECT_EQ(out, g);
}

// GoogleTest expands parameterised tests when it starts, so this also covers the EcCurveTest case
// defined below it. The curve name becomes the test suffix and must therefore be letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Curves, EcCurveTest, ::testing::Values(&ecc_curve_p192(), &ecc_curve_p256()),
                         [](const auto& info) { return std::string(info.param->name); });

// The table of multiples of G is built on first use; threads that all start
// at once must each get correct points (one table, built once). Each test
// runs in a process of its own, so this one meets the first use.
TEST_P(EcCurveTest, PublicPointsAreRightWhenManyThreadsMeetTheTableFirst) {
    constexpr int kThreads = 8, kEach = 4;
    std::vector<Bytes> scalars, want;
    for (int i = 0; i < kThreads * kEach; ++i) {
        scalars.push_back(os.random_scalar());
        // Expected points are computed before any thread starts, because the oracle's OpenSSL
        // context must not be shared between threads.
        want.push_back(os.mul_g(scalars.back()));
    }
    // Sized in full up front: the threads write to elements in place, and growth would move them.
    std::vector<Bytes> got(scalars.size(), Bytes(2 * fb));
    // Elements are int because vector<bool> packs several flags into one word, and threads setting
    // neighbouring flags would race.
    std::vector<int> ok(scalars.size(), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, since the loop changes it while earlier threads run. The vectors
        // are shared by reference.
        threads.emplace_back([&, t] {
            for (int j = 0; j < kEach; ++j) {
                // Each thread has its own four slots, thread 7 for example 28 to 31, so the writes
                // need no lock.
                std::size_t i = static_cast<std::size_t>(t * kEach + j);
                ok[i] = ecc_public_from_private(scalars[i], got[i], c);
            }
        });
    }
    // The results may be read only after every join, which also makes the threads' writes visible
    // here.
    for (auto& th : threads) th.join();
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        ASSERT_TRUE(ok[i]);
        EXPECT_EQ(got[i], want[i]) << testing::to_hex(scalars[i]);
    }
}

// P-256 runs on the MULX/ADX product where the processor has it and on the
// portable one otherwise (or under VESK_NO_CPU_EXT=1); both must give the same
// points, secrets and verdicts.
TEST(EcP256PathsTest, PortableAndHardwareProductsAgree) {
    const EccCurveParams& c = ecc_curve_p256();
    oracle::Curve os{c};
    for (int i = 0; i < 12; ++i) {
        // The first two rounds use the ends of the key range, 1 and n - 1, the rest random keys.
        Bytes d = i == 0 ? oracle::small_scalar(32, 1) : i == 1 ? os.order_plus(-1) : os.random_scalar();
        Bytes k = os.random_scalar();
        Bytes digest = oracle::sha256(Bytes{static_cast<std::uint8_t>(i)});
        Bytes rs = oracle::sign(os, d, digest);
        Bytes q(64), q_portable(64), m(64), m_portable(64), y(64), y_portable(64);
        Bytes enc(33);
        ASSERT_TRUE(ecc_public_from_private(d, q, c));
        ASSERT_TRUE(ecc_ladder_multiply(q, k, m, c));
        // Builds the compressed form of q by hand: prefix 0x02 for an even y, 0x03 for an odd one.
        // Decompression must then return q itself.
        enc[0] = static_cast<std::uint8_t>(0x02 | (q.back() & 1));
        std::copy(q.begin(), q.begin() + 32, enc.begin() + 1);
        ASSERT_TRUE(ecc_decompress_point(enc, y, c));
        bool ok = ecc_verify_digest(q, digest, rs, c);
        // Drawn once and used in both runs, so the two paths work on identical input.
        const Bytes z = os.random_scalar(), t = os.random_scalar();
        Bytes blinded(64), blinded_portable(64), sig(64), sig_portable(64);
        ASSERT_TRUE(ecc_ladder_multiply_blinded(q, k, z, blinded, c));
        ASSERT_TRUE(ecc_sign_digest_with_k(d, digest, k, t, sig, c));
        {
            // The portable path applies within this block. The values computed before it come from
            // whichever path the processor selects, and on a machine without the extensions both
            // runs take the same one.
            ScopedPortableCpu portable;
            ASSERT_TRUE(ecc_ladder_multiply_blinded(q, k, z, blinded_portable, c));
            ASSERT_TRUE(ecc_sign_digest_with_k(d, digest, k, t, sig_portable, c));
            ASSERT_TRUE(ecc_public_from_private(d, q_portable, c));
            ASSERT_TRUE(ecc_ladder_multiply(q, k, m_portable, c));
            ASSERT_TRUE(ecc_decompress_point(enc, y_portable, c));
            EXPECT_EQ(ecc_verify_digest(q, digest, rs, c), ok);
        }
        EXPECT_TRUE(ok);
        EXPECT_EQ(q, q_portable);
        // Agreement between the two paths would not reveal an error they share, so the point is
        // also held against OpenSSL.
        EXPECT_EQ(q, os.mul_g(d));
        EXPECT_EQ(m, m_portable);
        EXPECT_EQ(blinded, m);
        EXPECT_EQ(blinded_portable, m);
        EXPECT_EQ(sig, sig_portable);
        EXPECT_TRUE(ecc_verify_digest(q, digest, sig, c));
        EXPECT_EQ(y, q);
        EXPECT_EQ(y_portable, q);
    }
}

TEST(EcRandomSourceTest, ProcessWideSourceIsUsedAndNoneMeansFailure) {
    const EccCurveParams& c = ecc_curve_p256();
    // The rest relies on the system source being installed at the start, and the last line puts it
    // back.
    ASSERT_EQ(ecc_random_source(), &system_random_source());
    Bytes pub(ecc_point_bytes(c));
    SecureBuffer priv;
    EXPECT_TRUE(ecc_make_key_pair(pub, priv, c));

    ScriptedSource src;
    Bytes draw(32, 0);
    draw[0] = 7;  // little-endian: the scalar 7
    src.draws = {draw};
    // From here until the pointer is replaced, key generation reads from a local object. The
    // checks in between are EXPECT, not ASSERT, because an early return would leave the
    // process-wide pointer dangling.
    ecc_set_random_source(&src);
    EXPECT_TRUE(ecc_make_key_pair(pub, priv, c));
    // The first byte of the draw lands in the last byte of the big-endian key.
    EXPECT_EQ(priv[31], 7);
    // With no source set, key generation has to fail rather than fall back to the system one.
    ecc_set_random_source(nullptr);
    EXPECT_FALSE(ecc_make_key_pair(pub, priv, c));
    // Restores the shared state for later tests in the same process.
    ecc_set_random_source(&system_random_source());
}

}  // namespace
}  // namespace vesk::crypto
