// CSession over a logon provider, the logon provider factories, the session
// creation functions and the process's one attempt to find its session in
// the session manager.
#include <cstring>
#include <mutex>

#include "core/card/manager/card_manager.h"
#include "core/card/manager/session_manager.h"
#include "core/card/session/session.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/startup/startup.h"

namespace vesk {
namespace {

// The typed value behind the address a caller gives, null for none.
ISComAny* any(ISComAny** value) { return value ? *value : nullptr; }

// A session: forwards every operation to its provider's slot and keeps the
// logon manager until detach. No state of its own beyond the two references;
// the provider serialises its own work.
class CSession final : public ISecSessionControl, public sComBase {
public:
    // provider must not be null, because the methods forward to it without a check. manager is
    // only kept here; VeskCreateSessionObject is what passes it on to the provider.
    CSession(ISecLogonManager* manager, ISecLogonProvider* provider) : manager_(manager), provider_(provider) {}

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        // Answers for the control interface and for the plain session interface, the one under
        // which logon registers the session and VeskGetSession hands it out.
        return query_interfaces<ISecSessionControl, ISecSession>(this, id, out);
    }

    std::uint32_t lock_request() override { return provider_->lock_request(); }
    std::uint32_t get_logon_device(char** name, IBase** device) override {
        return provider_->get_logon_device(name, device);
    }
    std::uint32_t disable() override { return provider_->disable(); }
    std::uint32_t enable() override { return provider_->enable(); }
    std::uint32_t reauth(ISComAny** value) override { return provider_->reauth(any(value)); }
    std::uint32_t check_password_change() override { return provider_->check_password_change(); }
    std::uint32_t pin_remain(std::uint32_t pin, std::uint16_t& remain) override {
        return provider_->pin_remain(pin, remain);
    }
    std::uint32_t get_cache_status(std::int32_t& status) override { return provider_->get_cache_status(status); }
    std::uint32_t get_logon_server(char** server) override { return provider_->get_logon_server(server); }
    std::uint32_t get_current_cred(ISecCredentials** out) override { return provider_->get_current_cred(out); }

    std::uint32_t list_logon_device(IBase** iterator, char** name, std::int32_t& type) override {
        return provider_->list_logon_device(iterator, name, type);
    }
    std::uint32_t select_logon_credential(ISecCredentials* credentials) override {
        return provider_->select_logon_credential(credentials);
    }
    std::uint32_t select_logon_device(const char* reader) override { return provider_->select_logon_device(reader); }
    std::uint32_t get_status(std::int32_t& status) override { return provider_->get_status(status); }
    std::uint32_t is_pin_needed(std::int32_t& needed) override { return provider_->is_pin_needed(needed); }
    std::uint32_t logon(ISComAny** value, ISecCredentials** out) override {
        // A failed logon registers nothing. Success without credentials, or from a caller who gave
        // no place for them, is still success and leaves nothing to attach the session to.
        if (std::uint32_t rc = provider_->logon(any(value), out)) return rc;
        if (!out || !*out) return 0;
        // Whoever holds the logon credentials finds the session in them.
        const std::uint32_t rc =
            (*out)->register_object("session", kCredSessionObject, static_cast<IBase*>(static_cast<ISecSession*>(this)));
        // Credentials that already hold a "session" object, as after a second logon returning the
        // same ones, count as success and keep the earlier entry. Any other failure to register
        // becomes the result of logon, with *out still set.
        return rc == E_ALREADY_EXISTS ? 0 : rc;
    }
    std::uint32_t select_logon_identity(const char* name) override { return provider_->select_logon_identity(name); }
    std::uint32_t lock() override { return provider_->lock(); }
    std::uint32_t unlock(ISComAny** value) override { return provider_->unlock(any(value)); }
    std::uint32_t reconnect() override { return provider_->reconnect(); }
    std::uint32_t disconnect() override { return provider_->disconnect(); }
    std::uint32_t logoff() override { return provider_->logoff(); }
    std::uint32_t get_user_context(SessionUserContext* context) override {
        return provider_->get_user_context(context);
    }
    std::uint32_t set_card_server(IBase* card_server) override { return provider_->set_card_server(card_server); }
    std::uint32_t set_reauth_time(std::int32_t seconds) override { return provider_->set_reauth_time(seconds); }
    std::uint32_t update_auth(ISComAny** value) override { return provider_->update_auth(any(value)); }
    std::uint32_t ignore_cached_pin() override { return provider_->ignore_cached_pin(); }
    std::uint32_t disable_card_mon() override { return provider_->disable_card_mon(); }
    std::uint32_t list_logon_creds(IBase** iterator, char** name, std::int32_t& type,
                                   ISecCredentials** credentials) override {
        return provider_->list_logon_creds(iterator, name, type, credentials);
    }
    std::uint32_t detach(std::uint32_t flag) override {
        // The provider goes first, while the manager is still held. The manager is then given up
        // whatever the provider answered, and that answer is what the caller gets.
        const std::uint32_t rc = provider_->detach(flag);
        // Taken out under the lock, released outside it.
        Ref<ISecLogonManager> old;
        {
            // Dropping the last reference runs the manager's own cleanup, which should not happen
            // with this lock held. old is declared outside the block, so it outlives the guard.
            std::lock_guard g(manager_lock_);
            old = std::move(manager_);
        }
        return rc;
    }

private:
    // Private, so that the object ends through its reference count and cannot be deleted directly
    // or placed on the stack.
    ~CSession() override = default;

