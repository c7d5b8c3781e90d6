// The frame of veskgss: start-up, buffers, credential handles, the choice
// of mechanism, the first-token framing, context establishment and the
// functions that are not offered.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

#include "api/gss/gss_internal.h"
#include "core/card/card_interfaces.h"
#include "core/card/session/session.h"
#include "core/cert/ext/general_name.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/startup/startup.h"
#include "core/security/logonhelper/logon_helper.h"
#include "core/security/mechanism_registry.h"

namespace vesk::gssapi {
namespace {

// Set only once VeskInitialize has returned 0, so a failed start is tried again by the next call
// that needs it.
std::atomic<bool> started{false};

// The content octets of an object identifier, without tag and length, as gss_OID elements hold
// them. select_mechanism uses it when the caller names no mechanism.
const std::uint8_t kDefaultMech[] = {0x2A, 0x85, 0x72, 0x36, 0x07, 0x01};
// An identifier that begins with the six bytes of from is replaced by to.
struct Alias {
    std::uint8_t from[6];
    std::uint8_t to[6];
};
// The first entry changes the third byte from 70 to 72, the second changes the last byte from 06
// to 09. select_mechanism applies at most one of them.
const Alias kAliases[] = {{{0x2A, 0x85, 0x70, 0x36, 0x07, 0x04}, {0x2A, 0x85, 0x72, 0x36, 0x07, 0x04}},
                          {{0x2A, 0x85, 0x72, 0x36, 0x07, 0x06}, {0x2A, 0x85, 0x72, 0x36, 0x07, 0x09}}};

// The credential objects this library handed out, each with one reference.
// Object handles are taken only from here: any other pointer is read as one
// of the text forms or refused, never used as an object.
std::mutex cred_lock;
std::vector<ISecCredentials*>& cred_table() {
    // Allocated once and never destroyed, so the table can still be used while other static
    // objects are torn down at exit. Callers hold cred_lock for as long as they use the reference.
    static auto* table = new std::vector<ISecCredentials*>;
    return *table;
}

// Compares addresses only and never reads through the handle, so it can be asked about any
// pointer.
bool cred_known(const void* handle) {
    std::lock_guard<std::mutex> guard(cred_lock);
    auto& t = cred_table();
    return std::find(t.begin(), t.end(), handle) != t.end();
}

void wipe(Buffer& b) {
    // explicit_bzero is used because a plain memset of a buffer about to be freed may be optimised
    // away. The size is left as it is.
    if (b.data && b.size) ::explicit_bzero(b.data, b.size);
}

} // namespace

// The release store pairs with the acquire load, so a thread that sees true also sees what the
// start-up wrote. A failure is not reported here; the caller goes on and meets it in its later
// calls.
void ensure_started() {
    if (started.load(std::memory_order_acquire)) return;
    if (VeskInitialize(0) == 0) started.store(true, std::memory_order_release);
}

// Replaces id with the configured RealMech, looked up by the bytes of id. Having no mapping is
// normal: every return before the assignment leaves id unchanged, and the caller goes on with it.
void read_mech_mapping(Buffer& id) {
    if (id.size > 20) {
        VESK_TRACE(TRC_ERROR, "VESK: Length of the input mechanism was to long\n");
        return;
    }
    std::string key;
    for (std::uint64_t i = 0; i < id.size; ++i) {
        // Room for a space, two hex digits and the terminator. The subkey's name is lower-case hex
        // with single spaces, so the default mechanism is looked up as "2a 85 72 36 07 01".
        char hex[4];
        std::snprintf(hex, sizeof hex, i ? " %02x" : "%02x", id.data[i]);
        key += hex;
    }
    VESK_TRACE(TRC_DFLOW, "VESK: Looking for mech mapping for %s\n", key.c_str());
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", "VESK", "VESKGSS", 0) != vyx::CfgOk) {
        (void)vyx::CfgCloseKey(raw, 0);
        VESK_TRACE(TRC_ERROR, "VESK: Failed to open \"Qorvel\\VESK\\VESKGSS\"\n");
        return;
    }
    vyx::CfgKeyPtr root(raw);
    raw = nullptr;
    if (vyx::CfgOpenSubKey(root.get(), "MechMapping", 0, &raw) != vyx::CfgOk) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to select \"Qorvel\\VESK\\VESKGSS\\MechMapping\"\n");
        return;
    }
    vyx::CfgKeyPtr mapping(raw);
    raw = nullptr;
    if (vyx::CfgOpenSubKey(mapping.get(), key.c_str(), 0, &raw) != vyx::CfgOk) {
        VESK_TRACE(TRC_VERBOSE, "VESK: Failed to select mech %s\n", key.c_str());
        return;
    }
    vyx::CfgKeyPtr mech(raw);
    std::uint8_t real[30];
    // Holds the room available on the way in and the length of the value on the way out. The value
    // is used only if that length fits into real.
    std::uint32_t size = sizeof real;
    if (vyx::CfgGetValue(mech.get(), "RealMech", vyx::CfgTypeBinary, 0, real, &size) != vyx::CfgOk ||
        size > sizeof real) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to get \"RealMech\"\n");
        return;
    }
    if (id.assign(real, size)) return;
    char plugin[50];
    size = sizeof plugin;
    // A missing Plugin value is only traced; the identifier assigned above stays in force.
    if (vyx::CfgGetValue(mech.get(), "Plugin", vyx::CfgTypeString, 0, plugin, &size) != vyx::CfgOk)
        VESK_TRACE(TRC_ERROR, "VESK: Failed to get \"Plugin\"\n");
}

