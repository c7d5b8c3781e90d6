/*
 * Builds the four tokens of the authentication protocol on the sending side and takes them apart
 * on the receiving side. A sender fills a token and then encodes it, signing on the way where the
 * mode asks for it; a receiver calls decode_from, then the signature or MAC check, then the
 * getters, which do not test whether a check has run. The mode given to a server hello or client
 * verify token chooses between the signed wrapper and its bare inner structure, so both ends must
 * use the same one. A sealed token reads its key, hashes and send number from the SealingKeys
 * object it refers to, which must outlive it. Functions return 0 on success, and a failed call may
 * leave a token partly filled.
 */
#include "core/security/auth_tokens.h"

#include <cinttypes>
#include <string>

#include "core/cert/x509cert/x509_util.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk::auth {
namespace {

using x509_detail::decode_der;
using x509_detail::encode_der;

// The span only points into the Buffer, so the Buffer must stay alive and unchanged while the span
// is in use.
std::span<const std::uint8_t> bytes_of(const Buffer& b) {
    return {b.data, static_cast<std::size_t>(b.size)};
}

// The length is passed on as it is: a caller that needs kRandomSize bytes has to test the result
// itself. The fixed 0 lets the getters return this call directly.
std::uint32_t to_secure(std::span<const std::uint8_t> c, SecureBuffer& out) {
    out.assign(c.data(), c.size());
    return 0;
}

// DER of one primitive header (tag, then a minimal length) for n content
// octets.
std::uint32_t der_header(std::uint32_t tag, bool constructed, std::uint64_t n, Asn1DerStream& s) {
    // The stream fills from back to front, so the length is written before the tag that precedes
    // it in the output. For tag 4 and n = 200 the result reads 04 81 C8; for n = 24 it reads 04
    // 18.
    std::uint64_t a = 0, b = 0;
    if (std::uint32_t rc = s.write_length(n, &a)) return rc;
    return s.write_tag(tag, constructed, &b);
}

std::uint32_t feed(IAlgHash* hash, std::span<const std::uint8_t> bytes) {
    BufferView v(bytes);
    return hash->update(v.get());
}

// The one signature algorithm of the protocol: md5WithRSAEncryption with
// parameters absent or NULL. Checked before any key is asked, so a peer
// cannot steer the verifier to another algorithm.
std::uint32_t check_signature_algorithm(const TokenAlgorithmIdentifier& alg) {
    static const std::uint8_t kNull[] = {0x05, 0x00};
    const auto params = alg.m_parameters.bytes();
    // Parameters are compared as raw DER: an empty value and exactly 05 00 pass, while a longer
    // form such as 05 01 00 fails on its size. The size test comes first, so the two index reads
    // stay in range.
    const bool params_ok = params.empty() || (params.size() == 2 && params[0] == kNull[0] && params[1] == kNull[1]);
    if (!alg.m_algorithm.equals(oidMd5Rsa) || !params_ok) {
        const std::string dotted = alg.m_algorithm.to_string();
        VESK_TRACE(TRC_ERROR, "VESK: signature algorithm %s refused, expected md5WithRSAEncryption\n", dotted.c_str());
        return VeskReportError(E_AUTHENTICATION, "Signature algorithm %s is not md5WithRSAEncryption", dotted.c_str());
    }
    return 0;
}

// Signs DER(tobesigned) and writes the whole token, or (client mode) the
// bare ToBeSigned.
template <class Token>
std::uint32_t sign_token(Token& token, std::uint32_t mode, const ObjectIdentifierConst& algorithm,
                         const Buffer& parameters, IAlgPrivateKey* key, Buffer& out) {
    Buffer tbs;
    // These bytes are what gets signed, and encode_der(token, out) at the end encodes m_tobesigned
    // a second time. Nothing may change m_tobesigned in between, or the signature would not match
    // the bytes sent.
    if (std::uint32_t rc = encode_der(token.m_tobesigned, tbs)) return rc;
    if (mode == kModeClient) {
        out = std::move(tbs);
        return 0;
    }
    // The key is needed only past this point; client mode has already returned, so a null key is
    // accepted there.
    if (!key) return VeskReportError(E_INVALID_PARAMETER, "%s", "No signing key");
    Buffer alg;
    if (alg.assign(algorithm.data, algorithm.size)) return VeskReportError(E_NO_MEMORY, "%s", "- signature algorithm");
    Ref<IAlgSign> signer;
    if (std::uint32_t rc = key->sign(alg, parameters, signer.put())) return rc;
    if (std::uint32_t rc = signer->update(tbs)) return rc;
    Buffer signature;
    if (std::uint32_t rc = signer->final_sign(Buffer{}, signature)) return rc;
    // The algorithm named in the token is the one the signer was created with. Empty parameters
    // are left out of the encoding, while 05 00 is carried as given.
    if (std::uint32_t rc = token.m_algorithm.set({algorithm.data, static_cast<std::size_t>(algorithm.size)},
                                                 bytes_of(parameters)))
        return rc;
    if (std::uint32_t rc = token.m_encrypted.set_buffer(signature, 0)) return rc;
    return encode_der(token, out);
}

// Checks the signature of a decoded token over the bytes it was received as.
template <class Token>
std::uint32_t verify_token(Token& token, ICertCertificate* certificate, bool trace_signer) {
    // The order matters: the algorithm named by the peer is passed to key->verify below, so it
    // must have been accepted before the key is fetched.
    if (std::uint32_t rc = check_signature_algorithm(token.m_algorithm)) return rc;
    if (!certificate) return VeskReportError(E_INVALID_PARAMETER, "%s", "No certificate to verify with");
    Ref<IAlgPublicKey> key;
    if (std::uint32_t rc = certificate->get_public_key(key.put())) return rc;
    Buffer alg, params;
    if (std::uint32_t rc = token.m_algorithm.m_algorithm.get_buffer(&alg)) return rc;
    if (std::uint32_t rc = token.m_algorithm.m_parameters.get_buffer(&params)) return rc;
    Ref<IAlgSign> verifier;
    if (std::uint32_t rc = key->verify(alg, params, verifier.put())) return rc;
    // This block only feeds the trace. A subject or serial that cannot be read leaves its text
    // empty and does not affect the result of the verification.
    if (trace_signer && vyx::DbgEnabled(vyx::TRC_VERBOSE)) {
        Ref<ICertName> subject;
        LibString text;
        Buffer serial;
        std::string hex;
        if (certificate->get_subject(subject.put()) == 0 && subject) (void)subject->to_string(text.put());
        if (certificate->get_serial(serial) == 0) {
            static constexpr char kDigits[] = "0123456789abcdef";
            for (std::uint64_t i = 0; i < serial.size; ++i) {
                // High nibble first, two digits for each byte, so the byte 0x3a becomes "3a" and
                // leading zeros are kept.
                hex += kDigits[serial.data[i] >> 4];
                hex += kDigits[serial.data[i] & 15];
            }
        }
        VESK_TRACE(TRC_VERBOSE, "VESK: Using public key from certificate belonging to '%s', serial number: %s\n",
                   text ? text.c_str() : "", hex.c_str());
        VESK_TRACE(TRC_VERBOSE, "VESK: Calling signalg::init_verify()\n");
    }
    // The received bytes are recorded by decoding, so this works on a token that went through
    // decode_from; after fill alone they would be empty.
    BufferView received(token.m_tobesigned.received);
    if (std::uint32_t rc = verifier->update(received.get())) return rc;
    BufferView signature(token.m_encrypted.bits());
    Buffer unused;
    std::uint32_t rc = verifier->final_verify(signature.get(), unused);
    if (trace_signer) {
        if (rc)
            VESK_TRACE(TRC_VERBOSE, "VESK: Signature verification failed (signalg::final_verify returned FALSE)\n");
        else
            VESK_TRACE(TRC_VERBOSE, "VESK: Signature verification succeeded\n");
    }
    return rc;
}

// The certificate is parsed here and not while the token is decoded, so a token with unusable
// certificate bytes decodes and fails at this call.
std::uint32_t load_certificate(const Asn1OctetString<>& der, ICertCertificate** out) {
    Buffer b;
    if (std::uint32_t rc = der.get_buffer(&b)) return rc;
    return VeskLoadCertificate(&b, out);
}

std::uint32_t set_certificate(Asn1OctetString<>& field, ICertCertificate* certificate) {
    if (!certificate) return VeskReportError(E_INVALID_PARAMETER, "%s", "No certificate");
    Buffer der;
    if (std::uint32_t rc = certificate->encode(der)) return rc;
    return field.set_buffer(der);
}

} // namespace

