/*
 * Fixes the integer types, constants and structures that host, providers and CSP share, so that a
 * value means the same on each side of a call. The only executable code is one constexpr
 * conversion from a Win32 code to an HRESULT. The two key blob structures are packed because they
 * describe bytes in a buffer, while the others keep natural alignment because they are passed by
 * pointer between modules. Static assertions stop the build when a blob or enumeration layout
 * changes size.
 */
#pragma once
// The CryptoAPI types and codes that the providers, the CSP and the signing
// control use, as CryptoAPI defines them (values and layouts are fixed by
// the providers and blobs they exchange). Handles are opaque numbers.
// Wide strings are UTF-16 (char16_t), never wchar_t.
#include <cstddef>
#include <cstdint>

namespace vesk::capi {

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using ALG_ID = std::uint32_t;
using HCRYPTPROV = std::uintptr_t;
using HCRYPTKEY = std::uintptr_t;
using HCRYPTHASH = std::uintptr_t;
using LPCSTR = const char*;
using LPCWSTR = const char16_t*;
// A window as the provider sees it: an opaque value, never dereferenced.
using HWND = std::uintptr_t;

// These are typed constants and not macros, so a header that defines TRUE or FALSE as a macro
// before this one breaks the declarations.
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// Provider types.
inline constexpr DWORD PROV_RSA_FULL = 1;
inline constexpr DWORD PROV_RSA_AES = 24;

// Algorithm identifiers.
inline constexpr ALG_ID CALG_MD2 = 0x8001;
inline constexpr ALG_ID CALG_MD4 = 0x8002;
inline constexpr ALG_ID CALG_MD5 = 0x8003;
inline constexpr ALG_ID CALG_SHA1 = 0x8004;
// The joint 36-byte value of MD5 (16 bytes) and SHA-1 (20 bytes) that SSL 3 and early TLS sign.
inline constexpr ALG_ID CALG_SSL3_SHAMD5 = 0x8008;
inline constexpr ALG_ID CALG_SHA_256 = 0x800c;
inline constexpr ALG_ID CALG_SHA_384 = 0x800d;
inline constexpr ALG_ID CALG_SHA_512 = 0x800e;
// An identifier packs a class in bits 13 to 15, a type in bits 9 to 12 and a number below.
// CALG_RSA_KEYX is 0xa000 (key exchange) plus 0x0400 (RSA); CALG_AES_256 is 0x6000 (data
// encryption) plus 0x0600 (block cipher) plus 0x10.
inline constexpr ALG_ID CALG_RSA_SIGN = 0x2400;
inline constexpr ALG_ID CALG_RSA_KEYX = 0xa400;
inline constexpr ALG_ID CALG_DES = 0x6601;
inline constexpr ALG_ID CALG_RC2 = 0x6602;
inline constexpr ALG_ID CALG_3DES = 0x6603;
inline constexpr ALG_ID CALG_3DES_112 = 0x6609;
inline constexpr ALG_ID CALG_AES_128 = 0x660e;
inline constexpr ALG_ID CALG_AES_192 = 0x660f;
inline constexpr ALG_ID CALG_AES_256 = 0x6610;
inline constexpr ALG_ID CALG_RC4 = 0x6801;

// Key specs.
inline constexpr DWORD AT_KEYEXCHANGE = 1;
// A key spec picks one of the two key pairs a container can hold. The values are not bits to
// combine.
inline constexpr DWORD AT_SIGNATURE = 2;

// CryptAcquireContext flags.
inline constexpr DWORD CRYPT_NEWKEYSET = 0x8;
// CryptAcquireContext with this flag deletes the container and yields no handle that needs
// releasing.
inline constexpr DWORD CRYPT_DELETEKEYSET = 0x10;
inline constexpr DWORD CRYPT_MACHINE_KEYSET = 0x20;
inline constexpr DWORD CRYPT_SILENT = 0x40;
// Four bits, not one, so a test has to compare the masked flags with the whole constant.
inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;

// Key flags (the high 16 bits of CryptGenKey's flags carry the size).
inline constexpr DWORD CRYPT_EXPORTABLE = 0x1;
// Size and flags are combined with OR: an exportable 2048-bit key is asked for with 0x08000001.
inline constexpr DWORD CRYPT_USER_PROTECTED = 0x2;
// Flag values are distinct only within one call's set: 0x10 is also CRYPT_DELETEKEYSET and
// CRYPT_WRITE, and 0x40 is both CRYPT_SILENT and CRYPT_OAEP.
inline constexpr DWORD CRYPT_NO_SALT = 0x10;
// CryptEncrypt / CryptDecrypt.
inline constexpr DWORD CRYPT_OAEP = 0x40;
// CryptSignHash / CryptVerifySignature.
inline constexpr DWORD CRYPT_NOHASHOID = 0x1;

// Blob types and version.
inline constexpr BYTE SIMPLEBLOB = 0x1;
inline constexpr BYTE PUBLICKEYBLOB = 0x6;
inline constexpr BYTE PRIVATEKEYBLOB = 0x7;
inline constexpr BYTE PLAINTEXTKEYBLOB = 0x8;
inline constexpr BYTE CUR_BLOB_VERSION = 2;
// The number is stored low byte first, so the blob's bytes 52 53 41 31 read as the text.
inline constexpr DWORD RSA1_MAGIC = 0x31415352; // "RSA1", public
inline constexpr DWORD RSA2_MAGIC = 0x32415352; // "RSA2", private

// Provider parameters.
inline constexpr DWORD PP_ENUMALGS = 1;
inline constexpr DWORD PP_ENUMCONTAINERS = 2;
inline constexpr DWORD PP_IMPTYPE = 3;
inline constexpr DWORD PP_NAME = 4;
inline constexpr DWORD PP_VERSION = 5;
inline constexpr DWORD PP_CONTAINER = 6;
inline constexpr DWORD PP_PROVTYPE = 16;
inline constexpr DWORD PP_ENUMALGS_EX = 22;
inline constexpr DWORD PP_KEYEXCHANGE_PIN = 0x20;
inline constexpr DWORD PP_SIGNATURE_PIN = 0x21;
inline constexpr DWORD PP_UNIQUE_CONTAINER = 36;
inline constexpr DWORD PP_USER_CERTSTORE = 42;
inline constexpr DWORD PP_SMARTCARD_READER = 43;
inline constexpr DWORD PP_SMARTCARD_GUID = 45;
inline constexpr DWORD PP_ROOT_CERTSTORE = 46;
inline constexpr DWORD CRYPT_FIRST = 1;
inline constexpr DWORD CRYPT_NEXT = 2;
// Implementation types are bits: mixed (3) includes the software bit (2), and a mixed provider on
// a removable device reports 3 | 8 = 11.
inline constexpr DWORD CRYPT_IMPL_MIXED = 3;
inline constexpr DWORD CRYPT_IMPL_SOFTWARE = 2;
inline constexpr DWORD CRYPT_IMPL_REMOVABLE = 8;

// Hash parameters.
inline constexpr DWORD HP_ALGID = 1;
// Reading the value finishes the hash; no more data can be added to it afterwards.
inline constexpr DWORD HP_HASHVAL = 2;
inline constexpr DWORD HP_HASHSIZE = 4;

// Key parameters.
inline constexpr DWORD KP_IV = 1;
inline constexpr DWORD KP_PADDING = 3;
inline constexpr DWORD KP_MODE = 4;
inline constexpr DWORD KP_PERMISSIONS = 6;
inline constexpr DWORD KP_ALGID = 7;
inline constexpr DWORD KP_BLOCKLEN = 8;
// Block and key lengths are given in bits, so AES-128 answers 128 and not 16.
inline constexpr DWORD KP_KEYLEN = 9;
inline constexpr DWORD KP_EFFECTIVE_KEYLEN = 19;
inline constexpr DWORD KP_CERTIFICATE = 26;
inline constexpr DWORD KP_KEYEXCHANGE_PIN = 32;
inline constexpr DWORD KP_SIGNATURE_PIN = 33;
inline constexpr DWORD PKCS5_PADDING = 1;
inline constexpr DWORD CRYPT_MODE_CBC = 1;
inline constexpr DWORD CRYPT_MODE_ECB = 2;
inline constexpr DWORD CRYPT_ENCRYPT = 0x1;
inline constexpr DWORD CRYPT_DECRYPT = 0x2;
inline constexpr DWORD CRYPT_EXPORT = 0x4;
inline constexpr DWORD CRYPT_READ = 0x8;
inline constexpr DWORD CRYPT_WRITE = 0x10;
inline constexpr DWORD CRYPT_MAC = 0x20;

// CryptoAPI codes.
inline constexpr DWORD NTE_BAD_UID = 0x80090001;
// As DWORDs these codes are large positive numbers, so a test for less than zero never recognises
// a failure.
inline constexpr DWORD NTE_BAD_HASH = 0x80090002;
inline constexpr DWORD NTE_BAD_KEY = 0x80090003;
inline constexpr DWORD NTE_BAD_LEN = 0x80090004;
inline constexpr DWORD NTE_BAD_DATA = 0x80090005;
inline constexpr DWORD NTE_BAD_SIGNATURE = 0x80090006;
inline constexpr DWORD NTE_BAD_VER = 0x80090007;
inline constexpr DWORD NTE_BAD_ALGID = 0x80090008;
inline constexpr DWORD NTE_BAD_FLAGS = 0x80090009;
inline constexpr DWORD NTE_BAD_TYPE = 0x8009000A;
inline constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000B;
inline constexpr DWORD NTE_BAD_HASH_STATE = 0x8009000C;
inline constexpr DWORD NTE_NO_KEY = 0x8009000D;
inline constexpr DWORD NTE_NO_MEMORY = 0x8009000E;
inline constexpr DWORD NTE_EXISTS = 0x8009000F;
inline constexpr DWORD NTE_PERM = 0x80090010;
inline constexpr DWORD NTE_NOT_FOUND = 0x80090011;
inline constexpr DWORD NTE_BAD_PROV_TYPE = 0x80090014;
inline constexpr DWORD NTE_BAD_PUBLIC_KEY = 0x80090015;
inline constexpr DWORD NTE_BAD_KEYSET = 0x80090016;
inline constexpr DWORD NTE_PROV_TYPE_NOT_DEF = 0x80090017;
inline constexpr DWORD NTE_PROV_TYPE_ENTRY_BAD = 0x80090018;
inline constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019;
inline constexpr DWORD NTE_KEYSET_ENTRY_BAD = 0x8009001A;
inline constexpr DWORD NTE_PROV_TYPE_NO_MATCH = 0x8009001B;
inline constexpr DWORD NTE_PROVIDER_DLL_FAIL = 0x8009001D;
inline constexpr DWORD NTE_PROV_DLL_NOT_FOUND = 0x8009001E;
inline constexpr DWORD NTE_BAD_KEYSET_PARAM = 0x8009001F;
inline constexpr DWORD NTE_FAIL = 0x80090020;
inline constexpr DWORD NTE_SYS_ERR = 0x80090021;
inline constexpr DWORD NTE_SILENT_CONTEXT = 0x80090022;
inline constexpr DWORD NTE_BUFFER_TOO_SMALL = 0x80090028;
inline constexpr DWORD NTE_NOT_SUPPORTED = 0x80090029;
inline constexpr DWORD SCARD_E_CANCELLED = 0x80100002;
inline constexpr DWORD SCARD_E_NO_SMARTCARD = 0x8010000C;
inline constexpr DWORD SCARD_E_NO_READERS_AVAILABLE = 0x8010002E;
inline constexpr DWORD SCARD_W_WRONG_CHV = 0x8010006B;
inline constexpr DWORD SCARD_W_CHV_BLOCKED = 0x8010006C;
inline constexpr DWORD SCARD_W_CANCELLED_BY_USER = 0x8010006E;
inline constexpr DWORD NTE_TOKEN_KEYSET_STORAGE_FULL = 0x80090023;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
// Reported when a caller's buffer is too short; the certificate calls then put the needed size in
// the length argument.
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
// Also the normal end of a certificate search or enumeration, not only a failure.
inline constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;

// HRESULTs of registration.
using HRESULT = std::int32_t;
inline constexpr HRESULT S_OK = 0;
// Keeps the low 16 bits and adds the failure bit and the Win32 facility: ERROR_ACCESS_DENIED (5)
// becomes 0x80070005. Zero stays S_OK, so success is not turned into a failure.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD e) {
    return e == 0 ? 0 : HRESULT((e & 0xFFFF) | 0x80070000u);
}

