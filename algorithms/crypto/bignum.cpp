/*
 * Sign-and-magnitude integers held as arrays of 64-bit words, least significant first. The code
 * relies on two rules: the word at top - 1 is nonzero, and zero has no sign. fix_top restores both
 * after an operation, and the comparisons and the bit length depend on them. Signed add and
 * subtract reduce to add_abs or sub_abs according to signs and magnitudes, while bn_divide carries
 * the modulo functions and the inverse. Storage grows through expand, which can fail, so results
 * must be checked. Temporaries come from a BigNumContext by way of a BnFrame.
 */
#include "algorithms/crypto/bignum.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "algorithms/crypto/bignum_words.h"
#include "algorithms/crypto/hash_util.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::crypto {

namespace w = words;
using w::limb;

namespace {

constexpr int kInitialWords = 20;  // 1280 bits
// Covers the deepest nesting here: bn_inverse holds seven values while the bn_divide below it
// takes three more. take() adds further values on demand.
constexpr int kContextScratch = 12;

// Makes room for `n` words, doubling so that repeated growth stays rare. The
// old array is wiped before it is released: it may have held a secret.
bool expand(BigNum* a, int n) noexcept {
    if (n <= a->capacity) return true;
    // A refusal here or a failed allocation below leaves a as it was, so its old value stays
    // usable.
    if (n < 0 || n > kBnMaxWords) return false;
    // A request for 21 words when 20 are there allocates 42, plus one spare word that capacity
    // does not count.
    int cap = n * 2;
    auto* fresh = static_cast<limb*>(std::calloc(std::size_t(cap) + 1, sizeof(limb)));
    if (!fresh) return false;
    if (a->words) {
        if (a->top) std::memcpy(fresh, a->words, std::size_t(a->top) * sizeof(limb));
        // The whole array is wiped, not just the words up to top, because a value that has shrunk
        // leaves its old words above top.
        secure_wipe(a->words, (std::size_t(a->capacity) + 1) * sizeof(limb));
        std::free(a->words);
    }
    a->words = fresh;
    a->capacity = cap;
    return true;
}

// Words {5, 0, 0} with top 3 end with top 1. Code that sets the sign afterwards has to call this
// again, or a zero could keep a minus sign.
void fix_top(BigNum* a) noexcept {
    int t = a->top;
    while (t > 0 && a->words[t - 1] == 0) --t;
    a->top = t;
    if (t == 0) a->negative = 0;
}

// |r| = |a| + |b|.
bool add_abs(BigNum* r, const BigNum* a, const BigNum* b) noexcept {
    if (a->top < b->top) std::swap(a, b);
    int na = a->top, nb = b->top;
    if (!expand(r, na + 1)) return false;
    // Pointers are taken after expand: r may be a or b, and growing it replaces the array.
    limb* rp = r->words;
    const limb* ap = a->words;
    const limb* bp = b->words;
    limb carry = w::add(rp, ap, bp, nb);
    for (int i = nb; i < na; ++i) {
        limb s = ap[i] + carry;
        // The sum wraps only when ap[i] is all ones and carry is 1; s is then 0, which is below
        // carry.
        carry = s < carry;
        rp[i] = s;
    }
    rp[na] = carry;
    r->top = na + 1;
    fix_top(r);
    return true;
}

// |r| = |a| - |b| for |a| >= |b|.
bool sub_abs(BigNum* r, const BigNum* a, const BigNum* b) noexcept {
    int na = a->top, nb = b->top;
    if (!expand(r, na)) return false;
    limb* rp = r->words;
    const limb* ap = a->words;
    limb borrow = w::sub(rp, ap, b->words, nb);
    for (int i = nb; i < na; ++i) {
        limb x = ap[i];
        rp[i] = x - borrow;
        // A borrow passes on only through a zero word: 0 - 1 gives all ones and borrows again.
        // Since |a| >= |b|, none is left at the end.
        borrow = x < borrow;
    }
    r->top = na;
    fix_top(r);
    return true;
}

// A read-only one-word view of w.
struct WordView {
    limb storage[2];
    BigNum bn;
    // bn points into this object's own storage, so a copy would still refer to the original's
    // words. For v == 0 top is 0, as the rule for zero demands.
    explicit WordView(limb v) noexcept : storage{v, 0}, bn{storage, v ? 1 : 0, 1, 0} {}
};

}  // namespace

// --- life cycle ---------------------------------------------------------

