// The built-in card device and card profile tables and the ATR matching.
#include <bit>

#include "cardserver/server/card_tables.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

// Holds the built-in device and profile tables, copies them into the card server's lists and picks
// the device entry that best fits an answer to reset. find_card_device splits an entry's texts
// into patterns and masks, decodes each pair and lets match_length score it by its mask bits, so a
// more specific pattern beats a looser one. A pattern must have zero bits wherever its mask has
// them, as the ATR is masked before the comparison and the pattern is not. Order counts in both
// tables, since ties go to the earlier row.
constexpr CardDeviceRow kDevices[] = {
    {1, "SetCos 3.1", "3B1E118069513146495345539400070000", "FFFFFFFFFFFFFFFFFFFFFFFFFF00FF0000"},
    {1, "SetCos 4.3.0", "3B6E000000621643574156414E5410810000", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF0000"},
    {1, "SetCos 4.3.1", "3B9F94401E0067004346495345105266FF810000", "FFFFFFFFFFFFFF00FFFFFFFFFFFFFFFFFFFF0000"},
    {1, "SetCos 4.4.1", "3B9F90801FC300681044050146495345310000000000", "FFFFF0FFFFFFFFFFF0FFFFFFFFFFFFFFFF0000000000"},
    {1, "Instant EID", "3B7D96000080318065B0A300000083000000", "FFFFFFFFFFFFFFFFFFFFFF000000FFFF0000"},
    {1, "Instant EID", "3B7F96000080318065B0850000001202F0820000", "FFFFFFFFFFFFFFFFFFFFFF000000FFFFFFFF0000"},
    {2, "Cryptoflex 16K", "3B950040FF6301010000", "FFFF00FFFFFFFFFF0000"},
    {2, "Cryptoflex 32K", "3B950040FF6402010000", "FFFF00FFFFFFFFFF0000"},
    {2, "Cryptoflex 4k", "3BE2000040204900", "FFFFFFFFFFFFFF00"},
    {2, "Cryptoflex 8K", "3B8540206801010000", "FFFFFFFFFFFFFFFF00"},
    {2, "Cryptoflex 8K V2", "3B951540006801200000", "FFFFFFFF00FFFFFF0000"},
    {2, "Cryptoflex 8K", "3B056801010205", "FFFFFFFFFFFFFF"},
    {2, "Cryptoflex 32K e-gate", "3B950040FF6200000000", "FFFF00FFFFFF00000000"},
    {2, "Cryptoflex Access 16K", "3B1694811006010000", "FFFFFFFFFFFFFF0000"},
    {2, "Cryptoflex 32K e-gate 2", "3B750000009C02020000", "FFFF000000FFFFFF0000"},
    {2, "Cryptoflex Access 32K v4", "3B76000000009C11010000", "FFFF00000000FFFFFF0000"},
    {2, "Cryptoflex Access 64K", "3B750000002905010000", "FFFF000000FFFFFF0000"},
    {2, "Cryptoflex", "3B2300351380", "FFFF00FFFFFF"},
    {2, "Cryptoflex", "3B17009C120000000000", "FFFF00FFFF0000000000"},
    {2, "Cryptoflex 32K e-gate v2", "3B750000006202020000", "FFFF000000FFFFFF0000"},
    {3, "TeID", "3B1E00806900000000000000000A000000", "FFFF00FFFF0000000000000000FF000000"},
    {3, "TAK", "3B1E008069000000000000000006000000", "FFFF00FFFF0000000000000000FF000000"},
    {4, "Siemens", "3BF2180002C10A31FE58C80874", "FFFFFFFFFFFFFFFFFFFFFFFFFF"},
    {5, "StarCOS", "3BBB1800C01031FE4580670412B003030000", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
    {6, ".Net", "3B0000417374726964", "FF0000FFFFFFFFFFFF"},
    {6, "MD840", "3B7F96000080318065B085000000120FFE820000", "FFFFFFFFFFFFFFFFFFFFFF000000FFFFFFFF0000"},
    {6, "IDPrime 940 SIS", "3B7F96000080318065B0850400111202F0820000", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF0000"},
    {7, "eToken", "3BD518008131007D8073C8211000", "FFFFFFFFFFFF00FFFFFFFFFFFF00"},
    {10, "Aventra MyEID", "3BF59600008131FE454D7945494414", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
};

// The match text starts with the kind of test, here the selection of an application, and the value
// follows the equals sign. A higher priority is tried earlier.
constexpr CardProfileRow kProfiles[] = {
    {kProfilePkcs15, "Pkcs15", 10, "AID=A000000063504B43532D3135"},
};

// Keeps empty parts, so that patterns and masks stay paired by position: "A;;B" gives three parts,
// the middle one empty. The result has at least one part, even for an empty text.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        auto end = text.find(';', start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// Decodes without touching the error record: a pattern that does not decode
// is only skipped.
bool decode(const std::string& hex, Buffer& out) {
    // Length and digits are checked first, so that VeskBufferFromHex is not called with text that
    // would make it report an error.
    if (hex.size() % 2) return false;
    for (char c : hex)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
    return VeskBufferFromHex(hex.c_str(), out) == 0;
}

// Bits set in the mask when the pattern matches the ATR, else -1.
int match_length(const Buffer& atr, const Buffer& pattern, const Buffer& mask) {
    // An ATR may be longer than the pattern, and its extra bytes are ignored; a shorter one cannot
    // match.
    if (atr.size < pattern.size) return -1;
    for (std::uint64_t k = 0; k < pattern.size; ++k) {
        // Pattern bytes beyond the end of the mask are compared in full. For example, mask F0 and
        // pattern 90 accept ATR byte 9F, since 9F & F0 is 90, while pattern 95 under the same mask
        // could match nothing.
        std::uint8_t m = k < mask.size ? mask.data[k] : 0xFF;
        if ((m & atr.data[k]) != pattern.data[k]) return -1;
    }
    int bits = 0;
    // Counts the mask as given: FF F0 00 scores 8 + 4 + 0 = 12.
    for (std::uint8_t m : mask) bits += std::popcount(m);
    return bits;
}

} // namespace

std::span<const CardDeviceRow> card_device_table() noexcept { return kDevices; }
std::span<const CardProfileRow> card_profile_table() noexcept { return kProfiles; }

std::vector<CardDeviceEntry> make_card_device_list(std::span<const CardDeviceRow> rows) {
    std::vector<CardDeviceEntry> list;
    for (const auto& r : rows) list.push_back({r.type, r.name, r.atrs, r.masks});
    return list;
}

// Insertion sort that keeps equal priorities in table order. Rows with priorities 10, 5 and 10 end
// up as first, third, second, because a new row goes behind entries of its own priority.
std::vector<CardProfileEntry> make_card_profile_list(std::span<const CardProfileRow> rows) {
    std::vector<CardProfileEntry> list;
    for (const auto& r : rows) {
        auto at = list.begin();
        while (at != list.end() && at->priority >= r.priority) ++at;
        list.insert(at, {r.type, r.name, r.match, r.priority});
    }
    return list;
}

// The result points into the caller's list and is valid only while that list is unchanged. Without
// a match, length receives -1.
const CardDeviceEntry* find_card_device(std::span<const CardDeviceEntry> list, const Buffer& atr, int* length) {
    const CardDeviceEntry* best = nullptr;
    int best_length = -1;
    for (const auto& entry : list) {
        auto patterns = split(entry.atrs);
        auto masks = split(entry.masks);
        for (std::size_t i = 0; i < patterns.size(); ++i) {
            // One F for each hex digit of the pattern, so a missing mask compares all bits; a
            // pattern of 8 digits then scores 32.
            std::string mask_text = i < masks.size() ? masks[i] : std::string(patterns[i].size(), 'F');
            Buffer pattern, mask;
            // Skips just this pair; the entry's other patterns are still tried.
            if (!decode(patterns[i], pattern) || !decode(mask_text, mask)) continue;
            int bits = match_length(atr, pattern, mask);
            if (bits < 0) continue;
            // Strictly greater, so that on equal scores, say 56 and 56, the entry found first
            // stays.
            bool better = bits > best_length;
            VESK_TRACE(TRC_LOGIC, "VESK: Match for %s length %d %s\n", entry.name.c_str(), bits,
                       better ? "(best)" : "");
            if (better) {
                best = &entry;
                best_length = bits;
                break;
            }
        }
    }
    if (length) *length = best_length;
    return best;
}

} // namespace vesk
