/*
 * Runs a card-based logon session as one state machine shared by callers, card server callbacks
 * and a background thread. State, selection, credentials and context are kept under one re-entrant
 * lock, and slow work on the card runs on copies taken under it. Every state change bumps a
 * generation number, and several long operations compare it before they apply their result. Card
 * arrivals are only counted by the callback; the background thread reads the cards and builds the
 * credential list from which a logon is selected. Locking is a handshake: the provider enters
 * LOCKING, asks the logon manager, and reaches LOCKED when lock() is called back. A card server
 * has to be set before readers or credentials can be used, and detach() ends the thread and leaves
 * server and manager.
 */
#include "core/security/logon/logon2.h"

#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>

#include "core/card/providers/card_credential_provider.h"
#include "core/cert/x509cert/attr_value.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/trace.h"
#include "core/security/logon/logon_context.h"

namespace vesk {
namespace {

// Wall clock in whole seconds plus a pause that can be cut short. The wake-up is a latch: once
// wake() has run, woken_ stays true and every later pause or sleep returns at once, so a thread
// that is being stopped cannot fall asleep again.
class SystemLogonClock final : public LogonClock {
public:
    std::int64_t now() override { return static_cast<std::int64_t>(std::time(nullptr)); }
    void pause(std::uint32_t ms) override {
        std::unique_lock g(lock_);
        // The predicate covers both a wake() that came before the wait began and spurious
        // wake-ups; without it the first would be lost and the second would shorten the pause.
        cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return woken_; });
    }
    void wake() override {
        {
            std::lock_guard g(lock_);
            woken_ = true;
        }
        // Notified after the inner block has released the mutex, so a woken thread does not run
        // straight into it.
        cv_.notify_all();
    }
    void sleep(std::uint32_t ms) override { pause(ms); }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool woken_ = false;
};

// The random generator of every provider of the process, made by the first
// that needs it and kept for the process's life.
std::mutex g_random_lock;
// Holds one reference that is never released; the callers get references of their own through
// process_random.
IAlgRandom* g_random = nullptr;

// A failed creation leaves the global empty, so the next caller tries again. The mutex is held
// over the whole creation, which keeps two first callers from each making a generator.
std::uint32_t process_random(Ref<IAlgRandom>& out) {
    std::lock_guard g(g_random_lock);
    if (!g_random) {
        Ref<IAlgRandom> made;
        if (std::uint32_t rc = alg_from_name("random", AlgType::random, made)) return rc;
        g_random = made.detach();
    }
    out = g_random;
    return 0;
}

// In bytes.
constexpr std::uint32_t kChallengeSize = 32;
// How long a removed card may stay away in the two waiting states before the session is locked.
constexpr std::int64_t kCardWaitSeconds = 20;
// Pause between two passes of the background thread, and so also the pace at which a lock request
// is repeated.
constexpr std::uint32_t kPassMs = 500;

// The logon credential list as list_logon_creds walks it: a copy taken at
// the first call.
struct CredsPosition {
    std::vector<LoginCred> items;
    std::size_t next = 0;
};
using CredsIterator = IteratorWrap<CredsPosition>;

} // namespace

// The PIN string of an sComAny, copied with its terminating NUL into the
// zeroising buffer; the library's copy is wiped. False without a string.
bool any_pin(ISComAny* value, SecureBuffer& out) {
    // The interface calls return 0 for success, so the condition below reads as: no value, type
    // query failed, not a string, read failed, or no text.
    std::uint32_t is = 0;
    char* text = nullptr;
    if (!value || value->is_type(kAnyStringType, &is) || !is || value->read_string(&text) || !text) {
        VeskStringFree(text);
        return false;
    }
    const std::size_t n = std::strlen(text);
    // The terminating NUL is part of the buffer's size: a PIN of 4 characters gives a buffer of 5
    // bytes. pin_chars relies on that NUL to hand the buffer out as a C string.
    out.assign(text, n + 1);
    // Has to come before the free, since the memory may no longer be touched afterwards.
    secure_wipe(text, n);
    VeskStringFree(text);
    return true;
}

// Valid only for a buffer filled with its NUL, as any_pin and find_context_card do, and only as
// long as that buffer lives.
const char* pin_chars(const SecureBuffer& pin) { return reinterpret_cast<const char*>(pin.data()); }

// The "auth" private key of a card credential and the public key of its
// "auth" certificate.
std::uint32_t auth_keys(ISecCredentials* card_credential, Ref<IAlgPublicKey>& public_key,
                        Ref<IAlgPrivateKey>& private_key) {
    Ref<IBase> key_object, cert_object;
    // Both lookups must succeed, as the two keys are used as a pair: the challenge is wrapped with
    // the certificate's public key and unwrapped with this private key.
    if (std::uint32_t rc = card_credential->lookup("auth", kCredPrivateKey, key_object.put())) return rc;
    if (!(private_key = key_object.query<IAlgPrivateKey>()))
        return VeskReportError(E_INTERNAL, "\"auth\" is no private key");
    if (std::uint32_t rc = card_credential->lookup("auth", kCredCertificate, cert_object.put())) return rc;
    Ref<ICertCertificate> cert = cert_object.query<ICertCertificate>();
    if (!cert) return VeskReportError(E_INTERNAL, "\"auth\" is no certificate");
    return cert->get_public_key(public_key.put());
}


std::shared_ptr<LogonClock> make_system_logon_clock() { return std::make_shared<SystemLogonClock>(); }

// Returns string literals, so the result needs no freeing and stays valid; a value outside the
// list gives "UNKNOWN_STATE", never null, which lets it go straight into a %s.
const char* StateName(std::uint32_t state) noexcept {
    switch (state) {
    case kLogonIdle: return "IDLE";
    case kLogonLoggedOn: return "LOGGEDON";
    case kLogonDisabled: return "DISABLED";
    case kLogonLocked: return "LOCKED";
    case kLogonDisconnected: return "DISCONNECTED";
    case kLogonDestroyed: return "DESTROYED";
    case kLogonWaitDestroy: return "WAIT_DESTROY";
    case kLogonCardMonDisabled: return "CARD_MON_DISABLED";
    case kLogonLoggingOn: return "LOGGING_ON";
    case kLogonLocking: return "LOCKING";
    case kLogonDisableWaitCardOut: return "DISABLE_WAIT_CARD_OUT";
    case kLogonDisableWaitNewCard: return "DISABLE_WAIT_NEW_CARD";
    case kLogonEnableWaitCardOut: return "ENABLE_WAIT_CARD_OUT";
    case kLogonEnableWaitReturnCard: return "ENABLE_WAIT_RETURN_CARD";
    case kLogonEnableWaitReauth: return "ENABLE_WAIT_REAUTH";
    default: return "UNKNOWN_STATE";
    }
}

// The same thread may lock again while it holds the lock, and the depth counts how often. Only the
// outermost lock records the owner; depth_ itself is touched only with the mutex held.
void LogonLock::lock() {
    mutex_.lock();
    if (depth_++ == 0) owner_.store(std::this_thread::get_id());
}

// The owner is cleared before the mutex is let go. The other way round, the next owner could store
// its id first and have it wiped by this thread.
void LogonLock::unlock() {
    if (--depth_ == 0) owner_.store(std::thread::id{});
    mutex_.unlock();
}

// Works without the mutex: other threads only ever store their own id or the empty one, so the
// comparison can be true only if the calling thread itself holds the lock.
bool LogonLock::held_by_caller() const noexcept { return owner_.load() == std::this_thread::get_id(); }

// --- life ---------------------------------------------------------------

CLogon2::CLogon2(std::shared_ptr<LogonClock> clock) : LogonProviderBase(std::move(clock)) {
    VESK_TRACE(TRC_FLOW, "VESK: CLogon2 ctor\n");
    // Without the algorithm plug-in the challenge asks again when it runs.
    Ref<IAlgRandom> random;
    (void)process_random(random);
}

// The background thread has to be gone before a member is torn down, since its passes use them
// all. After a detach() thread_ is already null and the join is skipped.
CLogon2::~CLogon2() {
    VESK_TRACE(TRC_FLOW, "VESK: CLogon2 dtor\n");
    if (thread_) {
        // Set before the wake, so that the thread finds the flag when its pause ends and leaves
        // the loop.
        stop_ = true;
        clock_->wake();
        (void)vyx::ThJoin(thread_, 0xFFFFFFFF, nullptr);
        vyx::ThClose(thread_);
    }
    drop_context_locked(false);
    std::vector<LoginCred> gone = std::move(logon_creds_);
    logon_creds_.clear();
    if (session_credential_) gone.push_back(LoginCred{"", std::move(session_credential_)});
    // The emptied member matters: drop_login_creds spares whatever still equals the session
    // credential or is in the list, and here nothing may be spared.
    session_credential_ = nullptr;
    drop_login_creds(gone);
}

// Returns 0 with a running provider in the out parameter, or an error with the parameter
// untouched. The caller owns the one reference.
std::uint32_t CLogon2::create(std::shared_ptr<LogonClock> clock, CLogon2** out) {
    if (!out || !clock) return VeskReportError(E_INVALID_PARAMETER, "%s", "");
    auto* p = new CLogon2(std::move(clock));
    // Started only once the object is fully constructed, because the thread calls the virtual
    // background_pass. The thread gets a bare pointer and takes no reference; the destructor and
    // detach() join it instead.
    p->thread_ = vyx::ThCreate(nullptr, &LogonProviderBase::thread_main, p);
    if (!p->thread_) {
        p->release();
        return VeskReportError(E_INTERNAL, "Cannot start the logon thread");
    }
    *out = p;
    return 0;
}

// The factory handed to the provider registry: create() with the real clock, the result given out
// as the interface. Callers with a clock of their own use create() directly.
std::uint32_t CLogon2::create_provider(ISecLogonProvider** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "");
    CLogon2* p = nullptr;
    if (std::uint32_t rc = create(make_system_logon_clock(), &p)) return rc;
    *out = static_cast<ISecLogonProvider*>(p);
    return 0;
}

void register_logon2_provider() noexcept { (void)set_logon_provider_factory("logon2", &CLogon2::create_provider); }

// Offers two interfaces, one towards the logon side and one as the sink for card events.
std::uint32_t LogonProviderBase::query_interface(const IID& id, void** out) {
    return query_interfaces<ISecLogonProvider, ICardCallback>(this, id, out);
}

// --- helpers ------------------------------------------------------------

void LogonProviderBase::set_state_locked(std::uint32_t state) {
    state_ = state;
    // Counts up even when the new state equals the old one. Long operations note the number, drop
    // the lock and compare later: started at 7, a card pulled meanwhile makes it 8, and the result
    // no longer applies.
    ++generation_;
}

