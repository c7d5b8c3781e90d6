/*
 * Wraps the stream classes for the tests, with a new stream for each call so that no cursor,
 * nesting depth or buffer carries over. The result code comes back directly or through rc; the
 * text of a failure is fetched apart, with last_error.
 */
#pragma once
// Helpers of the ASN.1 tests: hex, encoding a value, running the openssl CLI.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/command.h"
#include "testing/der_bytes.h"
#include "core/asn1/asn1.h"
#include "core/runtime/base/errors.h"

namespace vesk::asn1_test {

using Bytes = std::vector<std::uint8_t>;

using vesk::testing::der_bytes::hex;
using vesk::testing::der_bytes::to_hex;

// DER encoding of a value; rc receives the result.
inline Bytes der(IAsn1Type& v, std::uint32_t* rc = nullptr, std::uint8_t omit = 0) {
    Asn1DerStream s;
    std::uint64_t n = 0;
    std::uint32_t r = v.encode(s, &n, omit);
    if (rc) *rc = r;
    // The bytes are copied out because the view points into the buffer the stream owns, which goes
    // away with it on return.
    auto view = s.view();
    return Bytes(view.begin(), view.end());
}

// Returns the value's own result; bytes left behind the value are not looked at here.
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
