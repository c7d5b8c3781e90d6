/*
 * The constructor starts a thread that polls the listening socket and gives each connection a
 * worker, which reads one request header, looks up its path, sends one response and closes.
 * Routes, hit counts and the worker list are shared between the test and these threads under one
 * mutex. An atomic stop flag ends their loops, whose polls and sleeps are kept short so that it is
 * noticed soon. A path without a route is answered with 404 but still counted.
 */
#pragma once
// A small HTTP/1.1 server on a free loopback port for one test: routes the
// test sets (status, extra headers, body, a delay, or an endless body), a
// hit counter per path. One thread per connection; everything is stopped
// and joined when the object goes away.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback.h"

namespace vesk::testing {

struct HttpRoute {
    int status = 200;
    std::string headers; // extra header lines, each ending in "\r\n"
    std::string body;
    int delay_ms = 0;     // before the response is sent
    bool endless = false; // a body that never ends
};

class HttpServer {
public:
    HttpServer() {
        listen_fd_ = listen_on_loopback(&port_);
        // Started in the constructor's body because the thread uses members declared after
        // acceptor_, which must be constructed first.
        if (listen_fd_ >= 0) acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~HttpServer() {
        stop_ = true;
        // Once the acceptor has ended, no worker can be added and the listening socket is no
        // longer polled.
        if (acceptor_.joinable()) acceptor_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard g(lock_);
            // The list is moved out so that the joins run without the lock; a worker may still
            // need it in serve.
            workers.swap(workers_);
        }
        for (auto& t : workers) t.join();
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    void route(const std::string& path, HttpRoute r) {
        std::lock_guard g(lock_);
        routes_[path] = std::move(r);
    }
    // A hit is counted before the delay and the response, so a client that has its answer finds
    // its request included.
    int hits(const std::string& path) const {
        std::lock_guard g(lock_);
        auto it = hits_.find(path);
        return it == hits_.end() ? 0 : it->second;
    }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) continue;
            std::lock_guard g(lock_);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    bool send_all(int fd, const std::string& data) {
        std::size_t done = 0;
        while (done < data.size() && !stop_) {
            // MSG_NOSIGNAL turns a client that has hung up into an error return instead of a
            // SIGPIPE that would end the test.
            ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += std::size_t(n);
        }
        return done == data.size();
    }

    void serve(int fd) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 && !stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, std::size_t(n));
        }
        std::string path;
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so two characters from index 4 give
        // "/a". A query string stays part of the path.
        if (auto sp = request.find(' '); sp != std::string::npos) path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
        HttpRoute r{404, "", "not found", 0, false};
        {
            std::lock_guard g(lock_);
            ++hits_[path];
            // The route is copied, so replacing it does not disturb a response under way.
            if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
        }
        // Rounds up to steps of 10 ms: a delay of 25 sleeps three times.
        for (int waited = 0; waited < r.delay_ms && !stop_; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n" + r.headers;
        // Without a length the client can only read until the connection closes.
        if (!r.endless) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        head += "\r\n";
        if (send_all(fd, head)) {
            if (r.endless) {
                std::string chunk(65536, 'x');
                while (!stop_ && send_all(fd, chunk)) {
                }
            } else {
                (void)send_all(fd, r.body);
            }
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }

    int listen_fd_ = -1;
    int port_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    mutable std::mutex lock_;
    std::vector<std::thread> workers_;     // guarded by lock_
    std::map<std::string, HttpRoute> routes_; // guarded by lock_
    std::map<std::string, int> hits_;         // guarded by lock_
};

} // namespace vesk::testing
