#pragma once
// CLogon2, the card logon provider "logon2": decides for one terminal
// session whether it is logged on, locked, disconnected or waiting for a
// card, from the card events of the card server and the operations the
// session object forwards. It reports to its logon manager, never while it
// holds its own lock.
//
// Long card work (the background read, the challenge) runs without the
// provider lock; its result is written only while the state is still the one
// the work started from (a generation count bumped by every state change and
// every change of the logon credential list), so that a card removal during
// the work is never overwritten by its result.
//
// The background thread wakes every 500 ms and every deadline is read from a
// LogonClock, so that tests drive the passes and the 20 s waits themselves.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/card/card_interfaces.h"
#include "core/card/credentials/credentials.h"
#include "core/card/session/session.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/export.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/threads.h"

namespace vesk {

// Time and sleep of a logon provider.
class VESK_EXPORT LogonClock {
public:
    virtual ~LogonClock() = default;
    // Seconds since 1970.
    virtual std::int64_t now() = 0;
    // Sleeps `ms`, or less once `wake` was called (it then returns at once
    // for ever after).
    virtual void pause(std::uint32_t ms) = 0;
    virtual void wake() = 0;
    // The waits of an operation (the search for the logon card): `ms`, or
    // less once `wake` was called.
    virtual void sleep(std::uint32_t ms) = 0;
};

// The sComAny type of a UserContext given to `logon`: its members in order,
// the identifier as a string, then the key (u32 length and bytes); only the
// identifier is read.
inline constexpr IID kUserContextAnyType = make_guid("0D5DFD49-1E43-4F1A-B41B-21F9C65736AB");

// Attempts of the search for the logon card, and the pause between two.
inline constexpr int kOpenCardAttempts = 10;
inline constexpr std::uint32_t kOpenCardPauseMs = 500;

// The system's clock and a sleep that `wake` ends.
VESK_EXPORT std::shared_ptr<LogonClock> make_system_logon_clock();

// The state codes (9 is not used).
enum LogonState : std::uint32_t {
    kLogonIdle = 1,
    kLogonLoggedOn = 2,
    kLogonDisabled = 3,
    kLogonLocked = 4,
    kLogonDisconnected = 5,
    kLogonDestroyed = 6,
    kLogonWaitDestroy = 7,
    kLogonCardMonDisabled = 8,
    kLogonLoggingOn = 10,
    kLogonLocking = 11,
    kLogonDisableWaitCardOut = 12,
    kLogonDisableWaitNewCard = 13,
    kLogonEnableWaitCardOut = 14,
    kLogonEnableWaitReturnCard = 15,
    kLogonEnableWaitReauth = 16,
};

// The state's name for traces; "UNKNOWN_STATE" for other values.
VESK_EXPORT const char* StateName(std::uint32_t state) noexcept;

// One card of the last background read.
struct LoginCred {
    std::string reader;
    Ref<ISecCredentials> credentials;
};

// The provider lock: re-entrant for its owner, and able to tell whether the
// calling thread holds it.
class VESK_EXPORT LogonLock {
public:
    void lock();
    void unlock();
    bool held_by_caller() const noexcept;

private:
    std::recursive_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0; // changed by the owner only
};

// Holds a LogonLock; can let go and take it again in the middle of a scope.
class LogonGuard {
public:
    explicit LogonGuard(LogonLock& lock) : lock_(lock) { lock_.lock(); }
    ~LogonGuard() {
        if (held_) lock_.unlock();
    }
    LogonGuard(const LogonGuard&) = delete;
    LogonGuard& operator=(const LogonGuard&) = delete;
    void unlock() {
        if (held_) lock_.unlock();
        held_ = false;
    }
    void relock() {
        if (!held_) lock_.lock();
        held_ = true;
    }

private:
    LogonLock& lock_;
    bool held_ = true;
};

class CContext2;

// What the two card logon providers share: the provider lock and the
// generation count, the fields of the logon card and of the session, the
// operations that only read or set one of them, the card challenge, the
// periodic re-authentication and the background thread with the passes
// both make.
class VESK_EXPORT LogonProviderBase : public ISecLogonProvider, public ICardCallback, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    std::uint32_t set_logon_manager(ISecLogonManager* manager) override;
    std::uint32_t is_pin_needed(std::int32_t& needed) override;
    std::uint32_t lock_request() override;
    std::uint32_t pin_remain(std::uint32_t pin, std::uint16_t& remain) override;
    std::uint32_t get_logon_device(char** name, IBase** device) override;
    std::uint32_t get_cache_status(std::int32_t& status) override;
    std::uint32_t get_logon_server(char** server) override;
    std::uint32_t set_reauth_time(std::int32_t ms) override;
    std::uint32_t update_auth(ISComAny* value) override;
    std::uint32_t ignore_cached_pin() override;
    std::uint32_t get_current_cred(ISecCredentials** out) override;
    std::uint32_t reader_event(const char* reader, std::uint32_t code) override;
    std::uint32_t disconnect() override;

