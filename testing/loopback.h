#pragma once
// Listening sockets on the loopback interface for the servers of tests.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vesk::testing {

// A TCP socket listening on 127.0.0.1 at a free port (stored in *port), or -1.
inline int listen_on_loopback(int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 32) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A loopback TCP port that nothing listens on at the moment of the call.
inline int free_loopback_port() {
    int port = -1;
    int fd = listen_on_loopback(&port);
    if (fd < 0) return -1;
    ::close(fd);
    return port;
}

} // namespace vesk::testing
