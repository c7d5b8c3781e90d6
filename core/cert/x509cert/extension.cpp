/*
 * Keeps the process-wide registry that maps an extension OID or name to the factory of its class,
 * and carries out decoding, searching, walking and editing of extension lists on top of it. When a
 * list is decoded, each value object comes from the registry, with an object that only keeps raw
 * octets standing in for an unregistered OID. The list stores values as ASN.1 parts and asks them
 * for ICertExtension whenever it hands one out. Factories must therefore be registered before the
 * first decode that needs them. The exported functions create single extensions or whole lists,
 * and the single ones refuse unregistered keys instead of falling back.
 */
#include "core/cert/x509cert/extension.h"

#include <map>
#include <new>
#include <set>
#include <string_view>
#include <string>

#include "core/asn1/oid.h"
#include "core/cert/x509cert/x509_util.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk {

namespace {

struct ExtensionRegistry {
    std::map<std::string, ExtFactory*, OidContentsLess> by_oid;
    std::map<std::string, ExtFactory*> by_name;
};

// The function-local static is built on first use, so static initialisers in other source files
// can register classes whatever order they run in. A namespace-scope object could still be
// unconstructed at that point.
ExtensionRegistry& registry() {
    static ExtensionRegistry r;
    return r;
}

// The key is the raw OID octets with an explicit length, so a zero octet does not cut it short.
// Size 0 gives the empty key without touching data, which may be null.
std::string key_of(const ObjectIdentifierConst& oid) {
    return oid.size ? std::string(reinterpret_cast<const char*>(oid.data), oid.size) : std::string();
}

using ListIterator = IteratorWrap<std::size_t>;

} // namespace

// Only the factory pointer is kept, so the factory must live as long as lookups can happen. With a
// null name the class can be found by OID only.
bool ExtensionOidMap::add(const ObjectIdentifierConst& oid, const char* name, ExtFactory* factory) {
    ExtensionRegistry& r = registry();
    r.by_oid[key_of(oid)] = factory;
    if (name) r.by_name[name] = factory;
    return true;
}

ExtFactory* ExtensionOidMap::find(const ObjectIdentifierConst& oid) {
    ExtensionRegistry& r = registry();
    auto it = r.by_oid.find(key_of(oid));
    return it == r.by_oid.end() ? nullptr : it->second;
}

ExtFactory* ExtensionOidMap::find_name(const char* name) {
    if (!name) return nullptr;
    ExtensionRegistry& r = registry();
    auto it = r.by_name.find(name);
    return it == r.by_name.end() ? nullptr : it->second;
}

// An unregistered OID is traced but is not an error here, so a certificate with a private
// extension still decodes.
IAsn1Type* ExtensionOidMap::create_for_oid(const ObjectIdentifierConst& oid) {
    if (ExtFactory* f = find(oid)) return f->create_asn1();
    VESK_TRACE(TRC_ERROR, "VESK: Unknown extension %s\n", x509_detail::oid_text(oid).c_str());
    CCertExtUnknown* u = CCertExtUnknown::make(oid);
    return u ? static_cast<IAsn1Type*>(u) : nullptr;
}

IAsn1Type* CCertExtensionBase::create(const ObjectIdentifierConst& oid) { return ExtensionOidMap::create_for_oid(oid); }

// --- CCertExtUnknown ------------------------------------------------------

CCertExtUnknown* CCertExtUnknown::make(const ObjectIdentifierConst& oid) {
    auto* u = new (std::nothrow) CCertExtUnknown;
    if (!u) return nullptr;
    if (u->oid_.assign(oid.data, oid.size)) {
        // The destructor is private, so the half-built object is given up through its reference
        // count.
        u->release();
        return nullptr;
    }
    return u;
}

// The octets are taken from the current position first and only then skipped, leaving the stream
// fully consumed. Nothing is parsed, so contents that are not DER are accepted too.
std::uint32_t CCertExtUnknown::decode(Asn1Stream& s) {
    const std::uint64_t n = s.remaining();
    if (std::uint32_t rc = assign(s.data(), n)) return rc;
    return s.skip(n);
}

