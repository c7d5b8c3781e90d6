#pragma once
// Starting a service (a systemd unit of the system manager) and waiting
// until it runs. The client library starts the agent service with it when
// no administration broker is at hand, and the broker for StartQoAgent.
#include <cstdint>
#include <functional>

namespace vesk::kvapi {

// Windows codes the callers compare against.
inline constexpr std::uint32_t kServiceAccessDenied = 5;
inline constexpr std::uint32_t kServiceWaitTimeout = 258;
inline constexpr std::uint32_t kServiceInvalidName = 123;
inline constexpr std::uint32_t kServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kServiceManagerUnavailable = 1722;

// What the wait runs on: whole seconds, and a pause between two looks.
struct ServiceClock {
    std::function<std::uint64_t()> now_seconds;
    std::function<void(std::uint32_t ms)> sleep_ms;
};
// The steady clock and a real pause.
ServiceClock real_service_clock();

// Starts `name` (a unit name; ".service" is added when it has no suffix of
// its own) through the system manager on the system bus, unless it runs or
// is starting already, and looks at its state every second for up to 30
// seconds. 0 once it runs; 258 when it did not in time; 1060 for a unit the
// manager does not know; 5 when the manager refuses; 123 for a name that is
// no unit name; 1722 without a system bus.
[[nodiscard]] std::uint32_t NtStartService(const char* name);
[[nodiscard]] std::uint32_t NtStartService(const char* name, const ServiceClock& clock);

} // namespace vesk::kvapi
