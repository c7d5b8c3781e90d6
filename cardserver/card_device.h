#pragma once
// The contract between the card server's card objects and the card family
// drivers (card devices), and the card profile that reads a card's contents
// through one. Neither has an sCom descriptor: both are called only inside
// the card server's process. Slot order is fixed all the same, since drivers
// and profiles are built separately against it.
//
// Conventions as for the card contracts: 0 or an error code recorded with
// VeskReportError; out strings are library strings (VeskStringFree); out
// buffers are assigned from the library heap; out interfaces carry one
// reference; in parameters are borrowed. 102 from select_file_cmd is the
// absence of the file.
#include <cstdint>

#include "core/card/card_interfaces.h"

namespace vesk {

// PIN reference of the issuer (administration) key, beside kPinAuth and
// kPinSign.
inline constexpr std::uint8_t kPinIssuer = 3;

// select_file_cmd modes.
inline constexpr std::uint16_t kSelectPath = 0;      // each 2-byte identifier in turn
inline constexpr std::uint16_t kSelectKeyNumber = 2; // one byte: the key of the next RSA command

// card_features bits.
inline constexpr std::uint32_t kFeaturePadWrites = 1;     // pad written data with zeros to a multiple of 4
inline constexpr std::uint32_t kFeatureTwoPins = 2;       // separate authentication and signature PINs
inline constexpr std::uint32_t kFeatureReadEfDir = 4;     // the profile finds its application in EF.DIR
inline constexpr std::uint32_t kFeatureUnwrapStripped = 8; // rsa_unwrap_cmd returns the bare message

// write_options bits.
inline constexpr std::uint32_t kWriteOwnFile = 1;  // each certificate in a file of its own
inline constexpr std::uint32_t kWriteRecreate = 2; // with kWriteOwnFile: delete and create that file anew

// Filled by stat.
struct CardFileInfo {
    std::int32_t type = 0; // 0 directory, 4 transparent, 5 cyclic, 6 record, 7/8 further ISO kinds, 9 other
    std::int32_t size = 0;
    std::int32_t size2 = 0; // drivers store size again
    Buffer file_id;         // 2 bytes
    char* access = nullptr; // library string in the driver's text form; may be empty
    std::int32_t activated = 0;
    std::int32_t directories = 0; // below a directory (Cryptoflex; else 0)
    std::int32_t files = 0;

    CardFileInfo() = default;
    CardFileInfo(const CardFileInfo&) = delete;
    CardFileInfo& operator=(const CardFileInfo&) = delete;
    ~CardFileInfo() { VeskStringFree(access); }
};

// Given to create_file_cmd.
struct CardFileCreateInfo {
    std::int32_t unused = 0;
    std::int32_t kind = 0; // 0 directory, 4 transparent, 5/6 record; CardOS also 1, 3, 7, 8
    Buffer file_id;        // the drivers use its last two bytes
    std::uint16_t size = 0;
    // Access codes: 1 always, 2 never, 3 PIN 1, 4 PIN 2, 5 administration key.
    std::int32_t access[7] = {};
};

class ICardCardDevice : public IBase {
public:
    static constexpr IID iid = kICardCardDeviceIid;

    virtual std::uint32_t card_features(std::uint32_t& features) = 0;                 // 3
    virtual std::uint32_t card_name(char** name) = 0;                                 // 4
    virtual std::uint32_t card_number(char** number) = 0;                             // 5
    virtual std::uint32_t card_life_cycle(std::uint32_t& state) = 0;                  // 6
    virtual std::uint32_t card_status(std::uint32_t& status) = 0;                     // 7
    virtual std::uint32_t select_file_cmd(const Buffer& path, std::uint16_t mode) = 0; // 8
    virtual std::uint32_t stat(CardFileInfo& info) = 0;                               // 9
    virtual std::uint32_t select_aid_cmd(const Buffer& aid) = 0;                      // 10
    virtual std::uint32_t create_file_cmd(std::uint32_t unused, const CardFileCreateInfo& info) = 0; // 11
    virtual std::uint32_t delete_file_cmd(const Buffer& path) = 0;                    // 12
    virtual std::uint32_t read_cmd(std::uint32_t offset, std::uint32_t length, Buffer& out) = 0; // 13
    virtual std::uint32_t write_cmd(std::uint32_t offset, const Buffer& data) = 0;    // 14
    // Nothing calls the next one; drivers refuse it.
    virtual std::uint32_t secure_write_cmd(std::uint32_t offset, const Buffer& data) = 0; // 15
    virtual std::uint32_t erase_cmd(std::uint32_t offset, std::uint32_t length) = 0;  // 16
    virtual std::uint32_t secure_erase_cmd(std::uint32_t offset, std::uint32_t length) = 0; // 17
    virtual std::uint32_t verify_pin_cmd(std::uint32_t pin_ref, const Buffer& pin) = 0; // 18
    virtual std::uint32_t change_pin_cmd(std::uint32_t pin_ref, const Buffer& old_pin, const Buffer& new_pin) = 0; // 19
    virtual std::uint32_t unblock_cmd(std::uint32_t pin_ref, const Buffer& unblock_code, const Buffer& new_pin) = 0; // 20
    virtual std::uint32_t get_pin_status_cmd(std::uint32_t pin_ref, std::uint16_t& tries) = 0; // 21
    virtual std::uint32_t pin_unblock_attempt_cmd(std::uint32_t pin_ref, std::uint16_t& tries) = 0; // 22
    // DER RSAPublicKey of key 1 (authentication) or 2 (signature).
    virtual std::uint32_t get_public_key(std::uint32_t key_no, const Buffer& path, Buffer& out) = 0; // 23
    // Input: a complete PKCS#1 v1.5 type 1 block of key length; the result
    // may lack leading zero bytes.
    virtual std::uint32_t rsa_sign_cmd(const Buffer& block, Buffer& out) = 0;       // 24
    // The type 2 block without its leading zero (begins with 02), or the bare
    // message with kFeatureUnwrapStripped.
    virtual std::uint32_t rsa_unwrap_cmd(const Buffer& cryptogram, Buffer& out) = 0; // 25
    virtual std::uint32_t sym_encrypt_cmd(const Buffer& in, Buffer& out) = 0;       // 26
    virtual std::uint32_t write_options(std::uint32_t& options) = 0;                 // 27
    // 3 without touching the error record means no personalisation data.
    virtual std::uint32_t read_nadrix_file(Buffer& out) = 0;                         // 28
    virtual std::uint32_t issue_card() = 0;                                          // 29

protected:
    ~ICardCardDevice() = default;
};

// The card's methods (slots 3-32) plus open, which binds the profile to the
// reader device and the card device and reads what it needs from the card.
class ICardCardProfile : public ICardCard {
public:
    static constexpr IID iid = kICardCardProfileIid;

    virtual std::uint32_t open(ICardReaderDevice* reader, ICardCardDevice* device) = 0; // 33

protected:
    ~ICardCardProfile() = default;
};

} // namespace vesk