// Reader names are compared without regard to case. A null name never matches, and the lock must
// be held because device_name_ changes with the selection.
bool LogonProviderBase::mine_locked(const char* reader) const {
    return reader && strcasecmp(reader, device_name_.c_str()) == 0;
}

// Hands out a counted reference, so the manager stays alive during a call even if detach() clears
// the member at the same time. It has a mutex of its own; where both are needed, as in detach(),
// lock_ is taken first, and the reverse order could deadlock.
Ref<ISecLogonManager> LogonProviderBase::manager() {
    std::lock_guard g(manager_lock_);
    return manager_;
}

// Enters LOCKING and asks the manager to lock. The guard comes back unlocked, so a caller that
// goes on to touch members has to relock it. Without a manager the request counts as sent and the
// result is 0.
std::uint32_t LogonProviderBase::request_locking(LogonGuard& guard) {
    guard.relock();
    set_state_locked(kLogonLocking);
    // Starts the repeat logic of common_pass afresh, so the background thread first lets one pass
    // go by before it sends the request again.
    repeat_lock_request_ = 0;
    // The manager is called without this guard's hold on the lock, since it may answer from
    // another thread with lock(), which needs it.
    guard.unlock();
    Ref<ISecLogonManager> m = manager();
    return m ? m->lock_request() : 0;
}

// The failure text is a trace format that takes the error code as its one argument. A failed
// request does not undo LOCKING, so the background pass will ask again.
void LogonProviderBase::internal_lock(const char* failure) {
    LogonGuard g(lock_);
    if (std::uint32_t rc = request_locking(g)) VESK_TRACE(TRC_FATAL, failure, rc);
}

void CLogon2::InternalLock() { internal_lock("VESK: Error %x then calling LogonManager in InternalLock\n"); }

// Tells the manager the status that get_status works out now. Without a card server there is no
// status and nothing is sent. Errors of the manager are only traced.
void CLogon2::InternalUpdateStatus() {
    std::int32_t status = 0;
    if (get_status(status)) return;
    Ref<ISecLogonManager> m = manager();
    if (!m) return;
    if (std::uint32_t rc = m->status_update(status))
        VESK_TRACE(TRC_FATAL, "VESK: Error %d then calling LogonManager in InternalUpdateStatus\n", rc);
}

// The session's card credential provider, looked up in the session
// credential.
static std::uint32_t session_card_provider(ISecCredentials* session, Ref<ISecCredentialProvider>& out) {
    Ref<IBase> object;
    if (std::uint32_t rc = session->lookup("clogon:ccp", kCredSessionObject, object.put())) return rc;
    // The dynamic_cast is what makes the static_casts in the callers valid: another provider
    // registered under the same name is turned away here.
    if (object->query_interface(ISecCredentialProvider::iid, out.put_void()) ||
        !dynamic_cast<CardCredentialProvider*>(out.get()))
        return VeskReportError(E_INTERNAL, "\"clogon:ccp\" is no card credential provider");
    return 0;
}

// The session credential and its card credential provider hold each other;
// a credential the provider lets go of is freed only once the card
// credential provider leaves it.
static void drop_card_provider(ISecCredentials* session) {
    Ref<ISecCredentialProvider> provider;
    if (!session || session_card_provider(session, provider)) return;
    (void)static_cast<CardCredentialProvider*>(provider.get())->unregister();
}

// Takes credentials that left the list or the session and unregisters the card provider of those
// no longer used. Example: the list held A and B, A is the session and the new list is just A; of
// the passed A and B only B is released. The passed vector is empty afterwards.
void CLogon2::drop_login_creds(std::vector<LoginCred>& gone) {
    std::vector<LoginCred> release;
    {
        LogonGuard g(lock_);
        for (LoginCred& c : gone) {
            bool kept = c.credentials == session_credential_;
            for (const LoginCred& now : logon_creds_) kept = kept || now.credentials == c.credentials;
            if (!kept) release.push_back(std::move(c));
        }
    }
    gone.clear();
    // Runs after the guard's block, on a private list, so that releasing credentials does not
    // happen under this hold on the lock.
    for (LoginCred& c : release) drop_card_provider(c.credentials.get());
}

// Empties the card credential out of the session's card provider but leaves the session credential
// itself in place. No session is a success, which lets logoff and deselection call it
// unconditionally.
std::uint32_t CLogon2::ClearCardCredential() {
    LogonGuard g(lock_);
    if (!session_credential_) return 0;
    Ref<ISecCredentialProvider> provider;
    if (std::uint32_t rc = session_card_provider(session_credential_.get(), provider)) return rc;
    return static_cast<CardCredentialProvider*>(provider.get())->clear_credential();
}

std::uint32_t LogonProviderBase::state() {
    LogonGuard g(lock_);
    return state_;
}

void CLogon2::enter_state(std::uint32_t state, const char* device_name) {
    LogonGuard g(lock_);
    set_state_locked(state);
    device_name_ = device_name ? device_name : "";
}

void CLogon2::set_read_hook(void (*hook)(void*), void* context) {
    LogonGuard g(lock_);
    read_hook_ = hook;
    read_hook_context_ = context;
}

// The hook is copied under the lock and called without it, between the card's answer and its
// evaluation.
void LogonProviderBase::set_challenge_hook(void (*hook)(void*), void* context) {
    LogonGuard g(lock_);
    challenge_hook_ = hook;
    challenge_hook_context_ = context;
}

void LogonProviderBase::set_auth_keys(IAlgPublicKey* public_key, IAlgPrivateKey* private_key) {
    LogonGuard g(lock_);
    auth_public_ = public_key;
    auth_private_ = private_key;
}

void CLogon2::attach_context(CContext2* context) {
    LogonGuard g(lock_);
    drop_context_locked(false);
    if (context) context->AddRef();
    context_ = context;
}

// Lets go of the context; the lock must be held. The kept PIN is cleared first, while the
// reference still guarantees the object, because the context may live on through others.
void CLogon2::drop_context_locked(bool close) {
    if (!context_) return;
    context_->ClearPin();
    // Each successful user_context_with call took one reference; after three calls the count is 3
    // and three are released here, apart from the provider's own below.
    for (; user_context_refs_ > 0; --user_context_refs_) context_->Release();
    // Either Close or Release runs, never both. Close needs the session credential, so logoff
    // calls this before it moves that credential away.
    if (close && session_credential_)
        (void)context_->Close(session_credential_.get());
    else
        context_->Release();
    context_ = nullptr;
}

// --- card events --------------------------------------------------------

std::uint32_t CLogon2::reader_in(const char*) {
    // Only the step from no reader to the first one is reported. The value 1 is what get_status
    // gives for readers without a card to log on with.
    if (reader_count_.load() == 0) {
        if (Ref<ISecLogonManager> m = manager()) {
            if (std::uint32_t rc = m->status_update(1))
                VESK_TRACE(TRC_FATAL, "VESK: Error %d then calling LogonManager status_update from reader_in\n", rc);
        }
    }
    ++reader_count_;
    return 0;
}

// A reader that vanishes takes its card along, so for the selected reader this also runs the card
// removal, and does so before the count goes down.
std::uint32_t CLogon2::reader_out(const char* reader) {
    bool mine = false;
    {
        LogonGuard g(lock_);
        mine = mine_locked(reader);
    }
    if (mine) (void)handle_card_out(reader);
    // The first test keeps the counter from running below 0 when a reader goes that was never
    // counted. With 2 readers, the first removal leaves 1 and reports nothing, the second reaches
    // 0 and reports status 0.
    if (reader_count_.load() > 0 && --reader_count_ == 0) {
        if (Ref<ISecLogonManager> m = manager()) {
            if (std::uint32_t rc = m->status_update(0))
                VESK_TRACE(TRC_FATAL, "VESK: Error %d then calling LogonManager status_update from reader_out\n", rc);
        }
    }
    return 0;
}

// Only the notice of a changed PIN on the selected reader matters: from then on the PIN has to be
// verified again, whatever was found at selection. Everything else is accepted and ignored.
std::uint32_t LogonProviderBase::reader_event(const char* reader, std::uint32_t code) {
    if (!reader || code != kReaderEventAuthPinChanged) return 0;
    LogonGuard g(lock_);
    if (mine_locked(reader)) {
        VESK_TRACE(TRC_FLOW, "VESK: Received notification about changed PIN code\n");
        pin_needed_ = 1;
    }
    return 0;
}

// Runs in the card server's callback, so it reads no card. In IDLE and LOCKED it leaves the
// reading to the background thread, in the waiting states it takes the next step, and elsewhere it
// changes nothing.
std::uint32_t CLogon2::card_in(const char*) {
    LogonGuard g(lock_);
    VESK_TRACE(TRC_FLOW, "VESK: card_in in state %s\n", StateName(state_));
    switch (state_) {
    case kLogonIdle:
    case kLogonLocked: {
        // background_pass counts this down after the read, and as long as it is not 0 get_status
        // answers 2, the same value that is sent to the manager here.
        ++pending_card_in_;
        g.unlock();
        if (Ref<ISecLogonManager> m = manager()) {
            if (std::uint32_t rc = m->status_update(2))
                VESK_TRACE(TRC_FATAL, "VESK: Error %d then calling LogonManager status_update from card_in\n", rc);
        }
        break;
    }
    case kLogonDisableWaitNewCard:
        VESK_TRACE(TRC_FLOW, "VESK: State DISABLE_WAIT_NEW_CARD -> DISABLED\n");
        set_state_locked(kLogonDisabled);
        break;
    case kLogonEnableWaitReturnCard:
        VESK_TRACE(TRC_FLOW, "VESK: State ENABLE_WAIT_RETURN_CARD -> ENABLE_WAIT_REAUTH\n");
        set_state_locked(kLogonEnableWaitReauth);
        break;
    case kLogonCardMonDisabled:
        VESK_TRACE(TRC_FLOW, "VESK: State LP_STATE_CARD_MON_DISABLED remain in this state\n");
        break;
    default: break;
    }
    return 0;
}

// A failure here is the card server's business only as far as tracing goes:
// anything but 0 would make the server drop the provider's sink, and the
// provider would never hear of a card again.
std::uint32_t CLogon2::card_out(const char* reader) {
    if (std::uint32_t rc = handle_card_out(reader))
        VESK_TRACE(TRC_ERROR, "VESK: card_out failed - %u\n", rc);
    return 0;
}

