// The shared-memory transport against a plain Unix socket between two
// processes: round trip of a 64-byte message, and a 1 MiB message answered
// by a 1-byte acknowledgement.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_util.h"
#include "core/runtime/ipc/handles.h"
#include "core/runtime/ipc/ipc.h"

namespace {

using namespace vyx;

// Forks a child that answers messages over the shared-memory channel, times both exchanges, then
// repeats them with a second child over socket pairs. The first child is reaped before the second
// is forked, so the two transports do not run side by side. The replies depend on length alone: up
// to kSmall bytes are echoed, longer messages get one byte back. A parent that meets a wrong
// length aborts, so lost or cut messages do not end up in a figure.
constexpr std::uint32_t kSmall = 64;
constexpr std::uint32_t kLarge = kIpcMaxMessage; // the largest message, just under 1 MiB

// Next whole message on h (waiting as the object RPC does); its length.
int recv_wait(int h, std::vector<unsigned char>* out) {
    // A negative length from IpcRecv means waiting in IoSelect and trying again. A length without
    // a message, or a failed wait, is reported as -1.
    for (;;) {
        IpcMsg* m = nullptr;
        int len = IpcRecv(h, &m);
        if (len >= 0) {
            if (!m) return -1;
            // The bytes are copied out before the message is given back to the channel.
            if (out) out->assign(IpcMsgData(m), IpcMsgData(m) + len);
            IpcMsgFree(h, m);
            return len;
        }
        IoFdSet set;
        set.set(h);
        if (IoSelect(h + 1, set.data(h + 1), nullptr, nullptr, nullptr) < 0) return -1;
    }
}

// Child: echo small messages, acknowledge large ones with one byte.
[[noreturn]] void ipc_child(pid_t parent, const std::string& name) {
    // The channel is found by the creator's process id together with the name, so main passes the
    // id it read before the fork.
    int h = IpcOpen(std::uint32_t(parent), name.c_str());
    if (h < 0) _exit(2);
    std::vector<unsigned char> buf;
    for (;;) {
        int len = recv_wait(h, &buf);
        // Leaves with _exit, so the child does not run the exit handlers or flush the stdio
        // buffers it inherited from the parent.
        if (len <= 0) _exit(0);
        if (len <= int(kSmall)) {
            if (IpcWrite(h, buf.data(), std::uint32_t(len)) != len) _exit(3);
        } else if (IpcWrite(h, "k", 1) != 1) {
            _exit(3);
        }
    }
}

// A stream may deliver a large message in pieces, so the loop advances until n bytes are in. End
// of stream before that counts as failure; a count of 0 succeeds at once.
bool read_full(int fd, void* p, std::size_t n) {
    auto* c = static_cast<unsigned char*>(p);
    while (n) {
        ssize_t r = read(fd, c, n);
        if (r <= 0) return false;
        c += r;
        n -= std::size_t(r);
    }
    return true;
}
bool write_full(int fd, const void* p, std::size_t n) {
    auto* c = static_cast<const unsigned char*>(p);
    while (n) {
        ssize_t r = write(fd, c, n);
        if (r <= 0) return false;
        c += r;
        n -= std::size_t(r);
    }
    return true;
}

} // namespace

int main() {
    // A write to a peer that has gone then returns an error instead of killing the process. The
    // children inherit the setting.
    signal(SIGPIPE, SIG_IGN);
    std::string name = "bench-" + std::to_string(getpid());
    // Created before the fork, so the name exists when the child opens it. The process id keeps
    // parallel runs apart.
    int l = IpcCreate(name.c_str());
    if (l < 0) return 1;
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) ipc_child(parent, name);
    IoFdSet set;
    set.set(l);
    if (IoSelect(l + 1, set.data(l + 1), nullptr, nullptr, nullptr) != 1) return 1;
    int h = IpcAccept(l);
    if (h < 0) return 1;

    std::vector<unsigned char> small(kSmall, 0x42), large(kLarge, 0x17), back;
    auto ours_rtt = vesk::bench::seconds_per_call(
        [&] {
            if (IpcWrite(h, small.data(), kSmall) != int(kSmall) || recv_wait(h, &back) != int(kSmall)) std::abort();
        },
        20000);
    auto ours_big = vesk::bench::seconds_per_call(
        [&] {
            if (IpcWrite(h, large.data(), kLarge) != int(kLarge) || recv_wait(h, nullptr) != 1) std::abort();
        },
        300);
    // Closed before waitpid, since the child stays in its loop for as long as it has messages to
    // wait for.
    IpcClose(h);
    IpcClose(l);
    waitpid(child, nullptr, 0);

    // The yardstick: the same exchanges over Unix sockets.
    int sp[2], ss[2];
    // The packet socket keeps message boundaries, so one recv yields one small message. The stream
    // socket has none and needs read_full and write_full.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, ss) != 0) return 1;
    pid_t sock_child = fork();
    if (sock_child == 0) {
        // If the child kept its copies of the parent's ends open, it would never see the end of
        // the stream.
        close(sp[0]);
        close(ss[0]);
        std::vector<unsigned char> buf(kLarge);
        // Small round trips first, then large messages on the stream socket.
        for (;;) {
            ssize_t r = recv(sp[1], buf.data(), kSmall, 0);
            if (r <= 0) break;
            // Small messages are 64 bytes long, so a single zero byte cannot be mistaken for one.
            if (r == 1 && buf[0] == 0) break; // switch to the large part
            if (send(sp[1], buf.data(), std::size_t(r), 0) != r) _exit(3);
        }
        for (;;) {
            if (!read_full(ss[1], buf.data(), kLarge)) _exit(0);
            if (!write_full(ss[1], "k", 1)) _exit(3);
        }
    }
    close(sp[1]);
    close(ss[1]);
    auto sock_rtt = vesk::bench::seconds_per_call(
        [&] {
            // back still has the 64 bytes that the shared-memory round trips gave it, which is the
            // room this recv needs.
            if (send(sp[0], small.data(), kSmall, 0) != ssize_t(kSmall) ||
                recv(sp[0], back.data(), kSmall, 0) != ssize_t(kSmall))
                std::abort();
        },
        20000);
    unsigned char zero = 0;
    if (send(sp[0], &zero, 1, 0) != 1) return 1;
    auto sock_big = vesk::bench::seconds_per_call(
        [&] {
            unsigned char ack;
            if (!write_full(ss[0], large.data(), kLarge) || !read_full(ss[0], &ack, 1)) std::abort();
        },
        300);
    close(sp[0]);
    close(ss[0]);
    waitpid(sock_child, nullptr, 0);

    // The flag is true for this time, where less is better, and false for the rate below.
    vesk::bench::report("ipc round trip 64 B", ours_rtt * 1e6, "us", "unix-seqpacket", sock_rtt * 1e6, true);
    double mib = double(kLarge) / (1024.0 * 1024.0);
    vesk::bench::report("ipc throughput 1 MiB messages", mib / ours_big, "MiB/s", "unix-stream", mib / sock_big, false);
    return 0;
}
