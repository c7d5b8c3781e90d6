// The TeID and TAK card driver. Every command records its number as the last
// command, so that `stat` can tell whether the selection it reports on was
// the last thing sent; every answer passes the status-word checker with that
// number, which decides which try counter a PIN answer updates.
#include "cardserver/drivers/teid/teid_card.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "cardserver/drivers/common/driver_util.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

using drv::Bytes;
using enum drv::StatusCommand;

constexpr const char* kFamily = "TeID";
// These two numbers share last_command_ and the status checker with the StatusCommand values, so
// they have to stay different from all of those.
constexpr int kCmdRsa = 14;
constexpr int kCmdTeidReadResult = 15;
// PINs must have exactly this length and are not padded. An unblocking code may be shorter and is
// filled up.
constexpr std::size_t kPinLength = 8;
// A short command carries at most 255 data bytes, so a 256-byte block cannot go in one piece: the
// usual split is 255 and 1.
constexpr std::size_t kRsaBlock = 256;
constexpr std::size_t kRsaFirstPart = 255;
// The second part's length byte holds at most 255.
constexpr std::size_t kMaxRsaInput = kRsaFirstPart + 255;
// 90 00 to the tries query (the PIN verified) is the full count, as the
// card does not give one then.
constexpr drv::StatusRules kRules{"Teid", "The card reponse is %d bytes. It should be at least 2", true, false,
                                  E_INTERNAL, true};

// Between calls the object remembers the last command, the length byte of the last selection, the
// selected name for traces and the try counters. A new method that sends something has to set
// last_command_, or stat would take an old selection for the latest command.
class TeidCard final : public ICardCardDevice, public sComBase {
public:
    explicit TeidCard(ICardReaderDevice* reader) : reader_(reader) {}

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCardDevice>(this, id, out);
    }

    std::uint32_t card_features(std::uint32_t& features) override {
        features = kFeatureTwoPins;
        return 0;
    }
    std::uint32_t card_name(char** name) override { return drv::out_string("TeID", name); }
    // Succeeds with an empty number and does not ask the card, so callers must not use the result
    // to tell cards apart.
    std::uint32_t card_number(char** number) override { return drv::out_string("", number); }
    std::uint32_t card_life_cycle(std::uint32_t& state) override {
        state = 3;
        return 0;
    }
    std::uint32_t card_status(std::uint32_t& status) override;
    std::uint32_t select_file_cmd(const Buffer& path, std::uint16_t mode) override;
    std::uint32_t stat(CardFileInfo& info) override;
    std::uint32_t select_aid_cmd(const Buffer& aid) override;
    std::uint32_t create_file_cmd(std::uint32_t, const CardFileCreateInfo&) override {
        return drv::not_supported("create_file_cmd", kFamily);
    }
    std::uint32_t delete_file_cmd(const Buffer&) override { return drv::not_supported("delete_file_cmd", kFamily); }
    std::uint32_t read_cmd(std::uint32_t offset, std::uint32_t length, Buffer& out) override;
    std::uint32_t write_cmd(std::uint32_t offset, const Buffer& data) override;
    std::uint32_t secure_write_cmd(std::uint32_t, const Buffer&) override {
        return drv::not_supported("secure_write_cmd", kFamily);
    }
    std::uint32_t erase_cmd(std::uint32_t, std::uint32_t) override { return drv::not_supported("erase_cmd", kFamily); }
    std::uint32_t secure_erase_cmd(std::uint32_t, std::uint32_t) override {
        return drv::not_supported("secure_erase_cmd", kFamily);
    }
    std::uint32_t verify_pin_cmd(std::uint32_t pin_ref, const Buffer& pin) override;
    std::uint32_t change_pin_cmd(std::uint32_t pin_ref, const Buffer& old_pin, const Buffer& new_pin) override;
    std::uint32_t unblock_cmd(std::uint32_t pin_ref, const Buffer& unblock_code, const Buffer& new_pin) override;
    std::uint32_t get_pin_status_cmd(std::uint32_t pin_ref, std::uint16_t& tries) override;
    std::uint32_t pin_unblock_attempt_cmd(std::uint32_t pin_ref, std::uint16_t& tries) override;
    std::uint32_t get_public_key(std::uint32_t, const Buffer&, Buffer&) override {
        return drv::not_supported("get_public_key", kFamily);
    }
    // Signing and deciphering run the same card commands. They differ in the trace label and in
    // hide_data, which is set for deciphering because its result is plaintext.
    std::uint32_t rsa_sign_cmd(const Buffer& block, Buffer& out) override { return rsa(block, "rsa_sign", false, out); }
    std::uint32_t rsa_unwrap_cmd(const Buffer& cryptogram, Buffer& out) override {
        return rsa(cryptogram, "rsa_unwrap", true, out);
    }
    std::uint32_t sym_encrypt_cmd(const Buffer&, Buffer&) override {
        VESK_TRACE(TRC_ERROR, "VESK: sym_encrypt_cmd not implemented for Teid card\n");
        return VeskReportError(E_NOT_SUPPORTED, "Not implemented");
    }
    std::uint32_t write_options(std::uint32_t& options) override {
        options = 0;
        return 0;
    }
    // Success with an empty buffer means there is no text; whatever the caller's buffer held is
    // cleared.
    std::uint32_t read_nadrix_file(Buffer& out) override {
        out.clear();
        return 0;
    }
    std::uint32_t issue_card() override {
        return VeskReportError(E_NOT_SUPPORTED, "Issuing TEID cards is not supported");
    }

    // The driver's own operations after the contract.
    std::uint32_t query_pin_attempt_left(std::uint32_t pin_ref);
    std::uint32_t power_up() { return reader_->power_up(); }
    std::uint32_t power_down() { return reader_->power_down(); }

