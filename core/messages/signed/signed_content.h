#pragma once
// Signed data: the signer (one SignerInfo with the credential, key and
// certificate it is made or checked with) and the signed content, which
// builds, encodes, decodes and verifies a SignedData. Registered as
// "pkcs7-signed"; callers reach both through the interfaces below.
#include <cstdint>
#include <functional>

#include "core/card/credentials/credentials.h"
#include "core/cert/ext/general_name.h"
#include "core/cert/x509cert/attr_other.h"
#include "core/cert/x509obj/certificate.h"
#include "core/messages/envelope_content.h"
#include "core/messages/pkcs7_records.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/verify/status.h"

namespace vesk {

// Slot order is a contract: never reorder, insert or remove an operation.
class IEnvelopeSigner : public IBase {
public:
    static constexpr IID iid = make_guid("402FBF78-AD39-4F07-8481-7216C9D32022");

    // The subject name of the signer certificate as text.
    virtual std::uint32_t get_name(char** out) = 0;
    virtual std::uint32_t reserved() = 0;
    // The code of this signer's last verification: 0 when it verified or
    // has not been verified; its text is get_info "error".
    virtual std::uint32_t get_status_word(std::uint32_t* out) = 0;
    // The status of the last certificate check; 102 (not recorded) when none.
    virtual std::uint32_t get_verification_status(ICertVerificationStatus** out) = 0;
    // The lists, made empty on first request; a new reference each.
    virtual std::uint32_t get_authenticated_attributes(ICertAttributeList** out) = 0;
    virtual std::uint32_t get_unauthenticated_attributes(ICertAttributeList** out) = 0;
    // Always 507.
    virtual std::uint32_t verify_with(ICertCertificate* cert) = 0;
    // "signature", "algorithm", "algorithm_oid", "signer".
    virtual std::uint32_t set_info(const char* name, ISComAny* value) = 0;
    // "signature", "algorithm", "algorithm_oid", "certificate", "error".
    virtual std::uint32_t get_info(const char* name, Buffer& out) = 0;

protected:
    ~IEnvelopeSigner() = default;
};

// The nine content operations, then these.
class IEnvelopeSignedContent : public IEnvelopeContent {
public:
    static constexpr IID iid = make_guid("98169AE8-B14B-4648-B479-E2E147FDA6FC");

    virtual std::uint32_t add_signer(ISecCredentials* credential, IEnvelopeSigner** out) = 0;
    virtual std::uint32_t add_signer_key(IAlgPrivateKey* key, ICertCertificate* cert, IEnvelopeSigner** out) = 0;
    virtual std::uint32_t remove_signer(const char* name) = 0;
    // Iterator protocol: null handle to start, 2 at the end (the caller
    // releases the handle).
    virtual std::uint32_t list_signers(IBase** it, IEnvelopeSigner** out) = 0;
    virtual std::uint32_t verify() = 0;
    virtual std::uint32_t add_certificate(const Buffer& der) = 0;
    virtual std::uint32_t remove_certificate(const Buffer& der) = 0;
    virtual std::uint32_t list_certificates(IBase** it, Buffer& out) = 0;
    virtual std::uint32_t add_crl(const Buffer& der) = 0;
    virtual std::uint32_t remove_crl(const Buffer& der) = 0;
    virtual std::uint32_t list_crls(IBase** it, Buffer& out) = 0;

protected:
    ~IEnvelopeSignedContent() = default;
};

class CPkcs7SignedContent;

// One signer: a SignerInfo and what makes or checks its signature.
class CPkcs7Signer final : public IEnvelopeSigner, public Pkcs7SignerInfo, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    using Pkcs7SignerInfo::decode;
    using Pkcs7SignerInfo::encode;

    CPkcs7Signer() = default;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IEnvelopeSigner, IAsn1Type>(this, id, out);
    }
    std::uint32_t get_name(char** out) override;
    std::uint32_t reserved() override { return 0; }
    std::uint32_t get_status_word(std::uint32_t* out) override;
    std::uint32_t get_verification_status(ICertVerificationStatus** out) override;
    std::uint32_t get_authenticated_attributes(ICertAttributeList** out) override;
    std::uint32_t get_unauthenticated_attributes(ICertAttributeList** out) override;
    std::uint32_t verify_with(ICertCertificate* cert) override;
    std::uint32_t set_info(const char* name, ISComAny* value) override;
    std::uint32_t get_info(const char* name, Buffer& out) override;

    // The digest algorithm {oid, NULL}.
    [[nodiscard]] std::uint32_t set_digest_algorithm(const ObjectIdentifierConst& oid);
    void hold(ISecCredentials* credential, IAlgPrivateKey* key, ICertCertificate* cert);
    void bind(ICertCertificate* cert) { cert_ = Ref<ICertCertificate>(cert); }
    ICertCertificate* certificate() const noexcept { return cert_.get(); }

    // One signing step of an encoding pass: content type, message digest,
    // and whether a signature is made (off: only the version and the
    // digest attributes change).
    [[nodiscard]] std::uint32_t sign(const ObjectIdentifierConst& type, const Buffer& digest, bool signing);
    // The check of the signature against the digest or, failing that, the
    // alternative one, which the callable makes when it is first needed
    // (none: no alternative; an empty one counts as none); with
    // check_certificate the signer certificate is verified too.
    using AlternativeDigest = std::function<std::uint32_t(Buffer&)>;
    [[nodiscard]] std::uint32_t verify(const Buffer& digest, const AlternativeDigest& alternative,
                                       bool check_certificate);
    // Whether the suite offers this signer's algorithms (RSA PKCS#1 v1.5
    // with a hash it has): E_UNSUPPORTED_ALG naming the OID when not. Reads
    // identifiers only; no key operation runs.
    [[nodiscard]] std::uint32_t check_algorithms();
    // Keeps the outcome of a verification (code and the thread's error text)
    // for get_status_word and get_info "error".
    void set_verdict(std::uint32_t code);