// What a removal means depends on the state. In IDLE and LOCKED it empties the credential list, in
// a session it leads to locking, and in the disable and enable sequence it is an awaited step.
// Apart from IDLE, and LOCKED without a selected reader, only the selected reader's card counts.
std::uint32_t CLogon2::handle_card_out(const char* reader) {
    LogonGuard g(lock_);
    VESK_TRACE(TRC_FLOW, "VESK: card_out in state %s for reader %s\n", StateName(state_), reader ? reader : "");
    const bool mine = mine_locked(reader);
    // Shared by LOGGEDON and DISABLED. The card's credential and the PIN go first, as
    // request_locking lets go of the lock. If the manager refuses, that is only traced: the state
    // is LOCKING by then and the background thread repeats the request.
    const auto lock_after_removal = [&]() -> std::uint32_t {
        if (std::uint32_t rc = ClearCardCredential()) return rc;
        // The kept PIN does not outlive the card in the reader.
        if (context_) context_->ClearPin();
        if (std::uint32_t rc = request_locking(g))
            VESK_TRACE(TRC_FATAL, "VESK: Error %d then calling LogonManager lock_request from card_out\n", rc);
        return 0;
    };
    switch (state_) {
    case kLogonIdle: {
        std::vector<LoginCred> gone = std::move(logon_creds_);
        logon_creds_.clear();
        // The state stays IDLE, yet the generation moves so that a ReadCards running now finds its
        // start number outdated and drops its list, which could still contain the removed card.
        ++generation_;
        g.unlock();
        drop_login_creds(gone);
        InternalUpdateStatus();
        return 0;
    }
    case kLogonLocked:
        // Without a selected reader no card can be told apart as foreign, so any removal empties
        // the list.
        if (mine || device_name_.empty()) {
            std::vector<LoginCred> gone = std::move(logon_creds_);
            logon_creds_.clear();
            ++generation_;
            g.unlock();
            drop_login_creds(gone);
            InternalUpdateStatus();
        } else {
            VESK_TRACE(TRC_FLOW, "VESK: card_out on not my reader\n");
        }
        return 0;
    case kLogonDisabled:
        if (!mine) {
            VESK_TRACE(TRC_FLOW, "VESK: card_out on not my reader\n");
            return 0;
        }
        VESK_TRACE(TRC_FLOW, "VESK: State DISABLED -> LOCKING\n");
        return lock_after_removal();
    case kLogonLoggedOn:
        if (!mine) return 0;
        VESK_TRACE(TRC_FLOW, "VESK: State LOGGEDON -> LOCKING\n");
        return lock_after_removal();
    case kLogonDisconnected:
    case kLogonWaitDestroy:
    case kLogonCardMonDisabled:
        if (mine)
            VESK_TRACE(TRC_FLOW, "VESK: State LP_STATE_%s remain in this state\n", StateName(state_));
        return 0;
    // The removal is expected here after disable(), so it does not lock; the session waits for the
    // next card instead, within the time limit that common_pass watches.
    case kLogonDisableWaitCardOut:
        if (!mine) return 0;
        VESK_TRACE(TRC_FLOW, "VESK: State DISABLE_WAIT_CARD_OUT -> DISABLE_WAIT_NEW_CARD\n");
        if (std::uint32_t rc = ClearCardCredential()) return rc;
        set_state_locked(kLogonDisableWaitNewCard);
        return 0;
    case kLogonEnableWaitCardOut:
        if (!mine) return 0;
        VESK_TRACE(TRC_FLOW, "VESK: State ENABLE_WAIT_CARD_OUT -> ENABLE_WAIT_RETURN_CARD\n");
        set_state_locked(kLogonEnableWaitReturnCard);
        return 0;
    // The card came back but was pulled again before the PIN was given, which ends the enable
    // sequence in a lock.
    case kLogonEnableWaitReauth:
        if (!mine) return 0;
        VESK_TRACE(TRC_FLOW, "VESK: State ENABLE_WAIT_REAUTH -> LOCKING\n");
        if (context_) context_->ClearPin();
        (void)request_locking(g);
        return 0;
    default: return 0;
    }
}

// --- operations ---------------------------------------------------------

std::uint32_t CLogon2::list_logon_device(IBase** iterator, char** name, std::int32_t& type) {
    if (!iterator || !name) return VeskReportError(E_INVALID_PARAMETER, "%s", "");
    Ref<ICardCardServer> server;
    {
        LogonGuard g(lock_);
        server = card_server_;
    }
    if (!server) return VeskReportError(E_INTERNAL, "Must set card server first");
    return next_reader_with_card(server.get(), iterator, name, type);
}

// Steps the iterator until a reader with a card turns up. That reader's name passes to the caller,
// who must free it; names of skipped readers are freed here. A reader that cannot be opened or
// queried counts as empty, and any listing error ends the walk as kIteratorEnd.
std::uint32_t next_reader_with_card(ICardCardServer* server, IBase** iterator, char** name, std::int32_t& type) {
    for (;;) {
        std::uint32_t reader_type = 0;
        char* reader = nullptr;
        if (server->list_readers(iterator, reader_type, &reader)) return kIteratorEnd;
        Ref<ICardReader> opened;
        std::uint32_t present = 0;
        if (reader && server->open_reader(reader, 0, opened.put()) == 0 && opened->card_present(present) == 0 &&
            present) {
            *name = reader;
            type = 0;
            return 0;
        }
        VeskStringFree(reader);
    }
}

// Makes a listed credential the session's and derives card, reader and PIN need from it. With null
// only the selection is cleared: the session credential stays, its card credential is emptied, and
// the PIN is needed again.
std::uint32_t CLogon2::select_logon_credential(ISecCredentials* credentials) {
    LogonGuard g(lock_);
    card_credential_ = nullptr;
    card_ = nullptr;
    device_ = nullptr;
    device_name_.clear();
    if (!credentials) {
        if (std::uint32_t rc = ClearCardCredential()) return rc;
        pin_needed_ = 1;
        return 0;
    }
    // A replaced session credential is let go like one that left the list.
    std::vector<LoginCred> gone;
    // Selecting the same credential again must not send it to the drop list, since it stays in
    // use.
    if (session_credential_ && session_credential_.get() != credentials)
        gone.push_back(LoginCred{"", std::move(session_credential_)});
    session_credential_ = credentials;
    // Does the release on every way out, the failing ones included. It unlocks first and is
    // declared after the guard and the vector it refers to, so it is destroyed before them.
    struct Drop {
        CLogon2* self;
        LogonGuard& guard;
        std::vector<LoginCred>& gone;
        ~Drop() {
            guard.unlock();
            self->drop_login_creds(gone);
        }
    } drop{this, g, gone};
    Ref<IBase> object;
    if (std::uint32_t rc = credentials->lookup("card", kCredSessionObject, object.put())) {
        VESK_TRACE(TRC_ERROR, "VESK: Can't lookup \"card\" object in credential in select_logon_credential\n");
        return rc;
    }
    Ref<ICardCard> card = object.query<ICardCard>();
    if (!card) return VeskReportError(E_INTERNAL, "%s", "");
    card_ = card;
    char* reader = nullptr;
    if (std::uint32_t rc = card->get_in_reader(&reader)) return rc;
    device_name_ = reader ? reader : "";
    VeskStringFree(reader);
    if (!card_server_) return VeskReportError(E_CARD_ERROR, "Must set card server first");
    if (std::uint32_t rc = card_server_->open_reader(device_name_.c_str(), 0, device_.put())) return rc;
    std::uint32_t type = 0;
    if (std::uint32_t rc = device_->reader_type(type)) return rc;
    // Only for this reader type, and only outside LOCKED, is the card asked whether it wants its
    // PIN. In all other cases the PIN is required, so an unlock always verifies it.
    if (type == kReaderHidesRedirected && state_ != kLogonLocked) {
        std::uint32_t needed = 1;
        if (std::uint32_t rc = card->pin_needed(kPinAuth, needed)) return rc;
        pin_needed_ = needed;
    } else {
        pin_needed_ = 1;
    }
    return 0;
}

std::uint32_t CLogon2::select_logon_device(const char*) { return VeskReportError(E_NOT_IMPLEMENTED, "%s", ""); }

// Works out the manager's status number: 0 without readers, 2 while cards wait to be read, 1 with
// readers but no credential, 3 with at least one. The pending test comes before the list, so with
// one credential listed and a second card just inserted the answer is 2 until that card has been
// read.
std::uint32_t CLogon2::get_status(std::int32_t& status) {
    LogonGuard g(lock_);
    if (!card_server_) return VeskReportError(E_CARD_ERROR, "Must set card server first");
    if (reader_count_.load() == 0)
        status = 0;
    else if (pending_card_in_ != 0)
        status = 2;
    else if (logon_creds_.empty())
        status = 1;
    else
        status = 3;
    return 0;
}

std::uint32_t LogonProviderBase::set_logon_manager(ISecLogonManager* manager) {
    {
        std::lock_guard m(manager_lock_);
        // Stored in a block of its own, so that manager_lock_ is free again before lock_ is taken.
        manager_ = manager;
    }
    LogonGuard g(lock_);
    // Setting a manager, even null, puts the state back to IDLE and so outdates any running
    // operation that checks the generation.
    set_state_locked(kLogonIdle);
    return 0;
}

std::uint32_t LogonProviderBase::is_pin_needed(std::int32_t& needed) {
    LogonGuard g(lock_);
    if (!device_) return VeskReportError(E_INTERNAL, "No logon device selected");
    // Answers what was found at selection or changed since; the card is not asked again.
    needed = static_cast<std::int32_t>(pin_needed_.load());
    return 0;
}

// Takes the provider out of IDLE and picks the path by the type of the value: a user context
// resumes an existing session, anything else is treated as a PIN. On success the caller gets a
// reference to the session credential.
std::uint32_t CLogon2::logon(ISComAny* value, ISecCredentials** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "");
    LogonGuard g(lock_);
    if (state_ == kLogonLoggedOn) {
        VESK_TRACE(TRC_FLOW, "VESK: Already logged on - returning credential\n");
        if (!session_credential_) return VeskReportError(E_INTERNAL, "%s", "");
        session_credential_.copy_to(out);
        return 0;
    }
    if (state_ != kLogonIdle) {
        VESK_TRACE(TRC_ERROR, "VESK: Logon failed, bad state %s\n", StateName(state_));
        return VeskReportError(E_STATE_ERROR, "Invalid state for logon");
    }
    // Set under the lock, so a second logon arriving meanwhile is refused with a state error.
    // Failing paths therefore have to return to IDLE themselves, which they do through logoff() or
    // directly after a wrong PIN.
    set_state_locked(kLogonLoggingOn);
    g.unlock();
    std::uint32_t is_context = 0;
    if (value && value->is_type(kUserContextAnyType, &is_context) == 0 && is_context)
        return logon_with_context(value, out);
    return logon_with_pin(value, out);
}

