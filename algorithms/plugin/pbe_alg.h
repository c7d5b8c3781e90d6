#pragma once
// Password-based encryption of PKCS#12 (RFC 7292 appendix C):
// "sha1With40BitRC2" (variant 0, RC2-CBC with a 5-byte key) and
// "sha1With168Bit3Des" (variant 1, triple DES CBC with a 24-byte key), keyed
// and given their IV by the PKCS#12 key derivation over SHA-1.
//
// The algorithm holds the salt and iteration count of its parameters (new
// ones: a 20-byte random salt and 2000 iterations). An iteration count read
// from a file is trusted only up to kMaxIterations, so that a hostile file
// cannot keep the process busy; derived key and IV bytes live in zeroising
// memory and the cipher key wipes its copy when it goes.
#include <cstdint>

#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk {

class CPbeAlgInternal final : public IAlgPBE, public sComBase {
public:
    explicit CPbeAlgInternal(std::uint32_t variant) noexcept : variant_(variant) {}

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    // IAlgAlgorithm
    std::uint32_t create(const Buffer& parameters) override;
    std::uint32_t get_id(Buffer& id) override;
    std::uint32_t get_parameters(Buffer& parameters) override;
    std::uint32_t get_name(char** name) override;
    std::uint32_t get_type(std::uint32_t& kind) override;

    // IAlgPBE
    std::uint32_t create_key(const char* password, IAlgPBEKey** out) override;

    // Far above what any PKCS#12 writer uses, yet a few seconds of work at most.
    static constexpr std::uint32_t kMaxIterations = 10'000'000;

private:
    ~CPbeAlgInternal() override = default;

    // True for variants 0 and 1; reports 507 otherwise.
    bool known();

    std::uint32_t variant_;
    Buffer salt_;
    // 0: no usable parameters.
    std::uint32_t iterations_ = 0;
};

class CPbeKeyInternal final : public IAlgPBEKey, public sComBase {
public:
    CPbeKeyInternal(IAlgPBE* alg, IAlgCipherKey* cipher_key, SecureBuffer iv) noexcept;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    // IAlgKey
    std::uint32_t get_alg(IAlgAlgorithm** out) override;
    std::uint32_t clone(IAlgKey** out) override;

    // IAlgPBEKey: every call starts from the derived IV.
    std::uint32_t encrypt(const Buffer& data, Buffer& ciphertext) override;
    std::uint32_t decrypt(const Buffer& ciphertext, Buffer& data) override;

private:
    ~CPbeKeyInternal() override = default;

    Ref<IAlgPBE> alg_;
    // Shared with the key's copies: its IV is given anew on every call.
    Ref<IAlgCipherKey> cipher_key_;
    SecureBuffer iv_;
};

} // namespace vesk
