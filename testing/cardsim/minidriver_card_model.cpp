// The minidriver card models: the private command set over the whole card
// state, and the .NET card's tries call.
#include "testing/cardsim/minidriver_card_model.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "testing/cardsim/sim_minidriver_apdus.h"

namespace vesk::cardsim {
namespace {

using namespace mdapdu;

// Takes two digits at a time, so "3B16" gives 3B 16. An odd last digit is dropped, and a pair that
// does not start as a number makes std::stoi throw.
Bytes hex_bytes(const char* hex) {
    Bytes out;
    for (const char* p = hex; p[0] && p[1]; p += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    return out;
}

// Works on its own copy, so the caller's options keep their key size while the family's
// constructor passes a fixed one to the base.
ModelOptions with_bits(ModelOptions o, int bits) {
    o.bits = bits;
    return o;
}

constexpr std::uint8_t kSpecKeyExchange = 1;
constexpr std::uint8_t kSpecSignature = 2;

} // namespace

// The base constructor has to run first: the container map below reads key sizes from keys_. Its
// PINs are then replaced by the minidriver numbering.
MinidriverCardModel::MinidriverCardModel(Bytes atr, const ModelOptions& o) : KeyCardModel(std::move(atr), o) {
    pins_.clear();
    pins_.emplace(1, Pin(o.pin1, o.tries, o.puk, o.tries));
    pins_.emplace(3, Pin(o.pin2, o.tries, o.puk, o.tries));
    // The unblocking code is a PIN of its own here, with a try counter apart from those PINs 1 and
    // 3 keep for their unblocking.
    pins_.emplace(4, Pin(o.puk, o.tries));
    containers_.push_back({"5E1C4F0A-7B2D-4E8A-9C11-0A1B2C3D4E51", 1, 0, 1});
    containers_.push_back({"5E1C4F0A-7B2D-4E8A-9C11-0A1B2C3D4E52", 0, 2, 3});
    // Made after both containers are in place. The file is a snapshot: drop_key and generate do
    // not rewrite it, so a test wanting new sizes there stores container_map() again.
    files_by_path_["mscp/cmapfile"] = {container_map(), kAccessEveryoneReadUserWrite};
    for (const auto& [path, file] : {std::pair{"mscp/kxc00", &o.cert1}, std::pair{"mscp/ksc01", &o.cert2}}) {
        // No certificate configured means the file is absent from the card, which is not an error.
        if (file->empty()) continue;
        std::ifstream in(*file, std::ios::binary);
        Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A failed open leaves the stream neither good nor at its end. The flag only records this,
        // as a constructor has no result; the make functions turn it into null.
        if (!in.good() && !in.eof()) ok_certs_ = false;
        if (der.empty()) ok_certs_ = false;
        files_by_path_[path] = {std::move(der), kAccessEveryoneReadUserWrite};
    }
    files_by_path_["cardid"] = {Bytes(std::begin(kMinidriverSerial), std::end(kMinidriverSerial)),
                                kAccessEveryoneReadUserWrite};
}

// Each record has 86 bytes: the GUID as 16-bit little-endian characters from 0, flags at 80, the
// signature key's bits at 82 and the key-exchange key's bits at 84.
Bytes MinidriverCardModel::container_map() const {
    Bytes out;
    for (const Container& c : containers_) {
        Bytes rec(86, 0);
        // Only the low byte of each character is set. The limit of 39 keeps the last of the 40
        // characters zero as terminator; a 36-character GUID fills bytes 0 to 71.
        for (std::size_t i = 0; i < c.guid.size() && i < 39; ++i) rec[2 * i] = static_cast<std::uint8_t>(c.guid[i]);
        rec[80] = 1; // valid
        // Gives 0 both for a container without such a key and for a key whose slot was emptied by
        // drop_key.
        auto bits = [&](int n) -> std::uint16_t {
            auto it = keys_.find(n);
            return n && it != keys_.end() && it->second.slot ? static_cast<std::uint16_t>(it->second.slot->bytes() * 8) : 0;
        };
        const std::uint16_t sig = bits(c.signature), kx = bits(c.key_exchange);
        // Low byte first: 2048 bits is 0x0800 and is stored as 00 08.
        rec[82] = static_cast<std::uint8_t>(sig);
        rec[83] = static_cast<std::uint8_t>(sig >> 8);
        rec[84] = static_cast<std::uint8_t>(kx);
        rec[85] = static_cast<std::uint8_t>(kx >> 8);
        out.insert(out.end(), rec.begin(), rec.end());
    }
    return out;
}

// The pointer goes straight to the stored bytes and stays valid while other files are added; null
// when the path is absent.
Bytes* MinidriverCardModel::file(const std::string& path) {
    auto it = files_by_path_.find(path);
    return it == files_by_path_.end() ? nullptr : &it->second.content;
}

void MinidriverCardModel::clear_security_state() {
    KeyCardModel::clear_security_state();
    // A half-loaded operand must not survive a reset, or later kLoad parts would be appended to
    // it.
    operand_.clear();
    ++resets_;
}

bool MinidriverCardModel::authenticated(std::uint8_t number) {
    Pin* p = pin(number);
    return p && p->verified();
}

// The pointer refers into the vector, so it dies when a test adds or removes containers.
const MinidriverCardModel::Container* MinidriverCardModel::container(std::uint8_t index) const {
    return index < containers_.size() ? &containers_[index] : nullptr;
}

// The number is reported even when the key itself is missing, which lets generate fill an emptied
// container. For an unknown index *number is left untouched, so callers must initialise it.
RsaKeySlot* MinidriverCardModel::container_key(std::uint8_t index, std::uint8_t spec, int* number) {
    const Container* c = container(index);
    if (!c) return nullptr;
    const int n = spec == kSpecKeyExchange ? c->key_exchange : spec == kSpecSignature ? c->signature : 0;
    if (number) *number = n;
    return n ? key(n) : nullptr;
}

Bytes MinidriverCardModel::process(const Apdu& a) {
    // Must come before forget_pending, which would otherwise drop the answer being fetched.
    if (a.cla == 0x00 && a.ins == 0xC0) return get_response(a);
    // The family sees the command before the class check, since its own calls may use another
    // class byte.
    if (auto r = family_command(a)) return *r;
    forget_pending();
    if (a.cla != kCla) return response(kSwClaNotSupported);
    switch (a.ins) {
    case kVerify: return verify(a);
    case kChange: return change(a);
    case kDeauthenticate:
        // P1 0 forgets every PIN, another value just that one. A number that matches no PIN still
        // answers success.
        for (auto& [n, p] : pins_)
            if (a.p1 == 0 || n == a.p1) p.forget();
        return response(kSwOk);
    case kReadFile: return read_file(a);
    case kWriteFile: return write_file(a);
    case kCreateFile: return create_file(a);
    case kLoad:
        // P1 1 starts a new operand, other values append. A 256-byte block may come as 255 bytes
        // with P1 1 and then one more byte.
        if (a.p1 == 1) operand_.clear();
        if (operand_.size() + a.data.size() > 512) return response(kSwWrongLength);
        operand_.insert(operand_.end(), a.data.begin(), a.data.end());
        return response(kSwOk);
    case kPrivate: return private_op(a);
    case kPublicKey: return public_key(a);
    case kGenerate: return generate(a);
    default: return response(kSwInsNotSupported);
    }
}

Bytes MinidriverCardModel::verify(const Apdu& a) {
    Pin* p = pin(a.p1);
    if (!p) return response(kSwReferenceNotFound);
    // Without data this is a query and makes no attempt at the PIN.
    if (a.data.empty()) return response(p->status());
    return response(p->verify(a.data));
}

Bytes MinidriverCardModel::change(const Apdu& a) {
    Pin* auth = pin(a.p1);
    Pin* target = pin(a.p2);
    // The data is a length byte, the old value, then the new one: 04 "1234" "5678" is 9 bytes, old
    // at 1 to 4 and new at 5 to 8. The length check keeps both ranges inside the data.
    if (!auth || !target || a.data.empty() || a.data[0] >= a.data.size()) return response(kSwWrongData);
    const Bytes old_value(a.data.begin() + 1, a.data.begin() + 1 + a.data[0]);
    const Bytes new_value(a.data.begin() + 1 + a.data[0], a.data.end());
    if (new_value.empty()) return response(kSwWrongData);
    if (a.p1 == a.p2) return response(target->change(old_value, new_value));
    // Setting another PIN is the unblocking case, which only PIN 4 may authorise.
    if (a.p1 != 4) return response(kSwConditionsNotSatisfied);
    // PIN 4 is checked first, so a wrong code is answered with its own status and leaves the
    // target untouched.
    const std::uint16_t sw = auth->verify(old_value);
    if (sw != kSwOk) return response(sw);
    return response(target->unblock(old_value, new_value));
}

Bytes MinidriverCardModel::read_file(const Apdu& a) {
    const std::string path(a.data.begin(), a.data.end());
    auto it = files_by_path_.find(path);
    if (it == files_by_path_.end()) return response(kSwFileNotFound);
    if (it->second.access == kAccessUserReadWrite && !authenticated(1)) return response(kSwSecurityNotSatisfied);
    const std::size_t offset = std::size_t(a.p1) << 8 | a.p2;
    const Bytes& c = it->second.content;
    // An offset equal to the size is allowed and gives an empty answer, so a reader can run up to
    // the end.
    if (offset > c.size()) return response(kSwWrongOffset);
    // One answer may hold less than the rest of the file; the caller goes on at a higher offset.
    // At offset 256 of a 300-byte file at most 44 bytes come back.
    const std::size_t n = std::min(c.size() - offset, a.max_response());
    return response(kSwOk, Bytes(c.begin() + static_cast<std::ptrdiff_t>(offset),
                                 c.begin() + static_cast<std::ptrdiff_t>(offset + n)));
}

Bytes MinidriverCardModel::write_file(const Apdu& a) {
    if (a.data.empty() || a.data[0] >= a.data.size()) return response(kSwWrongData);
    const std::string path(a.data.begin() + 1, a.data.begin() + 1 + a.data[0]);
    auto it = files_by_path_.find(path);
    if (it == files_by_path_.end()) return response(kSwFileNotFound);
    if (!authenticated(1)) return response(kSwSecurityNotSatisfied);
    const std::size_t offset = std::size_t(a.p1) << 8 | a.p2;
    Bytes& c = it->second.content;
    // A write at offset 0 replaces the whole file, and with no content after the path it empties
    // it.
    if (offset == 0) c.clear();
    // Later parts must continue exactly at the current end: after 200 bytes at offset 0 the next
    // part needs offset 200 (P1 P2 00 C8). Gaps and overwriting are refused.
    if (offset != c.size()) return response(kSwWrongOffset);
    c.insert(c.end(), a.data.begin() + 1 + a.data[0], a.data.end());
    return response(kSwOk);
}

Bytes MinidriverCardModel::create_file(const Apdu& a) {
    const std::string path(a.data.begin(), a.data.end());
    if (path.empty()) return response(kSwWrongData);
    if (files_by_path_.count(path)) return response(0x6A89);
    if (!authenticated(1)) return response(kSwSecurityNotSatisfied);
    // The file starts empty with P1 kept as its access byte; write_file fills it.
    files_by_path_[path] = {{}, a.p1};
    return response(kSwOk);
}

Bytes MinidriverCardModel::private_op(const Apdu& a) {
    const Container* c = container(a.p1);
    RsaKeySlot* k = container_key(a.p1, a.p2);
    if (!c || !k) return response(kSwReferenceNotFound);
    // The PIN is the container's own, so PIN 1 does not open the second container's key.
    if (!authenticated(c->pin)) return response(kSwSecurityNotSatisfied);
    // A longer operand is taken when the bytes beyond the key's length are zero.
    std::size_t skip = 0;
    while (operand_.size() - skip > k->bytes() && operand_[skip] == 0) ++skip;
    if (operand_.size() - skip > k->bytes()) return response(kSwWrongLength);
    // A shorter operand is padded with zeros in front, keeping its value as a big-endian number:
    // 100 bytes for a 128-byte key get 28 zeros.
    Bytes block(k->bytes() - (operand_.size() - skip), 0);
    block.insert(block.end(), operand_.begin() + static_cast<std::ptrdiff_t>(skip), operand_.end());
    // Cleared before the key is used, so each operation needs a freshly loaded operand, even after
    // a failure.
    operand_.clear();
    Bytes out = k->private_raw(block);
    if (out.empty()) return response(kSwWrongData);
    return later(std::move(out));
}

Bytes MinidriverCardModel::public_key(const Apdu& a) {
    RsaKeySlot* k = container_key(a.p1, a.p2);
    if (!k) return response(kSwReferenceNotFound);
    Bytes n, e;
    // The limit on the exponent also keeps the subtraction below from wrapping. 01 00 01 is sent
    // as 00 01 00 01, followed by the modulus. No PIN is asked.
    if (!k->public_numbers(n, e) || e.size() > 4) return response(kSwWrongData);
    Bytes out(4 - e.size(), 0);
    out.insert(out.end(), e.begin(), e.end());
    out.insert(out.end(), n.begin(), n.end());
    return later(std::move(out));
}

Bytes MinidriverCardModel::generate(const Apdu& a) {
    const Container* c = container(a.p1);
    int number = 0;
    (void)container_key(a.p1, a.p2, &number);
    if (!c || !number || a.data.size() != 2) return response(kSwReferenceNotFound);
    if (!authenticated(c->pin)) return response(kSwSecurityNotSatisfied);
    // High byte first: 08 00 is 2048.
    const int bits = a.data[0] << 8 | a.data[1];
    if (bits != 1024 && bits != 2048) return response(kSwWrongData);
    auto slot = RsaKeySlot::generate(bits);
    if (!slot) return response(kSwWrongData);
    // Reached only with a finished key, so a failed generation leaves the old one in place.
    keys_[number].slot = std::move(slot);
    return response(kSwOk);
}

// --- the families

namespace {

// The card-module service's remoting call of the tries of a PIN.
constexpr std::uint8_t kTriesCall[] = {0x80, 0xC2, 0x00, 0x00, 0x16, 0xD8, 0x00, 0x05, 0x6F, 0x00, 0xC0, 0x4B, 0x4E, 0x7F,
                                       0xBD, 0x6D, 0x08, 0x00, 0x04, 0x4D, 0x53, 0x43, 0x4D};

class DotnetModel final : public MinidriverCardModel {
public:
    explicit DotnetModel(const ModelOptions& o) : MinidriverCardModel(hex_bytes(kDotnetAtr), with_bits(o, 1024)) {}

protected:
    std::optional<Bytes> family_command(const Apdu& a) override {
        // Anything else goes on to the private command set.
        if (a.cla != 0x80 || a.ins != 0xC2) return std::nullopt;
        // The whole call: header, 22 bytes, the role R in the 19th, zeros.
        Bytes raw{a.cla, a.ins, a.p1, a.p2, static_cast<std::uint8_t>(a.data.size())};
        raw.insert(raw.end(), a.data.begin(), a.data.end());
        // The size is tested first, so the comparison of 23 bytes and the read of raw[23] stay in
        // range.
        if (raw.size() != 27 || !std::equal(std::begin(kTriesCall), std::end(kTriesCall), raw.begin()))
            return response(kSwWrongData);
        const std::uint8_t role = raw[23];
        // Roles 1, 4 and 8 stand for PINs 1, 3 and 4; any other role is refused through number 0,
        // which no PIN has.
        const std::uint8_t number = role == 1 ? 1 : role == 4 ? 3 : role == 8 ? 4 : 0;
        Pin* p = pin(number);
        if (!p) return response(kSwWrongData);
        // The remoting answer: a header of nine bytes, then the tries.
        Bytes answer{0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x04,
                     static_cast<std::uint8_t>(p->tries_left())};
        return later(std::move(answer));
    }
};

// Differs from the shared model only in ATR and key size; it adds no family commands.
class Idprime940Model final : public MinidriverCardModel {
public:
    explicit Idprime940Model(const ModelOptions& o) : MinidriverCardModel(hex_bytes(kIdprime940Atr), with_bits(o, 2048)) {}
};

} // namespace

// Null when a configured certificate file was unreadable or empty, so callers must check the
// result.
std::shared_ptr<MinidriverCardModel> make_dotnet_model(const ModelOptions& options) {
    auto m = std::make_shared<DotnetModel>(options);
    return m->certificates_ok() ? m : nullptr;
}
std::shared_ptr<MinidriverCardModel> make_idprime940_model(const ModelOptions& options) {
    auto m = std::make_shared<Idprime940Model>(options);
    return m->certificates_ok() ? m : nullptr;
}

} // namespace vesk::cardsim
