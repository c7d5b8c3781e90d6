// "worker-ip8", "worker-ip9", "worker-ip9b" and "worker-ip10": the worker
// cards of remote administration, from the worker-card tables.
#include "testing/cardsim/worker_card_model.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>

#include "testing/cardsim/pkcs15_personaliser.h"
#include "testing/cardsim/setcos_fci.h"

namespace vesk::cardsim {
namespace {

// Sent by read_binary along with the bytes that exist when the file ends before the requested
// length, so the data of such an answer still counts.
constexpr std::uint16_t kSwEndOfFile = 0x6282;
// The same reference appears in the access rules, in the P2 that verify accepts and in the PIN
// entry built by ip10_aodf. A terminal that learns the PIN from that entry can only verify it
// while the three agree.
constexpr std::uint8_t kPinReference = 0x81;

// The answers to reset: the compared bytes, then the status bytes that end
// the historical bytes (T=0 only, so no check byte).
Bytes atr_of(WorkerCard kind) {
    // The low half of the second byte counts the historical bytes, so the two change together: 7D
    // is followed by 96 00 00 and 13 historical bytes, 7F by 96 00 00 and 15.
    switch (kind) {
    case WorkerCard::ip8:
        return {0x3B, 0x7D, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0, 0xA3, 0x11, 0x40, 0xA9, 0x83, 0x00, 0x90, 0x00};
    case WorkerCard::ip9:
        return {0x3B, 0x7D, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0, 0xA3, 0x11, 0x00, 0xC8, 0x83, 0x00, 0x90, 0x00};
    case WorkerCard::ip9b:
        return {0x3B, 0x7D, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0, 0xA3, 0x02, 0x01, 0xF3, 0x83, 0x00, 0x90, 0x00};
    case WorkerCard::ip10:
        return {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x85, 0x03,
                0x00, 0xEF, 0x12, 0x02, 0xF0, 0x82, 0x90, 0x00};
    }
    return {};
}

// What an issued card holds before it is formatted: bytes that are neither
// fill byte, different per file.
Bytes old_content(std::uint16_t fid, std::size_t size) {
    Bytes b(size);
    // The remainder is at most 0xBC, so each byte lies between 0x21 and 0xDD and is neither 00 nor
    // FF. File 4405 begins at 0x21 + 17413 % 189 = 0x3A and goes on with 0x41.
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(0x21 + (fid + i * 7) % 0xBD);
    return b;
}

// The top bit of P1 is masked off and the other seven bits are the high byte: P1 01, P2 20 is
// offset 288. The largest offset is 32767, which still reaches the end of the largest file here,
// 30000 bytes.
std::size_t offset_of(const Apdu& a) { return std::size_t(a.p1 & 0x7F) << 8 | a.p2; }

// --- the card's side of the secure channel, on libcrypto

Bytes sha256(const Bytes& in) {
    Bytes out(32);
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

// AES-128-CBC of whole blocks, no padding; empty on failure.
Bytes aes_cbc(const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // libcrypto may ask for up to a block more room than the input during an update, hence the
    // spare 16 bytes. The real length is set at the end from the two counts.
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    const bool ok = c && EVP_CipherInit_ex(c, EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) &&
                    EVP_CIPHER_CTX_set_padding(c, 0) && EVP_CipherUpdate(c, out.data(), &n, in.data(), int(in.size())) &&
                    EVP_CipherFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    if (!ok) return {};
    out.resize(std::size_t(n + m));
    return out;
}

// AES-128 CMAC with the whole 16-byte tag, which secure_command compares in full, so a shortened
// DO8E does not match. The result is empty when libcrypto fails.
Bytes cmac(const Bytes& key, const Bytes& in) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* c = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    // The parameter constructor takes a pointer to non-const char, so the name needs an array of
    // its own. Length 0 makes it measure the string.
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_construct_end()};
    Bytes out(16);
    std::size_t n = 0;
    const bool ok = c && EVP_MAC_init(c, key.data(), key.size(), params) && EVP_MAC_update(c, in.data(), in.size()) &&
                    EVP_MAC_final(c, out.data(), &n, out.size());
    EVP_MAC_CTX_free(c);
    EVP_MAC_free(mac);
    return ok && n == 16 ? out : Bytes{};
}

// At least one byte is added even to whole blocks, so the padding can be taken off without doubt:
// 16 bytes become 32, while a 4-byte command header becomes 16.
Bytes iso_pad(Bytes b) {
    b.push_back(0x80);
    while (b.size() % 16) b.push_back(0x00);
    return b;
}

// Big-endian increment: a byte that wraps to 00 carries into the one before it, so 00 FF becomes
// 01 00. A counter of all FF wraps to zero.
void count_up(Bytes& counter) {
    for (std::size_t i = counter.size(); i-- > 0;)
        if (++counter[i] != 0) break;
}

// Empty parts add nothing, which lets secure_command pass an empty body where a command has no
// objects to cover.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A DO: tag, one-byte or 81/82 length, value.
Bytes data_object(std::uint8_t tag, const Bytes& value) {
    Bytes out = {tag};
    // The shortest length form is chosen: 127 bytes give 7F, 128 give 81 80, and 256 give 82 01
    // 00. Values must stay below 65536 bytes, since only two length bytes are written.
    if (value.size() < 0x80) out.push_back(std::uint8_t(value.size()));
    else if (value.size() < 0x100) out.insert(out.end(), {0x81, std::uint8_t(value.size())});
    else out.insert(out.end(), {0x82, std::uint8_t(value.size() >> 8), std::uint8_t(value.size())});
    return cat({out, value});
}

// A DO with a two-byte tag.
Bytes data_object_long(std::uint16_t tag, const Bytes& value) {
    // The object is built with a placeholder tag so that the length coding is shared. The
    // placeholder then becomes the low tag byte and the high one goes in front, as in 7F 49.
    Bytes one = data_object(0x00, value);
    one[0] = std::uint8_t(tag);
    one.insert(one.begin(), std::uint8_t(tag >> 8));
    return one;
}

// The DOs of a wrapped command, in order; false for a broken list.
bool parse_objects(const Bytes& b, std::vector<std::pair<std::uint8_t, Bytes>>& out) {
    // Each step checks what is left before it reads. Tags are one byte here, unlike in find_do. On
    // false, out may already hold the objects before the break.
    for (std::size_t at = 0; at < b.size();) {
        if (at + 2 > b.size()) return false;
        const std::uint8_t tag = b[at++];
        std::size_t n = b[at++];
        // 81 and 82 announce one or two big-endian length bytes: 82 01 0A is 266. Longer forms are
        // refused.
        if (n == 0x81 || n == 0x82) {
            const std::size_t count = n - 0x80;
            if (at + count > b.size()) return false;
            n = 0;
            for (std::size_t i = 0; i < count; ++i) n = n << 8 | b[at++];
        } else if (n > 0x80) {
            return false;
        }
        if (at + n > b.size()) return false;
        out.emplace_back(tag, Bytes(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + n)));
        at += n;
    }
    // An empty input is a valid list of no objects, so the caller has to test for that itself.
    return true;
}

