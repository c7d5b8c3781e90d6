// "starcos": a StarCOS card as its APDU tables describe it.
//   00 A4 00 04 02 3F00 00   SELECT the MF; 00 A4 01 00 02 5015 00 the
//                            PKCS#15 DF (no answer data); 00 A4 02 04 02 fid
//                            00 a file of the current DF. P2 04 answers 61 xx
//                            and leaves the FCP (62 {82 type, 83 fid, 80
//                            size}) for 00 C0 00 00 xx; 00 A4 04 00 the AID
//   00 B0 / 00 D6 / 00 E2    READ and UPDATE BINARY, APPEND RECORD
//   00 20 00 8r [08 PIN]     VERIFY PIN r (1 or 2); no data: 63 Cx the tries
//   00 24 00 8r 10 old new   CHANGE REFERENCE DATA
//   00 2C 40 8r 10 PUK new   RESET RETRY COUNTER
//   00 22 41 B8 07 84 01 k 89 02 11 30   MSE SET for deciphering with key k
//   00 2A 80 86 81 00 operand Le 80      the raw private-key operation of
//                                        the 128-byte operand
//   00 E0 P1 00 Lc 62 ...    CREATE FILE; 00 E4 00 02 02 fid DELETE FILE
// Files: 2F02 the serial number file (5A 08 and 8 bytes) in the MF; 4301
// (16 bytes), 0E01 and 0E02 (81 n, 82 e of keys 1 and 2) and the record
// file 4E01 in 5015.
#include <algorithm>

#include "testing/cardsim/key_card_model.h"

