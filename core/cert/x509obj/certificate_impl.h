#pragma once
// The certificate's ASN.1 records and its object class; users go through
// ICertCertificate (certificate.h).
#include "core/cert/x509cert/cert_blocks.h"
#include "core/cert/x509obj/certificate.h"

namespace vesk {

// CertificateToBeSigned ::= SEQUENCE {
//     version               [0] EXPLICIT INTEGER OPTIONAL,   -- version - 1
//     serialNumber          INTEGER,
//     signature             AlgorithmIdentifier,
//     issuer                Name,
//     validity              Validity,
//     subject               Name,
//     subjectPublicKeyInfo  SubjectPublicKeyInfo,
//     issuerUniqueID        [1] IMPLICIT BIT STRING OPTIONAL,
//     subjectUniqueID       [2] IMPLICIT BIT STRING OPTIONAL,
//     extensions            [3] EXPLICIT Extensions OPTIONAL }
struct CertificateToBeSigned : Asn1Sequence<CertificateToBeSigned> {
    Asn1ExplicitTag<0x80, Asn1Integer<>> m_version;
    Asn1Integer<> m_serial;
    AlgorithmIdentifier m_sign_alg;
    Asn1Ref<CCertName> m_issuer;
    Validity m_validity;
    Asn1Ref<CCertName> m_subject;
    SubjectPublicKeyInfo m_subjectPublicKeyInfo;
    Asn1BitString<0x81> m_issuerUniqueIdentifier;
    Asn1BitString<0x82> m_subjectUniqueIdentifier;
    Asn1ExplicitTag<0x83, Asn1Ref<CCertExtensionList>> m_extensions;
    ASN1_SEQUENCE("CertificateToBeSigned", ASN1_OPTIONAL(m_version), ASN1_COMPONENT(m_serial),
                  ASN1_COMPONENT(m_sign_alg), ASN1_COMPONENT(m_issuer), ASN1_COMPONENT(m_validity),
                  ASN1_COMPONENT(m_subject), ASN1_COMPONENT(m_subjectPublicKeyInfo),
                  ASN1_OPTIONAL(m_issuerUniqueIdentifier), ASN1_OPTIONAL(m_subjectUniqueIdentifier),
                  ASN1_OPTIONAL(m_extensions))
};

// Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signature }
struct Certificate : Asn1Sequence<Certificate> {
    CertificateToBeSigned m_tobesigned;
    AlgorithmIdentifier m_algorithm;
    Asn1BitString<> m_encrypted;
    ASN1_SEQUENCE("Certificate", ASN1_COMPONENT(m_tobesigned), ASN1_COMPONENT(m_algorithm),
                  ASN1_COMPONENT(m_encrypted))
};

class CCertCertificate final : public ICertCertificate, public Certificate, public ISComMarshal, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    using Certificate::decode;
    using Certificate::encode;

    CCertCertificate() = default;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        // Whoever takes the ASN.1 record reads and writes it directly: a
        // certificate reading a shared decoding takes its own copy first.
        if (id == IAsn1Type::iid)
            if (std::uint32_t rc = own()) return rc;
        return query_interfaces<ICertCertificate, IAsn1Type, ISComMarshal>(this, id, out);
    }

    std::uint32_t get_annotation(char** out) override;
    std::uint32_t set_annotation(const char* text) override;
    std::uint32_t get_version(std::uint16_t* version) override;
    std::uint32_t set_version(std::uint16_t version) override;
    std::uint32_t get_serial(Buffer& out) override;
    std::uint32_t set_serial(const Buffer& serial) override;
    std::uint32_t get_sign_alg(Buffer& out) override;
    std::uint32_t set_sign_alg(const Buffer& oid) override;
    std::uint32_t get_issuer(ICertName** out) override;
    std::uint32_t get_subject(ICertName** out) override;
    std::uint32_t get_not_before(ICertUTCTime** out) override;
    std::uint32_t get_not_after(ICertUTCTime** out) override;
    std::uint32_t get_public_key(IAlgPublicKey** out) override;
    std::uint32_t set_public_key(IAlgPublicKey* key) override;
    std::uint32_t get_extensions(ICertExtensionList** out) override;
    std::uint32_t verify_with_issuer(ICertCertificate* issuer) override;
    std::uint32_t verify_with_key(IAlgPublicKey* key) override;
    std::uint32_t check_validity(const TTime* t) override;
    std::uint32_t same_issuer_serial(ICertCertificate* other, int* same) override;
    std::uint32_t sign(IAlgPrivateKey* key) override;
    std::uint32_t encode(Buffer& out) override;
    std::uint32_t decode(const Buffer& der) override;
    std::uint32_t digest(IAlgHash* hash, Buffer& out) override;
    std::uint32_t get_info(const char* key, Buffer& out) override;

    // By value over sCom.
    std::uint32_t get_type(IID* type, std::uint32_t flags) override;
    std::uint32_t marshal(ISComMarshalStream* stream, std::uint32_t flags) override;
    std::uint32_t unmarshal(ISComMarshalStream* stream, std::uint32_t flags) override;

    bool modified() const noexcept;
    // See certificate_identity_slot.
    Buffer identity_;

    // See certificate_load_shared: made whole, then changed by nobody.
    [[nodiscard]] std::uint32_t make_shared(const Buffer& der);
    // See certificate_from_shared.
    void read_from(CCertCertificate* shared) noexcept;
    // The decoding this object reads: the shared one while it reads from
    // one, else its own.
    CCertCertificate* reader() noexcept { return shared_ ? shared_.get() : this; }
    bool frozen() const noexcept { return frozen_; }

private:
    ~CCertCertificate() override;
    // Ends reading from the shared decoding: decodes its own copy of the
    // bytes (keeping the shared key). 0, or the decoding error.
    [[nodiscard]] std::uint32_t own();
    // E_NOT_SUPPORTED for a shared decoding, else own().
    [[nodiscard]] std::uint32_t changeable();

    std::string annotation_;
    sComMember<IAlgPublicKey> key_;
    std::uint32_t mark_ = 1;
    Buffer kept_;
    bool frozen_ = false;
    Ref<CCertCertificate> shared_;
};

} // namespace vesk