#pragma pack(push, 1)
// The first 8 bytes of a key blob. In a PUBLICKEYBLOB an RSAPUBKEY and then the modulus follow
// without gaps.
struct BLOBHEADER {
    BYTE bType;
    BYTE bVersion;
    WORD reserved;
    ALG_ID aiKeyAlg;
};
struct RSAPUBKEY {
    DWORD magic;
    // The modulus length in bits. The modulus takes bitlen / 8 bytes, least significant first:
    // 2048 bits are 256 bytes, which makes a public blob of 8 + 12 + 256 = 276 bytes.
    DWORD bitlen;
    // Only 32 bits wide, so a key with a longer public exponent cannot be expressed in a blob.
    DWORD pubexp;
};
#pragma pack(pop)
static_assert(sizeof(BLOBHEADER) == 8 && sizeof(RSAPUBKEY) == 12);

// Each member is four-byte aligned or a char array of a multiple of four, so there is no padding:
// 3 * 4 + 20 = 32.
struct PROV_ENUMALGS {
    ALG_ID aiAlgid;
    DWORD dwBitLen;
    DWORD dwNameLen;
    char szName[20];
};
// Six DWORDs, the short name, one DWORD and the long name: 24 + 20 + 4 + 40 = 88.
struct PROV_ENUMALGS_EX {
    ALG_ID aiAlgid;
    DWORD dwDefaultLen;
    DWORD dwMinLen;
    DWORD dwMaxLen;
    DWORD dwProtocols;
    DWORD dwNameLen;
    char szName[20];
    DWORD dwLongNameLen;
    char szLongName[40];
};
static_assert(sizeof(PROV_ENUMALGS) == 32 && sizeof(PROV_ENUMALGS_EX) == 88);

