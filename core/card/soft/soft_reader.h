#pragma once
// The soft EID reader driver: every soft EID folder of the user, under
// Kelvaro/SoftCert of the application data folder, as a reader of type 1
// ("Soft") whose card is always present. The in-process card server makes
// it when it starts.
#include <cstdint>

#include "core/card/card_interfaces.h"

namespace vesk {

// Makes the driver for a server (one reference), which scans at once and
// reports what it finds with add_reader; the context is not used. Always 0.
[[nodiscard]] std::uint32_t soft_reader_driver_make(void* context, ICardCardServerEx* server, ICardReaderDriver** out);

} // namespace vesk