// --- the protocol's identifiers ---------------------------------------------

std::uint32_t TokenOid::decode(Asn1Stream& s) {
    // 06 00: the empty identifier, the one form the DER checks would refuse.
    const std::uint8_t* p = s.data();
    // The length test has to come first, since p may have fewer than two readable bytes at the end
    // of the input. An identifier such as 06 03 55 04 03 does not match and goes to the base
    // decoder.
    if (s.remaining() >= 2 && p[0] == 0x06 && p[1] == 0x00) {
        if (std::uint32_t rc = set_contents(nullptr, 0)) return rc;
        // The two bytes must be consumed here, because the base decoder is bypassed; otherwise the
        // next component would start at 06 00 again.
        return s.skip(2);
    }
    return Asn1ObjectIdentifier<>::decode(s);
}

std::uint32_t TokenAlgorithmIdentifier::set(std::span<const std::uint8_t> oid, std::span<const std::uint8_t> params) {
    if (std::uint32_t rc = m_algorithm.set_contents(oid)) return rc;
    // Marking the component absent also drops parameters left from an earlier set. With an empty
    // OID as well, the whole structure encodes as 30 02 06 00.
    if (params.empty()) {
        m_parameters.set_absent();
        return 0;
    }
    return m_parameters.assign(params);
}

