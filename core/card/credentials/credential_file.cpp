// The credential file: a container written out as one DER CredentialFile
// (the principal id, every certificate, and for every certificate that is
// not a CA's a reference to its private key by name and algorithm, never key
// material), and read back into certificates and remote private keys.
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "core/asn1/asn1.h"
#include "core/card/credentials/credentials_impl.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

using cred_detail::Anchor;
using cred_detail::CCred;
using cred_detail::guarded;
using cred_detail::ObjectEntry;

// CertObject ::= SEQUENCE { m_name UTF8String, m_profile UTF8String OPTIONAL, m_value OCTET STRING }
struct CertObject : Asn1Sequence<CertObject> {
    Asn1Utf8String<> m_name;
    Asn1Utf8String<> m_profile;
    Asn1OctetString<> m_value;
    ASN1_SEQUENCE("CertObject", ASN1_COMPONENT(m_name), ASN1_OPTIONAL(m_profile), ASN1_COMPONENT(m_value))
};

// KeyObject ::= SEQUENCE { m_name UTF8String, m_alg OBJECT IDENTIFIER OPTIONAL, m_value OCTET STRING OPTIONAL }
struct KeyObject : Asn1Sequence<KeyObject> {
    Asn1Utf8String<> m_name;
    Asn1ObjectIdentifier<> m_alg;
    Asn1OctetString<> m_value;
    ASN1_SEQUENCE("KeyObject", ASN1_COMPONENT(m_name), ASN1_OPTIONAL(m_alg), ASN1_OPTIONAL(m_value))
};

// CredObjectChoice ::= CHOICE { m_cert [1] CertObject, m_key [2] KeyObject, m_symkey [3] KeyObject }
struct CredObjectChoice : Asn1Choice<CredObjectChoice> {
    Asn1ExplicitTag<0x81, CertObject> m_cert;
    Asn1ExplicitTag<0x82, KeyObject> m_key;
    Asn1ExplicitTag<0x83, KeyObject> m_symkey;
    ASN1_CHOICE("CredObjectChoice", ASN1_ALTERNATIVE(m_cert), ASN1_ALTERNATIVE(m_key), ASN1_ALTERNATIVE(m_symkey))
};

// CredObject ::= SEQUENCE { m_id UTF8String, m_object CredObjectChoice }
struct CredObject : Asn1Sequence<CredObject> {
    Asn1Utf8String<> m_id;
    CredObjectChoice m_object;
    ASN1_SEQUENCE("CredObject", ASN1_COMPONENT(m_id), ASN1_COMPONENT(m_object))
};

// CredentialFile ::= SEQUENCE { m_principalId UTF8String, m_objects SEQUENCE OF CredObject }
struct CredentialFile : Asn1Sequence<CredentialFile> {
    Asn1Utf8String<> m_principalId;
    Asn1SequenceOf<CredObject> m_objects;
    ASN1_SEQUENCE("CredentialFile", ASN1_COMPONENT(m_principalId), ASN1_COMPONENT(m_objects))
};

constexpr std::int32_t kCertChoice = 0x81;
constexpr std::int32_t kKeyChoice = 0x82;

std::uint32_t no_memory() { return VeskReportError(E_NO_MEMORY, "credential file: out of memory"); }

