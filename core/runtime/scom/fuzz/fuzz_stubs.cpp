// The runtime services the fuzz build of the marshal stream needs, without
// the rest of the tree: errors are dropped, tracing is off, the spin lock is
// a plain atomic word, there are no other threads to wake and nothing to wait
// on.
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "core/runtime/ipc/handles.h"
#include "core/runtime/os/threads.h"
#include "core/runtime/os/trace.h"

extern "C" std::uint32_t VeskReportError(std::uint32_t code, const char*, ...) { return code; }

namespace vyx {
std::atomic<std::uint32_t> DbgTraceMask{0};
void DbgTrace(const char*, const char*, ...) {}
int ThSpinLock(std::uint32_t* word) {
    auto* w = reinterpret_cast<std::atomic<std::uint32_t>*>(word);
    std::uint32_t expected = 0;
    while (!w->compare_exchange_weak(expected, 1, std::memory_order_acquire)) expected = 0;
    return 0;
}
void ThSpinUnlock(std::uint32_t* word) {
    reinterpret_cast<std::atomic<std::uint32_t>*>(word)->store(0, std::memory_order_release);
}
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
} // namespace vyx
