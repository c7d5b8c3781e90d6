// The pinentry backend: one pinentry program per request, started with a
// socket pair as its standard input and output, spoken to in Assuan.
// Waiting on the program always waits on the cancel token as well, and a
// program that dies gives end of file: a failure, never a hang. A program
// that stops answering a plain command fails after kCommandWaitMs; the
// interactive commands (GETPIN, CONFIRM, MESSAGE) wait for the user.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/fd.h"
#include "core/runtime/os/trace.h"
#include "platform/ui/assuan.h"
#include "platform/ui/backend.h"

extern char** environ;

namespace vesk::ui {
namespace {

constexpr int kCommandWaitMs = 30000;
constexpr int kExitWaitMs = 5000;

// Joins the lines of a choice entry or a description for SETDESC.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) {
        if (!out.empty()) out += '\n';
        out += l;
    }
    return out;
}

// One running pinentry program.
class Session {
public:
    explicit Session(const CancelToken& token) : token_(token) {}
    ~Session() { stop(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    [[nodiscard]] std::uint32_t start(const std::string& program) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return VeskReportError(E_DIALOG_FAILED, "pinentry: socketpair failed: %s", std::strerror(errno));
        vyx::Fd ours(sv[0]), theirs(sv[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDOUT_FILENO);
        std::string name = program;
        char* argv[] = {name.data(), nullptr};
        pid_t pid = -1;
        int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            return VeskReportError(E_DIALOG_FAILED, "pinentry: cannot start %s: %s", program.c_str(), std::strerror(rc));
        pid_ = pid;
        pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        fd_ = std::move(ours);
        // The greeting, then where to ask: the terminal of the gpg-agent
        // convention (GPG_TTY, else our standard input's terminal).
        if (std::uint32_t rc2 = answer(false, kCommandWaitMs, nullptr)) return rc2;
        std::string tty;
        if (const char* t = std::getenv("GPG_TTY"); t && *t) tty = t;
        else if (const char* t2 = ::isatty(STDIN_FILENO) ? ::ttyname(STDIN_FILENO) : nullptr) tty = t2;
        if (!tty.empty())
            if (std::uint32_t rc2 = option("ttyname=" + tty)) return rc2;
        if (const char* term = std::getenv("TERM"); term && *term)
            if (std::uint32_t rc2 = option(std::string("ttytype=") + term)) return rc2;
        return 0;
    }

    // A setting; the program may refuse it.
    [[nodiscard]] std::uint32_t set(std::string_view command, const std::string& text) {
        if (text.empty()) return 0;
        std::uint32_t err = 0;
        return send(std::string(command) + " " + assuan::percent_encode(text), false, kCommandWaitMs, &err);
    }

    // An interactive command: 0 for OK, else the ERR code in *err (0 with
    // a failure code returned when the exchange itself failed).
    [[nodiscard]] std::uint32_t ask(std::string_view command, std::uint32_t* err, SecureBuffer* data = nullptr) {
        return send(std::string(command), data != nullptr, -1, err, data);
    }

private:
    [[nodiscard]] std::uint32_t option(const std::string& text) {
        std::uint32_t err = 0;
        return send("OPTION " + assuan::percent_encode(text), false, kCommandWaitMs, &err);
    }

    // Writes one command line and reads its answer. The answer's ERR code
    // goes to *err; the result is 0 unless the exchange failed.
    [[nodiscard]] std::uint32_t send(std::string line, bool data, int wait_ms, std::uint32_t* err,
                                     SecureBuffer* out = nullptr) {
        if (line.size() > assuan::kMaxLine) {
            // Cut at a character boundary and never inside an escape.
            std::size_t n = assuan::kMaxLine;
            while (n > 0 && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80) --n;
            std::size_t pct = line.rfind('%', n);
            if (pct != std::string::npos && n - pct < 3) n = pct;
            line.resize(n);
        }
        {
            const std::size_t space = line.find(' ');
            VESK_TRACE(TRC_DUMP, "UI: pinentry > %s\n", line.substr(0, space).c_str());
        }
        line += '\n';
        for (std::size_t done = 0; done < line.size();) {
            ssize_t n = ::send(fd_.get(), line.data() + done, line.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return VeskReportError(E_DIALOG_FAILED, "pinentry: the program went away");
            done += std::size_t(n);
        }
        return answer(data, wait_ms, err, out);
    }

    [[nodiscard]] std::uint32_t answer(bool data, int wait_ms, std::uint32_t* err, SecureBuffer* out = nullptr) {
        assuan::Response r(data);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        char chunk[512];
        while (r.status() == assuan::Response::Status::more) {
            int timeout = -1;
            if (wait_ms >= 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
                if (left.count() <= 0) return VeskReportError(E_DIALOG_FAILED, "pinentry: no answer in time");
                timeout = static_cast<int>(left.count());
            }
            pollfd p[2] = {{fd_.get(), POLLIN, 0}, {token_.fd(), POLLIN, 0}};
            int n = ::poll(p, 2, timeout);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return VeskReportError(E_DIALOG_FAILED, "pinentry: poll failed: %s", std::strerror(errno));
            if (token_.cancelled()) return VeskReportError(E_USER_CANCELED, "%s", "");
            if (n == 0) continue;
            ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                secure_wipe(chunk, sizeof chunk);
                return VeskReportError(E_DIALOG_FAILED, "pinentry: the program ended without an answer");
            }
            r.feed(chunk, std::size_t(got));
            secure_wipe(chunk, std::size_t(got));
        }
        if (r.status() == assuan::Response::Status::bad)
            return VeskReportError(E_DIALOG_FAILED, "pinentry: bad answer: %s", r.problem());
        if (r.status() == assuan::Response::Status::err) {
            VESK_TRACE(TRC_DUMP, "UI: pinentry < ERR %u\n", r.error_code());
            if (err) *err = r.error_code();
            return 0;
        }
        VESK_TRACE(TRC_DUMP, "UI: pinentry < OK\n");
        if (err) *err = 0;
        if (out) *out = std::move(r.data());
        return 0;
    }

    // Ends the program: BYE and a bounded wait, then a kill.
    void stop() noexcept {
        if (pid_ <= 0) return;
        if (fd_ && !token_.cancelled()) (void)::send(fd_.get(), "BYE\n", 4, MSG_NOSIGNAL | MSG_DONTWAIT);
        fd_.reset();
        bool gone = false;
        if (pidfd_ && !token_.cancelled()) {
            pollfd p{pidfd_.get(), POLLIN, 0};
            gone = ::poll(&p, 1, kExitWaitMs) == 1;
        }
        if (!gone) ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
    }

    const CancelToken& token_;
    vyx::Fd fd_;
    vyx::Fd pidfd_;
    pid_t pid_ = -1;
};

class PinentryBackend final : public IUiBackend {
public:
    explicit PinentryBackend(std::string program) : program_(std::move(program)) {}
    const char* name() const noexcept override { return kBackendPinentry; }

    std::uint32_t ask_pin(const PinPrompt& prompt, const CancelToken& token, SecureBuffer& pin) override {
        Session s(token);
        if (std::uint32_t rc = pin_dialog(s, prompt)) return rc;
        std::uint32_t err = 0;
        SecureBuffer typed;
        if (std::uint32_t rc = s.ask("GETPIN", &err, &typed)) return rc;
        if (err) return refused(err, "GETPIN");
        pin = std::move(typed);
        return 0;
    }

    std::uint32_t show_pinpad(const PinPrompt& prompt, const CancelToken& token) override {
        Session s(token);
        if (std::uint32_t rc = s.start(program_)) return rc;
        if (std::uint32_t rc = common(s, prompt.title, pin_description(prompt))) return rc;
        if (std::uint32_t rc = s.set("SETOK", prompt.cancel_label)) return rc;
        // Closing the message is the user's Cancel; the pad ends it by the token.
        std::uint32_t err = 0;
        if (std::uint32_t rc = s.ask("MESSAGE", &err)) return rc;
        return VeskReportError(E_USER_CANCELED, "%s", "");
    }

    std::uint32_t confirm(const std::string& title, const std::string& description,
                          const CancelToken& token) override {
        Session s(token);
        if (std::uint32_t rc = s.start(program_)) return rc;
        if (std::uint32_t rc = common(s, title, description)) return rc;
        std::uint32_t err = 0;
        if (std::uint32_t rc = s.ask("CONFIRM", &err)) return rc;
        return err ? refused(err, "CONFIRM") : 0;
    }

    std::uint32_t message(std::uint32_t kind, const std::string& title, const std::string& text,
                          const CancelToken& token) override {
        Session s(token);
        if (std::uint32_t rc = s.start(program_)) return rc;
        if (std::uint32_t rc = common(s, title, text)) return rc;
        std::uint32_t err = 0;
        if (std::uint32_t rc = s.ask("MESSAGE", &err)) return rc;
        // Closing a message any way is its OK.
        return 0;
    }

    // One entry at a time: OK takes it, "Next" (the not-OK button) shows
    // the next one, round and round, Cancel ends the choice.
    std::uint32_t choose(const std::string& title, const std::string& description,
                         const std::vector<Choice>& entries, const CancelToken& token,
                         std::size_t& chosen) override {
        if (entries.empty()) return VeskReportError(E_DIALOG_FAILED, "pinentry: nothing to choose from");
        Session s(token);
        if (std::uint32_t rc = s.start(program_)) return rc;
        if (std::uint32_t rc = s.set("SETTITLE", title)) return rc;
        if (std::uint32_t rc = s.set("SETOK", "OK")) return rc;
        if (std::uint32_t rc = s.set("SETNOTOK", "Next")) return rc;
        if (std::uint32_t rc = s.set("SETCANCEL", "Cancel")) return rc;
        for (std::size_t i = 0;; i = (i + 1) % entries.size()) {
            std::string text = description;
            if (!text.empty()) text += "\n\n";
            text += joined(entries[i].lines);
            text += "\n(" + std::to_string(i + 1) + " of " + std::to_string(entries.size()) + ")";
            if (std::uint32_t rc = s.set("SETDESC", text)) return rc;
            std::uint32_t err = 0;
            if (std::uint32_t rc = s.ask("CONFIRM", &err)) return rc;
            if (err == 0) {
                chosen = i;
                return 0;
            }
            if (assuan::error_part(err) != assuan::kErrNotConfirmed) return refused(err, "CONFIRM");
        }
    }

    std::uint32_t wait_card(const std::string& title, const std::string& text, const CancelToken& token) override {
        Session s(token);
        if (std::uint32_t rc = s.start(program_)) return rc;
        if (std::uint32_t rc = common(s, title, text)) return rc;
        if (std::uint32_t rc = s.set("SETOK", "Cancel")) return rc;
        std::uint32_t err = 0;
        if (std::uint32_t rc = s.ask("MESSAGE", &err)) return rc;
        return VeskReportError(E_USER_CANCELED, "%s", "");
    }

private:
    static std::string pin_description(const PinPrompt& p) {
        std::string d = p.description;
        if (!p.remaining.empty()) d += "\n" + p.remaining_label + " " + p.remaining;
        return d;
    }

    std::uint32_t common(Session& s, const std::string& title, const std::string& description) {
        if (std::uint32_t rc = s.set("SETTITLE", title)) return rc;
        return s.set("SETDESC", description);
    }

    std::uint32_t pin_dialog(Session& s, const PinPrompt& p) {
        if (std::uint32_t rc = s.start(program_)) return rc;
        if (std::uint32_t rc = common(s, p.title, pin_description(p))) return rc;
        if (std::uint32_t rc = s.set("SETPROMPT", p.prompt)) return rc;
        if (std::uint32_t rc = s.set("SETERROR", p.error)) return rc;
        if (std::uint32_t rc = s.set("SETOK", p.ok_label)) return rc;
        return s.set("SETCANCEL", p.cancel_label);
    }

    // Cancel (and a pinentry time-out or a "no") is the user's Cancel;
    // other codes are failures.
    static std::uint32_t refused(std::uint32_t err, const char* command) {
        std::uint32_t part = assuan::error_part(err);
        if (part == assuan::kErrCanceled || part == assuan::kErrNotConfirmed || part == assuan::kErrTimeout)
            return VeskReportError(E_USER_CANCELED, "%s", "");
        return VeskReportError(E_DIALOG_FAILED, "pinentry: %s failed with %u", command, err);
    }

    const std::string program_;
};

} // namespace

std::unique_ptr<IUiBackend> make_pinentry_backend(const std::string& program) {
    return std::make_unique<PinentryBackend>(program);
}

} // namespace vesk::ui
