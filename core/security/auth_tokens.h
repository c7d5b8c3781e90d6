#pragma once
// The wire format of the suite's authentication token protocol and the
// token objects that build, sign, seal, decode and check its four tokens.
// The format is shared with peers in the field and stays byte for byte as
// it is, weak algorithms included; what a receiver accepts is stricter
// (see the decoders and checks below).
//
// Every token is one DER value; the structured types are SEQUENCEs. The
// handlers never write m_version ([0] IMPLICIT INTEGER DEFAULT 1); a
// received one is decoded and ignored.
#include <cstdint>
#include <span>
#include <vector>

#include "core/asn1/asn1.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/export.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::auth {

// Protocol modes: 1 both sides sign and the server sends its certificate;
// 2 only the client is authenticated (nothing is signed).
inline constexpr std::uint32_t kModeMutual = 1;
inline constexpr std::uint32_t kModeClient = 2;

// Both randoms and the secret are this long.
inline constexpr std::size_t kRandomSize = 24;

// An OBJECT IDENTIFIER that may also be the protocol's "empty identifier"
// 06 00, which the DER stream otherwise refuses; every other form goes
// through the codec's checks.
class VESK_EXPORT TokenOid : public Asn1ObjectIdentifier<> {
public:
    std::uint32_t decode(Asn1Stream& s) override;
};

// AlgorithmIdentifier ::= SEQUENCE {
//     algorithm   OBJECT IDENTIFIER,          -- or the empty identifier
//     parameters  ANY DEFINED BY algorithm OPTIONAL }   -- kept as its raw TLV
struct VESK_EXPORT TokenAlgorithmIdentifier : Asn1Sequence<TokenAlgorithmIdentifier> {
    TokenOid m_algorithm;
    Asn1Blob<> m_parameters;
    ASN1_SEQUENCE("AlgorithmIdentifier", ASN1_COMPONENT(m_algorithm), ASN1_OPTIONAL(m_parameters))

    // The OID (empty contents for the empty identifier) and the parameters'
    // DER (none written when empty).
    [[nodiscard]] std::uint32_t set(std::span<const std::uint8_t> oid, std::span<const std::uint8_t> params = {});
};

using TokenVersion = Asn1Integer<1, 0x80>;

// ClientHello ::= SEQUENCE {
//     m_version            [0] IMPLICIT INTEGER DEFAULT 1,
//     m_clientRandom       OCTET STRING,
//     m_clientCertificate  OCTET STRING }    -- the certificate's DER
struct ClientHello : Asn1Sequence<ClientHello> {
    TokenVersion m_version;
    Asn1OctetString<> m_clientRandom;
    Asn1OctetString<> m_clientCertificate;
    ASN1_SEQUENCE("ClientHello", ASN1_DEFAULT(m_version), ASN1_COMPONENT(m_clientRandom),
                  ASN1_COMPONENT(m_clientCertificate))
};

// Secret ::= SEQUENCE { m_alg AlgorithmIdentifier, m_encrypted OCTET STRING }
struct Secret : Asn1Sequence<Secret> {
    TokenAlgorithmIdentifier m_alg;
    Asn1OctetString<> m_encrypted;
    ASN1_SEQUENCE("Secret", ASN1_COMPONENT(m_alg), ASN1_COMPONENT(m_encrypted))
};

// ServerHelloToBeSigned ::= SEQUENCE {
//     m_version            [0] IMPLICIT INTEGER DEFAULT 1,
//     m_clientRandom       OCTET STRING,       -- the client's, echoed
//     m_serverRandom       OCTET STRING,
//     m_serverCertificate  OCTET STRING OPTIONAL,   -- mutual mode only
//     m_secret             Secret,
//     m_maxTime            INTEGER }           -- always 0, not read
struct ServerHelloToBeSigned : Asn1Sequence<ServerHelloToBeSigned> {
    TokenVersion m_version;
    Asn1OctetString<> m_clientRandom;
    Asn1OctetString<> m_serverRandom;
    Asn1OctetString<> m_serverCertificate;
    Secret m_secret;
    Asn1Integer<> m_maxTime;
    ASN1_SEQUENCE("ServerHelloToBeSigned", ASN1_DEFAULT(m_version), ASN1_COMPONENT(m_clientRandom),
                  ASN1_COMPONENT(m_serverRandom), ASN1_OPTIONAL(m_serverCertificate), ASN1_COMPONENT(m_secret),
                  ASN1_COMPONENT(m_maxTime))
};

// ClientVerifyToBeSigned ::= SEQUENCE {
//     m_version       [0] IMPLICIT INTEGER DEFAULT 1,
//     m_clientRandom  OCTET STRING,   -- as echoed by the server, not read
//     m_serverRandom  OCTET STRING,
//     m_clientData    OCTET STRING,   -- always empty, not read
//     m_reqTime       INTEGER }       -- always 0, not read
struct ClientVerifyToBeSigned : Asn1Sequence<ClientVerifyToBeSigned> {
    TokenVersion m_version;
    Asn1OctetString<> m_clientRandom;
    Asn1OctetString<> m_serverRandom;
    Asn1OctetString<> m_clientData;
    Asn1Integer<> m_reqTime;
    ASN1_SEQUENCE("ClientVerifyToBeSigned", ASN1_DEFAULT(m_version), ASN1_COMPONENT(m_clientRandom),
                  ASN1_COMPONENT(m_serverRandom), ASN1_COMPONENT(m_clientData), ASN1_COMPONENT(m_reqTime))
};

