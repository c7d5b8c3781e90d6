#pragma once
// The certificate functions of the host: certificate contexts over the
// core library's certificate objects (VeskLoadCertificate decodes them),
// their properties, memory stores, and the RSA_CSP_PUBLICKEYBLOB encoding.
// The per-user system stores "MY", "CA" and "ROOT" (CERT_STORE_PROV_SYSTEM,
// CertOpenSystemStore) are the files of platform/capi/sysstore: a system
// store handle reads them afresh at each enumeration or search from the
// start, and adds, deletes and property changes go to them at once. The
// properties kept there are the key provider information, enhanced key
// usage, friendly name, description and key identifier; others live only
// in the context.
//
// A context is counted: CertCreateCertificateContext, CertDuplicate... and
// every context a store hands out carry one reference that
// CertFreeCertificateContext gives back. A store keeps its own copies of
// what is added; CertCloseStore drops them (contexts handed out stay valid
// until freed). Failures leave a CryptoAPI code as the last error.
#include "platform/capi/host/crypt.h"

namespace vesk::capi {

struct CRYPT_INTEGER_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
using CRYPT_DATA_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_HASH_BLOB = CRYPT_INTEGER_BLOB;
using CERT_NAME_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_OBJID_BLOB = CRYPT_INTEGER_BLOB;
struct CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE* pbData;
    DWORD cUnusedBits;
};
struct CRYPT_ALGORITHM_IDENTIFIER {
    char* pszObjId;
    CRYPT_OBJID_BLOB Parameters;
};
struct CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
};
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
// The decoded fields a caller reads. Extensions are not listed here (the
// certificate object gives them); cExtension is 0.
struct CERT_INFO {
    DWORD dwVersion; // 0 for v1, 2 for v3
    CRYPT_INTEGER_BLOB SerialNumber; // least significant byte first
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;           // DER
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;          // DER
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo; // filled when the key's algorithm is registered
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    DWORD cExtension;
    void* rgExtension;
};
using HCERTSTORE = void*;
struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    CERT_INFO* pCertInfo;
    HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;
struct CERT_ENHKEY_USAGE {
    DWORD cUsageIdentifier;
    char** rgpszUsageIdentifier;
};

inline constexpr DWORD X509_ASN_ENCODING = 0x1;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x10000;
inline const LPCSTR CERT_STORE_PROV_MEMORY = reinterpret_cast<LPCSTR>(2);
inline const LPCSTR CERT_STORE_PROV_SYSTEM_A = reinterpret_cast<LPCSTR>(9);
inline const LPCSTR CERT_STORE_PROV_SYSTEM_W = reinterpret_cast<LPCSTR>(10);
inline const LPCSTR CERT_STORE_PROV_SYSTEM = CERT_STORE_PROV_SYSTEM_W;
inline const LPCSTR RSA_CSP_PUBLICKEYBLOB = reinterpret_cast<LPCSTR>(19);
inline constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 1u << 16;
inline constexpr DWORD CERT_SYSTEM_STORE_LOCATION_MASK = 0x00FF0000;
// A provider handle (HCRYPTPROV) owned by the context: released when it is
// replaced or the context goes.
inline constexpr DWORD CERT_KEY_PROV_HANDLE_PROP_ID = 1;
inline constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;
inline constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
inline constexpr DWORD CERT_HASH_PROP_ID = CERT_SHA1_HASH_PROP_ID;
inline constexpr DWORD CERT_ENHKEY_USAGE_PROP_ID = 9;
inline constexpr DWORD CERT_FRIENDLY_NAME_PROP_ID = 11;
inline constexpr DWORD CERT_DESCRIPTION_PROP_ID = 13;
inline constexpr DWORD CERT_KEY_IDENTIFIER_PROP_ID = 20;
inline constexpr DWORD CERT_STORE_ADD_NEW = 1;
inline constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
inline constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;
inline constexpr DWORD CERT_FIND_ANY = 0;
inline constexpr DWORD CERT_FIND_SHA1_HASH = 0x10000;
inline constexpr DWORD CERT_FIND_HASH = CERT_FIND_SHA1_HASH;
inline constexpr DWORD CERT_FIND_ENHKEY_USAGE = 0xA0000;
inline constexpr DWORD CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG = 0x2;
inline constexpr DWORD CRYPT_E_EXISTS = 0x80092005;
inline constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;
inline constexpr DWORD CRYPT_E_BAD_ENCODE = 0x80092002;

} // namespace vesk::capi

extern "C" {
using namespace vesk::capi;

VESK_CAPI_EXPORT PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                                             DWORD cbCertEncoded);
VESK_CAPI_EXPORT PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
VESK_CAPI_EXPORT BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
VESK_CAPI_EXPORT BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                                        const void* pvData);
VESK_CAPI_EXPORT BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                                        DWORD* pcbData);
VESK_CAPI_EXPORT HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV hCryptProv,
                                          DWORD dwFlags, const void* pvPara);
// The current user's "MY", "CA" or "ROOT" (any letter case); another name
// gives ERROR_INVALID_PARAMETER. hProv is not used.
VESK_CAPI_EXPORT HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV hProv, LPCSTR szSubsystemProtocol);
VESK_CAPI_EXPORT HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV hProv, LPCWSTR szSubsystemProtocol);
VESK_CAPI_EXPORT HCERTSTORE CertDuplicateStore(HCERTSTORE hCertStore);
VESK_CAPI_EXPORT BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);
VESK_CAPI_EXPORT BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                                       DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext);
VESK_CAPI_EXPORT BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                                       const BYTE* pbCertEncoded, DWORD cbCertEncoded,
                                                       DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext);
VESK_CAPI_EXPORT PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);
VESK_CAPI_EXPORT PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                                           DWORD dwFindFlags, DWORD dwFindType, const void* pvFindPara,
                                                           PCCERT_CONTEXT pPrevCertContext);
VESK_CAPI_EXPORT BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext);
VESK_CAPI_EXPORT BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                                        BYTE* pbEncoded, DWORD* pcbEncoded);
VESK_CAPI_EXPORT BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                                        DWORD cbEncoded, DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo);

} // extern "C"
