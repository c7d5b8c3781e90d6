// "myeid": the Aventra MyEID card as its APDU tables describe it.
//   00 A4 00 00 02 fid   SELECT FILE (child, current DF, parent or MF); FCI
//   00 A4 08|09 00|0C    SELECT by path from the MF or the current DF; P2 0C
//                        answers without the FCI
//   00 A4 04 00 Lc AID   SELECT AID of DF 5015 (or of an added application); FCI
//   00 B0 / 00 D6        READ and UPDATE BINARY, offset in P1 P2
//   00 20 00 ref [Lc PIN]          VERIFY, PIN of 1 to 8 bytes (no data: the
//                                  tries)
//   00 24 00 ref 10 old new        CHANGE PIN
//   00 2C 00 ref 10 PUK new        UNBLOCK (no data: 67 00, the card keeps it)
//   00 CA 01 00|01|02|A0           GET DATA key information (6 bytes: file,
//                                  modulus bits, exponent bits), modulus,
//                                  exponent, card information (serial at 12)
//   00 22 41 B6|B8 07 80 01 00 81 02 fid [84 01 ref]   MSE SET: the key file
//                                  (one for signing and deciphering);
//                                  algorithm 00 raw, 02 PKCS#1 v1.5 padding
//   x0 2A 9E 9A / x0 2A 80 86 00 ...    PSO sign / decipher of a key-length
//                                       block; CLA 10 chains the parts
//   00 2A 80 86 81 half, 00 2A 80 86 82 half   PSO decipher of a 2048-bit
//                                       cryptogram in two halves
//   00 E0 00 00 Lc 62 FCP           CREATE FILE in the current DF (EF 01, DF
//                                   38, RSA key file 11 of 1024 or 2048 bits)
//   00 E4 00 00 [02 fid]            DELETE FILE, the current one or a child
//   00 DA 01 ref Lc PIN PUK tries PUK-tries ..   PUT DATA: a PIN object
//   00 46 00 00 Lc 30 05 81 03 010001            GENERATE KEY in the current
//                                                key file (public key by GET
//                                                DATA)
//   00 44 00|04 00 [Lc AID]         ACTIVATE
// GET DATA answers 6C xx when Le is shorter than the object.
// PINs in CHANGE and UNBLOCK are 8 bytes padded with 00 or FF (OpenSC's
// driver pads with FF whatever the AODF's padChar says; the card takes
// either); VERIFY takes them padded or not.
#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <optional>

#include "testing/cardsim/key_card_model.h"

namespace vesk::cardsim {
namespace {

constexpr std::uint16_t kSwChainUnsupported = 0x6884;
constexpr std::uint16_t kSwFileExists = 0x6A89;

Bytes unpadded(const Bytes& field) {
    Bytes v = field;
    const std::uint8_t pad = v.empty() ? 0x00 : v.back();
    if (pad != 0x00 && pad != 0xFF) return v;
    while (!v.empty() && v.back() == pad) v.pop_back();
    return v;
}

std::size_t bit_length(const Bytes& magnitude) {
    return magnitude.empty() ? 0 : magnitude.size() * 8 - static_cast<std::size_t>(std::countl_zero(magnitude[0]));
}

std::uint8_t nibble(const Access& a) {
    return a.kind == Access::always ? 0x0 : a.kind == Access::never ? 0xF : static_cast<std::uint8_t>(a.pin_ref);
}

class MyEidModel final : public KeyCardModel {
public:
    explicit MyEidModel(const ModelOptions& o)
        : KeyCardModel({0x3B, 0xF5, 0x96, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45, 0x4D, 0x79, 0x45, 0x49, 0x44, 0x14}, o) {}

protected:
    Bytes process(const Apdu& a) override {
        const bool chained = a.cla == 0x10;
        if (a.cla != 0x00 && !chained) return response(kSwClaNotSupported);
        if (chained && a.ins != 0x2A) return response(kSwChainUnsupported);
        if (a.ins != 0x2A) {
            chain_.clear();
            half_.clear();
        }
        switch (a.ins) {
        case 0xA4: return select(a);
        case 0xB0: return read_binary(a);
        case 0xD6: return update_binary(a);
        case 0x20: return verify(a);
        case 0x24: return change(a);
        case 0x2C: return unblock(a);
        case 0xCA: return get_data(a);
        case 0x22: return manage_env(a);
        case 0x2A: return pso(a, chained);
        case 0xE0: return create_file(a);
        case 0xE4: return delete_file(a);
        case 0xDA: return put_data(a);
        case 0x46: return generate_key(a);
        case 0x44: return activate(a);
        default: return response(kSwInsNotSupported);
        }
    }
    void clear_security_state() override {
        KeyCardModel::clear_security_state();
        chain_.clear();
        half_.clear();
        key_.reset();
        pkcs1_ = false;
    }

private:
    Bytes fci(const FileNode& n) {
        const bool df = n.kind == FileNode::df;
        std::size_t size = n.content.size();
        std::uint8_t type = df ? 0x38 : 0x01;
        Access read = n.read, update = n.update, erase = n.update;
        if (!df && key_in_file(n.fid)) {
            type = 0x11;
            size = key_in_file(n.fid)->slot->bytes() * 8; // the key length in bits
        } else if (!df && n.parent == df5015() && key_bits_.count(n.fid)) {
            type = 0x11; // a key file not generated yet
            size = static_cast<std::size_t>(key_bits_.at(n.fid));
        }
        if (df) {
            read = Access{};
            update = Access::by_pin(1); // create
            erase = Access::by_pin(1);  // delete
        }
        std::array<std::uint8_t, 3> access{static_cast<std::uint8_t>(nibble(read) << 4 | nibble(update)),
                                           static_cast<std::uint8_t>(nibble(erase) << 4 | 0x0F), 0xFF};
        if (auto made = created_access_.find(&n); made != created_access_.end()) access = made->second;
        Bytes body{static_cast<std::uint8_t>(df ? 0x81 : 0x80), 0x02, static_cast<std::uint8_t>(size >> 8),
                   static_cast<std::uint8_t>(size), 0x82, 0x01, type, 0x83, 0x02,
                   static_cast<std::uint8_t>(n.fid >> 8), static_cast<std::uint8_t>(n.fid), 0x86, 0x03,
                   access[0], access[1], access[2], 0x8A, 0x01, 0x07};
        Bytes out{0x6F, static_cast<std::uint8_t>(body.size())};
        out.insert(out.end(), body.begin(), body.end());
        return response(kSwOk, out);
    }

