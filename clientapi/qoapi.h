#pragma once
// The exports of libkvapi.so, the client API library. Results are its own
// codes (0xE2000001 to 0xE2000086, below) or core-library codes passed
// through; 8-bit strings are UTF-8; strings handed out are freed with
// QOAPI_FreeString.
#include <cstdint>

#ifndef QOAPI_EXPORT
#define QOAPI_EXPORT __attribute__((visibility("default")))
#endif

// The client API's own codes.
inline constexpr std::uint32_t kQoapiFirstCode = 0xE2000001;
inline constexpr std::uint32_t kQoapiLastCode = 0xE2000086;
// The user cancelled: returned like any code, never shown in a message box.
inline constexpr std::uint32_t kQoapiCanceled = 0xE2000011;

struct QoapiVersion {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t build;
};

extern "C" {

// The text of a code (its message text, the C library's text of an error
// number, else "Error: %08x") as a new string; 0, or 500 without an out
// pointer.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_GetErrorText(std::uint32_t code, char** text);
// Frees a string the library handed out; null is accepted. Always 0.
QOAPI_EXPORT std::uint32_t QOAPI_FreeString(char* text);
// The product version the library was built with; 1.40.0 when the build
// gave none. 0, or 500 without a record.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_GetVersion(QoapiVersion* version);
// Always 1: the platform has every facility of the newer Windows versions
// the callers ask about.
QOAPI_EXPORT int QOAPI_VistaOrLater();
// Opens the administrator guide of the installation with the desktop's
// viewer. Above 32 when the viewer was started; after a message (no guide
// folder, no guide, no viewer) the message box's result.
QOAPI_EXPORT int QOAPI_OnHelp();

} // extern "C"