BigNum* bn_new() noexcept {
    auto* a = static_cast<BigNum*>(std::calloc(1, sizeof(BigNum)));
    if (!a) return nullptr;
    a->words = static_cast<limb*>(std::calloc(kInitialWords + 1, sizeof(limb)));
    if (!a->words) {
        std::free(a);
        return nullptr;
    }
    a->capacity = kInitialWords;
    return a;
}

// Releases the words without wiping them; a value that must not linger in memory goes to
// bn_free_clear instead.
void bn_free(BigNum* a) noexcept {
    if (!a) return;
    std::free(a->words);
    std::free(a);
}

void bn_free_clear(BigNum* a) noexcept {
    if (!a) return;
    if (a->words) secure_wipe(a->words, (std::size_t(a->capacity) + 1) * sizeof(limb));
    std::free(a->words);
    secure_wipe(a, sizeof(*a));
    std::free(a);
}

BigNum* bn_dup(const BigNum* a) noexcept {
    BigNum* r = bn_new();
    if (!r) return nullptr;
    if (!bn_copy(r, a)) {
        bn_free_clear(r);
        return nullptr;
    }
    return r;
}

// If expand fails, r still has its old value. Copying a value onto itself does nothing.
bool bn_copy(BigNum* r, const BigNum* a) noexcept {
    if (r == a) return true;
    if (!expand(r, a->top)) return false;
    if (a->top) std::memcpy(r->words, a->words, std::size_t(a->top) * sizeof(limb));
    r->top = a->top;
    r->negative = a->negative;
    return true;
}

bool bn_grow(BigNum* a, long bits) noexcept {
    // The range is checked as a long before the word count is narrowed to int. The division rounds
    // up: 65 bits need 2 words.
    if (bits < 0 || bits > long(kBnMaxWords) * kBnWordBits) return false;
    return expand(a, int((bits + kBnWordBits - 1) / kBnWordBits));
}

const BigNum* bn_one() noexcept {
    // Static storage shared by the callers, so the result must not be passed to bn_free or
    // modified.
    static limb one_words[2] = {1, 0};
    static const BigNum one{one_words, 1, 1, 0};
    return &one;
}

// --- values and conversions -------------------------------------------

void bn_zero(BigNum* r) noexcept {
    // Only the value is reset; the old words stay in the array until they are overwritten or
    // wiped.
    r->top = 0;
    r->negative = 0;
}

bool bn_set(BigNum* r, bn_word v) noexcept {
    if (!expand(r, 1)) return false;
    r->words[0] = v;
    r->top = v ? 1 : 0;
    r->negative = 0;
    return true;
}

// Reads a big-endian number. With r null the result is a new BigNum that the caller must free;
// otherwise r is filled and returned, and on failure keeps its old value. Leading zeros are
// skipped before the length check, so a padded number is not refused for its padding.
BigNum* bn_from_bytes(const std::uint8_t* bytes, std::size_t length, BigNum* r) noexcept {
    while (length > 0 && *bytes == 0) {
        ++bytes;
        --length;
    }
    if (length > std::size_t(kBnMaxWords) * 8) return nullptr;
    BigNum* out = r ? r : bn_new();
    if (!out) return nullptr;
    int n = int((length + 7) / 8);
    if (!expand(out, n)) {
        if (!r) bn_free(out);
        return nullptr;
    }
    for (int i = 0; i < n; ++i) {
        limb v = 0;
        // Word i takes the octets [length - 8(i+1), length - 8i); whole
        // words are read at once (moduli and keys are loaded per use).
        std::size_t end = length - std::size_t(i) * 8;
        // With 10 octets, word 0 loads octets 2..9 at once; word 1 has end == 2 and gathers octets
        // 0 and 1.
        if (end >= 8) {
            v = detail::load_be64(bytes + end - 8);
        } else {
            for (std::size_t k = 0; k < end; ++k) v = (v << 8) | bytes[k];
        }
        out->words[i] = v;
    }
    out->top = n;
    out->negative = 0;
    fix_top(out);
    return out;
}

std::size_t bn_byte_length(const BigNum* a) noexcept {
    return (std::size_t(bn_bit_length(a)) + 7) / 8;
}

// Writes the shortest big-endian form and returns its length, 0 for the value zero. out must have
// room for bn_byte_length(a) octets.
std::size_t bn_to_bytes(const BigNum* a, std::uint8_t* out) noexcept {
    std::size_t n = bn_byte_length(a);
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t k = n - 1 - i;  // octet k counted from the least significant end
        out[i] = std::uint8_t(a->words[k / 8] >> (8 * (k % 8)));
    }
    return n;
}

