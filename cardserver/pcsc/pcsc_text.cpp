// Texts of PC/SC codes and reader states, and the APDU trace.
#include <cstdio>

#include "cardserver/pcsc/pcsc.h"
#include "core/runtime/os/trace.h"

namespace vesk::pcsc {

const char* PcscErrorText(std::uint32_t code) {
    const bool known = (code >= 0x80100001u && code <= 0x80100021u) || (code >= 0x80100023u && code <= 0x80100030u) ||
                       (code >= 0x80100065u && code <= 0x8010006Fu);
    return known ? pcsc_stringify_error(static_cast<LONG>(code)) : "Unknown PC/SC error";
}

std::string ReaderStateText(std::uint32_t state) {
    static const struct {
        std::uint32_t bit;
        const char* text;
    } bits[] = {{0x1, " IGNORE"},    {0x2, " CHANGED"},    {0x4, " UNKNOWN"},    {0x8, " UNAVAILABLE"},
                {0x10, " EMPTY"},    {0x20, " PRESENT"},   {0x40, " ATRMATCH"},  {0x80, " EXCLUSIVE"},
                {0x100, " INUSE"},   {0x200, " MUTE"},     {0x400, " UNPOWERED"}};
    char head[16];
    std::snprintf(head, sizeof head, "%08x (", state);
    std::string s = head;
    for (const auto& b : bits)
        if (state & b.bit) s += b.text;
    return s + " )";
}

namespace {
std::string hex(const std::uint8_t* p, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0x0F];
    }
    return s;
}
} // namespace

std::string TraceCommandText(const std::uint8_t* apdu, std::size_t length, bool masked) {
    std::string s = hex(apdu, length);
    if (masked)
        for (std::size_t i = 10; i < s.size(); ++i) s[i] = 'X';
    return s;
}

std::string TraceResultText(const std::uint8_t* response, std::size_t length, bool hide_data) {
    if (hide_data && length >= 2) return hex(response + length - 2, 2);
    return hex(response, length);
}

void TraceCommand(const char* name, const Buffer& apdu, bool masked) {
    if (!vyx::DbgEnabled(vyx::TRC_VERBOSE)) return;
    VESK_TRACE(TRC_VERBOSE, "VESK: Command %s %s\n", name, TraceCommandText(apdu.data, apdu.size, masked).c_str());
}

void TraceResult(const char* name, const Buffer& response, bool hide_data) {
    if (!vyx::DbgEnabled(vyx::TRC_INFO)) return;
    VESK_TRACE(TRC_INFO, "VESK: Result %s %s\n", name, TraceResultText(response.data, response.size, hide_data).c_str());
}

} // namespace vesk::pcsc
