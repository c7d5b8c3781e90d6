#pragma once
// "ecPublicKey": the elliptic-curve key algorithm on P-192 and P-256, bound
// to one named curve by its parameters (the DER OBJECT IDENTIFIER of the
// curve). It generates key pairs, loads public keys from their point
// encodings and private keys from their DER ECCPrivateKey records. The
// arithmetic is the primitives' (algorithms/crypto/ec.h).
#include <cstddef>
#include <cstdint>

#include "algorithms/crypto/ec.h"
#include "core/asn1/oid.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/object_model.h"

namespace vesk {

class CEccAlgInternal final : public IAlgAsymmetric, public sComBase {
public:
    explicit CEccAlgInternal(std::uint32_t variant) noexcept : variant_(variant) {}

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

    // The curve chosen by create; the factory hands out no object without one.
    const crypto::EccCurveParams& curve() const noexcept { return *curve_; }
    // The DER contents of the curve's identifier (8 bytes).
    const ObjectIdentifierConst& curve_oid() const noexcept;

private:
    ~CEccAlgInternal() override = default;

    std::uint32_t variant_;
    const crypto::EccCurveParams* curve_ = nullptr;
};

} // namespace vesk
