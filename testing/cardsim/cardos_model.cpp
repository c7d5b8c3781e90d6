// "cardos43b": Siemens CardOS 4.3B as its APDU tables describe it.
//   00 A4 08 00 Lc path   SELECT by path from the MF (without 3F00); FCI
//   00 A4 00 00 02 fid    SELECT by identifier; 00 A4 04 00 Lc AID (DF 5015)
//   00 B0 / 00 D6         READ and UPDATE BINARY, access from the FCI's 86
//   00 20 00 8r 08 PIN    VERIFY PIN r (1 or 2), 00-padded
//   00 24 00 0r 10 old new          CHANGE REFERENCE DATA (reference without 80)
//   00 2C 00 8r 10 PUK new          RESET RETRY COUNTER
//   00 2C 00 0r                     the unblocking tries: 63 Cx
//   00 22 01 B6 03 83 01 k          MSE SET: key object k
//   00 2A 9E 9A Lc|00 hi lo block   the raw private-key operation of a
//                                   key-length block, short or extended
//   00 CA 01 81 / 01 83             GET DATA: 30 bytes with the serial at 11,
//                                   the life-cycle byte (10 operational)
//   00 E0 00 00 Lc 62 ...           CREATE FILE in the current DF: 80 size,
//                                   83 identifier, 86 read and update bytes
//                                   (00 always, 01/02 PIN 1/2, FF never)
//   00 DA 01 6E / 6D                PUT DATA of object control information
// Public keys: EF 4501 (key 1) and 4502 (key 2) in 5015, 7F49 {81 n, 82 e}.
#include <algorithm>

#include "testing/cardsim/key_card_model.h"

namespace vesk::cardsim {
namespace {

// Strips the 00 bytes that fill a PIN field, since Pin compares exact values: 31 32 33 34 00 00 00
// 00 becomes the four bytes 31 32 33 34. A field of nothing but 00 becomes empty, and a value that
// itself ends in 00 cannot be told from padding.
Bytes unpadded(Bytes v) {
    while (!v.empty() && v.back() == 0x00) v.pop_back();
    return v;
}

// A byte other than 00, 01 and 02 counts as never, so an unknown condition closes the file instead
// of opening it.
Access access_of(std::uint8_t b) {
    if (b == 0x00) return Access{};
    if (b == 0x01 || b == 0x02) return Access::by_pin(b);
    return Access{Access::never, 0};
}

// The reverse of access_of, used for the FCI. 00, 01, 02 and FF survive the round trip; another
// byte given to CREATE FILE, such as 05, is reported as FF.
std::uint8_t access_byte(const Access& a) {
    return a.kind == Access::always ? 0x00 : a.kind == Access::never ? 0xFF : a.pin_ref;
}

class CardosModel final : public KeyCardModel {
public:
    explicit CardosModel(const ModelOptions& o)
        : KeyCardModel({0x3B, 0xF2, 0x18, 0x00, 0x02, 0xC1, 0x0A, 0x31, 0xFE, 0x58, 0xC8, 0x08, 0x74}, o) {
        for (int n : {1, 2}) {
            Bytes mod, exp;
            if (!key(n) || !key(n)->public_numbers(mod, exp)) continue;
            Bytes body = ber_tlv(0x81, mod);
            const Bytes e = ber_tlv(0x82, exp);
            body.insert(body.end(), e.begin(), e.end());
            Bytes file = ber_tlv(0x7F49, body);
            // With a 2048-bit key and exponent 65537 the body is 260 + 5 = 265 bytes and the file
            // 270, padded to 320. The max keeps resize from cutting a longer key: 4096 bits give
            // 526 bytes, which stay as they are.
            file.resize(std::max<std::size_t>(file.size(), 320), 0x00); // the card's file is larger than the key
            files().add_ef(*df5015(), static_cast<std::uint16_t>(0x4500 + n), file);
        }
    }

protected:
    // CardModel::transmit calls this with the model's lock held, so the handlers need no locking
    // of their own. The class is checked before the instruction: a foreign class gets 6E00 even
    // with a known instruction.
    Bytes process(const Apdu& a) override {
        if (a.cla != 0x00) return response(kSwClaNotSupported);
        switch (a.ins) {
        case 0xA4: return select(a);
        case 0xB0: return read_binary(a);
        case 0xD6: return update_binary(a);
        case 0x20: return verify(a);
        case 0x24: return change(a);
        case 0x2C: return unblock(a);
        case 0x22: return manage_env(a);
        case 0x2A: return pso(a);
        case 0xCA: return get_data(a);
        case 0xE0: return create(a);
        case 0xDA: return a.p1 == 0x01 && (a.p2 == 0x6E || a.p2 == 0x6D) ? response(kSwOk) : response(kSwWrongP1P2);
        default: return response(kSwInsNotSupported);
        }
    }
    // The base class clears its own state, but key_ belongs to this class; left standing, the key
    // choice would outlive a reset.
    void clear_security_state() override {
        KeyCardModel::clear_security_state();
        key_ = 0;
    }

private:
    // The length takes the shortest BER form: 127 bytes give 7F, 200 give 81 C8 and 256 give 82 01
    // 00. Tags above FF go out as two bytes, high byte first. Values must stay below 65536 bytes,
    // the limit of two length bytes.
    static Bytes ber_tlv(std::uint16_t tag, const Bytes& v) {
        Bytes out;
        if (tag > 0xFF) out.push_back(static_cast<std::uint8_t>(tag >> 8));
        out.push_back(static_cast<std::uint8_t>(tag));
        if (v.size() < 0x80) out.push_back(static_cast<std::uint8_t>(v.size()));
        else if (v.size() < 0x100) out.insert(out.end(), {0x81, static_cast<std::uint8_t>(v.size())});
        else out.insert(out.end(), {0x82, static_cast<std::uint8_t>(v.size() >> 8), static_cast<std::uint8_t>(v.size())});
        out.insert(out.end(), v.begin(), v.end());
        return out;
    }

