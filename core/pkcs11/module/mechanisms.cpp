// The mechanism table, its lookups and CMech.
#include "core/pkcs11/module/mechanisms.h"

#include <cstring>
#include <string>

#include "core/asn1/oid.h"
#include "core/pkcs11/module/module_impl.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk::p11 {
namespace {

constexpr std::uint32_t kAny = 0xFFFFFFFF; // CK_UNAVAILABLE_INFORMATION
// Reported by the lookups from a mechanism type that return a code; the lookup by identifier
// returns E_NOT_FOUND instead.
constexpr std::uint32_t kNoRow = 102;

// Neither `type` nor `oid` is unique in the table: both AES_CBC rows share a type, and DES_CBC and
// DES_CBC_PAD share an identifier. The order of the rows therefore decides what the lookups find.
struct Row {
    std::uint32_t min, max;
    const char* name;
    CK_MECHANISM_TYPE type;
    std::uint32_t special;
    const ObjectIdentifierConst* oid;
    CK_MECHANISM_TYPE hash; // the hash the mechanism runs itself, or 0
};

// RSA keys from 512 to 4,096 bits. The key-pair generation mechanism has no
// row: the module generates no keys.
const Row kTable[] = {
    {40, 128, "RC4", CKM_RC4, kSpecialFinalBlock, &oidRC4, 0},
    {64, 64, "DES_ECB", CKM_DES_ECB, 0, &oidDES_ECB, 0},
    {64, 64, "DES_CBC", CKM_DES_CBC, 0, &oidDES_CBC, 0},
    {64, 64, "DES_CBC_PAD", CKM_DES_CBC_PAD, kSpecialFinalBlock, &oidDES_CBC, 0},
    {64, 192, "DES3_ECB", CKM_DES3_ECB, 0, &oidDES_ECB3, 0},
    {64, 64, "DES3_CBC", CKM_DES3_CBC, 0, &oidDES_CBC3, 0},
    {64, 64, "DES3_CBC_PAD", CKM_DES3_CBC_PAD, kSpecialFinalBlock, &oidDES_CBC3, 0},
    // AES-CBC: one mechanism over the plug-in's AES-128 and AES-256 (the key's
    // length picks the row, aes_oid_for_key).
    {128, 256, "AES_CBC", CKM_AES_CBC, 0, &oidAES128_CBC, 0},
    {128, 256, "AES_CBC_PAD", CKM_AES_CBC_PAD, kSpecialFinalBlock, &oidAES128_CBC, 0},
    {128, 256, "AES_CBC", CKM_AES_CBC, 0, &oidAES256_CBC, 0},
    {128, 256, "AES_CBC_PAD", CKM_AES_CBC_PAD, kSpecialFinalBlock, &oidAES256_CBC, 0},
    {kAny, kAny, "SHA_1", CKM_SHA_1, 0, &oidSha1, CKM_SHA_1},
    {kAny, kAny, "MD5", CKM_MD5, 0, &oidMd5, CKM_MD5},
    {512, 4096, "MD5_RSA_PKCS", CKM_MD5_RSA_PKCS, 0, &oidMd5Rsa, CKM_MD5},
    {512, 4096, "SHA1_RSA_PKCS", CKM_SHA1_RSA_PKCS, 0, &oidSha1Rsa, CKM_SHA_1},
    {512, 4096, "RSA_PKCS", CKM_RSA_PKCS, 0, &oidRsaPkcs, 0},
    {512, 4096, "RSA_X_509", CKM_RSA_X_509, 0, &oidRsaIso, 0},
    {kAny, kAny, "SHA256", CKM_SHA256, 0, &oidSha256, CKM_SHA256},
    {kAny, kAny, "SHA384", CKM_SHA384, 0, &oidSha384, CKM_SHA384},
    {kAny, kAny, "SHA512", CKM_SHA512, 0, &oidSha512, CKM_SHA512},
    {512, 4096, "SHA256_RSA_PKCS", CKM_SHA256_RSA_PKCS, 0, &oidSha256Rsa, CKM_SHA256},
    {512, 4096, "SHA384_RSA_PKCS", CKM_SHA384_RSA_PKCS, 0, &oidSha384Rsa, CKM_SHA384},
    {512, 4096, "SHA512_RSA_PKCS", CKM_SHA512_RSA_PKCS, 0, &oidSha512Rsa, CKM_SHA512},
    {512, 4096, "RSA_PKCS_PSS", CKM_RSA_PKCS_PSS, 0, &oidRsaPSS, 0},
    {512, 4096, "SHA256_RSA_PKCS_PSS", CKM_SHA256_RSA_PKCS_PSS, 0, &oidRsaPSS, CKM_SHA256},
    {512, 4096, "SHA384_RSA_PKCS_PSS", CKM_SHA384_RSA_PKCS_PSS, 0, &oidRsaPSS, CKM_SHA384},
    {512, 4096, "SHA512_RSA_PKCS_PSS", CKM_SHA512_RSA_PKCS_PSS, 0, &oidRsaPSS, CKM_SHA512},
};

// The first row wins, so CKM_AES_CBC gives the AES-128 row. Callers must handle the null result
// for an unknown type.
const Row* row_of(CK_MECHANISM_TYPE type) {
    for (const Row& r : kTable)
        if (r.type == type) return &r;
    return nullptr;
}

} // namespace

