// kvapp's start-up and main loop.
//
// The main loop stands in for the hidden window: it accepts the hand-overs,
// watches the machine's stop file, runs the tray's timer and the shell's
// bus, and ends on the tray's Close, on SIGTERM/SIGINT/SIGHUP (the end of
// the session) or on a stop file that root owns.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include "agent/app/agent.h"
#include "agent/app/handover.h"
#include "agent/app/logon_register.h"
#include "agent/app/threads.h"
#include "agent/shell/machine_values.h"
#include "agent/shell/tray.h"
#include "core/card/manager/card_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/spawn.h"
#include "core/runtime/os/threads.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/startup/startup.h"
#include "core/security/tdi/ui_service_interface.h"

namespace vesk::agent {

namespace fs = std::filesystem;

namespace {

// Takes one start of the program from its arguments to its exit code. Requests on the command line
// are checked first, then either handed to the agent that holds the user's lock or queued before
// any worker thread exists. After that the tray, the descriptors and the worker threads come up,
// and one lambda, `turn`, handles whatever a poll reports. What ends the loop normally, a tray
// command, a signal or the stop file, does so by setting the same flag. The workers are told to
// stop before their block ends, and the tray is removed after it.
constexpr const char* kStopName = "kvapp.stop";

std::string self_dir() {
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink writes no terminator, so the text is cut by the returned length. For a program at
    // /opt/x/kvapp the result is /opt/x.
    if (n <= 0) return "";
    const std::string me(self, std::size_t(n));
    return me.substr(0, me.rfind('/'));
}

// Children started without waiting; reaped as they end.
class Children {
public:
    // 0, or the errno of the start.
    int start(const std::vector<std::string>& args) {
        pid_t pid = -1;
        const int err = vyx::SpawnProgram(args, &pid);
        if (err == 0) pids_.push_back(pid);
        return err;
    }
    void reap() {
        // Each pid is asked for by itself instead of waiting for -1, so children started by other
        // code in this process keep their exit status. Several ends can merge into one SIGCHLD,
        // which is why the whole list is tested. A child still running gives 0 and stays listed.
        std::erase_if(pids_, [](pid_t p) { return ::waitpid(p, nullptr, WNOHANG) == p; });
    }

private:
    std::vector<pid_t> pids_;
};

// KvappOpenControlPanel: the machine value "ControlPanel" (an absolute
// path), else kvcpl beside this program; nothing when neither is there.
void open_control_panel(Children& children) {
    std::string program = kelvaro_string("ControlPanel");
    // A relative path would depend on the current folder. Clearing it, instead of returning, lets
    // the search beside the program below still run.
    if (!program.empty() && program[0] != '/') {
        VESK_TRACE(TRC_ERROR, "KVAPP: ControlPanel is no absolute path, ignored\n");
        program.clear();
    }
    if (program.empty()) {
        const std::string beside = self_dir() + "/kvcpl";
        if (::access(beside.c_str(), X_OK) == 0) program = beside;
    }
    if (program.empty()) return;
    if (int err = children.start({program}))
        VESK_TRACE(TRC_ERROR, "KVAPP: cannot start %s (%d)\n", program.c_str(), err);
}

// The PKCS#11 installer step: `veskrun <libvesk.so> Install`, not waited
// for. A failure is traced; the agent goes on.
void run_installer(Children& children, const AgentHooks& hooks) {
    const std::string veskrun = hooks.veskrun.empty() ? self_dir() + "/veskrun" : hooks.veskrun;
    Dl_info info{};
    // Looking up the address of a library function gives the file the loader really mapped, so the
    // installer works on the same library as this process. dli_fname may be relative, and such a
    // name is refused.
    if (::dladdr(reinterpret_cast<void*>(&VeskInitialize), &info) == 0 || !info.dli_fname ||
        info.dli_fname[0] != '/') {
        VESK_TRACE(TRC_ERROR, "KVAPP: the core library's path is unknown; the installer is not run\n");
        return;
    }
    if (int err = children.start({veskrun, info.dli_fname, "Install"}))
        VESK_TRACE(TRC_ERROR, "KVAPP: the installer %s cannot be started (%d)\n", veskrun.c_str(), err);
}

// Makes a poll on the eventfd return. The result can be ignored: a non-blocking write is turned
// away only when the counter is full, and then the descriptor is readable already.
void wake(int eventfd) {
    const std::uint64_t one = 1;
    (void)!::write(eventfd, &one, sizeof one);
}

// Pairs VeskInitialize with VeskShutdown on every return path of run_agent. `rc_` starts at 1, so
// a guard that was not started, or whose start failed, does not shut the library down. It is
// declared before the state, tray and threads there, so it is destroyed after them.
class LibraryUse {
public:
    std::uint32_t start() { return rc_ = VeskInitialize(0); }
    ~LibraryUse() {
        if (rc_ == 0) VeskShutdown();
    }

private:
    std::uint32_t rc_ = 1;
};

// True when the stop file is there and root's.
bool stop_file_is_roots(const fs::path& path) {
    // lstat judges the name itself: a symbolic link to a file of root's is no regular file and
    // does not count.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode) && st.st_uid == 0) return true;
    VESK_TRACE(TRC_ERROR, "KVAPP: %s of uid %u is not root's: ignored\n", kStopName, unsigned(st.st_uid));
    return false;
}

} // namespace

fs::path agent_stop_path() {
    // An ordinary user's agent looks in the fixed machine folder, because its own runtime folder
    // is not the machine's. Root and relocated set-ups use runtime_dir().
    const fs::path dir = paths::relocated() || ::geteuid() == 0 ? paths::runtime_dir() : fs::path("/run/qorvel");
    return dir / kStopName;
}

int run_agent(int argc, char** argv, const AgentHooks& hooks) {
    // The signals of the session's end arrive through the main loop.
    sigset_t signals;
    // Blocked before this function starts any thread, because threads inherit the mask. With a
    // thread left unblocked, SIGTERM could take its default action there and end the process
    // without the orderly stop, instead of reaching the signalfd.
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&signals, s);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    LibraryUse library;
    if (std::uint32_t rc = library.start()) {
        VESK_TRACE(TRC_ERROR, "%s: Failed to initialize - %d\n", "certmv", int(rc));
        return int(rc);
    }
    scom_bind_interface<IUiService>();

