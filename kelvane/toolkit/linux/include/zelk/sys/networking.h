#ifndef ZELK_SYS_NETWORKING_H
#define ZELK_SYS_NETWORKING_H

// IPv4 socket layer. Every fallible operation returns 0, a positive system error number, or
// -1 when the failing call left none. Addresses and ports are in host byte order
// (127.0.0.1 is 0x7F000001). Nothing here keeps state; any thread may call anything.

#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>

#include <ostream>
#include <string>

#include "zelk/export.h"
#include "zelk/sys/errno.h"
#include "zelk/sys/time.h"

namespace QUV {

typedef int32_t sys_socket_t;
typedef socklen_t sys_socklen_t;
typedef socklen_t sys_optlen_t;

// One poll entry, laid out as the system's pollfd so that arrays go to poll() unchanged.
struct sys_poll_sock_t {
    sys_socket_t sock;
    int16_t events;
    int16_t events_ready;
};

constexpr sys_socket_t SYS_INVALID_SOCKET = -1;
constexpr unsigned SYS_LOCALHOST = 0x7F000001u;
constexpr int SYS_MAX_IP_PORT_STRING = 24;
constexpr int SYS_MAX_SOCKET_BUFFER_SIZE = 131072;
constexpr int SOCKS_PROTOCOL_4 = 4;
constexpr int SOCKS_PROTOCOL_5 = 5;

// An address and port to be written to a stream as a.b.c.d:port (a.b.c.d when the port is 0).
struct ZELK_API ip_address {
    ip_address(unsigned a, unsigned short p) : addr(a), port(p) {}
    unsigned addr;
    unsigned short port;
};
ZELK_API std::ostream& operator<<(std::ostream& os, const ip_address& val);

// Names and addresses.
ZELK_API int sys_gethostname(char* name, int namelen);
ZELK_API std::string sys_gethostname();
ZELK_API int sys_name_to_ip(const char* host_string, unsigned* ip_address);
ZELK_API unsigned sys_name_to_ip_w_default(const char* host_string, unsigned default_ip);
ZELK_API int sys_name_to_port(const char* port_string, unsigned short* port);
ZELK_API unsigned short sys_name_to_port_w_default(const char* port_string, unsigned short default_port);
ZELK_API int sys_parse_ip_port(const char* input_string, unsigned* ip, unsigned short* port, unsigned short def_port);
// `dest` holds at least 16 bytes; returns the characters written, terminator not counted.
ZELK_API int sys_ip_to_string(unsigned ip, char* dest);
ZELK_API std::string sys_ip_to_string(unsigned ip);
// `dest` holds at least SYS_MAX_IP_PORT_STRING bytes.
ZELK_API int sys_ip_port_to_string(unsigned ip, unsigned short port, char* dest);
ZELK_API std::string sys_ip_port_to_string(unsigned ip, unsigned short port);
ZELK_API int sys_getsockname(sys_socket_t sock, unsigned* local_address, unsigned short* local_port);
ZELK_API int sys_getpeername(sys_socket_t sock, unsigned* peer_address, unsigned short* peer_port);
// Returns the name-information call's own (negative) code when the host name cannot be made.
ZELK_API int sys_getpeername(sys_socket_t sock, std::string* peer_hostname, unsigned short* peer_port);
ZELK_API std::string sys_get_peer_hostname_port(sys_socket_t sock);

// Transfers. A transfer of n > 0 bytes that moves nothing returns SYS_ERROR_ECLOSED; a negative
// count is refused with SYS_ERROR_EINVAL. No write raises SIGPIPE.
ZELK_API int sys_tcp_accept(sys_socket_t sock, sys_socket_t* new_sock, unsigned* peer_ip, unsigned short* peer_port);
ZELK_API int sys_write(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written);
ZELK_API int sys_write_socket(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written);
ZELK_API int sys_read(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read);
ZELK_API int sys_write_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written);
ZELK_API int sys_read_complete(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read);
// The limit applies to each wait for readiness, not to the whole transfer.
ZELK_API int sys_write_socket_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written,
                                       int max_inactivity_ms);
ZELK_API int sys_write_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written,
                                int max_inactivity_ms);
ZELK_API int sys_read_complete(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read, int max_inactivity_ms);
ZELK_API int sys_recvfrom(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read, unsigned* from_ip,
                          unsigned short* from_port);
ZELK_API int sys_recvfrom(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read, unsigned* from_ip,
                          unsigned short* from_port, sys_time_t* sec, unsigned* usecs);
ZELK_API int sys_sendto(sys_socket_t sock, void* bytes, int nbytes, int* bytes_written, unsigned to_ip,
                        unsigned short to_port);
