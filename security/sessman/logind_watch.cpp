// The logind watch over sd-bus. The watch's connection is used by the main
// thread alone; the map of followed sessions is shared with the serving
// threads that ask for a lock.
#include "security/sessman/logind_watch.h"

#include <systemd/sd-bus.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "platform/dbus/bus_refs.h"
#include "security/sessman/logon_sessions.h"

namespace vesk::sessman {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
// 5,000,000 microseconds, that is five seconds, in the unit sd-bus takes. It bounds how long a
// serving thread in lock_session waits for logind's reply.
constexpr std::uint64_t kLockCallUsec = 5 * 1000 * 1000;

struct Followed {
    std::string id;          // logind's session id
    std::uint32_t audit = 0; // audit session
    // Last state taken from a signal or the hint. session_lock compares a new LockedHint with it
    // to drop repeats.
    bool locked = false;
};

// By object path; lives as long as the process (serving threads read it).
struct FollowedTable {
    std::mutex lock;
    std::map<std::string, Followed> sessions;
};
FollowedTable& followed() {
    static auto* t = new FollowedTable;
    return *t;
}

using dbus::BusError;
using dbus::BusRef;
using dbus::Message;

// The audit session of a logind session, 0 when it has none.
std::uint32_t audit_of(sd_bus* bus, const char* id, const char* path) {
    BusError err;
    std::uint32_t audit = 0;
    // A failed read counts as 0, so both cases fall through to the numeric id below. A null id
    // leaves no fallback.
    if (sd_bus_get_property_trivial(bus, kService, path, kSession, "Audit", &err.e, 'u', &audit) < 0) audit = 0;
    if (audit != 0 || !id) return audit;
    char* end = nullptr;
    const unsigned long v = std::strtoul(id, &end, 10);
    // The whole id must be a number: "12" gives 12, while "c3" stops at the letter and gives 0.
    // 0xFFFFFFFF is refused too, being the kernel's mark for an unset audit session.
    return *id && end && *end == 0 && v > 0 && v < 0xFFFFFFFFul ? std::uint32_t(v) : 0;
}

std::uint32_t follow(sd_bus* bus, const char* id, const char* path) {
    // Asks over the bus, so it comes before the lock is taken; lock_session on a serving thread
    // needs the same mutex and would otherwise wait for logind.
    const std::uint32_t audit = audit_of(bus, id, path);
    if (audit == 0) return 0;
    FollowedTable& t = followed();
    std::lock_guard g(t.lock);
    // Makes the entry or reuses the one of that path; a reused entry keeps its locked flag.
    Followed& f = t.sessions[path];
    f.id = id ? id : "";
    f.audit = audit;
    return audit;
}

// The followed session of a path (audit 0: not followed).
Followed lookup(const char* path) {
    // Hands back a copy, so the caller can use it after the lock is gone and even after the entry
    // is erased.
    FollowedTable& t = followed();
    std::lock_guard g(t.lock);
    auto it = t.sessions.find(path);
    return it == t.sessions.end() ? Followed{} : it->second;
}

LogindWatch* self(void* data) { return static_cast<LogindWatch*>(data); }

// The data pointer is the watch that open() registered. Both strings point into the message and
// last only as long as it does. Returning 0 lets sd-bus go on to other handlers.
int on_session_new(sd_bus_message* m, void* data, sd_bus_error*) {
    const char* id = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_read(m, "so", &id, &path) >= 0) self(data)->session_new(id, path);
    return 0;
}
int on_session_removed(sd_bus_message* m, void* data, sd_bus_error*) {
    const char* id = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_read(m, "so", &id, &path) >= 0) self(data)->session_removed(path);
    return 0;
}
int on_sleep(sd_bus_message* m, void*, sd_bus_error*) {
    // sd-bus writes a D-Bus boolean as an int, so a C++ bool here would be overrun.
    int start = 0;
    if (sd_bus_message_read(m, "b", &start) < 0) return 0;
    VESK_TRACE(TRC_VERBOSE, "VESK: LogonManager PrepareForSleep %d\n", start);
    if (start)
        on_suspend();
    else
        on_resume();
    return 0;
}
int on_lock_signal(sd_bus_message* m, void* data, sd_bus_error*) {
    // The signal comes from the session's own object, so the message path is the key into the
    // followed table.
    self(data)->session_lock(sd_bus_message_get_path(m), true, false);
    return 0;
}
int on_unlock_signal(sd_bus_message* m, void* data, sd_bus_error*) {
    self(data)->session_lock(sd_bus_message_get_path(m), false, false);
    return 0;
}
// A boolean property's value, when the variant holds one.
bool read_bool(sd_bus_message* m, int& value) {
    // A value of another type is skipped whole, so that the caller can still leave the entry and
    // read the next one.
    if (sd_bus_message_enter_container(m, 'v', "b") <= 0) return sd_bus_message_skip(m, "v"), false;
    const bool ok = sd_bus_message_read(m, "b", &value) > 0;
    (void)sd_bus_message_exit_container(m);
    return ok;
}
int on_properties(sd_bus_message* m, void* data, sd_bus_error*) {
    const char* path = sd_bus_message_get_path(m);
    const char* iface = nullptr;
    // The match in open() names no path, so property changes of other logind objects arrive here
    // too; the interface name sorts them out.
    if (!path || sd_bus_message_read(m, "s", &iface) < 0 || !iface || std::strcmp(iface, kSession) != 0) return 0;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* name = nullptr;
        if (sd_bus_message_read(m, "s", &name) <= 0) break;
        int value = 0;
        if (std::strcmp(name, "Active") == 0) {
            if (read_bool(m, value)) self(data)->session_active(path, value != 0);
        } else if (std::strcmp(name, "LockedHint") == 0) {
            if (read_bool(m, value)) self(data)->session_lock(path, value != 0, true);
        } else if (sd_bus_message_skip(m, "v") < 0) {
            break;
        }
        // Leaving an entry succeeds only once its contents are used up, which is why each branch
        // above reads or skips the value.
        if (sd_bus_message_exit_container(m) < 0) break;
    }
    return 0;
}

} // namespace

