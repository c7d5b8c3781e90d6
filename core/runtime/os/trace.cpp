#include "core/runtime/os/trace.h"
#include "core/runtime/os/trace_quiet.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/runtime/os/paths.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/text.h"
#include "platform/registry/registry.h"

namespace vyx {

std::atomic<std::uint32_t> DbgTraceMask{0};

namespace {

// Module and program names, guarded by g_names_mutex (DbgInit may run on any
// thread while others trace).
std::mutex g_names_mutex;
char g_module[256];
char g_program[256];

// The log path; g_path_mutex guards both. A plain array: lines traced by
// exit-time destructors still find it.
std::mutex g_path_mutex;
bool g_path_resolved = false;
char g_path[4096];
// True when the path lies in a log folder (the default or DbgLogDir), which
// is made when missing; a file named by DbgTraceFile is used as it stands.
bool g_path_in_log_dir = false;

// Time smoothing state, guarded by g_time_mutex (the trace lock).
std::mutex g_time_mutex;
bool g_time_started = false;
std::int64_t g_last_counter_ns = 0;
std::int64_t g_reference_ms = 0;

thread_local bool t_disabled = false;
thread_local bool t_in_trace = false;
thread_local int t_quiet = 0;

// Name part of a path: no folder, no extension.
std::string base_name(std::string_view path) {
    if (auto s = path.rfind('/'); s != std::string_view::npos) path.remove_prefix(s + 1);
    if (auto d = path.rfind('.'); d != std::string_view::npos && d > 0) path = path.substr(0, d);
    return std::string(path.substr(0, 255));
}

// "libvesk.so.1" -> "vesk"; a program keeps its name.
std::string module_name(std::string_view file) {
    if (auto s = file.rfind('/'); s != std::string_view::npos) file.remove_prefix(s + 1);
    auto so = file.find(".so");
    if (so != std::string_view::npos && (so + 3 == file.size() || file[so + 3] == '.')) {
        file = file.substr(0, so);
        if (file.size() > 3 && file.substr(0, 3) == "lib") file.remove_prefix(3);
        return std::string(file.substr(0, 255));
    }
    return base_name(file);
}

std::string program_path() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    return std::string(buf, std::size_t(n));
}

std::uint32_t read_flags(const char* path) {
    CfgKey key = nullptr;
    if (CfgOpenKey(&key, "Qorvel", "Debug", path, 0) != CfgOk) return 0;
    CfgKeyPtr holder(key);
    std::uint32_t v = 0, n = sizeof v;
    std::uint32_t type = 0;
    if (CfgQueryValue(key, "DebugFlags", &type, &v, &n) != CfgOk || n != sizeof v) return 0;
    return v;
}

// A string value of at most 260 bytes; "" when absent, too long or no string.
std::string read_path_value(const char* product, const char* name) {
    CfgKey key = nullptr;
    if (CfgOpenKey(&key, product, nullptr, nullptr, 0) != CfgOk) return "";
    CfgKeyPtr holder(key);
    char buf[261] = {};
    std::uint32_t n = 260;
    if (CfgGetValue(key, name, CfgTypeString, 0, buf, &n) != CfgOk) return "";
    return std::string(buf, strnlen(buf, n));
}

std::string resolve_path(bool* in_log_dir) {
    *in_log_dir = false;
    // "SOFTWARE\Qorvel": product argument carries the vendor here.
    std::string file = read_path_value("Qorvel", "DbgTraceFile");
    if (!file.empty()) return file;
    *in_log_dir = true;
    std::string dir = read_path_value("Qorvel", "DbgLogDir");
    if (dir.empty()) dir = vesk::paths::log_dir().string();
    std::string name;
    {
        CfgKey key = nullptr;
        if (CfgOpenKey(&key, "Qorvel", "Debug", nullptr, 0) == CfgOk) {
            CfgKeyPtr holder(key);
            char buf[261] = {};
            std::uint32_t n = 260;
            if (CfgGetValue(key, "DbgLogFile", CfgTypeString, 0, buf, &n) == CfgOk)
                name.assign(buf, strnlen(buf, n));
        }
    }
    if (name.empty()) name = program_path();
    name = base_name(name);
    if (name.empty()) name = "unknown";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir + "/" + name + ".log";
}

void registry_diagnostic(const char* text) {
    if (DbgEnabled(TRC_ERROR)) DbgTrace("TRC_ERROR", " VYX: %s\n", text);
}

std::int64_t now_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Millisecond stamps that advance with the monotonic counter between coarse
// ticks of the wall clock; a jump of the wall clock of more than 30 s is
// taken as it is.
std::int64_t smooth_time(std::int64_t system_ms) {
    std::lock_guard lock(g_time_mutex);
    std::int64_t counter = now_ns(CLOCK_MONOTONIC);
    if (!g_time_started) {
        g_time_started = true;
        g_last_counter_ns = counter;
        g_reference_ms = system_ms;
    }
    std::int64_t counter_ms = (counter - g_last_counter_ns) / 1000000;
    std::int64_t clock_ms = system_ms - g_reference_ms;
    std::int64_t line_ms;
    if (clock_ms > 30000 || clock_ms > counter_ms || clock_ms < 0) {
        line_ms = system_ms;
    } else {
        line_ms = system_ms + (counter_ms - clock_ms);
    }
    g_reference_ms = line_ms;
    g_last_counter_ns = counter;
    return line_ms;
}

std::uint32_t session_id() {
    static std::atomic<std::int64_t> cached{-1};
    static std::atomic<pid_t> cached_pid{0};
    pid_t pid = ::getpid();
    std::int64_t v = cached.load();
    if (v < 0 || cached_pid.load() != pid) {
        std::uint32_t s = 0;
        (void)OsGetSessionId(std::uint32_t(pid), &s);
        cached.store(s);
        cached_pid.store(pid);
        v = s;
    }
    return std::uint32_t(v);
}

const char* log_path() {
    std::lock_guard lock(g_path_mutex);
    if (!g_path_resolved) {
        g_path_resolved = true;
        std::string p = resolve_path(&g_path_in_log_dir);
        if (p.size() >= sizeof g_path) p.clear(); // no file rather than a cut name
        std::memcpy(g_path, p.c_str(), p.size() + 1);
    }
    return g_path;
}

std::string rotated_name(const std::string& path, int n) {
    std::string stem = path;
    auto slash = stem.rfind('/');
    auto dot = stem.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) stem.resize(dot);
    return stem + "." + std::to_string(n);
}

