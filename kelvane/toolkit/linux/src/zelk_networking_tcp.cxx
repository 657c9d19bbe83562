// Socket layer: TCP connect, listening sockets and the loopback socket pair.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "zelk/private/log_macros.h"
#include "zelk/private/networking.h"
#include "zelk/sys/networking.h"

namespace QUV {

using detail::last_error;
using detail::make_sockaddr;
using detail::now_ms;

namespace {

// Opens IPv4 TCP sockets: outgoing connections with or without a time limit, listeners, and a
// connected pair over loopback. A local SocketOwner takes each new descriptor as soon as it
// exists, and the single-socket functions pass it to the caller through hand_over() together with
// the result code. A timed connect is a non-blocking start_connect() followed by
// tcp_connect_wait(), which sets the socket back to blocking. The pair is built from the same
// public functions: a temporary listener, a connect to it and an accept.
const char* const kSrc = "src/zelk_networking_tcp";


// Makes the socket of a connect into `owner` and applies the buffer sizes; `owner` stays empty
// when no socket can be made.
int make_connect_socket(detail::SocketOwner& owner, int send_size, int recv_size, const char* fail_text) {
    errno = 0;
    sys_socket_t s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s < 0) {
        int err = last_error();
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, fail_text << err << "\n");
        return err;
    }
    owner.reset(s);
    // Done before the connect, because TCP settles its window scaling in the handshake and a
    // larger receive buffer set later could not be fully used.
    detail::apply_buffer_sizes(s, send_size, recv_size);
    return 0;
}

}  // namespace

namespace detail {

// A size of 0 or less keeps the system default. A size that cannot be set is only logged, since
// the connection works without it.
void apply_buffer_sizes(sys_socket_t sock, int send_size, int recv_size) {
    if (send_size > 0) {
        int err = sys_so_set_send_size(sock, send_size);
        if (err) ZELK_DEBUG_P(DEB_APP, kSrc, "set_send_sockopt() failed size: " << send_size << " e:" << err << "\n");
    }
    if (recv_size > 0) {
        int err = sys_so_set_recv_size(sock, recv_size);
        if (err) ZELK_DEBUG_P(DEB_APP, kSrc, "set_recv_sockopt() failed size: " << recv_size << " e:" << err << "\n");
    }
}

// Expects a socket on which a non-blocking connect has been started. The outcome is settled in
// steps: wait for writability, read the pending error, try an empty send, then return to blocking
// mode.
int tcp_connect_wait(sys_socket_t sock, int max_wait_ms) {
    // Wait for writability only: urgent data from a quick server must not read as a failure. An
    // error condition is reported with POLLOUT added, and the pending error tells the outcome.
    int ready = 0;
    int rc = sys_poll1_complete(sock, POLLOUT, &ready, max_wait_ms);
    if (rc != 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "sys_poll1_complete() in sys_tcp_connect errno: " << rc << "\n");
        return rc;
    }
    // No event at all means that the wait ran out.
    if (ready == 0) return SYS_ERROR_ETIMEDOUT;
    int so_err = 0;
    // Reading SO_ERROR also clears it, so the value has to be kept and returned from here; a
    // second read would show 0.
    rc = sys_so_get_so_error(sock, &so_err);
    if (rc != 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "sys_so_get_so_error() in sys_tcp_connect errno: " << rc << "\n");
        return rc;
    }
    if (so_err != 0) return so_err;
    if ((ready & POLLOUT) == 0) return SYS_ERROR_ETIMEDOUT;
    // A connection that failed although the socket polled writable shows on a zero-byte send.
    unsigned char junk = 0;
    int nwritten = 0;
    // With a length of zero nothing enters the stream, so the peer does not see this test.
    rc = sys_write_socket(sock, &junk, 0, &nwritten);
    if (rc != 0) return rc;
    // The connection stands by now, so a failure here is logged as a warning and the call still
    // returns 0; the socket may then still be non-blocking.
    rc = sys_so_set_blocking(sock, true);
    if (rc != 0) {
        ZELK_LOG_P(ZELK_LOG_WARN, kSrc,
                   "sys_so_set_blocking() in sys_tcp_connect errno: " << rc
                                                                      << " Could not set socket to blocking after connect.\n");
    }
    return 0;
}

}  // namespace detail

