// The SetCOS driver. The version code from the historical bytes picks the
// PIN references, the public-key commands and the RSA command set: below 44
// the old PERFORM RSA, 44 to 48 MSE naming the key file and PSO, 49 (Instant
// EID IP10) MSE naming the key number, PSO HASH of the digest and a
// decipher that returns the bare message.
#include "cardserver/drivers/setcos/setcos_card.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <initializer_list>
#include <new>
#include <string>

#include "cardserver/drivers/common/driver_util.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

using drv::Bytes;
using enum drv::StatusCommand;

// This name is handed to drv::not_supported by the operations this driver refuses.
constexpr const char* kFamily = "setcos";
// The number of block bytes in the first of two chained PSO commands. Version 49 sends one more
// there, for the 00 that leads its cryptogram.
constexpr std::size_t kChainPart = 128;
// 2048 bits. key_info refuses anything longer, while key_7f49 allows one byte more, for a modulus
// that arrives with a leading 00.
constexpr std::size_t kMaxKeyBytes = 256;
constexpr drv::StatusRules kRules{"Setcos", "The card reponse is %d bytes. It should be at least 2", true, false};

// h2 and h3 are compared with the third and fourth historical bytes. The code is more than a
// label: the driver compares it by range (below 44, 44 to 49), so a new row must get a number that
// falls into the range whose commands the card understands.
struct VersionRow {
    std::uint8_t h2, h3;
    int code;
    const char* name;
};
// Both bytes of a row must match, so 10 44 gives 44 while 11 44 gives 45. Two rows may share a
// code, as 43 does; they then need the same name, because version_name returns the first row it
// finds.
constexpr VersionRow kVersions[] = {
    {0x21, 0x30, 1, "Setcos 3.0"},    {0x51, 0x31, 2, "Setcos 3.1.1"},  {0x28, 0x32, 4, "Setcos 3.2.1"},
    {0x16, 0x32, 5, "Setcos 3.2.2"},  {0x80, 0x32, 7, "Setcos 3.2.4"},  {0x40, 0x33, 8, "Setcos 3.3.0"},
    {0x80, 0x34, 9, "Setcos 3.4.0"},  {0x61, 0x35, 10, "Setcos 3.5.0"}, {0x42, 0x41, 41, "Setcos 4.1.0"},
    {0x80, 0x42, 42, "Setcos 4.2.0"}, {0x11, 0x43, 43, "Setcos 4.3.1"}, {0x16, 0x43, 43, "Setcos 4.3.1"},
    {0x10, 0x44, 44, "Setcos 4.4.0"}, {0x11, 0x44, 45, "Setcos 4.4.1"},
};

// Codes 46 to 49 have no table row, since they are derived from a later pair of historical bytes.
// An unknown card, code 0, gets the empty name.
const char* version_name(int code) {
    for (const auto& v : kVersions)
        if (v.code == code) return v.name;
    switch (code) {
    case 46: return "Instant EID IP8";
    case 47: return "Instant EID IP9";
    case 48: return "Instant EID IP9B";
    case 49: return "Instant EID IP10";
    default: return "";
    }
}

// Tells SetcosParseACTag which of its two encodings of tag 86 to read: groups led by an access
// mode byte for these versions, one byte per operation for the others.
bool compact_version(int v) { return v >= 44 && v <= 49; }

// One card behind one reader. create() fixes version_, and nearly every method branches on it. The
// selection calls leave state that later calls depend on: stat() needs the waiting FCI length,
// rsa() needs fid_ or key_number_. Select the file or key first, then call stat, read, write or
// the RSA commands.
class SetcosCard final : public ICardCardDevice, public sComBase {
public:
    // Sends nothing. Until create() has run, version_ is 0, which takes the same branches as the
    // old cards below 44.
    explicit SetcosCard(ICardReaderDevice* reader) : reader_(reader) {}

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCardDevice>(this, id, out);
    }

    std::uint32_t create() {
        Buffer h;
        if (std::uint32_t rc = reader_->get_historical_bytes(h)) return rc;
        version_ = SetcosVersion(h.span());
        return 0;
    }

    // On version 49 rsa_unwrap_cmd gives the bare message, so the caller must be told that no
    // padding is left to strip. The other versions return the padded block.
    std::uint32_t card_features(std::uint32_t& features) override {
        features = version_ == 49 ? kFeatureTwoPins | kFeatureUnwrapStripped : kFeatureTwoPins;
        return 0;
    }
    std::uint32_t card_name(char** name) override { return drv::out_string(version_name(version_), name); }
    std::uint32_t card_number(char** number) override;
    std::uint32_t card_life_cycle(std::uint32_t& state) override;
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
        return drv::not_supported("erase_cmd", kFamily);
    }
    std::uint32_t verify_pin_cmd(std::uint32_t pin_ref, const Buffer& pin) override;
    std::uint32_t change_pin_cmd(std::uint32_t pin_ref, const Buffer& old_pin, const Buffer& new_pin) override;
    std::uint32_t unblock_cmd(std::uint32_t pin_ref, const Buffer& unblock_code, const Buffer& new_pin) override;
    std::uint32_t get_pin_status_cmd(std::uint32_t pin_ref, std::uint16_t& tries) override;
    std::uint32_t pin_unblock_attempt_cmd(std::uint32_t pin_ref, std::uint16_t& tries) override;
    std::uint32_t get_public_key(std::uint32_t key_no, const Buffer& path, Buffer& out) override;
    // Signing and unwrapping share rsa(); the flag picks the status command, the templates for
    // version 49 and whether the traffic is hidden.
    std::uint32_t rsa_sign_cmd(const Buffer& block, Buffer& out) override { return rsa(block, true, out); }
    std::uint32_t rsa_unwrap_cmd(const Buffer& cryptogram, Buffer& out) override {
        return rsa(cryptogram, false, out);
    }
    std::uint32_t sym_encrypt_cmd(const Buffer&, Buffer&) override {
        VESK_TRACE(TRC_ERROR, "VESK: setcos sym_encrypt_cmd not implemented\n");
        return VeskReportError(E_NOT_SUPPORTED, "Not implemented");
    }
    std::uint32_t write_options(std::uint32_t& options) override {
        options = 0;
        return 0;
    }
    std::uint32_t read_nadrix_file(Buffer&) override { return E_NOT_FOUND; }
    std::uint32_t issue_card() override { return drv::bare_error(E_NOT_SUPPORTED); }

    // The driver's own operations after the contract.
    std::uint32_t query_pin_attempt_left(std::uint32_t pin_ref);
    std::uint32_t query_unblock_attempt_left(std::uint32_t pin_ref);

