#pragma once
// The small text and XML helpers of the agent's server sessions.
#include <libxml/tree.h>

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
// The first element child of `node` named `name` in no namespace (neither
// its own nor a default one in scope); null when there is none. Only a null
// namespace is looked for.
xmlNodePtr XmlFindChildElement(xmlNodePtr node, const char* name, const char* ns = nullptr);
// All text below that child; "" when there is none.
std::string XmlGetChildText(xmlNodePtr node, const char* name);
// One unit per byte, the byte taken as signed (0x80..0xFF -> 0xFF80..0xFFFF),
// so that NarrowWString gives back exactly the bytes.
std::u16string KvappWidenString(std::string_view bytes);
// The low byte of each unit.
std::string NarrowWString(std::u16string_view text);
// The Base64 text of `in` decoded into `out` (characters outside the
// alphabet skipped); 0, or 13 (invalid data) with `out` untouched, or 511.
[[nodiscard]] std::uint32_t Base64DecodeToBuffer(const Buffer& in, Buffer& out);

} // namespace vesk::agent::net
