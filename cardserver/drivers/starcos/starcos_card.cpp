// The StarCOS card driver. Every answer passes the family's status-word
// checker under the number of its command; the driver counts unblocking
// tries itself, as the card does not tell them.
#include "cardserver/drivers/starcos/starcos_card.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "cardserver/drivers/common/driver_util.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

using drv::Bytes;

constexpr const char* kFamily = "StarCOS";
// The PIN commands state their data length as literals, 0x08 for one field and 0x10 for two, so a
// change here must change those bytes as well.
constexpr std::size_t kPinWidth = 8;
// The tries of a PIN that verified (or was unblocked).
constexpr int kPinTries = 3;
// The piece size handed to the chunked reads and writes. It has to stay within the single length
// byte of a short command.
constexpr std::size_t kChunk = 160;
// rsa_transform repeats this size in literals: its Lc of 0x81 is these 128 bytes plus the padding
// indicator, and its Le of 0x80 is 128.
constexpr std::size_t kOperand = 128; // a 1024-bit key
constexpr std::uint32_t kNoEntry = 1; // a result without an entry in the error table
constexpr std::uint8_t kPkcs15AidBytes[] = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};

// Command numbers of the checker.
enum Cmd : int {
    // last_cmd_ shares these numbers, and stat compares it with a plain 1, so kSelect has to keep
    // its value. The numbers also appear in the trace lines.
    kSelect = 1,
    kCreate = 3,
    kDelete = 5,
    kRead = 6,
    kWrite = 7,
    kVerify = 8,
    kQueryPin = 9,
    kChange = 10,
    kUnblock = 11,
    kRsa = 15,
    kGetResponse = 16,
};

struct CardError {
    std::uint8_t sw1, sw2;
    const char* text;
};

// Looked up only after the status words with a meaning of their own have been handled. Both bytes
// must match: 6B 00 finds its text, while 6B 01 is reported with the unknown description.
constexpr CardError kCardErrors[] = {
    {0x69, 0x81, "Authentications operation has ended with failure. Missing key ot key slot error.No relevent crypto "
                 "file, CHV or key file. For RSA key generation indicates the key slot is wrong length for the key."},
    {0x69, 0x82, "Authentications operation has ended with failure. Invalid or no key presented Access condition not "
                 "satisfied due to an invalid key / CHV key, or because no key / CHV key was presented."},
    {0x69, 0x85, "Authentications operation has ended with failure. AC failure or misconfigured key: AC failed "
                 "because the host did not send a Get Challenge command. For internal authentication, indicates the "
                 "key\u2019s input parameters are not self-consistent."},
    {0x69, 0x86, "Authentications operation has ended with failure. Inappropriate context: Selected file is "
                 "inappropriate for the action."},
    {0x6A, 0x80, "Inappropriate context: Selected file is inappropriate for the action, or File ID already exists (if "
                 "creating a file), or file type does not support the record length (if creating a file), or Search "
                 "string not found (if calling Seek), or DF is not empty (if deleting DF)."},
    {0x6A, 0x86, "EMV P1 / P2 error: Incorrect value for P1, P2, or both (if reading EMV record)."},
    {0x6B, 0x00, "Lc (data length) parameter in the command is wrong. Proper length should be equal to SW2."},
    {0x6C, 0x00, "EMV inappropriate context. Selected file is inappropriate for the action (if reading EMV record)."},
    {0x6D, 0x00, "The instruction code INS of the card command (APDU) is wrong."},
    {0x6E, 0x00, "The class code CLA of the card command (APDU) is wrong."},
    {0x6F, 0x00, "General error!. No precise diagnosis could be made."},
};

// Any reference other than the two PINs is reported as a wrong IK, so callers must pass the
// reference that the command really used.
std::uint32_t wrong_pin(std::uint32_t ref) {
    return VeskReportError(ref == kPinAuth   ? E_CARD_WRONG_AUTHPIN
                           : ref == kPinSign ? E_CARD_WRONG_SIGNPIN
                                             : E_CARD_WRONG_IK,
                           "%s", ref == kPinAuth ? "Wrong auth PIN" : ref == kPinSign ? "Wrong sign PIN" : "Wrong IK");
}

Buffer fid(std::uint8_t hi, std::uint8_t lo) {
    Buffer b;
    const std::uint8_t v[] = {hi, lo};
    (void)b.assign(v, 2);
    return b;
}

Buffer path_of(std::initializer_list<std::uint8_t> bytes) {
    Buffer b;
    (void)b.assign(bytes.begin(), bytes.size());
    return b;
}

