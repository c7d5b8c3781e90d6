// What the transport's fuzz build needs beyond the shared stand-ins
// (testing/fuzz/runtime_stubs.cpp): the non-waiting spin lock and a wake-up
// event that never fires.
#include <atomic>
#include <cstdint>

#include <sys/eventfd.h>

#include "core/runtime/os/threads.h"

namespace vyx {
int ThSpinTryLock(std::uint32_t* word) {
    std::uint32_t expected = 0;
    return reinterpret_cast<std::atomic<std::uint32_t>*>(word)->compare_exchange_strong(
               expected, 1, std::memory_order_acquire)
               ? 1
               : 0;
}
int ThApcEventFd() {
    static int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}
bool ThApcConsume() { return false; }
} // namespace vyx