// Rotates under an exclusive lock on the full file. Writers hold a shared
// lock on the file they append to, so no line goes into a file while it is
// renamed away; a second rotator finds the file already replaced.
void rotate(const std::string& path, int fd) {
    if (::flock(fd, LOCK_EX) != 0) return;
    struct stat held{}, now{};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
        held.st_dev == now.st_dev && std::uint64_t(now.st_size) > kTraceRotateSize) {
        ::unlink(rotated_name(path, 9).c_str());
        for (int i = 8; i >= 1; --i)
            ::rename(rotated_name(path, i).c_str(), rotated_name(path, i + 1).c_str());
        ::rename(path.c_str(), rotated_name(path, 1).c_str());
        int fresh = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fresh >= 0) ::close(fresh);
    }
    ::flock(fd, LOCK_UN);
}

// Makes the folder of a log file and its missing parents, owner-only: the
// lines may say more about the process than other users should read.
bool make_log_folder(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    std::string dir = path.substr(0, slash);
    for (std::size_t at = 1;; ++at) {
        at = dir.find('/', at);
        std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (at == std::string::npos) return true;
    }
}

void write_file(const std::string& path, bool in_log_dir, const char* line, std::size_t len) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd < 0 && errno == ENOENT && in_log_dir && attempt == 0 && make_log_folder(path))
            fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd < 0) return;
        if (::flock(fd, LOCK_SH) != 0) {
            ::close(fd);
            return;
        }
        // Renamed away between open and lock: append to the new file instead.
        struct stat mine{}, now{};
        if (::fstat(fd, &mine) != 0 || ::stat(path.c_str(), &now) != 0 ||
            mine.st_ino != now.st_ino || mine.st_dev != now.st_dev) {
            ::close(fd);
            continue;
        }
        ssize_t w = ::write(fd, line, len);
        (void)w;
        struct stat after{};
        bool full = ::fstat(fd, &after) == 0 && std::uint64_t(after.st_size) > kTraceRotateSize;
        ::flock(fd, LOCK_UN);
        if (full) rotate(path, fd);
        ::close(fd);
        return;
    }
}

bool stderr_channel() {
    const char* v = std::getenv("VESK_TRACE_STDERR");
    return v && v[0] == '1' && v[1] == 0;
}

struct LoadInit {
    LoadInit() { DbgInit(); }
} g_load_init;

} // namespace

