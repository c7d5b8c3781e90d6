// The common layout of the family models.
#include "testing/cardsim/key_card_model.h"

#include <algorithm>

namespace vesk::cardsim {

// Lays out the files, keys and PINs that the card families share, and answers the commands that
// work on them. The constructor fills the file tree, then the key and PIN tables, which refer to
// files by identifier and to PINs by reference number. Reads and updates take the current
// transparent EF and pass through allowed(), which looks up the PIN that the file's access rule
// names. Long answers wait in pending_ until get_response has handed them out, and
// clear_security_state() drops them with verified PINs and selections.
KeyCardModel::KeyCardModel(Bytes atr, const ModelOptions& o) : atr_(std::move(atr)) {
    FileNode& mf = files_.mf();
    // EF.DIR: one application template with the PKCS#15 identifier and path.
    Bytes dir{0x61, 0x14, 0x4F, 0x0C};
    // The lengths in the template are fixed numbers: 0x0C counts the 12 bytes of kPkcs15Aid, and
    // 0x14 is 20, which is 2 + 12 for the identifier and 2 + 4 for the path.
    dir.insert(dir.end(), std::begin(kPkcs15Aid), std::end(kPkcs15Aid));
    dir.insert(dir.end(), {0x51, 0x04, 0x3F, 0x00, 0x50, 0x15});
    files_.add_ef(mf, 0x2F00, dir);
    // The serial number file: a length byte, then the serial.
    Bytes serial{static_cast<std::uint8_t>(std::size(kModelSerial))};
    serial.insert(serial.end(), std::begin(kModelSerial), std::end(kModelSerial));
    files_.add_ef(mf, 0x0002, serial);
    app_ = &files_.add_df(mf, 0x5015);
    files_.add_ef(*app_, 0x5031, Bytes(32, 0x00), {}, Access::by_pin(1));
    for (int n : {1, 2}) {
        const std::string& pem = n == 1 ? o.key1 : o.key2;
        auto slot = pem.empty() ? RsaKeySlot::generate(o.bits) : RsaKeySlot::from_pem(pem);
        // The entry is still stored with its null slot, so key() returns null for it and
        // key_in_file() passes over it.
        if (!slot) ok_ = false;
        const auto fid = static_cast<std::uint16_t>(0x4B00 + n);
        files_.add_ef(*app_, fid, {}, Access{Access::never, 0}, Access{Access::never, 0});
        keys_[n] = Key{std::move(slot), static_cast<std::uint8_t>(n), fid};
    }
    pins_.emplace(1, Pin(o.pin1, o.tries, o.puk, o.tries));
    pins_.emplace(2, Pin(o.pin2, o.tries, o.puk, o.tries));
}

FileNode* KeyCardModel::select_aid(const Bytes& aid) {
    auto it = aids_.find(aid);
    return it == aids_.end() ? nullptr : files_.select_path(it->second, true);
}

Pin* KeyCardModel::pin(std::uint8_t ref) {
    auto it = pins_.find(ref);
    return it == pins_.end() ? nullptr : &it->second;
}

RsaKeySlot* KeyCardModel::key(int number) {
    auto it = keys_.find(number);
    return it == keys_.end() ? nullptr : it->second.slot.get();
}

void KeyCardModel::clear_security_state() {
    for (auto& [ref, p] : pins_) p.forget();
    files_.reset();
    pending_.clear();
}

Bytes KeyCardModel::later(Bytes data) {
    pending_ = std::move(data);
    // The low byte counts what waits, so 20 bytes give 6114; 256 or more do not fit and are given
    // as 6100.
    return response(static_cast<std::uint16_t>(0x6100 | (pending_.size() >= 256 ? 0 : pending_.size())));
}

Bytes KeyCardModel::get_response(const Apdu& a) {
    if (pending_.empty()) return response(kSwConditionsNotSatisfied);
    const std::size_t n = std::min(pending_.size(), a.max_response());
    Bytes out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    if (pending_.empty()) return response(kSwOk, out);
    Bytes rest = std::move(pending_);
    // Going through later() again renews the count: of 300 waiting bytes, a first call for 256
    // returns those followed by 612C, for the 44 left.
    Bytes r = later(std::move(rest));
    out.insert(out.end(), r.begin(), r.end());
    return out;
}

KeyCardModel::Key* KeyCardModel::key_in_file(std::uint16_t fid) {
    for (auto& [n, k] : keys_)
        if (k.fid == fid && k.slot && files_.current_df() == app_) return &k;
    return nullptr;
}

bool KeyCardModel::allowed(const Access& a) {
    if (a.kind == Access::always) return true;
    if (a.kind == Access::never) return false;
    Pin* p = pin(a.pin_ref);
    return p && p->verified();
}

FileNode* KeyCardModel::current_transparent() {
    FileNode* ef = files().current_ef();
    return ef && ef->kind == FileNode::transparent ? ef : nullptr;
}

Bytes KeyCardModel::read_binary(const Apdu& a) {
    FileNode* ef = current_transparent();
    if (!ef) return response(kSwNoCurrentEf);
    if (!allowed(ef->read)) return response(kSwSecurityNotSatisfied);
    const std::size_t offset = std::size_t(a.p1 & 0x7F) << 8 | a.p2;
    // An offset equal to the size is allowed: in the 32-byte file 5031, offset 32 reads nothing
    // with success and 33 is refused.
    if (offset > ef->content.size()) return response(kSwWrongOffset);
    const std::size_t n = std::min(ef->content.size() - offset, a.max_response());
    const auto from = ef->content.begin() + static_cast<std::ptrdiff_t>(offset);
    return response(kSwOk, Bytes(from, from + static_cast<std::ptrdiff_t>(n)));
}

Bytes KeyCardModel::update_binary(const Apdu& a) {
    FileNode* ef = current_transparent();
    if (!ef) return response(kSwNoCurrentEf);
    if (!allowed(ef->update)) return response(kSwSecurityNotSatisfied);
    const std::size_t offset = std::size_t(a.p1 & 0x7F) << 8 | a.p2;
    // An update never grows the file and is refused whole before a byte is copied: 4 bytes at
    // offset 30 of a 32-byte file would end at 34.
    if (offset + a.data.size() > ef->content.size()) return response(kSwWrongOffset);
    std::copy(a.data.begin(), a.data.end(), ef->content.begin() + static_cast<std::ptrdiff_t>(offset));
    return response(kSwOk);
}

} // namespace vesk::cardsim
