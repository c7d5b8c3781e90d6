/*
 * Performs RSA arithmetic on big numbers and adds and removes the PKCS#1 type 2 padding around it.
 * Operations first obtain a set of Montgomery contexts, either the one kept in the key or one
 * built for that call. A private operation then blinds its input, exponentiates by the CRT or by
 * the plain exponent, checks the result with e and unblinds it. Key generation runs through the
 * same path, since a new key is prepared and tested with a private operation before it is handed
 * out. Prepared contexts are shared between copies of a key, and the kept blinding pair is their
 * one changing part, guarded by a flag.
 */
#include "algorithms/crypto/rsa.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "algorithms/crypto/bignum_mont.h"
#include "algorithms/crypto/bignum_words.h"
#include "algorithms/crypto/prime.h"

namespace vesk::crypto {

using words::limb;

// Held through pointers to const and shared by key copies, so the fields that change during an
// operation are mutable and may be touched only by the thread that has set `busy`. A public key's
// set has mont_n alone.
struct RsaPrecomputed {
    std::unique_ptr<MontgomeryContext> mont_n;
    // CRT part, present when p and q are odd, multiply to n and the CRT
    // exponents and coefficient fit them.
    std::unique_ptr<MontgomeryContext> mont_p, mont_q;
    // The extra factor R cancels the R^-1 of a Montgomery product, so crt_private gets h q^-1 mod
    // p from one multiplication.
    SecureBuffer qinv_mont;  // q^-1 * R mod p, words of p
    // Stays false when the CRT numbers are absent or do not fit, which is no error: private_core
    // then uses the private exponent.
    bool crt = false;
    // A blinding pair (r^e R, r^-1 R mod n) kept between operations and
    // squared at each use, drawn afresh every kBlindingUses uses: a fresh
    // inverse costs a third of a private operation. `busy` is taken without
    // waiting; a caller that finds it taken draws a pair of its own.
    mutable std::atomic<bool> busy{false};
    // Both are sized in octets for the words of n, by precompute and for private keys only.
    // take_blinding reads any other size as "no kept pair".
    mutable SecureBuffer blind_mont, unblind_mont;
    mutable int uses = 0;
    // True only after a complete pair has been drawn; a failed draw clears it, so a partly written
    // pair is not squared and used later.
    mutable bool ready = false;
};

namespace {

// Hands the code back so that callers can set the text and return in one statement. On success no
// text is written, so a caller's pointer keeps its earlier value.
std::uint32_t fail(std::uint32_t code, const char** message, const char* text) noexcept {
    if (message) *message = text;
    return code;
}

// Zeroised word arrays of the fixed-length steps.
using Words = mont::LimbBuffer;

// The low n words of a (a has at most n significant words).
void load(limb* out, const BigNum* a, int n) noexcept {
    // The zero fill comes first because top may be smaller than n: the fixed-length steps read all
    // n words. Words of a beyond n are dropped silently, so callers check the size where it is not
    // already assured.
    std::memset(out, 0, std::size_t(n) * sizeof(limb));
    std::memcpy(out, a->words, std::size_t(std::min(a->top, n)) * sizeof(limb));
}

// Brings a fixed-length array back to a normalised BigNum. The words {5, 0, 0} give top = 1, and
// an all-zero array gives top = 0.
bool store(BigNum* r, const limb* v, int n) noexcept {
    if (!bn_grow(r, long(n) * kBnWordBits)) return false;
    std::memcpy(r->words, v, std::size_t(n) * sizeof(limb));
    r->top = n;
    r->negative = 0;
    while (r->top > 0 && r->words[r->top - 1] == 0) --r->top;
    return true;
}

// Compares from the most significant word down. Equal numbers give false, so the test is strict,
// as the range checks against the modulus need.
bool less_than(const limb* a, const limb* b, int n) noexcept {
    for (int i = n - 1; i >= 0; --i)
        if (a[i] != b[i]) return a[i] < b[i];
    return false;
}

// a mod m for a of a_words words, where the caller knows a < m * R.
void reduce_mod(limb* r, const limb* a, int a_words, const MontgomeryContext& m, bool below_mR, limb* t) noexcept {
    // Reduction gives a R^-1, and the product with rr = R^2 mod m brings in R^2 R^-1 = R, which
    // leaves a mod m. This holds only for a < m R in at most twice the words of m; other inputs
    // take the bitwise route.
    if (below_mR && a_words <= 2 * m.n_words) {
        mont::reduce(r, a, a_words, m, t);  // a R^-1
        mont::mul(r, r, m.rr->words, m, t);  // a
    } else {
        mont::reduce_bitwise(r, a, a_words, m);
    }
}

// Null means that memory or a context set-up failed. A usable set without the CRT part is returned
// as a success with crt false, so a caller must not take non-null to mean that mont_p and mont_q
// exist.
std::shared_ptr<RsaPrecomputed> precompute(const BigNum* n, const RsaPrivateKey* priv) noexcept {
    std::shared_ptr<RsaPrecomputed> pre;
    try {
        pre = std::make_shared<RsaPrecomputed>();
    } catch (...) {
        return nullptr;
    }
    pre->mont_n = bn_mont_new();
    if (!pre->mont_n || !bn_mont_setup(pre->mont_n.get(), n)) return nullptr;
    if (!priv) return pre;
    try {
        // Allocated here once, so that a later operation holding `busy` has only to fill them. For
        // a public key the function has already returned and they stay empty.
        pre->blind_mont.resize(std::size_t(pre->mont_n->n_words) * sizeof(limb));
        pre->unblind_mont.resize(std::size_t(pre->mont_n->n_words) * sizeof(limb));
    } catch (...) {
        return nullptr;
    }
    const BigNum* p = priv->prime1.get();
    const BigNum* q = priv->prime2.get();
    if (!p || !q || !priv->exponent1 || !priv->exponent2 || !priv->coefficient) return pre;
    if (!bn_is_odd(p) || !bn_is_odd(q) || bn_bit_length(p) < 2 || bn_bit_length(q) < 2) return pre;
    // crt_private loads these numbers into exactly lp or lq words, and load would cut off a longer
    // one without notice. Such a key keeps working through its private exponent.
    if (priv->exponent1->top > p->top || priv->exponent2->top > q->top || priv->coefficient->top > p->top)
        return pre;
    BnPtr pq = bn_make();
    if (!pq || !bn_mul(pq.get(), p, q)) return nullptr;
    // The bounds in crt_private rest on n = p q: the choice of reduction for c, and the fact that
    // m2 + q h fits the words of n.
    if (bn_cmp(pq.get(), n) != 0) return pre;
    pre->mont_p = bn_mont_new();
    pre->mont_q = bn_mont_new();
    if (!pre->mont_p || !pre->mont_q || !bn_mont_setup(pre->mont_p.get(), p) || !bn_mont_setup(pre->mont_q.get(), q))
        return nullptr;
    const int lp = pre->mont_p->n_words;
    Words w;
    // The first lp words take the coefficient, the rest is scratch for the one multiplication
    // below.
    if (!w.alloc(std::size_t(lp) + std::size_t(mont::scratch_words(lp)))) return nullptr;
    try {
        pre->qinv_mont.resize(std::size_t(lp) * sizeof(limb));
    } catch (...) {
        return nullptr;
    }
    // qinv < R and rr < p, so one Montgomery product gives qinv * R mod p.
    load(w.get(), priv->coefficient.get(), lp);
    mont::mul(reinterpret_cast<limb*>(pre->qinv_mont.data()), w.get(), pre->mont_p->rr->words, *pre->mont_p,
              w.get() + lp);
    // Set last, when both contexts and qinv_mont are complete, because private_core looks at
    // nothing else before entering crt_private.
    pre->crt = true;
    return pre;
}

// m = c^d mod n by the CRT (RFC 8017 5.1.2, two primes), c < n in ln words.
// Constant time for the lengths of p and q.
bool crt_private(const RsaPrivateKey& key, const RsaPrecomputed& pre, const limb* c, limb* m) noexcept {
    const MontgomeryContext& P = *pre.mont_p;
    const MontgomeryContext& Q = *pre.mont_q;
    const int lp = P.n_words, lq = Q.n_words, ln = pre.mont_n->n_words;
    const int lt = mont::scratch_words(std::max(lp, lq));
    Words w;
    // The sizes follow the pointers below: four arrays of lp words (cp, m1, h, dp), three of lq
    // (cq, m2, dq), the product with one spare word, then scratch for the larger of the two
    // primes. A new array must be added in both places.
    if (!w.alloc(std::size_t(4 * lp + 3 * lq + (lp + lq + 1) + lt))) return false;
    limb* cp = w.get();
    limb* m1 = cp + lp;
    limb* h = m1 + lp;
    limb* dp = h + lp;
    limb* cq = dp + lp;
    limb* m2 = cq + lq;
    limb* dq = m2 + lq;
    limb* prod = dq + lq;
    limb* t = prod + lp + lq + 1;

    // c < n = p q: below p R_p when q has no more words than p, and so on.
    reduce_mod(cp, c, ln, P, lq <= lp, t);
    // If p had 17 words and q 16, c could reach q R_p, above the q R_q that the quick reduction
    // allows, so this side would go bitwise while the p side stays quick.
    reduce_mod(cq, c, ln, Q, lp <= lq, t);
    // The exponents are padded to the full word count, and the bit counts passed below come from
    // lp and lq, so the work does not vary with the exponents' own lengths.
    load(dp, key.exponent1.get(), lp);
    load(dq, key.exponent2.get(), lq);
    // exp2 runs both halves in one call but takes a single bit count, so it serves only primes of
    // equal word length.
    if (lp == lq) {
        if (!mont::exp2(m1, cp, dp, P, m2, cq, dq, Q, lp * kBnWordBits)) return false;
    } else if (!mont::exp(m1, cp, dp, lp * kBnWordBits, P) || !mont::exp(m2, cq, dq, lq * kBnWordBits, Q)) {
        return false;
    }

    // h = (m1 - m2) q^-1 mod p
    std::memset(prod, 0, std::size_t(lp + lq + 1) * sizeof(limb));
    // m2 is below q but not always below p, so it is reduced mod p before the subtraction. The
    // zero fill above supplies its upper words when p is the longer prime.
    std::memcpy(prod, m2, std::size_t(lq) * sizeof(limb));
    reduce_mod(h, prod, std::max(lp, lq), P, lq <= lp, t);
    // Both operands are below p here, and the difference wraps back into that range. With p = 11,
    // q = 7 and m = 20: m1 = 9, m2 = 6, q^-1 mod p = 8, so h = 3 * 8 mod 11 = 2 and m = 6 + 7 * 2
    // = 20.
    mont::sub_mod(h, m1, h, P);
    mont::mul(h, h, reinterpret_cast<const limb*>(pre.qinv_mont.data()), P, t);

    // m = m2 + q h, below p q = n.
    const limb* qw = Q.modulus->words;  // q as set up, lq words
    // Cleared again because m2 still lies in the low words, while the product needs its spare top
    // word to start at zero.
    std::memset(prod, 0, std::size_t(lp + lq + 1) * sizeof(limb));
    prod[lq] = words::mul(prod, qw, lq, h[0]);
    // Row i is added at offset i, and its carry goes to prod[lq + i], a word no earlier row has
    // reached, so plain assignment is enough.
    for (int i = 1; i < lp; ++i) prod[lq + i] = words::mul_add(prod + i, qw, lq, h[i]);
    limb carry = words::add(prod, prod, m2, lq);
    // Runs through all the upper words even once the carry is zero, so the time does not show how
    // far it travelled. A sum that wrapped is smaller than the carry added: all ones plus 1 gives
    // 0 < 1, so the carry goes on.
    for (int i = lq; i < lp + lq + 1; ++i) {
        limb s = prod[i] + carry;
        carry = s < carry;
        prod[i] = s;
    }
    limb spill = 0;
    // n may take one word fewer than lp + lq, and the product has a spare word besides. With
    // consistent numbers these upper words are zero; anything else returns false, and private_core
    // turns to the plain exponent.
    for (int i = ln; i < lp + lq + 1; ++i) spill |= prod[i];
    std::memcpy(m, prod, std::size_t(ln) * sizeof(limb));
    return spill == 0;
}

// r uniform in [1, n), drawn from the source.
bool random_below(limb* r, const BigNum* n, RandomSource& source) noexcept {
    const int ln = n->top;
    const int bits = bn_bit_length(n);
    // Candidates out of range are thrown away rather than reduced mod n, which would favour small
    // values. After masking about half or more of them pass, so 256 misses in a row point to a
    // broken source.
    for (int attempt = 0; attempt < 256; ++attempt) {
        if (source.get_bytes(reinterpret_cast<std::uint8_t*>(r), std::size_t(ln) * sizeof(limb)) != 0) return false;
        int extra = ln * kBnWordBits - bits;
        // Clears the bits above the length of n. For a 2047-bit n in 64-bit words extra is 1, and
        // the top bit of the last word goes.
        if (extra) r[ln - 1] &= ~limb(0) >> extra;
        limb any = 0;
        for (int i = 0; i < ln; ++i) any |= r[i];
        // Zero is refused because it has no inverse and could not be unblinded.
        if (any && less_than(r, n->words, ln)) return true;
    }
    return false;
}

bool equal_words(const limb* a, const limb* b, int n) noexcept {
    return std::memcmp(a, b, std::size_t(n) * sizeof(limb)) == 0;
}

// Counts squarings, not operations: a fresh pair serves one operation with uses = 0, then up to 32
// squared pairs follow before the next draw.
constexpr int kBlindingUses = 32;

// A fresh blinding pair in Montgomery form: blind = r^e R, unblind = r^-1 R.
// The inverse is taken of r u R^-1 for a second random u, so the
// variable-time Euclid never sees r itself.
std::uint32_t fresh_blinding(const MontgomeryContext& N, const BigNum* e, RandomSource& source, BigNumContext* ctx,
                             limb* blind, limb* unblind, limb* work, const char** message) noexcept {
    // The caller's work area must hold 2 ln words for r and u plus the Montgomery scratch;
    // private_core sizes its last array for this.
    const int ln = N.n_words;
    limb* r = work;
    limb* u = r + ln;
    limb* t = u + ln;
    BnFrame frame(ctx);
    BigNum* x = frame.get();
    BigNum* y = frame.get();
    if (!x || !y) return fail(kRsaErrPrivateOp, message, "Failed to create BN");
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (!random_below(r, N.modulus.get(), source) || !random_below(u, N.modulus.get(), source))
            return fail(kRsaErrPrivateOp, message, "Failed to get random blinding value");
        // unblind serves as a temporary for the product r u R^-1 until the inverse is known, so
        // its content means nothing if a later step fails.
        mont::mul(unblind, r, u, N, t);
        if (!store(x, unblind, ln)) return fail(kRsaErrPrivateOp, message, "Failed to create BN");
        BnPtr inv(bn_inverse(x, N.modulus.get(), ctx));
        if (!inv) continue;  // r u shares a factor with n: draw again
        load(unblind, inv.get(), ln);
        mont::mul(unblind, unblind, u, N, t);  // (r u R^-1)^-1 u R^-1 = r^-1
        // The factor R left in the value cancels in private_core's last Montgomery product, so
        // unblinding costs one multiplication and no conversion.
        mont::to_mont(unblind, unblind, N, t);
        if (!store(x, r, ln) || !bn_modexp_public(y, x, e, &N, ctx))
            return fail(kRsaErrPrivateOp, message, "BN modexp failed");
        load(blind, y, ln);
        mont::to_mont(blind, blind, N, t);
        return 0;
    }
    return fail(kRsaErrPrivateOp, message, "BN modexp failed");
}

// The blinding pair for one operation: from the key's kept pair when it is
// free, else fresh.
std::uint32_t take_blinding(const RsaPrecomputed& pre, const BigNum* e, RandomSource& source, BigNumContext* ctx,
                            limb* blind, limb* unblind, limb* work, const char** message) noexcept {
    const MontgomeryContext& N = *pre.mont_n;
    const int ln = N.n_words;
    const std::size_t bytes = std::size_t(ln) * sizeof(limb);
    // The size test must stay first: with no kept pair the exchange is then skipped and `busy` is
    // not left set. When the exchange finds the flag already set, this call does not own it and
    // must not clear it on the way out.
    if (pre.blind_mont.size() != bytes || pre.busy.exchange(true, std::memory_order_acquire))
        return fresh_blinding(N, e, source, ctx, blind, unblind, work, message);
    limb* kept_blind = reinterpret_cast<limb*>(pre.blind_mont.data());
    limb* kept_unblind = reinterpret_cast<limb*>(pre.unblind_mont.data());
    std::uint32_t code = 0;
    if (pre.ready && pre.uses < kBlindingUses) {
        // Squaring both halves keeps them matched: (r^e R)^2 R^-1 = (r^2)^e R, and likewise r^-2 R
        // for the other, so the new pair is the one for r^2.
        mont::mul(kept_blind, kept_blind, kept_blind, N, work);
        mont::mul(kept_unblind, kept_unblind, kept_unblind, N, work);
        ++pre.uses;
    } else {
        // Writes straight into the kept arrays, which a failure can leave half changed. Clearing
        // ready makes the next caller draw again.
        code = fresh_blinding(N, e, source, ctx, kept_blind, kept_unblind, work, message);
        pre.ready = code == 0;
        pre.uses = 0;
    }
    if (code == 0) {
        // Copied out while the flag is still held, since another thread may square the kept pair
        // as soon as it is released.
        std::memcpy(blind, kept_blind, bytes);
        std::memcpy(unblind, kept_unblind, bytes);
    }
    // Reached on failure too, or the kept pair would stay locked for good. The release order pairs
    // with the acquire in the exchange, so the next holder sees the new pair, uses and ready.
    pre.busy.store(false, std::memory_order_release);
    return code;
}

// m = c^d mod n for c < n (ln words): blinded by r^e, CRT (or the plain
// exponent), checked with e, unblinded. Returns 0 or a code with message.
std::uint32_t private_core(const RsaPrivateKey& key, const RsaPrecomputed& pre, const limb* c, limb* m,
                           RandomSource& source, const char** message) noexcept {
    const MontgomeryContext& N = *pre.mont_n;
    const int ln = N.n_words;
    const BigNum* e = key.public_exponent.get();
    // e is needed even though the operation uses d: both the blinding factor and the check of the
    // result are powers of e.
    if (!e || bn_is_zero(e)) return fail(kRsaErrPrivateOp, message, "BN modexp failed");
    auto ctx = bn_context_new();
    Words w;
    // Six arrays of ln words, then t with 2 ln words more than the scratch, because fresh_blinding
    // keeps r and u there.
    if (!ctx || !w.alloc(std::size_t(8 * ln) + std::size_t(mont::scratch_words(ln))))
        return fail(kRsaErrPrivateOp, message, "Failed to create BN context");
    limb* blind = w.get();
    limb* rinv = blind + ln;
    limb* cb = rinv + ln;
    limb* mb = cb + ln;
    limb* check = mb + ln;
    limb* dw = check + ln;
    limb* t = dw + ln;  // 2 ln + scratch words
    BnFrame frame(ctx.get());
    BigNum* x = frame.get();
    BigNum* y = frame.get();
    if (!x || !y) return fail(kRsaErrPrivateOp, message, "Failed to create BN");
    if (std::uint32_t code = take_blinding(pre, e, source, ctx.get(), blind, rinv, t, message)) return code;

    // cb = c * blind mod n (blind is in Montgomery form)
    mont::mul(cb, c, blind, N, t);

    // Raises the blinded result to e and expects the blinded input back. The range test comes
    // first because mb + n would pass the power check as well, though it is not the reduced
    // result.
    auto checked = [&]() -> bool {
        if (!less_than(mb, N.modulus->words, ln)) return false;
        if (!store(x, mb, ln) || !bn_modexp_public(y, x, e, &N, ctx.get())) return false;
        load(check, y, ln);
        return equal_words(check, cb, ln);
    };
    // A failure of the CRT route is not reported: mb is computed again with d, and only if that is
    // missing, too long or fails the same check does the operation end in an error.
    bool ok = pre.crt && crt_private(key, pre, cb, mb) && checked();
    if (!ok) {
        const BigNum* d = key.private_exponent.get();
        // The length test protects load from cutting d short. The exponent is padded to ln words
        // and the bit count is that of n's words, so the length of d does not show in the work
        // done.
        ok = d && d->top <= ln && (load(dw, d, ln), mont::exp(mb, cb, dw, ln * kBnWordBits, N)) && checked();
    }
    if (!ok) return fail(kRsaErrPrivateOp, message, "BN modexp failed");

    // m = mb * r^-1 mod n
    mont::mul(m, mb, rinv, N, t);
    return 0;
}

// A kept set is used as it is, without comparing it with n, so whoever changes a key's numbers
// must drop it. A set built here lives only as long as the caller's pointer, and its blinding pair
// goes with it.
std::shared_ptr<const RsaPrecomputed> prepared(const BigNum* n, const RsaPrivateKey* priv,
                                               const std::shared_ptr<const RsaPrecomputed>& have) noexcept {
    if (have) return have;
    if (!n) return nullptr;
    return precompute(n, priv);
}

// A missing number is copied as missing and counts as success, so keys without CRT numbers can be
// copied. False means that the duplication failed.
bool copy_number(BnPtr& to, const BnPtr& from) noexcept {
    if (!from) {
        to.reset();
        return true;
    }
    to.reset(bn_dup(from.get()));
    return to != nullptr;
}

// With no target given, a new number is made and `to` takes ownership. The old number is released
// even on failure, which leaves `to` null.
bool number_from(BnPtr& to, std::span<const std::uint8_t> bytes) noexcept {
    to.reset(bn_from_bytes(bytes.data(), bytes.size(), nullptr));
    return to != nullptr;
}

// e^-1 mod m for the prime e = 65537 and m prime to it, without a
// data-dependent Euclid: d = (1 + k m) / e with k = -m^-1 mod e, where m^-1
// mod e comes from Fermat's little theorem.
bool inverse_of_e(BigNum* d, const BigNum* m, BigNumContext* ctx) noexcept {
    // The method with small numbers, e = 5 and m = 12: r = 2, inv = 2^3 mod 5 = 3, k = 5 - 3 = 2,
    // so d = (1 + 2 * 12) / 5 = 5, and 5 * 5 = 25 is 1 mod 12. As k is below e, d comes out below
    // m and needs no reduction.
    const std::uint64_t e = kRsaPublicExponent;
    std::uint64_t r = bn_mod_small(m, e);
    std::uint64_t inv = 1, base = r;
    for (std::uint64_t x = e - 2; x; x >>= 1) {  // fixed count: e - 2 is public
        // Both factors are at most 65536, so the products stay within 2^32 and cannot overflow.
        // The product is computed in every round and the mask picks it or the old value, without a
        // branch.
        std::uint64_t prod = (inv * base) % e;
        std::uint64_t mask = 0 - (x & 1);
        inv = (prod & mask) | (inv & ~mask);
        base = (base * base) % e;
    }
    // e divides m, so there is no inverse; without this test inv would be 0 and k would be e.
    if (r == 0) return false;
    BnFrame frame(ctx);
    BigNum* k = frame.get();
    BigNum* t = frame.get();
    BigNum* ev = frame.get();
    BigNum* rem = frame.get();
    if (!rem || !bn_set(k, e - inv) || !bn_set(ev, e) || !bn_mul(t, m, k) || !bn_add_small(t, 1)) return false;
    if (!bn_divide(d, rem, t, ev, ctx)) return false;
    // A remainder would mean that k was not -m^-1 mod e, so the exact division confirms the
    // result.
    return bn_is_zero(rem);
}

}  // namespace