private:
    // Private, so the object cannot be deleted or put on the stack from outside; it ends through
    // its reference count.
    ~TeidCard() override { VESK_TRACE(TRC_LOGIC, "VESK: Teid card has been terminated successfully.\n"); }

    // Set masked for commands that carry a PIN or unblocking code, and hide_data for answers that
    // carry deciphered data. Both default to false, so a new command with secrets has to ask for
    // them.
    std::uint32_t send(std::uint32_t kind, const char* label, std::span<const std::uint8_t> apdu, Buffer& r,
                       bool masked = false, bool hide_data = false) {
        return drv::transmit(reader_.get(), kind, label, apdu, r, masked, hide_data);
    }
    // Hands tries_ to the checker, which is how a count in a PIN answer gets stored. Pass pin_ref
    // for PIN commands; leaving it out means the auth PIN.
    std::uint32_t check(const Buffer& r, int cmd, std::uint32_t pin_ref = kPinAuth) {
        return drv::check_status(kRules, r, cmd, pin_ref, tries_);
    }
    std::uint32_t read_result(std::uint8_t n, bool hide_data, Buffer& out);
    std::uint32_t rsa(const Buffer& input, const char* label, bool hide_data, Buffer& out);
    // The pointer refers to the member string and is good only until the next selection changes
    // it.
    const char* selected() const { return selected_.empty() ? "?" : selected_.c_str(); }
    std::uint32_t set_selected(const Buffer& name);

    sComMember<ICardReaderDevice> reader_;
    int last_command_ = 0;
    std::uint8_t last_status_ = 0; // SW2 of the last selection: the length of the answer waiting
    // Hex of the name last asked for, stored before the card has accepted it. It serves only the
    // trace messages.
    std::string selected_;
    drv::PinCounters tries_;
};

// Callers use this before PinCounters::slot, so that only the two PIN references index the
// counters.
bool known_ref(std::uint32_t pin_ref) { return pin_ref == kPinAuth || pin_ref == kPinSign; }

std::uint32_t TeidCard::set_selected(const Buffer& name) {
    LibString hex;
    if (std::uint32_t rc = drv::out_hex({name.data, static_cast<std::size_t>(name.size)}, hex.put())) return rc;
    selected_ = hex.get();
    return 0;
}

// --- files -------------------------------------------------------------------------

std::uint32_t TeidCard::select_file_cmd(const Buffer& path, std::uint16_t mode) {
    if (path.size == 0) return VeskReportError(E_DATA_ERROR, "The file ID value is invalid!\n");
    // Only whole identifiers can be selected: a half one would select the
    // wrong file.
    if (path.size % 2) return VeskReportError(E_DATA_ERROR, "The FID is odd");
    last_command_ = kCmdSelectFile;
    if (std::uint32_t rc = set_selected(path)) return rc;
    Buffer r;
    // One command per identifier, all with the same mode: 3F005015 sends 3F00 and then 5015. The
    // first refusal ends the loop, and the card stays wherever the accepted steps have brought it.
    for (std::uint64_t i = 0; i < path.size; i += 2) {
        const std::uint8_t apdu[] = {0x00, 0xA4, static_cast<std::uint8_t>(mode), 0x00, 0x02, path.data[i],
                                     path.data[i + 1]};
        if (std::uint32_t rc = send(0, "select_file", apdu, r)) return rc;
        if (std::uint32_t rc = check(r, kCmdSelectFile)) return rc;
    }
    // Taken from the last answer only. With 61 1C this keeps 1C, and stat then asks for 28 bytes.
    last_status_ = drv::sw2(r);
    return 0;
}

