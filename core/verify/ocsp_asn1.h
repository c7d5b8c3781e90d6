#pragma once
// The ASN.1 records of RFC 6960 OCSP messages (private to this folder). The
// message objects hold these; single requests and single responses are
// counted objects of their own inside the lists.
#include "core/asn1/asn1.h"
#include "core/cert/ext/general_name.h"
#include "core/cert/x509cert/cert_blocks.h"
#include "core/cert/x509cert/extension.h"

namespace vesk::ocsp_asn1 {

using Extensions = Asn1Ref<CCertExtensionList>;

// CertID ::= SEQUENCE {
//     hashAlgorithm   AlgorithmIdentifier,
//     issuerNameHash  OCTET STRING,
//     issuerKeyHash   OCTET STRING,
//     serialNumber    CertificateSerialNumber }   -- contents kept unchanged
struct CertID : Asn1Sequence<CertID> {
    AlgorithmIdentifier m_hashAlgorithm;
    Asn1OctetString<> m_issuerNameHash;
    Asn1OctetString<> m_issuerKeyHash;
    Asn1Integer<> m_serialNumber;
    ASN1_SEQUENCE("CertID", ASN1_COMPONENT(m_hashAlgorithm), ASN1_COMPONENT(m_issuerNameHash),
                  ASN1_COMPONENT(m_issuerKeyHash), ASN1_COMPONENT(m_serialNumber))
};

// Request ::= SEQUENCE {
//     reqCert                  CertID,
//     singleRequestExtensions  [0] EXPLICIT Extensions OPTIONAL }
struct Request : Asn1Sequence<Request> {
    CertID m_reqCert;
    Asn1ExplicitTag<0x80, Extensions> m_singleRequestExtensions;
    ASN1_SEQUENCE("Request", ASN1_COMPONENT(m_reqCert), ASN1_OPTIONAL(m_singleRequestExtensions))
};

// Signature ::= SEQUENCE {
//     signatureAlgorithm  AlgorithmIdentifier,
//     signature           BIT STRING,
//     certs               [0] EXPLICIT SEQUENCE OF Certificate OPTIONAL }   -- each kept as its DER
struct Signature : Asn1Sequence<Signature> {
    AlgorithmIdentifier m_signatureAlgorithm;
    Asn1BitString<> m_signature;
    Asn1ExplicitTag<0x80, Asn1SequenceOf<Asn1Blob<>>> m_certs;
    ASN1_SEQUENCE("Signature", ASN1_COMPONENT(m_signatureAlgorithm), ASN1_COMPONENT(m_signature),
                  ASN1_OPTIONAL(m_certs))
};

// TBSRequest ::= SEQUENCE {
//     version            [0] EXPLICIT Version DEFAULT v1,
//     requestorName      [1] EXPLICIT GeneralName OPTIONAL,
//     requestList        SEQUENCE OF Request,
//     requestExtensions  [2] EXPLICIT Extensions OPTIONAL }
template <class Entry>
struct TBSRequest : Asn1Sequence<TBSRequest<Entry>> {
    using asn1_self = TBSRequest<Entry>;
    Asn1ExplicitTag<0x80, Asn1Integer<>> m_version;
    Asn1ExplicitTag<0x81, GeneralName> m_requestorName;
    Asn1SequenceOf<Entry> m_requestList;
    Asn1ExplicitTag<0x82, Extensions> m_requestExtensions;
    ASN1_SEQUENCE("TBSRequest", ASN1_OPTIONAL(m_version), ASN1_OPTIONAL(m_requestorName),
                  ASN1_COMPONENT(m_requestList), ASN1_OPTIONAL(m_requestExtensions))
};

// OCSPRequest ::= SEQUENCE {
//     tbsRequest         TBSRequest,
//     optionalSignature  [0] EXPLICIT Signature OPTIONAL }
template <class Entry>
struct OCSPRequest : Asn1Sequence<OCSPRequest<Entry>> {
    using asn1_self = OCSPRequest<Entry>;
    TBSRequest<Entry> m_tbs;
    Asn1ExplicitTag<0x80, Signature> m_optionalSignature;
    ASN1_SEQUENCE("OCSPRequest", ASN1_COMPONENT(m_tbs), ASN1_OPTIONAL(m_optionalSignature))