// The order matters: an empty id becomes the default, then the alias is applied, and only then is
// the configuration read. A mapping for an aliased mechanism must therefore be stored under the
// new identifier: 2A 85 70 36 07 04 is looked up as "2a 85 72 36 07 04".
std::uint32_t select_mechanism(Buffer& id, Ref<ISecSessionMechanism>& out) {
    if (id.size == 0 && id.assign(kDefaultMech, sizeof kDefaultMech)) return kNoMemory;
    if (id.size >= 6)
        for (const Alias& a : kAliases)
            if (std::memcmp(id.data, a.from, 6) == 0) {
                // Only the first six bytes were compared, and the result is exactly six bytes
                // long: whatever followed them in a longer identifier is dropped. The break keeps
                // a replaced id from being matched again.
                if (id.assign(a.to, 6)) return kNoMemory;
                break;
            }
    read_mech_mapping(id);
    ISecMechanism* made = nullptr;
    if (std::uint32_t rc = VeskMechanismFromId(id, &made)) return rc;
    Ref<ISecMechanism> m;
    m.attach(made);
    // A call that succeeds but gives no object is treated as a mechanism that is not installed.
    if (!m) return E_NOT_INSTALLED;
    // The mechanism must also offer the session interface; otherwise the query's code goes back to
    // the caller and no context is made.
    return m->query_interface(ISecSessionMechanism::iid, out.put_void());
}

namespace {

// Named credentials that are a card's (a soft EID's, say) are of no use to a
// mechanism until the card's PIN is given: the logon helper asks for it
// through its PIN entry backend when the card needs it, as it does for the
// default credentials it lets the user choose.
std::uint32_t check_card_pin(ISecCredentials* creds) {
    Ref<IBase> card;
    // Credentials without a card need no PIN, so a failed lookup counts as success here.
    if (creds->lookup("card", kCredSessionObject, card.put()) != 0 || !card) return 0;
    Ref<IUiLogonHelper> helper;
    if (std::uint32_t rc = VeskGetLogonHelper(helper.put())) return rc;
    return helper->display_enter_pin(creds, kPinAuth, 0, nullptr);
}

} // namespace

