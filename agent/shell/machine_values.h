#pragma once
// The agent's machine values under Software\Brovanta\Kelvaro.
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::agent {

// False when the value is missing or no DWORD.
bool kelvaro_dword(const char* name, std::uint32_t& value);
// "" when missing.
std::string kelvaro_string(const char* name);
// The string values of the subkey `sub` (a list: names carry no meaning);
// empty when the key is missing.
std::vector<std::string> kelvaro_list(const char* sub);

} // namespace vesk::agent
