/*
 * Answers searches for certificates, CRLs and cross-certificate pairs by name or e-mail address,
 * from a directory or from the local cache store. A name is first turned into text, which is the
 * record key in the directory provider and an index key in the cache provider. When the directory
 * provider has no record for a key, it reads the attribute values, files their raw bytes and
 * decodes from there; later calls start at the record. init has to succeed before a search can
 * reach its repository. Values that do not decode are traced and left out, so one bad value does
 * not fail a search.
 */
#include "core/store/retrieval/providers.h"

#include <atomic>
#include <map>
#include <new>
#include <span>
#include <vector>

#include "core/asn1/oid.h"
#include "core/cert/x509obj/crl_cache.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"
#include "core/store/certdb/store.h"
#include "core/store/directory/directory.h"

namespace vesk {

namespace {

using Values = std::vector<std::vector<std::uint8_t>>;
using Record = std::map<std::string, Values>;

std::uint32_t name_text(ICertName* name, std::string* out) {
    if (!name) return VeskReportError(E_INVALID_PARAMETER, "No name");
    char* t = nullptr;
    if (std::uint32_t rc = name->to_string(&t)) return rc;
    *out = take_string(t);
    return 0;
}

// An attribute of the entry at rel below the container; false when the
// entry or the attribute cannot be read (not reported).
bool read_attribute(IDsContainer* container, const std::string& rel, const char* attribute, Values* out) {
    ISComAny* holder = nullptr;
    Ref<IDsObject> entry;
    if (container->open_object(rel.c_str(), &holder, entry.put()) || !entry) return false;
    DsValueList values;
    if (entry->get_attribute_value(attribute, values.get())) return false;
    // Appends rather than replaces, so two reads into one list add up, as cert_from_name needs for
    // its two attributes. An attribute that is read but has no values still gives true.
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto v = values.at(i);
        out->emplace_back(v.begin(), v.end());
    }
    return true;
}

// Decodes each stored value with load and appends the objects; what the list already held stays.
// Of three values with a corrupt second one, out grows by two and failure is traced once.
template <class I, class Load>
void decode_into(const Values& values, std::vector<Ref<I>>& out, Load load, const char* failure) {
    for (const auto& v : values) {
        Buffer der;
        Ref<I> object;
        // Success without an object counts as a failure too, which keeps null references out of
        // the list.
        if (der.assign(v.data(), v.size()) || load(der, object.put()) || !object) {
            VESK_TRACE(TRC_ERROR, "%s", failure);
            continue;
        }
        out.push_back(std::move(object));
    }
}

std::uint32_t load_certificate(const Buffer& der, ICertCertificate** out) { return VeskLoadCertificate(&der, out); }
std::uint32_t load_crl(const Buffer& der, ICertCRL** out) { return load_shared_crl(der, out); }
std::uint32_t load_pair(const Buffer& der, ICertCertificatePair** out) { return VeskLoadCertificatePair(der, out); }

// The name searches share one pattern: check, name text as key, record lookup, and only on a miss
// a DN and a directory read. Records hold undecoded bytes, so each call decodes again. An entry
// published after the first answer is not seen by this provider; a new one has to be made.
class CCertDsiCertificateProvider final : public ICertCertificateProvider, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertCertificateProvider>(this, id, out);
    }

    std::uint32_t init(const char* address) override {
        address_ = address ? address : "";
        ISComAny* holder = nullptr;
        Ref<IDsObject> object;
        if (std::uint32_t rc = VeskDsOpenObject(address_.c_str(), &holder, object.put())) return rc;
        // container_ stays empty when the object is no container. init still returns 0 then, and
        // check refuses the later searches.
        container_ = object.query<IDsContainer>();
        initialised_ = true;
        VESK_TRACE(TRC_INFO, "VESK: DSI cert provider initialized '%s'\n", address_.c_str());
        return 0;
    }

    // ca picks both the attribute and the record. The list is emptied before the checks, so a
    // failed call leaves no old results in it.
    std::uint32_t cert_from_name(ICertName* name, std::uint32_t ca, CertificateList& out) override {
        out.clear();
        if (std::uint32_t rc = check()) return rc;
        std::string key, dn;
        if (std::uint32_t rc = name_text(name, &key)) return rc;
        const char* attribute = ca ? "cACertificate" : "userCertificate";
        // One name can have certificates of both kinds. With separate records, asking with ca 1
        // and then with ca 0 reads the directory for each, and neither answer stands in for the
        // other.
        Record& record = ca ? ca_ : end_entity_;
        auto at = record.find(key);
        if (at == record.end()) {
            if (std::uint32_t rc = name_to_dn(name, &dn)) return rc;
            Values values;
            bool found = read_attribute(container_.get(), dn, attribute, &values);
            // The read stands left of || so that it runs even when userCertificate was found. The
            // other way round it would be skipped, and certificates kept only under
            // usersmimecertificate would be missed.
            if (!ca) found = read_attribute(container_.get(), dn, "usersmimecertificate", &values) || found;
            // Filed even when nothing was found: the next call meets an empty record, skips the
            // directory and decodes nothing. A failed name_to_dn returns before this point and
            // leaves no record, so it is tried again.
            at = record.emplace(key, std::move(values)).first;
            if (!found) {
                VESK_TRACE(TRC_INFO, "VESK: cert_from_name search for %s (%s) on %s - 0 matches found\n", key.c_str(),
                           attribute, address_.c_str());
                return 0;
            }
        }
        decode_into(at->second, out, load_certificate, "VESK: cert_from_name failed to decode certificate\n");
        if (ca)
            VESK_TRACE(TRC_INFO, "VESK: cert_from_name search for %s (%s) on %s - %d matches found\n", key.c_str(),
                       "cACertificate", address_.c_str(), int(out.size()));
        else
            VESK_TRACE(TRC_INFO, "VESK: cert_from_name search for %s (%s and %s) on %s - %d matches found\n",
                       key.c_str(), "userCertificate", "usersmimecertificate", address_.c_str(), int(out.size()));
        return 0;
    }

    // Finds entries by their mail attribute, where the name searches read an entry at a known DN.
    // The address is the record key exactly as given, so two spellings that differ in case make
    // two records and two searches.
    std::uint32_t cert_from_email(const char* email, CertificateList& out) override {
        if (std::uint32_t rc = check()) return rc;
        const std::string mail = email ? email : "";
        auto at = end_entity_.find(mail);
        if (at == end_entity_.end()) {
            Values values;
            collect_by_mail(mail, &values);
            at = end_entity_.emplace(mail, std::move(values)).first;
            if (at->second.empty()) {
                VESK_TRACE(TRC_VERBOSE, "VESK: cert_from_email search for %s on %s - no matches found\n", mail.c_str(),
                           address_.c_str());
                return 0;
            }
        }
        // The list may already hold objects, so the trace reports the growth: 2 before and 5 after
        // are 3 matches.
        const std::size_t before = out.size();
        decode_into(at->second, out, load_certificate, "VESK: cert_from_email failed to decode certificate\n");
        VESK_TRACE(TRC_VERBOSE, "VESK: cert_from_email search for %s on %s - %d matches found\n", mail.c_str(),
                   address_.c_str(), int(out.size() - before));
        return 0;
    }

    // Tries the issuer's full DN first and, when the attribute cannot be read there, the common
    // name alone directly below the container. An issuer with the RDNs C=US, O=Example, CN=Root is
    // looked up as CN=Root,O=Example,C=US and then as CN=Root.
    std::uint32_t crl_from_name(ICertName* name, CrlList& out) override {
        if (std::uint32_t rc = check()) return rc;
        std::string key;
        if (std::uint32_t rc = name_text(name, &key)) return rc;
        auto at = crls_.find(key);
        if (at == crls_.end()) {
            std::string dn;
            if (std::uint32_t rc = name_to_dn(name, &dn)) return rc;
            Values values;
            bool found = read_attribute(container_.get(), dn, "certificateRevocationList", &values);
            at = crls_.emplace(key, std::move(values)).first;
            if (!found) {
                std::string cn;
                if (std::uint32_t rc = common_name_rdn(name, &cn)) return rc;
                Values second;
                found = read_attribute(container_.get(), cn, "certificateRevocationList", &second);
                if (!found) {
                    VESK_TRACE(TRC_INFO, "VESK: crl_from_name search for CRL issued by %s on %s - 0 matches found\n",
                               key.c_str(), address_.c_str());
                    return 0;
                }
                // Replaces the empty record filed above, so that the next call gets these values
                // without repeating either read.
                at->second = std::move(second);
            }
        }
        const std::size_t before = out.size();
        decode_into(at->second, out, load_crl, "VESK: crl_from_name failed to decode CRL\n");
        VESK_TRACE(TRC_INFO, "VESK: crl_from_name search for CRL issued by %s on %s - %d matches found\n", key.c_str(),
                   address_.c_str(), int(out.size() - before));
        return 0;
    }

    std::uint32_t cert_pair_from_name(ICertName* name, CertificatePairList& out) override {
        if (std::uint32_t rc = check()) return rc;
        std::string key;
        if (std::uint32_t rc = name_text(name, &key)) return rc;
        auto at = pairs_.find(key);
        if (at == pairs_.end()) {
            std::string dn;
            if (std::uint32_t rc = name_to_dn(name, &dn)) return rc;
            Values values;
            const bool found = read_attribute(container_.get(), dn, "crossCertificatePair", &values);
            at = pairs_.emplace(key, std::move(values)).first;
            if (!found) {
                VESK_TRACE(TRC_INFO, "VESK: cert_pair_from_name search for %s on %s - 0 matches found\n", key.c_str(),
                           address_.c_str());
                return 0;
            }
        }
        const std::size_t before = out.size();
        decode_into(at->second, out, load_pair, "VESK: cert_pair_from_name failed to decode certificate pair\n");
        VESK_TRACE(TRC_INFO, "VESK: cert_pair_from_name search for %s on %s - %d matches found\n", key.c_str(),
                   address_.c_str(), int(out.size() - before));
        return 0;
    }

