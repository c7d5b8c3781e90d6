#pragma once
// The agent's machine values under Software\Brovanta\Kelvaro.
#include <cstdint>
#include <string>

namespace vesk::agent {

// False when the value is missing or no DWORD.
bool kelvaro_dword(const char* name, std::uint32_t& value);
// "" when missing.
std::string kelvaro_string(const char* name);

} // namespace vesk::agent
