// libFuzzer target for the listening side of the transport: connection
// requests of arbitrary bytes and descriptors fed to IpcAccept, and records
// of arbitrary lengths, pieces and damage fed through an accepted connection
// to IpcRecv (the taking of records and the rebuilding of pieces). A request
// the listener refuses, or a section its peer broke, costs only that
// connection: a good connection made afterwards still carries a message.
//
// Input: byte 0 bit 0 picks the part. Requests: byte 1 names the descriptors
// sent (bits 0-2 how many: a section, eventfds, a pipe; bits 3-4 which kind of section comes first, bit 5
// its lock held), the rest (up to 64 bytes) is the request itself. Records: steps of 3 bytes
// {length low, length high, flags} (flags bit 0 more pieces, bit 1 length
// 64 KiB larger, bit 2 a length word that lies) up to a flags byte of 0xff,
// then {offset, value} word pairs written over the section (but its lock).
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

#include "core/runtime/ipc/ipc.h"
#include "core/runtime/ipc/ipc_section.h"

namespace {

using namespace vyx;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    __builtin_trap();
}

std::string g_name;
int g_listener = -1;

void start() {
    if (g_listener >= 0) return;
    char root[] = "/tmp/vesk-fuzz-XXXXXX";
    if (!mkdtemp(root)) broken("temporary folder");
    setenv("VESK_ROOT", root, 1);
    g_name = "fuzz-" + std::to_string(getpid());
    g_listener = IpcCreate(g_name.c_str());
    if (g_listener < 0) broken("listener");
}

int raw_socket() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string name = "qorvel/" + g_name;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0)
        broken("connect");
    return s;
}

bool send_fds(int s, const void* data, std::size_t n, const int* fds, int nfds) {
    iovec iov{const_cast<void*>(data), n};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * 8)]{};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    if (nfds > 0) {
        m.msg_control = ctl;
        m.msg_controllen = CMSG_SPACE(sizeof(int) * std::size_t(nfds));
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * std::size_t(nfds));
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * std::size_t(nfds));
    }
    return sendmsg(s, &m, MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(n);
}

