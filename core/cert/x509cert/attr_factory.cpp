// The attribute factory: the built-in attribute types by OID contents, long
// name and abbreviation.
#include <map>
#include <string>

#include "core/asn1/oid.h"
#include "core/cert/x509cert/attr_classes.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk {

namespace {

// Three indexes over the same factory objects. The maps do not own the factories, which are static
// objects, so a pointer found here may be kept and must not be deleted.
struct AttributeMaps {
    std::map<std::string, AttrFactory*, OidContentsLess> by_oid;
    std::map<std::string, AttrFactory*> by_name;
    std::map<std::string, AttrFactory*> by_abbrev;

    template <class T>
    void add() {
        // A static in a template member exists once for each T, so the maps that get this class
        // share one factory.
        static VeskBuiltinAttr<T> factory;
        // The key is the raw OID contents with an explicit length, because the bytes may include
        // zeros and have no terminator.
        by_oid[std::string(reinterpret_cast<const char*>(T::kOid->data), T::kOid->size)] = &factory;
        by_name[T::kName] = &factory;
        // A class without an abbreviation has a null kAbbrev, and building a std::string key from
        // null is undefined.
        if (T::kAbbrev) by_abbrev[T::kAbbrev] = &factory;
    }

    // The table is expanded a second time, now into add calls. The header expands the same rows
    // into the classes, so a new row gives both the class and its registration. On a repeated key
    // the later row wins.
    AttributeMaps() {
#define VESK_ATTR_CLASS(Class, Family, Oid, Name, Abbrev, Bound) add<Class>();
#include "core/cert/x509cert/attr_table.inc"
#undef VESK_ATTR_CLASS
    }
};

// Filled once, before the first lookup; read-only afterwards.
const AttributeMaps& maps() {
    // The language runs this initialisation once, even with several threads, and on first use, so
    // a lookup made by another static initialiser already finds full maps.
    static const AttributeMaps m;
    return m;
}
// Filled while the library loads, like the other registries.
[[maybe_unused]] const AttributeMaps& g_loaded = maps();

// Exact, case-sensitive lookup; null when the key is null or not listed. No error is reported
// here, so each caller words its own.
AttrFactory* find_in(const std::map<std::string, AttrFactory*>& m, const char* key) {
    if (!key) return nullptr;
    auto it = m.find(key);
    return it == m.end() ? nullptr : it->second;
}

} // namespace

// Calling this just makes sure the maps exist, so repeated calls change nothing.
void register_builtin_attributes() { (void)maps(); }

AttrFactory* find_attribute_factory(const ObjectIdentifierConst& oid) {
    const auto& m = maps().by_oid;
    // An empty OID may come with a null data pointer, so it gets an empty key without touching the
    // pointer.
    auto it = m.find(oid.size ? std::string(reinterpret_cast<const char*>(oid.data), oid.size) : std::string());
    return it == m.end() ? nullptr : it->second;
}

IAsn1Type* create_attribute_asn1(const ObjectIdentifierConst& oid) {
    // An unregistered type is no failure on the ASN.1 path: it is traced and gets a placeholder
    // that keeps the raw element. VeskCertAttributeFromOid refuses the same OID.
    if (AttrFactory* f = find_attribute_factory(oid)) return f->create_asn1();
    VESK_TRACE(TRC_ERROR, "VESK: Unknown attribute %s\n", x509_detail::oid_text(oid).c_str());
    CCertAttrUnknown* u = CCertAttrUnknown::make(oid);
    return u ? static_cast<IAsn1Type*>(u) : nullptr;
}

CCertAttrUnknown* CCertAttrUnknown::make(const ObjectIdentifierConst& oid) {
    auto* u = new (std::nothrow) CCertAttrUnknown;
    if (!u) return nullptr;
    // assign returns nonzero on failure; the half-made object then goes back through release(), as
    // it is reference-counted.
    if (u->oid_.assign(oid.data, oid.size)) {
        u->release();
        return nullptr;
    }
    return u;
}

std::uint32_t CCertAttrUnknown::get_name(char** out) {
    return x509_detail::out_string(x509_detail::oid_text(oid_.span()), out);
}

namespace {
// The text is passed as an argument to "%s", so a percent sign in it would not be read as a
// format.
std::uint32_t unknown_refuses(const char* text) { return VeskReportError(E_NOT_SUPPORTED, "%s", text); }
} // namespace

std::uint32_t CCertAttrUnknown::to_string(char** out) { return x509_detail::out_string("id-at-unknown", out); }
std::uint32_t CCertAttrUnknown::parse(const char*) { return unknown_refuses("Can't parse to an unknown attribute"); }
std::uint32_t CCertAttrUnknown::get(Buffer&, std::uint16_t*) { return unknown_refuses("Can't get an unknown attribute"); }
std::uint32_t CCertAttrUnknown::set(const Buffer&, std::uint16_t) {
    return unknown_refuses("Can't set an unknown attribute");
}
std::uint32_t CCertAttrUnknown::set_value(ISComAny*) {
    return unknown_refuses("Can't set value to an unknown attribute");
}
std::uint32_t CCertAttrUnknown::get_value(ISComAny**) {
    return unknown_refuses("Can't get value of an unknown attribute");
}
// These Buffer overloads refuse, while the encode and decode taken over from Asn1Blob<> under the
// same names keep working for whole names and lists.
std::uint32_t CCertAttrUnknown::encode(Buffer&) { return unknown_refuses("Can't encode an unknown attribute"); }
std::uint32_t CCertAttrUnknown::decode(const Buffer&) { return unknown_refuses("Can't decode to an unknown attribute"); }

} // namespace vesk

using namespace vesk;

extern "C" std::uint32_t VeskCertAttributeFromOid(const Buffer* oid, ICertAttributeValue** out) {
    // A null pointer is looked up as an OID of zero bytes, so it needs no error path of its own.
    const ObjectIdentifierConst id = oid ? x509_detail::as_oid(*oid) : ObjectIdentifierConst{0, nullptr};
    AttrFactory* f = find_attribute_factory(id);
    if (!f) return VeskReportError(E_CERT_ATTR_NOT_FOUND, "%s", x509_detail::oid_text(id).c_str());
    return f->create(out);
}

extern "C" std::uint32_t VeskCertAttributeFromName(const char* name, ICertAttributeValue** out) {
    AttrFactory* f = find_in(maps().by_name, name);
    if (!f) return VeskReportError(E_CERT_ATTR_NOT_FOUND, "%s", name ? name : "");
    return f->create(out);
}

extern "C" std::uint32_t VeskCertAttributeFromAbbrev(const char* text, ICertAttributeValue** out) {
    if (AttrFactory* f = find_in(maps().by_abbrev, text)) return f->create(out);
    std::uint8_t* block = nullptr;
    if (std::uint32_t rc = Asn1StringToOid(text ? text : "", &block)) return rc;
    Buffer oid;
    const std::uint32_t copied = oid.assign(asn1_block_contents(block), asn1_block_contents_length(block));
    // The block is released before the copy is checked, so it is given back on both paths.
    asn1_heap().release(block);
    if (copied) return x509_detail::no_memory();
    return VeskCertAttributeFromOid(&oid, out);
}
