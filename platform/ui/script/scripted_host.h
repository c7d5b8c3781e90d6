#pragma once
// A host that runs models headless from a script of user steps. Its UI
// thread is the thread that made it. Any prompt the script did not expect
// (a message box, a file dialog, a dialog left open when the steps run out)
// fails the script at once with that prompt's text, and every open model
// ends with kIdHostFailed: nothing waits for an answer nobody gives.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/model/host.h"
#include "platform/ui/model/model.h"

namespace vesk::ui {

struct Step {
    enum class Kind {
        Type, Clear, Click, Enter, Select, Check, SelectPage,
        ExpectText, ExpectEnabled, ExpectVisible, ExpectLength, ExpectPage,
        ExpectMessageBox, ExpectFileDialog, Advance, PostCard, WaitPosted, ExpectEnd,
    };
    Kind kind = Kind::Click;
    int id = 0;
    std::string text;
    int number = 0;
    bool flag = false;
    std::vector<std::string> paths;
    CardEvent event;
};

namespace step {
Step type(int id, std::string text);
Step clear(int id);
Step click(int id);
Step enter(); // the default button
Step select(int id, int index);
Step check(int id, bool on);
Step select_page(int index);
Step back();
Step next();
Step finish();
Step apply();
Step ok();
Step cancel();
Step expect_text(int id, std::string text);
Step expect_enabled(int id, bool on);
Step expect_visible(int id, bool on);
Step expect_length(int id, int characters); // edits, password edits too
Step expect_page(int index);                // wizards and sheets
// A message box whose text contains `text`, answered with `answer` (0: Enter).
Step expect_message_box(std::string text, int answer);
// A file dialog answered with `paths` (none: Cancel).
Step expect_file_dialog(std::vector<std::string> paths);
Step advance(std::uint64_t ms);
Step post_card(CardEvent event);
// Waits (bounded) until `count` events were posted in all, then runs them.
Step wait_posted(int count);
Step expect_end(int result);
} // namespace step

class ScriptedUiHost final : public IUiHost {
public:
    explicit ScriptedUiHost(std::vector<Step> script);
    ~ScriptedUiHost() override;

    int run_modal(Modal& model) override;
    void post(const Modal& model, CardEvent event) override;
    int message_box(const MessageBoxRequest& request) override;
    int file_dialog(const FileDialogRequest& request, std::vector<std::string>* paths) override;
    void set_timer(Page& page, int id, std::uint64_t period_ms) override;
    void kill_timer(Page& page, int id) override;
    void begin_wait() override;
    void end_wait() override;

    // On the UI thread: runs `count` calls (run_modal, message boxes, file
    // dialogs) that other threads hand over, waiting (bounded) for each.
    void serve(int count);
    // Empty when every step ran as expected and none is left; else what failed.
    std::string verdict() const;
    const std::vector<std::string>& log() const { return log_; }
    ManualClock& clock() { return clock_; }
    int wait_depth() const { return wait_depth_; }
    const FileDialogRequest& last_file_dialog() const { return last_file_dialog_; }

private:
    struct Posted {
        std::uint64_t serial;
        CardEvent event;
    };
    bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }
    int run_here(Modal& model);
    // Runs `fn` on the UI thread and waits (bounded) for its result.
    int hand_over(std::function<int()> fn);
    void run_handed_over();
    void fail(std::string what);
    void dispatch_posted();
    void run_step(Modal& model, const Step& s);

    std::thread::id ui_thread_;
    std::vector<Step> script_;
    std::size_t next_ = 0;
    std::string failure_;
    std::vector<std::string> log_;
    ManualClock clock_;
    TimerQueue timers_;
    int wait_depth_ = 0;
    std::uint64_t message_boxes_ = 0;
    FileDialogRequest last_file_dialog_;
    std::vector<std::pair<std::uint64_t, Modal*>> open_;
    std::uint64_t next_serial_ = 1;

    // Shared with other threads.
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> calls_;
    std::deque<Posted> posted_;
    std::uint64_t posted_total_ = 0;
    std::vector<std::pair<const Modal*, std::uint64_t>> serials_;
};

} // namespace vesk::ui
