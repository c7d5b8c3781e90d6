#pragma once
// Distribution point and access extensions: CRL distribution points, the
// freshest CRL, the issuing distribution point and authority information
// access.
#include "core/cert/ext/ext_base.h"

namespace vesk {

inline constexpr IID kAnyIssuingDistributionPoint = make_guid("F48320DE-4968-4CE3-BE58-1BBFF9B8E5C5");

// DistributionPointName ::= CHOICE {
//     fullName                 [0] IMPLICIT GeneralNames,
//     nameRelativeToCRLIssuer  [1] IMPLICIT RelativeDistinguishedName }  -- kept whole (A1 ...)
struct DistributionPointName : Asn1Choice<DistributionPointName> {
    GeneralNames<128> m_fullName;
    Asn1Blob<129> m_nameRelativeToCRLIssuer;
    ASN1_CHOICE("DistributionPointName", ASN1_ALTERNATIVE(m_fullName), ASN1_ALTERNATIVE(m_nameRelativeToCRLIssuer))
};

// DistributionPoint ::= SEQUENCE {
//     distributionPoint  [0] EXPLICIT DistributionPointName OPTIONAL,
//     reasons            [1] IMPLICIT ReasonFlags OPTIONAL,
//     cRLIssuer          [2] IMPLICIT GeneralNames OPTIONAL }
struct DistributionPoint : Asn1Sequence<DistributionPoint> {
    Asn1ExplicitTag<128, DistributionPointName, 1> m_distributionPoint;
    Asn1BitString<129> m_reasons;
    GeneralNames<130> m_cRLIssuer;
    ASN1_SEQUENCE("DistributionPoint", ASN1_OPTIONAL(m_distributionPoint), ASN1_OPTIONAL(m_reasons),
                  ASN1_OPTIONAL(m_cRLIssuer))
};

// CRLDistributionPoints ::= SEQUENCE SIZE (1..MAX) OF DistributionPoint
using CRLDistributionPoints = Asn1SequenceOf<DistributionPoint, 16>;

// IssuingDistributionPoint ::= SEQUENCE {
//     distributionPoint           [0] EXPLICIT DistributionPointName OPTIONAL,
//     onlyContainsUserCerts       [1] IMPLICIT BOOLEAN DEFAULT FALSE,
//     onlyContainsCACerts         [2] IMPLICIT BOOLEAN DEFAULT FALSE,
//     onlySomeReasons             [3] IMPLICIT ReasonFlags OPTIONAL,
//     indirectCRL                 [4] IMPLICIT BOOLEAN DEFAULT FALSE,
//     onlyContainsAttributeCerts  [5] IMPLICIT BOOLEAN DEFAULT FALSE }
struct IssuingDistributionPoint : Asn1Sequence<IssuingDistributionPoint> {
    Asn1ExplicitTag<128, DistributionPointName, 1> m_distributionPoint;
    Asn1Boolean<0, 129> m_onlyContainsUserCerts;
    Asn1Boolean<0, 130> m_onlyContainsCACerts;
    Asn1BitString<131> m_onlySomeReasons;
    Asn1Boolean<0, 132> m_indirectCRL;
    Asn1Boolean<0, 133> m_onlyContainsAttributeCerts;
    ASN1_SEQUENCE("IssuingDistributionPoint", ASN1_OPTIONAL(m_distributionPoint), ASN1_DEFAULT(m_onlyContainsUserCerts),
                  ASN1_DEFAULT(m_onlyContainsCACerts), ASN1_OPTIONAL(m_onlySomeReasons), ASN1_DEFAULT(m_indirectCRL),
                  ASN1_DEFAULT(m_onlyContainsAttributeCerts))
};

// AccessDescription ::= SEQUENCE {
//     accessMethod    OBJECT IDENTIFIER,
//     accessLocation  GeneralName }
struct AccessDescription : Asn1Sequence<AccessDescription> {
    Asn1ObjectIdentifier<6> m_accessMethod;
    GeneralName m_accessLocation;
    ASN1_SEQUENCE("AccessDescription", ASN1_COMPONENT(m_accessMethod), ASN1_COMPONENT(m_accessLocation))
};
using AuthorityInfoAccess = Asn1SequenceOf<AccessDescription, 16>;

struct DistributionPointValue {
    Ref<ISComAny> name;      // a general-name list, an ICertRDN value, or null
    std::uint32_t reasons = 0;
    Ref<ISComAny> crlIssuer; // a general-name list or null
};

struct AccessDescriptionValue {
    Buffer accessMethod;     // OID contents
    CertGeneralName accessLocation;
};

[[nodiscard]] std::uint32_t any_read_distribution_points(ISComAny* any, std::vector<DistributionPointValue>* out);
[[nodiscard]] std::uint32_t any_read_access_descriptions(ISComAny* any, std::vector<AccessDescriptionValue>* out);
// ORs a flags word into a ReasonFlags BIT STRING (unused-bits count 0).
template <std::uint32_t Tag>
[[nodiscard]] std::uint32_t reason_flags_set(Asn1BitString<Tag>& member, std::uint32_t mask) {
    auto have = member.bits();
    std::vector<std::uint8_t> c(have.begin(), have.end());
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint8_t m = static_cast<std::uint8_t>(mask >> (8 * i));
        if (i < c.size()) c[i] |= m;
        else if (m) {
            c.resize(i + 1, 0);
            c[i] = m;
        }
    }
    return member.set_bits(c.data(), c.size(), 0);
}

// The typed value of a distribution point name; null for none.
[[nodiscard]] std::uint32_t dp_name_value(const Asn1ExplicitTag<128, DistributionPointName, 1>& name, Ref<ISComAny>* out);

class CCertExtCRLDistributionPoints : public CCertExtension<CCertExtCRLDistributionPoints, CRLDistributionPoints> {
public:
    static constexpr ExtensionRegistration registration{&oidCeCRLDistributionPoints, "X.509-ce-cRLDistributionPoints"};
    std::uint32_t to_string(char** out) override;
    std::uint32_t from_string(const char* text) override;
    std::uint32_t get_value(ISComAny** value) override;
    std::uint32_t set_value(ISComAny* value) override;
};

// The CRL distribution points under the delta-CRL OID and name.
class CCertExtFreshestCRL final : public CCertExtCRLDistributionPoints {
public:
    static constexpr ExtensionRegistration registration{&oidCeFreshestCRL, "X.509-ce-freshestCRL"};
    std::uint32_t get_oid(Buffer& out) override { return x509_detail::out_oid(*registration.oid, out); }
    std::uint32_t get_name(char** out) override { return x509_detail::out_string(registration.name, out); }
};

class CCertExtIssuingDistributionPoint final
    : public CCertExtension<CCertExtIssuingDistributionPoint, IssuingDistributionPoint> {
public:
    static constexpr ExtensionRegistration registration{&oidCeIssuingDistributionPoint,
                                                        "X.509-ce-issuingDistributionPoint"};
    std::uint32_t to_string(char** out) override { return x509_detail::out_string("", out); }
    std::uint32_t get_value(ISComAny** value) override;
};

class CCertExtAuthorityInfoAccess final : public CCertExtension<CCertExtAuthorityInfoAccess, AuthorityInfoAccess> {
public:
    static constexpr ExtensionRegistration registration{&oidCeAuthorityInfoAccess, "PKIX-pe-authorityInfoAccess"};
    std::uint32_t to_string(char** out) override;
    std::uint32_t from_string(const char* text) override;
    std::uint32_t get_value(ISComAny** value) override;
    std::uint32_t set_value(ISComAny* value) override;
};

} // namespace vesk
