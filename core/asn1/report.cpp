/*
 * Formats a message, cut to 2047 characters, passes it with the code to VeskReportError and
 * returns that call's result.
 */
#include "core/asn1/report.h"

#include <cstdarg>
#include <cstdio>

#include "core/runtime/base/errors.h"

namespace vesk::asn1_detail {

std::uint32_t fail(std::uint32_t code, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return VeskReportError(code, "%s", text);
}

} // namespace vesk::asn1_detail