// The fixed front of a DER public key on P-256, to which the users add 04 and the 64 bytes x || y.
// Its inner lengths fit only that size. It ends in a zero byte, so its length is taken as sizeof
// minus the terminator; strlen would stop one byte short.
const char kP256Spki[] = "\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07\x03\x42\x00";

// The card's ephemeral key pair and Z with the terminal's x || y; false on failure.
bool agree(const Bytes& terminal, Bytes& card_public, Bytes& z) {
    // A new key pair is made on each call, so every agreement yields different channel keys. The
    // caller passes exactly 64 bytes of x || y.
    EVP_PKEY* own = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    Bytes spki(kP256Spki, kP256Spki + sizeof kP256Spki - 1);
    spki.push_back(0x04);
    spki.insert(spki.end(), terminal.begin(), terminal.end());
    // d2i_PUBKEY moves the pointer it is given, so it gets a copy and not the vector's own.
    const unsigned char* p = spki.data();
    EVP_PKEY* peer = d2i_PUBKEY(nullptr, &p, long(spki.size()));
    EVP_PKEY_CTX* c = own ? EVP_PKEY_CTX_new(own, nullptr) : nullptr;
    z.assign(32, 0);
    std::size_t n = z.size();
    // The checks run left to right, so a key or context that could not be made stops the chain
    // before it is used. A terminal point that does not decode leaves peer null and ends here.
    bool ok = own && peer && c && EVP_PKEY_derive_init(c) > 0 && EVP_PKEY_derive_set_peer(c, peer) > 0 &&
              EVP_PKEY_derive(c, z.data(), &n) > 0 && n == 32;
    if (ok) {
        unsigned char* der = nullptr;
        const int len = i2d_PUBKEY(own, &der);
        ok = len >= 64;
        // The encoding of a P-256 public key ends with its uncompressed point, so the last 64
        // bytes are x || y without the leading 04.
        if (ok) card_public.assign(der + len - 64, der + len);
        OPENSSL_free(der);
    }
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(own);
    return ok;
}

// The P-256 key of x || y; null when it is no point of the curve.
EVP_PKEY* p256_public(const Bytes& xy) {
    // The length fields in the fixed front hold only for 64 bytes. An empty key, as before a
    // certificate was taken, also gives null, and the signature check then fails.
    if (xy.size() != 64) return nullptr;
    Bytes spki(kP256Spki, kP256Spki + sizeof kP256Spki - 1);
    spki.push_back(0x04);
    spki.insert(spki.end(), xy.begin(), xy.end());
    const unsigned char* p = spki.data();
    return d2i_PUBKEY(nullptr, &p, long(spki.size()));
}

// ECDSA r || s over a SHA-256 digest, checked by libcrypto.
bool ecdsa_verifies(const Bytes& public_xy, const Bytes& digest, const Bytes& signature) {
    // The signature arrives as two raw 32-byte numbers, but EVP_PKEY_verify wants the DER form, so
    // it is rebuilt through ECDSA_SIG. Malformed input and libcrypto errors come back as false,
    // just like a wrong signature.
    if (signature.size() != 64 || digest.size() != 32) return false;
    EVP_PKEY* key = p256_public(public_xy);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    bool ok = key && sig && r && s && ECDSA_SIG_set0(sig, r, s);
    // After a successful set0 the signature object owns both numbers. Clearing the pointers keeps
    // BN_free below from freeing them a second time; on failure they are still ours and are freed
    // there.
    if (ok) r = s = nullptr;
    unsigned char* der = nullptr;
    const int der_length = ok ? i2d_ECDSA_SIG(sig, &der) : 0;
    EVP_PKEY_CTX* c = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    ok = ok && der_length > 0 && c && EVP_PKEY_verify_init(c) > 0 &&
         EVP_PKEY_verify(c, der, std::size_t(der_length), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(c);
    OPENSSL_free(der);
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    EVP_PKEY_free(key);
    return ok;
}

// The first element of a BER-TLV list with the tag (one byte, or two when
// the first is x1F in its low bits): its value and its whole encoding.
bool find_do(const Bytes& list, std::uint16_t tag, Bytes& value, Bytes* whole = nullptr) {
    // Only this level is searched, so callers open nested templates one by one. Of several
    // elements with the tag the first wins. The output must not be the list itself, because it is
    // assigned from the list's bytes.
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t start = at;
        std::uint16_t t = list[at++];
        // 7F and 5F have all five low bits set, so a second tag byte follows, as in 7F 4E. 86 has
        // not and stands alone.
        if ((t & 0x1F) == 0x1F) {
            if (at >= list.size()) return false;
            t = std::uint16_t(t << 8 | list[at++]);
        }
        if (at >= list.size()) return false;
        std::size_t n = list[at++];
        if (n == 0x81 || n == 0x82) {
            const std::size_t count = n - 0x80;
            if (at + count > list.size()) return false;
            n = 0;
            for (std::size_t i = 0; i < count; ++i) n = n << 8 | list[at++];
        } else if (n > 0x80) {
            return false;
        }
        if (at + n > list.size()) return false;
        if (t == tag) {
            value.assign(list.begin() + std::ptrdiff_t(at), list.begin() + std::ptrdiff_t(at + n));
            // The whole encoding, tag and length included, is what a certificate signature covers,
            // so verify_certificate asks for it next to the value.
            if (whole) whole->assign(list.begin() + std::ptrdiff_t(start), list.begin() + std::ptrdiff_t(at + n));
            return true;
        }
        at += n;
    }
    return false;
}