namespace vesk::cardsim {
namespace {

Bytes unpadded(Bytes v) {
    while (!v.empty() && v.back() == 0x00) v.pop_back();
    return v;
}

class StarcosModel final : public KeyCardModel {
public:
    explicit StarcosModel(const ModelOptions& o)
        : KeyCardModel({0x3B, 0xBB, 0x18, 0x00, 0xC0, 0x10, 0x31, 0xFE, 0x45, 0x80, 0x67, 0x04, 0x12, 0xB0, 0x03,
                        0x03, 0x00, 0x00},
                       o) {
        files().add_ef(files().mf(), 0x2F02, {0x5A, 0x08, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF});
        files().add_ef(*df5015(), 0x4301, {0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        files().add_record_ef(*df5015(), 0x4E01, {});
        for (int n : {1, 2}) {
            Bytes mod, exp;
            if (!key(n) || !key(n)->public_numbers(mod, exp)) continue;
            Bytes file{0x81};
            if (mod.size() >= 0x80) file.push_back(0x81);
            file.push_back(static_cast<std::uint8_t>(mod.size()));
            file.insert(file.end(), mod.begin(), mod.end());
            file.insert(file.end(), {0x82, static_cast<std::uint8_t>(exp.size())});
            file.insert(file.end(), exp.begin(), exp.end());
            files().add_ef(*df5015(), static_cast<std::uint16_t>(0x0E00 + n), file);
        }
    }

protected:
    Bytes process(const Apdu& a) override {
        if (a.cla != 0x00) return response(kSwClaNotSupported);
        if (a.ins != 0xC0) pending_.reset();
        switch (a.ins) {
        case 0xA4: return select(a);
        case 0xC0: return get_response(a);
        case 0xB0: return read_binary(a);
        case 0xD6: return update_binary(a);
        case 0xE2: return append_record(a);
        case 0x20: return verify(a);
        case 0x24: return change(a);
        case 0x2C: return unblock(a);
        case 0x22: return manage_env(a);
        case 0x2A: return pso(a);
        case 0xE0: return create(a);
        case 0xE4: return remove(a);
        default: return response(kSwInsNotSupported);
        }
    }
    void clear_security_state() override {
        KeyCardModel::clear_security_state();
        key_ = 0;
        pending_.reset();
    }

private:
    static Bytes fcp(const FileNode& n) {
        Bytes body;
        if (n.kind == FileNode::df) {
            body = {0x82, 0x01, 0x38};
        } else {
            const std::size_t size = n.kind == FileNode::records ? n.list.size() * 16 : n.content.size();
            if (n.kind == FileNode::records) body = {0x82, 0x02, 0x04, 0x41};
            else body = {0x82, 0x01, 0x11};
            body.insert(body.end(), {0x80, 0x02, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
        }
        body.insert(body.end(), {0x83, 0x02, static_cast<std::uint8_t>(n.fid >> 8), static_cast<std::uint8_t>(n.fid),
                                 0x8A, 0x01, 0x05});
        Bytes out{0x62, static_cast<std::uint8_t>(body.size())};
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }

    Bytes select(const Apdu& a) {
        if (a.p1 == 0x04 && a.p2 == 0x00) {
            if (a.data != Bytes(std::begin(kPkcs15Aid), std::end(kPkcs15Aid))) return response(kSwFileNotFound);
            files().select_path({0x50, 0x15}, true);
            return response(kSwOk);
        }
        if (a.data.size() != 2) return response(kSwWrongLength);
        const auto fid = static_cast<std::uint16_t>(a.data[0] << 8 | a.data[1]);
        const bool ok = (a.p1 == 0x00 && a.p2 == 0x04 && fid == 0x3F00) ||
                        (a.p1 == 0x01 && a.p2 == 0x00 && fid == 0x5015) || (a.p1 == 0x02 && a.p2 == 0x04);
        if (!ok) return response(kSwWrongP1P2);
        FileNode* n = files().select_fid(fid);
        if (!n) return response(kSwFileNotFound);
        if (a.p2 == 0x00) return response(kSwOk);
        pending_ = fcp(*n);
        return response(static_cast<std::uint16_t>(0x6100 | pending_->size()));
    }

    Bytes get_response(const Apdu& a) {
        if (!pending_ || a.p1 != 0x00 || a.p2 != 0x00) return response(kSwConditionsNotSatisfied);
        Bytes out = std::move(*pending_);
        pending_.reset();
        if (out.size() > a.max_response()) out.resize(a.max_response());
        return response(kSwOk, out);
    }

    Bytes append_record(const Apdu& a) {
        FileNode* ef = files().current_ef();
        if (!ef || ef->kind != FileNode::records) return response(kSwNoCurrentEf);
        if (!allowed(ef->update)) return response(kSwSecurityNotSatisfied);
        ef->list.push_back(a.data);
        return response(kSwOk);
    }

    Pin* pin_of(std::uint8_t p2) { return p2 == 0x81 ? pin(1) : p2 == 0x82 ? pin(2) : nullptr; }

    Bytes verify(const Apdu& a) {
        Pin* p = a.p1 == 0 ? pin_of(a.p2) : nullptr;
        if (!p) return response(kSwReferenceNotFound);
        if (a.data.empty()) return response(p->status());
        if (a.data.size() != 8) return response(kSwWrongLength);
        return response(p->verify(unpadded(a.data)));
    }

    Bytes change(const Apdu& a) {
        Pin* p = a.p1 == 0 ? pin_of(a.p2) : nullptr;
        if (!p) return response(kSwReferenceNotFound);
        if (a.data.size() != 16) return response(kSwWrongLength);
        return response(p->change(unpadded(Bytes(a.data.begin(), a.data.begin() + 8)),
                                  unpadded(Bytes(a.data.begin() + 8, a.data.end()))));
    }

    Bytes unblock(const Apdu& a) {
        Pin* p = a.p1 == 0x40 ? pin_of(a.p2) : nullptr;
        if (!p) return response(kSwReferenceNotFound);
        if (a.data.size() != 16) return response(kSwWrongLength);
        return response(p->unblock(unpadded(Bytes(a.data.begin(), a.data.begin() + 8)),
                                   unpadded(Bytes(a.data.begin() + 8, a.data.end()))));
    }

    Bytes manage_env(const Apdu& a) {
        if (a.p1 != 0x41 || a.p2 != 0xB8 || a.data.size() != 7 || a.data[0] != 0x84 || a.data[1] != 0x01 ||
            a.data[3] != 0x89 || a.data[4] != 0x02 || a.data[5] != 0x11 || a.data[6] != 0x30)
            return response(kSwWrongData);
        for (int n : {1, 2})
            if (kStarcosKeyNumbers[n - 1] == a.data[2] && key(n)) {
                key_ = n;
                return response(kSwOk);
            }
        return response(kSwReferenceNotFound);
    }

    Bytes pso(const Apdu& a) {
        if (a.p1 != 0x80 || a.p2 != 0x86) return response(kSwWrongP1P2);
        if (!key_) return response(kSwConditionsNotSatisfied);
        Key& k = keys_.at(key_);
        Pin* p = pin(k.pin_ref);
        if (!p || !p->verified()) return response(kSwSecurityNotSatisfied);
        if (a.data.size() != 129 || a.data[0] != 0x00 || k.slot->bytes() != 128) return response(kSwWrongLength);
        Bytes out = k.slot->private_raw(Bytes(a.data.begin() + 1, a.data.end()));
        if (out.empty()) return response(kSwWrongData);
        return response(kSwOk, out);
    }

    Bytes create(const Apdu& a) {
        if (a.data.size() < 2 || a.data[0] != 0x62) return response(kSwWrongData);
        std::optional<std::uint16_t> fid;
        std::size_t size = 0;
        for (std::size_t pos = 2; pos + 2 <= a.data.size() && pos + 2 + a.data[pos + 1] <= a.data.size();
             pos += 2 + a.data[pos + 1]) {
            const std::uint8_t* v = a.data.data() + pos + 2;
            const std::uint8_t len = a.data[pos + 1];
            if ((a.data[pos] == 0x80 || a.data[pos] == 0x85) && len == 2) size = std::size_t(v[0]) << 8 | v[1];
            if (a.data[pos] == 0x83 && len == 2) fid = static_cast<std::uint16_t>(v[0] << 8 | v[1]);
        }
        FileNode* parent = files().current_df();
        if (!fid) return response(kSwWrongData);
        for (auto& c : parent->children)
            if (c->fid == *fid) return response(kSwWrongData);
        if (a.p1 == 0x38) files().add_df(*parent, *fid);
        else files().add_ef(*parent, *fid, Bytes(size, 0x00), {}, Access::by_pin(1));
        return response(kSwOk);
    }

    Bytes remove(const Apdu& a) {
        if (a.p1 != 0x00 || a.p2 != 0x02 || a.data.size() != 2) return response(kSwWrongP1P2);
        FileNode* parent = files().current_df();
        const auto fid = static_cast<std::uint16_t>(a.data[0] << 8 | a.data[1]);
        auto& c = parent->children;
        auto it = std::find_if(c.begin(), c.end(), [&](const auto& n) { return n->fid == fid; });
        if (it == c.end()) return response(kSwFileNotFound);
        if (!allowed(Access::by_pin(1))) return response(kSwSecurityNotSatisfied);
        if (files().current_ef() == it->get()) files().select_fid(parent->fid); // nothing stays selected in what goes
        c.erase(it);
        return response(kSwOk);
    }

    int key_ = 0;
    std::optional<Bytes> pending_;
};

} // namespace

std::shared_ptr<KeyCardModel> make_starcos_model(const ModelOptions& options) {
    ModelOptions o = options;
    o.bits = 1024; // the card's operand is 128 bytes
    auto m = std::make_shared<StarcosModel>(o);
    return m->ok() && m->key(1) && m->key(1)->bytes() == 128 ? m : nullptr;
}

} // namespace vesk::cardsim
