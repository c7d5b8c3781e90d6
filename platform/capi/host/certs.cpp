/*
 * Implements the CryptoAPI certificate calls over process-wide tables of live contexts and stores,
 * and converts RSA public keys between key blobs and PKCS#1 DER. The exported calls look a
 * caller's context or store pointer up in those tables before following it, and report failures
 * through the last error. Contexts are reference counted, and a store owns one reference to each
 * context it lists. The helpers that touch the tables expect the mutex to be held already, and it
 * is not recursive, so an exported call must not enter another one while holding it. A system
 * store's list mirrors its files: it is read again on opening, at the start of a search and after
 * an addition, and property changes are written back.
 */
#include "platform/capi/host/certs.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/last_error.h"
#include "core/runtime/os/text.h"
#include "platform/capi/sysstore/system_store.h"

namespace {

using namespace vesk::capi;
using Bytes = std::vector<BYTE>;

struct Store;

// A context and the memory behind it. The public structures point into the byte vectors and
// strings here, so a Cert stays at one heap address and is neither copied nor moved once make_cert
// has filled it in.
struct Cert {
    CERT_CONTEXT pub{};
    CERT_INFO info{};
    // The serial is held least significant byte first; the other vectors keep the bytes in the
    // order they were read.
    Bytes der, serial, issuer, subject, key;
    std::string sig_oid, key_oid;
    // The first reference belongs to whoever had the context made: the caller, or the store for a
    // store's copy.
    int refs = 1;
    vesk::Ref<vesk::ICertCertificate> obj;
    // Provider information and the provider handle have members of their own and never appear in
    // this map.
    std::map<DWORD, Bytes> props; // CRYPT_DATA_BLOB properties by id
    // Tells information with empty names from no information at all.
    bool has_prov_info = false;
    std::u16string container, provider;
    CRYPT_KEY_PROV_INFO prov_info{};
    // A back link without a reference. It is cleared when the context leaves its store, so it
    // never outlives the store.
    Store* store = nullptr;
    // CERT_KEY_PROV_HANDLE_PROP_ID: a provider handle the context owns.
    HCRYPTPROV prov = 0;
};

// One object serves both kinds of store: sys is null for a memory store and set for a system
// store.
struct Store {
    int refs = 1;
    // Holds one reference per entry. A memory store can list the same certificate more than once,
    // through CERT_STORE_ADD_ALWAYS.
    std::vector<Cert*> certs;
    // A system store: the files behind it.
    std::unique_ptr<vesk::sysstore::SystemStore> sys;
};

// Every live context and store, and the stores' contents, under mutex.
// Never destroyed, like the handle tables.
struct Certs {
    // Guards both tables, the reference counts and the contents of the contexts and stores.
    std::mutex mutex;
    std::unordered_map<const CERT_CONTEXT*, Cert*> live;
    std::unordered_set<Store*> stores;
};
// The tables are deliberately left allocated, so a context freed by another static object's
// destructor at exit still finds them.
Certs& certs() {
    static Certs* c = new Certs;
    return *c;
}

// Sets the last error and passes the value through, so that a failure is one return statement.
// Successful calls generally leave the last error as it was, so it means something only after a
// failure.
template <class T>
T fail(DWORD code, T value) {
    vyx::SetLastError(code);
    return value;
}

// Compares the address only and reads nothing through it, so a pointer to a freed or foreign
// context yields null.
Cert* cert_of(PCCERT_CONTEXT c) {
    auto it = certs().live.find(c);
    return it == certs().live.end() ? nullptr : it->second;
}

// Drops one reference and destroys the context with the last. The store's list is not touched
// here: whoever gives up the store's reference also has to take the entry off the list.
void release(Cert* c) {
    if (--c->refs > 0) return;
    // Runs with the mutex held, so nothing reached from here may call back into the certificate
    // functions.
    if (c->prov) CryptReleaseContext(c->prov, 0);
    certs().live.erase(&c->pub);
    delete c;
}

// The dotted text of OID contents.
std::string dotted(const BYTE* p, std::size_t n) {
    std::string s;
    unsigned long v = 0;
    bool first = true;
    for (std::size_t i = 0; i < n; ++i) {
        // Each byte adds seven bits, and a set top bit means that the number continues: 86 48 is 6
        // * 128 + 72 = 840.
        v = v << 7 | (p[i] & 0x7F);
        if (p[i] & 0x80) continue;
        if (first) {
            // The first number joins two arcs as 40 * a + b, where a is at most 2. The byte 2A is
            // 42, giving "1.2", so 2A 86 48 becomes "1.2.840".
            unsigned long a = v < 80 ? v / 40 : 2;
            s = std::to_string(a) + "." + std::to_string(v - a * 40);
            first = false;
        } else {
            s += "." + std::to_string(v);
        }
        v = 0;
    }
    return s;
}

// FILETIME counts 100-nanosecond steps from 1601, so the Unix origin is moved by the seconds
// between 1601 and 1970 before scaling. Unix time 0 becomes 116444736000000000, split into a low
// and a high half.
FILETIME filetime(std::int64_t unix_seconds) {
    std::uint64_t t = std::uint64_t(unix_seconds + 11644473600LL) * 10000000ULL;
    return FILETIME{DWORD(t), DWORD(t >> 32)};
}

// Copies in spite of its name; the buffer keeps its contents and make_cert uses it again for the
// next field.
Bytes take(vesk::Buffer& b) { return Bytes(b.data, b.data + b.size); }

// A new context of DER bytes, decoded by the core library.
Cert* make_cert(const BYTE* der, DWORD n) {
    // Held by a unique_ptr until it is complete, so an early return frees it and the live table
    // never sees a half-built context.
    auto c = std::make_unique<Cert>();
    c->der.assign(der, der + n);
    vesk::Buffer in;
    if (in.assign(der, n)) return fail<Cert*>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    if (VeskLoadCertificate(&in, c->obj.put()) || !c->obj) return fail<Cert*>(CRYPT_E_ASN1_BADTAG, nullptr);
    vesk::Buffer b;
    std::uint16_t version = 1;
    (void)c->obj->get_version(&version);
    // The structure counts versions from zero as the encoding does, so version 3 is stored as 2.
    // When the version cannot be read, the default of 1 gives 0.
    c->info.dwVersion = version ? version - 1 : 0;
    if (!c->obj->get_serial(b)) c->serial = take(b);
    // CryptoAPI keeps integers least significant byte first and DER the other way round: 01 02 03
    // becomes 03 02 01.
    std::reverse(c->serial.begin(), c->serial.end());
    if (!c->obj->get_sign_alg(b)) c->sig_oid = dotted(b.data, std::size_t(b.size));
    // Pairs each getter with its destination. A name that cannot be read or encoded stays empty
    // and does not fail the whole certificate.
    for (auto [get, out] : {std::pair{&vesk::ICertCertificate::get_issuer, &c->issuer},
                            std::pair{&vesk::ICertCertificate::get_subject, &c->subject}}) {
        vesk::Ref<vesk::ICertName> name;
        if (!((*c->obj).*get)(name.put()) && name && !name->encode(b)) *out = take(b);
    }
    // An unreadable date likewise leaves a zero FILETIME.
    for (auto [get, out] : {std::pair{&vesk::ICertCertificate::get_not_before, &c->info.NotBefore},
                            std::pair{&vesk::ICertCertificate::get_not_after, &c->info.NotAfter}}) {
        vesk::Ref<vesk::ICertUTCTime> t;
        std::int64_t s = 0;
        if (!((*c->obj).*get)(t.put()) && t && !t->get_seconds(&s)) *out = filetime(s);
    }
    // The key needs its algorithm registered (a started library).
    vesk::Ref<vesk::IAlgPublicKey> key;
    if (!c->obj->get_public_key(key.put()) && key && !key->get_data(b)) {
        c->key = take(b);
        c->key_oid = "1.2.840.113549.1.1.1";
    }
    // The pointers are taken only now that the vectors and strings have their final contents;
    // changing one of them later could leave the public structure pointing at freed memory.
    c->info.SerialNumber = {DWORD(c->serial.size()), c->serial.data()};
    c->info.SignatureAlgorithm.pszObjId = c->sig_oid.data();
    c->info.Issuer = {DWORD(c->issuer.size()), c->issuer.data()};
    c->info.Subject = {DWORD(c->subject.size()), c->subject.data()};
    c->info.SubjectPublicKeyInfo.Algorithm.pszObjId = c->key_oid.data();
    c->info.SubjectPublicKeyInfo.PublicKey = {DWORD(c->key.size()), c->key.data(), 0};
    c->pub.dwCertEncodingType = X509_ASN_ENCODING;
    c->pub.pbCertEncoded = c->der.data();
    c->pub.cbCertEncoded = DWORD(c->der.size());
    c->pub.pCertInfo = &c->info;
    Cert* p = c.release();
    // From here on the context can be found by the address of its public part, and its single
    // reference passes to the caller.
    certs().live.emplace(&p->pub, p);
    return p;
}

// Null removes the information. The names are copied into container and provider, which is where
// the property getter reads them; a missing name is kept as an empty one.
void set_prov_info(Cert* c, const CRYPT_KEY_PROV_INFO* info) {
    c->has_prov_info = info != nullptr;
    if (!info) return;
    c->container = info->pwszContainerName ? info->pwszContainerName : u"";
    c->provider = info->pwszProvName ? info->pwszProvName : u"";
    c->prov_info = *info;
    c->prov_info.cProvParam = 0; // provider parameters are not kept
    c->prov_info.rgProvParam = nullptr;
}

// A store's own copy of a context, with its properties.
Cert* copy_into(Store* s, Cert* from) {
    // The copy is decoded afresh from the DER so that its pointers refer to its own memory. The
    // provider handle is not carried over, which leaves one context to release it.
    Cert* c = make_cert(from->der.data(), DWORD(from->der.size()));
    if (!c) return nullptr;
    c->props = from->props;
    set_prov_info(c, from->has_prov_info ? &from->prov_info : nullptr);
    if (from->has_prov_info) {
        c->container = from->container;
        c->provider = from->provider;
    }
    // The initial reference becomes the store's. A caller who is to receive the pointer needs
    // another one.
    c->store = s;
    c->pub.hCertStore = s;
    s->certs.push_back(c);
    return c;
}

Bytes sha1_of(const Cert* c) {
    // A hash set as a property takes precedence over the computed one, for searches by hash as
    // well as for reading the property.
    if (auto it = c->props.find(CERT_SHA1_HASH_PROP_ID); it != c->props.end()) return it->second;
    Bytes h(SHA_DIGEST_LENGTH);
    SHA1(c->der.data(), c->der.size(), h.data());
    return h;
}

// The extended key usages of the certificate; false when it has none.
bool usages_of(Cert* c, std::vector<std::string>* out) {
    vesk::Ref<vesk::ICertExtensionList> list;
    vesk::Ref<vesk::ICertExtension> ext;
    static const BYTE eku[] = {0x55, 0x1D, 0x25};
    vesk::Buffer oid;
    if (oid.assign(eku, sizeof eku) || c->obj->get_extensions(list.put()) || !list ||
        list->find_extension(oid, ext.put()) || !ext)
        return false;
    vesk::Buffer der;
    if (ext->get_der(der)) return true; // present but unreadable: no usage
    const unsigned char* p = der.data;
    EXTENDED_KEY_USAGE* e = d2i_EXTENDED_KEY_USAGE(nullptr, &p, long(der.size));
    if (!e) return true;
    for (int i = 0; i < sk_ASN1_OBJECT_num(e); ++i) {
        // The last argument of OBJ_obj2txt asks for numeric form, so the result can be compared
        // with the dotted text that callers pass.
        char text[128];
        if (OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(e, i), 1) > 0) out->push_back(text);
    }
    EXTENDED_KEY_USAGE_free(e);
    return true;
}

