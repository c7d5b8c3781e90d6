// The Cryptoflex card driver. A selection answers with the length of the
// file header waiting (61 xx); a directory's header (20 bytes) carries the
// PIN try counters, which the driver takes at once. The status-word checker
// is the family's own: its PIN answers carry no counts.
#include "cardserver/drivers/cryptoflex/cryptoflex_card.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>

#include "cardserver/drivers/common/driver_util.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

using drv::Bytes;

constexpr const char* kFamily = "CryptoFlex";

enum Command : int {
    kSelect = 1,
    kCreate = 3,
    kDelete = 5,
    kRead = 6,
    kWrite = 7,
    kVerify = 8,
    kChange = 10,
    kUnblock = 11,
    kSign = 15,
    kUnwrap = 16,
    kReadResult = 17,
};

constexpr std::size_t kPinWidth = 8;
constexpr std::size_t kChunk = 160;
constexpr std::size_t kBlock = 128;       // 1024-bit keys
constexpr std::size_t kKeyFileMin = 131;  // header and modulus
constexpr std::uint8_t kDfHeaderLength = 0x14;
constexpr std::size_t kMinFileHeader = 15;
constexpr std::uint8_t kPkcs15Aid[] = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
constexpr std::uint8_t kSinglePinOid4[] = {0x2A, 0x85, 0x70, 0x36, 0x01, 0x04};
constexpr std::uint8_t kSinglePinOid5[] = {0x2A, 0x85, 0x70, 0x36, 0x01, 0x05};

struct Application {
    int seen = 0; // the identifier and the path count one each
    std::array<std::uint8_t, 16> aid{};
    int aid_length = 0;
    std::uint16_t dir = 0;
};

// The access-condition nibble of an access code, or -1.
int access_nibble(std::int32_t code) {
    switch (code) {
    case 1: return 0x0;
    case 2: return 0xF;
    case 3:
    case 4: return 0x1;
    case 5: return 0x4;
    default: return -1;
    }
}

const char* access_word(unsigned nibble) {
    switch (nibble) {
    case 0x0: return "ALW";
    case 0x1: return "CHV1";
    case 0x2: return "CHV2";
    case 0x3: return "PRO";
    case 0x4: return "IK";
    case 0x6: return "CHV1+PRO";
    case 0x7: return "CHV2+PRO";
    case 0x8: return "CHV1+IK";
    case 0x9: return "CHV2+IK";
    case 0xF: return "NEV";
    default: return "?";
    }
}

std::uint8_t hi(std::size_t v) { return static_cast<std::uint8_t>(v >> 8); }
std::uint8_t lo(std::size_t v) { return static_cast<std::uint8_t>(v); }

Buffer path_of(std::initializer_list<std::uint8_t> bytes) {
    Buffer b;
    (void)b.assign(bytes.begin(), bytes.size());
    return b;
}

class CryptoflexCard final : public ICardCardDevice, public sComBase {
public:
    explicit CryptoflexCard(ICardReaderDevice* reader) : reader_(reader) {}

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCardDevice>(this, id, out);
    }

    std::uint32_t create();

    std::uint32_t card_features(std::uint32_t& features) override {
        features = kFeatureTwoPins;
        return 0;
    }
    std::uint32_t card_name(char** name) override;
    std::uint32_t card_number(char** number) override;
    std::uint32_t card_life_cycle(std::uint32_t& state) override;
    std::uint32_t card_status(std::uint32_t& status) override {
        if (!has_pkcs15_ && !has_other_) status = 1;
        else if (tries_.unblock[0] == 0) status = 5;
        else if (tries_.pin[0] == 0) status = 2;
        else status = 1;
        return 0;
    }
    std::uint32_t select_file_cmd(const Buffer& path, std::uint16_t mode) override;
    std::uint32_t stat(CardFileInfo& info) override;
    std::uint32_t select_aid_cmd(const Buffer& aid) override;
    std::uint32_t create_file_cmd(std::uint32_t, const CardFileCreateInfo& info) override;
    std::uint32_t delete_file_cmd(const Buffer& path) override;
    std::uint32_t read_cmd(std::uint32_t offset, std::uint32_t length, Buffer& out) override;
    std::uint32_t write_cmd(std::uint32_t offset, const Buffer& data) override;
    std::uint32_t secure_write_cmd(std::uint32_t, const Buffer&) override {
        return VeskReportError(E_NOT_SUPPORTED, "The function secure_write_cmd is not supported by %s carddriver",
                               kFamily);
    }
    std::uint32_t erase_cmd(std::uint32_t offset, std::uint32_t length) override {
        Buffer zeros;
        if (zeros.assign(Bytes(length, 0).data(), length)) return VeskReportError(E_NO_MEMORY, "erase_cmd");
        return write_cmd(offset, zeros);
    }
    std::uint32_t secure_erase_cmd(std::uint32_t, std::uint32_t) override {
        return VeskReportError(E_NOT_SUPPORTED, "Cryptoflex can't do secure erase");
    }
    std::uint32_t verify_pin_cmd(std::uint32_t pin_ref, const Buffer& pin) override;
    std::uint32_t change_pin_cmd(std::uint32_t pin_ref, const Buffer& old_pin, const Buffer& new_pin) override;
    std::uint32_t unblock_cmd(std::uint32_t pin_ref, const Buffer& unblock_code, const Buffer& new_pin) override;
    std::uint32_t get_pin_status_cmd(std::uint32_t pin_ref, std::uint16_t& tries) override {
        tries = pin_ref == kPinAuth ? lo(tries_.pin[0]) : pin_ref == kPinSign ? lo(tries_.pin[1]) : 0;
        return 0;
    }
    std::uint32_t pin_unblock_attempt_cmd(std::uint32_t pin_ref, std::uint16_t& tries) override {
        tries = pin_ref == kPinAuth ? lo(tries_.unblock[0]) : pin_ref == kPinSign ? lo(tries_.unblock[1]) : 0;
        return 0;
    }
    std::uint32_t get_public_key(std::uint32_t key_no, const Buffer& path, Buffer& out) override;
    std::uint32_t rsa_sign_cmd(const Buffer& block, Buffer& out) override {
        return rsa(block, kSign, "rsa_sign_cmd", "RSA sign data is empty", out);
    }
    std::uint32_t rsa_unwrap_cmd(const Buffer& cryptogram, Buffer& out) override {
        return rsa(cryptogram, kUnwrap, "rsa_unwrap_cmd", "RSA unwrap data is empty", out);
    }
    std::uint32_t sym_encrypt_cmd(const Buffer&, Buffer&) override {
        return VeskReportError(E_NOT_SUPPORTED, "Cryptoflex does not support sym crypt");
    }
    std::uint32_t write_options(std::uint32_t& options) override {
        options = oid_prefix_of(kSinglePinOid4) ? 7 : 0;
        return 0;
    }
    std::uint32_t read_nadrix_file(Buffer& out) override;
    std::uint32_t issue_card() override { return drv::bare_error(E_NOT_SUPPORTED); }