std::uint32_t TeidCard::select_aid_cmd(const Buffer& aid) {
    // The length has to fit the command's single length byte, hence the limit of 255.
    if (aid.size == 0 || aid.size > 255) return VeskReportError(E_DATA_ERROR, "The aid value is invalid!\n");
    if (std::uint32_t rc = set_selected(aid)) return rc;
    // This also makes stat refuse afterwards, since it reports only on a selection made by
    // select_file_cmd.
    last_command_ = kCmdSelectAid;
    // P1 04 selects by application name, unlike the two-byte identifiers of select_file_cmd.
    Bytes apdu{0x00, 0xA4, 0x04, 0x00, static_cast<std::uint8_t>(aid.size)};
    apdu.insert(apdu.end(), aid.begin(), aid.end());
    Buffer r;
    if (std::uint32_t rc = send(0, "select_aid", apdu, r)) return rc;
    if (std::uint32_t rc = check(r, kCmdSelectAid)) return rc;
    VESK_TRACE(TRC_LOGIC, "VESK: Teid aid %s was selected successfully.\n", selected());
    last_status_ = drv::sw2(r);
    return 0;
}

std::uint32_t TeidCard::read_result(std::uint8_t n, bool hide_data, Buffer& out) {
    // As a result stat works once per selection: fetching the answer makes this the last command,
    // and a second stat is refused until a file is selected again.
    last_command_ = kCmdTeidReadResult;
    const std::uint8_t apdu[] = {0x00, 0xC0, 0x00, 0x00, n};
    Buffer r;
    std::uint32_t rc = send(1, "read_result", apdu, r, false, hide_data);
    if (rc == 0) rc = check(r, kCmdTeidReadResult);
    auto data = drv::answer_data(r);
    if (rc == 0 && out.assign(data.data(), data.size())) rc = VeskReportError(E_NO_MEMORY, "read_result");
    // Comes after the copy into out and also runs when the command failed, so hidden data does not
    // remain in the raw answer on any path.
    if (hide_data) secure_wipe(r.data, static_cast<std::size_t>(r.size));
    return rc;
}

// The file control information waiting after the selection: 6F, its length,
// then tag, length, value elements.
std::uint32_t TeidCard::stat(CardFileInfo& info) {
    // The answer is waiting on the card only directly after the selection. Any other command in
    // between would make GET RESPONSE return something else or fail.
    if (last_command_ != kCmdSelectFile) {
        VESK_TRACE(TRC_ERROR, "VESK: Teid stat failed becuse last command was not select_file\n");
        return VeskReportError(E_DATA_ERROR, "select_file_cmd must be called first");
    }
    Buffer fci;
    if (std::uint32_t rc = read_result(last_status_, false, fci)) return rc;
    const std::size_t size = static_cast<std::size_t>(fci.size);
    const std::uint8_t* a = fci.data;
    auto non_iso = [] { return VeskReportError(E_DATA_ERROR, "Non ISO compatible file select result"); };
    // The length byte must cover exactly the rest of the answer. For example, 6F 08 80 02 01 00 83
    // 02 50 31 has ten bytes, 08 matches, and the result is size 256 and identifier 5031.
    if (size < 2 || a[0] != 0x6F || a[1] != size - 2) return non_iso();
    // The answer's elements are not used for the type: it is 9 for every file.
    info.type = 9;
    info.activated = 1;
    // Elements may be missing, so the fields are reset first; otherwise the caller would keep
    // values from an earlier file.
    info.size = info.size2 = 0;
    info.directories = info.files = 0;
    info.file_id.clear();
    // pos never passes size, because each length is checked before it is added, so the unsigned
    // subtraction cannot wrap. One or two bytes left at the end cannot hold an element with a
    // value and are ignored.
    for (std::size_t pos = 2; size - pos > 2;) {
        const std::uint8_t tag = a[pos], len = a[pos + 1];
        // Checked before the value is touched. A length reaching past the answer rejects the whole
        // of it, although fields of info may already have been changed.
        if (len > size - pos - 2) return non_iso();
        const std::uint8_t* v = a + pos + 2;
        if (tag == 0x80) {
            std::uint32_t n = 0;
            // Builds the number from the high byte down and keeps the low 16 bits: 01 00 gives
            // 256, and 01 02 03 gives 0203.
            for (std::size_t k = 0; k < len; ++k) n = (n << 8 | v[k]) & 0xFFFF;
            info.size = info.size2 = static_cast<std::int32_t>(n);
        } else if (tag == 0x83) {
            if (info.file_id.assign(v, len)) return VeskReportError(E_NO_MEMORY, "stat");
        }
        pos += 2 + len;
    }
    // The old string is freed, so info has to come in initialised. Its replacement is a new
    // allocation that info owns.
    VeskStringFree(info.access);
    info.access = VeskStringDup("");
    if (!info.access) return VeskReportError(E_NO_MEMORY, "stat");
    return 0;
}

