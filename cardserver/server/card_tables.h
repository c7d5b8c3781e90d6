#pragma once
// Card detection's built-in tables and their matching: which card family
// driver (card device type) speaks to a card, found from its answer to reset,
// and which card profile reads it, found by selecting an application or file
// or by the ATR itself. The tables are copied into the card server once and
// never changed.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/runtime/base/strings.h"

namespace vesk {

class ICardCardDevice;

struct CardDeviceRow {
    std::uint32_t type;
    const char* name;
    const char* atrs;  // upper-case hex patterns, ";"-separated
    const char* masks; // the masks in the same order; missing ones are all F
};

struct CardProfileRow {
    std::uint32_t type;
    const char* name;
    std::uint32_t priority;
    const char* match; // "AID=hex", "DF=hex" or "ATR=hex"; only the value before a ";" counts
};

// Card device types.
inline constexpr std::uint32_t kDeviceSetcos = 1;
inline constexpr std::uint32_t kDeviceCryptoflex = 2;
inline constexpr std::uint32_t kDeviceTeid = 3;
inline constexpr std::uint32_t kDeviceCardos = 4;
inline constexpr std::uint32_t kDeviceStarcos = 5;
inline constexpr std::uint32_t kDeviceDotnet = 6;
inline constexpr std::uint32_t kDeviceEtoken = 7;
inline constexpr std::uint32_t kDeviceAventra = 10;

// Card profile types.
inline constexpr std::uint32_t kProfileEmpty = 1;
inline constexpr std::uint32_t kProfileNadrix = 2; // chosen by personalisation kinds; never built
inline constexpr std::uint32_t kProfilePkcs15 = 3;

std::span<const CardDeviceRow> card_device_table() noexcept;
std::span<const CardProfileRow> card_profile_table() noexcept;

struct CardDeviceEntry {
    std::uint32_t type;
    std::string name;
    std::string atrs;
    std::string masks;
};

struct CardProfileEntry {
    std::uint32_t type;
    std::string name;
    std::string match;
    std::uint32_t priority;
};

// The card server's lists: devices in table order, profiles by descending
// priority (equal priorities in table order).
std::vector<CardDeviceEntry> make_card_device_list(std::span<const CardDeviceRow> rows);
std::vector<CardProfileEntry> make_card_profile_list(std::span<const CardProfileRow> rows);

// The entry whose matching pattern has the most mask bits set; ties keep the
// earlier entry. Null when none matches; `length` (when given) receives the
// winning pattern's mask bits.
const CardDeviceEntry* find_card_device(std::span<const CardDeviceEntry> list, const Buffer& atr,
                                        int* length = nullptr);

// The first profile entry that applies to the card. 5505 when none does
// (also when a selection answers 5506 or 102 for every entry); another
// failure of the device or of a value's hex ends the search with it.
[[nodiscard]] std::uint32_t find_card_profile(std::span<const CardProfileEntry> list, ICardCardDevice* device,
                                              const char* atr_hex, const CardProfileEntry** out);

// The personalisation kind from the fifth byte of file 2FFF; 1 when the
// device has no such file; 5505 when selecting or reading it fails.
[[nodiscard]] std::uint32_t read_nadrix_kind(ICardCardDevice* device, std::uint32_t& kind);

} // namespace vesk
