#pragma once
// Opening the installation's own documents with the desktop's viewer.
#include <filesystem>
#include <optional>

namespace vesk::kvapi {

// The folder "InstallDir" of Software\<vendor>[\<product>] in the machine
// hive names, when it is set and absolute.
std::optional<std::filesystem::path> install_dir(const char* vendor, const char* product);

enum class OpenResult { Opened, NotFound, NoViewer };
// Starts xdg-open (found on PATH, no shell) on a regular file; the file
// must exist. Does not wait for the viewer.
OpenResult open_local_file(const std::filesystem::path& file);

// Collects the viewers started before that have ended (never waits).
void reap_viewers();

} // namespace vesk::kvapi
