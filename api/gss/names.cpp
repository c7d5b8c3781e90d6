// Names and object identifiers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "api/gss/gss_internal.h"
#include "core/cert/x509cert/name.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk::gssapi {
namespace {

// One row for each name type constant below, told apart by the last octet. The rows are not const
// because the elements member of gss_OID_desc is a plain void pointer.
std::uint8_t kArcs[4][6] = {{0x2A, 0x85, 0x72, 0x36, 0x0B, 0x01},
                            {0x2A, 0x85, 0x72, 0x36, 0x0B, 0x02},
                            {0x2A, 0x85, 0x72, 0x36, 0x0B, 0x03},
                            {0x2A, 0x85, 0x72, 0x36, 0x0B, 0x04}};

constexpr std::uint32_t kCredCertificate = 3;

// The text with its NUL counted.
std::uint32_t text_with_nul(const char* text, Buffer& out) {
    // The size includes the terminator: "a@b" gives 4 bytes, and gss_display_name passes that
    // length on to its caller.
    return out.assign(text, std::strlen(text) + 1);
}

// Hands out the type: into the caller's descriptor when it gave one, else the
// address of the constant (elements point into constant data either way).
void give_type(const gss_OID_desc* type, gss_OID* out) {
    if (!out) return;
    // *out is read before it is written, so a caller that passes out must have set it to null or
    // to a descriptor of its own.
    if (*out) {
        (*out)->length = type->length;
        (*out)->elements = type->elements;
    } else {
        *out = const_cast<gss_OID>(type);
    }
}

// Finds the "auth" certificate for the name classes built from credentials. The looked-up object
// comes back in object, and cert receives its certificate interface.
std::uint32_t auth_certificate(ISecCredentials* creds, Ref<IBase>& object, Ref<ICertCertificate>& cert) {
    if (!creds) return VeskReportError(E_INVALID_PARAMETER, "no credentials");
    if (std::uint32_t rc = creds->lookup("auth", kCredCertificate, object.put())) return rc;
    // A lookup can succeed and still leave no object, so this is tested apart from the return
    // code, before the pointer is used.
    if (!object) return VeskReportError(E_DATA_ERROR, "no certificate");
    return object->query_interface(ICertCertificate::iid, cert.put_void());
}

// A name held as a parsed ICertName. name_ is null until parse or from_credentials succeeds, and
// export_name and display_name use it unchecked, so a name whose setup failed must not be handed
// out; try_import and InternalName::canonicalize delete such objects.
class X500Name final : public CName {
public:
    X500Name() : CName(&kNameX500) {}
    std::uint32_t parse(const char* text) {
        Buffer empty;
        // from_string needs an existing object, so a name is first loaded from an empty buffer and
        // then filled from the text.
        if (std::uint32_t rc = VeskLoadCertificateName(&empty, name_.put())) return rc;
        return name_->from_string(text);
    }
    std::uint32_t from_credentials(ISecCredentials* creds) override {
        Ref<IBase> object;
        Ref<ICertCertificate> cert;
        if (std::uint32_t rc = auth_certificate(creds, object, cert)) return rc;
        return cert->get_subject(name_.put());
    }
    std::uint32_t export_name(Buffer& out) override {
        LibString text;
        if (std::uint32_t rc = name_->to_string(text.put())) return rc;
        // No NUL here, unlike display_name: these are the bytes that compare_names matches.
        return out.assign(text.c_str(), std::strlen(text.c_str()));
    }
    std::uint32_t display_name(Buffer& out, gss_OID* type) override {
        LibString text;
        if (std::uint32_t rc = name_->to_string(text.put())) return rc;
        if (std::uint32_t rc = text_with_nul(text.c_str(), out)) return rc;
        if (type) *type = const_cast<gss_OID>(&kNameX500);
        return 0;
    }

private:
    Ref<ICertName> name_;
};

class EmailName final : public CName {
public:
    EmailName() : CName(&kNameEmail) {}
    std::uint32_t parse(const char* text) {
        if (!std::strchr(text, '@') || std::strchr(text, '=')) {
            VESK_TRACE(TRC_VERBOSE, "Not a valid email address\n");
            return E_DATA_ERROR;
        }
        address_ = text;
        return 0;
    }
    // A peer's certificate gives no address here: the conversion fails rather
    // than make a name that cannot be shown or compared.
    std::uint32_t from_credentials(ISecCredentials*) override { return E_NOT_SUPPORTED; }
    std::uint32_t export_name(Buffer& out) override { return out.assign(address_.data(), address_.size()); }
    std::uint32_t display_name(Buffer& out, gss_OID* type) override {
        if (std::uint32_t rc = text_with_nul(address_.c_str(), out)) return rc;
        give_type(&kNameEmail, type);
        return 0;
    }

private:
    std::string address_;
};

// Shows the certificate's subject but exports its whole encoding. Two certificates with the same
// subject therefore display alike and still compare as different names.
class X509CertName final : public CName {
public:
    X509CertName() : CName(&kNameCert) {}
    std::uint32_t parse(const std::uint8_t* bytes, std::size_t n) {
        // 0x30 is the DER tag of a SEQUENCE, with which a certificate starts. It is also the ASCII
        // digit '0', so a text starting with that digit passes this test and is left to
        // VeskLoadCertificate. The length is tested first because bytes may be null when n is 0.
        if (n == 0 || bytes[0] != 0x30) {
            VESK_TRACE(TRC_VERBOSE, "Not a valid X.509 certificate\n");
            return E_DATA_ERROR;
        }
        Buffer der;
        if (std::uint32_t rc = der.assign(bytes, n)) return rc;
        return VeskLoadCertificate(&der, cert_.put());
    }
    std::uint32_t from_credentials(ISecCredentials* creds) override {
        Ref<IBase> object;
        return auth_certificate(creds, object, cert_);
    }
    std::uint32_t export_name(Buffer& out) override { return cert_->encode(out); }
    std::uint32_t display_name(Buffer& out, gss_OID* type) override {
        Ref<ICertName> subject;
        LibString text;
        if (std::uint32_t rc = cert_->get_subject(subject.put())) return rc;
        if (std::uint32_t rc = subject->to_string(text.put())) return rc;
        if (std::uint32_t rc = text_with_nul(text.c_str(), out)) return rc;
        give_type(&kNameCert, type);
        return 0;
    }

private:
    Ref<ICertCertificate> cert_;
};

// Stands for a peer known only by its credentials. It has no exported or printable form;
// canonicalize turns it into a name of another type, which compare_names uses to match it against
// an imported name.
class InternalName final : public CName {
public:
    explicit InternalName(ISecCredentials* peer) : CName(&kNameInternal), peer_(peer) {}
    std::uint32_t from_credentials(ISecCredentials* creds) override {
        peer_ = creds;
        return 0;
    }
    std::uint32_t export_name(Buffer&) override {
        VESK_TRACE(TRC_ERROR, "VESK: export not supported\n");
        return kUnsupported;
    }
    std::uint32_t display_name(Buffer&, gss_OID*) override {
        VESK_TRACE(TRC_ERROR, "VESK: display not supported\n");
        return kUnsupported;
    }
    std::uint32_t canonicalize(const gss_OID_desc* type, CName** out) override {
        CName* made = nullptr;
        // A null type matches none of these, and kNameInternal is not offered, so both end in
        // E_NOT_SUPPORTED. The email type is recognised, but EmailName::from_credentials then
        // refuses the conversion.
        if (same_oid(type, &kNameX500)) made = new (std::nothrow) X500Name;
        else if (same_oid(type, &kNameEmail)) made = new (std::nothrow) EmailName;
        else if (same_oid(type, &kNameCert)) made = new (std::nothrow) X509CertName;
        else {
            VESK_TRACE(TRC_ERROR, "Unknown name object identifier\n");
            return E_NOT_SUPPORTED;
        }
        if (!made) return kNoMemory;
        // *out is written only after this succeeds, so a failed conversion leaves the caller's
        // pointer alone; compare_names relies on that when it tries the other direction. A null
        // peer_ is caught in auth_certificate.
        if (std::uint32_t rc = made->from_credentials(peer_.get())) {
            VESK_TRACE(TRC_ERROR, "Failed to create a canonicalize CName\n");
            delete made;
            return rc;
        }
        *out = made;
        return 0;
    }

private:
    Ref<ISecCredentials> peer_;
};

// Builds a T and lets its parse method judge the input. On success the caller owns *out; on
// failure the object is deleted and *out is unchanged, so import can try the next class with the
// same pointer.
template <class T, class... A>
std::uint32_t try_import(CName** out, A... args) {
    T* n = new (std::nothrow) T;
    if (!n) return kNoMemory;
    if (std::uint32_t rc = n->parse(args...)) {
        delete n;
        return rc;
    }
    *out = n;
    return 0;
}

std::uint32_t import(const std::uint8_t* bytes, std::size_t n, const gss_OID_desc* type, CName** out) {
    // Texts are examined NUL-terminated, cut at an inner NUL.
    std::string text(reinterpret_cast<const char*>(bytes), n);
    // Without a type the classes are tried from the most to the least recognisable: a certificate
    // needs its tag byte and an email address its '@', while X500Name leaves the decision to the
    // name parser. If all refuse, the result is E_DATA_ERROR whatever code each one gave.
    if (!type) {
        if (try_import<X509CertName>(out, bytes, n) == 0) return 0;
        if (try_import<EmailName>(out, text.c_str()) == 0) return 0;
        if (try_import<X500Name>(out, text.c_str()) == 0) return 0;
        VESK_TRACE(TRC_ERROR, "Failed to create name\n");
        return VeskReportError(E_DATA_ERROR, "%s", "");
    }
    if (same_oid(type, &kNameX500)) return try_import<X500Name>(out, text.c_str());
    if (same_oid(type, &kNameEmail)) return try_import<EmailName>(out, text.c_str());
    // The certificate gets the raw bytes and their length, as DER may contain zero octets that
    // would cut a text short.
    if (same_oid(type, &kNameCert)) return try_import<X509CertName>(out, bytes, n);
    VESK_TRACE(TRC_ERROR, "Unknown name object identifier\n");
    return E_NOT_SUPPORTED;
}

// Appends one arc in decimal.
void append_arc(std::string& out, std::uint64_t arc, bool dot) {
    // The largest 64-bit value has 20 digits, so with the dot and the NUL 22 characters are
    // needed.
    char digits[24];
    std::snprintf(digits, sizeof digits, dot ? ".%llu" : "%llu", static_cast<unsigned long long>(arc));
    out += digits;
}

} // namespace

