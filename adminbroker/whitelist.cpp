/*
 * Decides whether a registry path, value or key may be changed, by comparing it with a fixed
 * table. Paths are split at backslashes and compared component by component without regard to
 * case. Values must sit exactly at a listed key, while keys may also lie below one; whatever
 * matches no row is refused.
 */
#include "adminbroker/whitelist.h"

#include <strings.h>
#include <vector>

namespace vesk::adminbroker {

namespace {

// Registry type REG_DWORD.
constexpr std::uint32_t kDword = 4;

struct Allowed {
    std::string_view key;
    std::string_view value;
    std::uint32_t type;
    std::uint64_t size;
};

constexpr std::string_view kLogonPolicy = "Software\\Policies\\Qorvel\\Logon";
constexpr std::string_view kSmartCardProvider =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential "
    "Providers\\{1187D356-C0A6-4A77-90A6-2975C6A9D1B4}";

constexpr Allowed kAllowed[] = {
    {kLogonPolicy, "DomainCardLogon", kDword, 4},
    {kLogonPolicy, "LocalCardLogon", kDword, 4},
    {kSmartCardProvider, "Disabled", kDword, 4},
    {kLogonPolicy, "WindowsPasswordLogon", kDword, 4},
    {kLogonPolicy, "RuleBasedCardLogon", kDword, 4},
};

// The pieces are views into `path`, which must outlive them. Empty pieces are kept: "a\" gives "a"
// and "", and "" gives one empty piece.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find('\\', start);
        out.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

bool same_name(std::string_view a, std::string_view b) {
    // Sizes are compared first because the views need not end in NUL; the shared length then
    // bounds the comparison.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

bool path_within(std::string_view path, std::string_view key) {
    if (path.empty() || key.empty()) return false;
    const std::vector<std::string_view> p = components(path), k = components(key);
    if (p.size() < k.size()) return false;
    // Runs over all of `path`, not just the key's length, so that an empty component further down
    // is refused as well.
    for (std::size_t i = 0; i < p.size(); ++i) {
        // An empty component (a doubled or trailing separator) names nothing.
        if (p[i].empty()) return false;
        if (i < k.size() && !same_name(p[i], k[i])) return false;
    }
    return true;
}

bool value_write_allowed(std::string_view path, std::string_view value, std::uint32_t type, std::uint64_t size) {
    // path_within alone would also accept subkeys; equal component counts narrow it to the key
    // itself.
    for (const Allowed& a : kAllowed)
        if (path_within(path, a.key) && components(path).size() == components(a.key).size() &&
            same_name(value, a.value) && type == a.type && size == a.size)
            return true;
    return false;
}

bool value_delete_allowed(std::string_view path, std::string_view value) {
    for (const Allowed& a : kAllowed)
        if (path_within(path, a.key) && components(path).size() == components(a.key).size() && same_name(value, a.value))
            return true;
    return false;
}

bool key_allowed(std::string_view path) {
    for (const Allowed& a : kAllowed)
        if (path_within(path, a.key)) return true;
    return false;
}

} // namespace vesk::adminbroker
