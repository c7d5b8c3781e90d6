// The session manager object: the card server table, the start of a card
// server with its one-time value on an inherited pipe, the wait for its
// registration or its end, and the registration itself.
#include "security/sessman/session_manager_server.h"
#include "security/sessman/logon_sessions.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/fd.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/scom/rpc.h"

extern char** environ;

namespace vesk::sessman {
namespace {

constexpr int kAttempts = 3;
constexpr int kChildFd = 3; // where the card server finds its pipe
constexpr std::size_t kMaxPath = 4096;
// Askers that may wait for a registration at once: fewer than vesksm's
// serving threads, so that one is always free to take the registration.
constexpr int kMaxWaiters = 2;
// After kAttempts starts in a row that did not register, the next start
// waits this long, doubled per failure up to the most.
constexpr std::int64_t kRestartPauseMs = 250;
constexpr std::int64_t kRestartPauseMostMs = 10000;

using Clock = std::chrono::steady_clock;

// The card server of one audit session. The descriptors are shared, so
// that a waiter outside the table lock keeps them open while another thread
// forgets the process.
struct Entry {
    SecureBuffer magic;                // 12 upper-case hex digits
    std::shared_ptr<vyx::Fd> event;    // eventfd: readable once registered
    std::shared_ptr<vyx::Fd> process;  // pidfd of the card server, or null
    pid_t pid = -1;
    std::string reference;             // empty until registration
    int failed_starts = 0;             // in a row, since the last registration
    Clock::time_point next_start{};    // no start before this
};

// Who called: the kernel's word for the peer of the call being served (the
// process itself for a call that did not come over sCom).
struct Caller {
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
};

Caller caller() {
    Caller c;
    if (sComQuery(1, &c.pid, 4) != 0 || sComQuery(2, &c.uid, 4) != 0) {
        c.pid = std::uint32_t(::getpid());
        c.uid = std::uint32_t(::geteuid());
    }
    return c;
}

// The caller with its audit session (none when it cannot be read).
LogonCaller logon_caller() {
    const Caller c = caller();
    LogonCaller who{c.pid, c.uid, 0};
    if (vyx::OsGetSessionId(c.pid, &who.session) != 0) who.session = 0;
    return who;
}

int pidfd_open(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

// The card server program, from Software\Qorvel\Vesk: the value
// "CardServer" (absolute, or a plain name in InstallDir), else qocard in
// InstallDir, else qocard beside this program when there is no InstallDir.
std::uint32_t card_server_path(std::string& path) {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", nullptr, 0) == vyx::CfgOk) {
        vyx::CfgKeyPtr key(raw);
        char value[kMaxPath] = {};
        std::uint32_t size = sizeof value - 1;
        const bool named =
            vyx::CfgGetValue(raw, "CardServer", vyx::CfgTypeString, 0, value, &size) == vyx::CfgOk && value[0];
        if (named && value[0] == '/') {
            path = value;
            return 0;
        }
        const std::string name = named ? value : "qocard";
        if (name.find('/') != std::string::npos || name.find("..") != std::string::npos)
            return VeskReportError(E_REGISTRY_ERROR, "CardServer");
        char dir[kMaxPath] = {};
        size = sizeof dir - 1;
        const bool have_dir =
            vyx::CfgGetValue(raw, "InstallDir", vyx::CfgTypeString, 0, dir, &size) == vyx::CfgOk && dir[0];
        // Programs are started only from absolute paths.
        if (have_dir && dir[0] != '/') return VeskReportError(E_REGISTRY_ERROR, "InstallDir");
        if (have_dir) {
            path = std::string(dir) + "/" + name;
            return 0;
        }
        if (named) return VeskReportError(E_REGISTRY_ERROR, "CardServer");
    }
    char self[kMaxPath] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return VeskReportError(E_REGISTRY_ERROR, "InstallDir");
    std::string me(self, std::size_t(n));
    path = me.substr(0, me.rfind('/') + 1) + "qocard";
    return 0;
}

// How long a start waits for the registration: the machine value
// "CardServerWait" (ms) under Software\Qorvel\Vesk, else `fallback`.
std::uint32_t registration_wait_ms(std::uint32_t fallback) {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Qorvel", "Vesk", nullptr, 0) != vyx::CfgOk) return fallback;
    vyx::CfgKeyPtr key(raw);
    std::uint32_t ms = 0, size = sizeof ms;
    if (vyx::CfgGetValue(raw, "CardServerWait", vyx::CfgTypeDword, 0, &ms, &size) != vyx::CfgOk || size != sizeof ms)
        return fallback;
    return ms;
}

// The card servers are kept by audit session. Processes without one (a
// service, a container, su from a service: the kernel's unset session, which
// reads as 0) share no session with anyone: each user of them gets a card
// server of its own, told the uid it serves.
std::uint64_t table_key(std::uint32_t session, std::uint32_t uid) {
    return session != 0 ? session : (std::uint64_t(1) << 32) | uid;
}
std::uint32_t session_of(std::uint64_t key) { return key >> 32 ? 0 : std::uint32_t(key); }

// Starts the card server for `session` with the entry's value; the value
// and the session (and for session 0 the uid served) go down a pipe that the
// child finds at descriptor 3.
std::uint32_t spawn_card_server(Entry& entry, std::uint32_t session, std::uint32_t uid) {
    std::string path;
    if (std::uint32_t rc = card_server_path(path)) return rc;
    VESK_TRACE(TRC_VERBOSE, "VESK: StartCardServer %s\n", path.c_str());
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return VeskReportError(E_FAILED_TO_START_CARDSERVER, "Failed to start cardserver, error 0x%x", unsigned(errno));
    vyx::Fd rd(p[0]), wr(p[1]);
    // The value is in the pipe before the child runs: a card server that
    // ends at once is a death to count, not a failed write.
    SecureBuffer message(entry.magic);
    const std::string tail = " " + std::to_string(session) + (session ? "" : " " + std::to_string(uid)) + "\n";
    message.append(tail.data(), tail.size());
    const bool sent = ::write(wr.get(), message.data(), message.size()) == ssize_t(message.size());
    wr.reset();
    if (!sent)
        return VeskReportError(E_FAILED_TO_START_CARDSERVER, "Failed to start cardserver, error 0x%x", unsigned(errno));

    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "VESK_CARDSERVER_FD=", 19) != 0) env_text.emplace_back(*e);
    env_text.push_back("VESK_CARDSERVER_FD=" + std::to_string(kChildFd));
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string arg0 = path;
    char* argv[] = {arg0.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy; everything above it is closed.
    posix_spawn_file_actions_adddup2(&actions, rd.get(), kChildFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kChildFd + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0)
        return VeskReportError(E_FAILED_TO_START_CARDSERVER, "Failed to start cardserver, error 0x%x", unsigned(err));
    rd.reset();

    vyx::Fd proc(pidfd_open(pid));
    if (!proc) {
        ::kill(pid, SIGKILL);
        (void)::waitpid(pid, nullptr, 0);
        return VeskReportError(E_FAILED_TO_START_CARDSERVER, "Failed to start cardserver, error 0x%x", unsigned(errno));
    }
    entry.pid = pid;
    entry.process = std::make_shared<vyx::Fd>(proc.release());
    return 0;
}

// Forgets the entry's process when it is still `process`: reaps it (after
// a kill, when asked) and clears the registration.
void forget_process(Entry& entry, const std::shared_ptr<vyx::Fd>& process, bool kill_it) {
    if (!entry.process || entry.process != process) return;
    if (kill_it) (void)::syscall(SYS_pidfd_send_signal, process->get(), SIGKILL, nullptr, 0);
    (void)::waitpid(entry.pid, nullptr, 0);
    entry.process.reset();
    entry.pid = -1;
    entry.reference.clear();
    std::uint64_t v = 0;
    (void)!::read(entry.event->get(), &v, sizeof v);
}

bool has_ended(const vyx::Fd& process) {
    pollfd f{process.get(), POLLIN, 0};
    return ::poll(&f, 1, 0) > 0;
}

void note_failed_start(Entry& entry) {
    ++entry.failed_starts;
    if (entry.failed_starts < kAttempts) return;
    const int doublings = std::min(entry.failed_starts - kAttempts, 6);
    const std::int64_t pause = std::min(kRestartPauseMs << doublings, kRestartPauseMostMs);
    entry.next_start = Clock::now() + std::chrono::milliseconds(pause);
}

class SessionManager final : public IVeskSessionManager, public sComBase {
public:
    explicit SessionManager(const SessionManagerOptions& o) : options_(o) {}

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IVeskSessionManager>(this, id, out);
    }