namespace {

// Makes the socket and starts the connect; a non-blocking start may leave it in progress.
// `op` names the call in the log.
int start_connect(detail::SocketOwner& owner, unsigned int ip_address, unsigned short port, bool nonblocking,
                  int send_size, int recv_size, const char* op, const char* socket_fail_text) {
    sockaddr_in addr = make_sockaddr(ip_address, port);
    int made = make_connect_socket(owner, send_size, recv_size, socket_fail_text);
    if (made) return made;
    const sys_socket_t s = owner.get();
    if (nonblocking) {
        // Must come before connect(), which would otherwise block until the handshake ends and
        // make the time limit useless.
        int err = sys_so_set_blocking(s, false);
        if (err) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "sys_so_set_blocking() in " << op << " errno:" << err << "\n");
            return err;
        }
    }
    errno = 0;
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = last_error();
        // On a non-blocking socket EINPROGRESS means that the connect is under way, so it counts
        // as a good start. A result of 0 therefore does not prove that the connection exists.
        if (!nonblocking || err != SYS_ERROR_EINPROGRESS) return err;
    }
    return 0;
}

int tcp_connect(detail::SocketOwner& owner, unsigned int ip_address, unsigned short port, int max_wait_ms,
                int send_size, int recv_size) {
    // With 0 or a negative limit the connect is an ordinary blocking one, bounded only by the
    // system's own timeout, and no wait follows.
    const bool timed = max_wait_ms > 0;
    int rc = start_connect(owner, ip_address, port, timed, send_size, recv_size, "sys_tcp_connect",
                           "socket() in sys_tcp_connect errno: ");
    if (rc != 0 || !timed) return rc;
    return detail::tcp_connect_wait(owner.get(), max_wait_ms);
}

// The steps depend on their order: options first, then bind(), then listen(). On an error the
// descriptor stays in `owner`, which the caller still holds.
int tcp_server_open(detail::SocketOwner& owner, unsigned short port, bool reuse_flag, unsigned int ip, int send_size,
                    int recv_size) {
    errno = 0;
    sys_socket_t s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s < 0) {
        int err = last_error();
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "sys_tcp_server_open socket() errno:" << err << "\n");
        return err;
    }
    owner.reset(s);
    detail::apply_buffer_sizes(s, send_size, recv_size);
    if (reuse_flag) {
        int one = 1;
        errno = 0;
        // Takes effect only if set before bind(). It lets a restarted server bind its port while
        // old connections on it are still in TIME_WAIT.
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
            int err = last_error();
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "sys_tcp_server_open() SO_REUSEADDR errno:" << err << "\n");
            return err;
        }
    }
    sockaddr_in addr = make_sockaddr(ip, port);
    errno = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = last_error();
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                   "sys_tcp_server_open bind(" << ip_address(ip, port) << ") errno:" << err << "\n");
        return err;
    }
    errno = 0;
    // Up to about five finished connections may queue here until they are accepted.
    if (listen(s, 5) != 0) {
        int err = last_error();
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                   "sys_tcp_server_open listen(" << ip_address(ip, port) << ") errno:" << err << "\n");
        return err;
    }
    return 0;
}

}  // namespace

int sys_tcp_connect(sys_socket_t* sock, unsigned int ip_address, unsigned short port, int max_wait_ms, int send_size,
                    int recv_size) {
    detail::SocketOwner owner;
    // The connect runs while the arguments are evaluated, so `owner` is already filled when
    // hand_over() receives it with the result.
    return detail::hand_over(owner, sock, tcp_connect(owner, ip_address, port, max_wait_ms, send_size, recv_size));
}

// Returns 0 as soon as the connect has started, perhaps before it is complete, and leaves the
// socket non-blocking. The caller has to wait for the outcome, for example with
// detail::tcp_connect_wait().
int sys_tcp_connect_async(sys_socket_t* sock, unsigned int ip_address, unsigned short port, int send_size,
                          int recv_size) {
    detail::SocketOwner owner;
    return detail::hand_over(owner, sock,
                             start_connect(owner, ip_address, port, true, send_size, recv_size, "sys_tcp_connect_async",
                                           "sys_tcp_connect_async socket() errno:"));
}