// --- keys ---------------------------------------------------------------

std::uint32_t rsa_public_key_from_bytes(RsaPublicKey& key, std::span<const std::uint8_t> n,
                                        std::span<const std::uint8_t> e) noexcept {
    // Dropped before the numbers change, because prepared would otherwise go on using the contexts
    // of the old modulus.
    key.precomputed.reset();
    return number_from(key.modulus, n) && number_from(key.public_exponent, e) ? 0 : 1;
}

std::uint32_t rsa_private_key_from_bytes(RsaPrivateKey& key, const std::span<const std::uint8_t> (&v)[8]) noexcept {
    key.precomputed.reset();
    // Reading stops at the first failure. The key then holds new numbers up to that point, null
    // for the failed one and its former numbers after it, so it must not be used after a result of
    // 1.
    bool ok = number_from(key.modulus, v[0]) && number_from(key.public_exponent, v[1]) &&
              number_from(key.private_exponent, v[2]) && number_from(key.prime1, v[3]) &&
              number_from(key.prime2, v[4]) && number_from(key.exponent1, v[5]) &&
              number_from(key.exponent2, v[6]) && number_from(key.coefficient, v[7]);
    return ok ? 0 : 1;
}

std::uint32_t rsa_copy(RsaPublicKey& to, const RsaPublicKey& from) noexcept {
    to.precomputed = from.precomputed;
    return copy_number(to.modulus, from.modulus) && copy_number(to.public_exponent, from.public_exponent) ? 0 : 1;
}

