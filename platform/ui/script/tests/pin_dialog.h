#pragma once
// A PIN dialog and the scripts that drive it, shared by the tests of every
// host: the same steps must give the same results headless and on widgets.
#include <vector>

#include "platform/ui/model/model.h"
#include "platform/ui/script/scripted_host.h"

namespace vesk::ui::testing {

constexpr int kPin = 1001;
constexpr int kPrompt = 1002;

// A PIN dialog: OK (the default button) is enabled from four digits on.
class PinDialog : public Dialog {
public:
    PinDialog() {
        caption = "Enter PIN";
        add(ControlKind::Static, kPrompt, "PIN for card 1");
        add_edit(kPin, 8, true).accepts = [](char32_t c) { return c >= '0' && c <= '9'; };
        Control& ok = add(ControlKind::Button, kIdOk, "OK");
        ok.is_default = true;
        add(ControlKind::Button, kIdCancel, "Cancel");
    }
    void on_init() override { enable(kIdOk, false); }
    void on_change(int id) override {
        if (id == kPin) enable(kIdOk, secret(kPin)->size() >= 4);
    }
    bool on_ok() override {
        taken = *secret(kPin);
        return true;
    }
    SecureBuffer taken;
};

struct ScriptCase {
    const char* name;
    std::vector<Step> script;
    int result;
    const char* verdict; // empty: passes; else a part of the failure text
};

// The enable rules, entry rules and default button of the PIN dialog.
inline std::vector<ScriptCase> pin_dialog_cases() {
    using namespace step;
    return {
        {"OK enabled from four digits, Enter presses it",
         {expect_enabled(kIdOk, false), type(kPin, "12"), expect_enabled(kIdOk, false), type(kPin, "34"),
          expect_enabled(kIdOk, true), enter(), expect_end(kIdOk)},
         kIdOk, ""},
        {"the maximum length refuses the ninth digit at entry",
         {type(kPin, "123456789"), expect_length(kPin, 8), type(kPin, "0"), expect_length(kPin, 8), ok()},
         kIdOk, ""},
        {"letters are refused at entry",
         {type(kPin, "12ab"), expect_length(kPin, 2), expect_enabled(kIdOk, false), cancel()}, kIdCancel, ""},
        {"Enter with OK disabled is no default button", {enter()}, kIdHostFailed, "no enabled default button"},
        {"a click on a disabled button fails the script", {ok()}, kIdHostFailed, "is not enabled"},
        {"the wrong text names both", {expect_text(kPrompt, "PIN for card 2")}, kIdHostFailed,
         "shows \"PIN for card 1\", expected \"PIN for card 2\""},
        {"a script that ends with the dialog open", {type(kPin, "1")}, kIdHostFailed,
         "the script ended while \"Enter PIN\" was open"},
        {"a wrong expected end", {cancel(), expect_end(kIdOk)}, kIdCancel, "ended with 2, expected 1"},
        {"steps left over", {cancel(), type(kPin, "1")}, kIdCancel, "never run"},
    };
}

} // namespace vesk::ui::testing
