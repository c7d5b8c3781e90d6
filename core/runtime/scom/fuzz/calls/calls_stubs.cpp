// What the calls target needs beyond the shared stand-ins
// (testing/fuzz/runtime_stubs.cpp) and the transport's own
// (core/runtime/ipc/fuzz/transport/transport_stubs.cpp) and the threads
// (testing/fuzz/thread_stubs.cpp): a registry whose values are the input's.
#include <cstdint>
#include <cstring>

#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/text.h"

// The registry's only value (what a published reference would be).
const std::uint8_t* g_fuzz_value = nullptr;
std::uint32_t g_fuzz_value_size = 0, g_fuzz_value_type = 0;

namespace vyx {
namespace {
std::uint8_t g_key_bytes[8];
CfgKey g_key = reinterpret_cast<CfgKey>(g_key_bytes);
}
std::uint32_t CfgOpenKey(CfgKey* out, const char*, const char*, const char*, std::uint32_t) {
    *out = g_key;
    return CfgOk;
}
std::uint32_t CfgOpenSubKey(CfgKey, const char*, std::uint32_t, CfgKey* out) {
    *out = g_key;
    return CfgOk;
}
std::uint32_t CfgCloseKey(CfgKey, std::uint32_t) { return CfgOk; }
std::uint32_t CfgQueryValue(CfgKey, const char*, std::uint32_t* type, void* data, std::uint32_t* size) {
    if (!g_fuzz_value) return CfgNotFound;
    *type = g_fuzz_value_type;
    if (data) {
        if (*size < g_fuzz_value_size) {
            *size = g_fuzz_value_size;
            return CfgMoreData;
        }
        std::memcpy(data, g_fuzz_value, g_fuzz_value_size);
    }
    *size = g_fuzz_value_size;
    return CfgOk;
}
std::uint32_t CfgGetValue(CfgKey key, const char* name, std::uint32_t, std::uint32_t, void* data, std::uint32_t* size) {
    std::uint32_t type = 0;
    return CfgQueryValue(key, name, &type, data, size);
}
// Publication writes nothing: the input is the registry.
std::uint32_t CfgSetValue(CfgKey, const char*, std::uint32_t, std::uint32_t, int, const void*, std::uint32_t) {
    return CfgOk;
}
int OsGetSessionId(std::uint32_t, std::uint32_t* session_id) {
    *session_id = 1;
    return 0;
}
} // namespace vyx