// The copy also shares the kept blinding pair, so copies used at the same time compete for its
// flag; the one that finds it taken draws a fresh pair.
std::uint32_t rsa_copy(RsaPrivateKey& to, const RsaPrivateKey& from) noexcept {
    to.precomputed = from.precomputed;
    bool ok = copy_number(to.modulus, from.modulus) && copy_number(to.public_exponent, from.public_exponent) &&
              copy_number(to.private_exponent, from.private_exponent) && copy_number(to.prime1, from.prime1) &&
              copy_number(to.prime2, from.prime2) && copy_number(to.exponent1, from.exponent1) &&
              copy_number(to.exponent2, from.exponent2) && copy_number(to.coefficient, from.coefficient);
    return ok ? 0 : 1;
}

std::uint32_t rsa_public_of(RsaPublicKey& to, const RsaPrivateKey& from) noexcept {
    // The private key's set is not passed on, as it holds the contexts of p and q and the blinding
    // pair. The public key gets its own through rsa_prepare or per call.
    to.precomputed.reset();
    return copy_number(to.modulus, from.modulus) && copy_number(to.public_exponent, from.public_exponent) ? 0 : 1;
}

std::uint32_t rsa_prepare(RsaPublicKey& key) noexcept {
    if (!key.modulus) return kRsaErrPublicOp;
    auto pre = precompute(key.modulus.get(), nullptr);
    if (!pre) return kRsaErrPublicOp;
    // Replaced only after success, so a failed call leaves the earlier set in place.
    key.precomputed = std::move(pre);
    return 0;
}

