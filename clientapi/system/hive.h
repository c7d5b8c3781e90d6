#pragma once
// Reading the machine hive's few settings of this area: a text or a DWORD of
// a key given as its path below Software.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::kvapi {

// "SOFTWARE\X\Y" (any case) as the configuration routines take it ("X\Y");
// nullopt for a path that does not start there.
std::optional<std::string> below_software(std::string_view path);
// The string `name` of the machine key Software\<path>; nullopt when the key
// or a string of that name is missing.
std::optional<std::string> machine_string(const std::string& path, const char* name);
// The DWORD `name` of the machine key Software\<path>; nullopt likewise.
std::optional<std::uint32_t> machine_dword(const std::string& path, const char* name);
// 1 when the key Software\<path> of the machine hive exists.
bool machine_key_exists(const std::string& path);

} // namespace vesk::kvapi