    // The body is 18 bytes for a DF and an EF alike, so its length fits the single byte after 62.
    // Tag 82 marks a DF with 38, the value create looks for.
    Bytes fci(const FileNode& n) {
        const bool df = n.kind == FileNode::df;
        const std::size_t size = n.content.size();
        Bytes body{static_cast<std::uint8_t>(df ? 0x81 : 0x80), 0x02, static_cast<std::uint8_t>(size >> 8),
                   static_cast<std::uint8_t>(size), 0x82, 0x01, static_cast<std::uint8_t>(df ? 0x38 : 0x01),
                   0x83, 0x02, static_cast<std::uint8_t>(n.fid >> 8), static_cast<std::uint8_t>(n.fid),
                   0x86, 0x02, access_byte(n.read), access_byte(n.update), 0x8A, 0x01, 0x05};
        Bytes out{0x62, static_cast<std::uint8_t>(body.size())};
        out.insert(out.end(), body.begin(), body.end());
        return response(kSwOk, out);
    }

    Bytes select(const Apdu& a) {
        if (a.p2 != 0x00) return response(kSwWrongP1P2);
        FileNode* n = nullptr;
        if (a.p1 == 0x04) {
            // The AID must match whole, as a shortened one gives 6A82. A match is then handled as
            // the path 5015 from the MF.
            if (a.data != Bytes(std::begin(kPkcs15Aid), std::end(kPkcs15Aid))) return response(kSwFileNotFound);
            n = files().select_path({0x50, 0x15}, true);
        } else if (a.p1 == 0x08) {
            n = files().select_path(a.data, true);
        } else if (a.p1 == 0x00) {
            if (a.data.size() != 2) return response(kSwWrongLength);
            // The search starts at the current DF, so the same identifier can give another file,
            // or none, after a different SELECT.
            n = files().select_fid(static_cast<std::uint16_t>(a.data[0] << 8 | a.data[1]));
        } else {
            return response(kSwWrongP1P2);
        }
        return n ? fci(*n) : response(kSwFileNotFound);
    }

    // VERIFY and the unblocking itself name a PIN as 81 or 82, CHANGE and the query for unblocking
    // tries as 01 or 02. The wrong form gives null, which the callers answer with 6A88.
    Pin* pin_of(std::uint8_t p2, bool with_80) {
        const std::uint8_t base = with_80 ? 0x80 : 0x00;
        if (p2 == (base | 1)) return pin(1);
        if (p2 == (base | 2)) return pin(2);
        return nullptr;
    }

    Bytes verify(const Apdu& a) {
        Pin* p = a.p1 == 0 ? pin_of(a.p2, true) : nullptr;
        if (!p) return response(kSwReferenceNotFound);
        // An empty field only asks, so no try is spent. The test must come before the length
        // check, which would answer 6700.
        if (a.data.empty()) return response(p->status());
        if (a.data.size() != 8) return response(kSwWrongLength);
        return response(p->verify(unpadded(a.data)));
    }

    Bytes change(const Apdu& a) {
        Pin* p = a.p1 == 0 ? pin_of(a.p2, false) : nullptr;
        if (!p) return response(kSwReferenceNotFound);
        // A wrong length is refused before Pin sees the data, so it costs no try; a wrong old PIN
        // does cost one.
        if (a.data.size() != 16) return response(kSwWrongLength);
        return response(p->change(unpadded(Bytes(a.data.begin(), a.data.begin() + 8)),
                                  unpadded(Bytes(a.data.begin() + 8, a.data.end()))));
    }

    Bytes unblock(const Apdu& a) {
        if (a.p1 != 0) return response(kSwWrongP1P2);
        if (a.data.empty()) {
            Pin* p = pin_of(a.p2, false);
            if (!p) return response(kSwReferenceNotFound);
            const int left = p->unblock_tries_left();
            // Ten tries left give 63CA; none left gives 6983 instead of 63C0.
            return response(left ? static_cast<std::uint16_t>(kSwWrongTries | left) : kSwBlocked);
        }
        Pin* p = pin_of(a.p2, true);
        if (!p) return response(kSwReferenceNotFound);
        if (a.data.size() != 16) return response(kSwWrongLength);
        return response(p->unblock(unpadded(Bytes(a.data.begin(), a.data.begin() + 8)),
                                   unpadded(Bytes(a.data.begin() + 8, a.data.end()))));
    }

