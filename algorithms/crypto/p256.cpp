// The curve secp256r1 (P-256): its descriptor and routines. On x86-64 every
// operation runs on the MULX/ADX product where the processor has BMI2 and ADX
// (and cpu.h does not rule them out), else on the portable one; both compute
// the same values in the same Montgomery form.
#include "algorithms/crypto/ec_impl.h"
#include "algorithms/crypto/p256.h"

#if defined(__x86_64__)
#include "algorithms/crypto/cpu.h"
#endif

namespace vesk::crypto {

namespace {

using Portable = ec::Curve<ec::P256>;

#if defined(__x86_64__)
using Adx = ec::Curve<ec::P256Adx>;

bool use_adx() noexcept { return cpu_has_bmi2() && cpu_has_adx(); }

bool point_is_valid(const std::uint8_t* xy) {
    return use_adx() ? Adx::op_point_is_valid(xy) : Portable::op_point_is_valid(xy);
}
bool decompress(const std::uint8_t* enc, std::uint8_t* xy) {
    return use_adx() ? Adx::op_decompress(enc, xy) : Portable::op_decompress(enc, xy);
}
bool multiply(const std::uint8_t* xy, const std::uint8_t* scalar, std::uint8_t* out) {
    return use_adx() ? Adx::op_multiply(xy, scalar, out) : Portable::op_multiply(xy, scalar, out);
}
bool public_from_private(const std::uint8_t* scalar, std::uint8_t* xy) {
    return use_adx() ? Adx::op_public_from_private(scalar, xy) : Portable::op_public_from_private(scalar, xy);
}
bool make_key_pair(RandomSource& random, std::uint8_t* xy, std::uint8_t* scalar) {
    return use_adx() ? Adx::op_make_key_pair(random, xy, scalar) : Portable::op_make_key_pair(random, xy, scalar);
}
bool verify_digest(const std::uint8_t* xy, const std::uint8_t* digest, std::size_t len, const std::uint8_t* rs) {
    return use_adx() ? Adx::op_verify_digest(xy, digest, len, rs) : Portable::op_verify_digest(xy, digest, len, rs);
}

bool multiply_blinded(const std::uint8_t* xy, const std::uint8_t* scalar, const std::uint8_t* z, std::uint8_t* out) {
    return use_adx() ? Adx::op_multiply_blinded(xy, scalar, z, out) : Portable::op_multiply_blinded(xy, scalar, z, out);
}
bool sign_digest(const std::uint8_t* scalar, const std::uint8_t* digest, std::size_t len, const std::uint8_t* k,
                 const std::uint8_t* t, std::uint8_t* rs) {
    return use_adx() ? Adx::op_sign_digest(scalar, digest, len, k, t, rs)
                     : Portable::op_sign_digest(scalar, digest, len, k, t, rs);
}

constexpr EccCurveOps kOps{&point_is_valid,      &decompress,    &multiply,      &public_from_private,
                           &make_key_pair,       &verify_digest, &multiply_blinded, &sign_digest};
#else
constexpr EccCurveOps kOps = Portable::ops();
#endif

}  // namespace

const EccCurveParams& ecc_curve_p256() noexcept {
    static constexpr EccCurveParams params{"secp256r1", ec::P256::kFieldBytes, ec::P256::kOrderBits, &kOps};
    return params;
}

}  // namespace vesk::crypto