    Bytes select(const Apdu& a) {
        if (a.p1 == 0x04) {
            if (a.data != Bytes(std::begin(kPkcs15Aid), std::end(kPkcs15Aid))) {
                FileNode* other = select_aid(a.data);
                return other ? fci(*other) : response(kSwFileNotFound);
            }
            FileNode* n = files().select_path({0x50, 0x15}, true);
            return fci(*n);
        }
        if ((a.p1 != 0x00 && a.p1 != 0x08 && a.p1 != 0x09) || (a.p2 != 0x00 && a.p2 != 0x0C))
            return response(kSwWrongP1P2);
        FileNode* n = nullptr;
        if (a.p1 == 0x00) {
            if (a.data.size() != 2) return response(kSwWrongLength);
            n = files().select_fid(static_cast<std::uint16_t>(a.data[0] << 8 | a.data[1]));
        } else {
            // A path from the MF (08, without 3F 00) or from the current DF (09).
            if (a.data.empty() || a.data.size() % 2) return response(kSwWrongLength);
            n = files().select_path(a.data, a.p1 == 0x08);
        }
        if (!n) return response(kSwFileNotFound);
        return a.p2 == 0x0C ? response(kSwOk) : fci(*n);
    }

    Bytes verify(const Apdu& a) {
        Pin* p = a.p1 == 0 ? pin(a.p2) : nullptr;
        if (!p) return response(kSwReferenceNotFound);
        if (a.data.empty()) return response(p->status());
        // Up to 8 bytes; the card pads a shorter PIN itself.
        if (a.data.size() > 8) return response(kSwWrongLength);
        return response(p->verify(unpadded(a.data)));
    }

    Bytes change(const Apdu& a) {
        Pin* p = a.p1 == 0 ? pin(a.p2) : nullptr;
        if (!p) return response(kSwReferenceNotFound);
        if (a.data.size() != 16) return response(kSwWrongLength);
        return response(p->change(unpadded(Bytes(a.data.begin(), a.data.begin() + 8)),
                                  unpadded(Bytes(a.data.begin() + 8, a.data.end()))));
    }

    Bytes unblock(const Apdu& a) {
        Pin* p = a.p1 == 0 ? pin(a.p2) : nullptr;
        if (!p) return response(kSwReferenceNotFound);
        if (a.data.size() != 16) return response(kSwWrongLength); // also the query: the card does not tell
        return response(p->unblock(unpadded(Bytes(a.data.begin(), a.data.begin() + 8)),
                                   unpadded(Bytes(a.data.begin() + 8, a.data.end()))));
    }

