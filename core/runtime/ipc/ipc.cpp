#include "core/runtime/ipc/ipc.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/runtime/ipc/handles.h"
#include "core/runtime/ipc/ipc_section.h"
#include "core/runtime/os/fd.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/threads.h"
#include "core/runtime/os/trace.h"

static_assert(vyx::kIpcMaxMessage == vyx::ipc::kMaxMessage);

struct vyx::IpcMsg {
    std::uint32_t length;
    unsigned char* data; // behind the message itself when it came in one record
};

namespace vyx {

namespace {

using namespace ipc;
using Clock = std::chrono::steady_clock;

constexpr int kRoleListen = 1;
constexpr int kRoleAccepted = 2;
constexpr int kRoleOpened = 3;

constexpr int kOpenWriteMs = 30000;   // the request must be sent within this
constexpr int kOpenReplyMs = 10000;   // and answered within this
// A connecting side sends its request right after connecting. IpcAccept
// gives a fresh connection this long for it; one that has not sent it waits
// in the listener's pending list (at most kMaxPendingPerUser of one user and
// kMaxPending in all, for at most kPendingLife) so that a silent connector
// can hold up neither the listener nor the connections of other users.
constexpr int kAcceptGraceMs = 5;
constexpr std::size_t kMaxPending = 64;
constexpr std::size_t kMaxPendingPerUser = 8;
// Connections one user other than root and our own may have open at once:
// each costs a mapped section and descriptors.
constexpr std::uint32_t kMaxConnectionsPerUser = 32;
constexpr auto kPendingLife = std::chrono::milliseconds(2000);
constexpr auto kLockPatience = std::chrono::milliseconds(2000);
// A writer that waits for space copies incoming messages out of the section
// (both directions share one heap, and two peers that both write must not
// wait for each other). From a peer of another user, only up to this many
// bytes: its writes must not fill our memory, and its connection is dropped
// when our writer has waited too long. Root and our own user get no limit: a
// writer that stopped copying leaves the peer's records in the heap, and
// when they hold the room its own message needs, both writers wait for ever.
constexpr std::size_t kDrainLimit = 8u << 20;
constexpr int kSpaceRecheckMs = 1000;


// Bytes of a message that arrives in several records.
struct Pieces {
    unsigned char* data = nullptr;
    std::size_t size = 0;
    std::size_t cap = 0;
    ~Pieces() { std::free(data); }
    bool append(const unsigned char* src, std::size_t n) {
        if (size + n > cap) {
            std::size_t want = std::max<std::size_t>(cap * 2, size + n);
            auto* p = static_cast<unsigned char*>(std::realloc(data, want));
            if (!p) return false;
            data = p;
            cap = want;
        }
        std::memcpy(data + size, src, n);
        size += n;
        return true;
    }
    void reset() {
        std::free(data);
        data = nullptr;
        size = cap = 0;
    }
};

// Events are eventfds whose open file description the peer shares, so it
// could switch them to blocking mode; every read and write is preceded by a
// poll that says it will not block.
void ev_set(int fd) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 0) == 1 && !(p.revents & POLLIN) && (p.revents & POLLOUT)) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t r = ::write(fd, &one, sizeof one);
    }
}
int new_event(bool set) { return ::eventfd(set ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK); }

// A private event's wait is over: take its count (it never blocks).
void event_take(int fd) {
    std::uint64_t v = 0;
    [[maybe_unused]] ssize_t r = ::read(fd, &v, sizeof v);
}
void event_give(int fd) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(fd, &one, sizeof one);
}

// The event a thread of ours waits on for room in a section, one per
// thread whatever the number of connections.
int room_event() {
    thread_local Fd event(new_event(false));
    return event.get();
}

// The abstract name "@qorvel/<name>": the second way in, for connectors that
// cannot reach the listener's folder. Anyone may bind any abstract name, so
// it is never the only one a listener relies on when it can have a path.
bool endpoint_address(const char* name, sockaddr_un* addr, socklen_t* len, std::string* shown) {
    static constexpr char kPrefix[] = "qorvel/";
    constexpr std::size_t kPrefixLen = sizeof kPrefix - 1;
    std::size_t n = name ? std::strlen(name) : 0;
    if (shown) *shown = std::string("@") + kPrefix + (name ? name : "");
    if (n == 0 || 1 + kPrefixLen + n > sizeof addr->sun_path) return false;
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path + 1, kPrefix, kPrefixLen);
    std::memcpy(addr->sun_path + 1 + kPrefixLen, name, n);
    *len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + kPrefixLen + n);
    return true;
}

bool path_address(const std::string& path, sockaddr_un* addr, socklen_t* len) {
    if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path.data(), path.size());
    *len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

// Endpoint names become file names: no folders, nothing hidden.
bool plain_name(const char* name) {
    return name && name[0] && name[0] != '.' && !std::strchr(name, '/');
}

// The folder where the listening sockets of a user's processes live, named
// by the uid so that a connector finds it from the process it wants: one
// place per uid in the machine's runtime folder (root's: /run/qorvel, or
// <VESK_ROOT>/run), <machine runtime>/ipc-<uid>, which root makes for a
// user and hands over (see hand_endpoint_folder) and only that user can make
// entries in, whatever the environment of the user's server.
std::string machine_endpoint_folder(std::uint32_t uid) {
    std::string leaf = "ipc-" + std::to_string(uid);
    if (vesk::paths::relocated() || ::geteuid() == 0) return (vesk::paths::runtime_dir() / leaf).string();
    return "/run/qorvel/" + leaf;
}

// Where a connector looks for the sockets of uid's processes, in order: the
// machine's place, then (outside VESK_ROOT) where a server of that user
// without the machine's place listens, its own runtime folder.
std::vector<std::string> endpoint_folders(std::uint32_t uid) {
    std::vector<std::string> out{machine_endpoint_folder(uid)};
    if (vesk::paths::relocated() || uid == 0) return out;
    std::string leaf = "ipc-" + std::to_string(uid);
    if (uid == std::uint32_t(::geteuid())) out.push_back((vesk::paths::runtime_dir() / leaf).string());
    else out.push_back("/run/user/" + std::to_string(uid) + "/qorvel/" + leaf);
    return out;
}

// The effective uid of a process, from the kernel's status file.
bool process_uid(std::uint32_t pid, std::uint32_t* uid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/status", pid);
    Fd f(::open(path, O_RDONLY | O_CLOEXEC));
    if (!f) return false;
    char buf[4096];
    ssize_t n = ::read(f.get(), buf, sizeof buf - 1);
    if (n <= 0) return false;
    buf[n] = 0;
    const char* line = std::strstr(buf, "\nUid:");
    unsigned real = 0, effective = 0;
    if (!line || std::sscanf(line + 5, "%u %u", &real, &effective) != 2) return false;
    *uid = effective;
    return true;
}

// A folder that only its owner (us or root) can change entries of: not
// writable by others unless sticky, as /tmp is.
bool guarded_folder(const struct stat& st, std::uint32_t me) {
    if (!S_ISDIR(st.st_mode) || (st.st_uid != me && st.st_uid != 0)) return false;
    return !(st.st_mode & (S_IWGRP | S_IWOTH)) || (st.st_mode & S_ISVTX);
}

bool guarded_path(const std::string& dir, std::uint32_t me) {
    struct stat st{};
    for (std::size_t cut = dir.rfind('/'); cut != std::string::npos && cut > 0; cut = dir.rfind('/', cut - 1))
        if (::stat(dir.substr(0, cut).c_str(), &st) != 0 || !guarded_folder(st, me)) return false;
    return ::stat("/", &st) == 0 && guarded_folder(st, me);
}

// Makes `dir` a folder of `owner` with mode 0711 (others reach a socket they
// know the name of, and list nothing). A folder of someone else's under that
// name is moved aside when we are root and can; false when the folder is not
// the owner's in the end.
bool owned_endpoint_folder(const std::string& dir, std::uint32_t owner) {
    std::uint32_t me = std::uint32_t(::geteuid());
    struct stat st{};
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::mkdir(dir.c_str(), 0711) == 0) {
            Fd made(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!made || ::fchmod(made.get(), 0711) != 0 || (owner != me && ::fchown(made.get(), owner, owner) != 0))
                return false;
        } else if (errno != EEXIST) {
            return false;
        }
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner &&
            !(st.st_mode & (S_IWGRP | S_IWOTH)))
            return true;
        if (me != 0 || attempt > 0) break;
        std::uint64_t tag = 0;
        if (::getrandom(&tag, sizeof tag, 0) != ssize_t(sizeof tag)) break;
        char aside[32];
        std::snprintf(aside, sizeof aside, ".taken-%016llx", static_cast<unsigned long long>(tag));
        VESK_TRACE(TRC_ERROR, " VYX: IpcCreate moves \"%s\" (uid %u) aside\n", dir.c_str(), unsigned(st.st_uid));
        if (::rename(dir.c_str(), (dir + aside).c_str()) != 0) break;
    }
    return false;
}

// Makes the own endpoint folder. Outside VESK_ROOT a user other than root
// cannot make the machine's place; it uses the one root made for it when
// there is one, else its own runtime folder (reached by others through the
// abstract name only).
bool prepare_endpoint_folder(std::string* folder) {
    std::uint32_t me = std::uint32_t(::geteuid());
    std::vector<std::string> places = endpoint_folders(me);
    for (std::size_t i = 0; i < places.size(); ++i) {
        const std::string& dir = places[i];
        std::string parent = dir.substr(0, dir.rfind('/'));
        struct stat st{};
        // Connectors of other users pass through the runtime folder.
        if (::lstat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == me &&
            (st.st_mode & 0011) != 0011)
            ::chmod(parent.c_str(), (st.st_mode & 07777) | 0011);
        if (!guarded_path(dir, me)) {
            VESK_TRACE(TRC_ERROR, " VYX: IpcCreate folder \"%s\" can be changed by others\n", parent.c_str());
            continue;
        }
        bool last = i + 1 == places.size();
        if (!last && ::lstat(dir.c_str(), &st) != 0) continue; // root has not made it
        if (owned_endpoint_folder(dir, me)) {
            *folder = dir;
            return true;
        }
        VESK_TRACE(TRC_ERROR, " VYX: IpcCreate can't use folder \"%s\"\n", dir.c_str());
    }
    return false;
}

// A root listener makes the machine's endpoint place of each user whose
// process connects to it, so that the user's servers have it from then on,
// whatever their environment. Once per uid and listener.
void hand_endpoint_folder(std::set<std::uint32_t>& done, std::uint32_t uid) {
    if (uid == 0 || ::geteuid() != 0 || done.count(uid)) return;
    if (owned_endpoint_folder(machine_endpoint_folder(uid), uid)) done.insert(uid);
}

// Binds and listens on a socket file in the own endpoint folder. A file left
// by an ended listener of ours is replaced; a live one keeps its name.
Fd listen_on_path(const std::string& path, struct stat* bound) {
    sockaddr_un addr;
    socklen_t len = 0;
    if (!path_address(path, &addr, &len)) return Fd();
    Fd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) return Fd();
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        if (errno != EADDRINUSE) return Fd();
        Fd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        struct stat st{};
        if (!probe || ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 ||
            errno != ECONNREFUSED || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
            st.st_uid != ::geteuid() || ::unlink(path.c_str()) != 0 ||
            ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
            errno = EADDRINUSE;
            return Fd();
        }
    }
    // Who may call is decided from the peer's uid, not by the file's mode.
    if (::chmod(path.c_str(), 0666) != 0 || ::lstat(path.c_str(), bound) != 0 ||
        ::listen(s.get(), SOMAXCONN) != 0) {
        int e = errno;
        ::unlink(path.c_str());
        errno = e;
        return Fd();
    }
    return s;
}

