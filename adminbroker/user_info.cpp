/*
 * Turns an untrusted byte array into a user record, or into nothing. The level selects the layout
 * and its minimum size is checked before any header word is read; each string offset is then
 * resolved by a bounds-checked reader, and one bad offset rejects the whole record.
 */
#include "adminbroker/user_info.h"

namespace vesk::adminbroker {

namespace {

// Does no bounds check: the caller must ensure that at + 4 lies within `d`.
std::uint32_t word_at(std::span<const std::uint8_t> d, std::size_t at) {
    return std::uint32_t(d[at]) | std::uint32_t(d[at + 1]) << 8 | std::uint32_t(d[at + 2]) << 16 |
           std::uint32_t(d[at + 3]) << 24;
}

// The string at `units` code units into the area; nullopt when it starts or
// ends outside the array.
std::optional<std::u16string> string_at(std::span<const std::uint8_t> area, std::uint64_t units) {
    const std::size_t count = area.size() / 2;
    // Compared in units before any doubling, so even 0xFFFFFFFF is refused without overflow. An
    // odd last byte is not counted.
    if (units >= count) return std::nullopt;
    std::u16string s;
    for (std::size_t i = std::size_t(units); i < count; ++i) {
        char16_t c = char16_t(area[2 * i] | area[2 * i + 1] << 8);
        if (c == 0) return s;
        s += c;
    }
    return std::nullopt;
}

constexpr std::size_t kStringFields[] = {4, 16, 20, 28, 36, 40, 44, 48, 84};
constexpr std::size_t kComment = 20;
constexpr std::size_t kUserComment = 40;
constexpr std::size_t kFlags = 24;

} // namespace

std::optional<UserInfoRecord> ReadUserInfo(std::uint32_t level, std::span<const std::uint8_t> data) {
    UserInfoRecord r;
    if (level == kUserInfoLevel1008) {
        if (data.size() < 4) return std::nullopt;
        r.flags = word_at(data, 0);
        return r;
    }
    if (level != kUserInfoLevel2 || data.size() < kUserInfo2Header) return std::nullopt;
    const std::span<const std::uint8_t> area = data.subspan(kUserInfo2Header);
    auto name = string_at(area, 0);
    if (!name || name->empty()) return std::nullopt;
    r.name = std::move(*name);
    for (std::size_t field : kStringFields) {
        // Fields that are not kept are checked too. Offset 0 is valid and gives the name.
        auto s = string_at(area, word_at(data, field));
        if (!s) return std::nullopt;
        if (field == kComment) r.comment = std::move(*s);
        if (field == kUserComment) r.user_comment = std::move(*s);
    }
    r.flags = word_at(data, kFlags);
    return r;
}

} // namespace vesk::adminbroker