    std::mutex manager_lock_; // guards manager_ (detach may race a release)
    Ref<ISecLogonManager> manager_;
    // Set once and const, which is why the forwarding methods read it without a lock.
    const Ref<ISecLogonProvider> provider_;
};

// The factories of the two provider names; filled by the logon providers.
std::mutex g_factory_lock; // guards the two factories
// Null means that the name is known but no factory has been set, which VeskCreateLogonProvider
// reports differently from an unknown name.
LogonProviderFactory g_holtrane = nullptr;
LogonProviderFactory g_logon2 = nullptr;

// Call it, and use the returned slot, with g_factory_lock held. The comparison is exact: "logon2"
// finds a slot, "Logon2" does not, and neither does a null name.
LogonProviderFactory* factory_slot(const char* name) {
    if (!name) return nullptr;
    if (std::strcmp(name, "Holtrane") == 0) return &g_holtrane;
    if (std::strcmp(name, "logon2") == 0) return &g_logon2;
    return nullptr;
}

// The process's session, asked of the session manager at most once.
std::mutex g_session_lock; // guards g_attempted and g_session
// True once the answer is final. Together with an empty g_session it means that there is no
// session and nobody is asked again; a failure that may pass leaves it false.
bool g_attempted = false;
Ref<ISecSession> g_session;

// Gives an empty reference when the connection fails, with the reason in rc. The descriptor is
// registered ahead of the connect. kSComNotFound leaves no trace, since callers treat an absent
// session manager as an ordinary case.
Ref<IVeskSessionManager> connect_session_manager(std::uint32_t& rc) {
    register_session_manager_descriptor();
    Ref<IVeskSessionManager> sm;
    rc = sComConnect(kSessionManagerName, &IVeskSessionManager::iid, sm.put_void());
    if (rc && rc != kSComNotFound) VESK_TRACE(TRC_ERROR, "VESK: Failed to create session manager %x\n", rc);
    return sm;
}

// The credentials of the logged-on user, for VeskGetCredentials.
std::uint32_t session_credentials(IBase** out) {
    Ref<ISecSession> session;
    if (std::uint32_t rc = VeskGetSession(session.put())) return rc;
    Ref<ISecCredentials> cred;
    if (std::uint32_t rc = session->get_current_cred(cred.put())) return rc;
    // A session can answer without an error and still have no credentials; that case gets its own
    // code, so a caller can tell it from a missing session.
    if (!cred) return VeskReportError(E_NO_USER_LOGGED_ON, "the session has no credentials");
    return cred->query_interface(IBase::iid, reinterpret_cast<void**>(out));
}

} // namespace

// Returns false for a name without a slot. A later call replaces the earlier factory, and a null
// factory empties the slot again.
bool set_logon_provider_factory(const char* name, LogonProviderFactory factory) noexcept {
    std::lock_guard g(g_factory_lock);
    LogonProviderFactory* slot = factory_slot(name);
    if (!slot) return false;
    *slot = factory;
    return true;
}

// From here on a request for credentials can lead into VeskGetSession, also while that function is
// already running on the same thread.
void register_session_credential_source() noexcept { set_credential_source(&session_credentials); }

} // namespace vesk

using namespace vesk;

std::uint32_t VeskCreateLogonProvider(const char* name, ISecLogonProvider** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "VeskCreateLogonProvider: no out parameter");
    *out = nullptr;
    LogonProviderFactory factory = nullptr;
    {
        // The factory is copied under the lock and called after it is released. Otherwise a
        // factory that came back to these functions would block on a mutex its own thread holds.
        std::lock_guard g(g_factory_lock);
        LogonProviderFactory* slot = factory_slot(name);
        if (!slot) return VeskReportError(kSComNotFound, "Can't find logon provider");
        factory = *slot;
    }
    // name cannot be null here, because a null name has no slot and was turned away above.
    if (!factory) return VeskReportError(E_NOT_IMPLEMENTED, "logon provider %s", name);
    return factory(out);
}

std::uint32_t VeskCreateSessionObject(ISecLogonManager* manager, const char* name, ISecSessionControl** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "VeskCreateSessionObject: no out parameter");
    *out = nullptr;
    Ref<ISecLogonProvider> provider;
    if (std::uint32_t rc = VeskCreateLogonProvider(name, provider.put())) return rc;
    Ref<ISecSessionControl> session;
    // The nothrow form of new gives null when memory runs out, which the next line tests. attach
    // takes over the first reference of the new object.
    session.attach(new (std::nothrow) CSession(manager, provider.get()));
    if (!session) return VeskReportError(E_NO_MEMORY, "VeskCreateSessionObject");
    // *out is set only after this succeeds; on failure the local reference drops the new session
    // and the caller sees null.
    if (std::uint32_t rc = provider->set_logon_manager(manager)) return rc;
    *out = session.detach();
    return 0;
}

