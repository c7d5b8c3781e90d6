/*
 * Steps run from single-shot timers, not from a loop: step() takes one entry of the script, queues
 * the next call and then acts, so the script goes on inside whatever nested event loop a click
 * opens. A failure is kept once, rejects the open prompts, aborts the host's models and stops the
 * steps. run() calls start(), run_modal() and finish_with() in that order; a caller whose dialogs
 * come from other threads makes the first and last call itself. verdict() is read after that and
 * is empty on success.
 */
#pragma once
// Runs the scripted host's steps against QtUiHost's real widgets: keys and
// clicks through QTest on the widget named by the control's number, message
// boxes and file dialogs answered where they open. Any prompt the script
// did not expect fails it with that prompt's text, and a run that nobody
// ends gives up after a time-out naming the open dialog. Every window shown
// is kept as a PNG screenshot among the test outputs.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/ui/qt/qt_host.h"
#include "platform/ui/script/scripted_host.h"

namespace vesk::ui::testing {

// The one QApplication of a test program, on the offscreen platform.
inline QApplication& qt_app() {
    // QApplication keeps using argc and argv for as long as it lives, so these are static and not
    // locals that end with the call.
    static int argc = 1;
    static char name[] = "vesk-ui-qt-test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        // Must come before the constructor, which picks the platform plugin; it also replaces a
        // value set in the environment.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

inline std::string shots_dir() {
    std::filesystem::create_directories(VESK_UI_SHOTS_DIR);
    return VESK_UI_SHOTS_DIR;
}

// The file a screenshot of the running test goes to.
inline std::string shot_path(const std::string& tag) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name() + "-" + tag;
    // Parameterised tests have slashes in their names, which would read as folders: suite
    // "Pin/Case", test "Runs/0" and tag "3" give Pin_Case.Runs_0-3.png.
    for (char& c : name)
        if (c == '/') c = '_';
    return shots_dir() + "/" + name + ".png";
}

// The caption and every label of a window: what a failure shows of it.
inline std::string describe(QWidget* w) {
    if (!w) return "no window";
    std::string out = "\"" + w->windowTitle().toStdString();
    // A message box shows its text in a label of its own, so the text is taken from text() and the
    // labels are skipped below; otherwise it would appear twice.
    if (auto* box = qobject_cast<QMessageBox*>(w)) out += ": " + box->text().toStdString();
    for (QLabel* l : w->findChildren<QLabel*>())
        if (!l->text().isEmpty() && !qobject_cast<QMessageBox*>(w)) out += " | " + l->text().toStdString();
    return out + "\"";
}

// Drives one script against one host. The host, and the clock if given, are not owned and must
// outlive this object, which belongs on the UI thread because its timers fire in that thread's
// event loop.
class QtScript {
public:
    QtScript(QtUiHost& host, std::vector<Step> script, ManualClock* clock = nullptr,
             std::chrono::milliseconds give_up = std::chrono::seconds(120))
        : host_(host), script_(std::move(script)), clock_(clock) {
        qt_app();
        watchdog_.setSingleShot(true);
        QObject::connect(&watchdog_, &QTimer::timeout, &context_, [this, give_up] {
            fail("gave up after " + std::to_string(give_up.count()) + " ms with " +
                 describe(QApplication::activeModalWidget()) + " open");
        });
        watchdog_.start(int(give_up.count()));
    }

    // Starts the steps and runs `model` on this (the UI) thread.
    int run(Modal& model) {
        // This only queues the first step, which runs when run_modal() turns the event loop.
        start();
        int result = host_.run_modal(model);
        finish_with(result);
        return result;
    }
    // Starts the steps; the dialogs come from elsewhere (other threads).
    void start() { schedule(0); }
    // Setting stopped_ makes a step still in the queue do nothing. A following ExpectEnd is
    // consumed whether or not it matches: expect_end(1) after a result of 2 gives "ended with 2,
    // expected 1". Without one the result is not judged here, and an earlier failure is left as it
    // is.
    void finish_with(int result) {
        stopped_ = true;
        if (failure_.empty() && next_ < script_.size() && script_[next_].kind == Step::Kind::ExpectEnd) {
            if (script_[next_].number != result)
                failure_ = "ended with " + std::to_string(result) + ", expected " +
                           std::to_string(script_[next_].number);
            ++next_;
        }
    }
    // A failure goes before leftover steps. next_ counts from zero, so with one step of two done
    // it is 1 and the text says step 2.
    std::string verdict() const {
        if (!failure_.empty()) return failure_;
        if (next_ < script_.size()) return "step " + std::to_string(next_ + 1) + " and later ones were never run";
        return {};
    }
    const std::vector<std::string>& shots() const { return shots_; }

private:
    void schedule(int ms) {
        QTimer::singleShot(ms, &context_, [this] { step(); });
    }