// A to-be-signed value that keeps the bytes it was decoded from: the
// signature is checked over what the peer sent, not over a re-encoding.
template <class T>
struct Received : T {
    std::uint32_t decode(Asn1Stream& s) override {
        const std::uint8_t* start = s.data();
        const std::uint64_t before = s.remaining();
        received.clear();
        if (std::uint32_t rc = T::decode(s)) return rc;
        received.assign(start, start + (before - s.remaining()));
        return 0;
    }
    std::vector<std::uint8_t> received;
};

// ServerHello ::= SEQUENCE {          -- mutual mode only
//     m_tobesigned  ServerHelloToBeSigned,
//     m_algorithm   AlgorithmIdentifier,   -- md5WithRSAEncryption
//     m_encrypted   BIT STRING }           -- the signature over DER(m_tobesigned)
struct ServerHello : Asn1Sequence<ServerHello> {
    Received<ServerHelloToBeSigned> m_tobesigned;
    TokenAlgorithmIdentifier m_algorithm;
    Asn1BitString<> m_encrypted;
    ASN1_SEQUENCE("ServerHello", ASN1_COMPONENT(m_tobesigned), ASN1_COMPONENT(m_algorithm),
                  ASN1_COMPONENT(m_encrypted))
};

// ClientVerify ::= SEQUENCE {         -- mutual mode only
//     m_tobesigned  ClientVerifyToBeSigned,
//     m_algorithm   AlgorithmIdentifier,   -- md5WithRSAEncryption
//     m_encrypted   BIT STRING }
struct ClientVerify : Asn1Sequence<ClientVerify> {
    Received<ClientVerifyToBeSigned> m_tobesigned;
    TokenAlgorithmIdentifier m_algorithm;
    Asn1BitString<> m_encrypted;
    ASN1_SEQUENCE("ClientVerify", ASN1_COMPONENT(m_tobesigned), ASN1_COMPONENT(m_algorithm),
                  ASN1_COMPONENT(m_encrypted))
};

// Mac ::= SEQUENCE { m_alg AlgorithmIdentifier, m_encrypted OCTET STRING }
struct Mac : Asn1Sequence<Mac> {
    TokenAlgorithmIdentifier m_alg;
    Asn1OctetString<> m_encrypted;
    ASN1_SEQUENCE("Mac", ASN1_COMPONENT(m_alg), ASN1_COMPONENT(m_encrypted))
};

// SealedTokenToBeSigned ::= SEQUENCE {
//     m_version  [0] IMPLICIT INTEGER DEFAULT 1,
//     m_data     Secret,   -- the cipher's OID and the ciphertext, or the
//                          -- empty identifier and the message in clear
//     m_mac      Mac }
struct SealedTokenToBeSigned : Asn1Sequence<SealedTokenToBeSigned> {
    TokenVersion m_version;
    Secret m_data;
    Mac m_mac;
    ASN1_SEQUENCE("SealedTokenToBeSigned", ASN1_DEFAULT(m_version), ASN1_COMPONENT(m_data), ASN1_COMPONENT(m_mac))
};

// SealedToken ::= SEQUENCE {
//     m_tobesigned  SealedTokenToBeSigned,
//     m_algorithm   AlgorithmIdentifier,   -- the empty identifier, not read
//     m_encrypted   BIT STRING }           -- empty, not read
// so every sealed token ends with 30 02 06 00 03 01 00.
struct SealedToken : Asn1Sequence<SealedToken> {
    SealedTokenToBeSigned m_tobesigned;
    TokenAlgorithmIdentifier m_algorithm;
    Asn1BitString<> m_encrypted;
    ASN1_SEQUENCE("SealedToken", ASN1_COMPONENT(m_tobesigned), ASN1_COMPONENT(m_algorithm),
                  ASN1_COMPONENT(m_encrypted))
};

// What a sealed token reads from the handler that owns it.
class SealingKeys {
public:
    virtual const SecureBuffer& mac_key() const = 0;
    virtual std::uint32_t send_sequence() const = 0;
    virtual std::uint32_t receive_sequence() const = 0;
    virtual IAlgHash* mac_create_hash() const = 0;
    virtual IAlgHash* mac_check_hash() const = 0;
    virtual const Buffer& mac_check_hash_oid() const = 0;

protected:
    ~SealingKeys() = default;
};

// The first token: the client's random and certificate.
class VESK_EXPORT CClientHelloToken {
public:
    [[nodiscard]] std::uint32_t fill(const SecureBuffer& client_random, ICertCertificate* certificate);
    [[nodiscard]] std::uint32_t encode_to(Buffer& out);
    // After success: a ClientHello with both components; neither the
    // random's length nor the certificate has been checked.
    [[nodiscard]] std::uint32_t decode_from(const Buffer& in);
    [[nodiscard]] std::uint32_t get_client_random(SecureBuffer& out) const;
    [[nodiscard]] std::uint32_t get_certificate(ICertCertificate** out) const;