private:
    ~CryptoflexCard() override = default;

    std::uint32_t send(std::uint32_t kind, const char* label, std::span<const std::uint8_t> apdu, Buffer& r,
                       bool masked = false, bool hide_data = false) {
        return drv::transmit(reader_.get(), kind, label, apdu, r, masked, hide_data);
    }
    std::uint32_t check(const Buffer& r, int cmd, std::uint32_t pin_ref = kPinAuth);
    std::uint32_t read_result(std::uint8_t n, bool secret, Buffer& out);
    std::uint32_t examine_df();
    std::uint32_t select_path(const Buffer& path) { return select_file_cmd(path, kSelectPath); }
    std::uint32_t file_size(std::uint32_t& size);
    std::uint32_t parse_dir(std::span<const std::uint8_t> d);
    std::uint32_t pin_command(std::uint8_t cla, std::uint8_t ins, std::uint8_t p2, std::initializer_list<const Buffer*> fields,
                              std::initializer_list<const char*> refusals, const char* label, int cmd,
                              std::uint32_t check_ref);
    std::uint32_t rsa(const Buffer& input, int cmd, const char* label, const char* empty_text, Buffer& out);
    bool oid_prefix_of(std::span<const std::uint8_t> oid) const {
        return oid_.size() <= oid.size() && std::equal(oid_.begin(), oid_.end(), oid.begin());
    }
    // The card PIN a reference addresses.
    std::uint8_t card_pin(std::uint32_t pin_ref) const { return single_pin_ ? 1 : lo(pin_ref); }

    std::array<Application, 5> apps_{};
    Bytes oid_;
    sComMember<ICardReaderDevice> reader_;
    int last_command_ = 0;
    std::uint8_t last_status_ = 0;
    Bytes pkcs15_dir_;
    drv::PinCounters tries_;
    std::string name_, number_;
    std::array<Bytes, 2> public_keys_;
    Bytes last_read_;
    bool has_pkcs15_ = false, has_other_ = false, single_pin_ = false;
};

// --- status words --------------------------------------------------------------------

