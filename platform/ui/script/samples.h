/*
 * Keeps the samples' behaviour in model callbacks, so a host has just to pass on what the user
 * does and show what the model says. The case functions return scripts together with the result
 * and the failure text or applied values they must lead to. A script starts from a newly built
 * model, so a model must not be reused for the next case. Several cases are meant to fail, which
 * checks that a host reports a wrong script.
 */
#pragma once
// Sample models and the scripts that drive them, shared by the tests of
// every host and by vesk-ui-demo: the same steps must give the same results
// headless and on widgets.
#include <memory>
#include <string>
#include <utility>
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
        // A password edit of at most 8 characters, read through secret(). The filter takes digits
        // and nothing else, so typing "12ab" leaves two characters.
        add_edit(kPin, 8, true).accepts = [](char32_t c) { return c >= '0' && c <= '9'; };
        Control& ok = add(ControlKind::Button, kIdOk, "OK");
        ok.is_default = true;
        add(ControlKind::Button, kIdCancel, "Cancel");
    }
    // An empty edit has had no change to report, so the button must be disabled here at the start.
    void on_init() override { enable(kIdOk, false); }
    void on_change(int id) override {
        // The size is in bytes, which equals the digits because the filter lets in ASCII digits
        // alone. "12" gives 2 and leaves OK disabled; "34" after it gives 4 and enables it; a
        // change back below four disables it again.
        if (id == kPin) enable(kIdOk, secret(kPin)->size() >= 4);
    }
    bool on_ok() override {
        taken = *secret(kPin);
        return true;
    }
    // Copy of the PIN made on OK; empty after Cancel.
    SecureBuffer taken;
};

