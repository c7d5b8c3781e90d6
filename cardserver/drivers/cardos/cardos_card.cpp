// The CardOS 4.3B card driver. Every answer passes the family's status-word
// checker under the number of its command, which decides which try counter
// a PIN answer updates.
#include "cardserver/drivers/cardos/cardos_card.h"

#include <algorithm>
#include <new>
#include <string>

#include "cardserver/drivers/common/driver_util.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

using drv::Bytes;

// Turns the card-device interface into CardOS command APDUs and the answers into file data, keys
// and error codes. Most commands run through exchange(), which transmits and lets
// check_statusWords judge the status bytes; reads and writes pass the same checker to chunking
// helpers. Calls build on state left by earlier ones: a file selection saves the answer stat()
// parses, a selection in key-number mode sets the key rsa() names to the card, and PIN answers
// update tries_. So a file is selected before stat, read or write, and a key before signing or
// unwrapping.
constexpr const char* kFamily = "siemens";
// Width of one PIN field in a command. The Lc bytes of the PIN commands are written out to match:
// 08 for one field, 10 hex for two. Changing the width means changing those as well.
constexpr std::size_t kPinWidth = 8;
// Upper bound handed to the read and write helpers for one command; it stays below the 255 bytes
// that a one-byte length can express.
constexpr std::size_t kChunk = 240;
constexpr std::size_t kMaxBlock = 256; // a 2048-bit key; the answer holds no more
constexpr std::uint32_t kNoEntry = 1;  // a result without an entry in the error table

// Command numbers of the checker.
enum Cmd : int {
    // The numbers show up in the traces, and kVerify, kChange, kUnblock and kQueryUnblock also
    // steer the checker: they decide which counter changes and whether a blocked PIN is an error
    // or an answer.
    kSelect = 1,
    kSelectAid = 2,
    kCreate = 3,
    kRead = 6,
    kWrite = 7,
    kVerify = 8,
    kChange = 10,
    kUnblock = 11,
    kQueryUnblock = 12,
    kRsa = 15,
    kGetData = 17,
};

// The diagnostic text and code of the status words the checker leaves open.
std::uint32_t make_error_message(std::uint8_t s1, std::uint8_t s2) {
    std::string t = "SIEMENS:Card_CardDevice_Impl:make_error_message : \n";
    // Stays the result unless the status says that the file identifier is already taken, as 6981
    // and 9220 do below; callers can tell those two apart from a general card error.
    std::uint32_t code = E_CARD_ERROR;
    // Status bytes appear in decimal and bring their own line break: 0x69 becomes "105" and a
    // newline, so the text after it starts a new line.
    auto num = [](int v) { return std::to_string(v) + "\n"; };
    auto sw2_part = [&](const char* label, const char* descr) { t += std::string(label) + num(s2) + descr; };
    const char* unknown = "ErrorID for sw2 : is UNKNOWN\n";
    // Only statuses that check_statusWords did not settle arrive here; 61, 63, 64, 68, 6D and 9F
    // never do. A first byte without a case leaves just the heading line in the text.
    switch (s1) {
    // The text speaks of success, yet the status still ends in E_CARD_ERROR like the rest, so a 62
    // warning stops the calling operation.
    case 0x62:
        t += "ErrorID : " + num(s1) +
             "Descr : Warning!, The command has successfully been executed but a warning has been issued from the "
             "card. The card's memory on the other hand is remained unchanged.\n";
        break;
    case 0x65:
        t += "Descr : Warning!, The command has NOT successfully been executed and a warning has been issued from "
             "the card. The card's memory has been changed.\n";
        break;
    case 0x67:
        t += "ErrorID : " + num(s1) + "Descr : The length of parameter appended to the card command (APDU) is wrong.\n";
        break;
    case 0x69:
        t += "ErrorID for sw1: " + num(s1) +
             " Descr : The command is not allowed to be executed in the present state of the card.\n";
        if (s2 == 0x81) {
            sw2_part("ErrorID for sw2: ", " Descr : This file does not exists or exists already OR the file type is "
                                          "incorrect.\n");
            code = E_ALREADY_EXISTS;
        } else if (s2 == 0x85) {
            sw2_part("ErrorID for sw2: ", " Descr : Command is not allowed in the context, or application not "
                                          "selected for IEP, or PIN status error.\n");
        } else if (s2 == 0x86) {
            sw2_part("ErrorID for sw2: ", " Descr : The current selected file is not EF.\n");
        } else if (s2 == 0x88) {
            sw2_part("ErrorID for sw2: ", " Descr : Incorrect MAC.\n");
        } else {
            t += unknown;
        }
        break;
    case 0x6A:
        t += "ErrorID for sw1: " + num(s1) +
             "Descr : The length of parameter appended to the card command (APDU) is wrong.\n";
        if (s2 == 0x81) sw2_part("ErrorID for sw2: ", " Descr : The function indicated by P1 or P2 is not supported.\n");
        else if (s2 == 0x86) sw2_part("ErrorID for sw2: ", " Descr : P1 and P2 have incorrect value.\n");
        else if (s2 == 0x87) sw2_part("ErrorID for sw2: ", " Descr : Lc is inconsistent with P1 and P2.\n");
        else t += unknown;
        break;
    case 0x6B:
        t += "ErrorID : " + num(s1) +
             "Descr : P1 and P2 refere to an area that is outside of the current selected file's data area.\n";
        break;
    case 0x6C:
        t += "ErrorID : " + num(s1) + "Descr : Lc (data length) parameter in the command is wrong.\n" +
             "Descr : Proper length should be : " + num(s2);
        break;
    case 0x6E:
        t += "ErrorID : " + num(s1) + "Descr : The class code CLA of the card command (APDU) is wrong.\n";
        break;
    case 0x6F: t += "ErrorID : " + num(s1) + "Descr : General error!. No precise diagnosis could be made.\n"; break;
    case 0x92:
        t += "ErrorID for SW1 : " + num(s1) +
             "Descr : Memory error that can occure due to failure in file operations like create, extend, delte, "
             "update or write\n";
        if (s2 == 0x20) {
            sw2_part("ErrorID for sw2 : ", " Descr : File identifier already exists.\n");
            code = E_ALREADY_EXISTS;
        } else if (s2 == 0x40) {
            sw2_part("ErrorID for sw2 : ", " Descr : Memory checksum error.\n");
        } else {
            t += unknown;
        }
        break;
    case 0x94:
        t += "ErrorID for SW1 : " + num(s1) +
             "Descr : Memory error that can occure during write or read operations or file managment operations\n";
        if (s2 == 0x00) sw2_part("ErrorID for SW2 : ", " Descr : Current file is not EF.\n");
        else if (s2 == 0x02) sw2_part("ErrorID for SW2 : ", " Descr : Parameter value is to great/Address error.\n");
        else if (s2 == 0x08) sw2_part("ErrorID for SW2 : ", " Descr : Command not possible for selected file.\n");
        else t += unknown;
        break;
    case 0x98:
        t += "ErrorID for SW1 : " + num(s1) +
             "Descr : Security error that can occure due to failure in card operations like authentication, "
             "protection or encryption.\n";
        if (s2 == 0x08) sw2_part("ErrorID for sw2 : ", " Descr : Pin not blocked or pinfile conflict.\n");
        else if (s2 == 0x10)
            sw2_part("ErrorID for sw2 : ",
                     " Descr : File is invalidated or not invalidated (Opposite operation possible).\n");
        else if (s2 == 0x35)
            sw2_part("ErrorID for sw2 : ", " Descr : Random number generated by card's OS is not transfered before.\n");
        else if (s2 == 0x50) sw2_part("ErrorID for sw2 : ", " Descr : .\n");
        else t += unknown;
        break;
    default: break;
    }
    // The text goes in as an argument of a fixed format, so a percent sign in it could not be
    // taken for a conversion.
    return VeskReportError(code, "%s", t.c_str());
}