// Decides whether one certificate answers a search. The flags matter only for key usage searches,
// and an unknown search type matches nothing, so such a search ends with CRYPT_E_NOT_FOUND.
bool matches(Cert* c, DWORD flags, DWORD type, const void* para) {
    switch (type) {
    case CERT_FIND_ANY: return true;
    case CERT_FIND_SHA1_HASH: {
        auto* h = static_cast<const CRYPT_HASH_BLOB*>(para);
        Bytes mine = sha1_of(c);
        // The lengths are compared first, so memcmp never reads beyond the shorter hash.
        return h && h->cbData == mine.size() && std::memcmp(h->pbData, mine.data(), mine.size()) == 0;
    }
    case CERT_FIND_ENHKEY_USAGE: {
        auto* want = static_cast<const CERT_ENHKEY_USAGE*>(para);
        std::vector<std::string> have;
        // A certificate without the extension is good for every usage, unless the caller wants
        // only those that carry it. The usage property of the context is not consulted here.
        if (!usages_of(c, &have)) return !(flags & CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG);
        // This is anyExtendedKeyUsage, which stands for all usages.
        if (std::find(have.begin(), have.end(), "2.5.29.37.0") != have.end()) return true;
        // All requested usages have to be present. A null or empty request therefore matches each
        // certificate that gets this far.
        for (DWORD i = 0; want && i < want->cUsageIdentifier; ++i)
            if (std::find(have.begin(), have.end(), want->rgpszUsageIdentifier[i]) == have.end()) return false;
        return true;
    }
    default: return false;
    }
}