std::uint32_t TeidCard::read_cmd(std::uint32_t offset, std::uint32_t length, Buffer& out) {
    // Set before the read, so stat is refused afterwards even when the read fails.
    last_command_ = kCmdReadFile;
    // The shared helper gets this driver's rules and counters, so answers to reads are judged like
    // those of commands sent here.
    std::uint32_t rc = drv::read_binary(reader_.get(), kRules, tries_, offset, length, out);
    if (rc == 0)
        VESK_TRACE(TRC_LOGIC, "VESK: %d bytes was successfully read from Teid file %s.\n", static_cast<int>(out.size),
                   selected());
    return rc;
}

std::uint32_t TeidCard::write_cmd(std::uint32_t offset, const Buffer& data) {
    // Returns before last_command_ changes, so refusing empty data does not spoil a stat that is
    // still due.
    if (data.size == 0) return VeskReportError(E_DATA_ERROR, "The data that should be writen on the card is invaild!\n");
    last_command_ = kCmdWriteFile;
    std::uint32_t rc = drv::write_binary(reader_.get(), kRules, tries_, offset, data);
    if (rc == 0)
        VESK_TRACE(TRC_LOGIC, "VESK: %d bytes was successfully writen into Teid file %s.\n",
                   static_cast<int>(data.size), selected());
    return rc;
}

// --- PINs ----------------------------------------------------------------------------

std::uint32_t TeidCard::verify_pin_cmd(std::uint32_t pin_ref, const Buffer& pin) {
    // All three checks come before the command, so a malformed PIN or a wrong reference costs no
    // try on the card.
    if (pin.size == 0) return VeskReportError(E_CARD_ERROR, "Bad param pin");
    if (!known_ref(pin_ref)) return VeskReportError(E_CARD_ERROR, "Bad param pinref");
    if (pin.size != kPinLength) {
        VESK_TRACE(TRC_ERROR, "VESK: wrong pin length for Teid card\n");
        return VeskReportError(E_CARD_ERROR, "Bad length on pin code");
    }
    last_command_ = kCmdVerifyPin;
    // The command contains the PIN, hence the SecureBuffer here and the masked flag when sending.
    SecureBuffer apdu;
    const std::uint8_t head[] = {0x00, 0x20, 0x00, static_cast<std::uint8_t>(pin_ref), 0x08};
    apdu.assign(head, sizeof head);
    apdu.append(pin.data, kPinLength);
    Buffer r;
    if (std::uint32_t rc = send(0, "verify_pin", apdu.span(), r, true)) return rc;
    return check(r, kCmdVerifyPin, pin_ref);
}

std::uint32_t TeidCard::query_pin_attempt_left(std::uint32_t pin_ref) {
    last_command_ = kCmdQueryPin;
    // A VERIFY with length 0 presents no PIN: the card replies with the tries left, as in 63 C2
    // for two, and none is used up.
    const std::uint8_t apdu[] = {0x00, 0x20, 0x00, static_cast<std::uint8_t>(pin_ref), 0x00};
    Buffer r;
    if (std::uint32_t rc = send(0, "query_pin", apdu, r)) return rc;
    // This method can be called directly with any reference. One that is not a known PIN is passed
    // on as 0, so its answer is not counted for the auth PIN by default.
    return check(r, kCmdQueryPin, known_ref(pin_ref) ? pin_ref : 0);
}

