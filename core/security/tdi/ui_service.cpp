// The TDI helper's UI service: per-session logon helpers, the display
// repeat filter, and who may register.
#include "core/security/tdi/ui_service.h"

#include <cstdio>
#include <ctime>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/scom/scom.h"

namespace vesk::tdi {
namespace {

// A repeat of the same message within this many seconds is not shown again.
constexpr std::int64_t kRepeatWindowSeconds = 3;

std::int64_t calendar_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The login user of a process's audit session (/proc/<pid>/loginuid), or
// nothing when it is unset or cannot be read.
bool login_uid_of(std::uint32_t pid, std::uint32_t* uid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/loginuid", pid);
    FILE* f = std::fopen(path, "re");
    if (!f) return false;
    unsigned long long v = 0;
    const int n = std::fscanf(f, "%llu", &v);
    std::fclose(f);
    if (n != 1 || v >= 0xFFFFFFFFull) return false;
    *uid = static_cast<std::uint32_t>(v);
    return true;
}

} // namespace

UiServiceImpl::UiServiceImpl(Clock clock) : clock_(clock ? std::move(clock) : Clock(calendar_seconds)) {}

std::uint32_t UiServiceImpl::register_logonhelper(IUiLogonHelper* helper) {
    std::uint32_t pid = 0, uid = 0;
    if (std::uint32_t rc = sComQuery(1, &pid, 4)) return VeskReportError(rc, "register_logonhelper: no caller");
    if (std::uint32_t rc = sComQuery(2, &uid, 4)) return VeskReportError(rc, "register_logonhelper: no caller");
    std::uint32_t session = 0;
    if (vyx::OsGetSessionId(pid, &session) != 0) session = 0;
    // The prompts of a session carry its user's PINs: only root, or the
    // user the session belongs to, may take them.
    std::uint32_t owner = 0;
    if (uid != 0 && !(session != 0 && login_uid_of(pid, &owner) && owner == uid)) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:UiServiceImpl::register_logonhelper: process %u (user %u) refused for session %u\n",
                   pid, uid, session);
        return VeskReportError(E_ACCESS_DENIED, "Only the user of session %u may register its logon helper", session);
    }
    VESK_TRACE(TRC_FLOW, "VESK: Registered logonhelper for session %d\n", int(session));
    set_helper(session, helper);
    return 0;
}

void UiServiceImpl::set_helper(std::uint32_t session, IUiLogonHelper* helper) {
    sComMember<IUiLogonHelper> old;
    {
        std::lock_guard g(maps_lock_);
        old = std::move(helpers_[session]);
        helpers_[session] = helper;
    }
    // The replaced helper (a proxy, perhaps) is released outside the lock.
}

std::uint32_t UiServiceImpl::find(const char* operation, std::uint32_t session, sComMember<IUiLogonHelper>& out) {
    {
        std::lock_guard g(maps_lock_);
        auto it = helpers_.find(session);
        if (it != helpers_.end()) out = it->second;
    }
    if (!out) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:UiServiceImpl::%s: No logonhelper for session %d found\n", operation,
                   int(session));
        return VeskReportError(E_DATA_ERROR, "No logonhelper for session %d found\n", int(session));
    }
    VESK_TRACE(TRC_DFLOW, "QOTDIHLP:UiServiceImpl::%s: Found logonhelper for session %d\n", operation, int(session));
    return 0;
}

std::uint32_t UiServiceImpl::logon(std::uint32_t session, const char* process, std::uint32_t thread_id,
                                   ISecCredentials** /*unused_out*/, std::uint32_t flags, ICredCallback* callback) {
    sComMember<IUiLogonHelper> helper;
    if (std::uint32_t rc = find("logon", session, helper)) return rc;
    std::lock_guard g(service_lock_);
    sComMember<ISecCredentials> chosen;
    const std::uint32_t rc = helper->select_auth_cred(process ? process : "", thread_id, chosen.put(), flags, callback);
    // A synchronous answer's credentials are dropped: the caller's come
    // through its callback.
    chosen.reset();
    if (rc != 0 && rc != E_CRED_NOT_READY)
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:UiServiceImpl::logon: %d - %s\n", int(rc), VeskGetErrorDesc());
    return rc;
}

std::uint32_t UiServiceImpl::display(std::uint32_t session, std::uint32_t source, std::uint32_t window,
                                     const char* text, const char* caption, std::uint32_t kind) {
    sComMember<IUiLogonHelper> helper;
    if (std::uint32_t rc = find("display", session, helper)) return rc;
    const std::string message = text ? text : "";
    const std::int64_t now = clock_();
    {
        std::lock_guard g(maps_lock_);
        LastMessage& last = last_[session];
        if (last.source == source && last.text == message && last.time + kRepeatWindowSeconds >= now) {
            // The window slides: a message repeated every few seconds shows once.
            last.time = now;
            VESK_TRACE(TRC_VERBOSE,
                       "QOTDIHLP:UiServiceImpl::display: Already displayed this message less than 3 seconds ago\n");
            return 0;
        }
        last = LastMessage{source, message, now};
    }
    const std::uint32_t rc = helper->display(window, message.c_str(), caption ? caption : "", kind);
    if (rc != 0) VESK_TRACE(TRC_ERROR, "QOTDIHLP:UiServiceImpl::display: %d - %s\n", int(rc), VeskGetErrorDesc());
    return rc;
}

std::uint32_t UiServiceImpl::display_enter_pin(std::uint32_t session, ISecCredentials* credentials,
                                               std::uint16_t pin_type, std::uint32_t window,
                                               ICredCallback* callback) {
    sComMember<IUiLogonHelper> helper;
    if (std::uint32_t rc = find("display_enter_pin", session, helper)) return rc;
    std::lock_guard g(service_lock_);
    const std::uint32_t rc = helper->display_enter_pin(credentials, pin_type, window, callback);
    if (rc != 0)
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:UiServiceImpl::display_enter_pin: %d - %s\n", int(rc), VeskGetErrorDesc());
    return rc;
}

std::uint32_t UiServiceImpl::force_pin(std::uint32_t session, std::uint16_t value) {
    sComMember<IUiLogonHelper> helper;
    if (std::uint32_t rc = find("force_pin", session, helper)) return rc;
    std::lock_guard g(service_lock_);
    const std::uint32_t rc = helper->force_pin(value);
    if (rc != 0) VESK_TRACE(TRC_ERROR, "QOTDIHLP:UiServiceImpl::force_pin: %d - %s\n", int(rc), VeskGetErrorDesc());
    return rc;
}

std::uint32_t UiServiceImpl::cancel_dialog(std::uint32_t session, ICredCallback* callback) {
    sComMember<IUiLogonHelper> helper;
    if (std::uint32_t rc = find("cancel_dialog", session, helper)) return rc;
    std::lock_guard g(service_lock_);
    return helper->cancel_dialog(callback);
}

} // namespace vesk::tdi