private:
    // Private, so that outside code can neither put the object on the stack nor delete it; its
    // life is governed by the reference count.
    ~CCertDsiCertificateProvider() override = default;

    // An object at the address that is no container cannot be searched:
    // that counts as not initialised.
    std::uint32_t check() const {
        if (!initialised_ || !container_) return VeskReportError(E_PROVIDER_ERROR, "Provider not initialized");
        return 0;
    }

    void collect_by_mail(const std::string& mail, Values* out) {
        // The address a*b becomes (mail=a\2ab) and matches that literal text, not a pattern.
        const std::string filter = "(mail=" + filter_escape_value(mail) + ")";
        ISComAny* holder = nullptr;
        Ref<IDsSearch> search;
        if (std::uint32_t rc = VeskDsSearch(address_.c_str(), filter.c_str(), &holder, search.put())) {
            VESK_TRACE(TRC_MINOR_ERROR, "VESK: Error while searching for %s on %s: (%d)\n", mail.c_str(),
                       address_.c_str(), int(rc));
            return;
        }
        for (;;) {
            Ref<IDsObject> entry;
            if (search->next(entry.put()) || !entry) break;
            for (const char* attribute : {"userCertificate", "usersmimecertificate"}) {
                DsValueList values;
                // A failure here costs only this attribute; the walk goes on with the other one
                // and the next entry.
                if (entry->get_attribute_value(attribute, values.get())) {
                    VESK_TRACE(TRC_ERROR, "VESK: Failed to get %s attribute\n", attribute);
                    continue;
                }
                for (std::size_t i = 0; i < values.size(); ++i) {
                    auto v = values.at(i);
                    std::vector<std::uint8_t> value(v.begin(), v.end());
                    bool seen = false;
                    // The same certificate may stand under both attributes or in several entries.
                    // Comparing whole values keeps one copy of each, at the cost of a scan over
                    // all values gathered so far.
                    for (const auto& have : *out) seen = seen || have == value;
                    if (!seen) out->push_back(std::move(value));
                }
            }
        }
    }

    // "CN=<value>" of the name's common name, the value escaped; the code of
    // the lookup when the name has none.
    static std::uint32_t common_name_rdn(ICertName* name, std::string* out) {
        Buffer type;
        if (type.assign(oidCommonName.data, oidCommonName.size)) return VeskReportError(E_NO_MEMORY, "Out of memory");
        Ref<ICertAVA> ava;
        if (std::uint32_t rc = name->find_ava(type, ava.put())) return rc;
        char* t = nullptr;
        if (std::uint32_t rc = ava->to_string(&t)) return rc;
        const std::string text = take_string(t);
        // Cuts at the first '=' only, so a value that holds one stays whole: CN=a=b gives a=b.
        const std::size_t eq = text.find('=');
        const std::string value = eq == std::string::npos ? text : text.substr(eq + 1);
        // Converted before it is escaped, because dn_escape_value works byte by byte and has to
        // see the bytes that will stand in the DN.
        const auto ansi = vyx::Utf8ToAnsi(value);
        if (!ansi) return VeskReportError(E_DATA_ERROR, "Common name is not UTF-8");
        *out = "CN=" + dn_escape_value(*ansi);
        return 0;
    }

    std::string address_;
    Ref<IDsContainer> container_;
    bool initialised_ = false;
    Record ca_, end_entity_, crls_, pairs_;
};

