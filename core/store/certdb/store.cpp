/*
 * Keeps certificates and CRLs in a named store: callers get a reference-counted store object, and
 * its methods turn their arguments into index keys, ask the CStore underneath for matching entry
 * ids and decode the entries into objects. Lookups funnel through search, while adding first looks
 * for an identical stored copy and then writes. An add or a delete first takes the store's named
 * lock, and an add also wraps its steps in a transaction that must reach commit. A
 * CertStoreSession shares opened stores through a thread-local pointer, so repeated opens of one
 * name on that thread return the same object.
 */
#include "core/store/certdb/store.h"

#include <cstring>
#include <strings.h>

#include "core/cert/ext/cert_text.h"
#include "core/cert/x509obj/crl_cache.h"
#include "core/cert/x509obj/pair.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/threads.h"
#include "core/runtime/os/trace.h"
#include "core/store/certdb/database.h"
#include "core/store/certdb/registry_io.h"
#include "core/store/certdb/store_session.h"
#include "core/store/stream_time.h"

namespace vesk {

namespace {

// Where a listing stands: the enumeration position and the entry returned
// last, so that a deletion behind the position does not skip an entry.
struct StorePosition {
    // Holds the position as ListEntry left it, which is where the next call resumes once
    // place_after has corrected it for changes in between.
    std::uint32_t position = 0;
    std::uint32_t last_id = 0;
    bool started = false;
};
using StoreIterator = IteratorWrap<StorePosition>;

// A store's lock is machine-wide, and any local user can open its file and
// hold it: a writer waits this long, then answers that the store is busy.
constexpr std::uint32_t kStoreLockWaitMs = 5000;

// Holds a store's named lock, waited on for kStoreLockWaitMs (a dead
// holder's lock counts as acquired); a lock that could not be opened is
// never held.
class LockHeld {
public:
    // A null lock short-circuits to not held without waiting. Callers must test held() before they
    // write, since construction itself reports nothing.
    explicit LockHeld(vyx::ThNamedLock lock)
        : lock_(lock), held_(lock && vyx::ThWaitNamedLock(lock, kStoreLockWaitMs) == 0) {}
    ~LockHeld() {
        if (held_) (void)vyx::ThReleaseNamedLock(lock_);
    }
    // A copy would release the same lock a second time, so copying is ruled out.
    LockHeld(const LockHeld&) = delete;
    LockHeld& operator=(const LockHeld&) = delete;
    bool held() const { return held_; }

private:
    vyx::ThNamedLock lock_;
    bool held_;
};

// Returns the first key of that kind, or null. The pointer points into the list, so it must not be
// used after the list has grown.
const IndexKey* find_kind(const IndexKeyList& keys, std::uint32_t kind) {
    for (const auto& k : keys)
        if (k.kind == kind) return &k;
    return nullptr;
}

// Reads the number from either of the two value types a numeric key may carry, trying the plain
// one first. A key without a value, or with another type, gives 0.
std::uint32_t number_of(const IndexKey& k) {
    std::uint32_t n = 0, is = 0;
    if (!k.value) return 0;
    if (k.value->is_type(kAnyUlong, &is) || !is) (void)k.value->is_type(kAnyDeltaCrl, &is);
    if (is) (void)k.value->read_u32(&n);
    return n;
}

// Turns a key's value back into text, so that add_crl can build fresh query keys from the keys
// IndexCrl produced.
std::string text_of(const IndexKey& k) {
    std::string t;
    (void)CIndex::ValueToText(k.value.get(), &t);
    return t;
}

// The destructor is private, so code outside can neither delete a store nor put one on the stack:
// its life ends through release. Methods assume that open has succeeded, which
// open_certificate_store sees to before handing the object out.
class CCertCertificateStore final : public ICertCertificateStore, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertCertificateStore>(this, id, out);
    }

    std::uint32_t open(const char* name) {
        VESK_TRACE(TRC_VERBOSE, "VESK: Openening cert store %s\n", name);
        // A stale index is regenerated under the lock, which checks the
        // version again: of two openers, one regenerates.
        return db_.Open(name, [this](const std::function<std::uint32_t()>& regenerate) -> std::uint32_t {
            // The guard lives until regenerate has returned, so the whole rebuild runs under the
            // lock. writer_lock names the lock after db_.name(), so this relies on the name being
            // set before the callback runs.
            LockHeld lock(writer_lock());
            if (!lock.held()) return lock_failed();
            return regenerate();
        });
    }

