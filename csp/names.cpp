/*
 * Maps CryptoAPI numbers to text, mostly by scanning small static tables, and manages the heap
 * memory behind the wiping buffer. A number without an entry gets a fallback: two of the functions
 * print the number into a per-thread buffer, the others return fixed text. The buffer class keeps
 * pointer and size in step, because Free needs the size to wipe the bytes before it releases them,
 * and Alloc goes through Free before it takes new memory.
 */
#include "csp/names.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/runtime/os/secure_buffer.h"

namespace vesk::csp {

namespace {

struct Named {
    DWORD value;
    const char* name;
};

// Scans from the front and returns the first match, so the tables need no sorting and may have
// gaps. A miss gives nullptr, which leaves the choice of fallback text to the caller.
template <std::size_t N>
const char* lookup(const Named (&table)[N], DWORD value) {
    for (const auto& n : table)
        if (n.value == value) return n.name;
    return nullptr;
}

// Shared by ProvParamName and AlgIdName: a second unnamed value on the same thread overwrites the
// text of the first, so copy the result if it must outlast the next call. The longest text,
// "Invalid Algid: " plus eight hex digits and the terminator, takes 24 of the 48 bytes.
thread_local char t_name[48];

const Named kProvParams[] = {
    {1, "PP_ENUMALGS"}, {2, "PP_ENUMCONTAINERS"}, {3, "PP_IMPTYPE"}, {4, "PP_NAME"}, {5, "PP_VERSION"},
    {6, "PP_CONTAINER"}, {7, "PP_CHANGE_PASSWORD"}, {8, "PP_KEYSET_SEC_DESCR"}, {9, "PP_CERTCHAIN"},
    {10, "PP_KEY_TYPE_SUBTYPE"}, {16, "PP_PROVTYPE"}, {17, "PP_KEYSTORAGE"}, {18, "PP_APPLI_CERT"},
    {19, "PP_SYM_KEYSIZE"}, {20, "PP_SESSION_KEYSIZE"}, {21, "PP_UI_PROMPT"}, {22, "PP_ENUMALGS_EX"},
    {25, "PP_ENUMMANDROOTS"}, {26, "PP_ENUMELECTROOTS"}, {27, "PP_KEYSET_TYPE"}, {31, "PP_ADMIN_PIN"},
    {32, "PP_KEYEXCHANGE_PIN"}, {33, "PP_SIGNATURE_PIN"}, {34, "PP_SIG_KEYSIZE_INC"}, {35, "PP_KEYX_KEYSIZE_INC"},
    {36, "PP_UNIQUE_CONTAINER"}, {37, "PP_SGC_INFO"}, {38, "PP_USE_HARDWARE_RNG"}, {39, "PP_KEYSPEC"},
    {40, "PP_ENUMEX_SIGNING_PROT"}, {41, "PP_CRYPT_COUNT_KEY_USE"}, {42, "PP_USER_CERTSTORE"},
    {43, "PP_SMARTCARD_READER"}, {45, "PP_SMARTCARD_GUID"}, {46, "PP_ROOT_CERTSTORE"},
};

const Named kKeyParams[] = {
    {1, "KP_IV"}, {2, "KP_SALT"}, {3, "KP_PADDING"}, {4, "KP_MODE"}, {5, "KP_MODE_BITS"}, {6, "KP_PERMISSIONS"},
    {7, "KP_ALGID"}, {8, "KP_BLOCKLEN"}, {9, "KP_KEYLEN"}, {10, "KP_SALT_EX"}, {11, "KP_P"}, {12, "KP_G"},
    {13, "KP_Q"}, {14, "KP_X"}, {15, "KP_Y"}, {16, "KP_RA"}, {17, "KP_RB"}, {18, "KP_INFO"},
    {19, "KP_EFFECTIVE_KEYLEN"}, {20, "KP_SCHANNEL_ALG"}, {21, "KP_CLIENT_RANDOM"}, {22, "KP_SERVER_RANDOM"},
    {23, "KP_RP"}, {24, "KP_PRECOMP_MD5"}, {25, "KP_PRECOMP_SHA"}, {26, "KP_CERTIFICATE"}, {27, "KP_CLEAR_KEY"},
    {28, "KP_PUB_EX_LEN"}, {29, "KP_PUB_EX_VAL"}, {30, "KP_KEYVAL"}, {31, "KP_ADMIN_PIN"},
    {32, "KP_KEYEXCHANGE_PIN"}, {33, "KP_SIGNATURE_PIN"}, {34, "KP_PREHASH"}, {36, "KP_OAEP_PARAMS"},
    {37, "KP_CMS_KEY_INFO"}, {38, "KP_CMS_DH_KEY_INFO"}, {39, "KP_PUB_PARAMS"}, {40, "KP_VERIFY_PARAMS"},
    {41, "KP_HIGHEST_VERSION"},
};

const Named kHashParams[] = {{1, "HP_ALGID"},        {2, "HP_HASHVAL"},       {4, "HP_HASHSIZE"},
                             {5, "HP_HMAC_INFO"},    {6, "HP_TLS1PRF_LABEL"}, {7, "HP_TLS1PRF_SEED"}};

const Named kAlgs[] = {
    {0x2400, "CALG_RSA_SIGN"}, {0x2200, "CALG_DSS_SIGN"}, {0xa400, "CALG_RSA_KEYX"}, {0xaa01, "CALG_DH_SF"},
    {0xaa02, "CALG_DH_EPHEM"}, {0xaa03, "CALG_AGREEDKEY_ANY"}, {0xaa04, "CALG_KEA_KEYX"},
    {0xa003, "CALG_HUGHES_MD5"}, {0x4c01, "CALG_SSL3_MASTER"}, {0x4c02, "CALG_SCHANNEL_MASTER_HASH"},
    {0x4c03, "CALG_SCHANNEL_MAC_KEY"}, {0x4c04, "CALG_PCT1_MASTER"}, {0x4c05, "CALG_SSL2_MASTER"},
    {0x4c06, "CALG_TLS1_MASTER"}, {0x4c07, "CALG_SCHANNEL_ENC_KEY"}, {0x6601, "CALG_DES"}, {0x6602, "CALG_RC2"},
    {0x6603, "CALG_3DES"}, {0x6604, "CALG_DESX"}, {0x6609, "CALG_3DES_112"}, {0x660a, "CALG_SKIPJACK"},
    {0x660b, "CALG_TEK"}, {0x660c, "CALG_CYLINK_MEK"}, {0x660d, "CALG_RC5"}, {0x6801, "CALG_RC4"},
    {0x6802, "CALG_SEAL"}, {0x8001, "CALG_MD2"}, {0x8002, "CALG_MD4"}, {0x8003, "CALG_MD5"}, {0x8004, "CALG_SHA1"},
    {0x8005, "CALG_MAC"}, {0x8008, "CALG_SSL3_SHAMD5"}, {0x8009, "CALG_HMAC"}, {0x800a, "CALG_TLS1PRF"},
    {0x800c, "CALG_SHA_256"}, {0x800d, "CALG_SHA_384"}, {0x800e, "CALG_SHA_512"},
};

const Named kBlobs[] = {{1, "SIMPLEBLOB"},        {6, "PUBLICKEYBLOB"},   {7, "PRIVATEKEYBLOB"},
                        {8, "PLAINTEXTKEYBLOB"},  {9, "OPAQUEKEYBLOB"},   {10, "PUBLICKEYBLOBEX"},
                        {11, "SYMMETRICWRAPKEYBLOB"}};

} // namespace

const char* ProvParamName(DWORD param) {
    if (const char* n = lookup(kProvParams, param)) return n;
    // For example, 0x63 has no entry and becomes "INVALID PARAM 00000063".
    std::snprintf(t_name, sizeof t_name, "INVALID PARAM %08X", unsigned(param));
    return t_name;
}

const char* KeySpecName(DWORD spec) {
    return spec == AT_KEYEXCHANGE ? "AT_KEYEXCHANGE" : spec == AT_SIGNATURE ? "AT_SIGNATURE" : "INVALID KEY SPEC";
}

const char* KeyParamName(DWORD param) {
    const char* n = lookup(kKeyParams, param);
    // This fallback is a constant that leaves the number out, so the pointer stays valid across
    // later calls.
    return n ? n : "INVALID PARAM";
}

const char* HashParamName(DWORD param) {
    const char* n = lookup(kHashParams, param);
    return n ? n : "INVALID HASH PARAM";
}

const char* AlgIdName(ALG_ID alg) {
    if (const char* n = lookup(kAlgs, alg)) return n;
    std::snprintf(t_name, sizeof t_name, "Invalid Algid: %x", unsigned(alg));
    return t_name;
}

const char* BlobTypeName(DWORD type) {
    const char* n = lookup(kBlobs, type);
    return n ? n : "INVALID BLOB";
}

std::string KeyFlagsText(DWORD flags) {
    std::string s;
    // The text follows the order of this list, not of the bits, and each name brings its own
    // trailing space: 0x05 gives "CRYPT_EXPORTABLE CRYPT_CREATE_SALT ". Bits without an entry,
    // such as a key size in the upper half, add nothing, and 0 gives an empty string.
    for (const Named& f : {Named{0x01, "CRYPT_EXPORTABLE "}, Named{0x04, "CRYPT_CREATE_SALT "},
                           Named{0x10, "CRYPT_NO_SALT "}, Named{0x40, "CRYPT_PREGEN "},
                           Named{0x02, "CRYPT_USER_PROTECTED "}})
        if (flags & f.value) s += f.name;
    return s;
}

bool CAutoBuff::Alloc(std::size_t size) {
    // Runs before the new allocation, so the old contents are gone even when that fails and the
    // object is then empty.
    Free();
    // A request for zero bytes still takes one, so that a null pointer can mean nothing but
    // failure; size_ stays 0 in that case.
    data_ = static_cast<BYTE*>(std::calloc(size ? size : 1, 1));
    if (!data_) return false;
    size_ = size;
    return true;
}

void CAutoBuff::Free() {
    // Makes a repeated call harmless, as when the destructor follows an explicit Free.
    if (!data_) return;
    secure_wipe(data_, size_);
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
}

} // namespace vesk::csp