// Keeps no records of its own: a repeated name or e-mail search is a new store lookup through
// find.
class CCertCacheCertificateProvider final : public ICertCertificateProvider, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertCertificateProvider>(this, id, out);
    }

    // The address is ignored, as the store is fixed. Until this has succeeded store_ is empty and
    // find refuses to search.
    std::uint32_t init(const char*) override { return VeskOpenCertificateStore("CertificateCache", store_.put()); }

    // The ca argument has no effect here; a caller that needs only CA certificates has to tell
    // them apart itself.
    std::uint32_t cert_from_name(ICertName* name, std::uint32_t, CertificateList& out) override {
        out.clear();
        std::string key;
        if (std::uint32_t rc = name_text(name, &key)) return rc;
        if (std::uint32_t rc = find({index_key_ulong(kIndexSearchType, 0), index_key_text(kIndexSubjectName, key)}, out))
            return rc;
        VESK_TRACE(TRC_INFO, "VESK: cert_from_name search for %s in cache - %d matches found\n", key.c_str(),
                   int(out.size()));
        return 0;
    }

    std::uint32_t cert_from_email(const char* email, CertificateList& out) override {
        out.clear();
        const std::string mail = email ? email : "";
        if (std::uint32_t rc = find({index_key_ulong(kIndexSearchType, 0), index_key_text(kIndexEmail, mail)}, out))
            return rc;
        VESK_TRACE(TRC_VERBOSE, "VESK: cert_from_email search for %s in cache - %d matches found\n", mail.c_str(),
                   int(out.size()));
        return 0;
    }

    std::uint32_t crl_from_name(ICertName*, CrlList& out) override {
        out.clear();
        return 0;
    }

    std::uint32_t cert_pair_from_name(ICertName* name, CertificatePairList& out) override {
        std::string key;
        if (std::uint32_t rc = name_text(name, &key)) return rc;
        const std::size_t before = out.size();
        if (std::uint32_t rc = find({index_key_ulong(kIndexSearchType, 1), index_key_text(kIndexSubjectName, key)}, out))
            return rc;
        VESK_TRACE(TRC_INFO, "VESK: cert_pair_from_name search for %s in cache - %d matches found\n", key.c_str(),
                   int(out.size() - before));
        return 0;
    }

