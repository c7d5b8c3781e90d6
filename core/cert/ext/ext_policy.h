#pragma once
// Policy extensions: certificate policies with their qualifiers, policy
// mappings and extended key usage.
#include "core/cert/ext/ext_base.h"

namespace vesk {

// DisplayText ::= CHOICE { ia5String IA5String, visibleString VisibleString,
//                          bmpString BMPString, utf8String UTF8String }
struct DisplayText : Asn1Choice<DisplayText> {
    Asn1IA5String<22> m_ia5String;
    Asn1VisibleString<26> m_visibleString;
    Asn1BmpString<30> m_bmpString;
    Asn1Utf8String<12> m_utf8String;
    ASN1_CHOICE("DisplayText", ASN1_ALTERNATIVE(m_ia5String), ASN1_ALTERNATIVE(m_visibleString),
                ASN1_ALTERNATIVE(m_bmpString), ASN1_ALTERNATIVE(m_utf8String))
    // The selected alternative's text; empty when none is selected.
    std::string text() const;
};

// NoticeReference ::= SEQUENCE {
//     organization   DisplayText,
//     noticeNumbers  SEQUENCE OF INTEGER }
struct NoticeReference : Asn1Sequence<NoticeReference> {
    DisplayText m_organization;
    Asn1SequenceOf<Asn1Integer<>> m_noticeNumbers;
    ASN1_SEQUENCE("NoticeReference", ASN1_OPTIONAL(m_organization), ASN1_OPTIONAL(m_noticeNumbers))
};

// UserNotice ::= SEQUENCE {
//     noticeRef     NoticeReference OPTIONAL,
//     explicitText  DisplayText OPTIONAL }
struct UserNotice : Asn1Sequence<UserNotice> {
    NoticeReference m_noticeRef;
    DisplayText m_explicitText;
    ASN1_SEQUENCE("UserNotice", ASN1_OPTIONAL(m_noticeRef), ASN1_OPTIONAL(m_explicitText))
};

// Qualifier ::= CHOICE { cPSuri IA5String, userNotice UserNotice }
struct Qualifier : Asn1Choice<Qualifier> {
    Asn1IA5String<22> m_cPSuri;
    UserNotice m_userNotice;
    ASN1_CHOICE("Qualifier", ASN1_ALTERNATIVE(m_cPSuri), ASN1_ALTERNATIVE(m_userNotice))
};

class ICertPolicyQualifier : public IBase {
public:
    static constexpr IID iid = make_guid("5801AF4A-D756-4218-AF51-FCBC5749EF41");
    // "=" and the qualifier's text.
    [[nodiscard]] virtual std::uint32_t to_string(char** text) = 0;
    [[nodiscard]] virtual std::uint32_t from_string(const char* text) = 0;
    // Reserved; do nothing.
    [[nodiscard]] virtual std::uint32_t get_value(ISComAny** value) = 0;
    [[nodiscard]] virtual std::uint32_t set_value(ISComAny* value) = 0;

protected:
    ~ICertPolicyQualifier() = default;
};

// A policy qualifier value: the CPS pointer or user notice, or for any other
// qualifier identifier the element kept as it came.
class CCertQualifier final : public ICertPolicyQualifier, public Qualifier, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    // Null when memory runs out.
    static CCertQualifier* make(const ObjectIdentifierConst& id);

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertPolicyQualifier, IAsn1Type>(this, id, out);
    }
    std::uint32_t decode(Asn1Stream& s) override;
    std::uint32_t encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t omit) override;
    std::uint32_t to_string(char** text) override;
    std::uint32_t from_string(const char* text) override;
    std::uint32_t get_value(ISComAny**) override { return 0; }
    std::uint32_t set_value(ISComAny*) override { return 0; }

    [[nodiscard]] std::uint32_t text(std::string* out) const;

