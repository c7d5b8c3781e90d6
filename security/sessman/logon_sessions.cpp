// The session table, the logon manager proxy that a session object reports
// to, the restricted session proxy handed to the processes of a session, and
// the handlers of the login manager's events.
//
// A session object may be another process and may block: it is never called
// while the table lock is held. Lookups take a reference under the lock and
// call outside it.
#include "security/sessman/logon_sessions.h"

#include <strings.h>

#include <atomic>
#include <map>
#include <mutex>

#include "core/card/session/session.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/scom/rpc.h"

namespace vesk::sessman {
namespace {

class CLogonManagerProxy final : public ISecLogonManager, public sComBase {
public:
    CLogonManagerProxy(std::uint32_t session, ISecLogonManager* logon_manager)
        : session_(session), logon_manager_(logon_manager) {
        VESK_TRACE(TRC_INFO, "VESK: LogonManager New manager for session %d.\n", int(session_));
    }

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISecLogonManager>(this, id, out);
    }

    // A failed forward drops the connection: later updates go nowhere.
    std::uint32_t status_update(std::int32_t status) override {
        Ref<ISecLogonManager> to = logon_manager();
        if (to && to->status_update(status) != 0) {
            std::lock_guard g(lock_);
            if (logon_manager_.get() == to.get()) logon_manager_.reset();
        }
        return 0;
    }
    // The proxy's own session is locked; the arguments do not choose it.
    std::uint32_t lock_request() override;
    std::uint32_t unlock_request() override { return 0; }
    std::uint32_t logoff_request() override { return 0; }
    std::uint32_t cancel_request() override { return 0; }
    std::uint32_t status_callback(const char*) override { return 0; }

    void set_session(ISecSessionControl* session) {
        std::lock_guard g(lock_);
        session_object_ = session;
    }
    void set_logon_manager(ISecLogonManager* logon_manager) {
        std::lock_guard g(lock_);
        logon_manager_ = logon_manager;
    }
    // The session object, or null while it has none (its creation failed).
    [[nodiscard]] std::uint32_t get_session_control(ISecSessionControl** out) {
        Ref<ISecSessionControl> s;
        {
            std::lock_guard g(lock_);
            s = session_object_;
        }
        if (!s) return VeskReportError(kSComNotFound, "The session has no session object");
        return s->query_interface(ISecSessionControl::iid, reinterpret_cast<void**>(out));
    }
    // Replaced: the session object lets go of this proxy, which it holds as
    // its logon manager, so that the two do not keep each other alive.
    void retire() {
        Ref<ISecSessionControl> s;
        {
            std::lock_guard g(lock_);
            s = std::move(session_object_);
        }
        if (s) (void)s->detach(1);
    }

private:
    ~CLogonManagerProxy() override {
        VESK_TRACE(TRC_INFO, "VESK: LogonManager dtor for session %d.\n", int(session_));
    }
    Ref<ISecLogonManager> logon_manager() {
        std::lock_guard g(lock_);
        return logon_manager_;
    }

    const std::uint32_t session_;
    std::mutex lock_; // guards the two references, never held across a call
    Ref<ISecLogonManager> logon_manager_;
    Ref<ISecSessionControl> session_object_;
};

class CSessionProxy final : public ISecSession, public sComBase {
public:
    explicit CSessionProxy(ISecSessionControl* session) : session_(session) {}

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISecSession>(this, id, out);
    }
    std::uint32_t lock_request() override { return session_->lock_request(); }
    std::uint32_t get_logon_device(char** name, IBase** device) override {
        return session_->get_logon_device(name, device);
    }
    std::uint32_t disable() override { return session_->disable(); }
    std::uint32_t enable() override { return session_->enable(); }
    std::uint32_t reauth(ISComAny** value) override { return session_->reauth(value); }
    std::uint32_t check_password_change() override { return session_->check_password_change(); }
    std::uint32_t pin_remain(std::uint32_t pin, std::uint16_t& remain) override {
        return session_->pin_remain(pin, remain);
    }
    std::uint32_t get_cache_status(std::int32_t& status) override { return session_->get_cache_status(status); }
    std::uint32_t get_logon_server(char** server) override { return session_->get_logon_server(server); }
    std::uint32_t get_current_cred(ISecCredentials** out) override { return session_->get_current_cred(out); }

private:
    ~CSessionProxy() override = default;
    const Ref<ISecSessionControl> session_;
};

