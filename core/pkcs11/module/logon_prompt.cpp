// The PIN prompt of the card tokens: the logon helper's PIN dialog when the
// process has a backend for it, else the reader's own PIN pad.
#include "core/pkcs11/module/logon_prompt.h"

#include <chrono>
#include <thread>

#include "core/pkcs11/module/module_impl.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "core/security/logonhelper/logon_helper.h"
#include "platform/ui/backend.h"

namespace vesk::p11 {
namespace {

// The card answers 1 while the PIN pad waits for the user.
constexpr std::uint32_t kPinPadWaiting = 1;
// With this pause the two minutes below allow at most about 1,200 polls.
constexpr auto kPinPadPoll = std::chrono::milliseconds(100);
constexpr auto kPinPadTimeout = std::chrono::minutes(2);

// Both cancel codes become one result, and codes that are not about the dialog go through
// pin_check_result, as on the PIN pad path.
CK_RV prompt_result(std::uint32_t rc) {
    switch (rc) {
    case 0: return CKR_OK;
    case E_USER_CANCELED:
    case E_WAIT_CARD_CANCEL: return VeskChainError(CKR_FUNCTION_CANCELED, "The PIN was not entered");
    case E_DIALOG_FAILED: return VeskChainError(CKR_FUNCTION_FAILED, "The PIN dialog could not be shown");
    default: return pin_check_result(rc);
    }
}

} // namespace

bool logon_prompt_available() { return logon_helper_backend() != ui::kBackendNone; }

CK_RV logon_prompt_pin(ICardCard* card, ISecCredentials* credentials, std::uint8_t pin_number, bool pin_pad) {
    // The dialog wins when both ways are open; without credentials the PIN pad is tried even if a
    // backend exists.
    if (credentials && logon_prompt_available()) {
        Ref<IUiLogonHelper> helper;
        if (VeskGetLogonHelper(helper.put()) != 0)
            return VeskChainError(CKR_FUNCTION_FAILED, "The logon helper is not available");
        VESK_TRACE(TRC_LOGIC, " P11: the PIN is asked through the logon helper\n");
        return prompt_result(helper->display_enter_pin(credentials, pin_number, 0, nullptr));
    }
    if (!pin_pad || !card) return report(CKR_ARGUMENTS_BAD, "pPin is NULL and no PIN can be asked for");
    VESK_TRACE(TRC_LOGIC, " P11: the PIN is entered on the reader's PIN pad\n");
    const auto end = std::chrono::steady_clock::now() + kPinPadTimeout;
    for (;;) {
        // Each round calls the card again; any answer but "waiting", success or failure, ends the
        // loop.
        const std::uint32_t rc = card->verify_pin_pinpad(pin_number);
        if (rc != kPinPadWaiting) return pin_check_result(rc);
        // Tested only after a "waiting" answer, so a PIN verified just past the limit still
        // counts. The steady clock keeps the limit independent of changes to the system time.
        if (std::chrono::steady_clock::now() > end) return report(CKR_FUNCTION_CANCELED, "No PIN entered on the PIN pad");
        std::this_thread::sleep_for(kPinPadPoll);
    }
}

} // namespace vesk::p11
