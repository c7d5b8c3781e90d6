// The other process of the transport tests.
//
//   ipc_peer_helper listen <endpoint>          accept connections, echo every message
//   ipc_peer_helper connect <pid> <endpoint>   connect, echo every message
//   ipc_peer_helper sink <endpoint> <delay_ms> accept one connection, read nothing for
//                                              delay_ms, then read messages until one of
//                                              length 0 and answer "<count> <sum>"
//   ipc_peer_helper send-close <pid> <endpoint> <n>
//                                              connect, send n messages, close, stay alive
//   ipc_peer_helper send-exit <pid> <endpoint> <n>
//                                              connect, send n messages, exit at once
//   ipc_peer_helper mute <endpoint>            bind the endpoint, never answer
//   ipc_peer_helper scribble <pid> <endpoint> <seed>
//                                              connect by hand and write random words all
//                                              over the section, then stay alive
//   ipc_peer_helper hog <pid> <endpoint>       connect by hand and keep the section lock
//   ipc_peer_helper bad-request <endpoint> <variant>
//                                              send a request the listener must refuse:
//                                              unsealed, small, pipe, short, extra
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/runtime/ipc/handles.h"
#include "core/runtime/ipc/ipc.h"
#include "core/runtime/ipc/ipc_section.h"

namespace {

using namespace vyx;

// Serves connections until every one has ended; with `listener` >= 0 new
// ones are accepted as they come (and the loop runs until killed).
int serve(int listener, std::vector<int> conns) {
    for (;;) {
        IoFdSet set;
        int n = 0;
        if (listener >= 0) {
            set.set(listener);
            n = listener + 1;
        }
        for (int c : conns) {
            set.set(c);
            n = std::max(n, c + 1);
        }
        if (n == 0) return 0;
        int r = IoSelect(n, set.data(n), nullptr, nullptr, nullptr);
        if (r < 0) return 3;
        if (listener >= 0 && set.is_set(listener)) {
            int c = IpcAccept(listener);
            if (c >= 0) conns.push_back(c);
        }
        for (std::size_t i = 0; i < conns.size();) {
            int c = conns[i];
            if (!set.is_set(c)) {
                ++i;
                continue;
            }
            bool ended = false;
            for (;;) {
                IpcMsg* m = nullptr;
                int len = IpcRecv(c, &m);
                if (len < 0) break;
                if (m == nullptr) {
                    ended = true;
                    break;
                }
                if (len > 0 && IpcWrite(c, IpcMsgData(m), IpcMsgLength(m)) != len) ended = true;
                IpcMsgFree(c, m);
                if (ended) break;
            }
            if (ended) {
                IpcClose(c);
                conns.erase(conns.begin() + long(i));
            } else {
                ++i;
            }
        }
    }
}

int open_retry(std::uint32_t pid, const char* endpoint) {
    for (int i = 0; i < 500; ++i) {
        int h = IpcOpen(pid, endpoint);
        if (h >= 0) return h;
        usleep(10000);
    }
    return -1;
}

int wait_readable(int h) {
    IoFdSet set;
    set.set(h);
    return IoSelect(h + 1, set.data(h + 1), nullptr, nullptr, nullptr);
}

int sink(const char* endpoint, int delay_ms) {
    int l = IpcCreate(endpoint);
    if (l < 0) return 2;
    int c = -1;
    for (int tries = 0; c < 0 && tries < 100; ++tries) {
        if (wait_readable(l) != 1) return 3;
        c = IpcAccept(l);
    }
    if (c < 0) return 4;
    usleep(useconds_t(delay_ms) * 1000);
    std::uint64_t count = 0, sum = 0;
    for (;;) {
        if (wait_readable(c) != 1) return 5;
        IpcMsg* m = nullptr;
        int len = IpcRecv(c, &m);
        if (len < 0) continue;
        if (!m) return 6;
        if (len == 0) {
            IpcMsgFree(c, m);
            break;
        }
        ++count;
        const unsigned char* d = IpcMsgData(m);
        for (int i = 0; i < len; ++i) sum += d[i];
        IpcMsgFree(c, m);
    }
    char answer[64];
    int n = std::snprintf(answer, sizeof answer, "%llu %llu", (unsigned long long)count, (unsigned long long)sum);
    if (IpcWrite(c, answer, std::uint32_t(n)) != n) return 7;
    // Stay until the test has read the answer and closed.
    wait_readable(c);
    IpcClose(c);
    IpcClose(l);
    return 0;
}

// The connecting half of the handshake, done by hand so that the section
// stays in our hands afterwards.
struct RawConn {
    int sock = -1;
    unsigned char* view = nullptr;
    int peer_recv = -1;
};

bool raw_connect(std::uint32_t pid, const char* endpoint, RawConn* out) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string name = std::string("qorvel/") + endpoint;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    int s = -1;
    for (int i = 0; i < 500; ++i) {
        s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), len) == 0) break;
        close(s);
        s = -1;
        usleep(10000);
    }
    if (s < 0) return false;
    int mfd = int(syscall(SYS_memfd_create, "scribble", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (ftruncate(mfd, ipc::kSectionSize) != 0) return false;
    fcntl(mfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
    void* v = mmap(nullptr, ipc::kSectionSize, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
    if (v == MAP_FAILED) return false;
    ipc::SectionView sec(static_cast<unsigned char*>(v));
    sec.init(std::uint32_t(getpid()));
    int recv_ev = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int space_ev = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    std::uint32_t req[4] = {std::uint32_t(getpid()), std::uint32_t(mfd), std::uint32_t(recv_ev),
                            std::uint32_t(space_ev)};
    int fds[3] = {mfd, recv_ev, space_ev};
    iovec iov{req, sizeof req};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof fds)]{};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    if (sendmsg(s, &m, MSG_NOSIGNAL) != sizeof req) return false;
    pollfd p{recv_ev, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    // The listener's events.
    std::uint32_t answer;
    iovec riov{&answer, sizeof answer};
    alignas(cmsghdr) char rctl[CMSG_SPACE(sizeof(int) * 2)]{};
    msghdr rm{};
    rm.msg_iov = &riov;
    rm.msg_iovlen = 1;
    rm.msg_control = rctl;
    rm.msg_controllen = sizeof rctl;
    if (recvmsg(s, &rm, 0) != sizeof answer) return false;
    int theirs[2];
    std::memcpy(theirs, CMSG_DATA(CMSG_FIRSTHDR(&rm)), sizeof theirs);
    out->sock = s;
    out->view = static_cast<unsigned char*>(v);
    out->peer_recv = theirs[0];
    return true;
}

int bad_request(const char* endpoint, const std::string& variant) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string name = std::string("qorvel/") + endpoint;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), len) != 0) return 2;
    int mfd = int(syscall(SYS_memfd_create, "bad", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (ftruncate(mfd, variant == "small" ? 4096 : ipc::kSectionSize) != 0) return 3;
    if (variant != "unsealed") fcntl(mfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
    void* v = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
    if (v == MAP_FAILED) return 4;
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return 5;
    int recv_ev = variant == "pipe" ? pipefd[1] : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int space_ev = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    std::uint32_t req[4] = {std::uint32_t(getpid()), 0, 0, 0};
    int fds[4] = {mfd, recv_ev, space_ev, space_ev};
    int nfds = variant == "extra" ? 4 : 3;
    iovec iov{req, variant == "short" ? 8u : sizeof req};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof fds)]{};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * nfds);
    if (sendmsg(s, &m, MSG_NOSIGNAL) < 0) return 6;
    if (variant == "unsealed" || variant == "small") {
        // Were it accepted, shrinking would fault the listener.
        sleep(1);
        if (ftruncate(mfd, 0) != 0) return 7;
    }
    for (;;) pause();
}