    std::uint32_t lookup_from_name(const char* name, ObjectRefList& out) override {
        VESK_TRACE(TRC_VERBOSE, "VESK: lookup_from_name %s %s\n", db_.name().c_str(), name ? name : "");
        // A null name is searched as empty text. Because the search type is given here, search
        // does not infer one.
        IndexKeyList keys{index_key_text(kIndexSubjectName, name ? name : ""),
                          index_key_ulong(kIndexSearchType, kSearchCert)};
        std::uint32_t rc = lookup(keys, out);
        // Finding nothing is not an error, so this trace appears only when the lookup itself
        // fails, not for an empty result.
        if (rc)
            VESK_TRACE(TRC_VERBOSE, "VESK: Failed to find match for %s in store %s\n", name ? name : "",
                       db_.name().c_str());
        return rc;
    }

    // Builds one key from the attribute, by its case-insensitive name, and restricts the search to
    // certificates. Any other attribute name, or a value of the wrong type, is a data error and
    // the database is not asked.
    std::uint32_t lookup_from_name_ex(const InfoAttr& name, ObjectRefList& out) override {
        VESK_TRACE(TRC_VERBOSE, "VESK: lookup_from_name_ex %s\n", db_.name().c_str());
        IndexKeyList keys;
        std::uint32_t is = 0;
        if (::strcasecmp(name.name.c_str(), "dn") == 0) {
            Ref<ICertName> dn;
            // The order matters: the type is confirmed before the value is read, and the first
            // failing test stops the chain.
            if (!name.value || name.value->is_type(ICertName::iid, &is) || !is ||
                name.value->read_object(dn.put_void(), ICertName::iid) || !dn) {
                VESK_TRACE(TRC_ERROR, "VESK: Invalid name supplied (failed to extract DN)\n");
                return VeskReportError(E_DATA_ERROR, "Invalid name supplied");
            }
            char* t = nullptr;
            if (std::uint32_t rc = dn->to_string(&t)) return rc;
            keys.push_back(index_key_text(kIndexSubjectName, take_string(t)));
        } else if (::strcasecmp(name.name.c_str(), "email") == 0) {
            std::string mail;
            if (!name.value || name.value->is_type(kAnyText, &is) || !is || any_read_text(name.value.get(), &mail)) {
                VESK_TRACE(TRC_ERROR, "VESK: Invalid name supplied (failed to extract email)\n");
                return VeskReportError(E_DATA_ERROR, "Invalid name supplied");
            }
            keys.push_back(index_key_text(kIndexEmail, mail));
        } else {
            VESK_TRACE(TRC_ERROR, "VESK: Invalid name supplied\n");
            return VeskReportError(E_DATA_ERROR, "Invalid name supplied");
        }
        keys.push_back(index_key_ulong(kIndexSearchType, kSearchCert));
        std::uint32_t rc = lookup(keys, out);
        if (rc) VESK_TRACE(TRC_VERBOSE, "VESK: Failed to find match in store %s\n", db_.name().c_str());
        return rc;
    }

    std::uint32_t lookup_from_serial(const Buffer& serial, ObjectRefList& out) override {
        VESK_TRACE(TRC_VERBOSE, "VESK: lookup_from_serial %s\n", db_.name().c_str());
        // No search type is given, and search infers none from a serial number, so the query
        // reaches the database with the serial alone.
        return lookup({index_key_bytes(kIndexSerial, serial)}, out);
    }

    std::uint32_t lookup(const IndexKeyList& keys, ObjectRefList& out) override {
        certdb_io::StoreScope scope(db_.name());
        // Results are gathered apart and moved over only on success, so a failed lookup leaves the
        // caller's list as it was.
        ObjectRefList found;
        if (std::uint32_t rc = search(keys, found, nullptr)) return rc;
        for (auto& o : found) out.push_back(std::move(o));
        return 0;
    }

    std::uint32_t lookup_with_attributes(const IndexKeyList& keys, std::vector<RefWithAttrs>& out) override {
        out.clear();
        certdb_io::StoreScope scope(db_.name());
        ObjectRefList found;
        // search fills ids in step with found, so ids[i] is the entry that found[i] was loaded
        // from; the time lookup below depends on that pairing.
        std::vector<std::uint32_t> ids;
        if (std::uint32_t rc = search(keys, found, &ids)) return rc;
        for (std::size_t i = 0; i < found.size(); ++i) {
            RefWithAttrs r;
            r.object = std::move(found[i]);
            TTime t{};
            Ref<ISComAny> v;
            // An entry whose time cannot be read is still returned, just without its "addtime"
            // attribute.
            if (db_.GetEntryTime(ids[i], &t) == 0 && any_new(kAnySigningTime, &v) == 0) {
                stream_write_time(*v, t);
                r.attrs.push_back(InfoAttr{"addtime", std::move(v)});
            }
            out.push_back(std::move(r));
        }
        return 0;
    }