// Accepts an object handed out earlier, "NONE" in any case, or "#" and a name. The table has to be
// asked first, because the other forms are read as text through the pointer. The handle must not
// be null; the callers use default_credentials for that. "NONE" succeeds with out left empty.
std::uint32_t resolve_credentials(const void* handle, Ref<ISecCredentials>& out) {
    out.reset();
    if (cred_known(handle))
        return static_cast<ISecCredentials*>(const_cast<void*>(handle))
            ->query_interface(ISecCredentials::iid, out.put_void());
    const char* text = static_cast<const char*>(handle);
    // Five characters include the terminator, so "none" matches but "NONE1" does not.
    if (::strncasecmp(text, "NONE", 5) == 0) return 0;
    if (text[0] != '#') return VeskReportError(E_INVALID_PARAMETER, "not a credential handle of this library");
    if (std::uint32_t rc = VeskLoadCredentials(text + 1, out.put())) return rc;
    if (std::uint32_t rc = check_card_pin(out.get())) {
        // The credentials were already loaded into out. They are dropped so that a failed PIN
        // entry leaves the caller with nothing to use.
        out.reset();
        return rc;
    }
    return 0;
}

// Lets the logon helper choose the credentials and passes it the path of the running program.
std::uint32_t default_credentials(Ref<ISecCredentials>& out) {
    char path[513];
    const ssize_t n = ::readlink("/proc/self/exe", path, 512);
    if (n < 0) return VeskReportError(E_NOT_SUPPORTED, "no executable path");
    // readlink writes no terminator. At most 512 bytes are read into 513, so there is always room
    // for it, and a longer path is cut off.
    path[n] = 0;
    Ref<IUiLogonHelper> helper;
    if (std::uint32_t rc = VeskGetLogonHelper(helper.put())) return rc;
    return helper->select_auth_cred(path, 0, out.put(), 0, nullptr);
}

// The table takes a reference of its own, so the object outlives the caller's Ref. An object
// handed out twice is entered twice, and each entry needs its own gss_release_cred.
void hand_out_credentials(ISecCredentials* creds) {
    std::lock_guard<std::mutex> guard(cred_lock);
    creds->add_ref();
    cred_table().push_back(creds);
}

// Removes one entry for the handle and drops the reference that entry held. An unknown pointer
// gives false and is not touched.
bool take_back_credentials(void* handle) {
    ISecCredentials* found = nullptr;
    {
        std::lock_guard<std::mutex> guard(cred_lock);
        auto& t = cred_table();
        auto it = std::find(t.begin(), t.end(), handle);
        if (it == t.end()) return false;
        found = *it;
        t.erase(it);
    }
    // Done after the lock is gone: this may be the last reference, and the object's destruction
    // should not run while cred_lock is held.
    found->release();
    return true;
}

} // namespace vesk::gssapi

using namespace vesk;
using namespace vesk::gssapi;

#define GSS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The context behind a handle, kept until released or handed back.
struct ContextHolder {
    GssContext* ctx = nullptr;
    ~ContextHolder() { delete ctx; }
    // Empties the holder, so its destructor then deletes null, which does nothing. It is called
    // only when the context goes back into the caller's handle.
    GssContext* give() { return std::exchange(ctx, nullptr); }
};

// Lets an error path set the minor code and return the major one in a single statement.
OM_uint32 fail(OM_uint32* minor, std::uint32_t code, OM_uint32 major) {
    set_minor(minor, code);
    return major;
}

} // namespace

