// P-256 over algorithms/crypto's curve code, with randomness from the kernel.
#include "agent/clearcrd/p256.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include "algorithms/crypto/ec.h"
#include "algorithms/crypto/random_source.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::clearcrd {
namespace {

// Big-endian a < b.
bool below(const std::uint8_t* a, const std::uint8_t* b) {
    for (int i = 0; i < 32; ++i)
        if (a[i] != b[i]) return a[i] < b[i];
    // Equal values are not below, so a draw equal to the bound is refused and the largest scalar
    // P256RandomScalar gives is bound - 1.
    return false;
}

} // namespace

// The functions here read only n and p from this record, as bounds for random values. The
// arithmetic takes its curve from crypto::ecc_curve_p256(), so passing another record would change
// the ranges of the random values but not the curve.
const P256CurveRecord& P256Curve() {
    static const P256CurveRecord curve = {
        4, 32, 256,
        {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
         0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
         0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51},
        {0x6B, 0x17, 0xD1, 0xF2, 0xE1, 0x2C, 0x42, 0x47, 0xF8, 0xBC, 0xE6, 0xE5, 0x63, 0xA4, 0x40, 0xF2,
         0x77, 0x03, 0x7D, 0x81, 0x2D, 0xEB, 0x33, 0xA0, 0xF4, 0xA1, 0x39, 0x45, 0xD8, 0x98, 0xC2, 0x96},
        {0x4F, 0xE3, 0x42, 0xE2, 0xFE, 0x1A, 0x7F, 0x9B, 0x8E, 0xE7, 0xEB, 0x4A, 0x7C, 0x0F, 0x9E, 0x16,
         0x2B, 0xCE, 0x33, 0x57, 0x6B, 0x31, 0x5E, 0xCE, 0xCB, 0xB6, 0x40, 0x68, 0x37, 0xBF, 0x51, 0xF5},
        {0x5A, 0xC6, 0x35, 0xD8, 0xAA, 0x3A, 0x93, 0xE7, 0xB3, 0xEB, 0xBD, 0x55, 0x76, 0x98, 0x86, 0xBC,
         0x65, 0x1D, 0x06, 0xB0, 0xCC, 0x53, 0xB0, 0xF6, 0x3B, 0xCE, 0x3C, 0x3E, 0x27, 0xD2, 0x60, 0x4B},
    };
    return curve;
}

int P256RandomBytes(std::uint8_t* destination, std::size_t length) {
    return crypto::system_random_source().get_bytes(destination, length) == 0 ? 1 : 0;
}

int P256RandomScalar(std::uint8_t out[32], const std::uint8_t bound[32]) {
    // The bound's bit length: bits above it are cleared in every draw.
    int top = 0;
    while (top < 32 && bound[top] == 0) ++top;
    // A bound of zero leaves no value to draw.
    if (top == 32) return 0;
    // A bound starting with 1F has three leading zero bits, so the mask is FF >> 3 = 1F; n and p
    // start with FF and keep every bit.
    const std::uint8_t mask = static_cast<std::uint8_t>(0xFF >> std::countl_zero(bound[top]));
    // Values out of range are drawn again and not reduced, since a reduction would make the small
    // ones more likely. With n or p about one draw in 2^32 is refused.
    for (int draw = 0; draw < 64; ++draw) {
        if (!P256RandomBytes(out, 32)) return 0;
        std::memset(out, 0, static_cast<std::size_t>(top));
        out[top] &= mask;
        const bool zero = std::all_of(out, out + 32, [](std::uint8_t b) { return b == 0; });
        if (!zero && below(out, bound)) return 1;
    }
    secure_wipe(out, 32);
    return 0;
}

// Every working value is on the stack and wiped; nothing is allocated.
int P256MakeKey(std::uint8_t public_key[64], std::uint8_t private_key[32], const P256CurveRecord& curve) {
    std::uint8_t d[32];
    int done = 0;
    // A refused key is tried again with a new scalar, while a failing random source ends the loop
    // at once. private_key is written only after success.
    for (int attempt = 0; attempt < 64 && !done; ++attempt) {
        if (!P256RandomScalar(d, curve.n)) break;
        done = crypto::ecc_public_from_private(std::span<const std::uint8_t>(d, 32),
                                               std::span<std::uint8_t>(public_key, 64), crypto::ecc_curve_p256())
                   ? 1
                   : 0;
    }
    if (done) std::memcpy(private_key, d, 32);
    secure_wipe(d, sizeof d);
    return done;
}

int P256SharedSecret(const std::uint8_t peer_public_key[64], const std::uint8_t private_key[32],
                     std::uint8_t secret[32], const P256CurveRecord& curve) {
    // z is a random field element that blinds the ladder's coordinates, so its bound is p and not
    // the group order n.
    std::uint8_t z[32];
    if (!P256RandomScalar(z, curve.p)) return 0;
    std::uint8_t product[64];
    const bool ok = crypto::ecc_ladder_multiply_blinded(
        std::span<const std::uint8_t>(peer_public_key, 64), std::span<const std::uint8_t>(private_key, 32),
        std::span<const std::uint8_t>(z, 32), std::span<std::uint8_t>(product, 64), crypto::ecc_curve_p256());
    // The product is x then y; the secret is the first half.
    if (ok) std::memcpy(secret, product, 32);
    secure_wipe(z, sizeof z);
    secure_wipe(product, sizeof product);
    return ok ? 1 : 0;
}

int P256SignWithK(const std::uint8_t private_key[32], const std::uint8_t* hash, std::size_t hash_length,
                  const std::uint8_t k[32], std::uint8_t signature[64], const P256CurveRecord& curve) {
    // t blinds the inversion of k, which runs modulo n, hence the bound n.
    std::uint8_t t[32];
    if (!P256RandomScalar(t, curve.n)) return 0;
    const bool ok = crypto::ecc_sign_digest_with_k(
        std::span<const std::uint8_t>(private_key, 32), std::span<const std::uint8_t>(hash, hash_length),
        std::span<const std::uint8_t>(k, 32), std::span<const std::uint8_t>(t, 32),
        std::span<std::uint8_t>(signature, 64), crypto::ecc_curve_p256());
    secure_wipe(t, sizeof t);
    return ok ? 1 : 0;
}

int P256Sign(const std::uint8_t private_key[32], const std::uint8_t* hash, std::size_t hash_length,
             std::uint8_t signature[64], const P256CurveRecord& curve) {
    std::uint8_t k[32];
    int done = 0;
    // Each attempt needs its own k: two signatures over different hashes with one k reveal the
    // private key. A retry also follows when no t could be drawn.
    for (int attempt = 0; attempt < 64 && !done; ++attempt) {
        if (!P256RandomScalar(k, curve.n)) break;
        done = P256SignWithK(private_key, hash, hash_length, k, signature, curve);
    }
    // k together with the signature gives the private key, so it is wiped on both outcomes.
    secure_wipe(k, sizeof k);
    return done;
}

} // namespace vesk::clearcrd
