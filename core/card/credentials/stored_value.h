#pragma once
// The "value" of a registry credential object as it is stored: private and
// symmetric keys are sealed under the machine scope of the protected-data
// store (the machine hive is readable by every user; only root opens the
// seal), certificates are stored as they are.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/runtime/base/strings.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/wiped_buffer.h"

namespace vesk {

// Whether objects of this type are sealed when saved (types 0 and 2).
[[nodiscard]] bool stored_value_is_sealed(std::uint32_t type) noexcept;

// The bytes to store for an object of `type`; 0 or an error with its text.
[[nodiscard]] std::uint32_t seal_stored_value(std::uint32_t type, std::span<const std::uint8_t> plain,
                                              std::vector<std::uint8_t>& stored);

// The object bytes of a stored value. A sealed value is opened (501 for a
// caller other than root, 504 for a damaged seal); a key stored in the
// clear (written by hand) is taken as it stands, with a warning trace
// naming `key_name`.
[[nodiscard]] std::uint32_t open_stored_value(std::uint32_t type, std::span<const std::uint8_t> stored,
                                              const char* key_name, SecureBuffer& plain);

// A string value of a credential key, at most max_chars characters; false
// when it is missing or of another type.
[[nodiscard]] bool read_credential_string(vyx::CfgKey key, const char* value, std::size_t max_chars,
                                          std::string& out);

} // namespace vesk
