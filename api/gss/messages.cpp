// Per-message protection: each call copies the caller's buffer, runs one
// operation of the context's mechanism and copies the result back.
#include "api/gss/gss_internal.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

using namespace vesk;
using namespace vesk::gssapi;

namespace {

using Operation = std::uint32_t (ISecSessionMechanism::*)(const Buffer&, Buffer&);

// Common path of the calls below, which differ only in op, the mechanism method to run, and
// failure, the text traced when that method returns non-zero. Past the context check, the minor
// status carries the code of the step that failed. Only the last step writes output, so an earlier
// failure leaves it as the caller had it.
OM_uint32 bridge(OM_uint32* minor, gss_ctx_id_t handle, const gss_buffer_desc* input, gss_buffer_t output,
                 Operation op, const char* failure) {
    ensure_started();
    set_minor(minor, 0);
    auto* ctx = reinterpret_cast<GssContext*>(handle);
    if (!ctx) {
        VESK_TRACE(TRC_ERROR, "VESK: Missing context handle\n");
        return GSS_S_NO_CONTEXT;
    }
    // A context record may hold no mechanism; it is refused here because the call through op below
    // would go through a null pointer.
    if (!ctx->mechanism) {
        set_minor(minor, E_INVALID_PARAMETER);
        return GSS_S_FAILURE;
    }
    // Both buffers are local, so the result outlives the call only as the block that copy_out
    // allocates.
    Buffer in, out;
    if (std::uint32_t rc = copy_in(input, in)) {
        set_minor(minor, rc);
        return GSS_S_FAILURE;
    }
    if (std::uint32_t rc = (ctx->mechanism.get()->*op)(in, out)) {
        VESK_TRACE(TRC_ERROR, "%s - %x\n", failure, rc);
        set_minor(minor, rc);
        return GSS_S_FAILURE;
    }
    if (std::uint32_t rc = copy_out(out.data, out.size, output)) {
        set_minor(minor, rc);
        return GSS_S_FAILURE;
    }
    return GSS_S_COMPLETE;
}

} // namespace

// C linkage keeps the plain gss_ names, and default visibility keeps them exported even when the
// library is built with hidden symbols.
#define GSS_EXPORT extern "C" __attribute__((visibility("default")))

// No confidentiality is claimed: the mechanism does not report it.
GSS_EXPORT OM_uint32 gss_wrap(OM_uint32* minor, gss_ctx_id_t ctx, int, gss_qop_t, gss_buffer_t in, int* conf_state,
                              gss_buffer_t out) {
    // Written before bridge runs, so the caller reads 0 after a failure too.
    if (conf_state) *conf_state = 0;
    return bridge(minor, ctx, in, out, &ISecSessionMechanism::wrap, "VESK: Failed to wrap data");
}

GSS_EXPORT OM_uint32 gss_unwrap(OM_uint32* minor, gss_ctx_id_t ctx, gss_buffer_t in, gss_buffer_t out,
                                int* conf_state, gss_qop_t*) {
    if (conf_state) *conf_state = 0;
    return bridge(minor, ctx, in, out, &ISecSessionMechanism::unwrap, "VESK: Failed to unwrap data");
}

// The qop argument is unnamed and has no effect on the operation.
GSS_EXPORT OM_uint32 gss_get_mic(OM_uint32* minor, gss_ctx_id_t ctx, gss_qop_t, gss_buffer_t in, gss_buffer_t out) {
    return bridge(minor, ctx, in, out, &ISecSessionMechanism::get_mic, "VESK: Failed to get MIC");
}

GSS_EXPORT OM_uint32 gss_verify_mic(OM_uint32* minor, gss_ctx_id_t ctx, gss_buffer_t token, gss_buffer_t message,
                                    gss_qop_t*) {
    return bridge(minor, ctx, token, message, &ISecSessionMechanism::verify_mic, "VESK: Failed to verify MIC");
}

// Older name of gss_wrap; conf and qop are passed on, though gss_wrap reads neither.
GSS_EXPORT OM_uint32 gss_seal(OM_uint32* minor, gss_ctx_id_t ctx, int conf, int qop, gss_buffer_t in, int* conf_state,
                              gss_buffer_t out) {
    return gss_wrap(minor, ctx, conf, static_cast<gss_qop_t>(qop), in, conf_state, out);
}

// The int pointer has the wrong type for gss_unwrap and is dropped; null will do, since gss_unwrap
// does not use that argument.
GSS_EXPORT OM_uint32 gss_unseal(OM_uint32* minor, gss_ctx_id_t ctx, gss_buffer_t in, gss_buffer_t out,
                                int* conf_state, int*) {
    return gss_unwrap(minor, ctx, in, out, conf_state, nullptr);
}

GSS_EXPORT OM_uint32 gss_sign(OM_uint32* minor, gss_ctx_id_t ctx, int qop, gss_buffer_t in, gss_buffer_t out) {
    return gss_get_mic(minor, ctx, static_cast<gss_qop_t>(qop), in, out);
}

GSS_EXPORT OM_uint32 gss_verify(OM_uint32* minor, gss_ctx_id_t ctx, gss_buffer_t token, gss_buffer_t message,
                                int*) {
    return gss_verify_mic(minor, ctx, token, message, nullptr);
}
