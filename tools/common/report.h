#pragma once
// How the suite's command-line programs say that something failed:
//   <program>: <what failed>: <code> <text>
// The text is the calling thread's error record when the failing call left
// one, else the error table's text for the code.
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/runtime/base/errors.h"

namespace vesk::tool {

inline std::string error_text(std::uint32_t code) {
    const char* recorded = VeskGetErrorDesc();
    if (recorded && *recorded) return recorded;
    for (const VeskErrorEntry* e = VeskErrorTable; e->symbol; ++e)
        if (e->code == code) return e->text;
    return "unknown error";
}

// Prints the line on stderr and returns 1, the programs' failure status.
inline int fail(const char* program, const std::string& what, std::uint32_t code, const std::string& text) {
    std::fprintf(stderr, "%s: %s: %u %s\n", program, what.c_str(), code, text.c_str());
    return 1;
}

inline int fail(const char* program, const std::string& what, std::uint32_t code) {
    return fail(program, what, code, error_text(code));
}

// A failure that has no code: a check the program made itself.
inline int fail(const char* program, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program, what.c_str());
    return 1;
}

} // namespace vesk::tool
