#pragma once
// Text of the client library: its strings are UTF-16 (as the library's
// callers and tables hold them) and reach the dialog model and the 8-bit
// exports as UTF-8. Conversions never cut a text: what cannot be converted
// shows as U+FFFD.
#include <initializer_list>
#include <string>
#include <string_view>

namespace vesk::kvapi {

// UTF-8 of UTF-16 text: surrogate pairs give their one code point, a lone
// surrogate gives U+FFFD.
std::string to_utf8(std::u16string_view wide);
// UTF-16 of UTF-8 text (the dialog model's conversion: pairs above the first
// plane, U+FFFD for each invalid sequence).
std::u16string to_wide(std::string_view utf8);

// A text with inserts, as the message formatter expands it: %1 to %9 are
// the inserts (an insert that is not given expands to nothing), %n is a line
// break, %% a percent sign, %0 ends the text. With `max_width` (the
// formatter's maximum-width flag) the text's own line breaks are not
// reproduced: one between two pieces of text joins them with a space, one
// after %n or at the end is dropped.
std::u16string format_message(std::u16string_view stored, std::initializer_list<std::u16string_view> inserts,
                              bool max_width);

} // namespace vesk::kvapi