ZELK_API int sys_close_socket(sys_socket_t sock);
ZELK_API int sys_unix_send_socket(sys_socket_t unix_sock, sys_socket_t s);
ZELK_API int sys_unix_recv_socket(sys_socket_t unix_sock, sys_socket_t* s);
ZELK_API int sys_pipe_open(sys_socket_t* r, sys_socket_t* w, bool selectable, bool should_block);
ZELK_API int sys_pipe_close(sys_socket_t read_desc, sys_socket_t write_desc, bool selectable);

// Creation and multicast membership.
ZELK_API int sys_udp_bind(sys_socket_t* sock, unsigned ip, unsigned short port, bool reuse_flag);
ZELK_API int sys_udp_open(sys_socket_t* sock, unsigned short port, bool reuse_flag);
ZELK_API int sys_unix_server_open(sys_socket_t* sock, const std::string& path, bool reuse_flag);
ZELK_API int sys_mcast_join(sys_socket_t sock, unsigned mcast_ip, unsigned iface_ip);
ZELK_API int sys_mcast_unjoin(sys_socket_t sock, unsigned mcast_ip, unsigned iface_ip);

// Options; none of them logs.
ZELK_API int sys_so_set_mcast_if(sys_socket_t sock, unsigned iface_ip);
ZELK_API int sys_so_get_mcast_if(sys_socket_t sock, unsigned* iface_ip);
ZELK_API int sys_so_get_so_error(sys_socket_t sock, int* error);
ZELK_API int sys_so_set_ttl(sys_socket_t sock, int ttl);
ZELK_API int sys_so_get_ttl(sys_socket_t sock, int* ttl);
ZELK_API int sys_so_set_recv_size(sys_socket_t sock, int size);
ZELK_API int sys_so_get_recv_size(sys_socket_t sock, int* size);
ZELK_API int sys_so_set_send_size(sys_socket_t sock, int size);
ZELK_API int sys_so_get_send_size(sys_socket_t sock, int* size);
ZELK_API int sys_so_set_blocking(sys_socket_t sock, bool should_block);
ZELK_API int sys_so_get_blocking(sys_socket_t sock, bool* block_mode);
ZELK_API int sys_so_set_close_on_exec(sys_socket_t sock, bool should_close);
ZELK_API int sys_so_get_close_on_exec(sys_socket_t sock, bool* close_mode);
ZELK_API int sys_so_set_keepalive(sys_socket_t sock, bool send_keepalives);
ZELK_API int sys_so_get_keepalive(sys_socket_t sock, bool* send_keepalives);
ZELK_API int sys_so_set_tcp_maxseg(sys_socket_t sock, int mss);
ZELK_API int sys_so_get_tcp_maxseg(sys_socket_t sock, int* mss);
ZELK_API int sys_so_set_timestamp(sys_socket_t sock);

// Waiting. Times in milliseconds: negative waits without limit, 0 does not wait. An entry whose
// descriptor reports POLLERR also reports every event it asked for.
ZELK_API int sys_poll1(sys_socket_t sock, int events_of_interest, int* events_ready, int max_wait_time_in_ms);
ZELK_API int sys_poll(sys_poll_sock_t* socks, int n_socks, int* n_socks_ready, int max_wait_time_in_ms);
// As sys_poll1, but waits through interruptions by signals within the same limit.
ZELK_API int sys_poll1_complete(sys_socket_t sock, int events_of_interest, int* events_ready,
                                int max_wait_time_in_ms);

// TCP. A max_wait_ms above 0 selects the timed connect; sizes of 0 or less keep the defaults.
ZELK_API int sys_tcp_connect(sys_socket_t* sock, unsigned int ip_address, unsigned short port, int max_wait_ms,
                             int send_size, int recv_size);
// Starts a non-blocking connect; the caller waits for writability and reads the pending error.
ZELK_API int sys_tcp_connect_async(sys_socket_t* sock, unsigned int ip_address, unsigned short port, int send_size,
                                   int recv_size);
ZELK_API int sys_tcp_server_open(sys_socket_t* sock, unsigned short port, bool reuse_flag, unsigned int ip,
                                 int send_size, int recv_size);
// A connected loopback pair: `sock1` the connecting end, `sock2` the accepted end.
ZELK_API int sys_tcp_pipe_open(sys_socket_t* sock1, sys_socket_t* sock2, bool should_block);

// SOCKS: addresses are "host:port" texts; on success `sock` is a blocking socket whose stream
// goes to the destination.
ZELK_API int sys_tcp_connect_socks(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr, int version,
                                   const char* uname, const char* pass, int max_inactivity_ms,
                                   std::string* bound_addr);
ZELK_API int sys_tcp_connect_socks4(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr,
                                    const char* uname, int max_inactivity_ms);
ZELK_API int sys_tcp_connect_socks5(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr,
                                    const char* uname, const char* pass, int max_inactivity_ms,
                                    std::string* bound_addr);

}  // namespace QUV

#endif
