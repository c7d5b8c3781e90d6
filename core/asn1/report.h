#pragma once
// Private to core/asn1: recording the runtime's errors.
#include <cstdint>
#include <string>

#include "core/runtime/base/export.h"

namespace vesk::asn1_detail {

// Records code and the formatted text for the thread and returns the code.
[[nodiscard]] VESK_EXPORT std::uint32_t fail(std::uint32_t code, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Copy of a tag's display name (VeskAsn1TagName keeps one text per thread).
VESK_EXPORT std::string tag_name(std::uint32_t tag);

} // namespace vesk::asn1_detail
