#pragma once
// A logon provider and a logon manager of the session tests' own: each
// provider slot notes its name and answers a result of its own, so that a
// session that calls the wrong slot or changes the result shows.
#include <cstdint>
#include <map>
#include <string>

#include "core/card/session/session.h"

namespace vesk::session_test {

// What a provider slot was last called, and a result of its own per slot so
// that a session passing the wrong result shows.
struct ProviderLog {
    std::string last;
    std::map<std::string, int> calls;
};

inline constexpr std::uint32_t kProviderResult = 4242;

class FakeProvider final : public ISecLogonProvider, public sComBase {
public:
    explicit FakeProvider(ProviderLog& log) : log_(log) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISecLogonProvider>(this, id, out);
    }
#define FAKE(name, ...) \
    std::uint32_t name(__VA_ARGS__) override { return note(#name); }
    FAKE(list_logon_device, IBase**, char**, std::int32_t&)
    FAKE(select_logon_credential, ISecCredentials*)
    FAKE(select_logon_device, const char*)
    FAKE(get_status, std::int32_t&)
    FAKE(is_pin_needed, std::int32_t&)
    FAKE(select_logon_identity, const char*)
    FAKE(lock)
    FAKE(unlock, ISComAny*)
    FAKE(reconnect)
    FAKE(disconnect)
    FAKE(logoff)
    FAKE(lock_request)
    FAKE(disable)
    FAKE(enable)
    FAKE(reauth, ISComAny*)
    FAKE(check_password_change)
    FAKE(pin_remain, std::uint32_t, std::uint16_t&)
    FAKE(disable_card_mon)
    FAKE(get_logon_device, char**, IBase**)
    FAKE(get_cache_status, std::int32_t&)
    FAKE(get_logon_server, char**)
    FAKE(set_reauth_time, std::int32_t)
    FAKE(update_auth, ISComAny*)
    FAKE(get_user_context, SessionUserContext*)
    FAKE(ignore_cached_pin)
    FAKE(list_logon_creds, IBase**, char**, std::int32_t&, ISecCredentials**)
#undef FAKE
    std::uint32_t set_logon_manager(ISecLogonManager* manager) override {
        note("set_logon_manager");
        manager_ = manager;
        return manager_result;
    }
    std::uint32_t logon(ISComAny*, ISecCredentials** out) override {
        note("logon");
        if (logon_credentials) logon_credentials.copy_to(out);
        return 0;
    }
    std::uint32_t set_card_server(IBase* server) override {
        note("set_card_server");
        card_server = server;
        return card_server_result;
    }
    std::uint32_t detach(std::uint32_t flag) override {
        note("detach");
        if (flag) manager_.reset();
        return kProviderResult;
    }
    std::uint32_t get_current_cred(ISecCredentials** out) override {
        note("get_current_cred");
        if (!current) return E_NO_USER_LOGGED_ON;
        current.copy_to(out);
        return 0;
    }

    std::uint32_t manager_result = 0;
    std::uint32_t card_server_result = kProviderResult;
    Ref<ISecCredentials> logon_credentials;
    Ref<ISecCredentials> current;
    Ref<IBase> card_server;

private:
    ~FakeProvider() override = default;
    std::uint32_t note(const char* name) {
        log_.last = name;
        ++log_.calls[name];
        return kProviderResult;
    }
    ProviderLog& log_;
    Ref<ISecLogonManager> manager_;
};

class FakeLogonManager final : public ISecLogonManager, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISecLogonManager>(this, id, out);
    }
    std::uint32_t status_update(std::int32_t) override { return 0; }
    std::uint32_t lock_request() override { return 0; }
    std::uint32_t unlock_request() override { return 0; }
    std::uint32_t logoff_request() override { return 0; }
    std::uint32_t cancel_request() override { return 0; }
    std::uint32_t status_callback(const char*) override { return 0; }
    std::uint32_t count() const { return sCom_count(); }

private:
    ~FakeLogonManager() override = default;
};

} // namespace vesk::session_test
