/*
 * Asks systemd-logind on the system bus, and the screen savers on the user bus, whether the
 * desktop can be used. A call of state() opens its own connections, finds the session's object
 * path and then checks the lock, the session class and the screen savers in that order; the first
 * one that speaks against the desktop decides. A watch holds a second pair of connections on its
 * own thread and reports only that something may have changed, so the receiver has to call state()
 * again to learn what.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "agent/certmove/cert_mover.h"
#include "core/runtime/os/fd.h"
#include "core/runtime/os/trace.h"

namespace vesk::agent::certmove {

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
// Microseconds, so 5 s for one method call. A single state() makes several calls in a row, so its
// longest wait is a multiple of this.
constexpr std::uint64_t kCallTimeoutUs = 5'000'000;

// The destructor accepts a null pointer, so a Bus whose opening failed, or that was never opened,
// needs no special case.
struct Bus {
    sd_bus* b = nullptr;
    ~Bus() { sd_bus_flush_close_unref(b); }
};
struct Message {
    sd_bus_message* m = nullptr;
    ~Message() { sd_bus_message_unref(m); }
};
struct Error {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~Error() { sd_bus_error_free(&e); }
};

// The name serves both as the bus name and as the interface in calls and match rules, so an entry
// fits only a service that uses one string for both.
struct ScreenSaver {
    const char* name;
    const char* path;
};
constexpr ScreenSaver kScreenSavers[] = {
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"},
};

// no_session is logind's own answer and becomes WS_NO_USER, which holds a card back; failed means
// only that nothing could be learnt and becomes WS_UNKNOWN.
enum class Lookup { found, no_session, failed };

// The object path of the user's session.
Lookup session_path(sd_bus* bus, std::string& path) {
    Error error;
    Message reply;
    const char* id = std::getenv("XDG_SESSION_ID");
    int r;
    // An empty XDG_SESSION_ID counts as unset, and the session is then looked up by process id.
    if (id && *id)
        r = sd_bus_call_method(bus, kLogin, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSession",
                               &error.e, &reply.m, "s", id);
    else
        r = sd_bus_call_method(bus, kLogin, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               "GetSessionByPID", &error.e, &reply.m, "u", std::uint32_t(::getpid()));
    if (r < 0) {
        // Only these two error names prove that there is no session. A timeout or a refused call
        // says nothing about the user and falls through to failed.
        if (sd_bus_error_has_name(&error.e, "org.freedesktop.login1.NoSessionForPID") ||
            sd_bus_error_has_name(&error.e, "org.freedesktop.login1.NoSuchSession"))
            return Lookup::no_session;
        return Lookup::failed;
    }
    const char* p = nullptr;
    if (sd_bus_message_read(reply.m, "o", &p) < 0 || !p) return Lookup::failed;
    // p points into the reply, which is released on return, so the path has to be copied out here.
    path = p;
    return Lookup::found;
}

bool open_system(Bus& bus) {
    if (sd_bus_open_system(&bus.b) < 0) return false;
    (void)sd_bus_set_method_call_timeout(bus.b, kCallTimeoutUs);
    return true;
}
bool open_user(Bus& bus) {
    if (sd_bus_open_user(&bus.b) < 0) return false;
    (void)sd_bus_set_method_call_timeout(bus.b, kCallTimeoutUs);
    return true;
}

bool screen_saver_active() {
    Bus bus;
    // Without a user bus there is no screen saver to ask, and that counts as not active.
    if (!open_user(bus)) return false;
    for (const ScreenSaver& s : kScreenSavers) {
        Error error;
        Message reply;
        // A screen saver that is not running or answers with an error is skipped, so that the next
        // one can still report itself active.
        if (sd_bus_call_method(bus.b, s.name, s.path, s.name, "GetActive", &error.e, &reply.m, "") < 0) continue;
        // sd-bus writes a "b" as an int; a bool here would be overrun.
        int active = 0;
        if (sd_bus_message_read(reply.m, "b", &active) >= 0 && active) return true;
    }
    return false;
}

// The signal's content is ignored. changed points at BusWatch::changed_, and returning 0 lets
// sd-bus go on to further handlers of the same message.
int on_signal(sd_bus_message*, void* changed, sd_bus_error*) {
    (*static_cast<std::function<void()>*>(changed))();
    return 0;
}

// Follows the session's properties and the screen savers' ActiveChanged
// on a thread of its own until it goes.
class BusWatch final : public WorkstationProbe::Watch {
public:
    // The matches are added before the thread starts, because an sd-bus connection must not be
    // used by two threads at once; afterwards only loop() touches them. Without the eventfd the
    // thread could not be told to stop, so none is started.
    explicit BusWatch(std::function<void()> changed) : changed_(std::move(changed)), stop_(::eventfd(0, EFD_CLOEXEC)) {
        if (!stop_) return;
        if (open_system(system_)) {
            std::string path;
            if (session_path(system_.b, path) == Lookup::found) {
                // arg0 is the interface whose properties changed, so changes to other interfaces
                // of the same object do not wake the watch.
                const std::string rule = "type='signal',sender='org.freedesktop.login1',path='" + path +
                                         "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
                                         "arg0='" + kSessionInterface + "'";
                (void)sd_bus_add_match(system_.b, nullptr, rule.c_str(), on_signal, &changed_);
            }
        }
        if (open_user(user_)) {
            for (const ScreenSaver& s : kScreenSavers) {
                const std::string rule =
                    std::string("type='signal',interface='") + s.name + "',member='ActiveChanged'";
                (void)sd_bus_add_match(user_.b, nullptr, rule.c_str(), on_signal, &changed_);
            }
        }
        thread_ = std::thread([this] { loop(); });
    }
    ~BusWatch() override {
        if (thread_.joinable()) {
            // The write makes stop_ readable and so ends even a poll without timeout. The join
            // must come before the members go, since loop() still uses the connections and
            // changed_.
            const std::uint64_t one = 1;
            (void)!::write(stop_.get(), &one, sizeof one);
            thread_.join();
        }
    }

private:
    void loop() {
        for (;;) {
            // Both connections are drained before polling: messages sd-bus has already read into
            // its queue no longer make the descriptor readable and would otherwise lie there until
            // the next traffic.
            for (sd_bus* b : {system_.b, user_.b})
                while (b && sd_bus_process(b, nullptr) > 0) {
                }
            // poll ignores an entry with descriptor -1, so a bus that did not open simply keeps
            // its slot idle.
            pollfd fds[3] = {{stop_.get(), POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
            int timeout = -1;
            sd_bus* buses[2] = {system_.b, user_.b};
            for (int i = 0; i < 2; ++i) {
                if (!buses[i]) continue;
                fds[i + 1].fd = sd_bus_get_fd(buses[i]);
                fds[i + 1].events = short(sd_bus_get_events(buses[i]));
                std::uint64_t until = 0;
                // sd-bus gives an absolute time here. Instead of working out the remainder, the
                // loop wakes every 100 ms while a deadline is pending.
                if (sd_bus_get_timeout(buses[i], &until) > 0 && until != UINT64_MAX) timeout = 100;
            }
            if (::poll(fds, 3, timeout) < 0 && errno != EINTR) return;
            if (fds[0].revents & POLLIN) return;
        }
    }

    std::function<void()> changed_;
    vyx::Fd stop_;
    Bus system_, user_;
    std::thread thread_;
};

class LogindProbe final : public WorkstationProbe {
public:
    WorkstationState state() override {
        Bus bus;
        if (!open_system(bus)) return WS_UNKNOWN;
        std::string path;
        switch (session_path(bus.b, path)) {
        case Lookup::no_session:
            VESK_TRACE(TRC_ERROR, "%s: No user is logged on\n", "certmv");
            return WS_NO_USER;
        case Lookup::failed:
            return WS_UNKNOWN;
        case Lookup::found:
            break;
        }
        Error error;
        int locked = 0;
        if (sd_bus_get_property_trivial(bus.b, kLogin, path.c_str(), kSessionInterface, "LockedHint", &error.e, 'b',
                                        &locked) < 0)
            return WS_UNKNOWN;
        if (locked) {
            VESK_TRACE(TRC_ERROR, "%s: Workstation is locked\n", "certmv");
            return WS_LOCKED;
        }
        char* cls = nullptr;
        Error class_error;
        if (sd_bus_get_property_string(bus.b, kLogin, path.c_str(), kSessionInterface, "Class", &class_error.e, &cls) <
            0)
            return WS_UNKNOWN;
        const bool greeter = cls && std::strcmp(cls, "greeter") == 0;
        // The string is an allocated copy owned by the caller, so the comparison has to be
        // finished before this.
        std::free(cls);
        if (greeter) {
            VESK_TRACE(TRC_ERROR, "%s: No user is logged on\n", "certmv");
            return WS_NO_USER;
        }
        // Asked last, so a locked session or the greeter is reported without opening the user bus.
        if (screen_saver_active()) {
            VESK_TRACE(TRC_ERROR, "%s: Screen-saver is active\n", "certmv");
            return WS_SCREEN_SAVER;
        }
        VESK_TRACE(TRC_ERROR, "%s: Windows station is active (unlocked) with logged on user\n", "certmv");
        return WS_UNLOCKED;
    }
    std::unique_ptr<Watch> watch(std::function<void()> changed) override {
        return std::make_unique<BusWatch>(std::move(changed));
    }
};

} // namespace

std::unique_ptr<WorkstationProbe> make_logind_probe() { return std::make_unique<LogindProbe>(); }

} // namespace vesk::agent::certmove
