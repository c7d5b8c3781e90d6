// Random numbers and prime generation, with OpenSSL's primality check as the
// judge.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "algorithms/crypto/prime.h"
#include "algorithms/crypto/tests/bignum_test_util.h"

namespace vesk::crypto {
namespace {

using testutil::OsslBn;
using testutil::to_ossl;

// BN_check_prime gives 1 for a probable prime, 0 for a composite and -1 on failure. Comparing with
// 1 means that an internal failure reads as "not prime".
bool openssl_says_prime(const BigNum* a) {
    OsslBn o = to_ossl(a);
    testutil::OsslCtx c(BN_CTX_new());
    return BN_check_prime(o.get(), c.get(), nullptr) == 1;
}

TEST(PrimeTest, RandomNumbersHaveExactlyTheAskedBits) {
    testutil::CountingSource src(1);
    BnPtr r = bn_make();
    for (int bits = 1; bits <= 300; ++bits)
        for (int top = 0; top < 2; ++top)
            for (int odd = 0; odd < 2; ++odd) {
                // A one-bit number has no second bit to set, so this combination is left out here;
                // the next test expects it to be refused.
                if (top == 1 && bits < 2) continue;
                ASSERT_TRUE(bn_random(r.get(), bits, top, odd, src));
                // The highest bit is forced even when top is 0, so the length is exact and not
                // just an upper limit.
                EXPECT_EQ(bn_bit_length(r.get()), bits);
                if (top) { EXPECT_EQ(bn_test_bit(r.get(), bits - 2), 1) << bits; }
                if (odd) { EXPECT_TRUE(bn_is_odd(r.get())); }
            }
    // Nine bits with two top bits: the low bit of the first octet and the
    // top bit of the second.
    ASSERT_TRUE(bn_random(r.get(), 9, 1, 0, src));
    std::uint8_t b[2];
    ASSERT_TRUE(bn_to_bytes_padded(r.get(), b, 2));
    // The nine-bit numbers with both top bits set run from 0x180 to 0x1ff, so the first octet must
    // be 1 and the second at least 0x80.
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1] & 0x80, 0x80);
}

TEST(PrimeTest, RandomRefusesImpossibleRequestsAndSourceFailureWithoutTouchingTheResult) {
    testutil::CountingSource src(2);
    BnPtr r = bn_make();
    // 77 is a marker: it must still be there after two impossible requests and one failure of the
    // source.
    ASSERT_TRUE(bn_set(r.get(), 77));
    EXPECT_FALSE(bn_random(r.get(), 0, 0, 0, src));
    EXPECT_FALSE(bn_random(r.get(), 1, 1, 0, src));
    src.set_fail(true);
    EXPECT_FALSE(bn_random(r.get(), 128, 0, 1, src));
    EXPECT_TRUE(bn_is_word(r.get(), 77));
    // With a failing source the generator has to give up and return null, not keep drawing
    // candidates. The BnPtr would free a number that was returned against expectation.
    EXPECT_EQ(BnPtr(bn_generate_prime(128, 0, nullptr, nullptr, src)), nullptr);
}

TEST(PrimeTest, SmallPrimeTableHoldsTheFirst2048Primes) {
    const auto& t = small_primes();
    EXPECT_EQ(t[0], 2u);
    EXPECT_EQ(t[1], 3u);
    EXPECT_EQ(t[2047], 17863u);
    BnPtr a = bn_make();
    // expect is the next integer not yet judged. After the entry 7 it is 8, so 8, 9 and 10 must be
    // composite before 11 is checked as prime; a prime left out of the table would fail in the
    // inner loop.
    std::uint32_t expect = 2;
    for (std::uint32_t p : t) {
        // Every number between two table entries is composite.
        for (; expect < p; ++expect) {
            ASSERT_TRUE(bn_set(a.get(), expect));
            EXPECT_FALSE(openssl_says_prime(a.get())) << expect;
        }
        ASSERT_TRUE(bn_set(a.get(), p));
        EXPECT_TRUE(openssl_says_prime(a.get())) << p;
        expect = p + 1;
    }
}

