// A process that ends without VeskShutdown while its listen thread runs:
//   startup_exit_helper
// Its own exit handler, registered before the start and so run after the
// library's, exits with 3 when the listener is still running or its thread
// was not joined; otherwise the process ends with 0.
#include <unistd.h>

#include <cstdlib>

#include "core/runtime/scom/context.h"
#include "core/runtime/startup/startup.h"

namespace {
void check_stopped() {
    vesk::sComGlobalContext* ctx = vesk::scom_context();
    if (ctx && (ctx->running.load() || ctx->listen_thread_started)) ::_exit(3);
}
} // namespace

int main() {
    if (std::atexit(check_stopped) != 0) return 1;
    if (VeskInitialize(0) != 0) return 2;
    if (!vesk::scom_context() || !vesk::scom_context()->running.load()) return 4;
    return 0;
}