std::uint32_t rsa_prepare(RsaPrivateKey& key) noexcept {
    if (!key.modulus) return kRsaErrPrivateOp;
    auto pre = precompute(key.modulus.get(), &key);
    if (!pre) return kRsaErrPrivateOp;
    // Writes to the key object without a lock, so it must not run while another thread uses the
    // same object. Copies made earlier keep the old set, which lives until its last holder is
    // gone.
    key.precomputed = std::move(pre);
    return 0;
}

// --- operations ---------------------------------------------------------

std::uint32_t rsa_public_op(const RsaPublicKey& key, std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out,
                            const char** message) noexcept {
    auto pre = prepared(key.modulus.get(), nullptr, key.precomputed);
    // The exponentiation takes one scratch value: made when taken, rather
    // than the dozen a fresh context makes ahead.
    BigNumContext ctx;
    BnPtr a = bn_make(), r = bn_make();
    if (!a || !r) return fail(kRsaErrPublicOp, message, "Failed to create BN context");
    if (!pre || !key.public_exponent) return fail(kRsaErrPublicOp, message, "BN modext failed");
    if (!bn_from_bytes(in.data(), in.size(), a.get())) return fail(kRsaErrPublicOp, message, "bin2bn failed");
    // Compares values, not lengths, so an input with leading zero octets may be longer than the
    // modulus and still be accepted.
    if (bn_cmp_abs(a.get(), pre->mont_n->modulus.get()) >= 0)
        return fail(kRsaErrPublicOp, message, "Input not below the modulus");
    if (!bn_modexp_public(r.get(), a.get(), key.public_exponent.get(), pre->mont_n.get(), &ctx))
        return fail(kRsaErrPublicOp, message, "BN modext failed");
    // The function is noexcept, so an allocation failure that escaped here would end the program;
    // it is turned into an error code instead.
    try {
        out = bn_to_vector(r.get());
    } catch (...) {
        return fail(kRsaErrPublicOp, message, "Failed to create BN context");
    }
    return 0;
}

