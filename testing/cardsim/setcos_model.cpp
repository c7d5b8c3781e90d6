// "setcos44" (SetCOS 4.4.1) and "instant-ip10" (Instant EID IP10) as the
// SetCOS APDU tables describe them.
//   00 A4 00 P2 02 fid / 00 A4 08 P2 Lc path from the MF / 00 A4 04 00 Lc AID
//                                            SELECT; answers 61 xx, the FCI
//                                            (compact access conditions in 86)
//                                            waits for 00 C0 00 00 xx; P2 0C
//                                            answers 90 00 without it
//   00 B0 / 00 D6                 READ and UPDATE BINARY
//   00 20 00 P2 08 PIN            VERIFY, PIN 00-padded; a PIN of fewer than
//                                 4 bytes is malformed (6A80, no try counted);
//                                 no data: the tries (63 Cx or 90 00)
//   00 24 00 P2 10 old new        CHANGE PIN
//   00 2C 00 P2 Lc PUK new        UNBLOCK (PUK of 8 bytes; IP10: 16)
//   00 2C 00 P2 00                QUERY UNBLOCK: 69 85 on SetCOS, 63 Cx on IP10
// SetCOS 4.4.1 (P2 01 and 82; CLA 80 as 00, 90 as 10):
//   00 CA 01 00|01|02 Le          key information of the key file (6 bytes:
//                                 file, modulus bits, exponent bits), modulus
//                                 and exponent after 2 length bytes
//   00 22 41 B6 07 80 01 00 81 02 fid     MSE: the key file
//   x0 2A 9E 9A Lc block          the private-key operation of a key-length
//                                 block (CLA 10 chains), result by 00 C0
// Instant EID IP10 (P2 81 and 82; key numbers 04 and 0A):
//   00 CB 00 FF 10 A0 0E 83 01 P2 ...     QUERY PIN: 61 xx, then A0 {83 01 P2,
//                                         8C 04 .., DF21 01 tries, DF27, DF28}
//   00 CB 00 FF 08 B6 03 83 01 K 7F 49 80 public key: 61 xx, then 7F49 {81, 82}
//   00 22 41 B6|B8 06 80 01 A 84 01 K     MSE for signing (A: 12, 42, 52, 62
//                                         the hash, 02 none) or deciphering
//   00 2A 90 A0 Lc 90 L digest            PSO HASH
//   00 2A 9E 9A Le                        the signature of the hash
//   x0 2A 80 86 Lc 00 cryptogram          decipher: the bare message
#include <algorithm>
#include <bit>
#include <optional>

#include "testing/cardsim/key_card_model.h"
#include "testing/cardsim/setcos_fci.h"