// Picks the error by PIN reference: one for the authentication PIN, one for the signature PIN, and
// E_CARD_WRONG_IK for any other reference.
std::uint32_t wrong_pin(std::uint32_t ref) {
    return drv::bare_error(ref == kPinAuth ? E_CARD_WRONG_AUTHPIN : ref == kPinSign ? E_CARD_WRONG_SIGNPIN
                                                                                    : E_CARD_WRONG_IK);
}

// Commands for which status 9840 means that the PIN itself is blocked. The unblocking query is
// left out on purpose of its different result: for it the same status is a valid answer of zero
// tries.
bool pin_command(int cmd) { return cmd == kVerify || cmd == kChange || cmd == kUnblock; }

// The object is reference counted and its destructor is private, so it has to live on the heap and
// goes away through its release, not through a plain delete by a caller. Operations the driver
// does not offer answer with a not-supported error without touching the card.
class CardosCard final : public ICardCardDevice, public sComBase {
public:
    explicit CardosCard(ICardReaderDevice* reader) : reader_(reader) {}

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCardDevice>(this, id, out);
    }

    std::uint32_t card_features(std::uint32_t& features) override {
        features = kFeatureTwoPins;
        return 0;
    }
    std::uint32_t card_name(char** name) override;
    std::uint32_t card_number(char** number) override;
    std::uint32_t card_life_cycle(std::uint32_t& state) override;
    std::uint32_t card_status(std::uint32_t& status) override {
        status = 1;
        return 0;
    }
    std::uint32_t select_file_cmd(const Buffer& path, std::uint16_t mode) override;
    std::uint32_t stat(CardFileInfo& info) override;
    std::uint32_t select_aid_cmd(const Buffer& aid) override;
    std::uint32_t create_file_cmd(std::uint32_t, const CardFileCreateInfo& info) override;
    std::uint32_t delete_file_cmd(const Buffer&) override { return drv::not_supported("delete_file_cmd", kFamily); }
    std::uint32_t read_cmd(std::uint32_t offset, std::uint32_t length, Buffer& out) override {
        // The helper gets the checker as a callback, so each answer it passes on is judged by the
        // same rules as a single command, with counter changes going to the authentication PIN.
        return drv::read_chunks(reader_.get(), checker(), kChunk, "read_file", offset, length, out);
    }
    std::uint32_t write_cmd(std::uint32_t offset, const Buffer& data) override {
        return drv::write_chunks(reader_.get(), checker(), kChunk, 0xD6, 2, "write_cmd",
                                 "The data that should be writen on the card is invaild!\n", offset, data);
    }
    std::uint32_t secure_write_cmd(std::uint32_t, const Buffer&) override {
        return drv::not_supported("secure_write_cmd", kFamily);
    }
    std::uint32_t erase_cmd(std::uint32_t, std::uint32_t) override { return drv::not_supported("erase_cmd", kFamily); }
    std::uint32_t secure_erase_cmd(std::uint32_t, std::uint32_t) override { return 0; }
    std::uint32_t verify_pin_cmd(std::uint32_t pin_ref, const Buffer& pin) override;
    std::uint32_t change_pin_cmd(std::uint32_t pin_ref, const Buffer& old_pin, const Buffer& new_pin) override;
    std::uint32_t unblock_cmd(std::uint32_t pin_ref, const Buffer& unblock_code, const Buffer& new_pin) override;
    std::uint32_t get_pin_status_cmd(std::uint32_t pin_ref, std::uint16_t& tries) override;
    std::uint32_t pin_unblock_attempt_cmd(std::uint32_t pin_ref, std::uint16_t& tries) override;
    std::uint32_t get_public_key(std::uint32_t key_no, const Buffer& path, Buffer& out) override;
    std::uint32_t rsa_sign_cmd(const Buffer& block, Buffer& out) override { return rsa(block, out, "rsa_sign"); }
    std::uint32_t rsa_unwrap_cmd(const Buffer& cryptogram, Buffer& out) override {
        return rsa(cryptogram, out, "rsa_unwrap");
    }
    std::uint32_t sym_encrypt_cmd(const Buffer&, Buffer&) override {
        VESK_TRACE(TRC_ERROR, "SIEMENS:Card_CardDevice_Impl:sym_encrypt_cmd: Not implemented\n");
        return VeskReportError(E_NOT_SUPPORTED, "Not implemented");
    }
    std::uint32_t write_options(std::uint32_t& options) override {
        options = 0;
        return 0;
    }
    // No personalisation data; the error record is left alone.
    std::uint32_t read_nadrix_file(Buffer& out) override {
        out.clear();
        return kNoEntry;
    }
    std::uint32_t issue_card() override { return kNoEntry; }

    // The driver's own operations after the contract.
    std::uint32_t check_statusWords(const Buffer& r, int cmd, std::uint32_t pin_ref);
    std::uint32_t query_unblock_attempt_left(std::uint32_t pin_ref);

