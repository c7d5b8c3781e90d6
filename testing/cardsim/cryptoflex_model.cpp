// "cryptoflex": a Cryptoflex 16K card with 1024-bit keys as its APDU tables
// describe it. The key directories 4B01 and 4B02 under 5015 each hold the
// private key file 0012 and the public key file 1012; the key used is that
// of the directory selected last.
//   C0 A4 00 00 02 fid   SELECT (child, current DF, parent or MF): 61 xx, the
//                        file header waiting (20 bytes for a directory, with
//                        the PIN file and PIN 1's tries; 16 for a file)
//   C0 C0 00 00 n        GET RESPONSE of what waits
//   C0 B0 / C0 D6        READ and UPDATE BINARY, offset in P1 P2
//   C0 20 00 ref 08 PIN  VERIFY (PIN padded with 00); a wrong PIN 63 0x
//   F0 2A 00 01 08 key   VERIFY the administration key ("adminkey")
//   F0 24 00 ref 10 old new, F0 2C 00 ref 10 PUK new   CHANGE, UNBLOCK
//   F0 E0 00 00 10 header   CREATE FILE in the current DF; F0 E4 DELETE
//   C0 88 00 00 80 block    RSA with the current DF's key, block and result
//                           little-endian; the result waits (61 80)
// EF.DIR is ModelOptions::efdir, by default one PKCS#15 template without an
// OID: such a card keeps a single PIN, which guards both keys.
#include <algorithm>

#include "testing/cardsim/key_card_model.h"

