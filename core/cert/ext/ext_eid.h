#pragma once
// eID and attribute-certificate extensions: SEIS card number, eID
// authentication method and generic authentication attributes, target
// information and subject directory attributes.
#include "core/cert/ext/ext_base.h"
#include "core/cert/x509cert/attribute.h"
#include "core/cert/x509cert/cert_blocks.h"

namespace vesk {

// SeisCardNumber ::= CHOICE { PrintableString, IA5String }
struct SeisCardNumber : Asn1Choice<SeisCardNumber> {
    Asn1PrintableString<19> m_PrintableString;
    Asn1IA5String<22> m_Ia5String;
    ASN1_CHOICE("SeisCardNumber", ASN1_ALTERNATIVE(m_PrintableString), ASN1_ALTERNATIVE(m_Ia5String))
};

// Eid2AuthenticationMethod ::= SEQUENCE {
//     methodIdentifier  UTF8String,
//     levelOfAssurance  IA5String OPTIONAL }
struct Eid2AuthenticationMethod : Asn1Sequence<Eid2AuthenticationMethod> {
    Asn1Utf8String<12> m_methodIdentifier;
    Asn1IA5String<22> m_levelOfAssurance;
    ASN1_SEQUENCE("Eid2AuthenticationMethod", ASN1_COMPONENT(m_methodIdentifier), ASN1_OPTIONAL(m_levelOfAssurance))
};

// GenericAuthenticationAttribute ::= SEQUENCE { name IA5String, value UTF8String }
struct GenericAuthenticationAttribute : Asn1Sequence<GenericAuthenticationAttribute> {
    Asn1IA5String<22> m_name;
    Asn1Utf8String<12> m_value;
    ASN1_SEQUENCE("GenericAuthenticationAttribute", ASN1_COMPONENT(m_name), ASN1_COMPONENT(m_value))
};
using GenericAuthenticationAttributes = Asn1SequenceOf<GenericAuthenticationAttribute>;

// IssuerSerial ::= SEQUENCE {                     -- RFC 3281
//     issuer     GeneralNames,
//     serial     CertificateSerialNumber,
//     issuerUID  UniqueIdentifier OPTIONAL }
struct IssuerSerial : Asn1Sequence<IssuerSerial> {
    GeneralNames<16> m_issuer;
    Asn1Integer<> m_serial;
    Asn1BitString<> m_issuerUID;
    ASN1_SEQUENCE("IssuerSerial", ASN1_COMPONENT(m_issuer), ASN1_COMPONENT(m_serial), ASN1_OPTIONAL(m_issuerUID))
};

// TargetCert ::= SEQUENCE {
//     targetCertificate  IssuerSerial,
//     targetName         GeneralName OPTIONAL,
//     certDigestInfo     ObjectDigestInfo OPTIONAL }
struct TargetCert : Asn1Sequence<TargetCert> {
    IssuerSerial m_targetCertificate;
    GeneralName m_targetName;
    ObjectDigestInfo m_certDigestInfo;
    ASN1_SEQUENCE("TargetCert", ASN1_COMPONENT(m_targetCertificate), ASN1_OPTIONAL(m_targetName),
                  ASN1_OPTIONAL(m_certDigestInfo))
};

// Target ::= CHOICE {
//     targetName   [0] EXPLICIT GeneralName,
//     targetGroup  [1] EXPLICIT GeneralName,
//     targetCert   [2] EXPLICIT TargetCert }
struct Target : Asn1Choice<Target> {
    Asn1ExplicitTag<128, GeneralName, 1> m_targetName;
    Asn1ExplicitTag<129, GeneralName, 1> m_targetGroup;
    Asn1ExplicitTag<130, TargetCert, 1> m_targetCert;
    ASN1_CHOICE("Targets", ASN1_ALTERNATIVE(m_targetName), ASN1_ALTERNATIVE(m_targetGroup),
                ASN1_ALTERNATIVE(m_targetCert))
};
// Targets ::= SEQUENCE OF Target
using TargetInformation = Asn1SequenceOf<Target>;

// SubjectDirectoryAttributes ::= SEQUENCE SIZE (1..MAX) OF Attribute
using SubjectDirectoryAttributes = Asn1SequenceOf<CCertAttribute>;

class CCertExtSeisCardNumber final : public CCertExtension<CCertExtSeisCardNumber, SeisCardNumber> {
public:
    static constexpr ExtensionRegistration registration{&oidCeSeisCardNumber, "SEIS-ce-cardNumber"};
    std::uint32_t to_string(char** out) override;
    std::uint32_t from_string(const char* text) override;
    std::uint32_t get_value(ISComAny** value) override;
    std::uint32_t set_value(ISComAny* value) override;
};

class CCertExtEid2AuthenticationMethod final
    : public CCertExtension<CCertExtEid2AuthenticationMethod, Eid2AuthenticationMethod> {
public:
    static constexpr ExtensionRegistration registration{&oidCeEid2AuthenticationMethod,
                                                        "id-brovanta-ce-eid2-authenticationMethod"};
    std::uint32_t to_string(char** out) override;
    std::uint32_t get_value(ISComAny** value) override;
    std::uint32_t set_value(ISComAny* value) override;
};

class CCertExtGenericAuthenticationAttributes final
    : public CCertExtension<CCertExtGenericAuthenticationAttributes, GenericAuthenticationAttributes> {
public:
    static constexpr ExtensionRegistration registration{&oidCeGenericAuthenticationAttributes,
                                                        "id-brovanta-ce-genericAuthenticationAttributes"};
    std::uint32_t to_string(char** out) override;
    std::uint32_t get_value(ISComAny** value) override;
    std::uint32_t set_value(ISComAny* value) override;
};

class CCertExtTargetInformation final : public CCertExtension<CCertExtTargetInformation, TargetInformation> {
public:
    static constexpr ExtensionRegistration registration{&oidCeTargetInformation, "X.509-ce-targetInformation"};
    std::uint32_t to_string(char** out) override;
};

class CCertExtSubjectDirectoryAttributes final
    : public CCertExtension<CCertExtSubjectDirectoryAttributes, SubjectDirectoryAttributes> {
public:
    static constexpr ExtensionRegistration registration{&oidCeSubjectDirectoryAttributes,
                                                        "X.509-ce-subjectDirectoryAttributes"};
    std::uint32_t to_string(char** out) override;
    std::uint32_t from_string(const char* text) override;
    std::uint32_t set_value(ISComAny* value) override;
};

} // namespace vesk
