#pragma once
// Small helpers of the algorithm objects: filling the outputs of interface
// operations the way every caller expects.
#include <cstddef>
#include <cstdint>

#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"

namespace vesk::alg {

// The plug-in's allocation failure: a code without a row in the error table.
inline constexpr std::uint32_t kNoMemory = 107;

[[nodiscard]] inline std::uint32_t report_no_memory() {
    return VeskReportError(kNoMemory, "%s", "Failed to allocate memory");
}

// Assigns n bytes at p to an output buffer (old data freed).
[[nodiscard]] inline std::uint32_t set_output(Buffer& out, const void* p, std::size_t n) {
    if (out.assign(p, n)) return report_no_memory();
    return 0;
}

// A new library copy of a static name for an output string.
[[nodiscard]] inline std::uint32_t set_output(char** out, const char* text) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the name");
    *out = VeskStringDup(text);
    if (!*out) return report_no_memory();
    return 0;
}

// An input buffer whose size promises bytes it does not point to.
[[nodiscard]] inline bool broken(const Buffer& in) noexcept { return in.size != 0 && in.data == nullptr; }

} // namespace vesk::alg