// The IP10 PKCS#15 application as the card server's profile reads it (the
// application is the MF): EF.DIR, the ODF naming the directories by path
// from the MF, the TokenInfo, and the AODF with the worker-card PIN (the
// only PIN of the model).
constexpr std::uint16_t kIp10Aodf = 0x4401, kIp10Cdf = 0x4407, kIp10UsefulCdf = 0x4405, kIp10DataObjects = 0x4406,
                        kIp10Prkdf = 0x4408;

// A PKCS#15 path: a sequence holding an octet string. For 4401 it is 30 06 04 04 3F 00 44 01.
Bytes mf_path(std::uint16_t fid) {
    return data_object(0x30, data_object(0x04, {0x3F, 0x00, std::uint8_t(fid >> 8), std::uint8_t(fid)}));
}

// Uses the same application identifier that select compares against, and the path 3F00, so
// selecting the application and following the path both end at the MF.
Bytes ip10_ef_dir() {
    const std::string label = "worker card";
    return data_object(0x61, cat({data_object(0x4F, Bytes(std::begin(kPkcs15Aid), std::end(kPkcs15Aid))),
                                  data_object(0x50, Bytes(label.begin(), label.end())),
                                  data_object(0x51, {0x3F, 0x00})}));
}

// The outer tag tells the kind of directory: A8 authentication objects, A0 private keys, A4 and A6
// certificates, A7 data objects. The constructor must create a file for each path named here, and
// it writes most of those identifiers as plain numbers, so both places change together.
Bytes ip10_odf() {
    return cat({data_object(0xA8, mf_path(kIp10Aodf)), data_object(0xA0, mf_path(kIp10Prkdf)),
                data_object(0xA4, mf_path(kIp10Cdf)), data_object(0xA6, mf_path(kIp10UsefulCdf)),
                data_object(0xA7, mf_path(kIp10DataObjects))});
}

Bytes ip10_token_info() {
    Pkcs15Layout l;
    l.serial_hex = "0849100001"; // eight digits, BCD
    l.label = "worker card";
    return pkcs15_token_info(l);
}

// The PIN entry: label, flags private; authId 01; flags case-sensitive,
// initialized and needs-padding, ASCII numeric, 4 to 8 bytes stored in 8,
// reference 81, padded with 00, in the MF.
Bytes ip10_aodf() {
    const std::string label = "PIN";
    const Bytes common =
        data_object(0x30, cat({data_object(0x0C, Bytes(label.begin(), label.end())), {0x03, 0x02, 0x07, 0x80}}));
    // The stored length 8 and the pad byte 00 match what the constructor does to the configured
    // PIN and the 8 bytes verify demands. The reference takes two bytes, 00 81, because 81 alone
    // would be a negative DER integer.
    const Bytes attrs = cat({{0x03, 0x02, 0x02, 0x8C, 0x0A, 0x01, 0x01, 0x02, 0x01, 0x04, 0x02, 0x01, 0x08, 0x02, 0x01,
                              0x08, 0x80, 0x02, 0x00, kPinReference, 0x04, 0x01, 0x00},
                             data_object(0x30, data_object(0x04, {0x3F, 0x00}))});
    return data_object(0x30, cat({common, data_object(0x30, data_object(0x04, {0x01})),
                                  data_object(0xA1, data_object(0x30, attrs))}));
}

// 7F49 { 81 modulus, 82 exponent }; empty when the key has no numbers.
Bytes public_template(const RsaKeySlot& key) {
    Bytes modulus, exponent;
    // Callers take an empty template as a failed key and answer that the conditions are not
    // satisfied.
    if (!key.public_numbers(modulus, exponent)) return {};
    return data_object_long(0x7F49, cat({data_object(0x81, modulus), data_object(0x82, exponent)}));
}

} // namespace

WorkerCardModel::WorkerCardModel(WorkerCard kind, const ModelOptions& options)
    : kind_(kind), pin_([&] {
          // The PIN is cut or filled with zero bytes to 8, the form in which VERIFY sends it:
          // "1234" is held as 31 32 33 34 00 00 00 00.
          std::string v = options.pin1.substr(0, 8);
          v.resize(8, '\0');
          return v;
      }(), options.tries) {
    const Access by_pin = Access::by_pin(kPinReference);
    FileNode& mf = files_.mf();
    // Creates a file with its old content and the PIN rule. The rule belongs to the file node; the
    // write and erase commands below test verified_ themselves.
    auto ef = [&](FileNode& dir, std::uint16_t fid, std::size_t size) {
        files_.add_ef(dir, fid, old_content(fid, size), {}, by_pin);
    };
    // File sizes: what the formatting and the key generation write, and no more.
    switch (kind) {
    case WorkerCard::ip8:
        ef(mf, 0x4403, 2560);
        ef(mf, 0x5033, 3072);
        ef(mf, 0x4405, 320);
        ef(mf, 0x433F, 19200);
        break;
    case WorkerCard::ip9:
    case WorkerCard::ip9b: {
        ef(mf, 0x5033, 2816);
        ef(mf, 0x4405, 1560);
        ef(mf, 0x433F, 20000);
        ef(mf, 0x4402, 544);
        ef(mf, 0x4406, 1320);
        ef(mf, 0x5B01, 300);
        // The key files are empty. They exist to be selected, and key_data then finds the key in
        // factory_ under the selected identifier.
        ef(mf, 0x4B01, 0);
        FileNode& keys = files_.add_df(mf, 0x5016);
        ef(keys, 0x4B02, 0);
        // This key file lies inside DF 5016, so a terminal has to enter that DF before it can
        // select it by identifier.
        ef(keys, 0x5B05, 300);
        factory_[0x4B01] = RsaKeySlot::generate(options.bits);
        factory_[0x4B02] = RsaKeySlot::generate(options.bits);
        break;
    }
    case WorkerCard::ip10:
        ef(mf, 0x4407, 576);
        ef(mf, 0x5033, 3072);
        ef(mf, 0x4405, 576);
        ef(mf, 0x433F, 30000);
        ef(mf, 0x4408, 512);
        ef(mf, 0x4406, 1320);
        files_.add_ef(mf, 0x2F00, ip10_ef_dir(), {}, by_pin);
        files_.add_ef(mf, 0x5031, ip10_odf(), {}, by_pin);
        files_.add_ef(mf, 0x5032, ip10_token_info(), {}, by_pin);
        files_.add_ef(mf, kIp10Aodf, ip10_aodf(), {}, by_pin);
        // Key numbers the card claims to hold, with no key pair behind them. They can be deleted,
        // but public_key does not find them until generate has made a key under that number.
        keys_ = {4, 5, 6, 10, 11, 13};
        break;
    }
}