std::uint32_t CCertExtUnknown::get_oid(Buffer& out) { return x509_detail::out_buffer(oid_.span(), out); }
std::uint32_t CCertExtUnknown::get_name(char** out) {
    return x509_detail::out_string(x509_detail::oid_text(oid_.span()), out);
}
std::uint32_t CCertExtUnknown::to_string(char** out) { return x509_detail::out_string("ce-unknown", out); }
// This and the four value accessors below refuse, so a caller holding ICertExtension can learn the
// OID of an unknown extension but not read or replace its value.
std::uint32_t CCertExtUnknown::from_string(const char*) {
    return VeskReportError(E_NOT_SUPPORTED, "%s", "Can't parse to an unknown extension");
}
std::uint32_t CCertExtUnknown::get_value(ISComAny**) {
    return VeskReportError(E_NOT_SUPPORTED, "%s", "Can't get an unknown extension");
}
std::uint32_t CCertExtUnknown::set_value(ISComAny*) {
    return VeskReportError(E_NOT_SUPPORTED, "%s", "Can't set an unknown extension");
}
std::uint32_t CCertExtUnknown::get_der(Buffer&) {
    return VeskReportError(E_NOT_SUPPORTED, "%s", "Can't encode an unknown extension");
}
std::uint32_t CCertExtUnknown::set_der(const Buffer&) {
    return VeskReportError(E_NOT_SUPPORTED, "%s", "Can't decode to an unknown extension");
}

// --- CCertExtensionList ---------------------------------------------------

// Extensions ::= SEQUENCE OF Extension, each Extension as its record reads.
// Success guarantees that no extension OID occurs twice; on failure the
// records decoded so far stay.
std::uint32_t CCertExtensionList::decode(Asn1Stream& s) {
    if (std::uint32_t rc = Asn1SequenceOf<Extension>::decode(s)) return rc;
    // The set holds views, not copies, of the OID octets, so the records must not change while it
    // is in use.
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < size(); ++i) {
        auto c = (*this)[i].m_extnid.contents();
        // emplace reports false in second when the key is already there: for OIDs A, B, A the
        // check fails at i = 2.
        if (!seen.emplace(reinterpret_cast<const char*>(c.data()), c.size()).second)
            return VeskReportError(E_DATA_ERROR, "Duplicate extension %s", (*this)[i].m_extnid.to_string().c_str());
    }
    return 0;
}

std::uint32_t CCertExtensionList::find_extension(const Buffer& oid, ICertExtension** out) {
    return find_extension(x509_detail::as_oid(oid), out);
}

std::uint32_t CCertExtensionList::find_extension(const ObjectIdentifierConst& want, ICertExtension** out) {
    for (std::size_t i = 0; i < size(); ++i) {
        Extension& e = (*this)[i];
        if (!(e.m_extnid.value() == want)) continue;
        IAsn1Type* v = e.m_extnValue.get();
        // A matching record without a value object gives the same code as no match, and the search
        // does not go on.
        if (!v) return E_NOT_FOUND;
        return v->query_interface(ICertExtension::iid, reinterpret_cast<void**>(out));
    }
    return E_NOT_FOUND;
}

// The iterator holds the index of the next record to hand out. It moves on only after success, so
// after an error it still points at the same record and remains the caller's to release.
std::uint32_t CCertExtensionList::next_extension(IBase** it, ICertExtension** out, int* critical) {
    if (!*it) {
        auto* w = new (std::nothrow) ListIterator(0);
        if (!w) return x509_detail::no_memory();
        *it = w;
    }
    ListIterator* w = ListIterator::from(*it);
    if (w->position >= size()) {
        // The caller's pointer is cleared as the iterator is released, so a further call starts
        // again from the first record.
        std::exchange(*it, nullptr)->release();
        return kIteratorEnd;
    }
    // The critical flag is tested for presence before its value, because an absent one reads as
    // 254 and would otherwise count as critical.
    Extension& e = (*this)[w->position];
    IAsn1Type* v = e.m_extnValue.get();
    if (!v) return VeskReportError(E_EXTENSTION_NOT_FOUND, "%s", e.m_extnid.to_string().c_str());
    if (std::uint32_t rc = v->query_interface(ICertExtension::iid, reinterpret_cast<void**>(out))) return rc;
    *critical = e.m_critical.present() && e.m_critical.raw() != 0 ? 1 : 0;
    ++w->position;
    return 0;
}