private:
    // Private, so outside code can neither delete a card nor put one on the stack; its life is
    // governed by the reference count.
    ~SetcosCard() override = default;

    // A nonzero result means the exchange itself failed. The card's status bytes are left for
    // check() or the caller to judge. masked is set for the commands that carry a PIN or unblock
    // code, hide_data for deciphering.
    std::uint32_t send(std::uint32_t kind, const char* label, std::span<const std::uint8_t> apdu, Buffer& r,
                       bool masked = false, bool hide_data = false) {
        return drv::transmit(reader_.get(), kind, label, apdu, r, masked, hide_data);
    }
    // Passing tries_ lets the status check record the tries left that a PIN command reports.
    // pin_ref matters for PIN commands, so the other callers leave it at its default.
    std::uint32_t check(const Buffer& r, int cmd, std::uint32_t pin_ref = kPinAuth) {
        return drv::check_status(kRules, r, cmd, pin_ref, tries_);
    }
    // Gives auth and sign references of 01 and 82 for versions 44 and 45, 81 and 82 for 46 to 49,
    // and 01 and 02 for the rest. Whatever is not kPinSign is treated as the auth PIN, so methods
    // that act on a PIN must refuse other references themselves.
    std::uint8_t pin_p2(std::uint32_t pin_ref) const {
        const bool two = pin_ref == kPinSign;
        if (version_ == 44 || version_ == 45) return two ? 0x82 : 0x01;
        if (version_ >= 46 && version_ <= 49) return two ? 0x82 : 0x81;
        return two ? 0x02 : 0x01;
    }
    std::uint32_t pin_command(const char* label, int cmd, std::uint32_t pin_ref, const SecureBuffer& apdu);
    std::uint32_t read_result(std::uint8_t le, bool hide, Bytes& data);
    // Takes the path as bytes, two per file ID: {3F, 00, 00, 02} selects 3F00 and then 0002.
    std::uint32_t select_path(std::initializer_list<std::uint8_t> path) {
        Buffer b;
        if (b.assign(path.begin(), path.size())) return VeskReportError(E_NO_MEMORY, "select");
        return select_file_cmd(b, kSelectPath);
    }
    std::uint32_t key_info(int cmd, std::size_t& n_bytes, std::size_t& e_bytes);
    std::uint32_t key_7f49(std::uint8_t key, int cmd, Bytes& modulus, Bytes& exponent);
    std::uint32_t rsa(const Buffer& input, bool sign, Buffer& out);

    sComMember<ICardReaderDevice> reader_;
    int version_ = 0;
    int last_kind_ = 0;            // 0 none, 1 file, 2 application
    std::uint8_t last_length_ = 0; // SW2 of the last selection: its FCI waiting
    // Tries left, one slot per PIN for the PIN itself and one for its unblock code. The query
    // methods fill it, and the public status methods read their result from it.
    drv::PinCounters tries_;
    // The ID of the last file the card accepted. Versions 44 to 48 name the RSA key by it in MSE,
    // so selecting another file between the key file and rsa() changes the key that is used.
    std::uint8_t fid_[2] = {};
    // Set by select_file_cmd in kSelectKeyNumber mode and used by rsa() for version 49.
    std::uint8_t key_number_ = 0;
};

// Returns 0 for an answer shorter than four bytes or one that matches nothing. The table goes
// first; the pair 80 65 then marks the cards whose version sits further on in the historical
// bytes.
int setcos_version_from(std::span<const std::uint8_t> h) {
    if (h.size() < 4) return 0;
    for (const auto& v : kVersions)
        if (v.h2 == h[2] && v.h3 == h[3]) return v.code;
    if (h[2] != 0x80 || h[3] != 0x65) return 0;
    // The low byte comes first: h[7] = 40 and h[8] = A9 give A940, which is version 46. With eight
    // bytes or fewer the value is 0, which falls to the default below.
    const unsigned eid = h.size() > 8 ? unsigned(h[8]) << 8 | h[7] : 0;
    VESK_TRACE(TRC_LOGIC, "VESK: Setcos EID Version is %x\n", eid);
    switch (eid) {
    case 0xA940: return 46;
    case 0xC800: return 47;
    case 0xF301: return 48;
    case 0xEF00: return 49;
    case 0x1100: VESK_TRACE(TRC_ERROR, "VESK: IPDRIME 940 SIS cards not supported by setcos driver!!\n"); return 49;
    // An EID value that is not listed is driven like version 49.
    default: return 49;
    }
}

// --- files ---------------------------------------------------------------------------

std::uint32_t SetcosCard::select_file_cmd(const Buffer& path, std::uint16_t mode) {
    if (path.size == 0) return VeskReportError(E_DATA_ERROR, "The file ID value is invalid!\n");
    // Nothing is sent to the card here. The first byte is remembered for rsa(), and the file
    // selected on the card stays as it was.
    if (mode == kSelectKeyNumber) {
        key_number_ = path.data[0];
        return 0;
    }
    // Answered as missing without asking the card, so the earlier selection and its waiting FCI
    // length are left alone.
    if (path.size >= 2 && path.data[0] == 0x2F && path.data[1] == 0xFF) return drv::bare_error(kCardFileMissing);
    last_kind_ = 1;
    // One SELECT for each two-byte file ID: 3F 00 50 15 sends two commands. The bound i + 1 keeps
    // the second byte of the pair inside the path. mode goes out as P1 on each of them.
    for (std::uint64_t i = 0; i + 1 < path.size; i += 2) {
        const std::uint8_t apdu[] = {0x00, 0xA4, static_cast<std::uint8_t>(mode), 0x00, 0x02, path.data[i],
                                     path.data[i + 1]};
        Buffer r;
        if (std::uint32_t rc = send(0, "SELECT FILE", apdu, r)) return rc;
        if (std::uint32_t rc = check(r, kCmdSelectFile)) return rc;
        // Stored after the card has accepted the ID, so when a long path fails halfway, fid_ names
        // the last file that was really reached.
        fid_[0] = path.data[i];
        fid_[1] = path.data[i + 1];
        // Overwritten at each step, so after the loop it belongs to the last file of the path,
        // which is the one stat() is asked about.
        last_length_ = drv::sw2(r);
    }
    return 0;
}

std::uint32_t SetcosCard::select_aid_cmd(const Buffer& aid) {
    // The length has to fit in the single Lc byte.
    if (aid.size == 0 || aid.size > 255) return VeskReportError(E_DATA_ERROR, "The aid value is invalid!\n");
    // Makes stat() refuse until a file is selected, as its parser expects the FCI of a file.
    last_kind_ = 2;
    Bytes apdu{0x00, 0xA4, 0x04, 0x00, static_cast<std::uint8_t>(aid.size)};
    apdu.insert(apdu.end(), aid.begin(), aid.end());
    Buffer r;
    if (std::uint32_t rc = send(2, "SELECT AID", apdu, r)) return rc;
    if (std::uint32_t rc = check(r, kCmdSelectAid)) return rc;
    last_length_ = drv::sw2(r);
    return 0;
}

// GET RESPONSE for `le` bytes (0: 256), again while the card says 61 xx.
std::uint32_t SetcosCard::read_result(std::uint8_t le, bool hide, Bytes& data) {
    for (;;) {
        const std::uint8_t apdu[] = {0x00, 0xC0, 0x00, 0x00, le};
        Buffer r;
        if (std::uint32_t rc = send(1, "READ RESULT", apdu, r, false, hide)) return rc;
        if (std::uint32_t rc = check(r, kCmdReadResult)) return rc;
        auto d = drv::answer_data(r);
        data.insert(data.end(), d.begin(), d.end());
        // Both status bytes are taken before the wipe, which covers the whole answer including
        // them. SW2 becomes the next length: 61 10 makes the next round ask for 16 bytes.
        const bool more = drv::sw1(r) == 0x61;
        le = drv::sw2(r);
        if (hide) secure_wipe(r.data, static_cast<std::size_t>(r.size));
        if (!more) return 0;
    }
}

