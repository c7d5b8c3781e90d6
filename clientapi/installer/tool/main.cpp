// kvapi-uninstall: the package's removal step. Runs the client library's
// MsiUninstallClient (as root) and exits with its result: 0 done, 1 when
// the accounts could not be listed.
#include <cstdio>

#include "clientapi/installer/installer.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/startup/startup.h"

int main() {
    // The stop files and the markers need no card server: a library that
    // does not start only costs the trace configuration.
    const bool started = VeskInitialize(0) == 0;
    if (!started) std::fprintf(stderr, "kvapi-uninstall: %s\n", VeskGetErrorDesc());
    const std::uint32_t result = MsiUninstallClient(nullptr);
    if (started) VeskShutdown();
    return int(result);
}