std::uint32_t CryptoflexCard::check(const Buffer& r, int cmd, std::uint32_t pin_ref) {
    if (r.size < 2)
        return VeskReportError(E_CARD_ERROR, "The card reponse is %d bytes. It should be at least 2",
                               static_cast<int>(r.size));
    const std::uint8_t s1 = drv::sw1(r), s2 = drv::sw2(r);
    const std::size_t slot = drv::PinCounters::slot(pin_ref);
    const int ref = static_cast<int>(pin_ref);
    auto by_ref = [&](std::uint32_t auth, const char* auth_text, std::uint32_t sign, const char* sign_text,
                      std::uint32_t other, const char* other_text) {
        return pin_ref == kPinAuth   ? VeskReportError(auth, "%s", auth_text)
               : pin_ref == kPinSign ? VeskReportError(sign, "%s", sign_text)
                                     : VeskReportError(other, "%s", other_text);
    };
    switch (s1) {
    case 0x90:
        if (s2 == 0x00) return 0;
        break;
    case 0x61: return 0;
    case 0x63: {
        if (s2 > 0x0E) break;
        // The card says only "wrong": count down what the last header said.
        int& count = cmd == kUnblock ? tries_.unblock[slot] : tries_.pin[slot];
        if (cmd == kUnblock || cmd == kVerify || cmd == kChange) count = std::max(0, count - 1);
        VESK_TRACE(TRC_ERROR, "VESK: Cryptoflex command %d was executed and number of %s attempts was %d for pincode %d.\n",
                   cmd, cmd == kUnblock ? "unblocking" : "pin verification", 0, ref);
        return by_ref(E_CARD_WRONG_AUTHPIN, "Wrong auth PIN", E_CARD_WRONG_SIGNPIN, "Wrong sign PIN", E_CARD_WRONG_IK,
                      "Wrong IK");
    }
    case 0x69:
        if (s2 != 0x83) break;
        (cmd == kUnblock ? tries_.unblock[slot] : tries_.pin[slot]) = 0;
        VESK_TRACE(TRC_ERROR, "VESK: Cryptoflex command %d was executed and the code of pincode %d is blocked.\n", cmd,
                   ref);
        return by_ref(E_CARD_AUTHPIN_BLOCKED, "Auth PIN blocked", E_CARD_SIGNPIN_BLOCKED, "Sign PIN blocked",
                      E_CARD_MANKEY_BLOCKED, "IK blocked");
    case 0x6A:
        if (s2 == 0x82 || s2 == 0x83) return VeskReportError(E_FILE_NOT_FOUND, "Card file not found");
        if (s2 == 0x84)
            return by_ref(E_CARD_AUTHPIN_FULL, "File is full", E_CARD_SIGNPIN_FULL, "File is full", E_CARD_FULL,
                          "File is full");
        break;
    default: break;
    }
    return VeskReportError(E_CARD_ERROR, "Unknown response code SW1=%02X,SW2=%02X", s1, s2);
}

// --- files ---------------------------------------------------------------------------------

std::uint32_t CryptoflexCard::read_result(std::uint8_t n, bool secret, Buffer& out) {
    last_command_ = kReadResult;
    last_read_.clear();
    const std::uint8_t apdu[] = {0xC0, 0xC0, 0x00, 0x00, n};
    Buffer r;
    std::uint32_t rc = send(1, "read_result", apdu, r, false, secret);
    if (rc == 0) rc = check(r, kReadResult);
    auto data = drv::answer_data(r);
    // An RSA result is not kept: it may be a deciphered key.
    if (rc == 0 && !secret) last_read_.assign(data.begin(), data.end());
    if (rc == 0 && out.assign(data.data(), data.size())) rc = VeskReportError(E_NO_MEMORY, "read_result");
    if (secret) secure_wipe(r.data, static_cast<std::size_t>(r.size));
    return rc;
}

// The header of the directory just selected: the kind of its PIN file and
// the PIN and unblocking tries. Every byte is looked for before it is used.
std::uint32_t CryptoflexCard::examine_df() {
    Buffer header;
    if (std::uint32_t rc = read_result(kDfHeaderLength, false, header)) return rc;
    const std::size_t n = static_cast<std::size_t>(header.size);
    const std::uint8_t* h = header.data;
    auto bad = [] { return VeskReportError(E_CARD_ERROR, "Can't examine DF"); };
    auto at = [&](std::size_t k) { return h[k - 1]; }; // counted from 1
    if (n < 17 || at(7) != 0x38) return bad();
    const int fid = at(5) << 8 | at(6);
    const std::uint8_t kind = at(13), pins = at(17);
    auto take = [&](std::size_t slot, std::size_t first) -> std::uint32_t {
        if (n < first + 1) return bad();
        tries_.pin[slot] = at(first) & 0x0F;
        tries_.unblock[slot] = at(first + 1) & 0x0F;
        return 0;
    };
    auto one_pin = [&]() -> std::uint32_t { return take(single_pin_ && fid == 0x5016 ? 1 : 0, 19); };
    if (kind == 5) return VeskReportError(E_CARD_ERROR, "No PIN file was found in cryptoflex application %d", fid);
    if (kind == 7) {
        if (pins == 0) return VeskReportError(E_CARD_ERROR, "No PIN file was found in cryptoflex application %d", fid);
        return one_pin();
    }
    if (kind == 9) {
        if (pins == 0) return VeskReportError(E_CARD_ERROR, "No PIN file was found in application %d", fid);
        if (pins == 2) return one_pin();
        if (std::uint32_t rc = take(0, 19)) return rc;
        return take(1, 21);
    }
    return 0;
}

