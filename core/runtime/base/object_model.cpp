// Identifier text for traces.
#include "core/runtime/base/object_model.h"

#include <cstdio>

namespace vesk {

// Formats an identifier as braced lower-case text in the caller's buffer.
char* guid_to_string(const Guid& id, char* out) noexcept {
    // 32 digits, 4 dashes, 2 braces and the terminator take exactly 39 bytes.
    std::snprintf(out, 39, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", id.data1, id.data2, id.data3,
                  id.data4[0], id.data4[1], id.data4[2], id.data4[3], id.data4[4], id.data4[5], id.data4[6],
                  id.data4[7]);
    return out;
}

} // namespace vesk
