#pragma once
// Enveloped data: the content is encrypted under a fresh content key, and
// that key is transported to every recipient under the public key of the
// recipient's certificate (RSA PKCS#1 v1.5). Decryption finds the recipient
// info that names a certificate by issuer and serial number, recovers the
// key with the matching private key and decodes the inner content again.
// Registered as "pkcs7-enveloped"; callers reach it through the interface
// below.
#include <cstdint>

#include "core/card/credentials/credentials.h"
#include "core/cert/x509cert/attribute.h"
#include "core/cert/x509cert/name.h"
#include "core/cert/x509obj/certificate.h"
#include "core/messages/data_content.h"
#include "core/messages/envelope_content.h"
#include "core/messages/pkcs7_records.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/store/retrieval/provider_manager.h"

namespace vesk {

// One recipient info as list_recipients reports it.
struct RecipientIssuerSerial {
    Ref<ICertName> issuer;
    Buffer serial; // the contents octets of the INTEGER
};

// The nine content operations, then these. Slot order is a contract: never
// reorder, insert or remove an operation.
class IEnvelopeEnvelopedContent : public IEnvelopeContent {
public:
    static constexpr IID iid = make_guid("E6706B08-CF0E-4F31-8D18-BDE743943CB8");

    // 102 before an algorithm was set, decoded or chosen by an encode.
    virtual std::uint32_t get_algorithm(IAlgCipher** out) = 0;
    virtual std::uint32_t set_algorithm(IAlgCipher* cipher) = 0;
    virtual std::uint32_t add_recipient_certificate(ICertCertificate* cert) = 0;
    // "cert" with the certificate itself, or a name ("dn", "email") looked
    // up in the certificate cache and then the directories. all = 0 stops
    // at the first recipient added; verify != 0 has every certificate
    // verified first.
    virtual std::uint32_t add_recipient(const EntityName& name, int all, int verify) = 0;
    // The recipient info list_recipients returned last through the handle;
    // 102 (not reported) for a null or exhausted handle.
    virtual std::uint32_t remove_recipient(IBase** it) = 0;
    // Null handle to start, 2 at the end (the caller releases the handle).
    virtual std::uint32_t list_recipients(IBase** it, RecipientIssuerSerial& out) = 0;
    // Always 0; *out 1 when a recipient info names the certificate.
    virtual std::uint32_t is_recipient(ICertCertificate* cert, int* out) = 0;
    // With the private key of a credential object whose certificate is a
    // recipient's.
    virtual std::uint32_t decrypt(ISecCredentials* credential) = 0;
    virtual std::uint32_t decrypt_with_key(IAlgPrivateKey* key, ICertCertificate* cert) = 0;

protected:
    ~IEnvelopeEnvelopedContent() = default;
};

// OriginatorInfo ::= SEQUENCE {
//     certs  [0] IMPLICIT SET OF Certificate OPTIONAL,      -- each kept raw
//     crls   [1] IMPLICIT SET OF CertificateList OPTIONAL }
struct Pkcs7OriginatorInfo : Asn1Sequence<Pkcs7OriginatorInfo, 128> {
    Asn1SetOf<Asn1Blob<>, 128> m_certs;
    Asn1SetOf<Asn1Blob<>, 129> m_crls;
    ASN1_SEQUENCE("Pkcs7OriginatorInfo", ASN1_OPTIONAL(m_certs), ASN1_OPTIONAL(m_crls))
};

// RecipientIdentifier ::= CHOICE {
//     issuerAndSerialNumber  IssuerAndSerialNumber,
//     subjectKeyIdentifier   [0] IMPLICIT OCTET STRING }
struct Pkcs7RecipientIdentifier : Asn1Choice<Pkcs7RecipientIdentifier> {
    Pkcs7IssuerAndSerialNumber m_issuerAndSerialNumber;
    Asn1OctetString<128> m_subjectKeyIdentifier;
    ASN1_CHOICE("Pkcs7RecipientIdentifier", ASN1_ALTERNATIVE(m_issuerAndSerialNumber),
                ASN1_ALTERNATIVE(m_subjectKeyIdentifier))
};

// RecipientInfo ::= SEQUENCE {
//     version                 INTEGER,
//     rid                     RecipientIdentifier,
//     keyEncryptionAlgorithm  AlgorithmIdentifier,
//     encryptedKey            OCTET STRING }
struct Pkcs7RecipientInfo : Asn1Sequence<Pkcs7RecipientInfo> {
    Asn1Integer<> m_version;
    Pkcs7RecipientIdentifier m_rid;
    AlgorithmIdentifier m_keyEncryptionAlgorithm;
    Asn1OctetString<> m_encryptedKey;
    ASN1_SEQUENCE("Pkcs7RecipientInfo", ASN1_COMPONENT(m_version), ASN1_COMPONENT(m_rid),
                  ASN1_COMPONENT(m_keyEncryptionAlgorithm), ASN1_COMPONENT(m_encryptedKey))
};

// One recipient info with the certificate it was made for (null for one
// read from a message).
class CRecipientInfo final : public Asn1Object<Pkcs7RecipientInfo> {
public:
    CRecipientInfo() { m_version.set_ulong(0); }
    ICertCertificate* certificate() const noexcept { return cert_.get(); }
    void hold(ICertCertificate* cert) { cert_ = Ref<ICertCertificate>(cert); }

private:
    Ref<ICertCertificate> cert_;
};

// EnvelopedData ::= SEQUENCE {
//     version               INTEGER,
//     originatorInfo        [0] IMPLICIT OriginatorInfo OPTIONAL,
//     recipientInfos        SET OF RecipientInfo,
//     encryptedContentInfo  EncryptedContentInfo,          -- its content required
//     unprotectedAttrs      [1] IMPLICIT SET OF Attribute OPTIONAL }
// The originator info and the unprotected attributes are only carried from
// a decode to the next encode.
struct Pkcs7EnvelopedData : Asn1Sequence<Pkcs7EnvelopedData> {
    Asn1Integer<> m_version;
    Asn1Ref<Asn1Object<Pkcs7OriginatorInfo>> m_originatorInfo;
    Asn1SetOf<CRecipientInfo> m_recipientInfos;
    Pkcs7EncryptedContentInfo m_encryptedContentInfo;
    Asn1Ref<Pkcs7EnvelopedUnprotectedAttributesList> m_unprotectedAttributes;
    ASN1_SEQUENCE("Pkcs7EnvelopedData", ASN1_COMPONENT(m_version), ASN1_OPTIONAL(m_originatorInfo),
                  ASN1_COMPONENT(m_recipientInfos), ASN1_COMPONENT(m_encryptedContentInfo),
                  ASN1_OPTIONAL(m_unprotectedAttributes))
};

class CPkcs7EnvelopedContent final : public IEnvelopeEnvelopedContent, public Pkcs7EnvelopedData, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    using Pkcs7EnvelopedData::decode;
    using Pkcs7EnvelopedData::encode;

