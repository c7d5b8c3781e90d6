#pragma once
// An X.509 certificate (RFC 5280) declared on the ASN.1 templates, as the
// tests, the fuzzer and the benchmark use it. Attribute values and extension
// values are kept as generic trees.
#include "core/asn1/asn1.h"

namespace vesk::asn1_test {

// Every extension value as a generic tree.
struct AnyTreeValues {
    static IAsn1Type* create(const ObjectIdentifierConst&) { return asn1_new<Asn1Object<Asn1Tree>>(); }
};

// AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER, parameters ANY DEFINED BY algorithm OPTIONAL }
struct X509AlgorithmIdentifier : Asn1Sequence<X509AlgorithmIdentifier> {
    Asn1ObjectIdentifier<> m_algorithm;
    Asn1Blob<> m_parameters;
    ASN1_SEQUENCE("AlgorithmIdentifier", ASN1_COMPONENT(m_algorithm), ASN1_OPTIONAL(m_parameters))
};

// AttributeTypeAndValue ::= SEQUENCE { type OBJECT IDENTIFIER, value ANY DEFINED BY type }
struct X509AttributeTypeAndValue : Asn1Sequence<X509AttributeTypeAndValue> {
    Asn1ObjectIdentifier<> m_type;
    Asn1Blob<> m_value;
    ASN1_SEQUENCE("AttributeTypeAndValue", ASN1_COMPONENT(m_type), ASN1_COMPONENT(m_value))
};

// RelativeDistinguishedName ::= SET SIZE (1..MAX) OF AttributeTypeAndValue
using X509RelativeDistinguishedName = Asn1SetOf<X509AttributeTypeAndValue>;
// Name ::= SEQUENCE OF RelativeDistinguishedName
using X509Name = Asn1SequenceOf<X509RelativeDistinguishedName>;

// Time ::= CHOICE { utcTime UTCTime, generalTime GeneralizedTime }
struct X509Time : Asn1Choice<X509Time> {
    Asn1UTCTime<> m_utcTime;
    Asn1GeneralizedTime<> m_generalTime;
    ASN1_CHOICE("Time", ASN1_ALTERNATIVE(m_utcTime), ASN1_ALTERNATIVE(m_generalTime))
};

// Validity ::= SEQUENCE { notBefore Time, notAfter Time }
struct X509Validity : Asn1Sequence<X509Validity> {
    X509Time m_notBefore;
    X509Time m_notAfter;
    ASN1_SEQUENCE("Validity", ASN1_COMPONENT(m_notBefore), ASN1_COMPONENT(m_notAfter))
};

// SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier, subjectPublicKey BIT STRING }
struct X509SubjectPublicKeyInfo : Asn1Sequence<X509SubjectPublicKeyInfo> {
    X509AlgorithmIdentifier m_algorithm;
    Asn1BitString<> m_subjectPublicKey;
    ASN1_SEQUENCE("SubjectPublicKeyInfo", ASN1_COMPONENT(m_algorithm), ASN1_COMPONENT(m_subjectPublicKey))
};

// Extension ::= SEQUENCE { extnID OBJECT IDENTIFIER, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
struct X509Extension : Asn1Sequence<X509Extension> {
    Asn1ObjectIdentifier<> m_extnid;
    Asn1Boolean<0> m_critical;
    Asn1ExplicitTag<4, Asn1AnyDefinedByOid<AnyTreeValues>, 0> m_extnValue;
    ASN1_SEQUENCE("Extension", ASN1_COMPONENT(m_extnid), ASN1_DEFAULT(m_critical),
                  ASN1_DEFINED_BY(m_extnValue, m_extnid))
};

// TBSCertificate ::= SEQUENCE {
//     version [0] EXPLICIT Version DEFAULT v1, serialNumber INTEGER, signature AlgorithmIdentifier,
//     issuer Name, validity Validity, subject Name, subjectPublicKeyInfo SubjectPublicKeyInfo,
//     issuerUniqueID [1] IMPLICIT BIT STRING OPTIONAL, subjectUniqueID [2] IMPLICIT BIT STRING OPTIONAL,
//     extensions [3] EXPLICIT SEQUENCE OF Extension OPTIONAL }
struct X509TBSCertificate : Asn1Sequence<X509TBSCertificate> {
    Asn1ExplicitTag<0x80, Asn1Integer<>> m_version;
    Asn1Integer<> m_serialNumber;
    X509AlgorithmIdentifier m_signature;
    X509Name m_issuer;
    X509Validity m_validity;
    X509Name m_subject;
    X509SubjectPublicKeyInfo m_subjectPublicKeyInfo;
    Asn1BitString<0x81> m_issuerUniqueID;
    Asn1BitString<0x82> m_subjectUniqueID;
    Asn1ExplicitTag<0x83, Asn1SequenceOf<X509Extension>> m_extensions;
    ASN1_SEQUENCE("TBSCertificate", ASN1_DEFAULT(m_version), ASN1_COMPONENT(m_serialNumber),
                  ASN1_COMPONENT(m_signature), ASN1_COMPONENT(m_issuer), ASN1_COMPONENT(m_validity),
                  ASN1_COMPONENT(m_subject), ASN1_COMPONENT(m_subjectPublicKeyInfo),
                  ASN1_OPTIONAL(m_issuerUniqueID), ASN1_OPTIONAL(m_subjectUniqueID), ASN1_OPTIONAL(m_extensions))
};

// Certificate ::= SEQUENCE { tbsCertificate TBSCertificate, signatureAlgorithm AlgorithmIdentifier,
//                            signatureValue BIT STRING }
struct X509Certificate : Asn1Sequence<X509Certificate> {
    X509TBSCertificate m_tbsCertificate;
    X509AlgorithmIdentifier m_signatureAlgorithm;
    Asn1BitString<> m_signatureValue;
    ASN1_SEQUENCE("Certificate", ASN1_COMPONENT(m_tbsCertificate), ASN1_COMPONENT(m_signatureAlgorithm),
                  ASN1_COMPONENT(m_signatureValue))
};

} // namespace vesk::asn1_test
