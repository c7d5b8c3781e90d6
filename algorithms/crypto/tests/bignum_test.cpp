// Big-number arithmetic against OpenSSL's BIGNUM over operands of many sizes
// and shapes.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "algorithms/crypto/bignum.h"
#include "algorithms/crypto/cpu.h"
#include "algorithms/crypto/tests/bignum_test_util.h"

namespace vesk::crypto {
namespace {

using testutil::OsslBn;
using testutil::same;
using testutil::to_ossl;

// Checks big-number arithmetic by running one operation twice, here and in OpenSSL, and comparing
// the results. Operands come from ops, to_ossl copies them into BIGNUMs, and same compares the two
// answers; edge cases with known answers are asserted directly. GoogleTest builds a new fixture
// for each test, so contexts and the operand generator start afresh and no test depends on the
// order of the others. Within a test, ctx is shared by many calls, and several tests end by
// checking that its depth is back at 0.
struct Fixture : ::testing::Test {
    std::unique_ptr<BigNumContext> ctx = bn_context_new();
    testutil::OsslCtx octx{BN_CTX_new()};
    testutil::Operands ops{0x5eed};
};

using BigNumTest = Fixture;

TEST_F(BigNumTest, OctetConversionDropsLeadingZerosAndGivesMinimalForm) {
    const std::uint8_t in[] = {0, 0, 1};
    BnPtr a(bn_from_bytes(in, sizeof in, nullptr));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->top, 1);
    EXPECT_EQ(bn_to_vector(a.get()), std::vector<std::uint8_t>{1});
    // A length of 0 gives the number zero, which has no words in use and converts back to an empty
    // vector rather than to a single zero byte.
    BnPtr z(bn_from_bytes(in, 0, nullptr));
    EXPECT_EQ(z->top, 0);
    EXPECT_TRUE(bn_to_vector(z.get()).empty());
    // Two zero bytes must also end with top 0, or the same value would have two forms and
    // comparing by length would go wrong.
    BnPtr zz(bn_from_bytes(in, 2, nullptr));
    EXPECT_EQ(zz->top, 0);

