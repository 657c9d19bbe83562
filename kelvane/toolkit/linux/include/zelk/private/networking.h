#ifndef ZELK_PRIVATE_NETWORKING_H
#define ZELK_PRIVATE_NETWORKING_H

// Pieces shared by the units of the socket layer; not part of the library's interface.

#include <netinet/in.h>
#include <string.h>

#include "zelk/sys/errno.h"
#include "zelk/sys/networking.h"

namespace QUV {
namespace detail {

// The error number the failing call left, or -1 when it left none.
inline int last_error() {
    return sys_get_socket_errno(-1);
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

// Applies send and receive buffer sizes above 0; a refusal is only traced under DEB_APP.
void apply_buffer_sizes(sys_socket_t sock, int send_size, int recv_size);

// Finishes a non-blocking connect already started on `sock`: waits up to `max_wait_ms` for
// writability and takes the outcome from the socket's pending error. On success the socket is
// back in blocking mode. Does not close the socket on failure.
int tcp_connect_wait(sys_socket_t sock, int max_wait_ms);

}  // namespace detail
}  // namespace QUV

#endif
