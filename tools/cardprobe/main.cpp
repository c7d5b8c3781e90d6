// qocard-probe: card detection and the card family drivers from the command
// line, in-process over the PC/SC reader driver, for people and for checks.
//   detect <ATR hex>      the card device row detection chooses for that
//                         answer to reset: "type <n> name <row> bits <n>"
//                         (bits: the mask bits of the winning pattern), or
//                         "unknown"
//   list                  per reader: name, ATR, card device, profile, card
//                         number and life cycle, as detection opens the card
//   sign <reader> --pin-ref R --dir HEX [--key HEX] [--key-no N] [--bits B]
//        --sha256 HEX     the PIN from stdin; a PKCS#1 v1.5 signature of the
//                         SHA-256 digest made in the order the card profile
//                         follows, in hex, left-padded to key length; then
//                         "apdus <n>". The key length is B, else that of the
//                         public key at the path --dir then --key.
//   decrypt <reader> ... --data HEX   likewise, the message of a cryptogram
//   pubkey <reader> --key-no N --dir HEX   the DER RSAPublicKey in hex
//   tries <reader> --pin-ref R            "tries <n>" of that PIN
// Failures are one line on stderr ("qocard-probe: <what>: <code> <text>")
// and status 1; a bad command line is status 2.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cardserver/card_device.h"
#include "cardserver/pcsc/pcsc.h"
#include "cardserver/server/card_detect.h"
#include "cardserver/server/card_tables.h"
#include "core/asn1/stream.h"
#include "core/asn1/tree.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/secure_buffer.h"
#include "tools/common/report.h"

namespace {

using namespace vesk;

constexpr const char* kProgram = "qocard-probe";

int usage() {
    std::fprintf(stderr,
                 "usage: qocard-probe detect <ATR hex>\n"
                 "       qocard-probe list\n"
                 "       qocard-probe sign <reader> --pin-ref R --dir HEX [--key HEX] [--key-no N] [--bits B] "
                 "--sha256 HEX\n"
                 "       qocard-probe decrypt <reader> --pin-ref R --dir HEX [--key HEX] [--key-no N] [--bits B] "
                 "--data HEX\n"
                 "       qocard-probe pubkey <reader> --key-no N --dir HEX\n"
                 "       qocard-probe tries <reader> --pin-ref R\n"
                 "The PIN of sign and decrypt is read from stdin.\n");
    return 2;
}

int fail(const std::string& what, std::uint32_t code) { return tool::fail(kProgram, what, code); }

std::string hex_of(const std::uint8_t* p, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0x0F];
    }
    return s;
}

// The command line after the command word: one reader name, then options
// with a value each, from the set the command accepts.
struct Args {
    std::string reader;
    std::map<std::string, std::string> values;
    bool has(const char* name) const { return values.count(name) != 0; }
    const std::string& operator[](const char* name) const { return values.at(name); }
};

// False (after the usage text) for anything the command does not take, an
// option without a value or given twice, or a missing required option.
bool parse(int argc, char** argv, std::initializer_list<const char*> required,
           std::initializer_list<const char*> optional, Args& out) {
    if (argc < 3 || std::strncmp(argv[2], "--", 2) == 0) return false;
    out.reader = argv[2];
    for (int i = 3; i < argc; i += 2) {
        const std::string name = argv[i];
        bool known = false;
        for (const char* o : required) known = known || name == o;
        for (const char* o : optional) known = known || name == o;
        if (!known || i + 1 >= argc || out.values.count(name)) return false;
        out.values[name] = argv[i + 1];
    }
    for (const char* o : required)
        if (!out.has(o)) return false;
    return true;
}

