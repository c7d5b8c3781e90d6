#pragma once
// Arbitrary-precision signed integers for RSA, Diffie-Hellman and prime
// generation. Magnitudes are arrays of 64-bit words, least significant first;
// every operation leaves its result normalised (no zero top word, no -0).
//
// Functions return true on success and false on failure (allocation, division
// by zero, an even modulus where an odd one is needed). An output may be the
// same number as an input unless the function says otherwise.
//
// Timing: the general operations run in time that depends on the operands'
// lengths and values. Secrets go through the constant-time paths only:
// bn_modexp on an odd modulus (fixed window, table lookups by masking) and the
// Montgomery multiplication under it (64-bit words, or 52-bit digits on CPUs
// with AVX-512 IFMA). RSA private operations are built on
// those (algorithms/crypto/rsa.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vesk::crypto {

using bn_word = std::uint64_t;
inline constexpr int kBnWordBits = 64;
// Upper limit of any number's size, so that lengths from outside cannot make
// the arithmetic overflow its counters (2^24 words, 1 Gbit).
inline constexpr int kBnMaxWords = 1 << 24;

struct BigNum {
    bn_word* words = nullptr;  // capacity + 1 words
    int top = 0;               // significant words; 0 for zero
    int capacity = 0;          // words usable for the magnitude
    int negative = 0;          // 1 when negative
};

// --- life cycle ---------------------------------------------------------
[[nodiscard]] BigNum* bn_new() noexcept;
void bn_free(BigNum* a) noexcept;        // releases without clearing
void bn_free_clear(BigNum* a) noexcept;  // overwrites words and record first
[[nodiscard]] BigNum* bn_dup(const BigNum* a) noexcept;
[[nodiscard]] bool bn_copy(BigNum* r, const BigNum* a) noexcept;
// Makes room for `bits` bits; the value is kept.
[[nodiscard]] bool bn_grow(BigNum* a, long bits) noexcept;
// The read-only number 1.
[[nodiscard]] const BigNum* bn_one() noexcept;

struct BnClearDeleter {
    void operator()(BigNum* a) const noexcept { bn_free_clear(a); }
};
// An owned number, cleared when it goes away.
using BnPtr = std::unique_ptr<BigNum, BnClearDeleter>;
[[nodiscard]] inline BnPtr bn_make() noexcept { return BnPtr(bn_new()); }

// --- values and conversions -------------------------------------------
void bn_zero(BigNum* r) noexcept;
[[nodiscard]] bool bn_set(BigNum* r, bn_word w) noexcept;
// Big-endian unsigned octets; into r, or into a new number when r is null.
// Returns r (or the new number), null on failure.
[[nodiscard]] BigNum* bn_from_bytes(const std::uint8_t* bytes, std::size_t length, BigNum* r) noexcept;
// Octets bn_to_bytes writes: ceil(bit length / 8), 0 for zero.
[[nodiscard]] std::size_t bn_byte_length(const BigNum* a) noexcept;
// Minimal big-endian magnitude into out (bn_byte_length(a) octets); returns
// the count. The sign is ignored.
std::size_t bn_to_bytes(const BigNum* a, std::uint8_t* out) noexcept;
// The magnitude as exactly `length` octets, left-padded with zeros; false if
// it does not fit. Writes every octet regardless of the value's length.
[[nodiscard]] bool bn_to_bytes_padded(const BigNum* a, std::uint8_t* out, std::size_t length) noexcept;
[[nodiscard]] std::vector<std::uint8_t> bn_to_vector(const BigNum* a);

