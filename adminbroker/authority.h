#pragma once
// The broker's question for every call: may the calling process do this?
// Asked of polkit for the kernel's identity of the caller (pid, process
// start time and uid), with the desktop's authentication prompt allowed.
#include <cstdint>
#include <string>

namespace vesk::adminbroker {

// The caller as the kernel names it.
struct Caller {
    std::uint32_t pid = 0;
    std::uint64_t start_time = 0; // clock ticks after boot
    std::uint32_t uid = 0xFFFFFFFFu;
};

// The polkit action of a broker method: "org.qorvel.adminbroker.<method>".
std::string action_of(const char* method);

inline constexpr std::uint32_t kAuthorized = 0;
inline constexpr std::uint32_t kAccessDenied = 5;

// 0 when polkit authorises `action` for `caller`; 5 when it does not, when
// the caller is not fully known, or when polkit cannot be asked (nothing is
// allowed without its word).
[[nodiscard]] std::uint32_t CheckCallerAuthorization(const Caller& caller, const std::string& action);

} // namespace vesk::adminbroker
