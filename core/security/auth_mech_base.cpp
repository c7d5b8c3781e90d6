#include "core/security/auth_mech_base.h"

#include <strings.h>

#include "core/cert/ext/general_name.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk::auth {
namespace {

std::uint32_t bad_state(const char* text = "Bad state") {
    VESK_TRACE(TRC_ERROR, "VESK: bad state\n");
    return VeskReportError(E_STATE_ERROR, "%s", text);
}

std::uint32_t no_handler() {
    VESK_TRACE(TRC_ERROR, "VESK: no session context available\n");
    return VeskReportError(E_INTERNAL, "%s", "No auth handler present");
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

} // namespace

CAuthMechBase::~CAuthMechBase() {
    if (handler_) (void)handler_->is_server();
}

std::uint32_t CAuthMechBase::get_state(std::uint32_t& state) {
    state = handler_ ? handler_->state() : kStateDone;
    return 0;
}

std::uint32_t CAuthMechBase::get_peer(ISecCredentials** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the peer credentials");
    if (!handler_) return VeskReportError(E_INTERNAL, "%s", "No handler");
    return handler_->get_peer_credentials(out);
}

// An existing handler is reused whichever side made it; the algorithm
// objects, the credentials and the verifier are renewed on every call.
std::uint32_t CAuthMechBase::prepare(bool server, ISecCredentials* credentials) {
    if (!handler_) {
        if (server)
            handler_ = std::make_unique<AuthServerHandler>(mode_);
        else
            handler_ = std::make_unique<AuthClientHandler>(mode_);
    }
    if (std::uint32_t rc = handler_->setup_algorithms()) return rc;
    handler_->set_credentials(credentials);
    if (verifier_) handler_->set_verifier(verifier_.get());
    return 0;
}

std::uint32_t CAuthMechBase::init_context(ISecCredentials* credentials, const Buffer& input, Buffer& output) {
    if (std::uint32_t rc = prepare(false, credentials)) return rc;
    if (handler_->state() == kStateDone) return bad_state("Bad state (state is DONE)");
    if (handler_->state() == kStatePeerTokenDue)
        if (std::uint32_t rc = handler_->process_input(input)) return rc;
    if (handler_->state() == kStateOwnTokenDue) return handler_->make_output(output);
    return 0;
}

std::uint32_t CAuthMechBase::accept_context(ISecCredentials* credentials, const Buffer& input, Buffer& output) {
    if (std::uint32_t rc = prepare(true, credentials)) return rc;
    if (handler_->state() != kStatePeerTokenDue) return bad_state();
    if (std::uint32_t rc = handler_->process_input(input)) return rc;
    if (handler_->state() == kStateOwnTokenDue) return handler_->make_output(output);
    return 0;
}

std::uint32_t CAuthMechBase::protection_allowed() const {
    if (!handler_) return no_handler();
    if (handler_->state() != kStateDone) return bad_state();
    return 0;
}

std::uint32_t CAuthMechBase::wrap(const Buffer& input, Buffer& output) {
    if (std::uint32_t rc = protection_allowed()) return rc;
    return handler_->wrap(input, output);
}

std::uint32_t CAuthMechBase::unwrap(const Buffer& input, Buffer& output) {
    if (std::uint32_t rc = protection_allowed()) return rc;
    return handler_->unwrap(input, output);
}

std::uint32_t CAuthMechBase::get_mic(const Buffer& input, Buffer& output) {
    if (std::uint32_t rc = protection_allowed()) return rc;
    return handler_->get_mic(input, output);
}

std::uint32_t CAuthMechBase::verify_mic(const Buffer& input, Buffer& output) {
    if (std::uint32_t rc = protection_allowed()) return rc;
    return handler_->verify_mic(input, output);
}

std::uint32_t CAuthMechBase::get_info(const char* name, ISComAny** value) {
    if (!name || !value) return VeskReportError(E_INVALID_PARAMETER, "%s", "get_info without name or place");
    const bool key = strcasecmp(name, "sessionkey") == 0;
    const bool sequences = strcasecmp(name, "sequencenumbers") == 0;
    if (!key && !sequences) return VeskReportError(E_DATA_ERROR, "get_info %s not implemented", name);
    // Nothing to read before the first step.
    if (!handler_) return no_handler();
    Ref<ISComAny> any;
    if (std::uint32_t rc = any_new(kAnyBytes, &any)) return rc;
    if (key) {
        if (std::uint32_t rc = any_write_buffer(any.get(), handler_->session_key().span())) return rc;
    } else {
        std::uint8_t numbers[8];
        put_le32(numbers, handler_->send_sequence());
        put_le32(numbers + 4, handler_->receive_sequence());
        if (std::uint32_t rc = any_write_buffer(any.get(), numbers)) return rc;
    }
    *value = any.detach();
    return 0;
}

std::uint32_t CAuthMechBase::set_info(const char* name, ISComAny* value) {
    if (!name) return VeskReportError(E_INVALID_PARAMETER, "%s", "set_info without a name");
    if (strcasecmp(name, "verify") != 0) {
        VESK_TRACE(TRC_ERROR, "VESK: Unsupported type \"%s\"\n", name);
        return VeskReportError(E_NOT_SUPPORTED, "set_info %s not supported", name);
    }
    std::uint32_t is = 0;
    Ref<ICertVerifier> verifier;
    if (!value || value->is_type(ICertVerifier::iid, &is) || !is ||
        value->read_object(verifier.put_void(), ICertVerifier::iid) || !verifier) {
        VESK_TRACE(TRC_ERROR, "VESK: Wrong data for \"verify\" option\n");
        return VeskReportError(E_DATA_ERROR, "%s", "Wrong data for \"verify\" option");
    }
    verifier_ = std::move(verifier);
    if (handler_) handler_->set_verifier(verifier_.get());
    return 0;
}

} // namespace vesk::auth
