// tdi_relay APP-SOCKET PORT
// tdi_relay rlp-connect APP-SOCKET PORT RECORD
// tdi_relay rlp-accept PORT-FILE RECORD
// A stand-in for the TDI filter driver, for tests and demos.
//
// TLS (the first form): applications connect to the Unix stream socket
// APP-SOCKET instead of their server; for each one the relay connects on to
// 127.0.0.1:PORT and reports the connection to the TDI helper as a driver
// would: RL_EVENT_CONNECT (TLS, the application's pid from SO_PEERCRED, its
// audit session, the thread id 0), RL_EVENT_CONTEXT with the bytes
// available whenever the server sent some, and RL_EVENT_CLOSE when either
// side closed. A server that refuses the connection is reported as
// RL_EVENT_CONNECT_COMPLETE with the error code 0x22 (the server closed the
// connection) before the close. Control function 1 hands the helper the
// server's bytes, 2 sends bytes to the server; application bytes go to the
// server as they come.
//
// Remote logon (the other two forms), one relay on each machine: the
// connecting relay carries each application of APP-SOCKET to the accepting
// relay at 127.0.0.1:PORT and reports RL_EVENT_CONNECT and, once the peer
// relay took the connection, RL_EVENT_CONNECT_COMPLETE (0x22 and a close
// when it did not). The accepting relay listens on a loopback port, which
// it writes to PORT-FILE when it is ready, and reports each peer relay as
// RL_EVENT_ACCEPT. Between the relays every message the helper sends to
// its peer travels as one frame {u32 function, u32 length, bytes}: context
// tokens (functions 2 and 13) become the peer's RL_EVENT_CONTEXT and the
// answer of its function 1; the acceptor's error text (8) becomes the
// peer's RL_EVENT_ERR_MSG_TOKEN with the text; remote card messages (4)
// reach the peer's driver. Application bytes are not carried (a driver
// would protect them with the exported context). Each relay appends one
// line per control call to RECORD, "sent <function> <context> <hex>", and
// one per frame from its peer, "peer <function> <context> <hex>"; the
// exported context (function 3) is recorded by its length only,
// "sent 3 <context> <length> bytes", so that no key material lands in a
// file.
//
// The helper reaches the relay on the driver's socket in the runtime
// folder (see core/security/tdi/device.h); control function 11 drops a
// connection, other functions are answered with success. Only root or the
// relay's own user may connect as the helper. Events that come before the
// helper are kept until it connects.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/os/fd.h"
#include "core/runtime/os/text.h"
#include "core/security/tdi/device.h"
#include "core/security/tdi/event.h"
#include "core/security/tdi/rlp_connection.h"

namespace {

using vesk::tdi::TdiEventRecord;
using vyx::Fd;
using Bytes = std::vector<std::uint8_t>;

namespace tdi = vesk::tdi;

std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}

// The largest frame between relays: a context token, a remote card message
// or an error text is far smaller.
constexpr std::size_t kMaxFrame = 65536;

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

// A loopback listener on a port of the system's choice; 0 when none.
Fd listen_loopback(std::uint16_t& port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 16) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return {};
    port = ntohs(a.sin_port);
    return fd;
}

