#pragma once
// Random numbers of an exact bit length and probable primes: plain primes for
// RSA keys, safe primes p = 2q + 1 for Diffie-Hellman groups. Candidates are
// sieved by the odd primes below 17864 and then tested by Miller-Rabin with
// random witnesses; the witness exponentiations run in constant time, so the
// prime that is kept does not show in their timing.
#include <array>
#include <cstdint>

#include "algorithms/crypto/bignum.h"
#include "algorithms/crypto/random_source.h"

namespace vesk::crypto {

// The first 2048 primes, 2 to 17863.
[[nodiscard]] const std::array<std::uint32_t, 2048>& small_primes() noexcept;

// r = a random number of exactly `bits` bits: top_mode 0 sets the top bit,
// 1 the two top bits; odd = 1 sets the lowest bit. Fails (leaving r as it
// was) when bits < 1, bits < 2 with top_mode 1, or the source fails.
[[nodiscard]] bool bn_random(BigNum* r, int bits, int top_mode, int odd, RandomSource& source) noexcept;

// 1 probable prime, 0 composite, -1 error (random source, memory), after
// `witnesses` Miller-Rabin rounds with random witnesses.
[[nodiscard]] int bn_is_probable_prime(const BigNum* a, int witnesses, BigNumContext* ctx,
                                       RandomSource& source) noexcept;

// Miller-Rabin rounds used for candidates of `bits` bits: enough that a
// composite survives with probability well below 2^-100 for random
// candidates.
[[nodiscard]] int bn_prime_rounds(int bits) noexcept;

// A new probable prime of `bits` bits owned by the caller, or null.
// safe = 0, add = null: a plain prime with its two top bits set, so that the
// product of two such primes has exactly the sum of their lengths.
// safe = 1 with add: a safe prime p = 2q + 1 (q prime too) with
// p = rem (mod add), or p = 3 (mod add) when rem is null; add must be even.
// Other combinations fail. Plain primes below 32 bits may come out longer
// than asked (requests below 15 bits always do: no table prime is taken).
[[nodiscard]] BigNum* bn_generate_prime(int bits, int safe, const BigNum* add, const BigNum* rem,
                                        RandomSource& source) noexcept;

} // namespace vesk::crypto
