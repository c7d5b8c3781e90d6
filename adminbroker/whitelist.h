#pragma once
// What the broker may change in the machine hive: exactly the values the
// client pages write (the logon policy page's switches), each by key, value
// name, type and size; keys only at or below those values' keys. Key paths
// are compared by whole components ('\' separated), without regard to case,
// as the registry compares names.
#include <cstdint>
#include <string_view>

namespace vesk::adminbroker {

// True when `path` names `key` or a key below it.
bool path_within(std::string_view path, std::string_view key);

// True when (path, value, type, size) is a row of the table.
bool value_write_allowed(std::string_view path, std::string_view value, std::uint32_t type, std::uint64_t size);
// True when the value is one of the table (for its deletion).
bool value_delete_allowed(std::string_view path, std::string_view value);
// True when the key is one of the table's keys or below one.
bool key_allowed(std::string_view path);

} // namespace vesk::adminbroker