private:
    ~CPkcs7Signer() override = default;
    [[nodiscard]] std::uint32_t set_issuer_and_serial(ICertCertificate& cert);
    [[nodiscard]] std::uint32_t set_key_algorithm(IAlgKey& key);

    Ref<ISecCredentials> credential_;
    Ref<IAlgPrivateKey> key_;
    Ref<ICertCertificate> cert_;
    Ref<ICertVerificationStatus> status_;
    std::uint32_t verdict_ = 0;
    std::string verdict_text_;
};

// SignedData ::= SEQUENCE {
//     version           INTEGER,
//     digestAlgorithms  SET OF AlgorithmIdentifier,
//     contentInfo       ContentInfo,
//     certificates      [0] IMPLICIT SET OF Certificate OPTIONAL,   -- kept as given
//     crls              [1] IMPLICIT SET OF CertificateList OPTIONAL,
//     signerInfos       SET OF SignerInfo }                         -- each a signer object
struct Pkcs7SignedContent : Asn1Sequence<Pkcs7SignedContent> {
    Asn1Integer<> m_version;
    Asn1SetOf<AlgorithmIdentifier> m_digestAlgorithms;
    Pkcs7ContentInfo m_contentInfo;
    Asn1SetOf<Asn1Blob<>, 0x80> m_certs;
    Asn1SetOf<Asn1Blob<>, 0x81> m_crls;
    Asn1SetOf<CPkcs7Signer> m_signerInfos;
    ASN1_SEQUENCE("Pkcs7SignedContent", ASN1_COMPONENT(m_version), ASN1_COMPONENT(m_digestAlgorithms),
                  ASN1_COMPONENT(m_contentInfo), ASN1_OPTIONAL(m_certs), ASN1_OPTIONAL(m_crls),
                  ASN1_COMPONENT(m_signerInfos))
};

class CPkcs7SignedContent final : public IEnvelopeSignedContent, public Pkcs7SignedContent, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    using Pkcs7SignedContent::decode;
    using Pkcs7SignedContent::encode;

    CPkcs7SignedContent();

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IEnvelopeSignedContent, IEnvelopeContent, IAsn1Type>(this, id, out);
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

    std::uint32_t add_signer(ISecCredentials* credential, IEnvelopeSigner** out) override;
    std::uint32_t add_signer_key(IAlgPrivateKey* key, ICertCertificate* cert, IEnvelopeSigner** out) override;
    std::uint32_t remove_signer(const char* name) override;
    std::uint32_t list_signers(IBase** it, IEnvelopeSigner** out) override;
    std::uint32_t verify() override;
    std::uint32_t add_certificate(const Buffer& der) override;
    std::uint32_t remove_certificate(const Buffer& der) override;
    std::uint32_t list_certificates(IBase** it, Buffer& out) override;
    std::uint32_t add_crl(const Buffer& der) override;
    std::uint32_t remove_crl(const Buffer& der) override;
    std::uint32_t list_crls(IBase** it, Buffer& out) override;

    // The certificate among m_certs with the issuer name (DER) and serial
    // number contents; 102 when none.
    [[nodiscard]] std::uint32_t find_certificate(std::span<const std::uint8_t> issuer,
                                                 std::span<const std::uint8_t> serial, ICertCertificate** out);

private:
    ~CPkcs7SignedContent() override = default;

    [[nodiscard]] std::uint32_t encoding_pass(bool signing, Buffer& out);
    // The pass writing the SignedData into an encoding stream.
    [[nodiscard]] std::uint32_t encoding_pass(bool signing, Asn1Stream& out, std::uint64_t* length);
    [[nodiscard]] std::uint32_t add_new_signer(CPkcs7Signer* signer, IEnvelopeSigner** out);

    Buffer content_digest_;
    bool external_ = false;
    bool external_certver_ = true;
    bool use_old_ = false;
};

// Enters "pkcs7-signed" into the content registry; once.
void register_signed_contents();

} // namespace vesk
