// The origin list of the machine hive and the checks made with it.
#include "webcontrol/origin_policy.h"

#include <algorithm>

#include "core/runtime/os/registry_config.h"
#include "webcontrol/pennarist.h"
#include "webcontrol/url.h"

namespace vesk::webcontrol {
// Reads the machine's list of web origins and decides with it whether a page may use the control
// and which URLs that page may name. The two checks run in turn: page_allowed yields the page's
// origin, which url_allowed_for_page takes as page_origin. The second does not consult the list
// itself, so it counts only for an origin that passed the first. A list that cannot be read comes
// back empty, and an empty list refuses the page.
std::vector<std::string> allowed_signer_origins() {
    std::vector<std::string> out;
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", "AllowedSignerOrigins", 0) != vyx::CfgOk) return out;
    vyx::CfgKeyPtr key(raw);
    std::vector<std::pair<std::string, std::string>> values;
    if (vyx::CfgListStringValues(raw, &values) != vyx::CfgOk) return out;
    for (auto& [name, value] : values)
        if (auto origin = normalise_origin(value)) out.push_back(std::move(*origin));
    return out;
}

bool page_allowed(std::u16string_view page_url, std::string* origin, std::string* why) {
    const std::vector<std::string> allowed = allowed_signer_origins();
    if (allowed.empty()) {
        *why = std::string("Web pages may not use the signing control: no origin is listed in ") +
               kAllowedSignerOriginsKey;
        return false;
    }
    auto page = url_origin(page_url);
    if (!page) {
        *why = "The page " + Pennarist::TraceText(page_url) + " has no http or https origin listed in " +
               kAllowedSignerOriginsKey;
        return false;
    }
    // The whole origin text must be equal; a listed host does not cover its subdomains.
    if (std::find(allowed.begin(), allowed.end(), *page) == allowed.end()) {
        *why = "The page origin " + *page + " is not listed in " + kAllowedSignerOriginsKey;
        return false;
    }
    *origin = *page;
    return true;
}

bool url_allowed_for_page(std::string_view page_origin, std::u16string_view url, std::string* why) {
    auto target = url_origin(url);
    const bool secure = target && target->starts_with("https://");
    // Being of the same origin is not enough: a listed plain http origin that is no loopback one
    // is refused here.
    if (target && *target == page_origin && (secure || origin_is_loopback(page_origin))) return true;
    *why = "The URL " + Pennarist::TraceText(url) + " is refused: a page of " + std::string(page_origin) +
           " may use https URLs of its own origin only (http only on a loopback origin listed in " +
           kAllowedSignerOriginsKey + ")";
    return false;
}

std::string document_ca_file() {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", nullptr, 0) != vyx::CfgOk) return "";
    vyx::CfgKeyPtr key(raw);
    char value[4096] = {};
    // One byte less than the buffer, so that the zero at its end stays.
    std::uint32_t size = sizeof value - 1;
    if (vyx::CfgGetValue(raw, "CaFile", vyx::CfgTypeString, 0, value, &size) != vyx::CfgOk) return "";
    return value;
}

} // namespace vesk::webcontrol