// The FCI that the last selection left waiting: 6F, its length, then tag,
// one-byte length, value elements. Elements running past it give 504.
std::uint32_t SetcosCard::stat(CardFileInfo& info) {
    // An application selection is refused as well as no selection at all.
    if (last_kind_ != 1) {
        VESK_TRACE(TRC_ERROR, "VESK: Missing setcos select_file_cmd\n");
        return VeskReportError(E_DATA_ERROR, "Must select file first");
    }
    Bytes fci;
    if (std::uint32_t rc = read_result(last_length_, false, fci)) return rc;
    auto invalid = [] {
        VESK_TRACE(TRC_ERROR, "VESK: The header of this setcos file contains unknown/invalid data\n");
        return VeskReportError(E_DATA_ERROR, "Invalid saved result");
    };
    // Also guarantees that the tag and length bytes at the start are there to be read.
    if (fci.size() < 16) return invalid();
    // The template's own length decides where parsing stops, capped by what really arrived. A
    // length byte of 1A gives an end of 28, and bytes after that are ignored.
    const std::size_t end = std::min<std::size_t>(2 + fci[1], fci.size());
    // These values stand when the matching tag is absent: unknown type, no size, not activated.
    info.type = 9;
    info.size = info.size2 = 0;
    info.activated = 0;
    info.directories = info.files = 0;
    info.file_id.clear();
    std::string access;
    for (std::size_t pos = 2; pos < end;) {
        // The first test must come before the second, which reads the length byte. An element of
        // length 0 that ends exactly at the end is accepted.
        if (pos + 2 > end || pos + 2 + fci[pos + 1] > end) return invalid();
        const std::uint8_t tag = fci[pos], len = fci[pos + 1];
        const std::span<const std::uint8_t> v(fci.data() + pos + 2, len);
        switch (tag) {
        case 0x81: {
            std::int32_t size = 0;
            // Big-endian, from at most three bytes, so the result cannot exceed FFFFFF and stays
            // positive in 32 signed bits. 01 00 gives 256.
            for (std::uint8_t b : v.first(std::min<std::size_t>(len, 3))) size = size << 8 | b;
            info.size = info.size2 = size;
            break;
        }
        case 0x82:
            if (len >= 1) {
                const std::uint8_t d = v[0];
                // Two of these results matter again in SetcosParseACTag: 0 selects the directory
                // wording, and for versions outside 44 to 49 types 0 and 4 are the ones that get
                // an access text.
                info.type = d == 0x01               ? 4
                            : d >= 0x02 && d <= 0x05 ? 6
                            : d == 0x06 || d == 0x07 ? 5
                            : d == 0x08             ? 7
                            : d == 0x09             ? 8
                            : d == 0x38             ? 0
                                                    : 9;
            }
            break;
        case 0x83:
            if (len == 2 && info.file_id.assign(v.data(), 2)) return VeskReportError(E_NO_MEMORY, "stat");
            break;
        case 0x85: info.activated = len >= 1 && v[0] == 1; break;
        // Tags 85 and 8A both set the flag, each with its own value for active (01 and 07). If a
        // card sends both, the later one decides.
        case 0x8A: info.activated = len >= 1 && v[0] == 0x07; break;
        case 0x86:
            // Uses the type found so far, so tag 82 has to precede 86 in the FCI. While the type
            // is still 9, a directory's rights would be worded as a file's.
            access = SetcosParseACTag(version_, info.type, v);
            VESK_TRACE(TRC_DFLOW, "VESK: Setcos ParseACTag AC for %x%x is %s\n", fid_[0], fid_[1], access.c_str());
            break;
        default: VESK_TRACE(TRC_WARNING, "VESK: Setcos Unhandled TAG %x\n", tag); break;
        }
        pos += 2 + len;
    }
    // The caller may reuse one CardFileInfo for several files, so the old text is released before
    // it is replaced. Without a tag 86 the new text is empty, not null.
    VeskStringFree(info.access);
    info.access = VeskStringDup(access.c_str());
    if (!info.access) return VeskReportError(E_NO_MEMORY, "stat");
    return 0;
}

// Carries no file ID: it reads from whichever file the last selection made current, as write_cmd
// writes to it.
std::uint32_t SetcosCard::read_cmd(std::uint32_t offset, std::uint32_t length, Buffer& out) {
    return drv::read_binary(reader_.get(), kRules, tries_, offset, length, out);
}

std::uint32_t SetcosCard::write_cmd(std::uint32_t offset, const Buffer& data) {
    return drv::write_binary(reader_.get(), kRules, tries_, offset, data);
}

// --- PINs --------------------------------------------------------------------------------

// Sends a PIN-carrying command. A card that calls the PIN field malformed
// (6A80) has not counted a try: the reference's wrong-PIN code is reported
// with the tries it last gave, and no further PIN is sent.
std::uint32_t SetcosCard::pin_command(const char* label, int cmd, std::uint32_t pin_ref, const SecureBuffer& apdu) {
    Buffer r;
    if (std::uint32_t rc = send(0, label, apdu.span(), r, true)) return rc;
    // Tested before check(), so that a malformed field is turned into the wrong-PIN code here. The
    // callers have already limited pin_ref to the auth and sign PINs, so anything but auth means
    // sign.
    if (r.size == 2 && drv::sw1(r) == 0x6A && drv::sw2(r) == 0x80) {
        VESK_TRACE(TRC_ERROR, "VESK: Setcos command %d: the card refused the PIN as malformed, no try counted\n", cmd);
        return drv::bare_error(pin_ref == kPinAuth ? E_CARD_WRONG_AUTHPIN : E_CARD_WRONG_SIGNPIN);
    }
    return check(r, cmd, pin_ref);
}

std::uint32_t SetcosCard::verify_pin_cmd(std::uint32_t pin_ref, const Buffer& pin) {
    // The issuer reference succeeds at once, and no command is sent for it.
    if (pin_ref == kPinIssuer) return 0;
    SecureBuffer apdu;
    const std::uint8_t head[] = {0x00, 0x20, 0x00, 0x00, 0x08};
    apdu.assign(head, sizeof head);
    // The field has to come out 8 bytes wide, because the header already says Lc 08.
    if (std::uint32_t rc = drv::append_pin_field(apdu, pin, 8, "Bad param pin")) return rc;
    if (pin_ref != kPinAuth && pin_ref != kPinSign) return VeskReportError(E_INTERNAL, "Bad param pinref");
    // P2 is filled in after the reference has been checked, since pin_p2 would turn an unknown one
    // into the auth PIN and cost that PIN a try.
    apdu[3] = pin_p2(pin_ref);
    return pin_command("VERIFY PIN", kCmdVerifyPin, pin_ref, apdu);
}

