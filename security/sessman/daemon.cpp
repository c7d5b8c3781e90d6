// The session manager daemon: publish, serve, stop on SIGTERM.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/card/session/session.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/fd.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/startup/startup.h"
#include "security/sessman/daemon.h"
#include "security/sessman/session_manager_server.h"

namespace vesk::sessman {

namespace {

constexpr int kServingThreads = 4;
constexpr std::uint32_t kStopGraceMs = 3000;

int fail(const char* what, std::uint32_t rc) {
    std::fprintf(stderr, "vesksm: %s: %u %s\n", what, rc, VeskGetErrorDesc());
    return 1;
}

} // namespace

int run_session_manager(int, char**) {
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

    for (;;) {
        int sig = 0;
        if (sigwait(&stop, &sig) != 0) break;
        if (sig == SIGHUP) continue;
        break;
    }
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
