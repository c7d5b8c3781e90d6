// libFuzzer target: ATR matching on arbitrary answers to reset, over the
// built-in card device table and over a table row made from the input itself
// (pattern and mask texts that may not decode, uneven pattern and mask
// counts), and the historical bytes of the same answers. Besides "no crash",
// a match must really hold: every pattern byte equals the masked ATR byte for
// some pattern of the chosen row; and the historical bytes are T0's count of
// bytes right after the interface bytes, or none when the answer is too short
// for them.
#include <cstdint>
#include <string>

#include "cardserver/pcsc/historical_bytes.h"
#include "cardserver/server/card_tables.h"
#include "testing/fuzz/fuzz_check.h"

namespace {
using namespace vesk;

bool hex_byte(const std::string& s, std::size_t k, std::uint8_t& out) {
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    int hi = nib(s[2 * k]), lo = nib(s[2 * k + 1]);
    if (hi < 0 || lo < 0) return false;
    out = static_cast<std::uint8_t>(hi * 16 + lo);
    return true;
}

// Independent check of one pattern with its mask text (possibly empty: all F).
bool holds(const Buffer& atr, const std::string& p, const std::string& m) {
    if (p.size() % 2 || m.size() % 2 || atr.size < p.size() / 2) return false;
    for (std::size_t k = 0; k < p.size() / 2; ++k) {
        std::uint8_t pb, mb = 0xFF;
        if (!hex_byte(p, k, pb)) return false;
        if (2 * k + 1 < m.size() && !hex_byte(m, k, mb)) return false;
        if ((atr.data[k] & mb) != pb) return false;
    }
    return true;
}

std::vector<std::string> parts(const std::string& t) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto end = t.find(';', start);
        out.push_back(t.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

void check(const CardDeviceEntry* hit, const Buffer& atr) {
    if (!hit) return;
    auto ps = parts(hit->atrs), ms = parts(hit->masks);
    for (std::size_t i = 0; i < ps.size(); ++i) {
        std::string m = i < ms.size() ? ms[i] : std::string(ps[i].size(), 'F');
        if (holds(atr, ps[i], m)) return;
    }
    fuzz::broken("find_card_device chose a row none of whose patterns matches");
}

// A second reading of the interface bytes: each indicator's bits 5 to 7 count
// TA, TB and TC, bit 8 one TD that holds the next indicator.
void check_historical(const std::uint8_t* atr, std::size_t size) {
    const std::string got = pcsc::HistoricalBytes(atr, size);
    if (size < 2) {
        if (!got.empty()) fuzz::broken("historical bytes of an answer without T0");
        return;
    }
    std::size_t interface_bytes = 0;
    std::uint8_t y = atr[1];
    bool complete = true;
    for (;;) {
        interface_bytes += std::size_t(__builtin_popcount(y & 0x70u));
        if (!(y & 0x80)) break;
        const std::size_t td = 2 + interface_bytes;
        ++interface_bytes;
        if (td >= size) {
            complete = false;
            break;
        }
        y = atr[td];
    }
    const std::size_t count = atr[1] & 0x0Fu, start = 2 + interface_bytes;
    if (!complete || start + count > size) {
        if (!got.empty()) fuzz::broken("historical bytes of an answer too short to hold them");
        return;
    }
    if (got != std::string(reinterpret_cast<const char*>(atr) + start, count))
        fuzz::broken("historical bytes are not the bytes after the interface bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto builtin = make_card_device_list(card_device_table());
    Buffer atr = fuzz::as_buffer(data, size);
    check(find_card_device(builtin, atr), atr);
    check_historical(data, size);

    // A row from the input: the text before the first 0 byte is "patterns|masks",
    // the bytes after it the ATR.
    std::string text(reinterpret_cast<const char*>(data), size);
    auto zero = text.find('\0');
    if (zero == std::string::npos) return 0;
    std::string row = text.substr(0, zero);
    auto bar = row.find('|');
    CardDeviceEntry entry{1, "fuzz", row.substr(0, bar), bar == std::string::npos ? "" : row.substr(bar + 1)};
    Buffer tail = fuzz::as_buffer(data + zero + 1, size - zero - 1);
    std::vector<CardDeviceEntry> one{entry};
    check(find_card_device(one, tail), tail);
    return 0;
}
