/*
 * Stores certificates and CRLs as numbered entries under Data in a registry-backed store and finds
 * them again through index keys derived from their contents. Open comes first, since it sets the
 * name and index the other CStore methods use, and rebuilds an index of another version. Adding
 * and deleting run in one StoreTransaction covering both entry and index, so an early return
 * commits neither. Reads go through a process-wide ReadCache stamped with the store's state;
 * callers take that state before they read, so a later write makes the cached answer stale instead
 * of wrong.
 */
#include "core/store/certdb/database.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <strings.h>

#include "core/cert/ext/cert_text.h"
#include "core/cert/x509obj/crl_cache.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "core/store/certdb/registry_io.h"

namespace vesk {

using namespace vyx;
namespace io = certdb_io;

namespace {

// When set, AddEntry takes its write-error path after the blob is written, and DeleteEntry
// (through the flag below) returns after the index is cleaned but before the entry goes. Both
// leave their transaction uncommitted.
std::atomic<bool> g_fail_after_blob{false};
std::atomic<bool> g_fail_delete{false};

// The store that every user's processes write; its first opener makes it.
bool created_on_open(const std::string& name) { return ::strcasecmp(name.c_str(), "CertificateCache") == 0; }

std::string id_text(std::uint32_t id) { return std::to_string(id); }

// An entry name is the id in decimal; anything else in Data is no entry.
bool parse_id(const std::string& name, std::uint32_t* id) {
    // Ten characters is the length of 4294967295, the largest 32-bit id. The limit also keeps the
    // sum below from overflowing: ten nines are 9999999999, far inside 64 bits.
    if (name.empty() || name.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + std::uint64_t(c - '0');
    }
    // 4294967296 has ten digits and passes the length test, so the range is checked here. 0 is
    // refused because ids start at 1 and 0 stands for "no entry" elsewhere, as in find_copy.
    if (v == 0 || v > 0xFFFFFFFFu) return false;
    *id = std::uint32_t(v);
    return true;
}

// Texts made here end up in validity keys, so filing and searching have to agree on the form
// index_time_text gives.
std::uint32_t time_text(ICertUTCTime* t, std::string* out) {
    TTime v{};
    if (std::uint32_t rc = t->get_time(v)) return rc;
    *out = index_time_text(v);
    return 0;
}

std::uint32_t name_text(ICertName* name, std::string* out) {
    char* t = nullptr;
    if (std::uint32_t rc = name->to_string(&t)) return rc;
    *out = take_string(t);
    return 0;
}

// An absent list, a failed copy of the identifier and an extension that is not there all give an
// empty reference; callers treat each as "no such extension".
Ref<ICertExtension> find_ext(ICertExtensionList* list, const ObjectIdentifierConst& oid) {
    Ref<ICertExtension> e;
    Buffer b;
    if (!list || b.assign(oid.data, oid.size) || list->find_extension(b, e.put())) return {};
    return e;
}

// The extensions of a v2 CRL; null for a v1 list (which has none).
Ref<ICertExtensionList> crl_extensions(ICertCRL* crl) {
    std::uint16_t version = 0;
    Ref<ICertExtensionList> list;
    if (crl->get_version(&version) || version != 2 || crl->get_extensions(list.put())) return {};
    return list;
}

// What the readers of a store found in its file while the file is unchanged
// (its state, which every committed write of any process changes): the ids
// a search found and the type and DER of entries. A verification asks the
// trusted store and the cache the same few things many times over.
class ReadCache {
public:
    // True only when the store was cached under exactly this state and the query was put before. A
    // hit with an empty list is a valid answer: the search was made and found nothing.
    bool find_ids(const std::string& store, std::uint64_t state, const std::string& query, CIdList& out) {
        std::lock_guard lock(mutex_);
        Files* f = at(store, state);
        if (!f) return false;
        auto hit = f->ids.find(query);
        if (hit == f->ids.end()) return false;
        // Running out of memory while copying counts as a miss, so the caller goes on to read the
        // store itself.
        try {
            out = hit->second;
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    // The state must be the one read before the search whose result is put here, not one read
    // afterwards.
    void put_ids(const std::string& store, std::uint64_t state, const std::string& query, const CIdList& ids) {
        std::lock_guard lock(mutex_);
        try {
            Files& f = reset(store, state);
            // A full map is emptied as a whole instead of dropping one item. This happens before
            // the insert, so the map never holds more than kMaxItems.
            if (f.ids.size() >= kMaxItems) f.ids.clear();
            f.ids.insert_or_assign(query, ids);
        } catch (const std::bad_alloc&) {
            files_.clear(); // only a cache
        }
    }
    // The entry's DER (when data) and type (when type).
    bool find_entry(const std::string& store, std::uint64_t state, std::uint32_t id, Buffer* data, std::string* type) {
        std::lock_guard lock(mutex_);
        Files* f = at(store, state);
        if (!f) return false;
        auto hit = f->entries.find(id);
        // An entry can be partly filled, since put_entry and put_time each add what they have. A
        // wanted part that is missing makes this a miss; an empty type counts as missing.
        if (hit == f->entries.end() || (data && !hit->second.has_data) || (type && hit->second.type.empty()))
            return false;
        try {
            if (type) *type = hit->second.type;
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (data && data->assign(hit->second.data.data(), hit->second.data.size())) return false;
        return true;
    }
    // Merges into what is cached for the id: a null data or type leaves that part as it was, so a
    // type put earlier survives a later put of the DER.
    void put_entry(const std::string& store, std::uint64_t state, std::uint32_t id, const Buffer* data,
                   const std::string* type) {
        // Checked before anything is stored, so an entry with a DER over the limit gets neither
        // its DER nor its type cached by this call.
        if (data && data->size > kMaxData) return;
        std::lock_guard lock(mutex_);
        try {
            Files& f = reset(store, state);
            if (f.entries.size() >= kMaxItems) f.entries.clear();
            Entry& e = f.entries[id];
            if (data) {
                // has_data is set after the bytes are in place. If the copy throws, the handler
                // below drops the whole cache, so no half-filled entry remains.
                e.data.assign(data->data, data->data + data->size);
                e.has_data = true;
            }
            if (type) e.type = *type;
        } catch (const std::bad_alloc&) {
            files_.clear();
        }
    }

    // The time has its own flag because a zeroed TTime could not be told from a time that was not
    // put.
    bool find_time(const std::string& store, std::uint64_t state, std::uint32_t id, TTime* out) {
        std::lock_guard lock(mutex_);
        Files* f = at(store, state);
        if (!f) return false;
        auto hit = f->entries.find(id);
        if (hit == f->entries.end() || !hit->second.has_time) return false;
        *out = hit->second.time;
        return true;
    }
    void put_time(const std::string& store, std::uint64_t state, std::uint32_t id, const TTime& t) {
        std::lock_guard lock(mutex_);
        try {
            Files& f = reset(store, state);
            if (f.entries.size() >= kMaxItems) f.entries.clear();
            Entry& e = f.entries[id];
            e.time = t;
            e.has_time = true;
        } catch (const std::bad_alloc&) {
            files_.clear();
        }
    }

    // The entry a search for a stored copy of that DER found (0: none).
    bool find_copy(const std::string& store, std::uint64_t state, const Buffer& der, std::uint32_t* id) {
        std::lock_guard lock(mutex_);
        Files* f = at(store, state);
        if (!f) return false;
        // The view lets the lookup hash the caller's DER bytes in place; TextHash and the
        // transparent equality make that possible without building a std::string for each lookup.
        auto hit = f->copies.find(std::string_view(reinterpret_cast<const char*>(der.data), std::size_t(der.size)));
        if (hit == f->copies.end()) return false;
        *id = hit->second;
        return true;
    }
    // The whole DER is the map key, so a hit means equal bytes and not just equal hashes. An id of
    // 0 is put as well, to remember a search that found nothing.
    void put_copy(const std::string& store, std::uint64_t state, const Buffer& der, std::uint32_t id) {
        if (der.size > kMaxData) return;
        std::lock_guard lock(mutex_);
        try {
            Files& f = reset(store, state);
            if (f.copies.size() >= kMaxItems) f.copies.clear();
            f.copies.insert_or_assign(std::string(reinterpret_cast<const char*>(der.data), std::size_t(der.size)), id);
        } catch (const std::bad_alloc&) {
            files_.clear();
        }
    }

    using Names = std::shared_ptr<const std::vector<std::string>>;
    // Null is a miss; a store with an empty Data gives a non-null empty list. The shared pointer
    // keeps the list alive for a caller after the lock is gone and after reset has dropped it
    // here.
    Names find_names(const std::string& store, std::uint64_t state) {
        std::lock_guard lock(mutex_);
        Files* f = at(store, state);
        return f ? f->names : nullptr;
    }
    void put_names(const std::string& store, std::uint64_t state, Names names) {
        std::lock_guard lock(mutex_);
        try {
            reset(store, state).names = std::move(names);
        } catch (const std::bad_alloc&) {
            files_.clear();
        }
    }

private:
    // Holds for each map of each store separately. With kMaxData this bounds the DER bytes of one
    // map to 256 * 65536 = 16777216.
    static constexpr std::size_t kMaxItems = 256;
    // Hashes strings and views alike, which a lookup by string_view needs; the copies map is the
    // one that uses it.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    static constexpr std::uint64_t kMaxData = 65536;
    struct Entry {
        std::vector<std::uint8_t> data;
        bool has_data = false;
        std::string type;
        TTime time{};
        bool has_time = false;
    };
    // What is known of one store in one state. The state 0 of a fresh object matches no lookup,
    // because callers leave the cache alone when the store's state reads as 0.
    struct Files {
        std::uint64_t state = 0;
        std::unordered_map<std::string, CIdList> ids;
        std::unordered_map<std::uint32_t, Entry> entries;
        std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> copies; // by DER
        std::shared_ptr<const std::vector<std::string>> names; // of Data, in enumeration order
    };
    // The caller must hold mutex_, and the pointer is good only while it does: another thread's
    // put may clear the map. States are compared for equality, not order, so any change is a miss.
    Files* at(const std::string& store, std::uint64_t state) {
        auto f = files_.find(store);
        return f != files_.end() && f->second.state == state ? &f->second : nullptr;
    }
    // The caller must hold mutex_. Contents of another state are dropped before the new state is
    // set, so answers of two states never mix. A slow reader that puts state 5 after another put
    // state 6 throws the newer contents away; readers at 6 then miss and read the store again,
    // which costs time but gives no wrong answer.
    Files& reset(const std::string& store, std::uint64_t state) {
        Files& f = files_[store];
        if (f.state != state) {
            f.ids.clear();
            f.entries.clear();
            f.copies.clear();
            f.names.reset();
            f.state = state;
        }
        return f;
    }
    // Guards files_ and everything under it. It is not recursive, so at and reset rely on the
    // public methods to have locked it and must not lock it themselves.
    std::mutex mutex_;
    std::unordered_map<std::string, Files> files_;
};

// The static is initialised once even when several threads arrive together, and the one cache
// serves every CStore of the process.
ReadCache& read_cache() {
    static ReadCache* c = new ReadCache; // never destroyed: stores are used until the end
    return *c;
}

// The text of a search: its keys in order and whether valued keys apply.
bool query_text(const IndexKeyList& keys, bool exact_only, std::string* out) {
    // The leading letter keeps the two kinds of search apart, as the same keys can find fewer ids
    // when the valued ones are applied. After it each key adds \x1f, its kind, \x1e and its
    // value's text, so two keys of kinds 3 and 4 give "A\x1f3\x1ea\x1e..." only if the separators
    // are left out of order; keep both separators. The same keys in another order are cached as
    // another query.
    out->assign(exact_only ? "E" : "A");
    for (const auto& k : keys) {
        std::string t;
        // A value without a text form makes the whole search uncacheable; FindEntries then
        // searches the index directly.
        if (CIndex::ValueToText(k.value.get(), &t)) return false;
        *out += '\x1f' + std::to_string(k.kind) + '\x1e' + t;
    }
    return true;
}

} // namespace

// These switches act on every store in the process and stay on until turned off.
void certdb_fail_after_blob(bool on) { g_fail_after_blob.store(on); }
void certdb_fail_delete(bool on) { g_fail_delete.store(on); }

// The name is kept for the message of commit. After a successful begin, the owner must reach
// commit for its writes to count; leaving earlier gives them up.
std::uint32_t StoreTransaction::begin(const std::string& store) {
    store_ = store;
    if (txn_.begin("Qorvel", "Vesk", store.c_str(), 0))
        return VeskReportError(E_REGISTRY_ERROR, "Can't open certificate store %s", store.c_str());
    return 0;
}

std::uint32_t StoreTransaction::commit() {
    if (txn_.commit()) return VeskReportError(E_REGISTRY_ERROR, "Can't write to certificate store %s", store_.c_str());
    return 0;
}

// ---- Index keys ------------------------------------------------------------

std::uint32_t IndexCertificate(ICertCertificate* cert, IndexKeyList& keys) {
    // Keys are appended to the caller's list, so after an error it holds a part of them and must
    // not be filed. The result has to depend on the certificate alone: EntryKeys computes the keys
    // again at deletion to find where the entry was filed.
    keys.push_back(index_key_extnum(kIndexSearchType, kSearchCert));
    Buffer serial;
    if (std::uint32_t rc = cert->get_serial(serial)) return rc;
    keys.push_back(index_key_bytes(kIndexSerial, serial));
    Ref<ICertName> issuer, subject;
    std::string text;
    if (std::uint32_t rc = cert->get_issuer(issuer.put())) return rc;
    if (std::uint32_t rc = name_text(issuer.get(), &text)) return rc;
    keys.push_back(index_key_text(kIndexIssuerName, text));
    if (std::uint32_t rc = cert->get_subject(subject.put())) return rc;
    if (std::uint32_t rc = name_text(subject.get(), &text)) return rc;
    keys.push_back(index_key_text(kIndexSubjectName, text));
    Ref<ICertUTCTime> from, to;
    std::string a, b;
    if (std::uint32_t rc = cert->get_not_before(from.put())) return rc;
    if (std::uint32_t rc = time_text(from.get(), &a)) return rc;
    if (std::uint32_t rc = cert->get_not_after(to.put())) return rc;
    if (std::uint32_t rc = time_text(to.get(), &b)) return rc;
    // Start and end are joined into one key, where IndexCrl may file a start alone.
    keys.push_back(index_key_text(kIndexValidity, a + "-" + b));

    // Stays empty when the subject carries no address, which lets the comparison with the
    // alternative names further down accept any address.
    std::string email;
    {
        Ref<ICertAVA> ava;
        Buffer type, value;
        std::uint16_t subtype = 0;
        // The address is optional: a failure anywhere in this chain skips the key and does not
        // fail the certificate.
        if (!type.assign(oidEmailAddress.data, oidEmailAddress.size) && subject->find_ava(type, ava.put()) == 0 &&
            ava && ava->get_value(value, &subtype) == 0 && value.size) {
            email.assign(reinterpret_cast<const char*>(value.data), std::size_t(value.size));
            keys.push_back(index_key_text(kIndexEmail, email));
        }
    }

    Ref<ICertExtensionList> exts;
    // Names, serial and validity are enough for a certificate without extensions, so it ends here
    // with success.
    if (cert->get_extensions(exts.put()) || !exts) return 0;
    std::uint32_t is = 0;
    if (Ref<ICertExtension> e = find_ext(exts.get(), oidCeSubjectKeyIdentifier)) {
        Ref<ISComAny> v;
        // An extension that is there but whose value cannot be fetched fails the indexing, while a
        // value of an unexpected type is passed over. The two extensions after this one follow the
        // same rule.
        if (std::uint32_t rc = e->get_value(v.put())) return rc;
        Buffer id;
        if (v && v->is_type(kAnyBytes, &is) == 0 && is && any_read_buffer_copy(v.get(), &id) == 0)
            keys.push_back(index_key_bytes(kIndexKeyId, id));
    }
    if (Ref<ICertExtension> e = find_ext(exts.get(), oidCeKeyUsage)) {
        Ref<ISComAny> v;
        if (std::uint32_t rc = e->get_value(v.put())) return rc;
        std::uint32_t bits = 0;
        if (v && v->is_type(kAnyUlong, &is) == 0 && is && v->read_u32(&bits) == 0)
            keys.push_back(index_key_ulong(kIndexKeyUsage, bits));
    }
    if (Ref<ICertExtension> e = find_ext(exts.get(), oidCeSubjectAltName)) {
        Ref<ISComAny> v;
        if (std::uint32_t rc = e->get_value(v.put())) return rc;
        CertGeneralNames names;
        if (v && v->is_type(kAnyGeneralNames, &is) == 0 && is && any_read_general_names(v.get(), &names) == 0) {
            for (auto& n : names) {
                std::string mail;
                // Skips names that are not of type 1, carry no value or do not read as text; the
                // loop then tries the next one.
                if (n.type != 1 || !n.value || n.value->is_type(kAnyText, &is) || !is ||
                    any_read_text(n.value.get(), &mail))
                    continue;
                // The first name that reads as a mail text ends the loop whether or not it is
                // filed. A certificate thus gets at most two mail keys, the subject's and one
                // different from it.
                if (!mail.empty() && mail != email) keys.push_back(index_key_text(kIndexEmail, mail));
                break;
            }
        }
    }
    return 0;
}

// Writes which part of the revocations a CRL covers as one fixed-form text, usable as an index
// key. It has no failing path.
std::uint32_t CrlScopeText(ICertCRL* crl, std::string* out) {
    IdpInfo idp;
    Ref<ICertExtensionList> exts = crl_extensions(crl);
    // A list without the extension covers everything. This text is exactly what the format below
    // gives for all flags false and no reasons, so both kinds of unrestricted list share one key.
    if (!exts || !issuing_distribution_point(*exts, &idp)) {
        *out = "OUC:F|OCA:F|R:0xFF|ICRL:F|OAC:F";
        return 0;
    }
    // Reasons of 0 are written as 0xFF, meaning no restriction. A list for user certificates only,
    // with reasons 0x60, gives "OUC:T|OCA:F|R:0x60|ICRL:F|OAC:F". Even with eight hex digits the
    // text has 37 characters, well within the buffer.
    char t[96];
    std::snprintf(t, sizeof t, "OUC:%s|OCA:%s|R:0x%X|ICRL:%s|OAC:%s", idp.onlyContainsUserCerts ? "T" : "F",
                  idp.onlyContainsCACerts ? "T" : "F", idp.onlySomeReasons ? idp.onlySomeReasons : 0xFFu,
                  idp.indirectCRL ? "T" : "F", idp.onlyContainsAttributeCerts ? "T" : "F");
    *out = t;
    return 0;
}

// Full and delta lists get different type keys, so a search for one does not return the other. As
// with certificates, the same list must give the same keys each time, or its removal would look in
// the wrong places.
std::uint32_t IndexCrl(ICertCRL* crl, IndexKeyList& keys) {
    Ref<ICertExtensionList> exts = crl_extensions(crl);
    std::uint32_t base = 0;
    // A version 1 list has no extensions and is therefore filed as a full list. base is meaningful
    // only when this is true.
    const bool delta = exts && delta_crl_indicator(*exts, &base);
    keys.push_back(index_key_extnum(kIndexSearchType, delta ? kSearchDeltaCrl : kSearchCrl));
    Ref<ICertName> issuer;
    std::string text;
    if (std::uint32_t rc = crl->get_issuer(issuer.put())) return rc;
    if (std::uint32_t rc = name_text(issuer.get(), &text)) return rc;
    keys.push_back(index_key_text(kIndexIssuerName, text));
    Ref<ICertUTCTime> from, to;
    if (std::uint32_t rc = crl->get_this_update(from.put())) return rc;
    if (std::uint32_t rc = time_text(from.get(), &text)) return rc;
    // Without a next update the list holds from its this-update on.
    std::string end;
    // A next update that is missing or unreadable leaves the start alone as the validity text and
    // is not an error.
    if (crl->get_next_update(to.put()) == 0 && to && time_text(to.get(), &end) == 0) text += "-" + end;
    keys.push_back(index_key_text(kIndexValidity, text));
    if (std::uint32_t rc = CrlScopeText(crl, &text)) return rc;
    keys.push_back(index_key_text(kIndexCrlScope, text));
    std::string number;
    // The text only tells whether the number extension is there; the filed value comes from
    // get_crl_number, whose failure ends the indexing. A list without the extension simply gets no
    // number key.
    if (exts && crl_number_text(*exts, &number)) {
        std::uint32_t n = 0;
        if (std::uint32_t rc = crl->get_crl_number(&n)) return rc;
        keys.push_back(index_key_ulong(kIndexCrlNumber, n));
    }
    // Files the number of the base list the delta builds on, next to the delta's own number above.
    if (delta) keys.push_back(index_key_extnum(kIndexDeltaCrlNumber, base));
    return 0;
}

// ---- CStore ------------------------------------------------------------------

CStore::~CStore() {
    if (!name_.empty()) VESK_TRACE(TRC_VERBOSE, "VESK: Close %s\n", name_.c_str());
}

// Checks that the store exists and that its index has the current layout, and rebuilds the index
// if not. Name and index are set before anything can fail, because Regenerate and the entry
// readers need both.
std::uint32_t CStore::Open(const char* name, const Guard& guard) {
    name_ = name ? name : "";
    index_ = std::make_unique<CIndex>(name_);
    CfgKeyPtr store;
    std::uint32_t rc = io::open_store(name_, 0, store);
    // Any other missing store falls through to the error below; opening must not bring a store
    // into being by a mistyped name.
    if (rc == CfgNotFound && created_on_open(name_)) {
        // The first opener makes the shared cache, already at the current
        // layout. Openers that race all succeed: each finds or makes it.
        CfgKeyPtr made;
        std::uint32_t v = 0;
        // The version is written only where none can be read, so an opener that lost the race does
        // not overwrite what the winner set. Failures here are not looked at: the plain reopen
        // below decides the outcome.
        if (io::open_store(name_, CfgFlagWrite | CfgFlagCreate, made) == CfgOk &&
            io::read_dword(made.get(), "IndexVersion", &v) != CfgOk)
            (void)io::write_dword(made.get(), "IndexVersion", kIndexVersion);
        made.reset();
        rc = io::open_store(name_, 0, store);
    }
    if (rc) return VeskReportError(E_REGISTRY_ERROR, "%d", int(rc));
    std::uint32_t version = 0;
    // A version that cannot be read counts as an outdated one and leads to a rebuild.
    if (io::read_dword(store.get(), "IndexVersion", &version) != CfgOk) version = 0;
    if (version == kIndexVersion) return 0;
    // The read handle is let go before the rebuild opens the store for writing. With a guard the
    // rebuild runs inside it, so the caller controls what surrounds the rewrite; without one it
    // runs directly.
    store.reset();
    if (guard) return guard([this] { return Regenerate(); });
    return Regenerate();
}

// Throws the old index away and files every listed entry again from its stored DER. Entries
// themselves are not changed.
std::uint32_t CStore::Regenerate() {
    CfgKeyPtr store;
    std::uint32_t rc = io::open_store(name_, 0, store);
    std::uint32_t version = 0;
    // Open looked at the version before the guard ran, so it is read again here; without this a
    // process that waited would repeat a finished rebuild.
    if (rc == CfgOk && io::read_dword(store.get(), "IndexVersion", &version) == CfgOk && version == kIndexVersion)
        return 0; // another process regenerated it meanwhile
    store.reset();
    // One transaction: a failure (or a death) part-way leaves the old index
    // and version, so the next open starts over.
    vyx::CfgTransaction txn;
    rc = txn.begin("Qorvel", "Vesk", name_.c_str(), 0);
    // Opened after begin, so the removals and writes that follow belong to the transaction.
    if (rc == CfgOk) rc = io::open_store(name_, CfgFlagWrite | CfgFlagCreate, store);
    if (rc) {
        VESK_TRACE(TRC_ERROR, "VESK: Open %s can't open registry. %s\\%s\\%s CfgOpen returned error %u\n", name_.c_str(),
                   "Qorvel", "Vesk", name_.c_str(), rc);
        return VeskReportError(E_REGISTRY_ERROR, "Could not open registry, CfgOpen returned error %d", int(rc));
    }
    VESK_TRACE(TRC_ERROR, "VESK: Open %s upgrade index\n", name_.c_str());
    // A store does not hold all of these keys, so a failure to remove one is expected and ignored.
    for (const char* old : {"IndexByName", "IndexByBlob", "Index"}) (void)io::remove(store.get(), old);

    // Becomes IndexCount, from which AllocEntry takes the next id. It has to cover every entry
    // filed, or a new entry would get the key of an existing one: entries 3, 7 and 5 give 7, and
    // the next id is 8.
    std::uint32_t largest = 0;
    // The entry names at once, in their enumeration order; a name that is
    // no id (another user can write the file) is no entry and is passed
    // over, a read failure ends the walk.
    std::vector<std::string> names;
    {
        CfgKeyPtr entries;
        // Without a Data key the list stays empty and the rebuild ends with an empty index and a
        // count of 0.
        if (io::open_sub(store.get(), "Data", 0, entries) == CfgOk) (void)CfgListSubKeys(entries.get(), &names);
    }
    for (const auto& name : names) {
        std::uint32_t id = 0;
        Buffer data;
        std::string type;
        if (!parse_id(name, &id)) continue;
        if (GetEntryData(id, data) || GetEntryType(id, &type)) break;
        if (id > largest) largest = id;
        IndexKeyList keys;
        if (type == "cert") {
            Ref<ICertCertificate> cert;
            // Returning here leaves the transaction uncommitted, so one entry that does not load
            // keeps the old index in place and makes Open fail.
            if (std::uint32_t e = VeskLoadCertificate(&data, cert.put())) return e;
            if (IndexCertificate(cert.get(), keys)) return VeskChainError(E_STORE_ERROR, "Failed indexing certificate");
        } else if (type == "crl") {
            Ref<ICertCRL> crl;
            if (std::uint32_t e = VeskLoadCrl(&data, crl.put())) return e;
            if (IndexCrl(crl.get(), keys)) return VeskChainError(E_STORE_ERROR, "Failed indexing CRL");
        } else {
            VESK_TRACE(TRC_ERROR, "VESK: Open %s invalid type %s found\n", name_.c_str(), type.c_str());
            return VeskReportError(E_STORE_ERROR, "Invalid type found in database");
        }
        for (const auto& k : keys)
            if (index_->AddIndex(k.kind, k.value.get(), id))
                return VeskChainError(E_STORE_ERROR, "Failed indexing database");
    }
    // Count and version go into the same transaction as the index, so no reader can see the new
    // version with an index still being filled.
    if (io::write_dword(store.get(), "IndexCount", largest) ||
        io::write_dword(store.get(), "IndexVersion", kIndexVersion))
        return VeskReportError(E_REGISTRY_ERROR, "Could not set registry entry");
    store.reset();
    if (txn.commit()) return VeskReportError(E_REGISTRY_ERROR, "Could not set registry entry");
    return 0;
}

// Takes the next id by raising IndexCount. The caller must have a transaction open, as AddEntry
// does; otherwise two writers could read the same count and get the same id. DeleteEntry does not
// lower the count, so a freed id is not handed out straight away.
std::uint32_t CStore::AllocEntry(std::uint32_t* id) {
    CfgKeyPtr store;
    if (io::open_store(name_, CfgFlagWrite | CfgFlagCreate, store)) {
        VESK_TRACE(TRC_ERROR, "VESK: AllocEntry %s can't open registry\n", name_.c_str());
        return VeskReportError(E_REGISTRY_ERROR, "Can't open certificate store %s", name_.c_str());
    }
    std::uint32_t count = 0;
    // A count of 41 gives id 42; a store without a count starts at 1. After 4294967295 the sum
    // wraps to 0, which the next line refuses because 0 is no id.
    std::uint32_t next = io::read_dword(store.get(), "IndexCount", &count) == CfgOk ? count + 1 : 1;
    if (next == 0) return VeskReportError(E_STORE_ERROR, "No entry ids left in certificate store %s", name_.c_str());
    if (io::write_dword(store.get(), "IndexCount", next)) {
        VESK_TRACE(TRC_ERROR, "VESK: AllocEntry %s can't set registry\n", name_.c_str());
        return VeskReportError(E_REGISTRY_ERROR, "Can't write to certificate store %s", name_.c_str());
    }
    *id = next;
    return 0;
}

// Writes id, DER, type, time and index keys as one unit. It does not look for an existing copy:
// adding the same DER twice makes two entries, so a caller that wants one has to search first.
std::uint32_t CStore::AddEntry(const Buffer& der, const char* type, const IndexKeyList& keys, std::uint32_t* added) {
    VESK_TRACE(TRC_VERBOSE, "VESK: AddEntry %s enter\n", name_.c_str());
    StoreTransaction txn;
    // Must come before AllocEntry and the opens below, so that a failure anywhere also takes back
    // the raised count.
    if (std::uint32_t rc = txn.begin(name_)) return rc;
    std::uint32_t id = 0;
    if (std::uint32_t rc = AllocEntry(&id)) return rc;
    const std::uint32_t w = CfgFlagWrite | CfgFlagCreate;
    CfgKeyPtr store, data, entry;
    if (io::open_store(name_, w, store)) {
        VESK_TRACE(TRC_ERROR, "VESK: AddEntry %s can't open registry\n", name_.c_str());
        return VeskReportError(E_REGISTRY_ERROR, "Can't open certificate store %s", name_.c_str());
    }
    if (io::open_sub(store.get(), "Data", w, data)) {
        VESK_TRACE(TRC_ERROR, "VESK: AddEntry %s can't select data registry\n", name_.c_str());
        return VeskReportError(E_REGISTRY_ERROR, "Can't select certificate store %s", name_.c_str());
    }
    if (io::open_sub(data.get(), id_text(id).c_str(), w, entry)) {
        VESK_TRACE(TRC_ERROR, "VESK: AddEntry %s can't select entry registry\n", name_.c_str());
        return VeskReportError(E_REGISTRY_ERROR, "Can't select entry for certificate store %s", name_.c_str());
    }
    bool failed = false;
    // A DER shorter than one piece is a single Blob value. One of exactly kBlobPiece bytes takes
    // the other branch and becomes Blob0 alone; two and a half pieces become Blob0 and Blob1 in
    // full and Blob2 with the rest. entry_parts relies on this numbering, starting at 0 without
    // gaps.
    if (der.size > 0 && der.size < kBlobPiece) {
        failed = io::write_binary(entry.get(), "Blob", der.data, std::uint32_t(der.size)) != CfgOk;
    } else {
        for (std::uint64_t at = 0, n = 0; at < der.size && !failed; at += kBlobPiece, ++n) {
            const std::uint64_t len = std::min(kBlobPiece, der.size - at);
            failed = io::write_binary(entry.get(), ("Blob" + std::to_string(n)).c_str(), der.data + at,
                                      std::uint32_t(len)) != CfgOk;
        }
    }
    if (!failed && g_fail_after_blob.load()) failed = true;
    TTime now{};
    char when[64] = "";
    // If the clock cannot be read, AddTime is stored as an empty text. The entry is still added,
    // but GetEntryTime will report an error for it. The format has to stay readable by the sscanf
    // in entry_parts.
    if (get_now(&now) == 0)
        std::snprintf(when, sizeof when, "%d-%02d-%02d %02d:%02d:%02d", now.year, now.month, now.day, now.hour,
                      now.minute, now.second);
    // After a failed blob neither text is written; the three cases share one error.
    if (failed || io::write_text(entry.get(), "Type", type) || io::write_text(entry.get(), "AddTime", when)) {
        VESK_TRACE(TRC_ERROR, "VESK: AddEntry %s can't write registry\n", name_.c_str());
        return VeskReportError(E_REGISTRY_ERROR, "Can't write to certificate store %s", name_.c_str());
    }
    entry.reset();
    data.reset();
    store.reset();
    // Filed inside the same transaction as the entry, so a search cannot find an id without its
    // data, nor can an entry be stored without its keys.
    for (const auto& k : keys)
        if (std::uint32_t rc = index_->AddIndex(k.kind, k.value.get(), id)) return rc;
    if (std::uint32_t rc = txn.commit()) return rc;
    // Set after the commit, so a caller never receives the id of an entry that was not stored.
    if (added) *added = id;
    return 0;
}

namespace {
// What an entry key holds, from one read of all its values: each part with
// whether it is there in the form its reader wants (Type and AddTime texts,
// the DER as Blob or as Blob0, Blob1, ... binary pieces).
struct EntryParts {
    bool has_type = false;
    std::string type;
    bool has_data = false;
    Buffer data;
    bool has_time = false;
    TTime time{};
};

// Names match without regard to case, and the first match wins. The length test refuses a stored
// name with a NUL inside: "Type", a NUL and "x" equals "Type" for strcasecmp but is 6 bytes long,
// not 4.
const CfgValue* find_value(const std::vector<CfgValue>& values, const char* name) {
    for (const auto& v : values)
        if (::strcasecmp(v.name.c_str(), name) == 0 && v.name.size() == std::strlen(name)) return &v;
    return nullptr;
}

// A text as the registry reads it back: cut at its first NUL.
bool value_text(const CfgValue* v, std::string* out) {
    if (!v || v->type != CfgTypeString) return false;
    std::size_t n = 0;
    while (n < v->data.size() && v->data[n]) ++n;
    out->assign(reinterpret_cast<const char*>(v->data.data()), n);
    return true;
}

// A missing or mistyped part is not an error here; it leaves its flag false, and the caller that
// needs the part reports it. The one failure is running out of memory.
std::uint32_t entry_parts(const std::vector<CfgValue>& values, EntryParts* out) {
    auto binary = [&](const char* name) {
        const CfgValue* v = find_value(values, name);
        return v && v->type == CfgTypeBinary ? v : nullptr;
    };
    out->has_type = value_text(find_value(values, "Type"), &out->type);
    // A single Blob takes precedence, and pieces are looked at only without one.
    if (const CfgValue* blob = binary("Blob")) {
        if (out->data.assign(blob->data.data(), blob->data.size())) return VeskReportError(107, "Out of memory");
        out->has_data = true;
    } else if (binary("Blob0")) {
        std::vector<std::uint8_t> all;
        // Collects pieces in number order and stops at the first number that is not there as a
        // binary value.
        for (std::uint32_t n = 0;; ++n) {
            const CfgValue* piece = binary(("Blob" + std::to_string(n)).c_str());
            if (!piece) break;
            all.insert(all.end(), piece->data.begin(), piece->data.end());
        }
        if (out->data.assign(all.data(), all.size())) return VeskReportError(107, "Out of memory");
        out->has_data = true;
    }
    std::string when;
    TTime t{};
    // All six numbers must be read. They go into a local first, so a text that breaks off half-way
    // leaves the result's time untouched.
    if (value_text(find_value(values, "AddTime"), &when) &&
        std::sscanf(when.c_str(), "%d-%d-%d %d:%d:%d", &t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second) == 6) {
        out->time = t;
        out->has_time = true;
    }
    return 0;
}

std::uint32_t no_blob(const std::string& store_name) {
    VESK_TRACE(TRC_ERROR, "VESK: GetEntryData %s could not read registry \"blob\" for %s\n", store_name.c_str(),
               store_name.c_str());
    return VeskReportError(E_REGISTRY_ERROR, "Can't read certificate store %s", store_name.c_str());
}

// Data\<name> of a store, every value in one read; the failure texts are
// those of the entry readers.
std::uint32_t read_entry(const std::string& store_name, const std::string& name, const char* op, EntryParts* out) {
    // Reads past the cache. op is the name of the calling operation and serves the trace only. The
    // name is used as given, which lets ListEntry read the very key it enumerated.
    CfgKeyPtr store, data;
    if (io::open_store(store_name, 0, store)) {
        VESK_TRACE(TRC_ERROR, "VESK: %s %s can't open registry\n", op, store_name.c_str());
        return VeskReportError(E_REGISTRY_ERROR, "Can't open certificate store %s", store_name.c_str());
    }
    if (io::open_sub(store.get(), "Data", 0, data)) {
        VESK_TRACE(TRC_ERROR, "VESK: %s %s can't select data registry\n", op, store_name.c_str());
        return VeskReportError(E_REGISTRY_ERROR, "Can't select certificate store %s", store_name.c_str());
    }
    std::vector<CfgValue> values;
    if (CfgListSubKeyValues(data.get(), name.c_str(), &values)) {
        VESK_TRACE(TRC_ERROR, "VESK: %s %s can't select entry registry for %s\n", op, store_name.c_str(), name.c_str());
        return VeskReportError(E_REGISTRY_ERROR, "Can't select certificate store %s", store_name.c_str());
    }
    return entry_parts(values, out);
}

// read_entry with every part the entry holds put into the read cache at
// once: a lookup asks for the type of an entry, then for its DER.
std::uint32_t read_entry_cached(const std::string& store_name, std::uint32_t id, std::uint64_t state, const char* op,
                                EntryParts* out) {
    // state must have been read before this call. If a write comes in between, the newer data is
    // cached under the older state, where readers of the new state do not find it.
    if (std::uint32_t rc = read_entry(store_name, id_text(id), op, out)) return rc;
    // A state of 0 means the store's state is not known, so nothing read can be tied to it and
    // nothing is cached.
    if (!state) return 0;
    if (out->has_data || out->has_type)
        read_cache().put_entry(store_name, state, id, out->has_data ? &out->data : nullptr,
                               out->has_type ? &out->type : nullptr);
    if (out->has_time) read_cache().put_time(store_name, state, id, out->time);
    return 0;
}
} // namespace

// Changes with each committed write of any process, which is what makes it usable as the stamp of
// cached answers. The callers take 0 as unknown and then work without the cache.
std::uint64_t CStore::State() { return io::store_state(name_); }

// Tells whether an earlier search for this DER already has an answer in the current state. True
// with an id of 0 means "no copy stored". On false the caller searches and passes the returned
// state on to RememberCopy.
bool CStore::KnownCopy(const Buffer& der, std::uint64_t* state, std::uint32_t* id) {
    *id = 0;
    *state = State();
    return *state && read_cache().find_copy(name_, *state, der, id);
}

// Takes the state KnownCopy gave before the search, not a fresh one: if the store was written
// during the search, the answer is then filed under the old state and not believed for the new
// one.
void CStore::RememberCopy(std::uint64_t state, const Buffer& der, std::uint32_t id) {
    if (state) read_cache().put_copy(name_, state, der, id);
}

std::uint32_t CStore::GetEntryType(std::uint32_t id, std::string* type) {
    // The state is read before the entry: a write after it shows as a new state.
    const std::uint64_t state = State();
    // Asks the cache for the type alone, so an entry cached without its DER is still a hit.
    if (state && read_cache().find_entry(name_, state, id, nullptr, type)) return 0;
    EntryParts entry;
    if (std::uint32_t rc = read_entry_cached(name_, id, state, "GetEntryType", &entry)) return rc;
    if (!entry.has_type) {
        VESK_TRACE(TRC_ERROR, "VESK: GetEntryType %s can't read registry \"type\"\n", name_.c_str());
        return VeskReportError(E_REGISTRY_ERROR, "Can't read certificate store %s", name_.c_str());
    }
    *type = std::move(entry.type);
    return 0;
}

// Usually follows GetEntryType for the same id, whose read has cached the DER too; while the state
// holds, this call then needs no registry access unless the DER is over the cache limit.
std::uint32_t CStore::GetEntryData(std::uint32_t id, Buffer& out) {
    const std::uint64_t state = State();
    if (state && read_cache().find_entry(name_, state, id, &out, nullptr)) return 0;
    EntryParts entry;
    if (std::uint32_t rc = read_entry_cached(name_, id, state, "GetEntryData", &entry)) return rc;
    if (!entry.has_data) return no_blob(name_);
    out = std::move(entry.data);
    return 0;
}

std::uint32_t CStore::GetEntryCrl(std::uint32_t id, ICertCRL** out) {
    // The state is read before the DER: a write after it shows as a new state.
    // The entry is opened only when the DER is read.
    const std::uint64_t state = State();
    // Store name and id together identify the list, as ids repeat between stores. The loader below
    // is handed over as a callback and uses read_entry directly, so the DER does not also go into
    // the read cache.
    return load_shared_crl_at(name_ + "\\" + id_text(id), state,
                              [&](Buffer& der) -> std::uint32_t {
                                  EntryParts entry;
                                  if (std::uint32_t rc = read_entry(name_, id_text(id), "GetEntryData", &entry))
                                      return rc;
                                  if (!entry.has_data) return no_blob(name_);
                                  der = std::move(entry.data);
                                  return 0;
                              },
                              out);
}

std::uint32_t CStore::GetEntryTime(std::uint32_t id, TTime* out) {
    // Every CRL lookup of a verification asks it.
    const std::uint64_t state = State();
    if (state && read_cache().find_time(name_, state, id, out)) return 0;
    EntryParts entry;
    // Caches type and DER along with the time, so later calls for the same entry are served as
    // well.
    if (std::uint32_t rc = read_entry_cached(name_, id, state, "GetEntryTime", &entry)) return rc;
    if (!entry.has_time) {
        VESK_TRACE(TRC_ERROR, "VESK: GetEntryTime %s can't read registry \"addtime\"\n", name_.c_str());
        return VeskReportError(E_REGISTRY_ERROR, "Can't read certificate store %s", name_.c_str());
    }
    *out = entry.time;
    return 0;
}

// The subkey names of Data in enumeration order, read once while the file
// is unchanged: a listing asks for each position in turn.
std::uint32_t CStore::EntryNames(std::shared_ptr<const std::vector<std::string>>* out) {
    const std::uint64_t state = State();
    // The assignment is the test: a miss gives null and the code goes on to read the names.
    if (state && (*out = read_cache().find_names(name_, state))) return 0;
    CfgKeyPtr store, entries;
    // Code 2 means "no more entries" to the listing methods, and a store or Data that cannot be
    // opened is treated the same way.
    if (io::open_store(name_, 0, store) || io::open_sub(store.get(), "Data", 0, entries)) return 2;
    auto names = std::make_shared<std::vector<std::string>>();
    if (CfgListSubKeys(entries.get(), names.get())) return 2;
    *out = names;
    if (state) read_cache().put_names(name_, state, std::move(names));
    return 0;
}

// Steps through the store with a position the caller keeps, starting at 0, and returns 2 at the
// end. Positions count the names of Data at the current state, so a write between two calls can
// shift which entry a position means.
std::uint32_t CStore::ListEntry(std::uint32_t* position, std::uint32_t* id, Buffer& data, std::string* type) {
    CfgKeyPtr store, entries;
    // EntryNames answers 2 for a store that cannot be opened; opening it here first lets the
    // caller tell that failure from the end of the list.
    if (io::open_store(name_, 0, store))
        return VeskReportError(E_REGISTRY_ERROR, "Can't open certificate store %s", name_.c_str());
    if (io::open_sub(store.get(), "Data", 0, entries)) return 2;
    std::shared_ptr<const std::vector<std::string>> names;
    if (*position >= 0x80000000u || EntryNames(&names) || *position >= names->size()) return 2;
    const std::string& name = (*names)[*position];
    *position += 1;
    // The position has already moved on, so after this error, or one further down, the caller can
    // call again and get the next entry.
    if (!parse_id(name, id)) {
        *id = 0;
        return VeskReportError(E_STORE_ERROR, "Invalid entry %s in certificate store %s", name.c_str(), name_.c_str());
    }
    EntryParts entry;
    // Reads by the name found, not by the id: "07" parses to 7, but id_text(7) would open the key
    // "7".
    if (std::uint32_t rc = read_entry(name_, name, "ListEntry", &entry)) return rc;
    if (!entry.has_data) return no_blob(name_);
    data = std::move(entry.data);
    if (!entry.has_type) {
        VESK_TRACE(TRC_ERROR, "VESK: ListEntry %s can't read registry \"type\" for %s\n", name_.c_str(), name.c_str());
        return VeskReportError(E_REGISTRY_ERROR, "Can't read certificate store %s", name_.c_str());
    }
    *type = std::move(entry.type);
    return 0;
}

std::uint32_t CStore::EntryName(std::uint32_t position, std::string* name) {
    std::shared_ptr<const std::vector<std::string>> names;
    if (position >= 0x80000000u || EntryNames(&names) || position >= names->size()) return 2;
    *name = (*names)[position];
    return 0;
}

// The keys the entry's object is filed under; a code when it cannot be read
// or loaded (its removal then looks everywhere).
std::uint32_t CStore::EntryKeys(std::uint32_t id, IndexKeyList& keys) {
    // Rebuilds the keys from the stored object with the same functions that made them when it was
    // filed. After an error the list may hold some keys and must not be used.
    std::string type;
    Buffer der;
    if (std::uint32_t rc = GetEntryType(id, &type)) return rc;
    if (std::uint32_t rc = GetEntryData(id, der)) return rc;
    if (type == "cert") {
        Ref<ICertCertificate> cert;
        if (std::uint32_t rc = VeskLoadCertificate(&der, cert.put())) return rc;
        return IndexCertificate(cert.get(), keys);
    }
    if (type == "crl") {
        Ref<ICertCRL> crl;
        if (std::uint32_t rc = VeskLoadCrl(&der, crl.put())) return rc;
        return IndexCrl(crl.get(), keys);
    }
    return E_DATA_ERROR;
}

std::uint32_t CStore::DeleteEntry(std::uint32_t id) {
    StoreTransaction txn;
    if (std::uint32_t rc = txn.begin(name_)) return rc;
    IndexKeyList filed;
    // Done before anything is removed, since the keys come from the entry's own DER. An entry that
    // cannot be read can still be deleted: RemoveIndex then gets null and searches the whole
    // index.
    const bool known = EntryKeys(id, filed) == 0;
    if (std::uint32_t rc = index_->RemoveIndex(id, known ? &filed : nullptr)) return rc;
    if (g_fail_delete.load())
        return VeskReportError(E_REGISTRY_ERROR, "Can't delete key %u in certificate store %s", id, name_.c_str());
    CfgKeyPtr store, data;
    // Opened without the create flag, so a deletion cannot make a missing store or Data key.
    if (io::open_store(name_, CfgFlagWrite, store)) {
        VESK_TRACE(TRC_ERROR, "VESK: DeleteEntry %s can't open registry\n", name_.c_str());
        return VeskReportError(E_REGISTRY_ERROR, "Can't open certificate store %s", name_.c_str());
    }
    if (io::open_sub(store.get(), "Data", CfgFlagWrite, data)) {
        VESK_TRACE(TRC_ERROR, "VESK: DeleteEntry %s can't select data registry\n", name_.c_str());
        return VeskReportError(E_REGISTRY_ERROR, "Can't select certificate store %s", name_.c_str());
    }
    if (CfgDeleteTree(data.get(), id_text(id).c_str())) {
        VESK_TRACE(TRC_ERROR, "VESK: DeleteEntry %s can't delete key %u\n", name_.c_str(), id);
        return VeskReportError(E_REGISTRY_ERROR, "Can't delete key %u in certificate store %s", id, name_.c_str());
    }
    // Handles are closed before the commit, the same order AddEntry and Regenerate keep.
    data.reset();
    store.reset();
    return txn.commit();
}

// Returns the ids matching the keys, from the cache when the same query was answered in this
// state. With exact_only the keys that need a comparison of values are ignored, so the result can
// hold more ids than a full search.
std::uint32_t CStore::FindEntries(const IndexKeyList& keys, CIdList& result, bool exact_only) {
    result.clear();
    // Read before the index is searched, so a result overtaken by a write is stored under the old
    // state.
    const std::uint64_t state = State();
    std::string query;
    const bool cacheable = state && query_text(keys, exact_only, &query);
    if (cacheable && read_cache().find_ids(name_, state, query, result)) return 0;
    if (std::uint32_t rc = SearchIndex(keys, result, exact_only)) return rc;
    if (cacheable) read_cache().put_ids(name_, state, query, result);
    return 0;
}

// Works in two passes: the keyed kinds are looked up in the index first to get a short list, then
// the remaining kinds filter that list.
std::uint32_t CStore::SearchIndex(const IndexKeyList& keys, CIdList& result, bool exact_only) {
    bool keyed = false;
    for (const auto& k : keys) {
        if (!CIndex::IsKeyed(k.kind)) continue;
        // The last argument is true for the first keyed key, which starts the list; later ones
        // work on the ids found so far. An empty list ends the loop, as further keys could only
        // narrow it.
        if (std::uint32_t rc = index_->ReadIndex(k.kind, k.value.get(), result, !keyed)) return rc;
        keyed = true;
        if (result.count() == 0) break;
    }
    // With no keyed key there is no list to start from, so the filter pass begins with every id of
    // the store.
    if (!keyed)
        if (std::uint32_t rc = ListIds(result)) return rc;
    if (exact_only) return 0;
    for (const auto& k : keys) {
        if (result.count() == 0) break;
        if (CIndex::IsKeyed(k.kind)) continue;
        if (std::uint32_t rc = index_->MatchIndex(k.kind, k.value.get(), result)) return rc;
    }
    return 0;
}

std::uint32_t CStore::ListIds(CIdList& result) {
    result.clear();
    CfgKeyPtr store, entries;
    // A store or Data that cannot be opened gives an empty list and success: a search there finds
    // nothing and does not fail.
    if (io::open_store(name_, 0, store) || io::open_sub(store.get(), "Data", 0, entries)) return 0;
    std::vector<std::string> names;
    if (CfgListSubKeys(entries.get(), &names)) return 0;
    std::vector<std::uint32_t> ids;
    ids.reserve(names.size());
    for (const auto& name : names) {
        std::uint32_t id = 0;
        if (parse_id(name, &id)) ids.push_back(id);
    }
    // The names come in enumeration order, in which "10" may stand before "9". Sorting by number
    // also puts equal ids side by side, such as those of "7" and "07"; the strict comparison below
    // then keeps one of them.
    std::sort(ids.begin(), ids.end());
    for (std::uint32_t id : ids)
        if (result.count() == 0 || id > result.get(result.count() - 1))
            if (std::uint32_t rc = result.add(id)) return rc;
    return 0;
}

std::uint32_t CStore::CompareEntryData(std::uint32_t id, const Buffer& der, bool* equal) {
    Buffer data;
    if (std::uint32_t rc = GetEntryData(id, data)) return rc;
    *equal = data.size == der.size && (der.size == 0 || std::memcmp(data.data, der.data, std::size_t(der.size)) == 0);
    return 0;
}

// Searches with all the keys and files them again if the id is not among the results. The search
// runs outside the transaction, so an entry that is already indexed costs no write.
std::uint32_t CStore::AddIndexIfMissing(std::uint32_t id, const IndexKeyList& keys) {
    CIdList found;
    if (std::uint32_t rc = FindEntries(keys, found, false)) return rc;
    if (found.contains(id)) return 0;
    StoreTransaction txn;
    if (std::uint32_t rc = txn.begin(name_)) return rc;
    // Files the full set, not just the keys that were missing, since the search does not tell
    // which one failed to match.
    for (const auto& k : keys)
        if (std::uint32_t rc = index_->AddIndex(k.kind, k.value.get(), id)) return rc;
    return txn.commit();
}

// A store that opens but has no version gives 0 and success.
std::uint32_t CStore::GetIndexVersion(std::uint32_t* out) {
    CfgKeyPtr store;
    if (std::uint32_t rc = io::open_store(name_, 0, store)) return VeskReportError(E_REGISTRY_ERROR, "%d", int(rc));
    *out = 0;
    (void)io::read_dword(store.get(), "IndexVersion", out);
    return 0;
}

std::uint32_t CStore::GetIndexCount(std::uint32_t* out) {
    CfgKeyPtr store;
    if (io::open_store(name_, 0, store))
        return VeskReportError(E_REGISTRY_ERROR, "Can't open certificate store %s", name_.c_str());
    // The registry's own code is passed on here, so a store without a count returns that code and
    // no reported error.
    return io::read_dword(store.get(), "IndexCount", out);
}

} // namespace vesk
