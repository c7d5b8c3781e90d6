/*
 * Turns card events and logon manager requests into moves of one session state, which is kept
 * under lock_ together with the card, its keys and the logon context. A reader is selected first;
 * logon with a PIN then builds the session and ends in LOGGEDON, while logon from a user context
 * ends in DISCONNECTED and needs reconnect to bring in the card. The card work of unlock,
 * reconnect and reauth runs with lock_ released, so each notes generation_ beforehand and refuses
 * to write its final state if the number has changed. logoff is both the normal end of a session
 * and the cleanup for most failed logons. A background thread, started by create and joined by the
 * destructor, shares the same state and lock.
 */
#include "core/security/logon/logon.h"

#include <strings.h>

#include <cstring>

#include "core/cert/x509cert/attr_value.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/trace.h"
#include "core/security/logon/logon_context.h"

namespace vesk {
namespace {

// What the legacy card server answers while no reader holds the card.
constexpr std::uint32_t kNoReaderYet = 102;
// Passed by reconnect and reauth to lock_and_fail; the single %x takes one error code.
constexpr const char* kLockFailure = "VESK: Error %x then calling LogonManager\n";

// A logon manager call, traced when it fails.
void tell(const Ref<ISecLogonManager>& m, std::uint32_t (ISecLogonManager::*call)(), const char* failure) {
    // Without a manager the call is skipped, and a failing call is only traced, so the card event
    // that led here carries on either way.
    if (!m) return;
    if (std::uint32_t rc = (m.get()->*call)()) VESK_TRACE(TRC_FATAL, failure, rc);
}

} // namespace

CLogon::CLogon(std::shared_ptr<LogonClock> clock) : LogonProviderBase(std::move(clock)) {}

// Ends the session, then the thread, and only then drops what the thread might still use. The join
// belongs in this destructor and not in the base one, because background_pass is overridden here
// and the CLogon part must still exist while a pass runs.
CLogon::~CLogon() {
    if (state() != kLogonIdle) (void)logoff();
    VESK_TRACE(TRC_FLOW, "VESK: State -> DESTROYED\n");
    {
        // The guard lives in its own block so that lock_ is free again before the join; a pass
        // that waits for lock_ could otherwise never finish.
        LogonGuard g(lock_);
        set_state_locked(kLogonDestroyed);
    }
    // Set before the wake: a thread woken earlier could still read false and go back to waiting.
    stop_ = true;
    clock_->wake();
    if (thread_) {
        (void)vyx::ThJoin(thread_, 0xFFFFFFFF, nullptr);
        vyx::ThClose(thread_);
    }
    // The card server was given this object as its callback, so it has to let go of it before the
    // memory does.
    if (card_server_) (void)card_server_->disconnect_manager(static_cast<ICardCallback*>(this));
    if (context_) {
        context_->ClearPin();
        // user_context_refs_ counts additional references on the same context, and the Release
        // after the loop gives up the one behind context_. With a count of 2 the context is
        // released three times in all.
        for (; user_context_refs_ > 0; --user_context_refs_) context_->Release();
        context_->Release();
    }
}

std::uint32_t CLogon::create(std::shared_ptr<LogonClock> clock, CLogon** out) {
    // A null clock is refused here because the destructor calls clock_->wake() without a check.
    if (!out || !clock) return VeskReportError(E_INVALID_PARAMETER, "%s", "");
    auto* p = new CLogon(std::move(clock));
    // Started after the constructor has returned, so that the thread receives a complete object
    // and its virtual calls reach CLogon.
    p->thread_ = vyx::ThCreate(nullptr, &LogonProviderBase::thread_main, p);
    if (!p->thread_) {
        // The object is reference counted, so it is released and not deleted. With thread_ still
        // empty the destructor skips the join.
        p->release();
        return VeskReportError(E_INTERNAL, "Cannot start the logon thread");
    }
    *out = p;
    return 0;
}

std::uint32_t CLogon::create_provider(ISecLogonProvider** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "");
    CLogon* p = nullptr;
    if (std::uint32_t rc = create(make_system_logon_clock(), &p)) return rc;
    *out = static_cast<ISecLogonProvider*>(p);
    return 0;
}

// Enters only the creation function; a provider and its thread come into being when that function
// is called.
void register_legacy_logon_provider() noexcept {
    (void)set_logon_provider_factory("Holtrane", &CLogon::create_provider);
}

// --- helpers ------------------------------------------------------------

void CLogon::release_device_locked() {
    card_credential_ = nullptr;
    card_ = nullptr;
    device_ = nullptr;
    // The empty name counts as "no reader selected": card_in then accepts an event from whichever
    // reader reports it.
    device_name_.clear();
}

