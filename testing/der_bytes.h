#pragma once
// Bytes for the DER-level tests: lenient hex in (anything but a hex digit is
// skipped, so dumps paste with blanks or colons), spaced upper-case hex out,
// copies between byte vectors and library buffers, and the openssl CLI.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "testing/command.h"

namespace vesk::testing::der_bytes {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(std::string_view h) {
    Bytes out;
    int hi = -1;
    for (char c : h) {
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline std::string to_hex(std::span<const std::uint8_t> b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) s += ' ';
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

// A DER element: the tag octet, a definite length, the contents.
inline Bytes tlv(std::uint8_t tag, const Bytes& contents) {
    Bytes out = {tag};
    const std::size_t n = contents.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

// The parts one after the other.
inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Buffer buf(const Bytes& b) {
    Buffer out;
    (void)out.assign(b.data(), b.size());
    return out;
}
inline Bytes bytes(const Buffer& b) { return Bytes(b.begin(), b.end()); }
inline Bytes bytes(std::span<const std::uint8_t> b) { return Bytes(b.begin(), b.end()); }
inline std::string last_error() { return VeskGetErrorDesc(); }

inline std::string run(const std::string& cmd, int* status = nullptr) { return vesk::testing::run_command(cmd, status); }

} // namespace vesk::testing::der_bytes