// Gives the session and its context as one consistent pair. A context that is returned carries an
// extra reference, which the caller must release; it keeps the object alive if a logoff runs at
// the same time. Without a context the result is null.
CContext2* LogonProviderBase::context_in_use(Ref<ISecCredentials>& session) {
    LogonGuard g(lock_);
    session = session_credential_;
    if (context_) context_->AddRef();
    return context_;
}

std::uint32_t LogonProviderBase::lock_and_fail(std::uint32_t rc, const char* failure) {
    // Saved first, because locking calls out to the manager, and errors reported on the way would
    // replace the text that explains the original failure.
    const std::string text = VeskGetErrorDesc();
    internal_lock(failure);
    set_thread_error(rc, text.c_str());
    return rc;
}

std::uint32_t CLogon2::lock_and_fail(std::uint32_t rc) {
    return LogonProviderBase::lock_and_fail(rc, "VESK: Error %x then calling LogonManager in InternalLock\n");
}

// Cleans up through logoff and still returns the original code and text. Passing
// VeskReportError(...) as the argument works, as it is evaluated before the text is saved here.
std::uint32_t LogonProviderBase::fail_with_logoff(std::uint32_t rc) {
    const std::string text = VeskGetErrorDesc();
    (void)logoff();
    set_thread_error(rc, text.c_str());
    return rc;
}

// Resumes a session from a context identifier. No card is involved yet, so the result is
// DISCONNECTED, and reconnect() must follow to bring the card and reach LOGGEDON.
std::uint32_t CLogon2::logon_with_context(ISComAny* value, ISecCredentials** out) {
    VESK_TRACE(TRC_FLOW, "VESK: logon with UserContext\n");
    char* id = nullptr;
    const std::uint32_t read = value->read_string(&id);
    const std::string identifier = read == 0 && id ? id : "";
    VeskStringFree(id);
    // Comes with a reference, which is released on failure or handed to context_ at the end.
    CContext2* context = read ? nullptr : FindContext(identifier.c_str());
    if (!context) {
        VESK_TRACE(TRC_ERROR, "VESK: Logon failed, context not found\n");
        (void)logoff();
        return VeskReportError(E_ACCESS_DENIED, "Context not found");
    }
    Ref<ISecCredentials> session;
    if (std::uint32_t rc = VeskCreateCredentials(identifier.c_str(), kPrincipalPerson, 0, session.put())) {
        context->Release();
        return fail_with_logoff(rc);
    }
    // The session credential answers "card" and "auth" once reconnect
    // brings the card.
    (new CardCredentialProvider(session.get(), nullptr))->release();
    VESK_TRACE(TRC_FLOW, "VESK: State IDLE -> DISCONNECTED\n");
    LogonGuard g(lock_);
    drop_context_locked(false);
    context_ = context; // the lookup's reference becomes the provider's own
    session_credential_ = session;
    set_state_locked(kLogonDisconnected);
    session.copy_to(out);
    return 0;
}

// Returns the selected card, opening it only if none is held. Opening talks to the reader and is
// done without the lock, on copied references.
std::uint32_t LogonProviderBase::open_logon_card(Ref<ICardCard>& card) {
    Ref<ICardReader> device;
    {
        LogonGuard g(lock_);
        card = card_;
        device = device_;
    }
    if (card) return 0;
    if (!device) return VeskReportError(E_INTERNAL, "No logon device selected");
    if (std::uint32_t rc = device->open_card(card.put())) return rc;
    LogonGuard g(lock_);
    // Another thread may have stored a card in the meantime; its card is kept, and this caller
    // goes on with the one it opened.
    if (!card_) card_ = card;
    return 0;
}

// Opens and verifies the card, finds the context made for its id by ReadCards, opens it for the
// session and fetches the card's keys. Only after all that are the results stored and the state
// set to LOGGEDON. Every failure but a wrong PIN goes through logoff.
std::uint32_t CLogon2::logon_with_pin(ISComAny* value, ISecCredentials** out) {
    Ref<ISecCredentials> session;
    std::string device_name;
    {
        LogonGuard g(lock_);
        if (!device_) {
            g.unlock();
            VESK_TRACE(TRC_ERROR, "VESK: Logon failed, no reader selected\n");
            (void)logoff();
            return VeskReportError(E_INTERNAL, "No logon device selected");
        }
        session = session_credential_;
        device_name = device_name_;
    }
    Ref<ICardCard> card;
    if (std::uint32_t rc = open_logon_card(card)) {
        VESK_TRACE(TRC_ERROR, "VESK: Logon failed, cannot open card - %x\n", rc);
        return fail_with_logoff(rc);
    }
    SecureBuffer pin;
    // Asked for even when the card does not need it, because the context keeps the PIN below so
    // that a later reconnect can present it.
    if (!any_pin(value, pin)) {
        VESK_TRACE(TRC_ERROR, "VESK: Logon failed, no PIN given\n");
        (void)logoff();
        // Reported after the logoff, so that nothing in the logoff can replace the message.
        return VeskReportError(E_NO_PIN, "No PIN code present");
    }
    if (pin_needed_.load()) {
        if (std::uint32_t rc = card->verify_pin(pin_chars(pin), kPinAuth)) {
            // The card and the device stay selected for another try.
            LogonGuard g(lock_);
            set_state_locked(kLogonIdle);
            VESK_TRACE(TRC_ERROR, "VESK: Logon failed, wrong PIN\n");
            return rc;
        }
    }
    Ref<ISecCredentials> card_credential;
    LibString id, number;
    if (std::uint32_t rc = card->identify(card_credential.put())) {
        VESK_TRACE(TRC_ERROR, "VESK: Logon failed while identifying card - %x\n", rc);
        return fail_with_logoff(rc);
    }
    if (std::uint32_t rc = card_credential->get_id(id.put())) return fail_with_logoff(rc);
    if (std::uint32_t rc = card->get_card_number(number.put())) return fail_with_logoff(rc);
    if (!session) return fail_with_logoff(VeskReportError(E_INTERNAL, "No session credential selected"));
    CContext2* context = FindContext(id.c_str());
    if (!context) {
        (void)logoff();
        return VeskReportError(102, "Could not find context");
    }
    // The provider holds the context from here, so that logoff closes it.
    {
        LogonGuard g(lock_);
        drop_context_locked(false);
        context_ = context;
    }
    // A failure from here on reaches the context through logoff, which closes it with the session
    // credential; no separate release is needed.
    if (std::uint32_t rc = context->Open(session.get(), number.c_str(), true)) return fail_with_logoff(rc);
    context->SetPin(pin_chars(pin));
    Ref<IAlgPublicKey> public_key;
    Ref<IAlgPrivateKey> private_key;
    if (std::uint32_t rc = auth_keys(card_credential.get(), public_key, private_key)) return fail_with_logoff(rc);
    VESK_TRACE(TRC_FLOW, "VESK: State IDLE -> LOGGEDON\n");
    std::vector<LoginCred> gone;
    {
        LogonGuard g(lock_);
        card_credential_ = card_credential;
        auth_public_ = public_key;
        auth_private_ = private_key;
        gone = std::move(logon_creds_);
        // While logged on, the list consists of just this session. The former entries are dropped
        // after the block, where the selected credential is spared because it is still the
        // session's.
        logon_creds_.assign(1, LoginCred{device_name, session});
        set_state_locked(kLogonLoggedOn);
    }
    drop_login_creds(gone);
    return session->query_interface(ISecCredentials::iid, reinterpret_cast<void**>(out));
}

// Passes the chosen identity to the session's card provider; allowed only while logged on.
std::uint32_t CLogon2::select_logon_identity(const char* name) {
    LogonGuard g(lock_);
    if (state_ != kLogonLoggedOn) {
        VESK_TRACE(TRC_ERROR, "VESK: State must be LOGGEDON to select_logon_identity (was %s)\n", StateName(state_));
        return VeskReportError(E_STATE_ERROR, "Bad state - must be logged on");
    }
    const char* text = name ? name : "";
    VESK_TRACE(TRC_FLOW, "VESK: Identity '%s' selected\n", text);
    // A name without '@' is ignored and still counts as success: "anna" changes nothing,
    // "anna@example" is passed on. A null name is treated as empty and is ignored too.
    if (!std::strchr(text, '@')) {
        VESK_TRACE(TRC_FLOW, "VESK: Logon identity '%s' is not an UPN name, skipping...\n", text);
        return 0;
    }
    if (!session_credential_) return VeskReportError(E_INTERNAL, "%s", "");
    Ref<ISecCredentialProvider> provider;
    if (std::uint32_t rc = session_card_provider(session_credential_.get(), provider)) return rc;
    return static_cast<CardCredentialProvider*>(provider.get())->select_identity(text);
}

// The manager's confirmation that the session is locked, and the end of the LOCKING handshake.
// IDLE, LOGGING_ON, DISCONNECTED and DESTROYED are left as they are, and the call still returns 0.
std::uint32_t CLogon2::lock() {
    LogonGuard g(lock_);
    switch (state_) {
    case kLogonLoggedOn:
    case kLogonDisabled:
    case kLogonWaitDestroy:
    case kLogonCardMonDisabled:
    case kLogonLocking:
    case kLogonDisableWaitCardOut:
    case kLogonDisableWaitNewCard:
    case kLogonEnableWaitCardOut:
    case kLogonEnableWaitReturnCard:
    case kLogonEnableWaitReauth:
        VESK_TRACE(TRC_FLOW, "VESK: State %s -> LOCKED\n", StateName(state_));
        set_state_locked(kLogonLocked);
        break;
    case kLogonLocked: VESK_TRACE(TRC_FLOW, "VESK: State LOCKED -> Remaining LOCKED\n"); break;
    default: break;
    }
    return 0;
}

std::uint32_t CLogon2::unlock(ISComAny* value) {
    LogonGuard g(lock_);
    if (state_ == kLogonLoggedOn) return 0;
    if (state_ != kLogonLocked && state_ != kLogonDisconnected)
        return VeskReportError(E_STATE_ERROR, "Can't unlock when not locked");
    // Noted before the lock is dropped, so that any change during the card work shows up at the
    // end of unlock_sequence.
    const std::uint64_t started = generation_;
    g.unlock();
    return unlock_sequence(value, started);
}