// The addresses of these constants matter as well as their contents: gss_release_oid recognises
// them by pointer and does not free them.
const gss_OID_desc kNameX500{6, kArcs[0]};
const gss_OID_desc kNameEmail{6, kArcs[1]};
const gss_OID_desc kNameCert{6, kArcs[2]};
const gss_OID_desc kNameInternal{6, kArcs[3]};

// A null identifier equals nothing, not even another null.
bool same_oid(const gss_OID_desc* a, const gss_OID_desc* b) {
    if (!a || !b || a->length != b->length) return false;
    // Two empty identifiers are equal without a look at their elements, which may then be null.
    return a->length == 0 || (a->elements && b->elements && std::memcmp(a->elements, b->elements, a->length) == 0);
}

// Default for classes that cannot convert themselves; InternalName overrides it.
std::uint32_t CName::canonicalize(const gss_OID_desc*, CName**) {
    VESK_TRACE(TRC_VERBOSE, "VESK: canonicalize not supported\n");
    return kUnsupported;
}

// The peer may be null: the name is still made, and a later canonicalize fails instead.
std::uint32_t make_internal_name(ISecCredentials* peer, CName** out) {
    auto* n = new (std::nothrow) InternalName(peer);
    if (!n) return kNoMemory;
    *out = n;
    return 0;
}

