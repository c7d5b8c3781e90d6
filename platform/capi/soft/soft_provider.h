#pragma once
// capi_soft.so: the software provider that stands in for the Microsoft
// providers "Microsoft Enhanced RSA and AES Cryptographic Provider" (type
// 24) and "Microsoft Enhanced Cryptographic Provider v1.0" (type 1), on
// OpenSSL 3's libcrypto (the legacy provider for DES, RC2 and RC4).
//
// What it offers: hashes MD5, SHA-1, CALG_SSL3_SHAMD5 (MD5 then SHA-1, 36
// bytes) and, under type 24 only, SHA-256/384/512; session keys RC2, RC4,
// DES, two- and three-key 3DES and, under type 24 only, AES; RSA key pairs
// (default 2048 bits); the blobs SIMPLEBLOB, PLAINTEXTKEYBLOB,
// PUBLICKEYBLOB and PRIVATEKEYBLOB, numbers least significant byte first;
// PKCS#1 v1.5 signatures and encryption (OAEP with CRYPT_OAEP), results in
// CryptoAPI's reversed byte order.
//
// Key containers are per user: one file per container in
// <data folder>/capi-keys (folder 0700, files 0600), named by the hex of
// the container name's bytes and sealed with the user's protected-data key,
// so no key lies on disk in the clear. A key generated or imported without
// CRYPT_EXPORTABLE never leaves the provider as a private or plain blob.
//
// The module's entries are the 25 CP* functions of platform/capi/host/
// provider.h; registration is `vesk-capi register-defaults`.
#include <filesystem>

#include "core/runtime/os/paths.h"

namespace vesk::capi::soft {

// The folder of the calling user's key containers.
inline std::filesystem::path container_dir() { return vesk::paths::data_dir() / "capi-keys"; }

} // namespace vesk::capi::soft
