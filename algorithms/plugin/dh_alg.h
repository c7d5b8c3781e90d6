#pragma once
// "dhKeyAgreement": one side of one PKCS#3 Diffie-Hellman exchange. The
// parameters (DER DHParameter) either give the group or, with a one-octet
// prime, ask for a new safe-prime group of privateValueLength bits with
// generator 2. create draws the private value and computes the public value;
// the caller hands that out, passes in the peer's value and reads the shared
// secret. Numbers are the primitives' (algorithms/crypto/bignum.h); every
// exponentiation with the private value runs in constant time.
#include <cstddef>
#include <cstdint>

#include "algorithms/crypto/bignum.h"
#include "algorithms/crypto/random_source.h"
#include "core/asn1/asn1.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/object_model.h"

namespace vesk {

// DHParameter ::= SEQUENCE {
//     prime               INTEGER,            -- p
//     base                INTEGER,            -- g
//     privateValueLength  INTEGER OPTIONAL }  -- bits
struct DHParameter : Asn1Sequence<DHParameter> {
    Asn1Integer<> m_prime;
    Asn1Integer<> m_base;
    Asn1Integer<> m_privateValueLength;
    ASN1_SEQUENCE("DHParameter", ASN1_COMPONENT(m_prime), ASN1_COMPONENT(m_base),
                  ASN1_OPTIONAL(m_privateValueLength))
};

// The call-order states of get_state.
enum DhState : std::uint32_t {
    kDhPeerReceived = 0,
    kDhPublicGiven = 1,
    kDhCreated = 2,
    kDhBothDone = 3,
};

class CDhAlgInternal final : public IAlgKeyAgreement, public sComBase {
public:
    explicit CDhAlgInternal(std::uint32_t variant) noexcept : variant_(variant) {}

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    // IAlgAlgorithm
    std::uint32_t create(const Buffer& parameters) override;
    std::uint32_t get_id(Buffer& id) override;
    std::uint32_t get_parameters(Buffer& parameters) override;
    std::uint32_t get_name(char** name) override;
    std::uint32_t get_type(std::uint32_t& kind) override;

    // IAlgKeyAgreement
    std::uint32_t get_state(std::uint32_t& state) override;
    std::uint32_t get_public_value(Buffer& value) override;
    std::uint32_t set_peer_value(const Buffer& value) override;
    std::uint32_t get_shared_secret(Buffer& secret) override;

    // Bounds of the group sizes taken from outside: a generated group below
    // 16 bits has no safe prime of that form worth having, and numbers above
    // these would only serve to keep the process busy.
    static constexpr int kMinGroupBits = 16;
    static constexpr int kMaxGeneratedBits = 8192;
    static constexpr int kMaxGroupBits = 16384;
    // The private value has key size in octets as its bit count, but never
    // fewer than this: a short length in the parameters must not give an
    // exponent that can be searched.
    static constexpr int kMinPrivateBits = 256;

private:
    // Every number is cleared when it goes.
    ~CDhAlgInternal() override = default;

    [[nodiscard]] std::uint32_t take_group(const DHParameter& params);
    [[nodiscard]] std::uint32_t generate_group(const DHParameter& params, crypto::RandomSource& random);

    std::uint32_t variant_;
    crypto::BnPtr prime_;
    crypto::BnPtr base_;
    crypto::BnPtr private_value_;
    crypto::BnPtr public_value_;
    crypto::BnPtr peer_value_;
    crypto::BnPtr shared_secret_;
    std::size_t key_bytes_ = 0;
    std::uint32_t state_ = kDhCreated;
};

} // namespace vesk