private:
    ~CCertCacheCertificateProvider() override = default;

    template <class I>
    std::uint32_t find(const IndexKeyList& keys, std::vector<Ref<I>>& out) {
        if (!store_) return VeskReportError(E_PROVIDER_ERROR, "Provider not initialized");
        ObjectRefList found;
        if (std::uint32_t rc = store_->lookup(keys, found)) return rc;
        for (const auto& o : found)
            if (Ref<I> typed = o.query<I>()) out.push_back(std::move(typed));
        return 0;
    }

    Ref<ICertCertificateStore> store_;
};

} // namespace

// Puts a backslash before characters that have a meaning in a DN; '#' counts only at the start and
// a space only at either end. The value "#1, a" becomes "\#1\, a", its inner space left as it is.
std::string dn_escape_value(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // Written as hex digits, since a raw zero byte would end the DN early where read_attribute
        // passes it on with c_str.
        if (c == '\0') {
            out += "\\00";
            continue;
        }
        const bool special = c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' || c == '\\' ||
                             c == '=' || (i == 0 && (c == ' ' || c == '#')) || (i + 1 == value.size() && c == ' ');
        if (special) out += '\\';
        out += c;
    }
    return out;
}

// Characters with a meaning in a filter become a backslash and two hex digits; other bytes pass
// unchanged. The backslash is among them, so that a literal \2a in the input is not read as a
// star.
std::string filter_escape_value(std::string_view value) {
    std::string out;
    for (const char c : value) {
        switch (c) {
        case '*': out += "\\2a"; break;
        case '(': out += "\\28"; break;
        case ')': out += "\\29"; break;
        case '\\': out += "\\5c"; break;
        case '\0': out += "\\00"; break;
        default: out += c;
        }
    }
    return out;
}

