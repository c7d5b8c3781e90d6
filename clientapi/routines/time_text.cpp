/*
 * Formats a time in the local zone by a strftime format held as UTF-16. FormatTime converts the
 * format to UTF-8, has posix_format replace its '#' forms, and turns strftime's output back into
 * UTF-16. An empty result covers a time that cannot be converted, an empty format and a text that
 * does not fit.
 */
#include "clientapi/routines/routines.h"
#include "clientapi/routines/text.h"

namespace vesk::kvapi {

namespace {

// strftime's form of a format that may carry the '#' flag of the Windows
// run-time library.
std::string posix_format(std::string_view f) {
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%' || i + 1 >= f.size()) {
            out += f[i];
            continue;
        }
        // Both signs are taken together; otherwise the second one in "%%#d" would begin a '#'
        // form.
        if (f[i + 1] == '%') {
            out += "%%";
            ++i;
            continue;
        }
        if (f[i + 1] != '#' || i + 2 >= f.size()) {
            out += '%';
            continue;
        }
        char c = f[i + 2];
        i += 2;
        // "%#d" becomes "%-d", which prints the fifth as 5 and not 05. Letters without such a form
        // just lose the '#'.
        if (c == 'c') out += "%A, %B %-d, %Y %H:%M:%S";
        else if (c == 'x') out += "%A, %B %-d, %Y";
        else if (std::string_view("dHIjmMSUwWy").find(c) != std::string_view::npos) out.append("%-").append(1, c);
        else out.append("%").append(1, c);
    }
    return out;
}

} // namespace

std::u16string FormatTime(std::time_t t, std::u16string_view format) {
    std::tm local{};
    if (!localtime_r(&t, &local)) return {};
    const std::string f = posix_format(to_utf8(format));
    if (f.empty()) return {};
    char buffer[1024];
    std::size_t n = std::strftime(buffer, sizeof buffer, f.c_str(), &local);
    // strftime also returns 0 for a format that expands to nothing, so that case ends here too.
    if (n == 0) return {};
    return to_wide(std::string_view(buffer, n));
}

} // namespace vesk::kvapi
