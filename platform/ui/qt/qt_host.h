#pragma once
// The Qt 6 Widgets front end of the dialog model, for the suite's programs
// only (library code never loads a toolkit). Its UI thread is the thread of
// the QApplication: run_modal, message boxes and file dialogs from other
// threads are queued to it and waited for; posted events go through its
// event loop. Each control's widget is named by its number, so scripts find
// it with findChild.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/model/host.h"
#include "platform/ui/model/model.h"

class QObject;
class QSocketNotifier;
class QTimer;
class QWidget;

namespace vesk::ui {

class QtUiHost final : public IUiHost {
public:
    // `clock` runs the timers; none = the steady clock. Make it on the thread
    // that owns the QApplication.
    explicit QtUiHost(Clock* clock = nullptr);
    ~QtUiHost() override;

    int run_modal(Modal& model) override;
    void post(const Modal& model, CardEvent event) override;
    int message_box(const MessageBoxRequest& request) override;
    int file_dialog(const FileDialogRequest& request, std::vector<std::string>* paths) override;
    void set_timer(Page& page, int id, std::uint64_t period_ms) override;
    void kill_timer(Page& page, int id) override;
    void begin_wait() override;
    void end_wait() override;

    // A program's own descriptor (a socket, a bus connection) joins the
    // event loop: `readable` runs on the UI thread whenever it can be read,
    // until unwatch_fd. UI thread only.
    void watch_fd(int fd, std::function<void()> readable);
    void unwatch_fd(int fd);

    // Runs the timers due on the clock now (a manual clock's tests call this
    // after advancing it; a steady clock is polled by the event loop).
    void run_due_timers();
    // Ends every open model with kIdHostFailed and closes its window (a test
    // that gives up).
    void abort_all();
    // The window of the innermost open model; null when none is open.
    QWidget* top_window() const;
    Modal* top_model() const;
    // The widget of control `id` on the top model's current page or frame.
    QWidget* widget_of(int id) const;
    bool on_ui_thread() const;

    struct Window;

private:
    int run_here(Modal& model);
    int hand_over(std::function<int()> fn);
    // Runs `fn` (which enters the model) and brings the widgets up to date.
    void touch(Window& w, const std::function<void()>& fn);

    Clock* clock_;
    std::unique_ptr<Clock> own_clock_;
    std::unique_ptr<QObject> context_; // lives on the UI thread: queued calls land here
    std::unique_ptr<QTimer> poll_;
    TimerQueue timers_;
    std::vector<Window*> open_;
    std::map<int, std::unique_ptr<QSocketNotifier>> watched_;
    std::uint64_t next_serial_ = 1;
    mutable std::mutex lock_;
    std::map<const Modal*, std::uint64_t> serials_;
};

// A program's dialogs on Qt without the program naming Qt: makes the
// QApplication (called `program`) and a QtUiHost on this thread, makes the
// host the current one while `body` runs, and returns what body answers.
int run_with_qt_host(const char* program, const std::function<int(IUiHost&)>& body);

} // namespace vesk::ui
