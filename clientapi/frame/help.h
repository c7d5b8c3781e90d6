#pragma once
// Opening the installation's own documents with the desktop's viewer.
#include <filesystem>
#include <optional>
#include <string_view>

namespace vesk::kvapi {

// The folder "InstallDir" of Software\<vendor>[\<product>] in the machine
// hive names, when it is set and absolute.
std::optional<std::filesystem::path> install_dir(const char* vendor, const char* product);

enum class OpenResult { Opened, NotFound, NoViewer };
// Starts xdg-open (found on PATH, no shell) on a regular file; the file
// must exist. Does not wait for the viewer.
OpenResult open_local_file(const std::filesystem::path& file);

// An absolute https address with a host and nothing a viewer could take
// for more than one address (blanks, control characters, quotes).
bool is_https_address(std::string_view url);
// Starts xdg-open on an https address (NotFound for any other address);
// does not wait for the browser.
OpenResult open_https_address(std::string_view url);

// Collects the viewers started before that have ended (never waits).
void reap_viewers();

} // namespace vesk::kvapi