std::uint32_t SetcosCard::change_pin_cmd(std::uint32_t pin_ref, const Buffer& old_pin, const Buffer& new_pin) {
    SecureBuffer apdu;
    // Lc 10 covers two fields of 8 bytes, which the card expects in this order: old PIN, then new
    // PIN.
    const std::uint8_t head[] = {0x00, 0x24, 0x00, 0x00, 0x10};
    apdu.assign(head, sizeof head);
    if (std::uint32_t rc = drv::append_pin_field(apdu, old_pin, 8, "Bad param oldpin")) return rc;
    if (std::uint32_t rc = drv::append_pin_field(apdu, new_pin, 8, "Bad param newpin")) return rc;
    if (pin_ref != kPinAuth && pin_ref != kPinSign) return VeskReportError(E_INTERNAL, "Bad param pinref");
    apdu[3] = pin_p2(pin_ref);
    return pin_command("CHANGE PIN", kCmdChangePin, pin_ref, apdu);
}

std::uint32_t SetcosCard::unblock_cmd(std::uint32_t pin_ref, const Buffer& unblock_code, const Buffer& new_pin) {
    // Version 49 takes a 16-byte unblock code, so Lc becomes 24; the other versions use 8 bytes
    // and Lc 16. The new PIN field is 8 bytes in both cases.
    const std::size_t puk_width = version_ == 49 ? 16 : 8;
    SecureBuffer apdu;
    const std::uint8_t head[] = {0x00, 0x2C, 0x00, 0x00, static_cast<std::uint8_t>(puk_width + 8)};
    apdu.assign(head, sizeof head);
    if (std::uint32_t rc = drv::append_pin_field(apdu, unblock_code, puk_width, "Bad param pukcode")) return rc;
    if (std::uint32_t rc = drv::append_pin_field(apdu, new_pin, 8, "Bad param newpin")) return rc;
    if (pin_ref != kPinAuth && pin_ref != kPinSign) return VeskReportError(E_INTERNAL, "Bad param pinref");
    apdu[3] = pin_p2(pin_ref);
    Buffer r;
    // Sent directly and not through pin_command, so a 6A 80 here is left to check() and isn't
    // turned into a wrong-PIN code.
    if (std::uint32_t rc = send(0, "UNBLOCK PIN", apdu.span(), r, true)) return rc;
    return check(r, kCmdUnblockPin, pin_ref);
}

// The Instant EID IP10 answer to QUERY PIN: 83 (1 byte), 8C (4 bytes), A0
// enclosing the rest, DF21 whose first byte is the tries, DF27 and DF28.
std::uint32_t parse_pin_info(std::span<const std::uint8_t> d, int& tries) {
    auto bad = [](const char* what) { return VeskReportError(E_CARD_ERROR, "Bad response for QUERY PIN %s", what); };
    std::size_t pos = 0;
    bool found = false;
    while (pos < d.size()) {
        const std::uint8_t tag = d[pos];
        // Handled first because this tag takes two bytes, which makes its header three bytes long
        // where the others have two.
        if (tag == 0xDF) {
            if (pos + 3 > d.size()) return bad("0xdf");
            const std::uint8_t second = d[pos + 1], len = d[pos + 2];
            if (pos + 3 + len > d.size()) return bad("0xdf");
            if (second == 0x21) {
                if (len == 0) return bad("0xdf21");
                tries = d[pos + 3];
                found = true;
            } else if (second != 0x27 && second != 0x28) {
                // An unexpected tag is an error and isn't skipped, here as well as for the
                // one-byte tags below.
                return VeskReportError(E_CARD_ERROR, "Bad response for QUERY PIN 0xdf %02x", second);
            }
            pos += 3 + len;
            continue;
        }
        if (pos + 2 > d.size()) return VeskReportError(E_CARD_ERROR, "Bad response for QUERY PIN %02x", tag);
        const std::uint8_t len = d[pos + 1];
        if (tag == 0x83) {
            if (len != 1 || pos + 3 > d.size()) return bad("0x83");
        } else if (tag == 0x8C) {
            if (len != 4 || pos + 6 > d.size()) return bad("0x8c");
        } else if (tag == 0xA0) {
            // The template has to fill the rest of the answer exactly. That is why the scan needs
            // no separate end for the inner level.
            if (pos + 2 + len != d.size()) return bad("0xa0");
            pos += 2; // into the template
            continue;
        } else {
            return VeskReportError(E_CARD_ERROR, "Bad response for QUERY PIN %02x", tag);
        }
        pos += 2 + len;
    }
    // Without this the caller's initial 0 would pass for a real count, and card_status would
    // report the auth PIN as blocked.
    if (!found) return bad("0xdf21");
    return 0;
}

std::uint32_t SetcosCard::query_pin_attempt_left(std::uint32_t pin_ref) {
    const std::uint8_t p2 = pin_p2(pin_ref);
    Buffer r;
    // VERIFY without a PIN asks for the tries left and doesn't use one up. The count comes back in
    // the status bytes, so check() is what stores it in tries_.
    if (version_ != 49) {
        const std::uint8_t apdu[] = {0x00, 0x20, 0x00, p2, 0x00};
        if (std::uint32_t rc = send(0, "QUERY PIN", apdu, r)) return rc;
        return check(r, kCmdQueryPin, pin_ref);
    }
    // GET DATA with a template that names the PIN in tag 83 and lists the wanted items, each
    // followed by 80. Lc 10 counts the 16 bytes from A0 on, and 0E the 14 inside it; both must
    // change if an item is added.
    const std::uint8_t apdu[] = {0x00, 0xCB, 0x00, 0xFF, 0x10, 0xA0, 0x0E, 0x83, 0x01, p2, 0x8C,
                                 0x80, 0xDF, 0x21, 0x80, 0xDF, 0x27, 0x80, 0xDF, 0x28, 0x80};
    if (std::uint32_t rc = send(0, "QUERY PIN", apdu, r)) return rc;
    if (std::uint32_t rc = check(r, kCmdQueryPin, pin_ref)) return rc;
    if (drv::sw1(r) != 0x61) return 0;
    Bytes info;
    if (std::uint32_t rc = read_result(drv::sw2(r), false, info)) return rc;
    // Parsed into a local first, so an answer that turns out bad halfway leaves the stored counter
    // untouched.
    int tries = 0;
    if (std::uint32_t rc = parse_pin_info(info, tries)) return rc;
    tries_.pin[drv::PinCounters::slot(pin_ref)] = tries;
    return 0;
}

std::uint32_t SetcosCard::query_unblock_attempt_left(std::uint32_t pin_ref) {
    // The unblock command without any data, which asks for the state of the unblock code and
    // changes nothing.
    const std::uint8_t apdu[] = {0x00, 0x2C, 0x00, pin_p2(pin_ref), 0x00};
    Buffer r;
    if (std::uint32_t rc = send(0, "QUERY UNBLOCK PIN", apdu, r)) return rc;
    // Has to come before check(), which would otherwise judge this status itself and the simulated
    // count would not be stored.
    if (r.size == 2 && drv::sw1(r) == 0x69 && drv::sw2(r) == 0x85) {
        VESK_TRACE(TRC_LOGIC, "VESK: Setcos got RES_COND_ERR for pin %s, simulate 10 tries left.\n",
                   pin_ref == kPinAuth ? "auth" : "sign");
        tries_.unblock[drv::PinCounters::slot(pin_ref)] = 10;
        return 0;
    }
    return check(r, kCmdQueryUnblock, pin_ref);
}

