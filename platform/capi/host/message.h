#pragma once
// Signed messages of the host: the private key of a certificate (from its
// CERT_KEY_PROV_INFO_PROP_ID, so a card certificate reaches the card's
// provider) and CryptSignMessage, which builds the SignedData with the
// core's signed-data code and signs through the key's provider with
// CryptSignHash. RSA PKCS#1 v1.5 only.
#include "platform/capi/host/certs.h"

namespace vesk::capi {

struct CRYPT_ATTRIBUTE {
    char* pszObjId;
    DWORD cValue;
    CRYPT_DATA_BLOB* rgValue; // each one DER value
};
using CRL_CONTEXT = void;
struct CRYPT_SIGN_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgEncodingType;
    PCCERT_CONTEXT pSigningCert;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    void* pvHashAuxInfo;
    DWORD cMsgCert;
    PCCERT_CONTEXT* rgpMsgCert;
    DWORD cMsgCrl;
    const CRL_CONTEXT** rgpMsgCrl;
    DWORD cAuthAttr;
    CRYPT_ATTRIBUTE* rgAuthAttr;
    DWORD cUnauthAttr;
    CRYPT_ATTRIBUTE* rgUnauthAttr;
    DWORD dwFlags;
    DWORD dwInnerContentType;
};

inline constexpr DWORD CRYPT_ACQUIRE_CACHE_FLAG = 0x1;
inline constexpr DWORD CRYPT_ACQUIRE_SILENT_FLAG = 0x40;
inline constexpr DWORD CRYPT_E_NO_KEY_PROPERTY = 0x8009200B;
inline constexpr DWORD CRYPT_E_UNKNOWN_ALGO = 0x80091002;
inline constexpr DWORD CRYPT_E_UNEXPECTED_ENCODING = 0x80091005;
inline constexpr const char* szOID_OIWSEC_sha1 = "1.3.14.3.2.26";
inline constexpr const char* szOID_NIST_sha256 = "2.16.840.1.101.3.4.2.1";
inline constexpr const char* szOID_RSA_signingTime = "1.2.840.113549.1.9.5";

} // namespace vesk::capi

extern "C" {
using namespace vesk::capi;

// The provider handle and key spec of the certificate's key. With
// CRYPT_ACQUIRE_CACHE_FLAG the handle is kept on the context
// (CERT_KEY_PROV_HANDLE_PROP_ID), later calls hand out that one and
// *pfCallerFreeProv is FALSE; otherwise it is TRUE and the caller releases it. CRYPT_E_NO_KEY_PROPERTY without key provider
// information; the provider's code when the container cannot be opened.
VESK_CAPI_EXPORT BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* pvParameters,
                                                        HCRYPTPROV* phCryptProv, DWORD* pdwKeySpec,
                                                        BOOL* pfCallerFreeProv);
// A DER ContentInfo of SignedData over the concatenated parts, attached or
// detached, one signer (pSigningCert, whose key is used), the message's
// certificates rgpMsgCert, the authenticated attributes rgAuthAttr (content
// type and message digest are added). SHA-1, SHA-256, SHA-384, SHA-512.
// The size question (pbSignedBlob null) gives an upper bound and signs
// nothing. PKCS_7_ASN_ENCODING only; no CRLs, unauthenticated attributes,
// flags or inner content types.
VESK_CAPI_EXPORT BOOL CryptSignMessage(const CRYPT_SIGN_MESSAGE_PARA* pSignPara, BOOL fDetachedSignature,
                                       DWORD cToBeSigned, const BYTE* rgpbToBeSigned[], DWORD rgcbToBeSigned[],
                                       BYTE* pbSignedBlob, DWORD* pcbSignedBlob);

} // extern "C"
