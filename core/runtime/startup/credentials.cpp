// The thread's impersonation stack, the credentials a call runs for, and the
// card manager's exit hook.
//
// Credentials travel as vesk::ISecCredentials pointers; that interface
// derives from IBase alone, so the pointer is the IBase pointer of the same
// object and is held as such in the thread record.
#include <mutex>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/startup/startup.h"

namespace vesk {
namespace {

IBase* as_base(ISecCredentials* c) noexcept { return reinterpret_cast<IBase*>(c); }

// Guards the process credentials and the credential source.
std::mutex g_cred_lock;
sComMember<IBase> g_process_credentials;
VeskCredentialSource g_source = nullptr;

// Guards the card server cache of the card manager (its exit hook here).
std::mutex g_card_manager_lock;
VeskCardServerExit g_card_exit = nullptr;

// A new reference to the ISecCredentials interface of `object` in *out.
std::uint32_t hand_out(IBase* object, ISecCredentials** out) {
    return object->query_interface(kISecCredentialsIid, reinterpret_cast<void**>(out));
}

} // namespace

void set_credential_source(VeskCredentialSource source) noexcept {
    std::lock_guard g(g_cred_lock);
    g_source = source;
}

void set_process_credentials(IBase* credentials) noexcept {
    sComMember<IBase> fresh(credentials);
    {
        std::lock_guard g(g_cred_lock);
        std::swap(fresh, g_process_credentials);
    }
    // The old credentials go outside the lock.
}

void forget_process_credentials() noexcept {
    sComMember<IBase> old;
    {
        std::lock_guard g(g_cred_lock);
        old = std::move(g_process_credentials);
    }
}

void set_card_server_exit(VeskCardServerExit hook) noexcept {
    std::lock_guard g(g_card_manager_lock);
    g_card_exit = hook;
}

} // namespace vesk

using namespace vesk;

void VeskExitCardServer() {
    std::lock_guard g(g_card_manager_lock);
    if (g_card_exit) g_card_exit();
}

std::uint32_t VeskGetCredentials(ISecCredentials** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "VeskGetCredentials: no out parameter");
    *out = nullptr;
    if (VeskThreadState* ts = thread_state(false); ts && ts->impersonated) {
        VESK_TRACE(TRC_VERBOSE, "VESK: get_credentials returning impersonating credentials\n");
        return hand_out(ts->impersonated.get(), out);
    }

    VeskCredentialSource source = nullptr;
    {
        sComMember<IBase> failed;
        std::lock_guard g(g_cred_lock);
        if (g_process_credentials) {
            std::uint32_t rc = hand_out(g_process_credentials.get(), out);
            if (rc == 0) return 0;
            VESK_TRACE(TRC_ERROR, "VESK: Failed to get credentials - %d\n", int(rc));
            failed = std::move(g_process_credentials);
        }
        source = g_source;
    }
    if (!source) return VeskReportError(E_NO_USER_LOGGED_ON, "no session to take credentials from");
    // The session is asked without the lock: it may be another process.
    sComMember<IBase> fresh;
    if (std::uint32_t rc = source(fresh.put())) return rc;
    if (!fresh) return VeskReportError(E_NO_USER_LOGGED_ON, "the session has no credentials");
    if (std::uint32_t rc = hand_out(fresh.get(), out)) return rc;
    VESK_TRACE(TRC_VERBOSE, "VESK: get_credentials returning session credentials (Setting as process cred)\n");
    set_process_credentials(fresh.get());
    return 0;
}

std::uint32_t VeskImpersonate(ISecCredentials* credentials) {
    if (!credentials) {
        VESK_TRACE(TRC_ERROR, "VESK: VeskImpersonate tried to impersonate to NULL \n");
        return 0xFFFFFFFFu;
    }
    VeskThreadState* ts = thread_state(true);
    if (!ts) return VeskReportError(E_NO_MEMORY, "no thread record");
    try {
        if (ts->impersonated) ts->saved_impersonations.push_back(std::move(ts->impersonated));
    } catch (...) {
        return VeskReportError(E_NO_MEMORY, "impersonation stack");
    }
    ts->impersonated = as_base(credentials);
    return 0;
}

std::uint32_t VeskRevertToSelf() {
    VeskThreadState* ts = thread_state(false);
    if (!ts) return 0;
    if (ts->saved_impersonations.empty()) {
        ts->impersonated.reset();
    } else {
        ts->impersonated = std::move(ts->saved_impersonations.back());
        ts->saved_impersonations.pop_back();
    }
    return 0;
}

std::uint32_t VeskGetCurrentImpersonate(const IID* iid, void** out) {
    if (!iid || !out) return VeskReportError(E_INVALID_PARAMETER, "VeskGetCurrentImpersonate");
    *out = nullptr;
    VeskThreadState* ts = thread_state(false);
    if (!ts || !ts->impersonated) return E_NOT_FOUND;
    return ts->impersonated->query_interface(*iid, out);
}