Bytes WorkerCardModel::atr() const { return atr_of(kind_); }

// Walks from the MF without changing the selection, so a test can look at files in the middle of a
// session. It takes no lock; its callers hold it. An empty path gives the MF, an unknown step
// null.
FileNode* WorkerCardModel::find(std::initializer_list<std::uint16_t> path) const {
    FileNode* at = const_cast<FileSystem&>(files_).current_df();
    while (at->parent) at = at->parent;
    for (std::uint16_t fid : path) {
        FileNode* next = nullptr;
        for (auto& c : at->children)
            if (c->fid == fid) next = c.get();
        if (!next) return nullptr;
        at = next;
    }
    return at;
}

Bytes WorkerCardModel::file(std::initializer_list<std::uint16_t> path) const {
    std::lock_guard g(lock_);
    FileNode* n = find(path);
    // Returns a copy. A missing file, a node that is not transparent and an empty file all give
    // the same empty result.
    return n && n->kind == FileNode::transparent ? n->content : Bytes{};
}

void WorkerCardModel::set_file(std::initializer_list<std::uint16_t> path, Bytes content) {
    std::lock_guard g(lock_);
    // Replaces the content whole, so the file's size may change, and asks for no PIN. An unknown
    // path is ignored.
    if (FileNode* n = find(path)) n->content = std::move(content);
}

std::vector<Bytes> WorkerCardModel::verify_data() const {
    std::lock_guard g(lock_);
    return verifies_;
}

RsaKeySlot* WorkerCardModel::factory_key(int number) const {
    std::lock_guard g(lock_);
    // Any number but 1 means the second key. The result is null for the ip8 and ip10 kinds, which
    // get no factory keys, and the model keeps ownership.
    auto it = factory_.find(number == 1 ? 0x4B01 : 0x4B02);
    return it == factory_.end() ? nullptr : it->second.get();
}

std::set<std::uint8_t> WorkerCardModel::keys() const {
    std::lock_guard g(lock_);
    return keys_;
}

int WorkerCardModel::pin_tries_left() const {
    std::lock_guard g(lock_);
    return pin_.tries_left();
}

// Empty until a key agreement succeeds, and again after a refused secure command or a cleared
// security state.
Bytes WorkerCardModel::channel_enc_key() const {
    std::lock_guard g(lock_);
    return enc_key_;
}

Bytes WorkerCardModel::channel_mac_key() const {
    std::lock_guard g(lock_);
    return mac_key_;
}

// The counter moves twice for each secure command that gets through, once for the command and once
// for its answer.
Bytes WorkerCardModel::channel_counter() const {
    std::lock_guard g(lock_);
    return counter_;
}

// The function is applied to the finished answer, after its MAC, so a change it makes is one the
// terminal should notice. It runs while the model's lock is held.
void WorkerCardModel::set_answer_tamper(std::function<void(Bytes&)> tamper) {
    std::lock_guard g(lock_);
    tamper_ = std::move(tamper);
}

// The CA key is x || y without a leading 04. While it is empty, manage_env refuses to select the
// CA. The second value becomes the tail of the input the terminal signs.
void WorkerCardModel::set_terminal_trust(Bytes ca_public, Bytes auth_block) {
    std::lock_guard g(lock_);
    ca_public_ = std::move(ca_public);
    auth_block_ = std::move(auth_block);
}

// A status other than 0 is returned by generate once its access checks have passed, and no key is
// made. Setting 0 lets generation work again.
void WorkerCardModel::set_generate_refusal(std::uint16_t sw) {
    std::lock_guard g(lock_);
    generate_refusal_ = sw;
}

RsaKeySlot* WorkerCardModel::generated_key(std::uint16_t file_or_number) const {
    std::lock_guard g(lock_);
    // The map is keyed by file identifier on the ip9 kinds and by key number on ip10. The pointer
    // stays the model's and ends with its entry, when the file is erased or the key is generated
    // again.
    auto it = generated_.find(file_or_number);
    return it == generated_.end() ? nullptr : it->second.get();
}

Bytes WorkerCardModel::external_authenticate_data() const {
    std::lock_guard g(lock_);
    return ea_data_;
}

Bytes WorkerCardModel::terminal_signed_input() const {
    std::lock_guard g(lock_);
    return ta_input_;
}

std::vector<Bytes> WorkerCardModel::secure_commands() const {
    std::lock_guard g(lock_);
    return secure_log_;
}

// Drops the channel, the terminal's authentication, the PIN state, any waiting answer and the file
// selection. The key sets and the recorded commands stay, so a test can still inspect them
// afterwards.
void WorkerCardModel::clear_security_state() {
    std::lock_guard g(lock_);
    ca_selected_ = terminal_selected_ = terminal_ok_ = false;
    terminal_name_.clear();
    terminal_public_.clear();
    challenge_.clear();
    ak_selected_ = false;
    enc_key_.clear();
    mac_key_.clear();
    counter_.clear();
    chained_.clear();
    verified_ = false;
    pin_.forget();
    pending_.clear();
    files_.reset();
}

Bytes WorkerCardModel::process(const Apdu& a) {
    std::lock_guard g(lock_);
    // A waiting answer belongs to the command just before it, so anything but GET RESPONSE
    // discards it.
    if (a.ins != 0xC0) {
        Bytes none;
        pending_.swap(none);
    }
    // Bit 10 marks a part of a chain, so 0C and 1C lead to the same place. On the other cards
    // these classes fall through to the refusal below.
    const std::uint8_t plain_cla = a.cla & 0xEF;
    if (kind_ == WorkerCard::ip10 && (plain_cla == 0x0C || plain_cla == 0x8C)) return secure_command(a);
    if (a.cla != 0x00) return response(kSwClaNotSupported);
    return dispatch(a);
}

