#pragma once
// Prompts of library code that runs inside other programs (the PKCS#11
// module, logon, the GSS-API library, the signing host). No toolkit is ever
// loaded for them: a backend is an outside pinentry program spoken to over
// pipes, the controlling terminal, or a script (tests).
//
// Every call blocks until the user answered or the cancel token fired; the
// caller runs its watches (card removal, PIN pad, cancel requests) on
// another thread and fires the token. Results: 0 (OK, or the entered value),
// E_USER_CANCELED (6601) for Cancel or a fired token, E_DIALOG_FAILED (6605)
// when the prompt could not be shown (recorded in the thread's error record).
// PINs come back in a SecureBuffer and are never traced or formatted.
#include <atomic>
#include <cstdint>
#include <deque>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime/base/export.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk::ui {

// Ends a blocking backend call from another thread. The descriptor becomes
// readable once fired, so a backend waits for it beside its own input.
class VESK_EXPORT CancelToken {
public:
    CancelToken();
    ~CancelToken();
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    void cancel() noexcept;
    bool cancelled() const noexcept { return fired_.load(std::memory_order_acquire); }
    int fd() const noexcept { return fd_; }

private:
    std::atomic<bool> fired_{false};
    int fd_ = -1;
};

// A PIN request. `remaining` is the text of the remaining tries ("3",
// "65535" when the count could not be read, "?" after a failed re-read).
struct PinPrompt {
    std::string title;       // "PIN needed for authentication"
    std::string description; // the instruction; may hold line breaks
    std::string prompt;      // "PIN:"
    std::string remaining;
    std::string remaining_label; // "Remaining PIN attempts:"
    std::string error;       // the outcome of the last try ("Wrong PIN!"), or empty
    std::string ok_label;    // "Login", "Sign" or "OK"
    std::string cancel_label;
    std::uint32_t pin_type = 0;
};

// Message kinds of `display`: 0 plain, 1 information, 2 confirmation (OK and
// Cancel), 3 question, 4 warning, 5 error; other values are shown as plain.
inline constexpr std::uint32_t kMessagePlain = 0;
inline constexpr std::uint32_t kMessageConfirm = 2;
inline constexpr std::uint32_t kMessageError = 5;

// One entry of a choice: its lines (a certificate shows subject, issuer and
// validity).
struct Choice {
    std::vector<std::string> lines;
};

class IUiBackend {
public:
    virtual ~IUiBackend() = default;
    virtual const char* name() const noexcept = 0;

    // The PIN typed into `pin`.
    [[nodiscard]] virtual std::uint32_t ask_pin(const PinPrompt& prompt, const CancelToken& token,
                                                SecureBuffer& pin) = 0;
    // A PIN-pad request: shows the prompt without entry until the token
    // fires (the pad was used) or the user cancels.
    [[nodiscard]] virtual std::uint32_t show_pinpad(const PinPrompt& prompt, const CancelToken& token) = 0;
    // OK (0) or Cancel (6601); the description is shown line for line.
    [[nodiscard]] virtual std::uint32_t confirm(const std::string& title, const std::string& description,
                                                const CancelToken& token) = 0;
    // A message with an OK button; kind as above.
    [[nodiscard]] virtual std::uint32_t message(std::uint32_t kind, const std::string& title,
                                                const std::string& text, const CancelToken& token) = 0;
    // The index of the chosen entry into `chosen`.
    [[nodiscard]] virtual std::uint32_t choose(const std::string& title, const std::string& description,
                                               const std::vector<Choice>& entries, const CancelToken& token,
                                               std::size_t& chosen) = 0;
    // "Insert card in reader." until the token fires (a card arrived) or
    // the user cancels.
    [[nodiscard]] virtual std::uint32_t wait_card(const std::string& title, const std::string& text,
                                                  const CancelToken& token) = 0;
    // Whether the user asked to override remembered choices (SHIFT held on
    // Windows); no backend but the scripted one can tell.
    virtual bool shift_held() { return false; }
};

