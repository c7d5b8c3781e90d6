#pragma once
// The elliptic-curve key objects made by "ecPublicKey": a public key (the
// point X || Y on the algorithm's curve, always checked to lie on it) and a
// private key (the scalar d in [1, n-1] with its point d * G). Keys never
// change after they are made; each holds a reference to its algorithm and so
// to its curve.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "algorithms/plugin/ecc_alg.h"
#include "core/asn1/asn1.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk {

// The export form of a private key (our own layout, not RFC 5915's):
// ECCPrivateKey ::= SEQUENCE {
//     version      INTEGER,            -- 1
//     privateKey   OCTET STRING,       -- d, order bytes, big-endian
//     namedCurve   OBJECT IDENTIFIER,  -- prime192v1 or prime256v1
//     publicKey    BIT STRING }        -- 04 || X || Y, no unused bits
// The scalar's value block is wiped when the record goes away.
struct ECCPrivateKey : Asn1Sequence<ECCPrivateKey> {
    Asn1Integer<-1, 2> m_version;
    Asn1OctetString<4> m_privateKey;
    Asn1ObjectIdentifier<6> m_namedCurve;
    Asn1BitString<3> m_publicKey;
    ASN1_SEQUENCE("ECCPrivateKey", ASN1_COMPONENT(m_version), ASN1_COMPONENT(m_privateKey),
                  ASN1_COMPONENT(m_namedCurve), ASN1_COMPONENT(m_publicKey))
    ECCPrivateKey() = default;
    ECCPrivateKey(const ECCPrivateKey&) = delete;
    ECCPrivateKey& operator=(const ECCPrivateKey&) = delete;
    ~ECCPrivateKey();
};

inline constexpr std::uint32_t kEccPrivateKeyVersion = 1;

// X || Y of a point on one of the curves (the first point_bytes are used).
using EccPoint = std::array<std::uint8_t, 64>;

class CEccPublicKeyInternal final : public IAlgPublicKey, public sComBase {
public:
    // point: X || Y, already known to lie on the algorithm's curve.
    CEccPublicKeyInternal(CEccAlgInternal* algorithm, std::span<const std::uint8_t> point) noexcept;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    // IAlgKey
    std::uint32_t get_alg(IAlgAlgorithm** out) override;
    std::uint32_t clone(IAlgKey** out) override;

    // IAlgPublicKey
    std::uint32_t get_keysize(std::uint32_t& bits) override;
    std::uint32_t get_data(Buffer& encoded) override;
    std::uint32_t verify(const Buffer& algorithm, const Buffer& parameters, IAlgSign** out) override;
    std::uint32_t wrap(const Buffer& value, Buffer& wrapped) override;
    std::uint32_t decrypt(const Buffer& block, Buffer& result) override;
    std::uint32_t get_info(const char* name, Buffer& value) override;
    std::uint32_t set_info(const char* name, const Buffer& value) override;

    const crypto::EccCurveParams& curve() const noexcept { return algorithm_->curve(); }
    std::span<const std::uint8_t> point() const noexcept {
        return {point_.data(), crypto::ecc_point_bytes(curve())};
    }

private:
    ~CEccPublicKeyInternal() override = default;

    Ref<CEccAlgInternal> algorithm_;
    EccPoint point_{};
};

class CEccPrivateKeyInternal final : public IAlgPrivateKey, public sComBase {
public:
    // scalar: d (order bytes) in [1, n-1]; point: d * G.
    CEccPrivateKeyInternal(CEccAlgInternal* algorithm, SecureBuffer scalar,
                           std::span<const std::uint8_t> point) noexcept;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    // IAlgKey
    std::uint32_t get_alg(IAlgAlgorithm** out) override;
    std::uint32_t clone(IAlgKey** out) override;

    // IAlgPrivateKey
    std::uint32_t get_keysize(std::uint32_t& bits) override;
    std::uint32_t get_data(Buffer& encoded) override;
    std::uint32_t get_public_key(IAlgPublicKey** out) override;
    std::uint32_t sign(const Buffer& algorithm, const Buffer& parameters, IAlgSign** out) override;
    std::uint32_t unwrap(const Buffer& wrapped, Buffer& value) override;
    std::uint32_t encrypt(const Buffer& block, Buffer& result) override;
    std::uint32_t get_info(const char* name, Buffer& value) override;
    std::uint32_t set_info(const char* name, const Buffer& value) override;

    // Decodes a DER ECCPrivateKey for the algorithm's curve and checks it:
    // version 1, the same curve, d in [1, n-1], and a stored point equal to
    // d * G. ASN.1 errors come back unchanged; the checks give 1009.
    [[nodiscard]] static std::uint32_t load(CEccAlgInternal* algorithm, const Buffer& der,
                                            IAlgPrivateKey** out);

private:
    ~CEccPrivateKeyInternal() override = default;

    const crypto::EccCurveParams& curve() const noexcept { return algorithm_->curve(); }
    std::span<const std::uint8_t> point() const noexcept {
        return {point_.data(), crypto::ecc_point_bytes(curve())};
    }

    Ref<CEccAlgInternal> algorithm_;
    SecureBuffer scalar_;
    EccPoint point_{};
};

} // namespace vesk
