// The PKCS#11 objects and their attributes.
#include "core/pkcs11/module/objects.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "core/asn1/asn1.h"
#include "core/pkcs11/module/module_impl.h"
#include "core/runtime/alg/registry.h"
#include "core/asn1/oid.h"
#include "core/pkcs11/text/pkcs11_text.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/trace.h"
#include "core/verify/extension_values.h"
#include "core/verify/issuer.h"

namespace vesk::p11 {
namespace {

// Gives failures to read or write the token one common code, CKR_DEVICE_ERROR, with the text
// placed in the error record by report.
CK_RV device_error(const char* text) { return report(CKR_DEVICE_ERROR, text); }

Bytes bytes_of(const Buffer& b) { return Bytes(b.data, b.data + b.size); }

// The attributes a template may not change once the object exists.
bool read_only(CK_ATTRIBUTE_TYPE type) {
    // Consulted by set_attribute_values alone. The init methods go through add_attribute, which
    // has no such check, so they can still set or replace these attributes while an object is
    // being built.
    switch (type) {
    case CKA_CLASS: case CKA_TOKEN: case CKA_PRIVATE: case CKA_MODIFIABLE: case CKA_KEY_TYPE:
    case CKA_CERTIFICATE_TYPE: case CKA_MODULUS: case CKA_MODULUS_BITS: case CKA_PUBLIC_EXPONENT:
    case CKA_PRIVATE_EXPONENT: case CKA_PRIME_1: case CKA_PRIME_2: case CKA_EXPONENT_1: case CKA_EXPONENT_2:
    case CKA_COEFFICIENT: case CKA_LOCAL: case CKA_NEVER_EXTRACTABLE: case CKA_ALWAYS_SENSITIVE:
    case CKA_ALWAYS_AUTHENTICATE: case CKA_KEY_GEN_MECHANISM: case CKA_VALUE_LEN: case CKA_SENSITIVE:
    case CKA_EXTRACTABLE: case CKA_SUBJECT: case CKA_ISSUER: case CKA_SERIAL_NUMBER:
        return true;
    default: return false;
    }
}

// The parts of an RSA private key that never leave a sensitive key.
bool rsa_secret_part(CK_ATTRIBUTE_TYPE type) {
    // CKA_VALUE is in the list too, so the add_attribute trace, which relies on this test, also
    // leaves out the value of a secret key and not only the parts of an RSA key.
    switch (type) {
    case CKA_PRIVATE_EXPONENT: case CKA_PRIME_1: case CKA_PRIME_2: case CKA_EXPONENT_1: case CKA_EXPONENT_2:
    case CKA_COEFFICIENT: case CKA_VALUE:
        return true;
    default: return false;
    }
}

// The DER INTEGER of an unsigned big-endian number, without redundant
// leading zero octets.
CK_RV der_integer(const Buffer& number, Bytes& out) {
    // A zero octet is dropped only while the next octet has its top bit clear, because a zero in
    // front of a set top bit carries the sign. 00 00 8F becomes 00 8F, 00 12 becomes 12, and a
    // single 00 stays since one octet must remain.
    std::size_t skip = 0;
    while (skip + 1 < number.size && number.data[skip] == 0 && !(number.data[skip + 1] & 0x80)) ++skip;
    Asn1Integer<> value;
    Asn1Stream s(true);
    std::uint64_t length = 0;
    if (value.set_contents(number.data + skip, number.size - skip) || value.encode(s, &length, 0))
        return report(CKR_HOST_MEMORY, "Out of memory");
    const auto v = s.view();
    out.assign(v.begin(), v.end());
    return CKR_OK;
}

// DER identifier and length octets of a value of n octets.
void append_header(SecureBuffer& out, std::uint8_t tag, std::size_t n) {
    // One octet for the tag, one for the short length or the octet count, and up to sizeof n for
    // the length itself, so any size_t fits.
    std::uint8_t h[2 + sizeof n] = {tag};
    std::size_t used = 1;
    if (n < 0x80) {
        h[used++] = static_cast<std::uint8_t>(n);
    } else {
        // Long form: the first octet is 0x80 plus the number of length octets, which follow with
        // the highest first. For n = 257 the count is 2 and the octets are 82 01 01; n = 127 still
        // takes the short form 7F.
        std::size_t octets = 0;
        for (std::size_t v = n; v; v >>= 8) ++octets;
        h[used++] = static_cast<std::uint8_t>(0x80 | octets);
        for (std::size_t i = octets; i-- > 0;) h[used++] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    out.append(h, used);
}

// The DER SEQUENCE of unsigned big-endian numbers as INTEGERs: the
// RSAPublicKey and RSAPrivateKey records the RSA algorithm loads. Built in
// the zeroising buffer, since the private record holds the key itself.
SecureBuffer integer_sequence(const std::vector<const SecureBuffer*>& numbers) {
    // The body is built first because the SEQUENCE header states its length. The numbers are
    // written in the order given, so the caller must pass them in the order of the record's
    // fields.
    SecureBuffer body;
    for (const SecureBuffer* n : numbers) {
        std::size_t skip = 0;
        while (skip + 1 < n->size() && (*n)[skip] == 0) ++skip;
        // The skip loop stops before the last octet, so a number made up of zeros keeps one octet.
        // Only an empty buffer gives a length of 0 here.
        const std::size_t len = n->size() - skip;
        // A DER INTEGER is signed and has at least one content octet, so a number with its top bit
        // set, or an empty one, gets an octet in front. A 256-octet modulus starting with C1 thus
        // has 257 content octets and the header 02 82 01 01.
        const bool pad = len == 0 || ((*n)[skip] & 0x80);
        append_header(body, 0x02, len + (pad ? 1 : 0));
        if (pad) body.append("", 1);
        body.append(n->data() + skip, len);
    }
    SecureBuffer out;
    append_header(out, 0x30, body.size());
    out.append(body.data(), body.size());
    return out;
}

// The RSA algorithm of the registry that loads key records.
CK_RV rsa_algorithm(sComMember<IAlgAsymmetric>& out) {
    if (std::uint32_t rc = alg_from_oid(oidRsaPkcs, AlgType::asymmetric, out))
        return VeskChainError(CKR_GENERAL_ERROR, "No RSA algorithm (%u)", rc);
    return CKR_OK;
}

// The template's RSA parts, in the zeroising buffer; false when one is
// missing or empty.
bool read_parts(CObj& object, std::initializer_list<CK_ATTRIBUTE_TYPE> types, std::vector<SecureBuffer>& out) {
    // The parts land in out in the order of types, and both init_from_parts methods depend on that
    // when they build the key record. After a false return, out may already hold the parts read
    // before the missing one.
    for (CK_ATTRIBUTE_TYPE t : types) {
        Bytes v;
        if (object.get_buffer_attribute(t, v) != CKR_OK || v.empty()) return false;
        out.emplace_back(v.data(), v.size());
        // v is an ordinary vector holding a plain copy of what may be a private part, so it is
        // wiped before it is freed.
        secure_wipe(v.data(), v.size());
    }
    return true;
}

// The type starts as CK_UNAVAILABLE_INFORMATION, so an object whose CKA_KEY_TYPE is missing or has
// another size than CK_KEY_TYPE counts as not RSA.
bool is_rsa(CObj& object) {
    Bytes v;
    CK_KEY_TYPE type = CK_UNAVAILABLE_INFORMATION;
    if (object.get_buffer_attribute(CKA_KEY_TYPE, v) == CKR_OK && v.size() == sizeof type)
        std::memcpy(&type, v.data(), sizeof type);
    return type == CKK_RSA;
}

// The DER encoding of the certificate's subject name, or of its issuer name when subject is false.
// A nonzero code from the certificate is returned unchanged, and out is written only on success.
CK_RV name_encoding(ICertCertificate* cert, bool subject, Bytes& out) {
    sComMember<ICertName> name;
    if (std::uint32_t rc = subject ? cert->get_subject(name.put()) : cert->get_issuer(name.put())) return rc;
    Buffer der;
    if (std::uint32_t rc = name->encode(der)) return rc;
    out = bytes_of(der);
    return CKR_OK;
}

// The subject key identifier; empty when the certificate has none.
Bytes key_id_of(ICertCertificate* cert) {
    // A failed read gives the same empty result as an absent identifier. Callers take empty as the
    // sign to use the label's bytes for CKA_ID instead.
    Buffer ski;
    if (get_subject_key_id(cert, ski) != 0) return {};
    return bytes_of(ski);
}

} // namespace

// --- CAttr --------------------------------------------------------------------

std::uint32_t CAttr::query_interface(const IID& id, void** out) {
    // IBase is the only interface offered. On success the caller owns the reference added here and
    // must release it.
    if (!out || !(id == IBase::iid)) return kSComNoInterface;
    add_ref();
    *out = static_cast<IBase*>(this);
    return 0;
}

// Fetches the value on first use and keeps it. The callers hold lock_, and this method does not
// take it itself. loaded_ is set only after a successful fetch, so a failed one leaves the
// attribute unloaded and the next access tries again.
CK_RV CAttr::load() {
    if (loaded_) return CKR_OK;
    Bytes value;
    if (CK_RV rv = fetch_value(value)) return rv;
    VESK_TRACE(TRC_VERBOSE, " P11: fetch_value: %s\n", pkcs11::P11AttributeName(type_).c_str());
    pkcs11::P11DumpBytes("fetch_value", value.data(), value.size(), vyx::TRC_VERBOSE.bits);
    value_ = std::move(value);
    loaded_ = true;
    return CKR_OK;
}

// 0 stands for an empty value and equally for one that could not be fetched.
// CCertificate::init_from_certificate uses this to decide whether the certificate supplies a
// CKA_ID.
CK_ULONG CAttr::get_length() {
    std::lock_guard g(lock_);
    return load() == CKR_OK ? CK_ULONG(value_.size()) : 0;
}

// Hands out a copy made under the lock, so a later set_value does not change what the caller
// holds.
CK_RV CAttr::read(Bytes& out) {
    std::lock_guard g(lock_);
    if (CK_RV rv = load()) return rv;
    out = value_;
    return CKR_OK;
}

// Marking the value as loaded keeps load from fetching over it, also in an attribute that would
// otherwise take its value from a certificate. A null pointer stores an empty value, whatever the
// length.
CK_RV CAttr::set_value(const void* bytes, CK_ULONG length) {
    std::lock_guard g(lock_);
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    value_.assign(p, p ? p + length : p);
    loaded_ = true;
    return CKR_OK;
}

// Compares the value with a search template's entry, fetching it first if need be. A value that
// cannot be fetched matches nothing.
bool CAttr::matches(const void* bytes, CK_ULONG length) {
    std::lock_guard g(lock_);
    if (load() != CKR_OK) return false;
    if (length != value_.size()) {
        // A label given without its terminating NUL matches the stored one.
        const bool label_without_nul = type_ == CKA_LABEL && !value_.empty() && value_.back() == 0 &&
                                       length + 1 == value_.size();
        // add_label stores the terminating NUL, so the label "abc" has 4 bytes. A template with
        // the 3 bytes "abc" gets past this check, and the comparison below then covers just those
        // 3 bytes. For other types the lengths must be equal.
        if (!label_without_nul) {
            VESK_TRACE(TRC_VERBOSE, " P11: Mismatch length %d %d\n", int(length), int(value_.size()));
            return false;
        }
    }
    // With length 0 nothing is compared and bytes may be null. With a nonzero length a null
    // pointer is a mismatch.
    if (length && (!bytes || std::memcmp(bytes, value_.data(), length) != 0)) {
        pkcs11::P11DumpBytes("template", bytes, bytes ? length : 0, vyx::TRC_VERBOSE.bits);
        pkcs11::P11DumpBytes("object", value_.data(), value_.size(), vyx::TRC_VERBOSE.bits);
        return false;
    }
    VESK_TRACE(TRC_VERBOSE, " P11:  test %s match\n", pkcs11::P11AttributeName(type_).c_str());
    return true;
}

namespace {
// Counts the calls of CCertAttr::fetch_value over all certificates in the process. It orders no
// other data between threads, so relaxed atomics are enough.
std::atomic<std::uint64_t> g_certificate_reads{0};
} // namespace

std::uint64_t certificate_attribute_reads() noexcept { return g_certificate_reads.load(std::memory_order_relaxed); }

CK_RV CCertAttr::fetch_value(Bytes& out) {
    // Because load keeps a fetched value, each attribute object normally adds one to the counter,
    // on its first use. It rises again for the same object only if the fetch failed before.
    g_certificate_reads.fetch_add(1, std::memory_order_relaxed);
    ICertCertificate* cert = certificate_.get();
    switch (type_) {
    case CKA_VALUE: {
        Buffer der;
        if (std::uint32_t rc = cert->encode(der)) return rc;
        out = bytes_of(der);
        return CKR_OK;
    }
    case CKA_SUBJECT: return name_encoding(cert, true, out);
    case CKA_ISSUER: return name_encoding(cert, false, out);
    case CKA_SERIAL_NUMBER: {
        Buffer serial;
        if (std::uint32_t rc = cert->get_serial(serial)) return rc;
        return der_integer(serial, out);
    }
    // A certificate without a subject key identifier gives an empty value and still reports
    // success. The fallback to the label is made by the owner of the attribute, not here.
    case CKA_ID: out = key_id_of(cert); return CKR_OK;
    default:
        VESK_TRACE(TRC_LOGIC, " P11: CCertAttr::fetch_value: Certificate does not have attribute '%s' stored\n",
                   pkcs11::P11AttributeName(type_).c_str());
        // An unsupported type reads as present but empty, not as an error.
        out.clear();
        return CKR_OK;
    }
}

// --- CObj ---------------------------------------------------------------------

std::uint32_t CObj::release() {
    // The decision rests on the value fetch_sub returns, so exactly one thread sees 1 and deletes
    // the object. The count must not be read again afterwards, since another thread may have
    // deleted the object by then.
    const std::uint32_t before = count_.fetch_sub(1, std::memory_order_acq_rel);
    if (before == 1) {
        delete this;
        return 0;
    }
    return before - 1;
}

// Takes a reference only while at least one exists. The object table holds uncounted pointers, so
// a lookup may meet an object whose count has reached 0 but whose destructor has not yet removed
// its handle; the false returned here keeps it from being revived.
bool CObj::try_add_ref() noexcept {
    std::uint32_t n = count_.load(std::memory_order_relaxed);
    // A failed exchange reloads n, so each round tests the current count for 0 before trying
    // again. With a count of 2, success leaves 3.
    while (n != 0)
        if (count_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return true;
    return false;
}

std::uint32_t CObj::query_interface(const IID& id, void** out) {
    if (!out || !(id == IBase::iid)) return kSComNoInterface;
    add_ref();
    *out = static_cast<IBase*>(this);
    return 0;
}

CObj::~CObj() {
    // Takes the object out of the handle table, which would otherwise keep a dangling pointer. An
    // object whose init never obtained a handle has nothing to remove.
    if (handle_ && globals_) globals_->RemoveObject(handle_);
}

// The first step for each kind of object: the init_from_... methods that follow need the label set
// here, and the object gets its handle here, before it has any attributes. Fails with
// CKR_CRYPTOKI_NOT_INITIALIZED when there is no module state.
CK_RV CObj::init(const std::string& label, std::uint32_t kind, CToken* token) {
    kind_ = kind;
    label_ = label;
    token_ = token;
    // PIN 1 is the default; CDataObject::init_from_credential replaces it with the number stored
    // on the card.
    pin_number_ = 1;
    globals_ = current_state();
    if (!globals_) return report(CKR_CRYPTOKI_NOT_INITIALIZED);
    return globals_->AddObject(this, handle_);
}

// Returns a counted reference, so the attribute stays usable after the list lock is released. Its
// value is then read under the attribute's own lock, and a slow fetch does not block the list.
sComMember<CAttr> CObj::find_attribute(CK_ATTRIBUTE_TYPE type) {
    std::lock_guard g(list_lock_);
    for (const auto& a : attributes_)
        if (a->type() == type) return a;
    return nullptr;
}

// Sets the value of an existing attribute or appends a new one, so a repeated type replaces the
// earlier value. The overload taking a ready-made attribute refuses duplicates instead.
CK_RV CObj::add_attribute(CK_ATTRIBUTE_TYPE type, const void* bytes, CK_ULONG length) {
    VESK_TRACE(TRC_VERBOSE, " P11: CObj::add_attribute: %s\n", pkcs11::P11AttributeName(type).c_str());
    // The listed kinds hold no secret in CKA_VALUE, so it may appear in the trace. For private and
    // secret keys, and any other kind, the types of rsa_secret_part are traced by name only.
    if (!rsa_secret_part(type) || kind_ == kKindPublicKey || kind_ == kKindCertificate || kind_ == kKindDataObject)
        pkcs11::P11DumpBytes("add_attribute", bytes, bytes ? length : 0, vyx::TRC_VERBOSE.bits);
    if (sComMember<CAttr> a = find_attribute(type)) return a->set_value(bytes, length);
    sComMember<CAttr> a;
    a.attach(new CAttr(type));
    if (CK_RV rv = a->set_value(bytes, length)) return rv;
    std::lock_guard g(list_lock_);
    attributes_.push_back(std::move(a));
    return CKR_OK;
}

// The check for a duplicate and the insertion happen under one lock, so two threads cannot both
// add the same type.
CK_RV CObj::add_attribute(sComMember<CAttr> attribute) {
    std::lock_guard g(list_lock_);
    for (const auto& a : attributes_)
        if (a->type() == attribute->type())
            return VeskReportError(CKR_GENERAL_ERROR, "Attribute already exists (%s)",
                                   pkcs11::P11AttributeName(attribute->type()).c_str());
    attributes_.push_back(std::move(attribute));
    return CKR_OK;
}

CK_RV CObj::add_bool(CK_ATTRIBUTE_TYPE type, bool value) {
    const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    return add_attribute(type, &b, sizeof b);
}

// The value is stored as the host's CK_ULONG, in native size and byte order, which is the form
// callers of the PKCS#11 interface expect and is_rsa copies back out.
CK_RV CObj::add_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) { return add_attribute(type, &value, sizeof value); }

// The stored length counts the terminating NUL: "sign" takes 5 bytes. CAttr::matches allows for
// templates that leave it out.
CK_RV CObj::add_label(const std::string& text) { return add_attribute(CKA_LABEL, text.c_str(), CK_ULONG(text.size() + 1)); }

// A missing attribute is reported as an error. Code for which absence is normal uses
// find_attribute or get_bool_attribute.
CK_RV CObj::get_buffer_attribute(CK_ATTRIBUTE_TYPE type, Bytes& out) {
    sComMember<CAttr> a = find_attribute(type);
    if (!a) return report(CKR_ATTRIBUTE_TYPE_INVALID, pkcs11::P11AttributeName(type).c_str());
    return a->read(out);
}

// Returns the fallback when the attribute is missing, unreadable or not exactly one byte long. The
// two sensitive methods choose their fallbacks to decide what an absent flag means.
bool CObj::get_bool_attribute(CK_ATTRIBUTE_TYPE type, bool otherwise) {
    sComMember<CAttr> a = find_attribute(type);
    Bytes v;
    if (!a || a->read(v) != CKR_OK || v.size() != 1) return otherwise;
    return v[0] != 0;
}

// Serves every entry even after a failure and returns the first error met. If the second of three
// entries is sensitive, the first and third are still filled in, the second gets the length
// CK_UNAVAILABLE_INFORMATION, and the call returns CKR_ATTRIBUTE_SENSITIVE.
CK_RV CObj::get_attribute_values(CK_ATTRIBUTE* entries, CK_ULONG count) {
    if (!entries && count) return report(CKR_ARGUMENTS_BAD, "template is NULL");
    CK_RV result = CKR_OK;
    auto fail = [&](CK_ATTRIBUTE& e, CK_RV rv) {
        e.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        if (result == CKR_OK) result = rv;
    };
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& e = entries[i];
        // A key's secret parts are withheld whether or not the module holds them.
        if (sensitive(e.type)) {
            fail(e, CKR_ATTRIBUTE_SENSITIVE);
            continue;
        }
        sComMember<CAttr> a = find_attribute(e.type);
        if (!a) {
            VESK_TRACE(TRC_LOGIC, "CObj::get_attribute_values: Attr %s not found\n",
                       pkcs11::P11AttributeName(e.type).c_str());
            fail(e, CKR_ATTRIBUTE_TYPE_INVALID);
            continue;
        }
        Bytes v;
        if (CK_RV rv = a->read(v)) {
            fail(e, rv);
            continue;
        }
        // A null pValue asks for the size only, so the caller can allocate a buffer and call
        // again.
        if (!e.pValue) {
            e.ulValueLen = v.size();
            continue;
        }
        // The required size is not given back here: fail sets the length to
        // CK_UNAVAILABLE_INFORMATION, and the caller learns the size by asking with a null pValue.
        if (e.ulValueLen < v.size()) {
            fail(e, CKR_BUFFER_TOO_SMALL);
            continue;
        }
        if (!v.empty()) std::memcpy(e.pValue, v.data(), v.size());
        e.ulValueLen = v.size();
    }
    if (result != CKR_OK) return report(result, "Not every attribute could be read");
    return CKR_OK;
}

CK_RV CObj::set_attribute_values(const CK_ATTRIBUTE* entries, CK_ULONG count) {
    if (!entries && count) return report(CKR_ARGUMENTS_BAD, "template is NULL");
    if (!is_modifiable()) return report(CKR_ACTION_PROHIBITED, "The object cannot be modified");
    // The whole template is checked before anything is written, so a read-only, unknown or
    // malformed entry anywhere in it leaves the object unchanged. The references collected here
    // are then used in the same order as the entries.
    std::vector<sComMember<CAttr>> targets;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& e = entries[i];
        if (read_only(e.type))
            return VeskReportError(CKR_ATTRIBUTE_READ_ONLY, "%s", pkcs11::P11AttributeName(e.type).c_str());
        sComMember<CAttr> a = find_attribute(e.type);
        if (!a) return VeskReportError(CKR_ATTRIBUTE_TYPE_INVALID, "%s", pkcs11::P11AttributeName(e.type).c_str());
        if (!e.pValue && e.ulValueLen) return report(CKR_ARGUMENTS_BAD, "pValue is NULL");
        targets.push_back(std::move(a));
    }
    // Entries are applied in order, so when a type occurs twice the last value stays.
    for (CK_ULONG i = 0; i < count; ++i)
        if (CK_RV rv = targets[i]->set_value(entries[i].pValue, entries[i].ulValueLen)) return rv;
    return CKR_OK;
}

