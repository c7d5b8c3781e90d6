#include "algorithms/crypto/prime.h"

#include <cstring>
#include <vector>

#include "algorithms/crypto/bignum_mont.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::crypto {

namespace {

using words::limb;

constexpr std::array<std::uint32_t, 2048> make_small_primes() {
    std::array<std::uint32_t, 2048> out{};
    std::size_t count = 0;
    for (std::uint32_t c = 2; count < out.size(); ++c) {
        bool prime = true;
        for (std::size_t i = 0; i < count && out[i] * out[i] <= c; ++i)
            if (c % out[i] == 0) {
                prime = false;
                break;
            }
        if (prime) out[count++] = c;
    }
    return out;
}

constexpr std::array<std::uint32_t, 2048> kSmallPrimes = make_small_primes();
static_assert(kSmallPrimes[2047] == 17863);

// A sieve walk that finds nothing within this many steps starts afresh.
constexpr std::uint32_t kMaxSieveSteps = 1u << 20;

// Plain candidate: from a random start r with two top bits set and odd, the
// first r + delta (delta even) such that no odd table prime divides
// r + delta or r + delta - 1. The residues are taken once per start.
bool plain_candidate(BigNum* out, int bits, RandomSource& source, std::vector<std::uint32_t>& mods) noexcept {
    for (;;) {
        if (!bn_random(out, bits, 1, 1, source)) return false;
        for (std::size_t i = 1; i < kSmallPrimes.size(); ++i)
            mods[i] = std::uint32_t(bn_mod_small(out, kSmallPrimes[i]));
        std::uint32_t delta = 0;
        bool found = false;
        while (!found && delta < kMaxSieveSteps) {
            found = true;
            for (std::size_t i = 1; i < kSmallPrimes.size(); ++i) {
                if ((mods[i] + delta) % kSmallPrimes[i] < 2) {
                    found = false;
                    delta += 2;
                    break;
                }
            }
        }
        if (!found) continue;
        if (!bn_add_small(out, delta)) return false;
        // A carry out of the top (r within delta of 2^bits) would lengthen
        // the prime; draw again. Below 32 bits the sieve's condition on
        // r + delta - 1 leaves few or no numbers of the asked length, so the
        // walk may end above it.
        if (bits >= 32 && bn_bit_length(out) != bits) continue;
        return true;
    }
}

// Safe candidate: q random of bits - 1 bits, odd, moved to q = rem/2 (mod
// add/2), p = 2q + 1; then p += add, q += add/2 until no odd table prime
// divides p or q. Residues are stepped, not recomputed.
bool safe_candidate(BigNum* p, BigNum* q, int bits, const BigNum* add, const BigNum* rem, RandomSource& source,
                    BigNumContext* ctx, std::vector<std::uint32_t>& mods, std::vector<std::uint32_t>& steps) noexcept {
    BnFrame frame(ctx);
    BigNum* half_add = frame.get();
    BigNum* t = frame.get();
    if (!half_add || !t || !bn_shr1(half_add, add) || bn_is_zero(half_add)) return false;
    for (std::size_t i = 1; i < kSmallPrimes.size(); ++i)
        steps[i] = std::uint32_t(bn_mod_small(half_add, kSmallPrimes[i]));
    for (;;) {
        if (!bn_random(q, bits - 1, 0, 1, source)) return false;
        if (!bn_mod(t, q, half_add, ctx) || !bn_sub(q, q, t)) return false;
        if (rem) {
            if (!bn_shr1(t, rem) || !bn_add(q, q, t)) return false;
        } else if (!bn_add_small(q, 1)) {
            return false;
        }
        for (std::size_t i = 1; i < kSmallPrimes.size(); ++i) {
            mods[i] = std::uint32_t(bn_mod_small(q, kSmallPrimes[i]));
            // A table prime that divides add/2 never changes its residue:
            // if it divides p or q now it always will (rem chosen so).
            std::uint32_t pr = kSmallPrimes[i];
            if (steps[i] == 0 && (mods[i] == 0 || (2 * mods[i] + 1) % pr == 0) && bn_bit_length(q) > 15)
                return false;
        }
        std::uint32_t count = 0;
        bool found = false;
        while (!found && count < kMaxSieveSteps) {
            found = true;
            for (std::size_t i = 1; i < kSmallPrimes.size(); ++i) {
                std::uint32_t pr = kSmallPrimes[i];
                if (mods[i] == 0 || (2 * mods[i] + 1) % pr == 0) {
                    found = false;
                    break;
                }
            }
            if (!found) {
                for (std::size_t i = 1; i < kSmallPrimes.size(); ++i)
                    mods[i] = (mods[i] + steps[i]) % kSmallPrimes[i];
                ++count;
            }
        }
        if (!found) continue;
        if (!bn_set(t, count) || !bn_mul(p, t, half_add) || !bn_add(q, q, p)) return false;
        if (!bn_shl1(p, q) || !bn_add_small(p, 1)) return false;
        return true;
    }
}

bool mont_equal(const limb* a, const limb* b, int n) noexcept {
    return std::memcmp(a, b, std::size_t(n) * sizeof(limb)) == 0;
}

}  // namespace

const std::array<std::uint32_t, 2048>& small_primes() noexcept { return kSmallPrimes; }