namespace vesk::cardsim {
namespace {

constexpr std::uint16_t kSwFileExists = 0x6A89;
const char* const kAdminKey = "adminkey";

Bytes hex_bytes(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes unpadded(Bytes v) {
    while (!v.empty() && v.back() == 0x00) v.pop_back();
    return v;
}

// The card's PIN answers carry no count.
std::uint16_t card_sw(std::uint16_t sw) { return (sw & 0xFFF0) == kSwWrongTries ? std::uint16_t(0x6300 | (sw & 0x0F)) : sw; }

std::uint8_t nibble(const Access& a) {
    if (a.kind == Access::always) return 0x0;
    if (a.kind == Access::never) return 0xF;
    return a.pin_ref == 3 ? 0x4 : a.pin_ref;
}

Access access_of(unsigned nibble) {
    if (nibble == 0x0) return {};
    if (nibble == 0x1 || nibble == 0x2) return Access::by_pin(static_cast<std::uint8_t>(nibble));
    if (nibble == 0x4) return Access::by_pin(3);
    return Access{Access::never, 0};
}

// Whether an EF.DIR names a card of one PIN: no OID, or one of the two.
bool single_pin(const Bytes& dir) {
    Bytes oid;
    for (std::size_t i = 0; i + 3 < dir.size(); ++i)
        if (dir[i] == 0x73 && dir[i + 2] == 0x06) {
            oid.assign(dir.begin() + static_cast<std::ptrdiff_t>(i + 4),
                       dir.begin() + static_cast<std::ptrdiff_t>(std::min(dir.size(), i + 4 + dir[i + 3])));
            break;
        }
    const Bytes four{0x2A, 0x85, 0x70, 0x36, 0x01, 0x04}, five{0x2A, 0x85, 0x70, 0x36, 0x01, 0x05};
    auto prefix = [&](const Bytes& of) { return oid.size() <= of.size() && std::equal(oid.begin(), oid.end(), of.begin()); };
    return prefix(four) || prefix(five);
}

class CryptoflexModel final : public KeyCardModel {
public:
    explicit CryptoflexModel(const ModelOptions& o)
        : KeyCardModel({0x3B, 0x95, 0x11, 0x40, 0xFF, 0x63, 0x01, 0x01, 0x00, 0x00}, o) {
        FileNode& mf = files().mf();
        Bytes dir = o.efdir.empty() ? hex_bytes("61124F0CA000000063504B43532D313551025015") : hex_bytes(o.efdir);
        for (auto& c : mf.children) {
            if (c->fid == 0x2F00) c->content = dir;
            if (c->fid == 0x0002) {
                c->content.assign(std::begin(kModelSerial), std::end(kModelSerial));
                c->content.insert(c->content.end(), {0xCD, 0xEF});
            }
        }
        FileNode& app = *df5015();
        std::erase_if(app.children, [](auto& n) { return n->fid == 0x4B01 || n->fid == 0x4B02; });
        files().add_ef(app, 0x4301, Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00});
        const bool one_pin = single_pin(dir);
        for (auto& [n, k] : keys_) {
            if (!k.slot) continue;
            if (one_pin) k.pin_ref = 1;
            FileNode& key_dir = files().add_df(app, k.fid);
            files().add_ef(key_dir, 0x0012, {}, Access{Access::never, 0}, Access{Access::never, 0});
            files().add_ef(key_dir, 0x1012, public_key_file(*k.slot), {}, Access::by_pin(3));
        }
        pins_.emplace(3, Pin(kAdminKey, 3));
    }

protected:
    Bytes process(const Apdu& a) override {
        if (a.ins != 0xC0) forget_pending();
        if (a.cla == 0xC0) {
            switch (a.ins) {
            case 0xA4: return select(a);
            case 0xC0: return get_response(a);
            case 0xB0: return read_binary(a);
            case 0xD6: return update_binary(a);
            case 0x20: return pin_answer(a, a.p2, [](Pin& p, const Bytes& d) { return p.verify(unpadded(d)); }, 8);
            case 0x88: return rsa(a);
            default: return response(kSwInsNotSupported);
            }
        }
        if (a.cla == 0xF0) {
            switch (a.ins) {
            case 0x2A:
                if (a.p2 != 0x01) return response(kSwReferenceNotFound);
                return pin_answer(a, 3, [](Pin& p, const Bytes& d) { return p.verify(d); }, 8);
            case 0x24:
                return pin_answer(a, a.p2, [](Pin& p, const Bytes& d) {
                    return p.change(unpadded(Bytes(d.begin(), d.begin() + 8)), unpadded(Bytes(d.begin() + 8, d.end())));
                }, 16);
            case 0x2C:
                return pin_answer(a, a.p2, [](Pin& p, const Bytes& d) {
                    return p.unblock(unpadded(Bytes(d.begin(), d.begin() + 8)), unpadded(Bytes(d.begin() + 8, d.end())));
                }, 16);
            case 0xE0: return create(a);
            case 0xE4: return remove(a);
            default: return response(kSwInsNotSupported);
            }
        }
        return response(kSwClaNotSupported);
    }
    void clear_security_state() override {
        KeyCardModel::clear_security_state();
    }

private:
    // 3 bytes, the modulus little-endian, the exponent in 4 bytes
    // little-endian, 3 bytes.
    static Bytes public_key_file(const RsaKeySlot& key) {
        Bytes n, e;
        if (!key.public_numbers(n, e) || n.size() != 128 || e.size() > 4) return {};
        Bytes file{0x00, 0x8A, 0x00};
        file.insert(file.end(), n.rbegin(), n.rend());
        Bytes e4(4 - e.size(), 0);
        e4.insert(e4.end(), e.begin(), e.end());
        file.insert(file.end(), e4.rbegin(), e4.rend());
        file.insert(file.end(), {0x00, 0x00, 0x00});
        return file;
    }

    Bytes header(const FileNode& n) {
        const auto made = created_.find(&n);
        const std::uint8_t fid_hi = static_cast<std::uint8_t>(n.fid >> 8), fid_lo = static_cast<std::uint8_t>(n.fid);
        if (n.kind == FileNode::df) {
            std::uint8_t dfs = 0, efs = 0;
            for (auto& c : n.children) ++(c->kind == FileNode::df ? dfs : efs);
            const Pin* p = pin(1);
            Bytes h{0x00, 0x00, 0x04, 0x00, fid_hi, fid_lo, 0x38, 0x00, 0x00, 0x11, 0x00, 0x01, 0x07, 0x00,
                    dfs, efs, 0x01, 0x00, static_cast<std::uint8_t>(p->tries_left()),
                    static_cast<std::uint8_t>(p->unblock_tries_left())};
            if (made != created_.end()) std::copy(made->second.begin() + 8, made->second.begin() + 11, h.begin() + 8);
            return h;
        }
        const std::size_t size = n.content.size();
        const std::uint8_t a = static_cast<std::uint8_t>(nibble(n.read) << 4 | nibble(n.update));
        Bytes h{0x00, 0x00, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), fid_hi, fid_lo,
                0x01, 0x00, a, a, 0xFF, 0x01, 0x03, 0x00, 0x00, 0x11};
        if (made != created_.end()) std::copy(made->second.begin() + 7, made->second.end(), h.begin() + 7);
        return h;
    }