bool bn_to_bytes_padded(const BigNum* a, std::uint8_t* out, std::size_t length) noexcept {
    std::size_t have = std::size_t(a->top) * 8;
    // Words above `length` octets must be zero; checked without looking at
    // where the value's top octet lies.
    limb spill = 0;
    // ORing the octets together keeps the loop running to the end whatever it meets. With one word
    // and length 3, octets 3..7 are checked. A value that does not fit is refused before out is
    // written.
    for (std::size_t k = length; k < have; ++k) spill |= (a->words[k / 8] >> (8 * (k % 8))) & 0xff;
    if (spill) return false;
    for (std::size_t i = 0; i < length; ++i) {
        std::size_t k = length - 1 - i;
        out[i] = k < have ? std::uint8_t(a->words[k / 8] >> (8 * (k % 8))) : 0;
    }
    return true;
}

std::vector<std::uint8_t> bn_to_vector(const BigNum* a) {
    std::vector<std::uint8_t> v(bn_byte_length(a));
    bn_to_bytes(a, v.data());
    return v;
}

int bn_bit_length(const BigNum* a) noexcept {
    if (a->top == 0) return 0;
    // The builtin is undefined for 0, so this needs the top word to be nonzero. Two words with an
    // upper word of 1 give 64 + (64 - 63) = 65 bits.
    return (a->top - 1) * kBnWordBits + (kBnWordBits - __builtin_clzll(a->words[a->top - 1]));
}

int bn_cmp_abs(const BigNum* a, const BigNum* b) noexcept {
    // More words means a larger magnitude only because leading zero words are not counted in top.
    if (a->top != b->top) return a->top > b->top ? 1 : -1;
    for (int i = a->top - 1; i >= 0; --i) {
        if (a->words[i] != b->words[i]) return a->words[i] > b->words[i] ? 1 : -1;
    }
    return 0;
}

