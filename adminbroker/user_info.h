#pragma once
// The user records of SetUserInfo as they arrive in its byte array, read
// without trusting anything in them.
//
// Level 1008: one little-endian 32-bit flags word at offset 0.
// Level 2: a 96-byte header of little-endian 32-bit words (the 32-bit
// USER_INFO_2 layout), then a string area of NUL-terminated UTF-16 strings.
// The account name is the string at the start of the area; the header's
// string fields (password 4, home_dir 16, comment 20, script_path 28,
// full_name 36, usr_comment 40, parms 44, workstations 48, logon_server 84)
// are offsets in UTF-16 units from the start of the area; flags is at 24.
// After success every string field pointed into the area at a string that
// ends inside the array; only the name, the comment, the user comment (the
// binding marker) and the flags are kept.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vesk::adminbroker {

inline constexpr std::uint32_t kUserInfoLevel2 = 2;
inline constexpr std::uint32_t kUserInfoLevel1008 = 1008;
inline constexpr std::uint32_t kUserInfo2Header = 96;
// usri_flags: the account is disabled.
inline constexpr std::uint32_t kAccountDisabled = 0x2;

struct UserInfoRecord {
    std::u16string name;    // level 2 only
    std::u16string comment; // level 2 only
    std::u16string user_comment; // level 2 only
    std::uint32_t flags = 0;
};

// The record of that level; nullopt for another level, a short array, or a
// string field that points outside it or at a string that does not end in it.
std::optional<UserInfoRecord> ReadUserInfo(std::uint32_t level, std::span<const std::uint8_t> data);

} // namespace vesk::adminbroker