    std::uint32_t create_session(const char* logon_manager, const char* profile, char** session) override {
        return create_logon_session(logon_caller(), logon_manager, profile, session);
    }
    std::uint32_t get_session(char** session) override { return get_logon_session(logon_caller(), session); }

    std::uint32_t start_cardserver(std::uint32_t session_id, char** reference) override;
    std::uint32_t register_cardserver(const char* magic, const char* reference) override;

    void stop_all(std::uint32_t grace_ms);
    void signal_session(std::uint32_t session, int signal);

private:
    ~SessionManager() override { stop_all(0); }

    std::uint32_t new_entry(Entry& entry);
    std::uint32_t new_magic(Entry& entry);

    const SessionManagerOptions options_;
    // Guards the table; never held while waiting for a card server.
    std::mutex lock_;
    std::map<std::uint64_t, Entry> table_; // by table_key
    int waiters_ = 0; // askers waiting for a registration, under the lock
};

// A start's one-time value; every start, first or again, has its own.
std::uint32_t SessionManager::new_magic(Entry& entry) {
    std::uint8_t bytes[6];
    if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes))
        return VeskReportError(E_INTERNAL, "getrandom failed %d", errno);
    Buffer raw;
    raw.size = sizeof bytes;
    raw.data = bytes;
    char* hex = nullptr;
    std::uint32_t rc = VeskBufferToHex(raw, &hex);
    secure_wipe(bytes, sizeof bytes);
    raw.data = nullptr;
    raw.size = 0;
    if (rc) return rc;
    entry.magic.assign(hex, std::strlen(hex));
    secure_wipe(hex, std::strlen(hex));
    VeskStringFree(hex);
    return 0;
}

