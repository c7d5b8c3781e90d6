// The session manager daemon: publish, serve, stop on SIGTERM.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <string>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/card/session/session.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/fd.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/startup/startup.h"
#include "security/sessman/daemon.h"
#include "security/sessman/logind_watch.h"
#include "security/sessman/logon_sessions.h"
#include "security/sessman/session_manager_server.h"

namespace vesk::sessman {

namespace {

constexpr int kServingThreads = 4;
constexpr std::uint32_t kStopGraceMs = 3000;

int fail(const char* what, std::uint32_t rc) {
    std::fprintf(stderr, "vesksm: %s: %u %s\n", what, rc, VeskGetErrorDesc());
    return 1;
}

// The registration switches of the Windows service module. Here systemd
// runs the daemon from its unit; the switches check that the unit is
// installed and say what they would have registered.
constexpr const char* kSwitches[] = {"RegServer", "RegServerPerUser", "UnregServer", "UnregServerPerUser", "Service"};
constexpr const char* kUnit = "vesksm.service";
constexpr const char* kUnitDir = "/usr/lib/systemd/system";

int usage() {
    std::fprintf(stderr, "usage: vesksm [-RegServer | -RegServerPerUser | -UnregServer | -UnregServerPerUser | -Service]\n");
    return 2;
}

// The unit file beside the program or in systemd's folder, "" when neither.
std::string installed_unit() {
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::vector<std::string> places;
    if (n > 0) {
        const std::string me(self, std::size_t(n));
        places.push_back(me.substr(0, me.rfind('/') + 1) + kUnit);
    }
    places.push_back(std::string(kUnitDir) + "/" + kUnit);
    for (const std::string& p : places)
        if (::access(p.c_str(), R_OK) == 0) return p;
    return "";
}

int run_switch(const char* name) {
    const std::string unit = installed_unit();
    if (unit.empty()) {
        std::fprintf(stderr, "vesksm: %s: the unit %s is not installed beside the program or in %s\n", name, kUnit,
                     kUnitDir);
        return 1;
    }
    const bool remove = ::strncasecmp(name, "Unreg", 5) == 0;
    std::printf("vesksm: %s: systemd runs the session manager from %s; %s\n", name, unit.c_str(),
                remove ? "nothing to unregister (systemctl disable vesksm removes it)"
                       : "nothing to register (systemctl enable vesksm starts it at boot)");
    return 0;
}

} // namespace

int run_session_manager(int argc, char** argv) {
    if (argc > 2) return usage();
    if (argc == 2) {
        const char* arg = argv[1];
        if (arg[0] != '-' && arg[0] != '/') return usage();
        for (const char* known : kSwitches)
            if (::strcasecmp(arg + 1, known) == 0) return run_switch(known);
        return usage();
    }
    // Signals are taken by the main thread alone.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Each client connection holds several descriptors.
    (void)vyx::raise_descriptor_limit();

    if (std::uint32_t rc = VeskInitialize(0)) return fail("VeskInitialize", rc);
    register_session_manager_descriptor();
    // The logon components' managers reach the session objects as proxies.
    scom_bind_interface<ISecLogonManager>();
    // The logon providers of the session objects reach the session's card
    // server, its cards and the cards' keys as proxies.
    bind_card_proxy_types();
    scom_bind_interface<IAlgAlgorithm>();
    scom_bind_interface<IAlgKey>();
    scom_bind_interface<IAlgPrivateKey>();
    scom_bind_interface<IAlgPublicKey>();
    scom_bind_interface<IAlgSign>();
    sComMember<IVeskSessionManager> manager;
    if (std::uint32_t rc = create_session_manager({}, manager.put())) return fail("create", rc);
    // Every local user asks for the card server of its session; what each
    // may do is decided per call from the kernel's word on the caller.
    if (std::uint32_t rc = sComPublish(kSessionManagerName, kSComScopeMachine, &IVeskSessionManager::iid, manager.get()))
        return fail("sComPublish", rc);
    if (std::uint32_t rc = sComAllowUser(manager.get(), kSComEveryone)) return fail("sComAllowUser", rc);

    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    for (int i = 0; i < kServingThreads; ++i)
        threads.emplace_back([&running] {
            while (running.load()) (void)sComWork(500);
        });

    // The login manager's events are handled on this thread; without a
    // system bus the daemon serves on without them.
    LogindWatch watch(
        [](std::uint32_t session, void* m) {
            // A locked session's card server forgets the PINs it caches.
            signal_card_server(static_cast<IVeskSessionManager*>(m), session, SIGUSR1);
        },
        manager.get());
    const bool watching = watch.open() == 0;
    if (watching)
        set_lock_session(&LogindWatch::lock_session);
    else
        VESK_TRACE(TRC_ERROR, "VESK: LogonManager no session events: %s\n", VeskGetErrorDesc());
    vyx::Fd signals(::signalfd(-1, &stop, SFD_CLOEXEC));
    if (!signals) return fail("signalfd", E_INTERNAL);
    for (;;) {
        pollfd fds[2] = {{signals.get(), POLLIN, 0}, {watching ? watch.fd() : -1, watching ? watch.events() : short(0), 0}};
        const int ready = ::poll(fds, 2, watching ? watch.timeout_ms() : -1);
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signals.get(), &info, sizeof info) != ssize_t(sizeof info)) break;
            // A user's log-off does not end the daemon.
            if (info.ssi_signo != SIGHUP) break;
        }
        if (watching) watch.process();
    }
    set_lock_session(nullptr);
    VESK_TRACE(TRC_LOGIC, "VESK: Session manager stops\n");
    (void)sComUnpublish(kSessionManagerName, manager.get());
    stop_card_servers(manager.get(), kStopGraceMs);
    running.store(false);
    for (auto& t : threads) t.join();
    manager.reset();
    VeskShutdown();
    return 0;
}

} // namespace vesk::sessman