    // The challenge: the card's "auth" private key must undo what the public
    // key of its "auth" certificate wrapped. 0, 501 "Authentication failed.
    // Challenge mismatch", or the code of the random, wrap or unwrap call.
    [[nodiscard]] std::uint32_t AuthenticateCard();
    // The keys the challenge uses (the logon sequences set them).
    void set_auth_keys(IAlgPublicKey* public_key, IAlgPrivateKey* private_key);

    // For the tests and diagnostics.
    std::uint32_t state();
    bool lock_held_by_caller() const noexcept { return lock_.held_by_caller(); }
    // Where the challenge is, for the race tests: run after the unwrap.
    void set_challenge_hook(void (*hook)(void* context), void* context);

protected:
    explicit LogonProviderBase(std::shared_ptr<LogonClock> clock) : clock_(std::move(clock)) {}
    ~LogonProviderBase() override = default;

    // The operations both make alike but for the wording of a trace (a
    // format with the state's name).
    std::uint32_t disable_with(const char* wrong_state);
    std::uint32_t enable_with(const char* wrong_state);
    std::uint32_t disable_card_mon_with(const char* wrong_state);
    std::uint32_t user_context_with(SessionUserContext* context, const char* entry, const char* wrong_state);
    // The traces of the passes the providers word differently.
    struct PassTexts {
        const char* check_failed;   // LOGGEDON: the background check failed (null: none)
        const char* run_failure;    // LOGGEDON: its lock request failed (%x)
        const char* lock_failure;   // a lock request after a time-out failed (%x)
        bool timeouts_traced;
    };
    static std::uint32_t thread_main(void* self);
    void Run();
    // One pass of the background thread, lock held on entry.
    virtual void background_pass() = 0;
    // The passes both make: LOGGEDON, LOCKING and the DISABLE/ENABLE waits.
    void common_pass(LogonGuard& g, const PassTexts& texts);
    [[nodiscard]] std::uint32_t CheckReauth();
    // Under the lock: the state changes and the generation moves on.
    void set_state_locked(std::uint32_t state);
    bool mine_locked(const char* reader) const;
    Ref<ISecLogonManager> manager();
    // LOCKING, repeat flag 0, unlock, then the manager's lock_request.
    // `guard` is released on return.
    std::uint32_t request_locking(LogonGuard& guard);
    // The same with the provider's own lock, a failure traced with `failure`.
    void internal_lock(const char* failure);
    // After a failed unlock-type step: the lock request, then the step's
    // code and text.
    std::uint32_t lock_and_fail(std::uint32_t rc, const char* failure);
    // After a failed logon step: logoff, then the step's code and text.
    std::uint32_t fail_with_logoff(std::uint32_t rc);
    // The open card, else the logon device's card (kept as the open card).
    std::uint32_t open_logon_card(Ref<ICardCard>& card);
    // The session credential and the logon context (a reference added for
    // the caller, who releases it), taken under the lock.
    CContext2* context_in_use(Ref<ISecCredentials>& session);
    // Finds the logon context's card by its number in any reader (the card
    // server asked up to kOpenCardAttempts times while it answers
    // `not_yet`; then `exhausted` "No reader found"), opens it, verifies the
    // kept PIN when the provider and the card want it and takes the
    // authentication keys; the new card credential in *out.
    std::uint32_t find_context_card(std::uint32_t not_yet, std::uint32_t exhausted,
                                    Ref<ISecCredentials>& card_credential);

