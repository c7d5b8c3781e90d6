// The AVX-512 IFMA kernels against OpenSSL's BIGNUM and against the 64-bit
// word kernels, on moduli of the three lengths they take and on operands at
// the edges (0, 1, N - 1, powers of two at digit and word boundaries).
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <vector>

#include "algorithms/crypto/bignum.h"
#include "algorithms/crypto/bignum_ifma.h"
#include "algorithms/crypto/bignum_mont.h"
#include "algorithms/crypto/cpu.h"
#include "algorithms/crypto/tests/bignum_test_util.h"

namespace vesk::crypto {
namespace {

using testutil::OsslBn;
using testutil::same;
using testutil::to_ossl;
using words::limb;

// Shared ground for the tests below: operand and modulus sets, and the reference values worked out
// by OpenSSL. Kernel results are compared as plain integers, so both sides have to agree on the
// factor 2^(-52 L) that a product carries for L digits of 52 bits.
struct IfmaTest : ::testing::Test {
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running; the bodies assert that the IFMA
        // kernel was chosen, which would fail on a CPU without it.
        if (!cpu_has_avx512ifma()) GTEST_SKIP() << "AVX-512 IFMA absent or switched off";
    }
    std::unique_ptr<BigNumContext> ctx = bn_context_new();
    testutil::OsslCtx octx{BN_CTX_new()};
    testutil::Operands ops{0x1f3a};

    // Odd moduli of exactly `words` words in the shapes that stress the
    // lanes: all ones (the largest sums), 2^(64w-1) + 1, sparse words, a
    // random one and one a few bits short of the full length.
    std::vector<BnPtr> moduli(int words) {
        const int bits = 64 * words;
        std::vector<BnPtr> v;
        v.push_back(ops.make(bits, 1));
        BnPtr low = bn_make();
        // Builds 1, shifts it to the top bit and adds 1: for 16 words only bits 1023 and 0 are
        // set, so nearly all digits are zero.
        EXPECT_TRUE(bn_set(low.get(), 1) && bn_shl(low.get(), low.get(), bits - 1) && bn_add_small(low.get(), 1));
        v.push_back(std::move(low));
        v.push_back(ops.make(bits, 3));
        v.push_back(ops.make(bits, 0));
        // Five bits short still needs every word: 1019 bits take 16 words, so the kernel for that
        // length is still chosen.
        v.push_back(ops.make(bits - 5, 0));
        // Montgomery reduction needs an odd modulus. Setting bit 0 adds at most 1 and cannot
        // change the length.
        for (BnPtr& m : v) m->words[0] |= 1;
        return v;
    }

    // Values below m: 0, 1, 2, m - 1, m - 2, 2^52 - 1, 2^52, powers of two at
    // digit multiples and word ends, all ones below m's top bit, random.
    std::vector<BnPtr> operands(const BigNum* m) {
        const int mbits = bn_bit_length(m);
        std::vector<BnPtr> v;
        for (bn_word x : {0u, 1u, 2u}) {
            v.push_back(bn_make());
            EXPECT_TRUE(bn_set(v.back().get(), x));
        }
        for (int d : {1, 2}) {
            BnPtr x(bn_dup(m)), dd = bn_make();
            EXPECT_TRUE(bn_set(dd.get(), bn_word(d)) && bn_sub(x.get(), x.get(), dd.get()));
            v.push_back(std::move(x));
        }
        // With 52-bit digits, 51 and 103 are the last bits of digits 0 and 1, 52 and 104 the first
        // bits of the next ones, 520 is 10 * 52 and 1039 is 20 * 52 - 1.
        for (int p : {51, 52, 103, 104, 520, 1039, mbits - 2}) {
            // m is at least 2^(mbits - 1), so a power up to 2^(mbits - 2) is surely below it. For
            // a 1024-bit modulus 1039 is dropped here; from 1536 bits on it is used.
            if (p >= mbits - 1) continue;
            BnPtr x = bn_make();
            EXPECT_TRUE(bn_set(x.get(), 1) && bn_shl(x.get(), x.get(), p));
            v.push_back(std::move(x));
        }
        BnPtr ones = ops.make(52, 1);
        v.push_back(std::move(ones));
        // One bit less than m keeps these values below it whatever the shape, so none needs a
        // reduction first.
        v.push_back(ops.make(mbits - 1, 1));
        v.push_back(ops.make(mbits - 1, 0));
        v.push_back(ops.make(mbits - 1, 4));
        return v;
    }

