// Logon with a card or with stored credentials, and the verification that
// a card's bound accounts may log on.
#include <cstring>
#include <new>
#include <string>

#include "clientapi/card/card_handle.h"
#include "clientapi/certs/qoapi_cert.h"
#include "clientapi/dialogs/pin_dialogs.h"
#include "clientapi/frame/frame.h"
#include "clientapi/logon/qoapi_logon.h"
#include "clientapi/system/account_checks.h"
#include "core/card/manager/card_manager.h"
#include "core/card/providers/identity_providers.h"
#include "core/card/session/session.h"
#include "core/cert/x509cert/attr_value.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/trace.h"
#include "platform/ui/model/host.h"

using namespace vesk;
using namespace vesk::kvapi;

namespace {

constexpr std::uint32_t kTypeCertificate = 3;
constexpr std::uint32_t kTypeIdentity = 5;

[[nodiscard]] std::uint32_t dialog_end(int result) {
    if (result == ui::kIdOk) return 0;
    if (result == ui::kIdCancel || result == ui::kIdHostFailed) return kQoapiCanceled;
    return std::uint32_t(result);
}

// Logs on with the credentials; the handle goes out only on success.
[[nodiscard]] std::uint32_t logon_with(Ref<ISecCredentials> credentials, QoapiCredHandle** out) {
    auto* h = new (std::nothrow) QoapiCredHandle;
    if (!h) return VeskReportError(E_NO_MEMORY, "Out of memory");
    h->credentials = std::move(credentials);
    if (std::uint32_t rc = VeskLogon(h->credentials.get())) {
        delete h;
        return rc;
    }
    *out = h;
    return 0;
}

// The provider logged off on every way out. The card server is given back
// by dropping the references to it (the caller's and, with the provider,
// the provider's): a provider takes no null card server (504), so asking it
// to let go of the server would fail every verification.
class ProviderSession {
public:
    explicit ProviderSession(ISecLogonProvider* provider) : provider_(provider) {}
    ~ProviderSession() { (void)end(); }
    [[nodiscard]] std::uint32_t end() {
        if (!provider_) return 0;
        return std::exchange(provider_, nullptr)->logoff();
    }

private:
    ISecLogonProvider* provider_;
};

} // namespace

extern "C" {

QOAPI_EXPORT std::uint32_t QOAPI_LogonCard(QoapiCardHandle* h, QoapiCredHandle** out) {
    if (!h || !h->card || !out) return VeskReportError(E_INVALID_PARAMETER, "No card");
    *out = nullptr;
    std::uint32_t needed = 0;
    if (std::uint32_t rc = h->card->pin_needed(kPinAuth, needed)) return rc;
    if (needed) {
        CSubmitPinDlg dialog(u"Logon with smart card", h->card.get());
        dialog.SetPinType(kPinAuth);
        if (std::uint32_t rc = dialog_end(RunDialog(dialog))) return rc;
    }
    if (!h->credentials)
        if (std::uint32_t rc = h->card->identify(h->credentials.put())) return rc;
    return logon_with(h->credentials, out);
}

QOAPI_EXPORT std::uint32_t QOAPI_LogonLocalCred(const char* name, QoapiCredHandle** out) {
    if (!name || !out) return VeskReportError(E_INVALID_PARAMETER, "No name");
    *out = nullptr;
    Ref<ISecCredentials> credentials;
    if (std::uint32_t rc = VeskLoadCredentials(name, credentials.put())) return rc;
    return logon_with(std::move(credentials), out);
}

QOAPI_EXPORT std::uint32_t QOAPI_FreeCred(QoapiCredHandle* credentials) {
    delete credentials;
    return 0;
}

} // extern "C"