    Bytes manage_env(const Apdu& a) {
        if (a.p1 != 0x01 || a.p2 != 0xB6 || a.data.size() != 3 || a.data[0] != 0x83 || a.data[1] != 0x01)
            return response(kSwWrongData);
        // The data carries the card's key number, while key_ keeps the model's index 1 or 2. A
        // number without a key leaves an earlier choice in place.
        for (int n : {1, 2})
            if (kCardosKeyNumbers[n - 1] == a.data[2] && key(n)) {
                key_ = n;
                return response(kSwOk);
            }
        return response(kSwReferenceNotFound);
    }

    // The checks run from key choice to PIN to block length, so a missing PIN is reported before a
    // bad block. The PIN stays verified afterwards, and several operations can follow one VERIFY.
    Bytes pso(const Apdu& a) {
        if (a.p1 != 0x9E || a.p2 != 0x9A) return response(kSwWrongP1P2);
        if (!key_) return response(kSwConditionsNotSatisfied);
        Key& k = keys_.at(key_);
        Pin* p = pin(k.pin_ref);
        if (!p || !p->verified()) return response(kSwSecurityNotSatisfied);
        if (a.data.size() != k.slot->bytes()) return response(kSwWrongLength);
        Bytes out = k.slot->private_raw(a.data);
        // The length was right, so an empty result means the operation itself failed, for example
        // because the block as a number is not below the modulus.
        if (out.empty()) return response(kSwWrongData);
        // A command without Le accepts 0 bytes and ends here. A short Le of 00 accepts 256, enough
        // for a 2048-bit key; a 3072-bit result of 384 bytes needs an extended Le.
        if (out.size() > a.max_response()) return response(kSwWrongLength);
        return response(kSwOk, out);
    }

    Bytes get_data(const Apdu& a) {
        if (a.p1 != 0x01) return response(kSwWrongP1P2);
        if (a.p2 == 0x81) {
            Bytes info(30, 0x00);
            std::copy(std::begin(kModelSerial), std::end(kModelSerial), info.begin() + 11);
            return response(kSwOk, info);
        }
        if (a.p2 == 0x83) return response(kSwOk, {0x10});
        return response(kSwReferenceNotFound);
    }

    // A transparent EF or a DF in the current DF, from the file control
    // parameters the driver sends.
    Bytes create(const Apdu& a) {
        // The length after 62 is a single byte and must cover the rest of the data exactly.
        if (a.data.size() < 2 || a.data[0] != 0x62 || std::size_t(a.data[1]) + 2 != a.data.size())
            return response(kSwWrongData);
        std::optional<std::uint16_t> fid;
        std::size_t size = 0;
        bool df = false;
        // Without tag 86 the new file can be read by anybody and updated by nobody.
        Access read, update{Access::never, 0};
        // Walks the tag-length-value entries with one-byte tags and lengths: 80 02 01 40 at
        // position 2 sets size to 320 and moves on to position 6. The condition checks that a
        // whole entry fits before its value is read; a cut-off entry ends the walk.
        for (std::size_t pos = 2; pos + 2 <= a.data.size() && pos + 2 + a.data[pos + 1] <= a.data.size();
             pos += 2 + a.data[pos + 1]) {
            const std::uint8_t* v = a.data.data() + pos + 2;
            const std::uint8_t len = a.data[pos + 1];
            if ((a.data[pos] == 0x80 || a.data[pos] == 0x81) && len == 2) size = std::size_t(v[0]) << 8 | v[1];
            if (a.data[pos] == 0x82 && len >= 1) df = v[0] == 0x38;
            if (a.data[pos] == 0x83 && len == 2) fid = static_cast<std::uint16_t>(v[0] << 8 | v[1]);
            if (a.data[pos] == 0x86 && len >= 2) {
                read = access_of(v[0]);
                update = access_of(v[1]);
            }
        }
        FileNode* parent = files().current_df();
        if (!fid || !parent) return response(kSwWrongData);
        // FileSystem does not refuse duplicates, and its searches take the last match, so a second
        // file with the same identifier would hide the first.
        for (auto& c : parent->children)
            if (c->fid == *fid) return response(0x6A89);
        // A DF takes neither size nor access from the command. An EF starts as size bytes of 00,
        // and the current selection stays where it was.
        if (df) files().add_df(*parent, *fid);
        else files().add_ef(*parent, *fid, Bytes(size, 0x00), read, update);
        return response(kSwOk);
    }

    // The index of the key chosen by MSE SET, 1 or 2; 0 means none, and PSO then answers 6985.
    int key_ = 0;
};

} // namespace

std::shared_ptr<KeyCardModel> make_cardos43b_model(const ModelOptions& options) {
    auto m = std::make_shared<CardosModel>(options);
    return m->ok() ? m : nullptr;
}

} // namespace vesk::cardsim