// A null *handle marks the first call, which picks the mechanism and the credentials and frames
// the token with the mechanism's id. Later calls take the context out of the handle, and it
// returns there only with 'continue needed' or 'complete'. Any failure in between deletes the
// context and leaves the handle null, so the caller must start again.
GSS_EXPORT OM_uint32 gss_init_sec_context(OM_uint32* minor, gss_cred_id_t cred, gss_ctx_id_t* handle,
                                          gss_name_t target_name, gss_OID mech_type, OM_uint32, OM_uint32,
                                          gss_channel_bindings_t, gss_buffer_t input, gss_OID* actual_mech_type,
                                          gss_buffer_t output, OM_uint32* ret_flags, OM_uint32*) {
    ensure_started();
    set_minor(minor, 0);
    // The outputs are emptied before anything can fail, so the caller never finds stale pointers
    // in them after an error. A descriptor supplied for the mechanism is cleared but kept, and
    // copy_oid fills it at the end.
    if (output) *output = gss_buffer_desc{0, nullptr};
    if (actual_mech_type && *actual_mech_type) **actual_mech_type = gss_OID_desc{0, nullptr};
    if (!handle) return fail(minor, E_INVALID_PARAMETER, GSS_S_NO_CONTEXT);
    ContextHolder holder;
    const bool first = *handle == nullptr;
    Buffer in;
    if (first) {
        if (input && input->length) {
            VESK_TRACE(TRC_ERROR, "VESK: GSS input token must be empty on first call\n");
            return fail(minor, E_DATA_ERROR, GSS_S_DEFECTIVE_TOKEN);
        }
        Buffer id;
        if (mech_type && mech_type->length) {
            // A length without elements is refused here, before assign would read from a null
            // pointer.
            if (!mech_type->elements || id.assign(mech_type->elements, mech_type->length))
                return fail(minor, E_INVALID_PARAMETER, GSS_S_BAD_MECH);
        }
        Ref<ISecSessionMechanism> mech;
        if (std::uint32_t rc = select_mechanism(id, mech)) {
            VESK_TRACE(TRC_ERROR, "VESK: Unrecognized mechanism (%x)\n", rc);
            // The caller gets the same minor code whatever went wrong in the selection; the actual
            // code appears only in the trace.
            return fail(minor, E_NOT_INSTALLED, GSS_S_BAD_MECH);
        }
        holder.ctx = new (std::nothrow) GssContext;
        if (!holder.ctx) return fail(minor, kNoMemory, GSS_S_FAILURE);
        holder.ctx->mechanism = std::move(mech);
        if (!cred) {
            if (default_credentials(holder.ctx->credentials)) {
                VESK_TRACE(TRC_ERROR, "VESK: Failed to get credentials object\n");
                return fail(minor, E_INSTALL_FAILED, GSS_S_NO_CRED);
            }
        } else if (std::uint32_t rc = resolve_credentials(cred, holder.ctx->credentials)) {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to get credentials - %x\n", rc);
            return fail(minor, rc, GSS_S_NO_CRED);
        }
    } else {
        auto* ctx = reinterpret_cast<GssContext*>(*handle);
        // Checked before the holder takes the context, so on this error the handle keeps its value
        // and nothing is deleted.
        if (!ctx->mechanism) {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to use context to get mechanism - %x\n", E_INVALID_PARAMETER);
            return fail(minor, E_INVALID_PARAMETER, GSS_S_NO_CONTEXT);
        }
        // From here the holder owns the context. The handle is cleared at once, so an early return
        // cannot leave it pointing at a deleted object.
        holder.ctx = ctx;
        *handle = nullptr;
        if (std::uint32_t rc = copy_in(input, in)) return fail(minor, rc, GSS_S_FAILURE);
    }
    ISecSessionMechanism* mech = holder.ctx->mechanism.get();
    Buffer id;
    // The mechanism's own id, which may differ from the one asked for after the alias and the
    // mapping. This one goes into the first token and into actual_mech_type.
    if (std::uint32_t rc = mech->get_id(id)) {
        VESK_TRACE(TRC_ERROR, "VESK: Missing mechanism\n");
        return fail(minor, rc, GSS_S_BAD_MECH);
    }
    // The flags the caller requests are not read; this fixed value is reported on every call that
    // gets this far.
    if (ret_flags) *ret_flags = GSS_C_DELEG_FLAG;
    Buffer out;
    if (std::uint32_t rc = mech->init_context(holder.ctx->credentials.get(), in, out)) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to initialize context - %x\n", rc);
        return fail(minor, rc, GSS_S_FAILURE);
    }
    Buffer framed;
    // Only the first token carries the length octet and the id. Later ones are sent exactly as the
    // mechanism made them.
    if (first) {
        if (std::uint32_t rc = frame_initial_token(id, out, framed)) return fail(minor, rc, GSS_S_FAILURE);
    }
    const Buffer& token = first ? framed : out;
    if (std::uint32_t rc = copy_out(token.data, token.size, output)) return fail(minor, rc, GSS_S_FAILURE);
    std::uint32_t state = 0;
    if (std::uint32_t rc = mech->get_state(state)) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to get state - %x\n", rc);
        return fail(minor, rc, GSS_S_FAILURE);
    }
    // State 2 is the only one treated as finished. In any other the context goes back into the
    // handle and the target is not checked yet.
    if (state != 2) {
        VESK_TRACE(TRC_VERBOSE, "VESK: init returning 'continue needed'\n");
        *handle = reinterpret_cast<gss_ctx_id_t>(holder.give());
        return GSS_S_CONTINUE_NEEDED;
    }
    // The peer must be the one the caller asked for.
    if (target_name) {
        Ref<ISecCredentials> peer;
        CName* peer_name = nullptr;
        std::uint32_t rc = mech->get_peer(peer.put());
        // A successful call without a peer object is turned into an error, since there would be
        // nothing to compare with the target.
        if (!rc && !peer) rc = E_DATA_ERROR;
        if (!rc) rc = make_internal_name(peer.get(), &peer_name);
        if (rc) return fail(minor, rc, GSS_S_BAD_NAME);
        int equal = 0;
        OM_uint32 m = 0;
        const OM_uint32 major = compare_names(&m, reinterpret_cast<CName*>(target_name), peer_name, &equal);
        // Freed before the result is looked at, so neither outcome leaks the name.
        delete peer_name;
        if (major != GSS_S_COMPLETE || !equal) {
            VESK_TRACE(TRC_ERROR, "VESK: The peer is not the target\n");
            return fail(minor, m, GSS_S_BAD_NAME);
        }
    }
    if (actual_mech_type && copy_oid(id, actual_mech_type)) return fail(minor, kNoMemory, GSS_S_FAILURE);
    VESK_TRACE(TRC_VERBOSE, "VESK: init returning 'complete'\n");
    *handle = reinterpret_cast<gss_ctx_id_t>(holder.give());
    return GSS_S_COMPLETE;
}