    // Keeps the first failure and lets later calls return at once, also those that closing a
    // window leads to.
    void fail(std::string what) {
        if (!failure_.empty()) return;
        failure_ = std::move(what);
        stopped_ = true;
        // Close what is open above the models, then the models.
        for (int i = 0; i < 16; ++i) {
            QWidget* top = QApplication::activeModalWidget();
            if (!top || top == host_.top_window()) break;
            if (auto* d = qobject_cast<QDialog*>(top)) d->done(QDialog::Rejected);
            QApplication::processEvents();
        }
        host_.abort_all();
    }

    void keep_shot(QWidget* w) {
        if (!w) return;
        // One shot for each window, however many steps it sees. QPointer turns null when its
        // widget is destroyed, so a new window at the same address is not taken for one already
        // kept.
        for (const QPointer<QWidget>& p : seen_)
            if (p == w) return;
        seen_.emplace_back(w);
        static int taken = 0; // one test per process: numbers run across its scripts
        std::string path = shot_path(std::to_string(++taken));
        if (w->grab().save(QString::fromStdString(path), "PNG")) shots_.push_back(path);
    }

    template <class W = QWidget>
    W* find(QWidget* top, int id) {
        return top ? top->findChild<W*>(QString::number(id)) : nullptr;
    }

    // Check boxes and radio buttons span their row but take clicks on their
    // box and label only: click the box.
    static void click(QAbstractButton* b) {
        // A push button is clicked in its centre, the default of mouseClick. Others are hit 8
        // pixels from the left at half height, or at half their width when that is less: 10 wide
        // gives 5, still inside.
        if (qobject_cast<QPushButton*>(b))
            QTest::mouseClick(b, Qt::LeftButton);
        else
            QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(std::min(8, b->width() / 2), b->height() / 2));
    }