    std::uint8_t padded[5];
    // Padding goes on the left because the octets are big-endian: the value 1 in five bytes is 0,
    // 0, 0, 0, 1.
    EXPECT_TRUE(bn_to_bytes_padded(a.get(), padded, 5));
    EXPECT_EQ(std::vector<std::uint8_t>(padded, padded + 5), (std::vector<std::uint8_t>{0, 0, 0, 0, 1}));
    const std::uint8_t big[] = {1, 2, 3};
    BnPtr b(bn_from_bytes(big, 3, nullptr));
    // Three significant bytes cannot fit in two, so the call must report failure instead of
    // cutting the number short.
    EXPECT_FALSE(bn_to_bytes_padded(b.get(), padded, 2));
}

TEST_F(BigNumTest, OctetConversionMatchesOpenSslForEverySize) {
    // Going up one bit at a time crosses the byte and word boundaries up to 600 bits, where a
    // length is easily off by one: 64 bits take 8 bytes and 65 take 9. Size 0 covers the empty
    // conversion.
    for (int bits = 0; bits <= 600; ++bits) {
        BnPtr a = ops.make(bits, bits);
        OsslBn o = to_ossl(a.get());
        EXPECT_EQ(bn_bit_length(a.get()), BN_num_bits(o.get())) << bits;
        EXPECT_EQ(int(bn_byte_length(a.get())), BN_num_bytes(o.get())) << bits;
        // BN_bn2bin writes BN_num_bytes octets without checking the room, so the buffer is sized
        // before the call.
        std::vector<std::uint8_t> theirs(std::size_t(BN_num_bytes(o.get())));
        BN_bn2bin(o.get(), theirs.data());
        EXPECT_EQ(bn_to_vector(a.get()), theirs) << bits;
    }
}

TEST_F(BigNumTest, AdditionAndSubtractionMatchOpenSslForSignedOperands) {
    for (int x : testutil::interesting_bits())
        for (int y : testutil::interesting_bits())
            for (int shape = 0; shape < 5; ++shape) {
                // Adding x & 3 varies how the two shapes are paired: for x = 64 b has the shape
                // after a's, for x = 65 the one after that.
                BnPtr a = ops.signed_make(x, shape), b = ops.signed_make(y, shape + 1 + (x & 3));
                OsslBn oa = to_ossl(a.get()), ob = to_ossl(b.get()), want(BN_new());
                BnPtr r = bn_make();
                ASSERT_TRUE(bn_add(r.get(), a.get(), b.get()));
                BN_add(want.get(), oa.get(), ob.get());
                ASSERT_TRUE(same(r.get(), want.get())) << x << "+" << y;
                ASSERT_TRUE(bn_sub(r.get(), a.get(), b.get()));
                BN_sub(want.get(), oa.get(), ob.get());
                ASSERT_TRUE(same(r.get(), want.get())) << x << "-" << y;
                // In place, with the result the same number as an operand.
                BnPtr c(bn_dup(a.get()));
                ASSERT_TRUE(bn_sub(c.get(), c.get(), b.get()));
                // want still holds a - b at this point, so the in-place difference has to be
                // checked before BN_add below replaces it with the sum.
                ASSERT_TRUE(same(c.get(), want.get()));
                BnPtr d(bn_dup(b.get()));
                // Here the result is the second operand, while the subtraction above wrote over
                // the first, so both ways of overlapping are covered.
                ASSERT_TRUE(bn_add(d.get(), a.get(), d.get()));
                BN_add(want.get(), oa.get(), ob.get());
                ASSERT_TRUE(same(d.get(), want.get()));
            }
    // a - a is +0.
    BnPtr a = ops.signed_make(300, 0), r = bn_make();
    // The operand is made negative so that a sign copied from it to the zero result would show in
    // r->negative.
    bn_set_negative(a.get(), true);
    ASSERT_TRUE(bn_sub(r.get(), a.get(), a.get()));
    EXPECT_EQ(r->top, 0);
    EXPECT_EQ(r->negative, 0);
}

TEST_F(BigNumTest, MultiplicationAndSquaringMatchOpenSsl) {
    for (int x : testutil::interesting_bits())
        for (int y : testutil::interesting_bits())
            for (int shape = 0; shape < 5; shape += 2) {
                BnPtr a = ops.signed_make(x, shape), b = ops.signed_make(y, shape + 1);
                OsslBn oa = to_ossl(a.get()), ob = to_ossl(b.get()), want(BN_new());
                BnPtr r = bn_make();
                ASSERT_TRUE(bn_mul(r.get(), a.get(), b.get()));
                BN_mul(want.get(), oa.get(), ob.get(), octx.get());
                ASSERT_TRUE(same(r.get(), want.get())) << x << "*" << y;
                // Squaring takes one operand, so it runs on the diagonal of the size table, once
                // for each size and shape. It writes into the r that still holds the product,
                // which must leave no trace in the square.
                if (y == x) {
                    ASSERT_TRUE(bn_sqr(r.get(), a.get(), ctx.get()));
                    BN_sqr(want.get(), oa.get(), octx.get());
                    ASSERT_TRUE(same(r.get(), want.get())) << x << "^2";
                }
            }
    BnPtr a = ops.make(100, 0);
    EXPECT_FALSE(bn_mul(a.get(), a.get(), a.get()));  // the result must be a number of its own
}

TEST_F(BigNumTest, ShiftsMatchOpenSsl) {
    // The amounts sit on and beside multiples of 32 and 64, where a shift moves whole words and
    // the bit part is 0. That case needs care, since shifting a 64-bit word by 64 - 0 is undefined
    // in C++.
    const int amounts[] = {0, 1, 7, 31, 32, 63, 64, 65, 127, 128, 129, 300, 1000, 5000};
    for (int x : testutil::interesting_bits())
        for (int n : amounts) {
            BnPtr a = ops.signed_make(x, n);
            OsslBn oa = to_ossl(a.get()), want(BN_new());
            BnPtr r = bn_make();
            ASSERT_TRUE(bn_shl(r.get(), a.get(), n));
            BN_lshift(want.get(), oa.get(), n);
            ASSERT_TRUE(same(r.get(), want.get())) << x << "<<" << n;
            // BN_rshift works on the magnitude and keeps the sign, so negative values round toward
            // zero: -5 >> 1 is -2, not the -3 of an arithmetic shift.
            ASSERT_TRUE(bn_shr(r.get(), a.get(), n));
            BN_rshift(want.get(), oa.get(), n);
            ASSERT_TRUE(same(r.get(), want.get())) << x << ">>" << n;
            BnPtr c(bn_dup(a.get()));
            ASSERT_TRUE(bn_shl(c.get(), c.get(), n));
            BN_lshift(want.get(), oa.get(), n);
            ASSERT_TRUE(same(c.get(), want.get()));
            ASSERT_TRUE(bn_shr(c.get(), c.get(), n));
            // A left shift loses no bits, so shifting back by the same amount must restore the
            // operand exactly, sign included.
            ASSERT_TRUE(same(c.get(), oa.get()));
        }
}

TEST_F(BigNumTest, SmallWordOperationsMatchOpenSsl) {
    const bn_word small[] = {1, 2, 3, 7, 255, 17863, 65535, 65537, 0xfffffffbu, 0xffffffffu};
    for (int x : testutil::interesting_bits())
        for (bn_word v : small) {
            BnPtr a = ops.signed_make(x, int(v));
            OsslBn oa = to_ossl(a.get());
            // The remainder is taken before bn_add_small changes a. BN_mod_word ignores the sign,
            // so -5 mod 3 counts as 5 mod 3 = 2, unlike the non-negative residue, which is 1.
            EXPECT_EQ(bn_mod_small(a.get(), v), BN_mod_word(oa.get(), v)) << x << " mod " << v;
            // With a negative a, adding a positive word works on the magnitude as a subtraction
            // and may cross zero: -5 + 7 = 2.
            ASSERT_TRUE(bn_add_small(a.get(), v));
            BN_add_word(oa.get(), v);
            ASSERT_TRUE(same(a.get(), oa.get())) << x << " + " << v;
        }
    BnPtr a = ops.make(64, 1);  // 2^64 - 1: the carry grows the number by a word
    ASSERT_TRUE(bn_add_small(a.get(), 1));
    EXPECT_EQ(bn_bit_length(a.get()), 65);
    // A zero divisor is reported by the all-ones word. No true remainder can equal it, since a
    // remainder is less than its divisor and so at most 2^64 - 2.
    EXPECT_EQ(bn_mod_small(a.get(), 0), ~bn_word(0));
}

TEST_F(BigNumTest, DivisionMatchesOpenSslForRandomOperands) {
    for (int x : testutil::interesting_bits())
        for (int y : testutil::interesting_bits()) {
            if (y == 0) continue;
            for (int shape = 0; shape < 5; ++shape) {
                BnPtr a = ops.signed_make(x, shape), d = ops.signed_make(y, shape + 2);
                OsslBn oa = to_ossl(a.get()), od = to_ossl(d.get()), wq(BN_new()), wr(BN_new());
                BnPtr q = bn_make(), r = bn_make();
                // Division truncates as BN_div does: the quotient rounds toward zero and the
                // remainder takes the dividend's sign, so -7 / 2 gives -3 and remainder -1.
                ASSERT_TRUE(bn_divide(q.get(), r.get(), a.get(), d.get(), ctx.get()));
                BN_div(wq.get(), wr.get(), oa.get(), od.get(), octx.get());
                ASSERT_TRUE(same(q.get(), wq.get())) << x << "/" << y << " shape " << shape;
                ASSERT_TRUE(same(r.get(), wr.get())) << x << "%" << y << " shape " << shape;
                // Outputs that are the inputs themselves.
                BnPtr a2(bn_dup(a.get())), d2(bn_dup(d.get()));
                // The quotient replaces the dividend and the remainder replaces the divisor, so
                // neither input may be needed after its output has been written.
                ASSERT_TRUE(bn_divide(a2.get(), d2.get(), a2.get(), d2.get(), ctx.get()));
                ASSERT_TRUE(same(a2.get(), wq.get()));
                ASSERT_TRUE(same(d2.get(), wr.get()));
                // The non-negative residue differs from the remainder above when the dividend is
                // negative: -7 mod 2 is 1, not -1. wr is overwritten next, which is why the
                // in-place remainder was checked first.
                ASSERT_TRUE(bn_mod_nonneg(r.get(), a.get(), d.get(), ctx.get()));
                BN_nnmod(wr.get(), oa.get(), od.get(), octx.get());
                ASSERT_TRUE(same(r.get(), wr.get()));
            }
        }
    EXPECT_EQ(ctx->depth(), 0);
}

TEST_F(BigNumTest, DivisionHandlesQuotientDigitCorrections) {
    // Divisors whose top words force the estimate to the all-ones digit and
    // the add-back step: top word 2^63, dividends of repeated patterns.
    const char* cases[][2] = {
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000000000000000000000000000", "FFFFFFFFFFFFFFFF0000000000000001"},
        {"7FFFFFFFFFFFFFFF800000000000000000000000000000000000000000000000", "800000000000000000000000000000000001"},
        {"8000000000000000000000000000000000000000000000000000000000000000", "80000000000000000000000000000001"},
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF"},
        {"100000000000000000000000000000000", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
        {"0", "5"},
        {"FFFFFFFF", "FFFFFFFF"},
    };
    for (auto& c : cases) {
        // BN_hex2bn allocates a number when the pointer it is given is null, so both must start
        // out null.
        BIGNUM* oa = nullptr;
        BIGNUM* od = nullptr;
        BN_hex2bn(&oa, c[0]);
        BN_hex2bn(&od, c[1]);
        // a_ and d_ take ownership of the parsed numbers and free them at the end of the pass; oa
        // and od stay usable as plain pointers until then.
        OsslBn a_(oa), d_(od), wq(BN_new()), wr(BN_new());
        BnPtr a = testutil::from_ossl(oa), d = testutil::from_ossl(od), q = bn_make(), r = bn_make();
        ASSERT_TRUE(bn_divide(q.get(), r.get(), a.get(), d.get(), ctx.get()));
        BN_div(wq.get(), wr.get(), oa, od, octx.get());
        EXPECT_TRUE(same(q.get(), wq.get())) << c[0] << " / " << c[1];
        EXPECT_TRUE(same(r.get(), wr.get())) << c[0] << " % " << c[1];
    }
    // Many random dividends over divisors with all-ones top words.
    for (int i = 0; i < 400; ++i) {
        // The divisor's shape alternates between 1 and 4. At 65 bits or more it spans at least two
        // words, so its quotient digits must be estimated and corrected. A 64-bit dividend is
        // shorter than any of these divisors and must give quotient 0 and itself as remainder.
        BnPtr a = ops.make(ops.pick(64, 1200), i), d = ops.make(ops.pick(65, 700), 1 + (i % 2) * 3);
        OsslBn oa = to_ossl(a.get()), od = to_ossl(d.get()), wq(BN_new()), wr(BN_new());
        BnPtr q = bn_make(), r = bn_make();
        ASSERT_TRUE(bn_divide(q.get(), r.get(), a.get(), d.get(), ctx.get()));
        BN_div(wq.get(), wr.get(), oa.get(), od.get(), octx.get());
        ASSERT_TRUE(same(q.get(), wq.get()));
        ASSERT_TRUE(same(r.get(), wr.get()));
    }
}

TEST_F(BigNumTest, DivisionByZeroFailsAndZeroDividendGivesZero) {
    BnPtr a = ops.make(100, 0), z = bn_make(), q = bn_make(), r = bn_make();
    EXPECT_FALSE(bn_divide(q.get(), r.get(), a.get(), z.get(), ctx.get()));
    EXPECT_FALSE(bn_mod(r.get(), a.get(), z.get(), ctx.get()));
    // q is given the value 9 first, so a zero quotient has to be written by the call and cannot be
    // left over from bn_make.
    ASSERT_TRUE(bn_set(q.get(), 9));
    ASSERT_TRUE(bn_divide(q.get(), r.get(), z.get(), a.get(), ctx.get()));
    EXPECT_EQ(q->top, 0);
    EXPECT_EQ(r->top, 0);
    BnPtr p = ops.make(64, 0);
    EXPECT_FALSE(bn_modexp(r.get(), a.get(), p.get(), z.get(), ctx.get()));
}

TEST_F(BigNumTest, ModExpMatchesOpenSslForOddAndEvenModuli) {
    const int mod_bits[] = {2, 3, 64, 65, 127, 128, 512, 1023, 1024, 2048};
    // The pairs 17 and 18, 127 and 128, 255 and 256 lie on the two sides of the exponent lengths
    // where bn_window_bits changes its answer.
    const int exp_bits[] = {0, 1, 2, 17, 18, 64, 127, 128, 255, 256, 1024};
    for (int mb : mod_bits)
        for (int eb : exp_bits)
            for (int odd = 0; odd < 2; ++odd) {
                if (mb >= 2048 && eb > 256) continue;
                BnPtr m = ops.make(mb, eb);
                if (odd) m->words[0] |= 1;
                else m->words[0] &= ~bn_word(1);
                // The smallest size is 2 bits, so this leaves out just the even modulus 2; the
                // 2-bit odd modulus, 3, is still tested.
                if (mb <= 2 && !odd) continue;  // 2: even modulus below the reciprocal's reach is fine too
                // The base can be zero, negative or up to 70 bits longer than the modulus, so it
                // must be brought into range before the first multiplication. The expected residue
                // is non-negative for negative bases too.
                BnPtr a = ops.signed_make(ops.pick(0, mb + 70), eb + 1), p = ops.make(eb, eb + 2);
                OsslBn om = to_ossl(m.get()), oa = to_ossl(a.get()), op = to_ossl(p.get()), want(BN_new());
                BnPtr r = bn_make();
                ASSERT_TRUE(bn_modexp(r.get(), a.get(), p.get(), m.get(), ctx.get())) << mb << " " << eb;
                BN_mod_exp(want.get(), oa.get(), op.get(), om.get(), octx.get());
                ASSERT_TRUE(same(r.get(), want.get())) << "mod " << mb << " exp " << eb << " odd " << odd;
            }
    EXPECT_EQ(ctx->depth(), 0);
}

TEST_F(BigNumTest, ModExpSpecialValues) {
    BnPtr m = ops.make(521, 0), zero = bn_make(), r = bn_make(), e = ops.make(100, 0);
    m->words[0] |= 1;
    // Exponent 0 gives 1 for any base, including 0.
    ASSERT_TRUE(bn_modexp(r.get(), zero.get(), zero.get(), m.get(), ctx.get()));
    EXPECT_TRUE(bn_is_word(r.get(), 1));
    // So do the Montgomery forms, at a length with ADX kernels and beside.
    for (int mb : {521, 1024}) {
        BnPtr mm = ops.make(mb, 0);
        mm->words[0] |= 1;
        auto mc = bn_mont_new();
        ASSERT_TRUE(bn_mont_setup(mc.get(), mm.get()));
        ASSERT_TRUE(bn_modexp_public(r.get(), e.get(), zero.get(), mc.get(), ctx.get()));
        EXPECT_TRUE(bn_is_word(r.get(), 1)) << mb;
        ASSERT_TRUE(bn_modexp_mont(r.get(), e.get(), zero.get(), mc.get(), 0, ctx.get()));
        EXPECT_TRUE(bn_is_word(r.get(), 1)) << mb;
    }
    // Base equal to the modulus, or zero, to a positive exponent gives 0.
    ASSERT_TRUE(bn_modexp(r.get(), m.get(), e.get(), m.get(), ctx.get()));
    EXPECT_EQ(r->top, 0);
    ASSERT_TRUE(bn_modexp(r.get(), zero.get(), e.get(), m.get(), ctx.get()));
    EXPECT_EQ(r->top, 0);
    // Modulus 1: every residue is 0.
    ASSERT_TRUE(bn_modexp(r.get(), e.get(), zero.get(), bn_one(), ctx.get()));
    EXPECT_EQ(r->top, 0);
    // Window sizes switch at 18, 128 and 256 exponent bits.
    EXPECT_EQ(bn_window_bits(17), 1);
    EXPECT_EQ(bn_window_bits(18), 3);
    EXPECT_EQ(bn_window_bits(127), 3);
    EXPECT_EQ(bn_window_bits(128), 4);
    EXPECT_EQ(bn_window_bits(255), 4);
    EXPECT_EQ(bn_window_bits(256), 5);
}

TEST_F(BigNumTest, FixedLengthAndPublicExponentiationsAgreeWithOpenSsl) {
    for (int mb : {64, 192, 1024, 1536, 2048}) {
        BnPtr m = ops.make(mb, 0);
        m->words[0] |= 1;
        auto mc = bn_mont_new();
        ASSERT_TRUE(bn_mont_setup(mc.get(), m.get()));
        for (int eb : {1, 17, 18, 130, 300, mb}) {
            // The modulus has mb bits, so a base of mb - 1 bits is already below it.
            BnPtr a = ops.make(mb - 1, eb), p = ops.make(eb, 3), r = bn_make();
            OsslBn om = to_ossl(m.get()), oa = to_ossl(a.get()), op = to_ossl(p.get()), want(BN_new());
            BN_mod_exp(want.get(), oa.get(), op.get(), om.get(), octx.get());
            // The stated length is 70 bits more than the exponent has, so a 17-bit exponent is
            // processed as 87 bits. The leading zero bits, more than a whole word of them, must
            // not change the result.
            ASSERT_TRUE(bn_modexp_mont(r.get(), a.get(), p.get(), mc.get(), eb + 70, ctx.get()));
            ASSERT_TRUE(same(r.get(), want.get())) << mb << " " << eb;
            ASSERT_TRUE(bn_modexp_public(r.get(), a.get(), p.get(), mc.get(), ctx.get()));
            ASSERT_TRUE(same(r.get(), want.get())) << mb << " " << eb;
            // An exponent longer than the stated length is refused.
            if (eb > 1) {
                EXPECT_FALSE(bn_modexp_mont(r.get(), a.get(), p.get(), mc.get(), eb - 1, ctx.get()));
            }
        }
    }
}

TEST_F(BigNumTest, MontgomeryOperationsMatchTheirDefinitions) {
    // 1024, 1536, 2048 and 3072 bits have kernels of their own.
    for (int mb : {2, 63, 64, 65, 128, 1000, 1024, 1536, 2048, 3072}) {
        BnPtr m = ops.make(mb, mb);
        m->words[0] |= 1;
        auto mc = bn_mont_new();
        ASSERT_TRUE(bn_mont_setup(mc.get(), m.get()));
        const int rbits = mc->shift_bits;
        EXPECT_EQ(rbits % 64, 0);
        OsslBn om = to_ossl(m.get()), R(BN_new()), Rinv(BN_new()), rr(BN_new());
        // Setting one bit in a zero number makes R = 2^rbits, the Montgomery radix. Its inverse
        // exists because the modulus is odd and so shares no factor with a power of two.
        BN_set_bit(R.get(), rbits);
        BN_mod_inverse(Rinv.get(), R.get(), om.get(), octx.get());
        BN_mod_sqr(rr.get(), R.get(), om.get(), octx.get());
        // rr is R^2 mod m, the factor that brings a number into Montgomery form: the product of x
        // and rr gives x * R^2 / R = x * R mod m.
        EXPECT_TRUE(same(mc->rr.get(), rr.get())) << mb;
        // A Montgomery product is a * b / R mod m. The expected value is built from its definition
        // with two ordinary modular products, the second by the inverse of R. An ASSERT that fails
        // in here leaves just the lambda, so the caller's loops go on.
        auto check_product = [&](const BigNum* a, const BigNum* b) {
            BnPtr r = bn_make();
            OsslBn want(BN_new());
            ASSERT_TRUE(bn_mont_mulmod(r.get(), a, b, mc.get(), ctx.get()));
            BN_mod_mul(want.get(), to_ossl(a).get(), to_ossl(b).get(), om.get(), octx.get());
            BN_mod_mul(want.get(), want.get(), Rinv.get(), om.get(), octx.get());
            ASSERT_TRUE(same(r.get(), want.get())) << mb;
        };
        // The edges: 0, 1 and m - 1, which gives the largest carries; the
        // same number twice is the squaring.
        BnPtr zero = bn_make(), m1 = bn_make();
        ASSERT_TRUE(bn_sub(m1.get(), m.get(), bn_one()));
        using Pair = std::pair<const BigNum*, const BigNum*>;
        for (auto [a, b] : {Pair{zero.get(), m1.get()}, Pair{bn_one(), m1.get()}, Pair{m1.get(), m1.get()},
                            Pair{bn_one(), bn_one()}}) {
            // Both orders are tried because a multiplication kernel may treat its operands
            // differently, while the product must be the same.
            check_product(a, b);
            check_product(b, a);
        }
        for (int i = 0; i < 20; ++i) {
            // One bit less than the modulus keeps both factors below m. For mb = 2 they are 0 or
            // 1.
            BnPtr a = ops.make(ops.pick(0, mb - 1), i), b = ops.make(ops.pick(0, mb - 1), i + 1);
            // The product of two residues fits in 2 * rbits bits; t may be up to 200 bits longer
            // and negative, so the reduction is tested beyond what a multiplication would hand it.
            BnPtr t = ops.signed_make(ops.pick(0, 2 * rbits + 200), i), r = bn_make();
            check_product(a.get(), b.get());
            check_product(a.get(), a.get());
            OsslBn ot = to_ossl(t.get()), want(BN_new());
            ASSERT_TRUE(bn_mont_reduce(r.get(), t.get(), mc.get(), ctx.get()));
            BN_mod_mul(want.get(), ot.get(), Rinv.get(), om.get(), octx.get());
            ASSERT_TRUE(same(r.get(), want.get())) << mb;
        }
    }
    auto mc = bn_mont_new();
    BnPtr even = ops.make(100, 0);
    // An even modulus shares the factor 2 with R, so R has no inverse modulo it and the setup must
    // refuse.
    even->words[0] &= ~bn_word(1);
    EXPECT_FALSE(bn_mont_setup(mc.get(), even.get()));
}

TEST_F(BigNumTest, ReciprocalMultiplicationMatchesOpenSsl) {
    for (int mb : {1, 2, 64, 65, 200, 1024}) {
        BnPtr m = ops.make(mb, mb), recip = bn_make();
        // The returned k is the modulus's bit length and belongs to this reciprocal; both are
        // handed to each bn_recip_mulmod below.
        int k = bn_recip_setup(recip.get(), m.get(), ctx.get());
        ASSERT_EQ(k, mb);
        OsslBn om = to_ossl(m.get());
        for (int i = 0; i < 30; ++i) {
            BnPtr x = ops.make(ops.pick(0, mb), i), y = ops.make(ops.pick(0, mb), i + 2), r = bn_make();
            // A random number of mb bits can be as large as the modulus or larger, so both factors
            // are reduced in place first. They are converted for OpenSSL after that, so both sides
            // multiply the same residues.
            ASSERT_TRUE(bn_mod(x.get(), x.get(), m.get(), ctx.get()));
            ASSERT_TRUE(bn_mod(y.get(), y.get(), m.get(), ctx.get()));
            OsslBn ox = to_ossl(x.get()), oy = to_ossl(y.get()), want(BN_new());
            ASSERT_TRUE(bn_recip_mulmod(r.get(), x.get(), y.get(), m.get(), recip.get(), k, ctx.get()));
            BN_mod_mul(want.get(), ox.get(), oy.get(), om.get(), octx.get());
            ASSERT_TRUE(same(r.get(), want.get()));
        }
    }
    BnPtr z = bn_make(), recip = bn_make();
    // Zero has no reciprocal, and -1 cannot be mistaken for a bit length.
    EXPECT_EQ(bn_recip_setup(recip.get(), z.get(), ctx.get()), -1);
}

TEST_F(BigNumTest, GcdAndInverseMatchOpenSsl) {
    for (int x : testutil::interesting_bits())
        for (int y : {1, 2, 64, 65, 128, 521, 1024, 2048}) {
            BnPtr a = ops.signed_make(x, x + y), n = ops.make(y, y);
            OsslBn oa = to_ossl(a.get()), on = to_ossl(n.get()), want(BN_new());
            BnPtr g = bn_make();
            ASSERT_TRUE(bn_gcd(g.get(), a.get(), n.get(), ctx.get()));
            BN_gcd(want.get(), oa.get(), on.get(), octx.get());
            ASSERT_TRUE(same(g.get(), want.get())) << x << " " << y;
            BnPtr inv(bn_inverse(a.get(), n.get(), ctx.get()));
            // BN_mod_inverse puts an error on OpenSSL's queue when there is no inverse, which is
            // an expected outcome here. The mark lets that entry be dropped without touching
            // earlier ones.
            ERR_set_mark();
            OsslBn w_(BN_mod_inverse(nullptr, oa.get(), on.get(), octx.get()));
            const BIGNUM* w = w_.get();
            ERR_pop_to_mark();
            // This case comes before the comparison with w, so the answer modulo 1 is fixed at 0
            // whatever OpenSSL returns for it.
            if (y == 1) {
                // Modulo 1 every number is its own inverse class: 0.
                ASSERT_TRUE(inv);
                EXPECT_EQ(inv->top, 0);
            } else if (!w) {
                // Here OpenSSL found no inverse because a and n share a factor, and bn_inverse
                // must say so with a null result.
                EXPECT_FALSE(inv) << x << " " << y;
            } else {
                ASSERT_TRUE(inv) << x << " " << y;
                ASSERT_TRUE(same(inv.get(), w));
            }
        }
    // Common factors: an even number has no inverse modulo an even modulus.
    BnPtr a = ops.make(300, 0), n = ops.make(400, 0);
    a->words[0] &= ~bn_word(1);
    n->words[0] &= ~bn_word(1);
    EXPECT_FALSE(BnPtr(bn_inverse(a.get(), n.get(), ctx.get())));
    BnPtr z = bn_make();
    EXPECT_FALSE(BnPtr(bn_inverse(a.get(), z.get(), ctx.get())));
    // Powers of two share their factors in the gcd.
    BnPtr g = bn_make(), p = bn_make(), q = bn_make();
    // 96 is 2^5 * 3 and 1024 is 2^10, so the gcd is 2^5 = 32: the smaller power of two, without
    // the odd factor 3.
    ASSERT_TRUE(bn_set(p.get(), 96) && bn_set(q.get(), 1024));
    ASSERT_TRUE(bn_gcd(g.get(), p.get(), q.get(), ctx.get()));
    EXPECT_TRUE(bn_is_word(g.get(), 32));
    EXPECT_EQ(ctx->depth(), 0);
}

TEST_F(BigNumTest, DivisionGcdAndInverseMatchOpenSslAtRandomSizesTo8192Bits) {
    // Random lengths (the two ends included), shapes cycling; the inverse
    // both where it exists (a = n - 1 always has one) and where it does not.
    std::vector<std::pair<int, int>> sizes = {{8192, 8192}, {8192, 8191}, {8191, 64}, {8192, 4097}, {4096, 8192}};
    for (int i = 0; i < 20; ++i) {
        const int x = ops.pick(1, 8192);
        // Three times in four the second size is at most the first, which gives quotients of some
        // length; when i is a multiple of 4 it may be anything up to 8192, so divisors longer than
        // the dividend occur too.
        sizes.push_back({x, ops.pick(1, i % 4 ? x : 8192)});
    }
    int shape = 0;
    for (auto [x, y] : sizes) {
        ++shape;
        BnPtr a = ops.signed_make(x, shape), d = ops.signed_make(y, shape + 1);
        OsslBn oa = to_ossl(a.get()), od = to_ossl(d.get()), wq(BN_new()), wr(BN_new()), wg(BN_new());
        BnPtr q = bn_make(), r = bn_make(), g = bn_make();
        ASSERT_TRUE(bn_divide(q.get(), r.get(), a.get(), d.get(), ctx.get()));
        BN_div(wq.get(), wr.get(), oa.get(), od.get(), octx.get());
        ASSERT_TRUE(same(q.get(), wq.get())) << x << "/" << y << " shape " << shape;
        ASSERT_TRUE(same(r.get(), wr.get())) << x << "%" << y << " shape " << shape;
        ASSERT_TRUE(bn_gcd(g.get(), a.get(), d.get(), ctx.get()));
        BN_gcd(wg.get(), oa.get(), od.get(), octx.get());
        ASSERT_TRUE(same(g.get(), wg.get())) << "gcd " << x << " " << y;

        // At least 2 bits keep n above 1. With n = 1, n - 1 would be 0, which has no place as the
        // value that is sure to have an inverse.
        BnPtr n = ops.make(std::max(y, 2), shape + 2), n1 = bn_make();
        if (shape % 2) n->words[0] |= 1;
        // n - 1 is its own inverse, since (n - 1)^2 = n * (n - 2) + 1. For n = 10, 9 * 9 = 81
        // leaves 1.
        ASSERT_TRUE(bn_sub(n1.get(), n.get(), bn_one()));
        for (const BigNum* v : {a.get(), n1.get()}) {
            OsslBn ov = to_ossl(v), on = to_ossl(n.get());
            BnPtr inv(bn_inverse(v, n.get(), ctx.get()));
            ERR_set_mark();
            OsslBn want(BN_mod_inverse(nullptr, ov.get(), on.get(), octx.get()));
            ERR_pop_to_mark();
            // Both sides must agree on whether an inverse exists before the values are compared,
            // as either pointer may be null.
            ASSERT_EQ(bool(inv), bool(want)) << "inverse " << x << " mod " << y;
            if (want) {
                ASSERT_TRUE(same(inv.get(), want.get())) << "inverse " << x << " mod " << y;
            }
        }
    }
    EXPECT_EQ(ctx->depth(), 0);
}

TEST_F(BigNumTest, ConstantTimeExponentiationMatchesOpenSslAtRsaPrimeAndModulusSizes) {
    // The fixed-length path over the full exponent length, with the CPU's
    // kernels and the portable ones, for bases 0, 1, m - 1 and random.
    for (int mb : {1024, 2048, 3072, 4096}) {
        BnPtr m = ops.make(mb, mb / 1024), m1 = bn_make();
        m->words[0] |= 1;
        ASSERT_TRUE(bn_sub(m1.get(), m.get(), bn_one()));
        BnPtr zero = bn_make(), rnd = ops.make(mb - 1, 0);
        // p has the full mb bits, while ones has mb - 1 bits, all set. With the stated length of
        // mb, the second also runs through a leading zero bit.
        BnPtr p = ops.make(mb, 0), ones = ops.make(mb - 1, 1);
        OsslBn om = to_ossl(m.get());
        for (int portable = 0; portable < 2; ++portable) {
            std::unique_ptr<ScopedPortableCpu> scope;
            // The scope lasts to the end of this pass, so the setup and the exponentiations see
            // the same CPU features. Making it after bn_mont_setup would be too late, because the
            // setup records the kernel choice in mc->adx.
            if (portable) scope = std::make_unique<ScopedPortableCpu>();
            auto mc = bn_mont_new();
            ASSERT_TRUE(bn_mont_setup(mc.get(), m.get()));
            struct Case {
                const BigNum* base;
                const BigNum* exp;
            };
            for (Case c : {Case{zero.get(), p.get()}, Case{bn_one(), ones.get()}, Case{m1.get(), p.get()},
                           Case{rnd.get(), ones.get()}, Case{rnd.get(), p.get()}}) {
                OsslBn want(BN_new());
                BN_mod_exp(want.get(), to_ossl(c.base).get(), to_ossl(c.exp).get(), om.get(), octx.get());
                BnPtr r = bn_make();
                ASSERT_TRUE(bn_modexp_mont(r.get(), c.base, c.exp, mc.get(), mb, ctx.get()));
                ASSERT_TRUE(same(r.get(), want.get())) << mb << " portable " << portable;
            }
        }
    }
    EXPECT_EQ(ctx->depth(), 0);
}

TEST_F(BigNumTest, ComparisonsAndBitTestsFollowTheSign) {
    BnPtr a = ops.make(130, 0), b = ops.make(129, 0);
    // a has the longer magnitude, so it is greater while positive; once negative it is less than
    // b, though bn_cmp_abs still puts it first.
    EXPECT_GT(bn_cmp(a.get(), b.get()), 0);
    bn_set_negative(a.get(), true);
    EXPECT_EQ(bn_cmp(a.get(), b.get()), -1);
    EXPECT_GT(bn_cmp_abs(a.get(), b.get()), 0);
    // Bits count from 0, so the top bit of a 130-bit number is bit 129. Positions past the end or
    // below zero read as 0, and the minus sign set above plays no part.
    EXPECT_EQ(bn_test_bit(a.get(), 129), 1);
    EXPECT_EQ(bn_test_bit(a.get(), 130), 0);
    EXPECT_EQ(bn_test_bit(a.get(), -1), 0);
    EXPECT_EQ(bn_test_bit(a.get(), 100000), 0);
    EXPECT_EQ(bn_bit_length(bn_one()), 1);
}

TEST_F(BigNumTest, PortableAndAdxKernelsGiveTheSameResults) {
    // Moduli of all ones and of alternating full and empty words, at the
    // lengths with kernels of their own and beside them.
    for (int mb : {256, 1024, 1088, 1536, 2048, 3072}) {
        // Shape 1 sets all bits of the modulus, which makes the longest carry chains; using mb
        // itself as a shape number adds another pattern for each length.
        for (int shape : {mb, 1, 4}) {
            BnPtr m = ops.make(mb, shape), a = ops.make(mb - 3, 1), p = ops.make(mb, 2);
            m->words[0] |= 1;
            OsslBn om = to_ossl(m.get()), oa = to_ossl(a.get()), op = to_ossl(p.get()), want(BN_new());
            // The expected value is computed once, outside the loop, so both kernel sets are held
            // to the same number and thereby to each other.
            BN_mod_exp(want.get(), oa.get(), op.get(), om.get(), octx.get());
            for (int portable = 0; portable < 2; ++portable) {
                std::unique_ptr<ScopedPortableCpu> scope;
                if (portable) scope = std::make_unique<ScopedPortableCpu>();
                auto mc = bn_mont_new();
                ASSERT_TRUE(bn_mont_setup(mc.get(), m.get()));
                // The ADX kernels need both the ADX and the BMI2 instructions, so one of them
                // alone must leave the flag off. On a CPU without them both passes run the
                // portable code.
                EXPECT_EQ(mc->adx, !portable && cpu_has_adx() && cpu_has_bmi2());
                BnPtr r = bn_make();
                ASSERT_TRUE(bn_modexp_mont(r.get(), a.get(), p.get(), mc.get(), 0, ctx.get()));
                EXPECT_TRUE(same(r.get(), want.get())) << mb << " portable " << portable;
                ASSERT_TRUE(bn_modexp_public(r.get(), a.get(), p.get(), mc.get(), ctx.get()));
                EXPECT_TRUE(same(r.get(), want.get())) << mb << " portable " << portable;
            }
        }
    }
}

}  // namespace
}  // namespace vesk::crypto
