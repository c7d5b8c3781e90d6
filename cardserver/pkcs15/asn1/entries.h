#pragma once
// PKCS#15 object directory entries (RSA private and public keys, X.509
// certificates, PINs) and the ODF record, on the common types.
//
// Departures from the PKCS #15 module that decide which cards open:
// - typeAttributes ([1]) is OPTIONAL, and left out when it encodes to nothing;
// - certHash and trustedUsage are explicit wrappers around a SEQUENCE;
// - the public key attribute parts are empty SEQUENCEs (any content: 1052);
// - certificate subject and issuer take any element, in order;
// - secret keys and data objects have no supported kind (1051).
#include "cardserver/pkcs15/asn1/common.h"

namespace vesk {

// The placeholder for an entry kind without subclass attributes: no value,
// encodes to nothing, and decodes nothing (a non-empty [0] part is refused).
class Asn1Unset : public Asn1Member {
public:
    static constexpr std::uint32_t asn1_tag = 0;
    static bool asn1_accepts(std::uint32_t) noexcept { return false; }
    std::uint32_t decode(Asn1Stream&) override { return 0; }
    std::uint32_t encode(Asn1Stream&, std::uint64_t* length, std::uint8_t) override {
        *length = 0;
        return 0;
    }
    void set_absent() noexcept {}
    bool present() const noexcept { return false; }
};

// PKCS15Object { ClassAttributes, SubClassAttributes, TypeAttributes } ::= SEQUENCE {
//     commonObjectAttributes CommonObjectAttributes, classAttributes ClassAttributes,
//     subClassAttributes [0] SubClassAttributes OPTIONAL, typeAttributes [1] TypeAttributes OPTIONAL }
template <class C, class S, class T>
struct PKCS15Object : Pkcs15Sequence<PKCS15Object<C, S, T>> {
    using asn1_self = PKCS15Object<C, S, T>;
    PKCS15CommonObjectAttributes m_commonObjectAttributes;
    C m_classAttributes;
    Asn1ExplicitTag<128, S, 1> m_subClassAttributes;
    Asn1ExplicitTag<129, T, 1> m_typeAttributes;
    ASN1_SEQUENCE("PKCS15Object", ASN1_COMPONENT(m_commonObjectAttributes), ASN1_COMPONENT(m_classAttributes),
                  ASN1_OPTIONAL(m_subClassAttributes), ASN1_OPTIONAL(m_typeAttributes))
};

// CommonKeyAttributes ::= SEQUENCE {
//     iD Identifier, usage KeyUsageFlags, native BOOLEAN DEFAULT TRUE,
//     accessFlags KeyAccessFlags OPTIONAL, keyReference Reference OPTIONAL,
//     startDate GeneralizedTime OPTIONAL, endDate [0] GeneralizedTime OPTIONAL }
struct PKCS15CommonKeyAttributes : Pkcs15Sequence<PKCS15CommonKeyAttributes> {
    PKCS15CommonKeyAttributes() { m_native.set(true); }
    Asn1OctetString<4> m_id;
    Asn1BitString<3> m_usage;
    Asn1Boolean<1, 1> m_native;
    Asn1BitString<3> m_accessFlags;
    Asn1Integer<-1, 2> m_keyReference;
    Asn1GeneralizedTime<24> m_startDate;
    Asn1GeneralizedTime<128> m_endDate;
    ASN1_SEQUENCE("PKCS15CommonKeyAttributes", ASN1_COMPONENT(m_id), ASN1_COMPONENT(m_usage), ASN1_DEFAULT(m_native),
                  ASN1_OPTIONAL(m_accessFlags), ASN1_OPTIONAL(m_keyReference), ASN1_OPTIONAL(m_startDate),
                  ASN1_OPTIONAL(m_endDate))
};

// CommonPrivateKeyAttributes ::= SEQUENCE {
//     subjectName Name OPTIONAL (kept whole), keyIdentifiers [0] SEQUENCE OF CredentialIdentifier OPTIONAL }
struct PKCS15CommonPrivateKeyAttributes : Pkcs15Sequence<PKCS15CommonPrivateKeyAttributes> {
    Asn1Blob<16> m_subjectName;
    Asn1SequenceOf<PKCS15CredentialIdentifier, 128> m_keyIdentifiers;
    ASN1_SEQUENCE("PKCS15CommonPrivateKeyAttributes", ASN1_OPTIONAL(m_subjectName), ASN1_OPTIONAL(m_keyIdentifiers))
};

// Public key attribute parts: only the empty SEQUENCE decodes.
struct PKCS15CommonPublicKeyAttributes : Pkcs15Sequence<PKCS15CommonPublicKeyAttributes> {
    static constexpr auto asn1_definition() { return ::vesk::asn1_detail::definition("PKCS15CommonPublicKeyAttributes"); }
};
struct PKCS15PublicRSAKeyAttributes : Pkcs15Sequence<PKCS15PublicRSAKeyAttributes> {
    static constexpr auto asn1_definition() { return ::vesk::asn1_detail::definition("PKCS15PublicRSAKeyAttributes"); }
};

// RSAPrivateKeyObject ::= SEQUENCE { modulus [0] INTEGER OPTIONAL, ... coefficient [7] INTEGER OPTIONAL }
struct PKCS15RSAPrivateKeyObject : Pkcs15Sequence<PKCS15RSAPrivateKeyObject> {
    Asn1Integer<-1, 128> m_modulus;
    Asn1Integer<-1, 129> m_publicExponent;
    Asn1Integer<-1, 130> m_privateExponent;
    Asn1Integer<-1, 131> m_prime1;
    Asn1Integer<-1, 132> m_prime2;
    Asn1Integer<-1, 133> m_exponent1;
    Asn1Integer<-1, 134> m_exponent2;
    Asn1Integer<-1, 135> m_coefficient;
    ASN1_SEQUENCE("PKCS15RSAPrivateKeyObject", ASN1_OPTIONAL(m_modulus), ASN1_OPTIONAL(m_publicExponent),
                  ASN1_OPTIONAL(m_privateExponent), ASN1_OPTIONAL(m_prime1), ASN1_OPTIONAL(m_prime2),
                  ASN1_OPTIONAL(m_exponent1), ASN1_OPTIONAL(m_exponent2), ASN1_OPTIONAL(m_coefficient))
};

// PrivateRSAKeyAttributes ::= SEQUENCE {
//     value ObjectValue {RSAPrivateKeyObject}, modulusLength INTEGER,
//     keyInfo KeyInfo {NULL, PublicKeyOperations} OPTIONAL }
struct PKCS15PrivateRSAKeyAttributes : Pkcs15Sequence<PKCS15PrivateRSAKeyAttributes> {
    PKCS15ObjectValue<PKCS15RSAPrivateKeyObject> m_value;
    Asn1Integer<-1, 2> m_modulusLength;
    PKCS15KeyInfo<Asn1Null<5>, Asn1BitString<3>> m_keyInfo;
    ASN1_SEQUENCE("PKCS15PrivateRSAKeyAttributes", ASN1_COMPONENT(m_value), ASN1_COMPONENT(m_modulusLength),
                  ASN1_OPTIONAL(m_keyInfo))
};

// CommonCertificateAttributes ::= SEQUENCE {
//     iD Identifier, authority BOOLEAN DEFAULT FALSE, identifier CredentialIdentifier OPTIONAL,
//     certHash [0] EXPLICIT OOBCertHash OPTIONAL, trustedUsage [1] EXPLICIT Usage OPTIONAL,
//     identifiers [2] SEQUENCE OF CredentialIdentifier OPTIONAL, implicitTrust [3] BOOLEAN DEFAULT FALSE }
struct PKCS15CommonCertificateAttributes : Pkcs15Sequence<PKCS15CommonCertificateAttributes> {
    Asn1OctetString<4> m_id;
    Asn1Boolean<0, 1> m_authority;
    Asn1Ref<PKCS15CredentialIdentifier> m_identifier;
    Asn1ExplicitTag<128, Asn1Ref<PKCS15OOBCertHash>, 1> m_certHash;
    Asn1ExplicitTag<129, Asn1Ref<PKCS15Usage>, 1> m_trustedUsage;
    Asn1SequenceOf<PKCS15CredentialIdentifier, 130> m_identifiers;
    Asn1Boolean<0, 131> m_implicitTrust;
    ASN1_SEQUENCE("PKCS15CommonCertificateAttributes", ASN1_COMPONENT(m_id), ASN1_DEFAULT(m_authority),
                  ASN1_OPTIONAL(m_identifier), ASN1_OPTIONAL(m_certHash), ASN1_OPTIONAL(m_trustedUsage),
                  ASN1_OPTIONAL(m_identifiers), ASN1_DEFAULT(m_implicitTrust))
};

// X509CertificateAttributes ::= SEQUENCE {
//     value ObjectValue {Certificate} (a direct value: the certificate's DER),
//     subject Name OPTIONAL, issuer Name OPTIONAL, serialNumber INTEGER OPTIONAL }
// subject and issuer take whatever elements follow the value, in order.
struct PKCS15X509CertificateAttributes : Pkcs15Sequence<PKCS15X509CertificateAttributes> {
    PKCS15ObjectValue<Asn1Blob<0>> m_value;
    Asn1Blob<0> m_subject;
    Asn1Blob<0> m_issuer;
    Asn1Integer<-1, 2> m_serialNumber;
    ASN1_SEQUENCE("PKCS15X509CertificateAttributes", ASN1_COMPONENT(m_value), ASN1_OPTIONAL(m_subject),
                  ASN1_OPTIONAL(m_issuer), ASN1_OPTIONAL(m_serialNumber))
};

// CommonAuthenticationObjectAttributes ::= SEQUENCE { authId Identifier }
struct PKCS15CommonAuthenticationObjectAttributes : Pkcs15Sequence<PKCS15CommonAuthenticationObjectAttributes> {
    Asn1OctetString<4> m_authId;
    ASN1_SEQUENCE("PKCS15CommonAuthenticationObjectAttributes", ASN1_COMPONENT(m_authId))
};

// PinAttributes ::= SEQUENCE {
//     pinFlags PinFlags, pinType PinType (ENUMERATED), minLength INTEGER, storedLength INTEGER,
//     maxLength INTEGER OPTIONAL, pinReference [0] Reference (no default supplied),
//     padChar OCTET STRING OPTIONAL, lastPinChange GeneralizedTime OPTIONAL, path Path OPTIONAL }
struct PKCS15PinAttributes : Pkcs15Sequence<PKCS15PinAttributes> {
    Asn1BitString<3> m_pinFlags;
    Asn1Integer<-1, 10> m_pinType;
    Asn1Integer<-1, 2> m_minLength;
    Asn1Integer<-1, 2> m_storedLength;
    Asn1Integer<-1, 2> m_maxLength;
    Asn1Integer<0, 128> m_pinReference;
    Asn1OctetString<4> m_padChar;
    Asn1GeneralizedTime<24> m_lastPinChange;
    PKCS15PathEx<16> m_path;
    ASN1_SEQUENCE("PKCS15PinAttributes", ASN1_COMPONENT(m_pinFlags), ASN1_COMPONENT(m_pinType),
                  ASN1_COMPONENT(m_minLength), ASN1_COMPONENT(m_storedLength), ASN1_OPTIONAL(m_maxLength),
                  ASN1_OPTIONAL(m_pinReference), ASN1_OPTIONAL(m_padChar), ASN1_OPTIONAL(m_lastPinChange),
                  ASN1_OPTIONAL(m_path))
};

template <class A, std::uint32_t Tag = 16>
struct PKCS15PrivateKeyObject : PKCS15Object<PKCS15CommonKeyAttributes, PKCS15CommonPrivateKeyAttributes, A> {};
template <class A, std::uint32_t Tag = 16>
struct PKCS15PublicKeyObject : PKCS15Object<PKCS15CommonKeyAttributes, PKCS15CommonPublicKeyAttributes, A> {};
template <class A, std::uint32_t Tag = 16>
struct PKCS15CertificateObject : PKCS15Object<PKCS15CommonCertificateAttributes, Asn1Unset, A> {};
template <class A, std::uint32_t Tag = 16>
struct PKCS15AuthenticationObject : PKCS15Object<PKCS15CommonAuthenticationObjectAttributes, Asn1Unset, A> {};

// The entry kinds of the directory files, each with the one supported alternative.
struct PKCS15PrivateKeyType : Asn1Choice<PKCS15PrivateKeyType> {
    PKCS15PrivateKeyObject<PKCS15PrivateRSAKeyAttributes, 16> m_privateRSAKey;
    ASN1_CHOICE("PKCS15PrivateKeyType", ASN1_ALTERNATIVE(m_privateRSAKey))
};
struct PKCS15PublicKeyType : Asn1Choice<PKCS15PublicKeyType> {
    PKCS15PublicKeyObject<PKCS15PublicRSAKeyAttributes, 16> m_publicRSAKey;
    ASN1_CHOICE("PKCS15PublicKeyType", ASN1_ALTERNATIVE(m_publicRSAKey))
};
struct PKCS15CertificateType : Asn1Choice<PKCS15CertificateType> {
    PKCS15CertificateObject<PKCS15X509CertificateAttributes, 16> m_x509Certificate;
    ASN1_CHOICE("PKCS15CertificateType", ASN1_ALTERNATIVE(m_x509Certificate))
};
struct PKCS15AuthenticationType : Asn1Choice<PKCS15AuthenticationType> {
    PKCS15AuthenticationObject<PKCS15PinAttributes, 16> m_pin;
    ASN1_CHOICE("PKCS15AuthenticationType", ASN1_ALTERNATIVE(m_pin))
};
// No secret key or data object kind is supported: every entry fails with 1051.
struct PKCS15SecretKeyType : Asn1Choice<PKCS15SecretKeyType> {
    static constexpr auto asn1_definition() { return ::vesk::asn1_detail::definition("PKCS15SecretKeyType"); }
};
struct PKCS15DataType : Asn1Choice<PKCS15DataType> {
    static constexpr auto asn1_definition() { return ::vesk::asn1_detail::definition("PKCS15DataType"); }
};

// PathOrObjects { Type } ::= CHOICE { path Path, objects [0] SEQUENCE OF Type }
// (indirect-protected [1] and direct-protected [2] are refused with 1051)
template <class Type>
struct PKCS15PathOrObjectsChoice : Asn1Choice<PKCS15PathOrObjectsChoice<Type>> {
    using asn1_self = PKCS15PathOrObjectsChoice<Type>;
    PKCS15PathEx<16> m_path;
    Asn1SequenceOf<Type, 128> m_objects;
    ASN1_CHOICE("PKCS15PathOrObjects", ASN1_ALTERNATIVE(m_path), ASN1_ALTERNATIVE(m_objects))
};
// [n] EXPLICIT around it, n = Tag - 128.
template <std::uint32_t Tag, class Type>
using PKCS15PathOrObjects = Asn1ExplicitTag<Tag, PKCS15PathOrObjectsChoice<Type>, 1>;

template <std::uint32_t Tag> using PKCS15PrivateKeys = PKCS15PathOrObjects<Tag, PKCS15PrivateKeyType>;
template <std::uint32_t Tag> using PKCS15PublicKeys = PKCS15PathOrObjects<Tag, PKCS15PublicKeyType>;
template <std::uint32_t Tag> using PKCS15SecretKeys = PKCS15PathOrObjects<Tag, PKCS15SecretKeyType>;
template <std::uint32_t Tag> using PKCS15Certificates = PKCS15PathOrObjects<Tag, PKCS15CertificateType>;
template <std::uint32_t Tag> using PKCS15DataObjects = PKCS15PathOrObjects<Tag, PKCS15DataType>;
template <std::uint32_t Tag> using PKCS15AuthObjects = PKCS15PathOrObjects<Tag, PKCS15AuthenticationType>;

// PKCS15Objects ::= CHOICE { privateKeys [0], publicKeys [1], trustedPublicKeys [2],
//     secretKeys [3], certificates [4], trustedCertificates [5], usefulCertificates [6],
//     dataObjects [7], authObjects [8] }: one record of the ODF.
struct PKCS15Objects : Asn1Choice<PKCS15Objects> {
    PKCS15PrivateKeys<128> m_privateKeys;
    PKCS15PublicKeys<129> m_publicKeys;
    PKCS15PublicKeys<130> m_trustedPublicKeys;
    PKCS15SecretKeys<131> m_secretKeys;
    PKCS15Certificates<132> m_certificates;
    PKCS15Certificates<133> m_trustedCertificates;
    PKCS15Certificates<134> m_usefulCertificates;
    PKCS15DataObjects<135> m_dataObjects;
    PKCS15AuthObjects<136> m_authObjects;
    ASN1_CHOICE("PKCS15Objects", ASN1_ALTERNATIVE(m_privateKeys), ASN1_ALTERNATIVE(m_publicKeys),
                ASN1_ALTERNATIVE(m_trustedPublicKeys), ASN1_ALTERNATIVE(m_secretKeys),
                ASN1_ALTERNATIVE(m_certificates), ASN1_ALTERNATIVE(m_trustedCertificates),
                ASN1_ALTERNATIVE(m_usefulCertificates), ASN1_ALTERNATIVE(m_dataObjects),
                ASN1_ALTERNATIVE(m_authObjects))
};

} // namespace vesk