// Runs for plain commands and, through secure_command, for unwrapped ones. Handlers tell the two
// apart by secure_, not by the class byte.
Bytes WorkerCardModel::dispatch(const Apdu& a) {
    switch (a.ins) {
    case 0x22: return manage_env(a);
    case 0x86: return general_authenticate(a);
    case 0xA4: return select(a);
    case 0x20: return verify(a);
    case 0xB0: return read_binary(a);
    case 0xD6: return update_binary(a);
    case 0x0E: return erase_binary(a);
    case 0xCA: return key_data(a);
    case 0xCB: return public_key(a);
    case 0xED: return delete_key(a);
    case 0xC0: return get_response(a);
    case 0x46: return generate(a);
    case 0x2A: return verify_certificate(a);
    case 0x84: return get_challenge(a);
    case 0x82: return external_authenticate(a);
    default: return response(kSwInsNotSupported);
    }
}

// Selection by identifier reaches the current DF's children, the DF, its
// parent and the parent's other children, and the MF.
FileNode* WorkerCardModel::select_fid(std::uint16_t fid) {
    FileNode* df = files_.current_df();
    FileNode* found = nullptr;
    auto among = [&](FileNode* dir) {
        if (!dir) return;
        // The first hit is kept, which sets the order: the MF, the current DF and its parent, then
        // children, then siblings. At the MF the parent is null, which the lambda skips.
        for (auto& c : dir->children)
            if (!found && c->fid == fid) found = c.get();
    };
    if (fid == 0x3F00) found = &files_.mf();
    else if (fid == df->fid) found = df;
    else if (df->parent && df->parent->fid == fid) found = df->parent;
    among(df);
    among(df->parent);
    if (!found) return nullptr;
    Bytes path;
    // The path is rebuilt from the found node upwards. Each identifier goes in front, low byte
    // first and then high byte, so 5B05 in 5016 becomes 50 16 5B 05. The MF has no parent and is
    // left out, which leaves an empty path for the MF itself.
    for (FileNode* n = found; n->parent; n = n->parent) {
        path.insert(path.begin(), static_cast<std::uint8_t>(n->fid));
        path.insert(path.begin(), static_cast<std::uint8_t>(n->fid >> 8));
    }
    if (path.empty()) return files_.select_fid(0x3F00);
    return files_.select_path(path, true);
}

Bytes WorkerCardModel::select(const Apdu& a) {
    if (a.p2 != 0x00 && a.p2 != 0x0C) return response(kSwWrongP1P2);
    if (a.p1 == 0x04) {
        // The whole identifier must match; a prefix or a longer one is not found. A match resets
        // the selection and leaves verified_ as it was.
        if (!std::equal(a.data.begin(), a.data.end(), std::begin(kPkcs15Aid), std::end(kPkcs15Aid)))
            return response(kSwFileNotFound);
        files_.reset();
        return response(kSwOk);
    }
    if (a.p1 != 0x00) return response(kSwWrongP1P2);
    if (a.data.size() != 2) return response(kSwWrongLength);
    FileNode* n = select_fid(std::uint16_t(a.data[0] << 8 | a.data[1]));
    if (!n) return response(kSwFileNotFound);
    // With P2 00 no byte of the file information comes at once. The answer is 61 xx and GET
    // RESPONSE fetches it.
    return a.p2 == 0x0C ? response(kSwOk) : later(setcos_fci(*n), 0);
}

Bytes WorkerCardModel::verify(const Apdu& a) {
    if (a.p1 != 0x00 || a.p2 != kPinReference) return response(kSwReferenceNotFound);
    // A wrong length is turned away before the PIN object sees it, so an empty VERIFY is neither
    // compared nor recorded.
    if (a.data.size() != 8) return response(kSwWrongLength);
    // Recorded before the comparison, so wrong PINs appear in verify_data too.
    verifies_.push_back(a.data);
    const std::uint16_t sw = pin_.verify(a.data);
    // A failed attempt also takes away the rights of an earlier successful one.
    verified_ = sw == kSwOk;
    return response(sw);
}

Bytes WorkerCardModel::read_binary(const Apdu& a) {
    FileNode* ef = files_.current_ef();
    if (!ef || ef->kind != FileNode::transparent) return response(kSwNoCurrentEf);
    const std::size_t offset = offset_of(a);
    // An offset equal to the size is allowed and gives the end-of-file status without data; one
    // byte further is an error.
    if (offset > ef->content.size()) return response(kSwWrongOffset);
    const std::size_t want = a.le ? a.max_response() : 0;
    const std::size_t n = std::min(ef->content.size() - offset, want);
    const Bytes data(ef->content.begin() + std::ptrdiff_t(offset), ef->content.begin() + std::ptrdiff_t(offset + n));
    // For a 300-byte file read at offset 256 with 256 bytes wanted, 44 bytes come back with 6282.
    // A read that ends exactly at the end of the file gets the normal status.
    return response(n < want ? kSwEndOfFile : kSwOk, data);
}

Bytes WorkerCardModel::update_binary(const Apdu& a) {
    FileNode* ef = files_.current_ef();
    if (!ef || ef->kind != FileNode::transparent) return response(kSwNoCurrentEf);
    if (!verified_) return response(kSwSecurityNotSatisfied);
    const std::size_t offset = offset_of(a);
    if (offset >= ef->content.size()) return response(kSwWrongOffset);
    // A write past the end is refused as a whole and changes nothing, so files never grow here: 51
    // bytes at offset 250 of a 300-byte file would need 301.
    if (offset + a.data.size() > ef->content.size()) return response(kSwWrongLength);
    std::copy(a.data.begin(), a.data.end(), ef->content.begin() + std::ptrdiff_t(offset));
    return response(kSwOk);
}

Bytes WorkerCardModel::erase_binary(const Apdu& a) {
    FileNode* ef = files_.current_ef();
    if (!ef || ef->kind != FileNode::transparent) return response(kSwNoCurrentEf);
    if (!verified_) return response(kSwSecurityNotSatisfied);
    // The whole file is filled whatever P1 and P2 say, and it keeps its size.
    std::fill(ef->content.begin(), ef->content.end(), std::uint8_t{0xFF});
    // Erasing a key file erases its generated key.
    generated_.erase(ef->fid);
    return response(kSwOk);
}

