// Length checks and dispatch of the curve operations, and the process-wide
// random source of key generation.
#include "algorithms/crypto/ec.h"

#include <algorithm>
#include <atomic>

#include "algorithms/crypto/ec_impl.h"

namespace vesk::crypto {

namespace {

// The key-generation source without an explicit one. An atomic pointer, so
// that replacing it while another thread generates a key is no data race; the
// source itself must stay alive while it may be in use.
std::atomic<RandomSource*>& random_hook() noexcept {
    // The static is set up on the first call, and that set-up is thread-safe, so the hook already
    // holds the system source whenever the first setter, getter or key generation arrives.
    static std::atomic<RandomSource*> hook{&system_random_source()};
    return hook;
}

}  // namespace

void ecc_set_random_source(RandomSource* source) noexcept { random_hook().store(source); }

RandomSource* ecc_random_source() noexcept { return random_hook().load(); }

// Length check, generation into locals, then publication: both outputs are touched only after the
// curve routine has succeeded, so a failed call cannot leave a public key without its scalar.
bool ecc_make_key_pair(std::span<std::uint8_t> public_out, SecureBuffer& private_out, const EccCurveParams& curve,
                       RandomSource& random) {
    if (public_out.size() != ecc_point_bytes(curve)) return false;
    // Sized for the larger curve. P-256 fills all 64 bytes; P-192 uses the first 48, which is why
    // the copy below is bounded by public_out.size() and not by the array.
    std::uint8_t point[2 * 32];
    SecureBuffer scalar(ecc_order_bytes(curve));
    if (!curve.ops->make_key_pair(random, point, scalar.data())) return false;
    std::copy(point, point + public_out.size(), public_out.begin());
    // Hands over the buffer itself, so no second copy of the scalar is made here; whatever
    // private_out held before is replaced.
    private_out = std::move(scalar);
    return true;
}

bool ecc_make_key_pair(std::span<std::uint8_t> public_out, SecureBuffer& private_out, const EccCurveParams& curve) {
    // Loaded once into a local: the null test and the use then see the same pointer even if
    // another thread replaces the source in between.
    RandomSource* random = ecc_random_source();
    if (!random) return false;
    return ecc_make_key_pair(public_out, private_out, curve, *random);
}

bool ecc_public_from_private(std::span<const std::uint8_t> private_scalar, std::span<std::uint8_t> public_out,
                             const EccCurveParams& curve) {
    // The curve routines take bare pointers, so lengths can only be checked here. Both must match
    // exactly: 32 and 64 bytes for P-256, 24 and 48 for P-192.
    if (private_scalar.size() != ecc_order_bytes(curve) || public_out.size() != ecc_point_bytes(curve)) return false;
    return curve.ops->public_from_private(private_scalar.data(), public_out.data());
}

bool ecc_ladder_multiply(std::span<const std::uint8_t> point, std::span<const std::uint8_t> scalar,
                         std::span<std::uint8_t> out, const EccCurveParams& curve) {
    if (point.size() != ecc_point_bytes(curve) || scalar.size() != ecc_order_bytes(curve) ||
        out.size() != ecc_point_bytes(curve))
        return false;
    return curve.ops->multiply(point.data(), scalar.data(), out.data());
}

bool ecc_ladder_multiply_blinded(std::span<const std::uint8_t> point, std::span<const std::uint8_t> scalar,
                                 std::span<const std::uint8_t> z, std::span<std::uint8_t> out,
                                 const EccCurveParams& curve) {
    // z is a field element, so its length follows field_bytes, not the order; the two happen to
    // agree on both curves.
    if (point.size() != ecc_point_bytes(curve) || scalar.size() != ecc_order_bytes(curve) ||
        z.size() != static_cast<std::size_t>(curve.field_bytes) || out.size() != ecc_point_bytes(curve))
        return false;
    return curve.ops->multiply_blinded(point.data(), scalar.data(), z.data(), out.data());
}

bool ecc_sign_digest_with_k(std::span<const std::uint8_t> private_scalar, std::span<const std::uint8_t> digest,
                            std::span<const std::uint8_t> k, std::span<const std::uint8_t> t,
                            std::span<std::uint8_t> signature, const EccCurveParams& curve) {
    const std::size_t n = ecc_order_bytes(curve);
    // The digest is the one input with no length test; its size is passed on with it.
    if (private_scalar.size() != n || k.size() != n || t.size() != n ||
        signature.size() != 2 * static_cast<std::size_t>(curve.field_bytes))
        return false;
    // The signature is built here and copied out only on success, so a failure found after r is
    // computed leaves the caller's buffer alone.
    std::uint8_t rs[2 * 32];
    if (!curve.ops->sign_digest(private_scalar.data(), digest.data(), digest.size(), k.data(), t.data(), rs))
        return false;
    std::copy(rs, rs + signature.size(), signature.begin());
    return true;
}

bool ecc_point_is_valid(std::span<const std::uint8_t> point, const EccCurveParams& curve) {
    if (point.size() != ecc_point_bytes(curve)) return false;
    return curve.ops->point_is_valid(point.data());
}

bool ecc_decompress_point(std::span<const std::uint8_t> encoding, std::span<std::uint8_t> public_out,
                          const EccCurveParams& curve) {
    // Only the length is tested here, 33 bytes for P-256; the prefix byte goes along with X for
    // the curve routine to judge.
    if (encoding.size() != 1 + static_cast<std::size_t>(curve.field_bytes) ||
        public_out.size() != ecc_point_bytes(curve))
        return false;
    return curve.ops->decompress(encoding.data(), public_out.data());
}

std::uint32_t ecc_load_public_point(std::span<const std::uint8_t> encoding, std::span<std::uint8_t> public_out,
                                    const EccCurveParams& curve, const char** reason) {
    // Stays null while every test passes; the chain below stops at the first failure and records
    // its text.
    const char* why = nullptr;
    const std::size_t fb = static_cast<std::size_t>(curve.field_bytes);
    std::uint8_t point[2 * 32];
    if (public_out.size() != ecc_point_bytes(curve)) {
        why = "wrong output length";
    } else if (encoding.empty() || (encoding[0] != 0x02 && encoding[0] != 0x03 && encoding[0] != 0x04)) {
        why = "unsupported point encoding";  // also the point at infinity (00) and hybrid forms
    } else if (encoding[0] == 0x04) {
        // The length must be settled first, as the validity routine gets no size: 1 + 2 * 32 = 65
        // bytes for P-256, 49 for P-192.
        if (encoding.size() != 1 + 2 * fb) why = "wrong uncompressed length";
        else if (!curve.ops->point_is_valid(encoding.data() + 1)) why = "point not on curve";
        else std::copy(encoding.begin() + 1, encoding.end(), point);
    } else {
        if (encoding.size() != 1 + fb) why = "wrong compressed length";
        else if (!curve.ops->decompress(encoding.data(), point)) why = "point not on curve";
    }
    if (why) {
        // Written on failure only; after a return of 0 the caller's pointer keeps its earlier
        // value.
        if (reason) *reason = why;
        return kEccBadPublicKey;
    }
    std::copy(point, point + public_out.size(), public_out.begin());
    return 0;
}

}  // namespace vesk::crypto
