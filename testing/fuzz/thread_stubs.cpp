// The threads of the fuzz builds that run the sCom sources: there are no other
// threads to start, wake or join.
#include <cstdint>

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
void ThRunTlsDestructors() {}
void DbgInit() {}
} // namespace vyx
