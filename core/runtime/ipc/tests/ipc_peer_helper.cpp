// The other process of the transport tests.
//
//   ipc_peer_helper listen <endpoint>          accept connections, echo every message
//   ipc_peer_helper connect <pid> <endpoint>   connect, echo every message
//   ipc_peer_helper sink <endpoint> <delay>    accept one connection, read nothing for
//                                              delay ms (or until the file delay names
//                                              exists), then read messages until one of
//                                              length 0 and answer "<count> <sum>"
//   ipc_peer_helper send-close <pid> <endpoint> <n>
//                                              connect, send n messages, close, stay alive
//   ipc_peer_helper send-exit <pid> <endpoint> <n>
//                                              connect, send n messages, exit at once
//   ipc_peer_helper send-stay <pid> <endpoint> <n>
//                                              connect, send n messages, then stay alive
//                                              reading nothing
//   ipc_peer_helper open-watch <pid> <endpoint>
//                                              connect, put the connection in a watch set
//                                              and wait on the set alone for a message
//                                              "first": exit 0 when it shows there, 1 when
//                                              the set stays silent for 10 s
//   ipc_peer_helper mute <endpoint>            bind the endpoint, never answer
//   ipc_peer_helper scribble <pid> <endpoint> <seed>
//                                              connect by hand and write random words all
//                                              over the section, then stay alive
//   ipc_peer_helper hog <pid> <endpoint>       connect by hand and keep the section lock
//   ipc_peer_helper bad-request <endpoint> <variant>
//                                              send a request the listener must refuse:
//                                              unsealed, small, pipe, short, extra
//   ipc_peer_helper squat <first pid> <count> <folder> <done file>
//                                              bind "SCOM-<pid>" for the pids from <first pid>
//                                              on, as abstract names and as sockets in
//                                              <folder> (made if missing), then stay
//   ipc_peer_helper locked-requests <endpoint> <n> <seconds>
//                                              send n requests whose section lock is held,
//                                              all at once, and keep them for the seconds
//   ipc_peer_helper hogs <endpoint> <n> <seconds>
//                                              make n connections and keep the section
//                                              lock of each, for the seconds; exit
//                                              100 + the number the listener kept
//   ipc_peer_helper deaf <pid> <n> <seconds>
//                                              connect by hand, post n requests for no
//                                              object and take none of the answers
//   ipc_peer_helper flood <pid> <stub> <seconds>
//                                              open as many sCom connections to pid as it
//                                              takes and push first segments of requests
//                                              for the stub (16 hex digits) that never end
//   ipc_peer_helper whole <pid> <stub> <seconds> <mib> <ms>
//                                              over as many sCom connections to pid as it
//                                              takes, whole requests of <mib> MiB for the
//                                              stub's block(<ms>), for the seconds
//   ipc_peer_helper mix <pid> <stub> <seconds> <seed>
//                                              a random mix of the hostile peers above and
//                                              garbage sCom messages, for the seconds
//   ipc_peer_helper own-endpoint <pid>
//                                              connect to "SCOM-<pid>" of that process and
//                                              close, then listen on "SCOM-<own pid>" and
//                                              echo every message
// With "--nobody" (or "--user <uid>") first, the helper becomes user nobody
// (or that uid) before anything else.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// The first message through a watch set only, as the sCom listen thread
// waits for it.
int open_watch(std::uint32_t pid, const char* endpoint) {
    int c = open_retry(pid, endpoint);
    if (c < 0) return 2;
    int w = IpcWatchCreate();
    if (w < 0 || IpcWatch(c, w, true) != 0) return 3;
    IoFdSet set;
    set.set(w);
    IoTimeval tv{10, 0};
    if (IoSelect(w + 1, set.data(w + 1), nullptr, nullptr, &tv) != 1) return 1;
    int got[4] = {};
    if (IpcWatchReady(w, got, 4) != 1 || got[0] != c) return 4;
    IpcMsg* m = nullptr;
    int len = IpcRecv(c, &m);
    bool first = len == 5 && std::memcmp(IpcMsgData(m), "first", 5) == 0;
    if (m) IpcMsgFree(c, m);
    return first ? 0 : 5;
}

int wait_readable(int h) {
    IoFdSet set;
    set.set(h);
    return IoSelect(h + 1, set.data(h + 1), nullptr, nullptr, nullptr);
}

