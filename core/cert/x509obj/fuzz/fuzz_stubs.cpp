// Stand-ins for the algorithm registry and sCom's by-value class table,
// which decoding never reaches: every lookup finds nothing.
#include <cstdint>

#include "core/runtime/alg/registry.h"
#include "core/runtime/scom/scom.h"

extern "C" std::uint32_t VeskAlgFromId(const vesk::Buffer&, vesk::AlgType, const vesk::Buffer&,
                                       vesk::IAlgAlgorithm** out) {
    *out = nullptr;
    return 1000;
}

namespace vesk {
std::uint32_t alg_from_oid(const ObjectIdentifierConst&, AlgType, const Buffer&, IAlgAlgorithm** out) {
    *out = nullptr;
    return 1000;
}
std::uint32_t sComRegisterMarshalClasses(const sComMarshalClass*) { return 120; }
} // namespace vesk
