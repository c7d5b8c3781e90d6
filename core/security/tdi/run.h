#pragma once
// The TDI helper's exports: a host service registers an SSL engine, runs
// VeskTdiHelpRun on a thread of its own (it blocks until stopped) and calls
// VeskTdiHelpStop from any thread.
//
// While it runs, the helper publishes its UI service machine-wide as
// "TdiHelper" (for vesk::IUiService) and writes the marker value
// "TdiHelper" under HKLM Software\Qorvel\Vesk\LogonHelper; the client agent
// of each session registers its logon helper there. The marker is removed
// at stop.
//
// Cipher suites: the engine's default set, unless the machine value
// `CipherSuites` (REG_SZ, IANA suite numbers separated by blanks or commas,
// decimal or 0x-hex) under Software\Qorvel\Qorvel Client\Remote Logon names
// the only suites to enable.
#include <cstdint>

#include "core/runtime/base/export.h"
#include "core/runtime/base/object_model.h"

extern "C" {

// 0 after a stop, 1 when start-up fails, or an error code (504 when the
// driver could not be opened in 62 attempts).
[[nodiscard]] VESK_EXPORT std::int32_t VeskTdiHelpRun();
// Asks a running (or starting) VeskTdiHelpRun to end; 0.
VESK_EXPORT std::int32_t VeskTdiHelpStop();

} // extern "C"

namespace vesk::tdi {
// The driver's event callback of the run loop (tests drive it with records).
void TdiEventCallback(void* data, const std::uint8_t* record, std::size_t length);
// The number of contexts with a connection, and the one of a context
// (tests).
std::size_t tdi_context_count();
class ITConnection;
sComMember<ITConnection> tdi_connection(std::uint32_t context);
// Closes every mapped connection and waits for its worker (the stop
// sequence; tests).
void tdi_close_connections();
// Marks the connection of a context closed by the driver and removes it
// from the table (a connection that gave up on its context).
void tdi_drop_context(std::uint32_t context);
} // namespace vesk::tdi
