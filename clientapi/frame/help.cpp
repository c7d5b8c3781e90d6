/*
 * Finds the installation's documents and opens them, or https addresses, with xdg-open. Both open
 * functions first collect ended viewers, then check their target, and only then reach
 * spawn_viewer, which starts the process and records its pid. That list of pids is the shared
 * state; an ended viewer stays a zombie until the next reap_viewers call. ShowHelpTopic and
 * QOAPI_OnHelp get the folder from install_dir and turn the OpenResult into their own return
 * values.
 */
#include "clientapi/frame/help.h"

#include <mutex>
#include <signal.h>
#include <spawn.h>

#include <cctype>
#include <string_view>
#include <sys/wait.h>
#include <vector>

#include "clientapi/frame/frame.h"
#include "clientapi/qoapi.h"
#include "clientapi/routines/library_strings.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"

extern char** environ;

namespace vesk::kvapi {

namespace {

// The viewers started and not yet collected.
std::mutex g_viewers_lock;
std::vector<pid_t> g_viewers; // guarded by g_viewers_lock

constexpr std::uint32_t kInstallDirMax = 260;

// A topic names one page of the help folder and nothing else.
bool plain_topic(std::string_view topic) {
    // Two dots are refused anywhere, so a..b.htm fails too. The slash matters because joining a
    // folder with an absolute path discards the folder.
    return !topic.empty() && topic.find_first_of("/\\:") == std::string_view::npos &&
           topic.find("..") == std::string_view::npos;
}

} // namespace

std::optional<std::filesystem::path> install_dir(const char* vendor, const char* product) {
    vyx::CfgKey key = nullptr;
    if (vyx::CfgOpenKey(&key, vendor, product, nullptr, 0) != vyx::CfgOk) return std::nullopt;
    vyx::CfgKeyPtr hold(key);
    char buffer[kInstallDirMax + 1] = {};
    // One byte less than the buffer, so the last zero stays in place; strnlen below copes with a
    // size that counts the terminator or does not.
    std::uint32_t size = kInstallDirMax;
    if (vyx::CfgGetValue(key, "InstallDir", vyx::CfgTypeString, 0, buffer, &size) != vyx::CfgOk) return std::nullopt;
    std::filesystem::path dir(std::string(buffer, strnlen(buffer, size)));
    if (!dir.is_absolute()) return std::nullopt;
    return dir;
}

void reap_viewers() {
    std::lock_guard<std::mutex> g(g_viewers_lock);
    std::erase_if(g_viewers, [](pid_t pid) {
        int status = 0;
        // 0 means still running. A collected pid must leave the list, as the system may reuse its
        // number; one for which waitpid fails with -1 leaves it too.
        return ::waitpid(pid, &status, WNOHANG) != 0;
    });
}

namespace {

// Starts xdg-open on `target` (found on PATH, no shell) without waiting.
OpenResult spawn_viewer(const std::string& target) {
    char program[] = "xdg-open";
    char* argv[] = {program, const_cast<char*>(target.c_str()), nullptr};
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return OpenResult::NoViewer;
    // The viewer starts with no signal blocked, whatever this thread blocks.
    sigset_t none;
    sigemptyset(&none);
    (void)posix_spawnattr_setsigmask(&attr, &none);
    (void)posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns its error number instead of setting errno. Opened says only that
    // xdg-open started, not that it could show the target.
    if (rc != 0) {
        VESK_TRACE(TRC_ERROR, "QOAPI: Failed to start xdg-open <%d>\n", rc);
        return OpenResult::NoViewer;
    }
    std::lock_guard<std::mutex> g(g_viewers_lock);
    g_viewers.push_back(pid);
    return OpenResult::Opened;
}

} // namespace

OpenResult open_local_file(const std::filesystem::path& file) {
    reap_viewers();
    std::error_code ec;
    // An absolute path starts with a slash, so xdg-open cannot read it as an option. With ec, a
    // failing lookup counts as not found instead of throwing.
    if (!file.is_absolute() || !std::filesystem::is_regular_file(file, ec)) return OpenResult::NotFound;
    return spawn_viewer(file.string());
}

bool is_https_address(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    // At least one character must follow the scheme, which makes the read of first below valid.
    if (url.size() <= scheme.size() || url.size() > 2048) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    // A host first; no blank, control character or option-like start.
    const char first = url[scheme.size()];
    if (first == '/' || first == '?' || first == '#' || first == '@' || first == ':') return false;
    for (char c : url) {
        const auto u = static_cast<unsigned char>(c);
        // Tested as unsigned, bytes from 0x80 up pass; a signed char would make them negative and
        // refuse them as blanks.
        if (u <= 0x20 || u == 0x7F || c == '"' || c == '\\' || c == '<' || c == '>' || c == '`') return false;
    }
    return true;
}

OpenResult open_https_address(std::string_view url) {
    reap_viewers();
    if (!is_https_address(url)) return OpenResult::NotFound;
    return spawn_viewer(std::string(url));
}

int ShowHelpTopic(const ui::Page* /*owner*/, const char* topic) {
    if (topic && !plain_topic(topic)) {
        VESK_TRACE(TRC_ERROR, "QOAPI: ShowHelpTopic: Refused the topic\n");
        return 1;
    }
    auto dir = install_dir("Qorvel", nullptr);
    if (!dir) return 1;
    const std::filesystem::path page = *dir / "Qorvel Client" / "qoc5_help" / (topic ? topic : "index.htm");
    return open_local_file(page) == OpenResult::Opened ? 0 : 1;
}

} // namespace vesk::kvapi

// Returns 33 once the viewer has started, otherwise the result of a message box that has only OK.
extern "C" QOAPI_EXPORT int QOAPI_OnHelp() {
    using namespace vesk::kvapi;
    constexpr std::uint32_t type = kMbOk | kMbIconInformation;
    auto dir = install_dir("Qorvel", "Qorvel Client");
    if (!dir) return KvMessageBox(nullptr, kStrNoManualPath, std::u16string_view(), type);
    switch (open_local_file(*dir / "AdminGuide.pdf")) {
    case OpenResult::Opened: return 33;
    case OpenResult::NotFound: return KvMessageBox(nullptr, kStrManualNotFound, std::u16string_view(), type);
    case OpenResult::NoViewer: break;
    }
    return KvMessageBox(nullptr, kStrNoManualViewer, std::u16string_view(), type);
}
