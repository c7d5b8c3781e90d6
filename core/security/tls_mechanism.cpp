// The TLS session mechanism: the handler does the work; without one the
// state is done and nothing can be protected yet.
#include "core/runtime/os/trace.h"
#include "core/security/mechanisms.h"

namespace vesk {
using mechanism_detail::copy_id;
using mechanism_detail::copy_name;

std::uint32_t CTLS_Mechanism::query_interface(const IID& id, void** out) {
    return query_interfaces<ISecSessionMechanism>(this, id, out);
}
std::uint32_t CTLS_Mechanism::get_id(Buffer& id) { return copy_id(mutual_ ? oidTLSAuth : oidTLSServerAuth, id); }
std::uint32_t CTLS_Mechanism::get_name(char** name) {
    return copy_name(mutual_ ? "TLS-Mutual-Authentication-Mechanism" : "TLS-Server-Authentication-Mechanism", name);
}

std::uint32_t CTLS_Mechanism::get_state(std::uint32_t& state) {
    if (handler_) {
        state = handler_->get_state();
        return 0;
    }
    VESK_TRACE(TRC_WARNING, "VESK: No handler created - returning state DONE\n");
    state = kTlsEstablished;
    return 0;
}

std::uint32_t CTLS_Mechanism::handler_for(bool server, ISecCredentials* credentials) {
    if (handler_) return 0;
    std::unique_ptr<TLS_Handler> made;
    if (std::uint32_t rc = TLS_Handler::create(mutual_, server, credentials, made)) return rc;
    handler_ = std::move(made);
    return 0;
}

// The step's error is the caller's to see: a refused peer or a broken token
// must not look like a context that goes on.
std::uint32_t CTLS_Mechanism::init_context(ISecCredentials* credentials, const Buffer& input, Buffer& output) {
    if (std::uint32_t rc = handler_for(false, credentials)) return rc;
    return handler_->input_init(input, output);
}

std::uint32_t CTLS_Mechanism::accept_context(ISecCredentials* credentials, const Buffer& input, Buffer& output) {
    if (std::uint32_t rc = handler_for(true, credentials)) return rc;
    return handler_->input_accept(input, output);
}

std::uint32_t CTLS_Mechanism::wrap(const Buffer& input, Buffer& output) {
    if (handler_) return handler_->wrap(input, output);
    VESK_TRACE(TRC_ERROR, "VESK: Wrap can not be called until authentication phase is complete\n");
    return VeskReportError(E_STATE_ERROR, "%s", "Wrap can not be called until authentication phase is complete");
}

std::uint32_t CTLS_Mechanism::unwrap(const Buffer& input, Buffer& output) {
    if (handler_) return handler_->unwrap(input, output);
    VESK_TRACE(TRC_ERROR, "VESK: Unwrap can not be called until authentication phase is complete\n");
    return VeskReportError(E_STATE_ERROR, "%s", "Unwrap can not be called until authentication phase is complete");
}

// The TLS session has no integrity tokens apart from its records: a MIC
// that is not made must not pass as made, nor one not checked as valid.
std::uint32_t CTLS_Mechanism::get_mic(const Buffer&, Buffer&) {
    return VeskReportError(E_NOT_IMPLEMENTED, "%s", "- integrity tokens of the TLS mechanism");
}
std::uint32_t CTLS_Mechanism::verify_mic(const Buffer&, Buffer&) {
    return VeskReportError(E_NOT_IMPLEMENTED, "%s", "- integrity tokens of the TLS mechanism");
}
// Nothing to add: the peer and the session's values stay with the engine.
std::uint32_t CTLS_Mechanism::get_peer(ISecCredentials**) { return 0; }
std::uint32_t CTLS_Mechanism::get_info(const char*, ISComAny**) { return 0; }
std::uint32_t CTLS_Mechanism::set_info(const char*, ISComAny*) { return 0; }
} // namespace vesk
