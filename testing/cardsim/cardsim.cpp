// The card simulator's model kit.
#include "testing/cardsim/cardsim.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>

namespace vesk::cardsim {

// --- APDUs ---------------------------------------------------------------------

std::optional<Apdu> Apdu::parse(const Bytes& raw) {
    // A command needs at least its four header bytes. From here n counts the bytes after them, and
    // n with the first of them decides the case.
    if (raw.size() < 4) return std::nullopt;
    Apdu a;
    a.cla = raw[0];
    a.ins = raw[1];
    a.p1 = raw[2];
    a.p2 = raw[3];
    const std::size_t n = raw.size() - 4;
    const std::uint8_t* b = raw.data() + 4;
    if (n == 0) return a;                 // case 1
    if (n == 1) {                          // case 2 short
        a.le = b[0];
        return a;
    }
    // A first byte of 00 with at least two more bytes marks the extended form. So 02 50 15 is a
    // short Lc of 2 with its data, while 00 01 00 is an extended Le of 256.
    if (b[0] != 0 || n < 3) {              // short cases 3 and 4
        const std::size_t lc = b[0];
        // Reached with two bytes such as 00 10: too short for the extended form, and a short Lc of
        // 0 is not valid.
        if (lc == 0) return std::nullopt;
        if (n == 1 + lc) {
            a.data.assign(b + 1, b + 1 + lc);
            return a;
        }
        if (n == 2 + lc) {
            a.data.assign(b + 1, b + 1 + lc);
            a.le = b[1 + lc];
            return a;
        }
        // The bytes must fill the case exactly; a missing or surplus byte makes the command
        // malformed.
        return std::nullopt;
    }
    a.extended = true;
    if (n == 3) {                          // case 2 extended
        a.le = std::uint32_t(b[1]) << 8 | b[2];
        return a;
    }
    const std::size_t lc = std::size_t(b[1]) << 8 | b[2];
    // With more than three bytes the two after the 00 are Lc, and an Lc of 0 with bytes behind it
    // is refused.
    if (lc == 0) return std::nullopt;
    if (n == 3 + lc) {
        a.data.assign(b + 3, b + 3 + lc);
        return a;
    }
    // After an extended Lc, Le takes two bytes without another 00 in front: 3 + lc + 2.
    if (n == 5 + lc) {
        a.data.assign(b + 3, b + 3 + lc);
        a.le = std::uint32_t(b[3 + lc]) << 8 | b[4 + lc];
        return a;
    }
    return std::nullopt;
}

// An absent Le means 0 bytes, which differs from an Le of 0, the maximum of the form used.
std::size_t Apdu::max_response() const {
    if (!le) return 0;
    if (*le == 0) return extended ? 65536 : 256;
    return *le;
}

Bytes response(std::uint16_t sw, const Bytes& data) {
    Bytes out = data;
    out.push_back(std::uint8_t(sw >> 8));
    out.push_back(std::uint8_t(sw));
    return out;
}

// Returns 0, which is no status word, for a response under two bytes, such as the empty one of a
// card that is off.
std::uint16_t status_of(const Bytes& r) {
    if (r.size() < 2) return 0;
    return std::uint16_t(r[r.size() - 2] << 8 | r[r.size() - 1]);
}

void ApduLog::add(const Bytes& command, const Bytes& resp) {
    std::lock_guard g(lock_);
    entries_.push_back({next_++, command, resp});
}

// Returns a copy made under the lock, so the caller can walk it while other threads add entries.
std::vector<ApduLog::Entry> ApduLog::entries() const {
    std::lock_guard g(lock_);
    return entries_;
}

std::uint64_t ApduLog::count() const {
    std::lock_guard g(lock_);
    return next_ - 1;
}

// Keeps next_, so numbering goes on: after five commands and a clear, count() still gives 5 and
// the next entry is number 6.
void ApduLog::clear() {
    std::lock_guard g(lock_);
    entries_.clear();
}

// --- CardModel -----------------------------------------------------------------

Bytes CardModel::transmit(const Bytes& raw) {
    // The mutex is recursive, so an interceptor may call reset() or power_off() on this model from
    // the same thread; a plain mutex would deadlock there.
    std::lock_guard g(lock_);
    Bytes r;
    if (powered_) {
        auto a = Apdu::parse(raw);
        std::optional<Bytes> instead;
        // The interceptor sees well-formed commands only. When it answers, process() is not run,
        // so the command changes no file, PIN or key choice. Malformed bytes get 6700.
        if (a && interceptor_) instead = interceptor_(*a);
        r = instead ? std::move(*instead) : a ? process(*a) : response(kSwWrongLength);
    }
    // Logged under the model's lock, so the log order is the order in which commands were handled.
    // Commands to a card that is off are logged too, with an empty response.
    log_.add(raw, r);
    return r;
}

void CardModel::set_interceptor(Interceptor interceptor) {
    std::lock_guard g(lock_);
    interceptor_ = std::move(interceptor);
}

void CardModel::reset() {
    std::lock_guard g(lock_);
    powered_ = true;
    clear_security_state();
}

// The security state goes at once, not at the next power-up. The card stays silent until reset()
// is called.
void CardModel::power_off() {
    std::lock_guard g(lock_);
    powered_ = false;
    clear_security_state();
}

bool CardModel::powered() const {
    std::lock_guard g(lock_);
    return powered_;
}

// --- FileSystem ----------------------------------------------------------------

FileSystem::FileSystem() : mf_(std::make_unique<FileNode>()) {
    mf_->fid = 0x3F00;
    df_ = mf_.get();
}

// Nodes live on the heap, so returned references and parent pointers stay valid when the children
// vector grows. The identifier is not checked for duplicates; callers that care must look first.
FileNode& FileSystem::add_df(FileNode& parent, std::uint16_t fid) {
    auto n = std::make_unique<FileNode>();
    n->kind = FileNode::df;
    n->fid = fid;
    n->parent = &parent;
    parent.children.push_back(std::move(n));
    return *parent.children.back();
}

FileNode& FileSystem::add_ef(FileNode& parent, std::uint16_t fid, Bytes content, Access read, Access update) {
    // add_df links the node into the tree, and the kind is changed afterwards.
    FileNode& n = add_df(parent, fid);
    n.kind = FileNode::transparent;
    n.content = std::move(content);
    n.read = read;
    n.update = update;
    return n;
}

FileNode& FileSystem::add_record_ef(FileNode& parent, std::uint16_t fid, std::vector<Bytes> records, Access read,
                                    Access update) {
    FileNode& n = add_df(parent, fid);
    n.kind = FileNode::records;
    n.list = std::move(records);
    n.read = read;
    n.update = update;
    return n;
}

// Selecting a DF drops the current EF. Selecting an EF makes its parent the current DF, so its
// siblings can be selected by identifier next. The node must not be null; an EF has a parent,
// since only the root lacks one.
void FileSystem::make_current(FileNode* n) noexcept {
    if (n->kind == FileNode::df) {
        df_ = n;
        ef_ = nullptr;
    } else {
        df_ = n->parent;
        ef_ = n;
    }
}

// The order decides between equal identifiers: MF, current DF, its children, then its parent.
// Without a match the selection stays unchanged.
FileNode* FileSystem::select_fid(std::uint16_t fid) {
    FileNode* found = nullptr;
    if (fid == 0x3F00) found = mf_.get();
    else if (fid == df_->fid) found = df_;
    else {
        for (auto& c : df_->children)
            if (c->fid == fid) found = c.get();
        if (!found && df_->parent && df_->parent->fid == fid) found = df_->parent;
    }
    if (found) make_current(found);
    return found;
}

// Walks down on a local pointer and moves the selection only at the end, so a path that fails
// halfway changes nothing. 50 15 45 01 goes through DF 5015 to file 4501. An empty path or an odd
// number of bytes gives null.
FileNode* FileSystem::select_path(const Bytes& path, bool from_mf) {
    if (path.empty() || path.size() % 2) return nullptr;
    FileNode* at = from_mf ? mf_.get() : df_;
    for (std::size_t i = 0; i < path.size(); i += 2) {
        const std::uint16_t fid = std::uint16_t(path[i] << 8 | path[i + 1]);
        // A leading 3F00 names the starting point itself and is skipped; alone it selects the MF.
        if (i == 0 && from_mf && fid == 0x3F00) continue;
        // A path may end at an EF but cannot go on below one.
        if (at->kind != FileNode::df) return nullptr;
        FileNode* next = nullptr;
        for (auto& c : at->children)
            if (c->fid == fid) next = c.get();
        if (!next) return nullptr;
        at = next;
    }
    make_current(at);
    return at;
}

// Moves the selection back to the root; the files and their contents stay.
void FileSystem::reset() noexcept {
    df_ = mf_.get();
    ef_ = nullptr;
}

// --- Pin -------------------------------------------------------------------------

Pin::Pin(std::string value, int tries, std::string unblock, int unblock_tries)
    : value_(value.begin(), value.end()), unblock_(unblock.begin(), unblock.end()), max_(tries), left_(tries),
      unblock_max_(unblock_tries), unblock_left_(unblock_tries) {}

// The tries fill the low four bits of 63C0, so 3 left gives 63C3. Counters above 15 would run into
// the C.
std::uint16_t Pin::status() const {
    if (left_ == 0) return kSwBlocked;
    return verified_ ? kSwOk : std::uint16_t(kSwWrongTries | left_);
}

// With three tries, wrong values give 63C2, 63C1 and 63C0, and after that even the right value
// gets 6983. A right value before that refills the counter. A wrong one also withdraws an earlier
// verification.
std::uint16_t Pin::verify(const Bytes& candidate) {
    if (left_ == 0) return kSwBlocked;
    if (candidate == value_) {
        left_ = max_;
        verified_ = true;
        return kSwOk;
    }
    verified_ = false;
    --left_;
    return std::uint16_t(kSwWrongTries | left_);
}

// The old PIN goes through verify(), so a wrong one costs a try and a blocked PIN cannot be
// changed. After success the PIN is left verified.
std::uint16_t Pin::change(const Bytes& old_value, const Bytes& new_value) {
    std::uint16_t sw = verify(old_value);
    if (sw != kSwOk) return sw;
    value_ = new_value;
    return kSwOk;
}

// A wrong code lowers the unblocking counter and leaves the PIN's own counter alone. Success
// refills both, but the new PIN still has to be verified before it opens anything. A PIN without a
// code answers 6985.
std::uint16_t Pin::unblock(const Bytes& code, const Bytes& new_value) {
    if (unblock_.empty()) return kSwConditionsNotSatisfied;
    if (unblock_left_ == 0) return kSwBlocked;
    if (code != unblock_) {
        --unblock_left_;
        return std::uint16_t(kSwWrongTries | unblock_left_);
    }
    unblock_left_ = unblock_max_;
    value_ = new_value;
    left_ = max_;
    verified_ = false;
    return kSwOk;
}

// --- RsaKeySlot --------------------------------------------------------------------

std::unique_ptr<RsaKeySlot> RsaKeySlot::generate(int bits) {
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (!key) return nullptr;
    // The slot takes ownership of the key. make_unique cannot reach the private constructor, hence
    // the plain new.
    return std::unique_ptr<RsaKeySlot>(new RsaKeySlot(key));
}

std::unique_ptr<RsaKeySlot> RsaKeySlot::from_pem(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    // A PEM that fails to parse and a key of another type share this exit, since EVP_PKEY_free
    // accepts null.
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return std::unique_ptr<RsaKeySlot>(new RsaKeySlot(key));
}

// Frees the key, so a pointer borrowed from evp() must not be used after the slot is gone.
RsaKeySlot::~RsaKeySlot() { EVP_PKEY_free(key_); }

std::size_t RsaKeySlot::bytes() const { return static_cast<std::size_t>(EVP_PKEY_get_size(key_)); }

// Signing with RSA_NO_PADDING is the bare private-key operation: the caller brings the padding
// already in the block. The block must have the key's length, 256 bytes for 2048 bits, and be a
// number below the modulus, or the result is empty.
Bytes RsaKeySlot::private_raw(const Bytes& block) const {
    if (block.size() != bytes()) return {};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
    Bytes out(bytes());
    std::size_t n = out.size();
    bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
              EVP_PKEY_sign(ctx, out.data(), &n, block.data(), block.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return {};
    out.resize(n);
    return out;
}

bool RsaKeySlot::public_numbers(Bytes& modulus, Bytes& exponent) const {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // OpenSSL allocates both numbers because the pointers start as null. They are freed below in
    // either case, as BN_free accepts null when a call failed. The output vectors are changed only
    // on success.
    bool ok = EVP_PKEY_get_bn_param(key_, "n", &n) == 1 && EVP_PKEY_get_bn_param(key_, "e", &e) == 1;
    if (ok) {
        modulus.resize(static_cast<std::size_t>(BN_num_bytes(n)));
        // Sized to the number without leading zeros: 65537 takes three bytes, 01 00 01.
        exponent.resize(static_cast<std::size_t>(BN_num_bytes(e)));
        BN_bn2bin(n, modulus.data());
        BN_bn2bin(e, exponent.data());
    }
    BN_free(n);
    BN_free(e);
    return ok;
}

Bytes RsaKeySlot::public_der() const {
    unsigned char* p = nullptr;
    // With p null, i2d_PUBKEY allocates the buffer itself, so it has to be released with
    // OPENSSL_free after copying.
    int n = i2d_PUBKEY(key_, &p);
    if (n <= 0) return {};
    Bytes out(p, p + n);
    OPENSSL_free(p);
    return out;
}

bool RsaKeySlot::write_public_pem(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = PEM_write_PUBKEY(f, key_) == 1;
    // fclose comes first in the condition, so the file is closed even if writing failed, and an
    // error while flushing makes the result false.
    return std::fclose(f) == 0 && ok;
}

bool RsaKeySlot::write_private_pem(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    // No cipher is given, so the private key is written unencrypted.
    bool ok = PEM_write_PrivateKey(f, key_, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(f) == 0 && ok;
}

// --- IsoModel ----------------------------------------------------------------------

IsoModel::IsoModel() : atr_{0x3B, 0x82, 0x80, 0x01, 'I', 'S'} {}

Pin& IsoModel::add_pin(std::uint8_t ref, Pin pin) {
    // emplace keeps an existing entry, so the old PIN is erased first. Pointers to that old PIN
    // become invalid; those to other references stay good, as map nodes do not move.
    pins_.erase(ref);
    return pins_.emplace(ref, std::move(pin)).first->second;
}

Pin* IsoModel::pin(std::uint8_t ref) {
    auto it = pins_.find(ref);
    return it == pins_.end() ? nullptr : &it->second;
}

// Adding under a used reference destroys the earlier slot and replaces its PIN reference. The key
// must not be null, because the result dereferences it.
RsaKeySlot& IsoModel::add_key(std::uint8_t ref, std::unique_ptr<RsaKeySlot> key, std::uint8_t pin_ref) {
    auto& e = keys_[ref];
    e.key = std::move(key);
    e.pin_ref = pin_ref;
    return *e.key;
}

RsaKeySlot* IsoModel::key(std::uint8_t ref) {
    auto it = keys_.find(ref);
    return it == keys_.end() ? nullptr : it->second.key.get();
}

// Forgets verifications but leaves the try counters, so a blocked PIN is still blocked after a
// reset.
void IsoModel::clear_security_state() {
    for (auto& [ref, p] : pins_) p.forget();
    files_.reset();
    current_key_.reset();
}

bool IsoModel::allowed(const Access& a) {
    if (a.kind == Access::always) return true;
    if (a.kind == Access::never) return false;
    Pin* p = pin(a.pin_ref);
    // A rule naming a PIN that was never added refuses access.
    return p && p->verified();
}

Bytes IsoModel::process(const Apdu& a) {
    // The echo comes before the class check, which would refuse class 80. With Le, longer data is
    // cut: ten bytes and an Le of 4 return four.
    if (a.cla == 0x80 && a.ins == 0xEE) {
        Bytes echo = a.data;
        if (a.le && echo.size() > a.max_response()) echo.resize(a.max_response());
        return response(kSwOk, echo);
    }
    if (a.cla != 0x00) return response(kSwClaNotSupported);
    switch (a.ins) {
    case 0xA4: return select(a);
    case 0xB0: return read_binary(a);
    case 0xD6: return update_binary(a);
    case 0xB2: return read_record(a);
    case 0x20: return verify(a);
    case 0x24: return change(a);
    case 0x2C: return unblock(a);
    case 0x22: return manage_env(a);
    case 0x2A: return sign(a);
    default: return response(kSwInsNotSupported);
    }
}

Bytes IsoModel::select(const Apdu& a) {
    FileNode* n = nullptr;
    if (a.p1 == 0x00) {
        // SELECT without data goes to the MF.
        if (a.data.empty()) n = files_.select_fid(0x3F00);
        else if (a.data.size() == 2) n = files_.select_fid(std::uint16_t(a.data[0] << 8 | a.data[1]));
        else return response(kSwWrongData);
    } else if (a.p1 == 0x08 || a.p1 == 0x09) {
        n = files_.select_path(a.data, a.p1 == 0x08);
    } else {
        return response(kSwWrongP1P2);
    }
    return response(n ? kSwOk : kSwFileNotFound);
}

Bytes IsoModel::read_binary(const Apdu& a) {
    FileNode* ef = files_.current_ef();
    if (!ef || ef->kind != FileNode::transparent) return response(kSwNoCurrentEf);
    if (!allowed(ef->read)) return response(kSwSecurityNotSatisfied);
    // P1 gives the high seven bits and its top bit is ignored: P1 01, P2 40 is offset 320.
    const std::size_t offset = std::size_t(a.p1 & 0x7F) << 8 | a.p2;
    // An offset equal to the size passes and gives 9000 without data; only one beyond it gives
    // 6B00.
    if (offset > ef->content.size()) return response(kSwWrongOffset);
    // Reads stop at the end of the file: 320 bytes read from 256 with a short Le of 00 give 64.
    // Without Le no data is returned.
    const std::size_t n = std::min(ef->content.size() - offset, a.le ? a.max_response() : std::size_t(0));
    return response(kSwOk, Bytes(ef->content.begin() + std::ptrdiff_t(offset),
                                 ef->content.begin() + std::ptrdiff_t(offset + n)));
}

Bytes IsoModel::update_binary(const Apdu& a) {
    FileNode* ef = files_.current_ef();
    if (!ef || ef->kind != FileNode::transparent) return response(kSwNoCurrentEf);
    if (!allowed(ef->update)) return response(kSwSecurityNotSatisfied);
    const std::size_t offset = std::size_t(a.p1 & 0x7F) << 8 | a.p2;
    // Checked before copying, so a write that does not fit changes nothing, and the file does not
    // grow. At offset 316 of 320 bytes, four bytes fit and five are refused.
    if (offset + a.data.size() > ef->content.size()) return response(kSwWrongOffset);
    std::copy(a.data.begin(), a.data.end(), ef->content.begin() + std::ptrdiff_t(offset));
    return response(kSwOk);
}

Bytes IsoModel::read_record(const Apdu& a) {
    FileNode* ef = files_.current_ef();
    if (!ef || ef->kind != FileNode::records || a.p2 != 0x04) return response(kSwNoCurrentEf);
    if (!allowed(ef->read)) return response(kSwSecurityNotSatisfied);
    // Records count from 1, so 0 is refused before it is turned into an index.
    if (a.p1 == 0 || a.p1 > ef->list.size()) return response(kSwRecordNotFound);
    // Works on a copy, so cutting it to Le leaves the stored record whole.
    Bytes r = ef->list[a.p1 - 1];
    if (a.le && r.size() > a.max_response()) r.resize(a.max_response());
    return response(kSwOk, r);
}

Bytes IsoModel::verify(const Apdu& a) {
    Pin* p = pin(a.p2);
    if (!p) return response(kSwReferenceNotFound);
    return response(a.data.empty() ? p->status() : p->verify(a.data));
}

Bytes IsoModel::change(const Apdu& a) {
    Pin* p = pin(a.p2);
    if (!p) return response(kSwReferenceNotFound);
    // The split point is the current PIN's length, and at least one byte must follow for the new
    // PIN. With a four-byte PIN, ten bytes split into 4 and 6, while four bytes get 6700 without
    // costing a try.
    if (a.data.size() <= p->length()) return response(kSwWrongLength);
    const auto split = a.data.begin() + std::ptrdiff_t(p->length());
    return response(p->change(Bytes(a.data.begin(), split), Bytes(split, a.data.end())));
}

Bytes IsoModel::unblock(const Apdu& a) {
    Pin* p = pin(a.p2);
    if (!p) return response(kSwReferenceNotFound);
    // Split like CHANGE, but at the unblocking code's length. For a PIN without a code that length
    // is 0, and Pin::unblock then answers 6985.
    if (a.p1 != 0x00 || a.data.size() <= p->unblock_length()) return response(kSwWrongLength);
    const auto split = a.data.begin() + std::ptrdiff_t(p->unblock_length());
    return response(p->unblock(Bytes(a.data.begin(), split), Bytes(split, a.data.end())));
}

Bytes IsoModel::manage_env(const Apdu& a) {
    if (a.p1 != 0x41 || a.p2 != 0xB6 || a.data.size() != 3 || a.data[0] != 0x84 || a.data[1] != 0x01)
        return response(kSwWrongData);
    // Checking here lets sign() look up the key without a test, as entries are replaced but not
    // removed. A refused command keeps the earlier choice.
    if (!keys_.count(a.data[2])) return response(kSwReferenceNotFound);
    current_key_ = a.data[2];
    return response(kSwOk);
}

Bytes IsoModel::sign(const Apdu& a) {
    if (a.p1 != 0x9E || a.p2 != 0x9A) return response(kSwWrongP1P2);
    if (!current_key_) return response(kSwConditionsNotSatisfied);
    const KeyEntry& e = keys_.at(*current_key_);
    Pin* p = pin(e.pin_ref);
    // The PIN is asked for here and not when the key is chosen, so MSE SET and VERIFY may come in
    // either order.
    if (!p || !p->verified()) return response(kSwSecurityNotSatisfied);
    Bytes sig = e.key->private_raw(a.data);
    // A block of the wrong length also ends here, since private_raw returns nothing for it.
    if (sig.empty()) return response(kSwWrongData);
    return response(kSwOk, sig);
}

} // namespace vesk::cardsim
