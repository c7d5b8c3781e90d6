// The single-instance hand-over: the running agent's socket and lock, and
// the second start's side of the exchange.
//
// Message (one per connection, the sender shuts its side down after it):
//   <kind as text> "\n" <record bytes>
// with the kinds "1337" (a wChallangeData), "1338" (a wRacData) and
// "config-update" (no record). The receiver answers one byte, 0, to every
// peer of its own uid; others are dropped unanswered.
#include <poll.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "agent/app/agent.h"
#include "agent/app/handover.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/trace.h"

namespace vesk::agent {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPeerWait = std::chrono::seconds(20);
// The largest message: the kind, the newline and the larger record.
constexpr std::size_t kMaxMessage = 16 + sizeof(wChallangeData);

bool socket_address(const std::filesystem::path& path, sockaddr_un& addr, socklen_t& len) {
    const std::string p = path.string();
    if (p.size() >= sizeof addr.sun_path) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    len = socklen_t(offsetof(sockaddr_un, sun_path) + p.size() + 1);
    return true;
}

bool peer_uid(int fd, uid_t& uid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    uid = cred.uid;
    return true;
}

int left_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

} // namespace

std::filesystem::path agent_socket_path() { return paths::user_lock_dir() / "kvapp.sock"; }
std::filesystem::path agent_lock_path() { return paths::user_lock_dir() / "kvapp.lock"; }

std::string handover_message(std::uint32_t kind, const void* record, std::size_t size) {
    std::string m = kind == kKindConfigUpdate ? "config-update" : std::to_string(kind);
    m += '\n';
    m.append(static_cast<const char*>(record), size);
    return m;
}

Instance::~Instance() {
    // Still under the lock: no other agent has taken the name yet.
    if (listener_) ::unlink(agent_socket_path().c_str());
}

bool Instance::other_agent_runs() {
    if (state_ != State::Unknown) return state_ == State::Other;
    state_ = State::Ours;
    vyx::Fd fd(::open(agent_lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) {
        // An agent that cannot tell runs on its own.
        VESK_TRACE(TRC_ERROR, "KVAPP: cannot open %s (%d)\n", agent_lock_path().c_str(), errno);
        return false;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        state_ = State::Other;
        return true;
    }
    lock_ = std::move(fd);
    listen_now();
    return false;
}

void Instance::listen_now() {
    const auto path = agent_socket_path();
    sockaddr_un addr;
    socklen_t len;
    if (!socket_address(path, addr, len)) {
        VESK_TRACE(TRC_ERROR, "KVAPP: socket path too long: %s\n", path.c_str());
        return;
    }
    vyx::Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) return;
    // The lock is ours: a socket file left there is a dead agent's.
    ::unlink(path.c_str());
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::listen(s.get(), 16) != 0) {
        VESK_TRACE(TRC_ERROR, "KVAPP: cannot listen on %s (%d)\n", path.c_str(), errno);
        return;
    }
    listener_ = std::move(s);
}

std::uint32_t hand_over(const std::string& message) {
    const auto path = agent_socket_path();
    sockaddr_un addr;
    socklen_t len;
    if (!socket_address(path, addr, len)) return 1;
    const auto deadline = Clock::now() + kPeerWait;
    vyx::Fd s;
    // The running agent listens right after taking its lock: wait for it.
    for (;;) {
        s = vyx::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!s) return 1;
        if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) break;
        if ((errno != ENOENT && errno != ECONNREFUSED) || Clock::now() >= deadline) {
            VESK_TRACE(TRC_ERROR, "KVAPP: OOB SendMessage failed with code: (%d)\n", errno);
            return 1;
        }
        ::poll(nullptr, 0, 50);
    }
    uid_t uid = 0;
    if (!peer_uid(s.get(), uid) || uid != ::geteuid()) {
        VESK_TRACE(TRC_ERROR, "KVAPP: the agent socket is served by uid %u, not ours: nothing sent\n", unsigned(uid));
        return 1;
    }
    for (std::size_t sent = 0; sent < message.size();) {
        const ssize_t n = ::send(s.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            VESK_TRACE(TRC_ERROR, "KVAPP: OOB SendMessage failed with code: (%d)\n", errno);
            return 1;
        }
        sent += std::size_t(n);
    }
    ::shutdown(s.get(), SHUT_WR);
    pollfd p{s.get(), POLLIN, 0};
    char answer = 1;
    if (::poll(&p, 1, left_ms(deadline)) != 1 || ::recv(s.get(), &answer, 1, 0) != 1 || answer != 0) {
        VESK_TRACE(TRC_ERROR, "KVAPP: OOB SendMessage failed with code: (%d)\n", errno);
        return 1;
    }
    VESK_TRACE(TRC_ERROR, "KVAPP: OOB SendMessage Succeded!\n");
    return 0;
}

std::optional<Handover> receive_handover(int listener) {
    vyx::Fd s(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!s) return std::nullopt;
    uid_t uid = 0;
    if (!peer_uid(s.get(), uid) || uid != ::geteuid()) {
        VESK_TRACE(TRC_ERROR, "KVAPP: hand-over from uid %u refused\n", unsigned(uid));
        return std::nullopt;
    }
    // Read to the peer's end, never more than the largest message; a peer
    // that stalls is given up.
    std::string data;
    const auto deadline = Clock::now() + kPeerWait;
    char buf[4096];
    for (;;) {
        pollfd p{s.get(), POLLIN, 0};
        if (::poll(&p, 1, left_ms(deadline)) != 1) {
            VESK_TRACE(TRC_ERROR, "KVAPP: hand-over not finished in time, refused\n");
            return std::nullopt;
        }
        const ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        data.append(buf, std::size_t(n));
        if (data.size() > kMaxMessage) {
            VESK_TRACE(TRC_ERROR, "KVAPP: hand-over longer than any record, refused\n");
            return std::nullopt;
        }
    }
    const char zero = 0;
    (void)::send(s.get(), &zero, 1, MSG_NOSIGNAL);
    const auto nl = data.find('\n');
    if (nl == std::string::npos) {
        VESK_TRACE(TRC_ERROR, "KVAPP: hand-over without a kind, refused\n");
        return std::nullopt;
    }
    return Handover{data.substr(0, nl), data.substr(nl + 1)};
}

} // namespace vesk::agent
