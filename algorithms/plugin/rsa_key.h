#pragma once
// The RSA key objects of the plug-in: a public key (modulus and exponent) and
// a private key (the two-prime CRT form), made by the RSA algorithm object by
// generation or by loading their DER records. The arithmetic is the
// primitives' (algorithms/crypto/rsa.h); the keys add the interface, the DER
// form and the signature objects handed out through the registry.
//
// A key's size is its own modulus length in bits; it does not change when
// other keys of the same algorithm object are made or loaded.
#include <cstdint>

#include "algorithms/crypto/random_source.h"
#include "algorithms/crypto/rsa.h"
#include "core/asn1/asn1.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/object_model.h"

namespace vesk {

// RSAPublicKey ::= SEQUENCE {
//     modulus           INTEGER,  -- n
//     publicExponent    INTEGER } -- e
struct RSAPublicKey : Asn1Sequence<RSAPublicKey> {
    Asn1Integer<> m_modulus;
    Asn1Integer<> m_publicExponent;
    ASN1_SEQUENCE("RSAPublicKey", ASN1_COMPONENT(m_modulus), ASN1_COMPONENT(m_publicExponent))
};

// RSAPrivateKey ::= SEQUENCE {
//     version           INTEGER,  -- 0, two primes
//     modulus           INTEGER,  -- n
//     publicExponent    INTEGER,  -- e
//     privateExponent   INTEGER,  -- d
//     prime1            INTEGER,  -- p
//     prime2            INTEGER,  -- q
//     exponent1         INTEGER,  -- d mod (p-1)
//     exponent2         INTEGER,  -- d mod (q-1)
//     coefficient       INTEGER } -- (inverse of q) mod p
// The value blocks are wiped when the record goes away.
struct RSAPrivateKey : Asn1Sequence<RSAPrivateKey> {
    Asn1Integer<> m_version;
    Asn1Integer<> m_modulus;
    Asn1Integer<> m_publicExponent;
    Asn1Integer<> m_privateExponent;
    Asn1Integer<> m_prime1;
    Asn1Integer<> m_prime2;
    Asn1Integer<> m_exponent1;
    Asn1Integer<> m_exponent2;
    Asn1Integer<> m_coefficient;
    ASN1_SEQUENCE("RSAPrivateKey", ASN1_COMPONENT(m_version), ASN1_COMPONENT(m_modulus),
                  ASN1_COMPONENT(m_publicExponent), ASN1_COMPONENT(m_privateExponent), ASN1_COMPONENT(m_prime1),
                  ASN1_COMPONENT(m_prime2), ASN1_COMPONENT(m_exponent1), ASN1_COMPONENT(m_exponent2),
                  ASN1_COMPONENT(m_coefficient))
    RSAPrivateKey() = default;
    RSAPrivateKey(const RSAPrivateKey&) = delete;
    RSAPrivateKey& operator=(const RSAPrivateKey&) = delete;
    ~RSAPrivateKey();
};

namespace alg {

// A registry random object (or, without one, the kernel's generator) as the
// primitives' random source: blinding factors, padding, key generation.
class AlgRandomSource final : public crypto::RandomSource {
public:
    AlgRandomSource() = default;
    explicit AlgRandomSource(IAlgRandom* random) : random_(random) {}
    // Looks up the plug-in's "random" object once it is built; until then
    // the kernel's generator serves. 0 or the registry's code.
    [[nodiscard]] std::uint32_t open();
    [[nodiscard]] std::uint32_t get_bytes(std::uint8_t* out, std::size_t n) noexcept override;

private:
    Ref<IAlgRandom> random_;
};

} // namespace alg

class CRsaPublicKeyInternal final : public IAlgPublicKey, public sComBase {
public:
    // Takes over a prepared key; holds a reference to its algorithm.
    CRsaPublicKeyInternal(IAlgAsymmetric* algorithm, crypto::RsaPublicKey&& key) noexcept;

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

    // The DER RSAPublicKey of n and e (shared with the private key's export).
    [[nodiscard]] static std::uint32_t encode(const crypto::BigNum* n, const crypto::BigNum* e, Buffer& out);

private:
    ~CRsaPublicKeyInternal() override = default;

    Ref<IAlgAsymmetric> algorithm_;
    crypto::RsaPublicKey key_;
};

class CRsaPrivateKeyInternal final : public IAlgPrivateKey, public sComBase {
public:
    CRsaPrivateKeyInternal(IAlgAsymmetric* algorithm, crypto::RsaPrivateKey&& key) noexcept;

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

private:
    ~CRsaPrivateKeyInternal() override = default;

    Ref<IAlgAsymmetric> algorithm_;
    crypto::RsaPrivateKey key_;  // numbers cleared when they go
};

} // namespace vesk
