#pragma once
// The thread's last error of the operating-system layer: the value that code
// written against the Windows convention sets before it returns -1 and that
// its caller reads back (the SSL facade and the send and receive callbacks
// of TLS sessions). It is separate from the suite's error record
// (VeskReportError), which carries a code with a text.
//
// libvesk exports both functions, so that a program linking the layer on its
// own and libvesk still sees one value per thread.
#include <cstdint>

#include "core/runtime/base/export.h"

namespace vyx {

// Codes the callers of the facade and its callbacks treat specially.
inline constexpr std::uint32_t kWsaEWouldBlock = 10035;
inline constexpr std::uint32_t kWsaEHostDown = 10064;

VESK_EXPORT void SetLastError(std::uint32_t code) noexcept;
[[nodiscard]] VESK_EXPORT std::uint32_t GetLastError() noexcept;

} // namespace vyx