void CLogon::enter_state(std::uint32_t state) {
    LogonGuard g(lock_);
    set_state_locked(state);
}

// --- card events --------------------------------------------------------

std::uint32_t CLogon::reader_in(const char*) { return 0; }

// A reader that goes away takes its card along, so losing the selected one is handled as a card
// removal. The name is compared in a block of its own because card_out takes lock_ again.
std::uint32_t CLogon::reader_out(const char* reader) {
    bool mine = false;
    {
        LogonGuard g(lock_);
        mine = mine_locked(reader);
    }
    return mine ? card_out(reader) : 0;
}

std::uint32_t CLogon::card_in(const char* reader) {
    LogonGuard g(lock_);
    // Another reader's card is ignored only while a reader is selected and the state is not IDLE.
    // lock() clears the selection, so when LOCKED a card put into any reader can lead to an unlock
    // request.
    if (!device_name_.empty() && !mine_locked(reader) && state_ != kLogonIdle) {
        VESK_TRACE(TRC_FLOW, "VESK: Card in ignored for reader %s\n", reader ? reader : "");
        return 0;
    }
    // Two of these moves are second halves of a sequence begun by card_out. Changing cards while
    // disabled goes DISABLE_WAIT_CARD_OUT, DISABLE_WAIT_NEW_CARD, DISABLED; enabling goes
    // ENABLE_WAIT_CARD_OUT, ENABLE_WAIT_RETURN_CARD, ENABLE_WAIT_REAUTH, from where reauth leads
    // to LOGGEDON.
    switch (state_) {
    case kLogonIdle:
        g.unlock();
        if (Ref<ISecLogonManager> m = manager()) {
            // The value 3 is the one get_status reports for a card that is present; card_out sends
            // 1, its value for a reader without a card.
            if (std::uint32_t rc = m->status_update(3))
                VESK_TRACE(TRC_FATAL, "VESK: Error %d then calling LogonManager status_update\n", rc);
        }
        break;
    case kLogonLocked:
        // The lock is given up before the manager is called, since the manager may answer by
        // calling back into this provider, whose methods take lock_ themselves.
        g.unlock();
        tell(manager(), &ISecLogonManager::unlock_request, "VESK: Error %d then calling LogonManager unlock_request\n");
        break;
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

// Always 0: a failure would make the card server drop the sink.
std::uint32_t CLogon::card_out(const char* reader) {
    LogonGuard g(lock_);
    if (!mine_locked(reader) && state_ != kLogonIdle) return 0;
    VESK_TRACE(TRC_FLOW, "VESK: card_out in state %s\n", StateName(state_));
    // Work under way on the card (an unlock) must not outlive its removal.
    ++generation_;
    // Done ahead of the switch, so the credential and the PIN go in whatever state the removal is
    // handled, even where the state itself does not change.
    if (card_provider_) (void)card_provider_->clear_credential();
    if (context_) context_->ClearPin();
    // Whether a removal is expected decides the outcome. In the two WAIT_CARD_OUT states it is the
    // awaited step and the sequence moves on; in LOGGEDON, DISABLED and ENABLE_WAIT_REAUTH it
    // makes the provider ask for the session to be locked; in LOCKED it calls off the unlock
    // request made by card_in.
    switch (state_) {
    case kLogonIdle:
        g.unlock();
        if (Ref<ISecLogonManager> m = manager()) {
            if (std::uint32_t rc = m->status_update(1))
                VESK_TRACE(TRC_FATAL, "VESK: Error %d then calling LogonManager status_update\n", rc);
        }
        break;
    case kLogonLoggedOn:
    case kLogonDisabled: {
        VESK_TRACE(TRC_FLOW, state_ == kLogonLoggedOn ? "VESK: card_out state LOGGEDON -> LOCKING\n"
                                                      : "VESK: card_out state DISABLED -> LOCKING\n");
        if (std::uint32_t rc = request_locking(g))
            VESK_TRACE(TRC_FATAL, "VESK: Error %d then calling LogonManager lock_request\n", rc);
        break;
    }
    case kLogonLocked:
        g.unlock();
        tell(manager(), &ISecLogonManager::cancel_request,
             "VESK: Error %d then calling LogonManager cancel_request \n");
        break;
    case kLogonDisableWaitCardOut:
        VESK_TRACE(TRC_FLOW, "VESK: State DISABLE_WAIT_CARD_OUT -> DISABLE_WAIT_NEW_CARD\n");
        set_state_locked(kLogonDisableWaitNewCard);
        break;
    case kLogonEnableWaitCardOut:
        VESK_TRACE(TRC_FLOW, "VESK: State ENABLE_WAIT_CARD_OUT -> ENABLE_WAIT_RETURN_CARD\n");
        set_state_locked(kLogonEnableWaitReturnCard);
        break;
    case kLogonEnableWaitReauth:
        VESK_TRACE(TRC_FLOW, "VESK: State ENABLE_WAIT_REAUTH -> LOCKING\n");
        if (std::uint32_t rc = request_locking(g))
            VESK_TRACE(TRC_FATAL, "VESK: Error %d then calling LogonManager lock_request \n", rc);
        break;
    case kLogonDisconnected:
    case kLogonWaitDestroy:
    case kLogonCardMonDisabled:
        VESK_TRACE(TRC_FLOW, "VESK: State LP_STATE_%s remain in this state\n", StateName(state_));
        break;
    default: break;
    }
    return 0;
}

// --- operations ---------------------------------------------------------

std::uint32_t CLogon::list_logon_device(IBase** iterator, char** name, std::int32_t& type) {
    if (!iterator || !name) return VeskReportError(E_INVALID_PARAMETER, "%s", "");
    Ref<ICardCardServer> server;
    {
        LogonGuard g(lock_);
        // A reference of its own keeps the server usable during the listing even if detach clears
        // card_server_ meanwhile.
        server = card_server_;
    }
    if (!server) return VeskReportError(E_INTERNAL, "Must set card server first");
    return next_reader_with_card(server.get(), iterator, name, type);
}

std::uint32_t CLogon::select_logon_credential(ISecCredentials*) { return VeskReportError(E_NOT_IMPLEMENTED, "%s", ""); }

// Opens the reader and its card and remembers both for logon and unlock. A null or empty name is a
// valid call that only clears the selection; lock and logoff use it that way.
std::uint32_t CLogon::select_logon_device(const char* reader) {
    LogonGuard g(lock_);
    // The former selection goes first, so a failure further down leaves no device selected, and a
    // later logon or unlock reports that instead of using the old card.
    release_device_locked();
    if (!reader || !*reader) {
        pin_needed_ = 1;
        return 0;
    }
    if (!card_server_) return VeskReportError(E_CARD_ERROR, "Must set card server first");
    Ref<ICardReader> device;
    if (std::uint32_t rc = card_server_->open_reader(reader, 0, device.put())) return rc;
    Ref<ICardCard> card;
    if (std::uint32_t rc = device->open_card(card.put())) {
        VESK_TRACE(TRC_ERROR, "VESK: Error %x in open card, close reader\n", rc);
        return rc;
    }
    std::uint32_t type = 0;
    if (std::uint32_t rc = device->reader_type(type)) return rc;
    std::uint32_t needed = 1;
    // The card is asked whether it needs a PIN only for this reader type and only outside LOCKED;
    // otherwise needed stays 1. If such a card answers 0, logon skips verify_pin, but the same
    // card selected while LOCKED still has its PIN verified by unlock.
    if (type == kReaderHidesRedirected && state_ != kLogonLocked) {
        if (std::uint32_t rc = card->pin_needed(kPinAuth, needed)) return rc;
    }
    // The members are written together once every call has succeeded, so device, name, card and
    // PIN flag describe the same selection.
    device_ = device;
    device_name_ = reader;
    card_ = card;
    pin_needed_ = needed;
    return 0;
}

// Reports the best condition found over all readers: 0 when none could be opened, 1 when one
// opened but no card was seen, 3 when a card is present. With an empty first reader and a card in
// the second, status goes 0, 1, 3.
std::uint32_t CLogon::get_status(std::int32_t& status) {
    Ref<ICardCardServer> server;
    {
        LogonGuard g(lock_);
        server = card_server_;
    }
    if (!server) return VeskReportError(E_INTERNAL, "Must set card server first");
    status = 0;
    IBase* iterator = nullptr;
    for (;;) {
        std::uint32_t type = 0;
        LibString name;
        if (server->list_readers(&iterator, type, name.put())) break;
        Ref<ICardReader> reader;
        // A reader that cannot be opened is passed over and does not raise the status.
        if (server->open_reader(name.c_str(), 0, reader.put())) continue;
        status = 1;
        std::uint32_t present = 0;
        if (reader->card_present(present) == 0 && present) {
            status = 3;
            // Leaving the listing before its end means the iterator is still held and has to be
            // given back here.
            if (iterator) iterator->release();
            break;
        }
    }
    return 0;
}

std::uint32_t CLogon::logon(ISComAny* value, ISecCredentials** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "");
    LogonGuard g(lock_);
    // Repeating logon in a running session is no error: the caller gets the existing session
    // credential and the value passed in is not looked at.
    if (state_ == kLogonLoggedOn) {
        VESK_TRACE(TRC_FLOW, "VESK: Already logged on - returning credential\n");
        if (!session_credential_) return VeskReportError(E_INTERNAL, "%s", "");
        session_credential_.copy_to(out);
        return 0;
    }
    if (state_ != kLogonIdle) {
        VESK_TRACE(TRC_ERROR, "VESK: Logon failed, bad state\n");
        return VeskReportError(E_STATE_ERROR, "Invalid state for logon");
    }
    // Claims the logon before the lock is released. A second caller finds LOGGING_ON and gets
    // E_STATE_ERROR, so two logons cannot build a session side by side.
    set_state_locked(kLogonLoggingOn);
    g.unlock();
    std::uint32_t is_context = 0;
    // is_type returns an error code and puts its answer in the flag, so both are tested. A missing
    // value or another type takes the PIN path, which does its own check for a PIN.
    if (value && value->is_type(kUserContextAnyType, &is_context) == 0 && is_context)
        return logon_with_context(value, out);
    return logon_with_pin(value, out);
}

// Starts a session from an existing context without touching a card. No card credential provider
// is made here, hence the final state DISCONNECTED; reconnect makes the provider once the card has
// been found.
std::uint32_t CLogon::logon_with_context(ISComAny* value, ISecCredentials** out) {
    VESK_TRACE(TRC_FLOW, "VESK: Logon with UserContext\n");
    char* id = nullptr;
    const std::uint32_t read = value->read_string(&id);
    // Copied into a string of its own because the library's text is freed on the next line.
    const std::string identifier = read == 0 && id ? id : "";
    VeskStringFree(id);
    CContext2* context = read ? nullptr : FindLegacyContext(identifier.c_str());
    if (!context) {
        VESK_TRACE(TRC_ERROR, "VESK: Logon failed, context not found\n");
        (void)logoff();
        return VeskReportError(E_ACCESS_DENIED, "Context not found");
    }
    Ref<ISecCredentials> session;
    if (std::uint32_t rc = VeskCreateCredentials(identifier.c_str(), kPrincipalPerson, 0, session.put())) {
        // Until it is stored in context_, the reference from the lookup belongs to this function
        // and logoff would not find it.
        context->Release();
        return fail_with_logoff(rc);
    }
    VESK_TRACE(TRC_FLOW, "VESK: State IDLE -> DISCONNECTED\n");
    LogonGuard g(lock_);
    context_ = context;
    session_credential_ = session;
    set_state_locked(kLogonDisconnected);
    session.copy_to(out);
    return 0;
}

// Runs from card to session: open the card, verify the PIN, identify the holder, create the
// session credential and its provider, then open or create the context, and last fetch the keys.
// Members are filled in along the way so that logoff can undo a half-finished logon.
std::uint32_t CLogon::logon_with_pin(ISComAny* value, ISecCredentials** out) {
    {
        LogonGuard g(lock_);
        if (!device_) {
            // logoff takes lock_ itself, so the guard has to let go first.
            g.unlock();
            VESK_TRACE(TRC_ERROR, "VESK: Logon failed, no reader selected\n");
            (void)logoff();
            return VeskReportError(E_INTERNAL, "No logon device selected");
        }
    }
    Ref<ICardCard> card;
    if (std::uint32_t rc = open_logon_card(card)) {
        VESK_TRACE(TRC_ERROR, "VESK: Logon failed, cannot open card - %x\n", rc);
        return fail_with_logoff(rc);
    }
    SecureBuffer pin;
    // A PIN must be supplied even if pin_needed_ is 0, because the logon context is given it as
    // well.
    if (!any_pin(value, pin)) {
        VESK_TRACE(TRC_ERROR, "VESK: Logon failed, no PIN given\n");
        (void)logoff();
        return VeskReportError(E_NO_PIN, "No PIN code present");
    }
    if (pin_needed_.load()) {
        if (std::uint32_t rc = card->verify_pin(pin_chars(pin), kPinAuth)) {
            LogonGuard g(lock_);
            // A wrong PIN only returns the state to IDLE and does not run logoff, so the selected
            // reader stays and the user can try again without selecting it anew.
            set_state_locked(kLogonIdle);
            VESK_TRACE(TRC_ERROR, "VESK: Logon failed, wrong PIN\n");
            return rc;
        }
    }
    Ref<ISecCredentials> card_credential;
    if (std::uint32_t rc = card->identify(card_credential.put())) {
        VESK_TRACE(TRC_ERROR, "VESK: Logon failed while identifying card - %x\n", rc);
        return fail_with_logoff(rc);
    }
    LibString id, number;
    std::uint32_t principal_type = 0;
    std::int32_t credential_type = 0;
    if (std::uint32_t rc = card_credential->get_id(id.put())) return fail_with_logoff(rc);
    if (std::uint32_t rc = card_credential->get_type(principal_type, credential_type)) return fail_with_logoff(rc);
    Ref<ISecCredentials> session;
    if (std::uint32_t rc = VeskCreateCredentials(id.c_str(), kPrincipalPerson, credential_type, session.put()))
        return fail_with_logoff(rc);
    Ref<CardCredentialProvider> provider;
    provider.attach(new CardCredentialProvider(session.get(), card_credential.get()));
    {
        LogonGuard g(lock_);
        // Stored before the remaining steps: logoff cleans up the context and the provider only
        // when session_credential_ is set.
        session_credential_ = session;
        card_provider_ = provider;
    }
    if (std::uint32_t rc = card->get_card_number(number.put())) return fail_with_logoff(rc);
    CContext2* context = FindLegacyContext(id.c_str());
    if (context) {
        {
            LogonGuard g(lock_);
            // Set before Open, so that if Open fails the logoff finds the context and closes it.
            context_ = context;
        }
        if (std::uint32_t rc = context->Open(session.get(), number.c_str(), true)) return fail_with_logoff(rc);
        context->SetPin(pin_chars(pin));
    } else {
        auto* made = new CContext2;
        made->legacy = true;
        // A new context reaches context_ only after Init has succeeded; until then this function
        // alone deals with it.
        if (std::uint32_t rc = made->Init(session.get(), number.c_str(), pin_chars(pin))) {
            delete made;
            return fail_with_logoff(rc);
        }
        LogonGuard g(lock_);
        context_ = made; // the table's reference is the provider's
        made->AddRef();
    }
    Ref<IAlgPublicKey> public_key;
    Ref<IAlgPrivateKey> private_key;
    if (std::uint32_t rc = auth_keys(card_credential.get(), public_key, private_key)) return fail_with_logoff(rc);
    VESK_TRACE(TRC_FLOW, "VESK: State IDLE -> LOGGEDON\n");
    // Keys, card credential and state change under one lock, so whoever sees LOGGEDON under lock_
    // also sees the keys that belong to it.
    LogonGuard g(lock_);
    card_credential_ = card_credential;
    auth_public_ = public_key;
    auth_private_ = private_key;
    set_state_locked(kLogonLoggedOn);
    return session->query_interface(ISecCredentials::iid, reinterpret_cast<void**>(out));
}

std::uint32_t CLogon::select_logon_identity(const char* name) {
    LogonGuard g(lock_);
    if (state_ != kLogonLoggedOn) {
        VESK_TRACE(TRC_ERROR, "VESK: select_logon_identity state must be LOGGEDON (was %s)\n", StateName(state_));
        return VeskReportError(E_STATE_ERROR, "Bad state - must be logged on");
    }
    const char* text = name ? name : "";
    VESK_TRACE(TRC_FLOW, "VESK: Identity '%s' selected\n", text);
    // Only names with an '@' are handed to the provider. "user@realm" is selected, while "user" or
    // a null name is skipped and still returns 0.
    if (!std::strchr(text, '@')) {
        VESK_TRACE(TRC_FLOW, "VESK: Logon identity '%s' is not an UPN name, skipping...\n", text);
        return 0;
    }
    if (!card_provider_) return VeskReportError(E_INTERNAL, "%s", "");
    return card_provider_->select_identity(text);
}

std::uint32_t CLogon::lock() {
    {
        LogonGuard g(lock_);
        switch (state_) {
        // These states have no active session to lock, so they stay as they are. Every state
        // without a case of its own, DISABLED and the waiting ones included, becomes LOCKED.
        case kLogonIdle:
        case kLogonDisconnected:
        case kLogonDestroyed:
        case kLogonLoggingOn: break;
        case kLogonLocked: VESK_TRACE(TRC_FLOW, "VESK: State LOCKED -> Remaining LOCKED\n"); break;
        default:
            VESK_TRACE(TRC_FLOW, "VESK: State %s -> LOCKED\n", StateName(state_));
            set_state_locked(kLogonLocked);
            break;
        }
    }
    // The logon manager selects the reader again before it unlocks.
    return select_logon_device("");
}

// Repeats the card and PIN checks for the session that already exists and creates no new one.
// Until the last step the state stays LOCKED, so an early return leaves the session locked.
std::uint32_t CLogon::unlock(ISComAny* value) {
    LogonGuard g(lock_);
    if (state_ == kLogonLoggedOn) return 0;
    if (state_ != kLogonLocked) return VeskReportError(E_STATE_ERROR, "Can't unlock when not locked");
    if (!device_) return VeskReportError(E_INTERNAL, "No logon device selected");
    // card_out raises this number. If it is 7 here and the card is pulled during the work below,
    // it is 8 at the end and the unlock is refused.
    const std::uint64_t started = generation_;
    Ref<ISecCredentials> session = session_credential_;
    Ref<CardCredentialProvider> provider = card_provider_;
    CContext2* context = context_;
    // The extra reference, taken under the lock, keeps the context alive if a logoff runs while
    // the lock is released.
    if (context) context->AddRef();
    g.unlock();
    // Gives the extra reference back on every way out of the function, of which there are many
    // below.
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
        if (std::uint32_t rc = card->verify_pin(pin_chars(pin), kPinAuth)) return rc;
    }
    Ref<ISecCredentials> card_credential;
    if (std::uint32_t rc = card->identify(card_credential.put())) return rc;
    Ref<IAlgPublicKey> public_key;
    Ref<IAlgPrivateKey> private_key;
    if (std::uint32_t rc = auth_keys(card_credential.get(), public_key, private_key)) return rc;
    // The card must be the logged-on user's before the session gets it.
    LibString number;
    if (std::uint32_t rc = card->get_card_number(number.put())) return rc;
    if (!context || !provider) return VeskReportError(E_INTERNAL, "No context");
    // The session's own context is opened with the number of the card now inserted, and a refusal
    // ends the unlock before the provider receives the new credential.
    if (std::uint32_t rc = context->Open(session.get(), number.c_str(), true)) return rc;
    (void)provider->set_credential(card_credential.get());
    {
        // AuthenticateCard takes no arguments, so the new credential and keys have to be in the
        // members before it is called.
        LogonGuard l(lock_);
        card_credential_ = card_credential;
        auth_public_ = public_key;
        auth_private_ = private_key;
    }
    // A nonzero result means the card did not prove itself; the credential just given to the
    // provider is then taken away again.
    if (AuthenticateCard()) {
        (void)provider->clear_credential();
        return VeskChainError(E_ACCESS_DENIED, "Re-authentication failed");
    }
    // Called before the lock is retaken, because it takes lock_ itself and talks to the logon
    // manager.
    CheckPasswordChange();
    g.relock();
    if (generation_ != started) return VeskReportError(E_STATE_ERROR, "Wrong state %s", StateName(state_));
    // Card monitoring that was turned off stays off across a lock: the session returns to
    // CARD_MON_DISABLED and not to LOGGEDON.
    if (card_mon_disabled_) {
        VESK_TRACE(TRC_FLOW, "VESK: State LOCKED -> CARD_MON_DISABLED\n");
        set_state_locked(kLogonCardMonDisabled);
    } else {
        VESK_TRACE(TRC_FLOW, "VESK: State LOCKED -> LOGGEDON\n");
        set_state_locked(kLogonLoggedOn);
    }
    return 0;
}

