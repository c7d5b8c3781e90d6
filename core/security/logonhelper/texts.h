#pragma once
// The logon helper's user-interface texts, by the string ids its prompts
// and get_text use (private to the logon helper).
#include <cstdint>

namespace vesk::logonhelper {

// The text of a string id; "" for an id the table does not have.
const char* text(std::uint32_t id) noexcept;
// The string id behind get_text id 0 to 15; 0 for any other.
std::uint32_t get_text_string(std::uint32_t id) noexcept;

// String ids.
inline constexpr std::uint32_t kTextEnterSignPin = 6;
inline constexpr std::uint32_t kTextEnterAuthPin = 7;
inline constexpr std::uint32_t kTextEnterPin = 8;
inline constexpr std::uint32_t kTextCaption = 9;
inline constexpr std::uint32_t kTextCardNotFound = 10;
inline constexpr std::uint32_t kTextSubmitPin = 11;
inline constexpr std::uint32_t kTextWrongPin = 12;
inline constexpr std::uint32_t kTextCardBlocked = 13;
inline constexpr std::uint32_t kTextUnhandled = 14;
inline constexpr std::uint32_t kTextCardFull = 17;
inline constexpr std::uint32_t kTextLogin = 18;
inline constexpr std::uint32_t kTextSign = 19;
inline constexpr std::uint32_t kTextPinTitle = 20;
inline constexpr std::uint32_t kTextOk = 21;
inline constexpr std::uint32_t kTextCancel = 22;
inline constexpr std::uint32_t kTextPinLabel = 24;
inline constexpr std::uint32_t kTextRemaining = 25;
inline constexpr std::uint32_t kTextError = 26;
inline constexpr std::uint32_t kTextPinPad = 28;

} // namespace vesk::logonhelper