std::uint32_t CCertExtensionList::add_extension(IBase** it, const Buffer& oid, int critical, ICertExtension** out) {
    const ObjectIdentifierConst id = x509_detail::as_oid(oid);
    const std::string dotted = x509_detail::oid_text(id);
    for (std::size_t i = 0; i < size(); ++i)
        if ((*this)[i].m_extnid.value() == id)
            return VeskReportError(E_ALREADY_EXISTS, "Duplicate extension %s", dotted.c_str());
    IAsn1Type* value = ExtensionOidMap::create_for_oid(id);
    if (!value) return VeskReportError(E_EXTENSTION_NOT_FOUND, "%s", dotted.c_str());
    // The two Ref objects own the creation reference and the queried one, so each early return
    // below drops both.
    Ref<IAsn1Type> held = Ref<IAsn1Type>::adopt(value);
    ICertExtension* ext = nullptr;
    if (std::uint32_t rc = value->query_interface(ICertExtension::iid, reinterpret_cast<void**>(&ext))) return rc;
    Ref<ICertExtension> ext_ref = Ref<ICertExtension>::adopt(ext);
    // After one next_extension the position is 1, so the new record goes in at index 1 and is the
    // next one handed out. The minimum covers a list that has shrunk since the iterator moved.
    const std::size_t at = *it ? std::min(ListIterator::from(*it)->position, size()) : size();
    Extension* e = insert(at);
    if (!e) return x509_detail::no_memory();
    if (std::uint32_t rc = e->m_extnid.set(id)) {
        // Takes the new record out again, so a failure leaves no entry without an OID.
        erase(at);
        return rc;
    }
    e->m_critical.set(critical != 0);
    e->m_extnValue.set(value);
    *out = ext_ref.detach();
    return 0;
}

std::uint32_t CCertExtensionList::delete_extension(IBase** it) {
    if (!*it) return VeskReportError(E_ITERATOR_ERROR, "%s", "delete_extension");
    erase(ListIterator::from(*it)->position);
    return 0;
}

std::uint32_t CCertExtensionList::encode(Buffer& out) {
    return x509_detail::encode_der(static_cast<Asn1SequenceOf<Extension>&>(*this), out);
}

// Extensions as above; on failure the list stays as it was.
std::uint32_t CCertExtensionList::decode(const Buffer& der) {
    // Decoding goes into a separate list, whose stream decode also checks for duplicates. This
    // list is touched only once that has succeeded.
    Ref<CCertExtensionList> fresh = Ref<CCertExtensionList>::adopt(new (std::nothrow) CCertExtensionList);
    if (!fresh) return x509_detail::no_memory();
    Asn1DerStream s(der);
    if (std::uint32_t rc = fresh->decode(s)) return rc;
    // The old records move into fresh and are freed with it on return. The swap covers the items
    // only, so the presence mark is set separately.
    items_.swap(fresh->items_);
    present_ = 1;
    return 0;
}

} // namespace vesk

using namespace vesk;

extern "C" std::uint32_t VeskCertExtensionFromOid(const Buffer* oid, ICertExtension** out) {
    // A null OID is looked up as the empty key, and the error text is then made from that empty
    // OID.
    const ObjectIdentifierConst id = oid ? x509_detail::as_oid(*oid) : ObjectIdentifierConst{0, nullptr};
    ExtFactory* f = ExtensionOidMap::find(id);
    if (!f) {
        const std::string dotted = x509_detail::oid_text(id);
        VESK_TRACE(TRC_ERROR, "VESK: Unknown extension %s\n", dotted.c_str());
        return VeskReportError(E_EXTENSTION_NOT_FOUND, "%s", dotted.c_str());
    }
    return f->create(out);
}

extern "C" std::uint32_t VeskCertExtensionFromName(const char* name, ICertExtension** out) {
    // A null name finds nothing and is reported as an empty string.
    ExtFactory* f = ExtensionOidMap::find_name(name);
    if (!f) {
        VESK_TRACE(TRC_ERROR, "VESK: Unknown extension %s\n", name ? name : "");
        return VeskReportError(E_EXTENSTION_NOT_FOUND, "%s", name ? name : "");
    }
    return f->create(out);
}

extern "C" std::uint32_t VeskLoadCertificateExtensionList(const Buffer* der, ICertExtensionList** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "No output");
    Ref<CCertExtensionList> list = Ref<CCertExtensionList>::adopt(new (std::nothrow) CCertExtensionList);
    if (!list) return x509_detail::no_memory();
    // A null buffer counts as an empty one and gives an empty list. If decoding fails, the Ref
    // frees the list and *out is not written.
    if (der && !der->empty())
        if (std::uint32_t rc = list->decode(*der)) return rc;
    *out = list.detach();
    return 0;
}
