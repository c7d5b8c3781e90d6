#pragma once
// The host a program runs its dialogs on. Everything that touches a model
// happens on the host's UI thread: run_modal from another thread is handed
// over and waited for, and post hands a copy of an event over and returns
// at once. This keeps card-event threads from entering handlers or waiting
// on the window thread.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/base/export.h"

namespace vesk::ui {

class VESK_EXPORT Modal;
class VESK_EXPORT Page;

// Results of modal dialogs and message boxes (the Windows numbers, which
// the dialogs' callers compare against).
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdAbort = 3;
inline constexpr int kIdRetry = 4;
inline constexpr int kIdIgnore = 5;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;
// A model that its host had to end (a script that failed, a host going away).
inline constexpr int kIdHostFailed = -1;

// Milliseconds on a clock the host's timers run on; tests use ManualClock.
class VESK_EXPORT Clock {
public:
    virtual ~Clock() = default;
    virtual std::uint64_t now_ms() const = 0;
};
class VESK_EXPORT SteadyClock final : public Clock {
public:
    std::uint64_t now_ms() const override;
};
class VESK_EXPORT ManualClock final : public Clock {
public:
    std::uint64_t now_ms() const override;
    void set(std::uint64_t ms);
    void advance(std::uint64_t ms);

private:
    mutable std::mutex lock_;
    std::uint64_t now_ = 0;
};

enum class Buttons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel, AbortRetryIgnore };
enum class Icon { None, Information, Warning, Error, Question };
// The buttons of a kind, in the order they are shown.
VESK_EXPORT std::vector<int> buttons_of(Buttons kind);
// "OK", "Cancel", "Yes", ... for a result id; "?" for others.
VESK_EXPORT const char* button_name(int id);

struct MessageBoxRequest {
    std::string text;
    std::string caption;
    Buttons buttons = Buttons::Ok;
    Icon icon = Icon::None;
    int default_button = 0; // 0: the first button of the kind
    bool task_modal = false;
};
// The button Enter presses: the request's default when it is one of the
// kind's buttons, else the first.
VESK_EXPORT int default_button_of(const MessageBoxRequest& request);

struct FileFilter {
    std::string name;     // "Certificates"
    std::string patterns; // "*.cer;*.crt"
};
struct FileDialogRequest {
    bool save = false;
    std::string title;
    std::vector<FileFilter> filters;
    bool multi_select = false;
    std::string initial_folder; // the caller remembers the last choice and passes it here
    std::string file_name;      // proposed name (save)
};

struct CardEvent {
    enum class Kind { Inserted, Removed, ReaderAdded, ReaderRemoved };
    Kind kind = Kind::Inserted;
    std::string reader;
    std::vector<std::uint8_t> atr;
};

class VESK_EXPORT IUiHost {
public:
    virtual ~IUiHost() = default;
    // Runs `model` on the UI thread until it ends; its result code.
    virtual int run_modal(Modal& model) = 0;
    // A copy of `event` for `model`'s card-event handler on the UI thread;
    // dropped when the model has ended by then. Never waits.
    virtual void post(const Modal& model, CardEvent event) = 0;
    virtual int message_box(const MessageBoxRequest& request) = 0;
    // kIdOk with the chosen paths, or kIdCancel.
    virtual int file_dialog(const FileDialogRequest& request, std::vector<std::string>* paths) = 0;
    // A timer of `page` firing its timer handler every `period_ms` until killed
    // or the model ends; setting an existing id restarts it.
    virtual void set_timer(Page& page, int id, std::uint64_t period_ms) = 0;
    virtual void kill_timer(Page& page, int id) = 0;
    virtual void begin_wait() = 0;
    virtual void end_wait() = 0;
};

// The host of this process; none set = no dialogs (message_box keeps its
// stderr and syslog form).
VESK_EXPORT void set_current_host(IUiHost* host);
VESK_EXPORT IUiHost* current_host();

// The wait cursor while it lives; guards nest.
class WaitCursor {
public:
    explicit WaitCursor(IUiHost* host) : host_(host) {
        if (host_) host_->begin_wait();
    }
    ~WaitCursor() {
        if (host_) host_->end_wait();
    }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

private:
    IUiHost* host_;
};

// The timers of a host, due by a clock. Not locked: the UI thread owns it.
class VESK_EXPORT TimerQueue {
public:
    void set(Page* page, int id, std::uint64_t period_ms, std::uint64_t now);
    void kill(Page* page, int id);
    void kill_all(const Modal* model);
    // The earliest timer due at or before `until`: its page and id, and it is
    // re-armed one period later. False when none is due.
    bool take_due(std::uint64_t until, std::uint64_t* due, Page** page, int* id);

private:
    struct Timer {
        Page* page;
        int id;
        std::uint64_t period;
        std::uint64_t due;
    };
    std::vector<Timer> timers_;
};

} // namespace vesk::ui