// ---- system stores ---------------------------------------------------------------

// The CryptoAPI code of a store file operation's failure.
DWORD sys_code(std::uint32_t rc) {
    // Codes without a case of their own, such as file errors, come out as ERROR_ACCESS_DENIED.
    switch (rc) {
    case vesk::E_NOT_FOUND: return CRYPT_E_NOT_FOUND;
    case vesk::E_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    case vesk::E_CERT_DECODE_ERROR: return CRYPT_E_ASN1_BADTAG;
    default: return ERROR_ACCESS_DENIED;
    }
}

Bytes text_blob(const std::u16string& t) {
    // The blob includes the terminator: "AB" takes (2 + 1) * 2 = 6 bytes, the last two zero.
    Bytes b((t.size() + 1) * 2, 0);
    std::memcpy(b.data(), t.data(), t.size() * 2);
    return b;
}
// A property blob of UTF-16 text, with or without its terminator.
std::u16string blob_text(const Bytes& b) {
    // Halving the size ignores an odd last byte. The text is copied and not read in place, because
    // the bytes need not be aligned for char16_t.
    std::u16string t(b.size() / 2, u'\0');
    std::memcpy(t.data(), b.data(), t.size() * 2);
    while (!t.empty() && t.back() == u'\0') t.pop_back();
    return t;
}

// CERT_ENHKEY_USAGE_PROP_ID holds the DER of the usage list (SEQUENCE OF
// OBJECT IDENTIFIER), as the extension's value does.
bool encode_usages(const std::vector<std::string>& oids, Bytes& out) {
    // An empty list is valid and encodes as an empty SEQUENCE, which keeps "no usages" apart from
    // "property not set".
    EXTENDED_KEY_USAGE* e = sk_ASN1_OBJECT_new_null();
    if (!e) return false;
    bool ok = true;
    for (const std::string& o : oids) {
        ASN1_OBJECT* obj = OBJ_txt2obj(o.c_str(), 1);
        // A successful push hands the object to the list. After a failed one it is still ours, so
        // it is freed here and the list is freed below.
        if (!obj || !sk_ASN1_OBJECT_push(e, obj)) {
            ASN1_OBJECT_free(obj);
            ok = false;
            break;
        }
    }
    unsigned char* der = nullptr;
    // With a null output pointer OpenSSL allocates the result itself, hence the OPENSSL_free after
    // copying.
    int n = ok ? i2d_EXTENDED_KEY_USAGE(e, &der) : -1;
    EXTENDED_KEY_USAGE_free(e);
    if (n < 0) return false;
    out.assign(der, der + n);
    OPENSSL_free(der);
    return true;
}
bool decode_usages(const Bytes& der, std::vector<std::string>& out) {
    const unsigned char* p = der.data();
    EXTENDED_KEY_USAGE* e = d2i_EXTENDED_KEY_USAGE(nullptr, &p, long(der.size()));
    if (!e) return false;
    // The list must fill the blob to the end; trailing bytes make it invalid. On failure the
    // output may hold part of the list, so it is of use only when true is returned.
    bool ok = p == der.data() + der.size();
    for (int i = 0; ok && i < sk_ASN1_OBJECT_num(e); ++i) {
        char text[128];
        if (OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(e, i), 1) <= 0) ok = false;
        else out.push_back(text);
    }
    EXTENDED_KEY_USAGE_free(e);
    return ok;
}

