#pragma once
// The card server program's root object: the card server that every client
// of the terminal session reaches over sCom and that the PC/SC driver and the
// card profiles report to. Readers, cards, credentials and keys are the
// in-process card server's objects (core/card/local), run with the
// program's options: drivers report here, a card that its reader device
// leaves to the server is opened by detection (card_detect.h), and events go
// into an unbounded queue that one dispatcher thread delivers to the sinks,
// one at a time and in order.
//
// A sink that has not answered within the time-out (machine value
// "SinkTimeout" under Software\Qorvel\Vesk\CardServer, milliseconds, 5000
// when unset) is disconnected as one that failed; its call may still end
// later on its own. The dispatcher is stopped and joined when the server
// goes; events still queued then are dropped.
#include <cstdint>
#include <span>

#include "core/card/local/local_card_server.h"

namespace vesk {

inline constexpr std::uint32_t kDefaultSinkTimeoutMs = 5000;

// A new card server with one reference, initialised: the reader drivers made
// in order (they report their readers to it), the device and profile lists
// built, the dispatcher started.
[[nodiscard]] std::uint32_t create_card_server(std::span<const ReaderDriverFactory> drivers,
                                               ICardCardServerEx** out);

} // namespace vesk
