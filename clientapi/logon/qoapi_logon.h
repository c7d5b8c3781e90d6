#pragma once
// The logon exports of libkvapi.so. Results as in qoapi.h.
#include <cstdint>

#include "clientapi/qoapi_card.h"
#include "core/card/credentials/credentials.h"
#include "core/runtime/base/object_model.h"

// Credentials a logon made, for the calls that act with them.
struct QoapiCredHandle {
    vesk::Ref<vesk::ISecCredentials> credentials;
};

inline constexpr std::uint32_t kQoapiVerifyCardError = 0xE2000026;
inline constexpr std::uint32_t kQoapiNoBoundAccount = 0xE2000028;

extern "C" {

// After the PIN when the card wants it: the card's credentials become the
// process's current ones.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_LogonCard(QoapiCardHandle* card, QoapiCredHandle** out);
// The same with the machine's credentials of that name.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_LogonLocalCred(const char* name, QoapiCredHandle** out);
// Null is accepted. Always 0.
QOAPI_EXPORT std::uint32_t QOAPI_FreeCred(QoapiCredHandle* credentials);

} // extern "C"

namespace vesk::kvapi {

// Logs on through the legacy provider with the card's PIN and walks the
// accounts bound to the card: "_u:<name>_a:1|0" for each that may log on.
// The result and subject are new library strings the caller frees, also
// when the call fails after writing them.
[[nodiscard]] std::uint32_t QOAPI_VerifyLogon(QoapiCardHandle* card, int* admin, char** result, char** subject);

} // namespace vesk::kvapi