// The store file's properties into the context, and back.
void take_properties(Cert* c, const vesk::sysstore::Properties& p) {
    // Only adds what the file has and clears nothing, so it is meant for a freshly made context.
    if (p.key_provider) {
        CRYPT_KEY_PROV_INFO info{};
        info.dwProvType = p.key_provider->provider_type;
        info.dwFlags = p.key_provider->flags;
        info.dwKeySpec = p.key_provider->key_spec;
        // The names are null in this structure, so set_prov_info stores empty ones; the file's
        // names are put in right after.
        set_prov_info(c, &info);
        c->container = p.key_provider->container;
        c->provider = p.key_provider->provider;
    }
    Bytes usage;
    // A usage list that cannot be encoded is left out, and the certificate is still listed.
    if (p.usages && encode_usages(*p.usages, usage)) c->props[CERT_ENHKEY_USAGE_PROP_ID] = usage;
    if (p.friendly_name) c->props[CERT_FRIENDLY_NAME_PROP_ID] = text_blob(*p.friendly_name);
    if (p.description) c->props[CERT_DESCRIPTION_PROP_ID] = text_blob(*p.description);
    if (p.key_identifier) c->props[CERT_KEY_IDENTIFIER_PROP_ID] = *p.key_identifier;
}
// False when a usage blob is no usage list (the caller's value is refused).
bool file_properties(const Cert* c, vesk::sysstore::Properties& p) {
    // Starts from an empty set, so a property removed from the context is removed from the file
    // too. Only the kinds handled here reach the file; a property with another id lasts as long as
    // its context.
    p = {};
    if (c->has_prov_info)
        p.key_provider = vesk::sysstore::KeyProviderInfo{c->container, c->provider, c->prov_info.dwProvType,
                                                         c->prov_info.dwFlags, c->prov_info.dwKeySpec};
    if (auto it = c->props.find(CERT_ENHKEY_USAGE_PROP_ID); it != c->props.end()) {
        std::vector<std::string> oids;
        if (!decode_usages(it->second, oids)) return false;
        p.usages = std::move(oids);
    }
    if (auto it = c->props.find(CERT_FRIENDLY_NAME_PROP_ID); it != c->props.end()) p.friendly_name = blob_text(it->second);
    if (auto it = c->props.find(CERT_DESCRIPTION_PROP_ID); it != c->props.end()) p.description = blob_text(it->second);
    if (auto it = c->props.find(CERT_KEY_IDENTIFIER_PROP_ID); it != c->props.end()) p.key_identifier = it->second;
    return true;
}

// Gives up the store's reference to each entry. The back links are cleared first, because a
// context that a caller still holds lives on without the store.
void drop_all(Store* s) {
    for (Cert* c : s->certs) {
        c->store = nullptr;
        c->pub.hCertStore = nullptr;
        release(c);
    }
    s->certs.clear();
}

// A system store's contents read afresh from its files (contexts handed out
// before stay valid). False with the last error set.
bool reload(Store* s) {
    std::vector<vesk::sysstore::StoredCertificate> files;
    // The files are read before the old list is dropped, so a failure leaves the store as it was.
    if (std::uint32_t rc = s->sys->enumerate(files)) return fail<bool>(sys_code(rc), false);
    drop_all(s);
    for (const auto& f : files) {
        Cert* c = make_cert(f.der.data(), DWORD(f.der.size()));
        if (!c) continue; // a file another program spoilt: not listed
        take_properties(c, f.properties);
        c->store = s;
        c->pub.hCertStore = s;
        s->certs.push_back(c);
    }
    return true;
}

// A property change of a system store's context, written to its file.
bool write_back(Cert* c) {
    // Nothing to write for a context in no store or in a memory store. A context that a reload has
    // detached from its system store also ends here, and its change stays in memory.
    if (!c->store || !c->store->sys) return true;
    vesk::sysstore::Properties p;
    if (!file_properties(c, p)) return fail<bool>(CRYPT_E_BAD_ENCODE, false);
    // The file is found by the thumbprint of the DER itself, so a hash set as a property does not
    // redirect the write.
    if (std::uint32_t rc = c->store->sys->set_properties(vesk::sysstore::thumbprint(c->der), p))
        return fail<bool>(sys_code(rc), false);
    return true;
}