struct ScriptCase {
    const char* name;
    std::vector<Step> script;
    // kIdHostFailed when the script fails with the dialog open. A failure found after closing,
    // such as a wrong expected end or steps left over, leaves the dialog's own result.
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

constexpr int kAccept = 2001;
constexpr int kStatic = 2002;

class TermsPage : public Page {
public:
    TermsPage() { add(ControlKind::CheckBox, kAccept, "I accept"); }
    // False keeps the wizard on this page until the box is checked.
    bool on_wizard_next() override { return checked(kAccept); }
};
class TextPage : public Page {
public:
    explicit TextPage(std::string t) { add(ControlKind::Static, kStatic, std::move(t)); }
    // Counts visits, so a page left with Back and reached again counts twice.
    int activations = 0;
    bool on_set_active() override {
        ++activations;
        return true;
    }
};

// Both pages of the sample sheet use this number, so a script selects the page before it types.
constexpr int kValue = 3001;

class ValuePage : public Page {
public:
    explicit ValuePage(std::string t) {
        title = std::move(t);
        add_edit(kValue, 20);
    }
    void on_change(int id) override {
        if (id == kValue) set_modified(true);
    }
    bool on_apply() override {
        // The refusal shows its own message and leaves applied and the modified mark alone, so
        // Apply stays enabled and a second try meets the same message.
        if (text(kValue) == "bad") {
            (void)host()->message_box({"The value is refused", title, Buttons::Ok, Icon::Error, 0, false});
            return false;
        }
        applied = text(kValue);
        return true;
    }
    // Last value accepted by on_apply(); empty until then, which is how a cancelled sheet is told.
    std::string applied;
};

constexpr int kBrowse = 4001;
constexpr int kFiles = 4002;

class BrowseDialog : public Dialog {
public:
    explicit BrowseDialog(bool multi) : multi_(multi) {
        caption = "Import";
        add(ControlKind::Button, kBrowse, "Browse...");
        add(ControlKind::List, kFiles);
        add(ControlKind::Button, kIdOk, "OK");
    }
    void on_command(int id) override {
        if (id != kBrowse) return;
        FileDialogRequest r;
        r.title = "Choose certificates";
        r.filters = {{"Certificates", "*.cer;*.crt"}, {"All files", "*"}};
        r.multi_select = multi_;
        r.initial_folder = "/home/user/certs";
        std::vector<std::string> paths;
        // On cancel the list keeps what it showed.
        if (host()->file_dialog(r, &paths) != kIdOk) return;
        std::vector<Item> items;
        for (auto& p : paths) items.push_back({p});
        set_items(kFiles, std::move(items));
    }

private:
    bool multi_;
};

constexpr int kProgress = 5001;
constexpr int kPercent = 5002;

// Counts to 100% in ten ticks of 100 ms and ends itself.
class CountdownDialog : public Dialog {
public:
    CountdownDialog() {
        caption = "Waiting for the card";
        add(ControlKind::Progress, kProgress);
        add(ControlKind::Static, kPercent, "0%");
    }
    // Set here because the host that runs timers is known only once the dialog starts.
    void on_init() override { set_timer(1, 100); }
    void on_timer(int id) override {
        Control* p = control(kProgress);
        // Tick n shows n times 10 percent: 950 ms on the clock give nine ticks and 90%, and the
        // tenth at 1000 ms stops the timer and ends the dialog with OK.
        p->position += 10;
        set_text(kPercent, std::to_string(p->position) + "%");
        if (p->position >= 100) {
            kill_timer(1);
            end(kIdOk);
        }
    }
};

// A wizard of three pages whose second refuses Next until its box is checked.
inline std::unique_ptr<Wizard> sample_wizard(TextPage** last) {
    // The wizard owns its pages. *last points into it, so it is valid while the wizard lives; last
    // itself must not be null.
    auto w = std::make_unique<Wizard>();
    w->caption = "Import";
    w->add_page(std::make_unique<TextPage>("Welcome"));
    w->add_page(std::make_unique<TermsPage>());
    *last = static_cast<TextPage*>(&w->add_page(std::make_unique<TextPage>("Done"), "Import"));
    return w;
}

inline std::vector<ScriptCase> wizard_cases() {
    using namespace step;
    // The second next() in the first case stays on page 1 because the box is unchecked. Clicks on
    // a hidden button report "is not enabled", the same text as for a disabled one.
    return {
        {"walked through",
         {expect_enabled(kIdBack, false), expect_visible(kIdFinish, false), expect_visible(kIdCancel, true), next(),
          expect_page(1), next(), expect_page(1), check(kAccept, true), next(), expect_page(2),
          expect_visible(kIdCancel, false), expect_visible(kIdNext, false), expect_text(kIdFinish, "Import"),
          back(), expect_page(1), expect_visible(kIdCancel, true), next(), finish(), expect_end(kIdOk)},
         kIdOk, ""},
        {"cancelled on the refusing page", {next(), next(), cancel()}, kIdCancel, ""},
        {"Finish is not there before the last page", {finish()}, kIdHostFailed, "is not enabled"},
        {"Cancel is not there on the last page",
         {next(), check(kAccept, true), next(), cancel()}, kIdHostFailed, "is not enabled"},
    };
}

struct SheetCase {
    const char* name;
    std::vector<Step> script;
    int result;
    // What applied must hold on the first and second page after the run.
    std::string applied_first, applied_second;
};

// A sheet of two value pages whose Apply refuses "bad".
inline std::vector<SheetCase> sheet_cases() {
    using namespace step;
    // In the second case OK applies "x" on page 0, is refused on page 1 and shows that page; after
    // "y" both values are in, though page 0 was not edited again.
    return {
        {"a refused Apply keeps the sheet open",
         {expect_enabled(kIdApply, false), type(kValue, "bad"), expect_enabled(kIdApply, true), apply(),
          expect_message_box("refused", kIdOk), expect_enabled(kIdApply, true), ok(),
          expect_message_box("refused", kIdOk), expect_page(0), clear(kValue), type(kValue, "good"), apply(),
          expect_enabled(kIdApply, false), ok(), expect_end(kIdOk)},
         kIdOk, "good", ""},
        {"OK applies a dirty page that is not shown",
         {select_page(1), type(kValue, "bad"), select_page(0), type(kValue, "x"), ok(),
          expect_message_box("refused", kIdOk), expect_page(1), clear(kValue), type(kValue, "y"), ok()},
         kIdOk, "x", "y"},
        {"Cancel applies nothing", {type(kValue, "z"), cancel()}, kIdCancel, "", ""},
    };
}

} // namespace vesk::ui::testing
