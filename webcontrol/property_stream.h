#pragma once
// The property stream of the signing control, as Save writes it and Load
// reads it (little-endian):
//   version  u32   0x900 (a greater version is refused)
//   then one record per entry of kPropertyMap, in its order:
//   byte entry     u8    0 or 1
//   string entry   u16   8 (VT_BSTR)
//                  u32   length in bytes of the UTF-16LE text plus 2 for
//                        its terminator; 0 for a null string
//                  ...   the text and its terminating zero unit
// After parse_property_stream succeeds every record was there whole, each
// string's length was even, at most kMaxStreamString, inside the bytes
// given, and ended in a zero unit; byte entries were 0 or 1. Bytes after the last record are not read.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "webcontrol/ax/ax.h"

namespace vesk::webcontrol {

inline constexpr std::uint32_t kStreamVersion = 0x900;
inline constexpr std::uint32_t kMaxStreamString = 1024 * 1024;
inline constexpr std::uint16_t VT_BSTR = 8;

enum class EntryKind { byte, string };
struct MapEntry {
    const char16_t* name;
    EntryKind kind;
    ax::DispId dispid; // the property's identifier (also for byte entries)
};
inline constexpr std::size_t kMapEntries = 23;
inline constexpr std::array<MapEntry, kMapEntries> kPropertyMap{{
    {u"Base64", EntryKind::byte, 16},
    {u"UrlEncode", EntryKind::byte, 17},
    {u"Format", EntryKind::string, 4},
    {u"IncludeCaCert", EntryKind::byte, 18},
    {u"ShowDialog", EntryKind::byte, 20},
    {u"ViewData", EntryKind::byte, 15},
    {u"ViewCert", EntryKind::byte, 22},
    {u"ViewDocument", EntryKind::byte, 23},
    {u"Authenticate", EntryKind::byte, 24},
    {u"CharacterEncoding", EntryKind::string, 3},
    {u"MimeType", EntryKind::string, 2},
    {u"DataToBeSigned", EntryKind::string, 8},
    {u"DataURL", EntryKind::string, 7},
    {u"FileName", EntryKind::string, 5},
    {u"PostURL", EntryKind::string, 9},
    {u"WindowName", EntryKind::string, 6},
    {u"DataReturnName", EntryKind::string, 11},
    {u"SignReturnName", EntryKind::string, 10},
    {u"VersionReturnName", EntryKind::string, 12},
    {u"PostParams", EntryKind::string, 19},
    {u"Issuers", EntryKind::string, 13},
    {u"Subjects", EntryKind::string, 14},
    {u"Signature", EntryKind::string, 21},
}};

// One value per map entry: `flag` for byte entries, `text` for strings.
struct StreamValue {
    bool flag = false;
    ax::Bstr text;
};
using StreamValues = std::array<StreamValue, kMapEntries>;

// S_OK with every value and, in *used, the bytes the records took; E_FAIL
// otherwise (values unspecified).
[[nodiscard]] ax::HRESULT parse_property_stream(std::span<const std::uint8_t> bytes, StreamValues& values,
                                                std::size_t* used);
// The bytes Save writes, or E_FAIL when a string passes kMaxStreamString
// (Load would refuse it). May throw std::bad_alloc.
[[nodiscard]] ax::HRESULT write_property_stream(const StreamValues& values, std::vector<std::uint8_t>& out);
// The size of what write_property_stream gives.
std::uint64_t property_stream_size(const StreamValues& values);
// The largest stream that parse_property_stream can accept.
inline constexpr std::size_t kMaxStreamSize = 4 + kMapEntries * (6 + std::size_t(kMaxStreamString));

} // namespace vesk::webcontrol
