/*
 * Plays a script on models without widgets. run_here() loops over one open model: it delivers
 * waiting calls and events, takes the next step and passes it to run_step(), which acts on the
 * model as a user would. A prompt opened by a step takes its answer from the step that follows, so
 * script order is call order, also across nested dialogs. Dialogs from other threads are queued by
 * hand_over() and run on the UI thread, by an open dialog's loop or by serve(). lock_ guards that
 * queue, the posted events and the serial list.
 */
#include "platform/ui/script/scripted_host.h"

#include <algorithm>
#include <chrono>
#include <memory>

namespace vesk::ui {

namespace {

// Generous: a busy machine may take long to start a worker, but a test that
// is wrong must still end.
constexpr std::chrono::seconds kHandOverTimeout{120};

Step make(Step::Kind kind, int id = 0) {
    Step s;
    s.kind = kind;
    s.id = id;
    return s;
}

// Counts characters of UTF-8 text by leaving out continuation bytes, whose top bits are 10: "é" is
// the bytes C3 A9, of which C3 counts and A9 does not, giving 1. A password edit is read from its
// secret buffer through a view, without a copy.
std::size_t characters(const Control& c) {
    std::string_view s = c.password
        ? std::string_view(reinterpret_cast<const char*>(c.secret.data()), c.secret.size())
        : std::string_view(c.text);
    return std::size_t(std::count_if(s.begin(), s.end(),
                                     [](char b) { return (static_cast<unsigned char>(b) & 0xC0) != 0x80; }));
}

const char* kind_name(Step::Kind k) {
    switch (k) {
    case Step::Kind::Type: return "type";
    case Step::Kind::Clear: return "clear";
    case Step::Kind::Click: return "click";
    case Step::Kind::Enter: return "enter";
    case Step::Kind::Select: return "select";
    case Step::Kind::Check: return "check";
    case Step::Kind::SelectPage: return "select page";
    case Step::Kind::ExpectText: return "expect text";
    case Step::Kind::ExpectEnabled: return "expect enabled";
    case Step::Kind::ExpectVisible: return "expect visible";
    case Step::Kind::ExpectLength: return "expect length";
    case Step::Kind::ExpectPage: return "expect page";
    case Step::Kind::ExpectMessageBox: return "expect message box";
    case Step::Kind::ExpectFileDialog: return "expect file dialog";
    case Step::Kind::Advance: return "advance";
    case Step::Kind::PostCard: return "post card event";
    case Step::Kind::WaitPosted: return "wait for posted events";
    case Step::Kind::ExpectEnd: return "expect end";
    }
    return "?";
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

} // namespace

namespace step {
Step type(int id, std::string text) {
    Step s = make(Step::Kind::Type, id);
    s.text = std::move(text);
    return s;
}
Step clear(int id) { return make(Step::Kind::Clear, id); }
Step click(int id) { return make(Step::Kind::Click, id); }
Step enter() { return make(Step::Kind::Enter); }
Step select(int id, int index) {
    Step s = make(Step::Kind::Select, id);
    s.number = index;
    return s;
}
Step check(int id, bool on) {
    Step s = make(Step::Kind::Check, id);
    s.flag = on;
    return s;
}
Step select_page(int index) {
    Step s = make(Step::Kind::SelectPage);
    s.number = index;
    return s;
}
Step back() { return click(kIdBack); }
Step next() { return click(kIdNext); }
Step finish() { return click(kIdFinish); }
Step apply() { return click(kIdApply); }
Step ok() { return click(kIdOk); }
Step cancel() { return click(kIdCancel); }
Step expect_text(int id, std::string text) {
    Step s = make(Step::Kind::ExpectText, id);
    s.text = std::move(text);
    return s;
}
Step expect_enabled(int id, bool on) {
    Step s = make(Step::Kind::ExpectEnabled, id);
    s.flag = on;
    return s;
}
Step expect_visible(int id, bool on) {
    Step s = make(Step::Kind::ExpectVisible, id);
    s.flag = on;
    return s;
}
Step expect_length(int id, int n) {
    Step s = make(Step::Kind::ExpectLength, id);
    s.number = n;
    return s;
}
Step expect_page(int index) {
    Step s = make(Step::Kind::ExpectPage);
    s.number = index;
    return s;
}
Step expect_message_box(std::string text, int answer) {
    Step s = make(Step::Kind::ExpectMessageBox);
    s.text = std::move(text);
    // 0 stands for the box's default button.
    s.number = answer;
    return s;
}
Step expect_file_dialog(std::vector<std::string> paths) {
    Step s = make(Step::Kind::ExpectFileDialog);
    // An empty list means the user cancels.
    s.paths = std::move(paths);
    return s;
}
Step advance(std::uint64_t ms) {
    Step s = make(Step::Kind::Advance);
    // Held in an int, so one step can advance by up to 2147483647 ms, about 24 days.
    s.number = int(ms);
    return s;
}
Step post_card(CardEvent event) {
    Step s = make(Step::Kind::PostCard);
    s.event = std::move(event);
    return s;
}
Step wait_posted(int count) {
    Step s = make(Step::Kind::WaitPosted);
    // The count is a total since the host was built, including events from post_card steps: after
    // wait_posted(2), two more events are awaited with wait_posted(4).
    s.number = count;
    return s;
}
Step expect_end(int result) {
    Step s = make(Step::Kind::ExpectEnd);
    s.number = result;
    return s;
}
} // namespace step

// The thread that builds the host becomes its UI thread; dialogs and prompts from others are
// handed over to it.
ScriptedUiHost::ScriptedUiHost(std::vector<Step> script)
    : ui_thread_(std::this_thread::get_id()), script_(std::move(script)) {}

ScriptedUiHost::~ScriptedUiHost() {
    if (current_host() == this) set_current_host(nullptr);
}

void ScriptedUiHost::fail(std::string what) {
    if (failure_.empty()) failure_ = std::move(what);
    log_.push_back("failed: " + failure_);
    // Ends the models of outer dialogs too, so that their run_here() loops stop as well once
    // control is back in them.
    for (auto& [serial, m] : open_) m->end(kIdHostFailed);
}

std::string ScriptedUiHost::verdict() const {
    if (!failure_.empty()) return failure_;
    if (next_ < script_.size())
        return "step " + std::to_string(next_ + 1) + " (" + kind_name(script_[next_].kind) +
               ") and later ones were never run";
    return {};
}

// Runs fn on the UI thread and blocks the calling thread for its result. The state is shared by
// the waiting caller and the queued function, because a caller that times out leaves before the
// function is dropped.
int ScriptedUiHost::hand_over(std::function<int()> fn) {
    struct Call {
        std::mutex lock;
        std::condition_variable done_cv;
        bool done = false;
        bool abandoned = false;
        int result = kIdHostFailed;
    };
    auto call = std::make_shared<Call>();
    {
        std::lock_guard<std::mutex> g(lock_);
        calls_.push_back([call, fn = std::move(fn)] {
            {
                std::lock_guard<std::mutex> cg(call->lock);
                // fn refers to objects of the caller, so a call not begun before the caller gave
                // up must not start.
                if (call->abandoned) return;
            }
            // Runs without call->lock, as fn may keep a whole dialog open and the caller needs the
            // lock to wake and time out.
            int r = fn();
            std::lock_guard<std::mutex> cg(call->lock);
            call->result = r;
            call->done = true;
            call->done_cv.notify_all();
        });
    }
    changed_.notify_all();
    std::unique_lock<std::mutex> cg(call->lock);
    if (!call->done_cv.wait_for(cg, kHandOverTimeout, [&] { return call->done; })) {
        call->abandoned = true;
        return kIdHostFailed;
    }
    return call->result;
}

int ScriptedUiHost::run_modal(Modal& model) {
    if (!on_ui_thread()) return hand_over([this, &model] { return run_here(model); });
    return run_here(model);
}

void ScriptedUiHost::run_handed_over() {
    // Takes one call at a time and runs it without lock_: the call may open a dialog, whose loop
    // and post() take the same lock.
    for (;;) {
        std::function<void()> call;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (calls_.empty()) return;
            call = std::move(calls_.front());
            calls_.pop_front();
        }
        call();
    }
}

// For a UI thread with no dialog open. The count covers calls taken here; a prompt handed over
// while one of their dialogs is open is served by that dialog's loop and does not count.
void ScriptedUiHost::serve(int count) {
    for (int i = 0; i < count; ++i) {
        std::function<void()> call;
        {
            std::unique_lock<std::mutex> g(lock_);
            if (!changed_.wait_for(g, kHandOverTimeout, [&] { return !calls_.empty(); })) {
                g.unlock();
                fail("no dialog was handed to the UI thread (" + std::to_string(i) + " of " +
                     std::to_string(count) + " came)");
                return;
            }
            call = std::move(calls_.front());
            calls_.pop_front();
        }
        call();
    }
}

int ScriptedUiHost::run_here(Modal& model) {
    // The serial names this run of the model. A later model may lie at the same address, and an
    // event meant for the closed one must not reach it.
    std::uint64_t serial = next_serial_++;
    {
        // serials_ mirrors open_ for post(), which other threads may call, and is therefore kept
        // under the lock; open_ is used on the UI thread alone.
        std::lock_guard<std::mutex> g(lock_);
        serials_.emplace_back(&model, serial);
    }
    open_.emplace_back(serial, &model);
    log_.push_back("open " + quoted(model.caption));
    // Comes after both entries, so that an event posted while the model starts already finds it.
    model.start(this);
    while (!model.ended()) {
        // fail() ends the models open at that time; one opened afterwards is ended here before it
        // takes a step.
        if (!failure_.empty()) {
            model.end(kIdHostFailed);
            break;
        }
        dispatch_posted();
        if (model.ended()) break;
        if (next_ >= script_.size()) {
            fail("the script ended while " + quoted(model.caption) + " was open");
            continue;
        }
        // next_ moves on before the step runs, because a dialog opened by the step reads the
        // script from there.
        Step s = script_[next_++];
        run_step(model, s);
    }
    // The timers go first, so that none can fire into a finished model.
    timers_.kill_all(&model);
    model.finish();
    std::erase_if(open_, [&](const auto& e) { return e.first == serial; });
    {
        std::lock_guard<std::mutex> g(lock_);
        std::erase_if(serials_, [&](const auto& e) { return e.second == serial; });
    }
    log_.push_back("end " + quoted(model.caption) + " " + std::to_string(model.result()));
    // ExpectEnd is optional and is taken by the dialog that has just closed, so with nested
    // dialogs the inner one's comes first. A mismatch is a failure but does not change the result
    // returned.
    if (failure_.empty() && next_ < script_.size() && script_[next_].kind == Step::Kind::ExpectEnd) {
        const Step& s = script_[next_++];
        if (s.number != model.result())
            fail(quoted(model.caption) + " ended with " + std::to_string(model.result()) + ", expected " +
                 std::to_string(s.number));
    }
    return model.result();
}

void ScriptedUiHost::post(const Modal& model, CardEvent event) {
    {
        // May run on another thread. An event for a model that is not open is not counted in
        // posted_total_ either, so wait_posted() does not see it.
        std::lock_guard<std::mutex> g(lock_);
        auto it = std::find_if(serials_.begin(), serials_.end(), [&](const auto& e) { return e.first == &model; });
        if (it == serials_.end()) return; // not open: nobody to tell
        posted_.push_back({it->second, std::move(event)});
        ++posted_total_;
    }
    changed_.notify_all();
}

void ScriptedUiHost::dispatch_posted() {
    // Prompts other threads handed over while a dialog is open come up
    // above it, as they would on a window thread.
    run_handed_over();
    std::deque<Posted> batch;
    {
        std::lock_guard<std::mutex> g(lock_);
        // The swap frees the lock before handlers run, since they may post again; such events wait
        // for the next round.
        batch.swap(posted_);
    }
    for (auto& p : batch) {
        auto it = std::find_if(open_.begin(), open_.end(), [&](const auto& e) { return e.first == p.serial; });
        // The dialog may have closed since the event was posted. Outer dialogs get theirs too
        // while an inner one is open.
        if (it == open_.end() || it->second->ended()) continue;
        it->second->current().on_card_event(p.event);
    }
}

int ScriptedUiHost::message_box(const MessageBoxRequest& request) {
    auto buttons = buttons_of(request.buttons);
    if (!on_ui_thread()) return hand_over([this, &request] { return message_box(request); });
    ++message_boxes_;
    std::string shown = quoted(request.caption + ": " + request.text);
    log_.push_back("message box " + shown);
    // After a failure the model still needs an answer to get out; it gets the last button, and the
    // script is not read.
    if (!failure_.empty()) return buttons.back();
    // The step's text need only be a part of the message: "refused" matches "The value is
    // refused".
    if (next_ >= script_.size() || script_[next_].kind != Step::Kind::ExpectMessageBox ||
        request.text.find(script_[next_].text) == std::string::npos) {
        fail("unexpected message box " + shown);
        return buttons.back();
    }
    const Step& s = script_[next_++];
    int answer = s.number == 0 ? default_button_of(request) : s.number;
    if (std::find(buttons.begin(), buttons.end(), answer) == buttons.end()) {
        fail(std::string("the message box ") + shown + " has no button " + button_name(answer));
        return buttons.back();
    }
    log_.push_back(std::string("answer ") + button_name(answer));
    return answer;
}

int ScriptedUiHost::file_dialog(const FileDialogRequest& request, std::vector<std::string>* paths) {
    // Emptied first, so a caller that gets kIdCancel also has no paths; paths may be null.
    if (paths) paths->clear();
    std::string shown = quoted(request.title);
    if (!on_ui_thread()) return hand_over([this, &request, paths] { return file_dialog(request, paths); });
    last_file_dialog_ = request;
    log_.push_back(std::string(request.save ? "save" : "open") + " file dialog " + shown);
    if (!failure_.empty()) return kIdCancel;
    if (next_ >= script_.size() || script_[next_].kind != Step::Kind::ExpectFileDialog) {
        fail("unexpected file dialog " + shown);
        return kIdCancel;
    }
    const Step& s = script_[next_++];
    if (s.paths.empty()) return kIdCancel;
    // More than one file fits just an open dialog with multi_select, not a save dialog.
    if (s.paths.size() > 1 && (!request.multi_select || request.save)) {
        fail("the file dialog " + shown + " takes one file, the script chose " + std::to_string(s.paths.size()));
        return kIdCancel;
    }
    if (paths) *paths = s.paths;
    return kIdOk;
}

void ScriptedUiHost::set_timer(Page& page, int id, std::uint64_t period_ms) {
    timers_.set(&page, id, period_ms, clock_.now_ms());
}
void ScriptedUiHost::kill_timer(Page& page, int id) { timers_.kill(&page, id); }
// A depth, not a flag, so waits may nest; a call must pair with end_wait().
void ScriptedUiHost::begin_wait() { ++wait_depth_; }
void ScriptedUiHost::end_wait() { --wait_depth_; }

void ScriptedUiHost::run_step(Modal& model, const Step& s) {
    using K = Step::Kind;
    Page& page = model.current();
    std::string where = " of " + quoted(model.caption);
    std::string name = std::to_string(s.id);
    // Steps that type, clear, select or check look on the shown page; clicks and the text, enabled
    // and visible expectations also find the model's own buttons, such as Next or Apply. A missing
    // control is reported here, so the cases just return.
    auto need = [&](bool page_only) -> Control* {
        Control* c = page_only ? page.control(s.id) : model.find(s.id);
        if (!c) fail("no control " + name + where);
        return c;
    };
    switch (s.kind) {
    case K::Type: {
        Control* c = need(true);
        if (!c) return;
        // A password edit's text never reaches the log.
        log_.push_back(c->password ? "type " + std::to_string(to_ui_text(s.text).size()) + " characters into " + name
                                   : "type " + quoted(s.text) + " into " + name);
        // Hidden counts as not enabled. Characters the edit refuses are no failure; expect_length
        // checks what was kept.
        if (!c->enabled || !c->visible) return fail("control " + name + where + " is not enabled");
        (void)page.user_type(s.id, s.text);
        return;
    }
    case K::Clear:
        if (need(true)) page.user_clear(s.id);
        return;
    case K::Click: {
        Control* c = need(false);
        if (!c) return;
        log_.push_back("click " + name);
        // A refused click, such as Next on a page that says no, is no failure here; expect_page
        // tells.
        if (!c->enabled || !c->visible) return fail("control " + name + where + " is not enabled");
        (void)model.user_click(s.id);
        return;
    }
    case K::Enter:
        log_.push_back("enter");
        if (!page.user_enter()) fail("no enabled default button" + where);
        return;
    case K::Select: {
        Control* c = need(true);
        if (!c) return;
        if (s.number < 0 || std::size_t(s.number) >= c->items.size())
            return fail("control " + name + where + " has no item " + std::to_string(s.number));
        page.user_select(s.id, s.number);
        return;
    }
    case K::Check: {
        Control* c = need(true);
        if (!c) return;
        if (!c->enabled || !c->visible) return fail("control " + name + where + " is not enabled");
        page.user_check(s.id, s.flag);
        return;
    }
    case K::SelectPage:
        if (!model.select_page(std::size_t(s.number)))
            fail("no page " + std::to_string(s.number) + where);
        return;
    case K::ExpectText: {
        Control* c = need(false);
        if (!c) return;
        // Failing here keeps the password out of the failure text; its length can be tested with
        // expect_length.
        if (c->password) return fail("the text of password edit " + name + " is not for reading");
        if (c->text != s.text)
            fail("control " + name + where + " shows " + quoted(c->text) + ", expected " + quoted(s.text));
        return;
    }
    case K::ExpectEnabled: {
        Control* c = need(false);
        if (c && c->enabled != s.flag)
            fail("control " + name + where + (c->enabled ? " is enabled" : " is disabled"));
        return;
    }
    case K::ExpectVisible: {
        Control* c = need(false);
        if (c && c->visible != s.flag) fail("control " + name + where + (c->visible ? " is shown" : " is hidden"));
        return;
    }
    case K::ExpectLength: {
        Control* c = need(true);
        if (c && characters(*c) != std::size_t(s.number))
            fail("control " + name + where + " holds " + std::to_string(characters(*c)) + " characters, expected " +
                 std::to_string(s.number));
        return;
    }
    case K::ExpectPage: {
        auto pages = model.pages();
        auto at = std::find(pages.begin(), pages.end(), &page) - pages.begin();
        if (at != s.number)
            fail(quoted(model.caption) + " shows page " + std::to_string(at) + ", expected " +
                 std::to_string(s.number));
        return;
    }
    case K::ExpectMessageBox:
        // A prompt that did open has consumed its step while the step before was still running;
        // reached here, there was none.
        return fail("expected a message box " + quoted(s.text) + ", none was shown" + where);
    case K::ExpectFileDialog: return fail("expected a file dialog, none was shown" + where);
    case K::Advance: {
        std::uint64_t until = clock_.now_ms() + std::uint64_t(s.number);
        std::uint64_t due = 0;
        Page* target = nullptr;
        int id = 0;
        // Timers fire one at a time with the clock set to their own due time, so a 100 ms timer
        // under advance(1000) sees 100, 200 and so on up to 1000. A handler may end the model or
        // fail the script, so both are tested before the next timer.
        while (failure_.empty() && !model.ended() && timers_.take_due(until, &due, &target, &id)) {
            clock_.set(due);
            target->on_timer(id);
        }
        // The whole time passes even if the dialog ended early.
        clock_.set(until);
        return;
    }
    // Goes through the same queue as events from other threads and is delivered before the next
    // step.
    case K::PostCard: post(model, s.event); return;
    case K::WaitPosted: {
        {
            std::unique_lock<std::mutex> g(lock_);
            if (!changed_.wait_for(g, kHandOverTimeout, [&] { return posted_total_ >= std::uint64_t(s.number); })) {
                std::uint64_t got = posted_total_;
                g.unlock();
                return fail("waited for " + std::to_string(s.number) + " posted events, " + std::to_string(got) +
                            " came");
            }
        }
        dispatch_posted();
        return;
    }
    case K::ExpectEnd:
        // A dialog that did end has its ExpectEnd consumed at the bottom of run_here().
        return fail("expected the end with " + std::to_string(s.number) + "; " + quoted(model.caption) +
                    " is still open");
    }
}

} // namespace vesk::ui
