#pragma once
// The exports of libkvapi.so that start, stop and restart, and answer
// questions about administrator rights and the logon (see qoapi.h for the
// library's conventions).
#include <cstdint>

#include "clientapi/qoapi.h"

extern "C" {

// Starts the program of a command line (UTF-8), split into arguments by
// the Windows rules, without a shell: the program is named by an absolute
// path or found on the caller's PATH (never in the current folder). 0, or
// the Windows code of the failed start (87 for an empty line, 2 for a
// program not found, 5 for one that may not be run).
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_StartApplication(const char* command);
// Asks the program of that name (UTF-8; when it is not running under it,
// the name without its extension) to end, and waits up to 300 seconds. 0
// when it ended or was not running, 258 when it still runs.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_StopApplication(const char* name);
// Asks the login manager to restart the computer (polkit decides whether
// the caller may). With `ask` the user is asked first. 1 when the restart
// was started or the user declined; 0 when it failed, with the code (5 for
// a refusal) as the thread's last error.
QOAPI_EXPORT int QOAPI_RestartWindows(int ask);
// 1 when the calling process runs as root or a member of the
// administrators' group, else 0.
QOAPI_EXPORT int QOAPI_IsAdministrator();
QOAPI_EXPORT int QOAPI_IsUserAdmin();
// 1 when the account ("domain\user"; the domain of a local account is the
// computer's name) is an administrator, else 0.
QOAPI_EXPORT int QOAPI_IsAdministratorEx(const char* account);
// 1 when the suite's logon is the machine's, else 0.
QOAPI_EXPORT int QOAPI_IsAcsActivated();

} // extern "C"
