// tdi_relay APP-SOCKET PORT
// A stand-in for the TDI filter driver, for tests and demos. Applications
// connect to the Unix stream socket APP-SOCKET instead of their server; for
// each one the relay connects on to 127.0.0.1:PORT and reports the
// connection to the TDI helper as a driver would: RL_EVENT_CONNECT (TLS,
// the application's pid from SO_PEERCRED, its audit session, the thread id
// 0), RL_EVENT_CONTEXT with the bytes available whenever the server sent
// some, and RL_EVENT_CLOSE when either side closed. A server that refuses
// the connection is reported as RL_EVENT_CONNECT_COMPLETE with the error
// code 0x22 (the server closed the connection) before the close.
//
// The helper reaches the relay on the driver's socket in the runtime
// folder (see core/security/tdi/device.h); control function 1 hands it the
// server's bytes, 2 sends bytes to the server, 11 drops the connection;
// other functions are answered with success. Only root or the relay's own
// user may connect as the helper. Application bytes go to the server as
// they come.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/os/fd.h"
#include "core/runtime/os/text.h"
#include "core/security/tdi/device.h"
#include "core/security/tdi/event.h"

namespace {

using vesk::tdi::TdiEventRecord;
using vyx::Fd;

std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}

Fd listen_unix(const std::string& path, int type) {
    Fd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (!fd || path.size() >= sizeof a.sun_path) return {};
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 16) != 0) return {};
    return fd;
}

struct Flow {
    Fd app, server;
    std::uint32_t pid = 0, session = 0;
    std::vector<std::uint8_t> from_server;
};

class Relay {
public:
    Relay(Fd driver, Fd apps, std::uint16_t port) : driver_(std::move(driver)), apps_(std::move(apps)), port_(port) {}

    int run() {
        for (;;) {
            std::vector<pollfd> fds{{driver_.get(), POLLIN, 0}, {apps_.get(), POLLIN, 0}};
            std::vector<std::pair<int, std::uint32_t>> who; // (kind, context): 0 control, 1 app, 2 server
            for (auto& c : controls_) {
                fds.push_back({c.get(), POLLIN, 0});
                who.push_back({0, 0});
            }
            for (auto& [ctx, f] : flows_) {
                fds.push_back({f->app.get(), POLLIN, 0});
                who.push_back({1, ctx});
                if (f->server) {
                    fds.push_back({f->server.get(), POLLIN, 0});
                    who.push_back({2, ctx});
                }
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return 1;
            }
            if (fds[0].revents) accept_helper();
            if (fds[1].revents) accept_app();
            std::vector<std::uint32_t> closed;
            std::vector<int> dead_controls;
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                auto [kind, ctx] = who[i - 2];
                if (kind == 0) {
                    if (!serve_control(fds[i].fd)) dead_controls.push_back(fds[i].fd);
                } else if (flows_.count(ctx) && !pump(ctx, kind == 2)) {
                    closed.push_back(ctx);
                }
            }
            for (std::uint32_t ctx : closed) close_flow(ctx);
            std::erase_if(controls_, [&](const Fd& f) {
                return std::find(dead_controls.begin(), dead_controls.end(), f.get()) != dead_controls.end();
            });
        }
    }