std::uint32_t CLogon::OpenCardForContext() {
    Ref<ISecCredentials> card_credential;
    if (std::uint32_t rc = find_context_card(kNoReaderYet, E_CARD_NO_CARD, card_credential)) return rc;
    LogonGuard g(lock_);
    // After a logon from a user context there is no provider yet; reconnect then builds one from
    // card_credential_.
    if (card_provider_) (void)card_provider_->set_credential(card_credential.get());
    return 0;
}

std::uint32_t CLogon::reconnect() {
    LogonGuard g(lock_);
    VESK_TRACE(TRC_FLOW, "VESK: reconnect in state %s\n", StateName(state_));
    if (state_ != kLogonDisconnected) return VeskReportError(E_STATE_ERROR, "Wrong state %s\n", StateName(state_));
    const std::uint64_t started = generation_;
    g.unlock();
    // A failure here does not simply leave the session disconnected: lock_and_fail is used to have
    // it locked as well.
    if (std::uint32_t rc = OpenCardForContext()) {
        VESK_TRACE(TRC_ERROR, "VESK: OpenCardForContext failed with error %x\n", rc);
        return lock_and_fail(rc, kLockFailure);
    }
    g.relock();
    if (!card_provider_) {
        // Logged on from a user context: the card comes to the session now.
        card_provider_.attach(new CardCredentialProvider(session_credential_.get(), card_credential_.get()));
        if (context_) (void)context_->Open(session_credential_.get(), nullptr, false);
    }
    if (generation_ != started) return VeskReportError(E_STATE_ERROR, "Wrong state %s", StateName(state_));
    VESK_TRACE(TRC_FLOW, "VESK: State DISCONNECTED -> LOGGEDON\n");
    // The interval is divided by 1000 before it is added to the clock, so 300000 moves the
    // deadline 300 ahead. It is written under the same lock as the state, so a background pass
    // cannot see the reconnected session with its old deadline.
    reauth_deadline_ = clock_->now() + reauth_interval_ / 1000;
    set_state_locked(kLogonLoggedOn);
    return 0;
}