// Null out is caught by VeskCreateSessionObject, so *out can be used afterwards. If the card
// server step fails, the error comes back with the session still in *out, and the caller has to
// release it.
std::uint32_t VeskCreateLocalSession(ISecLogonManager* manager, const char* name, ISecSessionControl** out) {
    if (std::uint32_t rc = VeskCreateSessionObject(manager, name, out)) return rc;
    Ref<ICardCardServer> server;
    if (std::uint32_t rc = VeskGetCardServer(server.put())) return rc;
    return (*out)->set_card_server(static_cast<IBase*>(server.get()));
}

std::uint32_t VeskCreateSession(ISecLogonManager* manager, const char* name, ISecSessionControl** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "VeskCreateSession: no out parameter");
    *out = nullptr;
    // Any failure on the way to the session manager's session means it is
    // out of reach: the session is then made in this process.
    std::uint32_t rc = 0;
    Ref<IVeskSessionManager> sm = connect_session_manager(rc);
    Ref<ISecSessionControl> remote;
    if (sm) {
        LibString manager_text;
        LibString session_text;
        // The manager travels as reference text, because the session manager runs elsewhere and
        // needs something it can connect back to.
        if ((rc = sComObjectToString(static_cast<IBase*>(manager), &ISecLogonManager::iid, manager_text.put())) != 0) {
            VESK_TRACE(TRC_ERROR, "VESK: sComObjectToString %x\n", rc);
        } else if ((rc = sm->create_session(manager_text.c_str(), name ? name : "", session_text.put())) != 0) {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to start VESK session %x\n", rc);
        } else if ((rc = sComConnect(session_text.c_str(), &ISecSessionControl::iid, remote.put_void())) != 0) {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to sComConnect to SessionControl %x\n", rc);
            // Makes sure that the test below sees no session, whatever the failed connect left
            // behind.
            remote.reset();
        }
    }
    // The remote error in rc is dropped and the result of the local attempt counts. A null name,
    // sent to the session manager as "", reaches the local path as null and ends there in
    // kSComNotFound.
    if (!remote) return VeskCreateLocalSession(manager, name, out);
    // The session is the caller's also when the card server step fails.
    *out = remote.detach();
    Ref<ICardCardServer> server;
    if ((rc = VeskGetCardServer(server.put())) != 0) return rc;
    return (*out)->set_card_server(static_cast<IBase*>(server.get()));
}

std::uint32_t VeskGetSession(ISecSession** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "VeskGetSession: no out parameter");
    *out = nullptr;
    // The calls to the session manager carry the caller's credentials when
    // the security context is on, which asks for the session again on this
    // thread: that inner request finds none instead of waiting for itself.
    thread_local bool t_asking = false;
    // Has to come before the lock: std::mutex is not recursive, so an inner request on the same
    // thread must return without touching it.
    if (t_asking) return E_NOT_FOUND;
    t_asking = true;
    // Clears the flag on every way out. It is declared after the test above, so a refused inner
    // request does not clear the flag of the outer one.
    struct Done {
        ~Done() { t_asking = false; }
    } done;
    std::lock_guard g(g_session_lock);
    // Later calls are answered from the stored outcome. The first caller may have seen
    // kSComNotFound, while those after it get E_NOT_FOUND.
    if (g_attempted) {
        if (!g_session) return E_NOT_FOUND;
        return g_session->query_interface(ISecSession::iid, reinterpret_cast<void**>(out));
    }
    std::uint32_t rc = 0;
    Ref<IVeskSessionManager> sm = connect_session_manager(rc);
    // No connection to the session manager settles the matter for the life of the process,
    // whatever the reason in rc.
    if (!sm) {
        g_attempted = true;
        return rc;
    }
    LibString text;
    // Unlike a missing manager, this failure and a failed connect below leave g_attempted false,
    // so the next call asks again.
    if ((rc = sm->get_session(text.put())) != 0) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to start VESK session %x\n", rc);
        return rc;
    }
    // Empty text is the session manager's way of saying that there is no session, and it is taken
    // as final.
    if (!*text.c_str()) {
        g_attempted = true;
        return kSComNotFound;
    }
    Ref<ISecSession> session;
    if ((rc = sComConnect(text.c_str(), &ISecSession::iid, session.put_void())) != 0) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to sComConnect to SessionControl %x\n", rc);
        return rc;
    }
    // g_session keeps a reference of its own, and the query gives the caller a separate one to
    // release.
    g_session = std::move(session);
    g_attempted = true;
    return g_session->query_interface(ISecSession::iid, reinterpret_cast<void**>(out));
}