private:
    bool trusted(int fd) {
        ucred peer{};
        socklen_t len = sizeof peer;
        return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 &&
               (peer.uid == 0 || peer.uid == ::geteuid());
    }

    void accept_helper() {
        Fd c(::accept4(driver_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c || !trusted(c.get())) return;
        std::uint8_t hello[4];
        if (::recv(c.get(), hello, 4, 0) != 4) return;
        if (get32(hello) == 1) events_ = std::move(c);
        else controls_.push_back(std::move(c));
    }

    void send_event(std::uint32_t event, std::uint32_t ctx, const Flow& f, std::uint32_t error = 0,
                    std::uint32_t available = 0) {
        if (!events_) return;
        TdiEventRecord r;
        r.event = event;
        r.protocol = 1;
        r.context = ctx;
        r.session = f.session;
        r.pid = f.pid;
        r.address = 0x7F000001;
        r.port = port_;
        r.error_code = error;
        for (int i = 0; i < 4; ++i) r.variant[i] = std::uint8_t(available >> (8 * i));
        const auto bytes = vesk::tdi::encode_event_record(r);
        (void)::send(events_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    void accept_app() {
        Fd a(::accept4(apps_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!a) return;
        auto f = std::make_unique<Flow>();
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::getsockopt(a.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0) f->pid = std::uint32_t(peer.pid);
        if (vyx::OsGetSessionId(f->pid, &f->session) != 0) f->session = 0;
        f->app = std::move(a);
        const std::uint32_t ctx = next_context_++;
        Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = s && ::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        send_event(vesk::tdi::kEvConnect, ctx, *f);
        if (!connected) {
            send_event(vesk::tdi::kEvConnectComplete, ctx, *f, 0x22);
            send_event(vesk::tdi::kEvClose, ctx, *f);
            return; // the application's socket closes with the flow
        }
        f->server = std::move(s);
        flows_[ctx] = std::move(f);
    }

    // Moves bytes of one side; false when that side closed.
    bool pump(std::uint32_t ctx, bool from_server) {
        Flow& f = *flows_[ctx];
        std::uint8_t buf[16384];
        const ssize_t n = ::recv(from_server ? f.server.get() : f.app.get(), buf, sizeof buf, 0);
        if (n <= 0) return false;
        if (from_server) {
            f.from_server.insert(f.from_server.end(), buf, buf + n);
            send_event(vesk::tdi::kEvContext, ctx, f, 0, std::uint32_t(f.from_server.size()));
        } else {
            (void)::send(f.server.get(), buf, std::size_t(n), MSG_NOSIGNAL);
        }
        return true;
    }

    void close_flow(std::uint32_t ctx) {
        auto it = flows_.find(ctx);
        if (it == flows_.end()) return;
        send_event(vesk::tdi::kEvClose, ctx, *it->second);
        flows_.erase(it);
    }

    bool serve_control(int fd) {
        std::vector<std::uint8_t> req(65536 + 12);
        const ssize_t n = ::recv(fd, req.data(), req.size(), 0);
        if (n < 12) return false;
        const std::uint32_t fn = get32(&req[0]), out_size = get32(&req[4]), len = get32(&req[8]);
        std::uint32_t status = 0;
        std::vector<std::uint8_t> out;
        if (len > std::size_t(n) - 12 || len < 8) {
            status = 0xC000000Du;
        } else {
            const std::uint32_t ctx = get32(&req[12]);
            auto it = flows_.find(ctx);
            if (fn == vesk::tdi::kFnSend || fn == vesk::tdi::kFnReceive || fn == vesk::tdi::kFnDisconnect) {
                if (it == flows_.end()) {
                    status = 0xC0000008u; // no such connection
                } else if (fn == vesk::tdi::kFnSend) {
                    (void)::send(it->second->server.get(), &req[20], len - 8, MSG_NOSIGNAL);
                } else if (fn == vesk::tdi::kFnReceive) {
                    auto& b = it->second->from_server;
                    const std::size_t take = std::min<std::size_t>(b.size(), out_size);
                    out.assign(b.begin(), b.begin() + std::ptrdiff_t(take));
                    b.erase(b.begin(), b.begin() + std::ptrdiff_t(take));
                } else {
                    close_flow(ctx);
                }
            }
        }
        std::vector<std::uint8_t> reply;
        put32(reply, status);
        put32(reply, std::uint32_t(out.size()));
        reply.insert(reply.end(), out.begin(), out.end());
        return ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) == ssize_t(reply.size());
    }

    Fd driver_, apps_, events_;
    std::vector<Fd> controls_;
    std::map<std::uint32_t, std::unique_ptr<Flow>> flows_;
    std::uint32_t next_context_ = 1;
    std::uint16_t port_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tdi_relay APP-SOCKET PORT\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const std::string endpoint = vesk::tdi::tdi_device_endpoint("QOTDI0\\Service");
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(endpoint).parent_path(), ec);
    Fd apps = listen_unix(argv[1], SOCK_STREAM);
    // The driver's socket last: once it is there, everything is.
    Fd driver = listen_unix(endpoint + ".new", SOCK_SEQPACKET);
    if (!apps || !driver || ::rename((endpoint + ".new").c_str(), endpoint.c_str()) != 0) {
        std::fprintf(stderr, "tdi_relay: cannot listen: %s\n", std::strerror(errno));
        return 1;
    }
    Relay relay(std::move(driver), std::move(apps), std::uint16_t(std::atoi(argv[2])));
    return relay.run();
}
