/*
 * Holds the toolkit-free parts of a dialog host: clocks, message box button rules, the
 * process-wide host pointer and the timer queue. The queue never reads a clock itself; its caller
 * passes the time in and calls `take_due` until it returns false.
 */
#include "platform/ui/model/host.h"

#include <atomic>
#include <chrono>

#include "platform/ui/model/model.h"

namespace vesk::ui {

std::uint64_t SteadyClock::now_ms() const {
    using namespace std::chrono;
    return std::uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::uint64_t ManualClock::now_ms() const {
    std::lock_guard<std::mutex> g(lock_);
    return now_;
}
void ManualClock::set(std::uint64_t ms) {
    std::lock_guard<std::mutex> g(lock_);
    now_ = ms;
}
void ManualClock::advance(std::uint64_t ms) {
    std::lock_guard<std::mutex> g(lock_);
    now_ += ms;
}

std::vector<int> buttons_of(Buttons kind) {
    switch (kind) {
    case Buttons::Ok: return {kIdOk};
    case Buttons::OkCancel: return {kIdOk, kIdCancel};
    case Buttons::YesNo: return {kIdYes, kIdNo};
    case Buttons::YesNoCancel: return {kIdYes, kIdNo, kIdCancel};
    case Buttons::RetryCancel: return {kIdRetry, kIdCancel};
    case Buttons::AbortRetryIgnore: return {kIdAbort, kIdRetry, kIdIgnore};
    }
    return {kIdOk};
}

const char* button_name(int id) {
    switch (id) {
    case kIdOk: return "OK";
    case kIdCancel: return "Cancel";
    case kIdAbort: return "Abort";
    case kIdRetry: return "Retry";
    case kIdIgnore: return "Ignore";
    case kIdYes: return "Yes";
    case kIdNo: return "No";
    default: return "?";
    }
}

int default_button_of(const MessageBoxRequest& request) {
    auto buttons = buttons_of(request.buttons);
    // A default of 0 matches no id, and OK is not among the YesNo buttons, so both cases end at
    // the first button.
    for (int b : buttons)
        if (b == request.default_button) return b;
    return buttons.front();
}

namespace {
// Not owned: a host must be replaced or reset to null here before it is destroyed.
std::atomic<IUiHost*> g_host{nullptr};
}
void set_current_host(IUiHost* host) { g_host.store(host); }
IUiHost* current_host() { return g_host.load(); }

void TimerQueue::set(Page* page, int id, std::uint64_t period_ms, std::uint64_t now) {
    // Keeps one timer per page and id, so setting it again restarts the period.
    kill(page, id);
    // A zero period would fire without end within one advance.
    if (period_ms == 0) period_ms = 1;
    timers_.push_back({page, id, period_ms, now + period_ms});
}

void TimerQueue::kill(Page* page, int id) {
    std::erase_if(timers_, [&](const Timer& t) { return t.page == page && t.id == id; });
}

void TimerQueue::kill_all(const Modal* model) {
    // Asks each page for its owner, so it must run while the pages of all queued timers still
    // exist.
    std::erase_if(timers_, [&](const Timer& t) { return t.page->owner() == model; });
}

bool TimerQueue::take_due(std::uint64_t until, std::uint64_t* due, Page** page, int* id) {
    Timer* first = nullptr;
    // The strict comparison lets the timer set first win when two are due at the same time.
    for (auto& t : timers_)
        if (t.due <= until && (!first || t.due < first->due)) first = &t;
    if (!first) return false;
    *due = first->due;
    *page = first->page;
    *id = first->id;
    // Counts from the due time, not from `until`, so late calls lose no ticks: a period of 100 set
    // at 0 and taken until 350 yields 100, 200 and 300, then false.
    first->due += first->period;
    return true;
}

} // namespace vesk::ui
