// The path fuzz target's surroundings: the certificate stores the verifier,
// the locator and the CRL search open, kept in memory and filed under the
// store's own index keys (so that lookups find what the registry store
// would), and the provider manager of the input's CRLs.
#include "core/verify/fuzz/path/path_fuzz_world.h"

#include <strings.h>

#include <map>
#include <string>

#include "core/cert/x509obj/crl_cache.h"
#include "core/runtime/base/errors.h"
#include "core/store/certdb/database.h"
#include "core/store/certdb/store.h"
#include "core/store/stream_time.h"
#include "core/verify/fuzz/path/trust_anchor.h"
#include "core/verify/identity.h"
#include "testing/fuzz/fuzz_check.h"

namespace vesk {
namespace {

// When every entry was added: inside the suite's validity.
constexpr TTime kAdded{2015, 6, 1, 11, 0, 0, 0, 0};

// One object held by a MemoryStore with the keys it can be found by. The keys are worked out once,
// in add, so a lookup compares plain text and never decodes the object again.
struct Entry {
    Ref<IBase> object;
    // Index kind and text of every key the store files the entry under.
    std::vector<std::pair<std::uint32_t, std::string>> keys;
};

// Works out the keys by asking the object for its certificate interface first and its CRL
// interface second; an object with neither is refused. On false, out may already hold some of the
// keys, so the caller has to drop it, as add does with its local entry.
bool index_keys(IBase* object, std::vector<std::pair<std::uint32_t, std::string>>& out) {
    IndexKeyList keys;
    Ref<ICertCertificate> cert;
    Ref<ICertCRL> crl;
    if (object->query_interface(ICertCertificate::iid, cert.put_void()) == 0 && cert) {
        if (IndexCertificate(cert.get(), keys)) return false;
    } else if (object->query_interface(ICertCRL::iid, crl.put_void()) == 0 && crl) {
        if (IndexCrl(crl.get(), keys)) return false;
    } else {
        return false;
    }
    for (const IndexKey& k : keys) {
        std::string text;
        // Stored keys and query keys both go through ValueToText, so that equal values give equal
        // text. A key filed in some other text form would not be found by lookup.
        if (CIndex::ValueToText(k.value.get(), &text)) return false;
        out.emplace_back(k.kind, std::move(text));
    }
    return true;
}

// The position of a walk, passed to callers as an opaque IBase. MemoryStore and CrlManager both
// use it and cast the iterator straight back to Cursor, so an iterator must come from an earlier
// call of the same walk.
class Cursor final : public IBase, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override { return query_interfaces<IBase>(this, id, out); }
    // Index of the element to give next, so the one given last is at next - 1 and 0 means that
    // none was given yet.
    std::size_t next = 0;

private:
    ~Cursor() override = default;
};

// A store in a plain vector, searched from front to back. Entries keep the order they were added
// in, and results come out in that order.
class MemoryStore final : public ICertCertificateStore, public sComBase {
public:
    explicit MemoryStore(std::string name) : name_(std::move(name)) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertCertificateStore>(this, id, out);
    }

