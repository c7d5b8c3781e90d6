#pragma once
// Fixed-length Montgomery arithmetic on word arrays (private to
// algorithms/crypto). Every function runs the same instructions and touches
// the same addresses for any values of the given lengths: the private RSA
// operations and secret exponents go through here.
//
// All arrays have mc.n_words words unless said otherwise; values are in
// [0, N). Outputs may alias inputs.
#include "algorithms/crypto/bignum.h"
#include "algorithms/crypto/bignum_words.h"

namespace vesk::crypto::mont {

using words::limb;

// Scratch words the functions below need at most, for n-word moduli.
inline int scratch_words(int n) noexcept { return 2 * n + 2; }

// r = a * b * R^-1 mod N.
void mul(limb* r, const limb* a, const limb* b, const MontgomeryContext& mc, limb* scratch) noexcept;
// r = a * R^-1 mod N for a of `a_words` <= 2n words with a < N*R.
void reduce(limb* r, const limb* a, int a_words, const MontgomeryContext& mc, limb* scratch) noexcept;
// r = a mod N for any a of `a_words` words, one bit per step; for inputs that
// the Montgomery reduction cannot take.
void reduce_bitwise(limb* r, const limb* a, int a_words, const MontgomeryContext& mc) noexcept;
// r = a * R mod N (into Montgomery form) and back.
void to_mont(limb* r, const limb* a, const MontgomeryContext& mc, limb* scratch) noexcept;
void from_mont(limb* r, const limb* a, const MontgomeryContext& mc, limb* scratch) noexcept;
// r = a^e mod N over exactly exp_bits bits of e (e has ceil(exp_bits/64)
// words); a and r in plain form. False only when memory runs out.
[[nodiscard]] bool exp(limb* r, const limb* a, const limb* e, int exp_bits, const MontgomeryContext& mc) noexcept;
// r = a + b mod N and r = a - b mod N.
void add_mod(limb* r, const limb* a, const limb* b, const MontgomeryContext& mc) noexcept;
void sub_mod(limb* r, const limb* a, const limb* b, const MontgomeryContext& mc) noexcept;

} // namespace vesk::crypto::mont
