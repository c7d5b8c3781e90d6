#include "core/security/auth_handler.h"

#include <string>

#include "core/asn1/oid.h"
#include "core/engine/verify_certificate.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/os/wiped_buffer.h"

namespace vesk::auth {
namespace {

std::uint32_t bad_state(const char* trace, const char* text = "Bad state") {
    VESK_TRACE(TRC_ERROR, "%s\n", trace);
    return VeskReportError(E_STATE_ERROR, "%s", text);
}

// A received random must be exactly as long as the ones this side makes:
// the session key reads 24 bytes of each.
std::uint32_t check_random_size(const SecureBuffer& r, const char* which) {
    if (r.size() == kRandomSize) return 0;
    VESK_TRACE(TRC_ERROR, "VESK: received %s random of %zu bytes\n", which, r.size());
    return VeskReportError(E_AUTHENTICATION, "The %s random is %zu bytes long, not 24", which, r.size());
}

} // namespace

// --- shared by both sides ------------------------------------------------------

std::uint32_t AuthHandler::setup_algorithms() {
    Ref<IAlgHash> check, create;
    Ref<IAlgCipher> cipher;
    if (std::uint32_t rc = alg_from_oid(oidSha1, AlgType::hash, check)) return rc;
    if (std::uint32_t rc = check->get_id(mac_check_hash_oid_)) return rc;
    mac_check_hash_ = std::move(check);
    if (std::uint32_t rc = alg_from_oid(oidSha1, AlgType::hash, create)) return rc;
    if (std::uint32_t rc = create->get_id(mac_create_hash_oid_)) return rc;
    mac_create_hash_ = std::move(create);
    if (std::uint32_t rc = alg_from_oid(oidDES_ECB3, AlgType::symmetric, cipher)) return rc;
    if (std::uint32_t rc = cipher->get_id(cipher_oid_)) return rc;
    cipher_ = std::move(cipher);
    return 0;
}

std::uint32_t AuthHandler::random_bytes(std::uint32_t count, SecureBuffer& out) {
    Ref<IAlgRandom> random;
    if (std::uint32_t rc = alg_from_oid(oidRandom, AlgType::random, random)) return rc;
    Buffer b;
    if (std::uint32_t rc = random->get_bytes(count, b)) return rc;
    take_secret(b, out);
    return 0;
}

std::uint32_t AuthHandler::get_own_certificate(Ref<ICertCertificate>& out) {
    if (!credentials_) return VeskReportError(E_DATA_ERROR, "%s", "No credentials set");
    Ref<IBase> object;
    if (std::uint32_t rc = credentials_->lookup("auth", kCredCertificate, object.put())) {
        VESK_TRACE(TRC_ERROR, "VESK: No client authentication certificate found\n");
        return rc;
    }
    if (!object || object->query_interface(ICertCertificate::iid, out.put_void()))
        return VeskReportError(E_DATA_ERROR, "%s", "The \"auth\" certificate is no certificate");
    return 0;
}

std::uint32_t AuthHandler::get_own_private_key(Ref<IAlgPrivateKey>& out) {
    if (!credentials_) return VeskReportError(E_DATA_ERROR, "%s", "No credentials set");
    Ref<IBase> object;
    if (std::uint32_t rc = credentials_->lookup("auth", kCredPrivateKey, object.put())) {
        VESK_TRACE(TRC_ERROR, "VESK: no authentication private key found\n");
        return rc;
    }
    if (!object || object->query_interface(IAlgPrivateKey::iid, out.put_void()))
        return VeskReportError(E_DATA_ERROR, "%s", "The \"auth\" private key is no private key");
    return 0;
}

std::uint32_t AuthHandler::verify_peer_certificate(ICertCertificate* certificate) {
    Ref<ICertVerificationStatus> status;
    const InfoAttrList options;
    std::uint32_t rc = verifier_ ? verifier_->verify(certificate, options, status.put())
                                 : VeskVerifyCertificate(certificate, options, status.put());
    if (rc == 0) return 0;
    LibString text;
    if (status) (void)status->get_text(text.put());
    VESK_TRACE(TRC_ERROR, "VESK: failed to verify peer certificate: %s (%d)\n", text ? text.c_str() : "",
               static_cast<int>(rc));
    return rc;
}

std::uint32_t AuthHandler::encrypt_secret(ICertCertificate* client_certificate, Buffer& out) {
    if (secret_.empty()) {
        if (std::uint32_t rc = random_bytes(kRandomSize, secret_)) return rc;
        VESK_TRACE(TRC_VERBOSE, "VESK: random secret generated\n");
    }
    Ref<IAlgPublicKey> key;
    std::uint32_t rc = client_certificate->get_public_key(key.put());
    if (rc == 0) {
        BufferView secret(secret_.span());
        rc = key->wrap(secret.get(), out);
    }
    if (rc) VESK_TRACE(TRC_ERROR, "VESK: failed to encrypt secret using peer public key\n");
    return rc;
}

std::uint32_t AuthHandler::decrypt_secret(const Buffer& encrypted, std::size_t length, SecureBuffer& out) {
    Ref<IAlgPrivateKey> key;
    if (std::uint32_t rc = get_own_private_key(key)) return rc;
    Buffer plain;
    if (std::uint32_t rc = key->unwrap(encrypted, plain)) {
        VESK_TRACE(TRC_VERBOSE, "VESK: failed to encrypt token\n");
        return rc;
    }
    SecureBuffer value;
    take_secret(plain, value);
    if (value.size() > length) return VeskReportError(E_UNWRAP_ERROR, "%s", "To much data when decrypting.");
    // Peers in the field send shorter secrets right-aligned in 24 bytes.
    out.clear();
    out.resize(length);
    if (!value.empty()) std::memcpy(out.data() + (length - value.size()), value.data(), value.size());
    return 0;
}

void AuthHandler::derive_session_key() {
    session_key_.resize(kRandomSize);
    for (std::size_t i = 0; i < kRandomSize; ++i)
        session_key_[i] = server_random_[i] ^ client_random_[i] ^ secret_[i];
}

std::uint32_t AuthHandler::create_session_key() {
    if (session_key_.empty()) {
        // Checked on receipt; the guard keeps a reading inside the values.
        if (server_random_.size() != kRandomSize || client_random_.size() != kRandomSize ||
            secret_.size() != kRandomSize)
            return VeskReportError(E_INTERNAL, "%s", "Key material of the wrong size");
        derive_session_key();
    }
    if (!cipher_) return VeskReportError(E_INTERNAL, "%s", "No session cipher");
    BufferView key(session_key_.span());
    if (std::uint32_t rc = cipher_->create_key("Session", key.get(), session_cipher_key_.put())) {
        VESK_TRACE(TRC_ERROR, "VESK: failed to load generated session key\n");
        return rc;
    }
    return 0;
}

std::uint32_t AuthHandler::make_peer_credentials(ICertCertificate* certificate, const char* trace,
                                                 Ref<ISecCredentials>& out) {
    Ref<ICertName> subject;
    if (std::uint32_t rc = certificate->get_subject(subject.put())) return rc;
    LibString text;
    if (std::uint32_t rc = subject->to_string(text.put())) return rc;
    Ref<ISecCredentials> creds;
    if (std::uint32_t rc = VeskCreateCredentials(text.c_str(), kPrincipalPerson, kCredentialPeer, creds.put()))
        return rc;
    VESK_TRACE(TRC_VERBOSE, trace, text.c_str());
    if (std::uint32_t rc = creds->register_object("auth", kCredCertificate, certificate)) return rc;
    out = std::move(creds);
    return 0;
}

// --- message protection ----------------------------------------------------------

std::uint32_t AuthHandler::done_or_refuse(const char* trace) const {
    if (step_ == 3 && state_ == kStateDone) return 0;
    return bad_state(trace);
}

std::uint32_t AuthHandler::get_mic(const Buffer& message, Buffer& token) {
    if (std::uint32_t rc = done_or_refuse("VESK: operation not allowed unless state is 'DONE'")) return rc;
    ++send_sequence_;
    CSealedToken sealed(*this);
    if (std::uint32_t rc = sealed.seal(message, Buffer{})) return rc;
    VESK_TRACE(TRC_VERBOSE, "VESK: sealed token created\n");
    if (std::uint32_t rc = sealed.encode_to(token)) return rc;
    VESK_TRACE(TRC_VERBOSE, "VESK: sealed token encoded\n");
    return 0;
}

// Decodes a sealed token and checks its MAC as the next token of the
// receiving direction; the number advances only for a token that verified,
// so a forged one leaves the channel usable.
std::uint32_t AuthHandler::open_sealed(const Buffer& token, CSealedToken& sealed, const char* mac_trace) {
    if (std::uint32_t rc = sealed.decode_from(token)) return rc;
    VESK_TRACE(TRC_VERBOSE, "VESK: decoded token to sealed token successfully\n");
    if (std::uint32_t rc = sealed.verify_mac(receive_sequence_ + 1)) {
        VESK_TRACE(TRC_ERROR, "%s\n", mac_trace);
        return rc;
    }
    ++receive_sequence_;
    return 0;
}

std::uint32_t AuthHandler::verify_mic(const Buffer& token, Buffer& message) {
    if (std::uint32_t rc = done_or_refuse("VESK: operation not allowed unless state is 'DONE'")) return rc;
    CSealedToken sealed(*this);
    if (std::uint32_t rc = open_sealed(token, sealed, "VESK: failed to verify MIC on token")) return rc;
    if (std::uint32_t rc = sealed.get_data(message)) return rc;
    VESK_TRACE(TRC_VERBOSE, "VESK: MAC on token verified successfully\n");
    return 0;
}

std::uint32_t AuthHandler::wrap(const Buffer& message, Buffer& token) {
    if (std::uint32_t rc = done_or_refuse("VESK: not allowed to wrap token unless state is 'DONE'")) return rc;
    Buffer ciphertext;
    if (std::uint32_t rc = session_cipher_key_->encrypt(Buffer{}, message, ciphertext)) {
        VESK_TRACE(TRC_ERROR, "VESK: failed to encrypt token (init error)\n");
        return rc;
    }
    ++send_sequence_;
    CSealedToken sealed(*this);
    if (std::uint32_t rc = sealed.seal(ciphertext, cipher_oid_)) return rc;
    if (std::uint32_t rc = sealed.encode_to(token)) return rc;
    VESK_TRACE(TRC_VERBOSE, "VESK: wrapping of token completed\n");
    return 0;
}

std::uint32_t AuthHandler::unwrap(const Buffer& token, Buffer& message) {
    if (std::uint32_t rc = done_or_refuse("VESK: not allowed to unwrap token unless state is 'DONE'")) return rc;
    CSealedToken sealed(*this);
    if (std::uint32_t rc = open_sealed(token, sealed, "VESK: MAC verification of sealed token failed")) return rc;
    // The data algorithm is carried but not compared: the session fixes it.
    BufferView ciphertext(sealed.data());
    if (std::uint32_t rc = session_cipher_key_->decrypt(Buffer{}, ciphertext.get(), message)) {
        VESK_TRACE(TRC_ERROR, "VESK: failed to decrypt wrapped token\n");
        return rc;
    }
    VESK_TRACE(TRC_VERBOSE, "VESK: token unwrapped successfully\n");
    return 0;
}

// --- client --------------------------------------------------------------------------

std::uint32_t AuthClientHandler::is_server() {
    VESK_TRACE(TRC_VERBOSE, "VESK: is_server returning FALSE\n");
    return 0;
}

std::uint32_t AuthClientHandler::make_output(Buffer& output) {
    if (step_ == 0) {
        VESK_TRACE(TRC_VERBOSE, "VESK: creating 'client hello' ...\n");
        if (std::uint32_t rc = random_bytes(kRandomSize, client_random_)) return rc;
        VESK_TRACE(TRC_VERBOSE, "VESK: client random generated\n");
        Ref<ICertCertificate> own;
        if (std::uint32_t rc = get_own_certificate(own)) return rc;
        VESK_TRACE(TRC_VERBOSE, "VESK: client certificate loaded\n");
        CClientHelloToken hello;
        if (std::uint32_t rc = hello.fill(client_random_, own.get())) return rc;
        VESK_TRACE(TRC_VERBOSE, "VESK: client hello token created\n");
        if (std::uint32_t rc = hello.encode_to(output)) return rc;
        VESK_TRACE(TRC_VERBOSE, "VESK: client hello token encoded successfully\n");
        step_ = 1;
        state_ = kStatePeerTokenDue;
        VESK_TRACE(TRC_VERBOSE, "VESK: setting next expected state to 'server hello'\n");
        return 0;
    }
    if (step_ == 2) {
        VESK_TRACE(TRC_VERBOSE, "VESK: creating 'client verify' ...\n");
        if (std::uint32_t rc = create_session_key()) return rc;
        VESK_TRACE(TRC_VERBOSE, "VESK: session key created\n");
        CClientVerifyToken verify(mode_);
        if (std::uint32_t rc = verify.fill(*server_hello_, Buffer{}, 0)) return rc;
        VESK_TRACE(TRC_VERBOSE, "VESK: client verify token created\n");
        Ref<IAlgPrivateKey> key;
        Ref<ICertCertificate> own;
        if (std::uint32_t rc = get_own_private_key(key)) return rc;
        if (std::uint32_t rc = get_own_certificate(own)) return rc;
        VESK_TRACE(TRC_VERBOSE, "VESK: client key and certificate obtained\n");
        if (std::uint32_t rc = verify.sign_and_encode(oidMd5Rsa, Buffer{}, key.get(), output)) return rc;
        VESK_TRACE(TRC_VERBOSE, "VESK: token signed\n");
        step_ = 3;
        state_ = kStateDone;
        VESK_TRACE(TRC_VERBOSE, "VESK: setting state to 'done'\n");
        return 0;
    }
    return bad_state("VESK: bad state");
}

std::uint32_t AuthClientHandler::verify_server() {
    if (std::uint32_t rc = server_hello_->get_certificate(server_certificate_.put())) return rc;
    VESK_TRACE(TRC_VERBOSE, "VESK: extracted server certificate from token\n");
    if (std::uint32_t rc = verify_peer_certificate(server_certificate_.get())) return rc;
    VESK_TRACE(TRC_VERBOSE, "VESK: verified server certificate OK\n");
    if (std::uint32_t rc = server_hello_->verify_signature(server_certificate_.get())) {
        VESK_TRACE(TRC_ERROR, "VESK: signature verification on server hello token failed\n");
        return rc;
    }
    return 0;
}

std::uint32_t AuthClientHandler::process_input(const Buffer& input) {
    if (step_ != 1) return bad_state("VESK: bad state, expected 'server hello'");
    VESK_TRACE(TRC_VERBOSE, "VESK: processing server hello...\n");
    server_hello_ = std::make_unique<CServerHelloToken>(mode_);
    if (std::uint32_t rc = server_hello_->decode_from(input)) return rc;
    if (mode_ == kModeMutual)
        if (std::uint32_t rc = verify_server()) return rc;
    SecureBuffer echoed;
    if (std::uint32_t rc = server_hello_->get_client_random(echoed)) return rc;
    if (!(echoed == client_random_)) {
        VESK_TRACE(TRC_ERROR, "VESK: Received random bytes not the same as the ones sent to server\n");
        return VeskReportError(E_AUTHENTICATION, "%s", "Client random not same as the random value sent");
    }
    SecureBuffer server_random;
    if (std::uint32_t rc = server_hello_->get_server_random(server_random)) return rc;
    if (std::uint32_t rc = check_random_size(server_random, "server")) return rc;
    server_random_ = std::move(server_random);
    VESK_TRACE(TRC_VERBOSE, "VESK: extracted server random from server token\n");
    Buffer encrypted;
    if (std::uint32_t rc = server_hello_->get_encrypted_secret(encrypted)) return rc;
    if (std::uint32_t rc = decrypt_secret(encrypted, kRandomSize, secret_)) return rc;
    VESK_TRACE(TRC_VERBOSE, "VESK: decrypted server secret value successfully\n");
    step_ = 2;
    state_ = kStateOwnTokenDue;
    VESK_TRACE(TRC_VERBOSE, "VESK: setting next expected state to 'client verify'\n");
    return 0;
}

std::uint32_t AuthClientHandler::get_peer_credentials(ISecCredentials** out) {
    if (!peer_credentials_) {
        if (!server_certificate_) return VeskReportError(E_DATA_ERROR, "%s", "No peer credentials found");
        if (std::uint32_t rc = make_peer_credentials(server_certificate_.get(),
                                                     "VESK: created server credential for %s\n", peer_credentials_))
            return rc;
    }
    peer_credentials_.copy_to(out);
    return 0;
}

// --- server --------------------------------------------------------------------------

std::uint32_t AuthServerHandler::is_server() {
    VESK_TRACE(TRC_VERBOSE, "VESK: is_server returning TRUE\n");
    return 1;
}

std::uint32_t AuthServerHandler::process_input(const Buffer& input) {
    if (step_ == 0) {
        VESK_TRACE(TRC_VERBOSE, "VESK: processing client hello...\n");
        client_hello_ = std::make_unique<CClientHelloToken>();
        if (std::uint32_t rc = client_hello_->decode_from(input)) return rc;
        VESK_TRACE(TRC_VERBOSE, "VESK: decoded client hello token\n");
        if (std::uint32_t rc = client_hello_->get_certificate(client_certificate_.put())) return rc;
        VESK_TRACE(TRC_VERBOSE, "VESK: obtained client certificate\n");
        if (std::uint32_t rc = verify_peer_certificate(client_certificate_.get())) return rc;
        VESK_TRACE(TRC_VERBOSE, "VESK: client certificate verified OK\n");
        SecureBuffer client_random;
        if (std::uint32_t rc = client_hello_->get_client_random(client_random)) return rc;
        if (std::uint32_t rc = check_random_size(client_random, "client")) return rc;
        client_random_ = std::move(client_random);
        VESK_TRACE(TRC_VERBOSE, "VESK: obtained client random from token\n");
        step_ = 1;
        state_ = kStateOwnTokenDue;
        VESK_TRACE(TRC_VERBOSE, "VESK: setting next expected state to 'server hello'\n");
        return 0;
    }
    if (step_ == 2) {
        VESK_TRACE(TRC_VERBOSE, "VESK: processing client verify...\n");
        CClientVerifyToken verify(mode_);
        if (std::uint32_t rc = verify.decode_from(input)) return rc;
        VESK_TRACE(TRC_VERBOSE, "VESK: decoded client verify token\n");
        if (std::uint32_t rc = verify.verify_signature(client_certificate_.get())) {
            VESK_TRACE(TRC_ERROR, "VESK: verification of client verify token failed\n");
            return rc;
        }
        SecureBuffer echoed;
        if (std::uint32_t rc = verify.get_server_random(echoed)) return rc;
        if (!(echoed == server_random_)) {
            VESK_TRACE(TRC_ERROR, "VESK: Received random bytes not the same as the ones sent to client\n");
            return VeskReportError(E_AUTHENTICATION, "%s", "Received random bytes not the same as the ones sent to client");
        }
        VESK_TRACE(TRC_VERBOSE, "VESK: random check succeeded\n");
        if (std::uint32_t rc = create_session_key()) return rc;
        VESK_TRACE(TRC_VERBOSE, "VESK: session key created\n");
        if (std::uint32_t rc = make_peer_credentials(client_certificate_.get(),
                                                     "VESK: created client credential for %s\n", peer_credentials_))
            return rc;
        step_ = 3;
        state_ = kStateDone;
        VESK_TRACE(TRC_VERBOSE, "VESK: setting state to 'done'\n");
        return 0;
    }
    return bad_state("VESK: bad state");
}

std::uint32_t AuthServerHandler::make_output(Buffer& output) {
    if (step_ != 1) return bad_state("VESK: bad state, expected 'server hello'");
    VESK_TRACE(TRC_VERBOSE, "VESK: creating 'server hello' ...\n");
    Ref<ICertCertificate> own;
    if (mode_ == kModeMutual) {
        if (std::uint32_t rc = get_own_certificate(own)) return rc;
        VESK_TRACE(TRC_VERBOSE, "VESK: server certificate loaded\n");
    }
    if (std::uint32_t rc = random_bytes(kRandomSize, server_random_)) return rc;
    VESK_TRACE(TRC_VERBOSE, "VESK: server random generated\n");
    Buffer encrypted;
    if (std::uint32_t rc = encrypt_secret(client_certificate_.get(), encrypted)) return rc;
    VESK_TRACE(TRC_VERBOSE, "VESK: server secret encrypted\n");
    CServerHelloToken hello(mode_);
    if (std::uint32_t rc = hello.fill(*client_hello_, server_random_, own.get(), encrypted, 0)) return rc;
    Ref<IAlgPrivateKey> key;
    if (mode_ == kModeMutual)
        if (std::uint32_t rc = get_own_private_key(key)) return rc;
    if (std::uint32_t rc = hello.sign_and_encode(oidMd5Rsa, Buffer{}, key.get(), output)) return rc;
    VESK_TRACE(TRC_VERBOSE, "VESK: server hello token signed\n");
    client_hello_.reset();
    step_ = 2;
    state_ = kStatePeerTokenDue;
    VESK_TRACE(TRC_VERBOSE, "VESK: setting next expected state to 'client verify'\n");
    return 0;
}

std::uint32_t AuthServerHandler::get_peer_credentials(ISecCredentials** out) {
    if (!peer_credentials_) return VeskReportError(102, "%s", "Peer credentials not found");
    peer_credentials_.copy_to(out);
    return 0;
}

} // namespace vesk::auth
