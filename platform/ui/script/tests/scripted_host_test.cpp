// Dialog models run headless on the scripted host: the enable rules,
// entry rules, default button, every message box kind, wizards, sheets, file
// dialogs and timers, and the script failing on prompts nobody expected.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/ui/message_box.h"
#include "platform/ui/script/scripted_host.h"
#include "platform/ui/script/samples.h"

namespace vesk::ui {
namespace {

using namespace step;

using testing::kPin;
using testing::kPrompt;
using testing::PinDialog;
using testing::ScriptCase;
using testing::kAccept;
using testing::kBrowse;
using testing::kFiles;
using testing::kPercent;
using testing::kValue;
using testing::BrowseDialog;
using testing::CountdownDialog;
using testing::TermsPage;
using testing::TextPage;
using testing::ValuePage;

// An empty `want` demands an empty verdict. Other text need only occur somewhere in the verdict,
// so a case can give just the telling part of the failure. `want` is dereferenced, so it must not
// be null.
void expect_verdict(const ScriptedUiHost& host, const char* want, const char* name) {
    if (!*want)
        EXPECT_EQ(host.verdict(), "") << name;
    else
        EXPECT_NE(host.verdict().find(want), std::string::npos) << name << ": " << host.verdict();
}

TEST(UiModelDialog, EnableRulesEntryRulesAndTheDefaultButton) {
    for (const auto& c : testing::pin_dialog_cases()) {
        // The script position, failure text and log belong to the host, so each case starts with a
        // new host and a new dialog.
        ScriptedUiHost host(c.script);
        PinDialog d;
        // Result and verdict are checked apart because they can disagree: with {cancel(),
        // expect_end(kIdOk)} the run returns kIdCancel, yet the verdict reports "ended with 2,
        // expected 1".
        EXPECT_EQ(host.run_modal(d), c.result) << c.name;
        expect_verdict(host, c.verdict, c.name);
    }
}

TEST(UiModelDialog, PasswordIsWipedOnEveryEndAndNeverLogged) {
    // The last case tries to read the password edit with expect_text. That step must fail, and the
    // failure path must wipe and keep quiet just as OK and Cancel do.
    const ScriptCase cases[] = {
        {"OK", {type(kPin, "4711"), ok()}, kIdOk, ""},
        {"Cancel", {type(kPin, "4711"), cancel()}, kIdCancel, ""},
        {"a failed script", {type(kPin, "4711"), expect_text(kPin, "4711")}, kIdHostFailed, "not for reading"},
    };
    for (const auto& c : cases) {
        ScriptedUiHost host(c.script);
        PinDialog d;
        EXPECT_EQ(host.run_modal(d), c.result) << c.name;
        expect_verdict(host, c.verdict, c.name);
        // The dialog outlives run_modal, so its edit can be inspected here after the run has
        // ended.
        EXPECT_TRUE(d.secret(kPin)->empty()) << c.name;
        // The digits stand in the script's own Type step, so a log line that wrote out the typed
        // text would be caught here.
        for (const auto& line : host.log()) EXPECT_EQ(line.find("4711"), std::string::npos) << c.name << ": " << line;
        if (c.result == kIdOk) {
            // on_ok copies the secret into `taken` while the edit still holds it. The copy must
            // survive the wipe of the edit.
            EXPECT_EQ(std::string(d.taken.begin(), d.taken.end()), "4711") << c.name;
        }
    }
}

// A dialog that asks one message box when it opens and ends with the answer.
class AskDialog : public Dialog {
public:
    explicit AskDialog(MessageBoxRequest r) : request(std::move(r)) { caption = "Ask"; }
    // The box is raised and answered inside on_init, and its answer ends the dialog. A script for
    // this dialog therefore has to start with the message box step.
    void on_init() override { end(host()->message_box(request)); }
    MessageBoxRequest request;
};

TEST(UiModelMessageBox, EveryKindAnsweredEveryWay) {
    const Buttons kinds[] = {Buttons::Ok, Buttons::OkCancel, Buttons::YesNo, Buttons::YesNoCancel,
                             Buttons::RetryCancel, Buttons::AbortRetryIgnore};
    for (Buttons kind : kinds) {
        auto buttons = buttons_of(kind);
        for (int answer : buttons) {
            MessageBoxRequest r{"Remove the card?", "Card", kind, Icon::Question, 0, false};
            ScriptedUiHost host({expect_message_box("Remove", answer), expect_end(answer)});
            AskDialog d(r);
            EXPECT_EQ(host.run_modal(d), answer) << button_name(answer);
            EXPECT_EQ(host.verdict(), "");
        }
        // Enter takes the default button, or the first when the default is no
        // button of the kind.
        for (int def : {buttons.back(), kIdIgnore + 100}) {
            // Two defaults are tried: the last button of the kind, which Enter must take, and an
            // id beyond kIdIgnore that the kind does not offer, where Enter must fall back to the
            // first button.
            MessageBoxRequest r{"Remove the card?", "Card", kind, Icon::Warning, def, true};
            int want = def == buttons.back() ? def : buttons.front();
            // Answer 0 stands for Enter, so the box's default decides the result and not an id
            // named by the script.
            ScriptedUiHost host({expect_message_box("Remove", 0)});
            AskDialog d(r);
            EXPECT_EQ(host.run_modal(d), want);
            EXPECT_EQ(host.verdict(), "");
        }
    }
    // An answer the box does not offer is an error in the script: kIdYes on an OK/Cancel box must
    // fail the run and not be passed on to the dialog.
    MessageBoxRequest r{"Remove the card?", "Card", Buttons::OkCancel, Icon::None, 0, false};
    ScriptedUiHost host({expect_message_box("Remove", kIdYes)});
    AskDialog d(r);
    EXPECT_EQ(host.run_modal(d), kIdHostFailed);
    EXPECT_NE(host.verdict().find("has no button Yes"), std::string::npos) << host.verdict();
}

// Signs when OK is clicked, and the card may be gone.
class SignDialog : public Dialog {
public:
    SignDialog() {
        caption = "Sign";
        add(ControlKind::Button, kIdOk, "Sign");
        add(ControlKind::Button, kIdCancel, "Cancel");
    }
    bool on_ok() override {
        // The free function takes no host argument, so a test that uses this dialog must call
        // set_current_host first. The answer is ignored, and OK goes through whatever button was
        // pressed.
        vesk::ui::message_box("Card removed", "Sign");
        return true;
    }
};

// The click on OK raises the box while the next step is expect_end, so the box counts as
// unexpected. on_ok still returns true, but the failure outranks it and the run ends with
// kIdHostFailed.
TEST(UiScriptPrompts, AnUnexpectedMessageBoxFailsWithItsText) {
    ScriptedUiHost host({ok(), expect_end(kIdOk)});
    // The current host is a pointer to a local, so it is set back to null before `host` goes out
    // of scope.
    set_current_host(&host);
    SignDialog d;
    int r = host.run_modal(d);
    set_current_host(nullptr);
    EXPECT_EQ(r, kIdHostFailed);
    EXPECT_NE(host.verdict().find("unexpected message box \"Sign: Card removed\""), std::string::npos)
        << host.verdict();
}

TEST(UiScriptPrompts, TheLandedMessageBoxGoesToTheHost) {
    // The box appears during the click, so its step has to follow ok() directly and come before
    // expect_end.
    ScriptedUiHost host({ok(), expect_message_box("Card removed", kIdOk), expect_end(kIdOk)});
    set_current_host(&host);
    SignDialog d;
    int r = host.run_modal(d);
    set_current_host(nullptr);
    EXPECT_EQ(r, kIdOk);
    EXPECT_EQ(host.verdict(), "");
}

TEST(UiScriptPrompts, AnExpectedPromptThatNeverCameFails) {
    ScriptedUiHost host({expect_message_box("Card removed", kIdOk)});
    PinDialog d;
    EXPECT_EQ(host.run_modal(d), kIdHostFailed);
    EXPECT_NE(host.verdict().find("expected a message box \"Card removed\", none was shown"), std::string::npos)
        << host.verdict();
}

TEST(UiModelWizard, NextBackFinishWithAPageThatRefusesNext) {
    for (const auto& c : testing::wizard_cases()) {
        // `last` points at a page inside the wizard, so it is good only as long as `w` lives.
        TextPage* last = nullptr;
        auto w = testing::sample_wizard(&last);
        ScriptedUiHost host(c.script);
        EXPECT_EQ(host.run_modal(*w), c.result) << c.name;
        expect_verdict(host, c.verdict, c.name);
        // Only runs that pass and end with OK are held to the count; a cancelled or failed run may
        // stop before the page was entered twice.
        if (!*c.verdict && c.result == kIdOk) {
            EXPECT_EQ(last->activations, 2) << c.name; // entered, left by Back, entered again
        }
    }
}

TEST(UiModelPropertySheet, ApplyStaysEnabledUntilTheDirtyPageApplies) {
    for (const auto& c : testing::sheet_cases()) {
        PropertySheet sheet;
        sheet.caption = "Settings";
        // The sheet takes ownership of each page. `a` and `b` only observe them, to read `applied`
        // after the run while the sheet is still alive.
        auto* a = static_cast<ValuePage*>(&sheet.add_page(std::make_unique<ValuePage>("General")));
        auto* b = static_cast<ValuePage*>(&sheet.add_page(std::make_unique<ValuePage>("Advanced")));
        ScriptedUiHost host(c.script);
        EXPECT_EQ(host.run_modal(sheet), c.result) << c.name;
        EXPECT_EQ(host.verdict(), "") << c.name;
        EXPECT_EQ(a->applied, c.applied_first) << c.name;
        EXPECT_EQ(b->applied, c.applied_second) << c.name;
    }
}

TEST(UiModelTabbedFrame, BannerTabsAndClose) {
    TabbedFrame frame("Qorvel Vesk");
    frame.caption = "Control panel";
    frame.add_page(std::make_unique<ValuePage>("Cards"));
    frame.add_page(std::make_unique<ValuePage>("Certificates"));
    // The first cancel() meets the value "bad": the page refuses, a box says so and the frame
    // stays open, which is why more steps can follow. Once the value is cleared, the second
    // cancel() closes the frame with kIdCancel.
    ScriptedUiHost host({expect_text(kIdBanner, "Qorvel Vesk"), expect_visible(kIdOk, false),
                         expect_text(kIdCancel, "Close"), select_page(1), type(kValue, "bad"), cancel(),
                         expect_message_box("refused", kIdOk), clear(kValue), cancel(), expect_end(kIdCancel)});
    EXPECT_EQ(host.run_modal(frame), kIdCancel);
    EXPECT_EQ(host.verdict(), "");
}

TEST(UiModelFileDialog, AnsweredWithTwoFiles) {
    struct Case {
        const char* name;
        bool multi;
        std::vector<std::string> answer;
        std::size_t items;
        const char* verdict;
    };
    // An empty answer means Cancel and must leave the list empty. Two paths for a single choice
    // must fail the script, also with no item added.
    const Case cases[] = {
        {"two files", true, {"/home/user/certs/a.cer", "/home/user/certs/b.crt"}, 2, ""},
        {"cancelled", true, {}, 0, ""},
        {"two files for a single choice", false, {"/a.cer", "/b.cer"}, 0, "takes one file, the script chose 2"},
    };
    for (const auto& c : cases) {
        ScriptedUiHost host({click(kBrowse), expect_file_dialog(c.answer), ok()});
        BrowseDialog d(c.multi);
        (void)host.run_modal(d);
        expect_verdict(host, c.verdict, c.name);
        EXPECT_EQ(d.control(kFiles)->items.size(), c.items) << c.name;
        // The request is kept before the answer matters, so folder and filters can be checked
        // after a cancelled or refused dialog too.
        EXPECT_EQ(host.last_file_dialog().initial_folder, "/home/user/certs") << c.name;
        EXPECT_EQ(host.last_file_dialog().filters.size(), 2u) << c.name;
    }
    ScriptedUiHost host({click(kBrowse)});
    BrowseDialog d(true);
    EXPECT_EQ(host.run_modal(d), kIdHostFailed);
    EXPECT_NE(host.verdict().find("unexpected file dialog \"Choose certificates\""), std::string::npos);
}

TEST(UiModelTimer, ASecondOfTimerRunsOnTheManualClock) {
    // At 950 ms the text still reads 90%, and the last 50 ms end the dialog. No real time has to
    // pass: the clock moves only by the advance steps, 950 + 50 = 1000.
    ScriptedUiHost host({advance(950), expect_text(kPercent, "90%"), advance(50), expect_end(kIdOk)});
    CountdownDialog d;
    EXPECT_EQ(host.run_modal(d), kIdOk);
    EXPECT_EQ(host.verdict(), "");
    EXPECT_EQ(host.clock().now_ms(), 1000u);
}

TEST(UiModelWaitCursor, GuardsNest) {
    ScriptedUiHost host({});
    {
        WaitCursor outer(&host);
        {
            WaitCursor inner(&host);
            // Each guard adds one level when made and takes it back when destroyed, so the depth
            // goes 2, 1, 0 and the inner guard does not end the outer wait.
            EXPECT_EQ(host.wait_depth(), 2);
        }
        EXPECT_EQ(host.wait_depth(), 1);
    }
    EXPECT_EQ(host.wait_depth(), 0);
    WaitCursor none(nullptr); // no host: nothing to show
}

constexpr int kReaders = 6001;

// Counts card events; the first one holds the UI thread until the posting
// thread is back from all its posts, which it can only be when post never
// waits for the handler.
class CardWatchDialog : public Dialog {
public:
    CardWatchDialog() {
        caption = "Insert a card";
        add(ControlKind::Static, kReaders, "0 cards");
        add(ControlKind::Button, kIdOk, "OK");
    }
    void on_init() override {
        threads.push_back(std::this_thread::get_id());
        // Tells the poster that the model is open, since an event posted to a model that is not
        // open reaches nobody. A promise can be set only once, so one dialog object serves one
        // run.
        opened.set_value();
    }
    void on_card_event(const CardEvent& e) override {
        // `threads` has no lock: the callbacks are expected on one thread, and the test reads it
        // only after both threads are joined.
        threads.push_back(std::this_thread::get_id());
        if (count == 0) {
            std::unique_lock<std::mutex> g(lock);
            // wait_for releases the lock while it waits, so the poster can set the flag, and it
            // returns the predicate's value. If post blocked until the handler was done, the flag
            // would stay false, and the time limit turns that deadlock into a failed check.
            poster_back_in_time = done.wait_for(g, std::chrono::seconds(120), [&] { return poster_back; });
        }
        ++count;
        readers += e.reader;
        set_text(kReaders, std::to_string(count) + " cards");
    }
    bool on_ok() override {
        threads.push_back(std::this_thread::get_id());
        return true;
    }
    std::promise<void> opened;
    std::vector<std::thread::id> threads;
    int count = 0;
    std::string readers;
    // Guards `poster_back`, the one flag that is written by the poster and read by the handler.
    std::mutex lock;
    std::condition_variable done;
    bool poster_back = false;
    bool poster_back_in_time = false;
};

TEST(UiScriptThreads, RunModalFromAWorkerAndCardEventsFromAnotherThread) {
    ScriptedUiHost host({wait_posted(3), expect_text(kReaders, "3 cards"), ok(), expect_end(kIdOk)});
    CardWatchDialog d;
    auto opened = d.opened.get_future();
    std::atomic<int> worker_result{0};
    // The host was made on the test thread, so that is its UI thread. This call is handed over and
    // the worker waits until serve runs it.
    std::thread worker([&] { worker_result = host.run_modal(d); });
    std::thread poster([&] {
        opened.wait();
        // The posts are made without holding d.lock, and the flag is set only after the third one,
        // so it proves that all of them returned.
        for (const char* r : {"A", "B", "C"}) host.post(d, {CardEvent::Kind::Inserted, r, {0x3B, 0x00}});
        std::lock_guard<std::mutex> g(d.lock);
        d.poster_back = true;
        d.done.notify_all();
    });
    // One call is served, the whole run_modal, so this returns after the dialog has ended.
    host.serve(1);
    worker.join();
    poster.join();
    EXPECT_EQ(worker_result.load(), kIdOk);
    EXPECT_EQ(host.verdict(), "");
    EXPECT_TRUE(d.poster_back_in_time);
    EXPECT_EQ(d.readers, "ABC");
    // One entry from on_init, three from the card events and one from on_ok. Both threads are
    // already joined, because an early return with a joinable thread would terminate the program.
    ASSERT_EQ(d.threads.size(), 5u);
    for (auto id : d.threads) EXPECT_EQ(id, std::this_thread::get_id());
    // After the end a posted event has nobody to go to.
    host.post(d, {CardEvent::Kind::Removed, "A", {}});
    EXPECT_EQ(d.count, 3);
}

// Library code on a worker thread shows its message box through the host,
// which shows it on the UI thread and hands the answer back.
TEST(UiScriptThreads, AMessageBoxFromAWorkerIsShownOnTheUiThread) {
    ScriptedUiHost host({expect_message_box("Card removed", kIdOk)});
    set_current_host(&host);
    std::thread worker([] { vesk::ui::message_box("Card removed", "Sign"); });
    // Runs the worker's box on this thread. Without it the worker would have nobody to show its
    // box.
    host.serve(1);
    worker.join();
    set_current_host(nullptr);
    EXPECT_EQ(host.verdict(), "");
    ASSERT_FALSE(host.log().empty());
    EXPECT_EQ(host.log().front(), "message box \"Sign: Card removed\"");
}

} // namespace
} // namespace vesk::ui