    Bytes select(const Apdu& a) {
        if (a.p1 != 0x00 || a.p2 != 0x00) return response(kSwWrongP1P2);
        if (a.data.size() != 2) return response(kSwWrongLength);
        FileNode* n = files().select_fid(static_cast<std::uint16_t>(a.data[0] << 8 | a.data[1]));
        return n ? later(header(*n)) : response(kSwFileNotFound);
    }


    template <typename Op>
    Bytes pin_answer(const Apdu& a, std::uint8_t ref, Op op, std::size_t length) {
        Pin* p = a.p1 == 0 ? pin(ref) : nullptr;
        if (!p) return response(kSwReferenceNotFound);
        if (a.data.size() != length) return response(kSwWrongLength);
        return response(card_sw(op(*p, a.data)));
    }

    Bytes create(const Apdu& a) {
        if (a.p1 != 0x00 || a.p2 != 0x00) return response(kSwWrongP1P2);
        if (a.data.size() != 16) return response(kSwWrongLength);
        const Bytes& h = a.data;
        const auto fid = static_cast<std::uint16_t>(h[4] << 8 | h[5]);
        FileNode* df = files().current_df();
        for (auto& c : df->children)
            if (c->fid == fid) return response(kSwFileExists);
        FileNode* made = nullptr;
        if (h[6] == 0x38) {
            made = &files().add_df(*df, fid);
        } else if (h[6] == 0x01) {
            made = &files().add_ef(*df, fid, Bytes(std::size_t(h[2]) << 8 | h[3], 0), access_of(h[8] >> 4),
                                   access_of(h[8] & 0x0F));
        } else {
            return response(kSwWrongData);
        }
        created_[made] = h;
        return response(kSwOk);
    }

    Bytes remove(const Apdu& a) {
        if (a.data.size() != 2) return response(kSwWrongLength);
        const auto fid = static_cast<std::uint16_t>(a.data[0] << 8 | a.data[1]);
        FileNode* df = files().current_df();
        auto it = std::find_if(df->children.begin(), df->children.end(), [&](auto& c) { return c->fid == fid; });
        if (it == df->children.end()) return response(kSwFileNotFound);
        created_.erase(it->get());
        df->children.erase(it);
        (void)files().select_fid(df->fid); // no current EF left behind
        return response(kSwOk);
    }

    Bytes rsa(const Apdu& a) {
        if (a.p1 != 0x00 || a.p2 != 0x00) return response(kSwWrongP1P2);
        if (a.data.size() != 128) return response(kSwWrongLength);
        FileNode* df = files().current_df();
        Key* k = nullptr;
        for (auto& [n, key] : keys_)
            if (key.slot && df && df->fid == key.fid && df->parent == df5015()) k = &key;
        if (!k) return response(kSwConditionsNotSatisfied);
        Pin* p = pin(k->pin_ref);
        if (!p || !p->verified()) return response(kSwSecurityNotSatisfied);
        const Bytes block(a.data.rbegin(), a.data.rend());
        Bytes out = k->slot->private_raw(block);
        if (out.empty()) return response(kSwWrongData);
        return later(Bytes(out.rbegin(), out.rend()));
    }

    std::map<const FileNode*, Bytes> created_; // the headers CREATE FILE was given
};

} // namespace

std::shared_ptr<KeyCardModel> make_cryptoflex_model(const ModelOptions& options) {
    ModelOptions o = options;
    o.bits = 1024;
    auto m = std::make_shared<CryptoflexModel>(o);
    for (int n : {1, 2})
        if (!m->key(n) || m->key(n)->bytes() != 128) return nullptr;
    return m->ok() ? m : nullptr;
}

} // namespace vesk::cardsim