namespace {

// The private operation into a block of exactly k octets.
std::uint32_t private_block(const RsaPrivateKey& key, std::span<const std::uint8_t> in, RandomSource& source,
                            SecureBuffer& block, std::size_t& k, const char** message) noexcept {
    auto pre = prepared(key.modulus.get(), &key, key.precomputed);
    if (!pre) return fail(kRsaErrPrivateOp, message, "Failed to create BN context");
    const BigNum* n = pre->mont_n->modulus.get();
    const int ln = pre->mont_n->n_words;
    // Taken from the contexts' modulus and set before the input is examined.
    k = bn_byte_length(n);
    BnPtr a = bn_make();
    if (!a) return fail(kRsaErrPrivateOp, message, "Failed to create BN");
    if (!bn_from_bytes(in.data(), in.size(), a.get())) return fail(kRsaErrPrivateOp, message, "bin2bn failed");
    if (bn_cmp_abs(a.get(), n) >= 0) return fail(kRsaErrPrivateOp, message, "Input not below the modulus");
    Words w;
    if (!w.alloc(std::size_t(2 * ln))) return fail(kRsaErrPrivateOp, message, "Failed to create BN");
    limb* c = w.get();
    limb* m = c + ln;
    load(c, a.get(), ln);
    if (std::uint32_t code = private_core(key, *pre, c, m, source, message)) return code;
    try {
        block.resize(k);
    } catch (...) {
        return fail(kRsaErrPrivateOp, message, "Failed to create BN");
    }
    // Writes the words out with the most significant octet first. For k = 256, i = 0 takes octet
    // 255, the top octet of m[31]. The count and the addresses depend on k alone, and leading zero
    // octets are kept.
    for (std::size_t i = 0; i < k; ++i) {
        std::size_t octet = k - 1 - i;
        block[i] = std::uint8_t(m[octet / 8] >> (8 * (octet % 8)));
    }
    return 0;
}

}  // namespace