bool bn_random(BigNum* r, int bits, int top_mode, int odd, RandomSource& source) noexcept {
    if (bits < 1 || (top_mode == 1 && bits < 2) || bits > kBnMaxWords * kBnWordBits) return false;
    const std::size_t n = (std::size_t(bits) + 7) / 8;
    SecureBuffer bytes;
    try {
        bytes.resize(n);
    } catch (...) {
        return false;
    }
    if (source.get_bytes(bytes.data(), n) != 0) return false;
    const int t = (bits - 1) % 8;
    bytes[0] &= std::uint8_t((2u << t) - 1);
    bytes[0] |= std::uint8_t(1u << t);
    if (top_mode == 1) {
        if (t == 0) bytes[1] |= 0x80;
        else bytes[0] |= std::uint8_t(1u << (t - 1));
    }
    if (odd) bytes[n - 1] |= 1;
    return bn_from_bytes(bytes.data(), n, r) != nullptr;
}

int bn_prime_rounds(int bits) noexcept {
    if (bits >= 1536) return 8;
    if (bits >= 1024) return 10;
    if (bits >= 512) return 16;
    if (bits >= 256) return 32;
    return 64;
}

int bn_is_probable_prime(const BigNum* a, int witnesses, BigNumContext* ctx, RandomSource& source) noexcept {
    if (a->negative || a->top == 0) return 0;
    if (bn_is_word(a, 2) || bn_is_word(a, 3)) return 1;
    if (!bn_is_odd(a) || bn_is_word(a, 1)) return 0;
    const int bits = bn_bit_length(a);
    auto mc = bn_mont_new();
    if (!mc || !bn_mont_setup(mc.get(), a)) return -1;
    const int n = mc->n_words;

    BnFrame frame(ctx);
    BigNum* odd_part = frame.get();
    BigNum* w = frame.get();
    if (!odd_part || !w || !bn_copy(odd_part, a)) return -1;
    odd_part->words[0] &= ~limb(1);  // a - 1, a odd
    int s = 0;
    while (!bn_test_bit(odd_part, s)) ++s;
    if (!bn_shr(odd_part, odd_part, s)) return -1;

    SecureBuffer buf;
    try {
        buf.resize((std::size_t(5 * n) + std::size_t(mont::scratch_words(n))) * sizeof(limb));
    } catch (...) {
        return -1;
    }
    limb* ww = reinterpret_cast<limb*>(buf.data());
    limb* ew = ww + n;
    limb* x = ew + n;
    limb* one = x + n;
    limb* minus_one = one + n;
    limb* t = minus_one + n;
    std::memcpy(ew, odd_part->words, std::size_t(odd_part->top) * sizeof(limb));
    limb unit[1] = {1};
    std::memset(x, 0, std::size_t(n) * sizeof(limb));
    std::memcpy(x, unit, sizeof unit);
    mont::to_mont(one, x, *mc, t);
    std::memset(x, 0, std::size_t(n) * sizeof(limb));
    mont::sub_mod(minus_one, x, one, *mc);  // -R mod a: the Montgomery form of a - 1

    for (int round = 0; round < witnesses; ++round) {
        // Witness in [2^(bits-2), 2^(bits-1)): at least 2 and below a - 1.
        if (!bn_random(w, bits - 1, 0, 0, source)) return -1;
        std::memset(ww, 0, std::size_t(n) * sizeof(limb));
        std::memcpy(ww, w->words, std::size_t(w->top) * sizeof(limb));
        if (!mont::exp(x, ww, ew, bits, *mc)) return -1;
        mont::to_mont(x, x, *mc, t);
        if (mont_equal(x, one, n) || mont_equal(x, minus_one, n)) continue;
        bool composite = true;
        for (int i = 1; i < s; ++i) {
            mont::mul(x, x, x, *mc, t);
            if (mont_equal(x, minus_one, n)) {
                composite = false;
                break;
            }
            if (mont_equal(x, one, n)) break;
        }
        if (composite) return 0;
    }
    return 1;
}

BigNum* bn_generate_prime(int bits, int safe, const BigNum* add, const BigNum* rem, RandomSource& source) noexcept {
    if (bits < 2 || bits > 16384) return nullptr;
    if (safe ? (!add || bn_is_odd(add) || bits < 3) : add != nullptr) return nullptr;
    auto ctx = bn_context_new();
    BnPtr p = bn_make(), q = bn_make();
    if (!ctx || !p || !q) return nullptr;
    std::vector<std::uint32_t> mods, steps;
    try {
        mods.resize(kSmallPrimes.size());
        steps.resize(kSmallPrimes.size());
    } catch (...) {
        return nullptr;
    }
    // The residues describe the prime that is kept: wiped on the way out.
    struct Wipe {
        std::vector<std::uint32_t>& v;
        ~Wipe() { secure_wipe(v.data(), v.size() * sizeof(v[0])); }
    } wipe_mods{mods};
    const int rounds = bn_prime_rounds(bits);
    for (;;) {
        if (!safe) {
            if (!plain_candidate(p.get(), bits, source, mods)) return nullptr;
            int r = bn_is_probable_prime(p.get(), rounds, ctx.get(), source);
            if (r < 0) return nullptr;
            if (r == 1) return p.release();
            continue;
        }
        if (!safe_candidate(p.get(), q.get(), bits, add, rem, source, ctx.get(), mods, steps)) return nullptr;
        bool both = true;
        for (int i = 0; i < rounds && both; ++i) {
            int rp = bn_is_probable_prime(p.get(), 1, ctx.get(), source);
            int rq = rp == 1 ? bn_is_probable_prime(q.get(), 1, ctx.get(), source) : 0;
            if (rp < 0 || rq < 0) return nullptr;
            both = rp == 1 && rq == 1;
        }
        if (both) return p.release();
    }
}

}  // namespace vesk::crypto
