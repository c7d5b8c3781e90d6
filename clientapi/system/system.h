#pragma once
// What the start, stop and restart exports are built from, with the clock
// the stop waits on.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clientapi/service/service.h"

namespace vesk::kvapi {

inline constexpr std::uint32_t kWaitTimeout = 258;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
// How long the stop waits for a program to end, and its step.
inline constexpr std::uint64_t kStopWaitSeconds = 300;
inline constexpr std::uint32_t kStopStepMs = 1000;

// A command line split into arguments as Windows programs split theirs: the
// program name up to a blank, or between quotes; then arguments between
// blanks, where quotes group, 2n backslashes before a quote give n and the
// quote groups, 2n+1 give n and a plain quote, and other backslashes stand.
std::vector<std::string> SplitCommandLine(std::string_view line);
// The program an argument names: an absolute path as it stands, or a plain
// name found on PATH (absolute folders only). A code when there is none.
[[nodiscard]] std::uint32_t ResolveProgram(const std::string& name, std::string* path);
[[nodiscard]] std::uint32_t StopApplication(std::string_view name, const ServiceClock& clock);
// The DWORD "HoltraneDomain" of SOFTWARE\Qorvel\Holtrane\BKS; 0 when absent.
std::uint32_t ReadHoltraneDomain();

} // namespace vesk::kvapi
