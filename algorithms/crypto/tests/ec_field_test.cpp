// The field arithmetic of both curves (P-192's fast reduction, P-256's
// Montgomery form) and the arithmetic modulo the group order, against
// OpenSSL's BIGNUM over random and edge operands. Field results are compared
// as integers (after to_int), so the tests hold for either form.
#include <gtest/gtest.h>

#include <random>
#include <type_traits>
#include <vector>

#include "algorithms/crypto/cpu.h"
#include "algorithms/crypto/ec_impl.h"
#include "algorithms/crypto/p192.h"
#include "algorithms/crypto/p256.h"
#include "algorithms/crypto/tests/ec_oracle.h"
#include "testing/json.h"

namespace vesk::crypto {
namespace {

using oracle::Bn;
using oracle::bn;
using oracle::bn_bytes;
using oracle::bn_from;
using oracle::Bytes;

// Ties each curve type to the parameters from which the OpenSSL side is built. P256Adx is given
// the same parameters as P256, since it is the same curve with other arithmetic.
template <class C> struct Traits;
template <> struct Traits<ec::P192> {
    static const EccCurveParams& params() { return ecc_curve_p192(); }
};
template <> struct Traits<ec::P256> {
    static const EccCurveParams& params() { return ecc_curve_p256(); }
};
#if defined(__x86_64__)
template <> struct Traits<ec::P256Adx> {
    static const EccCurveParams& params() { return ecc_curve_p256(); }
};
#endif

template <class C> class EcFieldTest : public ::testing::Test {
protected:
    static constexpr int N = C::N;
    using F = ec::Field<C>;
    using E = ec::Limbs<N>;
    using Cv = ec::Curve<C>;

    oracle::Curve os{Traits<C>::params()};
    // The fixed seed repeats the limbs drawn from rng, but not the values from BN_rand_range,
    // which uses OpenSSL's own generator. A failure on a random element may therefore need its
    // operands printed to be reproduced.
    std::mt19937_64 rng{0xEC0F1E1D};

    void SetUp() override {
#if defined(__x86_64__)
        if constexpr (std::is_same_v<C, ec::P256Adx>) {
            // The hardware query is used because the test names the ADX type directly: what counts
            // is whether the processor can run those instructions, not which code would be picked.
            // Skipping in SetUp keeps the test body from running at all.
            if (!cpu_features_hardware().adx || !cpu_features_hardware().bmi2)
                GTEST_SKIP() << "no BMI2 and ADX on this processor";
        }
#endif
    }

    // Takes the limbs as a plain integer and does not undo the field's form. An element must pass
    // through to_int first, as bn_of_element does; in Montgomery form the two readings give
    // different integers.
    static Bytes bytes_of(const E& a) {
        Bytes b(8 * N);
        ec::to_be<N>(b.data(), b.size(), a);
        return b;
    }
    static E limbs_of(const Bytes& b) { return ec::from_be<N>(b.data(), b.size()); }
    Bn bn_of(const E& a) { return bn_from(bytes_of(a)); }
    // An element in the field's form as a BIGNUM integer.
    Bn bn_of_element(const E& a) {
        E v;
        F::to_int(v, a);
        return bn_of(v);
    }
    static E element(const E& a) {
        E v;
        F::from_int(v, a);
        return v;
    }
    E limbs_of(const BIGNUM* v) { return limbs_of(bn_bytes(v, 8 * N)); }

    E random_element() {
        Bn v = bn();
        BN_rand_range(v.get(), os.p.get());
        return limbs_of(v.get());
    }
    // 0, 1, 2, p-1, p-2, (p-1)/2, powers of two, words of all ones, random.
    std::vector<E> operands() {
        std::vector<E> v;
        for (long d : {-1L, -2L, -3L}) v.push_back(limbs_of(os.prime_plus(d)));
        for (unsigned s : {0u, 1u, 2u, 3u}) v.push_back(limbs_of(oracle::small_scalar(8 * N, s)));
        Bn half(BN_dup(os.p.get()));
        // p is odd, so the shift drops a one bit and gives (p-1)/2, the largest value whose double
        // stays below p.
        BN_rshift1(half.get(), half.get());
        v.push_back(limbs_of(half.get()));
        for (int bit : {31, 32, 63, 64, 95, 96, 127, 128, 191}) {
            Bn t = bn();
            BN_set_bit(t.get(), bit);
            v.push_back(limbs_of(t.get()));
        }
        E ones{};
        // The top limb stays zero, which makes the value 2^(64(N-1)) - 1 and keeps it below p. The
        // operands must be reduced, since to_int(from_int(a)) is later expected to return them
        // unchanged.
        for (int i = 0; i < N - 1; ++i) ones[i] = ~0ull;
        v.push_back(ones);
        // In Montgomery form also the integers whose stored form is an edge
        // value, so that the products meet the edges of the representation.
        if constexpr (C::kMontgomery) {
            // The count is taken before the loop because push_back grows v. There are 3 + 4 + 1 +
            // 9 + 1 = 18 edge values, so a Montgomery curve has 36 and, with the random ones, 76
            // operands, against 58 otherwise.
            const std::size_t edges = v.size();
            for (std::size_t i = 0; i < edges; ++i) {
                E back;
                // Reads the edge value as if it were already a stored form. When a test later
                // applies from_int to the result, the stored limbs are that edge value again.
                F::to_int(back, v[i]);
                v.push_back(back);
            }
        }
        for (int i = 0; i < 40; ++i) v.push_back(random_element());
        return v;
    }
};

#if defined(__x86_64__)
using Curves = ::testing::Types<ec::P192, ec::P256, ec::P256Adx>;
#else
using Curves = ::testing::Types<ec::P192, ec::P256>;
#endif
TYPED_TEST_SUITE(EcFieldTest, Curves);

TYPED_TEST(EcFieldTest, DomainParametersMatchTheNamedCurve) {
    using C = TypeParam;
    auto& os = this->os;
    // The curve constants are held as plain integers, so they are compared through bn_of without a
    // conversion from the field's form.
    EXPECT_EQ(BN_cmp(this->bn_of(C::P).get(), os.p.get()), 0);
    EXPECT_EQ(BN_cmp(this->bn_of(C::Order).get(), os.n.get()), 0);
    Bn b = bn();
    EC_GROUP_get_curve(os.group.get(), nullptr, nullptr, b.get(), os.ctx.get());
    EXPECT_EQ(BN_cmp(this->bn_of(C::B).get(), b.get()), 0);
    Bytes g = os.point_bytes(EC_GROUP_get0_generator(os.group.get()));
    Bytes ours = this->bytes_of(C::Gx);
    Bytes gy = this->bytes_of(C::Gy);
    // bytes_of gives whole limbs, while the oracle gives exactly the field's length; the leading
    // bytes beyond it are cut before X and Y are joined.
    ours = Bytes(ours.end() - C::kFieldBytes, ours.end());
    ours.insert(ours.end(), gy.end() - C::kFieldBytes, gy.end());
    EXPECT_EQ(ours, g);
}

TYPED_TEST(EcFieldTest, FieldOperationsMatchBignumModP) {
    using F = typename TestFixture::F;
    using E = typename TestFixture::E;
    auto& os = this->os;
    auto ops = this->operands();
    Bn want = bn();
    // Reads want by reference, so want must be set before each call. The range check demands a
    // fully reduced result, as a value that is merely congruent could still convert to the right
    // integer. A failed assertion leaves the lambda but not the test.
    auto check = [&](const E& r, const char* what) {
        ASSERT_TRUE(F::in_range(r)) << what;
        ASSERT_EQ(BN_cmp(this->bn_of_element(r).get(), want.get()), 0) << what;
    };
    std::size_t rot = 0;
    for (const E& ai : ops) {
        Bn ba = this->bn_of(ai);
        const E a = this->element(ai);
        for (const E& bi : ops) {
            Bn bb = this->bn_of(bi);
            const E b = this->element(bi);
            E r;
            F::mul(r, a, b);
            BN_mod_mul(want.get(), ba.get(), bb.get(), os.p.get(), os.ctx.get());
            check(r, "mul");
            // The fused forms, with c running through the operands too.
            const E& ci = ops[rot++ % ops.size()];
            Bn bc = this->bn_of(ci);
            const E c = this->element(ci);
            F::mul_sub(r, a, b, c);
            // want still holds a * b from the mul check, and this turns it into a * b - c. The two
            // steps must stay in this order with nothing else writing want between them.
            BN_mod_sub(want.get(), want.get(), bc.get(), os.p.get(), os.ctx.get());
            check(r, "mul_sub");
            F::sqr_sub(r, b, c);
            BN_mod_sqr(want.get(), bb.get(), os.p.get(), os.ctx.get());
            BN_mod_sub(want.get(), want.get(), bc.get(), os.p.get(), os.ctx.get());
            check(r, "sqr_sub");
            F::add(r, a, b);
            BN_mod_add(want.get(), ba.get(), bb.get(), os.p.get(), os.ctx.get());
            check(r, "add");
            F::sub(r, a, b);
            BN_mod_sub(want.get(), ba.get(), bb.get(), os.p.get(), os.ctx.get());
            check(r, "sub");
        }
        E r;
        F::sqr(r, a);
        BN_mod_sqr(want.get(), ba.get(), os.p.get(), os.ctx.get());
        check(r, "sqr");
        F::neg(r, a);
        // Computes -a as (1 - a) - 1 modulo p, which stays in range for zero too: a = 0 gives 1
        // and then 0, and a = 2 gives p-1 and then p-2.
        BN_mod_sub(want.get(), BN_value_one(), ba.get(), os.p.get(), os.ctx.get());
        BN_mod_sub(want.get(), want.get(), BN_value_one(), os.p.get(), os.ctx.get());
        check(r, "neg");
        // half: r + r == a
        E h, back;
        F::half(h, a);
        F::add(back, h, h);
        // Limbs can be compared directly because reduced elements have one stored form each.
        ASSERT_EQ(back, a) << "half";
        ASSERT_TRUE(F::in_range(h));
        F::inv(r, a);
        // Zero has no inverse and BN_mod_inverse would fail on it, so the field's own convention,
        // that inv(0) is 0, is checked apart.
        if (BN_is_zero(ba.get())) {
            ASSERT_TRUE(ec::is_zero<TestFixture::N>(r)) << "inverse of 0";
        } else {
            BN_mod_inverse(want.get(), ba.get(), os.p.get(), os.ctx.get());
            check(r, "inv");
        }
        // The conversions are inverse to each other.
        E back_int;
        F::to_int(back_int, a);
        ASSERT_EQ(back_int, ai) << "to_int(from_int(a))";
    }
}

// Products and squares whose stored limbs are each one of the values where
// carries start or stop (0, 1, 2^32 - 1, 2^32, 2^63, 2^64 - 1) or random,
// reduced below p: every carry of the product's rows and of the reduction
// rounds is taken and not taken many times over.
TYPED_TEST(EcFieldTest, ProductsAndSquaresOfCarryHeavyLimbsMatchBignumModP) {
    using F = typename TestFixture::F;
    using E = typename TestFixture::E;
    constexpr int N = TestFixture::N;
    auto& os = this->os;
    const ec::u64 patterns[] = {0, 1, 0xFFFFFFFFull, 0x100000000ull, 0x8000000000000000ull, ~0ull};
    std::vector<E> stored;
    for (int i = 0; i < 600; ++i) {
        E a{};
        for (int l = 0; l < N; ++l) {
            // Of the eight picks, 0 to 5 choose a pattern and 6 or 7 a fresh random limb, so about
            // a quarter of the limbs are random.
            const auto pick = this->rng() % 8;
            a[l] = pick < 6 ? patterns[pick] : this->rng();
        }
        Bn v = this->bn_of(a);
        // All-ones limbs can exceed p, and mul and sqr are to be given reduced input, so the value
        // is brought below p first. This may change the limbs of the few values that were too
        // large.
        BN_nnmod(v.get(), v.get(), os.p.get(), os.ctx.get());
        stored.push_back(this->limbs_of(v.get()));  // a value below p, as stored
    }
    Bn want = bn();
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const E& a = stored[i];
        // 7 has no common factor with 600, so each value serves once as b. i = 100 meets 703 % 600
        // = 103, and no index meets itself, since 6i + 3 is odd and never a multiple of 600.
        const E& b = stored[(i * 7 + 3) % stored.size()];
        // The stored forms are the operands: compare through to_int.
        Bn ba = this->bn_of_element(a), bb = this->bn_of_element(b);
        E r;
        F::mul(r, a, b);
        BN_mod_mul(want.get(), ba.get(), bb.get(), os.p.get(), os.ctx.get());
        ASSERT_TRUE(F::in_range(r));
        ASSERT_EQ(BN_cmp(this->bn_of_element(r).get(), want.get()), 0) << "mul " << i;
        F::sqr(r, a);
        BN_mod_sqr(want.get(), ba.get(), os.p.get(), os.ctx.get());
        ASSERT_TRUE(F::in_range(r));
        ASSERT_EQ(BN_cmp(this->bn_of_element(r).get(), want.get()), 0) << "sqr " << i;
    }
}

TYPED_TEST(EcFieldTest, ConstantsInTheFieldsFormAreTheIntegersOneThreeAndB) {
    using C = TypeParam;
    using F = typename TestFixture::F;
    using E = typename TestFixture::E;
    constexpr int N = TestFixture::N;
    E v;
    F::to_int(v, F::one());
    EXPECT_EQ(v, F::unit());
    F::to_int(v, F::kThree);
    // Limb 0 is the least significant, so E{3} is the integer 3 with the other limbs zero.
    EXPECT_EQ(v, (E{3}));
    F::to_int(v, F::kB);
    EXPECT_EQ(v, C::B);
    // Compile-time conversion agrees with the run-time one.
    E gx;
    F::from_int(gx, C::Gx);
    EXPECT_EQ(gx, F::constant(C::Gx));
    EXPECT_TRUE(ec::is_zero<N>(F::constant(E{})));
}

// P-192's reduction on its own (P-256 has none apart from its product).
using EcP192FieldTest = EcFieldTest<ec::P192>;
TEST_F(EcP192FieldTest, ReductionHandlesEveryDoubleWidthValue) {
    using C = ec::P192;
    constexpr int N = C::N;
    auto& os = this->os;
    std::vector<std::vector<std::uint64_t>> inputs;
    inputs.push_back(std::vector<std::uint64_t>(2 * N, ~0ull));  // 2^(128N) - 1, above p^2
    inputs.push_back(std::vector<std::uint64_t>(2 * N, 0));
    // k p + small for k in {1, 2, p-1}: values just above multiples of p.
    for (long k : {1L, 2L, 3L}) {
        // Nine inputs from p to 3p + 2. The expected remainder is add itself, so a reduction that
        // stops one subtraction early or goes one too far shows at once.
        for (unsigned add : {0u, 1u, 2u}) {
            Bn v = bn(), kk = bn();
            BN_set_word(kk.get(), static_cast<BN_ULONG>(k));
            BN_mul(v.get(), os.p.get(), kk.get(), os.ctx.get());
            BN_add_word(v.get(), add);
            Bytes b = bn_bytes(v.get(), 16 * N);
            std::vector<std::uint64_t> t(2 * N);
            auto l = ec::from_be<2 * N>(b.data(), b.size());
            std::copy(l.begin(), l.end(), t.begin());
            inputs.push_back(t);
        }
    }
    for (int i = 0; i < 500; ++i) {
        std::vector<std::uint64_t> t(2 * N);
        for (auto& w : t) w = this->rng();
        // Every fifth input has its top word all ones, for the largest folds, and every seventh
        // has one word cleared, at a position that moves with i.
        if (i % 5 == 0) t[2 * N - 1] = ~0ull;
        if (i % 7 == 0) t[i % (2 * N)] = 0;
        inputs.push_back(t);
    }
    Bn want = bn();
    for (const auto& t : inputs) {
        std::uint64_t raw[2 * N];
        std::copy(t.begin(), t.end(), raw);
        ec::Limbs<N> r;
        C::reduce(r, raw);
        ec::Limbs<2 * N> wide;
        std::copy(t.begin(), t.end(), wide.begin());
        Bytes wb(16 * N);
        ec::to_be<2 * N>(wb.data(), wb.size(), wide);
        Bn v = bn_from(wb);
        BN_nnmod(want.get(), v.get(), os.p.get(), os.ctx.get());
        // The result is read as a plain integer, with no to_int, and must equal the remainder
        // itself, so an unreduced r fails.
        ASSERT_EQ(BN_cmp(this->bn_of(r).get(), want.get()), 0);
    }
}

TYPED_TEST(EcFieldTest, SquareRootsOfResiduesAndRefusalOfNonResidues) {
    using F = typename TestFixture::F;
    using E = typename TestFixture::E;
    auto& os = this->os;
    int refused = 0;
    for (const E& ai : this->operands()) {
        const E a = this->element(ai);
        E r;
        bool ok = F::sqrt(r, a) == 1;
        Bn ba = this->bn_of(ai), want = bn();
        bool residue = BN_mod_sqrt(want.get(), ba.get(), os.p.get(), os.ctx.get()) != nullptr;
        // For a non-residue BN_mod_sqrt returns null and queues an error; clearing it keeps stale
        // entries away from later OpenSSL calls.
        ERR_clear_error();
        ASSERT_EQ(ok, residue);
        if (ok) {
            E sq;
            // Both r and p - r are valid roots and the two libraries may choose differently, so r
            // is squared instead of being compared with want.
            F::sqr(sq, r);
            ASSERT_EQ(sq, a);
        } else {
            ++refused;
        }
    }
    // Shows that the refusal branch really ran. It is certain to, as both primes are 3 modulo 4,
    // which makes the operand p-1 a non-residue.
    EXPECT_GT(refused, 0);
}

TYPED_TEST(EcFieldTest, ArithmeticModuloTheOrderMatchesBignum) {
    using E = typename TestFixture::E;
    using Cv = typename TestFixture::Cv;
    constexpr int N = TestFixture::N;
    auto& os = this->os;
    auto& mm = Cv::kMontN;
    std::vector<E> vals;
    for (long d : {-1L, -2L}) vals.push_back(this->limbs_of(os.order_plus(d)));
    vals.push_back(this->limbs_of(oracle::small_scalar(8 * N, 1)));
    vals.push_back(this->limbs_of(oracle::small_scalar(8 * N, 2)));
    for (int bit : {1, 64, 127, 64 * N - 1}) {  // long runs of halving in the inversion
        E v{};
        // Sets a single bit, for example 127 as bit 63 of limb 1. Even the highest, 64N - 1, stays
        // below the group order.
        v[bit / 64] = 1ull << (bit % 64);
        vals.push_back(v);
    }
    for (int i = 0; i < 30; ++i) vals.push_back(this->limbs_of(os.random_scalar()));
    Bn want = bn();
    for (const E& a : vals) {
        Bn ba = this->bn_of(a);
        // a * b mod n through the Montgomery form.
        for (const E& b : vals) {
            E am, r;
            // mont_mul gives x * y / R. Multiplying a by r2, which is R^2, gives a * R, and the
            // second product with the plain b then gives a * b, so no conversion back is needed.
            ec::mont_mul<N>(am, a, mm.r2, mm);
            ec::mont_mul<N>(r, am, b, mm);
            BN_mod_mul(want.get(), ba.get(), this->bn_of(b).get(), os.n.get(), os.ctx.get());
            ASSERT_EQ(BN_cmp(this->bn_of(r).get(), want.get()), 0);
        }
        E r;
        // All of vals lie between 1 and n-1 and n is prime, so each has an inverse and zero needs
        // no special case here.
        Cv::inverse_mod_order(r, a);
        BN_mod_inverse(want.get(), ba.get(), os.n.get(), os.ctx.get());
        ASSERT_EQ(BN_cmp(this->bn_of(r).get(), want.get()), 0);
    }
}

}  // namespace
}  // namespace vesk::crypto
