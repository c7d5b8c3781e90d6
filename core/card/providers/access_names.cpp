// The names of PAC access entries.
#include "core/card/providers/access_names.h"

#include <climits>

namespace vesk {
namespace {
bool separator(char c) { return c == '/' || c == '\\'; }
} // namespace

AccessName split_access_name(std::string_view name) {
    AccessName out;
    std::size_t start = 0;
    while (start < name.size() && separator(name[start])) ++start;
    if (start < name.size()) {
        std::size_t end = start;
        while (end < name.size() && !separator(name[end])) ++end;
        out.first = std::string(name.substr(start, end - start));
    }
    for (std::size_t i = 0; i < name.size(); ++i)
        if (separator(name[i])) {
            out.rest = std::string(name.substr(i + 1));
            break;
        }
    return out;
}

IdentityNames identity_names(std::string_view type, std::string_view name) {
    const AccessName parts = split_access_name(name);
    IdentityNames out;
    if (type == "NTDOMAIN" || type == "NDS") {
        out.userid = parts.rest.value_or("");
        out.parameters = parts.first.value_or("");
        out.display = std::string(name);
    } else if (type == "AD") {
        out.userid = parts.first.value_or("");
        out.display = out.userid;
        if (parts.rest) out.display += " (" + *parts.rest + ")";
    } else {
        out.userid = std::string(name);
        out.display = std::string(name);
    }
    return out;
}

DiskName split_disk_name(std::string_view name) {
    DiskName out;
    std::size_t first = 0;
    while (first < name.size() && !separator(name[first])) ++first;
    std::size_t second = first < name.size() ? first + 1 : name.size();
    while (second < name.size() && !separator(name[second])) ++second;
    if (second >= name.size()) {
        out.disk = std::string(name);
        return out;
    }
    out.disk = std::string(name.substr(0, first));
    std::uint64_t number = 0;
    for (std::size_t i = first + 1; i < second && name[i] >= '0' && name[i] <= '9'; ++i) {
        number = number * 10 + std::uint64_t(name[i] - '0');
        if (number > UINT32_MAX) {
            number = UINT32_MAX;
            break;
        }
    }
    out.number = static_cast<std::uint32_t>(number);
    out.text = std::string(name.substr(second + 1));
    return out;
}

} // namespace vesk