private:
    CCertQualifier() = default;
    ~CCertQualifier() override = default;
    enum class Kind { Cps, Notice, Opaque } kind_ = Kind::Opaque;
    Asn1Blob<> opaque_;
    Buffer id_;
};

// The registry of the qualifier ANY: every identifier gets a qualifier.
struct PolicyQualifier {
    static IAsn1Type* create(const ObjectIdentifierConst& oid);
};

// PolicyQualifierInfo ::= SEQUENCE {
//     policyQualifierId  PolicyQualifierId,
//     qualifier          ANY DEFINED BY policyQualifierId OPTIONAL }
struct PolicyQualifierInfo : Asn1Sequence<PolicyQualifierInfo> {
    Asn1ObjectIdentifier<6> m_policyQualifierId;
    Asn1AnyDefinedByOid<PolicyQualifier> m_qualifier;
    ASN1_SEQUENCE("PolicyQualifierInfo", ASN1_COMPONENT(m_policyQualifierId),
                  ASN1_OPTIONAL_DEFINED_BY(m_qualifier, m_policyQualifierId))
};

// PolicyInformation ::= SEQUENCE {
//     policyIdentifier  CertPolicyId,
//     policyQualifiers  SEQUENCE SIZE (1..MAX) OF PolicyQualifierInfo OPTIONAL }
struct PolicyInformation : Asn1Sequence<PolicyInformation> {
    Asn1ObjectIdentifier<6> m_policyIdentifier;
    Asn1SequenceOf<PolicyQualifierInfo> m_policyQualifiers;
    ASN1_SEQUENCE("PolicyInformation", ASN1_COMPONENT(m_policyIdentifier), ASN1_OPTIONAL(m_policyQualifiers))
};
using CertificatePolicies = Asn1SequenceOf<PolicyInformation>;

// PolicyMapping ::= SEQUENCE { issuerDomainPolicy, subjectDomainPolicy CertPolicyId }
struct PolicyMapping : Asn1Sequence<PolicyMapping> {
    Asn1ObjectIdentifier<6> m_issuerDomainPolicy;
    Asn1ObjectIdentifier<6> m_subjectDomainPolicy;
    ASN1_SEQUENCE("PolicyMapping", ASN1_COMPONENT(m_issuerDomainPolicy), ASN1_COMPONENT(m_subjectDomainPolicy))
};
using PolicyMappings = Asn1SequenceOf<PolicyMapping>;

// ExtKeyUsageSyntax ::= SEQUENCE SIZE (1..MAX) OF KeyPurposeId
using ExtKeyUsage = Asn1SequenceOf<Asn1ObjectIdentifier<6>>;

class CCertExtCertificatePolicies final : public CCertExtension<CCertExtCertificatePolicies, CertificatePolicies> {
public:
    static constexpr ExtensionRegistration registration{&oidCeCertificatePolicies, "X.509-ce-certificatePolicies"};
    std::uint32_t to_string(char** out) override;
    std::uint32_t from_string(const char* text) override;
    std::uint32_t get_value(ISComAny** value) override;
};

class CCertExtPolicyMappings final : public CCertExtension<CCertExtPolicyMappings, PolicyMappings> {
public:
    static constexpr ExtensionRegistration registration{&oidCePolicyMappings, "X.509-ce-policyMappings"};
    std::uint32_t to_string(char** out) override;
    std::uint32_t from_string(const char* text) override;
    std::uint32_t get_value(ISComAny** value) override;
    std::uint32_t set_value(ISComAny* value) override;
};

class CCertExtExtKeyUsage final : public CCertExtension<CCertExtExtKeyUsage, ExtKeyUsage> {
public:
    static constexpr ExtensionRegistration registration{&oidCeExtKeyUsage, "X.509-ce-extKeyUsage"};
    std::uint32_t to_string(char** out) override;
    std::uint32_t from_string(const char* text) override;
    std::uint32_t get_value(ISComAny** value) override;
    std::uint32_t set_value(ISComAny* value) override;
};

} // namespace vesk