std::uint32_t CryptoflexCard::select_file_cmd(const Buffer& path, std::uint16_t) {
    if (path.size == 0) return VeskReportError(E_DATA_ERROR, "The FID is invalid");
    if (path.size % 2) return VeskReportError(E_DATA_ERROR, "The FID is odd");
    last_command_ = kSelect;
    Buffer r;
    for (std::uint64_t i = 0; i < path.size; i += 2) {
        const std::uint8_t apdu[] = {0xC0, 0xA4, 0x00, 0x00, 0x02, path.data[i], path.data[i + 1]};
        if (std::uint32_t rc = send(0, "select_file_cmd", apdu, r)) return rc;
        if (std::uint32_t rc = check(r, kSelect)) return rc;
    }
    last_status_ = drv::sw2(r);
    if (last_status_ == kDfHeaderLength) return examine_df();
    return 0;
}

std::uint32_t CryptoflexCard::stat(CardFileInfo& info) {
    Bytes header;
    auto invalid = [] {
        VESK_TRACE(TRC_ERROR, "VESK: The header of this cryptoflex file contains unknown/invalid data\n");
        return VeskReportError(E_DATA_ERROR, "Invalid file header");
    };
    if (last_command_ == kSelect) {
        Buffer r;
        if (std::uint32_t rc = read_result(last_status_, false, r)) return rc;
        header.assign(r.begin(), r.end());
    } else if (last_command_ == kReadResult) {
        header = last_read_;
    } else {
        return VeskReportError(E_NOT_SUPPORTED, "File must be selected before stat");
    }
    if (header.size() < kMinFileHeader) return invalid();
    auto at = [&](std::size_t k) { return header[k - 1]; };
    info.size = info.size2 = at(3) << 8 | at(4);
    if (info.file_id.assign(header.data() + 4, 2)) return VeskReportError(E_NO_MEMORY, "stat");
    switch (at(7)) {
    case 0x01: info.type = 4; break;
    case 0x02:
    case 0x03: info.type = 6; break;
    case 0x04: info.type = 5; break;
    case 0x38: info.type = 0; break;
    default: info.type = 9; break;
    }
    info.activated = at(12) == 0x01 ? 1 : 0;
    info.directories = info.type == 0 ? at(15) : 0;
    info.files = info.type == 0 && header.size() >= 16 ? at(16) : 0;
    const unsigned a0 = at(9), a1 = at(10), a2 = at(11);
    std::string text;
    if (info.type == 0) {
        text = std::string("dirNext:") + access_word(a0 >> 4) + ",RFU:RFU,deleteFile:" + access_word(a1 >> 4) +
               ",createFile:" + access_word(a1 & 15) + ",RFU:RFU,RFU:RFU";
    } else if (info.type == 4) {
        text = std::string("read:") + access_word(a0 >> 4) + ",update:" + access_word(a0 & 15) +
               ",readBinary:" + access_word(a1 >> 4) + ",updateBinary:" + access_word(a1 & 15) +
               ",rehabilitate:" + access_word(a2 >> 4) + ",invalidate:" + access_word(a2 & 15);
    } else {
        // Other types keep the caller's text; a caller that gave none gets
        // an empty one.
        if (!info.access && !(info.access = VeskStringDup(""))) return VeskReportError(E_NO_MEMORY, "stat");
        return 0;
    }
    VeskStringFree(info.access);
    info.access = VeskStringDup(text.c_str());
    if (!info.access) return VeskReportError(E_NO_MEMORY, "stat");
    return 0;
}

std::uint32_t CryptoflexCard::file_size(std::uint32_t& size) {
    CardFileInfo info;
    if (std::uint32_t rc = stat(info)) return rc;
    size = static_cast<std::uint32_t>(info.size);
    return 0;
}

std::uint32_t CryptoflexCard::select_aid_cmd(const Buffer& aid) {
    LibString hex;
    if (drv::out_hex({aid.data, static_cast<std::size_t>(aid.size)}, hex.put()) == 0)
        VESK_TRACE(TRC_INFO, "VESK: Select cryptoflex AID %s\n", hex.get());
    for (const Application& app : apps_) {
        if (app.aid_length == 0 || static_cast<std::uint64_t>(app.aid_length) != aid.size ||
            std::memcmp(app.aid.data(), aid.data, aid.size) != 0)
            continue;
        VESK_TRACE(TRC_LOGIC, "VESK: Cryptoflex select_aid_cmd file %02X%02X\n", hi(app.dir), lo(app.dir));
        return select_path(path_of({0x3F, 0x00, hi(app.dir), lo(app.dir)}));
    }
    return VeskReportError(E_FILE_NOT_FOUND, "AID not found");
}

