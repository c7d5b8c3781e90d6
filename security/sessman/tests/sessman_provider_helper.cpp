// vesksm with a logon provider of the tests as "logon2": each slot of the
// provider reports itself to the session's logon manager as a status
// update (its code in kSlotCodes of sessman_test_provider.h), so that a test
// sees which call reached the provider. "Holtrane" is emptied: its session
// objects cannot be made.
#include "core/card/session/session.h"
#include "core/runtime/base/errors.h"
#include "security/sessman/daemon.h"
#include "security/sessman/tests/sessman_test_provider.h"

namespace {

using namespace vesk;
using vesk::sessman_test::SlotCode;

class ReportingProvider final : public ISecLogonProvider, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISecLogonProvider>(this, id, out);
    }
#define SLOT(name, ...) \
    std::uint32_t name(__VA_ARGS__) override { return report(SlotCode::name); }
    SLOT(list_logon_device, IBase**, char**, std::int32_t&)
    SLOT(select_logon_credential, ISecCredentials*)
    SLOT(select_logon_device, const char*)
    SLOT(get_status, std::int32_t&)
    SLOT(is_pin_needed, std::int32_t&)
    std::uint32_t logon(ISComAny* value, ISecCredentials**) override { return report(SlotCode::logon, value); }
    SLOT(select_logon_identity, const char*)
    SLOT(lock)
    std::uint32_t unlock(ISComAny* value) override { return report(SlotCode::unlock, value); }
    SLOT(reconnect)
    SLOT(disconnect)
    SLOT(logoff)
    SLOT(disable)
    SLOT(enable)
    std::uint32_t reauth(ISComAny* value) override { return report(SlotCode::reauth, value); }
    SLOT(check_password_change)
    SLOT(disable_card_mon)
    SLOT(set_card_server, IBase*)
    SLOT(get_logon_device, char**, IBase**)
    SLOT(get_logon_server, char**)
    SLOT(set_reauth_time, std::int32_t)
    std::uint32_t update_auth(ISComAny* value) override { return report(SlotCode::update_auth, value); }
    SLOT(get_user_context, SessionUserContext*)
    SLOT(ignore_cached_pin)
    SLOT(list_logon_creds, IBase**, char**, std::int32_t&, ISecCredentials**)
    SLOT(get_current_cred, ISecCredentials**)
#undef SLOT
    std::uint32_t pin_remain(std::uint32_t pin, std::uint16_t& remain) override {
        remain = std::uint16_t(pin + 1);
        (void)report(SlotCode::pin_remain);
        return 0; // out values travel back with success only
    }
    std::uint32_t get_cache_status(std::int32_t& status) override {
        status = 7;
        (void)report(SlotCode::get_cache_status);
        return 0;
    }
    // The logon manager's answer comes back to the caller.
    std::uint32_t lock_request() override {
        (void)report(SlotCode::lock_request);
        return manager_ ? manager_->lock_request() : E_INTERNAL;
    }
    std::uint32_t set_logon_manager(ISecLogonManager* manager) override {
        manager_ = manager;
        return 0;
    }
    std::uint32_t detach(std::uint32_t flag) override {
        if (flag) manager_.reset();
        return 0;
    }

private:
    ~ReportingProvider() override = default;
    std::uint32_t report(SlotCode code) {
        if (manager_) (void)manager_->status_update(std::int32_t(code));
        return sessman_test::kSlotResult;
    }
    std::uint32_t report(SlotCode code, ISComAny* value) {
        (void)report(code);
        std::uint32_t is = 0, number = 0;
        const bool read = value && value->is_type(sessman_test::kSlotValueType, &is) == 0 && is &&
                          value->read_u32(&number) == 0;
        if (manager_)
            (void)manager_->status_update(read ? std::int32_t(number) : sessman_test::kNoSlotValue);
        return sessman_test::kSlotResult;
    }
    Ref<ISecLogonManager> manager_;
};

std::uint32_t make_provider(ISecLogonProvider** out) {
    *out = new (std::nothrow) ReportingProvider;
    return *out ? 0 : E_NO_MEMORY;
}

} // namespace

int main(int argc, char** argv) {
    if (!set_logon_provider_factory("logon2", &make_provider)) return 3;
    // The library enters its legacy provider at load; these tests keep the
    // name without one.
    if (!set_logon_provider_factory("Holtrane", nullptr)) return 3;
    return vesk::sessman::run_session_manager(argc, argv);
}