    // Picks the path by the first interface the object answers to: certificate, then CRL, then
    // pair. Pairs are refused with E_NOT_SUPPORTED, and a tag given with a CRL is not used.
    std::uint32_t add(IBase* object, const InfoAttrList& options) override {
        VESK_TRACE(TRC_VERBOSE, "VESK: add enter %s\n", db_.name().c_str());
        certdb_io::StoreScope scope(db_.name());
        std::string address, tag;
        bool has_address = false, has_tag = false;
        if (const InfoAttr* a = find_info_attr(options, "address")) {
            // An option with unusable data is traced and then treated as not given; it does not
            // make the add fail.
            has_address = option_text(*a, &address);
            if (!has_address) VESK_TRACE(TRC_ERROR, "VESK: add to %s bad data for address argument\n", db_.name().c_str());
        }
        if (const InfoAttr* a = find_info_attr(options, "tag")) {
            has_tag = option_text(*a, &tag);
            if (!has_tag) VESK_TRACE(TRC_ERROR, "VESK: add to %s bad data for tag argument\n", db_.name().c_str());
        }
        if (!object) return VeskReportError(E_DATA_ERROR, "Unknown object type added to certificate store");
        Ref<ICertCertificate> cert;
        Ref<ICertCRL> crl;
        Ref<ICertCertificatePair> pair;
        if (object->query_interface(ICertCertificate::iid, cert.put_void()) == 0 && cert)
            return add_cert(cert.get(), has_address ? &address : nullptr, has_tag ? &tag : nullptr);
        if (object->query_interface(ICertCRL::iid, crl.put_void()) == 0 && crl)
            return add_crl(crl.get(), has_address ? &address : nullptr);
        if (object->query_interface(ICertCertificatePair::iid, pair.put_void()) == 0 && pair) {
            VESK_TRACE(TRC_FATAL, "VESK: add_certpair %s not yet implemented\n", db_.name().c_str());
            return VeskReportError(E_NOT_SUPPORTED, "Can't add cert pairs to certificate store yet");
        }
        VESK_TRACE(TRC_ERROR, "VESK: add to %s unknown type\n", db_.name().c_str());
        return VeskReportError(E_DATA_ERROR, "Unknown object type added to certificate store");
    }

    // Each call returns one entry and advances the iterator. The object passed in from the
    // previous call is released first, so *object must be null or a reference the caller is ready
    // to give up.
    std::uint32_t list(IBase** iterator, IBase** object) override {
        VESK_TRACE(TRC_VERBOSE, "VESK: list %s enter\n", db_.name().c_str());
        certdb_io::StoreScope scope(db_.name());
        if (!iterator || !object) return VeskReportError(E_INVALID_PARAMETER, "list needs an iterator and an object");
        if (*object) {
            (*object)->release();
            *object = nullptr;
        }
        if (!*iterator) {
            auto* it = new (std::nothrow) StoreIterator();
            if (!it) return VeskReportError(107, "Out of memory");
            *iterator = it;
        }
        StorePosition& at = StoreIterator::from(*iterator)->position;
        // The saved position may be out of date if entries were deleted or added since the last
        // call, so it is worked out again from the last id. A new iterator starts at 0.
        std::uint32_t position = at.started ? place_after(at.position, at.last_id) : 0;
        std::uint32_t id = 0;
        Buffer data;
        std::string type;
        // Any failure here, the end of the listing included, ends the iteration: the iterator is
        // released and nulled, and the status is passed on unchanged.
        if (std::uint32_t rc = db_.ListEntry(&position, &id, data, &type)) {
            (*iterator)->release();
            *iterator = nullptr;
            return rc;
        }
        // Saved before decoding, so an entry that fails to load does not block the listing: the
        // iterator stays valid, the next call goes on behind that entry, and del can remove it.
        at = {position, id, true};
        if (type == "cert") {
            Ref<ICertCertificate> c;
            if (std::uint32_t rc = VeskLoadCertificate(&data, c.put())) return rc;
            *object = c.detach();
        } else if (type == "crl") {
            Ref<ICertCRL> c;
            if (std::uint32_t rc = VeskLoadCrl(&data, c.put())) return rc;
            *object = c.detach();
        } else if (type == "certpair") {
            Ref<ICertCertificatePair> c;
            if (std::uint32_t rc = VeskLoadCertificatePair(data, c.put())) return rc;
            *object = c.detach();
        } else {
            return VeskReportError(E_INTERNAL, "Wrong type");
        }
        return 0;
    }