std::uint32_t rsa_private_op(const RsaPrivateKey& key, std::span<const std::uint8_t> in, RandomSource& source,
                             SecureBuffer& out, const char** message) noexcept {
    SecureBuffer block;
    std::size_t k = 0;
    if (std::uint32_t code = private_block(key, in, source, block, k, message)) return code;
    // Stripping looks at the result's value, so its time and the output length show the number of
    // leading zero octets; rsa_private_op_fixed leaves this step out. A result of 0 gives an empty
    // output.
    std::size_t skip = 0;
    while (skip < k && block[skip] == 0) ++skip;
    try {
        out.assign(block.data() + skip, k - skip);
    } catch (...) {
        return fail(kRsaErrPrivateOp, message, "Failed to create BN");
    }
    return 0;
}

std::uint32_t rsa_private_op_fixed(const RsaPrivateKey& key, std::span<const std::uint8_t> in, RandomSource& source,
                                   SecureBuffer& out, const char** message) noexcept {
    std::size_t k = 0;
    return private_block(key, in, source, out, k, message);
}

std::uint32_t rsa_pkcs1_wrap(const RsaPublicKey& key, std::span<const std::uint8_t> data, RandomSource& source,
                             std::vector<std::uint8_t>& out, const char** message) noexcept {
    if (!key.modulus) return fail(kRsaErrPublicOp, message, "BN modext failed");
    const std::size_t k = bn_byte_length(key.modulus.get());
    // k < 11 is tested first because k - 11 is unsigned and would wrap to a huge limit.
    if (k < 11 || data.size() > k - 11) return fail(kRsaErrWrapTooLong, message, "");
    SecureBuffer block;
    try {
        block.resize(k);
    } catch (...) {
        return fail(kRsaErrPublicOp, message, "Failed to create BN context");
    }
    // Three octets go to the leading 00 02 and the separator. With k = 256 and the longest data,
    // 245 octets, ps is 8, the least the unwrapping side accepts.
    const std::size_t ps = k - 3 - data.size();
    block[0] = 0;
    block[1] = 2;
    if (source.get_bytes(block.data() + 2, ps) != 0) return fail(kRsaErrPublicOp, message, "Failed to get random bytes");
    // Zero octets are drawn again rather than mapped to a fixed value.
    for (std::size_t i = 2; i < 2 + ps; ++i) {
        // Allows 64 new draws for each octet. A zero comes up once in 256 draws, so using them all
        // up means the source does not work, and the call fails rather than loops for ever.
        for (int tries = 0; block[i] == 0; ++tries) {
            if (tries == 64 || source.get_bytes(block.data() + i, 1) != 0)
                return fail(kRsaErrPublicOp, message, "Failed to get random bytes");
        }
    }
    // The padding before it holds no zero, so this is the first zero octet after the block type,
    // which is how the unwrapping side finds the data.
    block[2 + ps] = 0;
    // An empty span may carry a null pointer, which memcpy must not be given even for a length of
    // 0.
    if (!data.empty()) std::memcpy(block.data() + 3 + ps, data.data(), data.size());
    std::vector<std::uint8_t> value;
    // The leading zero octet keeps the block below n, whose top octet is not zero, so the range
    // check there cannot refuse it.
    if (std::uint32_t code = rsa_public_op(key, block.span(), value, message)) return code;
    try {
        // rsa_public_op returns no leading zero octets, so they are put back: a value of 255
        // octets under a 256-octet modulus gets one.
        out.assign(k - value.size(), 0);
        out.insert(out.end(), value.begin(), value.end());
    } catch (...) {
        return fail(kRsaErrPublicOp, message, "Failed to create BN context");
    }
    return 0;
}

