#pragma once
// The Cryptoflex card driver: class C0 for file, PIN and RSA commands, F0 for
// administration, file headers instead of FCI, applications found through
// EF.DIR, 1024-bit RSA blocks in little-endian byte order.
#include <cstdint>

#include "cardserver/card_device.h"

namespace vesk {

// A new driver over the reader device (one reference taken). Creation powers
// the card up and reads EF.DIR; a failure is returned and nothing is made.
[[nodiscard]] std::uint32_t CryptoflexCardCreate(ICardReaderDevice* reader, ICardCardDevice** out);

} // namespace vesk
