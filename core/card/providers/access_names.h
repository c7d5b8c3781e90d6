#pragma once
// How the identity providers read the names of PAC access entries: the
// separators are "/" and "\"; an identity's user id, parameters and
// display name follow from the entry's type, a disk entry's name, number
// and text from its name. No length limit: every part is sized from the
// name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/base/export.h"

namespace vesk {

// A PAC access name cut at its separators ("/" and "\"): the first token
// (after leading separators, up to the next one) and the rest (everything
// after the first separator); each absent when there is none.
struct AccessName {
    std::optional<std::string> first;
    std::optional<std::string> rest;
};
VESK_EXPORT AccessName split_access_name(std::string_view name);

// User id, parameters and display name of an access entry by its type.
struct IdentityNames {
    std::string userid, parameters, display;
};
VESK_EXPORT IdentityNames identity_names(std::string_view type, std::string_view name);

// A disk entry's name, number and text: "C/2/T" is C, 2 and T; a name with
// fewer than two separators is the disk name whole, 0 and "". The number is
// the leading digits of the second part (0 without; the largest 32-bit
// value when they name a larger one).
struct DiskName {
    std::string disk;
    std::uint32_t number = 0;
    std::string text;
};
VESK_EXPORT DiskName split_disk_name(std::string_view name);

} // namespace vesk
