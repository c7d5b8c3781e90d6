#pragma once
// The TeID and TAK card driver: ISO files and PIN verification, class-80
// commands for changing and unblocking PINs and for the RSA operation.
#include <cstdint>

#include "cardserver/card_device.h"

namespace vesk {

// A new driver over the reader device (one reference taken). It sends
// nothing: every TeID and TAK card gets the same commands.
[[nodiscard]] std::uint32_t TeidCardCreate(ICardReaderDevice* reader, ICardCardDevice** out);

} // namespace vesk