// Two names are equal when their exported bytes are. If the types differ, one name is first
// converted to the other's type, a to b's or else b to a's. With an internal name as a and an
// X.500 name as b, a becomes an X500Name built from the peer's certificate and its text is matched
// against b's.
OM_uint32 compare_names(OM_uint32* minor, CName* a, CName* b, int* equal) {
    set_minor(minor, 0);
    if (equal) *equal = 0;
    if (!a || !b) {
        set_minor(minor, E_INVALID_PARAMETER);
        return GSS_S_BAD_NAME;
    }
    // At most one conversion succeeds; first tells whether converted replaces a or b, and it stays
    // null when the types already match.
    CName* converted = nullptr;
    bool first = true;
    if (!same_oid(a->name_type(), b->name_type())) {
        if (a->canonicalize(b->name_type(), &converted) != 0) {
            first = false;
            if (b->canonicalize(a->name_type(), &converted) != 0) {
                VESK_TRACE(TRC_ERROR, "OIDs are not the same!\n");
                VESK_TRACE(TRC_ERROR, "VESK: Failed to compare names - %x\n", E_DATA_ERROR);
                set_minor(minor, E_DATA_ERROR);
                return GSS_S_BAD_NAMETYPE;
            }
        }
    }
    CName* left = converted && first ? converted : a;
    CName* right = converted && !first ? converted : b;
    Buffer ea, eb;
    std::uint32_t rc = left->export_name(ea);
    if (!rc) rc = right->export_name(eb);
    // The exported bytes are copies held in ea and eb, so the temporary name can go before they
    // are compared. Deleting here, ahead of the error check, covers both outcomes.
    delete converted;
    if (rc) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to compare names - %x\n", rc);
        set_minor(minor, rc);
        return GSS_S_FAILURE;
    }
    // The size test comes first so that memcmp stays within both buffers, and two empty exports
    // count as equal without calling it.
    if (equal) *equal = ea.size == eb.size && (ea.size == 0 || std::memcmp(ea.data, eb.data, ea.size) == 0);
    return GSS_S_COMPLETE;
}

} // namespace vesk::gssapi