namespace vesk::kvapi {

std::uint32_t QOAPI_VerifyLogon(QoapiCardHandle* h, int* admin, char** result, char** subject) {
    if (!h || !h->card || !admin || !result || !subject) return VeskReportError(E_INVALID_PARAMETER, "No card");
    *admin = 0;
    *result = nullptr;
    *subject = nullptr;
    ui::WaitCursor wait(ui::current_host());
    // The dialog keeps the PIN the card accepted, for the provider, in its
    // wiped buffer until it goes.
    CSubmitPinDlg dialog(u"Verify Logon", h->card.get());
    dialog.SetPinType(kPinAuth);
    dialog.KeepVerifiedPin();
    if (std::uint32_t rc = dialog_end(RunDialog(dialog))) return rc;

    Ref<ISecLogonProvider> provider;
    Ref<ICardCardServer> server;
    if (VeskCreateLogonProvider("Holtrane", provider.put()) != 0 || !provider ||
        VeskGetCardServer(server.put()) != 0 || !server)
        return kQoapiVerifyCardError;
    if (provider->set_card_server(server.get()) != 0) return kQoapiVerifyCardError;
    ProviderSession session(provider.get());
    if (provider->select_logon_device(h->reader_name.get() ? h->reader_name.get() : "") != 0)
        return kQoapiVerifyCardError;

    Ref<ISComAny> pin;
    if (std::uint32_t rc = sComCreateAny(pin.put())) return rc;
    // A string value: the provider takes no untyped one for a PIN.
    if (std::uint32_t rc = pin->set_type(kAnyStringType)) return rc;
    {
        // A terminated copy in a wiped buffer of its own.
        SecureBuffer text(dialog.pin().size() + 1);
        if (dialog.pin().size()) std::memcpy(text.data(), dialog.pin().data(), dialog.pin().size());
        if (std::uint32_t rc = pin->write_string(reinterpret_cast<const char*>(text.data()))) return rc;
    }
    Ref<ISecCredentials> credentials;
    if (std::uint32_t rc = provider->logon(pin.get(), credentials.put())) return rc;
    SetLastApiError(0);

    std::string verdict;
    int checked = 0, skipped = 0;
    IBase* it = nullptr;
    for (;;) {
        char* raw = nullptr;
        std::uint32_t type = 0, flags = 0;
        if (credentials->list_objects(&it, &raw, type, flags) != 0) break;
        const LibString name(raw);
        const char* n = name.get() ? name.get() : "";
        if (type == kTypeIdentity) {
            Ref<IBase> object;
            if (credentials->lookup(n, type, object.put()) != 0 || !object) continue;
            Ref<ISecIdentity> identity = object.query<ISecIdentity>();
            if (!identity) continue;
            if (ADCheckAccountLogon(identity.get(), 0) != 0) {
                int is_admin = 0;
                char* account = nullptr;
                if (CheckAccountLogon(identity.get(), &is_admin, &account) == 0) {
                    const LibString owned(account);
                    verdict += "_u:";
                    verdict += owned.get() ? owned.get() : "";
                    verdict += is_admin ? "_a:1" : "_a:0";
                    ++checked;
                    if (is_admin) *admin = is_admin;
                }
            } else {
                ++skipped;
            }
        } else if (type == kTypeCertificate && std::string_view(n).starts_with("auth")) {
            Ref<IBase> object;
            if (credentials->lookup(n, type, object.put()) != 0 || !object) continue;
            Ref<ICertCertificate> cert = object.query<ICertCertificate>();
            if (!cert) {
                if (it) it->release();
                VESK_TRACE(TRC_ERROR, "VESK: Failed to load certificate\n");
                const std::uint32_t rc = VeskReportError(5031, "Failed to load certificate");
                (void)session.end();
                return rc;
            }
            if (*subject) {
                VeskStringFree(*subject);
                *subject = nullptr;
            }
            if (std::uint32_t rc = QOAPI_PrintCertSubjectName(cert.get(), 1, subject)) {
                if (it) it->release();
                (void)session.end();
                return rc;
            }
        }
    }
    std::uint32_t outcome = 0;
    if (checked == 0 && skipped == 0) {
        (void)TakeLastApiError();
        outcome = kQoapiNoBoundAccount;
    }
    *result = VeskStringDup(verdict.c_str());
    if (!*result) return VeskReportError(E_NO_MEMORY, "Out of memory");
    if (std::uint32_t rc = session.end()) return rc;
    return outcome;
}

} // namespace vesk::kvapi
