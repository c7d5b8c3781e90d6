#pragma once
// .NET and IDPrime cards (card device type 6), driven through the card
// minidriver and the smart-card provider that the card-type database names
// for the card type. One object is the card device, the card profile and
// the credential provider "dotnet" of its credentials.
#include <cstdint>

#include "cardserver/card_device.h"
#include "cardserver/pcsc/winscard.h"

namespace vesk {

// A new card over the reader device (one reference taken) for the server
// (one reference taken); never fails. `winscard`: the resource manager the
// card's own connection and its provider use (null: pcsc-lite); it must
// outlive the card.
[[nodiscard]] std::uint32_t DotnetCardCreate(ICardReaderDevice* reader, ICardCardServerEx* server,
                                             ICardCardDevice** out, pcsc::Winscard* winscard = nullptr);

// The card's answer to the 11-byte application identifier it knows.
inline constexpr std::uint8_t kDotnetCardAid[] = {0xA0, 0x00, 0x00, 0x03, 0x97, 0x43,
                                                  0x49, 0x44, 0x5F, 0x01, 0x00};

} // namespace vesk