bool wait_fd(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        int r = ::poll(&p, 1, int(std::max<long long>(left, 0)));
        if (r > 0) return (p.revents & events) != 0;
        if (r == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) return false;
    }
}

// Sends data with descriptors; false unless all of it went.
bool send_with_fds(int sock, const void* data, std::size_t n, const int* fds, int nfds) {
    iovec iov{const_cast<void*>(data), n};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * 4)];
    std::memset(ctl, 0, sizeof ctl);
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
    ssize_t r;
    do r = ::sendmsg(sock, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    return r == ssize_t(n);
}

// Receives one datagram of exactly `n` bytes carrying exactly `nfds`
// descriptors; anything else is refused and every descriptor received is
// closed.
bool recv_with_fds(int sock, void* data, std::size_t n, std::vector<Fd>* fds, int nfds) {
    unsigned char buf[64];
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * 8)];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    ssize_t r;
    do r = ::recvmsg(sock, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    while (r < 0 && errno == EINTR);
    if (r < 0) return false;
    fds->clear();
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds->emplace_back(fd);
        }
    }
    if (std::size_t(r) != n || (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || int(fds->size()) != nfds) {
        fds->clear();
        errno = EPROTO;
        return false;
    }
    std::memcpy(data, buf, n);
    return true;
}

// Descriptors an accepted connection keeps: its handle, the socket and the
// look event.
constexpr std::uint32_t kDescriptorsPerConnection = 3;

// Connections a listener may keep open in all: what the descriptor limit
// leaves after a reserve for everything else the process opens, so that a
// connection too many is refused, never an unrelated call of the process.
std::uint32_t connection_bound() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0xFFFFFFFFu;
    const rlim_t reserve = 64 + rl.rlim_cur / 8;
    if (rl.rlim_cur <= reserve) return 0;
    return std::uint32_t(std::min<rlim_t>((rl.rlim_cur - reserve) / kDescriptorsPerConnection, 0xFFFFFFFFu));
}

// Descriptors a listener makes room for in the process's table as it
// starts. The kernel grows a table that threads share only after a grace
// period of all its readers (tens of ms on a busy machine), and every
// descriptor opened meanwhile, by any thread, waits for it: a burst of
// connections that grew it step by step would wait at each step. The table
// never shrinks; grown once here it costs a few kilobytes.
constexpr rlim_t kDescriptorRoom = 1024;

void make_descriptor_room(int fd) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    const rlim_t top = rl.rlim_cur == RLIM_INFINITY ? kDescriptorRoom : std::min(rl.rlim_cur, kDescriptorRoom);
    if (top < 2) return;
    // A copy at the top of the room, closed at once: only the table stays.
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, int(top - 1));
    if (high >= 0) ::close(high);
}

// Connections a listener has open, in all and per peer uid, shared with
// those connections, which give their place back when they go.
struct UserCounts {
    std::mutex mutex;
    std::uint32_t total = 0;
    std::map<std::uint32_t, std::uint32_t> open;

    // Root and the listener's own user are not counted per user: a server
    // trusts them.
    static bool counted(std::uint32_t uid) { return uid != 0 && uid != std::uint32_t(::geteuid()); }
    enum Outcome { Taken, UserFull, Full };
    Outcome take(std::uint32_t uid, std::uint32_t* now, std::uint32_t* bound) {
        *bound = connection_bound();
        std::lock_guard g(mutex);
        *now = total;
        if (total >= *bound) return Full;
        if (counted(uid)) {
            std::uint32_t& n = open[uid];
            if (n >= kMaxConnectionsPerUser) {
                *now = n;
                if (n == 0) open.erase(uid);
                return UserFull;
            }
            ++n;
        }
        ++total;
        return Taken;
    }
    void give_back(std::uint32_t uid) {
        std::lock_guard g(mutex);
        --total;
        auto it = open.find(uid);
        if (it != open.end() && --it->second == 0) open.erase(it);
    }
};

// The listener's answer to a connection request, without descriptors.
bool send_answer(int sock, const std::uint32_t (&answer)[2]) {
    ssize_t r;
    do r = ::send(sock, answer, sizeof answer, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (r < 0 && errno == EINTR);
    return r == ssize_t(sizeof answer);
}
// Tells a connector that it is refused (it reads why instead of waiting for
// a reply that does not come); the caller then closes the socket. The
// request is read first: a socket closed with unread data makes the peer's
// next read fail, queued answer or not.
void refuse(int sock, std::uint32_t own_pid) {
    std::uint32_t req[4];
    std::vector<Fd> got;
    (void)recv_with_fds(sock, req, sizeof req, &got, 1);
    const std::uint32_t answer[2] = {own_pid, std::uint32_t(EUSERS)};
    (void)send_answer(sock, answer);
}

struct PendingConn {
    Fd sock;
    Clock::time_point since;
    std::uint32_t uid = 0;
    bool fresh = false; // came in during this call
};

struct Listener {
    // The socket file in the own endpoint folder and the abstract name;
    // either may be missing, not both.
    Fd socks[2];
    std::string path;
    dev_t path_dev = 0;
    ino_t path_ino = 0;
    Fd closed_event; // set by IpcClose; wakes every wait on the handle
    std::atomic<bool> closed{false};
    std::mutex mutex;                 // guards pending
    std::vector<PendingConn> pending; // connected, request not read yet
    std::set<std::uint32_t> handed;   // users whose endpoint place this root listener made
    std::shared_ptr<UserCounts> users = std::make_shared<UserCounts>();
    // The watch set the listener is in (IpcWatch), with its handle as the
    // events' data: its sockets, the closed event and every pending
    // connection's socket. Guarded by mutex.
    int watch = -1;
    int watch_handle = -1;
};

// Enters a descriptor of a watched listener into its set, or takes it out;
// under the listener's mutex.
bool listener_watch_ctl(Listener& l, int op, int fd) {
    if (l.watch < 0) return true;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = std::uint32_t(l.watch_handle);
    if (::epoll_ctl(l.watch, op, fd, op == EPOLL_CTL_DEL ? nullptr : &e) == 0) return true;
    VESK_TRACE(TRC_ERROR, " VYX: IpcWatch can't change listener descriptor %d <%x>\n", fd, errno);
    return false;
}

// Enters every descriptor of a watched listener into its set, or takes them
// all out; under the listener's mutex. On a failure to enter one, none stays.
bool listener_watch_all(Listener& l, int op) {
    std::vector<int> fds{l.closed_event.get()};
    for (Fd& ls : l.socks)
        if (ls) fds.push_back(ls.get());
    for (auto& p : l.pending) fds.push_back(p.sock.get());
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (listener_watch_ctl(l, op, fds[i]) || op == EPOLL_CTL_DEL) continue;
        while (i-- > 0) (void)listener_watch_ctl(l, EPOLL_CTL_DEL, fds[i]);
        return false;
    }
    return true;
}

// A pending connection leaves the list (and the listener's watch set: the
// socket may live on as a connection's, or in a child process).
void drop_pending_at(Listener& l, std::size_t i) {
    (void)listener_watch_ctl(l, EPOLL_CTL_DEL, l.pending[i].sock.get());
    l.pending.erase(l.pending.begin() + long(i));
}

// Keeps at most kMaxPendingPerUser silent connections of one user and
// kMaxPending in all, dropping the oldest of whoever has most: a user that
// connects and says nothing pushes out only its own.
void trim_pending(Listener& l) {
    std::map<std::uint32_t, std::size_t> per_user;
    std::vector<bool> drop(l.pending.size(), false);
    for (std::size_t i = l.pending.size(); i-- > 0;)
        if (++per_user[l.pending[i].uid] > kMaxPendingPerUser) drop[i] = true;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < drop.size(); ++i)
        if (!drop[i]) ++kept;
    while (kept > kMaxPending) {
        std::uint32_t most = 0;
        std::size_t count = 0;
        for (auto& [uid, n] : per_user)
            if (n > count) {
                most = uid;
                count = n;
            }
        for (std::size_t i = 0; i < drop.size(); ++i)
            if (!drop[i] && l.pending[i].uid == most) {
                drop[i] = true;
                --kept;
                break;
            }
        per_user[most] = count - 1;
    }
    std::uint32_t dropped_uid = 0;
    std::size_t dropped = 0;
    for (std::size_t i = drop.size(); i-- > 0;)
        if (drop[i]) {
            dropped_uid = l.pending[i].uid;
            ++dropped;
            drop_pending_at(l, i);
        }
    if (dropped)
        VESK_TRACE(TRC_ERROR, " VYX: IpcAccept dropped %u silent connections (user %u and others)\n",
                   unsigned(dropped), unsigned(dropped_uid));
}

// Moves new connections to the pending list and hands out one whose request
// has arrived (or that hung up, to be refused); an invalid Fd when none has.
Fd next_request(Listener& l) {
    std::lock_guard guard(l.mutex);
    auto now = Clock::now();
    bool fresh = false;
    for (auto& p : l.pending) p.fresh = false;
    for (Fd& ls : l.socks) {
        if (!ls) continue;
        for (;;) {
            Fd s(::accept4(ls.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!s) break;
            ucred cred{};
            socklen_t clen = sizeof cred;
            if (::getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) continue;
            l.pending.push_back(PendingConn{std::move(s), now, std::uint32_t(cred.uid), true});
            (void)listener_watch_ctl(l, EPOLL_CTL_ADD, l.pending.back().sock.get());
            fresh = true;
        }
    }
    std::vector<pollfd> fds;
    auto poll_pending = [&] {
        fds.clear();
        for (auto& p : l.pending) fds.push_back(pollfd{p.sock.get(), POLLIN, 0});
        return !fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0;
    };
    auto pick = [&]() -> Fd {
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents) {
                (void)listener_watch_ctl(l, EPOLL_CTL_DEL, l.pending[i].sock.get());
                Fd out = std::move(l.pending[i].sock);
                l.pending.erase(l.pending.begin() + long(i));
                return out;
            }
        return Fd();
    };
    // A connection whose request (or hang-up) is there is not silent: it is
    // served before the silent ones are aged out and trimmed, so that a burst
    // of clients of one user that all sent their requests loses none of them,
    // however long the listener takes to come round to each.
    if (poll_pending()) return pick();
    for (std::size_t i = l.pending.size(); i-- > 0;)
        if (now - l.pending[i].since > kPendingLife) drop_pending_at(l, i);
    trim_pending(l);
    (void)poll_pending();
    if (fresh) {
        // Only the connections of this call get the grace time.
        std::vector<pollfd> grace;
        std::vector<std::size_t> at;
        for (std::size_t i = 0; i < l.pending.size(); ++i)
            if (l.pending[i].fresh) {
                grace.push_back(fds[i]);
                at.push_back(i);
            }
        if (!grace.empty() && ::poll(grace.data(), grace.size(), kAcceptGraceMs) > 0) {
            for (std::size_t i = 0; i < grace.size(); ++i) fds[at[i]].revents = grace[i].revents;
            return pick();
        }
    }
    return Fd();
}

