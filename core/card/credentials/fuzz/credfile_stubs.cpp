// Stand-ins for the registry layer, the protected-data store and the
// thread's error record, which the credentials code links but importing
// never reaches (the registry and its sealed values) or only sets (the
// record).
#include <cerrno>
#include <cstdint>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "platform/dpapi/dpapi.h"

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

namespace vesk::dpapi {
std::uint32_t protect(Scope, std::span<const std::uint8_t>, std::vector<std::uint8_t>&) { return EACCES; }
std::uint32_t unprotect(Scope, std::span<const std::uint8_t>, vesk::SecureBuffer&) { return EACCES; }
bool is_protected(Scope, std::span<const std::uint8_t>) noexcept { return false; }
} // namespace vesk::dpapi