struct SessionEntry {
    std::int32_t state = kStateIdle;
    Ref<CLogonManagerProxy> manager;
};

// Lives as long as the process: the main thread's handlers and the serving
// threads reach it until exit.
struct SessionTable {
    std::mutex lock;
    std::map<std::uint32_t, SessionEntry> entries;
};
SessionTable& table() {
    static auto* t = new SessionTable;
    return *t;
}

std::atomic<LockSessionFn> g_lock_session{nullptr};

// The entry of a session, made IDLE without a manager when there is none.
// Under the table lock.
SessionEntry& entry_of(SessionTable& t, std::uint32_t session) { return t.entries[session]; }

std::uint32_t CLogonManagerProxy::lock_request() {
    LockSessionFn fn = g_lock_session.load();
    return fn && fn(session_) == 0 ? 0 : 0xFFFFFFFFu;
}

// The session object of a session's manager, or null (no manager, or one
// whose session object could not be made).
Ref<ISecSessionControl> session_object_of(std::uint32_t session) {
    Ref<CLogonManagerProxy> manager;
    {
        SessionTable& t = table();
        std::lock_guard g(t.lock);
        manager = entry_of(t, session).manager;
    }
    Ref<ISecSessionControl> s;
    if (manager && manager->get_session_control(s.put()) != 0) s.reset();
    return s;
}

std::uint32_t reference_text(IBase* object, const IID& iid, char** out) {
    LibString text;
    if (std::uint32_t rc = sComObjectToString(object, &iid, text.put())) return rc;
    *out = text.release();
    return 0;
}

} // namespace

const char* session_state_name(std::int32_t state) {
    switch (state) {
    case kStateIdle: return "IDLE";
    case kStateDisconnected: return "DISCONNECTED";
    case kStateLoggedOn: return "LOGGED_ON";
    case kStateLocked: return "LOCKED";
    case kStateSuspend: return "SUSPEND";
    case kStateResume: return "RESUME";
    default: return "UNKNOWN";
    }
}

void set_lock_session(LockSessionFn fn) { g_lock_session.store(fn); }

std::uint32_t create_logon_session(const LogonCaller& who, const char* logon_manager, const char* profile,
                                   char** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "create_session");
    *out = nullptr;
    // Only the suite's logon components, which run as root, make sessions;
    // nothing of another caller is connected to.
    if (who.uid != 0) {
        VESK_TRACE(TRC_ERROR, "VESK: create_session not SYSTEM\n");
        return VeskReportError(kEFail, "create_session: user %u may not create a session", who.uid);
    }
    if (!logon_manager || !profile) return VeskReportError(E_INVALID_PARAMETER, "create_session");
    Ref<ISecLogonManager> connection;
    if (std::uint32_t rc = sComConnect(logon_manager, &ISecLogonManager::iid, connection.put_void())) return rc;

    Ref<ISecSessionControl> session;
    if (::strcasecmp(profile, "unlock") == 0) {
        Ref<CLogonManagerProxy> manager;
        {
            SessionTable& t = table();
            std::lock_guard g(t.lock);
            manager = entry_of(t, who.session).manager;
        }
        if (!manager) return VeskReportError(kSComNotFound, "The session %u has no logon manager", who.session);
        manager->set_logon_manager(connection.get());
        if (std::uint32_t rc = manager->get_session_control(session.put())) return rc;
    } else {
        Ref<CLogonManagerProxy> manager =
            Ref<CLogonManagerProxy>::adopt(new (std::nothrow) CLogonManagerProxy(who.session, connection.get()));
        if (!manager) return VeskReportError(E_NO_MEMORY, "create_session");
        Ref<CLogonManagerProxy> old;
        {
            SessionTable& t = table();
            std::lock_guard g(t.lock);
            SessionEntry& entry = entry_of(t, who.session);
            if (entry.manager) VESK_TRACE(TRC_ERROR, "VESK: LogonManager Replace manager %d\n", int(who.session));
            old = std::exchange(entry.manager, manager);
        }
        if (old) old->retire();
        old.reset();
        if (std::uint32_t rc = VeskCreateSessionObject(manager.get(), profile, session.put())) return rc;
        manager->set_session(session.get());
    }
    return reference_text(session.get(), ISecSessionControl::iid, out);
}