std::uint32_t SetcosCard::get_pin_status_cmd(std::uint32_t pin_ref, std::uint16_t& tries) {
    if (pin_ref != kPinAuth && pin_ref != kPinSign) return VeskReportError(E_INTERNAL, "Bad param pinref");
    if (std::uint32_t rc = query_pin_attempt_left(pin_ref)) return rc;
    // Both ways of asking, by status bytes and by data object, leave the count in this slot, so
    // this method needn't know the version.
    tries = static_cast<std::uint16_t>(tries_.pin[drv::PinCounters::slot(pin_ref)]);
    return 0;
}

std::uint32_t SetcosCard::pin_unblock_attempt_cmd(std::uint32_t pin_ref, std::uint16_t& tries) {
    if (pin_ref != kPinAuth && pin_ref != kPinSign) return VeskReportError(E_INTERNAL, "Bad param pinref");
    // Clears what an earlier query left, so an old count can't be returned when this answer
    // carries none; the caller then gets 0.
    tries_.unblock = {};
    if (std::uint32_t rc = query_unblock_attempt_left(pin_ref)) return rc;
    tries = static_cast<std::uint16_t>(tries_.unblock[drv::PinCounters::slot(pin_ref)]);
    return 0;
}

std::uint32_t SetcosCard::card_status(std::uint32_t& status) {
    std::uint16_t tries = 0;
    if (std::uint32_t rc = get_pin_status_cmd(kPinAuth, tries)) return rc;
    // No tries left on the auth PIN settles the result as 2, before the historical bytes are
    // looked at. The sign PIN plays no part.
    if (tries == 0) {
        status = 2;
        return 0;
    }
    Buffer h;
    if (std::uint32_t rc = reader_->get_historical_bytes(h)) return rc;
    std::uint32_t s = 0;
    // The last two historical bytes are read as a status word: 90 00 gives 1, any SW2 of 83 gives
    // 2, and 65 81 or 92 40 gives 4. Other values leave 0.
    if (h.size >= 2) {
        const std::uint8_t s1 = h.data[h.size - 2], s2 = h.data[h.size - 1];
        if (s1 == 0x90 && s2 == 0x00) s = 1;
        else if (s1 == 0x90 && s2 == 0x83) s = 2;
        else if ((s1 == 0x65 && s2 == 0x81) || (s1 == 0x92 && s2 == 0x40)) s = 4;
        else if (s2 == 0x83) s = 2;
    }
    // Overrides whatever was found above: an answer ending in 00 07 90 00 first gives 1 and then
    // 5, because its fourth byte from the end is 00.
    if ((h.size >= 3 && h.data[h.size - 3] == 0xFF) || (h.size >= 4 && h.data[h.size - 4] == 0x00)) s = 5;
    status = s;
    return 0;
}

std::uint32_t SetcosCard::card_life_cycle(std::uint32_t& state) {
    // Versions 46 to 49 look for the file straight away; the others must first enter directory
    // 5015.
    const bool eid = version_ >= 46 && version_ <= 49;
    std::uint32_t rc = eid ? 0 : select_path({0x50, 0x15});
    if (!rc) {
        rc = version_ == 49 ? select_path({0x44, 0x05}) : select_path({0x44, 0x03});
        // Only a missing file leads to the second candidate, 433F. Any other error skips the
        // remaining steps and ends as state 3.
        if (rc == kCardFileMissing) rc = select_path({0x43, 0x3F});
    }
    CardFileInfo info;
    if (!rc) rc = stat(info);
    Buffer head;
    if (!rc) rc = read_cmd(0, 16, head);
    // rc is tested first, so the buffer is looked at only after a successful read. A first byte of
    // 00 or FF gives 2; any other byte, or a failure in any step, gives 3. The method itself
    // reports success in both cases.
    state = rc || (head.data[0] != 0x00 && head.data[0] != 0xFF) ? 3 : 2;
    return 0;
}

std::uint32_t SetcosCard::card_number(char** number) {
    bool eid_file = true;
    // Two places are tried, 0002 and then 1000 under 3F00. If neither can be selected, the number
    // is empty and the call still succeeds; a failure after that point is returned.
    std::uint32_t rc = select_path({0x3F, 0x00, 0x00, 0x02});
    if (rc) {
        eid_file = false;
        rc = select_path({0x3F, 0x00, 0x10, 0x00});
    }
    if (rc) return drv::out_string("", number);
    CardFileInfo info;
    if ((rc = stat(info))) return rc;
    std::size_t size = static_cast<std::size_t>(std::max(info.size, 0));
    // The two files have different limits, and a larger file is cut to its limit, not refused.
    const std::size_t most = eid_file ? 9 : 12;
    if (size > most) {
        VESK_TRACE(TRC_WARNING, "VESK: The length of the setcos card's serialnumber (EID type) is bigger than %d.\n",
                   static_cast<int>(most));
        size = most;
    }
    Buffer content;
    if (size && (rc = read_cmd(0, static_cast<std::uint32_t>(size), content))) return rc;
    // File 0002 loses its first byte, so nine bytes read leave eight for the number. File 1000
    // loses three if it begins with Z and none otherwise.
    std::size_t from = 0;
    if (eid_file) from = 1;
    else if (content.size && content.data[0] == 'Z') from = 3;
    // An empty file would otherwise make the length below wrap around.
    from = std::min<std::size_t>(from, static_cast<std::size_t>(content.size));
    return drv::out_hex({content.data + from, static_cast<std::size_t>(content.size) - from}, number);
}

// --- keys ------------------------------------------------------------------------------------

std::uint32_t SetcosCard::key_info(int cmd, std::size_t& n_bytes, std::size_t& e_bytes) {
    const std::uint8_t apdu[] = {0x00, 0xCA, 0x01, 0x00, 0x06};
    Buffer r;
    if (std::uint32_t rc = send(1, "GET DATA", apdu, r)) return rc;
    if (std::uint32_t rc = check(r, cmd)) return rc;
    auto d = drv::answer_data(r);
    if (d.size() < 6)
        return VeskReportError(E_CARD_ERROR, "Wrong length returned for GET DATA (%d bytes)", static_cast<int>(r.size));
    // Rounded up to whole bytes: 04 00 is 1024 bits or 128 bytes, and an exponent of 17 bits takes
    // 3 bytes.
    n_bytes = ((std::size_t(d[2]) << 8 | d[3]) + 7) / 8;
    e_bytes = ((std::size_t(d[4]) << 8 | d[5]) + 7) / 8;
    // The limit of 253 keeps the exponent and its 2 leading bytes within the 255 that one length
    // byte can ask for.
    if (n_bytes == 0 || n_bytes > kMaxKeyBytes || e_bytes == 0 || e_bytes > 253)
        return VeskReportError(E_CARD_ERROR, "Invalid key information on the card");
    return 0;
}

