// vesksm: the session manager daemon. It publishes its object in the
// machine scope as "VeskSessionManager", serves every local user's calls on
// a few threads beside the listen thread, and runs in the foreground until
// SIGTERM or SIGINT; the card servers it started are stopped with it.
#include "security/sessman/daemon.h"

int main(int argc, char** argv) { return vesk::sessman::run_session_manager(argc, argv); }
