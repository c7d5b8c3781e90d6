#pragma once
// The root of a session's rac3 tree: one child per reader (soft readers
// under "soft -> <name>"), kept current through the card callback "rac3",
// and the methods search, load_p12 and close.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/rac/rac_object.h"

namespace vesk::agent::rac {

inline constexpr const char* RacSoftReaderPrefix = "soft -> ";
inline constexpr const char* kRacCallbackName = "rac3";

// The machine's allow-list of search URLs: each string value is a URL
// prefix, optionally followed by a blank and "credentials", which allows
// the certificate and credential authentication kinds (2 and 3) for it.
inline constexpr const char* kRacSearchUrlsKey = "Software\\Brovanta\\Kelvaro\\RacSearchUrls";
// load_p12 runs only when this machine DWORD is 1.
inline constexpr const char* kRacAllowLoadP12 = "RacAllowLoadP12";

// 0 with one reference on the root in *out; the core library is started
// for the root's life.
[[nodiscard]] std::uint32_t RacGetRootObject(IRacObject** out);

// Whether `url` lies under an entry of `list` (scheme and host compared
// without regard to case, the entry ending at a "/", "?" or the URL's end)
// and the entry admits the authentication kind.
bool rac_search_allowed(std::string_view url, std::uint32_t kind, const std::vector<std::string>& list);

// The folders a PKCS#12 file may come from: the user's download folder and
// the application data folder.
std::vector<std::filesystem::path> rac_p12_folders();
// 0 with the file's real path when `path` is absolute, has no ".." and,
// symbolic links resolved, lies under one of `folders`; 501 (recorded)
// otherwise. A missing file gives 102 "File not found: <path>".
[[nodiscard]] std::uint32_t rac_p12_path(const std::string& path, const std::vector<std::filesystem::path>& folders,
                                         std::filesystem::path& real);

} // namespace vesk::agent::rac
