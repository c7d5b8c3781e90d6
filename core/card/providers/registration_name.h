#pragma once
// The names under which providers register themselves in credentials: a
// prefix ("clogon_", "upn_", "rule_") and a process-wide number in
// lower-case hexadecimal. A number rather than the low bits of the
// provider's address, which two providers of one process can share.
#include <string>

namespace vesk {

std::string provider_registration_name(const char* prefix);

} // namespace vesk