    Key* current_key() {
        FileNode* ef = files().current_ef();
        return ef ? key_in_file(ef->fid) : nullptr;
    }

    // A data object longer than Le: 6C with its length, for the command
    // again (OpenSC asks for a 2048-bit modulus with Le FF).
    static Bytes fit(Bytes data, const Apdu& a) {
        if (data.size() > a.max_response())
            return response(static_cast<std::uint16_t>(0x6C00 | (data.size() & 0xFF)));
        return response(kSwOk, data);
    }

    Bytes get_data(const Apdu& a) {
        if (a.p1 != 0x01) return response(kSwWrongP1P2);
        if (a.p2 == 0xA0) {
            Bytes info(20, 0x00);
            info[0] = 0xA0;
            std::copy(std::begin(kModelSerial), std::end(kModelSerial), info.begin() + 12);
            return fit(info, a);
        }
        Key* k = current_key();
        if (!k) return response(kSwReferenceNotFound);
        Bytes n, e;
        if (!k->slot->public_numbers(n, e)) return response(0x6F00);
        switch (a.p2) {
        case 0x00: {
            const std::size_t nbits = bit_length(n), ebits = bit_length(e);
            return fit({static_cast<std::uint8_t>(k->fid >> 8), static_cast<std::uint8_t>(k->fid),
                        static_cast<std::uint8_t>(nbits >> 8), static_cast<std::uint8_t>(nbits),
                        static_cast<std::uint8_t>(ebits >> 8), static_cast<std::uint8_t>(ebits)},
                       a);
        }
        case 0x01: return fit(n, a);
        case 0x02: return fit(e, a);
        default: return response(kSwReferenceNotFound);
        }
    }

    Bytes manage_env(const Apdu& a) {
        // The key file, optionally followed by the key's reference inside
        // it (84 01 ref); template B6 (signing) or B8 (deciphering): the card
        // keeps one key for both operations.
        // Algorithm 00 works on whole blocks, 02 adds or removes PKCS#1
        // v1.5 padding.
        const bool with_ref = a.data.size() == 10 && a.data[7] == 0x84 && a.data[8] == 0x01;
        if (a.p1 != 0x41 || (a.p2 != 0xB6 && a.p2 != 0xB8) || (a.data.size() != 7 && !with_ref) ||
            a.data[0] != 0x80 || a.data[1] != 0x01 || (a.data[2] != 0x00 && a.data[2] != 0x02) ||
            a.data[3] != 0x81 || a.data[4] != 0x02)
            return response(kSwWrongData);
        const auto fid = static_cast<std::uint16_t>(a.data[5] << 8 | a.data[6]);
        for (auto& [number, k] : keys_)
            if (k.fid == fid && k.slot) {
                key_ = number;
                pkcs1_ = a.data[2] == 0x02;
                return response(kSwOk);
            }
        return response(kSwReferenceNotFound);
    }

    Bytes pso(const Apdu& a, bool chained) {
        const bool sign = a.p1 == 0x9E && a.p2 == 0x9A;
        const bool decipher = a.p1 == 0x80 && a.p2 == 0x86;
        if (!sign && !decipher) return response(kSwWrongP1P2);
        // A cryptogram of a 2048-bit key also comes as two halves, each
        // behind its padding indicator: 81 the first, 82 the second.
        const std::uint8_t indicator = decipher && chain_.empty() && !a.data.empty() ? a.data[0] : 0x00;
        if (decipher && indicator == 0x81) {
            if (chained) return response(kSwWrongData);
            half_.assign(a.data.begin() + 1, a.data.end());
            return response(kSwOk);
        }
        chain_.insert(chain_.end(), a.data.begin(), a.data.end());
        if (chained) return response(kSwOk);
        Bytes block = std::move(chain_);
        chain_.clear();
        Bytes first = std::move(half_);
        half_.clear();
        if (!key_) return response(kSwConditionsNotSatisfied);
        Key& k = keys_.at(*key_);
        Pin* p = pin(k.pin_ref);
        if (!p || !p->verified()) return response(kSwSecurityNotSatisfied);
        if (decipher) {
            if (block.empty() || (block[0] != 0x00 && !(block[0] == 0x82 && !first.empty())))
                return response(kSwWrongData);
            block.erase(block.begin());
            block.insert(block.begin(), first.begin(), first.end());
        }
        if (sign && pkcs1_) {
            // DigestInfo in, 00 01 FF.. 00 DigestInfo signed.
            if (block.size() + 11 > k.slot->bytes()) return response(kSwWrongLength);
            Bytes padded{0x00, 0x01};
            padded.resize(k.slot->bytes() - block.size() - 1, 0xFF);
            padded.push_back(0x00);
            padded.insert(padded.end(), block.begin(), block.end());
            block = std::move(padded);
        }
        if (block.size() != k.slot->bytes()) return response(kSwWrongLength);
        Bytes out = k.slot->private_raw(block);
        if (out.empty()) return response(kSwWrongData);
        if (decipher && pkcs1_) {
            // 00 02 nonzero.. 00 message: the message.
            const auto zero = out.size() > 10 ? std::find(out.begin() + 2, out.end(), 0x00) : out.end();
            if (out[0] != 0x00 || out[1] != 0x02 || zero == out.end() || zero - out.begin() < 10)
                return response(kSwWrongData);
            out.erase(out.begin(), zero + 1);
        }
        return response(kSwOk, out);
    }

