/*
 * Runs a PIN prompt on the calling thread while a second thread polls the card, then turns the
 * card's answer into a CryptoAPI error code. The threads share a cancel token, by which the poll
 * closes the prompt, a stop signal, by which the closed prompt ends the poll, and one atomic that
 * holds what the poll saw. The poll is joined before that value is read. A wrong PIN repeats the
 * round with a new count; the other answers end the call.
 */
#include "csp/pin_dialog.h"

#include <atomic>
#include <thread>

#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/trace.h"
#include "core/security/logonhelper/logon_helper.h"
#include "csp/objects.h"

namespace vesk::csp {

namespace {

constexpr std::chrono::milliseconds kPoll{500};

class CoreCard final : public PinCard {
public:
    explicit CoreCard(ICardCard* card) : card_(card) {}
    std::uint32_t pin_remain(std::uint8_t pin, std::uint16_t& remain) override { return card_->pin_remain(pin, remain); }
    std::uint32_t pin_needed(std::uint8_t pin, std::uint32_t& needed) override { return card_->pin_needed(pin, needed); }
    std::uint32_t verify_pin(const char* pin, std::uint8_t number) override { return card_->verify_pin(pin, number); }
    std::uint32_t verify_pin_pinpad(std::uint8_t pin) override { return card_->verify_pin_pinpad(pin); }
    bool has_pinpad() override {
        Ref<ICardReader> reader;
        Buffer info;
        // A failed call, a missing reader or an empty information block counts as no PIN pad, so
        // the user is then asked to type.
        if (card_->get_reader(reader.put()) || !reader || reader->get_info(2, info)) return false;
        return info.size > 0 && info.data[0] != 0;
    }

private:
    Ref<ICardCard> card_;
};

class RealClock final : public PinClock {
public:
    bool wait(std::chrono::milliseconds period, StopSignal& stop) override { return stop.wait_for(period); }
};

// Nobody else holds this token, so nothing here closes the box early. Its result is dropped
// because the caller returns a code of its own.
void show_error(ui::IUiBackend* backend, const PinTexts& texts, std::uint32_t text) {
    ui::CancelToken token;
    (void)backend->message(ui::kMessageError, texts(7), texts(text), token);
}

// A count that cannot be read shows as "?", so the retry prompt still appears.
std::string remaining_text(PinCard& card, int pin) {
    std::uint16_t remain = 0;
    return card.pin_remain(std::uint8_t(pin), remain) ? "?" : std::to_string(remain);
}

} // namespace

std::unique_ptr<PinCard> make_pin_card(ICardCard* card) { return std::make_unique<CoreCard>(card); }

PinClock& real_clock() {
    static RealClock c;
    return c;
}

DWORD EnterPin(PinCard& card, int pin, HWND owner, ui::IUiBackend* backend, const PinTexts& texts, PinClock& clock) {
    VESK_TRACE(TRC_VERBOSE, " CSP: EnterPin");
    VESK_TRACE(TRC_VERBOSE, " CSP: EnterPin: EnterPin %d hWnd %x\n", pin, unsigned(owner));
    const std::uint8_t number = std::uint8_t(pin);
    std::uint16_t remain = 0;
    // The first card call doubles as the presence check: a failure of whatever kind is reported as
    // a missing card.
    if (std::uint32_t rc = card.pin_remain(number, remain)) {
        VESK_TRACE(TRC_VERBOSE, " CSP: EnterPin: SCARD_E_NO_SMARTCARD -> %d\n", int(rc));
        return SCARD_E_NO_SMARTCARD;
    }
    if (!backend) {
        VESK_TRACE(TRC_ERROR, " CSP: EnterPin: no user interface\n");
        return NTE_FAIL;
    }
    // With no tries left a prompt could not succeed, so the call ends before the watch thread
    // starts.
    if (remain == 0) {
        VESK_TRACE(TRC_VERBOSE, " CSP: EnterPin: Card blocked!\n");
        show_error(backend, texts, 8);
        return SCARD_W_CHV_BLOCKED;
    }
    const bool signing = pin == 2;
    const bool pad = card.has_pinpad();
    ui::PinPrompt prompt;
    prompt.title = texts(signing ? 13 : 0);
    // PIN 2 takes text 15 with a pad and 14 without; another PIN takes 12 or 3.
    prompt.description = pad ? texts(signing ? 15 : 12) : texts(signing ? 14 : 3);
    prompt.prompt = texts(4);
    prompt.remaining_label = texts(5);
    prompt.remaining = std::to_string(remain);
    prompt.ok_label = texts(1);
    prompt.cancel_label = texts(2);
    prompt.pin_type = std::uint32_t(pin);

    for (;;) {
        ui::CancelToken token;
        // Made anew each round, since a StopSignal once stopped has no way back.
        StopSignal stop;
        // What the watch saw: -1 nothing, else the pad's answer, or 0 when
        // the PIN is no longer needed.
        std::atomic<std::int64_t> watched{-1};
        // The thread uses this round's locals by reference, so it must be joined before they go
        // out of scope.
        std::thread watch([&] {
            while (!clock.wait(kPoll, stop)) {
                VESK_TRACE(TRC_VERBOSE, " CSP: EnterPinDlg_OnTimer");
                if (pad) {
                    std::uint32_t r = card.verify_pin_pinpad(number);
                    if (r == 1) continue;
                    watched = r;
                } else {
                    std::uint32_t needed = 1;
                    // A failed query counts as "still needed", so a passing card error does not
                    // close the prompt.
                    if (card.pin_needed(number, needed) != 0 || needed) continue;
                    watched = 0;
                }
                token.cancel();
                return;
            }
        });
        SecureBuffer typed;
        const std::uint32_t shown = pad ? backend->show_pinpad(prompt, token) : backend->ask_pin(prompt, token, typed);
        // Stopping first wakes the thread from its 500 ms wait, so the join waits at most for a
        // card call already under way.
        stop.stop();
        watch.join();
        const std::int64_t seen = watched.load();

        std::uint32_t r = 0;
        if (pad) {
            // No answer from the pad means that the prompt ended by itself, either closed by the
            // user or failed.
            if (seen < 0) return shown == E_DIALOG_FAILED ? NTE_FAIL : SCARD_W_CANCELLED_BY_USER;
            r = std::uint32_t(seen);
        } else {
            // Looked at before the prompt's own code, because the watch cancelled that prompt and
            // its code would hide the success.
            if (seen == 0) return 0; // verified by another program meanwhile
            if (shown == E_USER_CANCELED) return SCARD_W_CANCELLED_BY_USER;
            if (shown) return NTE_FAIL;
            VESK_TRACE(TRC_VERBOSE, " CSP: DoSubmitPin");
            SecureBuffer z = typed;
            typed.clear();
            // The card call takes a C string, so a terminating zero is added to the copy; the
            // typed original is already cleared.
            z.append("", 1);
            r = card.verify_pin(reinterpret_cast<const char*>(z.data()), number);
            z.clear();
        }
        const char* where = pad ? "EnterPinDlg_OnTimer" : "DoSubmitPin";
        switch (r) {
        case 0:
            return 0;
        case 5501:
            VESK_TRACE(TRC_VERBOSE, " CSP: %s, Error(Card_E_NO_CARD)\n", where);
            show_error(backend, texts, 9);
            return SCARD_E_NO_SMARTCARD;
        case 5510:
        case 5511:
            // Asked again, with the outcome and the new count.
            prompt.error = texts(10);
            prompt.remaining = remaining_text(card, pin);
            // This continues the outer loop, not the switch: the same prompt is shown again with
            // the error text added.
            continue;
        case 5531:
            VESK_TRACE(TRC_VERBOSE, " CSP: %s, Error(Card_E_BLOCKED)\n", where);
            show_error(backend, texts, 11);
            return SCARD_W_CHV_BLOCKED;
        case 5532:
            VESK_TRACE(TRC_VERBOSE, " CSP: %s, Error(Card_E_FULL)\n", where);
            show_error(backend, texts, 6);
            return NTE_TOKEN_KEYSET_STORAGE_FULL;
        case E_USER_CANCELED:
            if (pad) {
                VESK_TRACE(TRC_VERBOSE, " CSP: EnterPinDlg_OnTimer, E_USER_CANCELED\n");
                return SCARD_W_CANCELLED_BY_USER;
            }
            // A typed PIN has no such answer of its own here, so the code ends as NTE_FAIL.
            [[fallthrough]];
        default:
            VESK_TRACE(TRC_VERBOSE, " CSP: %s, Error(%x)\n", where, r);
            return NTE_FAIL;
        }
    }
}

namespace {
std::string helper_text(std::uint32_t n) {
    CGlobals* g = globals();
    if (!g) return std::string("ERROR");
    LibString t(g->GetText(n));
    return std::string(t.c_str() ? t.c_str() : "ERROR");
}
} // namespace

DWORD EnterPin(ICardCard* card, int pin, HWND owner) {
    if (!card) return SCARD_E_NO_SMARTCARD;
    auto pins = make_pin_card(card);
    // The shared pointer keeps the backend alive until the dialog returns, even when another
    // thread replaces it meanwhile.
    std::shared_ptr<ui::IUiBackend> backend = logon_helper_current_backend();
    return EnterPin(*pins, pin, owner, backend.get(), helper_text, real_clock());
}

void ShowCardMessage(std::uint32_t text) {
    std::shared_ptr<ui::IUiBackend> backend = logon_helper_current_backend();
    if (backend) show_error(backend.get(), helper_text, text);
}

} // namespace vesk::csp
