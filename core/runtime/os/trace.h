#pragma once
// The trace facility. Every line is
//   PPPPP.TTTTT.SS HH:MM:SS.mmm [program ][LEVL]text
// written to the debugger channel (nothing unless VESK_TRACE_STDERR=1, then
// stderr) and appended to the log file named by the machine registry.
//
// The mask comes from DebugFlags under Software\Qorvel\Debug\* (low byte:
// global levels) and Software\Qorvel\Debug\<module> (shifted left by 8).
// Callers test the mask before building arguments, so a disabled level costs
// one load and one test:
//
//   VESK_TRACE(TRC_ERROR, "VESK: open failed <%u>\n", rc);
//
// Tracing never changes errno.
#include <atomic>
#include <cstdarg>
#include <cstdint>

namespace vyx {

struct TraceLevel {
    const char* name; // the level constant's text, e.g. "TRC_ERROR"
    std::uint32_t bits;
};

inline namespace trace_levels {
inline constexpr TraceLevel TRC_FATAL{"TRC_FATAL", 0x0101};
inline constexpr TraceLevel TRC_ERROR{"TRC_ERROR", 0x0202};
inline constexpr TraceLevel TRC_LOGIC{"TRC_LOGIC", 0x0404};
inline constexpr TraceLevel TRC_MINOR_ERROR{"TRC_MINOR_ERROR", 0x0404};
inline constexpr TraceLevel TRC_WARNING{"TRC_WARNING", 0x0808};
inline constexpr TraceLevel TRC_FLOW{"TRC_FLOW", 0x0808};
inline constexpr TraceLevel TRC_INFO{"TRC_INFO", 0x1010};
inline constexpr TraceLevel TRC_DFLOW{"TRC_DFLOW", 0x10000};
inline constexpr TraceLevel TRC_VERBOSE{"TRC_VERBOSE", 0x20000};
inline constexpr TraceLevel TRC_DUMP{"TRC_DUMP", 0x800000};
} // namespace trace_levels

// The mask of this module; read with a relaxed load (a plain move).
extern std::atomic<std::uint32_t> DbgTraceMask;

// Largest line, terminating zero included.
inline constexpr std::size_t kTraceLineMax = 8182;
// The log file rotates when it grows past this size.
inline constexpr std::uint64_t kTraceRotateSize = 10485760;

// Re-reads the mask and the module and program names. Runs when the module is
// loaded and whenever a thread starts through ThCreate.
void DbgInit();

// Re-reads the mask and forgets the resolved log path, so that the next line
// resolves it again (for processes that relocate VESK_ROOT, and tests).
void DbgReset();

// True when the level's bits are switched on.
inline bool DbgEnabled(const TraceLevel& level) noexcept {
    return (DbgTraceMask.load(std::memory_order_relaxed) & level.bits) != 0;
}

// Formats and writes one line; does not test the mask (callers do). `level`
// is the level constant's text ("TRC_ERROR"); the text should end in "\n".
void DbgTrace(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void DbgTrace(const TraceLevel& level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void DbgTraceV(const char* level, const char* format, va_list args);

// Writes one line whose format already carries the [program][level] prefix.
void DbgWriteLine(const char* format, va_list args);

// Non-zero when the calling thread's lines must not reach the log file.
int DbgThreadDisabled();
// Marks the calling thread so that its lines reach the debugger channel
// only (the facility never sets this by itself).
void DbgSetThreadDisabled(bool disabled);

// The resolved log file path (empty: no file output).
const char* DbgLogPath();

} // namespace vyx

// Tests the mask, then traces. `level` is a TRC_* constant, with or without
// the vyx:: qualifier.
#define VESK_TRACE(level, ...)                                                      \
    do {                                                                            \
        using namespace ::vyx::trace_levels;                                        \
        if (::vyx::DbgTraceMask.load(std::memory_order_relaxed) & (level).bits)     \
            ::vyx::DbgTrace((level).name, __VA_ARGS__);                             \
    } while (0)
