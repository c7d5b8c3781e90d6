#pragma once
// CLogon, the legacy card logon provider "Holtrane": the states, the card
// challenge, the periodic re-authentication and the card-wait time-outs of
// CLogon2, over another model of the card. The caller picks the reader by
// name (select_logon_device) instead of a credential; logon builds the
// session credential, its card credential provider and the logon context
// itself (in the legacy context table); there is no background card read
// and no logon credential list; the logon manager is asked to unlock when a
// card comes back while locked, and told when it leaves again.
//
// Unlike the provider it follows, unlock compares the card number and
// reopens the logon context (501 "Context cannot be opened using this
// card"), and its final state, like that of reauth and reconnect, is
// written only while nothing moved the state meanwhile.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/card/providers/card_credential_provider.h"
#include "core/security/logon/logon2.h"

namespace vesk {

class VESK_EXPORT CLogon final : public ISecLogonProvider, public ICardCallback, public sComBase {
public:
    [[nodiscard]] static std::uint32_t create(std::shared_ptr<LogonClock> clock, CLogon** out);
    // The factory entered for "Holtrane": the system clock.
    [[nodiscard]] static std::uint32_t create_provider(ISecLogonProvider** out);

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    // ISecLogonProvider
    std::uint32_t list_logon_device(IBase** iterator, char** name, std::int32_t& type) override;
    std::uint32_t select_logon_credential(ISecCredentials* credentials) override;
    std::uint32_t select_logon_device(const char* reader) override;
    std::uint32_t get_status(std::int32_t& status) override;
    std::uint32_t set_logon_manager(ISecLogonManager* manager) override;
    std::uint32_t is_pin_needed(std::int32_t& needed) override;
    std::uint32_t logon(ISComAny* value, ISecCredentials** out) override;
    std::uint32_t select_logon_identity(const char* name) override;
    std::uint32_t lock() override;
    std::uint32_t unlock(ISComAny* value) override;
    std::uint32_t reconnect() override;
    std::uint32_t disconnect() override;
    std::uint32_t logoff() override;
    std::uint32_t lock_request() override;
    std::uint32_t disable() override;
    std::uint32_t enable() override;
    std::uint32_t reauth(ISComAny* value) override;
    std::uint32_t check_password_change() override;
    std::uint32_t pin_remain(std::uint32_t pin, std::uint16_t& remain) override;
    std::uint32_t disable_card_mon() override;
    std::uint32_t set_card_server(IBase* card_server) override;
    std::uint32_t get_logon_device(char** name, IBase** device) override;
    std::uint32_t get_cache_status(std::int32_t& status) override;
    std::uint32_t get_logon_server(char** server) override;
    std::uint32_t set_reauth_time(std::int32_t ms) override;
    std::uint32_t update_auth(ISComAny* value) override;
    std::uint32_t get_user_context(SessionUserContext* context) override;
    std::uint32_t ignore_cached_pin() override;
    // Not supported: 0xFFFFFFFF, nothing set.
    std::uint32_t list_logon_creds(IBase** iterator, char** name, std::int32_t& type,
                                   ISecCredentials** credentials) override;
    // Leaves the card server and the logon manager; the state and the
    // thread stay (the destruction stops them).
    std::uint32_t detach(std::uint32_t flag) override;
    std::uint32_t get_current_cred(ISecCredentials** out) override;

    // ICardCallback
    std::uint32_t reader_in(const char* reader) override;
    std::uint32_t reader_out(const char* reader) override;
    std::uint32_t reader_event(const char* reader, std::uint32_t code) override;
    std::uint32_t card_in(const char* reader) override;
    std::uint32_t card_out(const char* reader) override;

    [[nodiscard]] std::uint32_t AuthenticateCard();
    // For the tests.
    std::uint32_t state();
    bool lock_held_by_caller() const noexcept { return lock_.held_by_caller(); }
    void enter_state(std::uint32_t state);
    void set_challenge_hook(void (*hook)(void* context), void* context);

private:
    explicit CLogon(std::shared_ptr<LogonClock> clock);
    ~CLogon() override;

    static std::uint32_t thread_main(void* self);
    void Run();
    void background_pass();
    [[nodiscard]] std::uint32_t CheckReauth();
    void set_state_locked(std::uint32_t state);
    bool mine_locked(const char* reader) const;
    std::uint32_t request_locking(LogonGuard& guard);
    void InternalLock();
    Ref<ISecLogonManager> manager();
    // The logon manager call, traced when it fails.
    void tell(std::uint32_t (ISecLogonManager::*call)(), const char* failure);
    std::uint32_t open_logon_card(Ref<ICardCard>& card);
    std::uint32_t OpenCardForContext();
    void CheckPasswordChange();
    std::uint32_t lock_and_fail(std::uint32_t rc);
    std::uint32_t fail_with_logoff(std::uint32_t rc);
    std::uint32_t logon_with_pin(ISComAny* value, ISecCredentials** out);
    std::uint32_t logon_with_context(ISComAny* value, ISecCredentials** out);
    // Under the lock: the card, its credential and the logon device go.
    void release_device_locked();

    const std::shared_ptr<LogonClock> clock_;
    mutable LogonLock lock_;
    Ref<ISecLogonManager> manager_;
    std::mutex manager_lock_;
    std::uint32_t state_ = kLogonIdle;
    std::uint64_t generation_ = 0;
    std::int64_t reauth_deadline_ = 0;
    Ref<ICardReader> device_;
    std::string device_name_;
    Ref<ICardCard> card_;
    Ref<ISecCredentials> card_credential_;
    Ref<ISecCredentials> session_credential_;
    Ref<CardCredentialProvider> card_provider_;
    Ref<IAlgPrivateKey> auth_private_;
    Ref<IAlgPublicKey> auth_public_;
    std::uint32_t reauth_interval_ = 0;
    std::atomic<bool> stop_{false};
    Ref<ICardCardServer> card_server_;
    std::uint32_t repeat_lock_request_ = 0;
    std::atomic<std::uint32_t> pin_needed_{1};
    std::uint32_t card_mon_disabled_ = 0;
    CContext2* context_ = nullptr;
    int user_context_refs_ = 0;
    std::int64_t card_wait_deadline_ = 0;
    vyx::ThHandle thread_ = nullptr;
    void (*challenge_hook_)(void*) = nullptr;
    void* challenge_hook_context_ = nullptr;
};

// Enters "Holtrane" in the logon provider factory table. Run at load.
void register_legacy_logon_provider() noexcept;

} // namespace vesk