std::uint32_t CLogon::disconnect() {
    {
        // The lock covers only the reading of state_ for the trace and is released before the base
        // class does the actual work.
        LogonGuard g(lock_);
        VESK_TRACE(TRC_FLOW, "VESK: disconnect in state %s\n", StateName(state_));
    }
    return LogonProviderBase::disconnect();
}

// Works from any state, since failed logons call it from LOGGING_ON and the destructor from
// whatever state is left.
std::uint32_t CLogon::logoff() {
    LogonGuard g(lock_);
    VESK_TRACE(TRC_FLOW, "VESK: State LOGGEDON -> IDLE\n");
    set_state_locked(kLogonIdle);
    if (session_credential_) {
        VESK_TRACE(TRC_DFLOW, "VESK: Going to destroy cred\n");
        if (context_) {
            // The context is emptied of its PIN and closed while session_credential_ still exists,
            // because Close needs that credential to know the session.
            context_->ClearPin();
            for (; user_context_refs_ > 0; --user_context_refs_) context_->Release();
            (void)context_->Close(session_credential_.get());
            context_ = nullptr;
        }
        if (card_provider_) {
            if (std::uint32_t rc = card_provider_->unregister()) return rc;
            card_provider_ = nullptr;
        }
        session_credential_ = nullptr;
    }
    card_credential_ = nullptr;
    card_ = nullptr;
    g.unlock();
    // Clearing the selection also sets pin_needed_ back to 1, so the next logon with a PIN has to
    // select a reader first.
    return select_logon_device("");
}