// Gathers one text per RDN in the name's own order, then joins them backwards: C=US, O=Example,
// CN=a,b gives CN=a\,b,O=Example,C=US. A name without RDNs gives an empty DN and success. On
// failure *out is left alone.
std::uint32_t name_to_dn(ICertName* name, std::string* out) {
    if (!name) return VeskReportError(E_INVALID_PARAMETER, "No name");
    std::vector<std::string> rdns;
    IBase* it = nullptr;
    for (;;) {
        Ref<ICertRDN> rdn;
        const std::uint32_t rc = name->next_rdn(&it, rdn.put());
        if (rc == kIteratorEnd) break;
        if (rc) {
            if (it) it->release();
            return rc;
        }
        std::string text;
        IBase* ava_it = nullptr;
        for (;;) {
            Ref<ICertAVA> ava;
            const std::uint32_t arc = rdn->next_ava(&ava_it, ava.put());
            if (arc == kIteratorEnd) break;
            char* t = nullptr;
            // ava may be used only when arc is 0. Leaving in the middle of the walk has to release
            // both iterators still held.
            if (arc || (arc == 0 && ava->to_string(&t))) {
                if (ava_it) ava_it->release();
                if (it) it->release();
                return arc ? arc : VeskReportError(E_DATA_ERROR, "Name value without text");
            }
            const std::string pair = take_string(t);
            // Only the part after the first '=' is escaped, as that sign separates type and value:
            // CN=x=y becomes CN=x\=y.
            const std::size_t eq = pair.find('=');
            if (!text.empty()) text += '+';
            text += eq == std::string::npos ? pair : pair.substr(0, eq + 1) + dn_escape_value(pair.substr(eq + 1));
        }
        rdns.push_back(std::move(text));
    }
    std::string dn;
    // The test comes before the decrement, so the unsigned index can reach 0 and an empty list
    // runs no round. Index 0 is written last and takes no comma.
    for (std::size_t i = rdns.size(); i-- > 0;) {
        dn += rdns[i];
        if (i) dn += ',';
    }
    *out = std::move(dn);
    return 0;
}

// A failed allocation gives E_NO_MEMORY and a null *out instead of an exception. The caller has to
// run init before searching.
std::uint32_t create_dsi_certificate_provider(ICertCertificateProvider** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "No output");
    *out = new (std::nothrow) CCertDsiCertificateProvider;
    return *out ? 0 : VeskReportError(E_NO_MEMORY, "Out of memory");
}

std::uint32_t create_cache_certificate_provider(ICertCertificateProvider** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "No output");
    *out = new (std::nothrow) CCertCacheCertificateProvider;
    return *out ? 0 : VeskReportError(E_NO_MEMORY, "Out of memory");
}

} // namespace vesk
