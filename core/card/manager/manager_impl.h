#pragma once
// What the reader functions share with the card manager.
#include <cstdint>

#include "core/card/card_interfaces.h"

namespace vesk::manager_detail {

// The process's in-process card server (made and started with the card
// manager as its first sink on first use, kept for the life of the
// process), one reference in *out.
[[nodiscard]] std::uint32_t local_card_server(ICardCardServer** out);

} // namespace vesk::manager_detail