std::uint32_t TeidCard::change_pin_cmd(std::uint32_t pin_ref, const Buffer& old_pin, const Buffer& new_pin) {
    if (old_pin.size == 0) return VeskReportError(E_CARD_ERROR, "Bad param oldpin");
    if (new_pin.size == 0) return VeskReportError(E_CARD_ERROR, "Bad param newpin");
    if (!known_ref(pin_ref)) return VeskReportError(E_CARD_ERROR, "Bad param pinref");
    // Both lengths are checked because the card gets the two PINs as one run of 16 bytes (10) with
    // no separator, and a short one would shift the other.
    if (old_pin.size != kPinLength || new_pin.size != kPinLength) {
        VESK_TRACE(TRC_ERROR, "VESK: Bad length on PIN code to Teid card\n");
        return VeskReportError(E_CARD_ERROR, "Bad length on PIN code");
    }
    last_command_ = kCmdChangePin;
    SecureBuffer apdu;
    const std::uint8_t head[] = {0x80, 0x24, 0x00, static_cast<std::uint8_t>(pin_ref), 0x10};
    apdu.assign(head, sizeof head);
    apdu.append(old_pin.data, kPinLength);
    apdu.append(new_pin.data, kPinLength);
    Buffer r;
    if (std::uint32_t rc = send(0, "change_pin", apdu.span(), r, true)) return rc;
    return check(r, kCmdChangePin, pin_ref);
}

std::uint32_t TeidCard::unblock_cmd(std::uint32_t pin_ref, const Buffer& unblock_code, const Buffer& new_pin) {
    if (unblock_code.size == 0) return VeskReportError(E_CARD_ERROR, "Bad param pukcode");
    if (new_pin.size == 0) return VeskReportError(E_CARD_ERROR, "Bad param newpin");
    // Tested before the general reference check, so the signature PIN gets an access error and not
    // the one for an unknown reference.
    if (pin_ref == kPinSign) {
        VESK_TRACE(TRC_ERROR, "VESK: Unblocking of signature PIN:s not allowed for Teid card\n");
        return VeskReportError(E_ACCESS_DENIED, "Unblocking of signature PIN code not allowed");
    }
    if (pin_ref != kPinAuth) return VeskReportError(E_CARD_ERROR, "Bad param pinref");
    if (new_pin.size != kPinLength) {
        VESK_TRACE(TRC_ERROR, "VESK: Bad length on newpin for Teid card\n");
        return VeskReportError(E_CARD_ERROR, "Bad length on new PIN");
    }
    if (unblock_code.size > kPinLength) {
        VESK_TRACE(TRC_ERROR, "VESK: PUK code too long for Teid card\n");
        return VeskReportError(E_CARD_ERROR, "PUK code too long");
    }
    last_command_ = kCmdUnblockPin;
    SecureBuffer apdu;
    // P2 is fixed, since only the auth PIN gets this far. Length 10 is always 16: eight bytes of
    // code and eight of new PIN.
    const std::uint8_t head[] = {0x80, 0x22, 0x00, 0x01, 0x10};
    apdu.assign(head, sizeof head);
    apdu.append(unblock_code.data, static_cast<std::size_t>(unblock_code.size));
    // Fills a short code with FF up to eight bytes, so that the new PIN starts where the card
    // expects it. A six-byte code gets two of them.
    for (std::uint64_t k = unblock_code.size; k < kPinLength; ++k) {
        const std::uint8_t ff = 0xFF;
        apdu.append(&ff, 1);
    }
    apdu.append(new_pin.data, kPinLength);
    Buffer r;
    if (std::uint32_t rc = send(0, "unblock_pin", apdu.span(), r, true)) return rc;
    // A wrong code stores the tries left and fails with 5512.
    return check(r, kCmdUnblockPin, kPinAuth);
}

std::uint32_t TeidCard::get_pin_status_cmd(std::uint32_t pin_ref, std::uint16_t& tries) {
    if (!known_ref(pin_ref)) return VeskReportError(E_CARD_ERROR, "Bad param pinref");
    // The query has to come first: its status word puts the current count into tries_, which the
    // next line only reads.
    if (std::uint32_t rc = query_pin_attempt_left(pin_ref)) return rc;
    tries = static_cast<std::uint16_t>(tries_.pin[drv::PinCounters::slot(pin_ref)]);
    return 0;
}