    // Asks for two keys at once, subject name and the certificate search type, so an entry must
    // carry both. A null name is searched as empty text.
    std::uint32_t lookup_from_name(const char* name, ObjectRefList& out) override {
        return lookup({index_key_text(kIndexSubjectName, name ? name : ""),
                       index_key_ulong(kIndexSearchType, kSearchCert)},
                      out);
    }
    std::uint32_t lookup_from_name_ex(const InfoAttr& name, ObjectRefList& out) override {
        std::uint32_t is = 0;
        // A "dn" attribute counts only when its value really is an ICertName. With any other value
        // it goes on to the email test, fails there by its name and is reported as an unknown name
        // type.
        if (strcasecmp(name.name.c_str(), "dn") == 0 && name.value && name.value->is_type(ICertName::iid, &is) == 0 &&
            is) {
            Ref<ICertName> dn;
            if (name.value->read_object(dn.put_void(), ICertName::iid) || !dn) return E_DATA_ERROR;
            char* text = nullptr;
            if (std::uint32_t rc = dn->to_string(&text)) return rc;
            const std::string t = take_string(text);
            return lookup_from_name(t.c_str(), out);
        }
        std::string mail;
        // The order matters: mail is read only once the attribute is known to be "email". An email
        // value that cannot be read as text gives the same error.
        if (strcasecmp(name.name.c_str(), "email") != 0 || any_read_text(name.value.get(), &mail))
            return VeskReportError(E_INVALID_PARAMETER, "Unknown name type");
        return lookup({index_key_text(kIndexEmail, mail), index_key_ulong(kIndexSearchType, kSearchCert)}, out);
    }
    std::uint32_t lookup_from_serial(const Buffer& serial, ObjectRefList& out) override {
        return lookup({index_key_bytes(kIndexSerial, serial)}, out);
    }
    // Appends to out without clearing it, and returns 0 even when nothing was found, so callers
    // tell a miss by the list and not by the code.
    std::uint32_t lookup(const IndexKeyList& keys, ObjectRefList& out) override {
        std::vector<std::pair<std::uint32_t, std::string>> query;
        for (const IndexKey& k : keys) {
            std::string text;
            if (std::uint32_t rc = CIndex::ValueToText(k.value.get(), &text)) return rc;
            query.emplace_back(k.kind, std::move(text));
        }
        for (const Entry& e : entries_) {
            // An entry must meet every query key, but any one of its own keys of that kind will
            // do: a certificate filed under two email addresses is found by either. With no query
            // keys, all stays true and every entry is given.
            bool all = true;
            for (const auto& [kind, text] : query) {
                bool met = false;
                for (const auto& [k, t] : e.keys)
                    if (k == kind && strcasecmp(t.c_str(), text.c_str()) == 0) met = true;
                all = all && met;
            }
            if (all) out.push_back(e.object);
        }
        return 0;
    }
    // The same search as lookup, except that out is emptied first and each object comes with an
    // "addtime" attribute.
    std::uint32_t lookup_with_attributes(const IndexKeyList& keys, std::vector<RefWithAttrs>& out) override {
        out.clear();
        ObjectRefList found;
        if (std::uint32_t rc = lookup(keys, found)) return rc;
        for (Ref<IBase>& o : found) {
            Ref<ISComAny> added;
            if (any_new(kAnySigningTime, &added)) return VeskReportError(E_NO_MEMORY, "Out of memory");
            // Every entry gets the same fixed time, 11:00 on 1 June 2015, one hour before the
            // 12:00 at which the target validates, so no result depends on the clock of the run.
            stream_write_time(*added, kAdded);
            out.push_back(RefWithAttrs{std::move(o), {InfoAttr{"addtime", std::move(added)}}});
        }
        return 0;
    }
    std::uint32_t add(IBase* object, const InfoAttrList& options) override {
        if (!object) return VeskReportError(E_INVALID_PARAMETER, "No object");
        std::uint32_t held = 0;
        if (std::uint32_t rc = exists(object, &held)) return rc;
        // Adding the same encoding again is a success that changes nothing: the first entry keeps
        // its keys, and the options of the second call are not looked at.
        if (held) return 0;
        Entry e;
        e.object = Ref<IBase>(object);
        // The keys are made before the entry joins the vector, so an object that cannot be indexed
        // leaves the store as it was.
        if (!index_keys(object, e.keys)) return VeskReportError(E_STORE_ERROR, "Failed indexing");
        if (const InfoAttr* address = find_info_attr(options, "address")) {
            std::string text;
            // The address comes from the caller's options and not from the object, so it is filed
            // here beside the keys index_keys made. A missing, unreadable or empty one just leaves
            // the entry without that key.
            if (any_read_text(address->value.get(), &text) == 0 && !text.empty())
                e.keys.emplace_back(kIndexAddress, text);
        }
        entries_.push_back(std::move(e));
        return 0;
    }
    // A walk starts with a null iterator and passes the same one back on each call. At the end the
    // cursor is released and the iterator set to null, so only a caller that stops early has
    // something to release.
    std::uint32_t list(IBase** iterator, IBase** object) override {
        if (!*iterator) *iterator = new Cursor;
        auto* c = static_cast<Cursor*>(*iterator);
        if (c->next >= entries_.size()) {
            c->release();
            *iterator = nullptr;
            return kIteratorEnd;
        }
        *object = Ref<IBase>(entries_[c->next++].object).detach();
        return 0;
    }
    // Deletes the entry that list gave last, so it needs a cursor that has given at least one.
    std::uint32_t del(IBase* iterator) override {
        auto* c = static_cast<Cursor*>(iterator);
        if (!c || !c->next || c->next > entries_.size()) return VeskReportError(E_INVALID_PARAMETER, "No entry");
        // Stepping next back keeps the walk from skipping an entry. With three entries and the
        // second just given, next is 2: index 1 is erased, next becomes 1, and the following list
        // call gives the former third entry.
        entries_.erase(entries_.begin() + std::ptrdiff_t(--c->next));
        return 0;
    }
    std::uint32_t exists(IBase* object, std::uint32_t* flag) override {
        *flag = 0;
        Buffer der;
        if (std::uint32_t rc = encoding(object, der)) return rc;
        // Compares whole encodings, so two certificates that share a name and serial but differ in
        // one byte are held side by side. A held object that does not encode counts as different.
        for (const Entry& e : entries_) {
            Buffer other;
            if (encoding(e.object.get(), other) == 0 && other.size == der.size &&
                (der.size == 0 || std::memcmp(other.data, der.data, der.size) == 0))
                *flag = 1;
        }
        return 0;
    }
    std::uint32_t get_info(const char* item, Buffer& out) override {
        if (item && std::strcmp(item, "name") == 0) return out.assign(name_.data(), name_.size());
        return VeskReportError(E_NOT_SUPPORTED, "Not kept");
    }