// Works like gss_init_sec_context with the roles reversed: the mechanism comes from the id in the
// first token, not from the caller. The context again moves from the handle to the holder and
// back, so a failure after that point deletes it. Once the state is 2, the peer's credentials
// provide both the source name and the delegated handle.
GSS_EXPORT OM_uint32 gss_accept_sec_context(OM_uint32* minor, gss_ctx_id_t* handle, gss_cred_id_t cred,
                                            gss_buffer_t input, gss_channel_bindings_t, gss_name_t* src_name,
                                            gss_OID* mech_type, gss_buffer_t output, OM_uint32*, OM_uint32*,
                                            gss_cred_id_t* delegated) {
    ensure_started();
    set_minor(minor, 0);
    if (output) *output = gss_buffer_desc{0, nullptr};
    if (mech_type && *mech_type) **mech_type = gss_OID_desc{0, nullptr};
    if (!handle) return fail(minor, E_INVALID_PARAMETER, GSS_S_NO_CONTEXT);
    ContextHolder holder;
    Buffer token, id, inner;
    if (!*handle) {
        // With no token there is no mechanism to pick, so no context is made. The handle stays
        // null, and the next call is treated as the first again.
        if (!input || !input->length) {
            VESK_TRACE(TRC_VERBOSE, "VESK: accept returning 'continue needed', no input token\n");
            return GSS_S_CONTINUE_NEEDED;
        }
        if (std::uint32_t rc = copy_in(input, token)) return fail(minor, rc, GSS_S_FAILURE);
        if (std::uint32_t rc = parse_initial_token(token, id, inner)) {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to process GSS token - %x\n", rc);
            return fail(minor, rc, GSS_S_BAD_MECH);
        }
        Ref<ISecSessionMechanism> mech;
        if (std::uint32_t rc = select_mechanism(id, mech)) {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to get mechanism - %x\n", rc);
            return fail(minor, rc, GSS_S_BAD_MECH);
        }
        holder.ctx = new (std::nothrow) GssContext;
        if (!holder.ctx) return fail(minor, kNoMemory, GSS_S_FAILURE);
        holder.ctx->mechanism = std::move(mech);
        // A null cred means the default credentials. A handle of "NONE" succeeds with an empty
        // reference, which is passed on to the mechanism as null.
        const std::uint32_t rc = cred ? resolve_credentials(cred, holder.ctx->credentials)
                                      : default_credentials(holder.ctx->credentials);
        if (rc) {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to get credentials object\n");
            return fail(minor, E_INSTALL_FAILED, GSS_S_NO_CRED);
        }
    } else {
        auto* ctx = reinterpret_cast<GssContext*>(*handle);
        if (!ctx->mechanism) {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to use context to get mechanism - %x\n", E_INVALID_PARAMETER);
            return fail(minor, E_INVALID_PARAMETER, GSS_S_NO_CONTEXT);
        }
        holder.ctx = ctx;
        *handle = nullptr;
        if (std::uint32_t rc = copy_in(input, token)) return fail(minor, rc, GSS_S_FAILURE);
        // 0x30 is the DER tag of a SEQUENCE, so such a token is taken as unframed and passed on
        // whole. Any other first byte is read as the length of an id, so an id of 48 (0x30) bytes
        // could not be recognised here.
        if (token.size && token.data[0] == 0x30) {
            inner = std::move(token);
        } else if (std::uint32_t rc = parse_initial_token(token, id, inner)) {
            return fail(minor, rc, GSS_S_BAD_MECH);
        }
    }
    ISecSessionMechanism* mech = holder.ctx->mechanism.get();
    Buffer own_id;
    if (std::uint32_t rc = mech->get_id(own_id)) {
        VESK_TRACE(TRC_ERROR, "VESK: Missing mechanism\n");
        return fail(minor, rc, GSS_S_BAD_MECH);
    }
    Buffer out;
    if (std::uint32_t rc = mech->accept_context(holder.ctx->credentials.get(), inner, out)) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to accept context token - %x\n", rc);
        return fail(minor, rc, GSS_S_FAILURE);
    }
    // When the mechanism has nothing to send, output keeps the empty value it was given at the
    // start.
    if (out.size) {
        if (std::uint32_t rc = copy_out(out.data, out.size, output)) return fail(minor, rc, GSS_S_FAILURE);
    }
    std::uint32_t state = 0;
    if (std::uint32_t rc = mech->get_state(state)) return fail(minor, rc, GSS_S_FAILURE);
    if (state != 2) {
        VESK_TRACE(TRC_VERBOSE, "VESK: accept returning 'continue needed'\n");
        *handle = reinterpret_cast<gss_ctx_id_t>(holder.give());
        return GSS_S_CONTINUE_NEEDED;
    }
    Ref<ISecCredentials> peer;
    // Asked for even if the caller wants neither the name nor the credentials: a finished context
    // without a peer is refused.
    if (std::uint32_t rc = mech->get_peer(peer.put())) return fail(minor, rc, GSS_S_FAILURE);
    if (!peer) return fail(minor, E_DATA_ERROR, GSS_S_FAILURE);
    if (src_name) {
        CName* name = nullptr;
        if (std::uint32_t rc = make_internal_name(peer.get(), &name)) {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to get peer name - %x\n", rc);
            return fail(minor, rc, GSS_S_FAILURE);
        }
        *src_name = reinterpret_cast<gss_name_t>(name);
    }
    if (mech_type && copy_oid(own_id, mech_type)) return fail(minor, kNoMemory, GSS_S_FAILURE);
    if (delegated) {
        // The table must take its reference before peer goes out of scope, or the handle would
        // point at a released object. resolve_credentials recognises the handle afterwards, and
        // gss_release_cred ends it.
        hand_out_credentials(peer.get());
        *delegated = reinterpret_cast<gss_cred_id_t>(peer.get());
    }
    VESK_TRACE(TRC_VERBOSE, "VESK: accept returning 'complete'\n");
    *handle = reinterpret_cast<gss_ctx_id_t>(holder.give());
    return GSS_S_COMPLETE;
}