namespace {
// All-ones when a equals b, else 0, without a branch.
std::uint32_t ct_eq(std::uint32_t a, std::uint32_t b) noexcept { return std::uint32_t(0) - (((a ^ b) - 1) >> 31); }
} // namespace

std::uint32_t pkcs1_type2_message(std::span<const std::uint8_t> block, std::size_t* start) noexcept {
    const std::size_t n = block.size();
    // Lengths are public.
    if (n < 10 || n > 0x7FFFFFFF) {
        *start = 0;
        return 0;
    }
    // ct_eq on octets: equal ones give 0 - 1, whose top bit is set and spreads to all ones;
    // different ones give a value from 0 to 254, whose top bit is clear.
    std::uint32_t good = ct_eq(block[0], 2);
    std::uint32_t looking = ~std::uint32_t(0);
    std::uint32_t zero_at = 0;
    // Walks the whole block wherever the separator lies. With 02, eight non-zero octets and 00,
    // zero_at is 9 and the message starts at 10; a zero at index 8 makes zero_at - 9 wrap, its top
    // bit is set and the block is refused.
    for (std::size_t i = 1; i < n; ++i) {
        const std::uint32_t is_zero = ct_eq(block[i], 0);
        // Must come before `looking` is cleared, or the first zero would mask out its own index.
        // Later zeros add nothing.
        zero_at |= std::uint32_t(i) & looking & is_zero;
        looking &= ~is_zero;
    }
    // No zero was met at all, so there is no separator.
    good &= ~looking;
    // zero_at >= 9 (eight padding octets): subtracting gives no borrow.
    good &= std::uint32_t(0) - (((zero_at - 9) >> 31) ^ 1);
    *start = static_cast<std::size_t>((zero_at + 1) & good);
    return good;
}

std::uint32_t rsa_pkcs1_unwrap(const RsaPrivateKey& key, std::span<const std::uint8_t> wrapped, RandomSource& source,
                               SecureBuffer& out, const char** message) noexcept {
    static const char* const kBadBlock = "Bad padding in unwrapped data";
    if (!key.modulus) return fail(kRsaErrPrivateOp, message, "Failed to create BN context");
    const std::size_t k = bn_byte_length(key.modulus.get());
    // Lengths and range are public: refused before any secret is touched.
    if (k < 11 || wrapped.size() > k) return fail(kRsaErrUnwrap, message, kBadBlock);
    SecureBuffer block;
    std::size_t kk = 0;
    const char* why = nullptr;
    std::uint32_t code = private_block(key, wrapped, source, block, kk, &why);
    if (code) {
        // Relies on the exact text set in private_block: if the wording changes there and not
        // here, an input out of range is reported with another code than bad padding.
        if (why && std::strcmp(why, "Input not below the modulus") == 0) return fail(kRsaErrUnwrap, message, kBadBlock);
        return fail(code, message, why);
    }
    // 00, then 02 PS 00 M examined in full.
    std::size_t start = 0;
    // The single & makes the type 2 check run even when the first octet is wrong. As k is at least
    // 11, the rest of the block has the 10 octets that check needs.
    const std::uint32_t good = ct_eq(block[0], 0) & pkcs1_type2_message(block.span().subspan(1, k - 1), &start);
    if (!good) return fail(kRsaErrUnwrap, message, kBadBlock);
    try {
        // start counts from the second octet of the block, hence the 1 added. A message of length
        // zero is valid and gives an empty output.
        out.assign(block.data() + 1 + start, k - 1 - start);
    } catch (...) {
        return fail(kRsaErrPrivateOp, message, "Failed to create BN");
    }
    return 0;
}

// --- key generation -----------------------------------------------------

