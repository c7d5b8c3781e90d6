// The terminal backend: prompts on a terminal device (the controlling
// terminal by default), read one byte at a time in non-canonical mode with
// the terminal's echo and signals off, so that Ctrl-C, Ctrl-D and Escape
// cancel the prompt instead of the program; answers other than PINs are
// echoed by the backend. The settings are put back on every path.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/fd.h"
#include "platform/ui/backend.h"

namespace vesk::ui {
namespace {

// Caps the bytes read_bytes keeps of one line. Later bytes are still read but dropped, so typing
// 300 characters and Enter yields the first 259, and a backspace makes room again.
constexpr std::size_t kMaxInput = 259;

// Holds the terminal for one prompt. The caller must get 0 from open() before it writes or reads;
// going out of scope puts the saved settings back and then lets go of the descriptor.
class Terminal {
public:
    // Opens the terminal and puts it in the prompt's mode at once, before
    // anything is shown: a key typed ahead of the read is neither echoed by
    // the terminal nor lost.
    [[nodiscard]] std::uint32_t open(const std::string& device) {
        // O_NOCTTY keeps the device from becoming the process's controlling terminal, and
        // O_CLOEXEC keeps the descriptor out of programs started later.
        fd_.reset(::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!fd_) return VeskReportError(E_DIALOG_FAILED, "terminal: cannot open %s: %s", device.c_str(),
                                         std::strerror(errno));
        // This fails for a file or pipe. have_saved_ is still false then, so the destructor does
        // not apply the zeroed saved_.
        if (::tcgetattr(fd_.get(), &saved_) != 0)
            return VeskReportError(E_DIALOG_FAILED, "terminal: %s is no terminal", device.c_str());
        // Set before the mode is changed, so that the destructor also restores the settings when
        // tcsetattr reports failure.
        have_saved_ = true;
        termios raw = saved_;
        // Without ICANON each key arrives at once and Ctrl-D is an ordinary byte; without ISIG so
        // is Ctrl-C. Clearing IEXTEN stops keys such as Ctrl-V from being taken by the terminal.
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
        // With ICRNL off Enter arrives as '\r' and not '\n', which is why read_bytes ends a line
        // on either. With IXON off Ctrl-S cannot freeze the output.
        raw.c_iflag &= ~tcflag_t(IXON | ICRNL);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        // TCSANOW leaves unread input in the queue, where TCSAFLUSH would throw away keys typed
        // ahead.
        if (::tcsetattr(fd_.get(), TCSANOW, &raw) != 0)
            return VeskReportError(E_DIALOG_FAILED, "terminal: cannot set the terminal's mode");
        return 0;
    }
    ~Terminal() {
        // The members are destroyed after this body, so fd_ is still open here.
        if (have_saved_) (void)::tcsetattr(fd_.get(), TCSANOW, &saved_);
    }