std::uint32_t CryptoflexCard::create_file_cmd(std::uint32_t, const CardFileCreateInfo& info) {
    last_command_ = kCreate;
    if (info.file_id.size < 2) return VeskReportError(E_DATA_ERROR, "The FID is invalid");
    const bool dir = info.kind == 0;
    if (!dir && info.kind != 4)
        return VeskReportError(E_NOT_SUPPORTED, "File type %x is not supported by CRYPTOFLEX cards",
                               static_cast<unsigned>(info.kind));
    // Access field n is the n-th code after the file size.
    auto field = [&](int n) { return info.access[n - 1]; };
    // A directory uses fields 1 to 3, a file fields 4 and 7.
    std::array<int, 8> nib{};
    static constexpr int kDirFields[] = {1, 2, 3}, kFileFields[] = {4, 7};
    for (int k : dir ? std::span<const int>(kDirFields) : std::span<const int>(kFileFields)) {
        nib[static_cast<std::size_t>(k)] = access_nibble(field(k));
        if (nib[static_cast<std::size_t>(k)] < 0)
            return VeskReportError(E_NOT_SUPPORTED, dir ? "Unknown type of cryptoflex DF AC value"
                                                        : "Unknown type of cryptoflex EF AC value");
    }
    // The key of an access condition: the administration key for codes 5 (and,
    // on a directory, 2).
    auto key = [&](std::int32_t code) { return code == 5 || (dir && code == 2) ? 1 : 0; };
    std::uint8_t header[16] = {0x00, 0x00, hi(info.size), lo(info.size),
                               info.file_id.data[info.file_id.size - 2], info.file_id.data[info.file_id.size - 1]};
    header[6] = dir ? 0x38 : 0x01;
    header[7] = 0x00;
    if (dir) {
        header[8] = static_cast<std::uint8_t>(nib[3] << 4);
        header[9] = static_cast<std::uint8_t>(nib[1] << 4 | nib[2]);
        header[10] = 0x00;
    } else {
        header[8] = static_cast<std::uint8_t>(nib[4] << 4 | nib[7]);
        header[9] = 0x44;
        header[10] = 0x44;
    }
    header[11] = 0x01;
    header[12] = 0x03;
    if (dir) {
        header[13] = static_cast<std::uint8_t>(key(field(3)) << 4);
        header[14] = static_cast<std::uint8_t>(key(field(1)) << 4 | key(field(2)));
    } else {
        header[13] = header[14] = static_cast<std::uint8_t>(key(field(4)) << 4 | key(field(7)));
    }
    header[15] = 0x11;
    std::uint8_t apdu[5 + sizeof header] = {0xF0, 0xE0, 0x00, 0x00, sizeof header};
    std::memcpy(apdu + 5, header, sizeof header);
    Buffer r;
    if (std::uint32_t rc = send(0, "create_file_cmd", apdu, r)) return rc;
    return check(r, kCreate);
}

std::uint32_t CryptoflexCard::delete_file_cmd(const Buffer& path) {
    if (path.size < 2) return VeskReportError(E_DATA_ERROR, "Invalid FID");
    const std::uint8_t apdu[] = {0xF0, 0xE4, 0x00, 0x00, 0x02, path.data[0], path.data[1]};
    Buffer r;
    if (std::uint32_t rc = send(0, "delete_file_cmd", apdu, r)) return rc;
    return check(r, kDelete);
}

std::uint32_t CryptoflexCard::read_cmd(std::uint32_t offset, std::uint32_t length, Buffer& out) {
    if (std::uint64_t(offset) + length > 0x10000) return VeskReportError(E_INTERNAL, "Bad param offset");
    Bytes data;
    std::uint32_t rc = 0;
    while (data.size() < length) {
        const std::size_t want = std::min<std::size_t>(length - data.size(), kChunk);
        const std::size_t at = offset + data.size();
        const std::uint8_t apdu[] = {0xC0, 0xB0, hi(at), lo(at), lo(want)};
        Buffer r;
        if ((rc = send(1, "read_cmd", apdu, r)) || (rc = check(r, kRead))) break;
        auto got = drv::answer_data(r);
        if (got.empty()) {
            // Asking again would get the same answer for ever.
            rc = VeskReportError(E_CARD_ERROR, "The card returned no data for read_cmd at offset %u",
                                 static_cast<unsigned>(at));
            break;
        }
        data.insert(data.end(), got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(got.size(), want)));
    }
    if (out.assign(data.data(), data.size())) return VeskReportError(E_NO_MEMORY, "read_cmd");
    return rc;
}

std::uint32_t CryptoflexCard::write_cmd(std::uint32_t offset, const Buffer& data) {
    if (data.size == 0) return VeskReportError(E_DATA_ERROR, "The data to be writen on the card is invaild (empty)");
    if (std::uint64_t(offset) + data.size > 0x10000) return VeskReportError(E_INTERNAL, "Bad param offset");
    for (std::size_t done = 0; done < data.size;) {
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(data.size) - done, kChunk);
        const std::size_t at = offset + done;
        Bytes apdu{0xC0, 0xD6, hi(at), lo(at), lo(n)};
        apdu.insert(apdu.end(), data.data + done, data.data + done + n);
        Buffer r;
        if (std::uint32_t rc = send(0, "write_cmd", apdu, r)) return rc;
        if (std::uint32_t rc = check(r, kWrite)) return rc;
        done += n;
    }
    return 0;
}