// Decimal options and hex options, checked before any card is touched.
bool number(const std::string& text, unsigned long max, std::uint32_t& out) {
    if (text.empty() || text.size() > 10) return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (*end || v > max) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

std::uint32_t hex_option(const Args& a, const char* name, Buffer& out) {
    if (std::uint32_t rc = VeskBufferFromHex(a[name].c_str(), out)) return rc;
    if (!out.size) return VeskReportError(E_INVALID_PARAMETER, "%s is empty", name);
    return 0;
}

// The card server side that the PC/SC driver reports to: it keeps each
// reader's device by name, in the order the driver reported them.
class ReaderList final : public ICardCardServerEx, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCardServerEx, ICardCardServer>(this, id, out);
    }
    std::uint32_t connect_manager(ICardCallback*) override { return 0; }
    std::uint32_t disconnect_manager(ICardCallback*) override { return 0; }
    std::uint32_t get_reader_count(std::uint16_t& count) override {
        std::lock_guard g(lock_);
        count = static_cast<std::uint16_t>(readers_.size());
        return 0;
    }
    std::uint32_t list_readers(IBase**, std::uint32_t&, char**) override { return 2; }
    std::uint32_t open_reader(const char*, std::uint32_t, ICardReader**) override { return no(); }
    std::uint32_t open_reader_excl(const char*, ICardReader**) override { return no(); }
    std::uint32_t open_reader_with_card(const char*, std::uint32_t, ICardReader**) override { return no(); }
    std::uint32_t refresh_readers(std::uint32_t) override { return 0; }
    std::uint32_t stop_readers() override { return 0; }
    std::uint32_t start_readers() override { return 0; }
    std::uint32_t add_reader(const char* name, ICardReaderDevice* device) override {
        std::lock_guard g(lock_);
        readers_.emplace_back(name, sComMember<ICardReaderDevice>(device));
        return 0;
    }
    std::uint32_t remove_reader(const char* name) override {
        std::lock_guard g(lock_);
        for (auto it = readers_.begin(); it != readers_.end(); ++it)
            if (it->first == name) {
                readers_.erase(it);
                break;
            }
        return 0;
    }
    std::uint32_t reader_event(const char*, std::uint32_t) override { return 0; }
    std::uint32_t card_in(const char*) override { return 0; }
    std::uint32_t card_out(const char*) override { return 0; }

    std::vector<std::pair<std::string, sComMember<ICardReaderDevice>>> readers() {
        std::lock_guard g(lock_);
        return readers_;
    }
    sComMember<ICardReaderDevice> find(const std::string& name) {
        std::lock_guard g(lock_);
        for (const auto& r : readers_)
            if (strcasecmp(r.first.c_str(), name.c_str()) == 0) return r.second;
        return {};
    }

private:
    ~ReaderList() override = default;
    static std::uint32_t no() { return VeskReportError(E_NOT_SUPPORTED, "qocard-probe serves no clients"); }
    std::mutex lock_; // guards readers_ (the driver's monitor thread reports too)
    std::vector<std::pair<std::string, sComMember<ICardReaderDevice>>> readers_;
};

// A reader device that counts the APDUs its card driver sends.
class CountingReader final : public ICardReaderDevice, public sComBase {
public:
    explicit CountingReader(ICardReaderDevice* inner) : inner_(inner) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardReaderDevice>(this, id, out);
    }
    std::uint32_t reader_type(std::uint32_t& type) override { return inner_->reader_type(type); }
    std::uint32_t name(char** out) override { return inner_->name(out); }
    std::uint32_t driver_name(char** out) override { return inner_->driver_name(out); }
    std::uint32_t card_present(std::uint32_t& present) override { return inner_->card_present(present); }
    std::uint32_t get_atr(Buffer& out) override { return inner_->get_atr(out); }
    std::uint32_t get_historical_bytes(Buffer& out) override { return inner_->get_historical_bytes(out); }
    std::uint32_t power_up() override { return inner_->power_up(); }
    std::uint32_t power_down() override { return inner_->power_down(); }
    std::uint32_t command(std::uint32_t kind, const Buffer& apdu, Buffer& response) override {
        ++apdus_;
        return inner_->command(kind, apdu, response);
    }
    std::uint32_t stop() override { return inner_->stop(); }
    std::uint32_t start() override { return inner_->start(); }
    std::uint32_t open_card(ICardCard** out) override { return inner_->open_card(out); }
    std::uint32_t get_info(std::uint32_t code, Buffer& out) override { return inner_->get_info(code, out); }
    unsigned apdus() const { return apdus_; }

private:
    ~CountingReader() override = default;
    sComMember<ICardReaderDevice> inner_;
    unsigned apdus_ = 0;
};

// The PC/SC driver with its readers reported.
struct Pcsc {
    sComMember<ReaderList> readers;
    sComMember<ICardReaderDriver> driver;
    std::uint32_t start() {
        readers.attach(new (std::nothrow) ReaderList);
        if (!readers) return VeskReportError(E_NO_MEMORY, "qocard-probe");
        return pcsc::PcscDriverCreate(readers.get(), driver.put());
    }
    ~Pcsc() { driver.reset(); }
};

std::string text_of(std::uint32_t rc) { return std::to_string(rc) + " " + tool::error_text(rc); }

std::string take(char* s) {
    std::string out = s ? s : "";
    VeskStringFree(s);
    return out;
}

const char* profile_name(std::uint32_t type) {
    switch (type) {
    case 0: return "the card device itself";
    case kProfileEmpty: return "Empty";
    case kProfilePkcs15: return "Pkcs15";
    default: return "unknown";
    }
}

