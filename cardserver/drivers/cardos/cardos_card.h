#pragma once
// The CardOS 4.3B driver: paths from the MF in one SELECT, PINs 81/82, the
// raw RSA operation as MSE and PSO COMPUTE DIGITAL SIGNATURE (an extended
// APDU for 2048-bit blocks), new PIN and key objects by PUT DATA.
#include <cstdint>

#include "cardserver/card_device.h"

namespace vesk {

// A new driver over the reader device (one reference taken); nothing is sent.
[[nodiscard]] std::uint32_t CardosCardCreate(ICardReaderDevice* reader, ICardCardDevice** out);

// The access byte of a file or object the driver creates, from an access
// code of CardFileCreateInfo (1 always, 2 never, 3 PIN 1, 4 PIN 2, 5 the
// administration key, which the card checks as PIN 1).
std::uint8_t CardosAccessByte(std::int32_t code);

} // namespace vesk