    static Access access_of(std::uint8_t nibble) {
        return nibble == 0x0 ? Access{} : nibble == 0xF ? Access{Access::never, 0} : Access::by_pin(nibble);
    }

    // 00 E0 00 00 Lc 62 .. FCP: 80 size (bits for a key file), 82 type, 83
    // identifier, 86 the access nibbles (read, update, delete, ...), in the
    // current DF; the new file becomes current.
    Bytes create_file(const Apdu& a) {
        if (a.p1 != 0x00 || a.p2 != 0x00) return response(kSwWrongP1P2);
        if (a.data.size() < 2 || a.data[0] != 0x62 || a.data[1] + 2u != a.data.size()) return response(kSwWrongData);
        std::optional<std::uint16_t> fid;
        std::size_t size = 0;
        std::uint8_t type = 0x01;
        Access read, update;
        std::array<std::uint8_t, 3> access{0x00, 0x00, 0xFF};
        for (std::size_t pos = 2; pos + 2 <= a.data.size() && pos + 2 + a.data[pos + 1] <= a.data.size();
             pos += 2 + a.data[pos + 1]) {
            const std::uint8_t* v = a.data.data() + pos + 2;
            const std::uint8_t len = a.data[pos + 1];
            if ((a.data[pos] == 0x80 || a.data[pos] == 0x81) && len == 2) size = std::size_t(v[0]) << 8 | v[1];
            if (a.data[pos] == 0x82 && len >= 1) type = v[0];
            if (a.data[pos] == 0x83 && len == 2) fid = static_cast<std::uint16_t>(v[0] << 8 | v[1]);
            if (a.data[pos] == 0x86 && len >= 1) {
                read = access_of(v[0] >> 4);
                update = access_of(v[0] & 0x0F);
                std::copy_n(v, std::min<std::size_t>(len, 3), access.begin());
            }
        }
        FileNode* parent = files().current_df();
        if (!fid || !parent) return response(kSwWrongData);
        for (auto& c : parent->children)
            if (c->fid == *fid) return response(kSwFileExists);
        FileNode* made = nullptr;
        if (type == 0x38) {
            made = &files().add_df(*parent, *fid);
        } else if (type == 0x01) {
            made = &files().add_ef(*parent, *fid, Bytes(size, 0x00), read, update);
        } else if (type == 0x11 && parent == df5015() && (size == 1024 || size == 2048)) {
            // An RSA key file: empty until GENERATE KEY fills it.
            made = &files().add_ef(*parent, *fid, {}, Access{Access::never, 0}, Access{Access::never, 0});
            int number = keys_.empty() ? 1 : keys_.rbegin()->first + 1;
            keys_[number] = Key{nullptr, static_cast<std::uint8_t>(read.pin_ref), *fid};
            key_bits_[*fid] = static_cast<int>(size);
        } else {
            return response(kSwWrongData);
        }
        created_access_[made] = access;
        (void)files().select_path({static_cast<std::uint8_t>(*fid >> 8), static_cast<std::uint8_t>(*fid)}, false);
        return response(kSwOk);
    }

    void forget_access(const FileNode& n) {
        created_access_.erase(&n);
        for (const auto& c : n.children) forget_access(*c);
    }