// One reader as detection sees it; every failure is printed in place.
void list_one(const std::string& name, ICardReaderDevice* device, ICardCardServerEx* server,
              const std::vector<CardDeviceEntry>& devices, const std::vector<CardProfileEntry>& profiles) {
    std::printf("reader %s\n", name.c_str());
    std::uint32_t present = 0;
    if (std::uint32_t rc = device->card_present(present)) {
        std::printf("  card error %s\n", text_of(rc).c_str());
        return;
    }
    if (!present) {
        std::printf("  card none\n");
        return;
    }
    Buffer atr;
    if (std::uint32_t rc = device->get_atr(atr)) {
        std::printf("  atr error %s\n", text_of(rc).c_str());
        return;
    }
    std::printf("  atr %s\n", hex_of(atr.data, atr.size).c_str());
    const CardDeviceEntry* row = find_card_device(devices, atr);
    if (!row) {
        std::printf("  device unknown\n");
        return;
    }
    std::printf("  device %u %s\n", row->type, row->name.c_str());
    sComMember<ICardCardProfile> card;
    std::uint32_t type = 0;
    if (std::uint32_t rc = detect_card(devices, profiles, device, server, card.put(), &type)) {
        std::printf("  profile error %s\n", text_of(rc).c_str());
        return;
    }
    std::printf("  profile %u %s\n", type, profile_name(type));
    char* number = nullptr;
    if (std::uint32_t rc = card->get_card_number(&number))
        std::printf("  number error %s\n", text_of(rc).c_str());
    else
        std::printf("  number %s\n", take(number).c_str());
    std::uint32_t life = 0;
    if (std::uint32_t rc = card->get_card_life_cycle(life))
        std::printf("  life_cycle error %s\n", text_of(rc).c_str());
    else
        std::printf("  life_cycle %u\n", life);
}

int list() {
    Pcsc pcsc;
    if (std::uint32_t rc = pcsc.start()) return fail("PC/SC", rc);
    const auto devices = make_card_device_list(card_device_table());
    const auto profiles = make_card_profile_list(card_profile_table());
    for (const auto& [name, device] : pcsc.readers->readers()) list_one(name, device.get(), pcsc.readers.get(), devices, profiles);
    return 0;
}

// The card driver of one reader's card, over a device that counts APDUs.
struct OpenedCard {
    Pcsc pcsc;
    sComMember<CountingReader> reader;
    sComMember<ICardCardDevice> device;
    std::uint32_t open(const std::string& name) {
        if (std::uint32_t rc = pcsc.start()) return rc;
        sComMember<ICardReaderDevice> found = pcsc.readers->find(name);
        if (!found) return VeskReportError(E_READER_NOT_FOUND, "No reader by this name");
        reader.attach(new (std::nothrow) CountingReader(found.get()));
        if (!reader) return VeskReportError(E_NO_MEMORY, "qocard-probe");
        std::uint32_t present = 0;
        if (std::uint32_t rc = reader->card_present(present)) return rc;
        if (!present) return VeskReportError(E_CARD_NO_CARD, "No card in reader");
        Buffer atr;
        if (std::uint32_t rc = reader->get_atr(atr)) return rc;
        const auto devices = make_card_device_list(card_device_table());
        const CardDeviceEntry* row = find_card_device(devices, atr);
        if (!row) return VeskReportError(E_CARD_UNKNOWN, "Unknown card");
        return make_card_device(row->type, reader.get(), pcsc.readers.get(), device.put());
    }
};

// The PIN, read from stdin up to the first line end, in the zeroising buffer.
std::uint32_t read_pin(SecureBuffer& pin) {
    constexpr std::size_t kLongest = 256;
    char c;
    while (::read(0, &c, 1) == 1 && c != '\n' && pin.size() <= kLongest)
        if (c != '\r') pin.append(&c, 1);
    secure_wipe(&c, sizeof c);
    if (pin.empty()) return VeskReportError(E_INVALID_PARAMETER, "No PIN on stdin");
    if (pin.size() > kLongest) {
        pin.clear();
        return VeskReportError(E_INVALID_PARAMETER, "The PIN on stdin is longer than %zu bytes", kLongest);
    }
    return 0;
}

// A library buffer that holds a PIN for one call and is wiped before it is freed.
struct WipedBuffer {
    Buffer b;
    ~WipedBuffer() { secure_wipe(b.data, static_cast<std::size_t>(b.size)); }
};

