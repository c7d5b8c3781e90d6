#pragma once
// A message for the user with an OK button and no owner window. Until the
// desktop dialogs are chosen it is written to stderr as "<caption>: <text>"
// and to syslog (LOG_USER, LOG_ERR), so that an installer run from a
// terminal or a session log both show it. A program that set a dialog host
// (set_current_host) shows it there instead. Returns when the message is out.
#include <string_view>

#include "core/runtime/base/export.h"

namespace vesk::ui {

VESK_EXPORT void message_box(std::string_view text, std::string_view caption);

} // namespace vesk::ui