    OCSPRequest() {
        m_tbs.m_requestList.set_present();
        m_optionalSignature.set_absent();
    }
};

// RevokedInfo ::= SEQUENCE {
//     revocationTime    GeneralizedTime,
//     revocationReason  [0] EXPLICIT CRLReason OPTIONAL }
struct RevokedInfo : Asn1Sequence<RevokedInfo, 0x81> {
    Asn1GeneralizedTime<> m_revocationTime;
    Asn1ExplicitTag<0x80, Asn1Integer<-1, 10>> m_revocationReason;
    ASN1_SEQUENCE("RevokedInfo", ASN1_COMPONENT(m_revocationTime), ASN1_OPTIONAL(m_revocationReason))
};

// CertStatus ::= CHOICE {
//     good     [0] IMPLICIT NULL,
//     revoked  [1] IMPLICIT RevokedInfo,
//     unknown  [2] IMPLICIT NULL }
struct CertStatus : Asn1Choice<CertStatus> {
    Asn1Null<0x80> m_good;
    RevokedInfo m_revoked;
    Asn1Null<0x82> m_unknown;
    ASN1_CHOICE("CertStatus", ASN1_ALTERNATIVE(m_good), ASN1_ALTERNATIVE(m_revoked), ASN1_ALTERNATIVE(m_unknown))
};

// SingleResponse ::= SEQUENCE {
//     certID            CertID,
//     certStatus        CertStatus,
//     thisUpdate        GeneralizedTime,
//     nextUpdate        [0] EXPLICIT GeneralizedTime OPTIONAL,
//     singleExtensions  [1] EXPLICIT Extensions OPTIONAL }
struct SingleResponse : Asn1Sequence<SingleResponse> {
    CertID m_certID;
    CertStatus m_certStatus;
    Asn1GeneralizedTime<> m_thisUpdate;
    Asn1ExplicitTag<0x80, Asn1GeneralizedTime<>> m_nextUpdate;
    Asn1ExplicitTag<0x81, Extensions> m_singleExtensions;
    ASN1_SEQUENCE("SingleResponse", ASN1_COMPONENT(m_certID), ASN1_COMPONENT(m_certStatus),
                  ASN1_COMPONENT(m_thisUpdate), ASN1_OPTIONAL(m_nextUpdate), ASN1_OPTIONAL(m_singleExtensions))
};

// ResponderID ::= CHOICE {
//     byName  [1] Name,      -- kept as the Name's DER
//     byKey   [2] KeyHash }  -- OCTET STRING, SHA-1 of the responder's key
struct ResponderID : Asn1Choice<ResponderID> {
    Asn1ExplicitTag<0x81, Asn1Blob<>> m_byName;
    Asn1ExplicitTag<0x82, Asn1OctetString<>> m_byKey;
    ASN1_CHOICE("ResponderID", ASN1_ALTERNATIVE(m_byName), ASN1_ALTERNATIVE(m_byKey))
};

// ResponseData ::= SEQUENCE {
//     version             [0] EXPLICIT Version DEFAULT v1,
//     responderID         ResponderID,
//     producedAt          GeneralizedTime,
//     responses           SEQUENCE OF SingleResponse,
//     responseExtensions  [1] EXPLICIT Extensions OPTIONAL }
template <class Single>
struct ResponseData : Asn1Sequence<ResponseData<Single>> {
    using asn1_self = ResponseData<Single>;
    Asn1ExplicitTag<0x80, Asn1Integer<>> m_version;
    ResponderID m_responderID;
    Asn1GeneralizedTime<> m_producedAt;
    Asn1SequenceOf<Single> m_responses;
    Asn1ExplicitTag<0x81, Extensions> m_responseExtensions;
    ASN1_SEQUENCE("ResponseData", ASN1_OPTIONAL(m_version), ASN1_COMPONENT(m_responderID),
                  ASN1_COMPONENT(m_producedAt), ASN1_COMPONENT(m_responses), ASN1_OPTIONAL(m_responseExtensions))
};

// BasicOCSPResponse ::= SEQUENCE {
//     tbsResponseData     ResponseData,
//     signatureAlgorithm  AlgorithmIdentifier,
//     signature           BIT STRING,
//     certs               [0] EXPLICIT SEQUENCE OF Certificate OPTIONAL }   -- each kept as its DER
template <class Single>
struct BasicOCSPResponse : Asn1Sequence<BasicOCSPResponse<Single>> {
    using asn1_self = BasicOCSPResponse<Single>;
    ResponseData<Single> m_tbs;
    AlgorithmIdentifier m_signatureAlgorithm;
    Asn1BitString<> m_signature;
    Asn1ExplicitTag<0x80, Asn1SequenceOf<Asn1Blob<>>> m_certs;
    ASN1_SEQUENCE("BasicOCSPResponse", ASN1_COMPONENT(m_tbs), ASN1_COMPONENT(m_signatureAlgorithm),
                  ASN1_COMPONENT(m_signature), ASN1_OPTIONAL(m_certs))

    BasicOCSPResponse() {
        m_tbs.m_responses.set_present();
        m_tbs.m_version.set_absent();
        m_signatureAlgorithm.m_algorithm.set_absent();
    }
};

// The signed part of a received BasicOCSPResponse, kept as it came.
struct ReceivedBasic : Asn1Sequence<ReceivedBasic> {
    Asn1Blob<> m_tbs;
    Asn1Blob<> m_signatureAlgorithm;
    Asn1Blob<> m_signature;
    Asn1Blob<> m_certs;
    ASN1_SEQUENCE("BasicOCSPResponse", ASN1_COMPONENT(m_tbs), ASN1_COMPONENT(m_signatureAlgorithm),
                  ASN1_COMPONENT(m_signature), ASN1_OPTIONAL(m_certs))
};

// ResponseBytes ::= SEQUENCE {
//     responseType  OBJECT IDENTIFIER,
//     response      OCTET STRING }
struct ResponseBytes : Asn1Sequence<ResponseBytes> {
    Asn1ObjectIdentifier<> m_responseType;
    Asn1OctetString<> m_response;
    ASN1_SEQUENCE("ResponseBytes", ASN1_COMPONENT(m_responseType), ASN1_COMPONENT(m_response))
};

// OCSPResponse ::= SEQUENCE {
//     responseStatus  OCSPResponseStatus,   -- ENUMERATED
//     responseBytes   [0] EXPLICIT ResponseBytes OPTIONAL }
struct OCSPResponse : Asn1Sequence<OCSPResponse> {
    Asn1Integer<-1, 10> m_responseStatus;
    Asn1ExplicitTag<0x80, ResponseBytes> m_responseBytes;
    ASN1_SEQUENCE("OCSPResponse", ASN1_COMPONENT(m_responseStatus), ASN1_OPTIONAL(m_responseBytes))

    OCSPResponse() { m_responseBytes.set_absent(); }
};

} // namespace vesk::ocsp_asn1
