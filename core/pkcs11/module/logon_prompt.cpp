// The PIN prompt of the card tokens. No logon helper backend is wired into
// the module yet, so only a reader's PIN pad can take a PIN.
#include "core/pkcs11/module/logon_prompt.h"

#include <chrono>
#include <thread>

#include "core/pkcs11/module/module_impl.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk::p11 {
namespace {

// The card answers 1 while the PIN pad waits for the user.
constexpr std::uint32_t kPinPadWaiting = 1;
constexpr auto kPinPadPoll = std::chrono::milliseconds(100);
constexpr auto kPinPadTimeout = std::chrono::minutes(2);

} // namespace

bool logon_prompt_available() { return false; }

CK_RV logon_prompt_pin(ICardCard* card, ISecCredentials*, std::uint8_t pin_number, bool pin_pad) {
    if (!pin_pad || !card) return report(CKR_ARGUMENTS_BAD, "pPin is NULL and no PIN can be asked for");
    VESK_TRACE(TRC_LOGIC, " P11: the PIN is entered on the reader's PIN pad\n");
    const auto end = std::chrono::steady_clock::now() + kPinPadTimeout;
    for (;;) {
        const std::uint32_t rc = card->verify_pin_pinpad(pin_number);
        if (rc != kPinPadWaiting) return pin_check_result(rc);
        if (std::chrono::steady_clock::now() > end) return report(CKR_FUNCTION_CANCELED, "No PIN entered on the PIN pad");
        std::this_thread::sleep_for(kPinPadPoll);
    }
}

} // namespace vesk::p11