std::uint32_t CLogon::disable() { return disable_with("VESK: disable in wrong state\n"); }

std::uint32_t CLogon::enable() { return enable_with("VESK: enable in wrong state\n"); }

// Answers the challenge that follows enable. Without a string value, or in another state than
// ENABLE_WAIT_REAUTH, it asks for the session to be locked.
std::uint32_t CLogon::reauth(ISComAny* value) {
    std::uint32_t is = 0;
    const bool present = value && value->is_type(kAnyStringType, &is) == 0 && is;
    LogonGuard g(lock_);
    if (!present) {
        VESK_TRACE(TRC_FLOW, "VESK: reauth got no PIN, State -> LOCKING\n");
        std::uint32_t rc = request_locking(g);
        if (rc) VESK_TRACE(TRC_FATAL, "VESK: Error %x then calling LogonManager\n", rc);
        // A 0 returned here means that the lock request went through, not that the user has been
        // authenticated again.
        return rc;
    }
    if (state_ != kLogonEnableWaitReauth) {
        VESK_TRACE(TRC_ERROR, "VESK: reauth in wrong state!\n");
        if (std::uint32_t rc = request_locking(g))
            VESK_TRACE(TRC_FATAL, "VESK: Error %x then calling LogonManager\n", rc);
        return VeskReportError(E_ACCESS_DENIED, "Wrong state");
    }
    const std::uint64_t started = generation_;
    g.unlock();
    Ref<ICardCard> card;
    if (std::uint32_t rc = open_logon_card(card)) {
        VESK_TRACE(TRC_ERROR, "VESK: Could not open card: %x\n", rc);
        return lock_and_fail(rc, kLockFailure);
    }
    SecureBuffer pin;
    if (!any_pin(value, pin)) return lock_and_fail(VeskReportError(E_NO_PIN, "No PIN"), kLockFailure);
    // Unlike logon and unlock, this does not look at pin_needed_: re-authentication verifies the
    // PIN in any case.
    if (std::uint32_t rc = card->verify_pin(pin_chars(pin), kPinAuth)) return lock_and_fail(rc, kLockFailure);
    Ref<ISecCredentials> card_credential;
    if (std::uint32_t rc = card->identify(card_credential.put())) return rc;
    Ref<IAlgPublicKey> public_key;
    Ref<IAlgPrivateKey> private_key;
    if (std::uint32_t rc = auth_keys(card_credential.get(), public_key, private_key)) return rc;
    {
        LogonGuard l(lock_);
        // The provider lost its credential when the card was taken out, so it needs the one from
        // the returned card before the session can use it again.
        if (card_provider_) (void)card_provider_->set_credential(card_credential.get());
        card_credential_ = card_credential;
        auth_public_ = public_key;
        auth_private_ = private_key;
    }
    if (AuthenticateCard()) {
        VESK_TRACE(TRC_ERROR, "VESK: Reauthentication failed!\n");
        return lock_and_fail(VeskChainError(E_ACCESS_DENIED, "Re-authentication failed"), kLockFailure);
    }
    g.relock();
    // A card pulled during the check has raised the number and may already have led to a lock
    // request; writing LOGGEDON now would override that.
    if (generation_ != started) return VeskReportError(E_STATE_ERROR, "Wrong state %s", StateName(state_));
    VESK_TRACE(TRC_FLOW, "VESK: State ENABLE_WAIT_UNLOCK -> LOGGEDON\n");
    set_state_locked(kLogonLoggedOn);
    return 0;
}

