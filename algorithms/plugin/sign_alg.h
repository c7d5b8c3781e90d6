#pragma once
// The RSA signature objects (variants 1 to 7):
//   1 "pkcs-1-SHA1withRSAEncryption"    PKCS#1 v1.5, DigestInfo of SHA-1
//   2 "pkcs-1-MD2withRSAEncryption"     PKCS#1 v1.5, DigestInfo of MD2
//   3 "pkcs-1-MD5withRSAEncryption"     PKCS#1 v1.5, DigestInfo of MD5
//   4 "ISO-algorithm-md5WithRSA"        the bare MD5 digest, no padding
//   5 "RSASSA-PSS"                      EMSA-PSS with MGF1, hashes from the parameters
//   6 "pkcs-1-SHA256withRSAEncryption"  PKCS#1 v1.5, DigestInfo of SHA-256
//   7 "sslMd5Sha1withRSAEncryption"     PKCS#1 v1.5 type 1 around the 36-byte MD5+SHA-1 digest
// The object hashes the data itself and leaves the RSA arithmetic to the key
// it was started with (its raw encrypt / decrypt), so card keys use it too.
#include <cstdint>

#include "core/asn1/asn1.h"
#include "core/cert/x509cert/cert_blocks.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/object_model.h"

namespace vesk {

// DigestInfo ::= SEQUENCE {
//     digestAlgorithm  AlgorithmIdentifier,
//     digest           OCTET STRING }
struct DigestInfo : Asn1Sequence<DigestInfo> {
    AlgorithmIdentifier m_digestAlgorithm;
    Asn1OctetString<> m_digest;
    ASN1_SEQUENCE("DigestInfo", ASN1_COMPONENT(m_digestAlgorithm), ASN1_COMPONENT(m_digest))
};

// RSASSA-PSS-params ::= SEQUENCE {
//     hashAlgorithm     [0] HashAlgorithm,               -- required here
//     maskGenAlgorithm  [1] MaskGenAlgorithm,            -- required here
//     saltLength        [2] INTEGER DEFAULT 20,
//     trailerField      [3] TrailerField DEFAULT 1 }
// An absent salt length or trailer field is not written back.
struct RSASSA_PSS_Params : Asn1Sequence<RSASSA_PSS_Params> {
    Asn1ExplicitTag<128, AlgorithmIdentifier, 1> m_hashAlgorithm;
    Asn1ExplicitTag<129, AlgorithmIdentifier, 1> m_maskGenAlgorithm;
    Asn1ExplicitTag<130, Asn1Integer<20, 2>, 1> m_saltLength;
    Asn1ExplicitTag<131, Asn1Integer<1, 2>, 1> m_trailerField;
    ASN1_SEQUENCE("RSASSA_PSS_Params", ASN1_COMPONENT(m_hashAlgorithm), ASN1_COMPONENT(m_maskGenAlgorithm),
                  ASN1_DEFAULT(m_saltLength), ASN1_DEFAULT(m_trailerField))
};

class CSignAlgInternal final : public IAlgSign, public sComBase {
public:
    explicit CSignAlgInternal(std::uint32_t variant) noexcept : variant_(variant) {}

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

private:
    ~CSignAlgInternal() override = default;

    // Makes the hash object on first use and starts it.
    [[nodiscard]] std::uint32_t start_hash();
    // The PSS salt length (20 when absent).
    [[nodiscard]] std::uint32_t salt_length() const;
    // MGF1 under the mask generation algorithm of the parameters.
    [[nodiscard]] std::uint32_t mgf1(const Buffer& seed, std::size_t length, Buffer& mask);
    // H = Hash(00 x 8 || mHash || salt) with the message hash object.
    [[nodiscard]] std::uint32_t pss_hash(const Buffer& digest, const std::uint8_t* salt, std::size_t salt_length,
                                         Buffer& h);
    [[nodiscard]] std::uint32_t pss_encode(const Buffer& digest, std::uint32_t mod_bits, Buffer& em);
    [[nodiscard]] std::uint32_t pss_verify(const Buffer& digest, std::uint32_t mod_bits, const std::uint8_t* block,
                                           std::size_t k);

    // Destroyed in reverse: the parameters, the public key, the private key,
    // then the hash.
    std::uint32_t variant_;
    Ref<IAlgHash> hash_;
    Ref<IAlgPrivateKey> private_key_;
    Ref<IAlgPublicKey> public_key_;
    RSASSA_PSS_Params pss_;
};

} // namespace vesk
