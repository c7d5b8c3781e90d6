#pragma once
// The card manager of a process and the reader functions.
//
// The card manager keeps one connection per (audit session, euid) to the
// card server program of that session, probes it before handing it out
// again, and has the card server started through the session manager when
// none answers. It is the process's one event sink towards card servers: it
// registers itself with every connection it makes and with the process's
// in-process card server, and passes events on to the callbacks registered
// by name.
//
// The reader functions ask the in-process card server (soft EIDs) first and
// the session's card server second.
#include <cstdint>

#include "core/card/card_interfaces.h"
#include "core/card/local/local_card_server.h"
#include "core/runtime/base/export.h"

extern "C" {

// The card server of the caller's session (one reference in *out).
[[nodiscard]] VESK_EXPORT std::uint32_t VeskGetCardServer(vesk::ICardCardServer** out);
// Registers (or, with null, empties) the callback of a name; first connects
// the card manager to the session's card server.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskCardRegisterCallback(const char* name, vesk::ICardCallback* callback);
// Always 0.
VESK_EXPORT std::uint32_t VeskCardUnregisterCallback(const char* name);

// Walks the readers of both card servers: *iterator null to start; 2 at the
// end with *iterator released and null.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskListReaders(IBase** iterator, std::uint32_t* type, char** name);
[[nodiscard]] VESK_EXPORT std::uint32_t VeskReaderCount(std::uint16_t* count);
[[nodiscard]] VESK_EXPORT std::uint32_t VeskOpenReader(const char* name, vesk::ICardReader** out);
[[nodiscard]] VESK_EXPORT std::uint32_t VeskRefreshReaders(std::uint32_t flags);

} // extern "C"

namespace vesk {

[[nodiscard]] VESK_EXPORT std::uint32_t VeskOpenReaderWithCard(const char* card_number, ICardReader** out);

// How long a caller of this process waits for the start thread; 0 (the
// default) follows the machine value "StartTimeout" under
// Software\Qorvel\Vesk\CardServer, 30000 ms when unset. The previous value.
VESK_EXPORT std::uint32_t card_manager_set_wait_ms(std::uint32_t ms) noexcept;

// Extra reader drivers for the process's in-process card server, loaded
// after the soft EID driver when the server is made (the drivers of tests);
// before the first use of a reader function.
VESK_EXPORT void card_manager_set_local_drivers(const ReaderDriverFactory* drivers, std::size_t count) noexcept;

} // namespace vesk
