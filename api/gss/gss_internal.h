#pragma once
// What the parts of veskgss share: the start flag, the buffer and OID
// copies, the name classes and the context record.
#include <cstdint>

#include "api/gss/veskgss.h"
#include "core/card/credentials/credentials.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/base/strings.h"
#include "core/security/session_mechanism.h"

namespace vesk::gssapi {

inline constexpr std::uint32_t kNoMemory = 107;
// The error of name operations a class does not offer (all bits set).
inline constexpr std::uint32_t kUnsupported = 0xFFFFFFFFu;

// Starts the core library on the first call that needs it.
void ensure_started();

inline void set_minor(OM_uint32* minor, std::uint32_t value) {
    if (minor) *minor = value;
}

// A copy of the caller's bytes (empty for a null or empty buffer).
[[nodiscard]] std::uint32_t copy_in(const gss_buffer_desc* in, Buffer& out);
// The bytes into a caller's buffer: the length always, a new malloc block
// only when there are bytes. 107 when memory runs out.
[[nodiscard]] std::uint32_t copy_out(const std::uint8_t* data, std::size_t size, gss_buffer_t out);
// A new malloc'ed OID (descriptor and elements) for *out, or the caller's
// descriptor filled when *out points to one.
[[nodiscard]] std::uint32_t copy_oid(const Buffer& id, gss_OID* out);

// Name types 1.2.754.54.11.1 to .4.
extern const gss_OID_desc kNameX500, kNameEmail, kNameCert, kNameInternal;

bool same_oid(const gss_OID_desc* a, const gss_OID_desc* b);

// A GSS-API name: one class per name type.
class CName {
public:
    explicit CName(const gss_OID_desc* type) : type_(type) {}
    virtual ~CName() = default;
    [[nodiscard]] virtual std::uint32_t from_credentials(ISecCredentials* creds) = 0;
    [[nodiscard]] virtual std::uint32_t export_name(Buffer& out) = 0;
    // The printable form with its NUL; *type (when given) receives the type.
    [[nodiscard]] virtual std::uint32_t display_name(Buffer& out, gss_OID* type) = 0;
    [[nodiscard]] virtual std::uint32_t canonicalize(const gss_OID_desc* type, CName** out);
    const gss_OID_desc* name_type() const { return type_; }

private:
    const gss_OID_desc* type_;
};

// A new InternalName over the peer's credentials.
[[nodiscard]] std::uint32_t make_internal_name(ISecCredentials* peer, CName** out);
// The outcome of gss_compare_name as a status pair.
OM_uint32 compare_names(OM_uint32* minor, CName* a, CName* b, int* equal);

// The mechanism mapping of the machine hive; never fails.
void read_mech_mapping(Buffer& id);
// The session mechanism for an identifier (empty: the default), after the
// built-in aliases and the mapping.
[[nodiscard]] std::uint32_t select_mechanism(Buffer& id, Ref<ISecSessionMechanism>& out);
// [L][identifier][inner token]; 504 for L below 3 or a short token.
[[nodiscard]] std::uint32_t parse_initial_token(const Buffer& token, Buffer& id, Buffer& inner);
[[nodiscard]] std::uint32_t frame_initial_token(const Buffer& id, const Buffer& inner, Buffer& out);
// The text forms "NONE" and "#name", or a handle this library handed out.
[[nodiscard]] std::uint32_t resolve_credentials(const void* handle, Ref<ISecCredentials>& out);
[[nodiscard]] std::uint32_t default_credentials(Ref<ISecCredentials>& out);
void hand_out_credentials(ISecCredentials* creds);
bool take_back_credentials(void* handle);

struct GssContext {
    Ref<ISecSessionMechanism> mechanism;
    Ref<ISecCredentials> credentials;
    ~GssContext() { credentials.reset(); }
};

} // namespace vesk::gssapi
