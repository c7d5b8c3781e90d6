// A stand-in for veskgss, for tests only, until the suite's GSS-API library
// exists: the name functions the IDUP exports look up and the context
// functions the remote logon connection looks up, with veskgss's argument
// orders and quirks (gss_export_name takes the name before the minor
// status; a credential handle whose text is "NONE" is no credential;
// gss_display_status is not offered), over the core library's session
// mechanisms; plus gss_import_name and gss_release_oid_set for the tests
// to make and drop names and OID sets. Memory handed out comes from malloc.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/asn1/oid.h"
#include "core/cert/ext/general_name.h"
#include "core/runtime/base/errors.h"
#include "core/security/idup/gss_types.h"
#include "core/security/mechanism_registry.h"
#include "core/security/session_mechanism.h"

namespace {

constexpr std::uint32_t kNoMemory = 107;

// A name: its text and its type, and for certificate names the DER bytes.
struct ShimName {
    std::string text;
    std::vector<std::uint8_t> type;
    // Points into type above, so it is filled only after type has its final content and is valid
    // only while the name lives.
    gss_OID_desc type_desc{};
    // Stays empty for names that are not certificates, which is how gss_export_name tells them
    // apart.
    std::vector<std::uint8_t> exported;
};

// A null OID matches nothing, and comparing the lengths first keeps memcmp within both arrays.
bool same(const gss_OID_desc* oid, const std::uint8_t* arcs, std::size_t n) {
    return oid && oid->length == n && std::memcmp(oid->elements, arcs, n) == 0;
}

bool copy_out(gss_buffer_t out, const void* p, std::size_t n) {
    out->length = 0;
    // Zero bytes still request one, because malloc(0) may return null and would then look like a
    // failure.
    out->value = std::malloc(n ? n : 1);
    if (!out->value) return false;
    if (n) std::memcpy(out->value, p, n);
    out->length = n;
    return true;
}

} // namespace

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

