#pragma once
// The built-in mechanism classes the registry makes: the two session
// mechanisms of the authentication token protocol (mutual, client only),
// the TLS session mechanism and the two message mechanisms (PKCS#7 DER, S/MIME Base64). Each starts
// with one reference and answers IBase and its one sub-interface.
#include <cstdint>
#include <memory>

#include "core/asn1/oid.h"
#include "core/messages/envelope_content.h"
#include "core/runtime/base/errors.h"
#include "core/security/auth_mech_base.h"
#include "core/security/auth_tokens.h"
#include "core/security/message_mechanism.h"
#include "core/security/tls/tls_handler.h"

namespace vesk {

// Both peers authenticate.
class CMutualAuthMech final : public auth::CAuthMechBase, public sComBase {
public:
    CMutualAuthMech() : CAuthMechBase(auth::kModeMutual) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;
    std::uint32_t get_id(Buffer& id) override;
    std::uint32_t get_name(char** name) override;

private:
    ~CMutualAuthMech() override = default;
};

// Only the client authenticates.
class CClientAuthMech final : public auth::CAuthMechBase, public sComBase {
public:
    CClientAuthMech() : CAuthMechBase(auth::kModeClient) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;
    std::uint32_t get_id(Buffer& id) override;
    std::uint32_t get_name(char** name) override;

private:
    ~CClientAuthMech() override = default;
};

// A TLS session of the registered SSL engine inside the context tokens.
// The side is fixed by the first init_context or accept_context, which
// makes the handler; mutual mode also authenticates the client. The
// registry makes the mutual one; the server-only mode has an identifier
// but no entry.
class CTLS_Mechanism final : public ISecSessionMechanism, public sComBase {
public:
    explicit CTLS_Mechanism(bool mutual = true) : mutual_(mutual) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;
    std::uint32_t get_id(Buffer& id) override;
    std::uint32_t get_name(char** name) override;

    std::uint32_t get_state(std::uint32_t& state) override;
    std::uint32_t get_peer(ISecCredentials** out) override;
    std::uint32_t init_context(ISecCredentials* credentials, const Buffer& input, Buffer& output) override;
    std::uint32_t accept_context(ISecCredentials* credentials, const Buffer& input, Buffer& output) override;
    std::uint32_t wrap(const Buffer& input, Buffer& output) override;
    std::uint32_t unwrap(const Buffer& input, Buffer& output) override;
    std::uint32_t get_mic(const Buffer& input, Buffer& output) override;
    std::uint32_t verify_mic(const Buffer& input, Buffer& output) override;
    std::uint32_t get_info(const char* name, ISComAny** value) override;
    std::uint32_t set_info(const char* name, ISComAny* value) override;

private:
    ~CTLS_Mechanism() override = default;
    // Makes the handler of the side on the first call; a creation error
    // leaves none.
    [[nodiscard]] std::uint32_t handler_for(bool server, ISecCredentials* credentials);

    std::unique_ptr<TLS_Handler> handler_;
    bool mutual_;
};

// PKCS#7 messages as DER. The S/MIME class below is the same code with the
// flag set: its output is Base64 text unless binary is asked for, and its
// input is Base64-decoded first.
class CPkcs7MsgMechanism : public ISecMessageMechanism, public sComBase {
public:
    CPkcs7MsgMechanism() = default;
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;
    std::uint32_t get_id(Buffer& id) override;
    std::uint32_t get_name(char** name) override;

    std::uint32_t sign(Buffer& message, const char* format, ISecCredentials* credentials, bool external,
                       bool binary) override;
    std::uint32_t envelope(Buffer& message, const char* format, const std::vector<EntityName>& recipients, bool binary,
                           std::vector<EntityName>& rejected) override;
    std::uint32_t decode(Buffer& message, const Buffer& detached, const char* format, ISecCredentials* credentials,
                         std::vector<SignerEntry>& signers) override;
    std::uint32_t is_enveloped(const Buffer& message, std::uint32_t& flag) override;

protected:
    explicit CPkcs7MsgMechanism(bool smime) : smime_(smime) {}
    ~CPkcs7MsgMechanism() override = default;

private:
    // The encoded message as the caller gets it: DER, or Base64 text for
    // S/MIME unless binary.
    [[nodiscard]] std::uint32_t finish(Buffer& message, Buffer& der, bool binary) const;
    [[nodiscard]] std::uint32_t decode_layers(Buffer& message, const Buffer& detached, ISecCredentials* credentials,
                                              std::vector<SignerEntry>& signers);

    bool smime_ = false;
};

class CSmimeMsgMechanism final : public CPkcs7MsgMechanism {
public:
    CSmimeMsgMechanism() : CPkcs7MsgMechanism(true) {}

private:
    ~CSmimeMsgMechanism() override = default;
};

namespace mechanism_detail {

// get_id and get_name of the classes.
inline std::uint32_t copy_id(const ObjectIdentifierConst& oid, Buffer& id) {
    if (id.assign(oid.data, oid.size)) return VeskReportError(E_NO_MEMORY, "%s", "- mechanism identifier");
    return 0;
}
inline std::uint32_t copy_name(const char* text, char** name) {
    if (!name) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the mechanism name");
    *name = VeskStringDup(text);
    return *name ? 0 : VeskReportError(E_NO_MEMORY, "%s", "- mechanism name");
}

} // namespace mechanism_detail

namespace msg_detail {

// Whether the message is an existing PKCS#7 ContentInfo to keep as it is:
// at least two bytes, a SEQUENCE with a long-form length (128 content bytes
// or more), and a ContentInfo in DER.
bool is_content_info(const Buffer& message);
// The content type of a DER ContentInfo (its OID contents); the decoder's
// error otherwise.
[[nodiscard]] std::uint32_t content_info_type(const Buffer& message, Buffer& type);
// The DER ContentInfo of a content object read from a message, as the next
// layer to open: its ASN.1 part as read, with no new signature or
// encryption (a nested content has no key to sign with, nor the cache of a
// message decoded alone).
[[nodiscard]] std::uint32_t layer_encoding(IEnvelopeContent& content, Buffer& out);
// A typed value holding the object under the interface.
[[nodiscard]] std::uint32_t object_value(IBase* object, const IID& iid, Ref<ISComAny>& out);

} // namespace msg_detail

} // namespace vesk
