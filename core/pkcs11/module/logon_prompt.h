#pragma once
// How a card token asks for a PIN that the application did not give
// (C_Login with a NULL PIN): through the logon helper's PIN dialog when the
// process has a user-interface backend for it, or on the reader's own PIN
// pad. The logon helper is reached only here.
#include <cstdint>

#include <p11-kit/pkcs11.h>

#include "core/card/card_interfaces.h"
#include "core/card/credentials/credentials.h"

namespace vesk::p11 {

// Whether the logon helper has a user-interface backend that can show its
// PIN dialog in this process.
bool logon_prompt_available();

// Has the PIN of `pin_number` entered and verified on the card: through the
// logon helper when it has a backend, else on the reader's PIN pad when
// `pin_pad` says it has one. CKR_ARGUMENTS_BAD when neither can ask;
// otherwise the verification's result (CKR_PIN_INCORRECT, CKR_PIN_LOCKED,
// CKR_FUNCTION_CANCELED, ...).
[[nodiscard]] CK_RV logon_prompt_pin(ICardCard* card, ISecCredentials* credentials, std::uint8_t pin_number,
                                     bool pin_pad);

} // namespace vesk::p11