namespace vesk::cardsim {
namespace {

// PIN fields arrive filled up with 00, so the eight bytes 31 32 33 34 00 00 00 00 become the four
// of "1234". Only trailing zeros go, a field of nothing but zeros becomes empty, and a PIN that
// really ended in 00 could not be told from its padding.
Bytes unpadded(Bytes v) {
    while (!v.empty() && v.back() == 0x00) v.pop_back();
    return v;
}

// The check byte is the XOR of every byte after the first, so XORing the finished string from
// index 1 on gives 0. ISO 7816-3 leaves the initial byte out of this sum.
Bytes with_tck(Bytes atr) {
    std::uint8_t x = 0;
    for (std::size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
    atr.push_back(x);
    return atr;
}

// Counts from the highest set bit of a big-endian number: 01 00 01 gives 24 - 7 = 17. Only the
// first byte is examined, so the number must come without leading zero bytes for an exact result.
std::size_t bit_length(const Bytes& m) {
    return m.empty() ? 0 : m.size() * 8 - static_cast<std::size_t>(std::countl_zero(m[0]));
}

// Encodes one BER-TLV object. The tag takes two bytes only above FF, and the length takes the
// shortest form: 127 bytes as 7F, 128 as 81 80, 256 as 82 01 00. Values beyond 65535 bytes do not
// fit the longest form used here.
Bytes tlv(std::uint16_t tag, const Bytes& value) {
    Bytes out;
    if (tag > 0xFF) out.push_back(static_cast<std::uint8_t>(tag >> 8));
    out.push_back(static_cast<std::uint8_t>(tag));
    if (value.size() < 0x80) {
        out.push_back(static_cast<std::uint8_t>(value.size()));
    } else if (value.size() < 0x100) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(value.size())});
    } else {
        out.insert(out.end(), {0x82, static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())});
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// One class plays both cards, with ip10_ choosing wherever their command tables differ. A
// private-key operation spans several commands: VERIFY opens the PIN, MANAGE ENVIRONMENT names the
// key, and PSO supplies the input and runs it. The state between those commands lives in the
// fields at the end of the class and in the PINs.
class SetcosModel final : public KeyCardModel {
public:
    // Only the SetCOS answer to reset gets a computed check byte; the IP10 bytes are sent as they
    // stand. ISO 7816-3 wants that byte only when the answer names a protocol other than T=0.
    SetcosModel(bool ip10, const ModelOptions& o)
        : KeyCardModel(ip10 ? Bytes{0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x85, 0x00, 0x00, 0xEF,
                                    0x12, 0x02, 0xF0, 0x82, 0x90, 0x00}
                            : with_tck({0x3B, 0x9F, 0x90, 0x80, 0x1F, 0xC3, 0x00, 0x68, 0x11, 0x44, 0x05, 0x01, 0x46,
                                        0x49, 0x53, 0x45, 0x31, 0x01, 0x02, 0x90, 0x00}),
                       o),
          ip10_(ip10) {}

protected:
    // Settles class and chaining, then drops whatever state the new command makes stale, and only
    // then dispatches. The handlers rely on that order: the chain and any waiting response are
    // already right when they run.
    Bytes process(const Apdu& a) override {
        // SetCOS 4.4.1 takes its commands with class 80 as well as 00.
        const std::uint8_t cla = ip10_ ? a.cla : static_cast<std::uint8_t>(a.cla & 0x7F);
        // On SetCOS the mask has already turned 90 into 10, so both spellings of a chained command
        // arrive here alike.
        const bool chained = cla == 0x10;
        if (cla != 0x00 && !chained) return response(kSwClaNotSupported);
        if (chained && a.ins != 0x2A) return response(0x6884);
        // A chain must be an unbroken run of PSO commands. Without this, blocks left from an
        // abandoned chain would be put in front of the next operation's input.
        if (a.ins != 0x2A) chain_.clear();
        // A waiting response belongs to the command just before it, so anything but GET RESPONSE
        // discards it. This has to precede the dispatch, because the handlers store new responses
        // through later().
        if (a.ins != 0xC0) forget_pending();
        switch (a.ins) {
        case 0xA4: return select(a);
        case 0xC0: return get_response(a);
        case 0xB0: return read_binary(a);
        case 0xD6: return update_binary(a);
        case 0x20: return verify(a);
        case 0x24: return change(a);
        case 0x2C: return unblock(a);
        case 0xCA: return ip10_ ? response(kSwInsNotSupported) : get_data(a);
        case 0xCB: return ip10_ ? get_data_objects(a) : response(kSwInsNotSupported);
        case 0x22: return manage_env(a);
        case 0x2A: return pso(a, chained);
        default: return response(kSwInsNotSupported);
        }
    }
    // Drops the half-collected input, the chosen key and the hash along with the base class's
    // state. algorithm_ may stay, since it is read only after usable_key() has found a key, and
    // choosing one on IP10 sets it anew.
    void clear_security_state() override {
        KeyCardModel::clear_security_state();
        chain_.clear();
        key_.reset();
        hash_.clear();
    }

private:
    // PIN 2 has reference 82 on both cards, while PIN 1 is 81 on IP10 and 01 on SetCOS. Null means
    // an unknown reference, which callers must test before use.
    Pin* pin_of(std::uint8_t p2) {
        if (p2 == 0x82) return pin(2);
        if (p2 == (ip10_ ? 0x81 : 0x01)) return pin(1);
        return nullptr;
    }