HCERTSTORE open_system(std::string_view name) {
    auto sys = std::make_unique<vesk::sysstore::SystemStore>();
    if (std::uint32_t rc = sys->open(name)) return fail<HCERTSTORE>(sys_code(rc), nullptr);
    auto* s = new Store;
    s->sys = std::move(sys);
    // The store is registered only after a successful first read. Until then no caller can know it
    // and it lists no contexts, so deleting it is enough.
    if (!reload(s)) {
        delete s;
        return nullptr;
    }
    certs().stores.insert(s);
    return s;
}

std::string narrow(LPCWSTR w) {
    std::string out;
    if (!w) return out;
    for (; *w; ++w) out += *w < 0x80 ? char(*w) : '?'; // store names are ASCII; others are refused by name
    return out;
}

// Lets unique_ptr free OpenSSL objects on each of the many early returns below.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const noexcept { BN_free(p); }
};

} // namespace

extern "C" {

PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded, DWORD cbCertEncoded) {
    if (!pbCertEncoded || !cbCertEncoded) return fail<PCCERT_CONTEXT>(ERROR_INVALID_PARAMETER, nullptr);
    // A bit test, so a caller may combine the X.509 encoding with the PKCS #7 one.
    if (!(dwCertEncodingType & X509_ASN_ENCODING)) return fail<PCCERT_CONTEXT>(ERROR_INVALID_PARAMETER, nullptr);
    std::lock_guard lock(certs().mutex);
    Cert* c = make_cert(pbCertEncoded, cbCertEncoded);
    return c ? &c->pub : nullptr;
}

// Returns the same pointer with one more reference; each duplicate needs a
// CertFreeCertificateContext of its own.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
    std::lock_guard lock(certs().mutex);
    Cert* c = cert_of(pCertContext);
    if (!c) return fail<PCCERT_CONTEXT>(ERROR_INVALID_PARAMETER, nullptr);
    ++c->refs;
    return pCertContext;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
    // Freeing null succeeds, so callers can free unconditionally. A pointer that is not live is
    // refused without being read.
    if (!pCertContext) return TRUE;
    std::lock_guard lock(certs().mutex);
    Cert* c = cert_of(pCertContext);
    if (!c) return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    release(c);
    return TRUE;
}

// The type behind pvData depends on the id: a CRYPT_KEY_PROV_INFO, a pointer to a provider handle,
// or a CRYPT_DATA_BLOB for everything else. Null removes the property. dwFlags has no effect.
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags, const void* pvData) {
    std::lock_guard lock(certs().mutex);
    Cert* c = cert_of(pCertContext);
    if (!c) return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
        set_prov_info(c, static_cast<const CRYPT_KEY_PROV_INFO*>(pvData));
        return write_back(c);
    }
    // The context takes ownership of the handle and releases the one it held. A handle means
    // nothing outside this process, so it is not written to the store's file.
    if (dwPropId == CERT_KEY_PROV_HANDLE_PROP_ID) {
        if (c->prov) CryptReleaseContext(c->prov, 0);
        c->prov = pvData ? *static_cast<const HCRYPTPROV*>(pvData) : 0;
        return TRUE;
    }
    if (!pvData) {
        c->props.erase(dwPropId);
        return write_back(c);
    }
    auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvData);
    // An empty blob may come with a null pointer; a length without data is refused.
    if (blob->cbData && !blob->pbData) return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    c->props[dwPropId] = Bytes(blob->pbData, blob->pbData + blob->cbData);
    return write_back(c);
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData) {
    std::lock_guard lock(certs().mutex);
    Cert* c = cert_of(pCertContext);
    if (!c || !pcbData) return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    // The usual two-step size protocol: without a buffer it reports the size and succeeds, with a
    // short one it reports the size and fails with ERROR_MORE_DATA, otherwise it copies and
    // reports the bytes written.
    auto put = [&](const void* data, std::size_t n) -> BOOL {
        if (!pvData) {
            *pcbData = DWORD(n);
            return TRUE;
        }
        if (*pcbData < n) {
            *pcbData = DWORD(n);
            return fail<BOOL>(ERROR_MORE_DATA, FALSE);
        }
        std::memcpy(pvData, data, n);
        *pcbData = DWORD(n);
        return TRUE;
    };
    if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
        if (!c->has_prov_info) return fail<BOOL>(CRYPT_E_NOT_FOUND, FALSE);
        // The structure, then its two strings, pointing into the caller's buffer.
        std::size_t a = (c->container.size() + 1) * 2, b = (c->provider.size() + 1) * 2;
        // Both names count their terminators. For container "A" and provider "BC" a is 4 and b is
        // 6, so on a 64-bit build, where the structure takes 48 bytes, n is 58.
        std::size_t n = sizeof(CRYPT_KEY_PROV_INFO) + a + b;
        // Passing null data is fine: under either condition put returns before it copies anything.
        if (!pvData || *pcbData < n) return put(nullptr, n);
        auto* out = static_cast<BYTE*>(pvData);
        CRYPT_KEY_PROV_INFO info = c->prov_info;
        // The pointers refer to this very buffer, so a caller who moves the bytes elsewhere has to
        // set them again.
        info.pwszContainerName = reinterpret_cast<char16_t*>(out + sizeof info);
        info.pwszProvName = reinterpret_cast<char16_t*>(out + sizeof info + a);
        // Built in a local variable and copied, because the caller's buffer need not be aligned
        // for the structure.
        std::memcpy(out, &info, sizeof info);
        std::memcpy(out + sizeof info, c->container.c_str(), a);
        std::memcpy(out + sizeof info + a, c->provider.c_str(), b);
        *pcbData = DWORD(n);
        return TRUE;
    }
    if (dwPropId == CERT_KEY_PROV_HANDLE_PROP_ID) {
        if (!c->prov) return fail<BOOL>(CRYPT_E_NOT_FOUND, FALSE);
        // The handle still belongs to the context, which releases it with its last reference.
        return put(&c->prov, sizeof c->prov);
    }
    if (dwPropId == CERT_SHA1_HASH_PROP_ID) {
        // Available for every context, set or not, because the hash is computed when no property
        // holds it.
        Bytes h = sha1_of(c);
        return put(h.data(), h.size());
    }
    auto it = c->props.find(dwPropId);
    if (it == c->props.end()) return fail<BOOL>(CRYPT_E_NOT_FOUND, FALSE);
    return put(it->second.data(), it->second.size());
}

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD, HCRYPTPROV, DWORD dwFlags, const void* pvPara) {
    // The provider constants are compared as pointer values, not as text, so a provider given by a
    // name string is not recognised.
    if (lpszStoreProvider == CERT_STORE_PROV_SYSTEM_A || lpszStoreProvider == CERT_STORE_PROV_SYSTEM_W) {
        // Only the current user's stores exist here.
        const DWORD location = dwFlags & CERT_SYSTEM_STORE_LOCATION_MASK;
        // No location at all is taken as the current user's.
        if (location != 0 && location != CERT_SYSTEM_STORE_CURRENT_USER)
            return fail<HCERTSTORE>(ERROR_CALL_NOT_IMPLEMENTED, nullptr);
        if (!pvPara) return fail<HCERTSTORE>(ERROR_INVALID_PARAMETER, nullptr);
        std::string name = lpszStoreProvider == CERT_STORE_PROV_SYSTEM_A ? std::string(static_cast<LPCSTR>(pvPara))
                                                                          : narrow(static_cast<LPCWSTR>(pvPara));
        std::lock_guard lock(certs().mutex);
        return open_system(name);
    }
    if (lpszStoreProvider != CERT_STORE_PROV_MEMORY) return fail<HCERTSTORE>(ERROR_CALL_NOT_IMPLEMENTED, nullptr);
    std::lock_guard lock(certs().mutex);
    // A memory store starts empty, and its contents vanish with the last close.
    auto* s = new Store;
    certs().stores.insert(s);
    return s;
}

HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV, LPCSTR szSubsystemProtocol) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, szSubsystemProtocol);
}

HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV, LPCWSTR szSubsystemProtocol) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, szSubsystemProtocol);
}

// Hands back the same handle; the store lives until each open and duplicate has been matched by a
// close.
HCERTSTORE CertDuplicateStore(HCERTSTORE hCertStore) {
    std::lock_guard lock(certs().mutex);
    auto* s = static_cast<Store*>(hCertStore);
    if (!certs().stores.count(s)) return fail<HCERTSTORE>(ERROR_INVALID_HANDLE, nullptr);
    ++s->refs;
    return s;
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD) {
    if (!hCertStore) return TRUE;
    std::lock_guard lock(certs().mutex);
    auto* s = static_cast<Store*>(hCertStore);
    if (!certs().stores.count(s)) return fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    if (--s->refs > 0) return TRUE;
    // Contexts that callers still hold outlive the store; they only lose their link to it. The
    // flags argument is not looked at, so such contexts do not make the close fail.
    drop_all(s);
    certs().stores.erase(s);
    delete s;
    return TRUE;
}

BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT* ppStoreContext) {
    // Cleared before anything can fail, so the caller never reads a stale pointer.
    if (ppStoreContext) *ppStoreContext = nullptr;
    std::lock_guard lock(certs().mutex);
    auto* s = static_cast<Store*>(hCertStore);
    Cert* c = cert_of(pCertContext);
    if (!certs().stores.count(s) || !c) return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    if (s->sys) {
        // The files decide what the store holds.
        bool held = s->sys->find(c->der) == 0;
        if (held && dwAddDisposition == CERT_STORE_ADD_NEW) return fail<BOOL>(CRYPT_E_EXISTS, FALSE);
        if (dwAddDisposition < CERT_STORE_ADD_NEW || dwAddDisposition > CERT_STORE_ADD_ALWAYS)
            return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
        // When the certificate is already there, CERT_STORE_ADD_USE_EXISTING leaves its file and
        // properties untouched. The other dispositions that get here write the file with this
        // context's properties.
        if (!held || dwAddDisposition != CERT_STORE_ADD_USE_EXISTING) {
            vesk::sysstore::Properties p;
            if (!file_properties(c, p)) return fail<BOOL>(CRYPT_E_BAD_ENCODE, FALSE);
            if (std::uint32_t rc = s->sys->add(c->der, p)) return fail<BOOL>(sys_code(rc), FALSE);
        }
        // The list is rebuilt from the files, which replaces each context in it. If c itself came
        // from this store, the caller's reference keeps it alive for the comparison that follows.
        if (!reload(s)) return FALSE;
        auto it = std::find_if(s->certs.begin(), s->certs.end(), [&](Cert* o) { return o->der == c->der; });
        if (it == s->certs.end()) return fail<BOOL>(CRYPT_E_NOT_FOUND, FALSE);
        if (ppStoreContext) {
            // The caller's reference comes on top of the store's, so the context survives the next
            // reload.
            ++(*it)->refs;
            *ppStoreContext = &(*it)->pub;
        }
        return TRUE;
    }
    // In a memory store two certificates are the same when their DER is equal; properties play no
    // part.
    auto same = std::find_if(s->certs.begin(), s->certs.end(), [&](Cert* o) { return o->der == c->der; });
    Cert* result = nullptr;
    switch (dwAddDisposition) {
    case CERT_STORE_ADD_NEW:
        if (same != s->certs.end()) return fail<BOOL>(CRYPT_E_EXISTS, FALSE);
        result = copy_into(s, c);
        break;
    case CERT_STORE_ADD_USE_EXISTING:
        // The existing entry is returned as it is, without taking over the new context's
        // properties.
        result = same != s->certs.end() ? *same : copy_into(s, c);
        break;
    case CERT_STORE_ADD_REPLACE_EXISTING:
        if (same != s->certs.end()) {
            // The old entry is unlinked before its reference is dropped. When the caller passes
            // that very entry, the caller's own reference keeps it alive for the copy below.
            Cert* old = *same;
            s->certs.erase(same);
            old->store = nullptr;
            old->pub.hCertStore = nullptr;
            release(old);
        }
        result = copy_into(s, c);
        break;
    case CERT_STORE_ADD_ALWAYS:
        result = copy_into(s, c);
        break;
    default:
        return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    }
    // The last error has already been set by make_cert.
    if (!result) return FALSE;
    if (ppStoreContext) {
        ++result->refs;
        *ppStoreContext = &result->pub;
    }
    return TRUE;
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                      DWORD cbCertEncoded, DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext) {
    PCCERT_CONTEXT c = CertCreateCertificateContext(dwCertEncodingType, pbCertEncoded, cbCertEncoded);
    if (!c) return FALSE;
    BOOL ok = CertAddCertificateContextToStore(hCertStore, c, dwAddDisposition, ppCertContext);
    // Freeing the temporary context may change the last error, so the code from the addition is
    // saved and put back.
    DWORD e = vyx::GetLastError();
    CertFreeCertificateContext(c);
    vyx::SetLastError(e);
    return ok;
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD, DWORD dwFindFlags, DWORD dwFindType,
                                          const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext) {
    std::lock_guard lock(certs().mutex);
    auto* s = static_cast<Store*>(hCertStore);
    if (!certs().stores.count(s)) return fail<PCCERT_CONTEXT>(ERROR_INVALID_HANDLE, nullptr);
    // The files are read only at the start of a search. Reading them in the middle would replace
    // the contexts and lose the position that the previous one marks.
    if (s->sys && !pPrevCertContext && !reload(s)) return nullptr;
    std::size_t at = 0;
    if (pPrevCertContext) {
        Cert* prev = cert_of(pPrevCertContext);
        if (!prev) return fail<PCCERT_CONTEXT>(ERROR_INVALID_PARAMETER, nullptr);
        auto it = std::find(s->certs.begin(), s->certs.end(), prev);
        // The search goes on after the previous context. If that one is no longer listed, say
        // after a reload, the position is set to the end and the search finishes.
        at = it == s->certs.end() ? s->certs.size() : std::size_t(it - s->certs.begin()) + 1;
        // The previous context's reference is consumed, as CryptoAPI callers expect. This comes
        // after the position is found, because it may destroy the context.
        release(prev);
    }
    for (; at < s->certs.size(); ++at) {
        Cert* c = s->certs[at];
        if (matches(c, dwFindFlags, dwFindType, pvFindPara)) {
            ++c->refs;
            return &c->pub;
        }
    }
    return fail<PCCERT_CONTEXT>(CRYPT_E_NOT_FOUND, nullptr);
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
    // A loop that runs until null frees each context on the way; one that stops early has to free
    // the last context itself.
    return CertFindCertificateInStore(hCertStore, 0, 0, CERT_FIND_ANY, nullptr, pPrevCertContext);
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) {
    std::lock_guard lock(certs().mutex);
    Cert* c = cert_of(pCertContext);
    if (!c) return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    if (Store* s = c->store) {
        if (s->sys) {
            std::uint32_t rc = s->sys->remove(vesk::sysstore::thumbprint(c->der));
            // A file that is already gone counts as deleted; other failures leave the store's
            // entry in place.
            if (rc && rc != vesk::E_NOT_FOUND) {
                release(c); // the caller's reference goes in any case
                return fail<BOOL>(sys_code(rc), FALSE);
            }
        }
        // The entry goes before the store's reference is dropped, so the list never holds a
        // destroyed context. Further duplicates of the context stay valid.
        s->certs.erase(std::remove(s->certs.begin(), s->certs.end(), c), s->certs.end());
        c->store = nullptr;
        c->pub.hCertStore = nullptr;
        release(c); // the store's reference
    }
    // A context in no store is merely freed, and the call succeeds.
    release(c); // the caller's
    return TRUE;
}