TEST(PrimeTest, ProbablePrimeTestAgreesWithOpenSsl) {
    testutil::CountingSource src(3);
    auto ctx = bn_context_new();
    // Carmichael numbers, strong pseudoprimes to base 2, Mersenne primes.
    const char* known[] = {"0", "1", "2", "3", "4", "5", "9", "561", "41041", "825265", "321197185",
                           "2047", "3215031751", "2152302898747", "3474749660383", "341550071728321",
                           "170141183460469231731687303715884105727",
                           "170141183460469231731687303715884105729"};
    for (const char* k : known) {
        BIGNUM* o = nullptr;
        BN_dec2bn(&o, k);
        // BN_dec2bn allocated the number because o was null, and o_ takes over freeing it; o stays
        // usable as a plain pointer until the end of the loop body.
        OsslBn o_(o);
        BnPtr a = testutil::from_ossl(o);
        int want = BN_check_prime(o, nullptr, nullptr);
        EXPECT_EQ(bn_is_probable_prime(a.get(), 20, ctx.get(), src), want) << k;
    }
    BnPtr m521 = bn_make();  // 2^521 - 1
    // 1 is shifted left by 521 bits and 1 is subtracted, both in place, which also relies on these
    // functions accepting the same number as input and result.
    ASSERT_TRUE(bn_set(m521.get(), 1) && bn_shl(m521.get(), m521.get(), 521) &&
                bn_sub(m521.get(), m521.get(), bn_one()));
    EXPECT_EQ(bn_is_probable_prime(m521.get(), 10, ctx.get(), src), 1);
    // Random odd numbers and products of two primes.
    testutil::Operands ops(4);
    int primes = 0;
    for (int i = 0; i < 300; ++i) {
        BnPtr a = ops.make(ops.pick(3, 400), 0);
        // Setting the low bit makes the number odd, since an even one would be rejected without
        // any real test. The direct write needs a number that has at least one word.
        a->words[0] |= 1;
        bool want = openssl_says_prime(a.get());
        primes += want;
        EXPECT_EQ(bn_is_probable_prime(a.get(), 16, ctx.get(), src), want ? 1 : 0) << testutil::hex_of(a.get());
    }
    // Without at least one prime among the 300 numbers, the loop would have compared verdicts on
    // composites only.
    EXPECT_GT(primes, 0);
    // Both factors are far above 17863, the largest table entry, so dividing by the small primes
    // cannot expose the product as composite.
    BnPtr p(bn_generate_prime(160, 0, nullptr, nullptr, src)), q(bn_generate_prime(160, 0, nullptr, nullptr, src));
    BnPtr n = bn_make();
    ASSERT_TRUE(bn_mul(n.get(), p.get(), q.get()));
    EXPECT_EQ(bn_is_probable_prime(n.get(), 4, ctx.get(), src), 0);
}

TEST(PrimeTest, PlainPrimesHaveTheirTwoTopBitsAndPassOpenSslsCheck) {
    GetrandomSource src;
    for (int bits : {32, 33, 64, 65, 127, 128, 200, 256, 512}) {
        BnPtr p(bn_generate_prime(bits, 0, nullptr, nullptr, src));
        ASSERT_TRUE(p) << bits;
        EXPECT_EQ(bn_bit_length(p.get()), bits);
        EXPECT_EQ(bn_test_bit(p.get(), bits - 2), 1);
        EXPECT_TRUE(openssl_says_prime(p.get())) << bits;
        // The sieve also keeps small odd primes out of p - 1.
        for (std::size_t i = 1; i < small_primes().size(); ++i)
            ASSERT_NE(bn_mod_small(p.get(), small_primes()[i]), 1u) << bits;
    }
    BnPtr a(bn_generate_prime(100, 0, nullptr, nullptr, src)), b(bn_generate_prime(60, 0, nullptr, nullptr, src));
    BnPtr n = bn_make();
    ASSERT_TRUE(bn_mul(n.get(), a.get(), b.get()));
    // With its two top bits set, each factor is at least three quarters of its power of two. The
    // product is then at least 9/16 of 2^160, so it has exactly 100 + 60 bits.
    EXPECT_EQ(bn_bit_length(n.get()), 160);
}