    Bytes select(const Apdu& a) {
        FileNode* n = nullptr;
        if (a.p1 == 0x04) {
            // The PKCS#15 application is reached as the directory 5015. Any other AID leaves n
            // null and ends as file not found.
            if (a.data == Bytes(std::begin(kPkcs15Aid), std::end(kPkcs15Aid))) n = files().select_path({0x50, 0x15}, true);
        } else if (a.p1 == 0x00 && (a.p2 == 0x00 || a.p2 == 0x0C)) {
            if (a.data.size() != 2) return response(kSwWrongLength);
            n = files().select_fid(static_cast<std::uint16_t>(a.data[0] << 8 | a.data[1]));
        } else if (a.p1 == 0x08 && (a.p2 == 0x00 || a.p2 == 0x0C)) {
            if (a.data.empty() || a.data.size() % 2) return response(kSwWrongLength);
            n = files().select_path(a.data, true);
        } else {
            return response(kSwWrongP1P2);
        }
        if (!n) return response(kSwFileNotFound);
        // Without P2 0C the file information is not sent at once: later() keeps it and the
        // terminal fetches it with GET RESPONSE.
        return a.p2 == 0x0C ? response(kSwOk) : later(setcos_fci(*n));
    }

    Bytes verify(const Apdu& a) {
        Pin* p = a.p1 == 0 ? pin_of(a.p2) : nullptr;
        if (!p) return response(kSwReferenceNotFound);
        // An empty VERIFY only asks for the state of the PIN, so it must be answered before the
        // length check.
        if (a.data.empty()) return response(p->status());
        if (a.data.size() != 8) return response(kSwWrongLength);
        Bytes candidate = unpadded(a.data);
        if (candidate.size() < 4) return response(kSwWrongData); // malformed: no try counted
        return response(p->verify(candidate));
    }

    // The data is two fields of eight bytes, the old PIN and then the new. Both are checked for
    // four significant bytes before change() runs, so a malformed new PIN never gets the old one
    // compared.
    Bytes change(const Apdu& a) {
        Pin* p = a.p1 == 0 ? pin_of(a.p2) : nullptr;
        if (!p) return response(kSwReferenceNotFound);
        if (a.data.size() != 16) return response(kSwWrongLength);
        Bytes old_pin = unpadded(Bytes(a.data.begin(), a.data.begin() + 8));
        Bytes new_pin = unpadded(Bytes(a.data.begin() + 8, a.data.end()));
        if (old_pin.size() < 4 || new_pin.size() < 4) return response(kSwWrongData);
        return response(p->change(old_pin, new_pin));
    }

    Bytes unblock(const Apdu& a) {
        Pin* p = a.p1 == 0 ? pin_of(a.p2) : nullptr;
        if (!p) return response(kSwReferenceNotFound);
        // Width of the PUK field. With the eight bytes of the new PIN, an unblock carries 16 bytes
        // on SetCOS and 24 on IP10.
        const std::size_t puk = ip10_ ? 16 : 8;
        if (a.data.empty()) {
            if (!ip10_) return response(kSwConditionsNotSatisfied);
            // The remaining count goes into the low digit of the status, so 3 tries read 63 C3.
            // Zero is reported as blocked instead.
            return response(p->unblock_tries_left() ? std::uint16_t(kSwWrongTries | p->unblock_tries_left())
                                                    : kSwBlocked);
        }
        if (a.data.size() != puk + 8) return response(kSwWrongLength);
        return response(p->unblock(unpadded(Bytes(a.data.begin(), a.data.begin() + static_cast<std::ptrdiff_t>(puk))),
                                   unpadded(Bytes(a.data.begin() + static_cast<std::ptrdiff_t>(puk), a.data.end()))));
    }

    // Maps the card's key numbers to entries of keys_: 04 to 1 and 0A to 2. Every other number is
    // looked up as 0. The result points into keys_ and is null when there is no such entry.
    Key* key_by_number(std::uint8_t k) {
        auto it = keys_.find(k == 0x04 ? 1 : k == 0x0A ? 2 : 0);
        return it == keys_.end() ? nullptr : &it->second;
    }

