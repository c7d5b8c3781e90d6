#pragma once
// Enters the core library as a PKCS#11 module in every Firefox and
// Thunderbird profile of the calling user, through the system's NSS.
//
// A program counts as installed when its profiles folder exists:
// ~/.mozilla/firefox and ~/.thunderbird ($HOME, else the passwd entry).
// A module of the same name that a profile already lists is left as it is.
// Failures are shown to the user (platform/ui) with the thread's error text.
//
// NSS is process-wide: Install opens and shuts it down once per profile, so
// it runs in a process of its own (veskrun) that uses NSS for nothing else.
#include "core/runtime/base/export.h"

namespace vesk::pkcs11_install {

// The module's name in the profiles, also the caption of the messages.
inline constexpr char kModuleName[] = "Kelvaro";

} // namespace vesk::pkcs11_install

extern "C" {

// An installer entry (window, instance, command line, show flag); the
// arguments are not used. Needs no VeskInitialize.
VESK_EXPORT void Install(void* window, void* instance, const char* command_line, int show);

} // extern "C"
