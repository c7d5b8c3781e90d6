// The library's start and end. It is linked to stay loaded once loaded, so
// the end comes when the process ends (outside the loader's lock), and the
// core library's threads are stopped there.
#include "clientapi/frame/help.h"
#include "core/runtime/startup/startup.h"
#include "core/runtime/os/trace.h"

namespace {

// Whether the core library started for us (and so is to be stopped).
bool g_core_started = false;

__attribute__((constructor)) void kvapi_load() {
    vyx::DbgInit(); // before the first line, whatever order the library's initialisers run in
    VESK_TRACE(TRC_LOGIC, "QOAPI: InitInstance\n");
    std::uint32_t rc = VeskInitialize(0);
    g_core_started = rc == 0;
    // A shared object cannot refuse its load: what needs the core fails
    // when it is called.
    if (rc) VESK_TRACE(TRC_FATAL, "QOAPI: InitInstance: VeskInitialize failed <%u>\n", rc);
}

__attribute__((destructor)) void kvapi_unload() {
    VESK_TRACE(TRC_LOGIC, "QOAPI: ExitInstance\n");
    vesk::kvapi::reap_viewers();
    if (g_core_started) VeskShutdown();
}

} // namespace