    const std::shared_ptr<LogonClock> clock_;
    mutable LogonLock lock_;
    Ref<ISecLogonManager> manager_;
    std::mutex manager_lock_; // guards manager_ against set_logon_manager and shutdown
    std::uint32_t state_ = kLogonIdle;
    std::uint64_t generation_ = 0;
    std::int64_t reauth_deadline_ = 0;
    Ref<ICardReader> device_;
    std::string device_name_;
    Ref<ICardCard> card_;
    Ref<ISecCredentials> card_credential_;
    Ref<ISecCredentials> session_credential_;
    Ref<IAlgPrivateKey> auth_private_;
    Ref<IAlgPublicKey> auth_public_;
    std::uint32_t reauth_interval_ = 0;
    std::atomic<bool> stop_{false};
    Ref<ICardCardServer> card_server_;
    std::uint32_t repeat_lock_request_ = 0;
    std::atomic<std::uint32_t> pin_needed_{1};
    std::uint32_t card_mon_disabled_ = 0;
    std::int64_t card_wait_deadline_ = 0; // the background thread's own
    vyx::ThHandle thread_ = nullptr;
    // The logon context, with a reference of the provider's own; and the
    // references get_user_context added since the last logoff.
    CContext2* context_ = nullptr;
    int user_context_refs_ = 0;
    void (*challenge_hook_)(void*) = nullptr;
    void* challenge_hook_context_ = nullptr;
};

class VESK_EXPORT CLogon2 final : public LogonProviderBase {
public:
    // One reference in *out; the background thread runs on `clock`.
    [[nodiscard]] static std::uint32_t create(std::shared_ptr<LogonClock> clock, CLogon2** out);
    // The factory entered for "logon2": the system clock.
    [[nodiscard]] static std::uint32_t create_provider(ISecLogonProvider** out);

    // ISecLogonProvider
    std::uint32_t list_logon_device(IBase** iterator, char** name, std::int32_t& type) override;
    std::uint32_t select_logon_credential(ISecCredentials* credentials) override;
    std::uint32_t select_logon_device(const char* reader) override;
    std::uint32_t get_status(std::int32_t& status) override;
    std::uint32_t logon(ISComAny* value, ISecCredentials** out) override;
    std::uint32_t select_logon_identity(const char* name) override;
    std::uint32_t lock() override;
    std::uint32_t unlock(ISComAny* value) override;
    std::uint32_t reconnect() override;
    std::uint32_t logoff() override;
    std::uint32_t disable() override;
    std::uint32_t enable() override;
    std::uint32_t reauth(ISComAny* value) override;
    std::uint32_t check_password_change() override;
    std::uint32_t disable_card_mon() override;
    std::uint32_t set_card_server(IBase* card_server) override;
    std::uint32_t get_user_context(SessionUserContext* context) override;
    std::uint32_t list_logon_creds(IBase** iterator, char** name, std::int32_t& type,
                                   ISecCredentials** credentials) override;
    // The shutdown: non-zero stops the provider (DESTROYED, thread joined).
    std::uint32_t detach(std::uint32_t flag) override;

    // ICardCallback
    std::uint32_t reader_in(const char* reader) override;
    std::uint32_t reader_out(const char* reader) override;
    std::uint32_t card_in(const char* reader) override;
    std::uint32_t card_out(const char* reader) override;

