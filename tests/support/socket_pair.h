#ifndef ZELK_TESTS_SOCKET_PAIR_H
#define ZELK_TESTS_SOCKET_PAIR_H

// A connected socket pair whose second end a connection takes over as an attached socket, while
// the test speaks for the server at the first.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "child_process.h"

namespace zelk_test {

// A connected socket pair: `peer()` is the test's end, `give_conn_end()` hands the other to the connection.
class SocketPair {
public:
    SocketPair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
        m_peer = sv[0];
        m_conn = sv[1];
    }
    ~SocketPair() {
        if (m_peer >= 0) ::close(m_peer);
        if (m_conn >= 0) ::close(m_conn);
    }
    int peer() const { return m_peer; }
    // The connection closes its end itself from now on.
    int give_conn_end() {
        int fd = m_conn;
        m_conn = -1;
        return fd;
    }
    void close_peer() {
        if (m_peer >= 0) ::close(m_peer);
        m_peer = -1;
    }

    bool send(const std::string& bytes) { return zelk_test::send_all(m_peer, bytes); }
    // Reads until `n` bytes have come or the bound has passed.
    std::string recv_exact(size_t n, int bound_ms = kBoundMs) {
        std::string out;
        const long end = mono_ms() + bound_ms;
        while (out.size() < n) {
            const long left = end - mono_ms();
            if (left <= 0) break;
            struct pollfd p = {m_peer, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) != 1) continue;
            char buf[65536];
            const size_t want = std::min(sizeof buf, n - out.size());
            ssize_t r = ::recv(m_peer, buf, want, 0);
            if (r <= 0) break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }
    // What is waiting now, without blocking.
    std::string recv_available() {
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t r = ::recv(m_peer, buf, sizeof buf, MSG_DONTWAIT);
            if (r <= 0) break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }

private:
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    int m_peer;
    int m_conn;
};

}  // namespace zelk_test

#endif