[[nodiscard]] int bn_bit_length(const BigNum* a) noexcept;
[[nodiscard]] int bn_cmp_abs(const BigNum* a, const BigNum* b) noexcept;  // <0, 0, >0
[[nodiscard]] int bn_cmp(const BigNum* a, const BigNum* b) noexcept;      // -1, 0, 1
[[nodiscard]] int bn_test_bit(const BigNum* a, int i) noexcept;
[[nodiscard]] inline bool bn_is_zero(const BigNum* a) noexcept { return a->top == 0; }
[[nodiscard]] inline bool bn_is_odd(const BigNum* a) noexcept { return a->top > 0 && (a->words[0] & 1); }
[[nodiscard]] bool bn_is_word(const BigNum* a, bn_word w) noexcept;  // a == w (non-negative)
void bn_set_negative(BigNum* a, bool negative) noexcept;           // ignored for zero

// --- arithmetic ---------------------------------------------------------
[[nodiscard]] bool bn_add(BigNum* r, const BigNum* a, const BigNum* b) noexcept;
[[nodiscard]] bool bn_sub(BigNum* r, const BigNum* a, const BigNum* b) noexcept;
// r must differ from a and b.
[[nodiscard]] bool bn_mul(BigNum* r, const BigNum* a, const BigNum* b) noexcept;
class BigNumContext;
// r must differ from a.
[[nodiscard]] bool bn_sqr(BigNum* r, const BigNum* a, BigNumContext* ctx) noexcept;
// Shifts of the magnitude; the sign is kept (a zero result is +0).
[[nodiscard]] bool bn_shl(BigNum* r, const BigNum* a, int n) noexcept;
[[nodiscard]] bool bn_shr(BigNum* r, const BigNum* a, int n) noexcept;
[[nodiscard]] bool bn_shl1(BigNum* r, const BigNum* a) noexcept;
[[nodiscard]] bool bn_shr1(BigNum* r, const BigNum* a) noexcept;
// a += w, in place, signed.
[[nodiscard]] bool bn_add_small(BigNum* a, bn_word w) noexcept;
// |a| mod w for 0 < w < 2^32; returns ~0 for w outside that range.
[[nodiscard]] bn_word bn_mod_small(const BigNum* a, bn_word w) noexcept;

// Truncating division: quotient rounded toward zero, remainder with the
// dividend's sign. Either output may be null. Fails on a zero divisor.
[[nodiscard]] bool bn_divide(BigNum* quotient, BigNum* remainder, const BigNum* dividend,
                             const BigNum* divisor, BigNumContext* ctx) noexcept;
[[nodiscard]] bool bn_mod(BigNum* r, const BigNum* a, const BigNum* m, BigNumContext* ctx) noexcept;
// The residue in [0, |m|).
[[nodiscard]] bool bn_mod_nonneg(BigNum* r, const BigNum* a, const BigNum* m, BigNumContext* ctx) noexcept;

// Reciprocal reduction for any modulus: recip = floor(2^(2k) / m) with k the
// bit length of m; returns k, or -1 on failure. x, y in [0, m).
[[nodiscard]] int bn_recip_setup(BigNum* recip, const BigNum* m, BigNumContext* ctx) noexcept;
[[nodiscard]] bool bn_recip_mulmod(BigNum* r, const BigNum* x, const BigNum* y, const BigNum* m,
                                   const BigNum* recip, int k, BigNumContext* ctx) noexcept;

// Montgomery arithmetic for one odd modulus N > 1, R = 2^shift_bits.
struct MontgomeryContext {
    int shift_bits = 0;       // bit length of N rounded up to whole words
    int n_words = 0;          // words of N
    BnPtr rr;                 // R^2 mod N, padded to n_words
    BnPtr modulus;            // N, padded to n_words
    bn_word word_inverse = 0; // -N^-1 mod 2^64
    bool adx = false;         // mulx/adcx/adox kernels, chosen at set-up
    // The AVX-512 IFMA exponentiation (52-bit digits) for word lengths of
    // 1024, 1536, 2048, 3072 and 4096 bits, chosen at set-up; ifma_rr = 2^(2*52*L) mod N
    // for its L digits.
    bool ifma = false;
    BnPtr ifma_rr;
};
[[nodiscard]] std::unique_ptr<MontgomeryContext> bn_mont_new() noexcept;
// Runs in time independent of N's value (only its length shows), so that
// secret primes may be set up.
[[nodiscard]] bool bn_mont_setup(MontgomeryContext* mont, const BigNum* n) noexcept;
void bn_mont_free(std::unique_ptr<MontgomeryContext> mont) noexcept;
// a * R^-1 mod N, any signed a.
[[nodiscard]] bool bn_mont_reduce(BigNum* r, const BigNum* a, const MontgomeryContext* mont,
                                  BigNumContext* ctx) noexcept;
