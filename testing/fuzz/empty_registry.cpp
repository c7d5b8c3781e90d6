// The registry of a fuzz build: empty, and nothing can be stored in it (no
// settings, no caches, no card types, no local directory); a transaction
// cannot begin.
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/os/registry_config.h"

namespace vyx {
std::uint32_t CfgOpenKey(CfgKey* key, const char*, const char*, const char*, std::uint32_t) {
    *key = nullptr;
    return CfgNotFound;
}
std::uint32_t CfgOpenSubKey(CfgKey, const char*, std::uint32_t, CfgKey* key) {
    *key = nullptr;
    return CfgNotFound;
}
std::uint32_t CfgCloseKey(CfgKey, std::uint32_t) { return CfgOk; }
std::uint32_t CfgGetValue(CfgKey, const char*, std::uint32_t, std::uint32_t, void*, std::uint32_t*) {
    return CfgNotFound;
}
std::uint32_t CfgQueryValue(CfgKey, const char*, std::uint32_t*, void*, std::uint32_t*) { return CfgNotFound; }
std::uint32_t CfgSetValue(CfgKey, const char*, std::uint32_t, std::uint32_t, int, const void*, std::uint32_t) {
    return CfgNotFound;
}
std::uint32_t CfgDeleteTree(CfgKey, const char*) { return CfgNotFound; }
std::uint32_t CfgEnumKey(CfgKey, std::uint64_t*, char*, std::uint32_t*, std::uint32_t*) { return CfgNoMoreItems; }
std::uint32_t CfgListSubKeys(CfgKey, std::vector<std::string>* names) {
    names->clear();
    return CfgNotFound;
}
std::uint32_t CfgListStringValues(CfgKey, std::vector<std::pair<std::string, std::string>>* values) {
    values->clear();
    return CfgNotFound;
}
std::uint32_t CfgReadValue(CfgKey, const char*, std::uint32_t*, std::vector<std::uint8_t>* data) {
    data->clear();
    return CfgNotFound;
}
std::uint32_t CfgListValues(CfgKey, std::vector<CfgValue>* values) {
    values->clear();
    return CfgNotFound;
}
std::uint32_t CfgListSubKeyValues(CfgKey, const char*, std::vector<CfgValue>* values) {
    values->clear();
    return CfgNotFound;
}
std::uint64_t CfgKeyState(CfgKey) { return 0; }
std::uint64_t CfgPathState(const char*, const char*, const char*, std::uint32_t) { return 0; }
std::uint32_t CfgTransaction::begin(const char*, const char*, const char*, std::uint32_t) { return CfgAccessDenied; }
std::uint32_t CfgTransaction::commit() { return CfgAccessDenied; }
} // namespace vyx

namespace vesk::registry {
void Transaction::rollback() {}
// No hive to look at, so a read scope has nothing to hold.
ReadScope::ReadScope() = default;
ReadScope::~ReadScope() = default;
} // namespace vesk::registry
