#pragma once
// What every export, dialog and page of the client library shares: the last
// API error, the error display and the one message box function, and the
// help.
#include <cstdint>
#include <string_view>
#include <variant>

#include "platform/ui/model/model.h"

namespace vesk::kvapi {

// The last API error: one slot for the process (0 = empty). A code one
// thread stores may be shown by another; taking it empties it at once, so
// two threads never both take the same code.
void SetLastApiError(std::uint32_t code);
[[nodiscard]] std::uint32_t TakeLastApiError();

// Message box types (the Windows numbers, which the dialogs pass on).
inline constexpr std::uint32_t kMbOk = 0x0;
inline constexpr std::uint32_t kMbOkCancel = 0x1;
inline constexpr std::uint32_t kMbAbortRetryIgnore = 0x2;
inline constexpr std::uint32_t kMbYesNoCancel = 0x3;
inline constexpr std::uint32_t kMbYesNo = 0x4;
inline constexpr std::uint32_t kMbRetryCancel = 0x5;
inline constexpr std::uint32_t kMbIconError = 0x10;
inline constexpr std::uint32_t kMbIconQuestion = 0x20;
inline constexpr std::uint32_t kMbIconWarning = 0x30;
inline constexpr std::uint32_t kMbIconInformation = 0x40;
inline constexpr std::uint32_t kMbDefButton2 = 0x100;
inline constexpr std::uint32_t kMbDefButton3 = 0x200;
inline constexpr std::uint32_t kMbTaskModal = 0x2000;

// A text or caption: UTF-16 text, or the number of a library string.
using UiText = std::variant<std::u16string_view, int>;

// The request a message box of that type makes.
ui::MessageBoxRequest message_box_request(std::u16string_view text, std::u16string_view caption,
                                          std::uint32_t type);

// Shows a message on the host of `owner` (when it runs on one), else on the
// process's host; without a host as the suite's plain message. A caption
// number without a string gives an empty caption. The button chosen; with no
// host to ask, the one that goes no further (Cancel, No or Abort; OK when
// the box has only that).
int KvMessageBox(const ui::Page* owner, UiText text, UiText caption, std::uint32_t type);

// Takes the last API error (else the thread's last system error) and shows
// its text; 0 without a message when there is none or it is the
// cancellation code, else the message box's result.
int ShowErrorMessage(const ui::Page* owner, std::u16string_view caption, std::uint32_t type);
// Stores `code` as the last API error, then ShowErrorMessage.
int ShowErrorCode(std::uint32_t code, const ui::Page* owner, std::u16string_view caption, std::uint32_t type);

// Opens a page of the library's help (its start page without a topic): 0
// when the viewer was started, 1 when the help or the topic cannot be
// found. A topic is the name of a page of the help folder: one with '/',
// '\\', "..", or a scheme (':') is refused.
int ShowHelpTopic(const ui::Page* owner, const char* topic);

} // namespace vesk::kvapi