private:
    // Private, so that code outside the class cannot destroy a card other holders still reference.
    ~CardosCard() override = default;

    // Maps a PIN reference to its index in both counter arrays; go through it for each access so
    // that updates and later reads meet in the same element.
    static std::size_t slot(std::uint32_t pin_ref) noexcept { return drv::PinCounters::slot(pin_ref); }
    drv::StatusChecker checker() {
        // The callback captures this without taking a reference, so it must not outlive the card
        // object. Reads and writes name no PIN, hence the fixed kPinAuth.
        return [this](const Buffer& r, int cmd) { return check_statusWords(r, cmd, kPinAuth); };
    }
    // Common path of the commands: transmit, then judge. The pin_ref matters just for PIN
    // commands, where it selects the counter and the error code; masked and hide are passed
    // through to transmit, for commands that carry PINs and answers that carry deciphered data.
    std::uint32_t exchange(std::uint32_t kind, const char* label, std::span<const std::uint8_t> apdu, int cmd,
                           Buffer& r, std::uint32_t pin_ref = kPinAuth, bool masked = false, bool hide = false) {
        // A transport failure is returned as it is. The checker must not run then, since r may
        // hold no answer of this command.
        if (std::uint32_t rc = drv::transmit(reader_.get(), kind, label, apdu, r, masked, hide)) return rc;
        return check_statusWords(r, cmd, pin_ref);
    }
    std::uint32_t put_data(std::uint8_t p2, const char* label, const Bytes& data);
    std::uint32_t create_pin_object(const CardFileCreateInfo& info, std::uint8_t a1, std::uint8_t a2,
                                    std::uint8_t a3);
    std::uint32_t create_rsa_object(std::uint8_t k);
    std::uint32_t rsa(const Buffer& input, Buffer& out, const char* op);

    // Set once in the constructor and used by each command; CardosCardCreate refuses a null
    // reader, so the methods do not test for one.
    sComMember<ICardReaderDevice> reader_;
    int last_cmd_ = 0;  // 1 after a file selection, 2 after an application's, 3 while creating
    Bytes saved_;       // the last selection's answer without status bytes
    // Hex text of the last path, used for the trace message.
    std::string selected_;
    // What the driver last learned or assumed about remaining tries. The checker writes to it as a
    // side effect of judging an answer.
    drv::PinCounters tries_;
    std::string name_, number_;
    Buffer historical_;
    bool have_historical_ = false;
    // Key that rsa() puts into its security environment command. It is 0 until select_file_cmd is
    // called in key-number mode, and then stays until the next such call.
    std::uint8_t key_number_ = 0;
    // Cached state; 0 means not known yet, so card_life_cycle asks the card again.
    std::uint32_t life_cycle_ = 0;
};