std::uint32_t rsa_generate_key(int bits, RandomSource& source, RsaPrivateKey& out, const char** message) noexcept {
    if (bits < kRsaMinGenerateBits || bits > kRsaMaxBits) return fail(kRsaErrInvalidKeySize, message, "");
    auto ctx = bn_context_new();
    if (!ctx) return fail(kRsaErrCreateKey, message, "Failed to create BN context");
    // An odd size gives p the extra bit: 2047 bits split into 1024 and 1023.
    const int pbits = (bits + 1) / 2, qbits = bits - pbits;
    for (;;) {
        RsaPrivateKey key;
        key.public_exponent = bn_make();
        key.modulus = bn_make();
        key.private_exponent = bn_make();
        key.exponent1 = bn_make();
        key.exponent2 = bn_make();
        BnPtr pm1 = bn_make(), qm1 = bn_make(), phi = bn_make(), diff = bn_make(), pm2 = bn_make();
        if (!key.public_exponent || !key.modulus || !key.private_exponent || !key.exponent1 || !key.exponent2 ||
            !pm1 || !qm1 || !phi || !diff || !pm2 || !bn_set(key.public_exponent.get(), kRsaPublicExponent))
            return fail(kRsaErrCreateKey, message, "Failed to create BN context");
        // p - 1 and q - 1 prime to e (e is prime: e must not divide them).
        do {
            // p mod e = 1 means that e divides p - 1, and then e would have no inverse mod phi;
            // such a prime is drawn again.
            key.prime1.reset(bn_generate_prime(pbits, 0, nullptr, nullptr, source));
            if (!key.prime1) return fail(kRsaErrCreateKey, message, "Failed to generate prime p");
        } while (bn_mod_small(key.prime1.get(), kRsaPublicExponent) == 1);
        for (;;) {
            key.prime2.reset(bn_generate_prime(qbits, 0, nullptr, nullptr, source));
            if (!key.prime2) return fail(kRsaErrCreateKey, message, "Failed to generate prime q");
            // `continue` here and below redraws q alone and keeps p.
            if (bn_mod_small(key.prime2.get(), kRsaPublicExponent) == 1) continue;
            if (bn_cmp(key.prime1.get(), key.prime2.get()) == 0) continue;
            // |p - q| above 2^(bits/2 - 100), so that n cannot be factored
            // from its square root.
            if (!bn_sub(diff.get(), key.prime1.get(), key.prime2.get()))
                return fail(kRsaErrCreateKey, message, "BN sub failed");
            // For 2048 bits a difference of 924 bits or fewer is refused. Below 256 bits the test
            // is skipped, and only equal primes are ruled out.
            if (bits >= 256 && bn_bit_length(diff.get()) <= bits / 2 - 100) continue;
            break;
        }
        // Must come before anything is derived from the primes, because exponent1, exponent2 and
        // the coefficient are tied to which one is called p.
        if (bn_cmp(key.prime1.get(), key.prime2.get()) < 0) std::swap(key.prime1, key.prime2);
        const BigNum* p = key.prime1.get();
        const BigNum* q = key.prime2.get();
        if (!bn_mul(key.modulus.get(), p, q)) return fail(kRsaErrCreateKey, message, "BN mul failed");
        if (!bn_sub(pm1.get(), p, bn_one()) || !bn_sub(qm1.get(), q, bn_one()))
            return fail(kRsaErrCreateKey, message, "BN sub failed");
        if (!bn_mul(phi.get(), pm1.get(), qm1.get())) return fail(kRsaErrCreateKey, message, "BN mul failed");
        if (!inverse_of_e(key.private_exponent.get(), phi.get(), ctx.get()))
            return fail(kRsaErrCreateKey, message, "BN inverse failed");
        // d mod (p - 1) is e^-1 mod (p - 1), since p - 1 divides phi.
        if (!inverse_of_e(key.exponent1.get(), pm1.get(), ctx.get()) ||
            !inverse_of_e(key.exponent2.get(), qm1.get(), ctx.get()))
            return fail(kRsaErrCreateKey, message, "BN mod failed");
        // q^-1 mod p = q^(p-2) mod p, in constant time.
        auto mp = bn_mont_new();
        key.coefficient = bn_make();
        if (!mp || !key.coefficient || !bn_mont_setup(mp.get(), p) || !bn_sub(pm2.get(), pm1.get(), bn_one()) ||
            !bn_modexp_mont(key.coefficient.get(), q, pm2.get(), mp.get(), bn_bit_length(p), ctx.get()))
            return fail(kRsaErrCreateKey, message, "BN inverse failed");
        // Comes after all the CRT numbers, since precompute reads them, and before the test, which
        // uses the prepared contexts.
        if (rsa_prepare(key) != 0) return fail(kRsaErrCreateKey, message, "Failed to create BN context");
        // Key test: 2^e through the private operation gives 2 back.
        BnPtr two = bn_make(), c = bn_make();
        if (!two || !c || !bn_set(two.get(), 2)) return fail(kRsaErrCreateKey, message, "BN set failed");
        if (!bn_modexp_public(c.get(), two.get(), key.public_exponent.get(), key.precomputed->mont_n.get(), ctx.get()))
            return fail(kRsaErrCreateKey, message, "Key test failed");
        std::vector<std::uint8_t> cb;
        try {
            cb = bn_to_vector(c.get());
        } catch (...) {
            return fail(kRsaErrCreateKey, message, "Failed to create BN context");
        }
        SecureBuffer m;
        if (rsa_private_op(key, cb, source, m, nullptr) != 0)
            return fail(kRsaErrCreateKey, message, "CRT key test failed");
        // The flag is tested as well because private_core gives the right answer through d alone,
        // which would hide an unused CRT part. A miss starts again with new primes.
        if (!key.precomputed->crt || m.size() != 1 || m[0] != 2) continue;
        // `out` is written only here, so it is unchanged on every error. The contexts move along
        // with the numbers, and the key arrives prepared.
        out = std::move(key);
        return 0;
    }
}

}  // namespace vesk::crypto
