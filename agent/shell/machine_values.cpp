/*
 * Each reader opens the key afresh, holds the handle in a CfgKeyPtr until it returns, and folds
 * all failures into one answer: false, "" or an empty list. A caller cannot tell a missing key
 * from a missing value.
 */
#include "agent/shell/machine_values.h"

#include "core/runtime/os/registry_config.h"

namespace vesk::agent {

bool kelvaro_dword(const char* name, std::uint32_t& value) {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", nullptr, 0) != vyx::CfgOk) return false;
    vyx::CfgKeyPtr key(raw);
    std::uint32_t size = sizeof value;
    return vyx::CfgGetValue(raw, name, vyx::CfgTypeDword, 0, &value, &size) == vyx::CfgOk && size == sizeof value;
}
std::string kelvaro_string(const char* name) {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", nullptr, 0) != vyx::CfgOk) return "";
    vyx::CfgKeyPtr key(raw);
    char value[4096] = {};
    // One byte less than the array is offered, so a value that fills all 4095 bytes still ends in
    // a zero from the initialiser.
    std::uint32_t size = sizeof value - 1;
    if (vyx::CfgGetValue(raw, name, vyx::CfgTypeString, 0, value, &size) != vyx::CfgOk) return "";
    return value;
}

std::vector<std::string> kelvaro_list(const char* sub) {
    std::vector<std::string> out;
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", sub, 0) != vyx::CfgOk) return out;
    vyx::CfgKeyPtr key(raw);
    std::vector<std::pair<std::string, std::string>> values;
    if (vyx::CfgListStringValues(raw, &values) != vyx::CfgOk) return out;
    for (auto& [name, value] : values) out.push_back(std::move(value));
    return out;
}

} // namespace vesk::agent