    // Deletes by the id remembered in the iterator, not by position. The iterator stays usable,
    // because the next list call finds its place again through place_after.
    std::uint32_t del(IBase* iterator) override {
        VESK_TRACE(TRC_VERBOSE, "VESK: del %s enter\n", db_.name().c_str());
        if (!iterator) {
            VESK_TRACE(TRC_ERROR, "VESK: iterator to del is nil in %s\n", db_.name().c_str());
            return VeskReportError(E_ITERATOR_ERROR, "Supplied iterator is nil");
        }
        const StorePosition& at = StoreIterator::from(iterator)->position;
        LockHeld lock(writer_lock());
        if (!lock.held()) return lock_failed();
        if (db_.DeleteEntry(at.last_id)) {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to delete entry in %s\n", db_.name().c_str());
            return VeskChainError(E_STORE_ERROR, "Failed deleting store entry");
        }
        return 0;
    }

    // Answers for certificates only; a CRL or any other object gives E_STORE_ERROR. The flag is
    // cleared before the object is examined, so it reads 0 on those failures too.
    std::uint32_t exists(IBase* object, std::uint32_t* flag) override {
        VESK_TRACE(TRC_VERBOSE, "VESK: exists %s\n", db_.name().c_str());
        certdb_io::StoreScope scope(db_.name());
        if (!flag) return VeskReportError(E_INVALID_PARAMETER, "exists needs a flag");
        *flag = 0;
        Ref<ICertCertificate> cert;
        if (!object || object->query_interface(ICertCertificate::iid, cert.put_void()) || !cert) {
            VESK_TRACE(TRC_VERBOSE, "VESK: exists called with unsupported object type in %s\n", db_.name().c_str());
            return VeskReportError(E_STORE_ERROR, "Unsupported type");
        }
        Buffer der;
        if (std::uint32_t rc = cert->encode(der)) return rc;
        std::uint32_t same = 0;
        // same receives the id of the stored copy. Id 0 means no copy, so any other value counts
        // as present.
        if (std::uint32_t rc = cert_copy(cert.get(), der, kCertExists, &same)) return rc;
        *flag = same ? 1 : 0;
        if (same) VESK_TRACE(TRC_VERBOSE, "VESK: exists returned TRUE in %s\n", db_.name().c_str());
        else VESK_TRACE(TRC_VERBOSE, "VESK: exists %s returned FALSE\n", db_.name().c_str());
        return 0;
    }

    std::uint32_t get_info(const char* item, Buffer& out) override {
        const char* i = item ? item : "";
        std::uint32_t v = 0;
        // The two numeric items fill v and share the assignment at the end, while "name" writes
        // its own bytes and returns early. A null item is treated as empty text and ends in the
        // wrong type error.
        if (::strcasecmp(i, "version") == 0) {
            if (std::uint32_t rc = db_.GetIndexVersion(&v)) return rc;
        } else if (::strcasecmp(i, "icount") == 0) {
            if (std::uint32_t rc = db_.GetIndexCount(&v)) return rc;
        } else if (::strcasecmp(i, "name") == 0) {
            if (out.assign(db_.name().data(), db_.name().size())) return VeskReportError(107, "Out of memory");
            return 0;
        } else {
            return VeskReportError(E_INTERNAL, "Wrong type");
        }
        if (out.assign(&v, sizeof v)) return VeskReportError(107, "Out of memory");
        return 0;
    }

private:
    // lock_ is still null here if no writer ever opened it, and the close is called all the same.
    ~CCertCertificateStore() override { (void)vyx::ThCloseNamedLock(lock_); }

    // The lock is opened by the first writer: a verification only reads,
    // and opens stores many times.
    vyx::ThNamedLock writer_lock() {
        if (!lock_ && vyx::ThOpenNamedLock(&lock_, db_.name().c_str()) != 0) {
            VESK_TRACE(TRC_ERROR, "VESK: Cert store %s: failed to open lock\n", db_.name().c_str());
            // Null is what the other methods test: LockHeld then counts as not held, lock_failed
            // reports that the lock could not be opened, and the next writer tries to open it
            // again.
            lock_ = nullptr;
        }
        return lock_;
    }

    // Called after a LockHeld turned out not to be held, and tells the two causes apart by lock_:
    // null means it never opened, otherwise the wait did not succeed.
    std::uint32_t lock_failed() const {
        if (!lock_) return VeskReportError(E_STORE_ERROR, "Can't open the lock of certificate store %s", db_.name().c_str());
        VESK_TRACE(TRC_ERROR, "VESK: Cert store %s busy: its lock was not free within %u ms\n", db_.name().c_str(),
                   kStoreLockWaitMs);
        return VeskReportError(E_STORE_ERROR, "The certificate store %s is busy: another process holds its lock",
                               db_.name().c_str());
    }

