// The curve secp192r1 (P-192): its descriptor and routines.
#include "algorithms/crypto/ec_impl.h"
#include "algorithms/crypto/p192.h"

namespace vesk::crypto {

const EccCurveParams& ecc_curve_p192() noexcept {
    static constexpr EccCurveOps ops = ec::Curve<ec::P192>::ops();
    static constexpr EccCurveParams params{"secp192r1", ec::P192::kFieldBytes, ec::P192::kOrderBits, &ops};
    return params;
}

}  // namespace vesk::crypto
