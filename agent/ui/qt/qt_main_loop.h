#pragma once
// kvapp's main loop on its Qt host: the agent's descriptors (the hand-over
// socket, the tray's session bus, its signal, timer and stop watches) join
// the Qt event loop as socket notifiers, so that the agent answers them
// while a dialog is open, and dialogs the request thread runs are queued
// to this thread.
#include "agent/app/agent.h"

namespace vesk::agent::dialogs {

// Makes the QApplication and the host (the process's current one while the
// loop runs) and runs `loop` until a turn answers false.
int RunMainLoopOnQt(const MainLoop& loop);

} // namespace vesk::agent::dialogs
