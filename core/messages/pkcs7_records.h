#pragma once
// The ASN.1 records the PKCS#7 contents share: ContentInfo with its content
// decoded through the content registry or kept raw, and DigestInfo.
// IssuerAndSerialNumber and SignerInfo live with the attribute values (the
// counter-signature attribute holds a SignerInfo) and are reached from here.
#include "core/asn1/asn1.h"
#include "core/cert/x509cert/attr_other.h"
#include "core/cert/x509cert/cert_blocks.h"
#include "core/messages/content_registry.h"

namespace vesk {

// ContentInfo ::= SEQUENCE {
//     contentType  OBJECT IDENTIFIER,
//     content      [0] EXPLICIT ANY DEFINED BY contentType OPTIONAL }
// The content, when present, is the ASN.1 part of a new content object of
// the registered type (1050 for a type nobody registered); nested contents
// decode in the same pass. A content info without [0] decodes with
// m_content empty.
struct Pkcs7ContentInfo : Asn1Sequence<Pkcs7ContentInfo> {
    Asn1ObjectIdentifier<> m_contentType;
    Asn1ExplicitTag<0x80, Asn1AnyDefinedByOid<Pkcs7Content>, 1> m_content;
    ASN1_SEQUENCE("Pkcs7ContentInfo", ASN1_COMPONENT(m_contentType),
                  ASN1_OPTIONAL_DEFINED_BY(m_content, m_contentType))
};

// ContentInfo with its [0] content kept as the raw inner element; the
// content is required here.
struct Pkcs7ContentInfoBlob : Asn1Sequence<Pkcs7ContentInfoBlob> {
    Asn1ObjectIdentifier<> m_contentType;
    Asn1ExplicitTag<0x80, Asn1Blob<>, 1> m_content;
    ASN1_SEQUENCE("Pkcs7ContentInfoBlob", ASN1_COMPONENT(m_contentType), ASN1_COMPONENT(m_content))
};

// DigestInfo ::= SEQUENCE { digestAlgorithm AlgorithmIdentifier, digest OCTET STRING }
struct DigestInfo : Asn1Sequence<DigestInfo> {
    AlgorithmIdentifier m_digestAlgorithm;
    Asn1OctetString<> m_digest;
    ASN1_SEQUENCE("DigestInfo", ASN1_COMPONENT(m_digestAlgorithm), ASN1_COMPONENT(m_digest))
};

} // namespace vesk
