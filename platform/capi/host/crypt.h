#pragma once
// libveskcapi.so: the CryptoAPI host. Providers are found by name in the
// machine hive (Software\Microsoft\Cryptography\Defaults\Provider\<name>,
// values "Image Path" and "Type") and loaded only from a path that
// vesk::paths::trusted_module_path accepts; the user hive is never asked.
// The Crypt* functions hand out host handles and map them to the provider's
// own; a handle the host did not hand out (or one already released) gives
// NTE_BAD_UID, NTE_BAD_KEY or NTE_BAD_HASH by its kind. Every function
// returns TRUE or FALSE and leaves a CryptoAPI code as the thread's last
// error (vyx::GetLastError).
//
//   HCRYPTPROV prov = 0;
//   if (CryptAcquireContextA(&prov, nullptr, kEnhancedAesProvider, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) ...
//   CryptReleaseContext(prov, 0);
#include "platform/capi/host/capi.h"

#define VESK_CAPI_EXPORT __attribute__((visibility("default")))

extern "C" {
using namespace vesk::capi;

VESK_CAPI_EXPORT BOOL CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR szContainer, LPCSTR szProvider,
                                           DWORD dwProvType, DWORD dwFlags);
VESK_CAPI_EXPORT BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                                           DWORD dwProvType, DWORD dwFlags);
VESK_CAPI_EXPORT BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
VESK_CAPI_EXPORT BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
VESK_CAPI_EXPORT BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                        DWORD dwFlags);
VESK_CAPI_EXPORT BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);

VESK_CAPI_EXPORT BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
VESK_CAPI_EXPORT BOOL CryptDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags,
                                     HCRYPTKEY* phKey);
VESK_CAPI_EXPORT BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
VESK_CAPI_EXPORT BOOL CryptDestroyKey(HCRYPTKEY hKey);
VESK_CAPI_EXPORT BOOL CryptDuplicateKey(HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags, HCRYPTKEY* phKey);
VESK_CAPI_EXPORT BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
VESK_CAPI_EXPORT BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                       DWORD dwFlags);
VESK_CAPI_EXPORT BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags,
                                     BYTE* pbData, DWORD* pdwDataLen);
VESK_CAPI_EXPORT BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                                     DWORD dwFlags, HCRYPTKEY* phKey);
VESK_CAPI_EXPORT BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                                   DWORD* pdwDataLen, DWORD dwBufLen);
VESK_CAPI_EXPORT BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                                   DWORD* pdwDataLen);

VESK_CAPI_EXPORT BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                                      HCRYPTHASH* phHash);
VESK_CAPI_EXPORT BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
VESK_CAPI_EXPORT BOOL CryptHashSessionKey(HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags);
VESK_CAPI_EXPORT BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
VESK_CAPI_EXPORT BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                        DWORD dwFlags);
VESK_CAPI_EXPORT BOOL CryptDuplicateHash(HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags, HCRYPTHASH* phHash);
VESK_CAPI_EXPORT BOOL CryptDestroyHash(HCRYPTHASH hHash);
VESK_CAPI_EXPORT BOOL CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR szDescription, DWORD dwFlags,
                                     BYTE* pbSignature, DWORD* pdwSigLen);
VESK_CAPI_EXPORT BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                                     BYTE* pbSignature, DWORD* pdwSigLen);
VESK_CAPI_EXPORT BOOL CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                                            HCRYPTKEY hPubKey, LPCSTR szDescription, DWORD dwFlags);
VESK_CAPI_EXPORT BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                                            HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags);

} // extern "C"
