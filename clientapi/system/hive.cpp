#include "clientapi/system/hive.h"

#include <vector>

#include "core/runtime/os/registry_config.h"

namespace vesk::kvapi {

namespace {

bool open_key(const std::string& path, vyx::CfgKeyPtr* out) {
    vyx::CfgKey k = nullptr;
    if (vyx::CfgOpenKey(&k, nullptr, nullptr, path.c_str(), 0) != vyx::CfgOk) return false;
    out->reset(k);
    return true;
}

} // namespace

std::optional<std::string> below_software(std::string_view path) {
    constexpr std::string_view kSoftware = "software\\";
    if (path.size() <= kSoftware.size()) return std::nullopt;
    for (std::size_t i = 0; i < kSoftware.size(); ++i) {
        char c = path[i];
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
        if (c != kSoftware[i]) return std::nullopt;
    }
    return std::string(path.substr(kSoftware.size()));
}

std::optional<std::string> machine_string(const std::string& path, const char* name) {
    vyx::CfgKeyPtr key;
    if (!open_key(path, &key)) return std::nullopt;
    std::uint32_t type = 0, size = 0;
    if (vyx::CfgQueryValue(key.get(), name, &type, nullptr, &size) != vyx::CfgOk ||
        (type != vyx::CfgTypeString && type != vyx::CfgTypeExpandString))
        return std::nullopt;
    std::vector<char> text(std::size_t(size) + 1, 0);
    if (vyx::CfgGetValue(key.get(), name, vyx::CfgTypeString, 0, text.data(), &size) != vyx::CfgOk)
        return std::nullopt;
    return std::string(text.data());
}

std::optional<std::uint32_t> machine_dword(const std::string& path, const char* name) {
    vyx::CfgKeyPtr key;
    if (!open_key(path, &key)) return std::nullopt;
    std::uint32_t v = 0, size = sizeof v;
    if (vyx::CfgGetValue(key.get(), name, vyx::CfgTypeDword, 0, &v, &size) != vyx::CfgOk || size != sizeof v)
        return std::nullopt;
    return v;
}

bool machine_key_exists(const std::string& path) {
    vyx::CfgKeyPtr key;
    return open_key(path, &key);
}

} // namespace vesk::kvapi
