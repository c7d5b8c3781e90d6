#pragma once
// The StarCOS driver: one SELECT per identifier with the file control
// parameters fetched by GET RESPONSE, APPEND RECORD for record files, an
// unblocking counter of its own, and the raw RSA operation as the decipher
// PSO of a 128-byte operand.
#include <cstdint>

#include "cardserver/card_device.h"

namespace vesk {

// A new driver over the reader device (one reference taken); nothing is sent.
[[nodiscard]] std::uint32_t StarcosCardCreate(ICardReaderDevice* reader, ICardCardDevice** out);

} // namespace vesk