// Most operations depend on the file selected before them. select_file_cmd keeps the file control
// parameters in saved_, stat decodes them, and write_cmd picks its instruction from the type found
// there. PIN answers update the counters inside check_statusWords, which card_status later reads.
class StarcosCard final : public ICardCardDevice, public sComBase {
public:
    explicit StarcosCard(ICardReaderDevice* reader) : reader_(reader) {}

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
    std::uint32_t card_status(std::uint32_t& status) override;
    std::uint32_t select_file_cmd(const Buffer& path, std::uint16_t mode) override;
    std::uint32_t stat(CardFileInfo& info) override;
    std::uint32_t select_aid_cmd(const Buffer& aid) override;
    std::uint32_t create_file_cmd(std::uint32_t, const CardFileCreateInfo& info) override;
    std::uint32_t delete_file_cmd(const Buffer& path) override;
    std::uint32_t read_cmd(std::uint32_t offset, std::uint32_t length, Buffer& out) override {
        out.clear();
        return drv::read_chunks(reader_.get(), checker(), kChunk, "read_cmd", offset, length, out);
    }
    std::uint32_t write_cmd(std::uint32_t offset, const Buffer& data) override {
        // Types 5 and 6 are the record files, written with APPEND RECORD (E2); the rest go through
        // UPDATE BINARY (D6). The type is that of the last file selected, so a file must be
        // selected before it is written, also right after its creation.
        const bool records = info_.type == 5 || info_.type == 6;
        return drv::write_chunks(reader_.get(), checker(), kChunk, records ? 0xE2 : 0xD6, 0, "write_cmd",
                                 "The data to be writen on the card is invaild!\n", offset, data);
    }
    std::uint32_t secure_write_cmd(std::uint32_t, const Buffer&) override {
        return drv::not_supported("secure_write_cmd", kFamily);
    }
    std::uint32_t erase_cmd(std::uint32_t offset, std::uint32_t length) override {
        // Bounds the temporary block of zeros to 64 KiB. A length of zero builds no block and
        // passes an empty buffer on to write_cmd.
        if (length > 0x10000) return VeskReportError(E_INTERNAL, "Bad param offset");
        Buffer zeros;
        if (length && zeros.assign(Bytes(length, 0x00).data(), length)) return VeskReportError(E_NO_MEMORY, "erase_cmd");
        return write_cmd(offset, zeros);
    }
    std::uint32_t secure_erase_cmd(std::uint32_t, std::uint32_t) override { return 0; }
    std::uint32_t verify_pin_cmd(std::uint32_t pin_ref, const Buffer& pin) override;
    std::uint32_t change_pin_cmd(std::uint32_t pin_ref, const Buffer& old_pin, const Buffer& new_pin) override;
    std::uint32_t unblock_cmd(std::uint32_t pin_ref, const Buffer& unblock_code, const Buffer& new_pin) override;
    std::uint32_t get_pin_status_cmd(std::uint32_t pin_ref, std::uint16_t& tries) override;
    std::uint32_t pin_unblock_attempt_cmd(std::uint32_t pin_ref, std::uint16_t& tries) override {
        // One counter serves both PINs, so a failed unblocking of either lowers the figure
        // reported for both. 0xFFFF stands for a reference without a count.
        tries = pin_ref == kPinAuth || pin_ref == kPinSign ? static_cast<std::uint16_t>(unblock_tries_) : 0xFFFF;
        return 0;
    }
    std::uint32_t get_public_key(std::uint32_t key_no, const Buffer& path, Buffer& out) override;
    std::uint32_t rsa_sign_cmd(const Buffer& block, Buffer& out) override { return rsa_transform(block, out); }
    std::uint32_t rsa_unwrap_cmd(const Buffer& cryptogram, Buffer& out) override {
        return rsa_transform(cryptogram, out);
    }
    std::uint32_t sym_encrypt_cmd(const Buffer&, Buffer&) override {
        return VeskReportError(E_NOT_SUPPORTED, "Cryptoflex does not support sym crypt");
    }
    // Each certificate in a file of its own, deleted and created anew to rewrite it.
    std::uint32_t write_options(std::uint32_t& options) override {
        options = kWriteOwnFile | kWriteRecreate;
        return 0;
    }
    std::uint32_t read_nadrix_file(Buffer& out) override;
    std::uint32_t issue_card() override { return drv::bare_error(E_NOT_SUPPORTED); }

    // The driver's own operations after the contract.
    std::uint32_t check_statusWords(const Buffer& r, int cmd, std::uint32_t pin_ref);
    std::uint32_t query_pin_attempt_left(std::uint32_t pin_ref);

private:
    ~StarcosCard() override = default;

