#pragma once
// The UI service of the TDI helper: the helper runs as a daemon without a
// desktop, so every prompt and message of its connections goes to the logon
// helper that the client agent of the user's session registered here.
//
// Only register_logonhelper crosses processes (the agent calls it on the
// object published as "TdiHelper", scope 2); the other operations are plain
// member functions that the helper's own threads call. Each names the
// session it serves and answers E_DATA_ERROR (504) when that session has no
// helper.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/security/logonhelper/logon_helper.h"
#include "core/security/tdi/ui_service_interface.h"

namespace vesk::tdi {

class VESK_EXPORT UiServiceImpl final : public IUiService, public sComBase {
public:
    // Seconds of the calendar clock; the repeat filter of display reads it.
    using Clock = std::function<std::int64_t()>;

    explicit UiServiceImpl(Clock clock = {});

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IUiService>(this, id, out);
    }
    std::uint32_t register_logonhelper(IUiLogonHelper* helper) override;

    // The session's entry without the caller checks (the sCom operation
    // above runs them first); null empties it.
    void set_helper(std::uint32_t session, IUiLogonHelper* helper);

    [[nodiscard]] std::uint32_t logon(std::uint32_t session, const char* process, std::uint32_t thread_id,
                                      ISecCredentials** unused_out, std::uint32_t flags, ICredCallback* callback);
    [[nodiscard]] std::uint32_t display(std::uint32_t session, std::uint32_t source, std::uint32_t window,
                                        const char* text, const char* caption, std::uint32_t kind);
    [[nodiscard]] std::uint32_t display_enter_pin(std::uint32_t session, ISecCredentials* credentials,
                                                  std::uint16_t pin_type, std::uint32_t window,
                                                  ICredCallback* callback);
    [[nodiscard]] std::uint32_t force_pin(std::uint32_t session, std::uint16_t value);
    [[nodiscard]] std::uint32_t cancel_dialog(std::uint32_t session, ICredCallback* callback);

private:
    ~UiServiceImpl() override = default;

    struct LastMessage {
        std::uint32_t source = 0;
        std::string text;
        std::int64_t time = 0;
    };

    // The session's helper with a reference of the caller's, or 504.
    [[nodiscard]] std::uint32_t find(const char* operation, std::uint32_t session, sComMember<IUiLogonHelper>& out);

    Clock clock_;
    std::mutex maps_lock_; // guards helpers_ and last_; held for the map access alone
    std::map<std::uint32_t, sComMember<IUiLogonHelper>> helpers_;
    std::map<std::uint32_t, LastMessage> last_;
    // Serialises the forwarded prompts (logon, PIN entry, force_pin,
    // cancel_dialog) across all sessions; display does not take it.
    std::recursive_mutex service_lock_;
};

} // namespace vesk::tdi