using namespace vesk::gssapi;
using namespace vesk;

#define GSS_EXPORT extern "C" __attribute__((visibility("default")))

GSS_EXPORT OM_uint32 gss_import_name(OM_uint32* minor, gss_buffer_t input, gss_OID type, gss_name_t* output) {
    set_minor(minor, 0);
    CName* made = nullptr;
    std::uint32_t rc = E_INVALID_PARAMETER;
    // rc keeps E_INVALID_PARAMETER unless this holds: output is given, the length fits in 32 bits,
    // and a non-zero length comes with a value. A null input is let through as zero bytes.
    if (output && (!input || input->length <= 0xFFFFFFFFu) && (!input || !input->length || input->value))
        rc = import(input ? static_cast<const std::uint8_t*>(input->value) : nullptr, input ? input->length : 0,
                    type, &made);
    if (rc) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to create name - %x\n", rc);
        set_minor(minor, rc);
        return GSS_S_BAD_NAME;
    }
    *output = reinterpret_cast<gss_name_t>(made);
    return GSS_S_COMPLETE;
}

GSS_EXPORT OM_uint32 gss_display_name(OM_uint32* minor, gss_name_t name, gss_buffer_t out, gss_OID* type) {
    set_minor(minor, 0);
    Buffer text;
    // The handle is the CName pointer that gss_import_name or gss_canonicalize_name gave out, so
    // no other pointer may be passed in.
    std::uint32_t rc = name && out ? reinterpret_cast<CName*>(name)->display_name(text, type) : E_INVALID_PARAMETER;
    if (!rc) rc = copy_out(text.data, text.size, out);
    if (rc) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to display name - %x\n", rc);
        set_minor(minor, rc);
        return GSS_S_FAILURE;
    }
    return GSS_S_COMPLETE;
}