    AgentState state;
    Instance instance;
    // A request for a server that the allow-list does not admit: one error
    // notification, and the start ends.
    auto refuse = [&](const Field& host_field) {
        const std::string host = narrow(session_fields(field_text(host_field).value_or(u""), u"").HOST);
        const std::string text = not_allowed_text(host);
        VESK_TRACE(TRC_ERROR, "KVAPP: %s\n", text.c_str());
        // The tray does not exist yet at this point, so a shell is made just for this one message.
        std::unique_ptr<IAgentShell> notifier = hooks.make_shell ? hooks.make_shell() : make_notification_shell();
        if (notifier) notifier->show_balloon(true, text, kStringTitle);
        return 0;
    };
    auto admitted = [&](const Field& host_field) {
        // A field without a readable text is tested as an empty host. `refuse` derives its host in
        // the same way, so the message names what was tested.
        return host_allowed(session_fields(field_text(host_field).value_or(u""), u"").HOST, allowed_servers());
    };
    for (int i = 0; i < argc; ++i) {
        VESK_TRACE(TRC_ERROR, "Argument: %s\n", argv[i]);
        ParsedArgument a = parse_argument(argv[i]);
        switch (a.kind) {
        case ArgumentKind::Other:
            break;
        case ArgumentKind::TooLong:
            VESK_TRACE(TRC_ERROR, "KVAPP: a request field does not fit: nothing done\n");
            return 0;
        case ArgumentKind::InstallEID:
            // The file name is the next argument, so "InstallEID" in last place ends with 1.
            // Arguments after the file are not looked at.
            if (i + 1 == argc) return 1;
            if (hooks.install_eid) return hooks.install_eid(argv[i + 1]);
            std::fprintf(stderr, "kvapp: InstallEID is not built yet\n");
            VESK_TRACE(TRC_ERROR, "KVAPP: InstallEID is not built yet\n");
            return 1;
        case ArgumentKind::Rac:
            // The allow-list comes before the instance check, so a refused request does not take
            // the lock or open the socket on its own account.
            if (!admitted(a.rac->HOST)) return refuse(a.rac->HOST);
            // The first call may take the lock and start listening; the answer is then kept for
            // later calls. Hand-overs that arrive from here on wait in the socket's queue until
            // the main loop accepts them.
            if (instance.other_agent_runs()) {
                VESK_TRACE(TRC_ERROR, "kvapp:: OOB Found other window, posting a message...\n");
                (void)hand_over(handover_message(kKindRac, a.rac.get(), sizeof(wRacData)));
                return 0;
            }
            // No lock is needed for the lists here, as the request thread starts further down.
            state.g_lOobRacList.push_back(std::move(a.rac));
            break;
        case ArgumentKind::Challenge:
            if (!admitted(a.challenge->HOST)) return refuse(a.challenge->HOST);
            if (instance.other_agent_runs()) {
                VESK_TRACE(TRC_ERROR, "kvapp:: OOB Found other window, posting a message...\n");
                (void)hand_over(handover_message(kKindChallenge, a.challenge.get(), sizeof(wChallangeData)));
                return 0;
            }
            state.g_lOobChallangeList.push_back(std::move(a.challenge));
            break;
        }
    }
    std::uint32_t disable_info = 0;
    const bool suppress_info = kelvaro_dword("DisableInfoBubble", disable_info) && disable_info == 1;

