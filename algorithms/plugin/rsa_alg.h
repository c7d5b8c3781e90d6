#pragma once
// The RSA algorithm objects "pkcs-1-rsaEncryption" (variant 1) and "rsa"
// (variant 2): the key size for generation, key-pair generation and the
// loading of DER RSAPublicKey / RSAPrivateKey records into key objects.
#include <cstdint>

#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/object_model.h"

namespace vesk {

class CRsaAlgInternal final : public IAlgAsymmetric, public sComBase {
public:
    // Size of the keys generate_key_pair makes until create or set_keysize
    // says otherwise.
    static constexpr std::uint32_t kDefaultKeySize = 512;

    explicit CRsaAlgInternal(std::uint32_t variant) noexcept : variant_(variant) {}

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    // IAlgAlgorithm
    std::uint32_t create(const Buffer& parameters) override;
    std::uint32_t get_id(Buffer& id) override;
    std::uint32_t get_parameters(Buffer& parameters) override;
    std::uint32_t get_name(char** name) override;
    std::uint32_t get_type(std::uint32_t& kind) override;

    // IAlgAsymmetric
    std::uint32_t get_keysize(std::uint32_t& bits) override;
    std::uint32_t set_keysize(std::uint32_t bits) override;
    std::uint32_t generate_key_pair(IAlgRandom* random, IAlgPublicKey** public_key,
                                    IAlgPrivateKey** private_key) override;
    std::uint32_t load_public_key(const Buffer& encoded, IAlgPublicKey** out) override;
    std::uint32_t load_private_key(const Buffer& encoded, IAlgPrivateKey** out) override;

private:
    ~CRsaAlgInternal() override = default;

    std::uint32_t variant_;
    std::uint32_t key_size_ = kDefaultKeySize;
};

} // namespace vesk
