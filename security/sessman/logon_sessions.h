#pragma once
// The logon sessions vesksm keeps: one entry per audit session with its
// state (for the trace log and the rules of the events) and the logon
// manager of the session's logon component with the session object made for
// it. The session object lives here so that every process of the session
// reaches the same one.
#include <cstdint>

namespace vesk::sessman {

enum SessionState : std::int32_t {
    kStateIdle = 1,
    kStateDisconnected = 2,
    kStateLoggedOn = 3,
    kStateLocked = 4,
    kStateSuspend = 5,
    kStateResume = 6,
};

// The name the trace log shows ("UNKNOWN" for any other value).
const char* session_state_name(std::int32_t state);

// Who calls: the kernel's word on the peer of the call.
struct LogonCaller {
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
    std::uint32_t session = 0; // audit session, 0 for none
};

// The COM failure code the two session methods answer for a refused caller.
inline constexpr std::uint32_t kEFail = 0x80004005u;

// Makes (or with the profile "unlock", any case, re-attaches) the session
// object of the caller's session, for root callers only; its reference
// text in *out.
[[nodiscard]] std::uint32_t create_logon_session(const LogonCaller& who, const char* logon_manager, const char* profile,
                                                 char** out);
// A reference text to a proxy that offers the session object of the
// caller's session as ISecSession only; "" when it has none.
[[nodiscard]] std::uint32_t get_logon_session(const LogonCaller& who, char** out);

// Locks an audit session in the login manager without waiting: 0 or a
// failure. The watch of the login manager installs it; without one a
// logon manager's lock request fails.
using LockSessionFn = std::uint32_t (*)(std::uint32_t session);
void set_lock_session(LockSessionFn fn);

// The events of the login manager, by audit session.
void on_init(std::uint32_t session, std::int32_t state);
void on_logon(std::uint32_t session);
void on_logoff(std::uint32_t session);
void on_lock(std::uint32_t session);
void on_unlock(std::uint32_t session);
void on_connect(std::uint32_t session);
void on_disconnect(std::uint32_t session);
void on_suspend();
void on_resume();

} // namespace vesk::sessman
