#pragma once
// Which folders under a program's profiles folder (~/.mozilla/firefox,
// ~/.thunderbird) are profiles.
//
// Beside the profiles, these folders hold profiles.ini, installs.ini, crash
// reports and pending pings, which must not be opened as NSS databases. A
// profile is a folder directly or further below the profiles folder that is
//   - named by a [Profile...] section of profiles.ini with IsRelative=1, or
//   - an entry of the profiles folder that holds an NSS database (cert9.db,
//     key4.db, pkcs11.txt or their older cert8.db, key3.db, secmod.db).
// Nothing that begins with "." and no symbolic link is followed, so every
// profile lies inside the profiles folder; profiles.ini paths outside it
// (IsRelative=0) are skipped. Names with control characters, quotes or
// backslashes are skipped as well: NSS writes the folder into the module
// database text, where such characters would change its meaning. So is a
// profile whose database names are taken by anything but plain files
// (folders, links, FIFOs): NSS would follow them or read them forever.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::pkcs11_install {

// The profile folders, sorted by name and each once; nullopt when the
// profiles folder cannot be listed.
std::optional<std::vector<std::filesystem::path>> find_profiles(const std::filesystem::path& root);

// False when the text holds characters that would change the meaning of the
// module database text if NSS wrote it there: control characters, quotes,
// backslashes.
bool module_database_safe(std::string_view text);

// The relative paths that profiles.ini text names (IsRelative=1 only), as
// written; not yet checked against the folder.
std::vector<std::string> profiles_ini_paths(std::string_view ini);

} // namespace vesk::pkcs11_install
