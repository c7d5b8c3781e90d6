/*
 * Picks and creates the backend that shows prompts, provides the token that ends a blocked prompt,
 * and implements the scripted backend. There, each prompt call builds a record and passes it to
 * `answer`, which matches it against the front of the queue, stores it, wakes waiting tests and
 * turns the reply into a result code. Prompts and tests may run on different threads: one mutex
 * guards the queue and the records, and it is never held while a call waits for the token.
 */
#include "platform/ui/backend.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "core/runtime/base/errors.h"

namespace vesk::ui {

CancelToken::CancelToken() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelToken::~CancelToken() {
    if (fd_ >= 0) ::close(fd_);
}

void CancelToken::cancel() noexcept {
    // Only the first call writes. The flag is set before the descriptor becomes readable, so a
    // thread woken by poll already sees `cancelled()` as true.
    if (fired_.exchange(true, std::memory_order_acq_rel)) return;
    if (fd_ >= 0) {
        std::uint64_t one = 1;
        (void)!::write(fd_, &one, sizeof one);
    }
}

namespace {

bool known(const std::string& v) {
    return v == kBackendPinentry || v == kBackendTerminal || v == kBackendNone;
}

bool set_and_not_empty(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

} // namespace

std::string choose_backend(const std::string& user_value, const std::string& machine_value, bool desktop,
                           bool terminal) {
    // "none" is a known name too, so a user can turn prompts off even on a desktop, whatever the
    // machine value says.
    if (known(user_value)) return user_value;
    if (known(machine_value)) return machine_value;
    if (desktop) return kBackendPinentry;
    if (terminal) return kBackendTerminal;
    return kBackendNone;
}

bool desktop_present() { return set_and_not_empty("DISPLAY") || set_and_not_empty("WAYLAND_DISPLAY"); }

bool terminal_present() {
    // /dev/tty stands for the controlling terminal, and opening it fails in a process without one,
    // such as a daemon.
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::unique_ptr<IUiBackend> make_backend(const std::string& name, const std::string& pinentry) {
    if (name == kBackendPinentry) return make_pinentry_backend(pinentry.empty() ? "pinentry" : pinentry);
    if (name == kBackendTerminal) return make_terminal_backend();
    return nullptr;
}

// --- the scripted backend

void ScriptedBackend::push(Kind kind, Reply reply) {
    std::lock_guard g(lock_);
    answers_.push_back(Answer{kind, reply, {}, 0});
}

void ScriptedBackend::push_pin(std::string_view pin) {
    std::lock_guard g(lock_);
    answers_.push_back(Answer{Kind::pin, Reply::ok, SecureBuffer(pin), 0});
}

void ScriptedBackend::push_choice(std::size_t index) {
    std::lock_guard g(lock_);
    answers_.push_back(Answer{Kind::choose, Reply::ok, {}, index});
}

// Returns a copy made under the lock, as another thread may be adding a prompt.
std::vector<ScriptedBackend::Prompt> ScriptedBackend::prompts() const {
    std::lock_guard g(lock_);
    return prompts_;
}

std::size_t ScriptedBackend::pending() const {
    std::lock_guard g(lock_);
    return answers_.size();
}

bool ScriptedBackend::wait_for_prompts(std::size_t count, int timeout_ms) const {
    std::unique_lock g(lock_);
    // Counts all prompts since construction, unexpected ones included, so `count` is a running
    // total and not a number of new prompts. Returns at once when it is already reached.
    return shown_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return prompts_.size() >= count; });
}

std::uint32_t ScriptedBackend::answer(Prompt prompt, const CancelToken& token, Answer* out) {
    Answer a{prompt.kind, Reply::fail, {}, 0};
    bool unexpected = false;
    {
        std::lock_guard g(lock_);
        // A mismatch leaves the queued answer in place: with a pin answer in front, a confirm
        // prompt fails and the next pin prompt still gets its PIN.
        if (answers_.empty() || answers_.front().kind != prompt.kind) {
            prompt.unexpected = unexpected = true;
        } else {
            a = std::move(answers_.front());
            answers_.pop_front();
        }
        // The record is stored before any waiting, so a test can see the prompt in
        // `wait_for_prompts` and then fire the token. `prompt` is moved from here, which is why
        // `unexpected` has its own local copy.
        prompts_.push_back(std::move(prompt));
    }
    shown_.notify_all();
    if (unexpected) return VeskReportError(E_DIALOG_FAILED, "scripted backend: unexpected prompt");
    switch (a.reply) {
    case Reply::ok:
        // `out` is null for confirm and message, where the result code says it all.
        if (out) *out = std::move(a);
        return 0;
    case Reply::cancel:
        return VeskReportError(E_USER_CANCELED, "%s", "");
    case Reply::wait: {
        // poll can return early, for instance on a signal, so the flag decides and not the return
        // value of poll.
        pollfd p{token.fd(), POLLIN, 0};
        while (!token.cancelled()) (void)::poll(&p, 1, -1);
        return VeskReportError(E_USER_CANCELED, "%s", "");
    }
    case Reply::fail:
        break;
    }
    return VeskReportError(E_DIALOG_FAILED, "scripted backend: the prompt failed");
}

std::uint32_t ScriptedBackend::ask_pin(const PinPrompt& prompt, const CancelToken& token, SecureBuffer& pin) {
    Answer a{Kind::pin, Reply::ok, {}, 0};
    Prompt p{Kind::pin, prompt.title, prompt.description, prompt, {}, false};
    if (std::uint32_t rc = answer(std::move(p), token, &a)) return rc;
    // Reached only on success; after a cancel or a failure the caller's buffer is untouched.
    pin = std::move(a.pin);
    return 0;
}

std::uint32_t ScriptedBackend::show_pinpad(const PinPrompt& prompt, const CancelToken& token) {
    Answer a{Kind::pinpad, Reply::ok, {}, 0};
    // Reply::ok gives 0 once the token fires, as if the pad had been used; Reply::wait also blocks
    // until then, but inside `answer`, and gives E_USER_CANCELED.
    if (std::uint32_t rc = answer(Prompt{Kind::pinpad, prompt.title, prompt.description, prompt, {}, false}, token, &a))
        return rc;
    // OK on a PIN pad prompt means: wait for the pad.
    pollfd p{token.fd(), POLLIN, 0};
    while (!token.cancelled()) (void)::poll(&p, 1, -1);
    return 0;
}

std::uint32_t ScriptedBackend::confirm(const std::string& title, const std::string& description,
                                       const CancelToken& token) {
    return answer(Prompt{Kind::confirm, title, description, {}, {}, false}, token, nullptr);
}

std::uint32_t ScriptedBackend::message(std::uint32_t kind, const std::string& title, const std::string& text,
                                       const CancelToken& token) {
    return answer(Prompt{Kind::message, title, text, {}, {}, false}, token, nullptr);
}

std::uint32_t ScriptedBackend::choose(const std::string& title, const std::string& description,
                                      const std::vector<Choice>& entries, const CancelToken& token,
                                      std::size_t& chosen) {
    Answer a{Kind::choose, Reply::ok, {}, 0};
    if (std::uint32_t rc = answer(Prompt{Kind::choose, title, description, {}, entries, false}, token, &a)) return rc;
    // The scripted index is checked only now, when the entries are known: index 2 with two entries
    // fails. The answer is used up by then, and `chosen` stays as it was.
    if (a.index >= entries.size()) return VeskReportError(E_DIALOG_FAILED, "scripted backend: no such entry");
    chosen = a.index;
    return 0;
}

std::uint32_t ScriptedBackend::wait_card(const std::string& title, const std::string& text,
                                         const CancelToken& token) {
    Answer a{Kind::wait_card, Reply::ok, {}, 0};
    // A cancel or failure returns here at once; an ok goes on to block until the token fires,
    // which stands for the card's arrival.
    if (std::uint32_t rc = answer(Prompt{Kind::wait_card, title, text, {}, {}, false}, token, &a)) return rc;
    pollfd p{token.fd(), POLLIN, 0};
    while (!token.cancelled()) (void)::poll(&p, 1, -1);
    return 0;
}

} // namespace vesk::ui