Bytes WorkerCardModel::key_data(const Apdu& a) {
    FileNode* ef = files_.current_ef();
    if (kind_ == WorkerCard::ip8 || kind_ == WorkerCard::ip10 || !ef) return response(kSwReferenceNotFound);
    RsaKeySlot* key = nullptr;
    // The selected file decides the key: factory keys sit under 4B01 and 4B02, generated ones
    // under 5B01 and 5B05. With no key there, the answer is the same as with no file.
    if (auto it = factory_.find(ef->fid); it != factory_.end()) key = it->second.get();
    if (auto it = generated_.find(ef->fid); it != generated_.end()) key = it->second.get();
    Bytes modulus, exponent;
    if (!key || !key->public_numbers(modulus, exponent)) return response(kSwReferenceNotFound);
    if (a.p1 != 0x01) return response(kSwWrongP1P2);
    if (a.p2 == 0x00) {
        // The answer has six bytes, so a smaller Le is refused. Le 0 passes because it asks for
        // the maximum.
        if (!a.le || (*a.le != 0 && *a.le < 6)) return response(kSwWrongLength);
        // Lengths are given in bits: for file 5B01, 128 modulus bytes and 3 exponent bytes answer
        // 5B 01 04 00 00 18.
        const std::size_t bits = modulus.size() * 8, ebits = exponent.size() * 8;
        return response(kSwOk, {std::uint8_t(ef->fid >> 8), std::uint8_t(ef->fid), std::uint8_t(bits >> 8),
                                std::uint8_t(bits), std::uint8_t(ebits >> 8), std::uint8_t(ebits)});
    }
    if (a.p2 != 0x01) return response(kSwWrongP1P2);
    Bytes data = {std::uint8_t(modulus.size() >> 8), std::uint8_t(modulus.size())};
    data.insert(data.end(), modulus.begin(), modulus.end());
    // The modulus goes out behind its two-byte length, 130 bytes for 128. What exceeds Le waits
    // for GET RESPONSE.
    return later(data, a.le ? a.max_response() : 0);
}

Bytes WorkerCardModel::public_key(const Apdu& a) {
    if (kind_ != WorkerCard::ip10) return response(kSwInsNotSupported);
    if (a.p1 != 0x00 || a.p2 != 0xFF) return response(kSwWrongP1P2);
    const Bytes& d = a.data;
    // The only accepted form is B6 03 83 01, the key number, 7F 49 80, so d[4] is the number.
    if (d.size() != 8 || d[0] != 0xB6 || d[1] != 0x03 || d[2] != 0x83 || d[3] != 0x01 || d[5] != 0x7F ||
        d[6] != 0x49 || d[7] != 0x80)
        return response(kSwWrongData);
    auto it = generated_.find(d[4]);
    // Both tests are needed: delete_key takes a number out of keys_ but leaves the pair in
    // generated_, and a deleted key must not be found.
    if (!keys_.count(d[4]) || it == generated_.end()) return response(kSwReferenceNotFound);
    const Bytes numbers = public_template(*it->second);
    if (numbers.empty()) return response(kSwConditionsNotSatisfied);
    return later(numbers, 0);
}

Bytes WorkerCardModel::delete_key(const Apdu& a) {
    if (kind_ != WorkerCard::ip10) return response(kSwInsNotSupported);
    const Bytes& d = a.data;
    if (d.size() != 5 || d[0] != 0xB6 || d[1] != 0x03 || d[2] != 0x84 || d[3] != 0x01) return response(kSwWrongData);
    // The form is checked before the PIN, so a malformed request reports wrong data even without a
    // verified PIN.
    if (!verified_) return response(kSwSecurityNotSatisfied);
    return response(keys_.erase(d[4]) ? kSwOk : kSwReferenceNotFound);
}

// The first `first` bytes now, the rest behind 61 xx.
Bytes WorkerCardModel::later(const Bytes& data, std::size_t first) {
    const std::size_t n = std::min(first, data.size());
    // With 270 bytes and first 0, all of it waits and the status is 61 00. A request for 256 then
    // leaves 14 and gets 61 0E, and the next one ends with the normal status.
    pending_.assign(data.begin() + std::ptrdiff_t(n), data.end());
    const Bytes now(data.begin(), data.begin() + std::ptrdiff_t(n));
    if (pending_.empty()) return response(kSwOk, now);
    // 61 00: 256 bytes or more.
    return response(std::uint16_t(0x6100 | (pending_.size() > 0xFF ? 0 : pending_.size())), now);
}

Bytes WorkerCardModel::get_response(const Apdu& a) {
    if (pending_.empty()) return response(kSwConditionsNotSatisfied);
    // later assigns pending_ while it reads its argument, so it needs a copy and not pending_
    // itself.
    const Bytes rest = pending_;
    return later(rest, a.le ? a.max_response() : 0);
}

Bytes WorkerCardModel::manage_env(const Apdu& a) {
    if (kind_ != WorkerCard::ip10) return response(kSwInsNotSupported);
    // The CA and terminal selections count only inside the secure channel. Sent plain, they reach
    // the last check of this method and are refused as wrong data.
    if (secure_ && a.p1 == 0x41 && a.p2 == 0xB6) {
        if (a.data != Bytes{0x83, 0x01, 0x01, 0x95, 0x01, 0x80}) return response(kSwReferenceNotFound);
        ca_selected_ = !ca_public_.empty();
        return response(ca_selected_ ? kSwOk : kSwReferenceNotFound);
    }
    if (secure_ && a.p1 == 0x81 && a.p2 == 0xA4) {
        const Bytes& d = a.data;
        // The data is 83 08, an eight-byte name, 95 01 80: 13 bytes with the name at offset 2.
        if (d.size() != 13 || d[0] != 0x83 || d[1] != 0x08 || d[10] != 0x95 || d[11] != 0x01 || d[12] != 0x80)
            return response(kSwWrongData);
        // Only the terminal whose certificate the card took.
        if (terminal_name_.empty() || !std::equal(terminal_name_.begin(), terminal_name_.end(), d.begin() + 2))
            return response(kSwReferenceNotFound);
        terminal_selected_ = true;
        return response(kSwOk);
    }
    if (a.p1 != 0x41 || a.p2 != 0xA4 || a.data != Bytes{0x80, 0x01, 0x4F, 0x83, 0x01, 0x03})
        return response(kSwWrongData);
    // General_authenticate refuses to run until this has been set.
    ak_selected_ = true;
    return response(kSwOk);
}