    // 00 E4 00 00: the current file (a DF with its children); with data 02
    // fid: that child of the current DF. The parent DF becomes current.
    Bytes delete_file(const Apdu& a) {
        if (a.p1 != 0x00 || a.p2 != 0x00) return response(kSwWrongP1P2);
        FileNode* df = files().current_df();
        FileNode* target = files().current_ef() ? files().current_ef() : df;
        if (a.data.size() == 2) {
            target = nullptr;
            const auto fid = static_cast<std::uint16_t>(a.data[0] << 8 | a.data[1]);
            for (auto& c : df->children)
                if (c->fid == fid) target = c.get();
            if (!target) return response(kSwFileNotFound);
        } else if (!a.data.empty()) {
            return response(kSwWrongLength);
        }
        FileNode* parent = target->parent;
        if (!parent || target == df5015()) return response(kSwConditionsNotSatisfied); // the MF and the application stay
        // Deleting asks for the parent's delete condition, as CREATE FILE set it.
        if (!allowed(parent->update)) return response(kSwSecurityNotSatisfied);
        files().reset();
        if (parent != &files().mf()) {
            Bytes path;
            for (FileNode* n = parent; n && n != &files().mf(); n = n->parent)
                path.insert(path.begin(), {static_cast<std::uint8_t>(n->fid >> 8), static_cast<std::uint8_t>(n->fid)});
            (void)files().select_path(path, true);
        }
        if (parent == df5015())
            std::erase_if(keys_, [&](const auto& e) { return e.second.fid == target->fid; });
        forget_access(*target);
        std::erase_if(parent->children, [&](const auto& c) { return c.get() == target; });
        key_.reset();
        return response(kSwOk);
    }

    // 00 DA 01 ref Lc PIN(8) PUK(8) tries PUK-tries [more]: makes (or
    // remakes) PIN ref with its unblocking code; 8-byte fields padded with
    // FF or 00.
    Bytes put_data(const Apdu& a) {
        if (a.p1 != 0x01 || a.p2 == 0x00 || a.p2 > 0x0E) return response(kSwWrongP1P2);
        if (a.data.size() < 18) return response(kSwWrongLength);
        const int tries = a.data[16], unblock_tries = a.data[17];
        if (tries == 0 || tries > 15 || unblock_tries > 15) return response(kSwWrongData);
        const Bytes value = unpadded(Bytes(a.data.begin(), a.data.begin() + 8));
        const Bytes unblock = unpadded(Bytes(a.data.begin() + 8, a.data.begin() + 16));
        pins_.erase(a.p2);
        pins_.emplace(a.p2, Pin(std::string(value.begin(), value.end()), tries,
                                std::string(unblock.begin(), unblock.end()), unblock_tries));
        return response(kSwOk);
    }

    // 00 46 00 00 Lc 30 L 81 L exponent: a new RSA key in the current key
    // file, of the file's size; only the exponent 65537.
    Bytes generate_key(const Apdu& a) {
        if (a.p1 != 0x00 || a.p2 != 0x00) return response(kSwWrongP1P2);
        FileNode* ef = files().current_ef();
        if (!ef || ef->parent != df5015() || !key_bits_.count(ef->fid)) return response(kSwConditionsNotSatisfied);
        const Bytes f4{0x30, 0x05, 0x81, 0x03, 0x01, 0x00, 0x01};
        if (!a.data.empty() && a.data != f4) return response(kSwWrongData);
        for (auto& [number, k] : keys_) {
            if (k.fid != ef->fid) continue;
            Pin* p = pin(k.pin_ref);
            if (k.pin_ref && (!p || !p->verified())) return response(kSwSecurityNotSatisfied);
            k.slot = RsaKeySlot::generate(key_bits_.at(ef->fid));
            return response(k.slot ? kSwOk : 0x6F00);
        }
        return response(kSwReferenceNotFound);
    }

    // 00 44 00 00 (the current file) or 00 44 04 00 Lc AID: the file's life
    // cycle becomes operational, which the FCI's 8A 07 already says of
    // every file.
    Bytes activate(const Apdu& a) {
        if (a.p2 != 0x00 || (a.p1 != 0x00 && a.p1 != 0x04)) return response(kSwWrongP1P2);
        if (a.p1 == 0x00) return response(a.data.empty() ? kSwOk : kSwWrongLength);
        const bool known = a.data == Bytes(std::begin(kPkcs15Aid), std::end(kPkcs15Aid)) || select_aid(a.data);
        return response(known ? kSwOk : kSwFileNotFound);
    }

    Bytes chain_;
    Bytes half_; // the first half of a two-part cryptogram
    std::optional<int> key_;
    // The access bytes CREATE FILE gave, which the FCI shows.
    std::map<const FileNode*, std::array<std::uint8_t, 3>> created_access_;
    std::map<std::uint16_t, int> key_bits_; // key files made by CREATE FILE: their size
    bool pkcs1_ = false; // algorithm 02 set with the key
};

} // namespace

std::shared_ptr<KeyCardModel> make_myeid_model(const ModelOptions& options) {
    auto m = std::make_shared<MyEidModel>(options);
    return m->ok() ? m : nullptr;
}

} // namespace vesk::cardsim
