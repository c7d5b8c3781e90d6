// The curve secp256r1 (P-256): its descriptor and routines.
#include "algorithms/crypto/ec_impl.h"
#include "algorithms/crypto/p256.h"

namespace vesk::crypto {

const EccCurveParams& ecc_curve_p256() noexcept {
    static constexpr EccCurveOps ops = ec::Curve<ec::P256>::ops();
    static constexpr EccCurveParams params{"secp256r1", ec::P256::kFieldBytes, ec::P256::kOrderBits, &ops};
    return params;
}

}  // namespace vesk::crypto
