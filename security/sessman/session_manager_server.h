#pragma once
// The session manager object that vesksm serves: one card server program
// per audit session, started on demand and handed out by reference.
//
// A start passes the card server its one-time value and the session it
// serves through a pipe it inherits (VESK_CARDSERVER_FD names the
// descriptor), never on its command line or in its environment, where every
// local user could read it.
#include <cstdint>

#include "core/card/manager/session_manager.h"

namespace vesk::sessman {

struct SessionManagerOptions {
    // How long a start waits for the card server's registration.
    std::uint32_t registration_wait_ms = 300000;
};

// A new session manager with one reference.
[[nodiscard]] std::uint32_t create_session_manager(const SessionManagerOptions& options, IVeskSessionManager** out);

// Stops every card server the object started (SIGTERM, then SIGKILL when
// one has not ended within the grace time) and forgets them.
void stop_card_servers(IVeskSessionManager* manager, std::uint32_t grace_ms);

// Sends a signal to the card server of an audit session, when it has one.
void signal_card_server(IVeskSessionManager* manager, std::uint32_t session, int signal);

} // namespace vesk::sessman