// a * b * R^-1 mod N; constant time when a and b are in [0, N).
[[nodiscard]] bool bn_mont_mulmod(BigNum* r, const BigNum* a, const BigNum* b,
                                  const MontgomeryContext* mont, BigNumContext* ctx) noexcept;

// r = a^p mod |m| in [0, |m|), the base taken modulo m first (a negative base
// gives its non-negative residue); the exponent's sign is ignored; p = 0 gives
// 1 (0 for |m| = 1). Odd m: constant time in the values of a and p for their
// lengths. Even m: reciprocal reduction, variable time (no secrets).
[[nodiscard]] bool bn_modexp(BigNum* r, const BigNum* a, const BigNum* p, const BigNum* m,
                             BigNumContext* ctx) noexcept;
// As bn_modexp with a Montgomery context already set up for the odd modulus,
// running over exactly `exp_bits` exponent bits (p must fit in them): the
// count of steps then depends on nothing secret. exp_bits <= 0 takes p's own
// bit length.
[[nodiscard]] bool bn_modexp_mont(BigNum* r, const BigNum* a, const BigNum* p,
                                  const MontgomeryContext* mont, int exp_bits,
                                  BigNumContext* ctx) noexcept;
// Sliding-window exponentiation for public exponents (RSA public operation,
// signature checks): faster for short exponents, variable time.
[[nodiscard]] bool bn_modexp_public(BigNum* r, const BigNum* a, const BigNum* p,
                                    const MontgomeryContext* mont, BigNumContext* ctx) noexcept;
// Window size of the exponentiations by exponent bit length (1, 3, 4 or 5).
[[nodiscard]] int bn_window_bits(int exp_bits) noexcept;

// gcd(|a|, |b|) >= 0.
[[nodiscard]] bool bn_gcd(BigNum* r, const BigNum* a, const BigNum* b, BigNumContext* ctx) noexcept;
// a^-1 mod |n| in [0, |n|), a taken modulo n first; null when gcd(a, n) != 1
// or n is zero. Variable time.
[[nodiscard]] BigNum* bn_inverse(const BigNum* a, const BigNum* n, BigNumContext* ctx) noexcept;

// --- scratch values -----------------------------------------------------
// A stack of scratch numbers for one computation on one thread. Values are
// taken through a BnFrame, which gives them back when it goes away.
class BigNumContext {
public:
    BigNumContext() = default;
    ~BigNumContext();
    BigNumContext(const BigNumContext&) = delete;
    BigNumContext& operator=(const BigNumContext&) = delete;

    int depth() const noexcept { return depth_; }

private:
    friend class BnFrame;
    BigNum* take() noexcept;

    std::vector<BigNum*> scratch_;
    int depth_ = 0;
};
// The context with its first 12 scratch values made; null on failure.
[[nodiscard]] std::unique_ptr<BigNumContext> bn_context_new() noexcept;
void bn_context_free(std::unique_ptr<BigNumContext> ctx) noexcept;

class BnFrame {
public:
    explicit BnFrame(BigNumContext* ctx) noexcept : ctx_(ctx), saved_(ctx->depth_) {}
    ~BnFrame() { ctx_->depth_ = saved_; }
    BnFrame(const BnFrame&) = delete;
    BnFrame& operator=(const BnFrame&) = delete;
    // A scratch number set to zero; null when memory runs out.
    BigNum* get() noexcept;

private:
    BigNumContext* ctx_;
    int saved_;
};

} // namespace vesk::crypto
