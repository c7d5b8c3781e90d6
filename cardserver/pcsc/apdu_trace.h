#pragma once
// The APDU trace of the card drivers. A command that carries a PIN or a key
// (`masked`) shows every hex digit after the five header bytes as "X"; a
// response that carries secret data (`hide_data`, decipher answers) shows
// its status word only. Kept apart from pcsc.h so that the drivers need no
// PC/SC headers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/runtime/base/strings.h"

namespace vesk::pcsc {

std::string TraceCommandText(const std::uint8_t* apdu, std::size_t length, bool masked);
std::string TraceResultText(const std::uint8_t* response, std::size_t length, bool hide_data);
void TraceCommand(const char* name, const Buffer& apdu, bool masked);
void TraceResult(const char* name, const Buffer& response, bool hide_data);

} // namespace vesk::pcsc
