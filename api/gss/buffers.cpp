// Buffers and OIDs across the interface, and the first-token framing.
#include <cstdlib>
#include <cstring>

#include "api/gss/gss_internal.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk::gssapi {

// A null descriptor or a zero length is an empty token, not an error, and leaves out cleared. A
// length without a value is refused.
std::uint32_t copy_in(const gss_buffer_desc* in, Buffer& out) {
    out.clear();
    if (!in || !in->length) return 0;
    if (!in->value) return E_INVALID_PARAMETER;
    return out.assign(in->value, in->length) ? kNoMemory : 0;
}

// The block comes from malloc because gss_release_buffer gives it to free. The length is set last,
// so after a failed allocation the caller sees an empty buffer.
std::uint32_t copy_out(const std::uint8_t* data, std::size_t size, gss_buffer_t out) {
    if (!out) return 0;
    out->length = 0;
    if (size) {
        void* block = std::malloc(size);
        if (!block) {
            VESK_TRACE(TRC_ERROR, "Failed to allocate memory");
            return kNoMemory;
        }
        std::memcpy(block, data, size);
        out->value = block;
    }
    out->length = size;
    return 0;
}

// Fills the caller's descriptor if there is one and allocates one otherwise. The arcs are
// allocated first, so a failure leaves *out as it was.
std::uint32_t copy_oid(const Buffer& id, gss_OID* out) {
    if (!out) return 0;
    void* arcs = id.size ? std::malloc(id.size) : nullptr;
    if (id.size && !arcs) return kNoMemory;
    if (arcs) std::memcpy(arcs, id.data, id.size);
    if (!*out) {
        *out = static_cast<gss_OID>(std::malloc(sizeof(gss_OID_desc)));
        if (!*out) {
            std::free(arcs);
            return kNoMemory;
        }
    }
    (*out)->length = static_cast<OM_uint32>(id.size);
    (*out)->elements = arcs;
    return 0;
}

std::uint32_t parse_initial_token(const Buffer& token, Buffer& id, Buffer& inner) {
    if (token.size < 2) {
        VESK_TRACE(TRC_ERROR, "Failed to extract OID from GSS token\n");
        return VeskReportError(E_DATA_ERROR, "%s", "");
    }
    // One length octet, the id, then the inner token: 06, six id bytes and three more give a
    // three-byte inner token. The 64-bit type keeps l + 1 from wrapping at 255.
    const std::uint64_t l = token.data[0];
    if (l < 3 || token.size < l + 1) {
        VESK_TRACE(TRC_ERROR, "Failed to extract OID from GSS token\n");
        return E_DATA_ERROR;
    }
    if (id.assign(token.data + 1, l) || inner.assign(token.data + 1 + l, token.size - 1 - l)) return kNoMemory;
    return 0;
}

std::uint32_t frame_initial_token(const Buffer& id, const Buffer& inner, Buffer& out) {
    // The id's length has to fit the single octet that parse_initial_token reads.
    if (id.size > 255) return E_DATA_ERROR;
    if (out.resize(1 + id.size + inner.size)) return kNoMemory;
    out.data[0] = static_cast<std::uint8_t>(id.size);
    if (id.size) std::memcpy(out.data + 1, id.data, id.size);
    if (inner.size) std::memcpy(out.data + 1 + id.size, inner.data, inner.size);
    return 0;
}

} // namespace vesk::gssapi

#define GSS_EXPORT extern "C" __attribute__((visibility("default")))

GSS_EXPORT OM_uint32 gss_release_buffer(OM_uint32*, gss_buffer_t buffer) {
    if (buffer) {
        // The value is freed only when the length is not zero, which matches copy_out: it
        // allocates nothing for empty data.
        if (buffer->length) std::free(buffer->value);
        buffer->value = nullptr;
    }
    return GSS_S_COMPLETE;
}