// The public key of an Instant EID IP10 key number: 7F49 with 81 modulus and
// 82 exponent.
std::uint32_t SetcosCard::key_7f49(std::uint8_t key, int cmd, Bytes& modulus, Bytes& exponent) {
    const std::uint8_t apdu[] = {0x00, 0xCB, 0x00, 0xFF, 0x08, 0xB6, 0x03, 0x83, 0x01, key, 0x7F, 0x49, 0x80};
    Buffer r;
    if (std::uint32_t rc = send(1, "GET DATA", apdu, r)) return rc;
    // Only 61 xx is accepted, since the key is collected with GET RESPONSE. Even 90 00 counts as
    // an error here, which is why check() isn't used.
    if (r.size < 2 || drv::sw1(r) != 0x61) return VeskReportError(E_CARD_ERROR, "Wrong status on GET DATA");
    Bytes answer;
    if (std::uint32_t rc = read_result(drv::sw2(r), false, answer)) return rc;
    Bytes template_7f49;
    if (std::uint32_t rc = SetcosFindTlv(answer, 0x7F49, template_7f49)) return rc;
    if (std::uint32_t rc = SetcosFindTlv(template_7f49, 0x81, modulus)) return rc;
    if (std::uint32_t rc = SetcosFindTlv(template_7f49, 0x82, exponent)) return rc;
    // SetcosFindTlv reports success for a tag it doesn't find and leaves the value empty, so a
    // missing 7F49, 81 or 82 shows up in this test.
    if (modulus.empty() || exponent.empty() || modulus.size() > kMaxKeyBytes + 1)
        return VeskReportError(E_CARD_ERROR, "No public key in the answer to GET DATA");
    (void)cmd;
    return 0;
}

std::uint32_t SetcosCard::get_public_key(std::uint32_t key_no, const Buffer& path, Buffer& out) {
    Bytes modulus, exponent;
    // Version 49 addresses keys by number, so path is not used: key 1 is read as 04 and any other
    // as 0A.
    if (version_ == 49) {
        if (std::uint32_t rc = key_7f49(key_no == 1 ? 0x04 : 0x0A, kCmdGetData, modulus, exponent)) return rc;
        return drv::rsa_public_key_der(modulus, exponent, out);
    }
    if (std::uint32_t rc = select_file_cmd(path, kSelectPath)) return rc;
    if (version_ >= 44) {
        std::size_t n = 0, e = 0;
        if (std::uint32_t rc = key_info(kCmdGetData, n, e)) return rc;
        // Each value follows 2 leading bytes.
        for (auto [p2, want, into] : {std::tuple{std::uint8_t{1}, n, &modulus}, std::tuple{std::uint8_t{2}, e, &exponent}}) {
            // The length includes the 2 leading bytes. A 128-byte modulus asks for 130; a 256-byte
            // one would need 258, which doesn't fit, so 00 asks for up to 256 and the rest follows
            // through 61 xx.
            const std::uint8_t apdu[] = {0x00, 0xCA, 0x01, p2, static_cast<std::uint8_t>(want + 2 > 255 ? 0 : want + 2)};
            Buffer r;
            if (std::uint32_t rc = send(1, "GET DATA", apdu, r)) return rc;
            if (std::uint32_t rc = check(r, kCmdGetData)) return rc;
            // Keeps what came with this answer, less the status bytes; read_result then appends
            // the remainder to it.
            Bytes data(r.data, r.data + r.size - 2);
            if (drv::sw1(r) == 0x61) {
                VESK_TRACE(TRC_DFLOW, "VESK: setcos get_public_key need to get %d bytes data.\n", drv::sw2(r));
                if (std::uint32_t rc = read_result(drv::sw2(r), false, data)) return rc;
            }
            if (data.size() < want + 2) return VeskReportError(E_CARD_ERROR, "The card returned a key part too short");
            into->assign(data.begin() + 2, data.begin() + 2 + static_cast<std::ptrdiff_t>(want));
        }
        return drv::rsa_public_key_der(modulus, exponent, out);
    }
    // The old cards: PERFORM RSA P2 00, 01, 02, each with its GET RESPONSE;
    // in the second and third the first byte less one is the length and the
    // value starts at the third byte.
    for (std::uint8_t p2 : {0, 1, 2}) {
        const std::uint8_t apdu[] = {0x00, 0x8C, 0x01, p2, 0x00};
        Buffer r;
        if (std::uint32_t rc = send(1, "PERFORM RSA", apdu, r)) return rc;
        if (std::uint32_t rc = check(r, kCmdPerformRsa)) return rc;
        Bytes data;
        if (r.size >= 2 && drv::sw1(r) == 0x61) {
            if (std::uint32_t rc = read_result(drv::sw2(r), false, data)) return rc;
        }
        // The first answer still has to be fetched in its turn, but none of it is part of the key.
        if (p2 == 0) continue;
        // A first byte of 81 means 128 value bytes from the third byte on, so at least 130 bytes
        // must be there. The size is tested first, so that the subtraction of 2 cannot wrap.
        if (data.size() < 2 || data[0] == 0 || std::size_t(data[0] - 1) > data.size() - 2)
            return VeskReportError(E_CARD_ERROR, "The card returned a key part too short");
        (p2 == 1 ? modulus : exponent).assign(data.begin() + 2, data.begin() + 2 + (data[0] - 1));
    }
    return drv::rsa_public_key_der(modulus, exponent, out);
}