// Gives the n-th mechanism of an identifier, counted from 0, so a caller can raise n until
// E_NOT_FOUND. For oidDES_CBC, n = 0 gives CKM_DES_CBC, n = 1 gives CKM_DES_CBC_PAD and n = 2
// finds nothing.
std::uint32_t ConvertOidToMechType(const std::uint8_t* oid, std::size_t length, unsigned n, CK_MECHANISM_TYPE& type,
                                   std::uint32_t& special) {
    for (const Row& r : kTable) {
        // The lengths are compared first, so memcmp never reads past the shorter identifier.
        if (r.oid->size != length || (length && std::memcmp(r.oid->data, oid, length) != 0)) continue;
        // Only rows with the right identifier count n down. For oidRsaPSS and n = 3, three PSS
        // rows are passed and CKM_SHA512_RSA_PKCS_PSS is taken.
        if (n-- == 0) {
            type = r.type;
            special = r.special;
            return 0;
        }
    }
    VESK_TRACE(TRC_VERBOSE, " P11: ConvertOidToMechType: Mechanism (%s) not found\n",
               Asn1OidToString(oid, length).c_str());
    return E_NOT_FOUND;
}

// An unknown type is only traced and leaves `size` as it was, so callers have to set it
// beforehand.
void ConvertMechTypeToMinKeySize(CK_MECHANISM_TYPE type, std::uint32_t& size) {
    if (const Row* r = row_of(type)) size = r->min;
    else VESK_TRACE(TRC_ERROR, " P11: ConvertMechTypeToMinKeySize: Mech %x not found\n", unsigned(type));
}

void ConvertMechTypeToMaxKeySize(CK_MECHANISM_TYPE type, std::uint32_t& size) {
    if (const Row* r = row_of(type)) size = r->max;
    else VESK_TRACE(TRC_ERROR, " P11: ConvertMechTypeToMaxKeySize: Mech %x not found\n", unsigned(type));
}

// For AES this gives the AES-128 identifier whatever the key; ConvertMechTypeToKeyOid is the one
// to use when the key's length is known.
std::uint32_t ConvertMechTypeToOid(CK_MECHANISM_TYPE type, Buffer& oid) {
    const Row* r = row_of(type);
    if (!r) {
        VESK_TRACE(TRC_ERROR, " P11: ConvertMechTypeToOid: Mech %x not found\n", unsigned(type));
        return VeskReportError(kNoRow, "Mechanism %lx has no identifier", static_cast<unsigned long>(type));
    }
    return oid.assign(r->oid->data, r->oid->size);
}

// `flags` is written only on success. The padded block mechanisms and RC4 carry
// kSpecialFinalBlock; the other rows give 0.
std::uint32_t ConvertMechTypeToSpecialHandlingFlags(CK_MECHANISM_TYPE type, std::uint32_t& flags) {
    const Row* r = row_of(type);
    if (!r) {
        VESK_TRACE(TRC_ERROR, " P11: ConvertMechTypeToSpecialHandlingFlags: Mech %x not found\n", unsigned(type));
        return VeskReportError(kNoRow, "Mechanism %lx not known", static_cast<unsigned long>(type));
    }
    flags = r->special;
    return 0;
}