// A sensitive attribute never matches, even when the given value is right, so a search cannot
// confirm it. A missing attribute is a mismatch, not an error.
bool CObj::matches(const CK_ATTRIBUTE& entry) {
    sComMember<CAttr> a = find_attribute(entry.type);
    if (!a || sensitive(entry.type)) return false;
    return a->matches(entry.pValue, entry.ulValueLen);
}

// The default for kinds that cannot be stored on the card; CDataObject overrides it.
CK_RV CObj::write(ICardCard*) {
    VESK_TRACE(TRC_LOGIC, " P11: CObj::write: Operation not supported for %s\n",
               pkcs11::P11CredentialTypeName(kind_).c_str());
    return report(CKR_GENERAL_ERROR, "Cannot store object on token");
}

// The text shown for a certificate. Only the two fixed names are translated; any other label is
// cut to the length utf8_fit gives for a limit of 255. The object's own label stays as it was,
// since it is the name looked up on the card.
std::string display_label(const std::string& label) {
    if (label == "auth") return "Authentication";
    if (label == "sign") return "Signature";
    return label.substr(0, pkcs11::utf8_fit(label, 255));
}

// --- Keys ---------------------------------------------------------------------

CK_RV add_rsa_public_attributes(CObj& object, IAlgPublicKey* key) {
    // Everything is read from the key before the first attribute is added, so an unreadable key
    // leaves the object without a partial set.
    Buffer data, modulus, exponent;
    std::uint32_t bits = 0;
    if (std::uint32_t rc = key->get_data(data)) return rc;
    if (std::uint32_t rc = key->get_info("modulus", modulus)) return rc;
    if (std::uint32_t rc = key->get_info("exponent", exponent)) return rc;
    if (std::uint32_t rc = key->get_keysize(bits)) return rc;
    if (CK_RV rv = object.add_ulong(CKA_KEY_TYPE, CKK_RSA)) return rv;
    if (CK_RV rv = object.add_bool(CKA_PRIVATE, false)) return rv;
    if (CK_RV rv = object.add_bool(CKA_TOKEN, true)) return rv;
    if (CK_RV rv = object.add_attribute(CKA_VALUE, data.data, CK_ULONG(data.size))) return rv;
    if (CK_RV rv = object.add_attribute(CKA_MODULUS, modulus.data, CK_ULONG(modulus.size))) return rv;
    if (CK_RV rv = object.add_ulong(CKA_MODULUS_BITS, bits)) return rv;
    if (CK_RV rv = object.add_attribute(CKA_PUBLIC_EXPONENT, exponent.data, CK_ULONG(exponent.size))) return rv;
    if (CK_RV rv = object.add_bool(CKA_VERIFY, true)) return rv;
    return object.add_bool(CKA_ENCRYPT, true);
}

