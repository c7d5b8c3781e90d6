#pragma once
// The client library's string table: the texts its dialogs, pages and
// messages take by number (the numbers below 0x10000 that its message box
// function accepts in place of a text).
#include <string_view>

namespace vesk::kvapi {

inline constexpr int kStrPrintLine = 7051;         // "%1\t%2\n"
inline constexpr int kStrPrintContinuation = 109;  // "\t\t   + %1\n"
inline constexpr int kStrManualNotFound = 57350;
inline constexpr int kStrNoManualViewer = 57351;
inline constexpr int kStrNoManualPath = 57352;

// The text of `id`; empty when the table has none.
std::u16string_view library_string(int id);

} // namespace vesk::kvapi
