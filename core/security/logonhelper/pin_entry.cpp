// The PIN check and its prompt. Everything runs on the requesting thread
// under the process's PIN lock; beside the blocking backend call a card
// watch wakes every 500 ms (and at once on cancel_dialog): a cancel request,
// a removed card or a failing presence check ends the prompt as Cancel, and
// with a PIN pad it polls verify_pin_pinpad.
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/trace.h"
#include "core/security/logonhelper/logon_helper_impl.h"
#include "core/security/logonhelper/texts.h"

namespace vesk {
namespace {

using logonhelper::text;
namespace lh = logonhelper;

// Serialises every PIN check of the process, prompts included.
std::mutex& pin_lock() {
    // A function-local static is initialised once, on first use, even when several threads arrive
    // together, so the lock needs no set-up call.
    static std::mutex m;
    return m;
}

// "<card number>/<PIN type>" of every StaticPin the card refused in this
// process; guarded by the PIN lock.
std::set<std::string>& refused_static_pins() {
    // CheckPin already holds the PIN lock when TryStaticPin gets here, so the set needs no lock of
    // its own.
    static std::set<std::string> s;
    return s;
}

// The first look at the card comes one period after a round opens, so a prompt answered within 500
// ms normally ends without a card call from the watch.
constexpr auto kWatchPeriod = std::chrono::milliseconds(500);

// The card reports a wrong PIN with one code per PIN type; both mean that the user may be asked
// again.
bool is_wrong_pin(std::uint32_t rc) { return rc == E_CARD_WRONG_AUTHPIN || rc == E_CARD_WRONG_SIGNPIN; }
bool is_blocked(std::uint32_t rc) {
    return rc == E_CARD_AUTHPIN_BLOCKED || rc == E_CARD_SIGNPIN_BLOCKED || rc == E_CARD_BLOCKED;
}

// What the card watch decided.
struct WatchOutcome {
    // With none the watch decided nothing and the backend's own answer counts; pad_wrong opens
    // another round, the other kinds end the prompt.
    enum Kind { none, cancel, accepted, final, pad_wrong } kind = none;
    std::uint32_t code = 0;
    const char* message = nullptr; // shown once the prompt is down
};

// The card watch of one prompt round, on its own thread; stop() ends and
// joins it and gives its outcome.
class CardWatch {
public:
    // The thread starts inside the constructor, so p and token must outlive the watch;
    // RunPinDialog declares both before it.
    CardWatch(EnterPinParams& p, ui::CancelToken& token, bool pinpad)
        : p_(p), token_(token), pinpad_(pinpad), thread_([this] { run(); }) {}
    // Covers a backend call that throws: the watch is joined before the token goes away, and a
    // std::thread destroyed while joinable would end the process.
    ~CardWatch() { (void)stop(); }

    // May be called twice, as RunPinDialog and then the destructor do: the second call finds
    // nothing left to join and gives the same outcome.
    WatchOutcome stop() {
        {
            // Set under the lock the watch waits with, so the change cannot fall between its check
            // of stop_ and its going to sleep, which would cost a whole period.
            std::lock_guard g(p_.wake_lock);
            stop_ = true;
        }
        p_.wake.notify_all();
        if (thread_.joinable()) thread_.join();
        return outcome_;
    }

private:
    void end(WatchOutcome o) {
        // Written on the watch thread without a lock, because stop() reads it only after the join.
        // Cancelling the token is what brings the blocking backend call back.
        outcome_ = o;
        token_.cancel();
    }

    void run() {
        for (;;) {
            {
                std::unique_lock g(p_.wake_lock);
                p_.wake.wait_for(g, kWatchPeriod, [&] { return stop_ || p_.cancel.load() != 0; });
                // Stopping is looked at before cancelling: once the backend has returned, its
                // answer stands for this round. The cancel flag stays set, so if that answer was a
                // wrong PIN the next round's watch ends the prompt at once.
                if (stop_) return;
            }
            if (p_.cancel.load()) {
                VESK_TRACE(TRC_ERROR, "LOGONHLP:EnterPinDlg_OnTimer, Dialog is ending because it was told to die.\n");
                return end({WatchOutcome::cancel});
            }
            std::uint32_t present = 0;
            // A failing presence check is treated like a removed card, so the prompt does not stay
            // open over a card that no longer answers.
            if (std::uint32_t rc = p_.card->present(present)) {
                VESK_TRACE(TRC_ERROR, "LOGONHLP:EnterPinDlg_OnTimer, get_present failed %x.\n", rc);
                return end({WatchOutcome::cancel});
            }
            if (!present) {
                VESK_TRACE(TRC_ERROR, "LOGONHLP:EnterPinDlg_OnTimer, Card removed.\n");
                return end({WatchOutcome::cancel});
            }
            // The pad is polled only after the card was found present in the same pass.
            if (pinpad_ && pad()) return;
        }
    }