    // The function returned holds a plain pointer to this card, so it must not outlive the call it
    // is made for. It charges answers to the authentication PIN, which is harmless to the counters
    // as long as the command is not one of the PIN commands.
    drv::StatusChecker checker() {
        return [this](const Buffer& r, int cmd) { return check_statusWords(r, cmd, kPinAuth); };
    }
    // A transport error is returned before the status words are looked at, so the counters change
    // only on an answer from the card. PIN commands must pass their own pin_ref, or the result
    // lands on the authentication PIN.
    std::uint32_t exchange(std::uint32_t kind, const char* label, std::span<const std::uint8_t> apdu, int cmd,
                           Buffer& r, std::uint32_t pin_ref = kPinAuth, bool masked = false, bool hide = false) {
        if (std::uint32_t rc = drv::transmit(reader_.get(), kind, label, apdu, r, masked, hide)) return rc;
        return check_statusWords(r, cmd, pin_ref);
    }
    // Gives null for any reference but the two PINs. The IK has no counter here, so callers check
    // the pointer unless the reference was tested earlier.
    int* pin_counter(std::uint32_t ref) {
        return ref == kPinAuth ? &pin_tries_[0] : ref == kPinSign ? &pin_tries_[1] : nullptr;
    }
    std::uint32_t pin_command(std::uint8_t ins, std::uint8_t p1, std::uint32_t pin_ref, const Buffer* first,
                              const Buffer& second, const char* label, int cmd);
    std::uint32_t rsa_transform(const Buffer& input, Buffer& out);

    sComMember<ICardReaderDevice> reader_;
    int last_cmd_ = 0; // 1 after a selection, 3 while creating, 16 during GET RESPONSE
    // Authentication PIN first, signature PIN second. The value -1 means that the card has not yet
    // told a count; it is distinct from 0, which means blocked.
    int pin_tries_[2] = {-1, -1};
    // Starts at 10 for each new driver object. A refused unblocking lowers it by one, and a
    // blocked answer to the unblock command sets it to 0.
    int unblock_tries_ = 10;
    std::string name_, number_, nadrix_;
    Buffer historical_;
    bool have_historical_ = false;
    Bytes saved_; // the file control parameters of the last file selected
    // Set through select_file_cmd in the key number mode and put into the security environment by
    // rsa_transform. It stays in force until the next such call, whatever files are selected
    // between.
    std::uint8_t key_number_ = 0;
    // Refilled by select_file_cmd at each successful selection; write_cmd reads its type.
    CardFileInfo info_;
};

// Turns the last two bytes of an answer into a result, and keeps the PIN counters along the way.
// The same status can mean different things by command: 63 C2 stores two tries and is a success
// for kQueryPin, but a wrong PIN for kVerify.
std::uint32_t StarcosCard::check_statusWords(const Buffer& r, int cmd, std::uint32_t pin_ref) {
    // Must come first, as the status words are taken from the end of the answer and need two bytes
    // there.
    if (r.size < 2)
        return VeskReportError(E_CARD_ERROR, "The card reponse is %d bytes. It should be at least 2",
                               static_cast<int>(r.size));
    const std::uint8_t s1 = drv::sw1(r), s2 = drv::sw2(r);
    const int ref = static_cast<int>(pin_ref);
    // An unblocking is left out of the refill below; unblock_cmd restores the PIN's count itself
    // once the command has succeeded.
    if (s1 == 0x90 && s2 == 0x00) {
        // A PIN that verifies, or that the card answers as verified, has its
        // full count again.
        if (cmd == kVerify || cmd == kQueryPin || cmd == kChange)
            if (int* c = pin_counter(pin_ref)) *c = kPinTries;
        return 0;
    }
    // The command succeeded and SW2 tells how many bytes wait for GET RESPONSE. Fetching them is
    // left to the caller, as select_file_cmd does.
    if (s1 == 0x61) return 0;
    if (s1 == 0x62) {
        if (s2 == 0x82 && cmd == kRead) return 0; // end of file while reading
        return VeskReportError(E_CARD_ERROR, "SW1 status word is SW1_WARNING_MEMORY_UNCHANGED and SW2 is not "
                                             "SW2_END_OF_FILE or READ_FILE_CMD ");
    }
    if (s1 == 0x63) {
        if (s2 & 0xC0) {
            // The figure in SW2 is not used for an unblocking; the driver's own count goes down by
            // one, from 10 to 9 on the first refusal.
            if (cmd == kUnblock) {
                --unblock_tries_;
                VESK_TRACE(TRC_ERROR,
                           "STARCOS:StarcosCard:check_statusWords: Command %d was executed and number of unblocking "
                           "attempts was %d for pincode %d.\n",
                           cmd, unblock_tries_, ref);
            }
            if (cmd == kVerify || cmd == kQueryPin || cmd == kChange) {
                if (int* c = pin_counter(pin_ref)) *c = s2 & 0x0F;
                VESK_TRACE(TRC_ERROR,
                           "STARCOS:StarcosCard:check_statusWords: Command %d was executed and number of pin "
                           "verification attempts was %d for pincode %d.\n",
                           cmd, s2 & 0x0F, ref);
            }
            // A query presents no PIN, so the count in the answer is the result asked for and not
            // a refusal.
            if (cmd == kQueryPin) return 0;
        }
        return wrong_pin(pin_ref);
    }
    if (s1 == 0x69 && s2 == 0x83) {
        // For a query, a blocked PIN is an ordinary answer: the count becomes 0 and
        // get_pin_status_cmd can report it without an error.
        if (cmd == kQueryPin) {
            if (int* c = pin_counter(pin_ref)) *c = 0;
            return 0;
        }
        if (cmd == kUnblock) {
            unblock_tries_ = 0;
            VESK_TRACE(TRC_ERROR,
                       "STARCOS:StarcosCard:check_statusWords: Command %d was executed and number of unblocking "
                       "attempts was %d for pincode %d.\n",
                       cmd, 0, ref);
        }
        if (cmd == kVerify || cmd == kChange) pin_tries_[pin_ref == kPinAuth ? 0 : 1] = 0;
        return drv::blocked_pin(pin_ref);
    }
    // A missing file has a result of its own, so callers can tell it from a real card error.
    if (s1 == 0x6A && (s2 == 0x82 || s2 == 0x83)) {
        VESK_TRACE(TRC_ERROR,
                   "STARCOS:StarcosCard:check_statusWords: Command %d was executed and File/Record was not found.\n",
                   cmd);
        return drv::bare_error(kCardFileMissing);
    }
    if (s1 == 0x6A && s2 == 0x84) {
        VESK_TRACE(TRC_ERROR,
                   "STARCOS:StarcosCard:check_statusWords: Command %d was executed and dir/file was full.\n", cmd);
        return drv::bare_error(E_CARD_ERROR);
    }
    const char* description = "Unknown error description!";
    for (const CardError& e : kCardErrors)
        if (e.sw1 == s1 && e.sw2 == s2) description = e.text;
    return VeskReportError(E_CARD_ERROR, "Card error: SW1=%02X SW2=%02X %s", s1, s2, description);
}