void GetKeyInfoFromMechType(CK_MECHANISM_TYPE type, CK_OBJECT_CLASS& object_class, CK_KEY_TYPE& key_type) {
    switch (type) {
    case CKM_RSA_PKCS:
    case CKM_RSA_X_509: object_class = CKO_SECRET_KEY, key_type = CKK_RSA; break;
    case CKM_RC4: object_class = CKO_SECRET_KEY, key_type = CKK_RC4; break;
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD: object_class = CKO_SECRET_KEY, key_type = CKK_DES; break;
    case CKM_DES3_ECB:
    case CKM_DES3_CBC:
    case CKM_DES3_CBC_PAD: object_class = CKO_SECRET_KEY, key_type = CKK_DES3; break;
    case CKM_AES_CBC:
    case CKM_AES_CBC_PAD: object_class = CKO_SECRET_KEY, key_type = CKK_AES; break;
    // Hash, combined signature and PSS mechanisms end here as well: both outputs keep the caller's
    // values, and no error is returned.
    default: VESK_TRACE(TRC_ERROR, " P11: GetKeyInfoFromMechType: Mech %x not found\n", unsigned(type));
    }
}

// `key_length` is in bytes while the table's sizes are in bits: 16 picks AES-128 and 32 picks
// AES-256. A 24-byte key is refused although its 192 bits lie between the row's limits of 128 and
// 256. For other mechanisms the length is not looked at.
std::uint32_t ConvertMechTypeToKeyOid(CK_MECHANISM_TYPE type, std::size_t key_length, Buffer& oid) {
    if (type == CKM_AES_CBC || type == CKM_AES_CBC_PAD) {
        if (key_length == 16) return oid.assign(oidAES128_CBC.data, oidAES128_CBC.size);
        if (key_length == 32) return oid.assign(oidAES256_CBC.data, oidAES256_CBC.size);
        return VeskReportError(CKR_KEY_SIZE_RANGE, "An AES key has 16 or 32 bytes");
    }
    return ConvertMechTypeToOid(type, oid);
}

// 0 means either an unknown type or a mechanism that runs no hash itself, such as CKM_RSA_PKCS;
// the result does not tell the two apart.
CK_MECHANISM_TYPE HashOfMech(CK_MECHANISM_TYPE type) {
    const Row* r = row_of(type);
    return r ? r->hash : 0;
}

bool IsPssMech(CK_MECHANISM_TYPE type) {
    const Row* r = row_of(type);
    // Compares the address, not the bytes, which works because the four PSS rows point to the same
    // constant. A new PSS row must point to it too.
    return r && r->oid == &oidRsaPSS;
}

// --- CMech --------------------------------------------------------------------

CMech::CMech(CK_MECHANISM_TYPE type, AlgType kind, bool hardware) : type_(type), kind_(kind) {
    // Has an effect only for the asymmetric kind, where these two mechanisms also get the recover
    // flags.
    const bool raw = type == CKM_RSA_PKCS || type == CKM_RSA_X_509;
    switch (kind) {
    case AlgType::symmetric: flags_ = CKF_ENCRYPT | CKF_DECRYPT; break;
    case AlgType::asymmetric:
        flags_ = CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY;
        if (raw) flags_ |= CKF_SIGN_RECOVER | CKF_VERIFY_RECOVER;
        break;
    case AlgType::hash: flags_ = CKF_DIGEST; break;
    case AlgType::signature:
        // The caller's digest is PSS-encoded here and only signed.
        flags_ = type == CKM_RSA_PKCS_PSS ? CKF_SIGN : CKF_SIGN | CKF_VERIFY;
        break;
    default: break;
    }
    // Only the private-key operations run on the card; hashes, verification
    // and encryption run in this process.
    if (hardware && (flags_ & (CKF_SIGN | CKF_DECRYPT))) flags_ |= CKF_HW;
    // CKM_SHA256_RSA_PKCS gets 512 and 4096 here, while a hash such as CKM_SHA256, which takes no
    // key, gets kAny for both.
    ConvertMechTypeToMinKeySize(type, min_);
    ConvertMechTypeToMaxKeySize(type, max_);
}

std::uint32_t CMech::query_interface(const IID& id, void** out) {
    if (!out || !(id == IBase::iid)) return kSComNoInterface;
    // As with CGlobals, the caller receives a reference of its own and must release it.
    add_ref();
    *out = static_cast<IBase*>(this);
    return 0;
}

CK_RV CMech::GetInfo(CK_MECHANISM_INFO* info) const {
    if (!info) return report(CKR_ARGUMENTS_BAD, "pInfo is NULL");
    info->ulMinKeySize = min_;
    info->ulMaxKeySize = max_;
    info->flags = flags_;
    return CKR_OK;
}

std::uint32_t CMech::GetAlgorithm(IAlgAlgorithm** out) const {
    Buffer oid;
    // A failure to get the identifier is returned as it is, before `out` is touched.
    if (std::uint32_t rc = GetOid(oid)) return rc;
    return VeskAlgFromId(oid, kind_, Buffer{}, out);
}

} // namespace vesk::p11
