#pragma once
// A certificate record assembled from this folder's building blocks, for the
// tests and the fuzz build (which cannot use the certificate object above it).
#include "core/cert/x509cert/cert_blocks.h"
#include "core/cert/x509cert/cert_time.h"
#include "core/cert/x509cert/extension.h"
#include "core/cert/x509cert/name.h"

namespace vesk::x509_test {

// The certificate on our building blocks:
//   Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signature }
//   TBSCertificate ::= SEQUENCE { [0] version OPTIONAL, serialNumber,
//       signature, issuer, validity, subject, subjectPublicKeyInfo,
//       [1] issuerUniqueID OPTIONAL, [2] subjectUniqueID OPTIONAL,
//       [3] extensions OPTIONAL }
struct TbsCertificate : Asn1Sequence<TbsCertificate> {
    Asn1ExplicitTag<0x80, Asn1Integer<>> m_version;
    Asn1Integer<> m_serial;
    AlgorithmIdentifier m_signature;
    Asn1Ref<CCertName> m_issuer;
    Validity m_validity;
    Asn1Ref<CCertName> m_subject;
    SubjectPublicKeyInfo m_spki;
    Asn1BitString<0x81> m_issuerUid;
    Asn1BitString<0x82> m_subjectUid;
    Asn1ExplicitTag<0x83, Asn1Ref<CCertExtensionList>> m_extensions;
    ASN1_SEQUENCE("TBSCertificate", ASN1_OPTIONAL(m_version), ASN1_COMPONENT(m_serial), ASN1_COMPONENT(m_signature),
                  ASN1_COMPONENT(m_issuer), ASN1_COMPONENT(m_validity), ASN1_COMPONENT(m_subject),
                  ASN1_COMPONENT(m_spki), ASN1_OPTIONAL(m_issuerUid), ASN1_OPTIONAL(m_subjectUid),
                  ASN1_OPTIONAL(m_extensions))
};
struct TestCertificate : Asn1Sequence<TestCertificate> {
    TbsCertificate m_tbs;
    AlgorithmIdentifier m_algorithm;
    Asn1BitString<> m_signatureValue;
    ASN1_SEQUENCE("Certificate", ASN1_COMPONENT(m_tbs), ASN1_COMPONENT(m_algorithm), ASN1_COMPONENT(m_signatureValue))
};

} // namespace vesk::x509_test