// --- files -------------------------------------------------------------------------

std::uint32_t StarcosCard::select_file_cmd(const Buffer& path, std::uint16_t mode) {
    if (path.size == 0) return VeskReportError(E_DATA_ERROR, "The FID is invalid");
    // In this mode the buffer carries a key number and not a path. Its first byte is kept for
    // rsa_transform and nothing is sent to the card.
    if (mode == kSelectKeyNumber) {
        key_number_ = path.data[0];
        return 0;
    }
    // File identifiers are two bytes each, and the loop below reads them in pairs.
    if (path.size % 2) return VeskReportError(E_DATA_ERROR, "The FID is odd");
    last_cmd_ = 1;
    Buffer r;
    for (std::uint64_t i = 0; i < path.size; i += 2) {
        const std::uint8_t hi = path.data[i], lo = path.data[i + 1];
        // The path is walked one identifier at a time, each selected relative to the one before.
        // For 3F 00 50 15 44 01 the master file goes with P1 00, the PKCS#15 directory with 01 and
        // the file with 02. A step that fails ends the walk, with the card left at the last
        // identifier that was found.
        std::uint8_t p1 = 0x02, p2 = 0x04;
        if (hi == 0x3F && lo == 0x00) p1 = 0x00;
        if (hi == 0x50 && lo == 0x15) p1 = 0x01, p2 = 0x00;
        const std::uint8_t apdu[] = {0x00, 0xA4, p1, p2, 0x02, hi, lo, 0x00};
        if (std::uint32_t rc = exchange(2, "select_file_cmd", apdu, kSelect, r)) return rc;
    }
    // Only the answer to the last identifier counts. It either carries the parameters itself or
    // announces them with 61 xx, where xx becomes the length asked for.
    if (drv::sw1(r) == 0x61) {
        const std::uint8_t apdu[] = {0x00, 0xC0, 0x00, 0x00, drv::sw2(r)};
        last_cmd_ = kGetResponse;
        Buffer fcp;
        if (std::uint32_t rc = drv::transmit(reader_.get(), 1, "read_result", apdu, fcp)) return rc;
        // Cleared before the answer is judged, so a refused GET RESPONSE does not leave the
        // parameters of an earlier file behind.
        saved_.clear();
        if (std::uint32_t rc = check_statusWords(fcp, kGetResponse, kPinAuth)) return rc;
        auto d = drv::answer_data(fcp);
        saved_.assign(d.begin(), d.end());
        last_cmd_ = 1;
    } else {
        auto d = drv::answer_data(r);
        saved_.assign(d.begin(), d.end());
    }
    // write_cmd chooses its instruction by the file's type.
    info_.type = 0;
    (void)stat(info_);
    // The selection stands even when stat fails. The type was zeroed beforehand, and stat sets it
    // before it looks for the size, so a directory that gives no size still selects normally.
    return 0;
}