std::uint32_t SessionManager::new_entry(Entry& entry) {
    if (std::uint32_t rc = new_magic(entry)) return rc;
    int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ev < 0) return VeskReportError(E_INTERNAL, "eventfd failed %d", errno);
    entry.event = std::make_shared<vyx::Fd>(ev);
    return 0;
}

// One start per session: the first asker that finds no card server starts
// one, and every asker of the session waits on that start's registration
// (or its end). At most `kMaxWaiters` askers wait at once, so that a serving
// thread is always free for the registration that ends the wait; an asker
// beyond them is told at once to come back (kStartCardServerAgain), and its card
// manager asks again.
std::uint32_t SessionManager::start_cardserver(std::uint32_t session_id, char** reference) {
    if (!reference) return VeskReportError(E_INVALID_PARAMETER, "start_cardserver: no out parameter");
    *reference = nullptr;
    const Caller who = caller();
    std::uint32_t session = session_id;
    if (who.uid != 0 && vyx::OsGetSessionId(who.pid, &session) != 0)
        return VeskReportError(E_FAILED_TO_START_CARDSERVER, "start_cardserver: the caller's session is unknown");
    VESK_TRACE(TRC_ERROR, "VESK: start_cardserver %d %08x-%08x\n", int(session), 0u, who.uid);
    const std::uint64_t key = table_key(session, who.uid);

    std::unique_lock g(lock_);
    auto found = table_.find(key);
    if (found == table_.end()) {
        Entry fresh;
        if (std::uint32_t rc = new_entry(fresh)) return rc;
        found = table_.emplace(key, std::move(fresh)).first;
    }
    Entry& entry = found->second;
    for (int deaths_left = kAttempts;;) {
        if (entry.process && has_ended(*entry.process)) {
            VESK_TRACE(TRC_ERROR, "VESK: Card server is dead\n");
            const bool registered = !entry.reference.empty();
            forget_process(entry, std::shared_ptr<vyx::Fd>(entry.process), false);
            if (!registered) note_failed_start(entry);
            if (--deaths_left == 0)
                return VeskReportError(E_FAILED_TO_START_CARDSERVER, "The card server ended without registering");
        }
        if (entry.process && !entry.reference.empty()) {
            VESK_TRACE(TRC_VERBOSE, "VESK: Card server found for %d\n", int(session));
            *reference = VeskStringDup(entry.reference.c_str());
            return *reference ? 0 : VeskReportError(E_NO_MEMORY, "start_cardserver");
        }
        if (!entry.process) {
            // A card server that cannot register is not started again at
            // once by every asker: the next start waits its turn.
            const auto now = Clock::now();
            if (now < entry.next_start) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(entry.next_start - now);
                return VeskReportError(E_FAILED_TO_START_CARDSERVER,
                                       "The card server of session %u did not register; the next start is in %lld ms",
                                       session, static_cast<long long>(left.count()));
            }
            std::uint32_t rc = new_magic(entry);
            if (rc == 0) rc = spawn_card_server(entry, session, who.uid);
            if (rc) {
                note_failed_start(entry);
                return rc;
            }
        }
        if (waiters_ >= kMaxWaiters)
            return VeskReportError(kStartCardServerAgain, "The card server of session %u is starting; ask again", session);
        ++waiters_;
        const auto deadline = Clock::now() + std::chrono::milliseconds(registration_wait_ms(options_.registration_wait_ms));
        std::shared_ptr<vyx::Fd> process = entry.process, event = entry.event;
        g.unlock();
        pollfd fds[2] = {{process->get(), POLLIN, 0}, {event->get(), POLLIN, 0}};
        int ready;
        do {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            ready = ::poll(fds, 2, int(left > 0 ? left : 0));
        } while (ready < 0 && errno == EINTR);
        g.lock();
        --waiters_;
        if (ready > 0) continue; // registered or ended: the loop looks again
        // A card server that never registered in time is stopped, so that
        // the next start does not find it half there.
        VESK_TRACE(TRC_ERROR, "VESK: Error waiting for card server\n");
        if (entry.process == process) {
            forget_process(entry, process, true);
            note_failed_start(entry);
        }
        return VeskReportError(E_FAILED_TO_START_CARDSERVER, "No card server registered in time");
    }
}

