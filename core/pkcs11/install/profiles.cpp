#include "core/pkcs11/install/profiles.h"

#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

namespace vesk::pkcs11_install {

namespace {

namespace fs = std::filesystem;

// profiles.ini is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t kIniMax = 1 << 20;

constexpr const char* kDatabaseFiles[] = {"cert9.db", "key4.db",  "pkcs11.txt",
                                          "cert8.db", "key3.db", "secmod.db"};

bool acceptable_name(std::string_view name) {
    return !name.empty() && name[0] != '.' && name.find('/') == std::string_view::npos &&
           module_database_safe(name);
}

bool real_directory(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

bool real_file(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

bool holds_database(const fs::path& dir) {
    for (const char* name : kDatabaseFiles)
        if (real_file(dir / name)) return true;
    return false;
}

// NSS reads its database files by name and follows links: a folder, a FIFO
// or a link to a device in their place makes it read forever.
bool databases_are_plain_files(const fs::path& dir) {
    for (const char* name : kDatabaseFiles) {
        std::error_code ec;
        fs::file_type type = fs::symlink_status(dir / name, ec).type();
        if (type != fs::file_type::not_found && type != fs::file_type::regular) return false;
    }
    return true;
}

// A relative path of acceptable names, each a real folder below root.
bool inside(const fs::path& root, std::string_view relative) {
    if (relative.empty()) return false;
    fs::path at = root;
    while (!relative.empty()) {
        auto slash = relative.find('/');
        std::string_view part = relative.substr(0, slash);
        if (!acceptable_name(part)) return false;
        at /= std::string(part);
        if (!real_directory(at)) return false;
        relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
        if (slash != std::string_view::npos && relative.empty()) return false; // trailing "/"
    }
    return true;
}

std::string read_ini(const fs::path& file) {
    std::error_code ec;
    if (!real_file(file) || fs::file_size(file, ec) > kIniMax || ec) return "";
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > kIniMax) text.clear();
    return text;
}

} // namespace

// profiles.ini, as Firefox and Thunderbird write it: lines of "[Section]"
// and "Key=Value"; every profile is a section "[Profile<n>]" with, among
// others, "Path=<folder>" and "IsRelative=1" when the folder is relative to
// the profiles folder. Keys are compared exactly, values taken as written up
// to the line end (a CR before the LF is dropped). Lines of other shapes are
// ignored. The paths are returned unchecked: find_profiles checks each one
// against the folder.
bool module_database_safe(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F || c == '\'' || c == '"' || c == '\\') return false;
    return true;
}

std::vector<std::string> profiles_ini_paths(std::string_view ini) {
    std::vector<std::string> out;
    bool in_profile = false;
    std::string path;
    bool relative = false;
    auto finish = [&] {
        if (in_profile && relative && !path.empty()) out.push_back(path);
        path.clear();
        relative = false;
    };
    while (!ini.empty()) {
        auto nl = ini.find('\n');
        std::string_view line = ini.substr(0, nl);
        ini = nl == std::string_view::npos ? std::string_view() : ini.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && line.front() == '[') {
            finish();
            in_profile = line.size() > 9 && line.substr(0, 8) == "[Profile" && line.back() == ']';
            continue;
        }
        if (!in_profile) continue;
        if (line.starts_with("Path=")) path = std::string(line.substr(5));
        else if (line.starts_with("IsRelative=")) relative = line.substr(11) == "1";
    }
    finish();
    return out;
}

std::optional<std::vector<fs::path>> find_profiles(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return std::nullopt;

    std::set<std::string> found;
    for (const std::string& relative : profiles_ini_paths(read_ini(root / "profiles.ini")))
        if (inside(root, relative)) found.insert(relative);

    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (acceptable_name(name) && real_directory(it->path()) && holds_database(it->path()))
            found.insert(name);
    }
    if (ec) return std::nullopt;

    std::vector<fs::path> out;
    out.reserve(found.size());
    for (const std::string& relative : found)
        if (databases_are_plain_files(root / relative)) out.push_back(root / relative);
    return out;
}

} // namespace vesk::pkcs11_install
