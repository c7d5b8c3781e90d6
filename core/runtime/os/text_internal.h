#pragma once
// Private to the OS layer and its tests.
#include <string>

namespace vyx {
// Makes the ANSI conversions use `codeset` instead of the locale's (empty:
// back to the locale). For tests on machines without such a locale.
void set_ansi_codeset_for_testing(const std::string& codeset);
} // namespace vyx