std::uint32_t CryptoflexCard::read_nadrix_file(Buffer& out) {
    if (std::uint32_t rc = select_path(path_of({0x3F, 0x00, 0x2F, 0xFF}))) return rc;
    std::uint32_t size = 0;
    if (std::uint32_t rc = file_size(size)) return rc;
    return read_cmd(0, size, out);
}

// --- information ---------------------------------------------------------------------------

std::uint32_t CryptoflexCard::card_name(char** name) {
    if (name_.empty()) {
        Buffer historical;
        if (std::uint32_t rc = reader_->get_historical_bytes(historical)) return rc;
        const std::size_t n = static_cast<std::size_t>(historical.size);
        const char* size = "";
        if (n >= 1) {
            switch (historical.data[0]) {
            case 0x49: size = "4K "; break;
            case 0x62: size = "32K+e-gate "; break;
            case 0x63: size = "16K "; break;
            case 0x64: size = "32K "; break;
            case 0x68: size = "8K "; break;
            default: break;
            }
        }
        const int version = n == 2 ? historical.data[1] : n > 2 ? historical.data[2] : 0;
        name_ = std::string("CryptoFlex ") + size + "V" + std::to_string(version);
    }
    return drv::out_string(name_.c_str(), name);
}

std::uint32_t CryptoflexCard::card_number(char** number) {
    if (!number_.empty()) {
        VESK_TRACE(TRC_INFO, "VESK: Returning cached cryptoflex card number '%s'\n", number_.c_str());
        return drv::out_string(number_.c_str(), number);
    }
    VESK_TRACE(TRC_VERBOSE, "VESK: Checking if special cryptoflex serial number file exists...\n");
    Buffer serial;
    bool found = false;
    if (select_path(path_of({0x3F, 0x00, 0x2F, 0xFC})) == 0) {
        VESK_TRACE(TRC_VERBOSE, "VESK Special serial number file exists\n");
        std::uint32_t size = 0;
        if (std::uint32_t rc = file_size(size)) return rc;
        found = size == 8 && read_cmd(0, 8, serial) == 0 && serial.size == 8;
    }
    if (!found) {
        VESK_TRACE(TRC_VERBOSE, "VESK Trying to obtain number from standar serial number file...\n");
        if (std::uint32_t rc = select_path(path_of({0x3F, 0x00, 0x00, 0x02}))) return rc;
        std::uint32_t size = 0;
        if (std::uint32_t rc = file_size(size)) return rc;
        if (size != 8) return VeskReportError(E_CARD_ERROR, "The length of serial number of this card is not 8");
        if (std::uint32_t rc = read_cmd(0, 8, serial)) return rc;
    }
    LibString hex;
    if (std::uint32_t rc = drv::out_hex({serial.data, static_cast<std::size_t>(serial.size)}, hex.put())) return rc;
    number_ = hex.get();
    VESK_TRACE(TRC_INFO, "VESK: Returning cryptoflex card number '%s'\n", number_.c_str());
    return drv::out_string(number_.c_str(), number);
}

std::uint32_t CryptoflexCard::card_life_cycle(std::uint32_t& state) {
    if (!has_pkcs15_) {
        state = has_other_ ? 0 : 1;
        return 0;
    }
    state = 2;
    Buffer head;
    std::uint32_t size = 0;
    if (pkcs15_dir_.size() == 2 && select_path(path_of({pkcs15_dir_[0], pkcs15_dir_[1]})) == 0 &&
        select_path(path_of({0x43, 0x01})) == 0 && file_size(size) == 0 && read_cmd(0, 16, head) == 0 &&
        head.size >= 4 && std::any_of(head.data, head.data + 4, [](std::uint8_t b) { return b != 0; }))
        state = 3;
    return 0;
}

// --- PINs ------------------------------------------------------------------------------------

// CLA INS 00 P2 Lc and each field padded with 00 to 8 bytes; a field longer
// than 8 bytes is refused with its text (502), not cut.
std::uint32_t CryptoflexCard::pin_command(std::uint8_t cla, std::uint8_t ins, std::uint8_t p2,
                                          std::initializer_list<const Buffer*> fields,
                                          std::initializer_list<const char*> refusals, const char* label, int cmd,
                                          std::uint32_t check_ref) {
    SecureBuffer apdu;
    const std::uint8_t head[] = {cla, ins, 0x00, p2, static_cast<std::uint8_t>(kPinWidth * fields.size())};
    apdu.assign(head, sizeof head);
    auto text = refusals.begin();
    for (const Buffer* f : fields)
        if (std::uint32_t rc = drv::append_pin_field(apdu, *f, kPinWidth, *text++)) return rc;
    Buffer r;
    if (std::uint32_t rc = send(0, label, apdu.span(), r, true)) return rc;
    return check(r, cmd, check_ref);
}

