// The historical bytes of an answer to reset (ISO/IEC 7816-3): TS, T0, the
// interface bytes T0 and each TDi announce, then T0's count of historical
// bytes. After success the result is exactly that many bytes, all inside
// the answer; the check byte TCK is not looked at.
#include "cardserver/pcsc/historical_bytes.h"

namespace vesk::pcsc {

// T0 (byte 1) holds the first indicator; each indicator's high bits say
// which of TA, TB, TC follow and whether a TD carries the next indicator.
// T0's low nibble counts the historical bytes after the interface bytes.
std::string HistoricalBytes(const std::uint8_t* atr, std::size_t length) {
    if (length < 2) return {};
    const std::size_t count = atr[1] & 0x0F;
    std::size_t pos = 2;
    std::uint8_t indicator = atr[1];
    while (indicator & 0xF0) {
        for (std::uint8_t bit : {0x10, 0x20, 0x40})
            if (indicator & bit) ++pos;
        if (!(indicator & 0x80)) break;
        if (pos >= length) return {};
        indicator = atr[pos++];
    }
    if (pos + count > length) return {};
    return std::string(reinterpret_cast<const char*>(atr) + pos, count);
}

} // namespace vesk::pcsc