int sys_tcp_server_open(sys_socket_t* sock, unsigned short port, bool reuse_flag, unsigned int ip, int send_size,
                        int recv_size) {
    detail::SocketOwner owner;
    return detail::hand_over(owner, sock, tcp_server_open(owner, port, reuse_flag, ip, send_size, recv_size));
}

// On success sock1 is the connecting end and sock2 the accepted one. On any failure both stay
// invalid, and the owners close what was opened.
int sys_tcp_pipe_open(sys_socket_t* sock1, sys_socket_t* sock2, bool should_block) {
    *sock1 = SYS_INVALID_SOCKET;
    *sock2 = SYS_INVALID_SOCKET;

    detail::SocketOwner serv_sock;
    // Port 0 lets the system pick a free port, which sys_getsockname() then reports for the
    // connect below.
    int rc = sys_tcp_server_open(serv_sock.out(), 0, true, SYS_LOCALHOST, 0, 0);
    if (rc != 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "sys_tcp_server_open() in sys_tcp_pipe_open errno:" << rc << "\n");
        return rc;
    }
    unsigned ip = 0;
    unsigned short port = 0;
    rc = sys_getsockname(serv_sock.get(), &ip, &port);
    if (rc != 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "sys_getsockname() in sys_tcp_pipe_open errno:" << rc << "\n");
        return rc;
    }
    // The accept below must return an error when nothing is queued; on a blocking listener it
    // would hang once the wait had run out.
    rc = sys_so_set_blocking(serv_sock.get(), false);
    if (rc != 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "sys_so_set_blocking() in sys_tcp_pipe_open errno:" << rc << "\n");
        return rc;
    }
    detail::SocketOwner connected_sock;
    // One thread can do both sides, because the system completes the handshake into the listener's
    // queue before anyone accepts.
    rc = sys_tcp_connect(connected_sock.out(), SYS_LOCALHOST, port, -1, 0, 0);
    if (rc != 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "sys_tcp_connect() in sys_tcp_pipe_open errno:" << rc << "\n");
        return rc;
    }
    unsigned own_ip = 0;
    unsigned short own_port = 0;
    // The address and port of our end are what the accepted side sees as its peer, so they
    // identify our own connection in the loop.
    rc = sys_getsockname(connected_sock.get(), &own_ip, &own_port);
    if (rc != 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "sys_getsockname() in sys_tcp_pipe_open errno:" << rc << "\n");
        return rc;
    }

    // Any local process may connect to the listener before us: only our own connection is taken.
    detail::SocketOwner accepted_sock;
    const long deadline = now_ms() + 1000;
    for (;;) {
        // The deadline is shared by all rounds: if strangers used up 300 ms, the next wait gets
        // 700. Past the deadline the poll only looks, and the accept fails if the queue is empty.
        long left = deadline - now_ms();
        int read_event = 0;
        sys_poll1(serv_sock.get(), POLLIN, &read_event, left > 0 ? static_cast<int>(left) : 0);
        unsigned peer_ip = 0;
        unsigned short peer_port = 0;
        sys_socket_t accepted = SYS_INVALID_SOCKET;
        rc = sys_tcp_accept(serv_sock.get(), &accepted, &peer_ip, &peer_port);
        // Closes the stranger's connection accepted in the round before, if there was one.
        accepted_sock.reset(accepted);
        if (rc != 0) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "sys_tcp_accept() in sys_tcp_pipe_open errno:" << rc << "\n");
            return rc;
        }
        if (peer_ip == own_ip && peer_port == own_port) break;
    }
    serv_sock.reset();

    // A wake-up byte must leave at once, and an end in the wrong mode would block or spin its
    // owner, so these failures are failures of the pair.
    const sys_socket_t ends[2] = {connected_sock.get(), accepted_sock.get()};
    for (sys_socket_t end : ends) {
        // Sets the mode explicitly on both ends, so the result does not depend on what connect or
        // accept left behind.
        rc = sys_so_set_blocking(end, should_block);
        if (rc != 0) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "sys_so_set_blocking() in sys_tcp_pipe_open errno:" << rc << "\n");
            return rc;
        }
        int one = 1;
        errno = 0;
        if (setsockopt(end, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
            rc = last_error();
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "TCP_NODELAY in sys_tcp_pipe_open errno:" << rc << "\n");
            return rc;
        }
    }
    *sock1 = connected_sock.release();
    *sock2 = accepted_sock.release();
    return 0;
}

}  // namespace QUV
