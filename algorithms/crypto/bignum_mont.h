#pragma once
// Fixed-length Montgomery arithmetic on word arrays (private to
// algorithms/crypto). Every function runs the same instructions and touches
// the same addresses for any values of the given lengths: the private RSA
// operations and secret exponents go through here.
//
// All arrays have mc.n_words words unless said otherwise; values are in
// [0, N). Outputs may alias inputs.
#include <cstddef>

#include "algorithms/crypto/bignum.h"
#include "algorithms/crypto/bignum_words.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::crypto::mont {

using words::limb;

// Zeroised word storage for the fixed-length paths.
class LimbBuffer {
public:
    [[nodiscard]] bool alloc(std::size_t n) noexcept {
        try {
            buf_.resize(n * sizeof(limb));
        } catch (...) {
            return false;
        }
        return true;
    }
    limb* get() noexcept { return reinterpret_cast<limb*>(buf_.data()); }

private:
    SecureBuffer buf_;
};

// Scratch words the functions below need at most, for n-word moduli (the
// squares of the ADX kernels put the product of the halves above the
// double-length result).
inline int scratch_words(int n) noexcept { return 3 * n + 2; }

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
// words); a and r in plain form. Runs on the IFMA kernels when the context
// chose them. False only when memory runs out.
[[nodiscard]] bool exp(limb* r, const limb* a, const limb* e, int exp_bits, const MontgomeryContext& mc) noexcept;
// Two exponentiations at once, each as exp over exactly exp_bits bits: the
// CRT halves of an RSA private operation. The 52-bit kernels run both in one
// pass when the moduli have the same length.
[[nodiscard]] bool exp2(limb* r1, const limb* a1, const limb* e1, const MontgomeryContext& m1, limb* r2,
                        const limb* a2, const limb* e2, const MontgomeryContext& m2, int exp_bits) noexcept;
// r = r - N when r (n words plus the carry word hi, 0 or 1) is N or more.
void subtract_if_above(limb* r, limb hi, const limb* m, int n) noexcept;
// Bits [pos, pos + width) of e (e_words words), width <= 8.
inline limb exponent_bits(const limb* e, int e_words, int pos, int width) noexcept {
    int wi = pos / 64, sh = pos % 64;
    limb v = e[wi] >> sh;
    if (sh + width > 64 && wi + 1 < e_words) v |= e[wi + 1] << (64 - sh);
    return v & ((limb(1) << width) - 1);
}
// r = a + b mod N and r = a - b mod N.
void add_mod(limb* r, const limb* a, const limb* b, const MontgomeryContext& mc) noexcept;
void sub_mod(limb* r, const limb* a, const limb* b, const MontgomeryContext& mc) noexcept;

} // namespace vesk::crypto::mont