// Removes the listener's socket file, unless another listener has put its
// own there since.
void unlink_own_path(Listener& l) {
    struct stat st{};
    if (!l.path.empty() && ::lstat(l.path.c_str(), &st) == 0 && st.st_dev == l.path_dev && st.st_ino == l.path_ino)
        ::unlink(l.path.c_str());
    l.path.clear();
}

// After the connection request, the socket carries only bells, one-byte
// datagrams: kBellRecords when a record went into an empty queue of the
// peer's, kBellRoom when the peer took a record out while a writer of ours
// waited for room (the section's wants word tells both sides).
// A bell stays on the socket until a reader that found its queue empty
// takes it (or a writer waiting for room does, and then sets the look
// event), so a non-empty queue always has a bell or the look event set,
// except while its reader looks again at once (IpcLooking), which sets the
// look event as it stops when records wait.
constexpr unsigned char kBellRecords = 'R';
constexpr unsigned char kBellRoom = 'S';
// Bells taken in one look; more keep the socket readable for the next.
constexpr int kBellsPerLook = 256;

// The start time of a process (field 22 of /proc/<pid>/stat: clock ticks
// after boot), which tells it from a later process with the same id; 0 when
// it cannot be read. The name in field 2 may hold any character, so the
// fields are counted after its last ')'.
std::uint64_t process_start_time(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    Fd f(::open(path, O_RDONLY | O_CLOEXEC));
    if (f.get() < 0) return 0;
    char buf[1024];
    ssize_t n = ::read(f.get(), buf, sizeof buf - 1);
    if (n <= 0) return 0;
    buf[n] = 0;
    const char* p = std::strrchr(buf, ')');
    if (!p) return 0;
    // Fields 3 to 21 come before it.
    for (int field = 3; field <= 22; ++field) {
        while (*p && *p != ' ') ++p;
        while (*p == ' ') ++p;
        if (!*p) return 0;
    }
    char* end = nullptr;
    unsigned long long v = std::strtoull(p, &end, 10);
    return end != p && (*end == ' ' || *end == 0 || *end == '\n') ? v : 0;
}

struct Conn {
    int role = 0;
    Fd sock;       // stays connected: the bells, and its hang-up is the peer's end
    Fd section;    // only until it is mapped and handed over
    Fd look;       // ours alone: set when a look may find what the socket no longer tells
    unsigned char* view = nullptr;
    std::unique_ptr<SectionView> sec;
    std::uint32_t own_queue = 0, peer_queue = 0;
    std::uint32_t peer_pid = 0, peer_uid = 0;
    std::uint64_t peer_start = 0; // the peer process's start time, read when the connection was made
    bool peer_counted = false;        // UserCounts::counted(peer_uid), known once, off the message path
    std::atomic<bool> dead{false};    // the peer ended (what it wrote before is still read)
    std::atomic<bool> broken{false};  // the section is no longer used: the peer broke it
    std::atomic<bool> closing{false}; // IpcClose runs
    std::atomic<bool> reported{false};
    std::atomic<int> local_waiters{0}; // our writers waiting for space
    std::atomic<bool> look_on{false};  // the look event may be set
    std::mutex room_mutex;            // guards room_waiters
    std::vector<int> room_waiters;    // room_event() of each writer of ours waiting for space
    std::mutex section_mutex;         // our threads' turn at the section, whatever the peer does to the lock word
    std::mutex write_mutex;           // keeps the records of one message together
    std::mutex recv_mutex;            // guards partial and ready
    Pieces partial;                   // a message whose last record is still to come
    std::deque<IpcMsg*> ready;        // taken out of the section by a waiting writer; the look event says so
    std::uint32_t unfreed = 0;        // a record read while the peer held the lock, freed at the next look
    // IpcLooking: what the reader asked for, and whether our looking bit in
    // the section's wants word is set (it follows at the next look under
    // the lock). Guarded by recv_mutex.
    bool look_wanted = false;
    bool looking = false;
    // Since when a reader has found the lock word held (steady clock ticks;
    // 0: it was free at the last look).
    std::atomic<std::int64_t> busy_since{0};
    std::atomic<std::size_t> ready_bytes{0};
    std::atomic<int> ready_count{0};
    std::shared_ptr<UserCounts> users; // the listener's count this connection takes part in
    // In a watch set (IpcWatch): the socket is in the set's epoll instance
    // while the connection is on; the look event enters it when the
    // connection is first turned on and stays until it leaves the set, both
    // standing for its handle. The look event is set only by a writer that
    // waited for room (and once by IpcOpen, for records that came behind the
    // reply), so it is disarmed only when it fires while the
    // connection is off (IpcWatchReady), which keeps turning a connection
    // off and on around every call at one change each. Guarded by
    // watch_mutex.
    std::mutex watch_mutex;
    int watch_outer = -1;
    int watch_handle = -1;
    bool watch_on = false;
    bool watch_added = false;
    bool look_armed = false;

    ~Conn() {
        if (users) users->give_back(peer_uid);
        for (IpcMsg* m : ready) IpcMsgFree(-1, m);
        if (view) ::munmap(view, kSectionSize);
    }
};

struct IpcState {
    int role;
    std::shared_ptr<Listener> listener;
    std::shared_ptr<Conn> conn;
};

void destroy_state(void* p) { static_cast<IpcState*>(p)->~IpcState(); }

IpcState* new_state(int role) {
    void* p = _HandleAllocState(sizeof(IpcState), destroy_state);
    if (!p) return nullptr;
    return new (p) IpcState{role, {}, {}};
}

// Drops the connection: the peer sees the hang-up at once.
void kill_conn(Conn& c) {
    c.broken.store(true);
    c.dead.store(true);
    if (c.sock) ::shutdown(c.sock.get(), SHUT_RDWR);
}

bool hung_up(short revents) { return revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL); }