    // Line breaks as they stand: the terminal's output processing makes
    // them CR LF.
    void write_text(const std::string& out) {
        // A write may take only part of the text, so the loop goes on from `done`. An error ends
        // it silently, as the callers get no result from here.
        for (std::size_t done = 0; done < out.size();) {
            ssize_t n = ::write(fd_.get(), out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += std::size_t(n);
        }
    }

    // One line into `line`: 0, 6601 (cancelled by key or token) or 6605.
    // Echoed by us when asked; a PIN is never echoed.
    [[nodiscard]] std::uint32_t read_line(SecureBuffer& line, bool echo, const CancelToken& token) {
        // Enter is not echoed in this mode, so the line break is written here after every outcome,
        // and whatever is shown next starts on a new line.
        std::uint32_t rc = read_bytes(line, echo, token);
        write_text("\n");
        return rc;
    }

private:
    std::uint32_t read_bytes(SecureBuffer& line, bool echo, const CancelToken& token) {
        for (;;) {
            // Waits without a time limit for a key or the token. Without the token's descriptor in
            // the set, a cancel from another thread would go unnoticed until the next key.
            pollfd p[2] = {{fd_.get(), POLLIN, 0}, {token.fd(), POLLIN, 0}};
            int n = ::poll(p, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            // Tested before the key is read, so a fired token wins when both are ready in the same
            // round.
            if (token.cancelled()) return VeskReportError(E_USER_CANCELED, "%s", "");
            // A hang-up together with POLLIN is let through, so that bytes still queued are read
            // before the prompt fails.
            if (n < 0 || ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p[0].revents & POLLIN)))
                return VeskReportError(E_DIALOG_FAILED, "terminal: the terminal went away");
            char c = 0;
            ssize_t got = ::read(fd_.get(), &c, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return VeskReportError(E_DIALOG_FAILED, "terminal: the terminal went away");
            if (c == '\r' || c == '\n') return 0;
            // These are Ctrl-C, Ctrl-D and Escape. Keys that send a sequence starting with Escape,
            // such as the arrows, therefore cancel too. What was typed is cleared first, so no
            // partial PIN is left in `line`.
            if (c == 3 || c == 4 || c == 27) {
                line.clear();
                return VeskReportError(E_USER_CANCELED, "%s", "");
            }
            // Terminals send either DEL or BS for the backspace key. On an empty line it does
            // nothing, so the prompt text is not rubbed out.
            if (c == 127 || c == 8) {
                if (!line.empty()) {
                    line.resize(line.size() - 1);
                    // Steps back, overwrites the character with a blank and steps back again, as
                    // "\b" alone only moves the cursor.
                    if (echo) write_text("\b \b");
                }
                continue;
            }
            if (line.size() >= kMaxInput) continue;
            line.append(&c, 1);
            if (echo) (void)!::write(fd_.get(), &c, 1);
            // The byte is in `line` by now; this keeps a copy of a PIN digit from staying on the
            // stack.
            secure_wipe(&c, 1);
        }
    }

    vyx::Fd fd_;
    termios saved_{};
    bool have_saved_ = false;
};

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 127 have where char is signed. The result is an ordinary string, so this is for menu
// answers and not for PINs.
std::string lower(const SecureBuffer& b) {
    std::string s(reinterpret_cast<const char*>(b.data()), b.size());
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Keeps only the device's path between prompts. Each prompt opens its own local Terminal, so every
// return restores the settings, and any code other than 0 from open or read_line goes straight to
// the caller.
class TerminalBackend final : public IUiBackend {
public:
    explicit TerminalBackend(std::string device) : device_(std::move(device)) {}
    const char* name() const noexcept override { return kBackendTerminal; }

    std::uint32_t ask_pin(const PinPrompt& p, const CancelToken& token, SecureBuffer& pin) override {
        Terminal t;
        if (std::uint32_t rc = t.open(device_)) return rc;
        t.write_text(header(p.title, p.description));
        if (!p.remaining.empty()) t.write_text(p.remaining_label + " " + p.remaining + "\n");
        if (!p.error.empty()) t.write_text(p.error + "\n");
        t.write_text((p.prompt.empty() ? std::string("PIN:") : p.prompt) + " ");
        // The PIN is typed into a local buffer and moved out only on success, so a cancelled or
        // failed prompt leaves the caller's `pin` as it was.
        SecureBuffer typed;
        if (std::uint32_t rc = t.read_line(typed, false, token)) return rc;
        pin = std::move(typed);
        return 0;
    }

    // Never returns 0: Enter, a cancel key and a fired token all give E_USER_CANCELED, and a
    // terminal failure gives E_DIALOG_FAILED.
    std::uint32_t show_pinpad(const PinPrompt& p, const CancelToken& token) override {
        Terminal t;
        if (std::uint32_t rc = t.open(device_)) return rc;
        t.write_text(header(p.title, p.description));
        if (!p.remaining.empty()) t.write_text(p.remaining_label + " " + p.remaining + "\n");
        t.write_text("(Enter: " + (p.cancel_label.empty() ? std::string("Cancel") : p.cancel_label) + ") ");
        SecureBuffer ignored;
        if (std::uint32_t rc = t.read_line(ignored, false, token)) return rc;
        return VeskReportError(E_USER_CANCELED, "%s", "");
    }

    std::uint32_t confirm(const std::string& title, const std::string& description,
                          const CancelToken& token) override {
        Terminal t;
        if (std::uint32_t rc = t.open(device_)) return rc;
        t.write_text(header(title, description));
        // An answer that is neither yes nor no, an empty line included, asks again; nothing counts
        // as consent by default.
        for (;;) {
            t.write_text("[o]k or [c]ancel? ");
            SecureBuffer answer;
            if (std::uint32_t rc = t.read_line(answer, true, token)) return rc;
            const std::string a = lower(answer);
            if (a == "o" || a == "ok" || a == "y" || a == "yes") return 0;
            if (a == "c" || a == "cancel" || a == "n" || a == "no") return VeskReportError(E_USER_CANCELED, "%s", "");
        }
    }

    std::uint32_t message(std::uint32_t kind, const std::string& title, const std::string& text,
                          const CancelToken& token) override {
        Terminal t;
        if (std::uint32_t rc = t.open(device_)) return rc;
        t.write_text(header(title, text));
        t.write_text("[Enter] ");
        SecureBuffer ignored;
        std::uint32_t rc = t.read_line(ignored, false, token);
        // A message asks for no decision, so dismissing it with Escape or by the token counts as
        // success; only a terminal failure is passed on.
        return rc == E_USER_CANCELED ? 0 : rc;
    }

    std::uint32_t choose(const std::string& title, const std::string& description,
                         const std::vector<Choice>& entries, const CancelToken& token,
                         std::size_t& chosen) override {
        // With no entries no number could be accepted, and the loop below could end only by a
        // cancel or a failure.
        if (entries.empty()) return VeskReportError(E_DIALOG_FAILED, "terminal: nothing to choose from");
        Terminal t;
        if (std::uint32_t rc = t.open(device_)) return rc;
        t.write_text(header(title, description));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& lines = entries[i].lines;
            for (std::size_t l = 0; l < lines.size(); ++l)
                t.write_text((l == 0 ? std::to_string(i + 1) + ") " : std::string("   ")) + lines[l] + "\n");
        }
        for (;;) {
            t.write_text("Number (empty: cancel): ");
            SecureBuffer answer;
            if (std::uint32_t rc = t.read_line(answer, true, token)) return rc;
            const std::string a = lower(answer);
            if (a.empty()) return VeskReportError(E_USER_CANCELED, "%s", "");
            std::size_t n = 0;
            // Up to six digits keep n at 999999 or less; a longer answer may wrap n but is refused
            // by this flag. "2" gives n = 2 and chosen = 1, while "0", "12a" or a number above the
            // count asks again.
            bool digits = a.size() <= 6;
            for (char c : a) {
                if (c < '0' || c > '9') digits = false;
                else n = n * 10 + std::size_t(c - '0');
            }
            if (digits && n >= 1 && n <= entries.size()) {
                chosen = n - 1;
                return 0;
            }
        }
    }

    std::uint32_t wait_card(const std::string& title, const std::string& text, const CancelToken& token) override {
        Terminal t;
        if (std::uint32_t rc = t.open(device_)) return rc;
        t.write_text(header(title, text));
        t.write_text("(Enter: Cancel) ");
        SecureBuffer ignored;
        if (std::uint32_t rc = t.read_line(ignored, false, token)) return rc;
        return VeskReportError(E_USER_CANCELED, "%s", "");
    }

private:
    // An empty title or text adds nothing, not even a blank line.
    static std::string header(const std::string& title, const std::string& text) {
        std::string out;
        if (!title.empty()) out += title + "\n";
        if (!text.empty()) out += text + "\n";
        return out;
    }

    const std::string device_;
};

} // namespace

std::unique_ptr<IUiBackend> make_terminal_backend(const std::string& device) {
    return std::make_unique<TerminalBackend>(device);
}

} // namespace vesk::ui
