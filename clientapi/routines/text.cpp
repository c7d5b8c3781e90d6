/*
 * Converts between the library's UTF-16 and UTF-8 and expands message texts with inserts. to_utf8
 * walks the code units itself and gives each finished code point to append_utf8, while to_wide
 * leaves the work to the dialog model's ui::to_ui_text. format_message stays in UTF-16 and makes
 * one pass from left to right, so a percent sign inside an insert is copied, not expanded again.
 */
#include "clientapi/routines/text.h"

#include <vector>

#include "core/runtime/os/text.h"
#include "platform/ui/model/model.h"

namespace vesk::kvapi {

namespace {

void append_utf8(std::string& out, char32_t cp) {
    char buffer[5];
    const char* end = vyx::Utf8Encode(cp, buffer);
    out.append(buffer, std::size_t(end - buffer));
}

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool is_line_break(char16_t u) { return u == u'\r' || u == u'\n'; }

} // namespace

std::string to_utf8(std::u16string_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        char16_t u = wide[i];
        if (is_high(u) && i + 1 < wide.size() && is_low(wide[i + 1])) {
            // 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. Both units are used up,
            // hence the extra step of i below.
            append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(wide[i + 1]) - 0xDC00));
            ++i;
        } else if (is_high(u) || is_low(u)) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::u16string to_wide(std::string_view utf8) { return ui::to_ui_text(utf8); }

std::u16string format_message(std::u16string_view stored, std::initializer_list<std::u16string_view> inserts,
                              bool max_width) {
    const std::vector<std::u16string_view> args(inserts);
    std::u16string out;
    bool after_break = false; // the last thing written was a %n
    for (std::size_t i = 0; i < stored.size(); ++i) {
        char16_t c = stored[i];
        if (max_width && is_line_break(c)) {
            // A run of breaks counts as one: "a\r\n\r\nb" gives "a b". Nothing is written for a
            // run at the start, and i stops at the run's last unit because the loop adds one.
            std::size_t j = i;
            while (j < stored.size() && is_line_break(stored[j])) ++j;
            if (j < stored.size() && !after_break && !out.empty()) out += u' ';
            i = j - 1;
            continue;
        }
        after_break = false;
        // A percent sign that ends the text has no partner and is kept as it is.
        if (c != u'%' || i + 1 == stored.size()) {
            out += c;
            continue;
        }
        char16_t d = stored[++i];
        if (d == u'n') {
            out += u'\n';
            after_break = true;
        } else if (d == u'0') {
            break;
        } else if (d >= u'1' && d <= u'9') {
            std::size_t k = std::size_t(d - u'1');
            if (k < args.size()) out += args[k];
        } else {
            out += d; // %% and the other escaped signs
        }
    }
    return out;
}

} // namespace vesk::kvapi