// Must run before the init_from_... methods, which use the label and add to the attributes set
// here.
CK_RV CPublicKey::init_public_key(const std::string& label, CToken* token) {
    if (CK_RV rv = init(label, kKindPublicKey, token)) return rv;
    if (CK_RV rv = add_ulong(CKA_CLASS, CKO_PUBLIC_KEY)) return rv;
    return add_label(label);
}

CK_RV CPublicKey::init_from_credential(ISecCredentials* credentials) {
    sComMember<IBase> found;
    // The label is also the name under which the credentials hold the key.
    if (std::uint32_t rc = credentials->lookup(label().c_str(), kKindPublicKey, found.put())) {
        VESK_TRACE(TRC_ERROR, " P11: CPublicKey::init_from_credential: Failed to find public key - %s (%d)\n",
                   VeskGetErrorDesc(), int(rc));
        return device_error("Failed to find public key");
    }
    backing_ = found.query<IAlgPublicKey>();
    if (!backing_) return device_error("The public key object has no key");
    // An identifier set earlier is kept; otherwise the label's bytes serve, without the NUL that
    // CKA_LABEL carries.
    if (!find_attribute(CKA_ID)) {
        if (CK_RV rv = add_attribute(CKA_ID, label().data(), CK_ULONG(label().size()))) return rv;
    }
    return add_rsa_public_attributes(*this, backing_.get());
}

