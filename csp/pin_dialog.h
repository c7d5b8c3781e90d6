#pragma once
// The CSP's own PIN dialog, for a card key that needs a PIN nobody gave:
// typed, or on the reader's PIN pad. It asks through the logon helper's
// prompt backend (pinentry, the terminal, or a script in tests): the CSP
// runs inside other programs and never loads a toolkit. While the prompt
// is up a watch polls the card every 500 ms: on a PIN pad for the entry's
// end, else whether another program verified the PIN meanwhile, which
// closes the prompt. A typed PIN stays in a zeroising buffer from the
// backend to the card's verify_pin; it is never cached.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/card/card_interfaces.h"
#include "platform/capi/host/capi.h"
#include "platform/ui/backend.h"

namespace vesk::csp {

using namespace vesk::capi;


// What the dialog uses of a card.
class PinCard {
public:
    virtual ~PinCard() = default;
    virtual std::uint32_t pin_remain(std::uint8_t pin, std::uint16_t& remain) = 0;
    virtual std::uint32_t pin_needed(std::uint8_t pin, std::uint32_t& needed) = 0;
    virtual std::uint32_t verify_pin(const char* pin, std::uint8_t pin_number) = 0;
    // 1 while the entry on the pad is not finished.
    virtual std::uint32_t verify_pin_pinpad(std::uint8_t pin) = 0;
    virtual bool has_pinpad() = 0;
};
// Over a card of the core library (information block 2 of its reader
// tells of a PIN pad).
std::unique_ptr<PinCard> make_pin_card(ICardCard* card);

// Ends a watch's wait.
class StopSignal {
public:
    void stop() {
        std::lock_guard g(lock_);
        stopped_ = true;
        cv_.notify_all();
    }
    // Waits up to `period`; true when stopped.
    bool wait_for(std::chrono::milliseconds period) {
        std::unique_lock g(lock_);
        return cv_.wait_for(g, period, [&] { return stopped_; });
    }
    bool stopped() {
        std::lock_guard g(lock_);
        return stopped_;
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

// The dialog's timer; tests give one whose time is their own.
class PinClock {
public:
    virtual ~PinClock() = default;
    // Waits one period unless stopped first; true when stopped.
    virtual bool wait(std::chrono::milliseconds period, StopSignal& stop) = 0;
};
PinClock& real_clock();

// The dialog's texts by number (the logon helper's texts 0 to 15).
using PinTexts = std::function<std::string(std::uint32_t)>;

// 0 when the PIN was verified on the card (here or by another program),
// SCARD_W_CANCELLED_BY_USER, SCARD_W_CHV_BLOCKED, SCARD_E_NO_SMARTCARD,
// NTE_TOKEN_KEYSET_STORAGE_FULL or NTE_FAIL. The window is ignored: the
// backend's prompt has no parent. Without a backend: NTE_FAIL.
[[nodiscard]] DWORD EnterPin(PinCard& card, int pin, HWND owner, ui::IUiBackend* backend, const PinTexts& texts,
                             PinClock& clock);
// The same with the logon helper's backend and texts and the real clock.
[[nodiscard]] DWORD EnterPin(ICardCard* card, int pin, HWND owner);
// An error message box of the logon helper's texts: caption 7 ("Error"),
// the text of that number. Nothing without a backend.
void ShowCardMessage(std::uint32_t text);

} // namespace vesk::csp