// Strips the type 1 padding and, for a DigestInfo, names its hash.
std::uint32_t digest_for_hash(std::span<const std::uint8_t> block, std::uint8_t& algorithm, Bytes& data) {
    std::size_t i = 0;
    // Each part of the padding is optional, so a block that has lost its leading 00 and a bare
    // DigestInfo both arrive at the same rest.
    if (i < block.size() && block[i] == 0x00) ++i;
    if (i < block.size() && block[i] == 0x01) ++i;
    while (i < block.size() && block[i] == 0xFF) ++i;
    if (i < block.size() && block[i] == 0x00) ++i;
    auto rest = block.subspan(i);
    struct Hash {
        const char* oid; // the DER of the AlgorithmIdentifier's OID
        std::uint8_t algorithm;
    } hashes[] = {{"\x06\x05\x2B\x0E\x03\x02\x1A", 0x12},
                  {"\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 0x42},
                  {"\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x02", 0x52},
                  {"\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x03", 0x62}};
    // DigestInfo: 30 len 30 len OID [05 00] 04 len digest.
    if (rest.size() >= 4 && rest[0] == 0x30 && rest[1] == rest.size() - 2 && rest[2] == 0x30) {
        const std::size_t alg_end = 4 + rest[3];
        // Makes sure that the algorithm, the 04 and its length byte all lie inside the block
        // before they are read.
        if (alg_end + 2 > rest.size()) return VeskReportError(E_INTERNAL, "Bad digest HASH alg");
        auto alg = rest.subspan(4, rest[3]);
        algorithm = 0;
        for (const auto& h : hashes) {
            // The length is taken from the OID's own DER length byte, 05 giving 7 bytes to
            // compare. The parameters that may follow the OID are not compared.
            const std::size_t n = static_cast<std::size_t>(h.oid[1]) + 2;
            if (alg.size() >= n && std::memcmp(alg.data(), h.oid, n) == 0) algorithm = h.algorithm;
        }
        // A DigestInfo with an unlisted hash or a wrong length is refused; it doesn't fall through
        // to the case for plain data.
        if (!algorithm || rest[alg_end] != 0x04 || alg_end + 2 + rest[alg_end + 1] != rest.size())
            return VeskReportError(E_INTERNAL, "Bad digest HASH alg");
        data.assign(rest.begin() + static_cast<std::ptrdiff_t>(alg_end + 2), rest.end());
        return 0;
    }
    // Whatever is not a DigestInfo goes to the card whole, under this algorithm value.
    algorithm = 0x02;
    data.assign(rest.begin(), rest.end());
    return 0;
}

// First finds the key length k, then names the key with MSE from version 44 on, then sends the
// block. Signing on version 49 leaves early, after its own hash and sign commands; all other cases
// go on to the padded block and the common result handling.
std::uint32_t SetcosCard::rsa(const Buffer& input, bool sign, Buffer& out) {
    if (input.size == 0) return VeskReportError(E_INTERNAL, "Bad param input");
    const int cmd = sign ? kCmdSign : kCmdDecipher;
    // Stays 128 for versions below 44, whose command has the length built in.
    std::size_t k = 128;
    Bytes modulus, exponent;
    if (version_ == 49) {
        // The public key is fetched here just to learn its length. A modulus of 257 bytes with a
        // leading 00 gives k = 256.
        if (std::uint32_t rc = key_7f49(key_number_, cmd, modulus, exponent)) return rc;
        std::size_t lead = 0;
        while (lead < modulus.size() && modulus[lead] == 0) ++lead;
        k = modulus.size() - lead;
    } else if (version_ >= 44) {
        std::size_t e = 0;
        // The length is read from the selected key file, the same file that MSE names through fid_
        // below.
        if (std::uint32_t rc = key_info(cmd, k, e)) return rc;
    }
    // The padding length k less input.size relies on this test; without it the subtraction would
    // wrap.
    if (input.size > k) return VeskReportError(E_INTERNAL, "Bad param input");
    Buffer r;
    if (version_ >= 44) {
        Bytes mse;
        if (version_ == 49) {
            std::uint8_t algorithm = 0x1A;
            Bytes hash;
            if (sign) {
                if (std::uint32_t rc = digest_for_hash(input.span(), algorithm, hash)) return rc;
            }
            // B6 is the template for signatures and B8 the one for deciphering. Lc 06 counts the
            // two elements, the algorithm under 80 and the key number under 84.
            mse = {0x00, 0x22, 0x41, static_cast<std::uint8_t>(sign ? 0xB6 : 0xB8), 0x06, 0x80, 0x01, algorithm,
                   0x84, 0x01, key_number_};
            if (std::uint32_t rc = send(1, "MSE", mse, r)) return rc;
            if (std::uint32_t rc = check(r, cmd)) return rc;
            if (sign) {
                // The digest travels as element 90, so Lc is two more than its length: 34 for a
                // SHA-256 digest of 32 bytes.
                Bytes pso{0x00, 0x2A, 0x90, 0xA0, static_cast<std::uint8_t>(hash.size() + 2), 0x90,
                          static_cast<std::uint8_t>(hash.size())};
                pso.insert(pso.end(), hash.begin(), hash.end());
                if (std::uint32_t rc = send(1, "PSO HASH", pso, r)) return rc;
                if (std::uint32_t rc = check(r, cmd)) return rc;
                // Le is k cut to one byte; 256 becomes 00, which a short command reads as 256.
                const std::uint8_t perform[] = {0x00, 0x2A, 0x9E, 0x9A, static_cast<std::uint8_t>(k)};
                if (std::uint32_t rc = send(2, "PERFORM RSA", perform, r)) return rc;
                if (std::uint32_t rc = check(r, cmd)) return rc;
                return drv::assign_without_leading_zeros(drv::answer_data(r), out);
            }
        } else {
            // The same template serves signing and deciphering, since on versions 44 to 48 both
            // are done with the signature command on a full block. The key is given by its file ID
            // under 81.
            mse = {0x00, 0x22, 0x41, 0xB6, 0x07, 0x80, 0x01, 0x00, 0x81, 0x02, fid_[0], fid_[1]};
            if (std::uint32_t rc = send(1, "MSE", mse, r)) return rc;
            if (std::uint32_t rc = check(r, cmd)) return rc;
        }
    }
    // The block right-aligned in k bytes; a 00 leads the IP10 cryptogram.
    Bytes block(version_ == 49 ? 1 : 0, 0);
    block.resize(block.size() + k - input.size, 0);
    block.insert(block.end(), input.begin(), input.end());
    // 80 86 is PSO DECIPHER and 9E 9A is PSO COMPUTE DIGITAL SIGNATURE. Version 49 gets here only
    // to decipher, as its signatures have returned above.
    const std::uint8_t p1 = version_ == 49 ? 0x80 : 0x9E, p2 = version_ == 49 ? 0x86 : 0x9A;
    if (version_ < 44) {
        // Lc 82 is 130: the two bytes 81 00 and a block of 128. It is correct only because k is
        // fixed at 128 for these versions.
        Bytes apdu{0x00, 0x8C, 0x00, 0x00, 0x82, 0x81, 0x00};
        apdu.insert(apdu.end(), block.begin(), block.end());
        if (std::uint32_t rc = send(1, "PERFORM RSA", apdu, r, false, !sign)) return rc;
    } else {
        std::size_t from = 0;
        const std::size_t first = version_ == 49 ? kChainPart + 1 : kChainPart;
        // Class byte 10 announces that more follows. For k = 256 a block of 256 goes as 128 and
        // 128, and version 49's 257 as 129 and 128. For k = 128 the block fits in one command,
        // with or without the leading 00.
        if (block.size() > first) {
            Bytes apdu{0x10, 0x2A, p1, p2, static_cast<std::uint8_t>(first)};
            apdu.insert(apdu.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(first));
            if (std::uint32_t rc = send(1, "PERFORM RSA (chained)", apdu, r, false, !sign)) return rc;
            from = first;
        }
        Bytes apdu{0x00, 0x2A, p1, p2, static_cast<std::uint8_t>(block.size() - from)};
        apdu.insert(apdu.end(), block.begin() + static_cast<std::ptrdiff_t>(from), block.end());
        if (std::uint32_t rc = send(version_ == 49 ? 2 : 1, "PERFORM RSA", apdu, r, false, !sign)) return rc;
    }
    if (std::uint32_t rc = check(r, cmd)) return rc;
    // The card has removed the padding itself, so the message is copied as it is, with any leading
    // zeros kept. The answer holds plain text and is wiped after the copy, even if the copy fails.
    if (version_ == 49) {
        std::uint32_t rc = out.assign(r.data, r.size - 2) ? VeskReportError(E_NO_MEMORY, "rsa_unwrap_cmd") : 0;
        secure_wipe(r.data, static_cast<std::size_t>(r.size));
        return rc;
    }
    // Starts with the data that came in the first answer; read_result adds what a 61 xx says is
    // waiting.
    Bytes result(r.data, r.data + r.size - 2);
    if (drv::sw1(r) == 0x61) {
        if (std::uint32_t rc = read_result(drv::sw2(r), !sign, result)) return rc;
    }
    // The old cards put two bytes in front of the result. The minimum covers an answer that is
    // shorter than that.
    if (version_ < 44) result.erase(result.begin(), result.begin() + std::min<std::ptrdiff_t>(2, std::ssize(result)));
    std::uint32_t rc = drv::assign_without_leading_zeros(result, out);
    // Wiped after the copy to out, because for an unwrap it holds the deciphered block.
    secure_wipe(result.data(), result.size());
    return rc;
}

} // namespace

