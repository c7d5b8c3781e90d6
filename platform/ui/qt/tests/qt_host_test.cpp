// The dialog model on real Qt widgets (offscreen): the scripted host's
// scripts drive them through QTest, message boxes of every kind, threads
// handing dialogs and card events to the UI thread, the wait cursor, and a
// password field whose screenshot shows no PIN.
#include <gtest/gtest.h>

#include <QImage>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/ui/qt/tests/qt_script.h"
#include "platform/ui/script/samples.h"
#include "testing/command.h"
#include "testing/temp_root.h"

// fontconfig keeps its configuration until the process ends; that is not ours.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace vesk::ui {
namespace {

using namespace step;
using testing::QtScript;

using testing::kPin;
using testing::kPrompt;
using testing::ScriptCase;
constexpr int kAsk = 1003;

// The PIN dialog, noting the threads its handlers ran on.
class PinDialog : public testing::PinDialog {
public:
    // The base class sets the dialog up first; the thread is noted afterwards, so a filled
    // init_thread also means that the base's on_init returned.
    void on_init() override {
        testing::PinDialog::on_init();
        init_thread = std::this_thread::get_id();
    }
    // Notes the thread before the base decides, so the id is kept even when the base refuses the
    // OK. The base's answer is passed on unchanged.
    bool on_ok() override {
        ok_thread = std::this_thread::get_id();
        return testing::PinDialog::on_ok();
    }
    // Both ids start as "no thread", which equals no running thread's id. A handler that was not
    // called therefore fails the comparison with the UI thread.
    std::thread::id init_thread, ok_thread;
};

// An empty `want` demands an empty verdict, meaning the script passed. Any other `want` need only
// occur somewhere in the verdict, so a case can name the telling part of a message and leave out
// the rest.
void expect_verdict(const QtScript& s, const char* want, const char* name) {
    if (!*want)
        EXPECT_EQ(s.verdict(), "") << name;
    else
        EXPECT_NE(s.verdict().find(want), std::string::npos) << name << ": " << s.verdict();
}

// Copies by explicit size, so the bytes need no terminator. The copy is an ordinary string, which
// is fine for the made-up PINs used here.
std::string text_of(const SecureBuffer& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(UiQtDialog, TheScriptedHostsScriptsDriveTheWidgets) {
    testing::qt_app();
    for (const auto& c : testing::pin_dialog_cases()) {
        // Each case gets its own host, dialog and script, so no timer, open window or typed text
        // carries over to the next case.
        QtUiHost host;
        PinDialog dialog;
        QtScript script(host, c.script);
        EXPECT_EQ(script.run(dialog), c.result) << c.name;
        expect_verdict(script, c.verdict, c.name);
        EXPECT_FALSE(script.shots().empty()) << c.name;
        // The dialog object outlives its run, so its secret can still be looked up here; the
        // buffer is there but must have length zero.
        EXPECT_EQ(dialog.secret(kPin)->size(), 0u) << c.name << ": the PIN is wiped when the dialog ends";
    }
}

TEST(UiQtDialog, ThePinReachesTheModelOnlyAndTheScreenshotShowsNoPinCharacter) {
    testing::qt_app();
    // Two PINs of one length: the same picture, and no digit in the widget.
    QImage shots[2];
    // The PINs share their length but differ at each position. A field that draws one mark per
    // character gives equal pictures, while one that draws the characters themselves does not.
    const char* pins[2] = {"1234", "9876"};
    for (int i = 0; i < 2; ++i) {
        QtUiHost host;
        PinDialog dialog;
        QtScript script(host, {type(kPin, pins[i]), ok(), expect_end(kIdOk)});
        // The field is grabbed right before OK ends the dialog.
        class Grab : public QObject {
        public:
            Grab(QtUiHost& h, QImage* out) : host(h), image(out) {}
            bool eventFilter(QObject* o, QEvent* e) override {
                // A filter on the application sees an event before its receiver does. When the
                // mouse goes down on OK, the dialog is still open and the field still filled. Each
                // press that finds the field replaces the earlier picture and text, so the last
                // such press is the one compared.
                if (e->type() == QEvent::MouseButtonPress) {
                    if (auto* edit = host.top_window() ? host.top_window()->findChild<QLineEdit*>(
                                                             QString::number(kPin))
                                                       : nullptr) {
                        *image = edit->grab().toImage();
                        text = edit->text();
                        edit->grab().save(QString::fromStdString(testing::shot_path("pin-field")), "PNG");
                    }
                }
                // The base filter answers false, which lets the press travel on to the button;
                // answering true would swallow it and OK would not be clicked.
                return QObject::eventFilter(o, e);
            }
            QtUiHost& host;
            QImage* image;
            QString text;
        } grab(host, &shots[i]);
        qApp->installEventFilter(&grab);
        EXPECT_EQ(script.run(dialog), kIdOk);
        qApp->removeEventFilter(&grab);
        EXPECT_EQ(script.verdict(), "");
        // The model's side of the check: the dialog took the real PIN, although the widget's own
        // text, checked next, has four characters and none of the PIN's digits.
        EXPECT_EQ(text_of(dialog.taken), pins[i]);
        EXPECT_EQ(grab.text.size(), 4);
        for (char digit : std::string(pins[i])) EXPECT_FALSE(grab.text.contains(QChar(digit)));
    }
    // Two null images compare equal, so without this check the comparison below would pass even if
    // nothing had been grabbed.
    ASSERT_FALSE(shots[0].isNull());
    EXPECT_EQ(shots[0], shots[1]) << "the field's picture depends on the PIN typed";
}

// A dialog whose button asks a message box of one kind and ends with its answer.
class AskDialog : public Dialog {
public:
    // `preferred` goes into the request's default_button as it is; 0 names no particular button.
    explicit AskDialog(Buttons kind, int preferred = 0) : kind_(kind), preferred_(preferred) {
        caption = "Keys";
        add(ControlKind::Button, kAsk, "Delete");
    }
    // The message box runs nested inside this handler: message_box returns once it is answered,
    // and that answer becomes the dialog's own result. A test can thus read the box's answer from
    // what run returns.
    void on_command(int id) override {
        if (id != kAsk) return;
        MessageBoxRequest r;
        r.text = "Delete the key?";
        r.caption = "Question";
        r.buttons = kind_;
        r.icon = Icon::Question;
        r.default_button = preferred_;
        end(host()->message_box(r));
    }

private:
    Buttons kind_;
    int preferred_;
};

TEST(UiQtMessageBox, EveryKindAnsweredEachWayGivesItsResult) {
    testing::qt_app();
    const Buttons kinds[] = {Buttons::Ok,          Buttons::OkCancel,    Buttons::YesNo,
                             Buttons::YesNoCancel, Buttons::RetryCancel, Buttons::AbortRetryIgnore};
    // Walks each kind with each button it offers. YesNo, for example, gives two runs, one ending
    // with kIdYes and one with kIdNo, each with a new host and dialog.
    for (Buttons kind : kinds)
        for (int answer : buttons_of(kind)) {
            QtUiHost host;
            AskDialog dialog(kind);
            QtScript script(host, {click(kAsk), expect_message_box("Delete the key", answer), expect_end(answer)});
            EXPECT_EQ(script.run(dialog), answer) << button_name(answer);
            EXPECT_EQ(script.verdict(), "") << button_name(answer);
            EXPECT_EQ(script.shots().size(), 2u) << "the dialog and the message box";
        }
    // Enter presses the default button the request names.
    QtUiHost host;
    // The script answers with 0 instead of a button's id, so kIdNo can come back only if the
    // request's default_button reached the widget.
    AskDialog dialog(Buttons::YesNoCancel, kIdNo);
    QtScript script(host, {click(kAsk), expect_message_box("Delete", 0), expect_end(kIdNo)});
    EXPECT_EQ(script.run(dialog), kIdNo);
    EXPECT_EQ(script.verdict(), "");
}

// The script's next step after the click is cancel, which does not fit an open message box. The
// run ends with kIdHostFailed, and the verdict quotes the box as caption, colon, text.
TEST(UiQtMessageBox, AnUnexpectedMessageBoxFailsTheScriptWithItsText) {
    testing::qt_app();
    QtUiHost host;
    AskDialog dialog(Buttons::OkCancel);
    QtScript script(host, {click(kAsk), cancel()});
    EXPECT_EQ(script.run(dialog), kIdHostFailed);
    EXPECT_NE(script.verdict().find("unexpected message box \"Question: Delete the key?\""), std::string::npos)
        << script.verdict();
}

TEST(UiQtScript, ADialogNobodyAnswersGivesUpWithItsText) {
    testing::qt_app();
    QtUiHost host;
    AskDialog dialog(Buttons::YesNo);
    // No steps run: the message box opens from the dialog's start and waits.
    class Asking : public AskDialog {
    public:
        Asking() : AskDialog(Buttons::YesNo) {}
        // Calling the click handler from on_init opens the box before the dialog has finished
        // starting, so no script step is needed to get there.
        void on_init() override { on_command(kAsk); }
    } asking;
    // The script is made for its 300 ms limit and its verdict; its one step is there to stay
    // unreached.
    QtScript script(host, {expect_text(kAsk, "never reached")}, nullptr, std::chrono::milliseconds(300));
    // The steps are not started: only the time-out can end this.
    int result = host.run_modal(asking);
    // run would do this itself; as the host was called directly, the result has to be handed to
    // the script before its verdict is read.
    script.finish_with(result);
    EXPECT_NE(script.verdict().find("gave up after 300 ms with \"Question: Delete the key?\" open"),
              std::string::npos)
        << script.verdict();
    // Giving up ends the dialog beneath as well as the box, so the failure is also stored in the
    // model.
    EXPECT_EQ(asking.result(), kIdHostFailed);
}

// Card events for an open dialog, counted on the thread that handles them.
class CardDialog : public PinDialog {
public:
    // Runs on the UI thread and blocks it in join. Were post to wait for the UI thread, the two
    // threads would wait for each other for good. The queued events can be handled only after this
    // returns to the event loop, so `seen` must still be 0 when it is copied.
    void on_init() override {
        PinDialog::on_init();
        // A card-event thread posts while the UI thread waits for it: post
        // must not wait for the UI thread.
        std::thread poster([this] {
            for (int i = 0; i < 3; ++i) host()->post(*this, CardEvent{CardEvent::Kind::Inserted, "Reader 0", {}});
        });
        poster.join();
        seen_before_return = seen;
    }
    // Runs once per posted event. The prompt carries the running count, so after the third event
    // it reads "Reader 0 3", the text the script expects. `seen` needs no lock as long as the
    // handler stays on the UI thread, which wrong_thread checks.
    void on_card_event(const CardEvent& e) override {
        ++seen;
        if (std::this_thread::get_id() != ui) wrong_thread = true;
        set_text(kPrompt, e.reader + " " + std::to_string(seen));
    }
    // Set while the object is constructed, so the dialog must be created on the thread that owns
    // the QApplication.
    std::thread::id ui = std::this_thread::get_id();
    int seen = 0;
    // Starts at -1 so that an on_init that did not get as far as the copy is told apart from the
    // expected 0.
    int seen_before_return = -1;
    bool wrong_thread = false;
};

TEST(UiQtThreads, RunModalFromAWorkerAndPostedCardEventsRunOnTheUiThread) {
    testing::qt_app();
    QtUiHost host;
    CardDialog dialog;
    std::atomic<int> result{0};
    QEventLoop loop;
    QtScript script(host, {expect_enabled(kIdOk, false), expect_text(kPrompt, "Reader 0 3"), type(kPin, "1234"),
                           ok()});
    // Started before the worker exists, so the script is already waiting when the dialog opens.
    // run is not used, because here the worker makes the run_modal call.
    script.start();
    std::thread worker([&] {
        result = host.run_modal(dialog);
        // The quit is queued to the loop's thread, not called from the worker. It is sent after
        // `result` is stored, so the value is there when exec returns.
        QMetaObject::invokeMethod(&loop, [&] { loop.quit(); }, Qt::QueuedConnection);
    });
    // This loop must run for the worker to get anywhere: run_modal's queued call is carried out
    // here while the worker waits for its result.
    loop.exec();
    worker.join();
    script.finish_with(result);
    EXPECT_EQ(script.verdict(), "");
    EXPECT_EQ(result, kIdOk);
    EXPECT_EQ(dialog.seen_before_return, 0) << "a posted event ran on the posting thread";
    EXPECT_EQ(dialog.seen, 3);
    EXPECT_FALSE(dialog.wrong_thread);
    EXPECT_EQ(dialog.init_thread, dialog.ui);
    EXPECT_EQ(dialog.ok_thread, dialog.ui);
}

TEST(UiQtWaitCursor, NestedGuardsHoldTheOverrideCursorUntilTheLastEnds) {
    testing::qt_app();
    QtUiHost host;
    // The override cursor belongs to the whole application, so one left over from elsewhere would
    // spoil the checks that follow.
    ASSERT_EQ(QApplication::overrideCursor(), nullptr);
    {
        WaitCursor outer(&host);
        ASSERT_NE(QApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
        {
            WaitCursor inner(&host);
            EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
        }
        // The inner guard has ended but the outer has not, so the cursor must still be set; it
        // goes when the count of open guards falls back to zero.
        ASSERT_NE(QApplication::overrideCursor(), nullptr);
    }
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

} // namespace
} // namespace vesk::ui

namespace vesk::ui {
namespace {

using testing::BrowseDialog;
using testing::CountdownDialog;
using testing::kBrowse;
using testing::kFiles;
using testing::kPercent;
using testing::kValue;
using testing::TextPage;
using testing::ValuePage;

TEST(UiQtWizard, NextBackFinishWithAPageThatRefusesNext) {
    testing::qt_app();
    for (const auto& c : testing::wizard_cases()) {
        // Filled in by sample_wizard with a page that the wizard owns, so it is valid only while
        // `w` lives.
        TextPage* last = nullptr;
        auto w = testing::sample_wizard(&last);
        QtUiHost host;
        QtScript script(host, c.script);
        EXPECT_EQ(script.run(*w), c.result) << c.name;
        expect_verdict(script, c.verdict, c.name);
        // Checked just for cases that pass and finish: there the last page must have been
        // activated twice, so it was left and entered again.
        if (!*c.verdict && c.result == kIdOk) {
            EXPECT_EQ(last->activations, 2) << c.name;
        }
    }
}

TEST(UiQtPropertySheet, ApplyStaysEnabledUntilTheDirtyPageApplies) {
    testing::qt_app();
    for (const auto& c : testing::sheet_cases()) {
        PropertySheet sheet;
        sheet.caption = "Settings";
        // The sheet owns the pages; these pointers only let the test read `applied` after the run
        // and are valid as long as the sheet is.
        auto* a = static_cast<ValuePage*>(&sheet.add_page(std::make_unique<ValuePage>("General")));
        auto* b = static_cast<ValuePage*>(&sheet.add_page(std::make_unique<ValuePage>("Advanced")));
        QtUiHost host;
        QtScript script(host, c.script);
        EXPECT_EQ(script.run(sheet), c.result) << c.name;
        EXPECT_EQ(script.verdict(), "") << c.name;
        EXPECT_EQ(a->applied, c.applied_first) << c.name;
        EXPECT_EQ(b->applied, c.applied_second) << c.name;
    }
}

TEST(UiQtTabbedFrame, BannerTabsAndClose) {
    testing::qt_app();
    TabbedFrame frame("Qorvel Vesk");
    frame.caption = "Control panel";
    frame.add_page(std::make_unique<ValuePage>("Cards"));
    frame.add_page(std::make_unique<ValuePage>("Certificates"));
    QtUiHost host;
    // Typing "bad" makes the page refuse, so the first cancel brings up a message box instead of
    // closing the frame. Once the field is cleared, the second cancel goes through and ends the
    // run with kIdCancel.
    QtScript script(host, {expect_text(kIdBanner, "Qorvel Vesk"), expect_visible(kIdOk, false),
                           expect_text(kIdCancel, "Close"), select_page(1), type(kValue, "bad"), cancel(),
                           expect_message_box("refused", kIdOk), clear(kValue), cancel(), expect_end(kIdCancel)});
    EXPECT_EQ(script.run(frame), kIdCancel);
    EXPECT_EQ(script.verdict(), "");
}

TEST(UiQtTimer, ASecondOfTimerRunsOnTheManualClock) {
    testing::qt_app();
    // Shared by the host, which reads it for its timers, and the script, which advances it. The
    // host keeps a plain pointer, so the clock is declared first and destroyed last.
    ManualClock clock;
    QtUiHost host(&clock);
    CountdownDialog d;
    // 950 + 50 makes exactly 1000 ms. At 950 the display must still say 90%, and the last 50 ms
    // must end the dialog, so a timer that runs early or late fails.
    QtScript script(host, {advance(950), expect_text(kPercent, "90%"), advance(50), expect_end(kIdOk)}, &clock);
    EXPECT_EQ(script.run(d), kIdOk);
    EXPECT_EQ(script.verdict(), "");
}

class UiQtFileDialog : public vesk::testing::RootedTest {};

TEST_F(UiQtFileDialog, AnsweredWithTwoFiles) {
    testing::qt_app();
    namespace fs = std::filesystem;
    fs::path dir = root_.path() / "certs";
    fs::create_directories(dir);
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete on disk before a dialog opens.
    for (const char* name : {"a.cer", "b.crt"}) std::ofstream(dir / name) << "x";
    std::string a = (dir / "a.cer").string(), b = (dir / "b.crt").string();
    struct Case {
        const char* name;
        bool multi;
        // The paths the script answers with; an empty list cancels the file dialog, which leaves
        // the list without items while the outer dialog can still end with OK.
        std::vector<std::string> answer;
        std::size_t items;
    };
    const Case cases[] = {
        {"two files", true, {a, b}, 2},
        {"one file", false, {b}, 1},
        {"cancelled", true, {}, 0},
    };
    for (const auto& c : cases) {
        QtUiHost host;
        BrowseDialog d(c.multi);
        QtScript script(host, {click(kBrowse), expect_file_dialog(c.answer), ok()});
        EXPECT_EQ(script.run(d), kIdOk) << c.name;
        EXPECT_EQ(script.verdict(), "") << c.name;
        const auto& items = d.control(kFiles)->items;
        // Must stop the test on a mismatch, since the loop below indexes c.answer by the item's
        // position.
        ASSERT_EQ(items.size(), c.items) << c.name;
        for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].text, c.answer[i]) << c.name;
    }
    QtUiHost host;
    BrowseDialog d(true);
    // No step answers the file dialog, so the steps run out with it still open; the script reports
    // its title and the run fails.
    QtScript script(host, {click(kBrowse)});
    EXPECT_EQ(script.run(d), kIdHostFailed);
    EXPECT_NE(script.verdict().find("the script ended while \"Choose certificates\" was open"), std::string::npos)
        << script.verdict();
}

} // namespace
} // namespace vesk::ui