    void clear() { entries_.clear(); }

private:
    ~MemoryStore() override = default;

    // Gives the DER through whichever of the two interfaces the object has; other objects get an
    // error, which exists passes on to add.
    static std::uint32_t encoding(IBase* object, Buffer& der) {
        Ref<ICertCertificate> cert;
        Ref<ICertCRL> crl;
        if (object->query_interface(ICertCertificate::iid, cert.put_void()) == 0 && cert) return cert->encode(der);
        if (object->query_interface(ICertCRL::iid, crl.put_void()) == 0 && crl) return crl->encode(der);
        return VeskReportError(E_INVALID_PARAMETER, "Not a certificate or CRL");
    }

    std::string name_;
    std::vector<Entry> entries_;
};

// Hands out every CRL of the input, for every URL and every name.
class CrlManager final : public ICertProviderManager, public sComBase {
public:
    // The flag is not owned. It lives in World, which is never deleted, so the pointer stays good
    // even if code under test keeps a manager beyond its input.
    CrlManager(std::vector<Ref<ICertCRL>> crls, bool* handed_out) : crls_(std::move(crls)), handed_out_(handed_out) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertProviderManager>(this, id, out);
    }
    std::uint32_t set_filter(std::int32_t) override { return 0; }
    std::uint32_t cert_from_name(const EntityName&, std::uint32_t, IBase** iterator, ICertCertificate**) override {
        return nothing(iterator);
    }
    std::uint32_t cert_from_url(const char*, IBase** iterator, ICertCertificate**) override { return nothing(iterator); }
    // Name and URL are ignored, and each null iterator starts a new cursor at 0, so every query
    // walks the full list of CRLs from the beginning.
    std::uint32_t crl_from_name(ICertName*, IBase** iterator, ICertCRL** out) override { return next(iterator, out); }
    std::uint32_t crl_from_url(const char*, IBase** iterator, ICertCRL** out) override { return next(iterator, out); }
    std::uint32_t cert_pair_from_name(ICertName*, IBase** iterator, ICertCertificatePair**) override {
        return nothing(iterator);
    }
    std::uint32_t cert_pair_from_url(const char*, IBase** iterator, ICertCertificatePair**) override {
        return nothing(iterator);
    }

