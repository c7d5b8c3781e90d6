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
#include <cstdint>
#include <memory>

#include "core/card/providers/card_credential_provider.h"
#include "core/security/logon/logon2.h"

namespace vesk {

class VESK_EXPORT CLogon final : public LogonProviderBase {
public:
    [[nodiscard]] static std::uint32_t create(std::shared_ptr<LogonClock> clock, CLogon** out);
    // The factory entered for "Holtrane": the system clock.
    [[nodiscard]] static std::uint32_t create_provider(ISecLogonProvider** out);

    // ISecLogonProvider
    std::uint32_t list_logon_device(IBase** iterator, char** name, std::int32_t& type) override;
    // Not supported: 507.
    std::uint32_t select_logon_credential(ISecCredentials* credentials) override;
    std::uint32_t select_logon_device(const char* reader) override;
    std::uint32_t get_status(std::int32_t& status) override;
    std::uint32_t logon(ISComAny* value, ISecCredentials** out) override;
    std::uint32_t select_logon_identity(const char* name) override;
    std::uint32_t lock() override;
    std::uint32_t unlock(ISComAny* value) override;
    std::uint32_t reconnect() override;
    std::uint32_t disconnect() override;
    std::uint32_t logoff() override;
    std::uint32_t disable() override;
    std::uint32_t enable() override;
    std::uint32_t reauth(ISComAny* value) override;
    std::uint32_t check_password_change() override;
    std::uint32_t disable_card_mon() override;
    std::uint32_t set_card_server(IBase* card_server) override;
    std::uint32_t get_user_context(SessionUserContext* context) override;
    // Not supported: 0xFFFFFFFF, nothing set.
    std::uint32_t list_logon_creds(IBase** iterator, char** name, std::int32_t& type,
                                   ISecCredentials** credentials) override;
    // Leaves the card server and the logon manager; the state and the
    // thread stay (the destruction stops them).
    std::uint32_t detach(std::uint32_t flag) override;

    // ICardCallback
    std::uint32_t reader_in(const char* reader) override;
    std::uint32_t reader_out(const char* reader) override;
    std::uint32_t card_in(const char* reader) override;
    std::uint32_t card_out(const char* reader) override;

    // For the tests.
    void enter_state(std::uint32_t state);

private:
    explicit CLogon(std::shared_ptr<LogonClock> clock);
    ~CLogon() override;

    void background_pass() override;
    std::uint32_t OpenCardForContext();
    void CheckPasswordChange();
    std::uint32_t logon_with_pin(ISComAny* value, ISecCredentials** out);
    std::uint32_t logon_with_context(ISComAny* value, ISecCredentials** out);
    // Under the lock: the card, its credential and the logon device go.
    void release_device_locked();

    // The session's card credential provider, made by logon or reconnect.
    Ref<CardCredentialProvider> card_provider_;
};

// Enters "Holtrane" in the logon provider factory table. Run at load.
void register_legacy_logon_provider() noexcept;

} // namespace vesk