std::uint32_t StarcosCard::select_aid_cmd(const Buffer& aid) {
    if (aid.size == 0 || aid.size > 255) return VeskReportError(E_DATA_ERROR, "The AID is invalid");
    last_cmd_ = 1;
    Bytes apdu{0x00, 0xA4, 0x04, 0x00, static_cast<std::uint8_t>(aid.size)};
    apdu.insert(apdu.end(), aid.begin(), aid.end());
    apdu.push_back(0x00);
    Buffer r;
    return exchange(2, "select_aid_cmd", apdu, kSelect, r);
}

std::uint32_t StarcosCard::stat(CardFileInfo& info) {
    // The parameters are taken as valid only straight after a selection. Creating a file sets
    // another number here, so stat refuses until something is selected again.
    if (last_cmd_ != 1) {
        VESK_TRACE(TRC_ERROR, "STARCOS:StarcosCard:stat: Last command was not select_file_cmd\n");
        return VeskReportError(E_NOT_SUPPORTED, "File must be selected");
    }
    auto fcp = drv::find_ber_tlv(saved_, 0x62);
    if (!fcp) return drv::bare_error(kNoEntry);
    auto type = drv::find_ber_tlv(*fcp, 0x82);
    if (!type || type->empty()) {
        VESK_TRACE(TRC_ERROR, "STARCOS:StarcosCard:stat: Can't find TAG 82 in FCI data!\n");
        return drv::bare_error(kNoEntry);
    }
    // The inverse of the descriptors that create_file_cmd writes. Both 04 and 14 give type 6, so
    // the difference between them is not visible to callers. An unknown descriptor is only traced
    // and leaves the caller's type as it was.
    switch ((*type)[0]) {
    case 0x04:
    case 0x14: info.type = 6; break;
    case 0x11: info.type = 4; break;
    case 0x12: info.type = 5; break;
    case 0x38: info.type = 0; break;
    default: VESK_TRACE(TRC_ERROR, "STARCOS:StarcosCard:stat: Unknown file type! (0x%x)\n", (*type)[0]); break;
    }
    auto size = drv::find_ber_tlv(*fcp, 0x80);
    if (!size || size->size() < 2) {
        VESK_TRACE(TRC_ERROR, "STARCOS:StarcosCard:stat: Can't find TAG 80 in FCI data!\n");
        return drv::bare_error(kNoEntry);
    }
    // Big-endian, two bytes: 02 00 gives 512.
    info.size = info.size2 = (*size)[0] << 8 | (*size)[1];
    auto id = drv::find_ber_tlv(*fcp, 0x83);
    if (!id || id->size() < 2) {
        VESK_TRACE(TRC_ERROR, "STARCOS:StarcosCard:stat: Can't find TAG 83 in FCI data!\n");
        return drv::bare_error(kNoEntry);
    }
    if (info.file_id.assign(id->data(), 2)) return VeskReportError(E_NO_MEMORY, "stat");
    // These two are not taken from the card's answer; callers always see 0.
    info.directories = info.files = 0;
    // The card gives no access text; the contract's string stays empty.
    if (!info.access && !(info.access = VeskStringDup(""))) return VeskReportError(E_NO_MEMORY, "stat");
    return 0;
}

std::uint32_t StarcosCard::create_file_cmd(std::uint32_t, const CardFileCreateInfo& info) {
    if (info.file_id.size < 2) return VeskReportError(E_DATA_ERROR, "Invalid FID");
    // The last two bytes are used, so a full path works as well as a bare identifier: 3F 00 50 15
    // 44 01 creates 44 01.
    const std::uint8_t hi = info.file_id.data[info.file_id.size - 2], lo = info.file_id.data[info.file_id.size - 1];
    const std::uint8_t s_hi = static_cast<std::uint8_t>(info.size >> 8), s_lo = static_cast<std::uint8_t>(info.size);
    Bytes fcp;
    // A file of kind 4 carries its size here under tag 80, ahead of the descriptor. The other
    // kinds carry theirs under tag 85 after the identifier, and a size of 0 is left out
    // altogether.
    if (info.size != 0 && info.kind == 4) fcp.insert(fcp.end(), {0x80, 0x02, s_hi, s_lo});
    switch (info.kind) {
    case 0: fcp.insert(fcp.end(), {0x82, 0x01, 0x38}); break;
    case 4: fcp.insert(fcp.end(), {0x82, 0x01, 0x11}); break;
    case 5: fcp.insert(fcp.end(), {0x82, 0x02, 0x12, 0x41}); break;
    case 6:
        // The identifier 00 15 alone gets descriptor 04; other files of this kind get 14.
        fcp.insert(fcp.end(), {0x82, 0x02, static_cast<std::uint8_t>(hi == 0x00 && lo == 0x15 ? 0x04 : 0x14), 0x41});
        break;
    default:
        VESK_TRACE(TRC_ERROR, "STARCOS:StarcosCard:CreateHeader: File type %x is not supported by STARCOS cards.\n",
                   info.kind);
        return VeskReportError(E_NOT_SUPPORTED, "Unsupported file type");
    }
    last_cmd_ = kCreate;
    fcp.insert(fcp.end(), {0x83, 0x02, hi, lo});
    if (info.size != 0 && info.kind != 4) fcp.insert(fcp.end(), {0x85, 0x02, s_hi, s_lo});
    fcp.insert(fcp.end(), {0x8A, 0x01, 0x05});
    // Two nested lengths: the inner one counts the parameters, the outer adds the tag 62 and its
    // length byte. A file of kind 4 with 512 bytes has 14 bytes of parameters, so Lc is 0x10 and
    // the inner length 0x0E. The list never exceeds 15 bytes, so one length byte is enough.
    Bytes apdu{0x00, 0xE0, static_cast<std::uint8_t>(info.kind == 0 ? 0x38 : 0x00), 0x00,
               static_cast<std::uint8_t>(fcp.size() + 2), 0x62, static_cast<std::uint8_t>(fcp.size())};
    apdu.insert(apdu.end(), fcp.begin(), fcp.end());
    Buffer r;
    return exchange(0, "create_file_cmd", apdu, kCreate, r);
}

