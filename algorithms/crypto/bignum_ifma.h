#pragma once
// Montgomery exponentiation on AVX-512 IFMA (private to algorithms/crypto):
// numbers as L digits of 52 bits in 64-bit lanes, multiplied with
// vpmadd52luq / vpmadd52huq. The multiplication is the "almost" Montgomery
// form: values stay below 2N (4N < 2^(52 L)) and only the final result is
// fully reduced. Every function runs the same instructions and touches the
// same addresses for any values of the given lengths.
//
// The caller checks MontgomeryContext::ifma (set only when the CPU has the
// instructions and the length is one of those below).
#include "algorithms/crypto/bignum.h"
#include "algorithms/crypto/bignum_words.h"

namespace vesk::crypto::ifma {

using words::limb;

// 52-bit digits for an n-word modulus when the kernels take that length
// (16, 24, 32, 48 or 64 words), else 0.
[[nodiscard]] int digits_for(int n_words) noexcept;

// r = a^e mod N over exactly exp_bits > 0 bits of e, as mont::exp; a < N.
[[nodiscard]] bool exp(limb* r, const limb* a, const limb* e, int exp_bits, const MontgomeryContext& mc) noexcept;

// Both exponentiations interleaved, for two contexts of the same length.
[[nodiscard]] bool exp2(limb* r1, const limb* a1, const limb* e1, const MontgomeryContext& m1, limb* r2,
                        const limb* a2, const limb* e2, const MontgomeryContext& m2, int exp_bits) noexcept;

// r = a^p mod N for a < N and p > 0, square and multiply: variable time in
// p, for public exponents.
[[nodiscard]] bool exp_public(limb* r, const limb* a, const BigNum* p, const MontgomeryContext& mc) noexcept;

// r = a * b * 2^(-52 L) mod N for a, b < N, fully reduced: the single
// multiplication, for tests of the kernel against the 64-bit path.
[[nodiscard]] bool mul(limb* r, const limb* a, const limb* b, const MontgomeryContext& mc) noexcept;

} // namespace vesk::crypto::ifma