// A card credential in the session's card credential provider.
static std::uint32_t hand_card_credential(ISecCredentials* session, ISecCredentials* card_credential) {
    if (!session) return VeskReportError(E_INTERNAL, "No session credential");
    Ref<ISecCredentialProvider> provider;
    if (std::uint32_t rc = session_card_provider(session, provider)) return rc;
    return static_cast<CardCredentialProvider*>(provider.get())->set_credential(card_credential);
}

// Verifies PIN and card, opens the context for the card's number, then runs the challenge. It
// works on local copies and the lock is held only in short stretches. A failure leaves the state
// alone, so the session stays locked and another unlock can be tried.
std::uint32_t CLogon2::unlock_sequence(ISComAny* value, std::uint64_t started) {
    {
        LogonGuard g(lock_);
        if (!device_) return VeskReportError(E_INTERNAL, "No logon device selected");
    }
    Ref<ISecCredentials> session;
    CContext2* context = context_in_use(session);
    // The reference taken here goes on every way out.
    struct Drop {
        CContext2* c;
        ~Drop() {
            if (c) c->Release();
        }
    } drop{context};
    SecureBuffer pin;
    if (!any_pin(value, pin)) return VeskReportError(E_NO_PIN, "No PIN code given");
    Ref<ICardCard> card;
    if (std::uint32_t rc = open_logon_card(card)) return rc;
    if (pin_needed_.load()) {
        // A wrong PIN returns at once with the state unchanged.
        if (std::uint32_t rc = card->verify_pin(pin_chars(pin), kPinAuth)) return rc;
    }
    Ref<ISecCredentials> card_credential;
    if (std::uint32_t rc = card->identify(card_credential.put())) return rc;
    Ref<IAlgPublicKey> public_key;
    Ref<IAlgPrivateKey> private_key;
    if (std::uint32_t rc = auth_keys(card_credential.get(), public_key, private_key)) return rc;
    LibString number;
    if (std::uint32_t rc = card->get_card_number(number.put())) return rc;
    // The card must be the one the session was logged on with before the
    // session hands anything of it out.
    if (!context) return VeskReportError(E_INTERNAL, "No context");
    if (std::uint32_t rc = context->Open(session.get(), number.c_str(), true)) return rc;
    if (std::uint32_t rc = hand_card_credential(session.get(), card_credential.get())) return rc;
    {
        LogonGuard g(lock_);
        card_credential_ = card_credential;
        // Stored before the challenge because AuthenticateCard reads its keys from these members;
        // otherwise it would test the keys of the previous card.
        auth_public_ = public_key;
        auth_private_ = private_key;
    }
    // The credential was already handed to the session above, so a failed challenge has to take it
    // out again.
    if (AuthenticateCard()) {
        (void)ClearCardCredential();
        return VeskChainError(E_ACCESS_DENIED, "Re-authentication failed");
    }
    LogonGuard g(lock_);
    // A card removal or a lock during the sequence has raised the number; going on to LOGGEDON
    // would overwrite that newer state.
    if (generation_ != started) {
        VESK_TRACE(TRC_FLOW, "VESK: State changed during unlock, it stays %s\n", StateName(state_));
        return VeskReportError(E_STATE_ERROR, "Wrong state %s", StateName(state_));
    }
    // Returns to the mode the session was in before it was locked, in which removing the card does
    // not lock it.
    if (card_mon_disabled_) {
        VESK_TRACE(TRC_FLOW, "VESK: State LOCKED -> CARD_MON_DISABLED\n");
        set_state_locked(kLogonCardMonDisabled);
    } else {
        VESK_TRACE(TRC_FLOW, "VESK: State LOCKED -> LOGGEDON\n");
        set_state_locked(kLogonLoggedOn);
    }
    return 0;
}

// Turns DISCONNECTED into LOGGEDON by finding the context's card in some reader and opening the
// context for the session again. If the card cannot be brought back, the session goes to LOCKING.
std::uint32_t CLogon2::reconnect() {
    LogonGuard g(lock_);
    if (state_ != kLogonDisconnected) {
        VESK_TRACE(TRC_ERROR, "VESK: reconnect in wrong state %s\n", StateName(state_));
        return VeskReportError(E_STATE_ERROR, "Wrong state %s", StateName(state_));
    }
    const std::uint64_t started = generation_;
    g.unlock();
    if (std::uint32_t rc = OpenCardForContext()) {
        VESK_TRACE(TRC_ERROR, "clogon:CLogon2:reconnect: OpenCardForContext failed with error %d\n", rc);
        return lock_and_fail(rc);
    }
    Ref<ISecCredentials> session;
    CContext2* context = context_in_use(session);
    if (!context) return VeskReportError(E_INTERNAL, "No context");
    const std::uint32_t rc = context->Open(session.get(), nullptr, true);
    // Releases the reference from context_in_use before the result is looked at, so both outcomes
    // are covered.
    context->Release();
    if (rc) return rc;
    g.relock();
    if (generation_ != started) {
        VESK_TRACE(TRC_FLOW, "VESK: State changed during reconnect, it stays %s\n", StateName(state_));
        return VeskReportError(E_STATE_ERROR, "Wrong state %s", StateName(state_));
    }
    VESK_TRACE(TRC_FLOW, "VESK: State DISCONNECTED -> LOGGEDON\n");
    // The interval is in milliseconds and the clock in seconds: 30000 gives a deadline 30 seconds
    // from now. Without a new start, an old deadline could trigger a challenge at once.
    reauth_deadline_ = clock_->now() + reauth_interval_ / 1000;
    set_state_locked(kLogonLoggedOn);
    return 0;
}

// Looks for the card whose number the context holds, and verifies it with the kept PIN where
// needed. The first parameter is the server's code that means try again, the second the code
// reported once the attempts are used up. Reader, card and keys are stored only after every step
// has succeeded.
std::uint32_t LogonProviderBase::find_context_card(std::uint32_t not_yet, std::uint32_t exhausted,
                                                   Ref<ISecCredentials>& card_credential) {
    Ref<ICardCardServer> server;
    std::string number;
    SecureBuffer pin;
    {
        LogonGuard g(lock_);
        // The old card object may belong to a card that is gone; clearing it keeps open_logon_card
        // from returning it if the search fails.
        card_ = nullptr;
        card_credential_ = nullptr;
        server = card_server_;
        if (!server) return VeskReportError(E_CARD_ERROR, "Must set card server first");
        if (!context_) return VeskReportError(E_INTERNAL, "No context");
        number = context_->card_number;
        // A private copy with a NUL added, since the lock is dropped before the PIN is used. A
        // kept PIN of 4 bytes gives 5 here; without a kept PIN the buffer stays empty, which is
        // tested further down.
        if (const std::size_t n = context_->pin.size()) {
            pin.resize(n + 1);
            std::memcpy(pin.data(), context_->pin.data(), n);
            pin[n] = 0;
        }
    }
    Ref<ICardReader> reader;
    for (int attempt = 1;; ++attempt) {
        // The reader list is refreshed on every attempt, so a reader that appears during the wait
        // is found.
        if (std::uint32_t rc = server->refresh_readers(0)) return rc;
        const std::uint32_t rc = server->open_reader_with_card(number.c_str(), 0, reader.put());
        if (rc == 0 && reader) break;
        // Any other code is final. Success without a reader also lands here and is turned into an
        // error, so that 0 is never returned without a card.
        if (rc != not_yet) {
            VESK_TRACE(TRC_ERROR, "VESK: Error %d calling open_reader_with_card\n", rc);
            return rc ? rc : VeskReportError(E_INTERNAL, "No reader");
        }
        // Tested before the sleep, so there is one pause fewer than there are attempts.
        if (attempt == kOpenCardAttempts) return VeskReportError(exhausted, "No reader found");
        VESK_TRACE(TRC_FLOW, "VESK: No reader found, sleep\n");
        clock_->sleep(kOpenCardPauseMs);
        // Once the clock has been woken its sleep returns at once; without this test the remaining
        // attempts would be run through without a pause while the provider is stopping.
        if (stop_) return VeskReportError(exhausted, "No reader found");
    }
    LibString name;
    if (std::uint32_t rc = reader->get_name(name.put())) return rc;
    Ref<ICardCard> card;
    if (std::uint32_t rc = reader->open_card(card.put())) {
        VESK_TRACE(TRC_ERROR, "VESK: Could not open card\n");
        return rc;
    }
    if (std::uint32_t rc = card->identify(card_credential.put())) return rc;
    std::uint32_t card_wants = 1;
    if (std::uint32_t rc = card->pin_needed(kPinAuth, card_wants)) return rc;
    // Verified only if both the provider and the card ask for it.
    if (pin_needed_.load() && card_wants) {
        // An empty PIN would only cost the card a try.
        if (pin.empty()) return VeskReportError(E_NO_PIN, "No PIN");
        if (std::uint32_t rc = card->verify_pin(pin_chars(pin), kPinAuth)) {
            VESK_TRACE(TRC_ERROR, "VESK: verify_pin failed in reconnect\n");
            return rc;
        }
    }
    Ref<IAlgPublicKey> public_key;
    Ref<IAlgPrivateKey> private_key;
    if (std::uint32_t rc = auth_keys(card_credential.get(), public_key, private_key)) return rc;
    // All members change under one lock, so no other thread sees the new reader with the old card
    // or keys.
    LogonGuard g(lock_);
    device_ = reader;
    device_name_ = name.c_str();
    card_ = card;
    card_credential_ = card_credential;
    auth_public_ = public_key;
    auth_private_ = private_key;
    return 0;
}

// Adds to the search the step that hands the found card's credential to the session. Both codes
// are the same here, so a card that never turns up is reported as reader not found.
std::uint32_t CLogon2::OpenCardForContext() {
    Ref<ISecCredentials> card_credential;
    if (std::uint32_t rc = find_context_card(E_READER_NOT_FOUND, E_READER_NOT_FOUND, card_credential)) return rc;
    Ref<ISecCredentials> session;
    {
        LogonGuard g(lock_);
        session = session_credential_;
    }
    return hand_card_credential(session.get(), card_credential.get());
}

// IDLE is the one state that stays; from every other the result is DISCONNECTED and 0, and the
// switch only decides what is traced. The session credential and the context are kept, as
// reconnect() needs them.
std::uint32_t LogonProviderBase::disconnect() {
    LogonGuard g(lock_);
    switch (state_) {
    case kLogonIdle: VESK_TRACE(TRC_FLOW, "VESK: Stay in state IDLE\n"); return 0;
    case kLogonLoggedOn:
    case kLogonLocked:
    case kLogonWaitDestroy:
    case kLogonLocking: VESK_TRACE(TRC_FLOW, "VESK: %s -> DISCONNECTED\n", StateName(state_)); break;
    default: VESK_TRACE(TRC_ERROR, "VESK: Wrong state. %s -> DISCONNECTED\n", StateName(state_)); break;
    }
    set_state_locked(kLogonDisconnected);
    return 0;
}