    // Encodings shorter than this are kept and replayed by encode.
    static constexpr std::uint64_t kCacheLimit = 1024000;

    CPkcs7EnvelopedContent();

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IEnvelopeEnvelopedContent, IEnvelopeContent, IAsn1Type>(this, id, out);
    }
    std::uint32_t get_type(Buffer& oid) override;
    std::uint32_t set(ISComAny* value) override;
    std::uint32_t get(ISComAny** value) override;
    std::uint32_t get_info(const char* name, ISComAny** value) override;
    std::uint32_t set_info(const char* name, ISComAny* value) override;
    std::uint32_t encode(Buffer& out) override;
    std::uint32_t decode(const Buffer& in) override;
    std::uint32_t encode_content_info(Buffer& out) override;
    std::uint32_t decode_content_info(const Buffer& in) override;

    std::uint32_t get_algorithm(IAlgCipher** out) override;
    std::uint32_t set_algorithm(IAlgCipher* cipher) override;
    std::uint32_t add_recipient_certificate(ICertCertificate* cert) override;
    std::uint32_t add_recipient(const EntityName& name, int all, int verify) override;
    std::uint32_t remove_recipient(IBase** it) override;
    std::uint32_t list_recipients(IBase** it, RecipientIssuerSerial& out) override;
    std::uint32_t is_recipient(ICertCertificate* cert, int* out) override;
    std::uint32_t decrypt(ISecCredentials* credential) override;
    std::uint32_t decrypt_with_key(IAlgPrivateKey* key, ICertCertificate* cert) override;

private:
    ~CPkcs7EnvelopedContent() override = default;

    [[nodiscard]] std::uint32_t encrypt_content(SecureBuffer& key);
    [[nodiscard]] std::uint32_t encrypt_into_value(IAlgCipherKey& cek, const Buffer& iv,
                                                   std::span<const std::uint8_t> plain);
    // A new encryption and encoding into the stream, kept for replay when short.
    [[nodiscard]] std::uint32_t encode_fresh(Asn1Stream& s, std::uint64_t* length);
    [[nodiscard]] std::uint32_t transport_key(const SecureBuffer& key);
    // The first recipient info naming the certificate, or null.
    CRecipientInfo* match(ICertCertificate* cert);
    [[nodiscard]] std::uint32_t decrypt_for(CRecipientInfo& recipient, IAlgPrivateKey& key);

    Buffer cached_;
    bool cache_valid_ = false;
    Ref<IAlgCipher> cipher_;
    Buffer iv_;
    Ref<IEnvelopeContent> inner_;
    Buffer content_type_;
    // Whether m_encryptedContentInfo holds the content of this message (made
    // by the last encode or read by the last decode).
    bool has_encrypted_ = false;
    // What the last decryption gave: a data content's bytes are read from
    // that object (not kept twice), any other content's here.
    SecureBuffer decrypted_;
    Ref<IAsn1Type> decrypted_data_;
};

// Whether a certificate may take a transported key: keyEncipherment when it
// has a key usage, unless its extended key usage lists emailProtection.
bool fit_for_key_encipherment(ICertCertificate* cert);

// The one place where a recipient certificate is verified (the verify flag
// of add_recipient).
[[nodiscard]] std::uint32_t verify_recipient_certificate(ICertCertificate* cert);

// Enters "pkcs7-enveloped" into the content registry; once.
void register_enveloped_contents();

} // namespace vesk