void poke(int fd) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = write(fd, &one, sizeof one);
}

int scribble(std::uint32_t pid, const char* endpoint, unsigned seed) {
    RawConn rc;
    if (!raw_connect(pid, endpoint, &rc)) return 2;
    std::mt19937 rng(seed);
    auto* words = reinterpret_cast<volatile std::uint32_t*>(rc.view);
    for (int round = 0; round < 2000; ++round) {
        // Mostly the queue heads and the heap's head and bins, sometimes
        // anywhere; values are offsets that look plausible or are random.
        std::uint32_t off = (rng() % 4 == 0) ? rng() % (ipc::kSectionSize / 4) : 2 + rng() % 600;
        std::uint32_t val = (rng() % 2) ? rng() : rng() % ipc::kSectionSize;
        words[off] = val;
        words[0] = 0; // leave the lock free: the checks must catch it, not the time-out
        poke(rc.peer_recv);
        if (round % 50 == 0) usleep(1000);
    }
    // Whatever the rounds left behind, the listener's queue now points nowhere.
    words[4] = 0x7ffffffcu;
    poke(rc.peer_recv);
    for (;;) pause();
}

int hog(std::uint32_t pid, const char* endpoint) {
    RawConn rc;
    if (!raw_connect(pid, endpoint, &rc)) return 2;
    __atomic_store_n(reinterpret_cast<std::uint32_t*>(rc.view), 1u, __ATOMIC_SEQ_CST);
    poke(rc.peer_recv);
    for (;;) pause();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    std::string mode = argv[1];
    if (mode == "listen") {
        int l = IpcCreate(argv[2]);
        if (l < 0) return 2;
        return serve(l, {});
    }
    if (mode == "connect" && argc >= 4) {
        int c = open_retry(std::uint32_t(std::strtoul(argv[2], nullptr, 10)), argv[3]);
        if (c < 0) return 2;
        return serve(-1, {c});
    }
    if (mode == "sink" && argc >= 4) return sink(argv[2], std::atoi(argv[3]));
    if ((mode == "send-close" || mode == "send-exit") && argc >= 5) {
        int c = open_retry(std::uint32_t(std::strtoul(argv[2], nullptr, 10)), argv[3]);
        if (c < 0) return 2;
        int n = std::atoi(argv[4]);
        for (int i = 0; i < n; ++i) {
            std::string text = "message " + std::to_string(i);
            if (IpcWrite(c, text.data(), std::uint32_t(text.size())) < 0) return 3;
        }
        if (mode == "send-exit") _exit(0);
        IpcClose(c);
        for (;;) pause();
    }
    if (mode == "mute") {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string name = std::string("qorvel/") + argv[2];
        std::memcpy(a.sun_path + 1, name.data(), name.size());
        int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0 ||
            listen(s, 8) != 0)
            return 2;
        for (;;) pause();
    }
    if (mode == "scribble" && argc >= 5)
        return scribble(std::uint32_t(std::strtoul(argv[2], nullptr, 10)), argv[3], unsigned(std::atoi(argv[4])));
    if (mode == "bad-request" && argc >= 4) return bad_request(argv[2], argv[3]);
    if (mode == "hog" && argc >= 4) return hog(std::uint32_t(std::strtoul(argv[2], nullptr, 10)), argv[3]);
    return 64;
}
