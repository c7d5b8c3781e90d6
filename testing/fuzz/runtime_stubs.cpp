// The few runtime services that the fuzz builds of the decoders need, without
// the rest of the tree: errors are formatted and kept for the last message,
// tracing is off and the spin lock is a plain atomic word.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/threads.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/os/trace_quiet.h"
#include "testing/fuzz/fuzz_check.h"

// The last error text, for a target that prints it when an invariant breaks.
thread_local char g_fuzz_last_error[2048];

namespace {
std::uint32_t keep_error(std::uint32_t code, const char* format, va_list args) {
    std::vsnprintf(g_fuzz_last_error, sizeof g_fuzz_last_error, format, args);
    return code;
}
} // namespace

extern "C" std::uint32_t VeskReportError(std::uint32_t code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    keep_error(code, format, args);
    va_end(args);
    return code;
}

extern "C" std::uint32_t VeskChainError(std::uint32_t code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    keep_error(code, format, args);
    va_end(args);
    return code;
}

extern "C" const char* VeskGetErrorDesc() { return g_fuzz_last_error; }

namespace vesk {
void set_thread_error(std::uint32_t, const char* text) {
    std::snprintf(g_fuzz_last_error, sizeof g_fuzz_last_error, "%s", text ? text : "");
}
} // namespace vesk

namespace vyx {
std::atomic<std::uint32_t> DbgTraceMask{0};
void DbgTrace(const char*, const char*, ...) {}
DbgQuietScope::DbgQuietScope() noexcept {}
DbgQuietScope::~DbgQuietScope() {}
int ThSpinLock(std::uint32_t* word) {
    auto* w = reinterpret_cast<std::atomic<std::uint32_t>*>(word);
    std::uint32_t expected = 0;
    while (!w->compare_exchange_weak(expected, 1, std::memory_order_acquire)) expected = 0;
    return 0;
}
void ThSpinUnlock(std::uint32_t* word) {
    reinterpret_cast<std::atomic<std::uint32_t>*>(word)->store(0, std::memory_order_release);
}
} // namespace vyx