    static bool option_text(const InfoAttr& a, std::string* out) {
        std::uint32_t is = 0;
        // True only for a value that is present, is text and could be read, so a caller may use
        // the string only on true.
        return a.value && a.value->is_type(kAnyText, &is) == 0 && is && any_read_text(a.value.get(), out) == 0;
    }

    // The position after the entry returned last: entries deleted or added
    // before it since then moved it.
    std::uint32_t place_after(std::uint32_t position, std::uint32_t last_id) {
        // Entry names are ids in decimal and are compared as text, so "10" comes before "2", and
        // the enumeration must run in that same order. Take names 1, 10, 2, 3 with 2 returned last
        // and position 3. If 10 is then deleted, 3 moves to index 2; the first loop steps back to
        // 2 because "3" > "2", the second stays there, and 3 is listed next instead of being
        // skipped.
        const std::string last = std::to_string(last_id);
        std::string name;
        while (position > 0 && db_.EntryName(position - 1, &name) == 0 && name > last) --position;
        while (db_.EntryName(position, &name) == 0 && name <= last) ++position;
        return position;
    }

    // The traces and texts of a search for a stored copy.
    struct CopySearch {
        // The traces are format strings with exactly one %s, filled with the store name. The texts
        // are passed as arguments to a "%s" format, so they take no placeholders.
        const char* lookup_trace;
        const char* lookup_text;
        const char* compare_trace;
        const char* compare_text;
        // For a certificate: the level and trace of a failure to index it.
        vyx::TraceLevel index_level;
        const char* index_trace;
    };
    static constexpr CopySearch kCertInStore{"VESK: Failed to check whether certificate exists in store %s\n",
                                             "Failed certificate lookup",
                                             "VESK: Failed to compare certificate in store %s\n",
                                             "Failed comparing certificate", vyx::trace_levels::TRC_ERROR,
                                             "VESK: Failed to index certificate in store %s\n"};
    // Differs from kCertInStore chiefly in the level: a certificate that cannot be indexed is
    // traced as an error when adding, but only as verbose when merely asking whether it exists.
    static constexpr CopySearch kCertExists{"VESK: Failed to check whether certificate exists in %s\n",
                                            "Failed certificate lookup", "VESK: Failed to compare certificate in %s\n",
                                            "Failed comparing certificate", vyx::trace_levels::TRC_VERBOSE,
                                            "VESK: Failed to index certificate in %s\n"};
    // The index trace is empty because only cert_copy uses it, and CRLs go to stored_copy
    // directly.
    static constexpr CopySearch kCrlInStore{"VESK: Failed to check whether CRL exists in store %s\n",
                                            "Failed CRL lookup", "VESK: Failed to compare CRLs %s\n",
                                            "Failed comparing CRLs", vyx::trace_levels::TRC_ERROR, ""};

    // The first entry (ascending ids) filed under the same exact keys whose
    // data equals der; *id 0 when there is none.
    std::uint32_t stored_copy(const IndexKeyList& keys, const Buffer& der, const CopySearch& t, std::uint32_t* id) {
        *id = 0;
        CIdList candidates;
        // The last argument asks for exact keys here, whereas search and displace pass false.
        if (db_.FindEntries(keys, candidates, true)) {
            VESK_TRACE(TRC_ERROR, t.lookup_trace, db_.name().c_str());
            return VeskChainError(E_STORE_ERROR, "%s", t.lookup_text);
        }
        // Keys only narrow the field, since different objects can share them; the comparison of
        // the stored bytes decides.
        for (std::uint32_t c : candidates.ids()) {
            bool equal = false;
            // A failed comparison ends the search with an error. Were it taken as "different", add
            // could store a second copy of the same object.
            if (db_.CompareEntryData(c, der, &equal)) {
                VESK_TRACE(TRC_ERROR, t.compare_trace, db_.name().c_str());
                return VeskChainError(E_STORE_ERROR, "%s", t.compare_text);
            }
            if (equal) {
                *id = c;
                return 0;
            }
        }
        return 0;
    }

