#pragma once
// "ecdsa-with-SHA256": verification of ECDSA signatures over a SHA-256
// digest of the data fed, with an elliptic-curve public key of the plug-in.
// A verifier comes from the public key's verify (already holding the key and
// started) or from the registry and init_verify with such a key. This
// plug-in makes no elliptic-curve signatures.
#include <cstdint>

#include "algorithms/plugin/ecc_key.h"
#include "core/asn1/asn1.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/object_model.h"

namespace vesk {

// Ecdsa-Sig-Value ::= SEQUENCE { r INTEGER, s INTEGER }
struct ECDSAValue : Asn1Sequence<ECDSAValue> {
    Asn1Integer<-1, 2> m_r;
    Asn1Integer<-1, 2> m_s;
    ASN1_SEQUENCE("ECDSAValue", ASN1_COMPONENT(m_r), ASN1_COMPONENT(m_s))
};

class CEccSignAlgInternal final : public IAlgSign, public sComBase {
public:
    explicit CEccSignAlgInternal(std::uint32_t variant) noexcept : variant_(variant) {}

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    // IAlgAlgorithm
    std::uint32_t create(const Buffer& parameters) override;
    std::uint32_t get_id(Buffer& id) override;
    std::uint32_t get_parameters(Buffer& parameters) override;
    std::uint32_t get_name(char** name) override;
    std::uint32_t get_type(std::uint32_t& kind) override;

    // IAlgSign
    std::uint32_t init_sign(IAlgPrivateKey* key) override;
    std::uint32_t init_verify(IAlgPublicKey* key) override;
    std::uint32_t update(const Buffer& data) override;
    std::uint32_t final_sign(const Buffer& unused, Buffer& signature) override;
    std::uint32_t final_verify(const Buffer& signature, Buffer& unused) override;

    // The key a verifier made by CEccPublicKeyInternal::verify checks against.
    void set_public_key(CEccPublicKeyInternal* key) noexcept { public_key_ = key; }

private:
    ~CEccSignAlgInternal() override;

    // Makes the SHA-256 object on first use and starts a new digest.
    [[nodiscard]] std::uint32_t start_digest();

    std::uint32_t variant_;
    Ref<IAlgHash> hash_;
    Ref<IAlgPrivateKey> private_key_;  // never set: no signing here
    Ref<CEccPublicKeyInternal> public_key_;
    bool running_ = false;             // a digest was started and not finished
};

} // namespace vesk