int section_fd(int kind) {
    int fd = int(syscall(SYS_memfd_create, "fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    std::uint32_t size = kind == 2 ? 4096 : ipc::kSectionSize;
    if (fd < 0 || ftruncate(fd, size) != 0) broken("memfd");
    if (kind != 1) fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
    return fd;
}

// The accepted handle of a request just sent, or -1.
int accept_one() {
    for (int i = 0; i < 3; ++i) {
        int h = IpcAccept(g_listener);
        if (h >= 0 || errno != EAGAIN) return h;
    }
    return -1;
}

// A connection made by hand, whose section this side writes as it likes.
struct Peer {
    int sock = -1;
    unsigned char* view = nullptr;
    int accepted = -1;
    bool up() const { return accepted >= 0; }
    void down() {
        if (accepted >= 0) IpcClose(accepted);
        if (sock >= 0) close(sock);
        if (view) munmap(view, ipc::kSectionSize);
        *this = Peer{};
    }
};

bool connect_peer(Peer* p) {
    p->sock = raw_socket();
    int mfd = section_fd(0);
    void* v = mmap(nullptr, ipc::kSectionSize, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
    if (v == MAP_FAILED) broken("mmap");
    p->view = static_cast<unsigned char*>(v);
    ipc::SectionView(p->view).init(std::uint32_t(getpid()));
    std::uint32_t req[4] = {std::uint32_t(getpid()), 0, 0, 0};
    int fds[1] = {mfd};
    bool sent = send_fds(p->sock, req, sizeof req, fds, 1);
    close(mfd);
    if (!sent) return false;
    p->accepted = accept_one();
    if (p->accepted < 0) return false;
    // The listener's answer {pid, 0}.
    std::uint32_t answer[2] = {0, 1};
    return recv(p->sock, answer, sizeof answer, MSG_DONTWAIT) == ssize_t(sizeof answer) && answer[1] == 0;
}

// Rings the listener's records bell.
void poke(int sock) {
    const char bell = 'R';
    [[maybe_unused]] ssize_t r = send(sock, &bell, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Posts a record of n bytes (pattern data) into the listener's queue; false
// when the heap has no room.
bool post(Peer& p, std::uint32_t n, std::uint32_t length_word) {
    ipc::SectionView v(p.view);
    auto* lock = reinterpret_cast<std::uint32_t*>(p.view);
    while (__atomic_exchange_n(lock, 1u, __ATOMIC_ACQUIRE) != 0) {
    }
    std::uint32_t r = v.heap_alloc(ipc::kRecordHeader + n);
    if (r) {
        std::memset(p.view + r + ipc::kRecordHeader, int(n & 0xff), n);
        v.store(r + 8, length_word);
        v.queue_append(ipc::kQueueListening, r);
    }
    __atomic_store_n(lock, 0u, __ATOMIC_RELEASE);
    return r != 0;
}

// Reads what the listener side can take; false when the connection ended.
bool drain(Peer& p, std::vector<std::uint32_t>* lengths) {
    for (int i = 0; i < 10000; ++i) {
        IpcMsg* m = nullptr;
        int n = IpcRecv(p.accepted, &m);
        if (n < 0) return true;
        if (!m) return false;
        if (IpcMsgLength(m) != std::uint32_t(n)) broken("message length");
        if (lengths) lengths->push_back(IpcMsgLength(m));
        IpcMsgFree(p.accepted, m);
    }
    return true;
}

// A fresh good connection carries a message whole.
void check_good_connection() {
    Peer good;
    if (!connect_peer(&good)) broken("good connection refused");
    if (!post(good, 1000, 1000)) broken("good record");
    poke(good.sock);
    std::vector<std::uint32_t> got;
    if (!drain(good, &got) || got.size() != 1 || got[0] != 1000) broken("good message lost");
    good.down();
}

Peer g_peer;

void records(const std::uint8_t* data, std::size_t size) {
    if (!g_peer.up() && !connect_peer(&g_peer)) broken("connection refused");
    std::size_t at = 1;
    for (; at + 3 <= size && data[at + 2] != 0xff; at += 3) {
        std::uint32_t n = std::uint32_t(data[at]) | (std::uint32_t(data[at + 1]) << 8);
        std::uint8_t f = data[at + 2];
        if (f & 2) n += 65536;
        std::uint32_t word = n | ((f & 1) ? ipc::kMorePieces : 0);
        if (f & 4) word += std::uint32_t(data[at]) << 12;
        if (!post(g_peer, n, word)) break;
    }
    if (at + 3 <= size) at += 3;
    for (; at + 8 <= size; at += 8) {
        std::uint32_t off = 0, val = 0;
        std::memcpy(&off, data + at, 4);
        std::memcpy(&val, data + at + 4, 4);
        off = (off % ipc::kSectionSize) & ~3u;
        // A held lock only makes the reader wait (the transport tests cover
        // it); the rest of the section is fair game.
        if (off == ipc::kLockOffset) continue;
        std::memcpy(g_peer.view + off, &val, 4);
    }
    poke(g_peer.sock);
    if (!drain(g_peer, nullptr)) {
        g_peer.down();
        check_good_connection();
    }
}

int g_requests = 0;

void request(const std::uint8_t* data, std::size_t size) {
    int s = raw_socket();
    std::uint8_t how = size > 1 ? data[1] : 0;
    int nfds = how & 7;
    std::vector<int> fds;
    for (int i = 0; i < nfds && i < 5; ++i) {
        if (i == 0) {
            fds.push_back(section_fd((how >> 3) & 3));
            if (how & 0x20) {
                // A request whose section lock is held.
                void* v = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fds.back(), 0);
                if (v != MAP_FAILED) {
                    *static_cast<std::uint32_t*>(v) = 1;
                    munmap(v, 4096);
                }
            }
        }
        else if (i == 4) {
            int pp[2];
            if (pipe2(pp, O_CLOEXEC) != 0) broken("pipe");
            close(pp[0]);
            fds.push_back(pp[1]);
        } else {
            fds.push_back(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        }
    }
    std::vector<std::uint8_t> req(data + std::min<std::size_t>(size, 2), data + std::min<std::size_t>(size, 66));
    if (req.empty()) req.push_back(0);
    (void)send_fds(s, req.data(), req.size(), fds.data(), int(fds.size()));
    for (int fd : fds) close(fd);
    int h = accept_one();
    // The peer holds nothing of a connection this side can use beyond its
    // own section; whatever was accepted goes again.
    if (h >= 0) IpcClose(h);
    close(s);
    if (++g_requests % 16 == 0) check_good_connection();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    start();
    if (size == 0) return 0;
    if (data[0] & 1) records(data, size);
    else request(data, size);
    return 0;
}
