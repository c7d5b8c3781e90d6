#pragma once
// The client library's message table and the text of any code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clientapi/qoapi.h"

namespace vesk::kvapi {

// The stored text of one of the library's own codes, as the table holds it.
std::optional<std::u16string_view> stored_message(std::uint32_t code);

// The text of a code: the library's table (read with the maximum-width
// rule: each %n is a line break, the stored line breaks are not), else the
// C library's text of that error number, else "Error: %08x". Never empty.
std::u16string error_text(std::uint32_t code);

} // namespace vesk::kvapi