    // One PIN-pad poll; true when it ended the round.
    bool pad() {
        // The code 1 means that the pad has no result yet: the round goes on and the next pass
        // polls again. Every other code ends the round.
        std::uint32_t rc = p_.card->verify_pin_pinpad(static_cast<std::uint8_t>(p_.pin_type));
        if (rc == 1) return false;
        if (rc == 0) {
            VESK_TRACE(TRC_ERROR, "LOGONHLP:EnterPinDlg_OnTimer DONE\n");
            end({WatchOutcome::accepted});
        } else if (rc == E_CARD_NO_CARD) {
            VESK_TRACE(TRC_ERROR, "LOGONHLP:EnterPinDlg_OnTimer, Error(Card_E_NO_CARD)\n");
            end({WatchOutcome::final, rc, text(lh::kTextCardNotFound)});
        } else if (is_wrong_pin(rc)) {
            // No text is shown here; RunPinDialog puts the error and the new count into the next
            // round's prompt.
            end({WatchOutcome::pad_wrong, rc});
        } else if (rc == E_CARD_BLOCKED) {
            VESK_TRACE(TRC_ERROR, "LOGONHLP:EnterPinDlg_OnTimer, Error(Card_E_BLOCKED)\n");
            end({WatchOutcome::final, rc, text(lh::kTextCardBlocked)});
        } else if (rc == E_CARD_FULL) {
            VESK_TRACE(TRC_ERROR, "LOGONHLP:EnterPinDlg_OnTimer, Error(Card_E_FULL)\n");
            end({WatchOutcome::final, rc, text(lh::kTextCardFull)});
        } else if (rc == E_USER_CANCELED) {
            VESK_TRACE(TRC_ERROR, "LOGONHLP:EnterPinDlg_OnTimer, E_USER_CANCELED\n");
            end({WatchOutcome::cancel});
        } else {
            VESK_TRACE(TRC_ERROR, "LOGONHLP:EnterPinDlg_OnTimer, Error(%x)\n", rc);
            // A code without a text of its own ends the prompt silently and reaches the caller
            // through p.result.
            end({WatchOutcome::final, rc});
        }
        return true;
    }