std::uint32_t CardosCard::check_statusWords(const Buffer& r, int cmd, std::uint32_t pin_ref) {
    // Both status bytes are read from the end of the answer, so anything shorter than two bytes
    // has to be turned away before sw1 and sw2 look at it.
    if (r.size < 2)
        return VeskReportError(E_CARD_ERROR, "The card reponse is %d bytes. It should be at least 2",
                               static_cast<int>(r.size));
    const std::uint8_t s1 = drv::sw1(r), s2 = drv::sw2(r);
    VESK_TRACE(TRC_DFLOW, "SIEMENS:Card_CardDevice_Impl:check_statusWords: SW1: 0x%x SW2: 0x%x\n", s1, s2);
    // References into tries_, not copies: an assignment to pin or unblock below is what get and
    // query methods see afterwards.
    int& pin = tries_.pin[slot(pin_ref)];
    int& unblock = tries_.unblock[slot(pin_ref)];
    const int ref = static_cast<int>(pin_ref);
    auto failed = [&](const char* why) {
        VESK_TRACE(TRC_ERROR, "SIEMENS:Card_CardDevice_Impl:check_statusWords: Command %d was executed and %s.\n", cmd,
                   why);
        return drv::bare_error(E_CARD_ERROR);
    };
    // Clears the stored counter and traces it, but leaves the return value to the caller, because
    // a blocked PIN and a failed command end differently.
    auto pin_zero = [&] {
        pin = 0;
        VESK_TRACE(TRC_ERROR,
                   "SIEMENS:Card_CardDevice_Impl:check_statusWords: Command %d was executed and number of attempts "
                   "was %d for pincode %d.\n",
                   cmd, 0, ref);
    };
    // Besides 9000, the statuses 61xx and 9Fxx count as success whatever their second byte is.
    if ((s1 == 0x90 && s2 == 0x00) || s1 == 0x61 || s1 == 0x9F) return 0;
    switch (s1) {
    case 0x64:
        // The status is printed in decimal here: 100 is 0x64. The command counts as done and the
        // caller sees success.
        VESK_TRACE(TRC_WARNING,
                   "SIEMENS:Card_CardDevice_Impl:check_statusWords: Command %d has resulted in a warning and "
                   "Statusword was %d%d.\n",
                   cmd, 100, s2);
        return 0;
    case 0x63: {
        // The low six bits hold the tries left: for 63C2, C2 & 3F gives 2.
        const int n = s2 & 0x3F;
        VESK_TRACE(TRC_INFO,
                   "SIEMENS:Card_CardDevice_Impl:check_statusWords: Command %d was executed and number of attempts "
                   "was %d for pincode %d.\n",
                   cmd, n, ref);
        if (cmd == kVerify || cmd == kChange) pin = n;
        if (cmd == kUnblock || cmd == kQueryUnblock) unblock = n;
        // The query wanted to know this very number, so it is a success; for the other commands
        // the same status means that the code presented was wrong.
        if (cmd == kQueryUnblock) return 0;
        return wrong_pin(pin_ref);
    }
    case 0x69:
        // Blocked PIN by the ISO status. The counter drops to 0 whatever the command was, and the
        // error depends on the PIN reference.
        if (s2 == 0x83) {
            pin_zero();
            return drv::blocked_pin(pin_ref);
        }
        if (s2 == 0x82) return failed("access condition was not satisfied");
        break;
    case 0x68: return failed("Secure messaging not supported");
    case 0x6A:
        if (s2 == 0x80) return failed("had incorrect parameters in data field");
        // Three different "not found" statuses share one code, which lets a caller recognise a
        // missing file without looking at status bytes.
        if (s2 == 0x82 || s2 == 0x83 || s2 == 0x88) {
            VESK_TRACE(TRC_ERROR,
                       "SIEMENS:Card_CardDevice_Impl:check_statusWords: Command %d was executed and File/Record was "
                       "not found.\n",
                       cmd);
            return drv::bare_error(kCardFileMissing);
        }
        if (s2 == 0x84) return failed("dir/file was full");
        break;
    case 0x98:
        if (s2 == 0x40) {
            // The blocked PIN of a PIN command; the unblocking query learns
            // there are no tries left; any other command simply failed.
            pin_zero();
            if (pin_command(cmd)) return drv::blocked_pin(pin_ref);
            if (cmd == kQueryUnblock) {
                unblock = 0;
                return 0;
            }
            return drv::bare_error(E_CARD_ERROR);
        }
        if (s2 == 0x04) {
            // This status carries no count, so the stored one is lowered by hand and held at 0:
            // after get_pin_status_cmd has set 3, one such answer leaves 2.
            pin = pin > 0 ? pin - 1 : 0;
            VESK_TRACE(TRC_ERROR,
                       "SIEMENS:Card_CardDevice_Impl:check_statusWords: Command %d was executed and number of "
                       "attempts was %d for pincode %d.\n",
                       cmd, pin, ref);
            return drv::bare_error(E_CARD_ERROR);
        }
        if (s2 == 0x02) return failed("pincode file was not enabled");
        break;
    case 0x92:
        if (s2 == 0x10) return failed("pincode file was ful");
        break;
    case 0x94:
        if (s2 == 0x04) return failed("desired data was not found");
        break;
    case 0x6D:
        // The card lacks the command: not formatted yet, and a failure.
        VESK_TRACE(TRC_ERROR, "SIEMENS:Card_CardDevice_Impl:check_statusWords: Card not formated.\n");
        return VeskReportError(E_CARD_ERROR, "Card not formated");
    default: break;
    }
    // Reached by breaks from the cases above as well as by unknown first bytes, for instance 6985
    // or 6A86. From here on the result is an error.
    return make_error_message(s1, s2);
}

// --- files -------------------------------------------------------------------------

std::uint32_t CardosCard::select_file_cmd(const Buffer& path, std::uint16_t mode) {
    if (path.size == 0) return VeskReportError(E_DATA_ERROR, "The file ID value is invalid!\n");
    // Nothing is sent in this mode. The first byte is kept for rsa(), and the saved answer and
    // last_cmd_ stay as they were, so stat() still describes the file selected before.
    if (mode == kSelectKeyNumber) {
        key_number_ = path.data[0];
        return 0;
    }
    // A last identifier without its second byte would select something else.
    if (path.size % 2) return VeskReportError(E_DATA_ERROR, "The FID is odd");
    // Set before the card is asked; stat() accepts no other value than 1.
    last_cmd_ = 1;
    selected_ = drv::hex_text({path.data, static_cast<std::size_t>(path.size)});
    Buffer r;
    // A path from the root goes out as one command with P1 = 08 and without the leading 3F00,
    // which that form does not carry: 3F005015 becomes 00 A4 08 00 02 50 15 00. A lone 3F00 has
    // nothing left after that cut and takes the other branch.
    if (path.size > 2 && path.data[0] == 0x3F && path.data[1] == 0x00) {
        VESK_TRACE(TRC_LOGIC,
                   "SIEMENS:Card_CardDevice_Impl:select_file_cmd: Sending select command to select file : "
                   "%02X%02X.\n",
                   path.data[2], path.data[3]);
        Bytes apdu{0x00, 0xA4, 0x08, 0x00, static_cast<std::uint8_t>(path.size - 2)};
        apdu.insert(apdu.end(), path.data + 2, path.data + path.size);
        apdu.push_back(0x00);
        if (std::uint32_t rc = exchange(2, "select_file_cmd", apdu, kSelect, r)) return rc;
    } else {
        // Other paths are walked one identifier at a time, with the mode as P1. The first failure
        // ends the walk, which leaves the card at the last directory it did reach.
        for (std::uint64_t i = 0; i + 1 < path.size; i += 2) {
            VESK_TRACE(TRC_LOGIC,
                       "SIEMENS:Card_CardDevice_Impl:select_file_cmd: Sending select command to select file : "
                       "%02X%02X.\n",
                       path.data[i], path.data[i + 1]);
            const std::uint8_t apdu[] = {0x00, 0xA4, static_cast<std::uint8_t>(mode), 0x00, 0x02,
                                         path.data[i], path.data[i + 1], 0x00};
            if (std::uint32_t rc = exchange(2, "select_file_cmd", apdu, kSelect, r)) return rc;
        }
    }
    // In the walk r is overwritten by each step, so what is saved describes the last file of the
    // path.
    auto d = drv::answer_data(r);
    saved_.assign(d.begin(), d.end());
    VESK_TRACE(TRC_LOGIC,
               "SIEMENS:Card_CardDevice_Impl:select_file_cmd: Select command for file : %s was successfully "
               "executed.\n",
               selected_.c_str());
    return 0;
}