    void step() {
        if (stopped_) return;
        QWidget* modal = QApplication::activeModalWidget();
        QWidget* top = host_.top_window();
        Modal* open = host_.top_model();
        // No step is consumed while this waits. An ended model with a prompt above it does not
        // wait, since modal then differs from top and the prompt still needs its answer.
        if ((!top && !modal) || (open && open->ended() && modal == top)) {
            // Not up yet (another thread opens it), or closing.
            schedule(5);
            return;
        }
        keep_shot(modal);
        if (next_ >= script_.size()) {
            QWidget* open_window = modal ? modal : top;
            return fail("the script ended while \"" + open_window->windowTitle().toStdString() + "\" was open");
        }
        const Step& s = script_[next_];
        using K = Step::Kind;
        // A prompt is a modal window that is not the top model's own, such as a message box. While
        // one is open, steps other than the two that answer prompts fail.
        bool prompt = modal && modal != top;
        if (prompt && s.kind != K::ExpectMessageBox && s.kind != K::ExpectFileDialog)
            return fail(std::string(qobject_cast<QMessageBox*>(modal) ? "unexpected message box "
                                                                        : "unexpected dialog ") +
                        describe(modal));
        // Moved on before the action too: the action may run a nested event loop, and the step()
        // called there must find the next entry, not this one again.
        ++next_;
        schedule(0); // before acting: a click may open a nested dialog
        std::string name = std::to_string(s.id);
        Modal* model = host_.top_model();
        auto widget = [&]() -> QWidget* {
            QWidget* w = host_.widget_of(s.id);
            if (!w) fail("no control " + name + " in " + describe(top));
            return w;
        };
        switch (s.kind) {
        case K::Type: {
            auto* e = qobject_cast<QLineEdit*>(widget());
            if (!e) return;
            if (!e->isEnabled()) return fail("control " + name + " is not enabled");
            QTest::keyClicks(e, QString::fromStdString(s.text));
            return;
        }
        case K::Clear: {
            auto* e = qobject_cast<QLineEdit*>(widget());
            if (!e) return;
            if (e->echoMode() != QLineEdit::Password) QTest::keyClick(e, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(e, Qt::Key_Backspace);
            return;
        }
        case K::Click: {
            auto* b = qobject_cast<QAbstractButton*>(widget());
            if (!b) return;
            if (!b->isEnabled() || b->isHidden()) return fail("control " + name + " is not enabled");
            click(b);
            return;
        }
        case K::Enter: {
            // Return without a default button would do nothing and the script would go on, so the
            // button is looked for first. A QDialog presses its default button when it gets Return
            // itself.
            bool any = false;
            for (QPushButton* b : top->findChildren<QPushButton*>())
                any = any || (b->isDefault() && b->isEnabled() && !b->isHidden());
            if (!any) return fail("no enabled default button in " + describe(top));
            QTest::keyClick(top, Qt::Key_Return);
            return;
        }
        case K::Select: {
            QWidget* w = widget();
            if (auto* c = qobject_cast<QComboBox*>(w)) c->setCurrentIndex(s.number);
            if (auto* l = qobject_cast<QListWidget*>(w)) l->setCurrentRow(s.number);
            return;
        }
        case K::Check: {
            auto* b = qobject_cast<QAbstractButton*>(widget());
            if (!b) return;
            if (!b->isEnabled()) return fail("control " + name + " is not enabled");
            // A click toggles, so it is sent only when the state differs: check(id, true) on a
            // checked box does nothing.
            if (b->isChecked() != s.flag) click(b);
            return;
        }
        case K::SelectPage: {
            auto* tabs = top->findChild<QTabWidget*>("tabs");
            if (!tabs || s.number >= tabs->count()) return fail("no page " + std::to_string(s.number));
            tabs->setCurrentIndex(s.number);
            return;
        }
        case K::ExpectText: {
            QWidget* w = widget();
            QString text;
            if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
            if (auto* e = qobject_cast<QLineEdit*>(w)) text = e->text();
            if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
            if (w && text.toStdString() != s.text)
                fail("control " + name + " shows \"" + text.toStdString() + "\", expected \"" + s.text + "\"");
            return;
        }
        case K::ExpectEnabled: {
            QWidget* w = widget();
            if (w && w->isEnabled() != s.flag) fail("control " + name + (s.flag ? " is disabled" : " is enabled"));
            return;
        }
        case K::ExpectVisible: {
            QWidget* w = widget();
            // isHidden() tells whether the control itself was hidden; unlike isVisible() it does
            // not count a control as hidden because its parent, such as a tab page in the
            // background, is not shown.
            if (w && w->isHidden() == s.flag) fail("control " + name + (s.flag ? " is hidden" : " is shown"));
            return;
        }
        case K::ExpectLength: {
            auto* e = qobject_cast<QLineEdit*>(widget());
            if (e && e->text().size() != s.number)
                fail("control " + name + " holds " + std::to_string(e->text().size()) + " characters, expected " +
                     std::to_string(s.number));
            return;
        }
        case K::ExpectPage: {
            // Stays -1 if the window has neither tabs nor a page stack.
            int at = -1;
            if (auto* t = top->findChild<QTabWidget*>("tabs")) at = t->currentIndex();
            if (auto* st = top->findChild<QStackedWidget*>("pages")) at = st->currentIndex();
            if (at != s.number)
                fail("shows page " + std::to_string(at) + ", expected " + std::to_string(s.number));
            return;
        }
        case K::ExpectMessageBox: {
            auto* box = qobject_cast<QMessageBox*>(prompt ? modal : nullptr);
            if (!box) return fail("expected a message box \"" + s.text + "\", none was shown");
            if (!box->text().contains(QString::fromStdString(s.text)))
                return fail("unexpected message box " + describe(box));
            // Number 0 asks for the box's default button; another number is looked up as a
            // button's object name.
            QAbstractButton* b = s.number == 0 ? box->defaultButton() : find<QAbstractButton>(box, s.number);
            if (!b) return fail("the message box " + describe(box) + " has no button " + button_name(s.number));
            QTest::mouseClick(b, Qt::LeftButton);
            return;
        }
        case K::ExpectFileDialog: {
            auto* dialog = qobject_cast<QFileDialog*>(prompt ? modal : nullptr);
            if (!dialog) return fail("expected a file dialog, none was shown");
            // No paths in the step means the user cancels.
            if (s.paths.empty()) return dialog->reject();
            QString names;
            // Several names go into the field in quotes with spaces between: /a/x.cer and /a/y.cer
            // set the folder /a and the text "x.cer" "y.cer". The folder comes from the first
            // path, so the files must share it.
            for (const std::string& p : s.paths)
                names += "\"" + QString::fromStdString(std::filesystem::path(p).filename().string()) + "\" ";
            dialog->setDirectory(QString::fromStdString(std::filesystem::path(s.paths[0]).parent_path().string()));
            auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
            if (!edit) return fail("the file dialog has no name field");
            edit->setText(s.paths.size() == 1 ? QString::fromStdString(
                                                    std::filesystem::path(s.paths[0]).filename().string())
                                              : names.trimmed());
            QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection); // a slot, protected
            return;
        }
        case K::Advance:
            if (!clock_) return fail("advance needs the manual clock");
            clock_->advance(std::uint64_t(s.number));
            host_.run_due_timers();
            return;
        case K::PostCard:
            if (model) host_.post(*model, s.event);
            return;
        case K::WaitPosted: return fail("wait_posted is for the scripted host");
        // An ExpectEnd that holds is consumed by finish_with() after the window has closed;
        // reached here, a window is still up.
        case K::ExpectEnd: return fail("expected the end with " + std::to_string(s.number) + "; still open");
        }
    }

    QtUiHost& host_;
    std::vector<Step> script_;
    ManualClock* clock_;
    std::size_t next_ = 0;
    bool stopped_ = false;
    std::string failure_;
    std::vector<QPointer<QWidget>> seen_;
    std::vector<std::string> shots_;
    // Receiver of the timer callbacks. Qt drops a callback whose receiver is destroyed, and being
    // declared after script_ and failure_ this goes before them, so a queued step cannot touch
    // destroyed members.
    QObject context_;
    QTimer watchdog_;
};

} // namespace vesk::ui::testing