// The modulus length in bytes of a DER RSAPublicKey.
std::uint32_t modulus_bytes(const Buffer& der, std::uint32_t& bytes) {
    Asn1Tree tree;
    Asn1DerStream s(der);
    if (std::uint32_t rc = tree.decode(s)) return rc;
    constexpr std::uint32_t kSequence = 16, kInteger = 2; // universal tag numbers
    if (tree.tag() != kSequence || tree.children().size() != 2 || tree.children()[0].tag() != kInteger)
        return VeskReportError(E_DATA_ERROR, "The card's public key is no RSAPublicKey");
    auto n = tree.children()[0].contents();
    while (!n.empty() && n.front() == 0) n = n.subspan(1);
    if (n.empty()) return VeskReportError(E_DATA_ERROR, "The card's public key has no modulus");
    bytes = static_cast<std::uint32_t>(n.size());
    return 0;
}

Buffer one_byte(std::uint8_t v) {
    Buffer b;
    (void)b.assign(&v, 1);
    return b;
}

// sign and decrypt: the private-key operation in the card profile's order.
int private_key_operation(int argc, char** argv, bool sign) {
    Args a;
    if (!parse(argc, argv, {"--pin-ref", "--dir", sign ? "--sha256" : "--data"}, {"--key", "--key-no", "--bits"}, a))
        return usage();
    std::uint32_t pin_ref = 0, key_no = 0, bits = 0;
    if (!number(a["--pin-ref"], 255, pin_ref) || (a.has("--key-no") && !number(a["--key-no"], 255, key_no)) ||
        (a.has("--bits") && (!number(a["--bits"], 16384, bits) || bits % 8 || !bits)))
        return usage();
    Buffer dir, key, input;
    if (std::uint32_t rc = hex_option(a, "--dir", dir)) return fail("--dir", rc);
    if (a.has("--key"))
        if (std::uint32_t rc = hex_option(a, "--key", key)) return fail("--key", rc);
    const char* input_name = sign ? "--sha256" : "--data";
    if (std::uint32_t rc = hex_option(a, input_name, input)) return fail(input_name, rc);
    if (sign && input.size != 32) return tool::fail(kProgram, "--sha256 is not 32 bytes");
    SecureBuffer pin;
    if (std::uint32_t rc = read_pin(pin)) return fail("PIN", rc);

    OpenedCard card;
    if (std::uint32_t rc = card.open(a.reader)) return fail(a.reader, rc);
    PoweredReader powered(card.reader.get());
    if (std::uint32_t rc = powered.result()) return fail("power_up", rc);
    // The key length for the signature block, before the selections below:
    // reading the public key selects files of its own.
    std::uint32_t k = bits / 8;
    if (sign && !k) {
        Buffer path = dir, pub;
        if (key.size) {
            if (path.resize(dir.size + key.size)) return fail("sign", E_NO_MEMORY);
            std::memcpy(path.data + dir.size, key.data, key.size);
        }
        if (std::uint32_t rc = card.device->get_public_key(key_no ? key_no : 1, path, pub))
            return fail("get_public_key (give --bits for a card that cannot)", rc);
        if (std::uint32_t rc = modulus_bytes(pub, k)) return fail("get_public_key", rc);
    }
    // The key's directory, the PIN, the key file, the key number.
    if (std::uint32_t rc = card.device->select_file_cmd(dir, kSelectPath)) return fail("select_file_cmd --dir", rc);
    {
        WipedBuffer p;
        if (p.b.assign(pin.data(), pin.size())) return fail("PIN", E_NO_MEMORY);
        pin.clear();
        if (std::uint32_t rc = card.device->verify_pin_cmd(pin_ref, p.b)) return fail("verify_pin_cmd", rc);
    }
    if (key.size)
        if (std::uint32_t rc = card.device->select_file_cmd(key, kSelectPath)) return fail("select_file_cmd --key", rc);
    if (a.has("--key-no"))
        if (std::uint32_t rc = card.device->select_file_cmd(one_byte(static_cast<std::uint8_t>(key_no)),
                                                            kSelectKeyNumber))
            return fail("select_file_cmd --key-no", rc);

    Buffer out;
    if (sign) {
        // 00 01 FF..FF 00, then the DigestInfo of SHA-256 (its DER prefix, RFC 8017 9.2 note 1).
        static const std::uint8_t kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
        const std::size_t t = sizeof kPrefix + input.size;
        if (k < t + 11) return fail("sign", VeskReportError(E_INVALID_KEY_SIZE, "Key too short for the DigestInfo"));
        Buffer block;
        if (block.resize(k)) return fail("sign", E_NO_MEMORY);
        block.data[1] = 0x01;
        std::memset(block.data + 2, 0xFF, k - t - 3);
        std::memcpy(block.data + k - t, kPrefix, sizeof kPrefix);
        std::memcpy(block.data + k - input.size, input.data, input.size);
        Buffer sig;
        if (std::uint32_t rc = card.device->rsa_sign_cmd(block, sig)) return fail("rsa_sign_cmd", rc);
        if (sig.size > k) return fail("rsa_sign_cmd", VeskReportError(E_DATA_ERROR, "Signature longer than the key"));
        if (out.resize(k)) return fail("sign", E_NO_MEMORY);
        std::memcpy(out.data + (k - sig.size), sig.data, sig.size);
    } else {
        std::uint32_t features = 0;
        if (std::uint32_t rc = card.device->card_features(features)) return fail("card_features", rc);
        Buffer raw;
        if (std::uint32_t rc = card.device->rsa_unwrap_cmd(input, raw)) return fail("rsa_unwrap_cmd", rc);
        if (features & kFeatureUnwrapStripped) {
            out = std::move(raw);
        } else {
            // The type 2 block without its leading zero: 02, padding, 00, message.
            if (!raw.size || raw.data[0] != 0x02)
                return fail("rsa_unwrap_cmd", VeskReportError(E_UNWRAP_ERROR, "Bad block type in unwraped data: %02x",
                                                              raw.size ? raw.data[0] : 0));
            std::size_t zero = 1;
            while (zero < raw.size && raw.data[zero] != 0) ++zero;
            if (zero == raw.size)
                return fail("rsa_unwrap_cmd", VeskReportError(E_UNWRAP_ERROR, "No zero in unwrapped data"));
            if (out.assign(raw.data + zero + 1, raw.size - zero - 1)) return fail("decrypt", E_NO_MEMORY);
            secure_wipe(raw.data, static_cast<std::size_t>(raw.size));
        }
    }
    std::printf("%s\napdus %u\n", hex_of(out.data, out.size).c_str(), card.reader->apdus());
    secure_wipe(out.data, static_cast<std::size_t>(out.size));
    return 0;
}

