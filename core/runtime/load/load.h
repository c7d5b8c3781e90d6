#pragma once
// The load-time set-up of the core library. It runs once, from the
// library's load, before any export can be called; calling it again does
// nothing. Processes that link the core components statically (tests) call
// load_library() themselves.
#include <cstdint>
#include <span>

#include "core/runtime/base/export.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/scom/scom.h"

namespace vesk {

// The whole set-up, in this order: the card and algorithm descriptors; the
// root descriptor; the extensions; the attributes; the certificate's
// by-value class, the LocalDirectory key (failure ignored) and the
// credential and session descriptors; the mechanisms; the content types;
// the logon-helper descriptors. At exit (or unload) sCom is shut down, which
// joins its listen thread, also when no VeskShutdown came.
VESK_EXPORT void load_library() noexcept;

// Opens, creating when missing, Software\Qorvel\Vesk\LocalDirectory of the
// machine hive with full access and closes it again: 0, or the registry
// layer's code (5 for a process that may not write the machine hive).
[[nodiscard]] VESK_EXPORT std::uint32_t create_local_directory_key();

// What the soft reader reports as its ATR and as its virtual card's
// historical bytes.
std::span<const std::uint8_t> soft_reader_atr() noexcept;

// The user context a session hands out: "id" (string) and "key" (buffer).
// The receiver owns both (VeskStringFree; the Buffer frees itself).
struct SessionUserContext {
    char* id = nullptr;
    Buffer key;
};
const sComStructDesc& session_user_context_descriptor() noexcept;

// The descriptors entered at load, in registration order (the root IBase
// descriptor included), for checks and diagnostics.
std::span<const sComInterfaceDesc* const> load_descriptors() noexcept;

} // namespace vesk