// Takes the key from the certificate stored under name, which need not be the object's label. The
// label still becomes the CKA_ID if that certificate has no subject key identifier.
CK_RV CPublicKey::init_from_certificate_credential(ISecCredentials* credentials, const std::string& name) {
    sComMember<IBase> found;
    if (credentials->lookup(name.c_str(), kKindCertificate, found.put()) != 0) {
        VESK_TRACE(TRC_ERROR, " P11: CPublicKey::init_from_credential: Failed to find object\n");
        return device_error("Failed to find object");
    }
    sComMember<ICertCertificate> cert = found.query<ICertCertificate>();
    if (!cert) return device_error("The object is not a certificate");
    return init_from_certificate(cert.get());
}

CK_RV CPublicKey::init_from_certificate(ICertCertificate* cert) {
    if (cert->get_public_key(backing_.put()) != 0) return VeskChainError(CKR_DEVICE_ERROR, "No public key");
    const Bytes id = key_id_of(cert);
    // The same rule as in CCertificate::init_from_certificate: the subject key identifier, else
    // the label's bytes. Both must stay alike, because applications pair a public key with its
    // certificate by an equal CKA_ID.
    if (CK_RV rv = id.empty() ? add_attribute(CKA_ID, label().data(), CK_ULONG(label().size()))
                              : add_attribute(CKA_ID, id.data(), CK_ULONG(id.size())))
        return rv;
    Bytes subject;
    if (std::uint32_t rc = name_encoding(cert, true, subject)) return rc;
    if (CK_RV rv = add_attribute(CKA_SUBJECT, subject.data(), CK_ULONG(subject.size()))) return rv;
    return add_rsa_public_attributes(*this, backing_.get());
}

