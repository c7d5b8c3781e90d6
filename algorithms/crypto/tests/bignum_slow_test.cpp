// Modular exponentiation against OpenSSL's BIGNUM at random sizes up to
// 8,192 bits, odd moduli (Montgomery, constant time) and even ones
// (reciprocal reduction).
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <vector>

#include "algorithms/crypto/bignum.h"
#include "algorithms/crypto/tests/bignum_test_util.h"

namespace vesk::crypto {
namespace {

using testutil::OsslBn;
using testutil::same;
using testutil::to_ossl;

// Each modulus, base and exponent is built in the project's own form, converted with to_ossl for
// BN_mod_exp, and the two residues are compared. The low bit of the modulus picks the path: set
// for Montgomery, cleared for reciprocal reduction. One context serves all sizes, so it must be
// back at depth 0 at the end.
TEST(BigNumSlowTest, ModExpMatchesOpenSslAtRandomSizesTo8192Bits) {
    auto ctx = bn_context_new();
    testutil::OsslCtx octx{BN_CTX_new()};
    testutil::Operands ops{0x8192};
    struct Size {
        int mod_bits, exp_bits;
        bool odd;
    };
    std::vector<Size> sizes = {{8192, 8192, true}, {8191, 300, false}, {8192, 8192, false}, {6144, 6144, true}};
    for (int i = 0; i < 8; ++i) {
        // Starting at 2 bits keeps an even modulus above zero: a 1-bit modulus with its low bit
        // cleared would be 0.
        const int mb = ops.pick(2, 8192);
        sizes.push_back({mb, ops.pick(1, mb), i % 2 == 0});
    }
    int shape = 0;
    for (const Size& s : sizes) {
        ++shape;
        BnPtr m = ops.make(s.mod_bits, shape);
        if (s.odd) m->words[0] |= 1;
        else m->words[0] &= ~bn_word(1);
        // The base may be negative and up to 64 bits longer than the modulus, so bn_modexp has to
        // reduce it first.
        BnPtr a = ops.signed_make(ops.pick(1, s.mod_bits + 64), shape + 1), p = ops.make(s.exp_bits, shape + 2);
        OsslBn want(BN_new());
        BN_mod_exp(want.get(), to_ossl(a.get()).get(), to_ossl(p.get()).get(), to_ossl(m.get()).get(), octx.get());
        BnPtr r = bn_make();
        ASSERT_TRUE(bn_modexp(r.get(), a.get(), p.get(), m.get(), ctx.get())) << s.mod_bits;
        ASSERT_TRUE(same(r.get(), want.get())) << "mod " << s.mod_bits << " exp " << s.exp_bits << " odd " << s.odd;
    }
    EXPECT_EQ(ctx->depth(), 0);
}

}  // namespace
}  // namespace vesk::crypto
