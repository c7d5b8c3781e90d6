#pragma once
// What the fuzz targets share: how a broken invariant is reported (with the
// last error text that runtime_stubs.cpp keeps) and the input as a Buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/runtime/base/strings.h"

extern thread_local char g_fuzz_last_error[2048];

namespace vesk::fuzz {

// Ends the run as a finding: libFuzzer keeps the input.
[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s (last error: %s)\n", what, g_fuzz_last_error);
    __builtin_trap();
}

inline Buffer as_buffer(const std::uint8_t* data, std::size_t size) {
    Buffer b;
    if (b.assign(data, size)) broken("allocation");
    return b;
}

} // namespace vesk::fuzz