// Builds the key from attributes already set from a template. For other key types it succeeds
// without a backing key.
CK_RV CPublicKey::init_from_parts() {
    if (!is_rsa(*this)) return CKR_OK;
    std::vector<SecureBuffer> parts;
    if (!read_parts(*this, {CKA_MODULUS, CKA_PUBLIC_EXPONENT}, parts))
        return report(CKR_TEMPLATE_INCOMPLETE, "An RSA public key needs its modulus and exponent");
    sComMember<IAlgAsymmetric> rsa;
    if (CK_RV rv = rsa_algorithm(rsa)) return rv;
    // RSAPublicKey is the modulus followed by the exponent, the order in which read_parts was
    // asked for them. An exponent of 01 00 01 is encoded as 02 03 01 00 01.
    const SecureBuffer der = integer_sequence({&parts[0], &parts[1]});
    BufferView record({der.data(), der.size()});
    if (rsa->load_public_key(record.get(), backing_.put()) != 0)
        return VeskChainError(CKR_ATTRIBUTE_VALUE_INVALID, "The RSA public key does not load");
    std::uint32_t bits = 0;
    if (std::uint32_t rc = backing_->get_keysize(bits)) return rc;
    // The size comes from the loaded key and replaces any CKA_MODULUS_BITS the template gave.
    return add_ulong(CKA_MODULUS_BITS, bits);
}

CK_RV CPrivateKey::init_private_key(const std::string& label, CToken* token) {
    if (CK_RV rv = init(label, kKindPrivateKey, token)) return rv;
    if (CK_RV rv = add_ulong(CKA_CLASS, CKO_PRIVATE_KEY)) return rv;
    if (CK_RV rv = add_label(label)) return rv;
    return add_bool(CKA_TOKEN, true);
}

// The private key object comes from the credentials under key_name, while its public values are
// taken from the certificate. No secret part is stored as an attribute, and CKA_ID is not set
// here.
CK_RV CPrivateKey::init_from_credential(ISecCredentials* credentials, const std::string& key_name,
                                        ICertCertificate* certificate, bool always_authenticate) {
    key_name_ = key_name;
    sComMember<IBase> found;
    if (std::uint32_t rc = credentials->lookup(key_name.c_str(), kKindPrivateKey, found.put())) return rc;
    backing_ = found.query<IAlgPrivateKey>();
    if (!backing_) {
        VESK_TRACE(TRC_ERROR,
                   " P11: CPrivateKey::init_from_credential: Failed to find private key object from credentials\n");
        return device_error("Failed to find private key object from credentials");
    }
    // Applications pair keys with certificates by these values, so they are
    // the real ones of the certificate's key.
    sComMember<IAlgPublicKey> pub;
    if (certificate->get_public_key(pub.put()) != 0) return VeskChainError(CKR_DEVICE_ERROR, "No public key");
    Buffer modulus, exponent;
    std::uint32_t bits = 0;
    if (pub->get_info("modulus", modulus) || pub->get_info("exponent", exponent) || pub->get_keysize(bits))
        return VeskChainError(CKR_DEVICE_ERROR, "The certificate's key cannot be read");
    bool usage_present = false;
    std::uint32_t usage = 0;
    sComMember<ICertExtensionList> extensions;
    // Missing or unreadable extensions count as no key usage, and a certificate without key usage
    // does not restrict its key: both signing and decrypting are then offered.
    if (certificate->get_extensions(extensions.put()) != 0 ||
        read_key_usage(extensions.get(), &usage_present, &usage) != 0)
        usage_present = false;
    // keyEncipherment or dataEncipherment (BIT STRING bits 2 and 3).
    const bool decrypts = !usage_present || (usage & 0x30) != 0;
    // digitalSignature or nonRepudiation (BIT STRING bits 0 and 1, counted from the top of the
    // octet). A usage of 0x80 allows signing only, 0x20 decrypting only, and 0xA0 both.
    const bool signs = !usage_present || (usage & 0xC0) != 0;
    if (CK_RV rv = add_ulong(CKA_KEY_TYPE, CKK_RSA)) return rv;
    if (CK_RV rv = add_attribute(CKA_MODULUS, modulus.data, CK_ULONG(modulus.size))) return rv;
    if (CK_RV rv = add_ulong(CKA_MODULUS_BITS, bits)) return rv;
    if (CK_RV rv = add_attribute(CKA_PUBLIC_EXPONENT, exponent.data, CK_ULONG(exponent.size))) return rv;
    if (CK_RV rv = add_bool(CKA_PRIVATE, true)) return rv;
    if (CK_RV rv = add_bool(CKA_SENSITIVE, true)) return rv;
    if (CK_RV rv = add_bool(CKA_ALWAYS_SENSITIVE, true)) return rv;
    if (CK_RV rv = add_bool(CKA_EXTRACTABLE, false)) return rv;
    if (CK_RV rv = add_bool(CKA_NEVER_EXTRACTABLE, true)) return rv;
    if (CK_RV rv = add_bool(CKA_MODIFIABLE, false)) return rv;
    if (CK_RV rv = add_bool(CKA_SIGN, signs)) return rv;
    if (CK_RV rv = add_bool(CKA_DECRYPT, decrypts)) return rv;
    if (CK_RV rv = add_bool(CKA_UNWRAP, decrypts)) return rv;
    if (CK_RV rv = add_bool(CKA_ALWAYS_AUTHENTICATE, always_authenticate)) return rv;
    Bytes subject;
    // The subject is optional here: if it cannot be encoded, the key simply has no CKA_SUBJECT.
    // CPublicKey::init_from_certificate fails in that case.
    if (name_encoding(certificate, true, subject) == CKR_OK) {
        if (CK_RV rv = add_attribute(CKA_SUBJECT, subject.data(), CK_ULONG(subject.size()))) return rv;
    }
    return CKR_OK;
}