std::uint32_t CryptoflexCard::verify_pin_cmd(std::uint32_t pin_ref, const Buffer& pin) {
    if (pin.size == 0) return VeskReportError(E_DATA_ERROR, "The pincode value is invalid (empty/uninititated data)");
    if (pin_ref == kPinIssuer)
        return pin_command(0xF0, 0x2A, 0x01, {&pin}, {"Bad param pin"}, "verify_pin_cmd", kVerify, kPinIssuer);
    if (pin_ref != kPinAuth && pin_ref != kPinSign) return VeskReportError(E_NOT_SUPPORTED, "Invalid pinref");
    const std::uint8_t p2 = card_pin(pin_ref);
    return pin_command(0xC0, 0x20, p2, {&pin}, {"Bad param pin"}, "verify_pin_cmd", kVerify, p2);
}

std::uint32_t CryptoflexCard::change_pin_cmd(std::uint32_t pin_ref, const Buffer& old_pin, const Buffer& new_pin) {
    if (old_pin.size == 0) return VeskReportError(E_DATA_ERROR, "Invalid oldpin");
    if (new_pin.size == 0) return VeskReportError(E_DATA_ERROR, "Invalid newpin");
    if (pin_ref != kPinAuth && pin_ref != kPinSign) return VeskReportError(E_NOT_SUPPORTED, "Invalid pinref");
    const std::uint8_t p2 = card_pin(pin_ref);
    return pin_command(0xF0, 0x24, p2, {&old_pin, &new_pin}, {"Bad param oldpin", "Bad param newpin"},
                       "change_pin_cmd", kChange, p2);
}

std::uint32_t CryptoflexCard::unblock_cmd(std::uint32_t pin_ref, const Buffer& unblock_code, const Buffer& new_pin) {
    if (unblock_code.size == 0) return VeskReportError(E_DATA_ERROR, "Invalid oldpin");
    if (new_pin.size == 0) return VeskReportError(E_DATA_ERROR, "Invalid newpin");
    if (pin_ref != kPinAuth && pin_ref != kPinSign) return VeskReportError(E_NOT_SUPPORTED, "Invalid pinref");
    const std::uint8_t p2 = card_pin(pin_ref);
    if (std::uint32_t rc = pin_command(0xF0, 0x2C, p2, {&unblock_code, &new_pin},
                                       {"Bad param pukcode", "Bad param newpin"}, "unblock_cmd", kUnblock, kPinAuth))
        return rc;
    tries_.pin[drv::PinCounters::slot(p2)] = 3;
    return 0;
}

// --- keys ------------------------------------------------------------------------------------

// File 1012 of the key's directory: three bytes, the modulus in little-endian
// order, and the public exponent in the four bytes that end three bytes
// before the end of the file, little-endian too.
std::uint32_t CryptoflexCard::get_public_key(std::uint32_t key_no, const Buffer& path, Buffer& out) {
    if (key_no != 1 && key_no != 2) return VeskReportError(E_NOT_SUPPORTED, "Invalid keyid");
    Bytes& cached = public_keys_[key_no - 1];
    if (cached.empty()) {
        if (std::uint32_t rc = select_path(path)) return rc;
        if (std::uint32_t rc = select_path(path_of({0x10, 0x12}))) return rc;
        std::uint32_t size = 0;
        if (std::uint32_t rc = file_size(size)) return rc;
        Buffer file;
        if (std::uint32_t rc = read_cmd(0, size, file)) return rc;
        const std::size_t n = static_cast<std::size_t>(file.size);
        if (n < kKeyFileMin) return VeskReportError(E_CARD_ERROR, "The public key file is %u bytes, too short",
                                                    static_cast<unsigned>(n));
        Bytes modulus(file.data + 3, file.data + 3 + kBlock), exponent(file.data + n - 7, file.data + n - 3);
        std::reverse(modulus.begin(), modulus.end());
        std::reverse(exponent.begin(), exponent.end());
        Buffer der;
        if (std::uint32_t rc = drv::rsa_public_key_der(modulus, exponent, der)) return rc;
        cached.assign(der.begin(), der.end());
    }
    if (out.assign(cached.data(), cached.size())) return VeskReportError(E_NO_MEMORY, "get_public_key");
    return 0;
}

// The block goes little-endian, the input reversed and followed by 00 bytes
// to 128; the result comes back the same way.
std::uint32_t CryptoflexCard::rsa(const Buffer& input, int cmd, const char* label, const char* empty_text,
                                  Buffer& out) {
    if (input.size == 0) return VeskReportError(E_DATA_ERROR, "%s", empty_text);
    if (input.size > kBlock) return VeskReportError(E_INTERNAL, "Bad param input");
    SecureBuffer apdu(5 + kBlock);
    const std::uint8_t head[] = {0xC0, 0x88, 0x00, 0x00, static_cast<std::uint8_t>(kBlock)};
    std::memcpy(apdu.data(), head, sizeof head);
    std::reverse_copy(input.data, input.data + input.size, apdu.data() + 5);
    Buffer r;
    if (std::uint32_t rc = send(1, label, apdu.span(), r)) return rc;
    if (std::uint32_t rc = check(r, cmd)) return rc;
    Buffer result;
    std::uint32_t rc = read_result(drv::sw2(r), true, result);
    if (rc == 0) {
        SecureBuffer reversed(static_cast<std::size_t>(result.size));
        std::reverse_copy(result.data, result.data + result.size, reversed.data());
        rc = drv::assign_without_leading_zeros(reversed.span(), out);
    }
    secure_wipe(result.data, static_cast<std::size_t>(result.size));
    return rc;
}