// --- client hello -------------------------------------------------------------

std::uint32_t CClientHelloToken::fill(const SecureBuffer& client_random, ICertCertificate* certificate) {
    if (std::uint32_t rc = value_.m_clientRandom.set_contents(client_random.span())) return rc;
    return set_certificate(value_.m_clientCertificate, certificate);
}

std::uint32_t CClientHelloToken::encode_to(Buffer& out) { return encode_der(value_, out); }

std::uint32_t CClientHelloToken::decode_from(const Buffer& in) {
    if (std::uint32_t rc = decode_der(value_, in)) return rc;
    VESK_TRACE(TRC_VERBOSE, "VESK: decoded client hello token successfully\n");
    return 0;
}

std::uint32_t CClientHelloToken::get_client_random(SecureBuffer& out) const {
    return to_secure(value_.m_clientRandom.contents(), out);
}

std::uint32_t CClientHelloToken::get_certificate(ICertCertificate** out) const {
    if (std::uint32_t rc = load_certificate(value_.m_clientCertificate, out)) {
        VESK_TRACE(TRC_VERBOSE, "VESK: failed to decode client certificate from client hello token\n");
        return rc;
    }
    return 0;
}

// --- server hello -------------------------------------------------------------

std::uint32_t CServerHelloToken::fill(CClientHelloToken& client_hello, const SecureBuffer& server_random,
                                      ICertCertificate* certificate, const Buffer& encrypted_secret,
                                      std::uint32_t max_time) {
    ServerHelloToBeSigned& t = value_.m_tobesigned;
    // The client's random is echoed from its decoded hello, so client_hello must have been decoded
    // before this call.
    if (std::uint32_t rc = t.m_clientRandom.set_contents(client_hello.value().m_clientRandom.contents())) return rc;
    if (std::uint32_t rc = t.m_serverRandom.set_contents(server_random.span())) return rc;
    if (mode_ == kModeMutual) {
        if (std::uint32_t rc = set_certificate(t.m_serverCertificate, certificate)) return rc;
    } else {
        // In client mode the certificate argument is not looked at and may be null; mutual mode
        // refuses a null one in set_certificate.
        t.m_serverCertificate.set_absent();
    }
    if (std::uint32_t rc = t.m_secret.m_alg.set({})) return rc;
    if (std::uint32_t rc = t.m_secret.m_encrypted.set_buffer(encrypted_secret)) return rc;
    // 0xFFFFFFFF means no value was given and leaves m_maxTime untouched. The component is not
    // optional in the sequence, so a token to be encoded needs a real value, for which 0 will do.
    if (max_time != 0xFFFFFFFFu) t.m_maxTime.set_ulong(max_time);
    VESK_TRACE(TRC_VERBOSE, "VESK: server hello token created\n");
    return 0;
}

std::uint32_t CServerHelloToken::sign_and_encode(const ObjectIdentifierConst& algorithm, const Buffer& parameters,
                                                 IAlgPrivateKey* key, Buffer& out) {
    return sign_token(value_, mode_, algorithm, parameters, key, out);
}

std::uint32_t CServerHelloToken::decode_from(const Buffer& in) {
    // Client mode decodes straight into the inner structure and leaves the outer algorithm and
    // signature untouched. The getters read from m_tobesigned, so they work the same in both
    // modes.
    std::uint32_t rc = mode_ == kModeClient ? decode_der(value_.m_tobesigned, in) : decode_der(value_, in);
    if (rc) return rc;
    VESK_TRACE(TRC_VERBOSE, "VESK: decoded server hello token successfully\n");
    return 0;
}

std::uint32_t CServerHelloToken::verify_signature(ICertCertificate* certificate) {
    // Client mode has no signature on the wire, so 0 here means that there was nothing to check,
    // not that a signature was verified.
    if (mode_ == kModeClient) return 0;
    return verify_token(value_, certificate, true);
}

