#pragma once
// Helpers of the ASN.1 tests: hex, encoding a value, running the openssl CLI.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/command.h"
#include "core/asn1/asn1.h"
#include "core/runtime/base/errors.h"

namespace vesk::asn1_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(std::string_view h) {
    Bytes out;
    int hi = -1;
    for (char c : h) {
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (v < 0) continue;
        if (hi < 0) hi = v;
        else {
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

// DER encoding of a value; rc receives the result.
inline Bytes der(IAsn1Type& v, std::uint32_t* rc = nullptr, std::uint8_t omit = 0) {
    Asn1DerStream s;
    std::uint64_t n = 0;
    std::uint32_t r = v.encode(s, &n, omit);
    if (rc) *rc = r;
    auto view = s.view();
    return Bytes(view.begin(), view.end());
}

inline std::uint32_t decode(IAsn1Type& v, const Bytes& b, bool der_rules = true) {
    if (der_rules) {
        Asn1DerStream s(b.data(), b.size());
        return v.decode(s);
    }
    Asn1BerStream s(b.data(), b.size());
    return v.decode(s);
}

inline std::string last_error() { return VeskGetErrorDesc(); }

inline bool have_openssl() { return std::system("openssl version >/dev/null 2>&1") == 0; }

inline std::string run(const std::string& cmd, int* status = nullptr) { return vesk::testing::run_command(cmd, status); }

inline void write_file(const std::filesystem::path& p, std::span<const std::uint8_t> b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

using vesk::testing::read_file;

} // namespace vesk::asn1_test
