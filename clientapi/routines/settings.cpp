#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

#include "clientapi/routines/routines.h"
#include "clientapi/routines/text.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/registry_config.h"

namespace vesk::kvapi {

namespace {

// HKCU\SOFTWARE\Qorvel\Holtrane
constexpr const char* kFilterVendor = "Qorvel";
constexpr const char* kFilterProduct = "Holtrane";
constexpr const char* kRebootMarker = "QoapiRebootAtom";

std::filesystem::path reboot_marker() { return paths::runtime_dir() / kRebootMarker; }

} // namespace

FileFilterSettings ReadFileFilterSettings() {
    FileFilterSettings s;
    vyx::CfgKey key = nullptr;
    if (vyx::CfgOpenKey(&key, kFilterVendor, kFilterProduct, nullptr, vyx::CfgFlagUser) != vyx::CfgOk) return s;
    vyx::CfgKeyPtr hold(key);
    std::uint32_t index = 0, size = sizeof index;
    if (vyx::CfgGetValue(key, "SelectedFileFilter", vyx::CfgTypeDword, 0, &index, &size) == vyx::CfgOk &&
        size == sizeof index)
        s.index = index;
    // Four UTF-8 bytes at most for each UTF-16 unit the filter may have.
    char buffer[4 * (kMaxUserFileFilter + 1)];
    size = sizeof buffer;
    if (vyx::CfgGetValue(key, "UserFileFilter", vyx::CfgTypeString, 0, buffer, &size) == vyx::CfgOk) {
        std::u16string filter = to_wide(std::string_view(buffer, strnlen(buffer, size)));
        if (filter.size() <= kMaxUserFileFilter) s.filter = std::move(filter);
    }
    return s;
}

std::uint32_t WriteFileFilterSettings(std::u16string_view filter, std::uint32_t index) {
    vyx::CfgKey key = nullptr;
    std::uint32_t rc = vyx::CfgOpenKey(&key, kFilterVendor, kFilterProduct, nullptr,
                                       vyx::CfgFlagUser | vyx::CfgFlagWrite | vyx::CfgFlagCreate);
    if (rc != vyx::CfgOk) return rc;
    vyx::CfgKeyPtr hold(key);
    const std::string text = to_utf8(filter);
    if ((rc = vyx::CfgSetValue(key, "SelectedFileFilter", vyx::CfgTypeDword, 0, 0, &index, sizeof index)))
        return rc;
    return vyx::CfgSetValue(key, "UserFileFilter", vyx::CfgTypeString, 0, 0, text.c_str(),
                            std::uint32_t(text.size() + 1));
}

void FilterPipesToNuls(std::u16string& text) {
    for (char16_t& c : text)
        if (c == u'|') c = 0;
}

VersionTriple GetFileVersionTriple(std::string_view version) {
    std::uint32_t n[4] = {};
    const char* p = version.data();
    const char* end = version.data() + version.size();
    for (int i = 0; i < 4; ++i) {
        auto [next, ec] = std::from_chars(p, end, n[i]);
        if (ec != std::errc() || next == p || n[i] > 0xFFFF || (i < 3 ? next == end || *next != '.' : next != end))
            return {};
        p = next + (i < 3 ? 1 : 0);
    }
    return {n[0], (n[1] == 5 ? 50u : 40u) | n[2], n[3]};
}

int IsQorvelServerInstalled() {
    vyx::CfgKey key = nullptr;
    if (vyx::CfgOpenKey(&key, "Qorvel", "Qorvel Server", nullptr, 0) != vyx::CfgOk) return 0;
    (void)vyx::CfgCloseKey(key, 0);
    return 1;
}

int IsRebootPending() {
    std::error_code ec;
    return std::filesystem::is_regular_file(reboot_marker(), ec) ? 1 : 0;
}

std::uint32_t MarkRebootPending() {
    const std::filesystem::path marker = reboot_marker();
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return VeskReportError(E_INTERNAL, "Cannot write %s", marker.c_str());
    ::close(fd);
    return 0;
}

} // namespace vesk::kvapi
