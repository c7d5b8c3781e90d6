#pragma once
// What the core library offers of its PKCS#11 module besides the C_*
// functions (their declarations are p11-kit's <p11-kit/pkcs11.h>).
#include <p11-kit/pkcs11.h>

#include "core/runtime/base/export.h"

namespace vesk {

// Verifies a PIN on the card of a PIN slot, with the slot's PIN number (1
// for a PIN-1 slot, 2 for a PIN-2 slot), through the module's reader: the
// road of the card tokens' log-in. CKR_PIN_INCORRECT, CKR_PIN_LOCKED,
// CKR_GENERAL_ERROR; CKR_TOKEN_NOT_PRESENT for a slot without a card
// reader. The PIN is held in the zeroising buffer and never traced.
[[nodiscard]] VESK_EXPORT CK_RV pkcs11_verify_slot_pin(CK_SLOT_ID slot, const CK_UTF8CHAR* pin, CK_ULONG length);

} // namespace vesk