    // Sends as much as the command has room for and leaves the rest to GET RESPONSE. With 258
    // bytes and room for 256, the first 256 go out followed by the 61 02 that later() returns, so
    // that status ends the answer in place of 90 00.
    static Bytes fit(Bytes data, const Apdu& a, SetcosModel& self) {
        if (data.size() <= a.max_response()) return response(kSwOk, data);
        Bytes first(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(a.max_response()));
        Bytes r = self.later(Bytes(data.begin() + static_cast<std::ptrdiff_t>(a.max_response()), data.end()));
        first.insert(first.end(), r.begin(), r.end());
        return first;
    }

    // SetCOS 4.4.1 GET DATA of the selected key file.
    Bytes get_data(const Apdu& a) {
        // The key is found through the selected elementary file, so a SELECT of the key file has
        // to come first. With no file selected, or one that holds no key, the answer is reference
        // not found.
        FileNode* ef = files().current_ef();
        Key* k = ef ? key_in_file(ef->fid) : nullptr;
        if (a.p1 != 0x01) return response(kSwWrongP1P2);
        if (!k) return response(kSwReferenceNotFound);
        Bytes n, e;
        if (!k->slot->public_numbers(n, e)) return response(0x6F00);
        // Lengths in bits, as the information record wants them. A 2048-bit key with exponent
        // 65537 reports 08 00 and 00 11.
        const std::size_t nb = bit_length(n), eb = bit_length(e);
        switch (a.p2) {
        case 0x00:
            return fit({static_cast<std::uint8_t>(k->fid >> 8), static_cast<std::uint8_t>(k->fid),
                        static_cast<std::uint8_t>(nb >> 8), static_cast<std::uint8_t>(nb),
                        static_cast<std::uint8_t>(eb >> 8), static_cast<std::uint8_t>(eb)},
                       a, *this);
        case 0x01:
        case 0x02: {
            const Bytes& v = a.p2 == 0x01 ? n : e;
            // The length prefix counts bytes, not bits: a 2048-bit modulus is sent as 01 00 and
            // 256 bytes, 258 in all.
            Bytes out{static_cast<std::uint8_t>(v.size() >> 8), static_cast<std::uint8_t>(v.size())};
            out.insert(out.end(), v.begin(), v.end());
            return fit(out, a, *this);
        }
        default: return response(kSwReferenceNotFound);
        }
    }

    // Instant EID IP10 GET DATA of data objects: PIN information and public keys.
    Bytes get_data_objects(const Apdu& a) {
        if (a.p1 != 0x00 || a.p2 != 0xFF) return response(kSwWrongP1P2);
        const Bytes& d = a.data;
        // Only the fixed head of the request and its total length are compared; d[4] is the PIN
        // reference asked for, and the bytes after it are ignored.
        if (d.size() == 16 && d[0] == 0xA0 && d[1] == 0x0E && d[2] == 0x83 && d[3] == 0x01) {
            Pin* p = pin_of(d[4]);
            if (!p) return response(kSwReferenceNotFound);
            // Of the values below, only the reference and the tries left depend on the PIN. The
            // objects add up to 3 + 6 + 4 + 4 + 4 = 21 bytes, so the reply starts A0 15.
            Bytes inner = tlv(0x83, {d[4]});
            for (const Bytes& part : {tlv(0x8C, {0x00, 0x00, 0x00, 0x00}),
                                      tlv(0xDF21, {static_cast<std::uint8_t>(p->tries_left())}), tlv(0xDF27, {0x08}),
                                      tlv(0xDF28, {0x04})})
                inner.insert(inner.end(), part.begin(), part.end());
            return later(tlv(0xA0, inner));
        }
        if (d.size() == 8 && d[0] == 0xB6 && d[1] == 0x03 && d[2] == 0x83 && d[3] == 0x01 && d[5] == 0x7F &&
            d[6] == 0x49) {
            Key* k = key_by_number(d[4]);
            if (!k) return response(kSwReferenceNotFound);
            Bytes n, e;
            if (!k->slot->public_numbers(n, e)) return response(0x6F00);
            // For a 256-byte modulus and a 3-byte exponent the inner objects take 260 + 5 = 265
            // bytes, so the outer template starts 7F 49 82 01 09.
            Bytes inner = tlv(0x81, n);
            const Bytes x = tlv(0x82, e);
            inner.insert(inner.end(), x.begin(), x.end());
            return later(tlv(0x7F49, inner));
        }
        return response(kSwWrongData);
    }