void DbgInit() {
    vesk::registry::set_diagnostic_sink(&registry_diagnostic);
    bool was = t_in_trace;
    t_in_trace = true; // registry trouble while reading the mask is not traced
    std::uint32_t g = read_flags("*") & 0xFF;
    Dl_info info{};
    std::string module = dladdr(reinterpret_cast<void*>(&DbgInit), &info) && info.dli_fname
                             ? module_name(info.dli_fname)
                             : "";
    std::string program = base_name(program_path());
    if (module.empty() || module == program) module = program;
    std::uint32_t m = module.empty() ? 0 : read_flags(module.c_str());
    t_in_trace = was;
    {
        std::lock_guard lock(g_names_mutex);
        std::snprintf(g_module, sizeof g_module, "%s", module.c_str());
        std::snprintf(g_program, sizeof g_program, "%s", program.c_str());
    }
    DbgTraceMask.store(g | (m << 8), std::memory_order_relaxed);
}

void DbgReset() {
    {
        std::lock_guard lock(g_path_mutex);
        g_path_resolved = false;
        g_path[0] = 0;
    }
    DbgInit();
}

int DbgThreadDisabled() { return t_disabled ? 1 : 0; }
void DbgSetThreadDisabled(bool disabled) { t_disabled = disabled; }

DbgQuietScope::DbgQuietScope() noexcept { ++t_quiet; }
DbgQuietScope::~DbgQuietScope() { --t_quiet; }

const char* DbgLogPath() {
    bool was = t_in_trace;
    t_in_trace = true;
    const char* p = log_path();
    t_in_trace = was;
    return p;
}

void DbgWriteLine(const char* format, va_list args) {
    if (t_in_trace || t_quiet) return;
    int saved_errno = errno;
    t_in_trace = true;
    char line[kTraceLineMax];
    std::int64_t ms = smooth_time(now_ns(CLOCK_REALTIME) / 1000000);
    time_t secs = time_t(ms / 1000);
    struct tm tm{};
    gmtime_r(&secs, &tm);
    int n = std::snprintf(line, sizeof line, "%05d.%05d.%02u %02d:%02d:%02d.%03d ", int(::getpid()),
                          int(::syscall(SYS_gettid)), session_id(), tm.tm_hour, tm.tm_min,
                          tm.tm_sec, int(ms % 1000));
    std::size_t len = std::size_t(n);
    if (format) {
        int t = std::vsnprintf(line + len, sizeof line - len, format, args);
        if (t < 0) t = 0;
        if (len + std::size_t(t) >= sizeof line) {
            // Cut after 8180 bytes and end with a line feed.
            line[kTraceLineMax - 2] = '\n';
            line[kTraceLineMax - 1] = 0;
            len = kTraceLineMax - 1;
        } else {
            len += std::size_t(t);
        }
    }
    if (stderr_channel()) {
        ssize_t w = ::write(2, line, len);
        (void)w;
    }
    if (!t_disabled) {
        // A copy: DbgReset on another thread may clear the shared one.
        std::string path;
        bool in_log_dir;
        {
            const char* p = log_path();
            std::lock_guard lock(g_path_mutex);
            path = p;
            in_log_dir = g_path_in_log_dir;
        }
        if (!path.empty()) write_file(path, in_log_dir, line, len);
    }
    t_in_trace = false;
    errno = saved_errno;
}

namespace {
// Writes "[program][LEVL]" and then the caller's text.
void trace_with_prefix(const char* level, const char* format, va_list args) {
    if (t_in_trace || t_quiet) return;
    const char* text = "UNKNOWN";
    std::size_t l = level ? std::strlen(level) : 0;
    if (l >= 5) text = level + std::min<std::size_t>(l - 4, 4);
    char program[256];
    {
        std::lock_guard lock(g_names_mutex);
        std::memcpy(program, g_program, sizeof program);
    }
    // The caller's format stays a format of its own: no program name or
    // level can be read as a conversion, and no length limit drops the text.
    int saved_errno = errno;
    char buf[kTraceLineMax];
    int p = std::snprintf(buf, sizeof buf, "[%8.8s][%4.4s]", program, text);
    va_list copy;
    va_copy(copy, args);
    errno = saved_errno; // for %m
    std::vsnprintf(buf + p, sizeof buf - std::size_t(p), format ? format : "", copy);
    va_end(copy);
    errno = saved_errno;
    auto write_plain = [](const char* fmt, ...) {
        va_list a;
        va_start(a, fmt);
        DbgWriteLine(fmt, a);
        va_end(a);
    };
    write_plain("%s", buf);
}
} // namespace

void DbgTraceV(const char* level, const char* format, va_list args) {
    trace_with_prefix(level, format, args);
}

void DbgTrace(const char* level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    trace_with_prefix(level, format, args);
    va_end(args);
}

void DbgTrace(const TraceLevel& level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    trace_with_prefix(level.name, format, args);
    va_end(args);
}

} // namespace vyx