std::uint32_t CServerHelloToken::get_client_random(SecureBuffer& out) const {
    return to_secure(value_.m_tobesigned.m_clientRandom.contents(), out);
}
std::uint32_t CServerHelloToken::get_server_random(SecureBuffer& out) const {
    return to_secure(value_.m_tobesigned.m_serverRandom.contents(), out);
}
std::uint32_t CServerHelloToken::get_encrypted_secret(Buffer& out) const {
    return value_.m_tobesigned.m_secret.m_encrypted.get_buffer(&out);
}
std::uint32_t CServerHelloToken::get_certificate(ICertCertificate** out) const {
    // The component is optional in the syntax, so a mutual-mode hello without a certificate still
    // decodes. The omission is caught here.
    if (!value_.m_tobesigned.m_serverCertificate.present())
        return VeskReportError(E_DATA_ERROR, "%s", "No server certificate in server hello");
    return load_certificate(value_.m_tobesigned.m_serverCertificate, out);
}

// --- client verify ------------------------------------------------------------

std::uint32_t CClientVerifyToken::fill(const CServerHelloToken& server_hello, const Buffer& client_data,
                                       std::uint32_t request_time) {
    ClientVerifyToBeSigned& t = value_.m_tobesigned;
    const ServerHelloToBeSigned& s = server_hello.tobesigned();
    // Both randoms are taken from the server hello, not from the client's own state, so any
    // comparison of the echoed client random with the one sent has to be made separately.
    if (std::uint32_t rc = t.m_clientRandom.set_contents(s.m_clientRandom.contents())) return rc;
    if (std::uint32_t rc = t.m_serverRandom.set_contents(s.m_serverRandom.contents())) return rc;
    if (std::uint32_t rc = t.m_clientData.set_buffer(client_data)) return rc;
    if (request_time != 0xFFFFFFFFu) t.m_reqTime.set_ulong(request_time);
    return 0;
}

std::uint32_t CClientVerifyToken::sign_and_encode(const ObjectIdentifierConst& algorithm, const Buffer& parameters,
                                                  IAlgPrivateKey* key, Buffer& out) {
    return sign_token(value_, mode_, algorithm, parameters, key, out);
}

std::uint32_t CClientVerifyToken::decode_from(const Buffer& in) {
    return mode_ == kModeClient ? decode_der(value_.m_tobesigned, in) : decode_der(value_, in);
}

std::uint32_t CClientVerifyToken::verify_signature(ICertCertificate* certificate) {
    if (mode_ == kModeClient) return 0;
    return verify_token(value_, certificate, false);
}

std::uint32_t CClientVerifyToken::get_server_random(SecureBuffer& out) const {
    return to_secure(value_.m_tobesigned.m_serverRandom.contents(), out);
}

// --- sealed token -------------------------------------------------------------

std::uint32_t sealed_token_mac(IAlgHash* hash, const SecureBuffer& key, std::uint32_t sequence,
                               std::span<const std::uint8_t> data, Buffer& digest) {
    if (!hash) return VeskReportError(E_INTERNAL, "%s", "No MAC hash");
    // The sequence number 0xFFFFFFFF stands for "unset": the component is missing.
    if (sequence == 0xFFFFFFFFu) return asn1_detail::missing_component("m_sequenceNumber");
    // Written backwards: m_data's header, then m_sequenceNumber, then
    // m_masterKey's header; the outer header last.
    Asn1DerStream middle;
    // With a 24-byte key, sequence number 0 and 5 data bytes, middle ends up as 04 18, 02 01 00,
    // 04 05, which is 7 bytes.
    if (std::uint32_t rc = der_header(4, false, data.size(), middle)) return rc;
    Asn1Integer<> seq;
    seq.set_ulong(sequence);
    std::uint64_t n = 0;
    if (std::uint32_t rc = seq.encode(middle, &n, 0)) return rc;
    if (std::uint32_t rc = der_header(4, false, key.size(), middle)) return rc;
    Asn1DerStream outer;
    // The outer length counts the key and data although neither is in a stream. In the example
    // above it is 7 + 24 + 5 = 36, giving 30 24. It needs the final size of middle, hence the
    // separate stream written last.
    if (std::uint32_t rc = der_header(16, true, middle.written() + key.size() + data.size(), outer)) return rc;
    // middle holds [04 len(key)][02 .. seq][04 len(data)]: the key goes
    // between its first header and the rest.
    const auto m = middle.view();
    // Finds where the first header in middle ends. A length octet below 0x80 is the whole length,
    // so 04 18 gives 2; otherwise its low seven bits count the length octets that follow, so 04 81
    // C8 gives 2 + 1 = 3.
    const std::size_t key_header = m[1] & 0x80 ? 2 + (m[1] & 0x7F) : 2;
    // The hash object belongs to the handler and serves one token after another, so each
    // computation has to start it afresh.
    if (std::uint32_t rc = hash->init()) return rc;
    if (std::uint32_t rc = feed(hash, outer.view())) return rc;
    if (std::uint32_t rc = feed(hash, m.first(key_header))) return rc;
    if (std::uint32_t rc = feed(hash, key.span())) return rc;
    if (std::uint32_t rc = feed(hash, m.subspan(key_header))) return rc;
    if (std::uint32_t rc = feed(hash, data)) return rc;
    return hash->final(digest);
}