namespace vesk::ui {
namespace {

// The mean colour of a region given in fractions of the picture.
QColor mean(const QImage& image, double x0, double y0, double x1, double y1) {
    long r = 0, g = 0, b = 0, n = 0;
    // The end row and column are left out. In a picture 200 pixels wide, 0.25 to 0.5 covers
    // columns 50 to 99, so adjoining regions share no pixel.
    for (int y = int(y0 * image.height()); y < int(y1 * image.height()); ++y)
        for (int x = int(x0 * image.width()); x < int(x1 * image.width()); ++x, ++n) {
            QColor c = image.pixelColor(x, y);
            r += c.red();
            g += c.green();
            b += c.blue();
        }
    // A region too small to hold a pixel gives an invalid colour instead of a division by zero.
    return n ? QColor(int(r / n), int(g / n), int(b / n)) : QColor();
}

// The PIN dialog against a picture kept in the tree: its size and the
// colours of its background, edit field and buttons, loose enough for
// other fonts and styles' small changes.
TEST(UiQtScreenshot, ThePinDialogLooksLikeItsReference) {
    testing::qt_app();
    QImage reference(VESK_TEST_SRCDIR "/reference/pin_dialog.png");
    ASSERT_FALSE(reference.isNull());
    QtUiHost host;
    testing::PinDialog dialog;
    QtScript script(host, {expect_enabled(kIdOk, false), cancel()});
    EXPECT_EQ(script.run(dialog), kIdCancel);
    ASSERT_FALSE(script.shots().empty());
    // shots() holds file paths in the order taken; the first shows the dialog with an empty PIN
    // field and OK disabled, the state the reference regions describe.
    QImage shot(QString::fromStdString(script.shots().front()));
    ASSERT_FALSE(shot.isNull());
    // The tolerance is a quarter of the reference, in whole pixels: for a width of 402 it is 100.
    EXPECT_NEAR(shot.width(), reference.width(), reference.width() / 4);
    EXPECT_NEAR(shot.height(), reference.height(), reference.height() / 4);
    struct Region {
        const char* name;
        double x0, y0, x1, y1;
    };
    const Region regions[] = {
        {"background, top left", 0.0, 0.0, 0.02, 0.05},
        {"the PIN field", 0.1, 0.15, 0.9, 0.25},
        {"the disabled OK button", 0.42, 0.7, 0.68, 0.85},
        {"the Cancel button", 0.72, 0.7, 0.95, 0.85},
        {"background, bottom left", 0.0, 0.9, 0.3, 1.0},
    };
    for (const Region& r : regions) {
        // The fractions are applied to each picture's own size, so the regions match up even when
        // the two sizes differ within the tolerance.
        QColor want = mean(reference, r.x0, r.y0, r.x1, r.y1), got = mean(shot, r.x0, r.y0, r.x1, r.y1);
        EXPECT_NEAR(got.red(), want.red(), 24) << r.name;
        EXPECT_NEAR(got.green(), want.green(), 24) << r.name;
        EXPECT_NEAR(got.blue(), want.blue(), 24) << r.name;
    }
    // The field stands out from the window it sits on.
    EXPECT_GT(mean(shot, 0.1, 0.15, 0.9, 0.25).lightness(), mean(shot, 0.0, 0.0, 0.02, 0.05).lightness() + 8);
}

} // namespace
} // namespace vesk::ui