    // stored_copy for a certificate, answered without its index keys while
    // the store's file is unchanged since the same DER was looked for: the
    // trust check and the caching of a chain ask it of every verification.
    std::uint32_t cert_copy(ICertCertificate* cert, const Buffer& der, const CopySearch& t, std::uint32_t* id) {
        std::uint64_t state = 0;
        // On a hit *id already holds the remembered answer, which may also be 0 for "not stored".
        if (db_.KnownCopy(der, &state, id)) return 0;
        IndexKeyList keys;
        if (IndexCertificate(cert, keys)) {
            VESK_TRACE(t.index_level, t.index_trace, db_.name().c_str());
            return VeskChainError(E_STORE_ERROR, "Failed indexing certificate");
        }
        if (std::uint32_t rc = stored_copy(keys, der, t, id)) return rc;
        // The state dates from before the search. If the file changed meanwhile, the answer stays
        // tied to the older state; reading the state only now could pin an outdated answer to the
        // newer file. Misses are remembered as well as hits.
        db_.RememberCopy(state, der, *id);
        return 0;
    }

    // Files one extra key for an entry already stored. It is called inside the caller's
    // transaction, so a failure returned here must keep the caller from committing.
    std::uint32_t index_update(std::uint32_t id, std::uint32_t kind, const std::string& text) {
        if (db_.AddIndexIfMissing(id, {index_key_text(kind, text)})) {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to update store index %s\n", db_.name().c_str());
            return VeskChainError(E_STORE_ERROR, "Failed to update index");
        }
        return 0;
    }

    // Shared by the lookups. Runs the query, takes the object type from the first match and loads
    // each entry; ids_out may be null when the ids are not wanted.
    std::uint32_t search(const IndexKeyList& keys, ObjectRefList& found, std::vector<std::uint32_t>* ids_out) {
        IndexKeyList query = keys;
        if (!find_kind(keys, kIndexSearchType)) {
            int type = -1;
            // The last key that implies a type wins, so order counts: issuer name followed by CRL
            // number gives kSearchCrl, while the reverse order gives kSearchCert. With no such
            // key, type stays -1 and the query goes out without a type.
            for (const auto& k : keys) {
                if (k.kind == kIndexIssuerName || k.kind == kIndexValidity) type = kSearchCert;
                else if (k.kind == kIndexCrlNumber || k.kind == kIndexAddress) type = kSearchCrl;
                else if (k.kind == kIndexDeltaCrlNumber) type = kSearchDeltaCrl;
            }
            if (type >= 0) query.push_back(index_key_ulong(kIndexSearchType, std::uint32_t(type)));
        }
        CIdList ids;
        if (db_.FindEntries(query, ids, false)) return VeskChainError(E_STORE_ERROR, "Internal error when performing lookup");
        if (ids.count() == 0) return 0;
        std::string type;
        // The first entry's type stands for the whole result and selects the loader for all the
        // ids.
        if (db_.GetEntryType(ids.get(0), &type))
            return VeskChainError(E_STORE_ERROR, "Internal error when performing lookup");
        const bool certs = type == "cert";
        if (!certs && type != "crl") return VeskReportError(E_INTERNAL, "Wrong type");
        for (std::uint32_t id : ids.ids()) {
            Ref<IBase> object;
            std::uint32_t rc = 0;
            if (certs) {
                Buffer data;
                Ref<ICertCertificate> c;
                rc = db_.GetEntryData(id, data);
                if (rc == 0) rc = VeskLoadCertificate(&data, c.put());
                // detach and attach hand the single reference on from c to object.
                if (rc == 0) object.attach(c.detach());
            } else {
                // Decoded once for the process: a long CRL is looked up by
                // every verification.
                Ref<ICertCRL> c;
                rc = db_.GetEntryCrl(id, c.put());
                if (rc == 0) object.attach(c.detach());
            }
            if (rc) {
                // A single match that fails to load returns its own error. With three matches of
                // which one is damaged, the other two are returned with 0; only if all three fail
                // does the check after the loop report an error.
                if (ids.count() == 1) return rc;
                continue; // one of several: skipped
            }
            found.push_back(std::move(object));
            if (ids_out) ids_out->push_back(id);
        }
        if (found.empty()) return VeskReportError(E_INTERNAL, certs ? "No certs loaded" : "No CRL's loaded");
        return 0;
    }