// Refreshes the context and tells the logon manager when that fails, which is taken as a sign of a
// changed password. It must be called without lock_ held. Without a context nothing happens, and
// without a session credential the refresh counts as successful.
void CLogon::CheckPasswordChange() {
    Ref<ISecCredentials> session;
    CContext2* context = nullptr;
    {
        LogonGuard g(lock_);
        session = session_credential_;
        context = context_;
        // Referenced under the lock because the refresh runs without it and a logoff could drop
        // the context in between.
        if (context) context->AddRef();
    }
    if (!context) return;
    const std::uint32_t refreshed = session ? context->RefreshPacs(session.get(), true, false) : 0;
    context->Release();
    if (refreshed == 0) return;
    if (Ref<ISecLogonManager> m = manager()) {
        if (std::uint32_t rc = m->status_callback("password_change"))
            VESK_TRACE(TRC_FATAL, "VESK: CheckPasswordChange error %x then calling LogonManager status_callback\n", rc);
    }
}

std::uint32_t CLogon::check_password_change() {
    LogonGuard g(lock_);
    if (state_ != kLogonLoggedOn) {
        VESK_TRACE(TRC_ERROR, "VESK: check_password_change in wrong state\n");
        return VeskReportError(E_ACCESS_DENIED, "Not logged on");
    }
    if (!context_) return VeskReportError(E_INTERNAL, "No context");
    g.unlock();
    CheckPasswordChange();
    // 0 says only that the check was made; what it found goes to the logon manager through
    // status_callback.
    return 0;
}