GSS_EXPORT OM_uint32 gss_export_name(OM_uint32* minor, const gss_name_t name, gss_buffer_t out) {
    set_minor(minor, 0);
    Buffer flat;
    // An internal name fails here with kUnsupported, which reaches the caller as the minor status
    // beside GSS_S_BAD_NAME.
    std::uint32_t rc = name && out ? reinterpret_cast<CName*>(name)->export_name(flat) : E_INVALID_PARAMETER;
    if (!rc && copy_out(flat.data, flat.size, out)) {
        VESK_TRACE(TRC_ERROR, "Failed to allocate memory\n");
        rc = kNoMemory;
    }
    if (rc) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to export name - %x\n", rc);
        set_minor(minor, rc);
        return GSS_S_BAD_NAME;
    }
    return GSS_S_COMPLETE;
}

GSS_EXPORT OM_uint32 gss_compare_name(OM_uint32* minor, gss_name_t a, gss_name_t b, int* equal) {
    return compare_names(minor, reinterpret_cast<CName*>(a), reinterpret_cast<CName*>(b), equal);
}

GSS_EXPORT OM_uint32 gss_canonicalize_name(OM_uint32* minor, gss_name_t name, gss_OID type, gss_name_t* out) {
    set_minor(minor, 0);
    CName* made = nullptr;
    // Among the classes here only InternalName converts, so an imported name fails even when type
    // is its own. The result is a separate object that the caller releases with gss_release_name.
    if (!name || !out || reinterpret_cast<CName*>(name)->canonicalize(type, &made) != 0) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to canonicalize name\n");
        return GSS_S_FAILURE;
    }
    *out = reinterpret_cast<gss_name_t>(made);
    return GSS_S_COMPLETE;
}

GSS_EXPORT OM_uint32 gss_release_name(OM_uint32* minor, gss_name_t* name) {
    set_minor(minor, 0);
    if (name) {
        // Deleting a null name does nothing, and the handle is cleared afterwards, so a repeated
        // release through the same variable is harmless.
        delete reinterpret_cast<CName*>(*name);
        *name = nullptr;
    }
    return GSS_S_COMPLETE;
}

// The zeroed block is a valid empty set: count is 0 and elements is null, which the realloc in
// gss_add_oid_set_member treats as a first allocation.
GSS_EXPORT OM_uint32 gss_create_empty_oid_set(OM_uint32* minor, gss_OID_set* out) {
    set_minor(minor, 0);
    if (!out) return GSS_S_FAILURE;
    *out = static_cast<gss_OID_set>(std::calloc(1, sizeof(gss_OID_set_desc)));
    if (*out) return GSS_S_COMPLETE;
    set_minor(minor, kNoMemory);
    return GSS_S_FAILURE;
}

GSS_EXPORT OM_uint32 gss_add_oid_set_member(OM_uint32* minor, gss_OID member, gss_OID_set* set) {
    if (!member || !set || !*set || (member->length && !member->elements)) {
        set_minor(minor, E_INVALID_PARAMETER);
        return GSS_S_FAILURE;
    }
    gss_OID_set s = *set;
    // The set gets its own copy of the octets, so the member may be released afterwards. An empty
    // member has no block, which is why the next test looks at the length before it takes a null
    // arcs as a failure.
    void* arcs = member->length ? std::malloc(member->length) : nullptr;
    auto* grown = (!member->length || arcs)
                      ? static_cast<gss_OID>(std::realloc(s->elements, (s->count + 1) * sizeof(gss_OID_desc)))
                      : nullptr;
    // A failed realloc leaves the old array in place, so only the new octets are freed and the set
    // remains usable as it was.
    if (!grown) {
        std::free(arcs);
        set_minor(minor, kNoMemory);
        return GSS_S_FAILURE;
    }
    if (arcs) std::memcpy(arcs, member->elements, member->length);
    // The old array pointer may be dead after realloc, so the new one is stored before the entry
    // is written. With count 2 the array has room for 3, the member goes to index 2 and count
    // becomes 3.
    s->elements = grown;
    s->elements[s->count] = gss_OID_desc{member->length, arcs};
    ++s->count;
    return GSS_S_COMPLETE;
}