    std::uint32_t add_cert(ICertCertificate* cert, const std::string* address, const std::string* tag) {
        VESK_TRACE(TRC_VERBOSE, "VESK: add_cert %s enter\n", db_.name().c_str());
        Buffer der;
        if (std::uint32_t rc = cert->encode(der)) return rc;
        std::uint32_t same = 0;
        // Path validation adds every chain it builds: a certificate already
        // stored, with nothing to file beside it, needs neither the lock nor
        // a write transaction.
        if (!address && !tag) {
            if (std::uint32_t rc = cert_copy(cert, der, kCertInStore, &same)) return rc;
            if (same) return 0;
        }
        // Encoding and indexing are finished before the lock is taken, so other writers are not
        // kept waiting for them.
        IndexKeyList keys;
        if (IndexCertificate(cert, keys)) {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to index certificate in store %s\n", db_.name().c_str());
            return VeskChainError(E_STORE_ERROR, "Failed indexing certificate");
        }
        LockHeld lock(writer_lock());
        if (!lock.held()) return lock_failed();
        // Declared after the lock and therefore destroyed before it, so the transaction is over by
        // the time another writer can get in. An early return leaves it uncommitted.
        StoreTransaction txn;
        if (std::uint32_t rc = txn.begin(db_.name())) return rc;
        // Repeated even after the check above, because another process may have stored the same
        // certificate before the lock was obtained. Only the answer found under the lock decides
        // whether to insert.
        if (std::uint32_t rc = stored_copy(keys, der, kCertInStore, &same)) return rc;
        if (same) {
            if (address)
                if (std::uint32_t rc = index_update(same, kIndexAddress, *address)) return rc;
            if (tag)
                if (std::uint32_t rc = index_update(same, kIndexTag, *tag)) return rc;
            return txn.commit();
        }
        // Added only now because stored_copy matches exact keys: with an address or tag among them
        // it would look for something other than the plain certificate. Empty values are not filed
        // for a new entry.
        if (address && !address->empty()) keys.push_back(index_key_text(kIndexAddress, *address));
        if (tag && !tag->empty()) keys.push_back(index_key_text(kIndexTag, *tag));
        if (db_.AddEntry(der, "cert", keys)) {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to add certificate %s\n", db_.name().c_str());
            return VeskChainError(E_STORE_ERROR, "Failed to add certificate");
        }
        return txn.commit();
    }

    // Deletes every entry the keys find (valued keys applied).
    std::uint32_t displace(const IndexKeyList& keys) {
        // The ids are collected in full before the first deletion, so deleting does not disturb
        // the search. A failure midway returns at once, and the caller must then not commit.
        CIdList ids;
        if (std::uint32_t rc = db_.FindEntries(keys, ids, false)) return rc;
        for (std::uint32_t id : ids.ids())
            if (std::uint32_t rc = db_.DeleteEntry(id)) return rc;
        return 0;
    }

    // Stores a CRL and removes those it supersedes, all in one transaction. Which ones go depends
    // on whether it has a number and whether it is a delta.
    std::uint32_t add_crl(ICertCRL* crl, const std::string* address) {
        VESK_TRACE(TRC_VERBOSE, "VESK: add_crl enter %s\n", db_.name().c_str());
        IndexKeyList keys;
        if (IndexCrl(crl, keys)) {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to index CRL %s\n", db_.name().c_str());
            return VeskChainError(E_STORE_ERROR, "Failed indexing CRL");
        }
        Buffer der;
        if (std::uint32_t rc = crl->encode(der)) return rc;
        LockHeld lock(writer_lock());
        if (!lock.held()) return lock_failed();
        StoreTransaction txn;
        if (std::uint32_t rc = txn.begin(db_.name())) return rc;
        std::uint32_t same = 0;
        if (std::uint32_t rc = stored_copy(keys, der, kCrlInStore, &same)) return rc;
        if (same) {
            if (address)
                if (std::uint32_t rc = index_update(same, kIndexAddress, *address)) return rc;
            VESK_TRACE(TRC_VERBOSE, "VESK: CRL already exists in %s\n", db_.name().c_str());
            return txn.commit();
        }
        // Added after the search for a copy, for the same reason as in add_cert, and before
        // find_kind below, whose pointers a growing list would invalidate.
        if (address) keys.push_back(index_key_text(kIndexAddress, *address));
        // The family of a CRL of type T: same type, issuer and scope.
        const std::string issuer = text_of(*find_kind(keys, kIndexIssuerName));
        const std::string scope = text_of(*find_kind(keys, kIndexCrlScope));
        auto family = [&](std::uint32_t type) {
            return IndexKeyList{index_key_ulong(kIndexSearchType, type), index_key_text(kIndexIssuerName, issuer),
                                index_key_text(kIndexCrlScope, scope)};
        };
        auto add_entry = [&]() -> std::uint32_t {
            if (db_.AddEntry(der, "crl", keys)) {
                VESK_TRACE(TRC_ERROR, "VESK: Failed to add CRL to %s\n", db_.name().c_str());
                return VeskChainError(E_STORE_ERROR, "Failed to add CRL");
            }
            return 0;
        };
        const IndexKey* number = find_kind(keys, kIndexCrlNumber);
        if (!number) {
            // Without a number there is nothing to compare, so all full CRLs of the family go.
            // This must come before add_entry: the query has no upper bound and could match the
            // new entry as well.
            if (std::uint32_t rc = displace(family(kSearchCrl))) return rc;
            if (std::uint32_t rc = add_entry()) return rc;
            return txn.commit();
        }
        const std::uint32_t n = number_of(*number);
        // Here the new entry may go in first, because the deletions below are bounded by its
        // number n and it is not less than itself. This relies on the bounds being strict.
        if (std::uint32_t rc = add_entry()) return rc;
        // A delta displaces only lower-numbered deltas on the same base. With deltas 101 and 102
        // on base 100 stored, adding 103 on base 100 removes both; a delta on base 90 and the full
        // CRLs stay.
        if (const IndexKey* base = find_kind(keys, kIndexDeltaCrlNumber)) {
            IndexKeyList older = family(kSearchDeltaCrl);
            older.push_back(index_key_ulong(kIndexDeltaCrlNumber, number_of(*base)));
            older.push_back(index_key_ulong(kIndexCrlNumberLess, n));
            if (std::uint32_t rc = displace(older)) return rc;
        } else {
            // With full CRLs 5, 7 and 9 stored, adding number 8 removes 5 and 7 and keeps 9, so an
            // older CRL arriving late does not push out a newer one.
            IndexKeyList older = family(kSearchCrl);
            older.push_back(index_key_ulong(kIndexCrlNumberLess, n));
            if (std::uint32_t rc = displace(older)) return rc;
            IndexKeyList deltas = family(kSearchDeltaCrl);
            // Deltas are judged by their base, not their own number: after full CRL 8 is added, a
            // delta on base 7 goes and one on base 8 stays.
            deltas.push_back(index_key_ulong(kIndexBaseLess, n));
            if (std::uint32_t rc = displace(deltas)) return rc;
        }
        // The new entry and the deletions take effect together here; each error return above
        // leaves without committing them.
        return txn.commit();
    }