// --- creation --------------------------------------------------------------------------------

std::uint32_t CryptoflexCard::parse_dir(std::span<const std::uint8_t> d) {
    apps_ = {};
    const std::size_t n = d.size();
    if (n >= 1 && d[0] == 0x4F) {
        if (n < 2 || d[1] < 1 || d[1] > 16 || d[1] > n - 2)
            return VeskReportError(E_CARD_ERROR, "Failed to parse DIR file");
        std::copy(d.begin() + 2, d.begin() + 2 + d[1], apps_[0].aid.begin());
        apps_[0].aid_length = d[1];
        return 0;
    }
    std::size_t entry = 0;
    for (std::size_t i = 0; i < n && entry < apps_.size();) {
        if (d[i] != 0x61 || i + 1 >= n) {
            ++i;
            continue;
        }
        const std::size_t end = std::min(n, i + 2 + d[i + 1]);
        std::size_t j = i + 2;
        if (d[i + 1] > 2) {
            while (j < end && entry < apps_.size()) {
                const std::uint8_t tag = d[j];
                const bool has_length = j + 1 < end;
                const std::size_t len = has_length ? d[j + 1] : 0;
                const bool fits = has_length && j + 2 + len <= end;
                const std::uint8_t* v = d.data() + j + 2;
                Application& app = apps_[entry];
                const bool pkcs15 = app.aid_length == sizeof kPkcs15Aid &&
                                    std::equal(std::begin(kPkcs15Aid), std::end(kPkcs15Aid), app.aid.begin());
                if (!fits || (tag != 0x4F && tag != 0x51 && tag != 0x73 && tag != 0x50 && tag != 0x52 && tag != 0x53)) {
                    ++j;
                    continue;
                }
                if (tag == 0x4F && len >= 1 && len <= 16) {
                    std::copy(v, v + len, app.aid.begin());
                    app.aid_length = static_cast<int>(len);
                    ++app.seen;
                } else if (tag == 0x51 && len == 2) {
                    app.dir = static_cast<std::uint16_t>(v[0] << 8 | v[1]);
                    if (pkcs15) {
                        has_pkcs15_ = true;
                        pkcs15_dir_.assign(v, v + 2);
                    } else {
                        has_other_ = true;
                    }
                    ++app.seen;
                } else if (tag == 0x51 && len == 4 && (v[0] == 0x3F || v[1] == 0x00)) {
                    app.dir = static_cast<std::uint16_t>(v[2] << 8 | v[3]);
                    if (pkcs15) pkcs15_dir_.assign(v + 2, v + 4);
                    ++app.seen;
                } else if (tag == 0x73 && len >= 2 && v[0] == 0x06) {
                    oid_.assign(v + 2, v + 2 + std::min<std::size_t>(v[1], len - 2));
                }
                j += 2 + len;
                if (app.seen >= 2) ++entry;
            }
        }
        i = std::max(end, i + 2);
    }
    single_pin_ = oid_prefix_of(kSinglePinOid4) || oid_prefix_of(kSinglePinOid5);
    return 0;
}

std::uint32_t CryptoflexCard::create() {
    if (std::uint32_t rc = reader_->power_up()) return rc;
    has_pkcs15_ = has_other_ = false;
    std::uint32_t rc = select_path(path_of({0x3F, 0x00, 0x2F, 0x00}));
    std::uint32_t size = 0;
    Buffer dir;
    if (rc == 0) rc = file_size(size);
    if (rc == 0) rc = read_cmd(0, size, dir);
    if (rc == 0) rc = parse_dir({dir.data, static_cast<std::size_t>(dir.size)});
    if (rc) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to parse the cryptoflex dir file (2F00) with status %d\n",
                   static_cast<int>(rc));
        (void)reader_->power_down();
        return rc;
    }
    tries_ = {};
    name_.clear();
    number_.clear();
    return reader_->power_down();
}

} // namespace

std::uint32_t CryptoflexCardCreate(ICardReaderDevice* reader, ICardCardDevice** out) {
    if (!reader || !out) return VeskReportError(E_INVALID_PARAMETER, "CryptoflexCardCreate: missing parameter");
    auto* card = new (std::nothrow) CryptoflexCard(reader);
    if (!card) return VeskReportError(E_NO_MEMORY, "CryptoflexCard");
    auto owned = sComMember<CryptoflexCard>::adopt(card);
    if (std::uint32_t rc = owned->create()) return rc;
    *out = owned.detach();
    return 0;
}

} // namespace vesk
