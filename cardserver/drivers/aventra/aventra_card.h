#pragma once
// The Aventra MyEID card driver: ISO 7816-4 APDUs, a security environment
// naming the key file and PSO with command chaining for RSA.
#include <cstdint>

#include "cardserver/card_device.h"

namespace vesk {

// A new driver over the reader device (one reference taken). Creation powers
// the card up, reads the historical bytes and finds the card's life cycle;
// any failure is returned and nothing is made.
[[nodiscard]] std::uint32_t AventraCardCreate(ICardReaderDevice* reader, ICardCardDevice** out);

} // namespace vesk