std::uint32_t SessionManager::register_cardserver(const char* magic, const char* reference) {
    const Caller who = caller();
    if (who.uid != std::uint32_t(::geteuid())) {
        VESK_TRACE(TRC_ERROR, "VESK: register_cardserver not SYSTEM\n");
        return VeskReportError(E_ACCESS_DENIED, "register_cardserver: user %u may not register", who.uid);
    }
    if (!magic || !reference || std::strncmp(reference, "IOR:", 4) != 0)
        return VeskReportError(E_INVALID_PARAMETER, "register_cardserver");
    const SecureBuffer given(magic, std::strlen(magic));
    std::lock_guard g(lock_);
    for (auto& [key, entry] : table_) {
        if (!entry.process || std::uint32_t(entry.pid) != who.pid) continue;
        if (!(given == entry.magic)) break;
        entry.reference = reference;
        entry.failed_starts = 0;
        entry.next_start = {};
        VESK_TRACE(TRC_VERBOSE, "VESK: Card server register for %d\n", int(session_of(key)));
        const std::uint64_t one = 1;
        (void)!::write(entry.event->get(), &one, sizeof one);
        return 0;
    }
    VESK_TRACE(TRC_ERROR, "VESK: register_cardserver refused for process %u\n", who.pid);
    return VeskReportError(E_ACCESS_DENIED, "register_cardserver: no start of this process with this value");
}

void SessionManager::stop_all(std::uint32_t grace_ms) {
    std::lock_guard g(lock_);
    for (auto& [session, entry] : table_)
        if (entry.process) (void)::syscall(SYS_pidfd_send_signal, entry.process->get(), SIGTERM, nullptr, 0);
    for (auto& [session, entry] : table_) {
        if (!entry.process) continue;
        pollfd f{entry.process->get(), POLLIN, 0};
        const bool ended = ::poll(&f, 1, int(grace_ms)) > 0;
        forget_process(entry, std::shared_ptr<vyx::Fd>(entry.process), !ended);
    }
}

void SessionManager::signal_session(std::uint32_t session, int signal) {
    if (session == 0) return;
    std::lock_guard g(lock_);
    auto it = table_.find(table_key(session, 0));
    if (it != table_.end() && it->second.process)
        (void)::syscall(SYS_pidfd_send_signal, it->second.process->get(), signal, nullptr, 0);
}

} // namespace

std::uint32_t create_session_manager(const SessionManagerOptions& options, IVeskSessionManager** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "create_session_manager");
    auto* m = new (std::nothrow) SessionManager(options);
    if (!m) return VeskReportError(E_NO_MEMORY, "create_session_manager");
    *out = m;
    return 0;
}

void signal_card_server(IVeskSessionManager* manager, std::uint32_t session, int signal) {
    if (manager) static_cast<SessionManager*>(manager)->signal_session(session, signal);
}

void stop_card_servers(IVeskSessionManager* manager, std::uint32_t grace_ms) {
    if (manager) static_cast<SessionManager*>(manager)->stop_all(grace_ms);
}

} // namespace vesk::sessman
