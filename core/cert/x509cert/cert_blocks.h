#pragma once
// ASN.1 records the certificate, CRL, request and attribute certificate are
// assembled from: AlgorithmIdentifier, SubjectPublicKeyInfo and SignedBlob.
// Public key info only holds the algorithm and the key bits; turning them
// into a key object is the algorithm registry's job.
#include "core/asn1/asn1.h"

namespace vesk {

// AlgorithmIdentifier ::= SEQUENCE {
//     algorithm   OBJECT IDENTIFIER,
//     parameters  ANY DEFINED BY algorithm OPTIONAL }   -- kept as its raw TLV
struct AlgorithmIdentifier : Asn1Sequence<AlgorithmIdentifier> {
    Asn1ObjectIdentifier<> m_algorithm;
    Asn1Blob<> m_parameters;
    ASN1_SEQUENCE("AlgorithmIdentifier", ASN1_COMPONENT(m_algorithm), ASN1_OPTIONAL(m_parameters))
};

// SubjectPublicKeyInfo ::= SEQUENCE {
//     algorithm         AlgorithmIdentifier,
//     subjectPublicKey  BIT STRING }
struct SubjectPublicKeyInfo : Asn1Sequence<SubjectPublicKeyInfo> {
    AlgorithmIdentifier m_algorithm;
    Asn1BitString<> m_subjectPublicKey;
    ASN1_SEQUENCE("SubjectPublicKeyInfo", ASN1_COMPONENT(m_algorithm), ASN1_COMPONENT(m_subjectPublicKey))
};

// SIGNED ::= SEQUENCE {
//     toBeSigned  the first element kept whole, whatever its tag (the bytes signed),
//     algorithm   AlgorithmIdentifier,
//     signature   BIT STRING }
struct SignedBlob : Asn1Sequence<SignedBlob> {
    Asn1Blob<> m_tobesigned;
    AlgorithmIdentifier m_algorithm;
    Asn1BitString<> m_encrypted;
    ASN1_SEQUENCE("SignedBlob", ASN1_COMPONENT(m_tobesigned), ASN1_COMPONENT(m_algorithm),
                  ASN1_COMPONENT(m_encrypted))
};

// ObjectDigestInfo ::= SEQUENCE {                 -- RFC 3281
//     digestedObjectType  ENUMERATED { publicKey (0), publicKeyCert (1), otherObjectTypes (2) },
//     otherObjectTypeID   OBJECT IDENTIFIER OPTIONAL,
//     digestAlgorithm     AlgorithmIdentifier,
//     objectDigest        BIT STRING }
// Tag: the universal SEQUENCE, or the implicit tag of a field that holds one.
template <std::uint32_t Tag = 16>
struct TaggedObjectDigestInfo : Asn1Sequence<TaggedObjectDigestInfo<Tag>, Tag> {
    using asn1_self = TaggedObjectDigestInfo<Tag>;
    Asn1Integer<-1, 10> m_digestedObjectType;
    Asn1ObjectIdentifier<> m_otherObjectTypeID;
    AlgorithmIdentifier m_digestAlgorithm;
    Asn1BitString<> m_objectDigest;
    ASN1_SEQUENCE("ObjectDigestInfo", ASN1_COMPONENT(m_digestedObjectType), ASN1_OPTIONAL(m_otherObjectTypeID),
                  ASN1_COMPONENT(m_digestAlgorithm), ASN1_COMPONENT(m_objectDigest))
};
using ObjectDigestInfo = TaggedObjectDigestInfo<>;

} // namespace vesk