    Bytes manage_env(const Apdu& a) {
        if (a.p1 != 0x41) return response(kSwWrongP1P2);
        // SetCOS names the key by its file, and the algorithm byte is fixed because the card works
        // on the raw block. A refused command returns before key_ is assigned, so the earlier
        // choice stays in force on either card.
        if (!ip10_) {
            const Bytes head{0x80, 0x01, 0x00, 0x81, 0x02};
            if (a.p2 != 0xB6 || a.data.size() != 7 || !std::equal(head.begin(), head.end(), a.data.begin()))
                return response(kSwWrongData);
            const auto fid = static_cast<std::uint16_t>(a.data[5] << 8 | a.data[6]);
            for (auto& [number, k] : keys_)
                if (k.fid == fid && k.slot) {
                    key_ = number;
                    return response(kSwOk);
                }
            return response(kSwReferenceNotFound);
        }
        if ((a.p2 != 0xB6 && a.p2 != 0xB8) || a.data.size() != 6 || a.data[0] != 0x80 || a.data[1] != 0x01 ||
            a.data[3] != 0x84 || a.data[4] != 0x01)
            return response(kSwWrongData);
        const std::uint8_t alg = a.data[2];
        // Deciphering accepts one algorithm and signing five. The values do not overlap, so a key
        // chosen here for deciphering is later refused by sign_hash(), which has no entry for 1A.
        const bool known = a.p2 == 0xB8 ? alg == 0x1A : (alg == 0x02 || alg == 0x12 || alg == 0x42 || alg == 0x52 || alg == 0x62);
        if (!known) return response(kSwWrongData);
        Key* k = key_by_number(a.data[5]);
        if (!k) return response(kSwReferenceNotFound);
        // key_ is later used to index keys_, so this relies on a key's PIN reference being equal
        // to its number there.
        key_ = k->pin_ref;
        algorithm_ = alg;
        return response(kSwOk);
    }

    // Returns the key chosen by MANAGE ENVIRONMENT once its own PIN is verified. On null, sw holds
    // the reason: no key chosen, or PIN not verified. The choice is tested first, as it decides
    // which PIN matters.
    Key* usable_key(std::uint16_t& sw) {
        sw = kSwOk;
        if (!key_) {
            sw = kSwConditionsNotSatisfied;
            return nullptr;
        }
        Key& k = keys_.at(*key_);
        Pin* p = pin(k.pin_ref);
        if (!p || !p->verified()) {
            sw = kSwSecurityNotSatisfied;
            return nullptr;
        }
        return &k;
    }

    Bytes pso(const Apdu& a, bool chained) {
        if (ip10_ && a.p1 == 0x90 && a.p2 == 0xA0) {
            // The size test comes first so that the subtraction cannot wrap. A 20-byte digest
            // arrives as 90 14 and the digest, 22 bytes in all; it replaces any earlier hash.
            if (a.data.size() < 2 || a.data[0] != 0x90 || a.data[1] != a.data.size() - 2) return response(kSwWrongData);
            hash_.assign(a.data.begin() + 2, a.data.end());
            return response(kSwOk);
        }
        const bool decipher = ip10_ && a.p1 == 0x80 && a.p2 == 0x86;
        if (!decipher && !(a.p1 == 0x9E && a.p2 == 0x9A)) return response(kSwWrongP1P2);
        // Chained parts are only collected, and the key and PIN are checked with the last one.
        // Chaining is needed because a 256-byte block exceeds the 255 data bytes of a short
        // command.
        chain_.insert(chain_.end(), a.data.begin(), a.data.end());
        if (chained) return response(kSwOk);
        // The input is taken out before any check can fail, so a refused operation leaves nothing
        // behind for the next. The clear() makes the moved-from vector certainly empty.
        Bytes block = std::move(chain_);
        chain_.clear();
        std::uint16_t sw = 0;
        Key* k = usable_key(sw);
        if (!k) return response(sw);
        const std::size_t size = k->slot->bytes();
        // IP10 signs the stored hash, not data sent with this command, so block is unused on this
        // path.
        if (ip10_ && !decipher) return sign_hash(*k, a);
        if (decipher) {
            // The leading 00 is the padding indicator, not cryptogram. For a 2048-bit key the
            // input is 257 bytes, and 256 remain for the length check below.
            if (block.empty() || block[0] != 0x00) return response(kSwWrongData);
            block.erase(block.begin());
        }
        // The raw operation takes exactly one key-length block, so on SetCOS the terminal must
        // have applied the signature padding itself.
        if (block.size() != size) return response(kSwWrongLength);
        Bytes out = k->slot->private_raw(block);
        if (out.empty()) return response(kSwWrongData);
        if (!decipher) return later(out);
        // The IP10 returns the message without its type 2 padding.
        if (out.size() < 11 || out[0] != 0x00 || out[1] != 0x02) return response(kSwWrongData);
        // The random padding holds no zero byte, so the first 00 after the two header bytes ends
        // it and the message follows. A 00 in the last place gives an empty message.
        auto zero = std::find(out.begin() + 2, out.end(), 0x00);
        if (zero == out.end()) return response(kSwWrongData);
        return response(kSwOk, Bytes(zero + 1, out.end()));
    }

