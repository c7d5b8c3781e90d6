#pragma once
// The simulated cards of the APDU card families (test code only) and what
// they share. Conventions of a family model:
//   - one file per family (myeid_model.cpp, setcos_model.cpp), written from
//     that family's APDU tables, never from its driver;
//   - the common layout: MF 3F00 with EF.DIR 2F00 and the serial number file
//     0002, DF 5015 selected by the PKCS#15 application identifier holding
//     the object directory 5031 and the key files 4B01 (key 1, used with
//     PIN 1) and 4B02 (key 2, used with PIN 2); the serial number file holds
//     a length byte and kModelSerial;
//   - PIN 1, PIN 2 and one unblocking code for both, with try counters that
//     the tests read through pin();
//   - keys from PEM files or generated at ModelOptions::bits;
//   - a warm reset forgets verified PINs, selections and command chains.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "testing/cardsim/cardsim.h"

namespace vesk::cardsim {

// What a family model is made with (cardsim-vicc passes its options here).
struct ModelOptions {
    std::string key1, key2; // PEM private keys; generated when empty
    int bits = 2048;        // 1024 or 2048
    std::string pin1 = "1234";
    std::string pin2 = "123456";
    std::string puk = "12345678";
    int tries = 3;
    bool tak = false;  // teid: the TAK card's answer to reset
    std::string efdir; // cryptoflex: EF.DIR as hex in place of the common one
    // Minidriver models: DER certificate files of the first and second
    // container (none when empty).
    std::string cert1, cert2;
};

inline constexpr std::uint8_t kPkcs15Aid[] = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B,
                                              0x43, 0x53, 0x2D, 0x31, 0x35};
inline constexpr std::uint8_t kModelSerial[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB};

// A card with the common layout: files, PINs by reference, keys by file.
class KeyCardModel : public CardModel {
public:
    struct Key {
        std::unique_ptr<RsaKeySlot> slot;
        std::uint8_t pin_ref;
        std::uint16_t fid;
    };

    Bytes atr() const override { return atr_; }
    void set_atr(Bytes atr) { atr_ = std::move(atr); }
    FileSystem& files() noexcept { return files_; }
    Pin* pin(std::uint8_t ref);
    // Key 1 or 2.
    RsaKeySlot* key(int number);
    // False when a key file could not be read.
    bool ok() const noexcept { return ok_; }

protected:
    // Builds the layout; `bits` of the generated keys come from the options.
    KeyCardModel(Bytes atr, const ModelOptions& options);
    void clear_security_state() override;
    // The key in a file of the current DF, or null.
    Key* key_in_file(std::uint16_t fid);
    bool allowed(const Access& a);
    // The current EF when it is a transparent one, or null.
    FileNode* current_transparent();
    // 00 B0 and 00 D6 on the current transparent EF, offset in P1 P2.
    Bytes read_binary(const Apdu& a);
    Bytes update_binary(const Apdu& a);
    FileNode* df5015() noexcept { return app_; }
    // Leaves data for GET RESPONSE (xx C0 00 00 n) and answers 61 xx with
    // how much there is; get_response hands it out, 61 xx again for a rest.
    // Any other command drops what waits (forget_pending).
    Bytes later(Bytes data);
    Bytes get_response(const Apdu& a);
    void forget_pending() noexcept { pending_.clear(); }

    std::map<std::uint8_t, Pin> pins_;
    std::map<int, Key> keys_;

private:
    Bytes atr_;
    FileSystem files_;
    FileNode* app_ = nullptr;
    bool ok_ = true;
    Bytes pending_;
};

// "myeid": the Aventra MyEID card (ATR 3BF59600008131FE454D7945494414).
std::shared_ptr<KeyCardModel> make_myeid_model(const ModelOptions& options);
// "setcos44": SetCOS 4.4.1; "instant-ip10": Instant EID IP10.
std::shared_ptr<KeyCardModel> make_setcos44_model(const ModelOptions& options);
std::shared_ptr<KeyCardModel> make_instant_ip10_model(const ModelOptions& options);
// "cardos43b": Siemens CardOS 4.3B (ATR 3BF2180002C10A31FE58C80874), 1024 or
// 2048 bits; keys 1 and 2 are the card's key objects kCardosKeyNumbers.
inline constexpr std::uint8_t kCardosKeyNumbers[] = {0x02, 0x03};
std::shared_ptr<KeyCardModel> make_cardos43b_model(const ModelOptions& options);
// "starcos": StarCOS (ATR 3BBB1800C01031FE4580670412B003030000), 1024 bits;
// keys 1 and 2 are the card's keys kStarcosKeyNumbers.
inline constexpr std::uint8_t kStarcosKeyNumbers[] = {0x01, 0x02};
std::shared_ptr<KeyCardModel> make_starcos_model(const ModelOptions& options);
// "teid": a TeID card (ModelOptions::tak: a TAK card); PINs of 8 bytes.
std::shared_ptr<KeyCardModel> make_teid_model(const ModelOptions& options);
// "cryptoflex": a Cryptoflex 16K card with 1024-bit keys.
std::shared_ptr<KeyCardModel> make_cryptoflex_model(const ModelOptions& options);
// "dotnet" and "idprime940": minidriver_card_model.h.

} // namespace vesk::cardsim
