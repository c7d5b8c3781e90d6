/*
 * Brings up the provider's process-wide state on first use, then hands out random bytes, converts
 * session keys to and from plain bytes, and keeps short-lived caches of PINs and decryptions. Init
 * must succeed before key import and the dialogs can work; it ends by registering a card-event
 * sink with the core library. Events then come back through that sink, which empties the caches
 * for the reader concerned. Because an event can arrive while the object is being destroyed,
 * constructor and destructor keep a set of live objects that the sink consults under the process
 * mutex. Helper objects are copied out under the object's own mutex and called after it is
 * released.
 */
#include "csp/globals.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <strings.h>

#include "core/card/manager/card_manager.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/last_error.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/startup/startup.h"
#include "csp/context.h"

namespace vesk::csp {

Services default_services() {
    // The initialiser is positional, so the order here must follow the fields of Services.
    return Services{CryptAcquireContextA, CryptReleaseContext,         VeskInitialize, VeskGetLogonHelper,
                    VeskCardRegisterCallback, VeskCardUnregisterCallback, VeskAlgFromName};
}

// Recursion is needed: SetPin holds this mutex while FindPinSlot locks it again, and card_out
// holds it across ClearPins and DropCardDecryptCache. The function-local static is constructed on
// first use, so callers don't depend on the initialisation order of other statics.
std::recursive_mutex& process_mutex() {
    static std::recursive_mutex m;
    return m;
}

namespace {
// The CGlobals objects that exist, under the process mutex: a card event
// that the core library delivers after the object's unregistration (from a
// snapshot it took before) finds it gone instead of touching freed memory.
std::set<const CGlobals*>& live_globals() {
    static std::set<const CGlobals*> s;
    return s;
}
} // namespace

CGlobals::CGlobals(Services services) : svc_(services) {
    VESK_TRACE(TRC_LOGIC, " CSP: CGlobals:CGlobals\n");
    std::lock_guard lock(process_mutex());
    // Entered before Init can give this pointer to the event sink, so an event for a started
    // object finds it in the set.
    live_globals().insert(this);
}

CGlobals::~CGlobals() {
    VESK_TRACE(TRC_DFLOW, " CSP: CGlobals:~CGlobals Enter\n");
    {
        std::lock_guard lock(process_mutex());
        // Comes first in the teardown. An event already being handled holds the process mutex, so
        // this waits for it to end; a later one finds the object missing and returns without
        // touching the members reset below.
        live_globals().erase(this);
    }
    random_.reset();
    if (provider_) {
        (void)svc_.release_context(provider_, 0);
        provider_ = 0;
        // The container a Windows CSP of old left behind in the user's
        // providers; results do not matter.
        for (const char* name : {kEnhancedProvider, kBaseProvider}) {
            HCRYPTPROV p = 0;
            (void)svc_.acquire_context(&p, "VeskContainer", name, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
        }
    }
    ClearDecryptCache();
    // The flag is set after a successful registration, so an object whose Init failed or never ran
    // has nothing to unregister. A failure here is traced and the teardown goes on.
    if (callback_registered_) {
        std::string name = CallbackName();
        if (std::uint32_t rc = svc_.unregister_callback(name.c_str()))
            VESK_TRACE(TRC_ERROR, " CSP: CGlobals:~CGlobals: Failed to unregister callback %x %s\n", rc,
                       VeskGetErrorDesc());
    }
    VESK_TRACE(TRC_DFLOW, " CSP: CGlobals:~CGlobals Done\n");
    {
        std::lock_guard lock(process_mutex());
        for (auto& s : pins_) {
            s.clear();
            s.reader.clear();
        }
    }
    helper_.reset();
}

// Derives the name from the object's address, so Init and the destructor compute the same string
// without storing it, and two objects alive at once get different names.
std::string CGlobals::CallbackName() const {
    char name[64];
    std::snprintf(name, sizeof name, "csp_%p", static_cast<const void*>(this));
    return name;
}

HCRYPTPROV CGlobals::Provider() const {
    // This mutex is not recursive: code that already holds it, such as Init, must read provider_
    // directly and not call this.
    std::lock_guard lock(mutex_);
    return provider_;
}

DWORD CGlobals::Init() {
    VESK_TRACE(TRC_DFLOW, " CSP: CGlobals:Init Enter\n");
    // Held for the whole start, so callers that arrive together wait and then find started_ set.
    // After a failed attempt the provider and helper already obtained are skipped by their own
    // checks, while initialize runs again.
    std::lock_guard lock(mutex_);
    if (started_) {
        VESK_TRACE(TRC_DFLOW, " CSP: CGlobals:Init Done (Second)\n");
        return 0;
    }
    if (!provider_) {
        HCRYPTPROV p = 0;
        if (!svc_.acquire_context(&p, nullptr, kEnhancedAesProvider, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
            VESK_TRACE(TRC_DFLOW, " CSP: CGlobals:Init Fall back to %s\n", kEnhancedProvider);
            if (!svc_.acquire_context(&p, nullptr, kEnhancedProvider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
                DWORD e = vyx::GetLastError();
                VESK_TRACE(TRC_LOGIC, " CSP: CGlobals:Init Error: %x\n", e);
                // A failure whose last error is 0 must not be returned as is, since 0 means
                // success to the caller.
                return e ? e : NTE_FAIL;
            }
        }
        provider_ = p;
    }
    if (std::uint32_t rc = svc_.initialize(0)) {
        VESK_TRACE(TRC_ERROR, " CSP: CGlobals:CGlobals: VESK Init failed - %d.\n", rc);
        return rc;
    }
    // The card's keys come as proxies of the card server; sanitizer builds
    // then see their interfaces as the dynamic type.
    scom_bind_interface<IAlgKey>();
    scom_bind_interface<IAlgPrivateKey>();
    scom_bind_interface<IAlgPublicKey>();
    if (!helper_) {
        if (std::uint32_t rc = svc_.get_logon_helper(helper_.put())) {
            VESK_TRACE(TRC_ERROR, " CSP: CGlobals:CGlobals: Failed to get LogonHelper - %d.\n", rc);
            return rc;
        }
    }
    if (!callback_registered_) {
        Ref<ICardCallback> cb = make_csp_callback(this);
        std::string name = CallbackName();
        if (std::uint32_t rc = svc_.register_callback(name.c_str(), cb.get())) return rc;
        callback_registered_ = true;
    }
    // Set last, after every step has succeeded; any earlier return leaves it false, so the next
    // call goes through the steps again.
    started_ = true;
    VESK_TRACE(TRC_LOGIC, " CSP: CGlobals:Init Done\n");
    return 0;
}

// Creates the generator on the first call and shares it afterwards. Holding the mutex keeps two
// threads from creating it twice; after a failed algorithm lookup random_ is still empty and the
// next call tries again.
DWORD CGlobals::GetRand(Ref<IAlgRandom>& out) {
    std::lock_guard lock(mutex_);
    if (!random_) {
        Ref<IAlgAlgorithm> alg;
        std::uint32_t rc = svc_.alg_from_name("random", AlgType::random, Buffer{}, alg.put());
        if (!rc) rc = alg->query_interface(IAlgRandom::iid, random_.put_void());
        if (rc) {
            VESK_TRACE(TRC_ERROR, " CSP: CGlobals:GetRand: Error %d\n", rc);
            return NTE_FAIL;
        }
    }
    out = random_.get();
    return 0;
}

DWORD CGlobals::GenRandom(BYTE* buffer, DWORD length, bool seed) {
    VESK_TRACE(TRC_DFLOW, " CSP: CGlobals:GenRandom: Enter\n");
    Ref<IAlgRandom> rnd;
    if (DWORD rc = GetRand(rnd)) return rc;
    // The buffer is input before it is output: its old contents go to the generator here and are
    // overwritten below. A length of 0 skips both the seeding and the copy.
    if (seed && length) {
        BufferView prior({buffer, length});
        if (rnd->seed(prior.get())) return NTE_FAIL;
    }
    Buffer out;
    if (rnd->get_bytes(length, out) || out.size != length) return NTE_FAIL;
    if (length) std::memcpy(buffer, out.data, length);
    // The generator's output was copied to the caller, so this second copy is wiped and doesn't
    // linger in freed memory.
    secure_wipe(out.data, std::size_t(out.size));
    VESK_TRACE(TRC_DFLOW, " CSP: CGlobals:GenRandom: Done\n");
    return 0;
}

bool CGlobals::GetExportKey(HCRYPTKEY* key, DWORD* blob_type) {
    *key = 0;
    *blob_type = PLAINTEXTKEYBLOB;
    return true;
}

// Asks for the size first, then exports into a zeroising buffer and strips the head. The blob is
// an 8-byte BLOBHEADER, a 4-byte key length and the key: for a 32-byte key len is 44, head is 12
// and n must be 32.
DWORD CGlobals::ExportPlainKey(HCRYPTKEY key, SecureBuffer& bytes) {
    DWORD len = 0;
    if (!CryptExportKey(key, 0, PLAINTEXTKEYBLOB, 0, nullptr, &len)) return vyx::GetLastError();
    SecureBuffer blob(len);
    if (!CryptExportKey(key, 0, PLAINTEXTKEYBLOB, 0, blob.data(), &len)) return vyx::GetLastError();
    constexpr std::size_t head = sizeof(BLOBHEADER) + sizeof(DWORD);
    DWORD n = 0;
    // Must precede the read of the length field and the subtraction below: len - head is unsigned
    // and would wrap to a huge value for a shorter blob.
    if (len < head) return NTE_BAD_DATA;
    std::memcpy(&n, blob.data() + sizeof(BLOBHEADER), sizeof n);
    if (n != len - head) return NTE_BAD_DATA;
    bytes.assign(blob.data() + head, n);
    return 0;
}

// Builds the layout that ExportPlainKey takes apart: header, length, key bytes. A 16-byte key
// gives a 28-byte blob. The algorithm travels in the header, and the new key belongs to the
// software provider, so one must have been acquired.
DWORD CGlobals::ImportPlainKey(ALG_ID alg, const SecureBuffer& bytes, DWORD flags, HCRYPTKEY* key) {
    HCRYPTPROV prov = Provider();
    if (!prov) return NTE_BAD_UID;
    BLOBHEADER h{PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, alg};
    DWORD n = DWORD(bytes.size());
    SecureBuffer blob;
    blob.append(&h, sizeof h);
    blob.append(&n, sizeof n);
    blob.append(bytes.data(), bytes.size());
    if (!CryptImportKey(prov, blob.data(), DWORD(blob.size()), 0, flags, key)) return vyx::GetLastError();
    return 0;
}

bool CGlobals::PinSlot::holds(const char* r, std::uint64_t o) const {
    // An empty reader marks a free slot, so a null or empty name matches none. Reader names are
    // compared without regard to case; the owner must be equal too.
    return !reader.empty() && owner == o && strcasecmp(reader.c_str(), r ? r : "") == 0;
}

// Finds the slot of this reader and owner or takes one, so a call can change the cache even when
// nothing matched. The index stays meaningful only while the caller holds the process mutex, as
// SetPin does.
std::size_t CGlobals::FindPinSlot(const char* reader, std::uint64_t owner) {
    std::lock_guard lock(process_mutex());
    const char* r = reader ? reader : "";
    for (std::size_t i = 0; i < kPinSlots; ++i)
        if (pins_[i].holds(r, owner)) return i;
    // Slot 0 is the fallback when no slot is free: with all ten taken, an eleventh reader and
    // owner pair replaces whatever slot 0 held.
    std::size_t slot = 0;
    for (std::size_t i = 0; i < kPinSlots; ++i)
        if (pins_[i].reader.empty()) {
            slot = i;
            break;
        }
    // Taken for another reader: the PINs of the one before go first.
    pins_[slot].clear();
    pins_[slot].reader = r;
    pins_[slot].owner = owner;
    return slot;
}

void CGlobals::SetPin(int pin, const SecureBuffer* value, const char* reader, std::uint64_t owner) {
    // PIN numbers index two-element arrays as pin - 1, so anything but 1 and 2 has to be turned
    // away first.
    if (pin != 1 && pin != 2) return;
    std::lock_guard lock(process_mutex());
    if (!value) {
        // Clearing never takes a slot, which would push out another
        // reader's PINs.
        for (auto& s : pins_)
            if (s.holds(reader, owner)) {
                s.pin[pin - 1].clear();
                s.state[pin - 1] = 0;
            }
        return;
    }
    PinSlot& s = pins_[FindPinSlot(reader, owner)];
    s.pin[pin - 1] = *value;
    // Assigned, not or-ed: a replaced PIN loses its verified bit. A state of 3 (cached and
    // verified) falls back to 1 until MarkVerified is called again.
    s.state[pin - 1] = kPinCached;
}

DWORD CGlobals::GetPin(int pin, const char* reader, SecureBuffer& value, bool* verified, std::uint64_t owner) {
    if (pin != 1 && pin != 2) return NTE_FAIL;
    std::lock_guard lock(process_mutex());
    for (auto& s : pins_) {
        if (!s.holds(reader, owner)) continue;
        // A slot can exist without this PIN, for instance when just the other one was cached or
        // after ClearPins, so the match alone proves nothing.
        if (!(s.state[pin - 1] & kPinCached)) return NTE_FAIL;
        value = s.pin[pin - 1];
        if (verified) *verified = (s.state[pin - 1] & kPinVerified) != 0;
        return 0;
    }
    return NTE_FAIL;
}

void CGlobals::MarkVerified(int pin, const char* reader, std::uint64_t owner) {
    if (pin != 1 && pin != 2) return;
    std::lock_guard lock(process_mutex());
    // The cached bit is required, so a PIN that was cleared in the meantime doesn't end up marked
    // as verified with no value behind it.
    for (auto& s : pins_)
        if (s.holds(reader, owner) && (s.state[pin - 1] & kPinCached)) s.state[pin - 1] |= kPinVerified;
}

// Empties the PINs but leaves reader and owner in place, so the slot stays assigned to that
// context. ClearOwner also resets those two, which is what makes a slot free again.
void CGlobals::ClearPins(const char* reader) {
    std::lock_guard lock(process_mutex());
    for (auto& s : pins_)
        if (!s.reader.empty() && strcasecmp(s.reader.c_str(), reader ? reader : "") == 0) s.clear();
}

void CGlobals::ClearOwner(std::uint64_t owner) {
    std::lock_guard lock(process_mutex());
    for (auto& s : pins_)
        if (!s.reader.empty() && s.owner == owner) {
            s.clear();
            s.reader.clear();
            s.owner = 0;
        }
}

// Returns the matching entry, or a fresh one that isn't in the list yet; the caller tells them
// apart by has_plaintext and passes a fresh one to AddDecryptCache once it has the plaintext. A
// hit moves to the newest end, so eviction takes the least recently used entry.
std::shared_ptr<DecryptEntry> CGlobals::LookupDecryptCache(const CardIdentity& card, DWORD key_spec,
                                                           const BYTE* ciphertext, DWORD length) {
    std::lock_guard lock(process_mutex());
    for (auto it = decrypt_.begin(); it != decrypt_.end(); ++it) {
        DecryptEntry& e = **it;
        if (e.key_spec != key_spec || e.card.card != card.card || e.card.reader != card.reader ||
            e.ciphertext.size() != length || !std::equal(e.ciphertext.begin(), e.ciphertext.end(), ciphertext))
            continue;
        // A copy of the shared pointer, taken before the erase so that the entry survives leaving
        // the list. The reference e must not be used after that erase.
        auto found = *it;
        decrypt_.erase(it);
        decrypt_.push_back(found);
        return found;
    }
    auto fresh = std::make_shared<DecryptEntry>();
    fresh->card = card;
    fresh->key_spec = key_spec;
    fresh->ciphertext.assign(ciphertext, length);
    return fresh;
}

// Stores the plaintext and lists the entry unless it is there already, then trims from the oldest
// end: an eleventh entry pushes out the first.
void CGlobals::AddDecryptCache(std::shared_ptr<DecryptEntry> entry, const BYTE* plaintext, DWORD length) {
    if (!entry) return;
    std::lock_guard lock(process_mutex());
    entry->plaintext.assign(plaintext, length);
    entry->has_plaintext = true;
    // An entry found by lookup is in the list already (at the newest end).
    if (std::find(decrypt_.begin(), decrypt_.end(), entry) == decrypt_.end()) decrypt_.push_back(std::move(entry));
    while (decrypt_.size() > kDecryptCacheSize) decrypt_.erase(decrypt_.begin());
}

void CGlobals::ClearDecryptCache() {
    std::lock_guard lock(process_mutex());
    // Drops the list's references; an entry that a caller still holds lives on until that holder
    // lets go.
    decrypt_.clear();
}

void CGlobals::DropCardDecryptCache(const char* reader) {
    std::lock_guard lock(process_mutex());
    std::erase_if(decrypt_, [&](const auto& e) { return strcasecmp(e->card.reader.c_str(), reader ? reader : "") == 0; });
}

char* CGlobals::GetText(std::uint32_t number) {
    Ref<IUiLogonHelper> helper;
    {
        std::lock_guard lock(mutex_);
        // Taken into a local Ref so that the helper is called without the mutex. The same pattern
        // in SelectReader and DisplayError keeps an open dialog from blocking Init, Provider and
        // GetRand.
        helper = helper_.get();
    }
    char* text = nullptr;
    if (helper && helper->get_text(number, &text) == 0 && text) return text;
    // Duplicated, not returned as a literal, because the caller frees the result whichever way it
    // came.
    return VeskStringDup("ERROR");
}

DWORD CGlobals::SelectReader(const char* text, std::uint32_t window, char** reader) {
    Ref<IUiLogonHelper> helper;
    {
        std::lock_guard lock(mutex_);
        helper = helper_.get();
    }
    // Any failure of the helper becomes NTE_BAD_KEYSET, whereas DisplayError passes the helper's
    // own code through.
    if (!helper || helper->select_reader(text, window, reader) != 0) return NTE_BAD_KEYSET;
    return 0;
}

DWORD CGlobals::DisplayError(std::uint32_t code, std::uint32_t window) {
    Ref<IUiLogonHelper> helper;
    {
        std::lock_guard lock(mutex_);
        helper = helper_.get();
    }
    if (!helper) return NTE_FAIL;
    return helper->display_error(code, window);
}

// Hashes the namespace followed by the name with MD5, without the name's terminator, and shapes
// the digest into a UUID. Equal inputs give equal UUIDs. A null function pointer selects the core
// library's lookup.
Guid CreateNameUuid(const Guid& ns, const std::string& name,
                    std::uint32_t (*alg_from_name)(const char*, AlgType, const Buffer&, IAlgAlgorithm**)) {
    if (!alg_from_name) alg_from_name = VeskAlgFromName;
    Guid nil{};
    Ref<IAlgAlgorithm> alg;
    Ref<IAlgHash> md5;
    if (alg_from_name("md5", AlgType::hash, Buffer{}, alg.put()) ||
        alg->query_interface(IAlgHash::iid, md5.put_void()))
        return nil;
    // The namespace in network byte order.
    BYTE space[16] = {BYTE(ns.data1 >> 24), BYTE(ns.data1 >> 16), BYTE(ns.data1 >> 8), BYTE(ns.data1),
                      BYTE(ns.data2 >> 8),  BYTE(ns.data2),       BYTE(ns.data3 >> 8), BYTE(ns.data3)};
    std::memcpy(space + 8, ns.data4, 8);
    Buffer digest;
    BufferView a({space, 16});
    BufferView b({reinterpret_cast<const BYTE*>(name.data()), name.size()});
    if (md5->init() || md5->update(a.get()) || md5->update(b.get()) || md5->final(digest) || digest.size < 16)
        return nil;
    BYTE* d = digest.data;
    // The top four bits become version 3 and the rest of the byte is kept: 0xA7 turns into 0x37.
    // Below, the top two bits of byte 8 become the variant 10: 0xFF turns into 0xBF. With these
    // bits set a result can't equal the nil UUID returned on failure.
    d[6] = BYTE((d[6] & 0x0F) | 0x30);
    d[8] = BYTE((d[8] & 0x3F) | 0x80);
    Guid g;
    // Reads the digest back in the same big-endian order. The casts come before the shifts because
    // a byte promotes to signed int, which can't hold 0x80 << 24.
    g.data1 = std::uint32_t(d[0]) << 24 | std::uint32_t(d[1]) << 16 | std::uint32_t(d[2]) << 8 | d[3];
    g.data2 = std::uint16_t(d[4] << 8 | d[5]);
    g.data3 = std::uint16_t(d[6] << 8 | d[7]);
    std::memcpy(g.data4, d + 8, 8);
    return g;
}

namespace {

// The card-event sink: a card that goes takes its cached PINs and cached
// decryptions with it; a reported PIN change drops that reader's PINs.
class CspCallback final : public ICardCallback, public sComBase {
public:
    explicit CspCallback(CGlobals* g) : g_(g) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCallback>(this, id, out);
    }
    std::uint32_t reader_in(const char*) override {
        DropFingerprintCache();
        return 0;
    }
    std::uint32_t reader_out(const char*) override {
        DropFingerprintCache();
        return 0;
    }
    std::uint32_t reader_event(const char* reader, std::uint32_t code) override {
        const char* r = reader ? reader : "";
        VESK_TRACE(TRC_LOGIC, " CSP: CspCallback:reader_event: Received event '%d' for unit '%s'\n", int(code), r);
        if (code != 1 && code != 2) {
            VESK_TRACE(TRC_VERBOSE, " CSP: CspCallback:reader_event: Unknown event '%d'\n", int(code));
            return 0;
        }
        const char* which = code == 1 ? "authentication" : "signature";
        VESK_TRACE(TRC_LOGIC,
                   " CSP: CspCallback:reader_event: Cached %s PIN for card in reader '%s' purged after reported PIN "
                   "change\n",
                   which, r);
        std::lock_guard lock(process_mutex());
        // Checked with the mutex held and kept until the return: the destructor needs the same
        // mutex to remove the object, so g_ stays usable for the rest of this call.
        if (!live_globals().count(g_)) return 0;
        // Clears both PINs of the reader for every owner, whichever of the two codes arrived; the
        // code selects the PIN passed to each context below.
        g_->ClearPins(r);
        for (const auto& c : live_contexts().all()) {
            if (strcasecmp(c->Reader().c_str(), r) != 0) continue;
            VESK_TRACE(TRC_LOGIC,
                       " CSP: CspCallback:reader_event: Cached %s PIN for reader '%s' purged after reported PIN "
                       "change\n",
                       which, r);
            c->SetPin(int(code), nullptr);
        }
        return 0;
    }
    std::uint32_t card_in(const char* reader) override {
        VESK_TRACE(TRC_LOGIC, " CSP: CspCallback:card_in: unit = '%s'\n", reader ? reader : "");
        DropFingerprintCache();
        return 0;
    }
    // A card that goes takes the PINs of every reader with an open context
    // (a swapped card must not find them) and its own decryptions.
    std::uint32_t card_out(const char* reader) override {
        VESK_TRACE(TRC_LOGIC, " CSP: CspCallback:card_out: unit = '%s'\n", reader ? reader : "");
        DropFingerprintCache();
        std::lock_guard lock(process_mutex());
        if (!live_globals().count(g_)) return 0;
        g_->ClearPins(reader);
        for (const auto& c : live_contexts().all()) g_->ClearPins(c->Reader().c_str());
        g_->DropCardDecryptCache(reader);
        VESK_TRACE(TRC_LOGIC, " CSP: CspCallback:card_out: PIN cached purged\n");
        return 0;
    }

private:
    // Not owned, and possibly dangling once the object is gone: look it up in live_globals() under
    // the process mutex before using it.
    CGlobals* g_;
};

} // namespace

Ref<ICardCallback> make_csp_callback(CGlobals* globals) {
    return Ref<ICardCallback>::adopt(new CspCallback(globals));
}

} // namespace vesk::csp