Bytes WorkerCardModel::verify_certificate(const Apdu& a) {
    if (kind_ != WorkerCard::ip10 || !secure_) return response(kSwInsNotSupported);
    if (a.p1 != 0x00 || a.p2 != 0xBE) return response(kSwWrongP1P2);
    // The CA must have been selected with manage_env in the channel, which in turn needs a key
    // from set_terminal_trust.
    if (!ca_selected_) return response(kSwConditionsNotSatisfied);
    Bytes certificate, body, body_element, signature, name, key, point;
    // The order matters, as each search fills the input of a later one: 7F21 holds the body 7F4E
    // and the signature 5F37, and the body holds the name 5F20 and the key 7F49 with its point 86.
    // The name must have the eight bytes that manage_env compares.
    if (!find_do(a.data, 0x7F21, certificate) || !find_do(certificate, 0x7F4E, body, &body_element) ||
        !find_do(certificate, 0x5F37, signature) || !find_do(body, 0x5F20, name) || name.size() != 8 ||
        !find_do(body, 0x7F49, key) || !find_do(key, 0x86, point) || point.size() != 65 || point[0] != 0x04)
        return response(kSwWrongData);
    if (!ecdsa_verifies(ca_public_, sha256(body_element), signature)) return response(kSwSecurityNotSatisfied);
    // Name and key are stored only after the signature has verified, so a bad certificate does not
    // replace a terminal taken before.
    terminal_name_ = name;
    terminal_public_.assign(point.begin() + 1, point.end());
    return response(kSwOk);
}

Bytes WorkerCardModel::get_challenge(const Apdu& a) {
    if (kind_ != WorkerCard::ip10) return response(kSwInsNotSupported);
    // Exactly eight bytes must be asked for. The challenge may be fetched outside the channel, and
    // a new one replaces the last.
    if (a.p1 != 0x00 || a.p2 != 0x00 || !a.le || *a.le != 8) return response(kSwWrongLength);
    challenge_.assign(8, 0);
    if (RAND_bytes(challenge_.data(), 8) != 1) return response(kSwConditionsNotSatisfied);
    return response(kSwOk, challenge_);
}

Bytes WorkerCardModel::external_authenticate(const Apdu& a) {
    if (kind_ != WorkerCard::ip10 || !secure_) return response(kSwInsNotSupported);
    // The terminal must have been selected by the name in its certificate, and a challenge must be
    // waiting.
    if (!terminal_selected_ || challenge_.empty()) return response(kSwConditionsNotSatisfied);
    // Eight bytes of identifier and 64 of r || s. A wrong length leaves the challenge in place for
    // another attempt.
    if (a.data.size() != 72) return response(kSwWrongLength);
    ea_data_ = a.data;
    const Bytes id(a.data.begin(), a.data.begin() + 8), signature(a.data.begin() + 8, a.data.end());
    // Both ephemeral x coordinates go in, so the signature holds only for this channel, and the
    // challenge makes it single-use. The input has to be put together before the challenge is
    // cleared below.
    ta_input_ = cat({terminal_x_, id, challenge_, card_x_, auth_block_});
    const Bytes digest = sha256(ta_input_);
    // One signature per challenge.
    challenge_.clear();
    // A failed signature also withdraws an earlier terminal authentication.
    terminal_ok_ = ecdsa_verifies(terminal_public_, digest, signature);
    return response(terminal_ok_ ? kSwOk : kSwSecurityNotSatisfied);
}

Bytes WorkerCardModel::generate(const Apdu& a) {
    if (kind_ == WorkerCard::ip8) return response(kSwInsNotSupported);
    if (kind_ == WorkerCard::ip10) {
        if (!secure_) return response(kSwSecurityNotSatisfied);
        if (a.p1 != 0x02 || a.data != Bytes{0x7F, 0x49, 0x05, 0x82, 0x03, 0x01, 0x00, 0x01}) return response(kSwWrongData);
        // Beyond the channel itself, an ip10 key needs both the authenticated terminal and the
        // verified PIN.
        if (!terminal_ok_ || !verified_) return response(kSwSecurityNotSatisfied);
        if (generate_refusal_) return response(generate_refusal_);
        auto key = RsaKeySlot::generate(2048);
        // The public numbers are read before anything is stored, so a failed generation leaves the
        // old key under this number as it was.
        const Bytes numbers = key ? public_template(*key) : Bytes{};
        if (numbers.empty()) return response(kSwConditionsNotSatisfied);
        // Unlike on the ip9 kinds, an existing key with this number is replaced, and pointers from
        // generated_key to the old one end here.
        generated_[a.p2] = std::move(key);
        keys_.insert(a.p2);
        return response(kSwOk, numbers);
    }
    if (a.p1 != 0x00 || a.p2 != 0x00 ||
        a.data != Bytes{0x92, 0x00, 0x04, 0x00, 0x00, 0x11, 0x01, 0x00, 0x01})
        return response(kSwWrongData);
    FileNode* ef = files_.current_ef();
    if (!ef || (ef->fid != 0x5B01 && ef->fid != 0x5B05)) return response(kSwNoCurrentEf);
    if (!verified_) return response(kSwSecurityNotSatisfied);
    if (generate_refusal_) return response(generate_refusal_);
    // A file that already has a key is not overwritten; erase_binary has to remove it first.
    if (generated_.count(ef->fid)) return response(kSwConditionsNotSatisfied);
    generated_[ef->fid] = RsaKeySlot::generate(1024);
    return response(kSwOk);
}