// The private counterpart of CPublicKey::init_from_parts. All eight parts are required; the prime
// factors and the other values derived from the key are not computed when absent.
CK_RV CPrivateKey::init_from_parts() {
    if (!is_rsa(*this)) return CKR_OK;
    std::vector<SecureBuffer> parts;
    if (!read_parts(*this,
                    {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                     CKA_EXPONENT_2, CKA_COEFFICIENT},
                    parts))
        return report(CKR_TEMPLATE_INCOMPLETE, "An RSA private key needs all its parts");
    sComMember<IAlgAsymmetric> rsa;
    if (CK_RV rv = rsa_algorithm(rsa)) return rv;
    // RSAPrivateKey opens with a version INTEGER, so this one-octet number goes ahead of the
    // modulus. The remaining fields follow in the order in which read_parts was given the types.
    const SecureBuffer version(1);
    std::vector<const SecureBuffer*> numbers{&version};
    // numbers points into parts, so parts must not grow or go away until the record is built.
    for (const SecureBuffer& p : parts) numbers.push_back(&p);
    SecureBuffer der = integer_sequence(numbers);
    BufferView record({der.data(), der.size()});
    if (rsa->load_private_key(record.get(), backing_.put()) != 0)
        return VeskChainError(CKR_ATTRIBUTE_VALUE_INVALID, "The RSA private key does not load");
    std::uint32_t bits = 0;
    if (std::uint32_t rc = backing_->get_keysize(bits)) return rc;
    return add_ulong(CKA_MODULUS_BITS, bits);
}

bool CPrivateKey::sensitive(CK_ATTRIBUTE_TYPE type) {
    if (!rsa_secret_part(type)) return false;
    // A missing flag counts against disclosure: the secret parts can be read only when
    // CKA_SENSITIVE is present and false and CKA_EXTRACTABLE is present and true. A key with just
    // CKA_SENSITIVE set to false still withholds them.
    return get_bool_attribute(CKA_SENSITIVE, true) || !get_bool_attribute(CKA_EXTRACTABLE, false);
}

CK_RV CSecretKey::init_secret_key(const std::string& label, CToken* token) {
    if (CK_RV rv = init(label, kKindSecretKey, token)) return rv;
    if (CK_RV rv = add_ulong(CKA_CLASS, CKO_SECRET_KEY)) return rv;
    return add_label(label);
}

CK_RV CSecretKey::init_from_credential(ISecCredentials* credentials) {
    sComMember<IBase> found;
    if (credentials->lookup(label().c_str(), kKindSecretKey, found.put()) != 0) return device_error("Failed to find secret key");
    // Both views of the object are needed: the general key is kept as the backing, and the cipher
    // key is used here to get the name.
    backing_ = found.query<IAlgKey>();
    sComMember<IAlgCipherKey> cipher = found.query<IAlgCipherKey>();
    if (!backing_ || !cipher) return device_error("The secret key object has no key");
    LibString name;
    if (cipher->get_name(name.put()) == 0 && name.c_str()) {
        // The key's own name replaces the CKA_LABEL set by init_secret_key. label() is not changed
        // and remains the name used for the lookup.
        if (CK_RV rv = add_label(name.c_str())) return rv;
    }
    if (CK_RV rv = add_bool(CKA_TOKEN, true)) return rv;
    if (CK_RV rv = add_bool(CKA_PRIVATE, true)) return rv;
    return add_bool(CKA_SENSITIVE, true);
}

bool CSecretKey::sensitive(CK_ATTRIBUTE_TYPE type) {
    // Only CKA_VALUE is withheld. Missing flags count the other way from CPrivateKey::sensitive:
    // with neither flag present the value can be read, and either CKA_SENSITIVE true or
    // CKA_EXTRACTABLE false is enough to withhold it.
    return type == CKA_VALUE && (get_bool_attribute(CKA_SENSITIVE, false) || !get_bool_attribute(CKA_EXTRACTABLE, true));
}

bool SecretKeyLengthFits(CK_KEY_TYPE type, std::size_t n) {
    // Lengths are in bytes. Triple DES takes two-key (16) and three-key (24) values and RC4 takes
    // 40 to 128 bits. A 24-byte AES key does not fit. Types not listed, including one that was
    // never given, accept any length.
    switch (type) {
    case CKK_DES: return n == 8;
    case CKK_DES3: return n == 16 || n == 24;
    case CKK_RC4: return n >= 5 && n <= 16;
    case CKK_AES: return n == 16 || n == 32;
    default: return true;
    }
}

