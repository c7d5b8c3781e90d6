#pragma once
// Which web pages may use the signing control: the machine hive's list of
// exact origins under kAllowedSignerOriginsKey (its string values, one
// origin each). An empty or missing list refuses every page. A page of a
// listed origin may name documents and post targets of its own origin only,
// over https, or over http when its origin is a loopback one.
//
// Callers that are no web page (local programs calling the object without
// a browser site) are not subject to the list.
#include <string>
#include <string_view>
#include <vector>

namespace vesk::webcontrol {

inline constexpr const char* kAllowedSignerOriginsKey = "Software\\Brovanta\\Kelvaro\\AllowedSignerOrigins";

// The listed origins, normalised; entries that are no http(s) origin are
// left out.
std::vector<std::string> allowed_signer_origins();

// True when a page at page_url may use the control; its origin in
// *origin. False with the reason (naming the setting) in *why.
[[nodiscard]] bool page_allowed(std::u16string_view page_url, std::string* origin, std::string* why);
// True when a page of page_origin may use the absolute url as a document
// or post target; false with the reason in *why.
[[nodiscard]] bool url_allowed_for_page(std::string_view page_origin, std::u16string_view url, std::string* why);

// The machine value "CaFile" under Software\Brovanta\Kelvaro: the PEM file
// of trust anchors for documents fetched over https ("" for the system's).
std::string document_ca_file();

} // namespace vesk::webcontrol