GSS_EXPORT OM_uint32 gss_release_oid_set(OM_uint32* minor, gss_OID_set* set) {
    set_minor(minor, 0);
    if (!set || !*set) return GSS_S_FAILURE;
    // The octets go before the array that points to them. Each non-empty entry must own a malloc
    // block, as gss_add_oid_set_member arranges; entries pointing at the library's constant octets
    // must not be released this way.
    for (std::size_t i = 0; i < (*set)->count; ++i)
        if ((*set)->elements[i].length) std::free((*set)->elements[i].elements);
    std::free((*set)->elements);
    std::free(*set);
    // The caller's pointer is cleared (RFC 2744) so that it cannot be freed twice.
    *set = nullptr;
    return GSS_S_COMPLETE;
}

GSS_EXPORT OM_uint32 gss_release_oid(OM_uint32*, gss_OID* oid) {
    if (oid && *oid) {
        // The library's constants are never freed.
        for (const gss_OID_desc* c : {&kNameX500, &kNameEmail, &kNameCert, &kNameInternal})
            if (*oid == c) {
                *oid = nullptr;
                return GSS_S_COMPLETE;
            }
        // Anything that is not one of the constants must be a malloc block with malloc'ed
        // elements. The test above compares addresses, so a copy with the same octets is freed.
        if ((*oid)->length) std::free((*oid)->elements);
        std::free(*oid);
        *oid = nullptr;
    }
    return GSS_S_COMPLETE;
}

// Prints an identifier in dotted decimal. Each octet adds 7 bits to value, and a set high bit
// means that more follow: 86 48 gives 6 * 128 + 72 = 840.
GSS_EXPORT OM_uint32 gss_oid_to_str(OM_uint32* minor, gss_OID oid, gss_buffer_t out) {
    if (!oid || !out || (oid->length && !oid->elements)) {
        set_minor(minor, E_DATA_ERROR);
        return GSS_S_FAILURE;
    }
    const auto* p = static_cast<const std::uint8_t*>(oid->elements);
    std::string text;
    std::uint64_t value = 0;
    bool first = true;
    for (std::uint32_t i = 0; i < oid->length; ++i) {
        value = (value << 7) | (p[i] & 0x7F);
        // A subidentifier ends at an octet without the high bit, or at the
        // end of the content (a truncated last one is printed as it stands).
        if ((p[i] & 0x80) && i + 1 < oid->length) continue;
        if (first) {
            // The first subidentifier packs two arcs as 40 * x + y, with x at most 2: 42 prints as
            // 1.2, and 120 as 2.40, because only x = 2 allows a second arc of 40 or more.
            const std::uint64_t x = value < 40 ? 0 : value < 80 ? 1 : 2;
            append_arc(text, x, false);
            append_arc(text, value - 40 * x, true);
            first = false;
        } else {
            append_arc(text, value, true);
        }
        value = 0;
    }
    auto* block = static_cast<char*>(std::malloc(4 * std::size_t{oid->length} + text.size() + 1));
    if (!block) {
        set_minor(minor, kNoMemory);
        return GSS_S_FAILURE;
    }
    // The NUL is copied but not counted in out->length. An empty identifier gives length 0 and
    // still a block holding the NUL, which the caller must free.
    std::memcpy(block, text.c_str(), text.size() + 1);
    out->value = block;
    out->length = text.size();
    return GSS_S_COMPLETE;
}
