#pragma once
// The interfaces of security mechanisms and the certificate verifier a
// caller may hand to a session mechanism. None has an sCom descriptor: the
// objects are used in the process that made them.
#include <cstdint>

#include "core/card/credentials/credentials.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/info/info_attr.h"
#include "core/runtime/scom/scom.h"
#include "core/verify/status.h"

namespace vesk {

// Decides whether a peer's certificate is trusted, in place of
// VeskVerifyCertificate: same arguments, same results (0 when valid, else
// the code with the status handed out). The suite makes none itself.
class ICertVerifier : public IBase {
public:
    static constexpr IID iid = make_guid("5FA9E239-CEFD-43DB-97DC-22CF72B9EA5A");

    virtual std::uint32_t verify(ICertCertificate* cert, const InfoAttrList& options,
                                 ICertVerificationStatus** status) = 0;

protected:
    ~ICertVerifier() = default;
};

// The common face of every mechanism; no identifier of its own, reached
// through a sub-interface.
class ISecMechanism : public IBase {
public:
    // A copy of the mechanism's identifier (OID contents).
    virtual std::uint32_t get_id(Buffer& id) = 0;
    // A new library string with the mechanism's name.
    virtual std::uint32_t get_name(char** name) = 0;

protected:
    ~ISecMechanism() = default;
};

// A mechanism that establishes a security context between two peers and
// then protects messages under it. States: 0 a peer token is expected, 1 an
// own token is due (only inside a call), 2 done.
//
// The slots carry the names the mechanism classes give them: get_peer,
// init_context and accept_context are the operations some callers know as
// get_peer_credentials, init and accept; the order is the same.
class ISecSessionMechanism : public ISecMechanism {
public:
    static constexpr IID iid = make_guid("DB45B7D2-EA08-4E49-B67B-AB898A4F9650");

    virtual std::uint32_t get_state(std::uint32_t& state) = 0;
    // The authenticated peer's credentials (one reference).
    virtual std::uint32_t get_peer(ISecCredentials** out) = 0;
    // Initiator step: takes the peer's token if one is expected, gives the
    // next own token if one is due.
    virtual std::uint32_t init_context(ISecCredentials* credentials, const Buffer& input, Buffer& output) = 0;
    // Acceptor step, likewise.
    virtual std::uint32_t accept_context(ISecCredentials* credentials, const Buffer& input, Buffer& output) = 0;
    virtual std::uint32_t wrap(const Buffer& input, Buffer& output) = 0;
    virtual std::uint32_t unwrap(const Buffer& input, Buffer& output) = 0;
    virtual std::uint32_t get_mic(const Buffer& input, Buffer& output) = 0;
    // The token in, the message it carries out.
    virtual std::uint32_t verify_mic(const Buffer& input, Buffer& output) = 0;
    // A new typed value (one reference).
    virtual std::uint32_t get_info(const char* name, ISComAny** value) = 0;
    virtual std::uint32_t set_info(const char* name, ISComAny* value) = 0;

protected:
    ~ISecSessionMechanism() = default;
};

} // namespace vesk