    // The background read of every card: a session credential per card,
    // published as the logon credential list. 5500 without a card server.
    [[nodiscard]] std::uint32_t ReadCards();

    // Finds the logon context's card in any reader (the card server asked
    // again for up to kOpenCardAttempts times while no reader holds it),
    // opens it, verifies the kept PIN when both the provider and the card
    // want it, takes the authentication keys and hands the card credential
    // to the session's card credential provider. 5500 without a card
    // server, 502 "No context", 5504 "No reader found".
    [[nodiscard]] std::uint32_t OpenCardForContext();
    // The password-change check: the logon context refreshes its PACs with
    // the card key against the cache; anything but "nothing new" is told to
    // the logon manager as "password_change". 0, or 502 "No context".
    [[nodiscard]] std::uint32_t CheckPasswordChange();

    // For the tests: puts the provider into a state with a logon device
    // name, without the sequences that lead there.
    void enter_state(std::uint32_t state, const char* device_name);
    // Makes the context the logon context (a reference is taken), as the
    // logon sequences do.
    void attach_context(CContext2* context);
    // A hook run by ReadCards after it listed the cards and before it
    // publishes them (the race tests remove a card there).
    void set_read_hook(void (*hook)(void* context), void* context);

private:
    explicit CLogon2(std::shared_ptr<LogonClock> clock);
    ~CLogon2() override;

    void background_pass() override;
    void InternalLock();
    void InternalUpdateStatus();
    [[nodiscard]] std::uint32_t ClearCardCredential();
    std::uint32_t handle_card_out(const char* reader);
    // The sequences behind logon, unlock and reauth.
    std::uint32_t logon_with_context(ISComAny* value, ISecCredentials** out);
    std::uint32_t logon_with_pin(ISComAny* value, ISecCredentials** out);
    std::uint32_t unlock_sequence(ISComAny* value, std::uint64_t started);
    std::uint32_t reauth_sequence(ISComAny* value, std::uint64_t started);
    std::uint32_t lock_and_fail(std::uint32_t rc);
    // Frees the credentials of entries that left the logon credential list
    // and are neither listed nor the session credential any more. Called
    // without the lock; empties `gone`.
    void drop_login_creds(std::vector<LoginCred>& gone);

    std::atomic<std::int32_t> reader_count_{0};
    std::int32_t pending_card_in_ = 0;
    std::vector<LoginCred> logon_creds_;
    // Under the lock: the context's references go; `Close` with the session
    // credential first when `close` is set.
    void drop_context_locked(bool close);
    void (*read_hook_)(void*) = nullptr;
    void* read_hook_context_ = nullptr;
};

// What both card logon providers share.
// The PIN string of an sComAny, copied with its terminating NUL into the
// zeroising buffer (the library's copy wiped); false without a string.
bool any_pin(ISComAny* value, SecureBuffer& out);
const char* pin_chars(const SecureBuffer& pin);
// The "auth" private key of a card credential and the public key of its
// "auth" certificate.
[[nodiscard]] std::uint32_t auth_keys(ISecCredentials* card_credential, Ref<IAlgPublicKey>& public_key,
                                      Ref<IAlgPrivateKey>& private_key);
// The next reader of the card server's listing that opens and holds a card:
// its name (a library string), flag 0; 2 at the end.
std::uint32_t next_reader_with_card(ICardCardServer* server, IBase** iterator, char** name, std::int32_t& type);
// The card challenge over the two keys; `hook` runs after the unwrap.
[[nodiscard]] std::uint32_t challenge_card(IAlgPublicKey* public_key, IAlgPrivateKey* private_key,
                                           void (*hook)(void*), void* hook_context);

// Enters "logon2" in the logon provider factory table. Run at load.
void register_logon2_provider() noexcept;

} // namespace vesk