    // 2^(-52 L) mod m by OpenSSL.
    OsslBn digit_r_inverse(const BigNum* m, int digits) {
        OsslBn om = to_ossl(m), r(BN_new()), rinv(BN_new());
        // Setting one bit in a fresh zero gives 2^(52 L) exactly; its inverse exists because the
        // moduli are odd.
        BN_set_bit(r.get(), 52 * digits);
        BN_mod_inverse(rinv.get(), r.get(), om.get(), octx.get());
        return rinv;
    }
    // a*b*rinv mod m by OpenSSL.
    OsslBn expected_product(const BigNum* a, const BigNum* b, const BIGNUM* m, const BIGNUM* rinv) {
        // Follows the definition of a Montgomery product with two ordinary modular
        // multiplications, so the reference shares no code with the kernel.
        OsslBn oa = to_ossl(a), ob = to_ossl(b), out(BN_new());
        BN_mod_mul(out.get(), oa.get(), ob.get(), m, octx.get());
        BN_mod_mul(out.get(), out.get(), rinv, m, octx.get());
        return out;
    }
};

// The kernels take bare pointers, while a BigNum counts only its top words in use; the rest is
// filled with zeros up to n. Words past n would be cut off, so callers pass values that fit.
std::vector<limb> words_of(const BigNum* a, int n) {
    std::vector<limb> v(std::size_t(n), 0);
    for (int i = 0; i < a->top && i < n; ++i) v[std::size_t(i)] = a->words[i];
    return v;
}

BnPtr number_of(const std::vector<limb>& v) {
    BnPtr r = bn_make();
    std::vector<std::uint8_t> be;
    // Walks from the highest word down, and each word from its top byte, to get big-endian bytes.
    // The test before the decrement ends the loop after index 0 although i is unsigned.
    for (std::size_t i = v.size(); i-- > 0;)
        for (int b = 7; b >= 0; --b) be.push_back(std::uint8_t(v[i] >> (8 * b)));
    EXPECT_NE(bn_from_bytes(be.data(), be.size(), r.get()), nullptr);
    return r;
}

TEST_F(IfmaTest, ContextsTakeTheKernelOnlyForItsLengthsAndNotWhenPortable) {
    // Includes the direct neighbours of 16, 32 and 64, and 8 and 40, which are multiples of 8
    // words that the kernels still do not take.
    for (int words : {8, 15, 16, 17, 24, 31, 32, 33, 40, 48, 64, 65}) {
        BnPtr m = ops.make(64 * words, 0);
        m->words[0] |= 1;
        auto mc = bn_mont_new();
        ASSERT_TRUE(bn_mont_setup(mc.get(), m.get()));
        const bool fits = words == 16 || words == 24 || words == 32 || words == 48 || words == 64;
        EXPECT_EQ(mc->ifma, fits) << words;
        EXPECT_EQ(ifma::digits_for(words) != 0, fits) << words;
        if (fits) {
            // 2^(104 L) mod m, as the kernels need it.
            OsslBn om = to_ossl(m.get()), want(BN_new()), two(BN_new()), e(BN_new());
            BN_set_word(two.get(), 2);
            // 104 L is twice 52 L, so this is R squared for R = 2^(52 L). A kernel product with it
            // gives a * R^2 / R = a * R, which is how a value enters Montgomery form.
            BN_set_word(e.get(), 104 * bn_word(ifma::digits_for(words)));
            BN_mod_exp(want.get(), two.get(), e.get(), om.get(), octx.get());
            EXPECT_TRUE(same(mc->ifma_rr.get(), want.get())) << words;
        }
        // Made after mc is set up and gone at the end of this turn, so only pc sees the portable
        // CPU and the next length starts on the hardware again.
        ScopedPortableCpu portable;
        auto pc = bn_mont_new();
        ASSERT_TRUE(bn_mont_setup(pc.get(), m.get()));
        EXPECT_FALSE(pc->ifma);
        EXPECT_FALSE(pc->adx);
    }
}

TEST_F(IfmaTest, ProductMatchesOpenSslForEdgeOperands) {
    for (int words : {16, 24, 32, 48, 64})
        for (const BnPtr& m : moduli(words)) {
            auto mc = bn_mont_new();
            ASSERT_TRUE(bn_mont_setup(mc.get(), m.get()));
            ASSERT_TRUE(mc->ifma);
            // Both depend only on the modulus, so they are worked out once and serve all operand
            // pairs.
            OsslBn om = to_ossl(m.get()), rinv = digit_r_inverse(m.get(), ifma::digits_for(words));
            std::vector<BnPtr> xs = operands(m.get());
            // The inner loop starts at i, so each unordered pair is multiplied once, and i == j
            // covers squares.
            for (std::size_t i = 0; i < xs.size(); ++i)
                for (std::size_t j = i; j < xs.size(); ++j) {
                    std::vector<limb> a = words_of(xs[i].get(), words), b = words_of(xs[j].get(), words);
                    std::vector<limb> r(static_cast<std::size_t>(words));
                    ASSERT_TRUE(ifma::mul(r.data(), a.data(), b.data(), *mc));
                    // The reference lies below m, so a kernel result that is right modulo m but
                    // not fully reduced fails too.
                    OsslBn want = expected_product(xs[i].get(), xs[j].get(), om.get(), rinv.get());
                    ASSERT_TRUE(same(number_of(r).get(), want.get()))
                        << words << " words, modulus " << testutil::hex_of(m.get()) << " operands " << i << ", " << j;
                }
        }
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from IfmaTest.
class IfmaLengthTest : public IfmaTest, public ::testing::WithParamInterface<int> {};

TEST_P(IfmaLengthTest, ExponentiationMatchesWordKernelsAndOpenSsl) {
    const int words = GetParam();
    // The long lengths with fewer moduli and bases, to stay quick.
    const bool long_length = words > 32;
    std::vector<BnPtr> ms = moduli(words);
    if (long_length) ms.resize(2);  // all ones and 2^(64w-1) + 1
    for (const BnPtr& m : ms) {
        // The path is fixed when a context is set up. The portable one is set up inside the scope
        // and keeps its choice after the scope ends, so both can be used side by side below.
        auto fast = bn_mont_new(), portable = bn_mont_new();
        ASSERT_TRUE(bn_mont_setup(fast.get(), m.get()));
        {
            ScopedPortableCpu scope;
            ASSERT_TRUE(bn_mont_setup(portable.get(), m.get()));
        }
        ASSERT_TRUE(fast->ifma);
        ASSERT_FALSE(portable->ifma);
        OsslBn om = to_ossl(m.get());
        std::vector<BnPtr> bases = operands(m.get());
        // Exponents for every window size, all ones (the last table
        // entry each time), a single top bit, zero over a full length.
        struct Exp {
            int bits;
            int shape;
            int length;
        };
        // length is handed over apart from the value and may exceed its bits: the first row runs a
        // zero exponent over all 64 * words bits and must still give 1, and the last has seven
        // leading zero bits.
        const Exp exps[] = {{0, 0, 64 * words}, {1, 0, 1},   {17, 1, 17},  {100, 0, 100},
                            {200, 2, 200},    {64 * words, 1, 64 * words}, {64 * words - 7, 0, 64 * words}};
        // The step thins out the bases: 16 words give 15 operands and a step of 2 uses 8 of them,
        // while 24 words give 16 and a step of 4 uses 4.
        for (std::size_t bi = 0; bi < bases.size(); bi += (words == 16 ? 2 : long_length ? 5 : 4))
            for (const Exp& x : exps) {
                BnPtr p = ops.make(x.bits, x.shape), r1 = bn_make(), r2 = bn_make();
                OsslBn oa = to_ossl(bases[bi].get()), op = to_ossl(p.get()), want(BN_new());
                BN_mod_exp(want.get(), oa.get(), op.get(), om.get(), octx.get());
                ASSERT_TRUE(bn_modexp_mont(r1.get(), bases[bi].get(), p.get(), fast.get(), x.length, ctx.get()));
                ASSERT_TRUE(same(r1.get(), want.get())) << words << " words, base " << bi << ", exp " << x.bits;
                // At 16 and 24 words both kernels must match OpenSSL and so each other; longer
                // lengths rest on OpenSSL alone.
                if (words <= 24) {
                    ASSERT_TRUE(bn_modexp_mont(r2.get(), bases[bi].get(), p.get(), portable.get(), x.length,
                                               ctx.get()));
                    ASSERT_TRUE(same(r2.get(), want.get()))
                        << words << " words, base " << bi << ", exp " << x.bits;
                }
                // The public (square and multiply) form on the same kernel.
                if (x.bits > 200) continue;
                // This form takes no length. The exponents of 0, 1, 17, 100 and 200 bits get here.
                ASSERT_TRUE(bn_modexp_public(r1.get(), bases[bi].get(), p.get(), fast.get(), ctx.get()));
                ASSERT_TRUE(same(r1.get(), want.get())) << words << " words, base " << bi << ", public exp " << x.bits;
            }
    }
    // The one context serves all calls above, so a call that left its depth raised would show
    // here.
    EXPECT_EQ(ctx->depth(), 0);
}

// These must be the lengths the kernels take, the same as in fits above; with another one the
// assertion on fast->ifma fails.
INSTANTIATE_TEST_SUITE_P(Words, IfmaLengthTest, ::testing::Values(16, 24, 32, 48, 64));

TEST_F(IfmaTest, PairedExponentiationMatchesOpenSslForBothHalves) {
    // Same lengths run interleaved; different lengths (or one portable
    // context) one after the other: all must give both results.
    struct Pair {
        int bits1, bits2;
        bool portable2;
    };
    for (const Pair& pr : {Pair{1024, 1024, false}, Pair{1536, 1536, false}, Pair{2048, 2048, false},
                           Pair{3072, 3072, false}, Pair{4096, 4096, false}, Pair{1024, 1023, false},
                           Pair{1024, 1024, true}, Pair{1024, 1088, false}}) {
        // The halves get moduli of different shapes, so results that were swapped or mixed between
        // them would not match.
        BnPtr m1 = ops.make(pr.bits1, 0), m2 = ops.make(pr.bits2, 3);
        m1->words[0] |= 1;
        m2->words[0] |= 1;
        auto c1 = bn_mont_new(), c2 = bn_mont_new();
        ASSERT_TRUE(bn_mont_setup(c1.get(), m1.get()));
        {
            // The pointer makes the override optional while letting it last to the end of this
            // block, where it covers the set-up of c2 only.
            std::unique_ptr<ScopedPortableCpu> scope;
            if (pr.portable2) scope = std::make_unique<ScopedPortableCpu>();
            ASSERT_TRUE(bn_mont_setup(c2.get(), m2.get()));
        }
        // Words count here, not bits: 1023 bits still fill 16 words and go on beside 1024, while
        // 1088 bits make 17 and stop.
        if (c1->n_words != c2->n_words) continue;  // exp2 takes equal lengths
        const int n = c1->n_words;
        for (int round = 0; round < 3; ++round) {
            // One bit less than each modulus keeps the bases reduced. The shapes shift with the
            // round and differ between the halves.
            BnPtr a1 = ops.make(pr.bits1 - 1, round), a2 = ops.make(pr.bits2 - 1, round + 1);
            // e2 is nine bits short, so its leading bits are zero while both halves run over the
            // same 64 * n bits.
            BnPtr e1 = ops.make(64 * n, round + 2), e2 = ops.make(64 * n - 9, round);
            std::vector<limb> wa1 = words_of(a1.get(), n), wa2 = words_of(a2.get(), n);
            std::vector<limb> we1 = words_of(e1.get(), n), we2 = words_of(e2.get(), n);
            std::vector<limb> r1(static_cast<std::size_t>(n)), r2(static_cast<std::size_t>(n));
            ASSERT_TRUE(mont::exp2(r1.data(), wa1.data(), we1.data(), *c1, r2.data(), wa2.data(), we2.data(), *c2,
                                   64 * n));
            OsslBn want1(BN_new()), want2(BN_new());
            // The temporaries from to_ossl live until the end of the whole statement, so the raw
            // pointers stay valid during the call.
            BN_mod_exp(want1.get(), to_ossl(a1.get()).get(), to_ossl(e1.get()).get(), to_ossl(m1.get()).get(),
                       octx.get());
            BN_mod_exp(want2.get(), to_ossl(a2.get()).get(), to_ossl(e2.get()).get(), to_ossl(m2.get()).get(),
                       octx.get());
            EXPECT_TRUE(same(number_of(r1).get(), want1.get())) << pr.bits1 << " round " << round;
            EXPECT_TRUE(same(number_of(r2).get(), want2.get())) << pr.bits2 << " round " << round;
        }
    }
}

}  // namespace
}  // namespace vesk::crypto
