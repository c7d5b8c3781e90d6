// The Aventra MyEID card driver. Commands go out with class byte 00 (10 for
// the first part of a chained command); every answer passes the status-word
// checker with the number of its command, which decides which try counter a
// PIN answer updates.
#include "cardserver/drivers/aventra/aventra_card.h"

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
using drv::StatusCommand;
using enum drv::StatusCommand;

constexpr const char* kFamily = "aventra";
constexpr std::size_t kPinWidth = 8;
// While a PIN is verified the card answers its tries query with 90 00 and no
// count: its counter is full again, not whatever was last reported.
constexpr drv::StatusRules kRules{"Aventra", "The card response is %d bytes. It should be at least 2", true, true};
constexpr std::size_t kChainPart = 128;  // first part of a chained PSO
constexpr std::size_t kMaxKeyBytes = kChainPart + 255;

// "ALW", "CHV<n>" or "NEV" for one access nibble.
std::string access_word(unsigned nibble) {
    if (nibble == 0) return "ALW";
    if (nibble == 15) return "NEV";
    return "CHV" + std::to_string(nibble);
}

// How one RSA operation goes to the card: the PSO's P1 P2, whether a
// padding indicator 00 leads the data, and whether the answer is secret.
struct Pso {
    const char* label;
    std::uint8_t p1, p2;
    bool indicator;
    bool hide;
};