BOOL CryptEncodeObject(DWORD, LPCSTR lpszStructType, const void* pvStructInfo, BYTE* pbEncoded, DWORD* pcbEncoded) {
    if (lpszStructType != RSA_CSP_PUBLICKEYBLOB) return fail<BOOL>(CRYPT_E_BAD_ENCODE, FALSE);
    if (!pvStructInfo || !pcbEncoded) return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    // A PUBLICKEYBLOB: the header, RSAPUBKEY, then bitlen/8 modulus bytes.
    const auto* p = static_cast<const BYTE*>(pvStructInfo);
    BLOBHEADER h;
    RSAPUBKEY r;
    // Copied out because the blob may be unaligned. No input length is passed, so the caller
    // vouches for 20 bytes plus bitlen / 8.
    std::memcpy(&h, p, sizeof h);
    std::memcpy(&r, p + sizeof h, sizeof r);
    // Only whole modulus bytes up to 16384 bits are accepted, which bounds the read that follows
    // to 2048 bytes.
    if (h.bType != PUBLICKEYBLOB || r.magic != RSA1_MAGIC || r.bitlen == 0 || r.bitlen > 16384 || r.bitlen % 8)
        return fail<BOOL>(CRYPT_E_BAD_ENCODE, FALSE);
    // The blob's modulus is least significant byte first, hence the little-endian conversion.
    std::unique_ptr<BIGNUM, BnFree> n(BN_lebin2bn(p + sizeof h + sizeof r, int(r.bitlen / 8), nullptr)), e(BN_new());
    std::unique_ptr<OSSL_PARAM_BLD, void (*)(OSSL_PARAM_BLD*)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    if (!n || !e || !bld || !BN_set_word(e.get(), r.pubexp) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        return fail<BOOL>(NTE_NO_MEMORY, FALSE);
    // The builder only refers to the numbers pushed into it, so n and e have to live until this
    // call has copied them.
    std::unique_ptr<OSSL_PARAM, void (*)(OSSL_PARAM*)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> pc(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                              EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!params || !pc || EVP_PKEY_fromdata_init(pc.get()) <= 0 ||
        EVP_PKEY_fromdata(pc.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return fail<BOOL>(CRYPT_E_BAD_ENCODE, FALSE);
    std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
    // Asks for the length only. For an RSA key this is the bare PKCS#1 RSAPublicKey, without the
    // algorithm identifier of a SubjectPublicKeyInfo.
    int len = i2d_PublicKey(key.get(), nullptr);
    if (len <= 0) return fail<BOOL>(CRYPT_E_BAD_ENCODE, FALSE);
    if (!pbEncoded) {
        *pcbEncoded = DWORD(len);
        return TRUE;
    }
    if (*pcbEncoded < DWORD(len)) {
        *pcbEncoded = DWORD(len);
        return fail<BOOL>(ERROR_MORE_DATA, FALSE);
    }
    // i2d_PublicKey advances the pointer it is given, so it gets a copy.
    unsigned char* out = pbEncoded;
    *pcbEncoded = DWORD(i2d_PublicKey(key.get(), &out));
    return TRUE;
}

BOOL CryptDecodeObject(DWORD, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded, DWORD, void* pvStructInfo,
                       DWORD* pcbStructInfo) {
    if (lpszStructType != RSA_CSP_PUBLICKEYBLOB) return fail<BOOL>(CRYPT_E_BAD_ENCODE, FALSE);
    if (!pbEncoded || !pcbStructInfo) return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    // The DER RSAPublicKey of PKCS#1, all of it.
    const unsigned char* p = pbEncoded;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, long(cbEncoded)));
    // The decoder stops at the end of the structure, so the pointer shows whether bytes were left
    // over; those are refused.
    if (!key || p != pbEncoded + cbEncoded) return fail<BOOL>(CRYPT_E_ASN1_BADTAG, FALSE);
    BIGNUM *n = nullptr, *e = nullptr;
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    // The numbers are allocated for the caller. They are given owners before the check so that one
    // is freed when the other is missing.
    std::unique_ptr<BIGNUM, BnFree> nn(n), ee(e);
    // The blob has 32 bits for the exponent; a longer one is refused and not cut off.
    if (!n || !e || BN_num_bits(e) > 32) return fail<BOOL>(CRYPT_E_ASN1_BADTAG, FALSE);
    DWORD bytes = DWORD(BN_num_bytes(n));
    // For a 2048-bit key this is 8 + 12 + 256 = 276 bytes.
    DWORD size = DWORD(sizeof(BLOBHEADER) + sizeof(RSAPUBKEY)) + bytes;
    if (!pvStructInfo) {
        *pcbStructInfo = size;
        return TRUE;
    }
    if (*pcbStructInfo < size) {
        *pcbStructInfo = size;
        return fail<BOOL>(ERROR_MORE_DATA, FALSE);
    }
    auto* out = static_cast<BYTE*>(pvStructInfo);
    BLOBHEADER h{PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, CALG_RSA_KEYX};
    // The bit length is rounded up to whole bytes, so that bitlen / 8 gives the number of modulus
    // bytes that follow: a 1023-bit modulus is reported as 1024.
    RSAPUBKEY r{RSA1_MAGIC, bytes * 8, DWORD(BN_get_word(e))};
    std::memcpy(out, &h, sizeof h);
    std::memcpy(out + sizeof h, &r, sizeof r);
    // Writes the modulus least significant byte first and exactly as many bytes as the header
    // announces.
    BN_bn2lebinpad(n, out + sizeof h + sizeof r, int(bytes));
    *pcbStructInfo = size;
    return TRUE;
}

} // extern "C"