TEST(PrimeTest, RequestsBelowTheTableGiveLargerPrimes) {
    GetrandomSource src;
    for (int bits : {2, 3, 8, 14, 16, 24}) {
        BnPtr p(bn_generate_prime(bits, 0, nullptr, nullptr, src));
        ASSERT_TRUE(p) << bits;
        EXPECT_TRUE(openssl_says_prime(p.get()));
        // A remainder is at most the number itself, so a remainder above 17863 proves that the
        // prime is above 17863 too. Such a prime has at least 15 bits, hence only a lower bound on
        // the length below.
        EXPECT_GT(bn_mod_small(p.get(), 0xffffffffu), 17863u) << bits;
        EXPECT_GE(bn_bit_length(p.get()), bits);
    }
}

TEST(PrimeTest, SafePrimesFollowTheAskedResidue) {
    GetrandomSource src;
    BnPtr add = bn_make(), rem = bn_make(), half = bn_make();
    // p = 11 (mod 24) makes (p - 1) / 2 = 5 (mod 12), so the half is divisible by neither 2 nor 3.
    // An example is 59, whose half is 29.
    ASSERT_TRUE(bn_set(add.get(), 24) && bn_set(rem.get(), 11));
    for (int bits : {64, 128, 160}) {
        BnPtr p(bn_generate_prime(bits, 1, add.get(), rem.get(), src));
        ASSERT_TRUE(p);
        EXPECT_EQ(bn_mod_small(p.get(), 24), 11u);
        EXPECT_TRUE(openssl_says_prime(p.get())) << bits;
        // Shifting the odd p right drops its low 1 bit, which gives (p - 1) / 2, the number that
        // must also be prime.
        ASSERT_TRUE(bn_shr1(half.get(), p.get()));
        EXPECT_TRUE(openssl_says_prime(half.get())) << bits;
        // One bit less than asked is accepted here, unlike for plain primes, whose length is
        // checked exactly.
        EXPECT_GE(bn_bit_length(p.get()), bits - 1);
        EXPECT_LE(bn_bit_length(p.get()), bits);
    }
    // Without rem: p = 3 (mod add); with add 24 that makes 3 a factor, so
    // the request fails instead of searching for ever.
    BnPtr four = bn_make();
    ASSERT_TRUE(bn_set(four.get(), 4));
    BnPtr p(bn_generate_prime(96, 1, four.get(), nullptr, src));
    ASSERT_TRUE(p);
    EXPECT_EQ(bn_mod_small(p.get(), 4), 3u);
    EXPECT_TRUE(openssl_says_prime(p.get()));
    EXPECT_EQ(BnPtr(bn_generate_prime(96, 1, add.get(), nullptr, src)), nullptr);
    // Combinations no caller uses are refused.
    EXPECT_EQ(BnPtr(bn_generate_prime(96, 1, nullptr, nullptr, src)), nullptr);
    EXPECT_EQ(BnPtr(bn_generate_prime(96, 0, add.get(), nullptr, src)), nullptr);
}

TEST(PrimeTest, RoundCountsGrowAsCandidatesShrink) {
    EXPECT_GE(bn_prime_rounds(1024), 5);
    EXPECT_GE(bn_prime_rounds(512), 7);
    EXPECT_GE(bn_prime_rounds(256), bn_prime_rounds(512));
    EXPECT_GE(bn_prime_rounds(64), 40);
}

}  // namespace
}  // namespace vesk::crypto