// A private key known by name and algorithm, whose public key is that of
// the certificate of the same name in its credentials and whose private-key
// operations go to a handler.
class CSecRemotePrivateKey final : public IAlgPrivateKey, public ISecRemotePrivateKey, public sComBase {
public:
    CSecRemotePrivateKey(std::shared_ptr<Anchor> credentials, std::string name, Buffer algorithm)
        : credentials_(std::move(credentials)), name_(std::move(name)), algorithm_(std::move(algorithm)) {}

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IAlgPrivateKey, IAlgKey, ISecRemotePrivateKey>(this, id, out);
    }

    std::uint32_t get_alg(IAlgAlgorithm** out) override {
        return VeskAlgFromId(algorithm_, AlgType::asymmetric, Buffer{}, out);
    }
    std::uint32_t clone(IAlgKey**) override { return not_supported(); }
    std::uint32_t get_keysize(std::uint32_t& bits) override {
        sComMember<IAlgPublicKey> key;
        if (std::uint32_t rc = get_public_key(key.put())) return rc;
        return key->get_keysize(bits);
    }
    std::uint32_t get_data(Buffer&) override { return not_supported(); }
    std::uint32_t get_public_key(IAlgPublicKey** out) override {
        if (!out) return VeskReportError(E_INVALID_PARAMETER, "get_public_key: no out parameter");
        *out = nullptr;
        sComMember<ISecCredentials> owner = CCred::owner_of(credentials_);
        if (!owner) return VeskReportError(E_INTERNAL, "The credentials of key %s are gone", name_.c_str());
        sComMember<IBase> object;
        if (std::uint32_t rc = owner->lookup(name_.c_str(), kCredCertificate, object.put())) return rc;
        sComMember<ICertCertificate> cert = object.query<ICertCertificate>();
        if (!cert) return kSComNoInterface;
        return cert->get_public_key(out);
    }
    // A remote key makes no signature objects of its own.
    std::uint32_t sign(const Buffer&, const Buffer&, IAlgSign** out) override {
        if (out) *out = nullptr;
        return not_supported();
    }
    std::uint32_t unwrap(const Buffer& wrapped, Buffer& value) override { return through_handler(wrapped, value); }
    std::uint32_t encrypt(const Buffer& block, Buffer& result) override { return through_handler(block, result); }
    std::uint32_t get_info(const char*, Buffer&) override { return not_supported(); }
    std::uint32_t set_info(const char*, const Buffer&) override { return not_supported(); }

    std::uint32_t set_handler(ISecRemoteKeyHandler* handler) override {
        sComMember<ISecRemoteKeyHandler> fresh(handler);
        {
            std::lock_guard g(lock_);
            std::swap(handler_, fresh);
        }
        return 0;
    }

private:
    ~CSecRemotePrivateKey() override = default;

    static std::uint32_t not_supported() { return VeskReportError(E_NOT_SUPPORTED, "%s", ""); }

    std::uint32_t through_handler(const Buffer& in, Buffer& out) {
        sComMember<ISecRemoteKeyHandler> h;
        {
            std::lock_guard g(lock_);
            h = handler_;
        }
        if (!h) return VeskReportError(E_INTERNAL, "%s", "");
        return h->private_operation(name_.c_str(), in, out);
    }

    const std::shared_ptr<Anchor> credentials_;
    const std::string name_;
    const Buffer algorithm_;
    std::mutex lock_;
    sComMember<ISecRemoteKeyHandler> handler_;
};

std::uint32_t set_text(Asn1Utf8String<>& s, const std::string& text) {
    return s.set_contents(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) ? no_memory() : 0;
}

// Appends the certificate N and, unless N begins with "ca", its key reference.
std::uint32_t add_certificate(ISecCredentials* self, CredentialFile& file, const char* name) {
    sComMember<IBase> object;
    if (std::uint32_t rc = self->lookup(name, kCredCertificate, object.put())) return rc;
    sComMember<ICertCertificate> cert = object.query<ICertCertificate>();
    if (!cert) return kSComNoInterface;
    Buffer der;
    if (std::uint32_t rc = cert->encode(der)) return rc;

    CredObject* c = file.m_objects.append();
    if (!c) return no_memory();
    if (std::uint32_t rc = set_text(c->m_id, name)) return rc;
    CertObject& co = c->m_object.choose(&CredObjectChoice::m_cert);
    if (std::uint32_t rc = set_text(co.m_name, name)) return rc;
    if (co.m_value.set_buffer(der)) return no_memory();

    if (std::strncmp(name, "ca", 2) == 0) return 0;
    sComMember<IAlgPublicKey> key;
    if (std::uint32_t rc = cert->get_public_key(key.put())) return rc;
    sComMember<IAlgAlgorithm> alg;
    if (std::uint32_t rc = key->get_alg(alg.put())) return rc;
    Buffer oid;
    if (std::uint32_t rc = alg->get_id(oid)) return rc;
    CredObject* k = file.m_objects.append();
    if (!k) return no_memory();
    if (std::uint32_t rc = set_text(k->m_id, name)) return rc;
    KeyObject& ko = k->m_object.choose(&CredObjectChoice::m_key);
    if (std::uint32_t rc = set_text(ko.m_name, name)) return rc;
    if (ko.m_alg.set_contents(oid.data, oid.size)) return no_memory();
    return 0;
}

} // namespace

