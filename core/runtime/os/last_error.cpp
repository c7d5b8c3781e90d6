#include "core/runtime/os/last_error.h"

namespace vyx {
namespace {
thread_local std::uint32_t t_last_error = 0;
} // namespace

void SetLastError(std::uint32_t code) noexcept { t_last_error = code; }

std::uint32_t GetLastError() noexcept { return t_last_error; }

} // namespace vyx