int SetcosVersion(std::span<const std::uint8_t> historical) { return setcos_version_from(historical); }

// Searches one level and returns the first match; to look inside a template, call it again on the
// value, as key_7f49 does. A missing tag is no error but an empty value, so callers must test for
// that. value is cleared first and must not be the storage behind d.
std::uint32_t SetcosFindTlv(std::span<const std::uint8_t> d, std::uint16_t tag, std::vector<std::uint8_t>& value) {
    value.clear();
    std::size_t pos = 0;
    while (pos < d.size()) {
        std::uint16_t t = d[pos++];
        // 7F is the one prefix treated as the start of a two-byte tag.
        if (t == 0x7F) {
            if (pos >= d.size()) return VeskReportError(E_DATA_ERROR, "Out of data decoding long tag");
            t = static_cast<std::uint16_t>(t << 8 | d[pos++]);
        }
        if (pos >= d.size()) return VeskReportError(E_DATA_ERROR, "Out of data decoding TLV length");
        std::size_t len = d[pos++];
        if (len >= 0x80) {
            // Accepts 81 with one length byte and 82 with two: 82 01 0A is 266. An 80, or anything
            // above 82, is refused.
            const std::size_t bytes = len == 0x81 ? 1 : len == 0x82 ? 2 : 0;
            if (!bytes) return VeskReportError(E_DATA_ERROR, "Bad TLV length");
            if (pos + bytes > d.size()) return VeskReportError(E_DATA_ERROR, "Out of data decoding TLV length");
            len = bytes == 1 ? d[pos] : std::size_t(d[pos]) << 8 | d[pos + 1];
            pos += bytes;
        }
        // Written as a subtraction because pos can't be past the end at this point, so it doesn't
        // wrap, whatever length the card claims.
        if (len > d.size() - pos) return VeskReportError(E_DATA_ERROR, "Out of data decoding TLV value");
        if (t == tag) {
            value.assign(d.begin() + static_cast<std::ptrdiff_t>(pos), d.begin() + static_cast<std::ptrdiff_t>(pos + len));
            return 0;
        }
        pos += len;
    }
    return 0;
}

// Six slots are filled in the order of the format strings at the end, and a slot means something
// different for a directory than for a file. type must be the value stat() derived, where 0 is a
// directory.
std::string SetcosParseACTag(int version, int type, std::span<const std::uint8_t> v) {
    const bool directory = type == 0;
    std::string w[6];
    if (compact_version(version)) {
        // Files: read, update, write, erase, rehabilitate, invalidate;
        // directories: dirNext, lock, deleteFile, createFile, rehabilitate, invalidate.
        for (auto& s : w) s = "NEV";
        std::string word = "NEV";
        for (std::size_t pos = 0; pos < v.size();) {
            // The low four bits count the bytes that follow, the first being the mode bits and the
            // second the condition. For a file, 02 03 01 gives CHV1 to read, update and erase and
            // leaves the other three at NEV.
            const std::uint8_t am = v[pos];
            const std::size_t count = am & 0x0F;
            // Clipped to what is left, so a count that runs past the end yields a shorter group;
            // pos then lies beyond the end and the loop stops.
            const std::span<const std::uint8_t> follow = v.subspan(pos + 1, std::min(count, v.size() - pos - 1));
            pos += 1 + count;
            if (am & 0x80) {
                VESK_TRACE(TRC_WARNING, "VESK: Setcos adaptive coding 5\n");
                continue;
            }
            if (am & 0x40) {
                VESK_TRACE(TRC_WARNING, "VESK: ParseACTag AC DO applies only in initialisation state\n");
                continue;
            }
            if (am & 0x20)
                VESK_TRACE(TRC_WARNING,
                           "VESK: ParseACTag key reference SC byte is present in the DO (last byte)! Ignored\n");
            // A group without a condition byte grants its modes freely. One with several
            // conditions is reported as CHV1, whatever they say.
            if (count < 2) {
                word = "ALW";
            } else if (count > 2) {
                VESK_TRACE(TRC_WARNING, "VESK: Setcos ParseACTag Multiple SC bytes ignored\n");
                word = "CHV1";
            } else if (follow.size() == 2) {
                if (follow[1] & 0x80) VESK_TRACE(TRC_WARNING, "VESK: Setcos ParseACTag AC DO for local PIN ignored\n");
                if (follow[1] & 0x07) word = "CHV" + std::to_string(follow[1] & 0x07);
            }
            if (follow.empty()) continue;
            const std::uint8_t modes = follow[0];
            if (directory) {
                if (modes & 0x01) w[2] = word;
                if (modes & 0x02) w[3] = word;
                if ((modes & 0x40) && !(modes & 0x01)) w[2] = word;
            } else {
                if (modes & 0x01) w[0] = word;
                // Bit 02 governs both update and erase of a file.
                if (modes & 0x02) w[1] = w[3] = word;
            }
            if (!directory && (modes & 0x04)) w[2] = word;
            if (modes & 0x08) w[5] = word;
            if (modes & 0x10) w[4] = word;
        }
        if (directory) w[0] = w[1] = "NEV";
    } else {
        // For the older encoding, types other than directory and type 4 get no access text at all.
        if (type != 0 && type != 4) return "";
        static const char* words[16] = {"ALW",  "CHV1", "CHV2", "PRO", "IK", "?", "CHV1+PRO", "CHV2+PRO",
                                        "CHV1+IK", "CHV2+IK", "?", "?", "CHV1+CHV2", "CHV1+CHV2+PRO", "CHV1+CHV2+IK",
                                        "NEV"};
        // One byte per operation, with the condition in its high four bits: 10 gives CHV1 and F0
        // gives NEV. Operations for which the card sent no byte are shown as a question mark.
        for (std::size_t i = 0; i < 6; ++i) w[i] = i < v.size() ? words[v[i] >> 4] : "?";
    }
    const char* f = directory ? "dirNext:%s,lock:%s,deleteFile:%s,createFile:%s,rehabilitate:%s,invalidate:%s"
                              : "read:%s,update:%s,write:%s,erase:%s,rehabilitate:%s,invalidate:%s";
    // Large enough for the worst case: the directory format has 64 fixed characters and six words
    // of at most 13, which makes 142.
    char text[260];
    std::snprintf(text, sizeof text, f, w[0].c_str(), w[1].c_str(), w[2].c_str(), w[3].c_str(), w[4].c_str(),
                  w[5].c_str());
    return text;
}

std::uint32_t SetcosCardCreate(ICardReaderDevice* reader, ICardCardDevice** out) {
    if (!reader || !out) return VeskReportError(E_INVALID_PARAMETER, "SetcosCardCreate: missing parameter");
    auto* card = new (std::nothrow) SetcosCard(reader);
    if (!card) return VeskReportError(E_NO_MEMORY, "SetcosCard");
    // From here on owned holds the card, so the return on a failed create() releases it. *out is
    // written only after create() has succeeded, and the caller then owns the reference.
    auto owned = sComMember<SetcosCard>::adopt(card);
    if (std::uint32_t rc = owned->create()) return rc;
    *out = owned.detach();
    return 0;
}

} // namespace vesk