std::uint32_t get_logon_session(const LogonCaller& who, char** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "get_session");
    *out = nullptr;
    // A process outside any audit session shares none with a logon; root
    // may ask for the session it names (none: 0).
    Ref<ISecSessionControl> session;
    if (who.session != 0 || who.uid == 0) session = session_object_of(who.session);
    if (!session) {
        *out = VeskStringDup("");
        return *out ? 0 : VeskReportError(E_NO_MEMORY, "get_session");
    }
    Ref<ISecSession> proxy = Ref<ISecSession>::adopt(new (std::nothrow) CSessionProxy(session.get()));
    if (!proxy) return VeskReportError(E_NO_MEMORY, "get_session");
    if (std::uint32_t rc = reference_text(proxy.get(), ISecSession::iid, out)) return rc;
    if (who.uid != 0) {
        if (std::uint32_t rc = sComAllowUser(proxy.get(), who.uid)) {
            VeskStringFree(*out);
            *out = nullptr;
            return rc;
        }
    }
    return 0;
}

namespace {

// Changes a session's state under the lock (`change` gets the old state and
// answers the new one, or false to leave it and skip the trace), then makes
// the call on its session object outside the lock.
template <class Change>
void on_event(std::uint32_t session, Change change, std::uint32_t (ISecSessionControl::*call)()) {
    Ref<CLogonManagerProxy> manager;
    {
        SessionTable& t = table();
        std::lock_guard g(t.lock);
        SessionEntry& e = entry_of(t, session);
        change(e.state);
        manager = e.manager;
    }
    if (!call || !manager) return;
    Ref<ISecSessionControl> s;
    if (manager->get_session_control(s.put()) == 0) (void)(s.get()->*call)();
}

void traced(const char* handler, std::uint32_t session, std::int32_t& state, std::int32_t to) {
    VESK_TRACE(TRC_INFO, "VESK: LogonManager %s Session %d %s => %s\n", handler, int(session), session_state_name(state),
               session_state_name(to));
    state = to;
}

} // namespace

void on_init(std::uint32_t session, std::int32_t state) {
    SessionTable& t = table();
    std::lock_guard g(t.lock);
    SessionEntry& e = entry_of(t, session);
    e.state = state;
    VESK_TRACE(TRC_INFO, "VESK: LogonManager OnInit Session %d INIT => %s\n", int(session), session_state_name(state));
}

void on_logon(std::uint32_t session) {
    on_event(session, [&](std::int32_t& s) { traced("OnLogon", session, s, kStateLoggedOn); }, nullptr);
}
void on_logoff(std::uint32_t session) {
    on_event(session, [&](std::int32_t& s) { traced("OnLogoff", session, s, kStateIdle); },
             &ISecSessionControl::logoff);
}
void on_lock(std::uint32_t session) {
    on_event(
        session, [&](std::int32_t& s) {
            if (s != kStateSuspend) traced("OnLock", session, s, kStateLocked);
        },
        &ISecSessionControl::lock);
}
void on_unlock(std::uint32_t session) {
    on_event(session, [&](std::int32_t& s) { traced("OnUnlock", session, s, kStateLoggedOn); }, nullptr);
}
void on_connect(std::uint32_t session) {
    on_event(
        session,
        [&](std::int32_t& s) { traced("OnConnect", session, s, s == kStateDisconnected ? kStateLoggedOn : s); },
        &ISecSessionControl::reconnect);
}
void on_disconnect(std::uint32_t session) {
    on_event(
        session,
        [&](std::int32_t& s) { traced("OnDisconnect", session, s, s == kStateLoggedOn ? kStateDisconnected : s); },
        &ISecSessionControl::disconnect);
}

void on_suspend() {
    VESK_TRACE(TRC_INFO, "VESK: LogonManager Suspend\n");
    SessionTable& t = table();
    std::lock_guard g(t.lock);
    for (auto& [session, e] : t.entries) {
        if (e.state == kStateDisconnected || e.state == kStateLoggedOn || e.state == kStateLocked)
            traced("OnSuspend", session, e.state, kStateSuspend);
        else
            VESK_TRACE(TRC_INFO, "VESK: LogonManager OnSuspend Session %d %s ignore\n", int(session),
                       session_state_name(e.state));
    }
}

void on_resume() {
    VESK_TRACE(TRC_INFO, "VESK: LogonManager Resume\n");
    SessionTable& t = table();
    std::lock_guard g(t.lock);
    for (auto& [session, e] : t.entries)
        traced("OnResume", session, e.state, e.state == kStateSuspend ? kStateResume : e.state);
}

} // namespace vesk::sessman