    ClientHello& value() noexcept { return value_; }

private:
    ClientHello value_;
};

// The server's answer: a ServerHello in mutual mode, the bare
// ServerHelloToBeSigned in client mode.
class VESK_EXPORT CServerHelloToken {
public:
    explicit CServerHelloToken(std::uint32_t mode) : mode_(mode) {}

    [[nodiscard]] std::uint32_t fill(CClientHelloToken& client_hello, const SecureBuffer& server_random,
                                     ICertCertificate* certificate, const Buffer& encrypted_secret,
                                     std::uint32_t max_time);
    [[nodiscard]] std::uint32_t sign_and_encode(const ObjectIdentifierConst& algorithm, const Buffer& parameters,
                                                IAlgPrivateKey* key, Buffer& out);
    // After success: the structure of the mode; nothing about its contents
    // is checked (verify_signature and the handler do that).
    [[nodiscard]] std::uint32_t decode_from(const Buffer& in);
    // Mutual mode: the named algorithm must be md5WithRSAEncryption (7004
    // otherwise, before any key is asked), then the signature over the
    // received ToBeSigned bytes must verify under the certificate's key.
    [[nodiscard]] std::uint32_t verify_signature(ICertCertificate* certificate);
    [[nodiscard]] std::uint32_t get_client_random(SecureBuffer& out) const;
    [[nodiscard]] std::uint32_t get_server_random(SecureBuffer& out) const;
    [[nodiscard]] std::uint32_t get_encrypted_secret(Buffer& out) const;
    [[nodiscard]] std::uint32_t get_certificate(ICertCertificate** out) const;

    const ServerHelloToBeSigned& tobesigned() const noexcept { return value_.m_tobesigned; }

private:
    std::uint32_t mode_;
    ServerHello value_;
};

// The client's last handshake token: a ClientVerify in mutual mode, the
// bare ClientVerifyToBeSigned in client mode.
class VESK_EXPORT CClientVerifyToken {
public:
    explicit CClientVerifyToken(std::uint32_t mode) : mode_(mode) {}

    [[nodiscard]] std::uint32_t fill(const CServerHelloToken& server_hello, const Buffer& client_data,
                                     std::uint32_t request_time);
    [[nodiscard]] std::uint32_t sign_and_encode(const ObjectIdentifierConst& algorithm, const Buffer& parameters,
                                                IAlgPrivateKey* key, Buffer& out);
    // After success: a ClientVerify (mutual mode) or a bare
    // ClientVerifyToBeSigned (client mode); only the structure is checked.
    [[nodiscard]] std::uint32_t decode_from(const Buffer& in);
    // As for the server hello: md5WithRSAEncryption only, then the
    // signature over the received ToBeSigned bytes.
    [[nodiscard]] std::uint32_t verify_signature(ICertCertificate* certificate);
    [[nodiscard]] std::uint32_t get_server_random(SecureBuffer& out) const;

private:
    std::uint32_t mode_;
    ClientVerify value_;
};

// A protected message: the carried bytes and a MAC that binds them to the
// session key and to the token's sequence number in its direction.
//
// The MAC is SHA-1 over the DER of
//   UnsignedSealedToken ::= SEQUENCE {
//       m_masterKey       OCTET STRING,   -- the 24-byte session key
//       m_sequenceNumber  INTEGER,
//       m_data            OCTET STRING }  -- the m_encrypted of m_data
class VESK_EXPORT CSealedToken {
public:
    explicit CSealedToken(const SealingKeys& keys) : keys_(keys) {}

    // Seals under the handler's current send sequence number.
    [[nodiscard]] std::uint32_t seal(const Buffer& data, const Buffer& data_algorithm);
    [[nodiscard]] std::uint32_t encode_to(Buffer& out);
    // After success: a SealedToken; its MAC is not checked yet.
    [[nodiscard]] std::uint32_t decode_from(const Buffer& in);
    // Checks the MAC as the token with the given sequence number: 7004
    // "Mac OID is not correct" for a hash other than the handler's, 7004
    // "Bad MAC" when the digest differs (compared in constant time).
    [[nodiscard]] std::uint32_t verify_mac(std::uint32_t sequence);
    [[nodiscard]] std::uint32_t get_data(Buffer& out) const;
    std::span<const std::uint8_t> data() const noexcept { return value_.m_tobesigned.m_data.m_encrypted.contents(); }
    [[nodiscard]] std::uint32_t get_data_algorithm(Buffer& out) const;

private:
    const SealingKeys& keys_;
    SealedToken value_;
};

// SHA-1 (or the given hash) over DER(UnsignedSealedToken) into digest. The
// key is fed to the hash from its own buffer, never copied.
[[nodiscard]] VESK_EXPORT std::uint32_t sealed_token_mac(IAlgHash* hash, const SecureBuffer& key, std::uint32_t sequence,
                                             std::span<const std::uint8_t> data, Buffer& digest);

} // namespace vesk::auth