namespace {

// The types whose value must be exactly one CK_BBOOL; CheckTemplate refuses any other length for
// them.
bool is_bool_attribute(CK_ATTRIBUTE_TYPE type) {
    switch (type) {
    case CKA_TOKEN: case CKA_PRIVATE: case CKA_MODIFIABLE: case CKA_TRUSTED: case CKA_SENSITIVE:
    case CKA_ENCRYPT: case CKA_DECRYPT: case CKA_WRAP: case CKA_UNWRAP: case CKA_SIGN: case CKA_SIGN_RECOVER:
    case CKA_VERIFY: case CKA_VERIFY_RECOVER: case CKA_DERIVE: case CKA_EXTRACTABLE: case CKA_LOCAL:
    case CKA_NEVER_EXTRACTABLE: case CKA_ALWAYS_SENSITIVE: case CKA_WRAP_WITH_TRUSTED:
    case CKA_ALWAYS_AUTHENTICATE: return true;
    default: return false;
    }
}

} // namespace

// Checks the form of a template without creating anything. Types without a rule here pass
// unexamined.
CK_RV CheckTemplate(const CK_ATTRIBUTE* entries, CK_ULONG count) {
    if (!entries && count) return report(CKR_ARGUMENTS_BAD, "The template is NULL");
    CK_OBJECT_CLASS object_class = CK_UNAVAILABLE_INFORMATION;
    CK_KEY_TYPE key_type = CK_UNAVAILABLE_INFORMATION;
    const CK_ATTRIBUTE* value = nullptr;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& e = entries[i];
        // This also protects the copies below: they run only with the exact nonzero length, and a
        // null pointer with such a length has already been refused.
        if (!e.pValue && e.ulValueLen) return report(CKR_ARGUMENTS_BAD, "pValue is NULL");
        if (e.type == CKA_CLASS) {
            if (e.ulValueLen != sizeof(CK_OBJECT_CLASS)) return report(CKR_ARGUMENTS_BAD, "Object class length mismatch");
            std::memcpy(&object_class, e.pValue, sizeof object_class);
        } else if (e.type == CKA_KEY_TYPE || e.type == CKA_CERTIFICATE_TYPE) {
            if (e.ulValueLen != sizeof(CK_ULONG))
                return report(CKR_ATTRIBUTE_VALUE_INVALID, pkcs11::P11AttributeName(e.type).c_str());
            if (e.type == CKA_KEY_TYPE) std::memcpy(&key_type, e.pValue, sizeof key_type);
        } else if (is_bool_attribute(e.type)) {
            if (e.ulValueLen != sizeof(CK_BBOOL))
                return report(CKR_ATTRIBUTE_VALUE_INVALID, pkcs11::P11AttributeName(e.type).c_str());
        } else if (e.type == CKA_VALUE) {
            // Only remembered here, because the class and key type it is judged by may come later
            // in the template.
            value = &e;
        }
    }
    // Applies to secret keys alone. A CKK_AES template with a 24-byte value is refused with
    // CKR_ATTRIBUTE_VALUE_INVALID; without a CKA_KEY_TYPE any length passes.
    if (object_class == CKO_SECRET_KEY && value && !SecretKeyLengthFits(key_type, value->ulValueLen))
        return report(CKR_ATTRIBUTE_VALUE_INVALID, "The key value does not fit the key type");
    return CKR_OK;
}

// --- Certificates and data objects -------------------------------------------

CK_RV CCertificate::init_certificate(const std::string& label, CToken* token) {
    if (CK_RV rv = init(label, kKindCertificate, token)) return rv;
    if (CK_RV rv = add_ulong(CKA_CLASS, CKO_CERTIFICATE)) return rv;
    if (CK_RV rv = add_ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)) return rv;
    // Applications see the display text, such as "Signature" for "sign", while
    // init_from_credential goes on looking the certificate up under the original label.
    if (CK_RV rv = add_label(display_label(label))) return rv;
    if (CK_RV rv = add_bool(CKA_TOKEN, true)) return rv;
    if (CK_RV rv = add_bool(CKA_PRIVATE, false)) return rv;
    return add_bool(CKA_MODIFIABLE, false);
}

CK_RV CCertificate::init_from_credential(ISecCredentials* credentials) {
    sComMember<IBase> found;
    if (credentials->lookup(label().c_str(), kKindCertificate, found.put()) != 0) {
        VESK_TRACE(TRC_ERROR, " P11: CCertificate::init_from_credential: Failed to load certificate from credential\n");
        return device_error("Failed to load certificate from credential");
    }
    sComMember<ICertCertificate> cert = found.query<ICertCertificate>();
    if (!cert) return device_error("The object is not a certificate");
    return init_from_certificate(cert.get());
}

CK_RV CCertificate::init_from_certificate(ICertCertificate* cert) {
    backing_ = sComMember<ICertCertificate>(cert);
    // These attributes hold no value yet; each takes it from the certificate when first read.
    // Since this overload of add_attribute refuses duplicates, the method can run only once per
    // object.
    for (CK_ATTRIBUTE_TYPE t : {CKA_VALUE, CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER}) {
        sComMember<CAttr> a;
        a.attach(new CCertAttr(t, backing_.get()));
        if (CK_RV rv = add_attribute(std::move(a))) return rv;
    }
    // CKA_ID: the subject key identifier, else the label's bytes.
    sComMember<CAttr> id;
    id.attach(new CCertAttr(CKA_ID, backing_.get()));
    // Asking for the length fetches the identifier now, and the fetched value stays in the
    // attribute that is then added. A length of 0, whether from absence or a failed read, leads to
    // the label below.
    if (id->get_length() != 0) return add_attribute(std::move(id));
    return add_attribute(CKA_ID, label().data(), CK_ULONG(label().size()));
}

// --- NSS trust objects ----------------------------------------------------------

CK_RV CTrustObject::init_trust_object(const std::string& label, CToken* token) {
    if (CK_RV rv = init(label, kKindTrustObject, token)) return rv;
    if (CK_RV rv = add_ulong(CKA_CLASS, CKO_NSS_TRUST)) return rv;
    if (CK_RV rv = add_label(label)) return rv;
    if (CK_RV rv = add_bool(CKA_TOKEN, true)) return rv;
    if (CK_RV rv = add_bool(CKA_PRIVATE, false)) return rv;
    return add_bool(CKA_MODIFIABLE, false);
}

