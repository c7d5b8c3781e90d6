#pragma once
// Library start-up and shutdown, the call contexts that ride with sCom calls
// (the serving thread's error record back to the caller, the caller's
// credentials to the callee) and the thread's impersonation stack.
#include <cstdint>

#include "core/runtime/base/errors.h"
#include "core/runtime/base/export.h"
#include "core/runtime/scom/scom.h"

namespace vesk {

// Start-up flags.
inline constexpr std::int32_t kVeskInitNoListener = 1;
inline constexpr std::int32_t kVeskInitSecurityContext = 2;
inline constexpr std::int32_t kVeskInitThreadBoundStubs = 4;
inline constexpr std::int32_t kVeskInitNoNesting = 8;
// The process serves calls from threads of its own (sComWork); the listen
// thread only reads and queues.
inline constexpr std::int32_t kVeskInitServingThreads = 16;

inline constexpr IID kVeskErrorContextType = make_guid("6F689406-9B10-4FFA-8F83-9077D7D8CE49");
inline constexpr IID kVeskSecurityContextType = make_guid("39DD53B7-5BAA-4B03-BED5-CCD371072EC8");
inline constexpr IID kISecCredentialsIid = make_guid("D1AE3123-4EC8-4197-94C7-A70DA0DF0917");

// The two process-wide context objects (static; counting does nothing).
ISComMarshal* error_context() noexcept;
ISComMarshal* security_context() noexcept;

// Where the process credentials come from when neither the thread nor the
// process has any (the session's current credentials); set by the session
// code. Returns one reference in *out.
using VeskCredentialSource = std::uint32_t (*)(IBase** out);
void set_credential_source(VeskCredentialSource source) noexcept;
// Makes `credentials` (a reference is taken; null clears) the process
// credentials that threads impersonating nobody act for.
void set_process_credentials(IBase* credentials) noexcept;
// Drops the process's kept credentials (the next VeskGetCredentials asks the
// source again).
void forget_process_credentials() noexcept;

// What VeskExitCardServer runs under the card manager's lock (set by the card
// manager: tell every cached card server that it leaves, empty the cache).
using VeskCardServerExit = void (*)();
void set_card_server_exit(VeskCardServerExit hook) noexcept;

// The start count (for tests and diagnostics).
std::int32_t start_count() noexcept;

} // namespace vesk

extern "C" {

// 0, or the code of the start-up step that failed (then the next call tries
// again).
[[nodiscard]] VESK_EXPORT std::uint32_t VeskInitialize(std::int32_t flags);
VESK_EXPORT void VeskShutdown();

VESK_EXPORT void VeskExitCardServer();
// One new reference to the credentials the calling thread acts for.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskGetCredentials(vesk::ISecCredentials** out);
// 0xFFFFFFFF for null.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskImpersonate(vesk::ISecCredentials* credentials);
VESK_EXPORT std::uint32_t VeskRevertToSelf();
// 3 when the thread impersonates nothing, else the query's result.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskGetCurrentImpersonate(const IID* iid, void** out);

} // extern "C"