std::string hex(const std::uint8_t* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

enum class Mode { tls, rlp_connect, rlp_accept };

struct Flow {
    Fd app;    // the application (none for an accepted peer)
    Fd server; // the TLS server, or the peer relay
    std::uint32_t pid = 0, session = 0;
    std::uint16_t port = 0;
    Bytes from_server;                             // TLS: the server's bytes not yet received
    std::map<std::uint32_t, std::deque<Bytes>> inbox; // remote logon: answers by receive function
    Bytes partial;                                 // remote logon: a frame not yet complete
};

class Relay {
public:
    Relay(Mode mode, Fd driver, Fd apps, std::uint16_t port, std::string record)
        : mode_(mode), driver_(std::move(driver)), apps_(std::move(apps)), port_(port), record_(std::move(record)) {}

    int run() {
        for (;;) {
            std::vector<pollfd> fds{{driver_.get(), POLLIN, 0}, {apps_.get(), POLLIN, 0}};
            std::vector<std::pair<int, std::uint32_t>> who; // (kind, context): 0 control, 1 app, 2 server
            for (auto& c : controls_) {
                fds.push_back({c.get(), POLLIN, 0});
                who.push_back({0, 0});
            }
            for (auto& [ctx, f] : flows_) {
                if (f->app) {
                    fds.push_back({f->app.get(), POLLIN, 0});
                    who.push_back({1, ctx});
                }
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
            if (fds[1].revents) {
                if (mode_ == Mode::rlp_accept) accept_peer();
                else accept_app();
            }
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
    bool rlp() const { return mode_ != Mode::tls; }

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
        if (get32(hello) != 1) {
            controls_.push_back(std::move(c));
            return;
        }
        events_ = std::move(c);
        for (const auto& r : waiting_) (void)::send(events_.get(), r.data(), r.size(), MSG_NOSIGNAL);
        waiting_.clear();
    }

    void send_event(std::uint32_t event, std::uint32_t ctx, const Flow& f, std::uint32_t error = 0,
                    std::uint32_t available = 0, const Bytes& text = {}) {
        TdiEventRecord r;
        r.event = event;
        r.protocol = rlp() ? tdi::kProtoRlp : 1;
        r.context = ctx;
        r.session = f.session;
        r.pid = f.pid;
        r.address = 0x7F000001;
        r.port = f.port;
        r.error_code = error;
        if (rlp()) {
            // The text up to its NUL, always with one.
            const std::size_t n = std::min(text.size(), r.variant.size() - 1);
            std::copy_n(text.begin(), n, r.variant.begin());
        } else {
            for (int i = 0; i < 4; ++i) r.variant[i] = std::uint8_t(available >> (8 * i));
        }
        const auto bytes = tdi::encode_event_record(r);
        if (!events_) waiting_.push_back(bytes);
        else (void)::send(events_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    void record(const char* how, std::uint32_t fn, std::uint32_t ctx, const std::uint8_t* p, std::size_t n) {
        if (record_.empty()) return;
        std::string line = std::string(how) + " " + std::to_string(fn) + " " + std::to_string(ctx) + " ";
        line += fn == tdi::kFnRlpReady ? std::to_string(n) + " bytes" : hex(p, n);
        line += "\n";
        Fd out(::open(record_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        if (out) (void)!::write(out.get(), line.data(), line.size());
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
        f->port = port_;
        const std::uint32_t ctx = next_context_++;
        Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = s && ::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        send_event(tdi::kEvConnect, ctx, *f);
        if (!connected) {
            send_event(tdi::kEvConnectComplete, ctx, *f, 0x22);
            send_event(tdi::kEvClose, ctx, *f);
            return; // the application's socket closes with the flow
        }
        if (rlp()) send_event(tdi::kEvConnectComplete, ctx, *f);
        f->server = std::move(s);
        flows_[ctx] = std::move(f);
    }

    void accept_peer() {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        Fd s(::accept4(apps_.get(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC));
        if (!s) return;
        auto f = std::make_unique<Flow>();
        f->port = ntohs(from.sin_port);
        f->server = std::move(s);
        const std::uint32_t ctx = next_context_++;
        send_event(tdi::kEvAccept, ctx, *f);
        flows_[ctx] = std::move(f);
    }

    // Moves bytes of one side; false when that side closed (or sent what
    // no relay sends).
    bool pump(std::uint32_t ctx, bool from_server) {
        Flow& f = *flows_[ctx];
        std::uint8_t buf[16384];
        const ssize_t n = ::recv(from_server ? f.server.get() : f.app.get(), buf, sizeof buf, 0);
        if (n <= 0) return false;
        if (rlp()) return from_server ? take_frames(ctx, f, buf, std::size_t(n)) : true;
        if (from_server) {
            f.from_server.insert(f.from_server.end(), buf, buf + n);
            send_event(tdi::kEvContext, ctx, f, 0, std::uint32_t(f.from_server.size()));
        } else {
            (void)::send(f.server.get(), buf, std::size_t(n), MSG_NOSIGNAL);
        }
        return true;
    }

    // The peer relay's frames, each handed on as its driver would.
    bool take_frames(std::uint32_t ctx, Flow& f, const std::uint8_t* p, std::size_t n) {
        f.partial.insert(f.partial.end(), p, p + n);
        for (;;) {
            if (f.partial.size() < 8) return true;
            const std::uint32_t fn = get32(&f.partial[0]), len = get32(&f.partial[4]);
            if (len > kMaxFrame) return false;
            if (f.partial.size() < 8 + std::size_t(len)) return true;
            Bytes data(f.partial.begin() + 8, f.partial.begin() + 8 + len);
            f.partial.erase(f.partial.begin(), f.partial.begin() + 8 + len);
            record("peer", fn, ctx, data.data(), data.size());
            if (fn == tdi::kFnRlpContinueToken || fn == tdi::kFnRlpLastToken) {
                f.inbox[tdi::kFnRlpToken].push_back(std::move(data));
                send_event(tdi::kEvContext, ctx, f);
            } else if (fn == tdi::kFnRlpErrorText) {
                send_event(tdi::kEvErrMsgToken, ctx, f, 0, 0, data);
            }
        }
    }

    void close_flow(std::uint32_t ctx) {
        auto it = flows_.find(ctx);
        if (it == flows_.end()) return;
        // What was sent to the peer reaches it before the end.
        if (it->second->server) ::shutdown(it->second->server.get(), SHUT_WR);
        send_event(tdi::kEvClose, ctx, *it->second);
        flows_.erase(it);
    }

    // One remote logon control call of a flow: status and answer.
    std::uint32_t rlp_call(std::uint32_t fn, std::uint32_t ctx, Flow& f, const std::uint8_t* data, std::size_t len,
                           std::size_t out_size, Bytes& out) {
        if (fn == tdi::kFnRlpToken || fn == tdi::kFnRlpRemoteRequest) {
            auto& q = f.inbox[fn];
            if (!q.empty()) {
                out = std::move(q.front());
                q.pop_front();
                if (out.size() > out_size) out.resize(out_size);
            }
            return 0;
        }
        record("sent", fn, ctx, data, len);
        if (fn == tdi::kFnRlpContinueToken || fn == tdi::kFnRlpLastToken || fn == tdi::kFnRlpErrorText ||
            fn == tdi::kFnRchMessage) {
            Bytes frame;
            put32(frame, fn);
            put32(frame, std::uint32_t(len));
            frame.insert(frame.end(), data, data + len);
            (void)::send(f.server.get(), frame.data(), frame.size(), MSG_NOSIGNAL);
        }
        return 0;
    }

    bool serve_control(int fd) {
        Bytes req(65536 + 12);
        const ssize_t n = ::recv(fd, req.data(), req.size(), 0);
        if (n < 12) return false;
        const std::uint32_t fn = get32(&req[0]), out_size = get32(&req[4]), len = get32(&req[8]);
        std::uint32_t status = 0;
        Bytes out;
        if (len > std::size_t(n) - 12 || len < 8) {
            status = 0xC000000Du;
        } else {
            const std::uint32_t ctx = get32(&req[12]);
            auto it = flows_.find(ctx);
            const bool flow_call = rlp() ? fn != tdi::kFnEventRequest
                                         : fn == tdi::kFnSend || fn == tdi::kFnReceive || fn == tdi::kFnDisconnect;
            if (!flow_call) {
            } else if (it == flows_.end()) {
                status = 0xC0000008u; // no such connection
            } else if (fn == tdi::kFnDisconnect) {
                if (rlp()) record("sent", fn, ctx, nullptr, 0);
                close_flow(ctx);
            } else if (rlp()) {
                status = rlp_call(fn, ctx, *it->second, &req[20], len - 8, out_size, out);
            } else if (fn == tdi::kFnSend) {
                (void)::send(it->second->server.get(), &req[20], len - 8, MSG_NOSIGNAL);
            } else {
                auto& b = it->second->from_server;
                const std::size_t take = std::min<std::size_t>(b.size(), out_size);
                out.assign(b.begin(), b.begin() + std::ptrdiff_t(take));
                b.erase(b.begin(), b.begin() + std::ptrdiff_t(take));
            }
        }
        Bytes reply;
        put32(reply, status);
        put32(reply, std::uint32_t(out.size()));
        reply.insert(reply.end(), out.begin(), out.end());
        return ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) == ssize_t(reply.size());
    }

    const Mode mode_;
    Fd driver_, apps_, events_;
    std::vector<Fd> controls_;
    std::vector<std::array<std::uint8_t, tdi::kEventRecordSize>> waiting_; // events before the helper came
    std::map<std::uint32_t, std::unique_ptr<Flow>> flows_;
    std::uint32_t next_context_ = 1;
    std::uint16_t port_;
    const std::string record_;
};

int usage() {
    std::fprintf(stderr,
                 "usage: tdi_relay APP-SOCKET PORT\n"
                 "       tdi_relay rlp-connect APP-SOCKET PORT RECORD\n"
                 "       tdi_relay rlp-accept PORT-FILE RECORD\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    Mode mode = Mode::tls;
    std::string app_socket, port_file, record;
    std::uint16_t port = 0;
    if (argc == 3) {
        app_socket = argv[1];
        port = std::uint16_t(std::atoi(argv[2]));
    } else if (argc == 5 && std::strcmp(argv[1], "rlp-connect") == 0) {
        mode = Mode::rlp_connect;
        app_socket = argv[2];
        port = std::uint16_t(std::atoi(argv[3]));
        record = argv[4];
    } else if (argc == 4 && std::strcmp(argv[1], "rlp-accept") == 0) {
        mode = Mode::rlp_accept;
        port_file = argv[2];
        record = argv[3];
    } else {
        return usage();
    }
    std::signal(SIGPIPE, SIG_IGN);
    const std::string endpoint = vesk::tdi::tdi_device_endpoint("QOTDI0\\Service");
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(endpoint).parent_path(), ec);
    Fd apps = mode == Mode::rlp_accept ? listen_loopback(port) : listen_unix(app_socket, SOCK_STREAM);
    // The driver's socket last: once it is there, everything is.
    Fd driver = listen_unix(endpoint + ".new", SOCK_SEQPACKET);
    if (!apps || !driver || ::rename((endpoint + ".new").c_str(), endpoint.c_str()) != 0) {
        std::fprintf(stderr, "tdi_relay: cannot listen: %s\n", std::strerror(errno));
        return 1;
    }
    if (mode == Mode::rlp_accept) {
        // Written whole under another name first: a reader sees all or nothing.
        const std::string part = port_file + ".new";
        {
            std::ofstream out(part);
            out << port << "\n";
        }
        if (::rename(part.c_str(), port_file.c_str()) != 0) {
            std::fprintf(stderr, "tdi_relay: cannot write %s: %s\n", port_file.c_str(), std::strerror(errno));
            return 1;
        }
    }
    Relay relay(mode, std::move(driver), std::move(apps), port, record);
    return relay.run();
}