namespace vesk::ui {
namespace {

// The model and this host go into libraries that run inside other programs:
// no toolkit header may come in with them.
TEST(UiScriptToolkit, ModelAndScriptIncludeNoToolkitHeader) {
    namespace fs = std::filesystem;
    // Two levels up from the tests folder lies the one that holds `model` and `script`. The macro
    // must not end in a separator, or the first parent_path would strip only that.
    const fs::path ui = fs::path(VESK_TEST_SRCDIR).parent_path().parent_path();
    std::size_t files = 0;
    for (const char* dir : {"model", "script"}) {
        for (const auto& entry : fs::recursive_directory_iterator(ui / dir)) {
            auto ext = entry.path().extension();
            if (ext != ".h" && ext != ".cpp") continue;
            ++files;
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line)) {
                // rfind with position 0 tests the start of the line. The scan also reads this
                // file, and the toolkit names in the list below do not trip it because their line
                // does not start with #include.
                if (line.rfind("#include", 0) != 0) continue;
                // These are case-sensitive prefixes: "<Q" finds <QWidget> but leaves the standard
                // <queue> alone.
                for (const char* toolkit : {"<Q", "<qt", "<gtk", "<gdk", "<X11", "<wx/", "<FL/", "<wayland"})
                    EXPECT_EQ(line.find(toolkit), std::string::npos) << entry.path() << ": " << line;
            }
        }
    }
    // Keeps the test from passing on a wrong path or empty folders, where no line would be checked
    // at all.
    EXPECT_GE(files, 4u);
}

} // namespace
} // namespace vesk::ui