std::uint32_t TeidCard::pin_unblock_attempt_cmd(std::uint32_t pin_ref, std::uint16_t& tries) {
    if (!known_ref(pin_ref)) return VeskReportError(E_CARD_ERROR, "Invalid pinref");
    // No command is sent: this is the count held by the driver, as unblocking answers have left
    // it. The signature PIN is accepted here, although unblock_cmd refuses it.
    tries = static_cast<std::uint16_t>(tries_.unblock[drv::PinCounters::slot(pin_ref)]);
    return 0;
}

std::uint32_t TeidCard::card_status(std::uint32_t& status) {
    std::uint16_t tries = 0;
    if (std::uint32_t rc = get_pin_status_cmd(kPinAuth, tries)) return rc;
    // Only the auth PIN decides: 1 while it has tries left, 2 once it is blocked. Every call costs
    // one query to the card.
    status = tries != 0 ? 1 : 2;
    return 0;
}

// --- RSA -------------------------------------------------------------------------------

// The block, right-aligned in 256 bytes, goes in two commands: 255 bytes,
// then the rest; the result waits for GET RESPONSE.
std::uint32_t TeidCard::rsa(const Buffer& input, const char* label, bool hide_data, Buffer& out) {
    if (input.size == 0) return VeskReportError(E_CARD_ERROR, "Bad param input");
    // Up to 510 bytes can be split into two commands, because the second length byte also ends at
    // 255.
    if (input.size > kMaxRsaInput) return VeskReportError(E_INTERNAL, "Bad param input");
    last_command_ = kCmdRsa;
    const std::size_t n = static_cast<std::size_t>(input.size);
    // Shorter input gets a full block and is placed at its end: 128 bytes go to offset 128. Longer
    // input sets the size itself, so 300 bytes are sent as 255 and 45.
    SecureBuffer block(std::max(n, kRsaBlock));
    std::memcpy(block.data() + (block.size() - n), input.data, n);
    const std::size_t rest = block.size() - kRsaFirstPart;
    Buffer r;
    {
        // Each command is built in its own scope, so its copy of the input is released before the
        // next step.
        SecureBuffer apdu;
        const std::uint8_t head[] = {0x80, 0xDA, 0x01, 0x01, static_cast<std::uint8_t>(kRsaFirstPart)};
        apdu.assign(head, sizeof head);
        apdu.append(block.data(), kRsaFirstPart);
        if (std::uint32_t rc = send(1, label, apdu.span(), r)) return rc;
        // The input has been copied by now and is not read again, so clearing out does no harm
        // even if it is the same buffer. A failure in sending leaves out as it was.
        out.clear();
        if (std::uint32_t rc = check(r, kCmdRsa)) return rc;
    }
    {
        SecureBuffer apdu;
        // P2 02 marks the second part, after 01 for the first. The two must follow each other with
        // nothing in between.
        const std::uint8_t head[] = {0x80, 0xDA, 0x01, 0x02, static_cast<std::uint8_t>(rest)};
        apdu.assign(head, sizeof head);
        apdu.append(block.data() + kRsaFirstPart, rest);
        if (std::uint32_t rc = send(1, label, apdu.span(), r)) return rc;
        if (std::uint32_t rc = check(r, kCmdRsa)) return rc;
    }
    Buffer result;
    // SW2 of the second answer is the length to fetch; 61 00 stands for 256 bytes.
    std::uint32_t rc = read_result(drv::sw2(r), hide_data, result);
    // A deciphered block 00 02 ... comes back starting with 02, so the result can be shorter than
    // 256 bytes and callers that need a fixed width have to pad it.
    if (rc == 0) rc = drv::assign_without_leading_zeros({result.data, static_cast<std::size_t>(result.size)}, out);
    // Done for signatures as well as for plaintext, and also after a failure.
    secure_wipe(result.data, static_cast<std::size_t>(result.size));
    return rc;
}

} // namespace

std::uint32_t TeidCardCreate(ICardReaderDevice* reader, ICardCardDevice** out) {
    // Both pointers are required. On any failure *out is left untouched, so the caller should test
    // the return code and not the pointer.
    if (!reader || !out) return VeskReportError(E_INVALID_PARAMETER, "TeidCardCreate: missing parameter");
    // The nothrow form turns a failed allocation into an error code, which keeps exceptions from
    // this allocation away from callers.
    auto* card = new (std::nothrow) TeidCard(reader);
    if (!card) return VeskReportError(E_NO_MEMORY, "TeidCard");
    *out = card;
    return 0;
}

} // namespace vesk