// The backend names of the configuration value.
inline constexpr const char* kBackendPinentry = "pinentry";
inline constexpr const char* kBackendTerminal = "terminal";
inline constexpr const char* kBackendNone = "none";

// Which backend serves: the user's value, else the machine's, else pinentry
// on a desktop, else the terminal when there is one, else none. Unknown
// values are skipped as if unset.
VESK_EXPORT std::string choose_backend(const std::string& user_value, const std::string& machine_value,
                                       bool desktop, bool terminal);
// Whether DISPLAY or WAYLAND_DISPLAY is set and not empty.
VESK_EXPORT bool desktop_present();
// Whether the process has a controlling terminal it can open.
VESK_EXPORT bool terminal_present();

// The backend of a name (null for "none" or an unknown name). `pinentry`
// is the program to run (a name on PATH or an absolute path).
VESK_EXPORT std::unique_ptr<IUiBackend> make_backend(const std::string& name, const std::string& pinentry);

// The pinentry backend over the program given.
VESK_EXPORT std::unique_ptr<IUiBackend> make_pinentry_backend(const std::string& program);
// The terminal backend on the terminal device given ("/dev/tty": the
// controlling terminal).
VESK_EXPORT std::unique_ptr<IUiBackend> make_terminal_backend(const std::string& device = "/dev/tty");

// A backend for tests: answers come from a queue, every prompt is recorded.
// A call without a queued answer, or with one of another kind, fails with
// E_DIALOG_FAILED and is recorded as unexpected.
class VESK_EXPORT ScriptedBackend final : public IUiBackend {
public:
    enum class Kind { pin, pinpad, confirm, message, choose, wait_card };
    enum class Reply {
        ok,         // confirm/message/pinpad/wait_card: OK; pin: the PIN; choose: the index
        cancel,     // the user pressed Cancel
        wait,       // blocks until the token fires, then answers Cancel
        fail,       // the prompt could not be shown
    };
    struct Answer {
        Kind kind;
        Reply reply = Reply::ok;
        SecureBuffer pin;
        std::size_t index = 0;
    };
    struct Prompt {
        Kind kind;
        std::string title;
        std::string text;      // description, message text
        PinPrompt pin;         // for pin and pinpad
        std::vector<Choice> entries;
        bool unexpected = false;
    };

    const char* name() const noexcept override { return "scripted"; }
    std::uint32_t ask_pin(const PinPrompt& prompt, const CancelToken& token, SecureBuffer& pin) override;
    std::uint32_t show_pinpad(const PinPrompt& prompt, const CancelToken& token) override;
    std::uint32_t confirm(const std::string& title, const std::string& description,
                          const CancelToken& token) override;
    std::uint32_t message(std::uint32_t kind, const std::string& title, const std::string& text,
                          const CancelToken& token) override;
    std::uint32_t choose(const std::string& title, const std::string& description,
                         const std::vector<Choice>& entries, const CancelToken& token,
                         std::size_t& chosen) override;
    std::uint32_t wait_card(const std::string& title, const std::string& text, const CancelToken& token) override;
    bool shift_held() override { return shift_.load(); }

    // The test's side.
    void push(Kind kind, Reply reply = Reply::ok);
    void push_pin(std::string_view pin);
    void push_choice(std::size_t index);
    void set_shift(bool held) { shift_ = held; }
    std::vector<Prompt> prompts() const;
    std::size_t pending() const;
    // Waits until `count` prompts were shown; false after the time-out.
    bool wait_for_prompts(std::size_t count, int timeout_ms = 30000) const;

private:
    std::uint32_t answer(Prompt prompt, const CancelToken& token, Answer* out);

    mutable std::mutex lock_; // guards answers_ and prompts_
    mutable std::condition_variable shown_;
    std::deque<Answer> answers_;
    std::vector<Prompt> prompts_;
    std::atomic<bool> shift_{false};
};

} // namespace vesk::ui