// Accepts null, so a watch that was never opened can be destroyed too.
LogindWatch::~LogindWatch() { sd_bus_flush_close_unref(bus_); }

std::uint32_t LogindWatch::open() {
    if (int r = sd_bus_open_system(&bus_); r < 0)
        return VeskReportError(E_INTERNAL, "The system bus cannot be reached: %s", std::strerror(-r));
    struct Match {
        const char* path;
        const char* iface;
        const char* member;
        sd_bus_message_handler_t handler;
    };
    // A null path matches any object, as each session signals from its own. The matches go in
    // before ListSessions: a session that starts in between is then queued as a signal for
    // process() and not missed.
    const Match matches[] = {
        {kManagerPath, kManager, "SessionNew", on_session_new},
        {kManagerPath, kManager, "SessionRemoved", on_session_removed},
        {kManagerPath, kManager, "PrepareForSleep", on_sleep},
        {nullptr, kSession, "Lock", on_lock_signal},
        {nullptr, kSession, "Unlock", on_unlock_signal},
        {nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", on_properties},
    };
    for (const Match& m : matches)
        if (int r = sd_bus_match_signal(bus_, nullptr, kService, m.path, m.iface, m.member, m.handler, this); r < 0)
            return VeskReportError(E_INTERNAL, "logind signal %s: %s", m.member, std::strerror(-r));

    BusError err;
    Message reply;
    if (int r = sd_bus_call_method(bus_, kService, kManagerPath, kManager, "ListSessions", &err.e, &reply.m, "");
        r < 0) {
        VESK_TRACE(TRC_ERROR, "VESK: LogonManager ListSessions %x\n", unsigned(-r));
        return VeskReportError(E_INTERNAL, "logind ListSessions: %s", err.e.message ? err.e.message : "");
    }
    if (sd_bus_message_enter_container(reply.m, 'a', "(susso)") < 0) return VeskReportError(E_INTERNAL, "ListSessions");
    const char *id, *user, *seat, *path;
    std::uint32_t uid = 0;
    while (sd_bus_message_read(reply.m, "(susso)", &id, &uid, &user, &seat, &path) > 0) {
        const std::string sid = id, spath = path;
        BusError e;
        char* state = nullptr;
        // A session may end between the listing and this query; it is passed over and the rest are
        // still read.
        if (sd_bus_get_property_string(bus_, kService, spath.c_str(), kSession, "State", &e.e, &state) < 0) continue;
        const std::string st = state;
        std::free(state);
        std::int32_t to = 0;
        if (st == "active")
            to = kStateLoggedOn;
        else if (st == "online")
            to = kStateIdle;
        else
            continue; // closing
        if (std::uint32_t audit = follow(bus_, sid.c_str(), spath.c_str())) on_init(audit, to);
    }
    return 0;
}

int LogindWatch::fd() const { return bus_ ? sd_bus_get_fd(bus_) : -1; }
short LogindWatch::events() const { return bus_ ? short(sd_bus_get_events(bus_)) : 0; }
int LogindWatch::timeout_ms() const {
    std::uint64_t at = 0;
    // UINT64_MAX is sd-bus's way of saying that no deadline is set.
    if (!bus_ || sd_bus_get_timeout(bus_, &at) < 0 || at == UINT64_MAX) return -1;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t n = std::uint64_t(now.tv_sec) * 1000000u + std::uint64_t(now.tv_nsec) / 1000u;
    // The deadline is absolute monotonic time in microseconds. The rest is rounded up: 1500 left
    // gives 2 ms, where 1 ms would wake the poll too early. A deadline already past gives 0.
    return at <= n ? 0 : int((at - n + 999) / 1000);
}

void LogindWatch::process() {
    if (!bus_) return;
    // Runs until nothing is left, because messages sd-bus has already read into its queue no
    // longer make the descriptor readable.
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
}

void LogindWatch::session_new(const char* id, const char* path) {
    VESK_TRACE(TRC_VERBOSE, "VESK: LogonManager SessionNew %s\n", id);
    if (std::uint32_t audit = follow(bus_, id, path)) on_logon(audit);
}

void LogindWatch::session_removed(const char* path) {
    // Copied before the erase, since the audit session is still needed for on_logoff. An
    // unfollowed path gives audit 0 and ends without an event.
    Followed f = lookup(path);
    {
        FollowedTable& t = followed();
        std::lock_guard g(t.lock);
        t.sessions.erase(path);
    }
    VESK_TRACE(TRC_VERBOSE, "VESK: LogonManager SessionRemoved %s\n", f.id.c_str());
    if (f.audit) on_logoff(f.audit);
}

// The Lock and Unlock signals and the LockedHint property may both report
// one lock: the hint acts only when it changes what the signals said.
void LogindWatch::session_lock(const char* path, bool locked, bool hint) {
    if (!path) return;
    std::uint32_t audit = 0;
    {
        // Only the audit number leaves this block. on_lock may call a session object that blocks,
        // so the mutex must be free by then.
        FollowedTable& t = followed();
        std::lock_guard g(t.lock);
        auto it = t.sessions.find(path);
        if (it == t.sessions.end()) return;
        // After a Lock signal has set the flag, LockedHint true matches it and stops here. Signals
        // skip this test and act each time.
        if (hint && it->second.locked == locked) return;
        it->second.locked = locked;
        audit = it->second.audit;
    }
    VESK_TRACE(TRC_VERBOSE, "VESK: LogonManager %s %d\n", locked ? "Lock" : "Unlock", int(audit));
    if (locked) {
        on_lock(audit);
        if (on_lock_) on_lock_(audit, context_);
    } else {
        on_unlock(audit);
    }
}

// Repeats are not filtered here. The session table changes state only between LOGGED_ON and
// DISCONNECTED, so a LOCKED session stays LOCKED when it goes inactive, though its object is still
// told.
void LogindWatch::session_active(const char* path, bool active) {
    const Followed f = lookup(path);
    if (!f.audit) return;
    if (active)
        on_connect(f.audit);
    else
        on_disconnect(f.audit);
}

std::uint32_t LogindWatch::lock_session(std::uint32_t session) {
    std::string id;
    {
        FollowedTable& t = followed();
        std::lock_guard g(t.lock);
        for (const auto& [path, f] : t.sessions)
            if (f.audit == session) id = f.id;
    }
    // Session 0 ends here as well, because follow() stores no entry with audit 0.
    if (id.empty()) return VeskReportError(E_NOT_FOUND, "logind knows no session %u", session);
    BusRef bus;
    if (int r = sd_bus_open_system(&bus.b); r < 0)
        return VeskReportError(E_INTERNAL, "The system bus cannot be reached: %s", std::strerror(-r));
    (void)sd_bus_set_method_call_timeout(bus.b, kLockCallUsec);
    BusError err;
    if (int r = sd_bus_call_method(bus.b, kService, kManagerPath, kManager, "LockSession", &err.e, nullptr, "s",
                                   id.c_str());
        r < 0)
        return VeskReportError(E_INTERNAL, "logind LockSession %s: %s", id.c_str(),
                               err.e.message ? err.e.message : std::strerror(-r));
    // Success means that logind took the request. The table turns to LOCKED later, when the
    // resulting signal or hint reaches the main thread.
    return 0;
}

} // namespace vesk::sessman
