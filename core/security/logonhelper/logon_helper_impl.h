#pragma once
// CLogonHelper, the process's one logon helper (private to the logon
// helper). Locks, taken in this order only: the helper lock (per instance,
// re-entrant: select_auth_cred and cancel_dialog), the process's PIN lock
// (every PIN check, prompts included), the dialog-map lock (innermost, only
// around map changes and lookups). The worker lock serialises the
// asynchronous selections of the process.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/card/card_interfaces.h"
#include "core/security/logonhelper/logon_helper.h"
#include "platform/ui/backend.h"

namespace vesk {

// One open PIN prompt; owned by EnterPin for the prompt's life. cancel_dialog
// sets `cancel` and wakes the prompt's card watch.
struct EnterPinParams {
    Ref<ICardCard> card;
    std::uint32_t pin_type = 0;
    std::uint32_t result = 0;
    std::atomic<std::uint32_t> cancel{0};
    std::mutex wake_lock; // guards nothing but the wait of the card watch
    std::condition_variable wake;
};

class CLogonHelper final : public IUiLogonHelper, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IUiLogonHelper>(this, id, out);
    }

    std::uint32_t select_reader(const char* unused, std::uint32_t unused2, char** reader) override;
    std::uint32_t select_auth_cred(const char* process, std::uint32_t thread_id, ISecCredentials** out,
                                   std::uint32_t flags, ICredCallback* callback) override;
    std::uint32_t select_sign_cred(const char* unused, std::uint32_t unused2, ISecCredentials** out) override;
    std::uint32_t authenticate_signature_cred(ISecCredentials* credentials, const char* unused, std::uint32_t window,
                                              ICredCallback* key) override;
    std::uint32_t display_enter_pin(ISecCredentials* credentials, std::uint16_t pin_type, std::uint32_t window,
                                    ICredCallback* key) override;
    std::uint32_t display(std::uint32_t window, const char* text, const char* caption, std::uint32_t kind) override;
    std::uint32_t force_pin(std::uint16_t unused) override;
    std::uint32_t display_error(std::uint32_t code, std::uint32_t window) override;
    std::uint32_t get_text(std::uint32_t id, char** text) override;
    std::uint32_t cancel_dialog(ICredCallback* key) override;

    // The PIN check of a card (pin_type 1 or 2).
    [[nodiscard]] std::uint32_t CheckPin(ICardCard* card, std::uint32_t pin_type, ICredCallback* key);
    [[nodiscard]] std::uint32_t ChooseAuthCred(std::uint32_t thread_id, std::uint32_t flags,
                                               const std::vector<Ref<ISecCredentials>>& list, ICredCallback* key,
                                               ISecCredentials** out);

private:
    ~CLogonHelper() override = default;

    static bool IsBlocked(ICardCard* card, std::uint8_t pin);
    [[nodiscard]] std::uint32_t CheckCredentialPin(ISecCredentials* credentials, std::uint32_t pin_type,
                                                   ICredCallback* key, const char* missing);
    [[nodiscard]] std::uint32_t EnterPin(ICardCard* card, std::uint32_t pin_type, ICredCallback* key);
    [[nodiscard]] bool TryStaticPin(ICardCard* card, std::uint32_t pin_type);
    // The prompt: 1 accepted, 2 cancelled, 3 final error in params.result,
    // -1 the prompt could not run (its code in params.result).
    int RunPinDialog(EnterPinParams& params, ui::IUiBackend* backend);
    [[nodiscard]] std::uint32_t SubmitPin(EnterPinParams& params, const SecureBuffer& pin, ui::PinPrompt& prompt);
    [[nodiscard]] std::uint32_t WaitCard(std::uint32_t thread_id);
    [[nodiscard]] std::uint32_t SelectCertDialog(const std::vector<Ref<ISecCredentials>>& list, const char* prefix,
                                                 Ref<ISecCredentials>& out);
    Ref<ISecCredentials> RegFindCredential(const std::vector<Ref<ISecCredentials>>& list);
    [[nodiscard]] std::uint32_t RegStoreCredentialID(ISecCredentials* credentials);
    // A message; without a backend (or when it fails) through message_box.
    void show_message(std::uint32_t kind, const std::string& caption, const std::string& text);

    std::atomic<bool> force_pin_{false};
    std::recursive_mutex helper_lock_;
    std::mutex map_lock_; // guards dialogs_
    std::map<ICredCallback*, EnterPinParams*> dialogs_;
    std::mutex reader_lock_; // guards selected_reader_
    std::string selected_reader_;
};

// The backend that serves now (null: none).
std::shared_ptr<ui::IUiBackend> current_backend();

} // namespace vesk
