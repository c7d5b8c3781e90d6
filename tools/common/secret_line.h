#pragma once
// One line of stdin (a PIN, say) into a secret buffer, NUL-terminated,
// without its newline; false at the end of input. Read byte by byte, so that
// nothing of the next line stays in a stdio buffer.
#include <unistd.h>

#include "core/runtime/os/secure_buffer.h"

namespace vesk::tool {

inline bool read_secret_line(SecureBuffer& out) {
    out.clear();
    for (;;) {
        char c = 0;
        ssize_t n = ::read(0, &c, 1);
        if (n <= 0) break;
        if (c == '\n') {
            out.append("", 1);
            return true;
        }
        out.append(&c, 1);
        c = 0;
    }
    if (out.empty()) return false;
    out.append("", 1);
    return true;
}

inline const char* text_of(const SecureBuffer& b) { return reinterpret_cast<const char*>(b.data()); }

} // namespace vesk::tool
