#include "core/runtime/os/paths.h"
#include "core/runtime/os/paths_internal.h"

#include <cstdlib>
#include <string>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::paths {

namespace {

namespace fs = std::filesystem;

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

std::string uid_text() { return std::to_string(::getuid()); }

fs::path xdg(const char* var, const char* fallback) {
    if (const char* v = env(var); v && v[0] == '/') return v;
    return home().value_or("/") / fallback;
}

bool is_root() { return ::geteuid() == 0; }

} // namespace

std::optional<fs::path> home() {
    if (const char* h = env("HOME"); h && h[0] == '/') return fs::path(h);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(size > 0 ? std::size_t(size) : 16384, '\0');
    struct passwd pw{};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return fs::path(found->pw_dir);
    return std::nullopt;
}

bool relocated() { return env("VESK_ROOT") != nullptr; }

static fs::path root() { return env("VESK_ROOT"); }

fs::path machine_hive() {
    if (relocated()) return root() / "machine.db";
    return "/var/lib/qorvel/registry/machine.db";
}

fs::path user_hive() {
    if (relocated()) return root() / ("user-" + uid_text() + ".db");
    return xdg("XDG_CONFIG_HOME", ".config") / "qorvel" / "registry.db";
}

fs::path runtime_path() {
    fs::path dir;
    if (relocated()) dir = root() / "run";
    else if (is_root()) dir = "/run/qorvel";
    else if (const char* r = env("XDG_RUNTIME_DIR"); r && r[0] == '/') dir = fs::path(r) / "qorvel";
    // No runtime folder from the session: one under the user's own home,
    // where no other user can put a folder or link first.
    else dir = xdg("XDG_CACHE_HOME", ".cache") / "qorvel" / "run";
    return dir;
}

fs::path runtime_dir() {
    fs::path dir = runtime_path();
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) == 0) ::chmod(dir.c_str(), 0700);
    return dir;
}

fs::path shared_dir() {
    fs::path dir = machine_hive().parent_path() / "shared";
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 01777) == 0) ::chmod(dir.c_str(), 01777); // not narrowed by the umask
    return dir;
}

fs::path user_lock_dir() {
    fs::path dir = runtime_dir() / ("locks-" + std::to_string(::geteuid()));
    if (::mkdir(dir.c_str(), 0700) == 0) ::chmod(dir.c_str(), 0700);
    return dir;
}

fs::path log_dir() {
    if (relocated()) return root() / "log";
    if (is_root()) return "/var/log/qorvel/debug";
    return xdg("XDG_STATE_HOME", ".local/state") / "qorvel" / "debug";
}

fs::path data_dir() {
    if (relocated()) return root() / "data" / uid_text();
    return xdg("XDG_DATA_HOME", ".local/share") / "qorvel";
}

fs::path machine_key_dir() { return machine_hive().parent_path(); }
fs::path user_key_dir() { return user_hive().parent_path(); }

namespace {

// A module folder or file that only root can change.
bool root_only(const struct stat& st) { return st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH)); }

// A folder on the way to a module: root's own, or a root-owned sticky folder.
bool root_only_folder(const struct stat& st) {
    return root_only(st) || (st.st_uid == 0 && (st.st_mode & S_ISVTX));
}

} // namespace

bool trusted_module_path(const char* path) {
    if (!path || path[0] != '/') return false;
    char* real = ::realpath(path, nullptr);
    if (!real) return false;
    std::string p = real;
    std::free(real);
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !root_only(st)) return false;
    for (std::size_t cut = p.rfind('/'); cut != std::string::npos; cut = p.rfind('/', cut - 1)) {
        std::string dir = cut == 0 ? "/" : p.substr(0, cut);
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !root_only_folder(st)) return false;
        if (cut == 0) break;
    }
    return true;
}

} // namespace vesk::paths
