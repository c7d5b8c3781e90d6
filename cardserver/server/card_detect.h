#pragma once
// Opening a card that its reader device leaves to the server: the card
// device (driver) chosen by the ATR, then the card profile chosen by the
// personalisation file or the profile table, opened over both.
#include <cstdint>
#include <span>

#include "cardserver/card_device.h"
#include "cardserver/server/card_tables.h"

namespace vesk {

// Makes the card device of one type over a reader device; the .NET and
// eToken devices also get the server.
using CardDeviceMaker = std::uint32_t (*)(std::uint32_t type, ICardReaderDevice* reader, ICardCardServerEx* server,
                                          ICardCardDevice** out);
// Makes the PKCS#15 profile for the server.
using Pkcs15ProfileMaker = std::uint32_t (*)(ICardCardServerEx* server, ICardCardProfile** out);

// The card device factory: the drivers built in (Aventra MyEID, type 10;
// SetCOS, type 1; Cryptoflex, type 2; TeID, type 3; CardOS, type 4; StarCOS,
// type 5; .NET and IDPrime, type 6) or the maker a test put
// in their place; 502 "Unsupported CardDevice" for every other type.
[[nodiscard]] std::uint32_t make_card_device(std::uint32_t type, ICardReaderDevice* reader, ICardCardServerEx* server,
                                             ICardCardDevice** out);
// Puts a maker in place of the one for a type (null puts the built-in one,
// or none, back).
void set_card_device_maker(std::uint32_t type, CardDeviceMaker maker);
// Where the PKCS#15 profile puts its maker (null removes it). Until it is
// set, a card whose PKCS#15 application is found opens with the empty profile.
void set_pkcs15_profile_maker(Pkcs15ProfileMaker maker);

// A new empty profile, not yet opened.
[[nodiscard]] std::uint32_t make_empty_card_profile(ICardCardProfile** out);

// The card profile factory: type 1 empty, type 3 PKCS#15, else 5530
// "Unknown card profile %d"; the new profile is opened over reader and device.
// `opened_type` (when given) receives the type opened: 1 where type 3 has no
// maker yet.
[[nodiscard]] std::uint32_t make_card_profile(std::uint32_t type, ICardReaderDevice* reader, ICardCardDevice* device,
                                              ICardCardServerEx* server, const char* atr_hex, ICardCardProfile** out,
                                              std::uint32_t* opened_type = nullptr);

// Detection over a reader device whose open_card answered 102: the opened
// profile (a device that is its own profile included). `profile_type`, when
// given, receives the profile type that was opened, 0 for a device that is
// its own profile.
[[nodiscard]] std::uint32_t detect_card(std::span<const CardDeviceEntry> devices,
                                        std::span<const CardProfileEntry> profiles, ICardReaderDevice* reader,
                                        ICardCardServerEx* server, ICardCardProfile** out,
                                        std::uint32_t* profile_type = nullptr);

// Holds a reader device powered for a scope (power_up now, power_down at the
// end when it succeeded).
class PoweredReader {
public:
    explicit PoweredReader(ICardReaderDevice* reader) : reader_(reader), rc_(reader->power_up()) {}
    ~PoweredReader() {
        if (rc_ == 0) (void)reader_->power_down();
    }
    PoweredReader(const PoweredReader&) = delete;
    PoweredReader& operator=(const PoweredReader&) = delete;
    std::uint32_t result() const noexcept { return rc_; }

private:
    sComMember<ICardReaderDevice> reader_;
    std::uint32_t rc_;
};

} // namespace vesk