// Every certificate passed in is marked as trusted, with no check of its own, so callers must pass
// only trust anchors.
CK_RV CTrustObject::init_from_certificate(ICertCertificate* cert) {
    backing_ = sComMember<ICertCertificate>(cert);
    for (CK_ATTRIBUTE_TYPE t : {CKA_ISSUER, CKA_SERIAL_NUMBER}) {
        sComMember<CAttr> a;
        a.attach(new CCertAttr(t, cert));
        if (CK_RV rv = add_attribute(std::move(a))) return rv;
    }
    Buffer der;
    // Both hashes cover the complete DER encoding of the certificate. Unlike the issuer and serial
    // number, they are computed at once.
    if (std::uint32_t rc = cert->encode(der)) return rc;
    struct Hash {
        const ObjectIdentifierConst* oid;
        CK_ATTRIBUTE_TYPE type;
    };
    for (const Hash& h : {Hash{&oidSha1, CKA_CERT_SHA1_HASH}, Hash{&oidMd5, CKA_CERT_MD5_HASH}}) {
        sComMember<IAlgAlgorithm> alg;
        if (std::uint32_t rc = alg_from_oid(*h.oid, AlgType::hash, Buffer{}, alg.put())) return rc;
        sComMember<IAlgHash> hash = alg.query<IAlgHash>();
        if (!hash) return report(CKR_GENERAL_ERROR, "No hash");
        Buffer digest;
        // The chain stops at the first step that fails, and rc then holds that step's code.
        if (std::uint32_t rc = hash->init(); rc || (rc = hash->update(der)) || (rc = hash->final(digest))) return rc;
        if (CK_RV rv = add_attribute(h.type, digest.data, CK_ULONG(digest.size))) return rv;
    }
    // A trust anchor of the machine: a trusted issuer for every use NSS asks.
    for (CK_ATTRIBUTE_TYPE t : {CKA_TRUST_SERVER_AUTH, CKA_TRUST_CLIENT_AUTH, CKA_TRUST_EMAIL_PROTECTION,
                                CKA_TRUST_CODE_SIGNING})
        if (CK_RV rv = add_ulong(t, CKT_NSS_TRUSTED_DELEGATOR)) return rv;
    return add_bool(CKA_TRUST_STEP_UP_APPROVED, false);
}

CK_RV CDataObject::init_data_object(const std::string& label, CToken* token) {
    if (CK_RV rv = init(label, kKindDataObject, token)) return rv;
    if (CK_RV rv = add_ulong(CKA_CLASS, CKO_DATA)) return rv;
    return add_label(label);
}

// Reads the object's properties from the card and turns them into attributes. Afterwards backing_
// is set, which makes a later write do nothing.
CK_RV CDataObject::init_from_credential(ISecCredentials* credentials) {
    sComMember<IBase> found;
    if (std::uint32_t rc = credentials->lookup(label().c_str(), kKindDataObject, found.put())) return rc;
    backing_ = found.query<ISecDataObject>();
    if (!backing_) {
        VESK_TRACE(TRC_ERROR, " P11: CDataObject::init_from_credential: Failed to read data object from token\n");
        return device_error("Failed to read data object from token");
    }
    LibString application;
    std::uint8_t is_private = 0, modifiable = 1;
    std::uint16_t pin = 1;
    Buffer value;
    if (backing_->get_application(application.put()) || backing_->get_private(is_private) ||
        backing_->get_modifiable(modifiable) || backing_->get_value(value) || backing_->get_pin_number(pin))
        return VeskChainError(CKR_DEVICE_ERROR, "Failed to read data object from token");
    const std::string app = application.c_str() ? application.c_str() : "";
    // Stored with its terminating NUL, like a label. An object without an application name gets a
    // value of one byte, the NUL alone.
    if (CK_RV rv = add_attribute(CKA_APPLICATION, app.c_str(), CK_ULONG(app.size() + 1))) return rv;
    if (CK_RV rv = add_bool(CKA_PRIVATE, is_private != 0)) return rv;
    if (CK_RV rv = add_bool(CKA_TOKEN, true)) return rv;
    if (CK_RV rv = add_bool(CKA_MODIFIABLE, modifiable != 0)) return rv;
    if (CK_RV rv = add_attribute(CKA_VALUE, value.data, CK_ULONG(value.size))) return rv;
    // Replaces the default of 1 set by init, so the object follows the PIN the card names for it.
    set_pin_number(pin);
    return CKR_OK;
}

CK_RV CDataObject::write(ICardCard* card) {
    // An object that came from the card, or was already written, is not written again.
    if (backing_) return CKR_OK;
    // Every failure from the card ends as CKR_DEVICE_ERROR; the original code goes to the trace,
    // and the new error is chained to the one already recorded.
    auto failed = [](std::uint32_t rc) {
        VESK_TRACE(TRC_ERROR, " P11: CDataObject::write: Failed to write data object to token - %d - %s\n", int(rc),
                   VeskGetErrorDesc());
        return VeskChainError(CKR_DEVICE_ERROR, "Failed to write data object to token");
    };
    sComMember<IBase> made;
    if (std::uint32_t rc = card->create_object(kKindDataObject, made.put())) return failed(rc);
    sComMember<ISecDataObject> object = made.query<ISecDataObject>();
    if (!object) return failed(E_INTERNAL);
    Bytes application, value;
    if (get_buffer_attribute(CKA_APPLICATION, application)) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (get_buffer_attribute(CKA_VALUE, value)) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (value.empty()) {
        VESK_TRACE(TRC_ERROR, " P11: CDataObject::write: Value data is missing from data object\n");
        return report(CKR_DATA_INVALID, "Value data is missing from data object");
    }
    // Cuts the name at its first NUL, since the stored form may carry one and set_application
    // takes a C string: the bytes "app" plus NUL give "app". Without a NUL the whole value is
    // used.
    const std::string app(application.begin(), std::find(application.begin(), application.end(), 0));
    Buffer data;
    if (data.assign(value.data(), value.size())) return report(CKR_HOST_MEMORY, "Out of memory");
    // All properties are set before add_object hands the object to the card under its label. If
    // any step fails, backing_ stays empty and write can be called again.
    if (std::uint32_t rc = object->set_private(is_private() ? 1 : 0)) return failed(rc);
    if (std::uint32_t rc = object->set_pin_number(pin_number())) return failed(rc);
    if (std::uint32_t rc = object->set_modifiable(is_modifiable() ? 1 : 0)) return failed(rc);
    if (std::uint32_t rc = object->set_application(app.c_str())) return failed(rc);
    if (std::uint32_t rc = object->set_value(data)) return failed(rc);
    if (std::uint32_t rc = card->add_object(label().c_str(), kKindDataObject, made.get())) return failed(rc);
    // Only an object the card holds counts as written.
    backing_ = std::move(object);
    return CKR_OK;
}

} // namespace vesk::p11