// Certificate names take the DER certificate; other names take their text.
SHIM_EXPORT std::uint32_t gss_import_name(std::uint32_t* minor, const gss_buffer_desc* input, const gss_OID_desc* type,
                                          gss_name_t* out) {
    *minor = 0;
    auto* name = new (std::nothrow) ShimName;
    if (!name) {
        *minor = kNoMemory;
        return vesk::gss::kFailure;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(input->value);
    // Without a type the vector stays empty, and the name is handled as text with a type of length
    // zero.
    if (type) name->type.assign(static_cast<const std::uint8_t*>(type->elements),
                                static_cast<const std::uint8_t*>(type->elements) + type->length);
    if (same(type, vesk::gss::kNameTypeCert, sizeof vesk::gss::kNameTypeCert)) {
        // The DER is stored as given, without being parsed; the display text is a fixed word.
        name->exported.assign(bytes, bytes + input->length);
        name->text = "certificate";
    } else {
        name->text.assign(reinterpret_cast<const char*>(bytes), input->length);
    }
    // Set after the last assignment to type, since an assignment may move the vector's storage.
    name->type_desc.length = static_cast<std::uint32_t>(name->type.size());
    name->type_desc.elements = name->type.data();
    *out = name;
    return 0;
}

// The text with its terminating NUL counted; the type points into the name.
SHIM_EXPORT std::uint32_t gss_display_name(std::uint32_t* minor, gss_name_t name, gss_buffer_t out,
                                           gss_OID* type) {
    *minor = 0;
    auto* n = static_cast<ShimName*>(name);
    if (!n) return vesk::gss::kBadName;
    // For the text "alice" the caller gets a length of 6.
    if (!copy_out(out, n->text.c_str(), n->text.size() + 1)) {
        *minor = kNoMemory;
        return vesk::gss::kFailure;
    }
    // The caller must not free this type or use it after gss_release_name.
    if (type) *type = &n->type_desc;
    return 0;
}

// Only certificate names can be exported. A failed copy returns kBadName too, so minor is what
// tells the cases apart: 0 for an unsuitable name, kNoMemory for a failed allocation.
SHIM_EXPORT std::uint32_t gss_export_name(gss_name_t name, std::uint32_t* minor, gss_buffer_t out) {
    *minor = 0;
    auto* n = static_cast<ShimName*>(name);
    if (!n || n->exported.empty()) return vesk::gss::kBadName;
    if (!copy_out(out, n->exported.data(), n->exported.size())) {
        *minor = kNoMemory;
        return vesk::gss::kBadName;
    }
    return 0;
}

SHIM_EXPORT std::uint32_t gss_release_name(std::uint32_t* minor, gss_name_t* name) {
    *minor = 0;
    if (name) {
        // The handle may already be null, since deleting null does nothing; clearing it afterwards
        // makes a repeated release harmless.
        delete static_cast<ShimName*>(*name);
        *name = nullptr;
    }
    return 0;
}

// Expects a value that came from malloc, as copy_out provides. Clearing both fields means a second
// release of the same buffer frees nothing.
SHIM_EXPORT std::uint32_t gss_release_buffer(std::uint32_t* minor, gss_buffer_t buffer) {
    *minor = 0;
    if (buffer && buffer->length) std::free(buffer->value);
    if (buffer) {
        buffer->length = 0;
        buffer->value = nullptr;
    }
    return 0;
}

// Frees the arcs and the descriptor as two separate malloc blocks. The type from gss_display_name
// must not be passed here, because it lies inside its ShimName.
SHIM_EXPORT std::uint32_t gss_release_oid(std::uint32_t* minor, gss_OID* oid) {
    *minor = 0;
    if (oid && *oid) {
        if ((*oid)->length) std::free((*oid)->elements);
        std::free(*oid);
        *oid = nullptr;
    }
    return 0;
}

// The zeroed set has a count of 0 and null elements, which realloc in gss_add_oid_set_member
// accepts as a first allocation.
SHIM_EXPORT std::uint32_t gss_create_empty_oid_set(std::uint32_t* minor, gss_OID_set* out) {
    *minor = 0;
    *out = static_cast<gss_OID_set>(std::calloc(1, sizeof(gss_OID_set_desc)));
    if (*out) return 0;
    *minor = kNoMemory;
    return vesk::gss::kFailure;
}

SHIM_EXPORT std::uint32_t gss_add_oid_set_member(std::uint32_t* minor, const gss_OID_desc* oid, gss_OID_set* set) {
    *minor = 0;
    gss_OID_set s = *set;
    // Grows the array by one slot. If this fails, the old array is still valid and the set stays
    // as it was.
    auto* grown = static_cast<gss_OID>(std::realloc(s->elements, (s->count + 1) * sizeof(gss_OID_desc)));
    void* arcs = std::malloc(oid->length ? oid->length : 1);
    if (!grown || !arcs) {
        // The array may have moved although the arcs could not be allocated, so its new address
        // must be kept. The count is unchanged, and the extra slot is simply not used.
        if (grown) s->elements = grown;
        std::free(arcs);
        *minor = kNoMemory;
        return vesk::gss::kFailure;
    }
    // The arcs are copied, so the set does not depend on the caller's OID afterwards.
    std::memcpy(arcs, oid->elements, oid->length);
    s->elements = grown;
    s->elements[s->count].length = oid->length;
    s->elements[s->count].elements = arcs;
    ++s->count;
    return 0;
}

SHIM_EXPORT std::uint32_t gss_release_oid_set(std::uint32_t* minor, gss_OID_set* set) {
    *minor = 0;
    if (!set || !*set) return 0;
    // Goes from the inside out: the arcs are reachable only through the array, and the array only
    // through the set.
    for (std::uint64_t i = 0; i < (*set)->count; ++i) std::free((*set)->elements[i].elements);
    std::free((*set)->elements);
    std::free(*set);
    *set = nullptr;
    return 0;
}

// ---- security contexts ----

namespace {

using vesk::Buffer;
using vesk::Ref;

// Stands behind the caller's opaque context pointer from the first step until
// gss_delete_sec_context, and keeps the mechanism whose state spans the steps.
struct ShimContext {
    Ref<vesk::ISecSessionMechanism> mechanism;
};

constexpr std::uint32_t kUnknownMechanism = 6602;

// "NONE" is no credential; a text beginning with '#' names credentials to
// load, which the shim cannot; anything else is an object.
std::uint32_t credentials_of(void* handle, Ref<vesk::ISecCredentials>& out) {
    // No handle and "NONE" both succeed with out left empty, so the mechanism is then called
    // without credentials.
    if (!handle) return 0;
    const char* text = static_cast<const char*>(handle);
    // Comparing five characters includes the terminating NUL, so "NONE" matches but a longer text
    // such as "NONEXT" does not.
    if (std::strncmp(text, "NONE", 5) == 0) return 0;
    if (text[0] == '#') return vesk::E_NOT_SUPPORTED;
    return static_cast<IBase*>(handle)->query_interface(vesk::ISecCredentials::iid, out.put_void());
}

// An empty token succeeds and leaves a zero length and a null value, so there is nothing to
// release. A caller without an output buffer loses the token without an error.
bool copy_token(const Buffer& token, gss_buffer_t out) {
    if (!out) return true;
    out->length = 0;
    out->value = nullptr;
    return token.size == 0 || copy_out(out, token.data, token.size);
}

// Runs one round of either side. The first call finds *context null and creates the mechanism from
// mech; later calls reuse the stored one and ignore mech. The return value is the GSS status,
// while minor carries the underlying error code.
std::uint32_t step(std::uint32_t* minor, bool initiator, void* credential, void** context, const gss_OID_desc* mech,
                   const gss_buffer_desc* input, gss_buffer_t output) {
    *minor = 0;
    // Cleared before anything can fail, so the error returns below leave no stale token behind.
    if (output) {
        output->length = 0;
        output->value = nullptr;
    }
    if (!context) return vesk::gss::kFailure;
    Ref<vesk::ISecCredentials> creds;
    // Resolved on every call and before the context is touched, so refused credentials never
    // create one.
    if (std::uint32_t rc = credentials_of(credential, creds)) {
        *minor = rc;
        return vesk::gss::kNoCred;
    }
    // A null buffer and one of length zero both count as no token.
    const bool has_input = input && input->length;
    auto* ctx = static_cast<ShimContext*>(*context);
    if (!ctx) {
        // A new initiator context starts from no token at all.
        if (initiator && has_input) {
            *minor = vesk::E_DATA_ERROR;
            return vesk::gss::kDefectiveToken;
        }
        Buffer id;
        vesk::ISecMechanism* made = nullptr;
        // The order matters: mech is tested before it is read, and the lookup runs only if the id
        // was copied. A lookup that reports success without an object is still refused.
        if (!mech || id.assign(mech->elements, mech->length) || VeskMechanismFromId(id, &made) || !made) {
            *minor = kUnknownMechanism;
            return vesk::gss::kBadMech;
        }
        Ref<vesk::ISecMechanism> m;
        m.attach(made);
        ctx = new (std::nothrow) ShimContext;
        // A mechanism without the session interface is unusable here. The context is deleted
        // before it is stored, so the caller's pointer stays null.
        if (!ctx || !(ctx->mechanism = m.query<vesk::ISecSessionMechanism>())) {
            delete ctx;
            *minor = kUnknownMechanism;
            return vesk::gss::kBadMech;
        }
        *context = ctx;
    }
    Buffer in, out;
    if (has_input && in.assign(input->value, input->length)) {
        *minor = kNoMemory;
        return vesk::gss::kFailure;
    }
    // A new context has been stored in *context by now, so even when this first round fails the
    // caller has to delete it.
    std::uint32_t rc = initiator ? ctx->mechanism->init_context(creds.get(), in, out)
                                 : ctx->mechanism->accept_context(creds.get(), in, out);
    if (rc) {
        *minor = rc;
        return vesk::gss::kFailure;
    }
    if (!copy_token(out, output)) {
        *minor = kNoMemory;
        return vesk::gss::kFailure;
    }
    // Starting at 0 means a state that was not written reads as continue needed. The token is
    // already copied out, so the caller must send it, if there is one, in both outcomes.
    std::uint32_t state = 0;
    (void)ctx->mechanism->get_state(state);
    return state == 2 ? vesk::gss::kComplete : vesk::gss::kContinueNeeded;
}

// A byte-string value of the mechanism, appended as a u32 length and bytes.
std::uint32_t append_info(vesk::ISecSessionMechanism* m, const char* name, std::vector<std::uint8_t>& out) {
    Ref<vesk::ISComAny> v;
    if (std::uint32_t rc = m->get_info(name, v.put())) return rc;
    std::uint32_t is = 0, n = 0;
    // The value must be present and hold bytes; its first read yields the length that sizes the
    // second.
    if (!v || v->is_type(vesk::kAnyBytes, &is) || !is || v->read_u32(&n)) return vesk::E_DATA_ERROR;
    std::vector<std::uint8_t> bytes(n);
    if (n && v->read_bytes(bytes.data(), n)) return vesk::E_DATA_ERROR;
    // Big-endian, so a length of 300 is written as 00 00 01 2C. The reads that can fail come
    // earlier, so an error return leaves out as it was.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return 0;
}

} // namespace

// The unnamed parameters, among them the target name, are ignored. The credential comes before the
// context here but after it in gss_accept_sec_context; step takes them in this order.
SHIM_EXPORT std::uint32_t gss_init_sec_context(std::uint32_t* minor, void* credential, void** context, gss_name_t,
                                               const gss_OID_desc* mech, std::uint32_t, void*,
                                               const gss_buffer_desc* input, gss_buffer_t output,
                                               std::uint32_t* ret_flags) {
    if (ret_flags) *ret_flags = 0;
    return step(minor, true, credential, context, mech, input, output);
}

// The unnamed outputs, such as the peer's name, are not written, so a caller must not read them
// without setting them first.
SHIM_EXPORT std::uint32_t gss_accept_sec_context(std::uint32_t* minor, void** context, void* credential,
                                                 const gss_buffer_desc* input, void*, gss_name_t*, gss_OID*,
                                                 gss_buffer_t output, std::uint32_t* ret_flags, std::uint32_t*,
                                                 void** delegated) {
    if (ret_flags) *ret_flags = 0;
    if (delegated) *delegated = nullptr;
    // No mechanism is passed to the acceptor: the shim accepts with the
    // mutual token protocol.
    gss_OID_desc mech{static_cast<std::uint32_t>(oidHtAuth.size), const_cast<std::uint8_t*>(oidHtAuth.data)};
    return step(minor, false, credential, context, &mech, input, output);
}

// The session key and the sequence numbers, each as a u32 length and bytes.
SHIM_EXPORT std::uint32_t gss_export_sec_context(std::uint32_t* minor, void** context, gss_buffer_t token) {
    *minor = 0;
    auto* ctx = context ? static_cast<ShimContext*>(*context) : nullptr;
    if (!ctx || !token) return vesk::gss::kFailure;
    std::vector<std::uint8_t> out;
    // The names are not written to the token, so a reader depends on this order. A 16-byte key and
    // 8 bytes of numbers would give 4 + 16 + 4 + 8 = 32 bytes.
    for (const char* name : {"sessionkey", "sequencenumbers"})
        if (std::uint32_t rc = append_info(ctx->mechanism.get(), name, out)) {
            *minor = rc;
            return vesk::gss::kFailure;
        }
    // Copied only once both parts are complete, so a failure hands out no partial token. The
    // context stays alive and still needs gss_delete_sec_context.
    if (!copy_out(token, out.data(), out.size())) {
        *minor = kNoMemory;
        return vesk::gss::kFailure;
    }
    return 0;
}

SHIM_EXPORT std::uint32_t gss_delete_sec_context(std::uint32_t* minor, void** context, gss_buffer_t output) {
    *minor = 0;
    if (context) {
        delete static_cast<ShimContext*>(*context);
        *context = nullptr;
    }
    // The buffer is reset, not freed, so a token still held in it must be released before this
    // call.
    if (output) {
        output->length = 0;
        output->value = nullptr;
    }
    return 0;
}

// Writes only minor; the message buffer is left as the caller passed it.
SHIM_EXPORT std::uint32_t gss_display_status(std::uint32_t* minor, std::uint32_t, int, const gss_OID_desc*,
                                             std::uint32_t*, gss_buffer_t) {
    *minor = 507;
    return vesk::gss::kFailure;
}