// Ends the session from any state and goes back to IDLE, which is why the failing logon paths use
// it as their cleanup. Calls to it can be nested under the re-entrant lock.
std::uint32_t CLogon2::logoff() {
    LogonGuard g(lock_);
    VESK_TRACE(TRC_FLOW, "VESK: State LOGGEDON -> IDLE\n");
    set_state_locked(kLogonIdle);
    std::vector<LoginCred> gone;
    // Must come before the session credential is moved out, because closing the context needs it.
    drop_context_locked(true);
    if (session_credential_) {
        if (std::uint32_t rc = ClearCardCredential()) return rc;
        gone.push_back(LoginCred{"", std::move(session_credential_)});
        session_credential_ = nullptr;
    }
    card_credential_ = nullptr;
    card_ = nullptr;
    // Clears the selected reader and asks for the PIN again. The session credential is already
    // empty here, so there is none left for the call to work on.
    const std::uint32_t rc = select_logon_credential(nullptr);
    g.unlock();
    drop_login_creds(gone);
    return rc;
}

std::uint32_t LogonProviderBase::lock_request() {
    VESK_TRACE(TRC_FLOW, "VESK: State -> LOCKING\n");
    LogonGuard g(lock_);
    return request_locking(g);
}

// Starts the disable sequence. From LOGGEDON it goes to DISABLE_WAIT_CARD_OUT, with the card out
// to DISABLE_WAIT_NEW_CARD and with a card in to DISABLED. The way back is enable(),
// ENABLE_WAIT_CARD_OUT, ENABLE_WAIT_RETURN_CARD, ENABLE_WAIT_REAUTH, and then reauth() to
// LOGGEDON.
std::uint32_t LogonProviderBase::disable_with(const char* wrong_state) {
    LogonGuard g(lock_);
    if (state_ != kLogonLoggedOn) {
        VESK_TRACE(TRC_ERROR, wrong_state, StateName(state_));
        return VeskReportError(E_ACCESS_DENIED, "Not logged on");
    }
    VESK_TRACE(TRC_FLOW, "VESK: LOGGEDON -> DISABLE_WAIT_CARD_OUT\n");
    set_state_locked(kLogonDisableWaitCardOut);
    return 0;
}

std::uint32_t CLogon2::disable() { return disable_with("VESK: Wrong state %s for disable\n"); }

// The way back depends on how far the disabling got: from DISABLED a card must come out first,
// from DISABLE_WAIT_NEW_CARD the reader is already empty and only the return is awaited, and
// before any removal a challenge to the card is enough.
std::uint32_t LogonProviderBase::enable_with(const char* wrong_state) {
    LogonGuard g(lock_);
    switch (state_) {
    case kLogonDisabled:
        // Forgets the card object, so that the reauthentication after the card's return opens the
        // card anew instead of using the one from before the removal.
        card_ = nullptr;
        set_state_locked(kLogonEnableWaitCardOut);
        return 0;
    case kLogonDisableWaitNewCard:
        card_ = nullptr;
        set_state_locked(kLogonEnableWaitReturnCard);
        return 0;
    case kLogonDisableWaitCardOut: {
        // The challenge talks to the card: without the lock, and its result
        // only while nothing else moved the state.
        const std::uint64_t started = generation_;
        g.unlock();
        const std::uint32_t rc = AuthenticateCard();
        g.relock();
        // A card event during the challenge has already decided the state, so the result is
        // dropped and the call still succeeds.
        if (generation_ != started) return 0;
        if (rc == 0) {
            VESK_TRACE(TRC_FLOW, "VESK: State DISABLE_WAIT_CARD_OUT -> LOGGEDON\n");
            set_state_locked(kLogonLoggedOn);
        } else {
            // The background thread sends the lock request (LOCKING pass).
            VESK_TRACE(TRC_FLOW, "VESK: State DISABLE_WAIT_CARD_OUT -> LOCKING\n");
            set_state_locked(kLogonLocking);
            repeat_lock_request_ = 0;
        }
        return 0;
    }
    default: VESK_TRACE(TRC_ERROR, "%s", wrong_state); return VeskReportError(E_ACCESS_DENIED, "Wrong state");
    }
}

std::uint32_t CLogon2::enable() { return enable_with("VESK: Enable in wrong state\n"); }

// Completes the enable sequence with a PIN. Calling it without a PIN or in any other state locks
// the session; without a PIN the result is that of the lock request, in a wrong state it is
// E_ACCESS_DENIED.
std::uint32_t CLogon2::reauth(ISComAny* value) {
    // Only whether a PIN came matters here; it is read where it is used.
    std::uint32_t is = 0;
    const bool present = value && value->is_type(kAnyStringType, &is) == 0 && is;
    LogonGuard g(lock_);
    if (!present) {
        VESK_TRACE(TRC_FLOW, "VESK: No PIN in reauth, State -> LOCKING\n");
        std::uint32_t rc = request_locking(g);
        if (rc) VESK_TRACE(TRC_FATAL, "VESK: Error %x then calling LogonManager from reauth\n", rc);
        return rc;
    }
    if (state_ == kLogonEnableWaitReauth) {
        const std::uint64_t started = generation_;
        g.unlock();
        return reauth_sequence(value, started);
    }
    if (std::uint32_t rc = request_locking(g))
        VESK_TRACE(TRC_FATAL, "VESK: Error %x then calling LogonManager from reauth\n", rc);
    return VeskReportError(E_ACCESS_DENIED, "Wrong state");
}

// Like unlock_sequence, but failures differ in their effect: a card that cannot be opened, a
// missing PIN or a failed challenge locks the session, while the other errors return with the
// state unchanged.
std::uint32_t CLogon2::reauth_sequence(ISComAny* value, std::uint64_t started) {
    Ref<ICardCard> card;
    if (std::uint32_t rc = open_logon_card(card)) {
        VESK_TRACE(TRC_ERROR, "VESK: Could not open card: %x\n", rc);
        return lock_and_fail(rc);
    }
    SecureBuffer pin;
    if (!any_pin(value, pin)) return lock_and_fail(VeskReportError(E_NO_PIN, "No PIN"));
    // Verified without looking at pin_needed_. A wrong PIN leaves ENABLE_WAIT_REAUTH in place, so
    // the caller can try again.
    if (std::uint32_t rc = card->verify_pin(pin_chars(pin), kPinAuth)) return rc;
    Ref<ISecCredentials> card_credential, session;
    if (std::uint32_t rc = card->identify(card_credential.put())) return rc;
    Ref<IAlgPublicKey> public_key;
    Ref<IAlgPrivateKey> private_key;
    if (std::uint32_t rc = auth_keys(card_credential.get(), public_key, private_key)) return rc;
    {
        LogonGuard g(lock_);
        session = session_credential_;
    }
    if (std::uint32_t rc = hand_card_credential(session.get(), card_credential.get())) return rc;
    {
        LogonGuard g(lock_);
        card_credential_ = card_credential;
        auth_public_ = public_key;
        auth_private_ = private_key;
    }
    // The error is built first, as the argument, and lock_and_fail then carries its text over the
    // lock request.
    if (AuthenticateCard()) return lock_and_fail(VeskChainError(E_ACCESS_DENIED, "Re-authentication failed"));
    LogonGuard g(lock_);
    if (generation_ != started) {
        VESK_TRACE(TRC_FLOW, "VESK: State changed during reauth, it stays %s\n", StateName(state_));
        return VeskReportError(E_STATE_ERROR, "Wrong state %s", StateName(state_));
    }
    VESK_TRACE(TRC_FLOW, "clogon:CLogon2:reauth: State ENABLE_WAIT_UNLOCK -> LOGGEDON\n");
    set_state_locked(kLogonLoggedOn);
    return 0;
}

std::uint32_t CLogon2::check_password_change() {
    LogonGuard g(lock_);
    if (state_ != kLogonLoggedOn) {
        VESK_TRACE(TRC_ERROR, "VESK: Wrong state %s for check_password_change\n", StateName(state_));
        return VeskReportError(E_ACCESS_DENIED, "Not logged on");
    }
    // Let go because the refresh and the manager's callback are outside calls that should not hold
    // up card events.
    g.unlock();
    return CheckPasswordChange();
}

std::uint32_t CLogon2::CheckPasswordChange() {
    Ref<ISecCredentials> session;
    CContext2* context = context_in_use(session);
    if (!context || !session) {
        // Only the session may be missing while a context is there, and then the reference just
        // taken has to go back.
        if (context) context->Release();
        return VeskReportError(E_INTERNAL, "No context");
    }
    const std::uint32_t refreshed = context->RefreshPacs(session.get(), true, false);
    context->Release();
    // Every failure of the refresh leads to the "password_change" callback. The manager's answer
    // is only traced, and the caller gets 0 either way.
    if (refreshed == 0) return 0;
    if (Ref<ISecLogonManager> m = manager()) {
        if (std::uint32_t rc = m->status_callback("password_change"))
            VESK_TRACE(TRC_FATAL,
                       "VESK: Error %x then calling LogonManager status_callback from CheckPasswordChange\n", rc);
    }
    return 0;
}

std::uint32_t LogonProviderBase::pin_remain(std::uint32_t pin, std::uint16_t& remain) {
    {
        LogonGuard g(lock_);
        if (!device_) return VeskReportError(E_INTERNAL, "Must select logon device");
    }
    Ref<ICardCard> card;
    if (std::uint32_t rc = open_logon_card(card)) return rc;
    // Only the low byte selects the PIN: 0x0102 asks for PIN 2.
    return card->pin_remain(static_cast<std::uint8_t>(pin & 0xFF), remain);
}

std::uint32_t LogonProviderBase::disable_card_mon_with(const char* wrong_state) {
    LogonGuard g(lock_);
    if (state_ != kLogonLoggedOn) {
        VESK_TRACE(TRC_ERROR, wrong_state, StateName(state_));
        return VeskReportError(E_ACCESS_DENIED, "Not logged on");
    }
    // Kept apart from the state, because locking replaces CARD_MON_DISABLED with LOCKED;
    // unlock_sequence reads this flag to find the way back.
    card_mon_disabled_ = 1;
    set_state_locked(kLogonCardMonDisabled);
    return 0;
}

std::uint32_t CLogon2::disable_card_mon() {
    return disable_card_mon_with("VESK: Wrong state %s for disable card mon\n");
}

