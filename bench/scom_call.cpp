// sCom between two processes: the null call (u32 in, u32 out) round trip,
// p50 and p99 over 100 000 calls, beside a ping-pong of 4-byte messages over
// a Unix seqpacket socket; and a 1 MiB TBuffer to the server and back,
// beside the same bytes over a Unix stream socket. Both pairs run in
// alternating blocks, so that both sides see the same load of a shared
// machine.
// An sCom caller looks for its reply for up to 50 us before it sleeps for
// it, where the plain ping-pong sleeps at once; the null call is timed a
// second time beside a ping-pong whose caller looks as long (a read that
// does not wait, again and again) before it sleeps.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/runtime/scom/tests/scom_test_iface.h"

using namespace vesk;
using namespace vesk::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 100000;
constexpr std::size_t kBulk = 1 << 20;

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

constexpr int kBlock = 1000;

// Times each call of a and of b, in alternating blocks of kBlock calls
// after a warm-up of a tenth of n each.
template <class A, class B>
void time_alternating(int n, A&& a, B&& b, std::vector<double>* ta, std::vector<double>* tb) {
    for (int i = 0; i < n / 10; ++i) a();
    for (int i = 0; i < n / 10; ++i) b();
    ta->reserve(n);
    tb->reserve(n);
    auto one = [](auto& f, std::vector<double>* t) {
        auto s = Clock::now();
        f();
        t->push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
    };
    for (int done = 0; done < n; done += kBlock) {
        for (int i = 0; i < kBlock; ++i) one(a, ta);
        for (int i = 0; i < kBlock; ++i) one(b, tb);
    }
}

bool write_all(int fd, const void* p, std::size_t n) {
    auto* b = static_cast<const char*>(p);
    while (n) {
        ssize_t w = ::write(fd, b, n);
        if (w <= 0) return false;
        b += w;
        n -= std::size_t(w);
    }
    return true;
}

bool read_all(int fd, void* p, std::size_t n) {
    auto* b = static_cast<char*>(p);
    while (n) {
        ssize_t r = ::read(fd, b, n);
        if (r <= 0) return false;
        b += r;
        n -= std::size_t(r);
    }
    return true;
}

// As long as an sCom caller looks for its reply before it sleeps.
constexpr auto kLook = std::chrono::microseconds(50);

// One ping-pong round whose caller looks for the answer for kLook first.
void looking_round(int fd, std::uint32_t v) {
    (void)!::write(fd, &v, 4);
    const auto until = Clock::now() + kLook;
    do {
        if (::recv(fd, &v, 4, MSG_DONTWAIT) == 4) return;
        for (int i = 0; i < 64; ++i) __builtin_ia32_pause();
    } while (Clock::now() < until);
    (void)!::read(fd, &v, 4);
}

} // namespace

int main() {
    int pipe_fd[2];
    if (::pipe(pipe_fd) != 0) return 1;
    pid_t server = ::fork();
    if (server == 0) {
        ::close(pipe_fd[0]);
        (void)sComInitialize();
        register_test_interfaces();
        if (sComListen(1)) _exit(2);
        auto* obj = new TestAll();
        char* text = nullptr;
        if (sComObjectToString(static_cast<ITestAll*>(obj), &ITestAll::iid, &text)) _exit(3);
        (void)write_all(pipe_fd[1], text, 44);
        for (;;) pause();
    }
    ::close(pipe_fd[1]);
    char ior[45] = {};
    if (!read_all(pipe_fd[0], ior, 44)) return 1;
    (void)sComInitialize();
    register_test_interfaces();
    if (sComListen(1)) return 1;
    ITestAll* t = nullptr;
    if (sComConnect(ior, &ITestAll::iid, reinterpret_cast<void**>(&t))) return 1;

    int sp[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp) != 0) return 1;
    pid_t echo = ::fork();
    if (echo == 0) {
        ::close(sp[0]);
        std::uint32_t v;
        while (::read(sp[1], &v, 4) == 4) {
            ++v;
            if (::write(sp[1], &v, 4) != 4) break;
        }
        _exit(0);
    }
    ::close(sp[1]);

    std::uint32_t x = 0, out = 0;
    std::vector<double> ours, plain;
    time_alternating(
        kCalls, [&] { (void)t->null_call(x++, &out); },
        [&] {
            std::uint32_t v = x++;
            (void)!::write(sp[0], &v, 4);
            (void)!::read(sp[0], &v, 4);
        },
        &ours, &plain);
    std::vector<double> ours_again, looking;
    time_alternating(
        kCalls, [&] { (void)t->null_call(x++, &out); }, [&] { looking_round(sp[0], x++); }, &ours_again,
        &looking);
    ::close(sp[0]);
    ::waitpid(echo, nullptr, 0);

    bench::report("scom null call p50", percentile(ours, 0.5), "us", "unix-seqpacket", percentile(plain, 0.5), true);
    bench::report("scom null call p99", percentile(ours, 0.99), "us", "unix-seqpacket", percentile(plain, 0.99), true);
    bench::report("scom null call p50, both callers look 50 us for the answer", percentile(ours_again, 0.5), "us",
                  "unix-seqpacket", percentile(looking, 0.5), true);
    bench::report("scom null call p99, both callers look 50 us for the answer", percentile(ours_again, 0.99), "us",
                  "unix-seqpacket", percentile(looking, 0.99), true);

    Buffer in, back;
    (void)in.resize(kBulk);
    for (std::size_t i = 0; i < kBulk; ++i) in.data[i] = std::uint8_t(i);
    TTime tin{}, tout{};

    int ss[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ss) != 0) return 1;
    pid_t bulk = ::fork();
    if (bulk == 0) {
        ::close(ss[0]);
        std::vector<char> b(kBulk);
        while (read_all(ss[1], b.data(), kBulk) && write_all(ss[1], b.data(), kBulk)) {
        }
        _exit(0);
    }
    ::close(ss[1]);
    std::vector<char> rb(kBulk);
    // The server copies the buffer into its out parameter; the echo sends
    // back the bytes it read.
    auto [ours_bulk, plain_bulk] = bench::seconds_per_call_paired(
        [&] { (void)t->structs(&tin, &tout, &in, &back); },
        [&] {
            (void)write_all(ss[0], in.data, kBulk);
            (void)read_all(ss[0], rb.data(), kBulk);
        },
        4, 51);
    ::close(ss[0]);
    ::waitpid(bulk, nullptr, 0);
    bench::report("scom 1 MiB TBuffer there and back", ours_bulk * 1e6, "us", "unix-stream", plain_bulk * 1e6, true);

    t->release();
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    return 0;
}