private:
    ~CrlManager() override = default;
    // Ends a walk the way MemoryStore::list does: cursor released, iterator null. Certificate and
    // pair queries come here at once and so find nothing.
    static std::uint32_t nothing(IBase** iterator) {
        if (*iterator) (*iterator)->release();
        *iterator = nullptr;
        return kIteratorEnd;
    }
    std::uint32_t next(IBase** iterator, ICertCRL** out) {
        if (!*iterator) *iterator = new Cursor;
        auto* c = static_cast<Cursor*>(*iterator);
        // The end is tested before the flag is set, so a manager without CRLs never reports one as
        // handed out. The target's check on revocation verdicts depends on this.
        if (c->next >= crls_.size()) return nothing(iterator);
        *out = Ref<ICertCRL>(crls_[c->next++]).detach();
        *handed_out_ = true;
        return 0;
    }
    std::vector<Ref<ICertCRL>> crls_;
    bool* handed_out_;
};

// Ties the target to the code under test: the target fills the cache and reads the flag through
// PathWorld, while the code under test reaches the same two stores through open_certificate_store.
class World final : public fuzz::PathWorld {
public:
    World() : trusted_(new MemoryStore("TrustedCertificates")), cache_(new MemoryStore("CertificateCache")) {
        const Buffer der = fuzz::as_buffer(fuzz::kPkitsTrustAnchor, sizeof fuzz::kPkitsTrustAnchor);
        if (VeskLoadCertificate(&der, anchor_.put()) || trusted_->add(anchor_.get(), {}))
            fuzz::broken("the trust anchor does not load");
    }
    Ref<ICertCertificate> anchor() override { return anchor_; }
    Ref<ICertProviderManager> manager(const std::vector<Buffer>& crls) override {
        std::vector<Ref<ICertCRL>> loaded;
        for (const Buffer& der : crls) {
            Ref<ICertCRL> crl;
            // A CRL that does not load is left out and the rest are still used, so one bad record
            // does not waste the input.
            if (load_shared_crl(der, crl.put()) == 0 && crl) loaded.push_back(std::move(crl));
        }
        Ref<ICertProviderManager> m;
        // Making a manager does not reset the flag; only clear does, which is why the target calls
        // clear before each input.
        m.attach(new CrlManager(std::move(loaded), &handed_out_));
        return m;
    }
    void fill_cache(const CertificateList& certs) override {
        // The result is dropped on purpose: a certificate that cannot be indexed is missing from
        // the cache, and the others still go in.
        for (const auto& c : certs) (void)cache_->add(c.get(), {});
    }
    bool crls_handed_out() const override { return handed_out_; }
    // Empties only what an input can fill. The trusted store and the anchor stay, since they are
    // loaded once, in the constructor.
    void clear() override {
        cache_->clear();
        handed_out_ = false;
    }
    Ref<MemoryStore> store(const char* name) {
        if (name && strcasecmp(name, "TrustedCertificates") == 0) return trusted_;
        if (name && strcasecmp(name, "CertificateCache") == 0) return cache_;
        return {};
    }

private:
    Ref<MemoryStore> trusted_, cache_;
    Ref<ICertCertificate> anchor_;
    bool handed_out_ = false;
};

World& world() {
    // Built on first use and kept for the whole process, so no destructor runs at exit while other
    // code may still hold a store.
    static World* w = new World;
    return *w;
}

} // namespace

fuzz::PathWorld& fuzz::path_world() { return world(); }

std::uint32_t open_certificate_store(const char* name, ICertCertificateStore** out) {
    *out = nullptr;
    // Every open of a name gives the same store object and not a copy, so code under test sees
    // what fill_cache put there. The caller receives its own reference.
    Ref<MemoryStore> s = world().store(name);
    if (!s) return VeskReportError(E_STORE_ERROR, "No store %s in the fuzz build", name ? name : "");
    *out = s.detach();
    return 0;
}

// The CRLs come only through the manager the target hands the checker.
std::uint32_t VeskCreateCertProviderManager(ICertProviderManager** out) {
    *out = nullptr;
    return VeskReportError(E_NOT_SUPPORTED, "No repositories in the fuzz build");
}

} // namespace vesk

extern "C" std::uint32_t VeskOpenCertificateStore(const char* name, vesk::ICertCertificateStore** out) {
    return vesk::open_certificate_store(name, out);
}