// Replaces the card server and registers the provider as its event sink. An object that is null or
// does not offer the interface is refused before the old server is touched.
std::uint32_t CLogon2::set_card_server(IBase* object) {
    LogonGuard g(lock_);
    Ref<ICardCardServer> server;
    if (!object || object->query_interface(ICardCardServer::iid, server.put_void()))
        return VeskReportError(E_DATA_ERROR, "%s", "");
    // The old server is left first; otherwise events from two servers would mix in one reader
    // count.
    if (card_server_) (void)card_server_->disconnect_manager(static_cast<ICardCallback*>(this));
    card_server_ = server;
    if (std::uint32_t rc = server->connect_manager(static_cast<ICardCallback*>(this))) return rc;
    std::uint16_t count = 0;
    if (std::uint32_t rc = server->get_reader_count(count)) return rc;
    reader_count_ = count;
    // Cards already inserted cause no arrival event, so one read is ordered by hand. One is enough
    // for any number of readers, as ReadCards goes through them all.
    if (count > 0 && state_ == kLogonIdle) ++pending_card_in_;
    return 0;
}

std::uint32_t LogonProviderBase::get_logon_device(char** name, IBase** device) {
    // On success the caller owns both results: the name, a copy to be freed, and a reference to
    // the device.
    if (!name || !device) return VeskReportError(E_INVALID_PARAMETER, "%s", "");
    LogonGuard g(lock_);
    if (!device_) return VeskReportError(E_INTERNAL, "No logon device selected");
    *name = VeskStringDup(device_name_.c_str());
    return device_->query_interface(IBase::iid, reinterpret_cast<void**>(device));
}

std::uint32_t LogonProviderBase::get_cache_status(std::int32_t& status) {
    LogonGuard g(lock_);
    if (!context_) return VeskReportError(E_INTERNAL, "No context");
    status = context_->cache_status;
    return 0;
}

std::uint32_t LogonProviderBase::get_logon_server(char** server) {
    if (!server) return VeskReportError(E_INVALID_PARAMETER, "%s", "");
    LogonGuard g(lock_);
    if (!context_) return VeskReportError(E_INTERNAL, "No context");
    *server = VeskStringDup(context_->logon_server.c_str());
    return 0;
}

// Sets the interval between background challenges in milliseconds, 0 turning them off, and starts
// the first deadline from now.
std::uint32_t LogonProviderBase::set_reauth_time(std::int32_t ms) {
    LogonGuard g(lock_);
    std::uint32_t interval = static_cast<std::uint32_t>(ms);
    // Deadlines count whole seconds, so 500 is raised to 1000; otherwise 500 / 1000 would give 0
    // and a challenge would be due on every pass. Larger values are cut down: 2500 works as 2
    // seconds.
    if (interval >= 1 && interval < 1000) interval = 1000;
    reauth_interval_ = interval;
    reauth_deadline_ = clock_->now() + interval / 1000;
    return 0;
}

// Replaces the PIN kept in the context, which find_context_card later presents to the card. The
// card is not asked here.
std::uint32_t LogonProviderBase::update_auth(ISComAny* value) {
    LogonGuard g(lock_);
    if (!context_) return VeskReportError(E_INTERNAL, "No context");
    SecureBuffer pin;
    if (!any_pin(value, pin)) return VeskReportError(E_NO_PIN, "No PIN code present");
    context_->SetPin(pin_chars(pin));
    return 0;
}

// Hands out the identifier with which logon() can resume this session elsewhere. The two texts are
// trace formats that take the state's name; the second may be null, in which case a wrong state is
// not traced.
std::uint32_t LogonProviderBase::user_context_with(SessionUserContext* context, const char* entry,
                                                   const char* wrong_state) {
    LogonGuard g(lock_);
    VESK_TRACE(TRC_FLOW, entry, StateName(state_));
    if (state_ == kLogonLoggedOn || state_ == kLogonWaitDestroy) {
        if (!context) return VeskReportError(E_INVALID_PARAMETER, "%s", "");
        if (!context_) return VeskReportError(E_INTERNAL, "No context");
        // Kept until the next logoff or the provider's end, so that a later
        // logon with the user context still finds it.
        context_->AddRef();
        // One per successful call, even for the same caller; drop_context_locked releases exactly
        // this many.
        ++user_context_refs_;
        // Frees what the structure held before, so the caller has to initialise the field before
        // the first call and must not keep the old pointer.
        VeskStringFree(context->id);
        context->id = VeskStringDup(context_->identifier.c_str());
        return 0;
    }
    if (wrong_state) VESK_TRACE(TRC_ERROR, wrong_state, StateName(state_));
    return VeskReportError(E_ACCESS_DENIED, "Not logged on");
}

std::uint32_t CLogon2::get_user_context(SessionUserContext* context) {
    return user_context_with(context, "VESK: get_user_context in state %s\n",
                             "VESK: Wrong state %s for get_user_contect\n");
}

std::uint32_t LogonProviderBase::ignore_cached_pin() {
    VESK_TRACE(TRC_FLOW, "VESK: We should ignore that the PIN is verified\n");
    pin_needed_ = 1;
    return 0;
}

// Walks the credential list, one entry per call, starting with a null iterator. For two
// credentials the first two calls return them, and the third returns kIteratorEnd, frees the
// iterator and sets it to null. A caller that stops earlier has to release the iterator. Name and
// credential belong to the caller.
std::uint32_t CLogon2::list_logon_creds(IBase** iterator, char** name, std::int32_t& type,
                                        ISecCredentials** credentials) {
    if (!iterator || !name || !credentials) return VeskReportError(E_INVALID_PARAMETER, "%s", "");
    LogonGuard g(lock_);
    // Copies the list, references included, so a card pulled between two calls neither shifts the
    // position nor invalidates an entry.
    if (!*iterator) *iterator = new CredsIterator(CredsPosition{logon_creds_, 0});
    CredsPosition& at = CredsIterator::from(*iterator)->position;
    if (at.next >= at.items.size()) {
        (*iterator)->release();
        *iterator = nullptr;
        return kIteratorEnd;
    }
    const LoginCred& item = at.items[at.next++];
    *name = VeskStringDup(item.reader.c_str());
    type = 0;
    return item.credentials->query_interface(ISecCredentials::iid, reinterpret_cast<void**>(credentials));
}

// Final shutdown, done once and only with a nonzero flag. It must not be called from the
// background thread, because it waits for that thread to end.
std::uint32_t CLogon2::detach(std::uint32_t flag) {
    LogonGuard g(lock_);
    // Once, keyed on the stop flag: a provider that reached DESTROYED on its
    // own (a failed lock request) must still leave the card server and its
    // logon manager, or both would hold it for ever.
    if (stop_ || flag == 0) return 0;
    {
        // The manager goes first, so that nothing that follows calls back into it. A call already
        // under way still holds its own reference.
        std::lock_guard m(manager_lock_);
        manager_ = nullptr;
    }
    if (state_ != kLogonIdle) {
        // Released so that logoff can let go of the old credentials without this hold on the lock.
        g.unlock();
        (void)logoff();
        g.relock();
    }
    if (card_server_) {
        (void)card_server_->disconnect_manager(static_cast<ICardCallback*>(this));
        card_server_ = nullptr;
    }
    VESK_TRACE(TRC_FLOW, "VESK: State -> DESTROYED\n");
    set_state_locked(kLogonDestroyed);
    stop_ = true;
    // The background thread may need the lock to finish its pass; joining it with the lock held
    // would leave both waiting for each other. Stop flag and wake-up come before the join, which
    // has no time limit.
    g.unlock();
    clock_->wake();
    if (thread_) {
        (void)vyx::ThJoin(thread_, 0xFFFFFFFF, nullptr);
        vyx::ThClose(thread_);
        // Keeps the destructor from joining and closing the thread a second time.
        thread_ = nullptr;
    }
    return 0;
}

std::uint32_t LogonProviderBase::get_current_cred(ISecCredentials** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "");
    LogonGuard g(lock_);
    // Stricter than logon(): in LOCKED or CARD_MON_DISABLED the credential exists but is not given
    // out.
    if (state_ != kLogonLoggedOn || !session_credential_) {
        VESK_TRACE(TRC_ERROR, "VESK: get_current_cred in wrong state\n");
        return VeskReportError(E_ACCESS_DENIED, "Not logged on");
    }
    session_credential_.copy_to(out);
    return 0;
}

// --- challenge and background read --------------------------------------

std::uint32_t LogonProviderBase::AuthenticateCard() {
    // Copies of the references are taken under the lock and the challenge runs on them, so a new
    // pair of keys stored meanwhile does not disturb it.
    Ref<IAlgPublicKey> public_key;
    Ref<IAlgPrivateKey> private_key;
    void (*hook)(void*) = nullptr;
    void* hook_context = nullptr;
    {
        LogonGuard g(lock_);
        public_key = auth_public_;
        private_key = auth_private_;
        hook = challenge_hook_;
        hook_context = challenge_hook_context_;
    }
    return challenge_card(public_key.get(), private_key.get(), hook, hook_context);
}

// Proves that the card holds the private key belonging to the certificate: random bytes are
// wrapped with the public key and the card has to give them back. Returns 0 for a match,
// E_ACCESS_DENIED for a mismatch and the card's own code for other failures. It uses no provider
// state, only its arguments.
std::uint32_t challenge_card(IAlgPublicKey* public_key, IAlgPrivateKey* private_key, void (*hook)(void*),
                             void* hook_context) {
    if (!public_key || !private_key) return VeskReportError(E_INTERNAL, "No authentication key");
    Ref<IAlgRandom> random;
    if (std::uint32_t rc = process_random(random)) return rc;
    Buffer challenge, wrapped, answer;
    if (std::uint32_t rc = random->get_bytes(kChallengeSize, challenge)) return rc;
    // Everything below, from the first byte to the comparison, counts on the full length.
    if (challenge.size != kChallengeSize) return VeskReportError(E_INTERNAL, "Short random");
    // Sets the top bit, so the first byte is at least 0x80: 0x05 becomes 0x85 and 0x00 becomes
    // 0x80. The challenge never begins with a zero byte.
    challenge.data[0] |= 0x80;
    if (std::uint32_t rc = public_key->wrap(challenge, wrapped)) return rc;
    // A block that does not unwrap was wrapped to another key: as much a
    // mismatch as a wrong answer. Card failures pass as they are.
    const std::uint32_t unwrapped = private_key->unwrap(wrapped, answer);
    // Called whether the unwrap worked or not, and before the result is judged.
    if (hook) hook(hook_context);
    if (unwrapped) {
        if (unwrapped != E_UNWRAP_ERROR) return unwrapped;
        return VeskChainError(E_ACCESS_DENIED, "Authentication failed. Challenge mismatch");
    }
    // The sizes are compared first; memcmp would otherwise read past a shorter answer.
    if (answer.size != challenge.size || std::memcmp(answer.data, challenge.data, challenge.size) != 0)
        return VeskReportError(E_ACCESS_DENIED, "Authentication failed. Challenge mismatch");
    return 0;
}