std::uint32_t CardosCard::select_aid_cmd(const Buffer& aid) {
    // The length has to fit the single Lc byte, hence the limit of 255.
    if (aid.size == 0 || aid.size > 255) return VeskReportError(E_DATA_ERROR, "The aid value is invalid!\n");
    // With 2 here stat() refuses to run, because an application's answer is not treated as file
    // information.
    last_cmd_ = 2;
    Bytes apdu{0x00, 0xA4, 0x04, 0x00, static_cast<std::uint8_t>(aid.size)};
    apdu.insert(apdu.end(), aid.begin(), aid.end());
    apdu.push_back(0x00);
    Buffer r;
    if (std::uint32_t rc = exchange(2, "select_aid_cmd", apdu, kSelectAid, r)) return rc;
    auto d = drv::answer_data(r);
    saved_.assign(d.begin(), d.end());
    return 0;
}

// The file control information of the last selection: a template tag, its
// length, then one-byte tags and lengths. Elements are read up to the end of
// the template or of the answer, whichever comes first.
std::uint32_t CardosCard::stat(CardFileInfo& info) {
    // After an application selection or a creation there is no file to describe, even when saved_
    // still holds bytes from earlier.
    if (last_cmd_ != 1 || saved_.empty()) {
        VESK_TRACE(TRC_ERROR, "SIEMENS:Card_CardDevice_Impl:statStat: Missing select_file_cmd\n");
        return VeskReportError(E_DATA_ERROR, "Must select file first");
    }
    const Bytes& a = saved_;
    if (a.size() < 16) {
        VESK_TRACE(TRC_ERROR,
                   "SIEMENS:Card_CardDevice_Impl:stat: The header of this file contains unknown/invalid data\n");
        return VeskReportError(E_DATA_ERROR, "Invalid saved result");
    }
    // Elements may be absent, so the fields are reset first; otherwise a reused info would keep
    // values of the file it described before.
    info.type = 0;
    info.size = info.size2 = 0;
    info.activated = 0;
    info.directories = info.files = 0;
    info.file_id.clear();
    std::string access;
    const std::size_t end = std::min<std::size_t>(2 + std::size_t(a[1]), a.size());
    // Both tests on pos come before an element is read, so one that claims more bytes than remain
    // ends the loop. Take 6F 0E 80 02 01 00 82 01 01 83 02 45 01 85 01 01: end is 16, pos goes 2,
    // 6, 9, 13, 16, and the result is size 256, type 9, identifier 4501 and activated 1.
    for (std::size_t pos = 2; a[1] > 2 && pos + 2 <= end && pos + 2 + a[pos + 1] <= end; pos += 2 + a[pos + 1]) {
        const std::uint8_t tag = a[pos], len = a[pos + 1];
        const std::uint8_t* v = a.data() + pos + 2;
        VESK_TRACE(TRC_DFLOW, "SIEMENS:ParseTLV: TAG %x (Len %d)\n", tag, len);
        switch (tag) {
        case 0x80:
        case 0x81:
            // Big-endian, so 01 2C gives 300. Tags 80 and 81 fill the same two fields, and a value
            // of fewer than two bytes leaves them at 0.
            if (len >= 2) info.size = info.size2 = v[0] << 8 | v[1];
            break;
        case 0x82: info.type = 9; break;
        case 0x83:
            if (len >= 2 && info.file_id.assign(v, 2)) return VeskReportError(E_NO_MEMORY, "stat");
            break;
        case 0x84: break;
        case 0x85: info.activated = len >= 1 && v[0] == 0x01 ? 1 : 0; break;
        case 0x86:
            VESK_TRACE(TRC_DFLOW, "SIEMENS:ParseTLV: Found A(ccess)C(ondition) TAG (Len %d)\n", len);
            // The access bytes are not interpreted: the presence of the tag alone yields this
            // fixed text.
            access = "read:ALW,update:ALW,write:ALW,erase:ALW,rehabilitate:ALW,invalidate:ALW";
            break;
        case 0x8A:
            VESK_TRACE(TRC_DFLOW, "SIEMENS:ParseTLV: Life Cycle Status Integer TAG\n");
            // Tag 85 writes the same field, with 01 as its active value instead of 07. When both
            // occur, the later one in the answer decides.
            info.activated = len >= 1 && v[0] == 0x07 ? 1 : 0;
            break;
        default: VESK_TRACE(TRC_WARNING, "SIEMENS:ParseTLV: Unhandled TAG %x\n", tag); break;
        }
    }
    // The previous string is released here, so info.access must be initialised by the caller
    // before the call.
    VeskStringFree(info.access);
    info.access = VeskStringDup(access.c_str()); // empty without tag 86
    if (!info.access) return VeskReportError(E_NO_MEMORY, "stat");
    return 0;
}

// --- creating files and objects ---------------------------------------------------

std::uint32_t CardosCard::put_data(std::uint8_t p2, const char* label, const Bytes& data) {
    // Lc is one byte, so data must not exceed 255 bytes. The largest object built below has 27
    // bytes of header and 128 of filler, 155 in all.
    Bytes apdu{0x00, 0xDA, 0x01, p2, static_cast<std::uint8_t>(data.size())};
    apdu.insert(apdu.end(), data.begin(), data.end());
    Buffer r;
    return exchange(2, label, apdu, kCreate, r);
}