    CStore db_;
    vyx::ThNamedLock lock_ = nullptr; // serialises this store's writers machine-wide
};

} // namespace

// Members are destroyed in reverse order, so the stores are released while the keys and the read
// scope still exist. Keep stores last.
struct CertStoreSession::State {
    vyx::CfgReadScope read;
    certdb_io::StoreKeys keys;
    std::vector<std::pair<std::string, Ref<ICertCertificateStore>>> stores;
};

namespace {
// Points to the state of the outermost session on this thread without owning it; null when there
// is none.
thread_local CertStoreSession::State* t_session = nullptr;
} // namespace

CertStoreSession::CertStoreSession() {
    // A nested session keeps a null state_, which is how its destructor knows to leave the outer
    // session in place.
    if (t_session) return; // the outer one counts
    state_ = std::make_unique<State>();
    t_session = state_.get();
}

CertStoreSession::~CertStoreSession() {
    // Clears the pointer before state_ itself is destroyed, so nothing can reach the stores while
    // they are being released. The pointer is per thread, so a session must end on the thread it
    // began on.
    if (state_) t_session = nullptr;
}

// Gives the caller one reference on success, and leaves *out null on every failure once out itself
// is known to be valid.
std::uint32_t open_certificate_store(const char* name, ICertCertificateStore** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "No place for the store");
    *out = nullptr;
    if (!name || !*name) return VeskReportError(E_INVALID_PARAMETER, "No store name");
    if (t_session) {
        for (const auto& [held, store] : t_session->stores) {
            // Names are compared exactly, so spellings that differ in case get separate store
            // objects within a session.
            if (held != name) continue;
            // This reference is the caller's; the session keeps its own until it ends.
            store->add_ref();
            *out = store.get();
            return 0;
        }
    }
    auto* s = new (std::nothrow) CCertCertificateStore();
    if (!s) return VeskReportError(107, "Out of memory");
    if (std::uint32_t rc = s->open(name)) {
        // Drops the only reference, so a store that failed to open is neither returned nor
        // remembered by the session.
        s->release();
        return rc;
    }
    // The Ref built here must take a reference of its own, because the one from construction goes
    // to the caller through *out.
    if (t_session) t_session->stores.emplace_back(name, Ref<ICertCertificateStore>(s));
    *out = s;
    return 0;
}

} // namespace vesk

// C linkage gives the entry point an unmangled name. Null arguments are dealt with in
// open_certificate_store.
extern "C" std::uint32_t VeskOpenCertificateStore(const char* name, vesk::ICertCertificateStore** out) {
    return vesk::open_certificate_store(name, out);
}
