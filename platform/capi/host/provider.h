#pragma once
// The interface of a provider module as the host calls it: the 25 CP*
// entries with CryptoAPI's signatures (a module that lacks one is refused),
// and the two registration entries that `vesk-capi register` calls.
// Every CP* entry returns TRUE or FALSE and leaves a CryptoAPI code as the
// thread's last error (vyx::SetLastError).
#include "platform/capi/host/capi.h"

namespace vesk::capi {

#define VESK_CP_ENTRIES(X)                                                                                    \
    X(CPAcquireContext, BOOL, (HCRYPTPROV * phProv, LPCSTR szContainer, DWORD dwFlags, VTableProvStruc* pVTable)) \
    X(CPReleaseContext, BOOL, (HCRYPTPROV hProv, DWORD dwFlags))                                              \
    X(CPGenKey, BOOL, (HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY * phKey))                    \
    X(CPDeriveKey, BOOL, (HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY * phKey)) \
    X(CPDestroyKey, BOOL, (HCRYPTPROV hProv, HCRYPTKEY hKey))                                                 \
    X(CPSetKeyParam, BOOL, (HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)) \
    X(CPGetKeyParam, BOOL, (HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags)) \
    X(CPSetProvParam, BOOL, (HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags))            \
    X(CPGetProvParam, BOOL, (HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags)) \
    X(CPSetHashParam, BOOL, (HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)) \
    X(CPGetHashParam, BOOL, (HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags)) \
    X(CPExportKey, BOOL, (HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen)) \
    X(CPImportKey, BOOL, (HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey)) \
    X(CPEncrypt, BOOL, (HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen)) \
    X(CPDecrypt, BOOL, (HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen)) \
    X(CPCreateHash, BOOL, (HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash)) \
    X(CPHashData, BOOL, (HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags)) \
    X(CPHashSessionKey, BOOL, (HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags))           \
    X(CPSignHash, BOOL, (HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags, BYTE* pbSignature, DWORD* pdwSigLen)) \
    X(CPDestroyHash, BOOL, (HCRYPTPROV hProv, HCRYPTHASH hHash))                                              \
    X(CPVerifySignature, BOOL, (HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags)) \
    X(CPGenRandom, BOOL, (HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer))                                    \
    X(CPGetUserKey, BOOL, (HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey))                         \
    X(CPDuplicateHash, BOOL, (HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags, HCRYPTHASH* phHash)) \
    X(CPDuplicateKey, BOOL, (HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags, HCRYPTKEY* phKey))

#define VESK_CP_TYPEDEF(name, ret, args) using name##_fn = ret(*) args;
VESK_CP_ENTRIES(VESK_CP_TYPEDEF)
#undef VESK_CP_TYPEDEF

// The entries a module exports for `vesk-capi register` / `unregister`.
using DllRegisterServer_fn = HRESULT (*)();
using DllUnregisterServer_fn = HRESULT (*)();

} // namespace vesk::capi

// A provider module declares its 25 entries (C linkage, exported) with
//   using namespace vesk::capi;
//   VESK_CP_ENTRIES(VESK_CP_DECLARE)
#define VESK_CP_DECLARE(name, ret, args) extern "C" __attribute__((visibility("default"))) ret name args;
