#include "core/pkcs11/install/install.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <dlfcn.h>
#include <unistd.h>

#include "core/pkcs11/install/nss_library.h"
#include "core/pkcs11/install/profiles.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/trace.h"
#include "platform/ui/message_box.h"

namespace vesk::pkcs11_install {

namespace {

namespace fs = std::filesystem;

// SECMOD_AddNewModule's default mechanism flags and cipher flags.
constexpr unsigned long kMechanismFlags = 0x10000000;
constexpr unsigned long kCipherFlags = 0;

struct Program {
    const char* trace_name;  // the word of the trace lines
    const char* folder;      // profiles folder, relative to the home folder
    // A failure in the profiles fails the whole program only for Thunderbird:
    // a Firefox profile failure is traced, and Thunderbird is still tried.
    bool profile_failure_fails;
    const char* message;     // shown before the error text
};

constexpr Program kFirefox{"InstallFirefox", ".mozilla/firefox", false,
                           "Failed to install Firefox PKCS#11 module. "};
constexpr Program kThunderbird{"InstallThunderbird", ".thunderbird", true,
                               "Failed to install Thunderbird PKCS#11 module. "};

// The program's profiles folder when the program is installed for this user.
std::optional<fs::path> profiles_folder(const Program& program) {
    std::optional<fs::path> home = paths::home();
    if (!home) return std::nullopt;
    fs::path folder = *home / program.folder;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    return folder;
}

// The absolute path of the library this code was linked into, as it was
// loaded (a link that names the current version stays valid across
// upgrades); resolved only when the loader recorded a relative path.
std::optional<std::string> module_path() {
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void*>(&Install), &info) || !info.dli_fname) return std::nullopt;
    std::string path;
    if (info.dli_fname[0] == '/') {
        path = fs::path(info.dli_fname).lexically_normal().string();
    } else {
        char resolved[PATH_MAX];
        if (!::realpath(info.dli_fname, resolved)) return std::nullopt;
        path = resolved;
    }
    if (!module_database_safe(path)) return std::nullopt;
    return path;
}

[[nodiscard]] std::uint32_t register_in_profile(NssLibrary& nss, const fs::path& profile) {
    std::optional<std::string> library = module_path();
    if (!library) return VeskReportError(E_INSTALL_FAILED, "Module path not usable");

    NssSession session(nss);
    if (std::uint32_t rc = session.open(profile.string())) return rc;
    const NssFunctions& fn = nss.functions();
    if (NssModule* existing = fn.find_module(kModuleName)) {
        fn.destroy_module(existing); // already registered: left as it is
    } else if (fn.add_new_module(kModuleName, library->c_str(), kMechanismFlags, kCipherFlags) != 0) {
        // NSS is still shut down, when the session goes, so that the next
        // profile is not opened on top of this one.
        return VeskReportError(E_INSTALL_FAILED, "%s", "");
    }
    return session.close();
}

[[nodiscard]] std::uint32_t register_in_profiles(NssLibrary& nss, const fs::path& folder) {
    std::optional<std::vector<fs::path>> profiles = find_profiles(folder);
    if (!profiles) return 0;
    std::size_t tried = 0, succeeded = 0;
    for (const fs::path& profile : *profiles) {
        ++tried;
        if (register_in_profile(nss, profile) == 0) ++succeeded;
        if (nss.stuck()) {
            VESK_TRACE(TRC_ERROR, "VESK_CORE:: InstallMozillaEnumProfiles: NSS stays open, "
                                  "remaining profiles skipped\n");
            break;
        }
    }
    if (tried > 0 && succeeded == 0) return VeskReportError(E_INSTALL_FAILED, "%s", "");
    return 0;
}

[[nodiscard]] std::uint32_t register_program(const Program& program) {
    VESK_TRACE(TRC_INFO, "VESK_CORE:: %s START\n", program.trace_name);
    std::optional<fs::path> folder = profiles_folder(program);
    if (!folder) {
        VESK_TRACE(TRC_ERROR, "VESK_CORE:: %s: NOT INSTALLED\n", program.trace_name);
        return 0;
    }
    NssLibrary nss;
    if (std::uint32_t rc = nss.load()) {
        VESK_TRACE(TRC_ERROR, "VESK_CORE:: %s: InstallMozillaLoadNSS ERROR return hex: %X\n",
                   program.trace_name, rc);
        return rc;
    }
    if (std::uint32_t rc = register_in_profiles(nss, *folder)) {
        VESK_TRACE(TRC_ERROR,
                   "VESK_CORE:: %s: InstallMozillaEnumProfiles ERROR return HR hex: %X, RC int: %d\n",
                   program.trace_name, rc, 0);
        nss.unload();
        return program.profile_failure_fails ? rc : 0;
    }
    nss.unload();
    VESK_TRACE(TRC_INFO, "VESK_CORE:: %s DONE\n", program.trace_name);
    return 0;
}

void show_failure(const Program& program) {
    std::string text = program.message;
    text += VeskGetErrorDesc();
    ui::message_box(text, kModuleName);
}

} // namespace

} // namespace vesk::pkcs11_install

extern "C" VESK_EXPORT void Install(void* window, void* instance, const char* command_line, int show) {
    using namespace vesk::pkcs11_install;
    try {
        if (register_program(kFirefox) != 0) {
            show_failure(kFirefox);
            return;
        }
        if (register_program(kThunderbird) != 0) show_failure(kThunderbird);
    } catch (...) {
        // Out of memory on the way: nothing more can be shown reliably.
        VESK_TRACE(TRC_ERROR, "VESK_CORE:: Install: stopped by an exception\n");
    }
}
