#pragma once
// The mechanisms the module knows (private to this folder): each tied to the
// identifier under which the algorithm registry knows its algorithm, with its
// key sizes and its cipher handling flag, and CMech, one entry of a token's
// mechanism list.
#include <cstdint>

#include <p11-kit/pkcs11.h>

#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/object_model.h"

namespace vesk::p11 {

// Bit 0 of the special-handling flags: the cipher's final block belongs to
// the result (the _PAD mechanisms and stream ciphers).
inline constexpr std::uint32_t kSpecialFinalBlock = 1;

// The n-th row (from 0) with exactly this identifier: its type and flags;
// E_NOT_FOUND when there is none.
[[nodiscard]] std::uint32_t ConvertOidToMechType(const std::uint8_t* oid, std::size_t length, unsigned n,
                                                 CK_MECHANISM_TYPE& type, std::uint32_t& special);
// Untouched outputs when the type has no row.
void ConvertMechTypeToMinKeySize(CK_MECHANISM_TYPE type, std::uint32_t& size);
void ConvertMechTypeToMaxKeySize(CK_MECHANISM_TYPE type, std::uint32_t& size);
// The row's identifier (replacing the buffer's content); 102 without a row.
[[nodiscard]] std::uint32_t ConvertMechTypeToOid(CK_MECHANISM_TYPE type, Buffer& oid);
// The identifier of the cipher a key of that length runs under the mechanism
// (the AES rows differ by key length); CKR_KEY_SIZE_RANGE for an AES key of
// another length.
[[nodiscard]] std::uint32_t ConvertMechTypeToKeyOid(CK_MECHANISM_TYPE type, std::size_t key_length, Buffer& oid);
[[nodiscard]] std::uint32_t ConvertMechTypeToSpecialHandlingFlags(CK_MECHANISM_TYPE type, std::uint32_t& flags);
// Class and key type of the secret or RSA keys a mechanism takes; outputs
// untouched for other types.
void GetKeyInfoFromMechType(CK_MECHANISM_TYPE type, CK_OBJECT_CLASS& object_class, CK_KEY_TYPE& key_type);

// The hash a hashing signature mechanism or a digest mechanism runs
// (CKM_SHA256 for CKM_SHA256_RSA_PKCS_PSS, say); 0 for the others.
CK_MECHANISM_TYPE HashOfMech(CK_MECHANISM_TYPE type);
// The PSS mechanisms.
bool IsPssMech(CK_MECHANISM_TYPE type);

// One entry of a token's mechanism list.
class CMech final : public IBase, public sComBase {
public:
    // hardware: the token's card computes the mechanism's key operations.
    CMech(CK_MECHANISM_TYPE type, AlgType kind, bool hardware);
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    CK_MECHANISM_TYPE type() const noexcept { return type_; }
    AlgType alg_type() const noexcept { return kind_; }
    void SetSpecialFlags(std::uint32_t flags) noexcept { special_ = flags; }
    std::uint32_t special_flags() const noexcept { return special_; }
    [[nodiscard]] CK_RV GetInfo(CK_MECHANISM_INFO* info) const;
    [[nodiscard]] std::uint32_t GetOid(Buffer& oid) const { return ConvertMechTypeToOid(type_, oid); }
    // A new algorithm object of the entry's identifier and kind.
    [[nodiscard]] std::uint32_t GetAlgorithm(IAlgAlgorithm** out) const;

private:
    ~CMech() override = default;
    const CK_MECHANISM_TYPE type_;
    const AlgType kind_;
    std::uint32_t min_ = 0, max_ = 0;
    CK_FLAGS flags_ = 0;
    std::uint32_t special_ = 0;
};

} // namespace vesk::p11