GSS_EXPORT OM_uint32 gss_delete_sec_context(OM_uint32* minor, gss_ctx_id_t* handle, gss_buffer_t output) {
    ensure_started();
    set_minor(minor, 0);
    if (handle) {
        // Deleting null does nothing, so an empty handle is accepted, and clearing it makes a
        // second call harmless.
        delete reinterpret_cast<GssContext*>(*handle);
        *handle = nullptr;
    }
    if (output) *output = gss_buffer_desc{0, nullptr};
    return GSS_S_COMPLETE;
}

namespace {

// A byte-string item of the mechanism appended to the token.
std::uint32_t append_info(ISecSessionMechanism* m, const char* name, Buffer& token) {
    // Appends the raw bytes with no length or name, so a reader of the token has to know the order
    // and size of the items.
    Ref<ISComAny> v;
    if (std::uint32_t rc = m->get_info(name, v.put())) return rc;
    std::uint32_t is = 0, n = 0;
    // read_u32 supplies the number of bytes in the value. The special code marks a missing or
    // unsuitable value; gss_export_sec_context turns it into a failure with minor code 0.
    if (!v || v->is_type(kAnyBytes, &is) || !is || v->read_u32(&n)) return 0x80000000u; // no value: minor 0
    Buffer bytes;
    if (bytes.resize(n)) return kNoMemory;
    std::uint32_t rc = n ? v->read_bytes(bytes.data, n) : 0;
    // The old size is where the new item starts, so the earlier items stay in front of it.
    const std::uint64_t at = token.size;
    if (!rc && token.resize(at + n)) rc = kNoMemory;
    if (!rc && n) std::memcpy(token.data + at, bytes.data, n);
    // The item may be the session key, so this copy is wiped whether or not the append worked.
    wipe(bytes);
    return rc;
}

} // namespace