std::uint32_t StarcosCard::delete_file_cmd(const Buffer& path) {
    if (path.size < 2) return VeskReportError(E_DATA_ERROR, "Invalid FID");
    const std::uint8_t apdu[] = {0x00, 0xE4, 0x00, 0x02, 0x02, path.data[0], path.data[1]};
    Buffer r;
    return exchange(0, "delete_file_cmd", apdu, kDelete, r);
}

// --- PINs ----------------------------------------------------------------------------

std::uint8_t pin_p2(std::uint32_t ref) { return ref == kPinAuth ? 0x81 : ref == kPinSign ? 0x82 : static_cast<std::uint8_t>(ref); }

std::uint32_t StarcosCard::verify_pin_cmd(std::uint32_t pin_ref, const Buffer& pin) {
    if (pin.size == 0) return VeskReportError(E_DATA_ERROR, "The pincode value is invalid (empty/uninititated data)");
    // Unlike changing and unblocking, verification also takes the third reference, for which no
    // count of tries is kept.
    if (pin_ref < 1 || pin_ref > 3) return VeskReportError(E_NOT_SUPPORTED, "Invalid pinref");
    SecureBuffer apdu;
    const std::uint8_t head[] = {0x00, 0x20, 0x00, pin_p2(pin_ref), 0x08};
    apdu.assign(head, sizeof head);
    // A PIN that does not fit the field returns here, before anything is sent, so it cannot use up
    // a try on the card.
    if (std::uint32_t rc = drv::append_pin_field(apdu, pin, kPinWidth, "Bad param pin")) return rc;
    Buffer r;
    return exchange(0, "verify_pin_cmd", apdu.span(), kVerify, r, pin_ref, true);
}

// CHANGE REFERENCE DATA and RESET RETRY COUNTER: two 8-byte fields.
std::uint32_t StarcosCard::pin_command(std::uint8_t ins, std::uint8_t p1, std::uint32_t pin_ref, const Buffer* first,
                                       const Buffer& second, const char* label, int cmd) {
    if (first->size == 0) return VeskReportError(E_DATA_ERROR, "Invalid oldpin");
    if (second.size == 0) return VeskReportError(E_DATA_ERROR, "Invalid newpin");
    // Besides checking the input, this guarantees unblock_cmd a counter that is not null.
    if (pin_ref != kPinAuth && pin_ref != kPinSign) return VeskReportError(E_NOT_SUPPORTED, "Invalid pinref");
    SecureBuffer apdu;
    const std::uint8_t head[] = {0x00, ins, p1, pin_p2(pin_ref), 0x10};
    apdu.assign(head, sizeof head);
    // The order is fixed: the old PIN or unblocking code fills the first eight bytes, the new PIN
    // the next eight.
    if (std::uint32_t rc = drv::append_pin_field(apdu, *first, kPinWidth, "Bad param oldpin")) return rc;
    if (std::uint32_t rc = drv::append_pin_field(apdu, second, kPinWidth, "Bad param newpin")) return rc;
    Buffer r;
    return exchange(0, label, apdu.span(), cmd, r, pin_ref, true);
}

std::uint32_t StarcosCard::change_pin_cmd(std::uint32_t pin_ref, const Buffer& old_pin, const Buffer& new_pin) {
    return pin_command(0x24, 0x00, pin_ref, &old_pin, new_pin, "change_pin_cmd", kChange);
}

