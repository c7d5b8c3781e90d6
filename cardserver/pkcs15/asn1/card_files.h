#pragma once
// The card files a PKCS#15 application is opened from: the records of EF.DIR,
// EF.TokenInfo and the records of EF.UnusedSpace.
//
// Departures that decide which cards open:
// - DIRRecord is a universal SEQUENCE (30), not [APPLICATION 1] (61); its path
//   is optional and its discretionary data object is [APPLICATION 18] with
//   plain byte-string paths (the ODF path carried as a UTF8String);
// - a TokenInfo algorithm entry requires its object identifier and takes its
//   parameters as a NULL whatever the algorithm.
#include "cardserver/pkcs15/asn1/common.h"

namespace vesk {

// DDO ::= [APPLICATION 18] SEQUENCE { oid OBJECT IDENTIFIER, odfPath UTF8String OPTIONAL,
//     tokenInfoPath [0] OCTET STRING OPTIONAL, unusedSpacePath [1] OCTET STRING OPTIONAL }
template <std::uint32_t Tag = 0x52>
struct CTIADDO : Pkcs15Sequence<CTIADDO<Tag>, Tag> {
    using asn1_self = CTIADDO<Tag>;
    Asn1ObjectIdentifier<6> m_oid;
    Asn1Utf8String<12> m_odfPath;
    Asn1OctetString<0x80> m_tokenInfoPath;
    Asn1OctetString<0x81> m_unusedSpacePath;
    ASN1_SEQUENCE("CTIADDO", ASN1_COMPONENT(m_oid), ASN1_OPTIONAL(m_odfPath), ASN1_OPTIONAL(m_tokenInfoPath),
                  ASN1_OPTIONAL(m_unusedSpacePath))
};

// DIRRecord ::= SEQUENCE { aid [APPLICATION 15] OCTET STRING, label [APPLICATION 16] UTF8String OPTIONAL,
//     path [APPLICATION 17] OCTET STRING OPTIONAL, ddo [APPLICATION 18] DDO OPTIONAL }
struct DIRRecord : Pkcs15Sequence<DIRRecord> {
    Asn1OctetString<0x4F> m_aid;
    Asn1Utf8String<0x50> m_label;
    Asn1OctetString<0x51> m_path;
    CTIADDO<0x52> m_ddo;
    ASN1_SEQUENCE("DIRRecord", ASN1_COMPONENT(m_aid), ASN1_OPTIONAL(m_label), ASN1_OPTIONAL(m_path),
                  ASN1_OPTIONAL(m_ddo))
};

// SecurityEnvironmentInfo ::= SEQUENCE { se INTEGER, owner OBJECT IDENTIFIER }
struct PKCS15SecurityEnvironmentInfo : Pkcs15Sequence<PKCS15SecurityEnvironmentInfo> {
    Asn1Integer<-1, 2> m_se;
    Asn1ObjectIdentifier<6> m_owner;
    ASN1_SEQUENCE("PKCS15SecurityEnvironmentInfo", ASN1_COMPONENT(m_se), ASN1_COMPONENT(m_owner))
};

// RecordInfo ::= [1] SEQUENCE { oDFRecordLength [0] INTEGER OPTIONAL, ... aODFRecordLength [6] INTEGER OPTIONAL }
template <std::uint32_t Tag = 0x81>
struct PKCS15RecordInfo : Pkcs15Sequence<PKCS15RecordInfo<Tag>, Tag> {
    using asn1_self = PKCS15RecordInfo<Tag>;
    Asn1Integer<-1, 0x80> m_oDFRecordLength;
    Asn1Integer<-1, 0x81> m_prKDFRecordLength;
    Asn1Integer<-1, 0x82> m_puKDFRecordLength;
    Asn1Integer<-1, 0x83> m_sKDFRecordLength;
    Asn1Integer<-1, 0x84> m_cDFRecordLength;
    Asn1Integer<-1, 0x85> m_dODFRecordLength;
    Asn1Integer<-1, 0x86> m_aODFRecordLength;
    ASN1_SEQUENCE("PKCS15RecordInfo", ASN1_OPTIONAL(m_oDFRecordLength), ASN1_OPTIONAL(m_prKDFRecordLength),
                  ASN1_OPTIONAL(m_puKDFRecordLength), ASN1_OPTIONAL(m_sKDFRecordLength),
                  ASN1_OPTIONAL(m_cDFRecordLength), ASN1_OPTIONAL(m_dODFRecordLength),
                  ASN1_OPTIONAL(m_aODFRecordLength))
};

// The parameters of a TokenInfo algorithm entry: a NULL whatever the algorithm.
struct PKCS15AlgorithmInfoParam {
    static IAsn1Type* create(std::uint32_t algorithm);
};

// AlgorithmInfo ::= SEQUENCE { reference Reference, algorithm INTEGER,
//     parameters ANY DEFINED BY algorithm, supportedOperations BIT STRING,
//     objId OBJECT IDENTIFIER (required here), algRef Reference OPTIONAL }
struct PKCS15AlgorithmInfo : Pkcs15Sequence<PKCS15AlgorithmInfo> {
    Asn1Integer<-1, 2> m_reference;
    Asn1Integer<-1, 2> m_algorithm;
    Asn1AnyDefinedByInt<PKCS15AlgorithmInfoParam> m_parameters;
    Asn1BitString<3> m_supportedOperations;
    Asn1ObjectIdentifier<6> m_objid;
    Asn1Integer<-1, 2> m_algref;
    ASN1_SEQUENCE("PKCS15AlgorithmInfo", ASN1_COMPONENT(m_reference), ASN1_COMPONENT(m_algorithm),
                  ASN1_DEFINED_BY_INT(m_parameters, m_algorithm), ASN1_COMPONENT(m_supportedOperations),
                  ASN1_COMPONENT(m_objid), ASN1_OPTIONAL(m_algref))
};

// LastUpdate ::= CHOICE { generalizedTime GeneralizedTime, referencedTime ReferencedValue }
struct PKCS15LastUpdate : Asn1Choice<PKCS15LastUpdate> {
    Asn1GeneralizedTime<24> m_generalizedTime;
    PKCS15ReferencedValue m_referencedTime;
    ASN1_CHOICE("PKCS15LastUpdate", ASN1_ALTERNATIVE(m_generalizedTime), ASN1_ALTERNATIVE(m_referencedTime))
};

// TokenInfo ::= SEQUENCE {
//     version INTEGER, serialNumber OCTET STRING, manufacturerID Label OPTIONAL,
//     label [0] Label OPTIONAL, tokenflags TokenFlags,
//     seInfo SEQUENCE OF SecurityEnvironmentInfo OPTIONAL, recordInfo [1] RecordInfo OPTIONAL,
//     supportedAlgorithms [2] SEQUENCE OF AlgorithmInfo OPTIONAL,
//     issuerId [3] Label OPTIONAL, holderId [4] Label OPTIONAL,
//     lastUpdate [5] EXPLICIT LastUpdate OPTIONAL, preferredLanguage PrintableString OPTIONAL }
// Nothing may follow preferredLanguage.
struct PKCS15TokenInfo : Pkcs15Sequence<PKCS15TokenInfo> {
    Asn1Integer<-1, 2> m_version;
    Asn1OctetString<4> m_SerialNumber;
    PKCS15Label<12> m_manufacturerID;
    PKCS15Label<0x80> m_label;
    Asn1BitString<3> m_tokenflags;
    Asn1SequenceOf<PKCS15SecurityEnvironmentInfo, 16> m_seInfo;
    PKCS15RecordInfo<0x81> m_recordInfo;
    Asn1SequenceOf<PKCS15AlgorithmInfo, 0x82> m_supportedAlgorithms;
    PKCS15Label<0x83> m_issuerId;
    PKCS15Label<0x84> m_holderId;
    Asn1ExplicitTag<0x85, PKCS15LastUpdate, 1> m_lastUpdate;
    Asn1PrintableString<19> m_preferredLanguage;
    ASN1_SEQUENCE("PKCS15TokenInfo", ASN1_COMPONENT(m_version), ASN1_COMPONENT(m_SerialNumber),
                  ASN1_OPTIONAL(m_manufacturerID), ASN1_OPTIONAL(m_label), ASN1_COMPONENT(m_tokenflags),
                  ASN1_OPTIONAL(m_seInfo), ASN1_OPTIONAL(m_recordInfo), ASN1_OPTIONAL(m_supportedAlgorithms),
                  ASN1_OPTIONAL(m_issuerId), ASN1_OPTIONAL(m_holderId), ASN1_OPTIONAL(m_lastUpdate),
                  ASN1_OPTIONAL(m_preferredLanguage))
};

// UnusedSpace ::= SEQUENCE { path Path, authId Identifier OPTIONAL,
//     accessControlRules SEQUENCE OF AccessControlRule OPTIONAL }
struct PKCS15UnusedSpace : Pkcs15Sequence<PKCS15UnusedSpace> {
    PKCS15PathEx<16> m_path;
    Asn1OctetString<4> m_authId;
    Asn1SequenceOf<PKCS15AccessControlRule, 16> m_accessControlRules;
    ASN1_SEQUENCE("PKCS15UnusedSpace", ASN1_COMPONENT(m_path), ASN1_OPTIONAL(m_authId),
                  ASN1_OPTIONAL(m_accessControlRules))
};

} // namespace vesk