namespace vesk::ui {
namespace {

TEST(UiQtDemo, EverySampleRunsFromItsScript) {
    int status = -1;
    // The demo's error output is merged into `out`, so a failure message shows what it complained
    // about.
    std::string out = vesk::testing::run_command(std::string(VESK_UI_DEMO) + " scripted 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    for (const char* line : {"dialog: OK\n", "wizard: OK\n", "property sheet: OK\n", "tabbed frame: Cancel\n",
                             "file dialog: OK\n", "timer: OK\n", "message box: No\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in:\n" << out;
    out = vesk::testing::run_command(std::string(VESK_UI_DEMO) + " 2>&1", &status);
    // The status is in the form wait gives, with the exit code in the second byte: exit code 2
    // appears as 2 << 8 = 512. Without an argument the demo must exit with 2.
    EXPECT_EQ(status, 2 << 8) << out;
}

} // namespace
} // namespace vesk::ui

#include <unistd.h>

namespace vesk::ui {
namespace {

TEST(UiQtThreads, AMessageBoxFromAWorkerIsShownOnTheUiThread) {
    testing::qt_app();
    QtUiHost host;
    std::atomic<int> answer{0};
    // Stays "no thread" unless the probe sees a message box, so the last check also fails if the
    // box was not seen.
    std::thread::id shown_on;
    QEventLoop loop;
    QtScript script(host, {expect_message_box("Delete the key", kIdYes)});
    script.start();
    std::thread worker([&] {
        MessageBoxRequest r;
        r.text = "Delete the key?";
        r.caption = "Question";
        r.buttons = Buttons::YesNo;
        answer = host.message_box(r);
        QMetaObject::invokeMethod(&loop, [&] { loop.quit(); }, Qt::QueuedConnection);
    });
    // The box is up on this thread while the worker waits for its answer.
    QTimer probe;
    // The box's own event loop keeps timers running, so this fires on the UI thread while the box
    // is up. Ticks that find no box leave shown_on alone.
    QObject::connect(&probe, &QTimer::timeout, &probe, [&] {
        if (qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) shown_on = std::this_thread::get_id();
    });
    probe.start(1);
    loop.exec();
    worker.join();
    script.finish_with(answer);
    EXPECT_EQ(script.verdict(), "");
    EXPECT_EQ(answer, kIdYes);
    EXPECT_EQ(shown_on, std::this_thread::get_id());
}

TEST(UiQtEventLoop, AProgramsDescriptorJoinsTheLoop) {
    testing::qt_app();
    QtUiHost host;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread::id ran_on;
    QEventLoop loop;
    // The callback must read the byte: the notifier reports as long as data is waiting, so an
    // unread byte would call it again and again.
    host.watch_fd(fds[0], [&] {
        char c = 0;
        EXPECT_EQ(read(fds[0], &c, 1), 1);
        EXPECT_EQ(c, 'x');
        ran_on = std::this_thread::get_id();
        loop.quit();
    });
    std::thread writer([&] { EXPECT_EQ(write(fds[1], "x", 1), 1); });
    loop.exec();
    writer.join();
    // Ends the watch before the descriptor is closed; otherwise the notifier would go on watching
    // a number that is closed or already reused.
    host.unwatch_fd(fds[0]);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    close(fds[0]);
    close(fds[1]);
}

} // namespace
} // namespace vesk::ui
