#pragma once
// The small text helpers of the agent's server sessions (the XML lookups
// are in xml_input.h).
#include <cstdint>
#include <string>
#include <string_view>

#include "core/runtime/base/strings.h"

namespace vesk::agent::net {

// Two upper-case hex digits per byte, no separators.
std::string BytesToHexString(const std::uint8_t* bytes, std::uint32_t count);
// "%XY" gives the byte XY, "+" a blank; a "%" without two hex digits after
// it is copied as it stands.
std::string UrlDecode(std::string_view text);
// One unit per byte, the byte taken as signed (0x80..0xFF -> 0xFF80..0xFFFF),
// so that NarrowWString gives back exactly the bytes.
std::u16string KvappWidenString(std::string_view bytes);
// The low byte of each unit.
std::string NarrowWString(std::u16string_view text);
// The Base64 text of `in` decoded into `out` (characters outside the
// alphabet skipped); 0, or 13 (invalid data) with `out` untouched, or 511.
[[nodiscard]] std::uint32_t Base64DecodeToBuffer(const Buffer& in, Buffer& out);

} // namespace vesk::agent::net
