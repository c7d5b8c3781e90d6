// The card server program: get_reader_count through qocard (p50 over 20 000
// calls) beside the same call on an in-process card server, and the cold
// start of a card server (VeskGetCardServer until the connection answers,
// with vesksm spawning qocard), median of five.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "core/card/credentials/credentials.h"
#include "core/card/local/local_card_server.h"
#include "core/card/manager/card_manager.h"
#include "core/card/manager/session_manager.h"
#include "core/runtime/os/text.h"
#include "core/runtime/startup/startup.h"

using namespace vesk;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Measures what a call through the card server program costs and how long such a server takes to
// start. main makes a private root, starts vesksm and then times the cold starts, ending the
// running server before each one after the first. The connection of the last start is then used
// for the call latency, beside a local server called directly. All figures are medians, so a few
// slow samples hardly move them.
constexpr int kCalls = 20000;
constexpr int kStarts = 5;

// Takes a copy, so sorting leaves the caller's samples in order. v must not be empty; with an even
// count the upper of the two middle values is taken, the third of four.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class F>
double p50_us(int n, F&& f) {
    std::vector<double> t;
    t.reserve(std::size_t(n));
    // A tenth of the calls runs first untimed, 2000 for 20 000, so the samples start warm.
    for (int i = 0; i < n / 10; ++i) f();
    for (int i = 0; i < n; ++i) {
        auto a = Clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    return median(t);
}

pid_t card_server_pid(const fs::path& root) {
    std::uint32_t s = 0;
    // Without a session id, session 0 is used, so the file looked for is cardserver-0.pid.
    if (vyx::OsGetSessionId(std::uint32_t(::getpid()), &s) != 0) s = 0;
    std::ifstream in(root / "run" / ("cardserver-" + std::to_string(s) + ".pid"));
    long pid = -1;
    in >> pid;
    return pid_t(pid);
}

void stop_and_wait(pid_t pid) {
    // The card server is vesksm's child, so waitpid cannot wait for it here. A pidfd can: it
    // becomes readable when the process ends. It is opened before the signal, while the process
    // still exists, and the wait is at most 10 seconds.
    int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    ::kill(pid, SIGTERM);
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, 10000);
        ::close(fd);
    }
}

} // namespace

int main() {
    char tmpl[] = "/tmp/vesk-bench-qocard-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path root = tmpl;
    ::setenv("VESK_ROOT", root.c_str(), 1);
    ::setenv("PCSCLITE_CSOCK_NAME", (root / "no-pcscd.comm").c_str(), 1);
    const std::string sessman = std::string(VESK_BIN_DIR) + "/vesksm";
    pid_t sm = ::fork();
    if (sm == 0) {
        ::execl(sessman.c_str(), sessman.c_str(), nullptr);
        ::_exit(127);
    }
    if (VeskInitialize(0)) return 1;
    bind_card_proxy_types();

    // Cold starts: the first call after the card server went away.
    std::vector<double> starts;
    sComMember<ICardCardServer> remote;
    for (int i = 0; i < kStarts; ++i) {
        if (i > 0) {
            // The reference goes first, then the server is told to exit and waited for, so that
            // the next call has to start a new one.
            remote.reset();
            VeskExitCardServer();
            stop_and_wait(card_server_pid(root));
        }
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        // Set again after each failed try, so the first start counts only its successful try and
        // not the wait for vesksm. Later rounds try once, and a failure ends the bench.
        auto a = Clock::now();
        std::uint32_t rc;
        // The first round also waits for vesksm to publish itself.
        while ((rc = VeskGetCardServer(remote.put())) != 0 && i == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20)), a = Clock::now();
        if (rc) {
            std::fprintf(stderr, "bench_qocard: no card server: %u\n", rc);
            return 1;
        }
        starts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    }

    sComMember<ICardCardServerEx> local;
    if (VeskCreateLocalCardServer(local.put()) || local_card_server_start(local.get(), nullptr, {})) return 1;
    std::uint16_t n = 0;
    const double through = p50_us(kCalls, [&] { (void)remote->get_reader_count(n); });
    const double in_process = p50_us(kCalls, [&] { (void)local->get_reader_count(n); });
    bench::report("get_reader_count p50 through qocard", through, "us", "in-process", in_process, true);
    bench::report("card server cold start", median(starts), "ms");

    // Both references are dropped before the runtime shuts down, and vesksm is stopped last.
    remote.reset();
    local.reset();
    VeskShutdown();
    ::kill(sm, SIGTERM);
    (void)::waitpid(sm, nullptr, 0);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
