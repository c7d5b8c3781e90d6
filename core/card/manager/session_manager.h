#pragma once
// The session manager's interface as its clients and the card server see it:
// the daemon vesksm publishes one object of it in the machine scope under
// kSessionManagerName. Its slot order is a wire contract.
//
// The caller's identity is the kernel's word for the peer of the call (uid
// and pid of the connection), never an argument: start_cardserver serves the
// caller's audit session (the argument only for root), register_cardserver
// is accepted only from the daemon's own uid, from the process it spawned
// for a pending start, with that start's one-time value.
#include <cstdint>

#include "core/runtime/base/export.h"
#include "core/runtime/base/object_model.h"

namespace vesk {

inline constexpr const char* kSessionManagerName = "VeskSessionManager";
// The class identifier under which the session manager is known.
inline constexpr IID kCVeskSessionManagerClsid = make_guid("DC2867FD-7130-4E83-8C23-742BF61F0CD1");

// start_cardserver's "come back" answer (sCom's time-out code).
inline constexpr std::uint32_t kStartCardServerAgain = 119;

class IVeskSessionManager : public IBase {
public:
    static constexpr IID iid = make_guid("3EF03C08-C93C-412E-A0B8-144BA5D87893");

    // Logon sessions: create_session answers 507 with "" until the session
    // manager keeps sessions, and get_session 0 with "" (none kept).
    virtual std::uint32_t create_session(const char* logon_manager, const char* provider, char** session) = 0;
    virtual std::uint32_t get_session(char** session) = 0;
    // The object reference text of the card server of the caller's session,
    // started when none is registered. kStartCardServerAgain: the session's
    // start is under way and no more askers may wait for it; ask again.
    virtual std::uint32_t start_cardserver(std::uint32_t session_id, char** reference) = 0;
    virtual std::uint32_t register_cardserver(const char* magic, const char* reference) = 0;

protected:
    ~IVeskSessionManager() = default;
};

// Enters the interface's sCom descriptor (and its proxy type) once; needs an
// initialised sCom. Called by the card manager before it connects and by the
// programs that serve or call the interface.
VESK_EXPORT void register_session_manager_descriptor() noexcept;

} // namespace vesk
