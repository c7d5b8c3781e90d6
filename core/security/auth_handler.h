#pragma once
// One side of the authentication token protocol. The client sends its
// random and certificate; the server checks the certificate, makes its own
// random and a secret, encrypts the secret to the client's key and (mutual
// mode) signs its answer with its certificate inside; the client checks the
// echo of its random, (mutual mode) the server's certificate and signature,
// decrypts the secret and answers with both randoms, signed in mutual mode;
// the server checks the echo of its random (and the signature). Both then
// hold the session key random_s ^ random_c ^ secret and protect messages in
// sealed tokens (triple-DES ECB, a SHA-1 MAC, a sequence number per
// direction).
//
// The owning mechanism drives a handler with process_input (the peer's
// token) and make_output (the next own token) as `state` demands. No locks:
// one handler belongs to one mechanism, used from one thread at a time.
#include <cstdint>
#include <memory>

#include "core/card/credentials/credentials.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/security/auth_tokens.h"
#include "core/security/session_mechanism.h"

namespace vesk::auth {

// Handler states as the mechanism reads them.
inline constexpr std::uint32_t kStatePeerTokenDue = 0;
inline constexpr std::uint32_t kStateOwnTokenDue = 1;
inline constexpr std::uint32_t kStateDone = 2;

class VESK_EXPORT AuthHandler : public SealingKeys {
public:
    virtual ~AuthHandler() = default;
    AuthHandler(const AuthHandler&) = delete;
    AuthHandler& operator=(const AuthHandler&) = delete;

    [[nodiscard]] virtual std::uint32_t process_input(const Buffer& input) = 0;
    [[nodiscard]] virtual std::uint32_t make_output(Buffer& output) = 0;
    [[nodiscard]] virtual std::uint32_t get_peer_credentials(ISecCredentials** out) = 0;
    // 0 for the client, 1 for the server.
    virtual std::uint32_t is_server() = 0;

    // Run by the mechanism on every step, in this order.
    [[nodiscard]] std::uint32_t setup_algorithms();
    void set_credentials(ISecCredentials* credentials) { credentials_ = Ref<ISecCredentials>(credentials); }
    void set_verifier(ICertVerifier* verifier) { verifier_ = Ref<ICertVerifier>(verifier); }

    // Message protection, allowed once the exchange is done (7000 before).
    [[nodiscard]] std::uint32_t get_mic(const Buffer& message, Buffer& token);
    [[nodiscard]] std::uint32_t verify_mic(const Buffer& token, Buffer& message);
    [[nodiscard]] std::uint32_t wrap(const Buffer& message, Buffer& token);
    [[nodiscard]] std::uint32_t unwrap(const Buffer& token, Buffer& message);

    std::uint32_t step() const noexcept { return step_; }
    std::uint32_t state() const noexcept { return state_; }
    const SecureBuffer& session_key() const noexcept { return session_key_; }

    // SealingKeys
    const SecureBuffer& mac_key() const override { return session_key_; }
    std::uint32_t send_sequence() const override { return send_sequence_; }
    std::uint32_t receive_sequence() const override { return receive_sequence_; }
    IAlgHash* mac_create_hash() const override { return mac_create_hash_.get(); }
    IAlgHash* mac_check_hash() const override { return mac_check_hash_.get(); }
    const Buffer& mac_check_hash_oid() const override { return mac_check_hash_oid_; }

protected:
    AuthHandler(std::uint32_t step, std::uint32_t state, std::uint32_t mode)
        : step_(step), state_(state), mode_(mode) {}

    [[nodiscard]] std::uint32_t random_bytes(std::uint32_t count, SecureBuffer& out);
    [[nodiscard]] std::uint32_t get_own_certificate(Ref<ICertCertificate>& out);
    [[nodiscard]] std::uint32_t get_own_private_key(Ref<IAlgPrivateKey>& out);
    [[nodiscard]] std::uint32_t verify_peer_certificate(ICertCertificate* certificate);
    [[nodiscard]] std::uint32_t encrypt_secret(ICertCertificate* client_certificate, Buffer& out);
    [[nodiscard]] std::uint32_t decrypt_secret(const Buffer& encrypted, std::size_t length, SecureBuffer& out);
    [[nodiscard]] std::uint32_t create_session_key();
    void derive_session_key();
    // The credentials describing a peer: its certificate's subject as the
    // principal, the certificate under "auth".
    [[nodiscard]] static std::uint32_t make_peer_credentials(ICertCertificate* certificate, const char* trace,
                                                             Ref<ISecCredentials>& out);
    [[nodiscard]] std::uint32_t done_or_refuse(const char* trace) const;
    [[nodiscard]] std::uint32_t open_sealed(const Buffer& token, CSealedToken& sealed, const char* mac_trace);

    std::uint32_t step_;
    std::uint32_t state_;
    SecureBuffer server_random_;
    SecureBuffer client_random_;
    Ref<ISecCredentials> credentials_;
    std::uint32_t send_sequence_ = 0;
    std::uint32_t receive_sequence_ = 0;
    SecureBuffer secret_;
    SecureBuffer session_key_;
    Ref<IAlgCipherKey> session_cipher_key_;
    Ref<IAlgCipher> cipher_;
    Buffer cipher_oid_;
    Ref<IAlgHash> mac_check_hash_;
    Buffer mac_check_hash_oid_;
    Ref<IAlgHash> mac_create_hash_;
    Buffer mac_create_hash_oid_;
    Ref<ICertVerifier> verifier_;
    std::uint32_t mode_;
};

// The initiator. Starts at step 0 with its own token due.
class VESK_EXPORT AuthClientHandler final : public AuthHandler {
public:
    explicit AuthClientHandler(std::uint32_t mode) : AuthHandler(0, kStateOwnTokenDue, mode) {}

    std::uint32_t process_input(const Buffer& input) override;
    std::uint32_t make_output(Buffer& output) override;
    std::uint32_t get_peer_credentials(ISecCredentials** out) override;
    std::uint32_t is_server() override;

private:
    [[nodiscard]] std::uint32_t verify_server();

    Ref<ISecCredentials> peer_credentials_;
    std::unique_ptr<CServerHelloToken> server_hello_;
    Ref<ICertCertificate> server_certificate_;
};

// The acceptor. Starts at step 0 waiting for the client hello.
class VESK_EXPORT AuthServerHandler final : public AuthHandler {
public:
    explicit AuthServerHandler(std::uint32_t mode) : AuthHandler(0, kStatePeerTokenDue, mode) {}

    std::uint32_t process_input(const Buffer& input) override;
    std::uint32_t make_output(Buffer& output) override;
    std::uint32_t get_peer_credentials(ISecCredentials** out) override;
    std::uint32_t is_server() override;

private:
    std::unique_ptr<CClientHelloToken> client_hello_;
    Ref<ICertCertificate> client_certificate_;
    Ref<ISecCredentials> peer_credentials_;
};

} // namespace vesk::auth
