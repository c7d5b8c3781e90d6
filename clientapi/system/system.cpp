#include "clientapi/system/system.h"

#include <cerrno>
#include <cstdlib>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "clientapi/frame/frame.h"
#include "clientapi/qoapi_system.h"
#include "clientapi/system/account_checks.h"
#include "clientapi/system/accounts.h"
#include "clientapi/system/hive.h"
#include "clientapi/system/processes.h"
#include "core/runtime/os/last_error.h"
#include "core/runtime/os/trace.h"
#include "platform/dbus/bus_refs.h"

extern char** environ;

namespace vesk::kvapi {

namespace {

// Longest program name the stop takes (bytes, with its NUL).
constexpr std::size_t kMaxProgramName = 260;
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

constexpr std::u16string_view kRestartQuestion =
    u"In order to complete this operation, your computer must be restarted.\nDo you want to restart your computer now?";
constexpr std::u16string_view kRestartCaption = u"Reboot needed";

bool blank(char c) { return c == ' ' || c == '\t'; }

bool executable_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::uint32_t code_of_errno(int e) {
    switch (e) {
    case ENOENT:
    case ENOTDIR: return kErrorFileNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case ENOEXEC: return 193; // not a valid program
    case ENOMEM: return 8;
    default: return 31;
    }
}

// The started program is this process's child: someone must collect its
// end, or it stays a zombie for the caller's life.
void reap_later(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

} // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size()) return args;
    // The program name: no escapes in it.
    std::string program;
    bool quoted = false;
    for (; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (blank(c) && !quoted) {
            break;
        } else {
            program += c;
        }
    }
    args.push_back(std::move(program));
    for (;;) {
        while (i < line.size() && blank(line[i])) ++i;
        if (i == line.size()) break;
        std::string arg;
        quoted = false;
        while (i < line.size() && (quoted || !blank(line[i]))) {
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2) {
                    arg += '"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    // "" inside quotes: a quote, and the group goes on.
                    arg += '"';
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(backslashes, '\\');
                if (i < line.size() && (quoted || !blank(line[i]))) arg += line[i++];
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::uint32_t ResolveProgram(const std::string& name, std::string* path) {
    if (name.empty() || !path) return kErrorFileNotFound;
    if (name.find('/') != std::string::npos) {
        // Relative paths would name a file of the current folder.
        if (name.front() != '/' || !executable_file(name)) return kErrorFileNotFound;
        *path = name;
        return 0;
    }
    const char* env = std::getenv("PATH");
    const std::string search = env ? env : kDefaultPath;
    std::size_t start = 0;
    while (start <= search.size()) {
        std::size_t end = search.find(':', start);
        if (end == std::string::npos) end = search.size();
        const std::string folder = search.substr(start, end - start);
        start = end + 1;
        // An empty or relative entry is the current folder or below it.
        if (folder.empty() || folder.front() != '/') continue;
        const std::string candidate = folder + "/" + name;
        if (executable_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) {
            *path = candidate;
            return 0;
        }
    }
    return kErrorFileNotFound;
}

std::uint32_t StopApplication(std::string_view name, const ServiceClock& clock) {
    const std::string n(name);
    VESK_TRACE(TRC_INFO, "QOAPI_StopApplication: \"%s\"\n", n.c_str());
    const std::uint64_t began = clock.now_seconds();
    std::string found = n.size() < kMaxProgramName ? n : std::string();
    std::uint32_t pid = found.empty() ? 0 : CProcessMgr::FindProcessByName(found);
    if (!pid && !found.empty()) {
        if (std::size_t dot = found.rfind('.'); dot != std::string::npos) {
            found.resize(dot);
            pid = CProcessMgr::FindProcessByName(found);
        }
    }
    auto handle = pid ? ProcessHandle::open(pid) : std::nullopt;
    // The id may have gone to another program between the look and the open.
    if (!handle || ::strcasecmp(process_name(pid).c_str(), found.c_str()) != 0) {
        VESK_TRACE(TRC_INFO, "QOAPI_StopApplication: Process %s not found\n", n.c_str());
        return 0;
    }
    while (clock.now_seconds() - began < kStopWaitSeconds) {
        (void)handle->terminate();
        if (handle->ended()) {
            VESK_TRACE(TRC_INFO, "QOAPI_StopApplication: OK\n");
            return 0;
        }
        clock.sleep_ms(kStopStepMs);
    }
    VESK_TRACE(TRC_INFO, "QOAPI_StopApplication: Timeout\n");
    return kWaitTimeout;
}

std::uint32_t ReadHoltraneDomain() { return machine_dword("Qorvel\\Holtrane\\BKS", "HoltraneDomain").value_or(0); }

} // namespace vesk::kvapi

using namespace vesk::kvapi;

extern "C" {

QOAPI_EXPORT std::uint32_t QOAPI_StartApplication(const char* command) {
    const std::string line = command ? command : "";
    VESK_TRACE(TRC_INFO, "QOAPI_StartApplication: \"%s\"\n", line.c_str());
    std::vector<std::string> args = SplitCommandLine(line);
    std::uint32_t rc = args.empty() ? kErrorInvalidParameter : 0;
    std::string program;
    if (!rc) rc = ResolveProgram(args.front(), &program);
    if (!rc) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (int e = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ))
            rc = code_of_errno(e);
        else
            reap_later(pid);
    }
    if (rc) VESK_TRACE(TRC_VERBOSE, "DSAPI:QOAPI_StartApplication: Failed to start application. Error %d\n", int(rc));
    return rc;
}

QOAPI_EXPORT std::uint32_t QOAPI_StopApplication(const char* name) {
    return StopApplication(name ? name : "", real_service_clock());
}

QOAPI_EXPORT int QOAPI_RestartWindows(int ask) {
    if (ask && KvMessageBox(nullptr, kRestartQuestion, kRestartCaption, kMbYesNo | kMbIconQuestion) != vesk::ui::kIdYes)
        return 1;
    vesk::dbus::BusRef bus;
    if (int r = sd_bus_open_system(&bus.b); r < 0) {
        VESK_TRACE(TRC_ERROR, "QOAPI_RestartWindows: no system bus <%d>\n", -r);
        vyx::SetLastError(kServiceManagerUnavailable);
        return 0;
    }
    vesk::dbus::BusError err;
    vesk::dbus::Message reply;
    // Interactive: polkit may ask the user for the right to restart.
    int r = sd_bus_call_method(bus.b, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "Reboot", &err.e, &reply.m, "b", 1);
    if (r >= 0) return 1;
    const bool refused = sd_bus_error_has_name(&err.e, SD_BUS_ERROR_ACCESS_DENIED) ||
                         sd_bus_error_has_name(&err.e, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED) ||
                         r == -EACCES || r == -EPERM;
    const std::uint32_t code = refused ? kErrorAccessDenied : kServiceManagerUnavailable;
    VESK_TRACE(TRC_ERROR, "QOAPI_RestartWindows: Reboot failed <%u> %s\n", code,
               err.e.name ? err.e.name : "");
    vyx::SetLastError(code);
    return 0;
}

QOAPI_EXPORT int QOAPI_IsAdministrator() { return IsAdminToken(); }
QOAPI_EXPORT int QOAPI_IsUserAdmin() { return IsAdminToken(); }
QOAPI_EXPORT int QOAPI_IsAdministratorEx(const char* account) { return account ? IsAccountAdministrator(account) : 0; }
QOAPI_EXPORT int QOAPI_IsAcsActivated() { return IsAcsActivated(); }

} // extern "C"