    EnterPinParams& p_;
    ui::CancelToken& token_;
    const bool pinpad_;
    bool stop_ = false; // guarded by p_.wake_lock
    // Belongs to the watch thread until stop() has joined it.
    WatchOutcome outcome_;
    // Declared last because members are initialised in this order: run() must not start before
    // stop_ and outcome_ exist.
    std::thread thread_;
};

// The remaining tries as the prompt shows them; `failed` is the text of a
// count that could not be read.
std::string remaining_text(ICardCard* card, std::uint32_t pin_type, const char* failed, std::uint32_t* rc_out,
                           std::uint16_t* count_out) {
    std::uint16_t n = 0;
    std::uint32_t rc = card->pin_remain(static_cast<std::uint8_t>(pin_type), n);
    if (rc_out) *rc_out = rc;
    // After a failed read this is 0 unless pin_remain wrote something, so a caller must look at
    // rc_out before it takes 0 for a blocked PIN.
    if (count_out) *count_out = n;
    if (rc) return failed;
    return std::to_string(n);
}

// A missing reader, a failed query or an empty answer counts as no PIN pad, and the user then
// types the PIN into the prompt.
bool reader_has_pinpad(ICardCard* card) {
    Ref<ICardReader> reader;
    if (card->get_reader(reader.put()) != 0 || !reader) return false;
    Buffer info;
    return reader->get_info(2, info) == 0 && info.size > 0 && info.data[0] != 0;
}

} // namespace

bool CLogonHelper::IsBlocked(ICardCard* card, std::uint8_t pin) {
    std::uint16_t remain = 0;
    std::uint32_t rc = card->pin_remain(pin, remain);
    // A count that could be read decides alone: 0 tries is blocked, 1 or more is not.
    if (rc == 0) return remain == 0;
    if (is_blocked(rc)) return true;
    VESK_TRACE(TRC_ERROR, "LOGONHLP:CLogonHelper::IsBlocked: Error - %s (%d)\n", VeskGetErrorDesc(), int(rc));
    // Another error is no proof of a block, so the check goes on to the prompt instead of refusing
    // the card.
    return false;
}

std::uint32_t CLogonHelper::CheckPin(ICardCard* card, std::uint32_t pin_type, ICredCallback* key) {
    // Held through the prompts: a second thread waits here until the first check is over and only
    // then asks the card what it still needs. cancel_dialog must not take this lock, or it could
    // not reach an open prompt.
    std::lock_guard pin(pin_lock());
    VESK_TRACE(TRC_ERROR, "LOGONHLP:CLogonHelper::CheckPin: Entered \n");
    std::uint32_t auth = 0, sign = 0;
    if (std::uint32_t rc = card->pin_needed_ex(pin_type, auth, sign)) return rc;
    // Both needed PINs are looked at before the first prompt, so nobody types an authentication
    // PIN only to learn that the signature PIN is blocked.
    if ((auth && IsBlocked(card, kPinAuth)) || (sign && IsBlocked(card, kPinSign))) {
        VESK_TRACE(TRC_ERROR, "LOGONHLP:CLogonHelper::CheckPin: Card is blocked\n");
        show_message(ui::kMessageError, "", text(lh::kTextCardBlocked));
        return VeskReportError(auth ? E_CARD_AUTHPIN_BLOCKED : E_CARD_SIGNPIN_BLOCKED, "%s", "");
    }
    // force_pin_ asks for the authentication PIN even when the card reports it as not needed.
    if (auth || force_pin_.load()) {
        if (std::uint32_t rc = EnterPin(card, kPinAuth, key)) {
            VESK_TRACE(TRC_ERROR, "LOGONHLP:CLogonHelper::CheckPin: EnterPin failed with error:%d \n", int(rc));
            return rc;
        }
        // Cleared only after success: a cancelled or failed prompt leaves the flag set for the
        // next check.
        force_pin_ = false;
    }
    if (sign) {
        VESK_TRACE(TRC_VERBOSE, "LOGONHLP:CLogonHelper::CheckPin: Displaying enter-PIN dialog for sign PIN ...\n");
        if (std::uint32_t rc = EnterPin(card, kPinSign, key)) {
            VESK_TRACE(TRC_ERROR, "LOGONHLP:CLogonHelper::CheckPin: EnterPin failed\n");
            return rc;
        }
    }
    return 0;
}

// A StaticPin of the machine hive is submitted silently, so each refusal
// would burn a try the user never saw: it is tried only while at least two
// tries are left, and never again once the card refused it in this process.
bool CLogonHelper::TryStaticPin(ICardCard* card, std::uint32_t pin_type) {
    vyx::CfgKey raw = nullptr;
    // Here and below, false only means that no PIN was accepted silently; EnterPin then goes on to
    // the prompt.
    if (vyx::CfgOpenKey(&raw, "Qorvel", "Qorvel Client", "LogonHelper", 0) != vyx::CfgOk) return false;
    vyx::CfgKeyPtr key(raw);
    LibString number;
    if (card->get_card_number(number.put()) != 0 || !number) return false;
    // The subkey is named after the card number, so a configured PIN is submitted only to the card
    // it was stored for.
    vyx::CfgKey raw_sub = nullptr;
    if (vyx::CfgOpenSubKey(key.get(), number.get(), 0, &raw_sub) != vyx::CfgOk) return false;
    vyx::CfgKeyPtr sub(raw_sub);
    SecureBuffer pin(256);
    // One byte is held back and zeroed after the read, so the PIN is terminated even when the
    // value fills the other 255 bytes.
    std::uint32_t size = static_cast<std::uint32_t>(pin.size() - 1);
    if (vyx::CfgGetValue(sub.get(), "StaticPin", vyx::CfgTypeString, 0, pin.data(), &size) != vyx::CfgOk) return false;
    pin[pin.size() - 1] = 0;
    if (pin[0] == 0) return false;
    // The key holds the card and the PIN type but not the PIN: card 42 with type 3 gives "42/3". A
    // changed StaticPin is therefore not tried again in this process once the old one was refused.
    const std::string refused_key = std::string(number.get()) + "/" + std::to_string(pin_type);
    if (refused_static_pins().count(refused_key)) return false;
    std::uint16_t left = 0;
    if (card->pin_remain(static_cast<std::uint8_t>(pin_type), left) != 0 || left < 2) return false;
    std::uint32_t rc = card->verify_pin(reinterpret_cast<const char*>(pin.data()), static_cast<std::uint8_t>(pin_type));
    if (rc == 0) return true;
    // Other failures, such as a card that went away, say nothing about the PIN and leave it
    // eligible for the next check.
    if (is_wrong_pin(rc)) refused_static_pins().insert(refused_key);
    return false;
}

std::uint32_t CLogonHelper::EnterPin(ICardCard* card, std::uint32_t pin_type, ICredCallback* key) {
    // Comes before the backend is looked up, so a stored PIN can satisfy the check where no user
    // interface exists.
    if (TryStaticPin(card, pin_type)) return 0;
    // The shared pointer keeps the backend alive for the whole prompt, even if another one is set
    // meanwhile.
    std::shared_ptr<ui::IUiBackend> backend = current_backend();
    if (!backend) return VeskReportError(E_DIALOG_FAILED, "EnterPin failed with error %d", int(E_DIALOG_FAILED));

    EnterPinParams params;
    params.card = card;
    params.pin_type = pin_type;
    {
        std::lock_guard g(map_lock_);
        // The map points at a local of this call, so the entry has to be gone before the function
        // returns.
        dialogs_[key] = &params;
    }
    int result = RunPinDialog(params, backend.get());
    {
        std::lock_guard g(map_lock_);
        auto it = dialogs_.find(key);
        // Comparing the pointer leaves alone an entry that another prompt has stored under the
        // same key.
        if (it != dialogs_.end() && it->second == &params) dialogs_.erase(it);
    }
    switch (result) {
    case 1:
        return 0;
    case 2:
        return VeskReportError(E_USER_CANCELED, "%s", "");
    // The card's own code passes through unchanged, while a backend failure (-1) becomes
    // E_DIALOG_FAILED with the original code in the error text.
    case 3:
        return params.result;
    case -1:
        return VeskReportError(E_DIALOG_FAILED, "EnterPin failed with error %d", int(params.result));
    default:
        return VeskReportError(E_DIALOG_FAILED, "EnterPin returned error %d", result);
    }
}

// Returns 1 for an accepted PIN, 2 for Cancel, 3 for a final card error and -1 for a failed
// backend; the last two leave their code in p.result. A wrong PIN starts another round with the
// same prompt object, which carries the error text and the new count.
int CLogonHelper::RunPinDialog(EnterPinParams& p, ui::IUiBackend* backend) {
    ICardCard* card = p.card.get();
    const bool pinpad = reader_has_pinpad(card);
    ui::PinPrompt prompt;
    prompt.pin_type = p.pin_type;
    prompt.title = text(lh::kTextPinTitle);
    prompt.prompt = text(lh::kTextPinLabel);
    prompt.remaining_label = text(lh::kTextRemaining);
    prompt.cancel_label = text(lh::kTextCancel);
    prompt.ok_label = text(lh::kTextOk);
    if (p.pin_type == kPinAuth) {
        prompt.description = text(lh::kTextEnterAuthPin);
        prompt.ok_label = text(lh::kTextLogin);
    } else if (p.pin_type == kPinSign) {
        prompt.description = text(lh::kTextEnterSignPin);
        prompt.ok_label = text(lh::kTextSign);
    } else {
        prompt.description = text(lh::kTextEnterPin);
    }
    // Replaces the description chosen above for either PIN type.
    if (pinpad) prompt.description = text(lh::kTextPinPad);
    VESK_TRACE(TRC_VERBOSE, "LOGONHLP:EnterPinDlg_OnInitDialog: Querying for remaining PINs ...\n");
    std::uint32_t rc = 0;
    prompt.remaining = remaining_text(card, p.pin_type, "65535", &rc, nullptr);
    if (rc)
        VESK_TRACE(TRC_ERROR, "LOGONHLP:EnterPinDlg_OnInitDialog: Error %s (%d) on pin_remain\n", VeskGetErrorDesc(),
                   int(rc));

    for (;;) {
        // Each round takes a new token, because the watch may have cancelled the last one.
        ui::CancelToken token;
        SecureBuffer pin;
        std::uint32_t shown = 0;
        WatchOutcome outcome;
        {
            // The block ends the watch before the outcome is handled, so SubmitPin and the
            // messages never run beside its card calls.
            CardWatch watch(p, token, pinpad);
            shown = pinpad ? backend->show_pinpad(prompt, token) : backend->ask_pin(prompt, token, pin);
            outcome = watch.stop();
        }
        // The watch goes before the backend's return value: when it cancels the token because the
        // pad accepted the PIN, whatever the closed prompt returns must not be read as Cancel.
        switch (outcome.kind) {
        case WatchOutcome::cancel:
            return 2;
        case WatchOutcome::accepted:
            return 1;
        case WatchOutcome::final:
            if (outcome.message) show_message(ui::kMessageError, text(lh::kTextError), outcome.message);
            p.result = outcome.code;
            return 3;
        case WatchOutcome::pad_wrong:
            prompt.error = text(lh::kTextWrongPin);
            prompt.remaining = remaining_text(card, p.pin_type, "?", nullptr, nullptr);
            continue;
        case WatchOutcome::none:
            break;
        }
        if (shown == E_USER_CANCELED) return 2;
        if (shown) {
            p.result = shown;
            return -1;
        }
        if (pinpad) return 2; // the pad's prompt closed before the pad answered
        std::uint32_t submitted = SubmitPin(p, pin, prompt);
        if (submitted == 0) return 1;
        // SubmitPin has already updated the prompt; its wrong-PIN code is the signal to ask again.
        if (is_wrong_pin(submitted)) continue;
        p.result = submitted;
        return 3;
    }
}

std::uint32_t CLogonHelper::SubmitPin(EnterPinParams& p, const SecureBuffer& typed, ui::PinPrompt& prompt) {
    ICardCard* card = p.card.get();
    SecureBuffer pin(typed);
    const char nul = 0;
    // verify_pin takes a C string, so the terminator goes onto a private copy, which is cleared
    // right after the call.
    pin.append(&nul, 1);
    std::uint32_t rc = card->verify_pin(reinterpret_cast<const char*>(pin.data()), static_cast<std::uint8_t>(p.pin_type));
    pin.clear();
    if (rc == 0) {
        prompt.error.clear();
        return 0;
    }
    if (is_wrong_pin(rc)) {
        VESK_TRACE(TRC_ERROR, "LOGONHLP:SubmitPin Wrong pin code\n");
        std::uint32_t remain_rc = 0;
        std::uint16_t count = 0;
        prompt.remaining = remaining_text(card, p.pin_type, "?", &remain_rc, &count);
        if (remain_rc) {
            VESK_TRACE(TRC_ERROR, "LOGONHLP:EnterPinDlg_OnInitDialog Got error %d on pin_remain\n", int(remain_rc));
            // Keeps the choice of text below from calling the PIN blocked merely because the count
            // could not be read.
            count = 0xFFFF; // unknown, not zero
            std::uint32_t present = 0;
            if (card->present(present) != 0) return remain_rc;
            // The card is gone: this code opens one more round, whose watch notices the removal
            // and ends the prompt as Cancel.
            if (!present) return E_CARD_WRONG_AUTHPIN;
            VESK_TRACE(TRC_ERROR,
                       "LOGONHLP:SubmitPin: Error and card still present, display error string for user\n");
            if (display_error(remain_rc, 0) != 0) return remain_rc;
        }
        // After the third wrong PIN of three the count is 0: the next prompt says that the card is
        // blocked, and the submission after that ends the check.
        prompt.error = text(count != 0 ? lh::kTextWrongPin : lh::kTextCardBlocked);
        // The same code serves both PIN types, since RunPinDialog only asks whether it is a
        // wrong-PIN code and does not pass it on.
        return E_CARD_WRONG_AUTHPIN;
    }
    if (is_blocked(rc)) {
        show_message(ui::kMessageError, text(lh::kTextSubmitPin), text(lh::kTextCardBlocked));
        return rc;
    }
    std::uint32_t present = 0;
    if (card->present(present) == 0 && present) {
        VESK_TRACE(TRC_ERROR, "LOGONHLP:SubmitPin: Error and card still present, display error string for user\n");
        // Once the user has seen the error the prompt opens again, without the error text of an
        // earlier round. If the message could not be shown, the card's code is final.
        if (display_error(rc, 0) == 0) {
            prompt.error.clear();
            return E_CARD_WRONG_AUTHPIN;
        }
    }
    return rc;
}

std::uint32_t CLogonHelper::cancel_dialog(ICredCallback* key) {
    std::lock_guard helper(helper_lock_);
    EnterPinParams* found = nullptr;
    {
        std::lock_guard g(map_lock_);
        auto it = dialogs_.find(key);
        if (it != dialogs_.end()) {
            found = it->second;
            // Set before wake_lock is taken: a watch that has just checked the flag is either
            // asleep when the notification comes or sees the new value.
            found->cancel = 1;
            // Woken under the map lock: EnterPin removes the entry under it
            // before the params go away.
            std::lock_guard w(found->wake_lock);
            found->wake.notify_all();
        }
    }
    // A key without a prompt is no error for the caller, who still gets 0.
    if (!found) VESK_TRACE(TRC_ERROR, "LOGH: CLogonHelper::cancel_dialog: No associated dialog found in map.\n");
    return 0;
}

} // namespace vesk
