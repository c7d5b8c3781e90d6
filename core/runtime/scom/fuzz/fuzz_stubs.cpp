// The threads and the readiness wait of the fuzz build of the marshal stream:
// there are no other threads to wake and nothing to wait on. Errors, tracing
// and the spin lock come from the shared stand-ins (testing/fuzz/runtime_stubs.cpp).
#include <cerrno>
#include <cstdint>

#include "core/runtime/ipc/handles.h"
#include "core/runtime/os/threads.h"
#include "core/runtime/os/trace.h"

namespace vyx {
ThHandle ThCreate(ThHandle* out, ThThreadFunc, void*) {
    if (out) *out = nullptr;
    return nullptr;
}
ThHandle ThSelf() { return nullptr; }
void ThClose(ThHandle) {}
int ThJoin(ThHandle, std::uint32_t, std::uint32_t*) { return 0; }
int ThQueueApc(ThHandle, std::uint32_t) { return 0; }
int ThSleep(std::uint32_t, bool) { return 0; }
int IoSelect(int, std::uint32_t*, std::uint32_t*, std::uint32_t*, const IoTimeval*) { return 0; }
void ThRunTlsDestructors() {}
void DbgInit() {}
} // namespace vyx

#include "core/runtime/scom/context.h"

// Who may hand which reference is decided by the connections, which are not
// part of this build: every reference the reader meets is allowed.
namespace vesk {
std::uint32_t scom_check_handed_reference(ISComProto*, const sComObjectRef&, ISComProto*) { return 0; }
} // namespace vesk