std::uint32_t StarcosCard::unblock_cmd(std::uint32_t pin_ref, const Buffer& unblock_code, const Buffer& new_pin) {
    // The counter is written below without a null check, which holds because pin_command has
    // already refused every reference but the two PINs. On failure the PIN's count stays as it
    // was.
    if (std::uint32_t rc = pin_command(0x2C, 0x40, pin_ref, &unblock_code, new_pin, "unblock_cmd", kUnblock))
        return rc;
    *pin_counter(pin_ref) = kPinTries;
    return 0;
}

// VERIFY without a data field: the card answers with the state of the PIN and no try is spent. The
// count is not returned but left in pin_tries_ by check_statusWords, with a blocked PIN stored as
// 0.
std::uint32_t StarcosCard::query_pin_attempt_left(std::uint32_t pin_ref) {
    const std::uint8_t apdu[] = {0x00, 0x20, 0x00, pin_p2(pin_ref)};
    Buffer r;
    return exchange(2, "query_pin_attempt_left", apdu, kQueryPin, r, pin_ref);
}

std::uint32_t StarcosCard::get_pin_status_cmd(std::uint32_t pin_ref, std::uint16_t& tries) {
    // Points into pin_tries_, so it shows the fresh value after the query has run.
    int* counter = pin_counter(pin_ref);
    if (!counter) {
        tries = 0xFFFF;
        return 0;
    }
    // Asked every time: what the card says, never a count kept from before.
    if (std::uint32_t rc = query_pin_attempt_left(pin_ref)) return rc;
    tries = static_cast<std::uint16_t>(*counter);
    return 0;
}

// --- keys ------------------------------------------------------------------------------

std::uint32_t StarcosCard::rsa_transform(const Buffer& input, Buffer& out) {
    if (input.size == 0) return VeskReportError(E_DATA_ERROR, "The input data is invalid");
    // The operand has room for a 1024-bit block only.
    if (input.size > kOperand) return VeskReportError(E_INTERNAL, "Bad param input");
    // Must precede the operation, as it names the key to use. The data field is 7 bytes: tag 84
    // with the key number, then tag 89 with its two bytes.
    const std::uint8_t mse[] = {0x00, 0x22, 0x41, 0xB8, 0x07, 0x84, 0x01, key_number_, 0x89, 0x02, 0x11, 0x30};
    Buffer r;
    if (std::uint32_t rc = exchange(1, "rsa_transform", mse, kRsa, r)) return rc;
    out.clear();
    // 00 2A 80 86 81, the padding indicator, the input right-aligned, Le 80.
    Bytes apdu{0x00, 0x2A, 0x80, 0x86, 0x81, 0x00};
    // Zeros on the left keep the number's value while filling the operand: an input of 64 bytes
    // gets 64 zeros in front, one of 128 gets none.
    apdu.resize(apdu.size() + kOperand - input.size, 0x00);
    apdu.insert(apdu.end(), input.begin(), input.end());
    apdu.push_back(0x80);
    std::uint32_t rc = exchange(2, "rsa_transform", apdu, kRsa, r, kPinAuth, false, true);
    // Leading zeros are dropped, so the result can be shorter than 128 bytes and callers must go
    // by its size.
    if (rc == 0) rc = drv::assign_without_leading_zeros(drv::answer_data(r), out);
    // An error stays in rc instead of returning early, so the answer, which may hold deciphered
    // data, is wiped on both outcomes.
    secure_wipe(r.data, static_cast<std::size_t>(r.size));
    return rc;
}

// Selects the directory given, then the key's own file in it, and builds the DER key from the
// modulus and exponent read there. The selection changes: afterwards the key file is the current
// one.
std::uint32_t StarcosCard::get_public_key(std::uint32_t key_no, const Buffer& path, Buffer& out) {
    if (key_no != 1 && key_no != 2) return VeskReportError(E_INTERNAL, "Bad param keyno");
    if (std::uint32_t rc = select_file_cmd(path, kSelectPath)) return rc;
    // Key 1 lives in file 0E 01 and key 2 in 0E 02, which is why other numbers are refused above.
    if (std::uint32_t rc = select_file_cmd(fid(0x0E, static_cast<std::uint8_t>(key_no)), kSelectPath)) return rc;
    CardFileInfo info;
    // Has to follow the selection directly, as it supplies the size for the read.
    if (std::uint32_t rc = stat(info)) return rc;
    Buffer contents;
    if (std::uint32_t rc = read_cmd(0, static_cast<std::uint32_t>(info.size), contents)) return rc;
    std::span<const std::uint8_t> data(contents.data, static_cast<std::size_t>(contents.size));
    auto n = drv::find_ber_tlv(data, 0x81);
    auto e = drv::find_ber_tlv(data, 0x82);
    if (!n || !e) return drv::bare_error(kNoEntry);
    return drv::rsa_public_key_der(*n, *e, out);
}

// --- card data ---------------------------------------------------------------------------

