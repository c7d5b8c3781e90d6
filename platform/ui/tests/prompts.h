#pragma once
// The PIN prompt the backend tests show (test code only): the texts the
// logon helper gives an authentication PIN prompt after one wrong PIN.
#include "platform/ui/backend.h"

namespace vesk::ui::testing {

inline PinPrompt login_prompt() {
    PinPrompt p;
    p.title = "PIN needed for authentication";
    p.description = "Enter authentication PIN for the smart card.";
    p.prompt = "PIN:";
    p.remaining = "3";
    p.remaining_label = "Remaining PIN attempts:";
    p.error = "Wrong PIN!";
    p.ok_label = "Login";
    p.cancel_label = "Cancel";
    p.pin_type = 1;
    return p;
}

} // namespace vesk::ui::testing
