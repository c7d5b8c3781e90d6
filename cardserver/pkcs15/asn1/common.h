#pragma once
// The PKCS#15 (v1.1) types that several object kinds share: common object
// attributes, access control rules and security conditions, usages, paths,
// labels, object values, credential identifiers, the out-of-band certificate
// hash and key information, and the SEQUENCE base of every PKCS#15 type.
//
// Codec rules shared by all PKCS#15 types (on top of the runtime's):
// - a SEQUENCE of length 0 (30 00) decodes successfully without visiting a
//   component, so every component keeps the state it had, required ones too;
// - a required component that encodes to nothing fails with 1055 naming it;
// - a direct-protected object value ([2]) is refused with 1051.
// After a successful decode the caller can rely on tags, lengths and the
// DER/BER form having been checked; bounds of the module (label length,
// identifier length, list sizes) are not enforced.
#include <cstdint>

#include "core/asn1/asn1.h"
#include "core/cert/x509cert/cert_blocks.h"

namespace vesk {

// SEQUENCE of a PKCS#15 type: the runtime's, except that an empty SEQUENCE
// (definite length 0) is taken as it stands, whatever the components.
template <class T, std::uint32_t Tag = 16>
class Pkcs15Sequence : public Asn1Sequence<T, Tag> {
public:
    std::uint32_t decode(Asn1Stream& s) override {
        const char* type_name = "";
        std::uint64_t n = 0;
        if (std::uint32_t rc = this->visit_member(0, kAsn1Decode, s, &n, &type_name)) return rc;
        Asn1Stream probe = s.sub_stream(s.remaining());
        std::uint64_t length = 0;
        {
            Asn1Nesting nest(probe);
            if (std::uint32_t rc = nest.enter()) return rc;
            if (std::uint32_t rc = asn1_detail::sequence_read_header(probe, Tag, type_name, &length)) return rc;
        }
        if (length != 0) return Asn1Sequence<T, Tag>::decode(s);
        this->set_present();
        return s.skip(s.remaining() - probe.remaining());
    }

protected:
    Pkcs15Sequence() = default;
    Pkcs15Sequence(const Pkcs15Sequence&) = default;
    Pkcs15Sequence& operator=(const Pkcs15Sequence&) = default;
    ~Pkcs15Sequence() = default;
};

// Label ::= UTF8String, also in [n] IMPLICIT forms.
template <std::uint32_t Tag = 12>
using PKCS15Label = Asn1Utf8String<Tag>;

// Identifier ::= OCTET STRING
using PKCS15Identifier = Asn1OctetString<4>;

// SecurityCondition ::= CHOICE {
//     always NULL, authId Identifier,
//     not [0] SecurityCondition, and [1] SEQUENCE OF SecurityCondition,
//     or [2] SEQUENCE OF SecurityCondition }
// Without authReference. not is held as a SEQUENCE OF: a single condition
// inside [0] is the module's encoding, more than one is accepted too. The
// recursion runs through the stream's nesting counter.
struct PKCS15SecurityCondition : Asn1Object<Asn1Choice<PKCS15SecurityCondition>> {
    Asn1Null<5> m_always;
    Asn1OctetString<4> m_authId;
    Asn1SequenceOf<PKCS15SecurityCondition, 128> m_not;
    Asn1SequenceOf<PKCS15SecurityCondition, 129> m_and;
    Asn1SequenceOf<PKCS15SecurityCondition, 130> m_or;
    ASN1_CHOICE("PKCS15SecurityCondition", ASN1_ALTERNATIVE(m_always), ASN1_ALTERNATIVE(m_authId),
                ASN1_ALTERNATIVE(m_not), ASN1_ALTERNATIVE(m_and), ASN1_ALTERNATIVE(m_or))
};

// AccessControlRule ::= SEQUENCE {
//     accessMode AccessMode (BIT STRING: read(0), update(1), execute(2)),
//     securityCondition SecurityCondition }
struct PKCS15AccessControlRule : Pkcs15Sequence<PKCS15AccessControlRule> {
    Asn1BitString<3> m_accessMode;
    PKCS15SecurityCondition m_securityCondition;
    ASN1_SEQUENCE("PKCS15AccessControlRule", ASN1_COMPONENT(m_accessMode), ASN1_COMPONENT(m_securityCondition))
};

// CommonObjectAttributes ::= SEQUENCE {
//     label Label OPTIONAL, flags CommonObjectFlags OPTIONAL (private(0), modifiable(1)),
//     authId Identifier OPTIONAL, userConsent INTEGER OPTIONAL,
//     accessControlRules SEQUENCE OF AccessControlRule OPTIONAL }
struct PKCS15CommonObjectAttributes : Pkcs15Sequence<PKCS15CommonObjectAttributes> {
    PKCS15Label<12> m_label;
    Asn1BitString<3> m_flags;
    Asn1OctetString<4> m_authId;
    Asn1Integer<-1, 2> m_userConsent;
    Asn1SequenceOf<PKCS15AccessControlRule, 16> m_accessControlRules;
    ASN1_SEQUENCE("PKCS15CommonObjectAttributes", ASN1_OPTIONAL(m_label), ASN1_OPTIONAL(m_flags),
                  ASN1_OPTIONAL(m_authId), ASN1_OPTIONAL(m_userConsent), ASN1_OPTIONAL(m_accessControlRules))
};

// Usage ::= SEQUENCE { keyUsage KeyUsage OPTIONAL, extKeyUsage SEQUENCE OF OBJECT IDENTIFIER OPTIONAL }
// (that one of them is present is not enforced)
struct PKCS15Usage : Asn1Object<Pkcs15Sequence<PKCS15Usage>> {
    Asn1BitString<3> m_keyUsage;
    Asn1SequenceOf<Asn1Object<Asn1ObjectIdentifier<6>>, 16> m_extKeyUsage;
    ASN1_SEQUENCE("PKCS15Usage", ASN1_OPTIONAL(m_keyUsage), ASN1_OPTIONAL(m_extKeyUsage))
};

// Path ::= SEQUENCE { path OCTET STRING, index INTEGER OPTIONAL, length [0] INTEGER OPTIONAL }
// (that index and length come together is not enforced)
template <std::uint32_t Tag = 16>
struct PKCS15PathEx : Pkcs15Sequence<PKCS15PathEx<Tag>, Tag> {
    using asn1_self = PKCS15PathEx<Tag>;
    Asn1OctetString<4> m_path;
    Asn1Integer<-1, 2> m_index;
    Asn1Integer<-1, 128> m_length;
    ASN1_SEQUENCE("PKCS15PathEx", ASN1_COMPONENT(m_path), ASN1_OPTIONAL(m_index), ASN1_OPTIONAL(m_length))
};

// ReferencedValue ::= CHOICE { path Path, url PrintableString }  (no urlWithDigest)
struct PKCS15ReferencedValue : Asn1Choice<PKCS15ReferencedValue> {
    PKCS15PathEx<16> m_path;
    Asn1PrintableString<19> m_url;
    ASN1_CHOICE("PKCS15ReferencedValue", ASN1_ALTERNATIVE(m_path), ASN1_ALTERNATIVE(m_url))
};

// ObjectValue { Type } ::= CHOICE {
//     indirect ReferencedValue, direct [0] Type, indirect-protected [1] ReferencedValue }
// direct-protected [2] has no alternative, so it fails with 1051. Select the
// indirect form with select(16) (path) or select(19) (URL).
template <class T>
struct PKCS15ObjectValue : Asn1Choice<PKCS15ObjectValue<T>> {
    using asn1_self = PKCS15ObjectValue<T>;
    PKCS15ReferencedValue m_indirect;
    Asn1ExplicitTag<128, T, 1> m_direct;
    Asn1ExplicitTag<129, PKCS15ReferencedValue, 1> m_indirect_protected;
    ASN1_CHOICE("PKCS15ObjectValue", ASN1_ALTERNATIVE(m_indirect), ASN1_ALTERNATIVE(m_direct),
                ASN1_ALTERNATIVE(m_indirect_protected))
};

// IssuerAndSerialNumber ::= SEQUENCE { issuer Name (kept whole), serialNumber INTEGER }
struct Pkcs15IssuerAndSerialNumber : Asn1Object<Pkcs15Sequence<Pkcs15IssuerAndSerialNumber>> {
    Asn1Blob<0> m_issuer;
    Asn1Integer<-1, 2> m_serialNumber;
    ASN1_SEQUENCE("Pkcs15IssuerAndSerialNumber", ASN1_COMPONENT(m_issuer), ASN1_COMPONENT(m_serialNumber))
};

// The OCTET STRING key identifiers, one class each.
struct Pkcs15SubjectKeyIdentifier : Asn1OctetString<4> {};
struct Pkcs15IssuerAndSerialNumberHash : Asn1OctetString<4> {};
struct Pkcs15SubjectKeyHash : Asn1OctetString<4> {};
struct Pkcs15IssuerKeyHash : Asn1OctetString<4> {};

// KeyIdentifiers: idType 1 issuerAndSerialNumber, 2 subjectKeyId,
// 3 issuerAndSerialNumberHash, 4 subjectPublicKeyHash, 5 issuerPublicKeyHash.
// Others (the module's 6 and 7 among them) have no value class: 1050.
struct KeyIdentifiers {
    static IAsn1Type* create(std::uint32_t id);
};

// CredentialIdentifier {{KeyIdentifiers}} ::= SEQUENCE {
//     idType INTEGER, idValue ANY DEFINED BY idType }
struct PKCS15CredentialIdentifier : Asn1Object<Pkcs15Sequence<PKCS15CredentialIdentifier>> {
    Asn1Integer<-1, 2> m_id;
    Asn1AnyDefinedByInt<KeyIdentifiers> m_value;
    ASN1_SEQUENCE("PKCS15CredentialIdentifier", ASN1_COMPONENT(m_id), ASN1_DEFINED_BY_INT(m_value, m_id))
};

// The general name of a certificate identifier: a CHOICE without
// alternatives, so any encoded general name fails with 1051.
struct Pkcs15GeneralName : Asn1Choice<Pkcs15GeneralName> {
    static constexpr auto asn1_definition() { return ::vesk::asn1_detail::definition("GeneralName"); }
};

// CertId ::= SEQUENCE { issuer GeneralName, serialNumber INTEGER }
struct CertId : Pkcs15Sequence<CertId> {
    Pkcs15GeneralName m_issuer;
    Asn1Integer<-1, 2> m_serialNumber;
    ASN1_SEQUENCE("CertId", ASN1_COMPONENT(m_issuer), ASN1_COMPONENT(m_serialNumber))
};

// OOBCertHash ::= SEQUENCE { hashAlg AlgorithmIdentifier OPTIONAL, certId CertId OPTIONAL,
//     hashVal BIT STRING }
// Neither optional part carries a context tag: the first SEQUENCE is taken as
// hashAlg, a second as certId.
struct PKCS15OOBCertHash : Asn1Object<Pkcs15Sequence<PKCS15OOBCertHash>> {
    AlgorithmIdentifier m_hashAlg;
    CertId m_certId;
    Asn1BitString<3> m_hashVal;
    ASN1_SEQUENCE("PKCS15OOBCertHash", ASN1_OPTIONAL(m_hashAlg), ASN1_OPTIONAL(m_certId), ASN1_COMPONENT(m_hashVal))
};

// ParamsAndOps ::= SEQUENCE { parameters Parameters, supportedOperations Operations OPTIONAL }
template <class P, class O>
struct PKCS15ParamsAndOps : Pkcs15Sequence<PKCS15ParamsAndOps<P, O>> {
    using asn1_self = PKCS15ParamsAndOps<P, O>;
    P m_parameters;
    O m_supportedOperations;
    ASN1_SEQUENCE("PKCS15ParamsAndOps", ASN1_COMPONENT(m_parameters), ASN1_OPTIONAL(m_supportedOperations))
};

// KeyInfo { Parameters, Operations } ::= CHOICE { reference Reference, paramsAndOps SEQUENCE {...} }
template <class P, class O>
struct PKCS15KeyInfo : Asn1Choice<PKCS15KeyInfo<P, O>> {
    using asn1_self = PKCS15KeyInfo<P, O>;
    Asn1Integer<-1, 2> m_reference;
    PKCS15ParamsAndOps<P, O> m_paramsAndOps;
    ASN1_CHOICE("PKCS15KeyInfo", ASN1_ALTERNATIVE(m_reference), ASN1_ALTERNATIVE(m_paramsAndOps))
};

} // namespace vesk
