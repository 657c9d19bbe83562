#ifndef ZELK_TEST_LOOPBACK_LISTENER_H
#define ZELK_TEST_LOOPBACK_LISTENER_H

// A TCP listener on 127.0.0.1 with a system-chosen port, made with the system calls directly so
// that it cannot share a fault with the library under test. It completes connections and says
// nothing unless a test makes it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "test_support.h"

namespace zelk_test {

class Listener {
public:
    explicit Listener(int backlog = 16) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(m_fd, backlog) != 0) {
            close_now();
            throw std::runtime_error("listener");
        }
        socklen_t len = sizeof addr;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
    }
    ~Listener() { close_now(); }

    int fd() const { return m_fd; }
    unsigned short port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    // One connection accepted within the bound, or -1.
    int accept_one(int bound_ms = kBoundMs) const {
        struct pollfd p = {m_fd, POLLIN, 0};
        if (poll(&p, 1, bound_ms) != 1) return -1;
        return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // True when a connection waits to be accepted.
    bool pending() const {
        struct pollfd p = {m_fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    void close_now() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int m_fd = -1;
    unsigned short m_port = 0;
};

}  // namespace zelk_test

#endif
