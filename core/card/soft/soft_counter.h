#pragma once
// The PIN try counter of a soft EID: the DWORD "PinCounter" under the user's
// Software\Brovanta\Kelvaro\Kelvacard\<name>, taken and changed only under
// the soft EID's named lock so that the user's processes lose no update.
// The soft token counts its PIN checks here; so does whoever else opens a
// soft EID's key files with the PIN.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/runtime/base/export.h"

namespace vesk::soft {

inline constexpr std::uint32_t kSoftFullTries = 3;

// "Kelvacard\<name>" below the vendor and product keys.
[[nodiscard]] VESK_EXPORT std::string soft_counter_path(std::string_view name);
// The lock of one soft EID's counter: the user and a hash of the name.
[[nodiscard]] VESK_EXPORT std::string soft_counter_lock_name(std::string_view name);
// Runs `step` holding the counter's lock (also when the lock cannot be
// taken, after a trace line).
VESK_EXPORT void soft_counter_locked(std::string_view name, const std::function<void()>& step);
// The value; false when the key or value is missing.
[[nodiscard]] VESK_EXPORT bool soft_counter_read(std::string_view name, std::uint32_t& value);
// Writes the value, creating the key; false when it cannot.
[[nodiscard]] VESK_EXPORT bool soft_counter_write(std::string_view name, std::uint32_t value);

} // namespace vesk::soft
