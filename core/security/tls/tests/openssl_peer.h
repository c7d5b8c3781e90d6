#pragma once
// openssl s_server or s_client as the peer of a test: its standard input a
// pipe the test writes, its output (both streams) a file the test reads, and
// a TCP connection on 127.0.0.1 that carries the tokens of a handler. The
// process is killed and reaped when the object goes away.
// TokenSocket alone serves a helper process that talks to such a peer.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/base/strings.h"
#include "core/security/tls/tls_handler.h"

namespace vesk::tls_test {

// One TCP connection on 127.0.0.1 carrying a handler's tokens and records.
class TokenSocket {
public:
    TokenSocket() = default;
    ~TokenSocket() {
        if (socket_ >= 0) ::close(socket_);
    }
    TokenSocket(const TokenSocket&) = delete;
    TokenSocket& operator=(const TokenSocket&) = delete;

    bool connect_to(int port) {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // A connection on the listening socket.
    bool accept_client(int listener) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1) return false;
        socket_ = ::accept(listener, nullptr, nullptr);
        return socket_ >= 0;
    }

    void send(const Buffer& b) {
        std::size_t done = 0;
        while (done < b.size) {
            const ssize_t n = ::write(socket_, b.data + done, b.size - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    // What arrives within the wait (empty at the end of the stream or after
    // the time-out).
    Buffer receive(int timeout_ms = 60000) {
        Buffer out;
        pollfd p{socket_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return out;
        std::uint8_t chunk[16384];
        const ssize_t n = ::read(socket_, chunk, sizeof chunk);
        if (n > 0) (void)out.assign(chunk, static_cast<std::size_t>(n));
        return out;
    }

    // Runs the handler's handshake over the connection: `client` steps with
    // input_init, else with input_accept. False when a step fails or the
    // peer stops answering.
    bool handshake(TLS_Handler& h, bool client) {
        Buffer in, out;
        for (int round = 0; round < 20; ++round) {
            if (client ? h.input_init(in, out) : h.input_accept(in, out)) return false;
            if (!out.empty()) send(out);
            if (h.get_state() == kTlsEstablished) return true;
            in = receive();
            if (in.empty()) return false;
        }
        return false;
    }

    // Unwraps what arrives until `expected` was delivered.
    std::string read_plain(TLS_Handler& h, const std::string& expected) {
        std::string got;
        for (int i = 0; i < 50 && got.find(expected) == std::string::npos; ++i) {
            Buffer in = receive(), plain;
            if (in.empty()) break;
            if (h.unwrap(in, plain)) break;
            got.append(reinterpret_cast<const char*>(plain.data), plain.size);
        }
        return got;
    }

private:
    int socket_ = -1;
};

class OpensslPeer : public TokenSocket {
public:
    // `args` after "openssl"; the output goes to `log`.
    OpensslPeer(const std::vector<std::string>& args, const std::filesystem::path& log) : log_(log) {
        int in[2];
        if (::pipe(in) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::close(in[0]);
            ::close(in[1]);
            std::vector<char*> argv;
            std::string prog = "openssl";
            argv.push_back(prog.data());
            std::vector<std::string> copy = args;
            for (auto& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("openssl", argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        stdin_ = in[1];
    }
    ~OpensslPeer() {
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    OpensslPeer(const OpensslPeer&) = delete;
    OpensslPeer& operator=(const OpensslPeer&) = delete;

    std::string output() const {
        std::ifstream f(log_);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Waits until the output contains `what` (generous bound: the machine
    // may be busy).
    bool wait_for(const std::string& what, std::chrono::seconds limit = std::chrono::seconds(60)) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (output().find(what) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void type(const std::string& line) {
        if (stdin_ >= 0) (void)!::write(stdin_, line.data(), line.size());
    }

    // s_server: the port of its "ACCEPT 127.0.0.1:<port>" line, or 0.
    int server_port() const {
        if (!wait_for("ACCEPT 127.0.0.1:")) return 0;
        const std::string out = output();
        return std::atoi(out.c_str() + out.find("ACCEPT 127.0.0.1:") + 17);
    }
    bool connect_to_server() {
        const int port = server_port();
        return port > 0 && connect_to(port);
    }

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
    int stdin_ = -1;
};

} // namespace vesk::tls_test
