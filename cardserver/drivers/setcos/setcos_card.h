#pragma once
// The SetCOS driver: SetCOS 3.x and 4.x cards and Instant EID IP8 to IP10,
// each version with its own command set, decided from the historical bytes.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cardserver/card_device.h"

namespace vesk {

// A new driver over the reader device (one reference taken); it reads the
// historical bytes to learn the card version. A failure is returned and
// nothing is made.
[[nodiscard]] std::uint32_t SetcosCardCreate(ICardReaderDevice* reader, ICardCardDevice** out);

// The version code of historical bytes (0 for an unknown card, 46 to 49 the
// Instant EID cards).
int SetcosVersion(std::span<const std::uint8_t> historical);

// The value of the first element with `tag` (one byte, or two beginning 7F)
// in a list of BER-TLV elements with lengths of one byte, 81 xx or 82 xx xx;
// empty when there is none. 504 for a malformed list.
[[nodiscard]] std::uint32_t SetcosFindTlv(std::span<const std::uint8_t> data, std::uint16_t tag,
                                          std::vector<std::uint8_t>& value);

// The text of an access-condition value (FCI tag 86) for a file of `type`
// on a card of `version`; empty for types that get none.
std::string SetcosParseACTag(int version, int type, std::span<const std::uint8_t> value);

} // namespace vesk