    // PERFORM RSA of the hash given with PSO HASH, padded as PKCS#1 v1.5.
    Bytes sign_hash(Key& k, const Apdu& a) {
        // The bytes that go in front of the digest for each signing algorithm. The last byte of
        // each prefix is the digest length, which the check below depends on, so a new entry must
        // keep that form.
        static const struct {
            std::uint8_t alg;
            Bytes prefix;
        } infos[] = {
            {0x12, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}},
            {0x42, {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00,
                    0x04, 0x20}},
            {0x52, {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00,
                    0x04, 0x30}},
            {0x62, {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00,
                    0x04, 0x40}},
        };
        if (hash_.empty()) return response(kSwConditionsNotSatisfied);
        Bytes info;
        for (const auto& i : infos)
            if (i.alg == algorithm_) info = i.prefix;
        // Algorithm 12 therefore takes only a 20-byte hash (14 hex). Algorithm 02 has no prefix,
        // and its hash is padded as given, whatever its length.
        if (algorithm_ != 0x02 && (info.empty() || info.back() != hash_.size())) return response(kSwWrongData);
        info.insert(info.end(), hash_.begin(), hash_.end());
        const std::size_t size = k.slot->bytes();
        // The signature is returned in one piece, so the command must have room for all of it. The
        // 11 bytes are 00 01, at least eight FF and 00; this check also keeps the filler count
        // below from wrapping.
        if (a.max_response() < size || info.size() + 11 > size) return response(kSwWrongLength);
        Bytes block{0x00, 0x01};
        // With a 256-byte key and algorithm 12, info is 15 + 20 = 35 bytes and the filler 256 - 3
        // - 35 = 218.
        block.insert(block.end(), size - 3 - info.size(), 0xFF);
        block.push_back(0x00);
        block.insert(block.end(), info.begin(), info.end());
        // A hash serves one private-key operation, so the next signature needs a new PSO HASH. The
        // refusals above return earlier and keep it.
        hash_.clear();
        Bytes sig = k.slot->private_raw(block);
        if (sig.empty()) return response(kSwWrongData);
        return response(kSwOk, sig);
    }

    const bool ip10_;
    // chain_ collects the input of a chained PSO until its last command; hash_ holds the digest
    // from PSO HASH and is used on IP10 only.
    Bytes chain_, hash_;
    // Number in keys_ of the key chosen by MANAGE ENVIRONMENT, empty until one succeeds.
    std::optional<int> key_;
    std::uint8_t algorithm_ = 0;
};

} // namespace

// Returns null when the model could not be set up from its options, so callers must test the
// result before serving the card.
std::shared_ptr<KeyCardModel> make_setcos44_model(const ModelOptions& options) {
    auto m = std::make_shared<SetcosModel>(false, options);
    return m->ok() ? m : nullptr;
}

std::shared_ptr<KeyCardModel> make_instant_ip10_model(const ModelOptions& options) {
    auto m = std::make_shared<SetcosModel>(true, options);
    return m->ok() ? m : nullptr;
}

} // namespace vesk::cardsim
