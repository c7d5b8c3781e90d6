#pragma once
// Key usage and constraint extensions: key usage, subject key identifier,
// private key usage period, basic constraints, policy constraints and the
// Netscape certificate type.
#include "core/cert/ext/ext_base.h"

namespace vesk {

// KeyUsage ::= BIT STRING (named bits, read as a flags word: bit 0 = 0x80)
using KeyUsage = Asn1BitString<3>;
// SubjectKeyIdentifier ::= OCTET STRING
using SubjectKeyIdentifier = Asn1OctetString<4>;

// PrivateKeyUsagePeriod ::= SEQUENCE {
//     notBefore  [0] IMPLICIT GeneralizedTime OPTIONAL,
//     notAfter   [1] IMPLICIT GeneralizedTime OPTIONAL }
struct PrivateKeyUsagePeriod : Asn1Sequence<PrivateKeyUsagePeriod> {
    Asn1GeneralizedTime<128> m_notBefore;
    Asn1GeneralizedTime<129> m_notAfter;
    ASN1_SEQUENCE("PrivateKeyUsagePeriod", ASN1_OPTIONAL(m_notBefore), ASN1_OPTIONAL(m_notAfter))
};

// BasicConstraints ::= SEQUENCE {
//     cA                 BOOLEAN DEFAULT FALSE,
//     pathLenConstraint  INTEGER (0..MAX) OPTIONAL }
// Success also guarantees a path length that is not negative.
struct BasicConstraints : Asn1Sequence<BasicConstraints> {
    Asn1Boolean<0, 1> m_ca;
    Asn1Integer<-1, 2> m_pathLenConstraint;
    ASN1_SEQUENCE("BasicConstraints", ASN1_DEFAULT(m_ca), ASN1_OPTIONAL(m_pathLenConstraint))
    std::uint32_t decode(Asn1Stream& s) override;
};

// PolicyConstraints ::= SEQUENCE {
//     requireExplicitPolicy  [0] IMPLICIT SkipCerts OPTIONAL,
//     inhibitPolicyMapping   [1] IMPLICIT SkipCerts OPTIONAL }
struct PolicyConstraints : Asn1Sequence<PolicyConstraints> {
    Asn1Integer<-1, 128> m_requireExplicitPolicy;
    Asn1Integer<-1, 129> m_inhibitPolicyMapping;
    ASN1_SEQUENCE("PolicyConstraints", ASN1_OPTIONAL(m_requireExplicitPolicy), ASN1_OPTIONAL(m_inhibitPolicyMapping))
};

// The flags word of a named-bit BIT STRING; 0 when absent or too long.
std::uint32_t flags_of(const Asn1BitString<3>& bits);

class CCertExtKeyUsage final : public CCertExtension<CCertExtKeyUsage, KeyUsage> {
public:
    static constexpr ExtensionRegistration registration{&oidCeKeyUsage, "X.509-ce-keyUsage"};
    std::uint32_t to_string(char** out) override;
    std::uint32_t from_string(const char* text) override;
    std::uint32_t get_value(ISComAny** value) override;
    std::uint32_t set_value(ISComAny* value) override;
};

class CCertExtNetscapeCertType final : public CCertExtension<CCertExtNetscapeCertType, Asn1BitString<3>> {
public:
    static constexpr ExtensionRegistration registration{&oidNetscapeCertType, "Netscape-cert-type"};
    std::uint32_t to_string(char** out) override;
    std::uint32_t from_string(const char* text) override;
    std::uint32_t get_value(ISComAny** value) override;
    std::uint32_t set_value(ISComAny* value) override;
};

class CCertExtSubjectKeyIdentifier final : public CCertExtension<CCertExtSubjectKeyIdentifier, SubjectKeyIdentifier> {
public:
    static constexpr ExtensionRegistration registration{&oidCeSubjectKeyIdentifier, "X.509-ce-subjectKeyIdentifier"};
    std::uint32_t to_string(char** out) override;
    std::uint32_t from_string(const char* text) override;
    std::uint32_t get_value(ISComAny** value) override;
    std::uint32_t set_value(ISComAny* value) override;
};

class CCertExtPrivateKeyUsagePeriod final
    : public CCertExtension<CCertExtPrivateKeyUsagePeriod, PrivateKeyUsagePeriod> {
public:
    static constexpr ExtensionRegistration registration{&oidCePrivateKeyUsagePeriod, "X.509-ce-privateKeyUsagePeriod"};
    std::uint32_t to_string(char** out) override;
    std::uint32_t from_string(const char* text) override;
    std::uint32_t get_value(ISComAny** value) override;
    std::uint32_t set_value(ISComAny* value) override;
};

class CCertExtBasicConstraints final : public CCertExtension<CCertExtBasicConstraints, BasicConstraints> {
public:
    static constexpr ExtensionRegistration registration{&oidCeBasicConstraints, "X.509-ce-basicConstraints"};
    std::uint32_t to_string(char** out) override;
    std::uint32_t from_string(const char* text) override;
    std::uint32_t get_value(ISComAny** value) override;
    std::uint32_t set_value(ISComAny* value) override;
};

class CCertExtPolicyConstraints final : public CCertExtension<CCertExtPolicyConstraints, PolicyConstraints> {
public:
    static constexpr ExtensionRegistration registration{&oidCePolicyConstraints, "X.509-ce-policyConstraints"};
    std::uint32_t to_string(char** out) override;
    std::uint32_t get_value(ISComAny** value) override;
};

} // namespace vesk