// The peer's end is its socket: it hangs up when the peer closes or ends.
bool peer_gone(Conn& c) {
    if (c.dead.load(std::memory_order_relaxed)) return true;
    pollfd p{c.sock.get(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && hung_up(p.revents)) c.dead.store(true);
    return c.dead.load();
}

// Rings a bell at the peer; false when the peer has gone. A socket too full
// for one more has bells waiting already, which say as much.
bool ring(Conn& c, unsigned char bell) {
    ssize_t r;
    do r = ::send(c.sock.get(), &bell, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (r < 0 && errno == EINTR);
    if (r == 1 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return !c.dead.load();
    c.dead.store(true);
    return false;
}

// Wakes our writers that wait for room in the section.
void wake_room_waiters(Conn& c) {
    if (c.local_waiters.load() == 0) return;
    std::lock_guard g(c.room_mutex);
    for (int fd : c.room_waiters) event_give(fd);
}

// Takes the bells that wait on the socket, a batch per system call. A room
// bell wakes our writers; true when a records bell was among them. With
// `one`, the first is taken alone, and the rest only when it was not a
// records bell (room bells come in runs, while a heap is nearly full).
bool take_bells(Conn& c, bool one = false) {
    constexpr int kBatch = 8;
    bool records = false, room = false;
    if (one) {
        unsigned char bell[8];
        ssize_t n;
        do n = ::recv(c.sock.get(), bell, sizeof bell, MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        // An empty reading, or a reset, is the end.
        if (n <= 0) {
            c.dead.store(true);
            return false;
        }
        if (bell[0] == kBellRecords) return true;
        room = bell[0] == kBellRoom;
    }
    unsigned char bell[kBatch][8];
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    for (int taken = 0; taken < kBellsPerLook;) {
        std::memset(msgs, 0, sizeof msgs);
        for (int i = 0; i < kBatch; ++i) {
            iov[i] = iovec{bell[i], sizeof bell[i]};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = ::recvmmsg(c.sock.get(), msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // A reset (the peer closed with bells of ours unread) is the end too.
        if (n <= 0) {
            c.dead.store(true);
            break;
        }
        bool end = false;
        for (int i = 0; i < n; ++i) {
            // An empty reading is the end: after the last bell, 0.
            if (msgs[i].msg_len == 0) end = true;
            else if (bell[i][0] == kBellRecords) records = true;
            else if (bell[i][0] == kBellRoom) room = true;
        }
        if (end) {
            c.dead.store(true);
            break;
        }
        taken += n;
        // Fewer than asked for: none were left.
        if (n < kBatch) break;
    }
    if (room) wake_room_waiters(c);
    return records;
}

// A reader found its queue empty, under the section's lock: the bells and
// the look event are cleared (a record appended later rings later, a
// message taken out later sets it again), and true when the peer has gone.
// After taking a record (`taken`) one bell is what rang for it but for
// races: only that one is taken, by a plain receive, which costs less than
// the batch's; any left over makes a look for nothing, which takes them all.
bool quiet_locked(Conn& c, bool taken = false) {
    // The socket's end shows in the reading: after the last bell, 0.
    (void)take_bells(c, taken);
    // Messages a writer took out keep the event set until they are read.
    if (c.ready_count.load() == 0 && c.look_on.exchange(false)) event_take(c.look.get());
    return c.dead.load();
}

// Tells our readers to look again. Set after the event, so that a clear in
// between leaves at most one look for nothing.
void set_look(Conn& c) {
    event_give(c.look.get());
    c.look_on.store(true);
}

// Whether a receive may find a message: one a waiting writer took out
// already, or a record in our queue, from one word read without the lock
// (a hint that only a look under the lock confirms).
bool message_shows(Conn& c) { return c.ready_count.load() > 0 || c.sec->load(c.own_queue) != c.own_queue; }

// Bits of the section's wants word for the side that reads `queue`, and
// their reading and setting under the section's lock.
std::uint32_t looking_bit(std::uint32_t queue) { return queue == kQueueConnecting ? 1u : 2u; }
std::uint32_t room_bit(std::uint32_t queue) { return looking_bit(queue) << 2; }
bool wants(Conn& c, std::uint32_t bit) { return (c.sec->load(kWantsOffset) & bit) != 0; }
void set_want(Conn& c, std::uint32_t bit, bool on) {
    std::uint32_t word = c.sec->load(kWantsOffset);
    if (((word & bit) != 0) != on) c.sec->store(kWantsOffset, on ? word | bit : word & ~bit);
}
// Where in the wants word the CPU (plus one, 12 bits) that a writer of the
// side that reads `queue` last posted from goes.
unsigned writer_cpu_shift(std::uint32_t queue) { return queue == kQueueConnecting ? 8 : 20; }
void note_writer_cpu_locked(Conn& c) {
    int cpu = ::sched_getcpu();
    std::uint32_t field = cpu < 0 ? 0 : std::uint32_t(cpu % 4095) + 1;
    unsigned shift = writer_cpu_shift(c.own_queue);
    std::uint32_t word = c.sec->load(kWantsOffset);
    if (((word >> shift) & 0xFFF) != field) c.sec->store(kWantsOffset, (word & ~(0xFFFu << shift)) | field << shift);
}

// After a record was freed, under the section's lock: true when a writer
// of the peer's waits for room (the caller rings after the lock). Its mark
// goes with the bell; a writer that still finds too little sets it again.
bool after_take(Conn& c, bool empty) {
    if (empty) (void)quiet_locked(c, true);
    if (!wants(c, room_bit(c.peer_queue))) return false;
    set_want(c, room_bit(c.peer_queue), false);
    return true;
}

// True (and the connection dropped) when the peer broke the section.
bool check_broken(Conn& c) {
    if (!c.sec->broken()) return false;
    if (!c.reported.exchange(true))
        VESK_TRACE(TRC_ERROR, " VYX: IPC peer %u broke the shared section (%s); connection closed\n", c.peer_pid,
                   c.sec->why() ? c.sec->why() : "?");
    kill_conn(c);
    return true;
}

// Time our threads waited for section locks that the peers of one user
// held, kept as a bucket that refills slowly. Peers of a user who keep their
// locks cost us at most the bucket now and then; after that a lock they hold
// closes its connection at once. Root and our own user are not counted.
class LockBudget {
public:
    // How long a wait for a lock held by a peer of uid may last now.
    Clock::duration patience(std::uint32_t uid) {
        if (!UserCounts::counted(uid)) return kLockPatience;
        std::lock_guard g(mutex_);
        return std::max<Clock::duration>(refill(uid), kLockFloor);
    }
    void spend(std::uint32_t uid, Clock::duration waited) {
        if (!UserCounts::counted(uid) || waited < kLockFloor) return;
        std::lock_guard g(mutex_);
        Clock::duration left = refill(uid);
        left_[uid].left = std::max<Clock::duration>(left - waited, Clock::duration::zero());
    }

private:
    static constexpr auto kLockFloor = std::chrono::milliseconds(1);
    static constexpr int kRefillRatio = 30; // a second of waiting back every 30 s
    struct Entry {
        Clock::duration left = kLockPatience;
        Clock::time_point at = Clock::now();
    };
    Clock::duration refill(std::uint32_t uid) {
        Entry& e = left_[uid];
        auto now = Clock::now();
        e.left = std::min<Clock::duration>(kLockPatience, e.left + (now - e.at) / kRefillRatio);
        e.at = now;
        return e.left;
    }
    std::mutex mutex_;
    std::map<std::uint32_t, Entry> left_;
};

LockBudget& lock_budget() {
    static auto* b = new LockBudget; // never destroyed: handles may close after exit-time destructors
    return *b;
}

void report_lock_kept(Conn& c) {
    if (!c.reported.exchange(true))
        VESK_TRACE(TRC_ERROR, " VYX: IPC peer %u holds the section lock too long; connection closed\n", c.peer_pid);
    kill_conn(c);
}

// Takes the section's lock; gives up when the peer ends, and counts a peer
// that keeps it longer than any list operation takes as dead (at once when
// its user's peers have kept us waiting too often). Readers use
// lock_for_reading, which never waits for a peer of another user.
bool lock_section(Conn& c) {
    if (c.broken.load(std::memory_order_relaxed)) return false;
    std::unique_lock local(c.section_mutex);
    if (ThSpinTryLock(c.sec->lock_word())) {
        local.release();
        return true;
    }
    auto start = Clock::now();
    auto patience = lock_budget().patience(c.peer_uid);
    for (;;) {
        if (ThSpinTryLock(c.sec->lock_word())) {
            local.release();
            lock_budget().spend(c.peer_uid, Clock::now() - start);
            return true;
        }
        if (peer_gone(c)) return false;
        if (Clock::now() - start > patience) {
            lock_budget().spend(c.peer_uid, Clock::now() - start);
            report_lock_kept(c);
            return false;
        }
    }
}

// A reader's look at the section. For a peer of another user it never
// waits: a lock word the peer holds is looked at again on the next look (the
// receive event that brought the reader stays set), and a peer that has
// held it for kLockPatience since the first look that found it held loses
// its connection. Root and our own user get lock_section.
enum class Look { Locked, Busy, Gone };
Look lock_for_reading(Conn& c) {
    if (!c.peer_counted) return lock_section(c) ? Look::Locked : Look::Gone;
    if (c.broken.load(std::memory_order_relaxed)) return Look::Gone;
    std::unique_lock local(c.section_mutex, std::try_to_lock);
    // Another of our threads at the section bounds its own wait.
    if (!local.owns_lock()) return Look::Busy;
    if (ThSpinTryLock(c.sec->lock_word())) {
        local.release();
        if (c.busy_since.load(std::memory_order_relaxed) != 0) c.busy_since.store(0, std::memory_order_relaxed);
        return Look::Locked;
    }
    local.unlock();
    if (peer_gone(c)) return Look::Gone;
    std::int64_t now = Clock::now().time_since_epoch().count();
    std::int64_t since = 0;
    if (c.busy_since.compare_exchange_strong(since, now)) return Look::Busy;
    if (Clock::duration(now - since) > kLockPatience) {
        report_lock_kept(c);
        return Look::Gone;
    }
    return Look::Busy;
}
// The lock of a section that is being accepted. The connecting side leaves
// it free until our reply has come, so a held lock is the peer's doing, and
// the listener does not wait for it: the connection is refused.
bool lock_fresh_section(Conn& c) {
    std::unique_lock local(c.section_mutex);
    for (int i = 0; i < 100; ++i) {
        if (ThSpinTryLock(c.sec->lock_word())) {
            local.release();
            return true;
        }
    }
    return false;
}
void unlock_section(Conn& c) {
    ThSpinUnlock(c.sec->lock_word());
    c.section_mutex.unlock();
}

bool map_section(Conn& c) {
    void* v = ::mmap(nullptr, kSectionSize, PROT_READ | PROT_WRITE, MAP_SHARED, c.section.get(), 0);
    if (v == MAP_FAILED) return false;
    c.view = static_cast<unsigned char*>(v);
    c.sec = std::make_unique<SectionView>(c.view);
    return true;
}

// A section handed over by a peer: a sealed memfd of the right size, so the
// peer can neither shrink it under our mapping nor make us fault.
bool acceptable_section(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != off_t(kSectionSize)) return false;
    int seals = ::fcntl(fd, F_GET_SEALS);
    return seals >= 0 && (seals & F_SEAL_SHRINK) && !(seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE));
}

std::uint32_t try_alloc(Conn& c, std::uint32_t n, std::uint32_t* free) {
    std::uint32_t r = c.sec->heap_alloc(n);
    *free = c.sec->heap_free_bytes();
    return r;
}

void drain_incoming(Conn& c);

// A record of n bytes, waiting for space while the section is full. The
// wait holds no lock; it ends when the peer ends or the handle is closed.
std::uint32_t alloc_record(Conn& c, std::uint32_t n, bool may_wait) {
    bool counted = c.peer_counted;
    bool waited = false;
    Clock::time_point wait_start;
    Clock::duration patience{};
    struct Spend {
        Conn& c;
        const bool& waited;
        const Clock::time_point& start;
        ~Spend() {
            if (waited) lock_budget().spend(c.peer_uid, Clock::now() - start);
        }
    } spend{c, waited, wait_start};
    for (;;) {
        if ((may_wait && c.closing.load()) || c.dead.load()) return 0;
        if (!lock_section(c)) return 0;
        std::uint32_t free = 0;
        std::uint32_t r = try_alloc(c, n, &free);
        unlock_section(c);
        if (check_broken(c)) return 0;
        if (r != 0) return r;
        if (!may_wait) return 0;
        // Entered among the waiters before the second try: room freed after
        // it wakes this thread, so no wake-up is lost.
        struct Waiting {
            Conn& c;
            int event;
            explicit Waiting(Conn& conn) : c(conn), event(room_event()) {
                event_take(event);
                std::lock_guard g(c.room_mutex);
                c.room_waiters.push_back(event);
                c.local_waiters.fetch_add(1);
            }
            ~Waiting() {
                std::lock_guard g(c.room_mutex);
                std::erase(c.room_waiters, event);
                c.local_waiters.fetch_sub(1);
            }
        } waiting(c);
        if (waiting.event < 0) return 0;
        if (!lock_section(c)) return 0;
        r = try_alloc(c, n, &free);
        // Still none: the peer's reader rings as it frees some.
        if (r == 0) set_want(c, room_bit(c.own_queue), true);
        unlock_section(c);
        if (check_broken(c)) return 0;
        if (r != 0) return r;
        drain_incoming(c);
        if (c.dead.load()) return 0;
        // Any bell wakes us: room the peer freed, or incoming records, and
        // taking them out may be the space we need.
        pollfd p[2] = {{c.sock.get(), POLLIN | POLLRDHUP, 0}, {waiting.event, POLLIN, 0}};
        // Waits for the room that peers of one user leave us share the
        // budget of their lock waits: a peer that takes nothing out does
        // not keep a writer (the listen thread's answers included) for long.
        int slice = -1;
        if (counted) {
            if (!waited) {
                waited = true;
                wait_start = Clock::now();
                patience = lock_budget().patience(c.peer_uid);
            }
            auto left = patience - (Clock::now() - wait_start);
            if (left <= Clock::duration::zero()) {
                if (!c.reported.exchange(true))
                    VESK_TRACE(TRC_ERROR, " VYX: IPC peer %u leaves no room in the section; connection closed\n",
                               c.peer_pid);
                kill_conn(c);
                return 0;
            }
            slice = int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
        }
        // The wait looks again at least every second: room is told by the
        // peer's bells, and a missed one must cost a delay, never the write.
        if (slice < 0 || slice > kSpaceRecheckMs) slice = kSpaceRecheckMs;
        int rc = ::poll(p, 2, slice);
        if (rc < 0 && errno != EINTR) return 0;
        if (p[1].revents) event_take(waiting.event);
        if (hung_up(p[0].revents)) {
            c.dead.store(true);
            return 0;
        }
        // A records bell taken here is our readers' to see.
        if ((p[0].revents & POLLIN) && take_bells(c)) set_look(c);
    }
}

// Our looking bit made what the reader asks for; under the section's lock
// and recv_mutex.
void sync_looking_locked(Conn& c) {
    if (c.looking == c.look_wanted) return;
    set_want(c, looking_bit(c.own_queue), c.look_wanted);
    c.looking = c.look_wanted;
}

// Puts a filled record into the peer's queue and tells the peer: a bell
// when the queue was empty (a fuller one has its bell waiting still). Behind
// a record not yet read there is no look at the socket: the peer's end shows
// to our readers and to a writer waiting for room, and a record posted just
// before it would be lost all the same.
// Appends the record under the section's lock; true when the peer needs a
// bell for it.
bool append_record_locked(Conn& c, std::uint32_t r) {
    bool first = c.sec->queue_empty(c.peer_queue);
    c.sec->queue_append(c.peer_queue, r);
    // A peer's reader that looks again at once needs no bell, but where we
    // run (IpcLookPause).
    bool bell = first && !wants(c, looking_bit(c.peer_queue));
    note_writer_cpu_locked(c);
    return bell;
}

// After the lock: the bell, and whether the peer is still there.
bool after_post(Conn& c, bool bell) {
    if (check_broken(c)) return false;
    return bell ? ring(c, kBellRecords) : !c.dead.load();
}

bool post_record(Conn& c, std::uint32_t r) {
    if (!lock_section(c)) return false;
    bool bell = append_record_locked(c, r);
    unlock_section(c);
    return after_post(c, bell);
}

// Copies the next n bytes of the parts (*in of *parts taken already).
void copy_parts(unsigned char* to, const IpcPart*& parts, std::uint32_t& in, std::uint32_t n) {
    for (std::uint32_t left = n; left;) {
        while (in == parts->length) {
            ++parts;
            in = 0;
        }
        std::uint32_t k = std::min(left, parts->length - in);
        std::memcpy(to, static_cast<const unsigned char*>(parts->data) + in, k);
        to += k;
        in += k;
        left -= k;
    }
}

// Messages up to this long are filled and posted in one turn at the
// section's lock rather than two: the copy costs less than taking it again.
constexpr std::uint32_t kShortMessage = 2048;

// A short message in one turn at the lock: 1 posted, 0 no room now (the
// caller takes the way that waits for it), -1 failed.
int post_short(Conn& c, const IpcPart* parts, std::uint32_t length, bool may_wait) {
    if ((may_wait && c.closing.load()) || c.dead.load()) return -1;
    if (!lock_section(c)) return -1;
    std::uint32_t r = c.sec->heap_alloc(kRecordHeader + length);
    bool bell = false;
    if (r != 0) {
        std::uint32_t in = 0;
        copy_parts(c.view + r + kRecordHeader, parts, in, length);
        c.sec->store(r + 8, length);
        bell = append_record_locked(c, r);
    }
    unlock_section(c);
    if (r == 0) return check_broken(c) ? -1 : 0;
    return after_post(c, bell) ? 1 : -1;
}

// The parts are copied into the records in order, each from where it is.
bool write_message(Conn& c, const IpcPart* parts, std::uint32_t length, bool may_wait) {
    if (length <= kShortMessage) {
        int posted = post_short(c, parts, length, may_wait);
        if (posted != 0) return posted > 0;
    }
    std::uint32_t off = 0;
    std::uint32_t in = 0; // bytes of *parts already copied
    do {
        std::uint32_t piece = std::min(length - off, kPieceSize);
        bool more = off + piece < length;
        std::uint32_t r = alloc_record(c, kRecordHeader + piece, may_wait);
        if (r == 0) return false;
        copy_parts(c.view + r + kRecordHeader, parts, in, piece);
        c.sec->store(r + 8, piece | (more ? kMorePieces : 0));
        if (!post_record(c, r)) return false;
        off += piece;
    } while (off < length);
    return true;
}

IpcState* get_conn_state(int handle) {
    auto* st = static_cast<IpcState*>(_HandleGetState(handle));
    if (st && (st->role == kRoleAccepted || st->role == kRoleOpened) && st->conn) return st;
    if (st) _HandleReleaseState(st);
    return nullptr;
}

// The connection of a handle, kept alive past the handle's state; null with
// errno EBADF when the handle names none.
std::shared_ptr<Conn> conn_of(int handle) {
    IpcState* st = get_conn_state(handle);
    if (!st) {
        errno = EBADF;
        return nullptr;
    }
    std::shared_ptr<Conn> conn = st->conn;
    _HandleReleaseState(st);
    return conn;
}

// A message of one record: the bytes go behind it, in one allocation.
IpcMsg* new_inline_message(const unsigned char* from, std::uint32_t length) {
    auto* m = static_cast<IpcMsg*>(std::malloc(sizeof(IpcMsg) + (length ? length : 1)));
    if (!m) return nullptr;
    m->length = length;
    m->data = reinterpret_cast<unsigned char*>(m + 1);
    std::memcpy(m->data, from, length);
    return m;
}

IpcMsg* new_message(std::uint32_t length, unsigned char* owned) {
    auto* m = static_cast<IpcMsg*>(std::malloc(sizeof(IpcMsg)));
    if (!m) {
        std::free(owned);
        return nullptr;
    }
    m->length = length;
    m->data = owned;
    return m;
}

// Copies a whole message of `length` bytes into the target when it fits
// there; false (nothing copied) when it does not, or there is none.
bool place_into(const IpcRecvTarget* target, const unsigned char* from, std::uint32_t length) {
    if (!target || length < target->head_length || length - target->head_length > target->body_room) return false;
    std::memcpy(target->head, from, target->head_length);
    std::memcpy(target->body, from + target->head_length, length - target->head_length);
    return true;
}

// Takes records from our queue until one message is whole. 1: *out holds
// it, or (out null) it went into the target and *placed holds its length;
// 0: nothing (more) waits; -1: the peer has gone or broke the section; -2:
// out of memory. Runs under recv_mutex.
int take_one(Conn& c, IpcMsg** out, const IpcRecvTarget* target = nullptr, std::uint32_t* placed = nullptr) {
    *out = nullptr;
    auto gone = [&] {
        c.partial.reset();
        return -1;
    };
    for (;;) {
        // Records written before the peer went are still delivered.
        if (c.broken.load()) return gone();
        Look look = lock_for_reading(c);
        if (look == Look::Busy) return 0;
        if (look == Look::Gone) return gone();
        bool freed = c.unfreed != 0;
        if (freed) c.sec->heap_free(std::exchange(c.unfreed, 0u));
        sync_looking_locked(c);
        std::uint32_t cap = 0;
        std::uint32_t r = c.sec->queue_take(c.own_queue, &cap);
        // With a record taken, the bells are cleared when the record is
        // freed (after_take), should the queue be empty then. A reader that
        // looks again at once leaves them to the look that ends it.
        bool ended = r == 0 && (c.looking ? c.dead.load() : quiet_locked(c));
        bool late_room = r == 0 && freed && after_take(c, false);
        std::uint32_t word = r ? c.sec->load(r + 8) : 0;
        std::uint32_t piece = word & ~kMorePieces;
        bool more = (word & kMorePieces) != 0;
        bool fits = r == 0 || (piece <= cap - kRecordHeader && c.partial.size + piece <= kMaxMessage &&
                               !(more && piece == 0));
        // A short message alone in its record is copied out and its block
        // freed in this one turn at the lock.
        if (r != 0 && fits && !more && c.partial.size == 0 && piece <= kShortMessage) {
            const unsigned char* from = c.view + r + kRecordHeader;
            unsigned char copy[kShortMessage];
            bool put = place_into(target, from, piece);
            if (!put) std::memcpy(copy, from, piece);
            c.sec->heap_free(r);
            bool empty = c.sec->queue_empty(c.own_queue);
            bool room = after_take(c, empty && !c.looking);
            unlock_section(c);
            if (check_broken(c)) return gone();
            if (room) (void)ring(c, kBellRoom);
            wake_room_waiters(c);
            if (put) {
                *placed = piece;
                return 1;
            }
            *out = new_inline_message(copy, piece);
            vesk::secure_wipe(copy, piece);
            return *out ? 1 : -2;
        }
        unlock_section(c);
        if (check_broken(c)) return gone();
        if (late_room) (void)ring(c, kBellRoom);
        if (r == 0) return ended ? gone() : 0;
        if (!fits) {
            c.sec->fail("record length");
            check_broken(c);
            return gone();
        }
        // The record is copied out before anything looks at it: the peer can
        // still write the section.
        IpcMsg* msg = nullptr;
        bool ok = true;
        bool put = false;
        if (!more && c.partial.size == 0 && place_into(target, c.view + r + kRecordHeader, piece)) {
            *placed = piece;
            put = true;
        } else if (!more && c.partial.size == 0) {
            msg = new_inline_message(c.view + r + kRecordHeader, piece);
            ok = msg != nullptr;
        } else if (piece == 0) {
            // A close notice after an unfinished message: the rest will not come.
            c.partial.reset();
            msg = new_message(0, static_cast<unsigned char*>(std::malloc(1)));
            ok = msg != nullptr;
        } else {
            ok = c.partial.append(c.view + r + kRecordHeader, piece);
            if (ok && !more) {
                msg = new_message(std::uint32_t(c.partial.size), c.partial.data);
                c.partial.data = nullptr;
                c.partial.reset();
                ok = msg != nullptr;
            }
        }
        look = lock_for_reading(c);
        if (look == Look::Gone) {
            if (msg) IpcMsgFree(-1, msg);
            return gone();
        }
        if (look == Look::Busy) {
            // The record is ours already; its block goes back at the next look.
            c.unfreed = r;
            if (!ok) {
                c.partial.reset();
                return -2;
            }
            if (!msg && !put) continue;
            *out = msg;
            return 1;
        }
        c.sec->heap_free(r);
        bool empty = c.sec->queue_empty(c.own_queue);
        // The peer's writers wait for the peer's bells, ours for our room
        // events, and the room we free may be what either waits for.
        bool room = after_take(c, empty && !c.looking);
        unlock_section(c);
        if (check_broken(c)) {
            if (msg) IpcMsgFree(-1, msg);
            return gone();
        }
        if (room) (void)ring(c, kBellRoom);
        wake_room_waiters(c);
        if (!ok) {
            c.partial.reset();
            return -2;
        }
        if (msg || put) {
            *out = msg;
            return 1;
        }
    }
}

void drain_incoming(Conn& c) {
    std::unique_lock lock(c.recv_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return; // a reader is at it already
    bool got = false;
    while (!c.peer_counted || c.ready_bytes.load() < kDrainLimit) {
        IpcMsg* m = nullptr;
        if (take_one(c, &m) != 1) break;
        c.ready.push_back(m);
        c.ready_bytes += m->length;
        c.ready_count.fetch_add(1);
        got = true;
    }
    // Our readers wait on the look event: the bells may be taken already,
    // and a wait on the connection's watch set sees nothing else.
    if (got) set_look(c);
}

// The epoll data of a connection's descriptors: its handle, and a mark for
// the look event.
constexpr std::uint64_t kWatchLookMark = 1ull << 32;
// The epoll data of a thread's wake-up entered by IpcWatchWake.
constexpr std::uint64_t kWatchWakeMark = 1ull << 33;

bool watch_ctl(Conn& c, int op, int fd, std::uint32_t events, bool look) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = std::uint32_t(c.watch_handle) | (look ? kWatchLookMark : 0);
    return ::epoll_ctl(c.watch_outer, op, fd, op == EPOLL_CTL_DEL ? nullptr : &e) == 0;
}

// A look event that fired while the connection was off is left out of the
// set's events (one-shot with no event) until the connection is on again.
constexpr std::uint32_t kSockEvents = EPOLLIN | EPOLLRDHUP;
constexpr std::uint32_t kLookDisarmed = EPOLLONESHOT;

// Turns the connection on or off in its watch set; under watch_mutex. Out
// rather than an empty event mask for the socket: epoll reports a socket's
// hang-up whatever the mask, and an off connection must stay silent whatever
// its peer does.
bool watch_turn(Conn& c, bool on) {
    if (!on) {
        if (c.watch_added && c.watch_on && !watch_ctl(c, EPOLL_CTL_DEL, c.sock.get(), 0, false)) return false;
        c.watch_on = false;
        return true;
    }
    if (!watch_ctl(c, EPOLL_CTL_ADD, c.sock.get(), kSockEvents, false)) return false;
    if (!c.watch_added || !c.look_armed) {
        // Armed again after it fired while off; a look set meanwhile shows.
        int op = c.watch_added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        if (!watch_ctl(c, op, c.look.get(), EPOLLIN, true)) {
            (void)watch_ctl(c, EPOLL_CTL_DEL, c.sock.get(), 0, false);
            return false;
        }
        c.watch_added = true;
        c.look_armed = true;
    }
    c.watch_on = true;
    return true;
}

// Takes the connection out of its watch set. Explicitly: a socket may be
// shared with a child process, so closing ours would not end the
// registration, and the handle number may be reused.
void unwatch(Conn& c) {
    std::lock_guard g(c.watch_mutex);
    if (c.watch_outer >= 0 && c.watch_added) {
        if (c.watch_on) (void)watch_ctl(c, EPOLL_CTL_DEL, c.sock.get(), 0, false);
        (void)watch_ctl(c, EPOLL_CTL_DEL, c.look.get(), 0, true);
    }
    c.watch_outer = -1;
    c.watch_on = false;
    c.watch_added = false;
    c.look_armed = false;
}

// Whether the look event of a watched connection is reported: only while the
// connection is on; one that fired while it was off is disarmed.
bool look_reported(int watch, int handle) {
    std::shared_ptr<Conn> conn;
    {
        IpcState* st = get_conn_state(handle);
        if (!st) return false;
        conn = st->conn;
        _HandleReleaseState(st);
    }
    Conn& c = *conn;
    std::lock_guard g(c.watch_mutex);
    if (c.watch_outer != watch || !c.watch_added) return false;
    if (c.watch_on) return true;
    if (c.look_armed && watch_ctl(c, EPOLL_CTL_MOD, c.look.get(), kLookDisarmed, true)) c.look_armed = false;
    return false;
}

} // namespace

int SetProcAllow() { return 1; }
int SetLowIntegrity(int, int) { return 1; }

int IpcCreate(const char* endpoint) {
    sockaddr_un addr;
    socklen_t len = 0;
    std::string shown;
    IpcState* st = new_state(kRoleListen);
    if (!st) return -1;
    auto l = std::make_shared<Listener>();
    if (!endpoint_address(endpoint, &addr, &len, &shown)) {
        VESK_TRACE(TRC_ERROR, " VYX: IpcCreate can't create mailslot <%x>\n", ENAMETOOLONG);
        _HandleFreeState(st);
        errno = ENAMETOOLONG;
        return -1;
    }
    // First the socket file in our own folder, which no one else can take;
    // then the abstract name, for connectors that cannot reach the folder.
    int path_error = ENOENT;
    if (plain_name(endpoint)) {
        std::string folder;
        struct stat bound{};
        if (prepare_endpoint_folder(&folder)) {
            std::string path = folder + "/" + endpoint;
            l->socks[0] = listen_on_path(path, &bound);
            path_error = errno;
            if (l->socks[0]) {
                l->path = path;
                l->path_dev = bound.st_dev;
                l->path_ino = bound.st_ino;
            }
        }
    }
    l->socks[1].reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!l->socks[1] || ::bind(l->socks[1].get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(l->socks[1].get(), SOMAXCONN) != 0) {
        int e = errno;
        l->socks[1].reset();
        if (!l->socks[0]) {
            if (e == EADDRINUSE || path_error == EADDRINUSE) e = EADDRINUSE;
            VESK_TRACE(TRC_ERROR, " VYX: IpcCreate can't create mailslot <%x>\n", e);
            _HandleFreeState(st);
            errno = e;
            return -1;
        }
        VESK_TRACE(TRC_ERROR, " VYX: IpcCreate name \"%s\" taken <%x>; listening on \"%s\" only\n", shown.c_str(),
                   e, l->path.c_str());
    }
    l->closed_event.reset(new_event(false));
    if (!l->closed_event) {
        int e = errno;
        VESK_TRACE(TRC_ERROR, " VYX: IpcCreate can't create event2 <%x>\n", e);
        unlink_own_path(*l);
        _HandleFreeState(st);
        errno = e;
        return -1;
    }
    make_descriptor_room(l->closed_event.get());
    st->listener = std::move(l);
    int h = _HandleSave(-1, st, IpcPollState);
    if (h < 0) {
        unlink_own_path(*st->listener);
        _HandleFreeState(st);
    }
    return h;
}

int IpcOpen(std::uint32_t peer_pid, const char* endpoint) {
    VESK_TRACE(TRC_DFLOW, " VYX: IpcOpen enter\n");
    auto c = std::make_shared<Conn>();
    c->role = kRoleOpened;
    c->own_queue = kQueueConnecting;
    c->peer_queue = kQueueListening;

    sockaddr_un addr;
    socklen_t len = 0;
    std::string shown;
    if (!endpoint_address(endpoint, &addr, &len, &shown)) {
        VESK_TRACE(TRC_ERROR, " VYX: IpcOpen can't open mailslot \"%s\" <%x>\n", shown.c_str(), ENAMETOOLONG);
        errno = ENAMETOOLONG;
        return -1;
    }
    // Everything the request carries is made before connecting, so that the
    // request follows the connect at once: the listener keeps only a few
    // silent connections of one user, and a burst of clients of one user
    // that each took long to send would push one another out.
    c->section.reset(int(::syscall(SYS_memfd_create, "vesk-ipc", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
    if (!c->section || ::ftruncate(c->section.get(), kSectionSize) != 0 ||
        ::fcntl(c->section.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        int e = errno;
        VESK_TRACE(TRC_ERROR, " VYX: IpcOpen can't create map file <%x>\n", e);
        errno = e;
        return -1;
    }
    if (!map_section(*c)) {
        int e = errno;
        VESK_TRACE(TRC_ERROR, " VYX: IpcOpen can't map file <%x>\n", e);
        errno = e;
        return -1;
    }
    c->sec->init(std::uint32_t(::getpid()));
    c->look.reset(new_event(false));
    if (!c->look) {
        int e = errno;
        VESK_TRACE(TRC_ERROR, " VYX: IpcOpen can't create event <%x>\n", e);
        errno = e;
        return -1;
    }

    // Where the listener can be: its socket file in the folder of its user
    // (the user of the process asked for, or ours and root's when any
    // process will do), then the abstract name.
    struct Way {
        sockaddr_un addr;
        socklen_t len;
        std::string shown;
        bool uid_known;
        std::uint32_t uid;
    };
    std::vector<Way> ways;
    std::uint32_t want_uid = 0;
    bool uid_known = peer_pid != 0 && process_uid(peer_pid, &want_uid);
    if (plain_name(endpoint)) {
        std::vector<std::uint32_t> uids;
        if (uid_known) uids.push_back(want_uid);
        else if (peer_pid == 0) uids = {std::uint32_t(::geteuid()), 0u};
        for (std::size_t i = 0; i < uids.size() && (i == 0 || uids[i] != uids[0]); ++i)
            for (const std::string& folder : endpoint_folders(uids[i])) {
                Way w{};
                w.shown = folder + "/" + endpoint;
                w.uid_known = true;
                w.uid = uids[i];
                if (path_address(w.shown, &w.addr, &w.len)) ways.push_back(std::move(w));
            }
    }
    ways.push_back(Way{addr, len, shown, uid_known, want_uid});
    // Who listens is the kernel's word; a process that took the name first is
    // not the one we meant. A listener that let us go before our request
    // came (a busy machine kept us from sending it at once, and it took us
    // for a silent connector) is asked again, within the time the request
    // has.
    ucred cred{};
    const auto give_up = Clock::now() + std::chrono::milliseconds(kOpenWriteMs);
    for (;;) {
        int e = ENOENT;
        bool wrong = false;
        for (const Way& w : ways) {
            Fd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
            if (!s) {
                e = errno;
                break;
            }
            timeval tv{kOpenWriteMs / 1000, 0};
            ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&w.addr), w.len) != 0) {
                if (!wrong) e = errno;
                VESK_TRACE(TRC_VERBOSE, " VYX: IpcOpen can't open mailslot \"%s\" <%x>\n", w.shown.c_str(), errno);
                continue;
            }
            socklen_t clen = sizeof cred;
            if (::getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) {
                e = errno;
                VESK_TRACE(TRC_ERROR, " VYX: IpcOpen can't open peer proc <%x>\n", e);
                errno = e;
                return -1;
            }
            if ((peer_pid != 0 && std::uint32_t(cred.pid) != peer_pid) ||
                (w.uid_known && std::uint32_t(cred.uid) != w.uid)) {
                wrong = true;
                continue;
            }
            c->sock = std::move(s);
            break;
        }
        if (!c->sock) {
            if (wrong) {
                VESK_TRACE(TRC_ERROR, " VYX: IpcOpen wrong server\n");
                errno = EACCES;
            } else {
                VESK_TRACE(TRC_ERROR, " VYX: IpcOpen can't open mailslot \"%s\" <%x>\n", ways.front().shown.c_str(), e);
                errno = e;
            }
            return -1;
        }
        // The 16-byte request with the section; the descriptor number is
        // ours, for the trace of the other side only.
        std::uint32_t req[4] = {std::uint32_t(::getpid()), std::uint32_t(c->section.get()), 0, 0};
        int fds[1] = {c->section.get()};
        if (!wait_fd(c->sock.get(), POLLOUT, kOpenWriteMs)) {
            e = errno;
            VESK_TRACE(TRC_ERROR, " VYX: IpcOpen can't wait write <%x>\n", e);
            errno = e;
            return -1;
        }
        if (send_with_fds(c->sock.get(), req, sizeof req, fds, 1)) break;
        e = errno;
        if ((e == EPIPE || e == ECONNRESET) && Clock::now() < give_up) {
            VESK_TRACE(TRC_VERBOSE, " VYX: IpcOpen let go before its request <%x>, connecting again\n", e);
            c->sock.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        VESK_TRACE(TRC_ERROR, " VYX: IpcOpen can't write mailslot <%x>\n", e);
        errno = e;
        return -1;
    }
    c->section.reset(); // the mapping keeps it; one descriptor less per connection
    c->peer_pid = std::uint32_t(cred.pid);
    c->peer_uid = std::uint32_t(cred.uid);
    c->peer_start = process_start_time(cred.pid);
    c->peer_counted = UserCounts::counted(c->peer_uid);

    // The listener's answer {pid, 0}, after its reply record; or {pid, why}
    // when it refuses the connection.
    std::uint32_t answer[2] = {0, 0};
    std::vector<Fd> got;
    if (!wait_fd(c->sock.get(), POLLIN, kOpenReplyMs) || !recv_with_fds(c->sock.get(), answer, sizeof answer, &got, 0)) {
        int e = errno == ETIMEDOUT ? ETIMEDOUT : ECONNRESET;
        VESK_TRACE(TRC_ERROR, " VYX: IpcOpen can't wait reply <%x>\n", e);
        errno = e;
        return -1;
    }
    if (answer[1] != 0) {
        VESK_TRACE(TRC_ERROR, " VYX: IpcOpen refused by process %u: it serves as many connections as it can\n",
                   c->peer_pid);
        errno = EUSERS;
        return -1;
    }
    if (!lock_section(*c)) {
        VESK_TRACE(TRC_ERROR, " VYX: IpcOpen can't lock mem. Peer dead?\n");
        errno = ECONNRESET;
        return -1;
    }
    std::uint32_t cap = 0;
    std::uint32_t reply = c->sec->queue_take(c->own_queue, &cap);
    // The listener may have written behind its reply record already: that
    // record found the queue not empty and rang no bell, so a watch set
    // would never show it. The look event stands in for the bell.
    bool behind = reply != 0 && !c->sec->queue_empty(c->own_queue);
    unlock_section(*c);
    if (behind) set_look(*c);
    if (check_broken(*c) || reply == 0 || cap < kReplySize) {
        VESK_TRACE(TRC_ERROR, " VYX: IpcOpen got no reply\n");
        errno = EPROTO;
        return -1;
    }
    if (!lock_section(*c)) {
        VESK_TRACE(TRC_ERROR, " VYX: IpcOpen can't lock mem(2). Peer dead?\n");
        errno = ECONNRESET;
        return -1;
    }
    c->sec->heap_free(reply);
    unlock_section(*c);
    if (check_broken(*c)) return -1;

    IpcState* st = new_state(kRoleOpened);
    if (!st) return -1;
    st->conn = std::move(c);
    int h = _HandleSave(-1, st, IpcPollState);
    if (h < 0) _HandleFreeState(st);
    return h;
}

int IpcAccept(int listener) {
    VESK_TRACE(TRC_DFLOW, " VYX: IpcAccept enter\n");
    std::shared_ptr<Listener> l;
    {
        auto* st = static_cast<IpcState*>(_HandleGetState(listener));
        if (!st || st->role != kRoleListen) {
            if (st) _HandleReleaseState(st);
            VESK_TRACE(TRC_ERROR, " VYX: IpcAccept got invalid handle\n");
            errno = EBADF;
            return -1;
        }
        l = st->listener;
        _HandleReleaseState(st);
    }
    if (l->closed.load()) {
        VESK_TRACE(TRC_ERROR, " VYX: IpcAccept handle closed\n");
        errno = EBADF;
        return -1;
    }
    auto c = std::make_shared<Conn>();
    c->role = kRoleAccepted;
    c->own_queue = kQueueListening;
    c->peer_queue = kQueueConnecting;
    c->sock = next_request(*l);
    if (!c->sock) {
        // Nothing has arrived yet; the handle becomes readable when it does.
        VESK_TRACE(TRC_VERBOSE, " VYX: IpcAccept can't read conn req <%x>\n", EAGAIN);
        errno = EAGAIN;
        return -1;
    }
    ucred cred{};
    socklen_t clen = sizeof cred;
    if (::getsockopt(c->sock.get(), SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) {
        int e = errno;
        VESK_TRACE(TRC_ERROR, " VYX: IpcAccept can't open peer proc <%x>\n", e);
        errno = e;
        return -1;
    }
    c->peer_pid = std::uint32_t(cred.pid);
    c->peer_uid = std::uint32_t(cred.uid);
    c->peer_start = process_start_time(cred.pid);
    c->peer_counted = UserCounts::counted(c->peer_uid);
    {
        std::lock_guard guard(l->mutex);
        hand_endpoint_folder(l->handed, c->peer_uid);
    }
    std::uint32_t own_pid = std::uint32_t(::getpid());
    {
        std::uint32_t open = 0, bound = 0;
        switch (l->users->take(c->peer_uid, &open, &bound)) {
        case UserCounts::Taken:
            break;
        case UserCounts::UserFull:
            VESK_TRACE(TRC_ERROR, " VYX: IpcAccept refused user %u: %u connections open\n", c->peer_uid, open);
            refuse(c->sock.get(), own_pid);
            errno = EUSERS;
            return -1;
        case UserCounts::Full:
            VESK_TRACE(TRC_ERROR,
                       " VYX: IpcAccept refused process %u (user %u): %u connections open, as many as the "
                       "descriptor limit lets it keep\n",
                       c->peer_pid, c->peer_uid, open);
            refuse(c->sock.get(), own_pid);
            errno = EUSERS;
            return -1;
        }
        c->users = l->users;
    }

    // The request: 16 bytes with the section. Its process id and descriptor
    // number are the peer's claims and not used.
    std::uint32_t req[4];
    std::vector<Fd> got;
    if (!recv_with_fds(c->sock.get(), req, sizeof req, &got, 1)) {
        int e = errno;
        VESK_TRACE(TRC_ERROR, " VYX: IpcAccept can't read conn req <%x>\n", e);
        errno = e;
        return -1;
    }
    if (!acceptable_section(got[0].get())) {
        VESK_TRACE(TRC_ERROR, " VYX: IpcAccept can't dup handles <%x>\n", EPROTO);
        errno = EPROTO;
        return -1;
    }
    c->section = std::move(got[0]);
    if (!map_section(*c)) {
        int e = errno;
        VESK_TRACE(TRC_ERROR, " VYX: IpcAccept can't map file <%x>\n", e);
        errno = e;
        return -1;
    }
    c->section.reset(); // the mapping keeps it
    c->look.reset(new_event(false));
    if (!c->look) {
        int e = errno;
        VESK_TRACE(TRC_ERROR, " VYX: IpcAccept can't create event <%x>\n", e);
        errno = e;
        return -1;
    }
    if (!lock_fresh_section(*c)) {
        VESK_TRACE(TRC_ERROR, " VYX: IpcAccept can't lock mem\n");
        errno = ECONNRESET;
        return -1;
    }
    std::uint32_t reply = c->sec->check_header() ? c->sec->heap_alloc(kReplySize) : 0;
    unlock_section(*c);
    if (check_broken(*c) || reply == 0) {
        VESK_TRACE(TRC_ERROR, " VYX: IpcAccept failed to alloc conn request\n");
        errno = ENOMEM;
        return -1;
    }
    // The reply record: {next, prev, pid, receive event, space event}. Both
    // events are the socket's bells: their words carry its number.
    c->sec->store(reply + 8, own_pid);
    c->sec->store(reply + 12, std::uint32_t(c->sock.get()));
    c->sec->store(reply + 16, std::uint32_t(c->sock.get()));
    if (!lock_fresh_section(*c)) {
        VESK_TRACE(TRC_ERROR, " VYX: IpcAccept can't lock mem(2).\n");
        errno = ECONNRESET;
        return -1;
    }
    c->sec->queue_append(c->peer_queue, reply);
    unlock_section(*c);
    if (check_broken(*c)) return -1;
    // The answer follows the reply record, which the peer then finds.
    const std::uint32_t answer[2] = {own_pid, 0};
    if (!send_answer(c->sock.get(), answer)) {
        int e = errno;
        VESK_TRACE(TRC_ERROR, " VYX: IpcAccept can't dup handles 2 <%x>\n", e);
        errno = e;
        return -1;
    }

    IpcState* st = new_state(kRoleAccepted);
    if (!st) return -1;
    st->conn = std::move(c);
    int h = _HandleSave(-1, st, IpcPollState);
    if (h < 0) {
        _HandleFreeState(st);
        return -1;
    }
    VESK_TRACE(TRC_DFLOW, " VYX: IpcAccept done\n");
    return h;
}

namespace {

int recv_message(int handle, IpcMsg** msg, const IpcRecvTarget* target, bool* placed) {
    if (msg) *msg = nullptr;
    if (placed) *placed = false;
    IpcState* st = get_conn_state(handle);
    if (!st || !msg) {
        if (st) _HandleReleaseState(st);
        VESK_TRACE(TRC_ERROR, " VYX: IpcRecv got invalid handle\n");
        errno = EBADF;
        return -1;
    }
    std::shared_ptr<Conn> conn = st->conn;
    _HandleReleaseState(st);
    Conn& c = *conn;
    std::lock_guard guard(c.recv_mutex);
    if (!c.ready.empty()) {
        *msg = c.ready.front();
        c.ready.pop_front();
        c.ready_bytes -= (*msg)->length;
        c.ready_count.fetch_sub(1);
        // The look event stays until a look finds nothing: it may stand for
        // a bell a writer took as well.
        return int((*msg)->length);
    }
    std::uint32_t length = 0;
    int rc = take_one(c, msg, target, &length);
    if (rc > 0 && !*msg) {
        *placed = true;
        return int(length);
    }
    if (rc > 0) return int((*msg)->length);
    if (rc == 0) {
        VESK_TRACE(TRC_VERBOSE, " VYX: IpcRecv return ENOENT\n");
        errno = ENOENT;
        return -1;
    }
    if (rc == -2) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

} // namespace

int IpcRecv(int handle, IpcMsg** msg) { return recv_message(handle, msg, nullptr, nullptr); }

int IpcRecvInto(int handle, const IpcRecvTarget& target, IpcMsg** msg, bool* placed) {
    if (!placed || (target.head_length && !target.head) || (target.body_room && !target.body)) {
        errno = EINVAL;
        return -1;
    }
    return recv_message(handle, msg, &target, placed);
}

int IpcLooking(int handle, bool on) {
    std::shared_ptr<Conn> conn = conn_of(handle);
    if (!conn) return -1;
    Conn& c = *conn;
    std::lock_guard guard(c.recv_mutex);
    c.look_wanted = on;
    // On: set at the next look, which holds the lock anyway.
    if (on || !c.looking) return 0;
    Look look = lock_for_reading(c);
    if (look == Look::Busy) {
        // The next look clears it; meanwhile the handle stays readable.
        set_look(c);
        return 0;
    }
    if (look == Look::Gone) return 0;
    sync_looking_locked(c);
    // What came without a bell is read before anyone waits. With nothing
    // there, a bell rung before the peer saw us looking may still wait on
    // the socket: it costs the next wait a look for nothing, which takes it,
    // where taking it here would cost every stop a system call.
    bool waiting = !c.sec->queue_empty(c.own_queue);
    unlock_section(c);
    if (check_broken(c)) return 0;
    if (waiting) set_look(c);
    return 0;
}

int IpcLookPause(int handle) {
    std::shared_ptr<Conn> conn = conn_of(handle);
    if (!conn) return -1;
    Conn& c = *conn;
    // Read without the lock: it only picks the way to wait.
    std::uint32_t field = (c.sec->load(kWantsOffset) >> writer_cpu_shift(c.peer_queue)) & 0xFFF;
    int cpu = ::sched_getcpu();
    if (field != 0 && cpu >= 0 && field == std::uint32_t(cpu % 4095) + 1) {
        ::sched_yield();
    } else {
        // Elsewhere the writer needs nothing of ours, and a yield here could
        // hand this CPU to another process for a whole time slice.
        for (int i = 0; i < 64; ++i) __builtin_ia32_pause();
    }
    return message_shows(c) || c.dead.load() || c.sec->broken() ? 1 : 0;
}

unsigned char* IpcMsgData(IpcMsg* msg) { return msg ? msg->data : nullptr; }
std::uint32_t IpcMsgLength(const IpcMsg* msg) { return msg ? msg->length : 0; }

int IpcMsgFree(int, IpcMsg* msg) {
    // Messages are private copies; the section's block went back at receive.
    if (msg) {
        if (msg->data != reinterpret_cast<unsigned char*>(msg + 1)) std::free(msg->data);
        std::free(msg);
    }
    return 0;
}

int IpcWrite(int handle, const void* data, std::uint32_t length) {
    IpcPart part{data, length};
    return IpcWriteParts(handle, &part, 1);
}

int IpcWriteParts(int handle, const IpcPart* parts, int count) {
    std::uint64_t total = 0;
    bool missing = count < 0 || (count > 0 && !parts);
    for (int i = 0; !missing && i < count; ++i) {
        missing = parts[i].length > 0 && !parts[i].data;
        total += parts[i].length;
    }
    std::uint32_t length = std::uint32_t(std::min<std::uint64_t>(total, kMaxMessage + 1));
    std::shared_ptr<Conn> c;
    {
        IpcState* st = get_conn_state(handle);
        if (!st || missing) {
            if (st) _HandleReleaseState(st);
            VESK_TRACE(TRC_ERROR, " VYX: IpcWrite got invalid handle\n");
            errno = EBADF;
            return -1;
        }
        c = st->conn;
        _HandleReleaseState(st);
    }
    // An end not seen yet shows when the message is posted.
    if (c->dead.load()) {
        errno = EPIPE;
        return -1;
    }
    if (length > kMaxMessage) {
        VESK_TRACE(TRC_ERROR, " VYX: IpcWrite Message to big\n");
        errno = EMSGSIZE;
        return -1;
    }
    std::lock_guard order(c->write_mutex);
    if (!write_message(*c, parts, length, true)) {
        errno = EPIPE;
        return -1;
    }
    return int(length);
}

int IpcGetInfo(int handle, int kind, void* buffer, std::uint32_t* size) {
    IpcState* st = get_conn_state(handle);
    if (!st) {
        VESK_TRACE(TRC_ERROR, " VYX: IpcGetInfo got invalid handle\n");
        errno = EBADF;
        return -1;
    }
    Conn& c = *st->conn;
    int rc = -1;
    if (buffer && size && *size >= 4 && (kind == kIpcInfoPeerPid || kind == kIpcInfoPeerUid) && !peer_gone(c)) {
        std::uint32_t v = kind == kIpcInfoPeerPid ? c.peer_pid : c.peer_uid;
        std::memcpy(buffer, &v, 4);
        *size = 4;
        rc = 0;
    } else if (buffer && size && *size >= 8 && kind == kIpcInfoPeerStartTime && !peer_gone(c)) {
        std::memcpy(buffer, &c.peer_start, 8);
        *size = 8;
        rc = 0;
    }
    _HandleReleaseState(st);
    if (rc != 0) errno = EINVAL;
    return rc;
}

int IpcClose(int handle) {
    auto* st = static_cast<IpcState*>(_HandleGetState(handle));
    if (!st) {
        VESK_TRACE(TRC_ERROR, " VYX: IpcClose of bad handle\n");
        errno = EBADF;
        return -1;
    }
    if (st->role == kRoleListen && st->listener) {
        {
            std::lock_guard guard(st->listener->mutex);
            unlink_own_path(*st->listener);
            // Out of its watch set before the closed event is set, which
            // would keep the set readable.
            (void)listener_watch_all(*st->listener, EPOLL_CTL_DEL);
            st->listener->watch = -1;
        }
        st->listener->closed.store(true);
        ev_set(st->listener->closed_event.get());
    } else if ((st->role == kRoleAccepted || st->role == kRoleOpened) && st->conn) {
        Conn& c = *st->conn;
        c.closing.store(true);
        unwatch(c);
        {
            std::lock_guard g(c.room_mutex);
            for (int fd : c.room_waiters) event_give(fd);
        }
        {
            // After any message in progress; never waits for space.
            std::lock_guard order(c.write_mutex);
            if (!c.dead.load()) write_message(c, nullptr, 0, false);
        }
        if (c.sock) ::shutdown(c.sock.get(), SHUT_RDWR);
    } else {
        VESK_TRACE(TRC_ERROR, " VYX: IpcClose bad role\n");
    }
    _HandleClose(handle);
    _HandleReleaseState(st);
    return 0;
}

int IpcWatchCreate() {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        VESK_TRACE(TRC_ERROR, " VYX: IpcWatchCreate can't create set <%x>\n", errno);
        return -1;
    }
    // A plain descriptor of the table: IoSelect finds it readable when a
    // connection in it is.
    int h = _HandleSave(ep, nullptr, nullptr);
    if (h < 0) ::close(ep);
    return h;
}

int IpcWatch(int handle, int watch, bool on) {
    std::shared_ptr<Conn> conn;
    {
        auto* ls = static_cast<IpcState*>(_HandleGetState(handle));
        if (ls && ls->role == kRoleListen && ls->listener) {
            Listener& l = *ls->listener;
            int rc = 0;
            {
                std::lock_guard g(l.mutex);
                if (l.closed.load()) {
                    errno = EBADF;
                    rc = -1;
                } else if (l.watch >= 0 && l.watch != watch) {
                    errno = EINVAL;
                    rc = -1;
                } else if (on && l.watch < 0) {
                    l.watch = watch;
                    l.watch_handle = handle;
                    if (!listener_watch_all(l, EPOLL_CTL_ADD)) {
                        l.watch = -1;
                        rc = -1;
                    }
                } else if (!on && l.watch >= 0) {
                    (void)listener_watch_all(l, EPOLL_CTL_DEL);
                    l.watch = -1;
                }
            }
            _HandleReleaseState(ls);
            return rc;
        }
        // Any other handle must be a connection's (as get_conn_state wants).
        if (!ls || !((ls->role == kRoleAccepted || ls->role == kRoleOpened) && ls->conn)) {
            if (ls) _HandleReleaseState(ls);
            VESK_TRACE(TRC_ERROR, " VYX: IpcWatch got invalid handle\n");
            errno = EBADF;
            return -1;
        }
        conn = ls->conn;
        _HandleReleaseState(ls);
    }
    Conn& c = *conn;
    std::lock_guard g(c.watch_mutex);
    if (c.closing.load()) {
        errno = EBADF;
        return -1;
    }
    if (c.watch_outer < 0) {
        c.watch_outer = watch;
        c.watch_handle = handle;
        c.watch_on = false;
        c.watch_added = false;
        c.look_armed = false;
        if (on && !watch_turn(c, true)) {
            c.watch_outer = -1;
            return -1;
        }
        return 0;
    }
    if (c.watch_outer != watch) {
        errno = EINVAL;
        return -1;
    }
    if (c.watch_on == on) return 0;
    return watch_turn(c, on) ? 0 : -1;
}

namespace {

// The handles of a set's events: a connection's socket and look event both
// stand for its handle, a listener's descriptors for its; the waiting
// thread's wake-up is no handle (*woken tells of it).
int watch_handles(int watch, const epoll_event* ev, int n, int* handles, bool* woken) {
    int out = 0;
    for (int i = 0; i < n; ++i) {
        if (ev[i].data.u64 & kWatchWakeMark) {
            *woken = true;
            continue;
        }
        int h = int(std::uint32_t(ev[i].data.u64));
        if (std::find(handles, handles + out, h) != handles + out) continue;
        if (!(ev[i].data.u64 & kWatchLookMark) || look_reported(watch, h)) handles[out++] = h;
    }
    return out;
}

} // namespace

int IpcWatchReady(int watch, int* handles, int max) {
    epoll_event ev[64];
    int n;
    do n = ::epoll_wait(watch, ev, std::clamp(max, 1, 64), 0);
    while (n < 0 && errno == EINTR);
    // A wake-up in the set is for IpcWatchWait; a waiter through IoSelect
    // sees it there itself.
    bool woken = false;
    return n < 0 ? n : watch_handles(watch, ev, n, handles, &woken);
}

int IpcWatchWake(int watch, bool on) {
    int fd = ThApcEventFd();
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = kWatchWakeMark;
    if (::epoll_ctl(watch, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fd, on ? &e : nullptr) == 0) return 0;
    VESK_TRACE(TRC_ERROR, " VYX: IpcWatchWake can't change the set <%x>\n", errno);
    return -1;
}

int IpcWatchWait(int watch, int* handles, int max, std::uint32_t timeout_ms, bool* woken) {
    *woken = false;
    epoll_event ev[64];
    int wait = timeout_ms > 0x7fffffffu ? -1 : int(timeout_ms);
    int n = ::epoll_wait(watch, ev, std::clamp(max, 1, 64), wait);
    // A signal ends the wait early, as a wake-up does.
    if (n < 0 && errno == EINTR) n = 0;
    if (n < 0) return -1;
    int out = watch_handles(watch, ev, n, handles, woken);
    if (*woken) (void)ThApcConsume();
    return out;
}

int IpcPollState(void* state, int* flags, void (*reg)(void*, int, short), void* waiter) {
    auto* st = static_cast<IpcState*>(state);
    int want = *flags;
    int have = 0;
    if (st->role == kRoleListen) {
        Listener& l = *st->listener;
        if (want & kIoRead) {
            std::lock_guard guard(l.mutex);
            thread_local std::vector<pollfd> p;
            p.assign(1, pollfd{l.closed_event.get(), POLLIN, 0});
            for (Fd& ls : l.socks)
                if (ls) p.push_back(pollfd{ls.get(), POLLIN, 0});
            for (auto& pc : l.pending) p.push_back(pollfd{pc.sock.get(), POLLIN, 0});
            // A waiter's own poll looks at what is registered.
            if (l.closed.load() || (!reg && ::poll(p.data(), p.size(), 0) > 0))
                have |= kIoRead;
            else if (reg)
                for (auto& x : p) reg(waiter, x.fd, POLLIN);
        }
    } else {
        Conn& c = *st->conn;
        // A record at the head of our queue, read without the lock, is
        // ready: the receive that follows takes the lock and checks it.
        if (want & kIoRead && message_shows(c)) {
            have |= kIoRead;
        } else if (want & kIoRead && reg && !c.sec->broken() && !c.dead.load()) {
            // Records in our queue have rung a bell or set the look event
            // (a watch set's waiter relies on no more), so a waiter's poll of
            // the two tells without a turn at the section's lock, which the
            // peer is likely at just then.
            reg(waiter, c.sock.get(), POLLIN | POLLRDHUP);
            reg(waiter, c.look.get(), POLLIN);
        } else if (want & kIoRead) {
            // A lock the peer holds is ready too: the look that follows
            // finds it free or counts how long it has been held.
            bool ready = true;
            if (lock_for_reading(c) == Look::Locked) {
                bool empty = c.sec->queue_empty(c.own_queue);
                // Clearing under the lock loses nothing: a record appended
                // later rings later. A waiter's poll looks at the socket
                // itself; a bell left by a record already taken ends that
                // poll at once, and the look without a waiter that follows
                // clears it.
                bool ended = empty && (reg ? c.dead.load() : quiet_locked(c));
                unlock_section(c);
                ready = check_broken(c) || !empty || ended;
            }
            if (ready || c.ready_count.load() > 0)
                have |= kIoRead;
            else if (reg) {
                reg(waiter, c.sock.get(), POLLIN | POLLRDHUP);
                reg(waiter, c.look.get(), POLLIN);
            }
        }
        if (want & kIoWrite) {
            bool ready = true;
            if (lock_for_reading(c) == Look::Locked) {
                bool room = c.sec->heap_free_bytes() > kLowWater;
                // A waiter is rung for as the peer frees room, also one that
                // looks again after a bell another thread of ours took.
                if (!room) set_want(c, room_bit(c.own_queue), true);
                unlock_section(c);
                ready = check_broken(c) || room || peer_gone(c);
            }
            if (ready)
                have |= kIoWrite;
            else if (reg) {
                // The peer rings when it takes a record out of a full heap.
                reg(waiter, c.sock.get(), POLLIN | POLLRDHUP);
            }
        }
    }
    *flags = have;
    return have ? 1 : 0;
}

} // namespace vyx
