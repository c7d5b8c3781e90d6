// The common layout of the family models.
#include "testing/cardsim/key_card_model.h"

namespace vesk::cardsim {

KeyCardModel::KeyCardModel(Bytes atr, const ModelOptions& o) : atr_(std::move(atr)) {
    FileNode& mf = files_.mf();
    // EF.DIR: one application template with the PKCS#15 identifier and path.
    Bytes dir{0x61, 0x14, 0x4F, 0x0C};
    dir.insert(dir.end(), std::begin(kPkcs15Aid), std::end(kPkcs15Aid));
    dir.insert(dir.end(), {0x51, 0x04, 0x3F, 0x00, 0x50, 0x15});
    files_.add_ef(mf, 0x2F00, dir);
    files_.add_ef(mf, 0x0002, Bytes(std::begin(kModelSerial), std::end(kModelSerial)));
    app_ = &files_.add_df(mf, 0x5015);
    files_.add_ef(*app_, 0x5031, Bytes(32, 0x00), {}, Access::by_pin(1));
    for (int n : {1, 2}) {
        const std::string& pem = n == 1 ? o.key1 : o.key2;
        auto slot = pem.empty() ? RsaKeySlot::generate(o.bits) : RsaKeySlot::from_pem(pem);
        if (!slot) ok_ = false;
        const auto fid = static_cast<std::uint16_t>(0x4B00 + n);
        files_.add_ef(*app_, fid, {}, Access{Access::never, 0}, Access{Access::never, 0});
        keys_[n] = Key{std::move(slot), static_cast<std::uint8_t>(n), fid};
    }
    pins_.emplace(1, Pin(o.pin1, o.tries, o.puk, o.tries));
    pins_.emplace(2, Pin(o.pin2, o.tries, o.puk, o.tries));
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

} // namespace vesk::cardsim