std::uint32_t StarcosCard::card_name(char** name) {
    if (name_.empty()) {
        // The name itself is fixed, but it is given only after the reader has delivered the
        // historical bytes. If that fails nothing is kept, and the next call tries again.
        if (!have_historical_)
            if (std::uint32_t rc = reader_->get_historical_bytes(historical_)) return rc;
        have_historical_ = true;
        name_ = "StarCOS";
    }
    return drv::out_string(name_.c_str(), name);
}

// A failed selection caches nothing: a card without the file has no number.
std::uint32_t StarcosCard::card_number(char** number) {
    if (number_.empty()) {
        if (std::uint32_t rc = select_file_cmd(path_of({0x3F, 0x00, 0x2F, 0x02}), kSelectPath)) return rc;
        CardFileInfo info;
        if (std::uint32_t rc = stat(info)) return rc;
        // The file is a fixed record of ten bytes: the first two are skipped and the eight after
        // them form the number, so the read below relies on this exact size.
        if (info.size != 10) {
            VESK_TRACE(TRC_ERROR, "STARCOS:StarcosCard:card_number: The length of the serial number file is not 10\n");
            return VeskReportError(E_CARD_ERROR, "The length of serial number of this card is not 10");
        }
        Buffer serial;
        if (std::uint32_t rc = read_cmd(2, 8, serial)) return rc;
        // Kept from now on, so later calls send nothing and leave the selected file alone. The
        // first call moves the selection to the serial number file.
        number_ = drv::hex_text({serial.data, static_cast<std::size_t>(serial.size)});
    }
    return drv::out_string(number_.c_str(), number);
}

std::uint32_t StarcosCard::card_status(std::uint32_t& status) {
    status = 1;
    // The temporary view lives until the call has ended, and select_aid_cmd copies the bytes into
    // its command. A card that refuses the application is still a success, with status 1.
    if (select_aid_cmd(BufferView(std::span<const std::uint8_t>(kPkcs15AidBytes)).get())) return 0;
    // An exhausted unblocking count outranks a blocked authentication PIN. The counts come from
    // earlier answers and no query is sent here, so a PIN not yet asked about (-1) gives 1.
    status = unblock_tries_ == 0 ? 5 : pin_tries_[0] == 0 ? 2 : 1;
    return 0;
}

std::uint32_t StarcosCard::card_life_cycle(std::uint32_t& state) {
    state = 1;
    if (select_aid_cmd(BufferView(std::span<const std::uint8_t>(kPkcs15AidBytes)).get())) return 0;
    // Relies on the application selected just before, since a single identifier is looked up in
    // the current directory.
    if (select_file_cmd(fid(0x43, 0x01), kSelectPath)) return 0;
    Buffer head;
    // A file that cannot be read or holds fewer than four bytes leaves the state at 1, like a
    // missing application or file.
    if (read_cmd(0, 16, head) || head.size < 4) return 0;
    // Four zero bytes at the start mean state 2. One byte that is not zero is enough for 3, as in
    // 30 82 01 00.
    state = head.data[0] || head.data[1] || head.data[2] || head.data[3] ? 3 : 2;
    return 0;
}

std::uint32_t StarcosCard::read_nadrix_file(Buffer& out) {
    // An empty file leaves this string empty, so it is selected and read again at the next call;
    // other contents are read once.
    if (nadrix_.empty()) {
        if (std::uint32_t rc = select_file_cmd(path_of({0x3F, 0x00, 0x2F, 0xFF}), kSelectPath)) return rc;
        CardFileInfo info;
        if (std::uint32_t rc = stat(info)) return rc;
        Buffer contents;
        if (std::uint32_t rc = read_cmd(0, static_cast<std::uint32_t>(info.size), contents)) return rc;
        // Kept and handed out as hexadecimal text, so out holds characters and not the raw bytes
        // of the file.
        nadrix_ = drv::hex_text({contents.data, static_cast<std::size_t>(contents.size)});
    }
    if (out.assign(nadrix_.data(), nadrix_.size())) return VeskReportError(E_NO_MEMORY, "read_nadrix_file");
    return kNoEntry;
}

} // namespace

// Builds the driver for a reader. *out is written only on success, so after an error it still
// holds what the caller put there.
std::uint32_t StarcosCardCreate(ICardReaderDevice* reader, ICardCardDevice** out) {
    if (!reader || !out) return VeskReportError(E_INVALID_PARAMETER, "StarcosCardCreate: missing parameter");
    auto* card = new (std::nothrow) StarcosCard(reader);
    if (!card) return VeskReportError(E_NO_MEMORY, "StarcosCard");
    // The card is powered up and down once; nothing is sent.
    (void)reader->power_up();
    (void)reader->power_down();
    *out = card;
    // The results of powering up and down are not looked at, so the driver is handed out even if
    // the card did not respond.
    return 0;
}

} // namespace vesk