int bn_cmp(const BigNum* a, const BigNum* b) noexcept {
    // Differing signs settle the order, because zero is never negative.
    if (a->negative != b->negative) return a->negative ? -1 : 1;
    int c = bn_cmp_abs(a, b);
    if (a->negative) c = -c;
    return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

int bn_test_bit(const BigNum* a, int i) noexcept {
    if (i < 0) return 0;
    int wi = i / kBnWordBits;
    if (wi >= a->top) return 0;
    return int((a->words[wi] >> (i % kBnWordBits)) & 1);
}

bool bn_is_word(const BigNum* a, bn_word v) noexcept {
    if (a->negative) return false;
    if (v == 0) return a->top == 0;
    return a->top == 1 && a->words[0] == v;
}

void bn_set_negative(BigNum* a, bool negative) noexcept { a->negative = (negative && a->top) ? 1 : 0; }

// --- arithmetic ---------------------------------------------------------

bool bn_add(BigNum* r, const BigNum* a, const BigNum* b) noexcept {
    // The signs are saved first because r may be a or b. With unlike signs the smaller magnitude
    // is taken from the larger, whose sign wins: -5 + 3 gives 2 with a's sign, so -2.
    int na = a->negative, nb = b->negative;
    if (na == nb) {
        if (!add_abs(r, a, b)) return false;
        r->negative = na;
    } else if (bn_cmp_abs(a, b) >= 0) {
        if (!sub_abs(r, a, b)) return false;
        r->negative = na;
    } else {
        if (!sub_abs(r, b, a)) return false;
        r->negative = nb;
    }
    // The sign was set after the helper had trimmed the result: -5 + 5 leaves zero with negative
    // == 1, which this clears.
    fix_top(r);
    return true;
}

bool bn_sub(BigNum* r, const BigNum* a, const BigNum* b) noexcept {
    int na = a->negative, nb = b->negative;
    if (na != nb) {
        if (!add_abs(r, a, b)) return false;
        r->negative = na;
    } else if (bn_cmp_abs(a, b) >= 0) {
        if (!sub_abs(r, a, b)) return false;
        r->negative = na;
    } else {
        if (!sub_abs(r, b, a)) return false;
        // Like signs with |a| < |b| turn the result round: 3 - 5 is computed as 5 - 3 and made
        // negative, and -3 - (-5) comes out as +2.
        r->negative = na ^ 1;
    }
    fix_top(r);
    return true;
}

bool bn_mul(BigNum* r, const BigNum* a, const BigNum* b) noexcept {
    // The inputs are read again for each row, so a result written over one of them would spoil the
    // later rows.
    if (r == a || r == b) return false;
    if (a->top == 0 || b->top == 0) {
        bn_zero(r);
        return true;
    }
    if (a->top < b->top) std::swap(a, b);
    int na = a->top, nb = b->top;
    if (!expand(r, na + nb)) return false;
    limb* rp = r->words;
    rp[na] = w::mul(rp, a->words, na, b->words[0]);
    // Schoolbook rows: row i adds into words i to na + i - 1 and puts its carry in word na + i,
    // which no earlier row has touched. That is why r need not be cleared first.
    for (int i = 1; i < nb; ++i) rp[na + i] = w::mul_add(rp + i, a->words, na, b->words[i]);
    r->top = na + nb;
    r->negative = a->negative ^ b->negative;
    fix_top(r);
    return true;
}

bool bn_sqr(BigNum* r, const BigNum* a, BigNumContext* ctx) noexcept {
    if (r == a) return false;
    int n = a->top;
    if (n == 0) {
        bn_zero(r);
        return true;
    }
    BnFrame frame(ctx);
    BigNum* sq = frame.get();
    if (!sq || !expand(r, 2 * n) || !expand(sq, 2 * n)) return false;
    limb* rp = r->words;
    const limb* ap = a->words;
    // The rows below add into r and never reach word 0 or the top word, so r has to start from
    // zero.
    std::memset(rp, 0, std::size_t(2 * n) * sizeof(limb));
    // Cross products a[i]*a[j], i < j, once each.
    for (int i = 0; i + 1 < n; ++i) rp[i + n] = w::mul_add(rp + 2 * i + 1, ap + i + 1, n - i - 1, ap[i]);
    // Doubled by a one-bit shift, then the squares added.
    limb hi = 0;
    // Twice the cross products is at most a * a, which fits in 2n words, so no bit is lost off the
    // top here or in the addition below.
    for (int i = 0; i < 2 * n; ++i) {
        limb v = rp[i];
        rp[i] = (v << 1) | hi;
        hi = v >> 63;
    }
    w::square(sq->words, ap, n);
    w::add(rp, rp, sq->words, 2 * n);
    r->top = 2 * n;
    r->negative = 0;
    fix_top(r);
    return true;
}

bool bn_shl(BigNum* r, const BigNum* a, int n) noexcept {
    if (n < 0) return false;
    if (a->top == 0) {
        bn_zero(r);
        return true;
    }
    int nw = n / kBnWordBits, nb = n % kBnWordBits;
    int t = a->top;
    int neg = a->negative;
    if (long(t) + nw + 1 > kBnMaxWords || !expand(r, t + nw + 1)) return false;
    limb* rp = r->words;
    const limb* ap = a->words;  // still valid: r == a has not been reallocated past its own data
    // A shift by 70 is one whole word and 6 bits. Whole-word shifts go separately because the
    // other branch would shift by 64, which is undefined.
    if (nb == 0) {
        std::memmove(rp + nw, ap, std::size_t(t) * sizeof(limb));
        rp[t + nw] = 0;
    } else {
        rp[t + nw] = ap[t - 1] >> (kBnWordBits - nb);
        // Runs from the top down so that with r == a each word is read before it is overwritten.
        // The low words are cleared last for the same reason.
        for (int i = t - 1; i >= 1; --i) rp[i + nw] = (ap[i] << nb) | (ap[i - 1] >> (kBnWordBits - nb));
        rp[nw] = ap[0] << nb;
    }
    if (nw) std::memset(rp, 0, std::size_t(nw) * sizeof(limb));
    r->top = t + nw + 1;
    r->negative = neg;
    fix_top(r);
    return true;
}

bool bn_shr(BigNum* r, const BigNum* a, int n) noexcept {
    if (n < 0) return false;
    int nw = n / kBnWordBits, nb = n % kBnWordBits;
    int t = a->top;
    // Also catches a == 0, whose top is 0.
    if (nw >= t) {
        bn_zero(r);
        return true;
    }
    int nt = t - nw;
    int neg = a->negative;
    if (r != a && !expand(r, nt)) return false;
    limb* rp = r->words;
    const limb* ap = a->words;
    if (nb == 0) {
        std::memmove(rp, ap + nw, std::size_t(nt) * sizeof(limb));
    } else {
        // Runs upward, since with r == a the source words lie at or above the one being written.
        // The shift acts on the magnitude, so -5 shifted by one bit gives -2.
        for (int i = 0; i < nt; ++i) {
            limb v = ap[i + nw] >> nb;
            if (i + nw + 1 < t) v |= ap[i + nw + 1] << (kBnWordBits - nb);
            rp[i] = v;
        }
    }
    r->top = nt;
    r->negative = neg;
    fix_top(r);
    return true;
}

bool bn_shl1(BigNum* r, const BigNum* a) noexcept { return bn_shl(r, a, 1); }
bool bn_shr1(BigNum* r, const BigNum* a) noexcept { return bn_shr(r, a, 1); }

bool bn_add_small(BigNum* a, bn_word v) noexcept {
    WordView view(v);
    return bn_add(a, a, &view.bn);
}

bn_word bn_mod_small(const BigNum* a, bn_word v) noexcept {
    // With v below 2^32 the remainder fits in 32 bits, so remainder and next half-word together
    // fit in 64. The all-ones return cannot be a real remainder and marks a refused v. The sign of
    // a is ignored.
    if (v == 0 || v > 0xffffffffu) return ~bn_word(0);
    bn_word rem = 0;
    for (int i = a->top - 1; i >= 0; --i) {
        rem = ((rem << 32) | (a->words[i] >> 32)) % v;
        rem = ((rem << 32) | (a->words[i] & 0xffffffffu)) % v;
    }
    return rem;
}

// Knuth's algorithm D on 64-bit digits (TAOCP vol. 2, 4.3.1): the divisor is
// normalised so that its top bit is set, every quotient digit is estimated
// from the top two digits of the window, corrected with the divisor's second
// digit, and put right by at most one add-back.
bool bn_divide(BigNum* quotient, BigNum* remainder, const BigNum* dividend, const BigNum* divisor,
               BigNumContext* ctx) noexcept {
    if (divisor->top == 0) return false;
    if (quotient && quotient == remainder) return false;
    if (bn_cmp_abs(dividend, divisor) < 0) {
        // The remainder is copied before the quotient is zeroed, because quotient may be the
        // dividend itself.
        if (remainder && !bn_copy(remainder, dividend)) return false;
        if (quotient) bn_zero(quotient);
        return true;
    }
    // Division truncates toward zero and the remainder takes the dividend's sign: -7 / 2 gives -3
    // and -1. Both signs are read now, as the outputs may overwrite the inputs.
    const int q_neg = dividend->negative ^ divisor->negative;
    const int r_neg = dividend->negative;
    const int n = divisor->top;
    const int m = dividend->top - n;

    BnFrame frame(ctx);
    BigNum* u = frame.get();
    BigNum* v = frame.get();
    BigNum* q = frame.get();
    // u gets one word more than the dividend, for the bits that normalisation shifts out of its
    // top.
    if (!u || !v || !q || !expand(u, dividend->top + 1) || !expand(v, n) || !expand(q, m + 1)) return false;
    limb* up = u->words;
    limb* vp = v->words;
    limb* qp = q->words;

    if (n == 1) {
        limb d = divisor->words[0], rem = 0;
        // The running remainder stays below d, so each partial quotient fits in one word.
        for (int i = dividend->top - 1; i >= 0; --i) qp[i] = w::div(rem, dividend->words[i], d, &rem);
        q->top = dividend->top;
        up[0] = rem;
        u->top = 1;
    } else {
        const int s = __builtin_clzll(divisor->words[n - 1]);
        const limb* dp = divisor->words;
        const limb* ap = dividend->words;
        const int na = dividend->top;
        // Handled apart because a shift by 64 - s would be undefined for s == 0.
        if (s == 0) {
            std::memcpy(vp, dp, std::size_t(n) * sizeof(limb));
            std::memcpy(up, ap, std::size_t(na) * sizeof(limb));
            up[na] = 0;
        } else {
            for (int i = n - 1; i > 0; --i) vp[i] = (dp[i] << s) | (dp[i - 1] >> (64 - s));
            vp[0] = dp[0] << s;
            up[na] = ap[na - 1] >> (64 - s);
            for (int i = na - 1; i > 0; --i) up[i] = (ap[i] << s) | (ap[i - 1] >> (64 - s));
            up[0] = ap[0] << s;
        }
        const limb d1 = vp[n - 1], d2 = vp[n - 2];
        for (int j = m; j >= 0; --j) {
            limb u2 = up[j + n], u1 = up[j + n - 1], u0 = up[j + n - 2];
            limb qhat, rhat;
            bool rhat_overflow = false;
            // With u2 == d1 the quotient of the two top words would not fit in one word, so the
            // largest digit is taken as the estimate.
            if (u2 >= d1) {
                qhat = ~limb(0);
                rhat = u1 + d1;  // (u2:u1) - qhat*d1 with u2 == d1
                rhat_overflow = rhat < u1;
            } else {
                qhat = w::div(u2, u1, d1, &rhat);
            }
            // Once rhat passes 2^64, the right-hand side exceeds any product of two words, so the
            // test could no longer lower qhat.
            while (!rhat_overflow) {
                w::dlimb lhs = w::dlimb(qhat) * d2;
                w::dlimb rhs = (w::dlimb(rhat) << 64) | u0;
                if (lhs <= rhs) break;
                --qhat;
                limb old = rhat;
                rhat += d1;
                rhat_overflow = rhat < old;
            }
            // window -= qhat * v
            limb carry = 0;
            unsigned char borrow = 0;
            for (int i = 0; i < n; ++i) {
                w::dlimb p = w::dlimb(qhat) * vp[i] + carry;
                carry = limb(p >> 64);
                unsigned long long t;
                borrow = _subborrow_u64(borrow, up[j + i], limb(p), &t);
                up[j + i] = t;
            }
            unsigned long long t;
            borrow = _subborrow_u64(borrow, up[j + n], carry, &t);
            up[j + n] = t;
            // A borrow means qhat was one too large. Adding the divisor back once repairs the
            // window, and the carry out cancels the borrow in its top word.
            if (borrow) {
                --qhat;
                limb c = w::add(up + j, up + j, vp, n);
                up[j + n] += c;
            }
            qp[j] = qhat;
        }
        q->top = m + 1;
        // remainder = window >> s
        if (s == 0) {
            u->top = n;
        } else {
            // The remainder is still scaled by 2^s; shifting it back gives the true value.
            for (int i = 0; i < n - 1; ++i) up[i] = (up[i] >> s) | (up[i + 1] << (64 - s));
            up[n - 1] >>= s;
            u->top = n;
        }
    }
    u->negative = 0;
    q->negative = 0;
    fix_top(u);
    fix_top(q);
    // Results leave the scratch values only here, so quotient and remainder may be the same
    // objects as the inputs.
    if (quotient) {
        if (!bn_copy(quotient, q)) return false;
        bn_set_negative(quotient, q_neg);
    }
    if (remainder) {
        if (!bn_copy(remainder, u)) return false;
        bn_set_negative(remainder, r_neg);
    }
    return true;
}

bool bn_mod(BigNum* r, const BigNum* a, const BigNum* m, BigNumContext* ctx) noexcept {
    return bn_divide(nullptr, r, a, m, ctx);
}

// r must not be m, which is read again after r has been written. For -7 mod 5 the division leaves
// -2, and adding 5 gives 3. A negative m is subtracted, which again adds its magnitude.
bool bn_mod_nonneg(BigNum* r, const BigNum* a, const BigNum* m, BigNumContext* ctx) noexcept {
    if (!bn_mod(r, a, m, ctx)) return false;
    if (!r->negative) return true;
    return m->negative ? bn_sub(r, r, m) : bn_add(r, r, m);
}

bool bn_gcd(BigNum* r, const BigNum* a_in, const BigNum* b_in, BigNumContext* ctx) noexcept {
    BnFrame frame(ctx);
    BigNum* a = frame.get();
    BigNum* b = frame.get();
    if (!a || !b || !bn_copy(a, a_in) || !bn_copy(b, b_in)) return false;
    a->negative = 0;
    b->negative = 0;
    if (bn_cmp(a, b) > 0) std::swap(a, b);
    // Stein's binary algorithm, a <= b throughout.
    int shared = 0;
    // Factors of two common to both are counted in shared and put back at the end. 12 and 18
    // become 6 and 9, then 3 and 9, then 3 and 3, then 0 and 3; 3 shifted by one gives 6.
    while (a->top != 0) {
        bool a_odd = bn_is_odd(a), b_odd = bn_is_odd(b);
        if (!a_odd && !b_odd) {
            if (!bn_shr1(a, a) || !bn_shr1(b, b)) return false;
            ++shared;
        } else if (!b_odd) {
            if (!bn_shr1(b, b)) return false;
        } else if (!a_odd) {
            if (!bn_shr1(a, a)) return false;
        } else {
            // The difference of two odd numbers is even, and the halving drops a 2 that cannot
            // divide the odd gcd.
            if (!bn_sub(b, b, a) || !bn_shr1(b, b)) return false;
        }
        if (bn_cmp(b, a) < 0) std::swap(a, b);
    }
    return bn_shl(r, b, shared);
}

// Extended Euclid carrying only the cofactor of a, with its sign kept apart.
BigNum* bn_inverse(const BigNum* a_in, const BigNum* n_in, BigNumContext* ctx) noexcept {
    if (n_in->top == 0) return nullptr;
    BnFrame frame(ctx);
    BigNum* A = frame.get();
    BigNum* B = frame.get();
    BigNum* X = frame.get();
    BigNum* Y = frame.get();
    BigNum* D = frame.get();
    BigNum* M = frame.get();
    BigNum* T = frame.get();
    if (!A || !B || !X || !Y || !D || !M || !T || !bn_copy(B, n_in)) return nullptr;
    B->negative = 0;
    if (!bn_mod_nonneg(A, a_in, B, ctx) || !bn_set(Y, 1)) return nullptr;
    bn_zero(X);
    // Modulo n, sign * Y * a equals A and -sign * X * a equals B, before and after each pass. X
    // and Y thus stay non-negative.
    int sign = 1;
    while (B->top != 0) {
        if (!bn_divide(D, M, A, B, ctx)) return nullptr;
        std::swap(A, B);  // A = old B
        std::swap(B, M);  // B = remainder
        if (!bn_mul(T, D, X) || !bn_add(T, T, Y)) return nullptr;
        std::swap(Y, X);  // Y = old X
        std::swap(X, T);  // X = D*X + Y
        sign = -sign;
    }
    // A now holds the gcd; anything but 1 means that no inverse exists.
    if (!bn_is_word(A, 1)) return nullptr;
    BigNum* nabs = M;  // free slot
    if (!bn_copy(nabs, n_in)) return nullptr;
    nabs->negative = 0;
    // For a = 3 and n = 7 the loop ends with Y = 2 and sign -1, so the inverse is 7 - 2 = 5, and 3
    // * 5 = 15 leaves 1.
    if (sign < 0 && !bn_sub(Y, nabs, Y)) return nullptr;
    BigNum* result = bn_new();
    if (!result) return nullptr;
    if (!bn_mod_nonneg(result, Y, nabs, ctx)) {
        bn_free_clear(result);
        return nullptr;
    }
    return result;
}

// --- scratch values -----------------------------------------------------

BigNumContext::~BigNumContext() {
    // Scratch values may have held secrets, so they are wiped as they are freed.
    for (BigNum* b : scratch_) bn_free_clear(b);
}

BigNum* BigNumContext::take() noexcept {
    if (depth_ == int(scratch_.size())) {
        BigNum* b = bn_new();
        if (!b) return nullptr;
        // push_back may throw, which must not escape a noexcept function; the new value is freed
        // rather than leaked.
        try {
            scratch_.push_back(b);
        } catch (...) {
            bn_free_clear(b);
            return nullptr;
        }
    }
    // The context keeps ownership, so callers must not free the result. Its value is reset to zero
    // but its capacity is kept, which spares later allocations.
    BigNum* b = scratch_[std::size_t(depth_++)];
    bn_zero(b);
    return b;
}

BigNum* BnFrame::get() noexcept { return ctx_->take(); }

std::unique_ptr<BigNumContext> bn_context_new() noexcept {
    std::unique_ptr<BigNumContext> ctx(new (std::nothrow) BigNumContext);
    if (!ctx) return nullptr;
    {
        // Takes the scratch values once so that they are allocated up front, and a shortage of
        // memory shows here. The braces end the frame before the context is returned.
        BnFrame frame(ctx.get());
        for (int i = 0; i < kContextScratch; ++i)
            if (!frame.get()) return nullptr;
    }
    return ctx;
}

// Taking the pointer by value ends the context here, which wipes its scratch values; a null
// pointer is harmless.
void bn_context_free(std::unique_ptr<BigNumContext> ctx) noexcept { ctx.reset(); }

}  // namespace vesk::crypto