int sink(const char* endpoint, const std::string& delay) {
    int l = IpcCreate(endpoint);
    if (l < 0) return 2;
    int c = -1;
    for (int tries = 0; c < 0 && tries < 100; ++tries) {
        if (wait_readable(l) != 1) return 3;
        c = IpcAccept(l);
    }
    if (c < 0) return 4;
    if (delay.find_first_not_of("0123456789") == std::string::npos)
        usleep(useconds_t(std::atoi(delay.c_str())) * 1000);
    else
        while (::access(delay.c_str(), F_OK) != 0) usleep(10000);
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
    int peer_recv = -1; // where the listener's bells are rung: the socket
};

sockaddr_un abstract_address(const char* endpoint, socklen_t* len) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string name = std::string("qorvel/") + endpoint;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    *len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return a;
}

// Connects to the listener's abstract name and sends a request for a fresh
// section; with hold_lock its lock word is taken first.
bool send_request(const char* endpoint, bool hold_lock, bool retry, RawConn* out, int* recv_event) {
    socklen_t len = 0;
    sockaddr_un a = abstract_address(endpoint, &len);
    int s = -1;
    for (int i = 0; i < (retry ? 500 : 1); ++i) {
        s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), len) == 0) break;
        close(s);
        s = -1;
        if (retry) usleep(10000);
    }
    if (s < 0) return false;
    int mfd = int(syscall(SYS_memfd_create, "raw", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (ftruncate(mfd, ipc::kSectionSize) != 0) return false;
    fcntl(mfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
    void* v = mmap(nullptr, ipc::kSectionSize, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
    if (v == MAP_FAILED) return false;
    ipc::SectionView sec(static_cast<unsigned char*>(v));
    sec.init(std::uint32_t(getpid()));
    if (hold_lock) __atomic_store_n(reinterpret_cast<std::uint32_t*>(v), 1u, __ATOMIC_SEQ_CST);
    std::uint32_t req[4] = {std::uint32_t(getpid()), std::uint32_t(mfd), 0, 0};
    int fds[1] = {mfd};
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
    close(mfd);
    out->sock = s;
    out->view = static_cast<unsigned char*>(v);
    out->peer_recv = s;
    *recv_event = s;
    return true;
}

bool raw_connect(std::uint32_t, const char* endpoint, RawConn* out) {
    int sock = -1;
    if (!send_request(endpoint, false, true, out, &sock)) return false;
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    // The listener's answer {pid, 0}.
    std::uint32_t answer[2];
    if (recv(sock, answer, sizeof answer, 0) != sizeof answer || answer[1] != 0) return false;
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
    // A pipe where the section belongs, or one descriptor more than it.
    std::uint32_t req[4] = {std::uint32_t(getpid()), 0, 0, 0};
    int fds[2] = {variant == "pipe" ? pipefd[1] : mfd, eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    int nfds = variant == "extra" ? 2 : 1;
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

// Rings the listener's records bell.
void poke(int sock) {
    const char bell = 'R';
    [[maybe_unused]] ssize_t r = send(sock, &bell, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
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
    // Taken as the transport takes it: a plain store could land while the
    // listener holds the lock, whose release would then free it again.
    auto* lock = reinterpret_cast<std::uint32_t*>(rc.view);
    for (std::uint32_t free_word = 0; !__atomic_compare_exchange_n(lock, &free_word, 1u, false, __ATOMIC_SEQ_CST,
                                                                   __ATOMIC_SEQ_CST);
         free_word = 0)
        usleep(100);
    poke(rc.peer_recv);
    for (;;) pause();
}


void write_done(const char* file) {
    std::string tmp = std::string(file) + ".tmp";
    { std::ofstream(tmp) << "done\n"; }
    std::rename(tmp.c_str(), file);
}

int squat(long first, long count, const std::string& folder, const char* done) {
    mkdir(folder.c_str(), 0755);
    for (long pid = first; pid < first + count; ++pid) {
        std::string name = "SCOM-" + std::to_string(pid);
        socklen_t len = 0;
        sockaddr_un a = abstract_address(name.c_str(), &len);
        int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(s, 1) != 0) close(s);
        sockaddr_un f{};
        f.sun_family = AF_UNIX;
        std::string path = folder + "/" + name;
        if (path.size() >= sizeof f.sun_path) continue;
        std::memcpy(f.sun_path, path.data(), path.size());
        int t = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (bind(t, reinterpret_cast<sockaddr*>(&f), socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1)) != 0 ||
            listen(t, 1) != 0)
            close(t);
    }
    write_done(done);
    for (;;) pause();
}

int locked_requests(const char* endpoint, int n, int seconds) {
    std::vector<RawConn> held(std::size_t(std::max(n, 0)));
    for (auto& rc : held) {
        int ev = -1;
        if (!send_request(endpoint, true, false, &rc, &ev)) return 2;
    }
    sleep(unsigned(seconds));
    return 0;
}

int hogs(const char* endpoint, int n, int seconds) {
    std::vector<int> socks;
    for (int i = 0; i < n; ++i) {
        RawConn rc;
        if (!raw_connect(0, endpoint, &rc)) return 2;
        __atomic_store_n(reinterpret_cast<std::uint32_t*>(rc.view), 1u, __ATOMIC_SEQ_CST);
        poke(rc.peer_recv);
        socks.push_back(rc.sock);
    }
    sleep(unsigned(seconds));
    // How many the listener has not dropped (at most 99).
    int kept = 0;
    for (int s : socks) {
        pollfd p{s, POLLRDHUP, 0};
        if (poll(&p, 1, 0) == 0) ++kept;
    }
    return 100 + std::min(kept, 99);
}

// sCom words are big-endian.
void put_word(std::vector<unsigned char>& m, std::size_t at, std::uint32_t w) {
    for (int b = 0; b < 4; ++b) m[at + std::size_t(b)] = static_cast<unsigned char>(w >> (24 - 8 * b));
}

bool parse_stub(const char* hex, unsigned char out[8]) {
    if (std::strlen(hex) != 16) return false;
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
    return true;
}

// A first segment of request `id`: {10, id, stub, slot 3, ...}, 64 KiB.
std::vector<unsigned char> first_segment(std::uint32_t id, const unsigned char stub[8]) {
    std::vector<unsigned char> m(65536, 0x5a);
    put_word(m, 0, 10);
    put_word(m, 4, id);
    std::memcpy(m.data() + 8, stub, 8);
    put_word(m, 16, 3);
    return m;
}

// Reads and drops whatever the server sent.
void drain(int h) {
    for (;;) {
        IpcMsg* m = nullptr;
        if (IpcRecv(h, &m) < 0) return;
        if (!m) return;
        IpcMsgFree(h, m);
    }
}

using Clock = std::chrono::steady_clock;

int flood(std::uint32_t pid, const unsigned char stub[8], int seconds) {
    std::string name = "SCOM-" + std::to_string(pid);
    auto until = Clock::now() + std::chrono::seconds(seconds);
    std::vector<int> conns;
    for (int failures = 0; failures < 20 && conns.size() < 500 && Clock::now() < until;) {
        int h = IpcOpen(pid, name.c_str());
        if (h < 0) {
            ++failures;
            continue;
        }
        conns.push_back(h);
    }
    // Each connection sends segments of one request and never the last:
    // the first opens the message, the rest continue it.
    std::vector<unsigned char> seg = first_segment(0, stub);
    while (Clock::now() < until && !conns.empty()) {
        for (std::size_t i = 0; i < conns.size();) {
            put_word(seg, 4, std::uint32_t(conns[i]) + 1); // one id per connection
            bool ok = IpcWrite(conns[i], seg.data(), std::uint32_t(seg.size())) == int(seg.size());
            drain(conns[i]);
            if (!ok) {
                IpcClose(conns[i]);
                conns.erase(conns.begin() + long(i));
                continue;
            }
            ++i;
        }
    }
    std::printf("%zu connections\n", conns.size());
    for (int h : conns) IpcClose(h);
    return 0;
}

// Whole requests of <mib> MiB for slot 15 (block: <ms> then zeros) of the
// stub, segment by segment over as many connections as the server takes,
// one segment per connection in turn, for the seconds. Prints the requests
// sent whole.
int whole(std::uint32_t pid, const unsigned char stub[8], int seconds, int mib, int ms) {
    std::string name = "SCOM-" + std::to_string(pid);
    auto until = Clock::now() + std::chrono::seconds(seconds);
    std::vector<int> conns;
    for (int failures = 0; failures < 20 && conns.size() < 64 && Clock::now() < until;) {
        int h = IpcOpen(pid, name.c_str());
        if (h < 0) {
            ++failures;
            continue;
        }
        conns.push_back(h);
    }
    const std::uint64_t total = std::uint64_t(mib) << 20, payload = 65528;
    std::vector<std::uint64_t> sent(conns.size(), 0);
    std::vector<std::uint32_t> ids(conns.size(), 1);
    std::vector<unsigned char> seg(65536, 0);
    long whole_requests = 0;
    while (Clock::now() < until && !conns.empty()) {
        for (std::size_t i = 0; i < conns.size() && Clock::now() < until;) {
            std::fill(seg.begin(), seg.end(), 0);
            bool last = sent[i] + payload >= total;
            put_word(seg, 0, last ? 11 : 10);
            put_word(seg, 4, ids[i]);
            if (sent[i] == 0) {
                std::memcpy(seg.data() + 8, stub, 8);
                put_word(seg, 16, 15);
                put_word(seg, 20, std::uint32_t(ms));
            }
            std::uint32_t len = std::uint32_t(last ? 8 + (total - sent[i]) : seg.size());
            bool ok = IpcWrite(conns[i], seg.data(), len) == int(len);
            drain(conns[i]);
            if (!ok) {
                IpcClose(conns[i]);
                conns.erase(conns.begin() + long(i));
                sent.erase(sent.begin() + long(i));
                ids.erase(ids.begin() + long(i));
                continue;
            }
            sent[i] += payload;
            if (last) {
                sent[i] = 0;
                ++ids[i];
                ++whole_requests;
            }
            ++i;
        }
    }
    std::printf("%ld whole requests\n", whole_requests);
    for (int h : conns) IpcClose(h);
    return 0;
}

// Posts requests for no object into the section by hand, never taking the
// answers out (as IpcWrite would while it waits for room).
int deaf(std::uint32_t pid, int n, int seconds) {
    std::string name = "SCOM-" + std::to_string(pid);
    RawConn rc;
    if (!raw_connect(pid, name.c_str(), &rc)) return 2;
    ipc::SectionView sec(rc.view);
    auto* lock = reinterpret_cast<std::uint32_t*>(rc.view);
    std::vector<unsigned char> m(20, 0);
    put_word(m, 0, 1);
    put_word(m, 16, 3);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (int i = 0; i < n && std::chrono::steady_clock::now() < until;) {
        while (__atomic_exchange_n(lock, 1u, __ATOMIC_ACQUIRE) != 0) {
        }
        std::uint32_t r = sec.heap_alloc(ipc::kRecordHeader + 20);
        if (r) {
            put_word(m, 4, std::uint32_t(i++));
            std::memcpy(rc.view + r + ipc::kRecordHeader, m.data(), m.size());
            sec.store(r + 8, 20);
            sec.queue_append(ipc::kQueueListening, r);
        }
        __atomic_store_n(lock, 0u, __ATOMIC_RELEASE);
        poke(rc.peer_recv);
        if (!r) usleep(1000);
    }
    sleep(unsigned(seconds));
    return 0;
}

int mix(std::uint32_t pid, const unsigned char stub[8], int seconds, unsigned seed) {
    std::mt19937 rng(seed);
    std::string name = "SCOM-" + std::to_string(pid);
    auto until = Clock::now() + std::chrono::seconds(seconds);
    std::vector<RawConn> kept;
    std::vector<int> silent, opened;
    while (Clock::now() < until) {
        switch (rng() % 6) {
        case 0: { // connects and says nothing
            socklen_t len = 0;
            sockaddr_un a = abstract_address(name.c_str(), &len);
            int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            if (connect(s, reinterpret_cast<sockaddr*>(&a), len) == 0) silent.push_back(s);
            else close(s);
            break;
        }
        case 1: { // a request whose lock is held
            RawConn rc;
            int ev = -1;
            if (send_request(name.c_str(), true, false, &rc, &ev)) kept.push_back(rc);
            break;
        }
        case 2: { // a connection that then keeps the lock
            RawConn rc;
            if (raw_connect(pid, name.c_str(), &rc)) {
                __atomic_store_n(reinterpret_cast<std::uint32_t*>(rc.view), 1u, __ATOMIC_SEQ_CST);
                poke(rc.peer_recv);
                kept.push_back(rc);
            }
            break;
        }
        case 3: { // garbage sCom messages and segments that never end
            int h = IpcOpen(pid, name.c_str());
            if (h < 0) break;
            opened.push_back(h);
            for (int i = 0; i < 8; ++i) {
                std::vector<unsigned char> m = first_segment(rng(), stub);
                m.resize(8 + rng() % 200);
                put_word(m, 0, std::uint32_t(rng() % 16));
                for (std::size_t b = 8; b < m.size(); ++b)
                    if (rng() % 4 == 0) m[b] = static_cast<unsigned char>(rng());
                if (IpcWrite(h, m.data(), std::uint32_t(m.size())) < 0) break;
            }
            drain(h);
            break;
        }
        case 4: { // a flood of first segments on one connection
            int h = IpcOpen(pid, name.c_str());
            if (h < 0) break;
            opened.push_back(h);
            std::vector<unsigned char> m = first_segment(rng(), stub);
            for (int i = 0; i < 64; ++i) {
                if (IpcWrite(h, m.data(), std::uint32_t(m.size())) < 0) break;
                drain(h);
            }
            break;
        }
        default: { // lets some go
            for (int s : silent) close(s);
            silent.clear();
            for (auto& rc : kept) {
                close(rc.sock);
                munmap(rc.view, ipc::kSectionSize);
            }
            kept.clear();
            for (int h : opened) IpcClose(h);
            opened.clear();
            usleep(20000);
        }
        }
    }
    return 0;
}

// Becomes another user, with room for many descriptors.
bool become(uid_t uid) {
    rlimit r{16384, 16384};
    setrlimit(RLIMIT_NOFILE, &r);
    return setgroups(0, nullptr) == 0 && setgid(gid_t(uid)) == 0 && setuid(uid) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--nobody") {
        if (!become(65534)) return 65;
        --argc;
        ++argv;
    } else if (argc >= 3 && std::string(argv[1]) == "--user") {
        if (!become(uid_t(std::strtoul(argv[2], nullptr, 10)))) return 65;
        argc -= 2;
        argv += 2;
    }
    if (argc < 3) return 64;
    std::string mode = argv[1];
    unsigned char stub[8];
    if (mode == "squat" && argc >= 6) return squat(std::atol(argv[2]), std::atol(argv[3]), argv[4], argv[5]);
    if (mode == "hogs" && argc >= 5) return hogs(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "locked-requests" && argc >= 5) return locked_requests(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "flood" && argc >= 5 && parse_stub(argv[3], stub))
        return flood(std::uint32_t(std::strtoul(argv[2], nullptr, 10)), stub, std::atoi(argv[4]));
    if (mode == "deaf" && argc >= 5)
        return deaf(std::uint32_t(std::strtoul(argv[2], nullptr, 10)), std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "mix" && argc >= 6 && parse_stub(argv[3], stub))
        return mix(std::uint32_t(std::strtoul(argv[2], nullptr, 10)), stub, std::atoi(argv[4]),
                   unsigned(std::atoi(argv[5])));
    if (mode == "whole" && argc >= 7 && parse_stub(argv[3], stub))
        return whole(std::uint32_t(std::strtoul(argv[2], nullptr, 10)), stub, std::atoi(argv[4]), std::atoi(argv[5]),
                     std::atoi(argv[6]));
    if (mode == "own-endpoint") {
        std::string first = "SCOM-" + std::string(argv[2]);
        int c = IpcOpen(std::uint32_t(std::strtoul(argv[2], nullptr, 10)), first.c_str());
        if (c < 0) return 2;
        IpcClose(c);
        std::string own = "SCOM-" + std::to_string(getpid());
        int l = IpcCreate(own.c_str());
        if (l < 0) return 3;
        return serve(l, {});
    }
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
    if (mode == "sink" && argc >= 4) return sink(argv[2], argv[3]);
    if ((mode == "send-close" || mode == "send-exit" || mode == "send-stay") && argc >= 5) {
        int c = open_retry(std::uint32_t(std::strtoul(argv[2], nullptr, 10)), argv[3]);
        if (c < 0) return 2;
        int n = std::atoi(argv[4]);
        for (int i = 0; i < n; ++i) {
            std::string text = "message " + std::to_string(i);
            if (IpcWrite(c, text.data(), std::uint32_t(text.size())) < 0) return 3;
        }
        if (mode == "send-exit") _exit(0);
        if (mode == "send-close") IpcClose(c);
        for (;;) pause();
    }
    if (mode == "open-watch" && argc >= 4)
        return open_watch(std::uint32_t(std::strtoul(argv[2], nullptr, 10)), argv[3]);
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
