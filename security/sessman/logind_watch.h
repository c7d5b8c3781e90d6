#pragma once
// The login manager (logind) as the source of session events: its sessions
// and their lock, activity and end, and the machine's sleep, read from the
// system bus and passed to the session table by audit session. A logind
// session is known by its Audit property (its Id when that is numeric and
// Audit is 0); one without either is not followed.
#include <cstdint>
#include <map>
#include <string>

struct sd_bus;

namespace vesk::sessman {

class LogindWatch {
public:
    // Called after a session's lock has reached the session table.
    using LockHook = void (*)(std::uint32_t session, void* context);
    LogindWatch(LockHook on_lock, void* context) : on_lock_(on_lock), context_(context) {}
    ~LogindWatch();
    LogindWatch(const LogindWatch&) = delete;
    LogindWatch& operator=(const LogindWatch&) = delete;

    // Connects to the system bus, follows the events and reads the present
    // sessions into the table.
    [[nodiscard]] std::uint32_t open();
    // For the owner's poll: the bus descriptor, its poll events and how long
    // until the bus wants to be processed (-1: no bound).
    int fd() const;
    short events() const;
    int timeout_ms() const;
    // Handles what has arrived.
    void process();

    // Asks logind to lock the session of an audit session, on a connection
    // of its own (callers are serving threads, the watch's bus belongs to
    // the main thread): 0, or non-zero when the session is not known or the
    // call failed.
    [[nodiscard]] static std::uint32_t lock_session(std::uint32_t session);

    // The handlers, by logind object path.
    void session_new(const char* id, const char* path);
    void session_removed(const char* path);
    void session_lock(const char* path, bool locked, bool hint);
    void session_active(const char* path, bool active);

private:
    sd_bus* bus_ = nullptr;
    LockHook on_lock_;
    void* context_;
};

} // namespace vesk::sessman