std::uint32_t CLogon::disable_card_mon() { return disable_card_mon_with("VESK: disable_card_mon in wrong state\n"); }

std::uint32_t CLogon::set_card_server(IBase* object) {
    Ref<ICardCardServer> server;
    if (!object || object->query_interface(ICardCardServer::iid, server.put_void()))
        return VeskReportError(E_DATA_ERROR, "%s", "");
    {
        LogonGuard g(lock_);
        // Stored before connecting, so that a card event arriving at once finds the server in
        // place.
        card_server_ = server;
    }
    return server->connect_manager(static_cast<ICardCallback*>(this));
}

std::uint32_t CLogon::get_user_context(SessionUserContext* context) {
    return user_context_with(context, "VESK: get_context in state: %s\n", nullptr);
}

std::uint32_t CLogon::list_logon_creds(IBase**, char**, std::int32_t&, ISecCredentials**) { return 0xFFFFFFFFu; }

std::uint32_t CLogon::detach(std::uint32_t flag) {
    // A flag of 0 leaves both connections as they are.
    if (flag == 0) return 0;
    Ref<ICardCardServer> server;
    {
        LogonGuard g(lock_);
        // Taken out under the lock and disconnected after it is released. With card_server_ empty,
        // the destructor does not disconnect a second time.
        server = std::move(card_server_);
        card_server_ = nullptr;
    }
    if (server) (void)server->disconnect_manager(static_cast<ICardCallback*>(this));
    // The manager pointer has a lock of its own, taken here only after lock_ has been released, so
    // the two are not held together.
    std::lock_guard m(manager_lock_);
    manager_ = nullptr;
    return 0;
}

// --- background thread --------------------------------------------------

// As the card logon provider's passes, without the background read.
void CLogon::background_pass() {
    static const PassTexts texts{nullptr, "VESK: Error %x then calling LogonManager: 0\n",
                                 "VESK: Error %x then calling LogonManager\n", false};
    // Each pass takes lock_, which is why the destructor must not hold it while joining the
    // thread.
    LogonGuard g(lock_);
    common_pass(g, texts);
}

} // namespace vesk