// Builds the token from the session key followed by the sequence numbers. The context is deleted
// only after the token has been copied out; on any earlier failure the handle stays valid and the
// context can still be used.
GSS_EXPORT OM_uint32 gss_export_sec_context(OM_uint32* minor, gss_ctx_id_t* handle, gss_buffer_t token) {
    set_minor(minor, 0);
    if (!handle || !*handle) return GSS_S_NO_CONTEXT;
    auto* ctx = reinterpret_cast<GssContext*>(*handle);
    if (!ctx->mechanism) return fail(minor, E_INVALID_PARAMETER, GSS_S_FAILURE);
    Buffer flat;
    for (const char* item : {"sessionkey", "sequencenumbers"}) {
        // Zero moves on to the next item. Both the special code and a real error end the export,
        // but the special one is first turned into 0, so the caller sees GSS_S_FAILURE with no
        // minor code.
        std::uint32_t rc = append_info(ctx->mechanism.get(), item, flat);
        if (rc == 0x80000000u) rc = 0;
        else if (!rc) continue;
        VESK_TRACE(TRC_ERROR, "VESK: Failed to export security context - %x\n", rc);
        wipe(flat);
        return fail(minor, rc, GSS_S_FAILURE);
    }
    const std::uint32_t rc = token ? copy_out(flat.data, flat.size, token) : 0;
    // Wiped before rc is examined, so the key material is cleared on success and on failure alike.
    wipe(flat);
    if (rc) return fail(minor, rc, GSS_S_FAILURE);
    // The token stands for the context now: this one ends.
    delete ctx;
    *handle = GSS_C_NO_CONTEXT;
    return GSS_S_COMPLETE;
}