namespace cred_detail {

std::uint32_t export_file(ISecCredentials* self, const std::string& principal_id, Buffer& out) {
    return guarded([&]() -> std::uint32_t {
        CredentialFile file;
        if (std::uint32_t rc = set_text(file.m_principalId, principal_id)) return rc;
        file.m_objects.set_present();
        IBase* it = nullptr;
        std::uint32_t rc = 0;
        for (;;) {
            LibString name;
            std::uint32_t type = 0, flags = 0;
            if (self->list_objects(&it, name.put(), type, flags) != 0) break;
            if (type != kCredCertificate) {
                VESK_TRACE(TRC_ERROR, "VESK: Export of credential type not handled\n");
                continue;
            }
            if ((rc = add_certificate(self, file, name.c_str()))) break;
        }
        if (it) it->release();
        if (rc) return rc;
        Asn1DerStream s;
        std::uint64_t length = 0;
        if (std::uint32_t e = file.encode(s, &length, 0)) return e;
        Buffer encoded;
        if (std::uint32_t e = s.to_buffer(&encoded)) return e;
        out = std::move(encoded);
        return 0;
    });
}

std::uint32_t import_file(CCred* self, const Buffer& bytes) {
    return guarded([&]() -> std::uint32_t {
        CredentialFile file;
        Asn1DerStream s(bytes);
        if (std::uint32_t rc = file.decode(s)) return rc;

        // Every object is made first; nothing is registered unless all are.
        std::vector<ObjectEntry> entries;
        std::set<std::pair<std::string, std::uint32_t>> seen;
        for (const CredObject& c : file.m_objects) {
            const std::int32_t choice = c.m_object.selection();
            if (choice != kCertChoice && choice != kKeyChoice) continue; // symmetric keys are not read
            ObjectEntry e;
            if (choice == kCertChoice) {
                const CertObject& co = c.m_object.m_cert;
                e.name = co.m_name.get_string();
                e.type = kCredCertificate;
                Buffer der;
                auto v = co.m_value.contents();
                if (der.assign(v.data(), v.size())) return no_memory();
                sComMember<ICertCertificate> cert;
                if (std::uint32_t rc = VeskLoadCertificate(&der, cert.put())) return rc;
                sComMember<IBase> object;
                if (std::uint32_t rc = cert->query_interface(IBase::iid, object.put_void())) return rc;
                e.generations.push_back({std::move(object), 0});
            } else {
                const KeyObject& ko = c.m_object.m_key;
                e.name = ko.m_name.get_string();
                e.type = kCredPrivateKey;
                Buffer alg;
                auto v = ko.m_alg.contents();
                if (alg.assign(v.data(), v.size())) return no_memory();
                sComMember<IBase> key;
                key.attach(static_cast<IAlgPrivateKey*>(new CSecRemotePrivateKey(self->anchor(), e.name, std::move(alg))));
                e.generations.push_back({std::move(key), 0});
            }
            if (!seen.insert({e.name, e.type}).second) {
                VESK_TRACE(TRC_ERROR, "VESK: Object %s already exists\n", e.name.c_str());
                return VeskReportError(E_ALREADY_EXISTS, "Object %s already exists", e.name.c_str());
            }
            // What a provider supplies counts as present too.
            sComMember<IBase> existing;
            if (self->lookup(e.name.c_str(), e.type, existing.put()) == 0) {
                VESK_TRACE(TRC_ERROR, "VESK: Object %s already exists\n", e.name.c_str());
                return VeskReportError(E_ALREADY_EXISTS, "Object %s already exists", e.name.c_str());
            }
            entries.push_back(std::move(e));
        }
        return self->adopt(file.m_principalId.get_string(), entries);
    });
}

} // namespace cred_detail
} // namespace vesk
