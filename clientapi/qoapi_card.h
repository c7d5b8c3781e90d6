#pragma once
// The card exports of libkvapi.so: the card handle, the card's state, and
// the PIN functions with their dialogs. Results as in qoapi.h.
#include <cstdint>

#include "clientapi/qoapi.h"

namespace vesk {
class ICardCard;
}

// An opened card (clientapi/card/card_handle.h), from QOAPI_OpenCard or
// QOAPI_OpenCardEx until QOAPI_CloseCard.
struct QoapiCardHandle;

// PIN types of the PIN functions.
inline constexpr std::uint32_t kQoapiPinAuth = 1;
inline constexpr std::uint32_t kQoapiPinSign = 2;
inline constexpr std::uint32_t kQoapiPinSoft = 10; // both PINs of a soft EID

// QOAPI_CardInfo flags.
inline constexpr std::uint32_t kQoapiCardForeign = 1;     // not one of the family's own card types
inline constexpr std::uint32_t kQoapiCardPersonalised = 2; // life cycle 3
inline constexpr std::uint32_t kQoapiAuthPinChanged = 4;
inline constexpr std::uint32_t kQoapiSignPinChanged = 8;
inline constexpr std::uint32_t kQoapiSinglePin = 16;

extern "C" {

// Opens the card in the reader, waiting for it with `prompt` and the reader
// name. In the reader of the logon card the session's card monitoring is
// off until QOAPI_CloseCard, which brings the logon card back. 0 and the
// handle; 0xE2000020, 0xE2000010, 0xE2000011, 0xE2000014.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_OpenCard(const char* reader, const char* prompt, QoapiCardHandle** out);
// The same without a dialog or a wait: 0 or 0xE2000020.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_OpenCardEx(const char* reader, QoapiCardHandle** out);
// Destroys the handle in every case: 0; 0xE2000011, 0xE200000E, 0xE2000014
// from the return of the logon card.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_CloseCard(QoapiCardHandle* handle);
// 1 when a card is in the reader, else 0 (also on any failure).
QOAPI_EXPORT int QOAPI_CardPresent(const char* reader);
// The card's name, state and flags (each out may be null); with a null
// handle the state is the number of readers. 0 or the first failing code.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_CardInfo(QoapiCardHandle* handle, char** name, std::uint32_t* state,
                                                        std::uint32_t* flags);
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_CardPinRemain(QoapiCardHandle* handle, std::uint32_t type,
                                                             std::uint16_t* remain);
// 1 when a reader that is not a soft EID reader exists, else 0.
QOAPI_EXPORT int QOAPI_HasSmartCard();
// The one reader, or the one the user picks: 0 and the name (QOAPI_FreeString);
// 0xE2000010, 0xE2000011 or the core code.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_SelectReader(char** reader);
// With `prefer_card`, the only reader holding a card is taken without asking.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_SelectReaderEx(char** reader, int prefer_card);
// The change-PIN dialog for PIN type 1, 2 or 10: 0 only when the PIN was
// changed; 0xE2000011 on cancel; the failure's code; 500 for another type.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_ChangePin(QoapiCardHandle* handle, std::uint32_t type);
// The unblock dialog for PIN type 1 or 2: 0 only when unblocked; 0xE2000011
// on cancel; 500 for another type.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_UnblockPin(QoapiCardHandle* handle, std::uint32_t type);
// Asks for the PIN when the card needs it: 0 when none was needed or it was
// verified; 0xE2000011 on cancel; 0xE200000E, 0xE200003A or a core code.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_VerifyPin(vesk::ICardCard* card, std::uint8_t auth);

} // extern "C"
