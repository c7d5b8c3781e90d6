#pragma once
// Folder names of soft EIDs: the soft EID's name, URL-encoded, as one folder
// under the soft EID root. Names are UTF-8 bytes; the encoding keeps
// letters, digits and !'()*-._~, turns a space into "+" and writes every
// other byte as "%" and two lower-case hex digits.
#include <string>
#include <string_view>

#include "core/runtime/base/export.h"

namespace vesk::soft {

[[nodiscard]] VESK_EXPORT std::string soft_name_encode(std::string_view name);
// "+" to a space, "%" and two hex digits (either case) to that byte. A "%"
// without two hex digits after it refuses the whole name (false, out
// unchanged).
[[nodiscard]] VESK_EXPORT bool soft_name_decode(std::string_view folder, std::string& out);
// A folder name written by the encoder: it holds "%" or "+".
[[nodiscard]] VESK_EXPORT bool soft_name_is_encoded(std::string_view folder) noexcept;
// Whether a decoded name may name a reader: not empty, not "." or "..", no
// "\" (it would walk the counter's registry path) and no control character.
[[nodiscard]] VESK_EXPORT bool soft_name_usable(std::string_view name) noexcept;

} // namespace vesk::soft