    Children children;
    // Reached without a request to hand over: a plain second start opens the control panel and
    // ends.
    if (instance.other_agent_runs()) {
        open_control_panel(children);
        return 0;
    }

    std::unique_ptr<IAgentShell> shell = hooks.make_shell ? hooks.make_shell() : make_sni_shell();
    if (!shell) shell = std::make_unique<NullShell>();
    // The callback takes state.lock, which is not recursive, so it must not be reached by a thread
    // that holds that lock.
    Tray tray(*shell, suppress_info, [&] { return state.rac_queued(); });

    vyx::Fd quit(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    vyx::Fd monitor_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    vyx::Fd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    vyx::Fd sigfd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!quit || !monitor_wake || !timer || !sigfd) return int(E_INTERNAL);
    // The timer is armed only at the top of a turn. A loop asleep in poll would not notice a new
    // animation, so `quit` wakes it; despite its name it does not end the loop.
    tray.on_animation_start([&] { wake(quit.get()); });
    bool stopping = false;
    shell->on_command([&](int id) {
        switch (id) {
        case kCommandClose:
            stopping = true;
            break;
        case kCommandConfig:
            open_control_panel(children);
            break;
        case kCommandDisconnectRac:
            request_reset(state);
            break;
        default:
            break;
        }
    });

    tray.add();
    tray.show_balloon(kStringStarting, kStringTitle, false, false);
    std::uint16_t readers = 0;
    (void)VeskReaderCount(&readers);

    // The stop file: every agent watches the machine's folder.
    const fs::path stop_path = agent_stop_path();
    // The folder is watched because the file need not exist yet. IN_ATTRIB catches a file that is
    // created first and given to root afterwards. Without a watch the agent runs on, and only the
    // stop file goes unnoticed.
    vyx::Fd stop_watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!stop_watch || ::inotify_add_watch(stop_watch.get(), stop_path.parent_path().c_str(),
                                           IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0) {
        VESK_TRACE(TRC_ERROR, "KVAPP: Failed to watch %s (%d)\n", stop_path.c_str(), errno);
        stop_watch.reset();
    }

