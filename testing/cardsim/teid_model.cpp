// "teid": the TeID card (and with ModelOptions::tak the TAK card) as its APDU
// tables describe it.
//   00 A4 00 00 02 fid   SELECT FILE (child, current DF, parent or MF): 61 xx,
//                        the FCI (6F: 80 size, 82 type, 83 identifier) waiting
//   00 A4 04 00 Lc AID   SELECT AID of DF 5015: 61 xx likewise
//   00 C0 00 00 n        GET RESPONSE of what waits
//   00 B0 / 00 D6        READ and UPDATE BINARY, offset in P1 P2
//   00 20 00 ref [08 PIN]          VERIFY (no data: the tries); PINs are 8 bytes
//   80 24 00 ref 10 old new        CHANGE PIN
//   80 22 00 01 10 PUK new         UNBLOCK PIN 1; the PUK padded with FF
//   80 DA 01 01 Lc data            RSA, first part
//   80 DA 01 02 Lc data            RSA, last part: the parts make a 256-byte
//                                  block holding the input right-aligned; the
//                                  key is that of the current key file, the
//                                  result waits (61 xx)
#include <algorithm>

#include "testing/cardsim/key_card_model.h"

namespace vesk::cardsim {
namespace {

constexpr std::size_t kBlock = 256;

Bytes teid_atr(bool tak) {
    return {0x3B, 0x1E, 0x11, 0x80, 0x69, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x00, 0x00, static_cast<std::uint8_t>(tak ? 0x06 : 0x0A), 0x00, 0x00, 0x00};
}

class TeidModel final : public KeyCardModel {
public:
    explicit TeidModel(const ModelOptions& o) : KeyCardModel(teid_atr(o.tak), o) {}

protected:
    Bytes process(const Apdu& a) override {
        if (a.ins != 0xC0) forget_pending();
        if (a.ins != 0xDA) chain_.clear();
        if (a.cla == 0x00) {
            switch (a.ins) {
            case 0xA4: return select(a);
            case 0xC0: return get_response(a);
            case 0xB0: return read_binary(a);
            case 0xD6: return update_binary(a);
            case 0x20: return verify(a);
            default: return response(kSwInsNotSupported);
            }
        }
        if (a.cla == 0x80) {
            switch (a.ins) {
            case 0x24: return change(a);
            case 0x22: return unblock(a);
            case 0xDA: return rsa(a);
            default: return response(kSwInsNotSupported);
            }
        }
        return response(kSwClaNotSupported);
    }
    void clear_security_state() override {
        KeyCardModel::clear_security_state();
        chain_.clear();
    }

private:

    Bytes fci(const FileNode& n) {
        const std::size_t size = n.content.size();
        const std::uint8_t type = n.kind == FileNode::df ? 0x38 : 0x01;
        Bytes body{0x80, 0x02, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size),
                   0x82, 0x01, type, 0x83, 0x02, static_cast<std::uint8_t>(n.fid >> 8),
                   static_cast<std::uint8_t>(n.fid)};
        Bytes out{0x6F, static_cast<std::uint8_t>(body.size())};
        out.insert(out.end(), body.begin(), body.end());
        return later(out);
    }

    Bytes select(const Apdu& a) {
        if (a.p1 == 0x04) {
            if (a.data != Bytes(std::begin(kPkcs15Aid), std::end(kPkcs15Aid))) return response(kSwFileNotFound);
            return fci(*files().select_path({0x50, 0x15}, true));
        }
        if (a.p1 != 0x00 || a.p2 != 0x00) return response(kSwWrongP1P2);
        if (a.data.size() != 2) return response(kSwWrongLength);
        FileNode* n = files().select_fid(static_cast<std::uint16_t>(a.data[0] << 8 | a.data[1]));
        return n ? fci(*n) : response(kSwFileNotFound);
    }


    Pin* pin_of(const Apdu& a) { return a.p1 == 0 ? pin(a.p2) : nullptr; }

    Bytes verify(const Apdu& a) {
        Pin* p = pin_of(a);
        if (!p) return response(kSwReferenceNotFound);
        if (a.data.empty()) return response(p->status());
        if (a.data.size() != 8) return response(kSwWrongLength);
        return response(p->verify(a.data));
    }

    Bytes change(const Apdu& a) {
        Pin* p = pin_of(a);
        if (!p) return response(kSwReferenceNotFound);
        if (a.data.size() != 16) return response(kSwWrongLength);
        return response(p->change(Bytes(a.data.begin(), a.data.begin() + 8), Bytes(a.data.begin() + 8, a.data.end())));
    }

    Bytes unblock(const Apdu& a) {
        if (a.p1 != 0x00 || a.p2 != 0x01) return response(kSwWrongP1P2);
        if (a.data.size() != 16) return response(kSwWrongLength);
        Bytes code(a.data.begin(), a.data.begin() + 8);
        while (!code.empty() && code.back() == 0xFF) code.pop_back();
        return response(pin(1)->unblock(code, Bytes(a.data.begin() + 8, a.data.end())));
    }

    Bytes rsa(const Apdu& a) {
        if (a.p1 != 0x01 || (a.p2 != 0x01 && a.p2 != 0x02)) return response(kSwWrongP1P2);
        chain_.insert(chain_.end(), a.data.begin(), a.data.end());
        if (a.p2 == 0x01) return response(kSwOk);
        Bytes block = std::move(chain_);
        chain_.clear();
        if (block.size() != kBlock) return response(kSwWrongLength);
        FileNode* ef = files().current_ef();
        Key* k = ef ? key_in_file(ef->fid) : nullptr;
        if (!k) return response(kSwConditionsNotSatisfied);
        Pin* p = pin(k->pin_ref);
        if (!p || !p->verified()) return response(kSwSecurityNotSatisfied);
        const std::size_t n = k->slot->bytes();
        if (std::any_of(block.begin(), block.end() - static_cast<std::ptrdiff_t>(n), [](std::uint8_t b) { return b; }))
            return response(kSwWrongData);
        Bytes out = k->slot->private_raw(Bytes(block.end() - static_cast<std::ptrdiff_t>(n), block.end()));
        if (out.empty()) return response(kSwWrongData);
        return later(out);
    }

    Bytes chain_;   // RSA parts so far
};

} // namespace

std::shared_ptr<KeyCardModel> make_teid_model(const ModelOptions& options) {
    auto m = std::make_shared<TeidModel>(options);
    return m->ok() ? m : nullptr;
}

} // namespace vesk::cardsim