// What the host hands CPAcquireContext.
using CRYPT_VERIFY_IMAGE_A = BOOL (*)(LPCSTR image, const BYTE* signature);
using CRYPT_RETURN_HWND = void (*)(HWND* window);
// Must stay outside the packed region: on a 64-bit build padding after Version and dwProvType
// aligns the pointers that follow, and both sides of the call have to agree on it.
struct VTableProvStruc {
    DWORD Version;             // 3
    CRYPT_VERIFY_IMAGE_A FuncVerifyImage;
    CRYPT_RETURN_HWND FuncReturnhWnd;
    DWORD dwProvType;
    BYTE* pbContextInfo;
    DWORD cbContextInfo;
    char* pszProvName;
};

// Holds only pointers to its two names, so a plain copy of the structure does not carry the text
// along.
struct CRYPT_KEY_PROV_INFO {
    char16_t* pwszContainerName;
    char16_t* pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;
    DWORD cProvParam;
    void* rgProvParam;
    DWORD dwKeySpec;
};

// The provider registration key below the machine hive's Software.
inline constexpr const char* kProviderKey = "Microsoft\\Cryptography\\Defaults\\Provider";
inline constexpr const char* kProviderTypesKey = "Microsoft\\Cryptography\\Defaults\\Provider Types";
inline constexpr const char* kEnhancedAesProvider = "Microsoft Enhanced RSA and AES Cryptographic Provider";
inline constexpr const char* kEnhancedProvider = "Microsoft Enhanced Cryptographic Provider v1.0";
inline constexpr const char* kBaseProvider = "Microsoft Base Cryptographic Provider v1.0";

} // namespace vesk::capi