std::uint32_t CSealedToken::seal(const Buffer& data, const Buffer& data_algorithm) {
    IAlgHash* hash = keys_.mac_create_hash();
    Buffer digest;
    // The sequence number goes into the MAC but not into the token, so the receiver must supply
    // the same number to verify_mac. It is only read here; the owner of the keys has to advance it
    // between tokens. This call also rejects a null hash before hash is used below.
    if (std::uint32_t rc = sealed_token_mac(hash, keys_.mac_key(), keys_.send_sequence(), bytes_of(data), digest))
        return rc;
    Mac& mac = value_.m_tobesigned.m_mac;
    if (std::uint32_t rc = mac.m_encrypted.set_buffer(digest)) return rc;
    Buffer id, params;
    if (std::uint32_t rc = hash->get_id(id)) return rc;
    if (std::uint32_t rc = hash->get_parameters(params)) return rc;
    if (std::uint32_t rc = mac.m_alg.set(bytes_of(id), bytes_of(params))) return rc;
    Secret& d = value_.m_tobesigned.m_data;
    // The bytes are carried as passed in, with no encryption here: the caller hands over
    // ciphertext and the cipher's OID, or the clear message and an empty algorithm.
    if (std::uint32_t rc = d.m_encrypted.set_buffer(data)) return rc;
    return d.m_alg.set(bytes_of(data_algorithm));
}

std::uint32_t CSealedToken::encode_to(Buffer& out) {
    // Both outer components are mandatory in the sequence, so they are set to their empty forms:
    // 30 02 06 00 for the algorithm and 03 01 00 for the bit string, whose single octet is the
    // unused-bit count.
    if (std::uint32_t rc = value_.m_algorithm.set({})) return rc;
    if (std::uint32_t rc = value_.m_encrypted.set_bits(nullptr, 0, 0)) return rc;
    return encode_der(value_, out);
}

std::uint32_t CSealedToken::decode_from(const Buffer& in) { return decode_der(value_, in); }

std::uint32_t CSealedToken::verify_mac(std::uint32_t sequence) {
    const Mac& mac = value_.m_tobesigned.m_mac;
    // The peer's identifier is only compared and never used to pick a hash; the digest below is
    // computed with the handler's own check hash.
    if (!mac.m_alg.m_algorithm.equals({keys_.mac_check_hash_oid().size, keys_.mac_check_hash_oid().data}))
        return VeskReportError(E_AUTHENTICATION, "%s", "Mac OID is not correct");
    Buffer digest;
    // The MAC covers the data as carried, ciphertext included, so it can be checked before
    // anything is decrypted.
    if (std::uint32_t rc = sealed_token_mac(keys_.mac_check_hash(), keys_.mac_key(), sequence, data(), digest))
        return rc;
    const auto got = mac.m_encrypted.contents();
    // Every byte is compared, whatever the first difference.
    unsigned diff = got.size() == digest.size ? 0 : 1;
    // The loop stops at the shorter of the two, and the size test above makes up for the rest: a
    // 16-byte value equal to the start of a 20-byte digest still leaves diff at 1 and fails, as
    // does an empty one.
    for (std::size_t i = 0; i < got.size() && i < digest.size; ++i) diff |= got[i] ^ digest.data[i];
    if (diff) return VeskReportError(E_AUTHENTICATION, "%s", "Bad MAC");
    return 0;
}

// Returns the carried bytes whether or not verify_mac has run, so a receiver must call verify_mac
// first and act on its result.
std::uint32_t CSealedToken::get_data(Buffer& out) const {
    return value_.m_tobesigned.m_data.m_encrypted.get_buffer(&out);
}

// An empty result is the empty identifier, which marks a message carried in clear.
std::uint32_t CSealedToken::get_data_algorithm(Buffer& out) const {
    return value_.m_tobesigned.m_data.m_alg.m_algorithm.get_buffer(&out);
}

} // namespace vesk::auth