    Workers workers{state, hooks, tray, monitor_wake.get()};
    std::unique_ptr<certmove::CertMover> mover = hooks.make_cert_mover ? hooks.make_cert_mover(tray) : nullptr;
    {
        std::optional<WorkerThread> mover_thread;
        if (mover) mover_thread.emplace(&certmove::RunCertMover, mover.get());
        WorkerThread request(&OOBThread, &workers);
        WorkerThread reset(&hOOBResetThread, &workers);
        run_installer(children, hooks);
        RegistryWatch registry;
        // Set before the monitor thread starts. The monitor is also declared after `registry`, so
        // its object is destroyed first.
        workers.registry = &registry;
        {
            CAppRegister reg;
            (void)reg.ProcessRegList();
        }
        WorkerThread monitor(&RegLogonhelperMonitor, &workers);
        tray.stop_animation();

        bool timer_armed = false;
        // One pass: wait up to `wait_ms` for a descriptor, handle what is
        // ready; false once the agent stops.
        auto turn = [&](int wait_ms) {
            const bool animate = tray.animating();
            // Set only on a change: arming again on each turn would restart the period and keep
            // pushing the next tick back.
            if (animate != timer_armed) {
                itimerspec t{};
                // The nanosecond part must stay below one second, so the period must be under 1000
                // ms; 100 ms would give 100000000. Left at zero, `t` disarms the timer.
                if (animate) t.it_interval.tv_nsec = t.it_value.tv_nsec = kAnimationPeriodMs * 1000000L;
                (void)::timerfd_settime(timer.get(), 0, &t, nullptr);
                timer_armed = animate;
            }
            // The order fixes the indexes used below. poll skips a negative descriptor, which is
            // how a missing stop watch drops out. After EINTR all revents are still 0, so only the
            // tray is processed.
            pollfd fds[6] = {
                {instance.listener(), POLLIN, 0}, {stop_watch ? stop_watch.get() : -1, POLLIN, 0},
                {sigfd.get(), POLLIN, 0},         {quit.get(), POLLIN, 0},
                {timer.get(), POLLIN, 0},         {tray.fd(), tray.events(), 0},
            };
            if (::poll(fds, 6, wait_ms) < 0 && errno != EINTR) return false;
            if (fds[0].revents & POLLIN) {
                // One connection per turn; others keep the listener readable, so the next poll
                // returns at once.
                if (auto m = receive_handover(instance.listener())) {
                    if (m->kind == "config-update") {
                        if (!m->record.empty()) {
                            VESK_TRACE(TRC_ERROR, "KVAPP:: config-update with data refused\n");
                        } else {
                            if (mover) (void)certmove::RefreshCertMover(*mover);
                            if (hooks.refresh_cert_mover) hooks.refresh_cert_mover();
                        }
                    } else if (std::string refused; !take_request(state, m->kind, m->record, &refused) &&
                                                      !refused.empty()) {
                        // `refused` is filled only by the allow-list check. Malformed or busy
                        // requests leave it empty and show nothing.
                        tray.show_balloon(not_allowed_text(refused), kStringTitle, true, false);
                    }
                }
            }
            if (fds[1].revents & POLLIN) {
                alignas(inotify_event) char buf[4096];
                bool ours = false;
                for (ssize_t n; (n = ::read(stop_watch.get(), buf, sizeof buf)) > 0;)
                    for (char* p = buf; p < buf + n;) {
                        auto* ev = reinterpret_cast<inotify_event*>(p);
                        if (ev->len && std::strcmp(ev->name, kStopName) == 0) ours = true;
                        // Records vary in length: the 16-byte header is followed by a name padded
                        // to a multiple of 16. "kvapp.stop" with its terminator takes 11 bytes, so
                        // len is 16 and the step is 32.
                        p += sizeof(inotify_event) + ev->len;
                    }
                if (ours && stop_file_is_roots(stop_path)) {
                    VESK_TRACE(TRC_ERROR, "KVAPP: Signal from g_hGlobalStopEvent\n");
                    stopping = true;
                }
            }
            if (fds[2].revents & POLLIN) {
                signalfd_siginfo info{};
                while (::read(sigfd.get(), &info, sizeof info) == ssize_t(sizeof info)) {
                    if (info.ssi_signo == SIGCHLD)
                        children.reap();
                    else
                        stopping = true;
                }
            }
            if (fds[3].revents & POLLIN) {
                // Reading sets the counter back to 0; otherwise each later poll would return
                // immediately.
                std::uint64_t v;
                (void)!::read(quit.get(), &v, sizeof v);
            }
            if (fds[4].revents & POLLIN) {
                std::uint64_t ticks = 0;
                // The timer reports the periods passed since the last read. A turn that comes
                // three periods late gets 3 and makes three steps, so the animation keeps its
                // pace.
                if (::read(timer.get(), &ticks, sizeof ticks) == ssize_t(sizeof ticks))
                    for (std::uint64_t i = 0; i < ticks; ++i) tray.animation_step();
            }
            tray.process();
            return !stopping;
        };
        if (hooks.run_main_loop) {
            MainLoop loop;
            loop.fds = [&] {
                return std::vector<int>{instance.listener(), stop_watch ? stop_watch.get() : -1, sigfd.get(),
                                        quit.get(), timer.get(), tray.fd()};
            };
            // The host has already waited, so this turn must not block.
            loop.turn = [&] { return turn(0); };
            loop.timeout_ms = [&] { return tray.timeout_ms(); };
            (void)hooks.run_main_loop(loop);
        } else {
            while (!stopping && turn(tray.timeout_ms())) {
            }
        }
        // Both stops come before the closing brace, where the thread objects are destroyed.
        if (mover) (void)certmove::StopCertMover(*mover);
        KvappSignalStop(workers);
    }
    tray.remove();
    VESK_TRACE(TRC_LOGIC, "QOAPP:main: Done\n");
    return 0;
}

} // namespace vesk::agent
