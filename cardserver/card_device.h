#pragma once
// The card device (the APDU-level driver of one card family) and the card
// profile that reads a card's contents through it. Neither has an sCom
// descriptor: both are called only inside the card server's process, one
// thread at a time, inside the reader's transaction.
//
// Conventions as for the card contracts: 0 or an error code recorded with
// VeskReportError; out strings are library strings (VeskStringFree); out
// buffers are assigned from the library heap; in parameters are borrowed.
// Paths are Buffers of 2-byte file identifiers, most significant byte first.
#include <cstdint>

#include "core/card/card_interfaces.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/base/strings.h"

namespace vesk {

// What stat reports of the file selected last.
struct CardFileInfo {
    // 0 directory, 4 transparent, 5 cyclic, 6 record, 7 and 8 the further
    // ISO kinds, 9 anything else.
    std::int32_t type = 0;
    std::int32_t size = 0;      // bytes available in the file
    std::int32_t read_size = 0; // bytes a whole-file read reads
    Buffer fid;                 // 2 bytes
    LibString access;           // the driver's text form; may be empty
    std::int32_t activated = 0;
    std::int32_t dir_count = 0;
    std::int32_t ef_count = 0;
};

// What create_file_cmd creates in the current directory.
struct CardFileCreateInfo {
    std::int32_t unused = 0;
    // 0 directory, 4 transparent, 5 and 6 record files (a driver may know more).
    std::int32_t kind = 0;
    Buffer fid; // the drivers use its last two bytes
    std::uint16_t size = 0;
    // 1 always, 2 never, 3 PIN 1, 4 PIN 2, 5 the administration key.
    std::int32_t access[7] = {};
};

class ICardCardDevice : public IBase {
public:
    static constexpr IID iid = kICardCardDeviceIid;

    // Bit 0: pad writes to a multiple of 4; bit 1: two PINs; bit 2: read
    // EF.DIR; bit 3: unwrap strips the PKCS#1 padding.
    virtual std::uint32_t card_features(std::int32_t& flags) = 0;
    virtual std::uint32_t card_name(char** name) = 0;
    virtual std::uint32_t card_number(char** number) = 0;
    virtual std::uint32_t card_life_cycle(std::int32_t& state) = 0;
    virtual std::uint32_t card_status(std::int32_t& status) = 0;
    // Mode 0 selects each identifier of the path in turn (102 when the card
    // has no such file); mode 2 takes one byte, the key of the next RSA command.
    virtual std::uint32_t select_file_cmd(const Buffer& path, std::uint16_t mode) = 0;
    virtual std::uint32_t stat(CardFileInfo& info) = 0;
    virtual std::uint32_t select_aid_cmd(const Buffer& aid) = 0;
    virtual std::uint32_t create_file_cmd(std::int32_t unused, const CardFileCreateInfo& info) = 0;
    virtual std::uint32_t delete_file_cmd(const Buffer& path) = 0;
    virtual std::uint32_t read_cmd(std::uint32_t offset, std::uint32_t length, Buffer& out) = 0;
    virtual std::uint32_t write_cmd(std::uint32_t offset, const Buffer& data) = 0;
    virtual std::uint32_t secure_write_cmd(std::uint32_t offset, const Buffer& data) = 0;
    virtual std::uint32_t erase_cmd(std::uint32_t offset, std::uint32_t length) = 0;
    virtual std::uint32_t secure_erase_cmd(std::uint32_t offset, std::uint32_t length) = 0;
    // PIN references: 1 authentication, 2 signature, 3 the administration key.
    virtual std::uint32_t verify_pin_cmd(std::uint32_t reference, const Buffer& pin) = 0;
    virtual std::uint32_t change_pin_cmd(std::uint32_t reference, const Buffer& old_pin, const Buffer& new_pin) = 0;
    virtual std::uint32_t unblock_cmd(std::uint32_t reference, const Buffer& unblock_code, const Buffer& new_pin) = 0;
    virtual std::uint32_t get_pin_status_cmd(std::uint32_t reference, std::int16_t& tries) = 0;
    virtual std::uint32_t pin_unblock_attempt_cmd(std::uint32_t reference, std::int16_t& tries) = 0;
    // DER RSAPublicKey of key 1 (authentication) or 2 (signature).
    virtual std::uint32_t get_public_key(std::uint32_t key_number, const Buffer& path, Buffer& out) = 0;
    virtual std::uint32_t rsa_sign_cmd(const Buffer& block, Buffer& out) = 0;
    virtual std::uint32_t rsa_unwrap_cmd(const Buffer& cryptogram, Buffer& out) = 0;
    virtual std::uint32_t sym_encrypt_cmd(const Buffer& in, Buffer& out) = 0;
    // Bit 0: certificates get files of their own; bit 1: with bit 0, the
    // file is recreated instead of written in place.
    virtual std::uint32_t write_options(std::int32_t& flags) = 0;
    virtual std::uint32_t read_nadrix_file(Buffer& out) = 0;
    virtual std::uint32_t issue_card(IBase** out) = 0;

protected:
    ~ICardCardDevice() = default;
};

// A card as a card profile presents it: the card operations, then open,
// which binds the profile to the reader and the card device and reads what
// it needs from the card.
class ICardCardProfile : public ICardCard {
public:
    static constexpr IID iid = kICardCardProfileIid;

    virtual std::uint32_t open(ICardReaderDevice* reader, ICardCardDevice* device) = 0;

protected:
    ~ICardCardProfile() = default;
};

} // namespace vesk
