#pragma once
// The session-mechanism side of the authentication token protocol: turns
// the handler's state into the two-phase loop of ISecSessionMechanism. Each
// init_context or accept_context takes the peer's token if one is expected
// and returns the next own token if one is due; the caller repeats with the
// peer's tokens until get_state reports 2.
//
// The mechanism classes derive from it, set the mode and add the
// identifier, the name, the query and the reference count. No locks: a
// mechanism object serves one security context on one thread at a time.
#include <cstdint>
#include <memory>

#include "core/security/auth_handler.h"
#include "core/security/session_mechanism.h"

namespace vesk::auth {

class VESK_EXPORT CAuthMechBase : public ISecSessionMechanism {
public:
    CAuthMechBase(const CAuthMechBase&) = delete;
    CAuthMechBase& operator=(const CAuthMechBase&) = delete;

    std::uint32_t get_state(std::uint32_t& state) override;
    std::uint32_t get_peer(ISecCredentials** out) override;
    std::uint32_t init_context(ISecCredentials* credentials, const Buffer& input, Buffer& output) override;
    std::uint32_t accept_context(ISecCredentials* credentials, const Buffer& input, Buffer& output) override;
    std::uint32_t wrap(const Buffer& input, Buffer& output) override;
    std::uint32_t unwrap(const Buffer& input, Buffer& output) override;
    std::uint32_t get_mic(const Buffer& input, Buffer& output) override;
    std::uint32_t verify_mic(const Buffer& input, Buffer& output) override;
    // "sessionkey": the 24 key bytes (empty before they are derived);
    // "sequencenumbers": send then receive count, 32-bit little-endian
    // each. A byte-string value; names compare ignoring case.
    std::uint32_t get_info(const char* name, ISComAny** value) override;
    // "verify": a value holding an ICertVerifier, used for the peer's
    // certificate in place of the library's verification.
    std::uint32_t set_info(const char* name, ISComAny* value) override;

protected:
    explicit CAuthMechBase(std::uint32_t mode) : mode_(mode) {}
    ~CAuthMechBase();

private:
    [[nodiscard]] std::uint32_t prepare(bool server, ISecCredentials* credentials);
    [[nodiscard]] std::uint32_t protection_allowed() const;

    std::unique_ptr<AuthHandler> handler_;
    Ref<ICertVerifier> verifier_;
    std::uint32_t mode_;
};

} // namespace vesk::auth