std::uint32_t CardosCard::create_pin_object(const CardFileCreateInfo& info, std::uint8_t a1, std::uint8_t a2,
                                            std::uint8_t a3) {
    // Reads the last two bytes of the identifier without a check of its own; create_file_cmd has
    // already made sure that there are at least two.
    const std::uint8_t id_hi = info.file_id.data[info.file_id.size - 2], id_lo = info.file_id.data[info.file_id.size - 1];
    // The lengths inside are literal and must follow any change of the lists: tag 86 announces
    // nine bytes, the three access bytes and six FF. The whole object is 25 bytes long.
    Bytes oci{0x83, 0x02, id_hi, id_lo, 0x85, 0x08, 0x03, 0x03, 0x87, 0x03, 0xFF, 0xFF, 0x00, 0x08,
              0x86, 0x09, a1, a2, a3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (std::uint32_t rc = put_data(0x6E, "CreatePinFile: PUT DATA OCI", oci)) return rc;
    // The environment refers to the PIN by the low identifier byte alone, and is written only
    // after the PIN object itself was accepted.
    const Bytes seci{0x83, 0x01, id_lo, 0x86, 0x02, 0x00, 0xFF, 0x8F, 0x06, 0, 0, 0, 0, 0, 0};
    return put_data(0x6D, "CreatePinFile: PUT DATA SECI", seci);
}

// Five placeholder parts of 128 FF bytes and the key's environment; the
// values go in later through the card's own personalisation.
std::uint32_t CardosCard::create_rsa_object(std::uint8_t k) {
    // Parts 20 to 24 hex share the key number k. The last differs in the first byte of its tag 85
    // value, 02 instead of 22.
    for (std::uint8_t part = 0x20; part <= 0x24; ++part) {
        Bytes oci{0x83, 0x02, part, k, 0x85, 0x08, static_cast<std::uint8_t>(part == 0x24 ? 0x02 : 0x22),
                  0x00, 0x8A, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x86, 0x09, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0,
                  0x8F, 0x80};
        oci.insert(oci.end(), 128, 0xFF);
        // A refused part ends the creation, so the environment below is written only when all five
        // objects exist.
        if (std::uint32_t rc = put_data(0x6E, "PUT DATA OCI", oci)) return rc;
    }
    return put_data(0x6D, "PUT DATA SECI", {0x83, 0x01, k, 0x86, 0x02, 0x00, 0xFF, 0x8F, 0x06, 0, 0, 0, 0x03, 0, 0});
}

std::uint32_t CardosCard::create_file_cmd(std::uint32_t, const CardFileCreateInfo& info) {
    if (info.file_id.size < 2) return VeskReportError(E_DATA_ERROR, "Invalid FID");
    // From now on stat() asks for a new selection, because the saved answer would not describe the
    // new file.
    last_cmd_ = 3;
    // Positions 3, 4 and 6 of the caller's access list are the ones used; each code is turned into
    // a card byte by CardosAccessByte.
    const std::uint8_t a1 = CardosAccessByte(info.access[3]), a2 = CardosAccessByte(info.access[4]),
                       a3 = CardosAccessByte(info.access[6]);
    // Only the last two bytes of the identifier are used, so a whole path may be passed. The
    // command itself names no directory: the parent has to be selected beforehand.
    const std::uint8_t id_hi = info.file_id.data[info.file_id.size - 2], id_lo = info.file_id.data[info.file_id.size - 1];
    // The size travels in two bytes, high one first: 300 becomes 01 2C.
    const std::uint8_t s_hi = static_cast<std::uint8_t>(info.size >> 8), s_lo = static_cast<std::uint8_t>(info.size);
    // PINs and RSA keys are objects written with PUT DATA, so these two kinds leave before any
    // CREATE FILE is built. For a key the low identifier byte serves as the key number.
    if (info.kind == 8) return create_pin_object(info, a1, a2, a3);
    if (info.kind == 7) return create_rsa_object(id_lo);
    Bytes fcp;
    if (info.kind == 0) {
        // Tag 86 announces ten bytes, which the insert below supplies as zeros; a1 to a3 play no
        // part for this kind.
        fcp = {0x81, 0x02, s_hi, s_lo, 0x82, 0x01, 0x38, 0x83, 0x02, id_hi, id_lo, 0x85, 0x03, 0x01, s_hi, s_lo,
               0x86, 0x0A};
        fcp.insert(fcp.end(), 10, 0x00);
    } else if (info.kind != 3) {
        // Here the ten bytes of tag 86 are a1, a3 and eight FF. The total is 26 bytes, so the
        // command ends up with Lc 1C, then 62 1A and the list.
        fcp = {0x80, 0x02, s_hi, s_lo, 0x82, 0x01, 0x01, 0x83, 0x02, id_hi, id_lo, 0x85, 0x01, 0x00, 0x86, 0x0A, a1, a3};
        fcp.insert(fcp.end(), 8, 0xFF);
    }
    Bytes apdu{0x00, 0xE0, 0x00, 0x00};
    // Kind 3 has no parameters and sends CREATE FILE with a zero length byte and no template.
    if (fcp.empty()) {
        apdu.push_back(0x00);
    } else {
        // The outer length covers the template's tag and length byte too, hence the 2 on top of
        // the list's size.
        apdu.push_back(static_cast<std::uint8_t>(fcp.size() + 2));
        apdu.push_back(0x62);
        apdu.push_back(static_cast<std::uint8_t>(fcp.size()));
        apdu.insert(apdu.end(), fcp.begin(), fcp.end());
    }
    VESK_TRACE(TRC_LOGIC,
               "SIEMENS:Card_CardDevice_Impl:create_file_cmd: Sending CREATE FILE command to create file : "
               "%02X%02X.\n",
               id_hi, id_lo);
    Buffer r;
    return exchange(2, "CREATE FILE", apdu, kCreate, r);
}

// --- PINs ----------------------------------------------------------------------------

std::uint32_t CardosCard::verify_pin_cmd(std::uint32_t pin_ref, const Buffer& pin) {
    SecureBuffer apdu;
    // P2 is the PIN reference with its top bit set; the unblocking command builds it the same way.
    const std::uint8_t head[] = {0x00, 0x20, 0x00, static_cast<std::uint8_t>(0x80 | pin_ref), 0x08};
    apdu.assign(head, sizeof head);
    if (std::uint32_t rc = drv::append_pin_field(apdu, pin, kPinWidth, "Bad param pin")) return rc;
    // Checked before anything is sent, so an unknown reference costs no try on the card.
    if (pin_ref != kPinAuth && pin_ref != kPinSign) return VeskReportError(E_INTERNAL, "Bad param pinref");
    Buffer r;
    // The reference goes along so that a 63Cx answer lowers the counter of this PIN and yields its
    // own wrong-PIN error. The last argument asks transmit to mask the command, which contains the
    // PIN.
    return exchange(2, "verify_pin_cmd", apdu.span(), kVerify, r, pin_ref, true);
}

std::uint32_t CardosCard::change_pin_cmd(std::uint32_t pin_ref, const Buffer& old_pin, const Buffer& new_pin) {
    SecureBuffer apdu;
    const std::uint8_t head[] = {0x00, 0x24, 0x00, static_cast<std::uint8_t>(pin_ref), 0x10};
    apdu.assign(head, sizeof head);
    // The order is fixed: the old PIN fills the first eight data bytes and the new one the second
    // eight, which together make up the Lc of 10 hex.
    if (std::uint32_t rc = drv::append_pin_field(apdu, old_pin, kPinWidth, "Bad param oldpin")) return rc;
    if (std::uint32_t rc = drv::append_pin_field(apdu, new_pin, kPinWidth, "Bad param newpin")) return rc;
    if (pin_ref != kPinAuth && pin_ref != kPinSign) return VeskReportError(E_INTERNAL, "Bad param pinref");
    Buffer r;
    return exchange(2, "change_pin_cmd", apdu.span(), kChange, r, pin_ref, true);
}

std::uint32_t CardosCard::unblock_cmd(std::uint32_t pin_ref, const Buffer& unblock_code, const Buffer& new_pin) {
    SecureBuffer apdu;
    const std::uint8_t head[] = {0x00, 0x2C, 0x00, static_cast<std::uint8_t>(0x80 | pin_ref), 0x10};
    apdu.assign(head, sizeof head);
    // The unblocking code takes the first field, the new PIN the second. A wrong code changes the
    // unblock counter in the checker and not the PIN's own.
    if (std::uint32_t rc = drv::append_pin_field(apdu, unblock_code, kPinWidth, "Bad param oldpin")) return rc;
    if (std::uint32_t rc = drv::append_pin_field(apdu, new_pin, kPinWidth, "Bad param newpin")) return rc;
    if (pin_ref != kPinAuth && pin_ref != kPinSign) return VeskReportError(E_INTERNAL, "Bad param pinref");
    Buffer r;
    return exchange(2, "unblock_cmd", apdu.span(), kUnblock, r, pin_ref, true);
}

// The card keeps its PIN counter to itself: three is what it starts with.
std::uint32_t CardosCard::get_pin_status_cmd(std::uint32_t pin_ref, std::uint16_t& tries) {
    if (pin_ref != kPinAuth && pin_ref != kPinSign) return VeskReportError(E_INTERNAL, "Bad param pinref");
    // Nothing is asked of the card. Both counters are set, not just the one queried, so this call
    // also overwrites what earlier failures had recorded for the other PIN.
    tries_.pin = {3, 3};
    tries = 3;
    return 0;
}

std::uint32_t CardosCard::pin_unblock_attempt_cmd(std::uint32_t pin_ref, std::uint16_t& tries) {
    if (pin_ref != kPinAuth && pin_ref != kPinSign) return VeskReportError(E_INTERNAL, "Bad param pinref");
    // Cleared first, so that an answer which sets no counter gives 0 and not a number from an
    // earlier query.
    tries_.unblock = {};
    if (std::uint32_t rc = query_unblock_attempt_left(pin_ref)) return rc;
    // The count does not come back as a return value: the query leaves it in tries_, either as 10,
    // as the x of 63Cx, or as 0 after 9840.
    tries = static_cast<std::uint16_t>(tries_.unblock[slot(pin_ref)]);
    return 0;
}

std::uint32_t CardosCard::query_unblock_attempt_left(std::uint32_t pin_ref) {
    // The same instruction as unblock_cmd but with an empty data field, so no code is presented.
    const std::uint8_t apdu[] = {0x00, 0x2C, 0x00, static_cast<std::uint8_t>(pin_ref), 0x00};
    Buffer r;
    // Transmits directly and not through exchange(), because 6985 has to be caught before the
    // checker, which would report it as an error.
    if (std::uint32_t rc = drv::transmit(reader_.get(), 2, "query_unblock_attempt_left", apdu, r)) return rc;
    if (r.size >= 2 && r.data[0] == 0x69 && r.data[1] == 0x85) {
        // The card does not tell: count the ten it starts with.
        tries_.unblock[slot(pin_ref)] = 10;
        return 0;
    }
    return check_statusWords(r, kQueryUnblock, pin_ref);
}

// --- card data, keys -----------------------------------------------------------------

std::uint32_t CardosCard::card_name(char** name) {
    if (name_.empty()) {
        // The result is ignored: the name is fixed and does not depend on the historical bytes, so
        // a reader that cannot supply them does no harm here.
        if (!have_historical_) (void)reader_->get_historical_bytes(historical_);
        have_historical_ = true;
        name_ = "Siemens CardOS 4.3B";
    }
    return drv::out_string(name_.c_str(), name);
}

std::uint32_t CardosCard::card_number(char** number) {
    // Cached after the first success. A failure returns before number_ is set, so the next call
    // tries the card again.
    if (number_.empty()) {
        const std::uint8_t apdu[] = {0x00, 0xCA, 0x01, 0x81, 0x00};
        Buffer r;
        if (std::uint32_t rc = drv::transmit(reader_.get(), 2, "GET DATA", apdu, r)) return rc;
        // The 32 bytes include the two status bytes, and the size test also covers the six bytes
        // at offset 11 to 16 that are cut out below.
        if (check_statusWords(r, kGetData, kPinAuth) || r.size < 32)
            return VeskReportError(E_CARD_ERROR, "Failed to get card number");
        number_ = drv::hex_text({r.data + 11, 6});
    }
    return drv::out_string(number_.c_str(), number);
}

std::uint32_t CardosCard::card_life_cycle(std::uint32_t& state) {
    if (life_cycle_ == 0) {
        const std::uint8_t apdu[] = {0x00, 0xCA, 0x01, 0x83, 0x00};
        Buffer r;
        if (std::uint32_t rc = drv::transmit(reader_.get(), 2, "GET DATA", apdu, r)) return rc;
        // Just a transport failure is reported as an error. When the card refuses the command or
        // sends no data besides the status, the call succeeds with state 0.
        if (check_statusWords(r, kGetData, kPinAuth) == 0 && r.size > 2) {
            // The first data byte decides. An unlisted value gives 0, which is not cached as an
            // answer, so the next call asks once more.
            switch (r.data[0]) {
            case 0x10: life_cycle_ = 3; break;
            case 0x20:
            case 0x23:
            case 0x24: life_cycle_ = 2; break;
            case 0x26:
            case 0x34: life_cycle_ = 1; break;
            case 0x3F: life_cycle_ = 4; break;
            default: life_cycle_ = 0; break;
            }
        }
    }
    state = life_cycle_;
    return 0;
}

std::uint32_t CardosCard::get_public_key(std::uint32_t key_no, const Buffer& path, Buffer& out) {
    // Only the two keys have a public key file the driver knows.
    if (key_no != 1 && key_no != 2) return VeskReportError(E_INTERNAL, "Bad param keyno");
    // This moves the card's current file, and after the call the key file stays selected; a caller
    // who was working in another file has to select it again.
    if (std::uint32_t rc = select_file_cmd(path, kSelectPath)) return rc;
    // The file identifier is 45 followed by the key number: 4501 for key 1, 4502 for key 2.
    const std::uint8_t file[] = {0x45, static_cast<std::uint8_t>(key_no)};
    // The view is a temporary that lives until the call returns. That is enough, because
    // select_file_cmd copies what it keeps.
    if (std::uint32_t rc = select_file_cmd(BufferView(std::span<const std::uint8_t>(file)).get(), kSelectPath))
        return rc;
    Buffer contents;
    // Enough for a 2048-bit key: the template header takes 5 bytes, the modulus 4 + 256 and a
    // three-byte exponent 2 + 3, which makes 270.
    if (std::uint32_t rc = read_cmd(0, 300, contents)) return rc;
    auto key = drv::find_ber_tlv({contents.data, static_cast<std::size_t>(contents.size)}, 0x7F49);
    // Tags 81 and 82 are searched inside the 7F49 template only, since the same tags could mean
    // something else outside it. Without the template both stay empty.
    auto n = key ? drv::find_ber_tlv(*key, 0x81) : std::nullopt;
    auto e = key ? drv::find_ber_tlv(*key, 0x82) : std::nullopt;
    if (!n || !e) return drv::bare_error(kNoEntry);
    return drv::rsa_public_key_der(*n, *e, out);
}

// The raw private-key operation of the key named by mode 2: the caller has
// padded a signature block or passes the cryptogram.
std::uint32_t CardosCard::rsa(const Buffer& input, Buffer& out, const char* op) {
    if (input.size == 0 || input.size > kMaxBlock) {
        VESK_TRACE(TRC_ERROR, "SIEMENS:Card_CardDevice_Impl:%s_cmd: Bad parameter: input\n", op);
        return VeskReportError(E_INTERNAL, "Bad param input");
    }
    // Signing and unwrapping send the same commands; op changes the labels and whether the answer
    // is hidden from the trace.
    const bool sign = std::string(op) == "rsa_sign";
    // Names the key to the card and has to precede the operation, which carries no key number
    // itself. The byte comes from the last selection in key-number mode.
    const std::uint8_t mse[] = {0x00, 0x22, 0x01, 0xB6, 0x03, 0x83, 0x01, key_number_};
    Buffer r;
    if (std::uint32_t rc = exchange(1, op, mse, kRsa, r)) return rc;
    Bytes apdu{0x00, 0x2A, 0x9E, 0x9A};
    // Up to 255 bytes fit a short command: a 128-byte block is sent as 80, the block, 00, which
    // makes 134 bytes with the header.
    if (input.size <= 255) {
        apdu.push_back(static_cast<std::uint8_t>(input.size));
        apdu.insert(apdu.end(), input.begin(), input.end());
        apdu.push_back(0x00);
    } else {
        // A 256-byte block needs the extended form, where a zero byte announces a two-byte length:
        // 00 01 00, the block, then a two-byte expected length, 265 bytes in all.
        apdu.insert(apdu.end(), {0x00, static_cast<std::uint8_t>(input.size >> 8), static_cast<std::uint8_t>(input.size)});
        apdu.insert(apdu.end(), input.begin(), input.end());
        apdu.insert(apdu.end(), {0x01, 0x02});
    }
    // For an unwrap the answer is the deciphered block, so hide is set; a signature may appear in
    // the trace.
    std::uint32_t rc = exchange(2, sign ? "rsa_sign" : "rsa_transform", apdu, kRsa, r, kPinAuth, false, !sign);
    // Leading zeros are dropped, so the result can be shorter than the modulus; a caller who needs
    // the full length has to pad it again on the left.
    if (rc == 0) rc = drv::assign_without_leading_zeros(drv::answer_data(r), out);
    // Runs after failures too, and only once the result has been copied to out, because r holds
    // the deciphered data in the clear.
    secure_wipe(r.data, static_cast<std::size_t>(r.size));
    return rc;
}

} // namespace

// Translates the access codes of a file description into the byte stored on the card. Codes 3 and
// 5 give the same byte, and a code that is not listed gives FF, so an unknown one is never turned
// into the 00 of code 1.
std::uint8_t CardosAccessByte(std::int32_t code) {
    switch (code) {
    case 1: return 0x00;
    case 3:
    case 5: return 0x01; // the administration key: PIN 1, never "always"
    case 4: return 0x02;
    default: return 0xFF;
    }
}

// Creates the card object for a reader. On a missing argument or lack of memory an error is
// returned and *out is left untouched, so the caller must not use it then.
std::uint32_t CardosCardCreate(ICardReaderDevice* reader, ICardCardDevice** out) {
    if (!reader || !out) return VeskReportError(E_INVALID_PARAMETER, "CardosCardCreate: missing parameter");
    // The nothrow form turns lack of memory into an error code, so no exception crosses this
    // interface from the allocation.
    auto* card = new (std::nothrow) CardosCard(reader);
    if (!card) return VeskReportError(E_NO_MEMORY, "CardosCard");
    *out = card;
    return 0;
}

} // namespace vesk
