#pragma once
// The card server's PC/SC reader driver and its reader devices: one device
// per reader of the resource manager, a monitor thread that reports readers
// and cards to the server, cards kept powered inside a PC/SC transaction
// while a card driver works, and powered down two seconds after last use.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cardserver/pcsc/apdu_trace.h"
#include "cardserver/pcsc/historical_bytes.h"
#include "cardserver/pcsc/winscard.h"
#include "core/card/card_interfaces.h"

namespace vesk::pcsc {

struct PcscOptions {
    std::shared_ptr<Winscard> winscard; // null: pcsc-lite
    // How long creation waits for the first look at the readers, and
    // destruction for the monitor thread to end.
    std::uint32_t startup_wait_ms = 30000;
    std::uint32_t stop_wait_ms = 30000;
};

// A new driver with one reference; always succeeds. The readers present now
// have been reported to `server` (which may be null) unless the resource
// manager kept silent for the whole start-up wait.
std::uint32_t PcscDriverCreate(ICardCardServerEx* server, ICardReaderDriver** out, PcscOptions options = {});

// pcsc-lite's text of a PC/SC result code; "Unknown PC/SC error" otherwise.
const char* PcscErrorText(std::uint32_t code);
// "%08x (" then " IGNORE", " CHANGED", ... for each set bit, then " )".
std::string ReaderStateText(std::uint32_t state);

// The card-type database, in place of SCardListCardsW: the names of the
// card types whose answer to reset (under its mask) is `atr`, in database
// order.
std::vector<std::string> ListCardTypes(std::span<const std::uint8_t> atr);
// In place of SCardGetCardTypeProviderNameW: the CSP name (kProviderCsp) or
// the card module's path (kProviderCardModule) registered for a card type;
// SCARD_E_UNKNOWN_CARD when the type or its value is missing.
inline constexpr std::uint32_t kProviderCsp = 2;
inline constexpr std::uint32_t kProviderCardModule = 0x80000001;
[[nodiscard]] std::uint32_t GetCardTypeProviderName(const std::string& card_type, std::uint32_t provider,
                                                    std::string& out);

} // namespace vesk::pcsc
