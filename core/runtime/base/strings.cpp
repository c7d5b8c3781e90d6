// Library strings and buffers, hex conversion and calendar times.
#include "core/runtime/base/strings.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/runtime/base/errors.h"

extern "C" {

VESK_EXPORT char* VeskStringDup(const char* text) {
    if (!text) return nullptr;
    std::size_t n = std::strlen(text);
    auto* p = static_cast<char*>(std::malloc(n + 1));
    if (p) std::memcpy(p, text, n + 1);
    return p;
}

VESK_EXPORT char* VeskStringAlloc(std::uint64_t length) {
    if (length >= SIZE_MAX) return nullptr;
    return static_cast<char*>(std::calloc(static_cast<std::size_t>(length) + 1, 1));
}

VESK_EXPORT char* VeskStringCat(const char* first, const char* second) {
    std::size_t a = first ? std::strlen(first) : 0;
    std::size_t b = second ? std::strlen(second) : 0;
    auto* p = static_cast<char*>(std::malloc(a + b + 1));
    if (!p) return nullptr;
    if (a) std::memcpy(p, first, a);
    if (b) std::memcpy(p + a, second, b);
    p[a + b] = '\0';
    return p;
}

VESK_EXPORT void VeskStringFree(char* text) { std::free(text); }

VESK_EXPORT std::uint8_t* VeskBufferAlloc(std::uint64_t size) {
    if (size > SIZE_MAX) return nullptr;
    return static_cast<std::uint8_t*>(std::calloc(size ? static_cast<std::size_t>(size) : 1, 1));
}

VESK_EXPORT std::uint8_t* VeskBufferRealloc(void* block, std::uint64_t size) {
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    if (size > SIZE_MAX) return nullptr;
    return static_cast<std::uint8_t*>(std::realloc(block, static_cast<std::size_t>(size)));
}

VESK_EXPORT void VeskBufferFree(void* block) { std::free(block); }

VESK_EXPORT std::uint32_t VeskBufferToHex(const vesk::Buffer& buffer, char** hex) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    constexpr std::uint32_t kNoMemory = 107;
    if (!hex) return vesk::E_INVALID_PARAMETER;
    *hex = nullptr;
    if (buffer.size > (SIZE_MAX - 1) / 2) return kNoMemory;
    std::size_t n = static_cast<std::size_t>(buffer.size);
    char* out = VeskStringAlloc(2 * static_cast<std::uint64_t>(n));
    if (!out) return kNoMemory;
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[buffer.data[i] >> 4];
        out[2 * i + 1] = kDigits[buffer.data[i] & 0x0F];
    }
    *hex = out;
    return 0;
}

namespace {
int hex_nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

VESK_EXPORT std::uint32_t VeskBufferFromHex(const char* hex, vesk::Buffer& buffer) {
    if (!hex || !*hex) {
        buffer.clear();
        return 0;
    }
    if (hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex += 2;
    std::size_t chars = std::strlen(hex);
    std::size_t bytes = chars / 2 + chars % 2; // (chars + 1) / 2 without overflow
    if (buffer.resize(bytes) != 0)
        return VeskReportError(vesk::E_NO_MEMORY, "HexToBuffer: %zu bytes", bytes);
    for (std::size_t i = 0; i < bytes; ++i) {
        int hi = hex_nibble(hex[2 * i]);
        if (hi < 0) return VeskReportError(vesk::E_HEX_TO_BUFFER_FAIL, "Invalid HEX char");
        if (2 * i + 1 >= chars) return VeskReportError(vesk::E_HEX_TO_BUFFER_FAIL, "Odd number of HEX chars");
        int lo = hex_nibble(hex[2 * i + 1]);
        if (lo < 0) return VeskReportError(vesk::E_HEX_TO_BUFFER_FAIL, "Invalid HEX char");
        buffer.data[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return 0;
}

VESK_EXPORT std::uint32_t VeskGetCurrentTime(TTime& out) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (now == static_cast<std::time_t>(-1) || !gmtime_r(&now, &tm))
        return VeskReportError(vesk::E_DATA_ERROR, "Bad time");
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    out.millisec = 0;
    out.mindiff = 0;
    return 0;
}

VESK_EXPORT std::int32_t VeskCompareTime(const TTime& a, const TTime& b) {
    const std::int32_t fa[] = {a.year, a.month, a.day, a.hour, a.minute, a.second, a.millisec};
    const std::int32_t fb[] = {b.year, b.month, b.day, b.hour, b.minute, b.second, b.millisec};
    for (int i = 0; i < 7; ++i) {
        if (fa[i] < fb[i]) return -1;
        if (fa[i] > fb[i]) return 1;
    }
    return 0;
}

VESK_EXPORT std::uint32_t VeskStringToTime(const char* text, TTime& out) {
    // Up to four digits of year, then up to two each of month, day, hour,
    // minute and second; at least one digit per field. No range checks; what
    // follows the six numbers (normally "Z") is not looked at.
    static constexpr int kWidths[6] = {4, 2, 2, 2, 2, 2};
    std::int32_t fields[6] = {};
    const char* p = text;
    for (int f = 0; f < 6; ++f) {
        int digits = 0;
        std::int32_t v = 0;
        while (p && digits < kWidths[f] && *p >= '0' && *p <= '9') {
            v = v * 10 + (*p - '0');
            ++p;
            ++digits;
        }
        if (digits == 0) return VeskReportError(vesk::E_PARSE_TIME, "%s", "");
        fields[f] = v;
    }
    out.year = fields[0];
    out.month = fields[1];
    out.day = fields[2];
    out.hour = fields[3];
    out.minute = fields[4];
    out.second = fields[5];
    out.millisec = 0;
    out.mindiff = 0;
    return 0;
}

VESK_EXPORT std::uint32_t VeskTimeToString(const TTime& t, char* dest, std::uint32_t size) {
    if (!dest || size == 0) return 0;
    std::snprintf(dest, size, "%04d%02d%02d%02d%02d%02dZ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return 0;
}

} // extern "C"
