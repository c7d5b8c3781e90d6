#pragma once
// The logon helper: the part of the core library that asks the user on
// behalf of code without a window of its own (the PKCS#11 card tokens, the
// IDUP functions, logon, the TDI helper): card PINs, typed or on a reader's
// PIN pad, waiting for a card, choosing a reader or a certificate, messages
// and error texts. One instance per process, from VeskGetLogonHelper.
//
// Asking for a PIN from another part of the library:
//
//   Ref<IUiLogonHelper> h;
//   if (VeskGetLogonHelper(h.put()) == 0)
//       rc = h->display_enter_pin(credentials, kPinAuth, 0, nullptr);
//
// 0 when every PIN the card needs was verified (or none was needed);
// E_USER_CANCELED (6601) when the user cancelled, the card was removed or
// cancel_dialog ended the prompt; E_DIALOG_FAILED (6605) when no prompt can
// be shown in this process (logon_helper_backend() then answers "none");
// E_CARD_AUTHPIN_BLOCKED / E_CARD_SIGNPIN_BLOCKED before any prompt for a
// blocked PIN; otherwise the card's code. The credentials must hold the
// card as "card" (type 7), as card credentials do.
//
// Prompts go through one of the backends of platform/ui: the value
// `Backend` ("pinentry", "terminal" or "none") under
// Software\Qorvel\Vesk\LogonHelper of the user hive, then of the machine
// hive; else pinentry when a desktop is there (DISPLAY or WAYLAND_DISPLAY),
// else the controlling terminal, else none. The pinentry program is the
// machine value `Pinentry` there (default "pinentry" on PATH).
//
// Both interfaces cross processes through the descriptors libvesk
// registers at load, so their slot order is a wire contract. Window-or-
// thread values are accepted and ignored: prompts have no parent window.
#include <cstdint>
#include <memory>
#include <string>

#include "core/card/credentials/credentials.h"
#include "core/runtime/base/export.h"
#include "core/runtime/base/object_model.h"

namespace vesk {

namespace ui {
class IUiBackend;
}

class ICredCallback : public IBase {
public:
    static constexpr IID iid = make_guid("25A82B41-11B1-4D6C-8EE5-A93FA1FF0AB3");

    // The outcome of an asynchronous credential selection: the chosen
    // credentials (null on failure) and the code.
    virtual std::uint32_t on_cred_callback(ISecCredentials* credentials, std::uint32_t status) = 0;

protected:
    ~ICredCallback() = default;
};

class IUiLogonHelper : public IBase {
public:
    static constexpr IID iid = make_guid("E2D48950-F247-4F68-BB2E-B83529E1E1BC");

    // The name of the reader the user chose.
    virtual std::uint32_t select_reader(const char* unused, std::uint32_t unused2, char** reader) = 0;
    // Chooses authentication credentials and has their PIN verified. Flags:
    // 0x1 physical cards only, waiting for a card when there is none; 0x2
    // take a single candidate without asking; 0x100 remember the choice
    // (PrincipalId in the user hive). With a callback the work goes on in
    // the background, the call returns E_CRED_NOT_READY (6606) and the
    // outcome arrives once through on_cred_callback.
    virtual std::uint32_t select_auth_cred(const char* process, std::uint32_t thread_id, ISecCredentials** out,
                                           std::uint32_t flags, ICredCallback* callback) = 0;
    // Signing credentials chosen by the user; no PIN. The wire name ends in
    // a blank.
    virtual std::uint32_t select_sign_cred(const char* unused, std::uint32_t unused2, ISecCredentials** out) = 0;
    // The PIN check for the signature PIN.
    virtual std::uint32_t authenticate_signature_cred(ISecCredentials* credentials, const char* unused,
                                                      std::uint32_t window, ICredCallback* key) = 0;
    // The PIN check for a PIN type (1 authentication, 2 signature); `key`
    // names the prompt for cancel_dialog (null is a key too).
    virtual std::uint32_t display_enter_pin(ISecCredentials* credentials, std::uint16_t pin_type,
                                            std::uint32_t window, ICredCallback* key) = 0;
    // A message; kind 2 asks OK or Cancel. 0 for OK, 2 for Cancel.
    virtual std::uint32_t display(std::uint32_t window, const char* text, const char* caption,
                                  std::uint32_t kind) = 0;
    // The next PIN check asks the authentication PIN even when the card
    // does not need it.
    virtual std::uint32_t force_pin(std::uint16_t unused) = 0;
    // An error message with a text for the code.
    virtual std::uint32_t display_error(std::uint32_t code, std::uint32_t window) = 0;
    // User-interface texts 0 to 15.
    virtual std::uint32_t get_text(std::uint32_t id, char** text) = 0;
    // Ends the PIN prompt opened for this key; always 0.
    virtual std::uint32_t cancel_dialog(ICredCallback* key) = 0;

protected:
    ~IUiLogonHelper() = default;
};

// The backend that serves prompts now: "pinentry", "terminal", "none", or
// the name of one set by logon_helper_set_backend.
VESK_EXPORT std::string logon_helper_backend();

// The backend that serves prompts now (null: none), for code of the suite
// that asks the user itself (the CSP's PIN dialog).
VESK_EXPORT std::shared_ptr<ui::IUiBackend> logon_helper_current_backend();

// Makes every prompt of the process go through `backend` (tests); null
// returns to the configured choice.
VESK_EXPORT void logon_helper_set_backend(std::shared_ptr<ui::IUiBackend> backend);

} // namespace vesk

extern "C" {

// The process's logon helper, with one reference for the caller.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskGetLogonHelper(vesk::IUiLogonHelper** out);

} // extern "C"
