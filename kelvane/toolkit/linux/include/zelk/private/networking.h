#ifndef ZELK_PRIVATE_NETWORKING_H
#define ZELK_PRIVATE_NETWORKING_H

// Pieces shared by the units of the socket layer; not part of the library's interface.

#include <netinet/in.h>
#include <string.h>
#include <time.h>

#include "zelk/sys/errno.h"
#include "zelk/sys/networking.h"

namespace QUV {
namespace detail {

// Owns one descriptor (a socket, a pipe end or a file): closes it when it goes out of scope
// unless released first.
class SocketOwner {
public:
    SocketOwner() = default;
    explicit SocketOwner(sys_socket_t sock) : m_sock(sock) {}
    ~SocketOwner() { reset(); }
    SocketOwner(SocketOwner&& other) noexcept : m_sock(other.release()) {}
    SocketOwner& operator=(SocketOwner&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    SocketOwner(const SocketOwner&) = delete;
    SocketOwner& operator=(const SocketOwner&) = delete;

    sys_socket_t get() const { return m_sock; }
    // For calls that make a socket through an out-parameter; closes what was held before.
    sys_socket_t* out() {
        reset();
        return &m_sock;
    }
    // Hands the socket over: the owner no longer closes it.
    sys_socket_t release() {
        sys_socket_t s = m_sock;
        m_sock = SYS_INVALID_SOCKET;
        return s;
    }
    void reset(sys_socket_t sock = SYS_INVALID_SOCKET) {
        if (m_sock != SYS_INVALID_SOCKET && m_sock != sock) sys_close_socket(m_sock);
        m_sock = sock;
    }

private:
    sys_socket_t m_sock = SYS_INVALID_SOCKET;
};

// Ends a call that makes a socket through `sock`: on success the socket moves to the caller; on
// failure the caller's handle is cleared when a socket had been made, and left alone otherwise.
inline int hand_over(SocketOwner& owner, sys_socket_t* sock, int rc) {
    if (rc == 0) {
        *sock = owner.release();
    } else if (owner.get() != SYS_INVALID_SOCKET) {
        *sock = SYS_INVALID_SOCKET;
    }
    return rc;
}

// The error number the failing call left, or -1 when it left none.
inline int last_error() {
    return sys_get_socket_errno(-1);
}

// Milliseconds of a monotonic clock, for deadlines.
inline long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// An IPv4 socket address from an address and port in host order.
inline sockaddr_in make_sockaddr(unsigned ip, unsigned short port) {
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(ip);
    addr.sin_port = htons(port);
    return addr;
}

// Reads a decimal port from the leading digits of `text` (0 when there are none). Returns 0, or
// SYS_ERROR_EINVAL when the number does not fit a port.
int parse_port_digits(const char* text, unsigned short* port);

// sys_write_socket_complete and sys_read_complete whose limit, when above 0, bounds the whole
// transfer rather than each wait: the steps of a handshake end in time however the peer paces
// its bytes (110 when they do not).
int send_complete_within(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written, int max_ms);
int read_complete_within(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read, int max_ms);

// Applies send and receive buffer sizes above 0; a refusal is only traced under DEB_APP.
void apply_buffer_sizes(sys_socket_t sock, int send_size, int recv_size);

// Finishes a non-blocking connect already started on `sock`: waits up to `max_wait_ms` for
// writability and takes the outcome from the socket's pending error. On success the socket is
// back in blocking mode. Does not close the socket on failure.
int tcp_connect_wait(sys_socket_t sock, int max_wait_ms);

}  // namespace detail
}  // namespace QUV

#endif