GSS_EXPORT OM_uint32 gss_release_cred(OM_uint32* minor, gss_cred_id_t* cred) {
    ensure_started();
    set_minor(minor, 0);
    // Only handles found in the table are released and cleared. The text forms, "NONE" or "#" and
    // a name, are the caller's own strings: they stay untouched and the call still succeeds.
    if (cred && *cred && take_back_credentials(*cred)) *cred = GSS_C_NO_CREDENTIAL;
    return GSS_S_COMPLETE;
}

// Answers with E_NOT_IMPLEMENTED, unlike the functions below with their E_NOT_SUPPORTED, and
// leaves the message buffer as it was.
GSS_EXPORT OM_uint32 gss_display_status(OM_uint32* minor, OM_uint32, int, gss_OID, OM_uint32*, gss_buffer_t) {
    set_minor(minor, E_NOT_IMPLEMENTED);
    return GSS_S_FAILURE;
}

// The functions not offered: one fatal trace line, minor 503, nothing else
// touched.
#define GSS_NOT_IMPLEMENTED(name, ...)                                                \
    GSS_EXPORT OM_uint32 name(OM_uint32* minor, __VA_ARGS__) {                        \
        VESK_TRACE(TRC_FATAL, "VESK: " #name " not implemented\n");                   \
        set_minor(minor, E_NOT_SUPPORTED);                                            \
        return GSS_S_FAILURE;                                                         \
    }

// Each entry lists only the parameter types that follow minor, which the macro adds itself. They
// must match the declarations in the GSS header, since a C-linkage function cannot be overloaded
// by its parameters.
GSS_NOT_IMPLEMENTED(gss_acquire_cred, gss_name_t, OM_uint32, gss_OID_set, gss_cred_usage_t, gss_cred_id_t*,
                    gss_OID_set*, OM_uint32*)
GSS_NOT_IMPLEMENTED(gss_inquire_cred, gss_cred_id_t, gss_name_t*, OM_uint32*, gss_cred_usage_t*, gss_OID_set*)
GSS_NOT_IMPLEMENTED(gss_add_cred, gss_cred_id_t, gss_name_t, gss_OID, gss_cred_usage_t, OM_uint32, OM_uint32,
                    gss_cred_id_t*, gss_OID_set*, OM_uint32*, OM_uint32*)
GSS_NOT_IMPLEMENTED(gss_inquire_cred_by_mech, gss_cred_id_t, gss_OID, gss_name_t*, OM_uint32*, OM_uint32*,
                    gss_cred_usage_t*)
GSS_NOT_IMPLEMENTED(gss_process_context_token, gss_ctx_id_t, gss_buffer_t)
GSS_NOT_IMPLEMENTED(gss_context_time, gss_ctx_id_t, OM_uint32*)
GSS_NOT_IMPLEMENTED(gss_inquire_context, gss_ctx_id_t, gss_name_t*, gss_name_t*, OM_uint32*, gss_OID*, OM_uint32*,
                    int*, int*)
GSS_NOT_IMPLEMENTED(gss_wrap_size_limit, gss_ctx_id_t, int, gss_qop_t, OM_uint32, OM_uint32*)
GSS_NOT_IMPLEMENTED(gss_import_sec_context, gss_buffer_t, gss_ctx_id_t*)
GSS_NOT_IMPLEMENTED(gss_indicate_mechs, gss_OID_set*)
GSS_NOT_IMPLEMENTED(gss_duplicate_name, gss_name_t, gss_name_t*)
GSS_NOT_IMPLEMENTED(gss_test_oid_set_member, gss_OID, gss_OID_set, int*)
GSS_NOT_IMPLEMENTED(gss_str_to_oid, gss_buffer_t, gss_OID*)
GSS_NOT_IMPLEMENTED(gss_inquire_names_for_mech, gss_OID, gss_OID_set*)
GSS_NOT_IMPLEMENTED(gss_inquire_mechs_for_name, gss_name_t, gss_OID_set*)