Bytes WorkerCardModel::general_authenticate(const Apdu& a) {
    if (kind_ != WorkerCard::ip10) return response(kSwInsNotSupported);
    if (!ak_selected_) return response(kSwConditionsNotSatisfied);
    const Bytes& d = a.data;
    // The data is 7C 43 85 41 04 and the 64 bytes x || y, 69 bytes in all, so the point handed to
    // agree has the right size.
    if (d.size() != 0x45 || d[0] != 0x7C || d[1] != 0x43 || d[2] != 0x85 || d[3] != 0x41 || d[4] != 0x04)
        return response(kSwWrongData);
    Bytes card_public, z;
    if (!agree(Bytes(d.begin() + 5, d.end()), card_public, z)) return response(kSwWrongData);
    // Both keys come from Z followed by a four-byte counter, 1 for encryption and 2 for the MAC,
    // and each is the first 16 bytes of the digest. The terminal has to derive them the same way.
    const Bytes k1 = sha256(cat({z, {0, 0, 0, 1}})), k2 = sha256(cat({z, {0, 0, 0, 2}}));
    enc_key_.assign(k1.begin(), k1.begin() + 16);
    mac_key_.assign(k2.begin(), k2.begin() + 16);
    // The two x coordinates are kept for external_authenticate, which ties the terminal's
    // signature to this agreement.
    terminal_x_.assign(d.begin() + 5, d.begin() + 37);
    card_x_.assign(card_public.begin(), card_public.begin() + 32);
    // The counter starts at 1 and is raised before each use, so the first command is checked with
    // 2 and its answer protected with 3.
    counter_.assign(16, 0);
    counter_[15] = 1;
    chained_.clear();
    // The 69 bytes are announced as 61 45 and fetched with GET RESPONSE.
    return later(cat({{0x7C, 0x43, 0x86, 0x41, 0x04}, card_public}), 0);
}

Bytes WorkerCardModel::secure_command(const Apdu& a) {
    if (enc_key_.empty()) return response(kSwConditionsNotSatisfied);
    // Parts of a chain are only collected. Nothing is parsed or checked until the last part comes
    // without bit 10, and the MAC covers that last header.
    if (a.cla & 0x10) {
        chained_.insert(chained_.end(), a.data.begin(), a.data.end());
        return response(kSwOk);
    }
    const Bytes objects = cat({chained_, a.data});
    chained_.clear();
    std::vector<std::pair<std::uint8_t, Bytes>> dos;
    // Every protocol error ends the channel: without keys, each later secure command is refused
    // until a new key agreement.
    auto refuse = [&] {
        enc_key_.clear();
        mac_key_.clear();
        counter_.clear();
        return response(0x6988);
    };
    if (!parse_objects(objects, dos) || dos.empty() || dos.back().first != 0x8E) return refuse();
    // Raised before the MAC is computed, so a repeated command no longer fits the counter.
    count_up(counter_);
    // The MAC covers the DOs before DO8E, as they came.
    const std::size_t covered = objects.size() - 2 - dos.back().second.size();
    const Bytes body(objects.begin(), objects.begin() + std::ptrdiff_t(covered));
    // The header is padded to a block of its own, separate from the objects. The class byte goes
    // in as received, not in its plain form.
    const Bytes header = iso_pad({std::uint8_t(a.cla), a.ins, a.p1, a.p2});
    // When DO8E is the only object, no block of padding is added for the missing body; the
    // terminal's MAC has to leave it out as well.
    const Bytes mac_input = cat({counter_, header, body.empty() ? Bytes{} : iso_pad(body)});
    if (cmac(mac_key_, mac_input) != dos.back().second) return refuse();
    // The IV is the counter encrypted under the channel key. Command and answer use different
    // counter values and so get different IVs.
    const Bytes iv = aes_cbc(enc_key_, Bytes(16, 0), counter_, true);
    // The plain command, built whole (its data may pass 255 bytes).
    Apdu inner;
    inner.ins = a.ins;
    inner.p1 = a.p1;
    inner.p2 = a.p2;
    // Other tags are passed over here, though the MAC has covered them.
    for (const auto& [tag, value] : dos) {
        if (tag == 0x87) {
            // The value is the padding indicator 01 followed by whole cipher blocks.
            if (value.empty() || value[0] != 0x01 || (value.size() - 1) % 16) return refuse();
            Bytes plain = aes_cbc(enc_key_, iv, Bytes(value.begin() + 1, value.end()), false);
            while (!plain.empty() && plain.back() == 0x00) plain.pop_back();
            if (plain.empty() || plain.back() != 0x80) return refuse();
            plain.pop_back();
            inner.data = std::move(plain);
        } else if (tag == 0x97) {
            if (value.size() != 1) return refuse();
            inner.le = value[0];
        }
    }
    // The log holds the command in plain form, without the chaining bit. Data over 255 bytes gets
    // the three-byte length, so 266 bytes are written as 00 01 0A.
    Bytes logged = {std::uint8_t(a.cla & 0xEF), a.ins, a.p1, a.p2};
    if (!inner.data.empty()) {
        if (inner.data.size() > 255) logged.insert(logged.end(), {0x00, std::uint8_t(inner.data.size() >> 8)});
        logged.push_back(std::uint8_t(inner.data.size()));
        logged.insert(logged.end(), inner.data.begin(), inner.data.end());
    }
    if (inner.le) logged.push_back(std::uint8_t(*inner.le));
    secure_log_.push_back(std::move(logged));
    // Set only around the inner dispatch, so handlers that require the channel accept this one
    // command and no plain one after it.
    secure_ = true;
    const Bytes result = dispatch(inner);
    secure_ = false;
    count_up(counter_);
    // A result ends in its two status bytes; whatever stands before them is data and gets
    // encrypted.
    const Bytes data(result.begin(), result.end() - 2), status(result.end() - 2, result.end());
    Bytes r;
    // An answer without data has no DO87. It is 99 02 with the status and 8E 10 with the MAC, 22
    // bytes, announced as 61 16.
    if (!data.empty()) {
        const Bytes answer_iv = aes_cbc(enc_key_, Bytes(16, 0), counter_, true);
        r = data_object(0x87, cat({{0x01}, aes_cbc(enc_key_, answer_iv, iso_pad(data), true)}));
    }
    r = cat({r, data_object(0x99, status)});
    // The MAC covers the raised counter and the padded objects so far, so a changed status or
    // ciphertext does not pass the terminal's check.
    r = cat({r, data_object(0x8E, cmac(mac_key_, cat({counter_, iso_pad(r)})))});
    if (tamper_) tamper_(r);
    // The wrapped answer is fetched with a plain GET RESPONSE, the one instruction that does not
    // discard it.
    return later(r, 0);
}

std::shared_ptr<WorkerCardModel> make_worker_card_model(WorkerCard kind, const ModelOptions& options) {
    return std::make_shared<WorkerCardModel>(kind, options);
}

} // namespace vesk::cardsim
