#pragma once
// The in-process card server: readers reported by its reader drivers, each
// wrapped in a reader object that serialises every call reaching its device
// and hands out card, credentials and key proxies (local_proxies.h), and the
// events of those readers dispatched to the connected sinks.
//
// Locks: the server lock (readers, drivers, sinks, count), per reader a
// state mutex (present flag, card cache) and a transaction mutex (every call
// that reaches the device, the card, its credentials or its keys), per proxy
// its own. The server lock is taken before a reader's; sinks are called with
// no lock held, on the thread that reported the event.
#include <cstdint>
#include <span>

#include "core/card/card_interfaces.h"
#include "core/runtime/base/export.h"

namespace vesk {

// Makes one reader driver for a server; the driver reports its readers
// through the server's add_reader from within this call.
struct ReaderDriverFactory {
    std::uint32_t (*make)(void* context, ICardCardServerEx* server, ICardReaderDriver** out);
    void* context;
};

// How the card server program runs the same server behind its own object:
// driver factories get `outer` and readers name it as their server; a card
// that its reader device leaves to the server (102) is opened by
// `open_card`; key proxies of a removed card answer "Keyproxy has been
// invalidated.".
struct LocalServerOptions {
    ICardCardServerEx* outer = nullptr; // not counted: it holds this server
    std::uint32_t (*open_card)(void* context, ICardReaderDevice* device, ICardCard** out) = nullptr;
    void* context = nullptr;
    // The soft EID driver is loaded ahead of the caller's drivers unless
    // this is false (the card server program serves its PC/SC readers only;
    // the soft EIDs are each user's own, served in the user's processes).
    bool soft_readers = true;
};

} // namespace vesk

extern "C" {
// A new in-process card server with one reference.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskCreateLocalCardServer(vesk::ICardCardServerEx** out);
}

namespace vesk {
// Run once after creation: connects the callback (when not null) as
// connect_manager does, then makes the soft EID driver and the drivers in
// order. The first failing factory's result ends it.
[[nodiscard]] VESK_EXPORT std::uint32_t local_card_server_start(ICardCardServerEx* server, ICardCallback* callback,
                                                                std::span<const ReaderDriverFactory> drivers);
// Before local_card_server_start; outer must outlive every call into this
// server (it clears it with a default LocalServerOptions before it goes).
[[nodiscard]] VESK_EXPORT std::uint32_t local_card_server_configure(ICardCardServerEx* server,
                                                                    const LocalServerOptions& options);
} // namespace vesk