class AventraCard final : public ICardCardDevice, public sComBase {
public:
    explicit AventraCard(ICardReaderDevice* reader) : reader_(reader) {}

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCardDevice>(this, id, out);
    }

    std::uint32_t create();

    std::uint32_t card_features(std::uint32_t& features) override {
        features = kFeatureTwoPins;
        return 0;
    }
    std::uint32_t card_name(char** name) override { return drv::out_string("Aventra MyEID", name); }
    std::uint32_t card_number(char** number) override;
    std::uint32_t card_life_cycle(std::uint32_t& state) override {
        state = life_cycle_;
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
    std::uint32_t get_public_key(std::uint32_t key_no, const Buffer& path, Buffer& out) override;
    std::uint32_t rsa_sign_cmd(const Buffer& block, Buffer& out) override;
    std::uint32_t rsa_unwrap_cmd(const Buffer& cryptogram, Buffer& out) override;
    std::uint32_t sym_encrypt_cmd(const Buffer&, Buffer&) override {
        VESK_TRACE(TRC_ERROR, "VESK: Aventra sym_encrypt_cmd not implemented\n");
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
    ~AventraCard() override = default;

    static std::size_t slot(std::uint32_t pin_ref) noexcept { return drv::PinCounters::slot(pin_ref); }
    std::uint32_t send(std::uint32_t kind, const char* label, std::span<const std::uint8_t> apdu, Buffer& r,
                       bool masked = false, bool hide_data = false) {
        return drv::transmit(reader_.get(), kind, label, apdu, r, masked, hide_data);
    }
    std::uint32_t check(const Buffer& r, int cmd, std::uint32_t pin_ref = kPinAuth);
    std::uint32_t select_path(const Buffer& path);
    std::uint32_t get_data(std::uint8_t p2, std::uint8_t le, int cmd, Buffer& r);
    std::uint32_t key_length(int cmd, std::size_t& k);
    std::uint32_t manage_env(std::uint32_t kind, int cmd);
    std::uint32_t personalised(bool& yes);
    std::uint32_t pso(const Pso& p, const Buffer& input, std::size_t k, int cmd, Buffer& out);

    sComMember<ICardReaderDevice> reader_;
    int last_kind_ = 0; // 0 none, 1 file, 2 application
    Bytes last_answer_; // of the last successful SELECT, status bytes included
    drv::PinCounters tries_;
    std::array<std::uint8_t, 2> current_fid_{};
    std::uint32_t life_cycle_ = 1;
};

std::uint32_t AventraCard::check(const Buffer& r, int cmd, std::uint32_t pin_ref) {
    return drv::check_status(kRules, r, cmd, pin_ref, tries_);
}

// --- files -------------------------------------------------------------------------

std::uint32_t AventraCard::select_file_cmd(const Buffer& path, std::uint16_t mode) {
    if (path.size == 0) return VeskReportError(E_DATA_ERROR, "The file ID value is invalid!\n");
    // The key operations name the key by the current file instead.
    if (mode == kSelectKeyNumber) return 0;
    if (path.size >= 2 && path.data[0] == 0x2F && path.data[1] == 0xFF) return drv::bare_error(kCardFileMissing);
    last_kind_ = 1;
    Buffer r;
    for (std::uint64_t i = 0; i + 1 < path.size; i += 2) {
        const std::uint8_t apdu[] = {0x00, 0xA4, static_cast<std::uint8_t>(mode), 0x00, 0x02, path.data[i],
                                     path.data[i + 1]};
        if (std::uint32_t rc = send(2, "SELECT FILE", apdu, r)) return rc;
        if (std::uint32_t rc = check(r, kCmdSelectFile)) return rc;
        current_fid_ = {path.data[i], path.data[i + 1]};
    }
    last_answer_.assign(r.begin(), r.end());
    return 0;
}

std::uint32_t AventraCard::select_path(const Buffer& path) { return select_file_cmd(path, kSelectPath); }

std::uint32_t AventraCard::select_aid_cmd(const Buffer& aid) {
    if (aid.size == 0) return VeskReportError(E_DATA_ERROR, "The aid value is invalid!\n");
    if (aid.size > 255) return VeskReportError(E_DATA_ERROR, "The aid value is invalid!\n");
    last_kind_ = 2;
    Bytes apdu{0x00, 0xA4, 0x04, 0x00, static_cast<std::uint8_t>(aid.size)};
    apdu.insert(apdu.end(), aid.begin(), aid.end());
    Buffer r;
    if (std::uint32_t rc = send(2, "SELECT AID", apdu, r)) return rc;
    if (std::uint32_t rc = check(r, kCmdSelectAid)) return rc;
    last_answer_.assign(r.begin(), r.end());
    return 0;
}

// The file control parameters of the last selection answer: 6F, its length,
// then tag, length, value elements inside it, walked in order (the access
// text depends on a file type given before it). Elements that run past the
// template or the answer end the walk with 504.
std::uint32_t AventraCard::stat(CardFileInfo& info) {
    if (last_kind_ != 1) {
        VESK_TRACE(TRC_ERROR, "VESK: Missing aventra select_file_cmd\n");
        return VeskReportError(E_DATA_ERROR, "Must select file first");
    }
    const Bytes& a = last_answer_;
    if (a.size() < 16 || a[0] != 0x6F) {
        VESK_TRACE(TRC_ERROR, "VESK: The header of this aventra file contains unknown/invalid data\n");
        return VeskReportError(E_DATA_ERROR, "Invalid saved result");
    }
    const std::size_t end = std::min<std::size_t>(2 + a[1], a.size() - 2);
    info.type = 9;
    info.size = info.size2 = 0;
    info.activated = 0;
    info.directories = info.files = 0;
    info.file_id.clear();
    std::size_t pos = 2;
    while (pos < end) {
        if (pos + 2 > end || pos + 2 + a[pos + 1] > end) {
            VESK_TRACE(TRC_ERROR, "VESK: The header of this aventra file contains unknown/invalid data\n");
            return VeskReportError(E_DATA_ERROR, "Invalid saved result");
        }
        const std::uint8_t tag = a[pos], len = a[pos + 1];
        const std::uint8_t* v = a.data() + pos + 2;
        switch (tag) {
        case 0x80:
        case 0x81:
            VESK_TRACE(TRC_DFLOW, tag == 0x80 ? "VESK: Size TAG (EF)\n" : "VESK: Size TAG (DF)\n");
            if (len >= 2) info.size = info.size2 = v[0] << 8 | v[1];
            break;
        case 0x82:
            if (len >= 1) info.type = v[0] == 0x01 ? 4 : v[0] == 0x11 ? 7 : v[0] == 0x38 ? 0 : 9;
            break;
        case 0x83:
            if (len == 2 && info.file_id.assign(v, 2)) return VeskReportError(E_NO_MEMORY, "stat");
            break;
        case 0x85: break;
        case 0x86: {
            VESK_TRACE(TRC_DFLOW, "VESK: Aventra Found A(ccess)C(ondition) TAG (Len %d)\n", len);
            if (len != 3) return VeskReportError(E_CARD_ERROR, "Invalid aventra AC len of %d", len);
            const unsigned b0h = v[0] >> 4, b0l = v[0] & 0x0F, b1h = v[1] >> 4;
            std::string text;
            if (info.type == 0) {
                text = "dirNext:ALW,lock:NEV,deleteFile:" + access_word(b1h) + ",createFile:" + access_word(b0l) +
                       ",rehabilitate:NEV,invalidate:NEV";
            } else if (info.type == 4 || info.type == 7) {
                text = "read:" + access_word(b0h) + ",update:" + access_word(b0l) + ",write:" + access_word(b0l) +
                       ",erase:" + access_word(b1h) + ",rehabilitate:NEV,invalidate:NEV";
            }
            VeskStringFree(info.access);
            info.access = VeskStringDup(text.c_str());
            if (!info.access) return VeskReportError(E_NO_MEMORY, "stat");
            VESK_TRACE(TRC_DFLOW, "VESK: Aventra ParseACTag AC for %x%x is %s\n", current_fid_[0], current_fid_[1],
                       text.c_str());
            break;
        }
        case 0x8A:
            VESK_TRACE(TRC_DFLOW, "VESK: Aventra Life Cycle Status Integer TAG\n");
            info.activated = len >= 1 && v[0] == 0x07 ? 1 : 0;
            break;
        default: VESK_TRACE(TRC_WARNING, "VESK: Aventra Unhandled TAG %x\n", tag); break;
        }
        pos += 2 + len;
    }
    if (!info.access) {
        info.access = VeskStringDup("");
        if (!info.access) return VeskReportError(E_NO_MEMORY, "stat");
    }
    return 0;
}

std::uint32_t AventraCard::read_cmd(std::uint32_t offset, std::uint32_t length, Buffer& out) {
    return drv::read_binary(reader_.get(), kRules, tries_, offset, length, out);
}

std::uint32_t AventraCard::write_cmd(std::uint32_t offset, const Buffer& data) {
    return drv::write_binary(reader_.get(), kRules, tries_, offset, data);
}

// --- PINs ----------------------------------------------------------------------------

std::uint32_t AventraCard::verify_pin_cmd(std::uint32_t pin_ref, const Buffer& pin) {
    SecureBuffer apdu;
    const std::uint8_t head[] = {0x00, 0x20, 0x00, static_cast<std::uint8_t>(pin_ref), 0x08};
    apdu.assign(head, sizeof head);
    if (std::uint32_t rc = drv::append_pin_field(apdu, pin, kPinWidth, "Bad param pin")) return rc;
    if (pin_ref == 0 || pin_ref > 14) return VeskReportError(E_INTERNAL, "Bad param pinref");
    if (pin_ref == kPinIssuer) return 0;
    Buffer r;
    if (std::uint32_t rc = send(0, "VERIFY PIN", apdu.span(), r, true)) return rc;
    return check(r, kCmdVerifyPin, pin_ref);
}

std::uint32_t AventraCard::change_pin_cmd(std::uint32_t pin_ref, const Buffer& old_pin, const Buffer& new_pin) {
    SecureBuffer apdu;
    const std::uint8_t head[] = {0x00, 0x24, 0x00, static_cast<std::uint8_t>(pin_ref), 0x10};
    apdu.assign(head, sizeof head);
    if (std::uint32_t rc = drv::append_pin_field(apdu, old_pin, kPinWidth, "Bad param oldpin")) return rc;
    if (std::uint32_t rc = drv::append_pin_field(apdu, new_pin, kPinWidth, "Bad param newpin")) return rc;
    if (pin_ref != kPinAuth && pin_ref != kPinSign) return VeskReportError(E_INTERNAL, "Bad param pinref");
    Buffer r;
    if (std::uint32_t rc = send(0, "CHANGE PIN", apdu.span(), r, true)) return rc;
    return check(r, kCmdChangePin, pin_ref);
}

std::uint32_t AventraCard::unblock_cmd(std::uint32_t pin_ref, const Buffer& unblock_code, const Buffer& new_pin) {
    SecureBuffer apdu;
    const std::uint8_t head[] = {0x00, 0x2C, 0x00, static_cast<std::uint8_t>(pin_ref), 0x10};
    apdu.assign(head, sizeof head);
    if (std::uint32_t rc = drv::append_pin_field(apdu, unblock_code, kPinWidth, "Bad param pukcode")) return rc;
    if (std::uint32_t rc = drv::append_pin_field(apdu, new_pin, kPinWidth, "Bad param newpin")) return rc;
    if (pin_ref != kPinAuth && pin_ref != kPinSign) return VeskReportError(E_INTERNAL, "Bad param pinref");
    Buffer r;
    if (std::uint32_t rc = send(0, "UNBLOCK PIN", apdu.span(), r, true)) return rc;
    // The counters of the PIN that was unblocked.
    return check(r, kCmdUnblockPin, pin_ref);
}

std::uint32_t AventraCard::query_pin_attempt_left(std::uint32_t pin_ref) {
    const std::uint8_t apdu[] = {0x00, 0x20, 0x00, static_cast<std::uint8_t>(pin_ref), 0x00};
    Buffer r;
    if (std::uint32_t rc = send(0, "QUERY PIN", apdu, r)) return rc;
    return check(r, kCmdQueryPin, pin_ref);
}

std::uint32_t AventraCard::query_unblock_attempt_left(std::uint32_t pin_ref) {
    const std::uint8_t apdu[] = {0x00, 0x2C, 0x00, static_cast<std::uint8_t>(pin_ref), 0x00};
    Buffer r;
    if (std::uint32_t rc = send(0, "QUERY UNBLOCK PIN", apdu, r)) return rc;
    return check(r, kCmdQueryUnblock, pin_ref);
}

std::uint32_t AventraCard::get_pin_status_cmd(std::uint32_t pin_ref, std::uint16_t& tries) {
    if (pin_ref != kPinAuth && pin_ref != kPinSign) return VeskReportError(E_INTERNAL, "Bad param pinref");
    if (std::uint32_t rc = query_pin_attempt_left(pin_ref)) return rc;
    tries = static_cast<std::uint16_t>(tries_.pin[slot(pin_ref)]);
    return 0;
}

std::uint32_t AventraCard::pin_unblock_attempt_cmd(std::uint32_t pin_ref, std::uint16_t& tries) {
    if (pin_ref != kPinAuth && pin_ref != kPinSign) return VeskReportError(E_INTERNAL, "Bad param pinref");
    tries_.unblock = {};
    if (std::uint32_t rc = query_unblock_attempt_left(pin_ref)) return rc;
    tries = static_cast<std::uint16_t>(tries_.unblock[slot(pin_ref)]);
    return 0;
}

std::uint32_t AventraCard::card_status(std::uint32_t& status) {
    std::uint16_t tries = 0;
    if (std::uint32_t rc = get_pin_status_cmd(kPinAuth, tries)) return rc;
    if (tries != 0) {
        status = 1;
        return 0;
    }
    // A card that does not tell the unblocking code's tries has it usable
    // as far as anyone knows.
    if (std::uint32_t rc = pin_unblock_attempt_cmd(kPinAuth, tries)) {
        if (rc != E_NOT_SUPPORTED) return rc;
        tries = 1;
    }
    status = tries == 0 ? 3 : 2;
    return 0;
}

// --- data, keys --------------------------------------------------------------------------

std::uint32_t AventraCard::get_data(std::uint8_t p2, std::uint8_t le, int cmd, Buffer& r) {
    const std::uint8_t apdu[] = {0x00, 0xCA, 0x01, p2, le};
    if (std::uint32_t rc = send(1, "GET DATA", apdu, r)) return rc;
    return check(r, cmd);
}

std::uint32_t AventraCard::card_number(char** number) {
    Buffer r;
    if (std::uint32_t rc = get_data(0xA0, 0x00, kCmdGetData, r)) return rc;
    if (r.size < 22)
        return VeskReportError(E_CARD_ERROR, "Wrong length returned for GET DATA (%d bytes)", static_cast<int>(r.size));
    return drv::out_hex({r.data + 12, 6}, number);
}

// The key information of the current key file: bytes 3-4 of its answer are
// the modulus length in bits.
std::uint32_t AventraCard::key_length(int cmd, std::size_t& k) {
    Buffer r;
    if (std::uint32_t rc = get_data(0x00, 0x06, cmd, r)) return rc;
    auto d = drv::answer_data(r);
    if (d.size() < 6) return VeskReportError(E_CARD_ERROR, "Wrong length returned for GET DATA (%d bytes)",
                                             static_cast<int>(r.size));
    k = ((std::size_t(d[2]) << 8 | d[3]) + 7) / 8;
    if (k == 0 || k > kMaxKeyBytes) return VeskReportError(E_CARD_ERROR, "Unsupported key length of %u bytes",
                                                           static_cast<unsigned>(k));
    return 0;
}

std::uint32_t AventraCard::get_public_key(std::uint32_t, const Buffer& path, Buffer& out) {
    if (std::uint32_t rc = select_path(path)) return rc;
    Buffer info;
    if (std::uint32_t rc = get_data(0x00, 0x06, kCmdGetData, info)) return rc;
    auto d = drv::answer_data(info);
    if (d.size() < 6)
        return VeskReportError(E_CARD_ERROR, "Wrong length returned for GET DATA (%d bytes)",
                               static_cast<int>(info.size));
    const std::size_t n = ((std::size_t(d[2]) << 8 | d[3]) + 7) / 8;
    const std::size_t e = ((std::size_t(d[4]) << 8 | d[5]) + 7) / 8;
    if (n == 0 || e == 0 || e > 253) return VeskReportError(E_CARD_ERROR, "Invalid key information on the card");

    const std::uint8_t mod_apdu[] = {0x00, 0xCA, 0x01, 0x01, static_cast<std::uint8_t>(n <= 255 ? n + 2 : 0)};
    Buffer r;
    if (std::uint32_t rc = send(1, "GET DATA", mod_apdu, r)) return rc;
    if (r.size < 2) return check(r, kCmdGetData);
    Bytes modulus(r.data, r.data + r.size - 2);
    for (Buffer more = r; more.size >= 2 && drv::sw1(more) == 0x61;) {
        VESK_TRACE(TRC_DFLOW, "VESK: aventra get_public_key need to get %d bytes data.\n", drv::sw2(more));
        const std::uint8_t fetch[] = {0x00, 0xC0, 0x00, 0x00, drv::sw2(more)};
        Buffer next;
        if (std::uint32_t rc = send(1, "READ RESULT", fetch, next)) return rc;
        if (std::uint32_t rc = check(next, kCmdReadResult)) return rc;
        auto got = drv::answer_data(next);
        modulus.insert(modulus.end(), got.begin(), got.end());
        more = std::move(next);
    }
    if (std::uint32_t rc = check(r, kCmdGetData)) return rc;
    if (modulus.size() < n) return VeskReportError(E_CARD_ERROR, "The card returned a modulus too short");

    Buffer x;
    if (std::uint32_t rc = get_data(0x02, static_cast<std::uint8_t>(e + 2), kCmdGetData, x)) return rc;
    auto exponent = drv::answer_data(x);
    if (exponent.size() < e) return VeskReportError(E_CARD_ERROR, "The card returned an exponent too short");
    return drv::rsa_public_key_der({modulus.data(), n}, exponent.first(e), out);
}

// MSE SET naming the current file as the key, algorithm reference 00.
std::uint32_t AventraCard::manage_env(std::uint32_t kind, int cmd) {
    const std::uint8_t apdu[] = {0x00, 0x22, 0x41, 0xB6, 0x07, 0x80, 0x01, 0x00,
                                 0x81, 0x02, current_fid_[0], current_fid_[1]};
    Buffer r;
    if (std::uint32_t rc = send(kind, "MSE", apdu, r)) return rc;
    return check(r, cmd);
}

std::uint32_t AventraCard::rsa_sign_cmd(const Buffer& block, Buffer& out) {
    if (block.size == 0) return VeskReportError(E_INTERNAL, "Bad param input");
    std::size_t k = 0;
    if (std::uint32_t rc = key_length(kCmdSign, k)) return rc;
    if (block.size > k) return VeskReportError(E_INTERNAL, "Bad param input");
    if (std::uint32_t rc = manage_env(1, kCmdSign)) return rc;
    return pso({"PERFORM RSA", 0x9E, 0x9A, false, false}, block, k, kCmdSign, out);
}

std::uint32_t AventraCard::rsa_unwrap_cmd(const Buffer& cryptogram, Buffer& out) {
    if (cryptogram.size == 0) return VeskReportError(E_INTERNAL, "Bad param input");
    std::size_t k = 0;
    if (std::uint32_t rc = key_length(kCmdDecipher, k)) return rc;
    if (cryptogram.size > k) return VeskReportError(E_INTERNAL, "Bad param input");
    if (std::uint32_t rc = manage_env(2, kCmdDecipher)) return rc;
    return pso({"PERFORM RSA", 0x80, 0x86, true, true}, cryptogram, k, kCmdDecipher, out);
}

// The input padded on the left with 00 bytes to the key length k goes in
// one PSO up to 128 bytes, else as a chained first part of 128 bytes (its
// answer checked only for a transmit failure) and then the rest.
std::uint32_t AventraCard::pso(const Pso& p, const Buffer& input, std::size_t k, int cmd, Buffer& out) {
    Bytes block(k, 0);
    std::memcpy(block.data() + (k - input.size), input.data, static_cast<std::size_t>(input.size));
    const std::size_t lead = p.indicator ? 1 : 0;
    auto command = [&](std::uint8_t cla, std::size_t from, std::size_t n, bool first) {
        Bytes apdu{cla, 0x2A, p.p1, p.p2, static_cast<std::uint8_t>(n + (first ? lead : 0))};
        if (first && p.indicator) apdu.push_back(0x00);
        apdu.insert(apdu.end(), block.begin() + static_cast<std::ptrdiff_t>(from),
                    block.begin() + static_cast<std::ptrdiff_t>(from + n));
        return apdu;
    };
    Buffer r;
    if (k <= kChainPart) {
        if (std::uint32_t rc = send(2, p.label, command(0x00, 0, k, true), r, false, p.hide)) return rc;
    } else {
        const char* first_label = p.indicator ? "PERFORM RSA (chained)" : p.label;
        if (std::uint32_t rc = send(p.indicator ? 2 : 1, first_label, command(0x10, 0, kChainPart, true), r, false,
                                    p.hide))
            return rc;
        secure_wipe(r.data, static_cast<std::size_t>(r.size));
        if (std::uint32_t rc = send(2, p.label, command(0x00, kChainPart, k - kChainPart, false), r, false, p.hide))
            return rc;
    }
    std::uint32_t rc = check(r, cmd);
    if (rc == 0) rc = drv::assign_without_leading_zeros(drv::answer_data(r), out);
    secure_wipe(r.data, static_cast<std::size_t>(r.size));
    return rc;
}

// --- creation ------------------------------------------------------------------------------

Buffer path_of(std::initializer_list<std::uint8_t> bytes) {
    Buffer b;
    (void)b.assign(bytes.begin(), bytes.size());
    return b;
}

// A card with 5015 433F is personalised when that file's first byte is
// neither 00 nor FF; without it, when it has 5015 5031.
std::uint32_t AventraCard::personalised(bool& yes) {
    std::uint32_t rc = select_path(path_of({0x50, 0x15, 0x43, 0x3F}));
    if (rc == kCardFileMissing) {
        rc = select_path(path_of({0x50, 0x15, 0x50, 0x31}));
        if (rc == kCardFileMissing) {
            yes = false;
            return 0;
        }
        yes = rc == 0;
        return rc;
    }
    if (rc) return rc;
    Buffer head;
    if ((rc = read_cmd(0, 4, head))) return rc;
    yes = !(head.data[0] == 0x00 || head.data[0] == 0xFF);
    return 0;
}

std::uint32_t AventraCard::create() {
    Buffer historical;
    if (std::uint32_t rc = reader_->get_historical_bytes(historical)) return rc;
    if (std::uint32_t rc = reader_->power_up()) return rc;
    life_cycle_ = 1;
    if (select_path(path_of({0x3F, 0x00, 0x2F, 0x00})) == 0) {
        bool yes = false;
        if (personalised(yes)) {
            VESK_TRACE(TRC_WARNING, "VESK: Aventra card can't determin life of card\n");
            life_cycle_ = 4;
        } else if (yes) {
            VESK_TRACE(TRC_LOGIC, "VESK: Aventra card thinks card is personalised\n");
            life_cycle_ = 3;
        } else {
            VESK_TRACE(TRC_LOGIC, "VESK: Aventra card driver thinks card isn't personalised\n");
            life_cycle_ = 2;
        }
    }
    return reader_->power_down();
}

} // namespace

std::uint32_t AventraCardCreate(ICardReaderDevice* reader, ICardCardDevice** out) {
    if (!reader || !out) return VeskReportError(E_INVALID_PARAMETER, "AventraCardCreate: missing parameter");
    auto* card = new (std::nothrow) AventraCard(reader);
    if (!card) return VeskReportError(E_NO_MEMORY, "AventraCard");
    auto owned = sComMember<AventraCard>::adopt(card);
    if (std::uint32_t rc = owned->create()) return rc;
    *out = owned.detach();
    return 0;
}

} // namespace vesk
