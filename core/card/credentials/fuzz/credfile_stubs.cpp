// Stand-ins for the registry layer and the thread's error record, which the
// credentials code links but importing never reaches (the registry) or only
// sets (the record); the protected-data store is testing/fuzz/no_dpapi.cpp.
#include <cstdint>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"

namespace vyx {
std::uint32_t CfgOpenKey(CfgKey* out, const char*, const char*, const char*, std::uint32_t) {
    *out = nullptr;
    return CfgNotFound;
}
std::uint32_t CfgOpenSubKey(CfgKey, const char*, std::uint32_t, CfgKey* out) {
    *out = nullptr;
    return CfgNotFound;
}
std::uint32_t CfgEnumKey(CfgKey, std::uint64_t*, char*, std::uint32_t*, std::uint32_t*) { return CfgNoMoreItems; }
std::uint32_t CfgGetValue(CfgKey, const char*, std::uint32_t, std::uint32_t, void*, std::uint32_t*) {
    return CfgNotFound;
}
std::uint32_t CfgCloseKey(CfgKey, std::uint32_t) { return 0; }
} // namespace vyx
