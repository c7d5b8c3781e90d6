// The readiness wait and the watch set of the fuzz build of the marshal
// stream: there is nothing to wait on. Threads, errors, tracing and the spin lock come from the shared
// stand-ins (testing/fuzz/thread_stubs.cpp, runtime_stubs.cpp).
#include <cerrno>
#include <cstdint>

#include "core/runtime/ipc/handles.h"
#include "core/runtime/ipc/ipc.h"

namespace vyx {
int IoSelect(int, std::uint32_t*, std::uint32_t*, std::uint32_t*, const IoTimeval*) { return 0; }
// No watch set either: every thread waits on each endpoint itself.
int IpcWatchCreate() { return -1; }
int IpcWatchReady(int, int*, int) { return 0; }
int IpcWatchWake(int, bool) { return -1; }
int IpcWatchWait(int, int*, int, std::uint32_t, bool* woken) {
    *woken = false;
    return 0;
}
} // namespace vyx

#include "core/runtime/scom/context.h"

// Who may hand which reference is decided by the connections, which are not
// part of this build: every reference the reader meets is allowed.
namespace vesk {
std::uint32_t scom_check_handed_reference(ISComProto*, const sComObjectRef&, ISComProto*) { return 0; }
} // namespace vesk