// Builds the list of credentials offered for logon, with one session credential and one context
// per readable card. A failure at one reader skips only that reader. The return value is an error
// only without a card server; an empty list or a dropped result also gives 0.
std::uint32_t CLogon2::ReadCards() {
    Ref<ICardCardServer> server;
    std::uint64_t started = 0;
    {
        LogonGuard g(lock_);
        server = card_server_;
        // Noted together with the server, before the first reader is touched, so a removal at any
        // time during the read is noticed at the end.
        started = generation_;
    }
    if (!server) return VeskReportError(E_CARD_ERROR, "Must set card server first");
    std::vector<LoginCred> found;
    IBase* iterator = nullptr;
    for (;;) {
        std::uint32_t type = 0;
        char* listed = nullptr;
        if (server->list_readers(&iterator, type, &listed)) break;
        const std::string name = listed ? listed : "";
        VeskStringFree(listed);
        if (type == kReaderSoft) continue;
        Ref<ICardReader> reader;
        if (server->open_reader(name.c_str(), 0, reader.put())) continue;
        std::uint32_t present = 0;
        if (reader->card_present(present) || !present) continue;
        Ref<ICardCard> card;
        if (reader->open_card(card.put())) continue;
        Ref<ISecCredentials> card_credential;
        if (card->identify(card_credential.put())) continue;
        char* id = nullptr;
        if (card_credential->get_id(&id)) continue;
        const std::string identifier = id ? id : "";
        VeskStringFree(id);
        std::uint32_t principal_type = 0;
        std::int32_t credential_type = 0;
        if (card_credential->get_type(principal_type, credential_type)) continue;
        Ref<ISecCredentials> session;
        if (VeskCreateCredentials(identifier.c_str(), kPrincipalPerson, credential_type, session.put())) continue;
        // Registers itself in the session credential, which holds it.
        (new CardCredentialProvider(session.get(), card_credential.get()))->release();
        LibString number;
        if (card->get_card_number(number.put())) {
            // From the moment the card provider is registered, session and provider hold each
            // other. Each skip after that point has to undo this, or both would stay in memory.
            drop_card_provider(session.get());
            continue;
        }
        if (CContext2* context = FindContext(identifier.c_str())) {
            VESK_TRACE(TRC_FLOW, "VESK: Reopening the context with this credential\n");
            const std::uint32_t rc = context->Open(session.get(), number.c_str(), false);
            // The lookup's reference is only needed for the call. A later logon finds the context
            // again by the same identifier.
            context->Release();
            if (rc) {
                drop_card_provider(session.get());
                continue;
            }
        } else {
            VESK_TRACE(TRC_FLOW, "VESK: Creating new Clogon2 context\n");
            // On success the table holds the context.
            auto* made = new CContext2;
            // Only a context whose Init failed is deleted here; after a success it no longer
            // belongs to this function.
            if (made->Init(session.get(), number.c_str(), nullptr)) {
                VESK_TRACE(TRC_ERROR, "VESK: Context of %s not made - %s\n", identifier.c_str(), VeskGetErrorDesc());
                delete made;
                drop_card_provider(session.get());
                continue;
            }
        }
        found.push_back(LoginCred{name, session});
    }
    if (iterator) iterator->release();
    void (*hook)(void*) = nullptr;
    void* hook_context = nullptr;
    {
        LogonGuard g(lock_);
        hook = read_hook_;
        hook_context = read_hook_context_;
    }
    if (hook) hook(hook_context);
    LogonGuard g(lock_);
    // Example: read started at 12, a card was removed and made it 13, so the list that may still
    // name that card is not taken over.
    if (generation_ != started) {
        VESK_TRACE(TRC_FLOW, "VESK: Cards changed during the read, its result is dropped\n");
    } else {
        // After the swap the local vector holds the former list. In the other branch it holds the
        // unused result, so the one call below releases the right set in both cases.
        std::swap(logon_creds_, found);
    }
    g.unlock();
    drop_login_creds(found);
    return 0;
}

// --- background thread --------------------------------------------------

std::uint32_t LogonProviderBase::thread_main(void* self) {
    // The object stays valid for the whole run, because both detach() and the destructor wait for
    // this thread.
    static_cast<LogonProviderBase*>(self)->Run();
    return 0;
}

// One pass, then a pause, until the stop flag is seen. The flag is tested on both sides of the
// pass, so a stop during a pass does not cost another pause.
void LogonProviderBase::Run() {
    while (!stop_) {
        background_pass();
        if (stop_) break;
        // The lock is never held here, so operations and card events go on
        // during the pause.
        clock_->pause(kPassMs);
    }
}

// Returns 1 only if a challenge was due and failed, whatever the cause; 0 means either not due or
// passed. The next deadline counts from the end of the challenge, so a slow card does not lead to
// challenges back to back.
std::uint32_t LogonProviderBase::CheckReauth() {
    LogonGuard g(lock_);
    // With an interval of 5000 set at second 100 the deadline is 105: at 104 nothing happens, at
    // 105 the challenge runs.
    if (reauth_interval_ == 0 || clock_->now() < reauth_deadline_) return 0;
    g.unlock();
    if (AuthenticateCard()) return 1;
    g.relock();
    reauth_deadline_ = clock_->now() + reauth_interval_ / 1000;
    return 0;
}

// One background step for the states of a session. The guard comes in locked and may go back
// either way, so the caller must not rely on it. The texts are the trace lines of the concrete
// provider.
void LogonProviderBase::common_pass(LogonGuard& g, const PassTexts& texts) {
    switch (state_) {
    case kLogonLoggedOn: {
        const std::uint64_t started = generation_;
        g.unlock();
        if (!CheckReauth()) break;
        g.relock();
        // The session was locked, disabled or left during the challenge, and that newer state is
        // not to be overwritten with LOCKING.
        if (generation_ != started) break;
        if (texts.check_failed) VESK_TRACE(TRC_ERROR, "%s", texts.check_failed);
        if (std::uint32_t rc = request_locking(g)) {
            VESK_TRACE(TRC_FATAL, texts.run_failure, rc);
            g.relock();
            // Needs the relock above, since request_locking gave the lock away. The thread itself
            // runs on, its passes doing nothing in this state until detach() stops it.
            set_state_locked(kLogonDestroyed);
        }
        break;
    }
    case kLogonLocking:
        // The first pass in LOCKING only arms the repeat, giving the manager time to answer. From
        // the second on the request is sent again on each pass, roughly every 500 ms, until lock()
        // ends the state.
        if (repeat_lock_request_ == 0) {
            repeat_lock_request_ = 1;
        } else {
            g.unlock();
            if (Ref<ISecLogonManager> m = manager()) {
                if (m->lock_request()) VESK_TRACE(TRC_WARNING, "VESK: lock_request failed.\n");
            }
        }
        break;
    case kLogonDisableWaitCardOut: {
        const std::uint64_t started = generation_;
        g.unlock();
        // 0 means that no wait has begun; the next waiting state then starts a full period of its
        // own.
        card_wait_deadline_ = 0;
        if (!CheckReauth()) break;
        if (texts.timeouts_traced)
            VESK_TRACE(TRC_ERROR, "VESK: Authentication failed State DISABLE_WAIT_CARD_OUT -> DISABLE_WAIT_NEW_CARD\n");
        g.relock();
        // A failed challenge is treated like a card removal, unless a card event moved the state
        // meanwhile.
        if (generation_ == started) set_state_locked(kLogonDisableWaitNewCard);
        break;
    }
    case kLogonDisableWaitNewCard:
    case kLogonEnableWaitReturnCard: {
        // Decided under the lock, so that a card arriving meanwhile is
        // never locked out by a stale timeout.
        const std::int64_t now = clock_->now();
        if (card_wait_deadline_ == 0) {
            // The first pass only sets the end of the wait. Starting at second 1000 it is 1020,
            // and as the comparison is strict, the session is locked at 1021 at the earliest.
            card_wait_deadline_ = now + kCardWaitSeconds;
        } else if (now > card_wait_deadline_) {
            if (texts.timeouts_traced)
                VESK_TRACE(TRC_FLOW, "%s",
                           state_ == kLogonDisableWaitNewCard
                               ? "VESK: Timeout waiting for new card State DISABLE_WAIT_NEW_CARD -> LOCKING\n"
                               : "VESK: Timeout waiting for original card State ENABLE_WAIT_RETURN_CARD -> LOCKING\n");
            if (std::uint32_t rc = request_locking(g)) VESK_TRACE(TRC_FATAL, texts.lock_failure, rc);
        }
        break;
    }
    // The card is still in the reader, so the time limit for its return must not have begun.
    case kLogonEnableWaitCardOut: card_wait_deadline_ = 0; break;
    default: break;
    }
}

// Reads cards in IDLE and LOCKED and leaves the session states to common_pass. Card callbacks only
// raise a counter, so the slow reading happens here alone.
void CLogon2::background_pass() {
    LogonGuard g(lock_);
    switch (state_) {
    case kLogonIdle:
    case kLogonLocked: {
        if (pending_card_in_ == 0) break;
        // Repeats for every arrival counted, including those that come in during a read: a count
        // of 1 that rises to 2 meanwhile is 1 after the decrement, and the cards are read once
        // more.
        do {
            g.unlock();
            VESK_TRACE(TRC_FLOW, "VESK: Background read card\n");
            if (ReadCards()) VESK_TRACE(TRC_ERROR, "VESK: Background read card failed!\n");
            g.relock();
            // Lowered only after the read, so get_status keeps answering 2 while it runs.
            --pending_card_in_;
        } while (pending_card_in_ > 0);
        VESK_TRACE(TRC_FLOW, "VESK: Read card done\n");
        g.unlock();
        // Called with the lock released and the counter at 0, so the manager now gets 1 or 3
        // depending on what was found, or 0 if the last reader is gone.
        InternalUpdateStatus();
        break;
    }
    default: {
        static const PassTexts texts{"VESK: Background authentication failed! State LOGGEDON -> LOCKING\n",
                                     "VESK: Error %x then calling LogonManager from Run\n",
                                     "VESK: Error %x then calling LogonManager in InternalLock\n", true};
        common_pass(g, texts);
        break;
    }
    }
}

} // namespace vesk