int pubkey(int argc, char** argv) {
    Args a;
    if (!parse(argc, argv, {"--key-no", "--dir"}, {}, a)) return usage();
    std::uint32_t key_no = 0;
    if (!number(a["--key-no"], 255, key_no)) return usage();
    Buffer dir;
    if (std::uint32_t rc = hex_option(a, "--dir", dir)) return fail("--dir", rc);
    OpenedCard card;
    if (std::uint32_t rc = card.open(a.reader)) return fail(a.reader, rc);
    PoweredReader powered(card.reader.get());
    if (std::uint32_t rc = powered.result()) return fail("power_up", rc);
    Buffer pub;
    if (std::uint32_t rc = card.device->get_public_key(key_no, dir, pub)) return fail("get_public_key", rc);
    std::printf("%s\n", hex_of(pub.data, pub.size).c_str());
    return 0;
}

int tries(int argc, char** argv) {
    Args a;
    if (!parse(argc, argv, {"--pin-ref"}, {}, a)) return usage();
    std::uint32_t pin_ref = 0;
    if (!number(a["--pin-ref"], 255, pin_ref)) return usage();
    OpenedCard card;
    if (std::uint32_t rc = card.open(a.reader)) return fail(a.reader, rc);
    PoweredReader powered(card.reader.get());
    if (std::uint32_t rc = powered.result()) return fail("power_up", rc);
    std::uint16_t left = 0;
    if (std::uint32_t rc = card.device->get_pin_status_cmd(pin_ref, left)) return fail("get_pin_status_cmd", rc);
    std::printf("tries %u\n", unsigned(left));
    return 0;
}

int detect(const char* hex) {
    Buffer atr;
    if (std::uint32_t rc = VeskBufferFromHex(hex, atr)) return fail("ATR", rc);
    auto list = make_card_device_list(card_device_table());
    int bits = 0;
    const CardDeviceEntry* e = find_card_device(list, atr, &bits);
    if (!e) {
        std::printf("unknown\n");
        return 0;
    }
    std::printf("type %u name %s bits %d\n", e->type, e->name.c_str(), bits);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "detect") return argc == 3 ? detect(argv[2]) : usage();
    if (command == "list") return argc == 2 ? list() : usage();
    if (command == "sign") return private_key_operation(argc, argv, true);
    if (command == "decrypt") return private_key_operation(argc, argv, false);
    if (command == "pubkey") return pubkey(argc, argv);
    if (command == "tries") return tries(argc, argv);
    return usage();
}
