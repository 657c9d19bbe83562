// Socket layer: names and addresses, datagram and local sockets, multicast, options and poll.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "zelk/buffers.h"
#include "zelk/private/log_macros.h"
#include "zelk/private/networking.h"
#include "zelk/sys/networking.h"

namespace QUV {

// Wraps the Linux socket calls; where a function reports errors, 0 means success and values come
// back through output pointers. Addresses and ports are in host byte order for callers and are
// swapped next to the system call. Host names are tried as numbers first and then given to the
// resolver. A new socket stays in a SocketOwner until its setup has succeeded, and only then goes
// to the caller. Waiting rests on sys_poll1, which sys_poll1_complete repeats when a signal
// interrupts it.
static_assert(sizeof(sys_poll_sock_t) == sizeof(struct pollfd), "poll entries go to poll() unchanged");
// Equal size is not enough: sys_poll and sys_poll1 cast their entries to pollfd, so the kernel
// must find and fill each field at the same offset.
static_assert(offsetof(sys_poll_sock_t, sock) == offsetof(struct pollfd, fd), "pollfd layout");
static_assert(offsetof(sys_poll_sock_t, events) == offsetof(struct pollfd, events), "pollfd layout");
static_assert(offsetof(sys_poll_sock_t, events_ready) == offsetof(struct pollfd, revents), "pollfd layout");

using detail::last_error;
using detail::make_sockaddr;
using detail::SocketOwner;
using detail::hand_over;

namespace {

const char* const kSrc = "src/zelk_networking";



// Brings resolver codes into the errno range that sys_gethostbyname otherwise returns, so callers
// deal with one set of numbers. A code not listed passes through unchanged.
int map_herror_to_errno(int h_error) {
    switch (h_error) {
        case HOST_NOT_FOUND: return ENOENT;
        case TRY_AGAIN: return EAGAIN;
        case NO_RECOVERY: return ENOMEM;
        case NO_DATA: return ENODATA;
        default: return h_error;
    }
}

// Uses the reentrant lookup with a work buffer of its own, and repeats it with a larger buffer
// while the resolver reports ERANGE. The first address listed is the result, and it is stored only
// on success.
int sys_gethostbyname(const char* host_string, unsigned* ip_address) {
    TmpBuffer<512> work;
    for (;;) {
        struct hostent entry;
        struct hostent* hp = nullptr;
        int h_error = 0;
        errno = 0;
        int s_error = gethostbyname_r(host_string, &entry, reinterpret_cast<char*>(work.data()), work.capacity(),
                                      &hp, &h_error);
        // A result excludes an error, and a missing result must come with one. A breach is only
        // logged; the tests below still decide what is returned.
        if (!((hp && !s_error) || (!hp && (s_error || h_error)))) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                       "Assertion Failed: " << "(hp && !s_error) || (!hp && (s_error || h_error))" << "\n");
        }
        if (hp) {
            // The entry's pointers lead into work, so the address has to be taken out before that
            // buffer goes away. Anything but a 4-byte address, or an empty list, gives -1.
            if (hp->h_length != 4 || hp->h_addr_list[0] == nullptr) return -1;
            uint32_t net;
            memcpy(&net, hp->h_addr_list[0], sizeof net);
            *ip_address = ntohl(net);
            return 0;
        }
        if (s_error == ERANGE) {
            // The resolver wants more room for aliases and addresses.
            if (work.capacity() > 16000000) return ERANGE;
            // Growing 16 times per round, a 512-byte start would reach 33554432 after four rounds;
            // a further ERANGE then goes to the caller, which bounds the loop.
            work.reserve(work.capacity() * 16);
            continue;
        }
        // s_error is already an errno value and takes precedence; only h_error needs mapping.
        if (s_error) return s_error;
        if (h_error) return map_herror_to_errno(h_error);
        return -1;
    }
}

// Finds the port of a service for one protocol. The database gives s_port as an int holding 16
// bits in network order, so it is narrowed before the swap; port 80 is held as 0x5000 on a
// little-endian machine.
int sys_getservbyname(const char* name, const char* proto, unsigned short* port) {
    struct servent entry;
    struct servent* sp = nullptr;
    char work[256];
    errno = 0;
    int rc = getservbyname_r(name, proto, &entry, work, sizeof work, &sp);
    if (rc != 0) return rc;
    if (sp == nullptr) return last_error();
    *port = ntohs(static_cast<uint16_t>(sp->s_port));
    return 0;
}

// Copies at most size - 1 characters and always terminates.
void copy_text(char* dest, size_t size, const char* src) {
    // size must be at least 1, because size - 1 is unsigned and the terminator needs a byte. Text
    // that fits is copied whole; with size 4, "abcdef" becomes "abc".
    size_t n = strnlen(src, size - 1);
    memcpy(dest, src, n);
    dest[n] = 0;
}

int set_int_option(sys_socket_t sock, int level, int name, int value) {
    if (setsockopt(sock, level, name, &value, sizeof value) != 0) return last_error();
    return 0;
}

int get_int_option(sys_socket_t sock, int level, int name, int* value) {
    sys_optlen_t len = sizeof *value;
    if (getsockopt(sock, level, name, value, &len) != 0) return last_error();
    return 0;
}

// Creates and binds the socket inside the caller's owner, so each error return can leave without
// closing it. op is the public function's name and serves only the log messages.
int udp_socket(SocketOwner& owner, unsigned ip, unsigned short port, bool reuse_flag, const char* op) {
    sys_socket_t s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        int err = last_error();
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "socket() in " << op << "() errno:" << err << "\n");
        return err;
    }
    owner.reset(s);
    // SO_REUSEADDR has to be set before bind(), which is the call that checks for a conflict.
    if (reuse_flag) {
        int err = set_int_option(s, SOL_SOCKET, SO_REUSEADDR, 1);
        if (err) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, op << "() SO_REUSEADDR errno:" << err << "\n");
            return err;
        }
    }
    sockaddr_in addr = make_sockaddr(ip, port);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = last_error();
        // Address 0 binds to all local interfaces, so the port alone identifies the attempt in the
        // log.
        if (ip == 0) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, op << "() bind(" << port << ") errno:" << err << "\n");
        } else {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, op << "() bind(" << ip_address(ip, port) << ") errno:" << err << "\n");
        }
        return err;
    }
    return 0;
}

// The inner call has finished before hand_over() runs, so hand_over() receives both the filled
// owner and the final result code.
int udp_socket(sys_socket_t* sock, unsigned ip, unsigned short port, bool reuse_flag, const char* op) {
    SocketOwner owner;
    return hand_over(owner, sock, udp_socket(owner, ip, port, reuse_flag, op));
}

// True when something accepts connections on the local socket at `addr`. A listener with a
// full backlog refuses a non-blocking connect with EAGAIN: that is still a live server.
bool unix_path_has_listener(const sockaddr_un& addr) {
    // SOCK_NONBLOCK keeps the probe from hanging on a server whose backlog is full.
    SocketOwner probe(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) return true;  // cannot tell: leave the file alone
    int rc = connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int err = rc == 0 ? 0 : errno;
    // Only ECONNREFUSED proves that nobody listens. Success (0) and other errors, such as EACCES,
    // count as a live server, so the caller keeps the socket file.
    return err != ECONNREFUSED;
}

// Joining and leaving take the same request and differ only in option; what is the text that
// starts the log line.
int mcast_membership(sys_socket_t sock, unsigned mcast_ip, unsigned iface_ip, int option, const char* what) {
    struct ip_mreq req;
    memset(&req, 0, sizeof req);
    req.imr_multiaddr.s_addr = htonl(mcast_ip);
    // An interface address of 0 leaves the choice of interface to the kernel.
    req.imr_interface.s_addr = htonl(iface_ip);
    if (setsockopt(sock, IPPROTO_IP, option, &req, sizeof req) != 0) {
        int err = last_error();
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                   what << ip_address(mcast_ip, 0) << "-" << ip_address(iface_ip, 0) << " fd=" << sock
                        << "errno:" << err << "\n");
        return err;
    }
    return 0;
}

void widen_error_report(int16_t asked, int16_t* ready) {
    // A caller that tests only the bit it asked for still goes on to meet the socket's error.
    if (*ready & POLLERR) *ready = static_cast<int16_t>(*ready | asked);
}

}  // namespace

namespace detail {

// Reads leading digits and stops at the first other character, so "80/tcp" gives 80. *port is left
// alone when the number is too large.
int parse_port_digits(const char* text, unsigned short* port) {
    unsigned long value = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        // Checked after each digit, so value cannot overflow on long input: "70000" passes 7000
        // and is refused at 70000.
        if (value > 65535) return SYS_ERROR_EINVAL;
    }
    *port = static_cast<unsigned short>(value);
    return 0;
}

}  // namespace detail

// ---- names and addresses ----

int sys_gethostname(char* name, int namelen) {
    if (name == nullptr || namelen <= 0) return SYS_ERROR_EINVAL;
    if (gethostname(name, static_cast<size_t>(namelen)) == 0) {
        // gethostname() may leave a truncated name without a terminator.
        name[namelen - 1] = 0;
        return 0;
    }
    int err = last_error();
    ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "sys_gethostname() errno: " << err << "\n");
    // The caller gets a usable name even on failure, while the error code is still returned.
    copy_text(name, static_cast<size_t>(namelen), "localhost");
    return err;
}

// The result code can be ignored here because the buffer holds a terminated string either way: the
// real name or "localhost".
std::string sys_gethostname() {
    char name[512];
    sys_gethostname(name, sizeof name);
    return name;
}

int sys_name_to_ip(const char* host_string, unsigned* ip_address) {
    if (host_string == nullptr || ip_address == nullptr) return SYS_ERROR_EINVAL;
    // Trying the numeric form first avoids a resolver call, which may block, for plain addresses.
    in_addr_t net = inet_addr(host_string);
    if (net != INADDR_NONE) {
        *ip_address = ntohl(net);
        return 0;
    }
    // Not numeric, or 255.255.255.255, which inet_addr cannot tell from a failure.
    unsigned ip = 0;
    int rc = sys_gethostbyname(host_string, &ip);
    if (rc == 0) *ip_address = ip;
    return rc;
}

// Gives default_ip for any failure, including a null string, so the caller cannot tell a default
// from a real result with the same value.
unsigned sys_name_to_ip_w_default(const char* host_string, unsigned default_ip) {
    unsigned ip = 0;
    return sys_name_to_ip(host_string, &ip) == 0 ? ip : default_ip;
}

// Takes "80", a service name such as "http", or a name with its protocol such as "domain/udp".
int sys_name_to_port(const char* port_string, unsigned short* port) {
    if (port_string == nullptr || port == nullptr) return SYS_ERROR_EINVAL;
    // A leading digit settles the choice: such text never reaches the service database.
    if (*port_string >= '0' && *port_string <= '9') return detail::parse_port_digits(port_string, port);

    char name[256];
    // Works on a copy because the slash is overwritten below to split name from protocol.
    copy_text(name, sizeof name, port_string);
    char* slash = strchr(name, '/');
    if (slash != nullptr) {
        *slash = 0;
        return sys_getservbyname(name, slash + 1, port);
    }
    int rc = sys_getservbyname(name, "tcp", port);
    // Without a protocol, tcp is preferred and udp is tried only after tcp fails; the code
    // returned is then the one from udp.
    if (rc != 0) rc = sys_getservbyname(name, "udp", port);
    return rc;
}

unsigned short sys_name_to_port_w_default(const char* port_string, unsigned short default_port) {
    unsigned short port = 0;
    return sys_name_to_port(port_string, &port) == 0 ? port : default_port;
}

// Splits "host:port" at the first colon. Without a colon, def_port supplies the port, and a
// def_port of 0 means that the port is required, so the call fails with -1.
int sys_parse_ip_port(const char* input_string, unsigned* ip, unsigned short* port, unsigned short def_port) {
    if (input_string == nullptr || ip == nullptr || port == nullptr) return SYS_ERROR_EINVAL;
    char text[512];
    copy_text(text, sizeof text, input_string);
    char* colon = strchr(text, ':');
    if (colon != nullptr) {
        *colon = 0;
        int port_rc = sys_name_to_port(colon + 1, port);
        // The address is resolved even when the port has failed, so either output may be set on an
        // error return. If both fail, the address error is reported.
        int ip_rc = sys_name_to_ip(text, ip);
        return ip_rc != 0 ? ip_rc : port_rc;
    }
    if (def_port == 0) return -1;
    *port = def_port;
    return sys_name_to_ip(text, ip);
}

int sys_ip_to_string(unsigned ip, char* dest) {
    return sprintf(dest, "%i.%i.%i.%i", static_cast<int>((ip >> 24) & 0xFF), static_cast<int>((ip >> 16) & 0xFF),
                   static_cast<int>((ip >> 8) & 0xFF), static_cast<int>(ip & 0xFF));
}

std::string sys_ip_to_string(unsigned ip) {
    char buff[16];
    int n = sys_ip_to_string(ip, buff);
    return std::string(buff, static_cast<size_t>(n));
}

int sys_ip_port_to_string(unsigned ip, unsigned short port, char* dest) {
    return sprintf(dest, "%i.%i.%i.%i:%i", static_cast<int>((ip >> 24) & 0xFF), static_cast<int>((ip >> 16) & 0xFF),
                   static_cast<int>((ip >> 8) & 0xFF), static_cast<int>(ip & 0xFF), static_cast<int>(port));
}

std::string sys_ip_port_to_string(unsigned ip, unsigned short port) {
    char buff[SYS_MAX_IP_PORT_STRING];
    int n = sys_ip_port_to_string(ip, port, buff);
    return std::string(buff, static_cast<size_t>(n));
}

std::ostream& operator<<(std::ostream& os, const ip_address& val) {
    char buff[SYS_MAX_IP_PORT_STRING];
    // Port 0 stands for no port, which lets the multicast log lines print a bare address through
    // the same type.
    if (val.port != 0) {
        sys_ip_port_to_string(val.addr, val.port, buff);
    } else {
        sys_ip_to_string(val.addr, buff);
    }
    return os << buff;
}

// After a bind to port 0, this is how to learn which port the kernel chose. Both outputs stay
// untouched on failure.
int sys_getsockname(sys_socket_t sock, unsigned* local_address, unsigned short* local_port) {
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    sys_socklen_t len = sizeof addr;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return last_error();
    *local_address = ntohl(addr.sin_addr.s_addr);
    *local_port = ntohs(addr.sin_port);
    return 0;
}

int sys_getpeername(sys_socket_t sock, unsigned* peer_address, unsigned short* peer_port) {
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    sys_socklen_t len = sizeof addr;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return last_error();
    *peer_address = ntohl(addr.sin_addr.s_addr);
    *peer_port = ntohs(addr.sin_port);
    return 0;
}

// Returns codes from two ranges: errno values when getpeername() fails and the resolver's own EAI
// codes when getnameinfo() fails.
int sys_getpeername(sys_socket_t sock, std::string* peer_hostname, unsigned short* peer_port) {
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    sys_socklen_t len = sizeof addr;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return last_error();
    char host[1025];
    // With flags 0, the numeric address is used when no name is found. The reverse lookup may
    // block on the name service.
    int rc = getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, nullptr, 0, 0);
    if (rc != 0) return rc;
    *peer_hostname = host;
    *peer_port = ntohs(addr.sin_port);
    return 0;
}

// An empty string means failure; otherwise the form is "host:port".
std::string sys_get_peer_hostname_port(sys_socket_t sock) {
    std::string host;
    unsigned short port = 0;
    int rc = sys_getpeername(sock, &host, &port);
    if (rc != 0) {
        ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "sys_getpeername() err = " << rc << "\n");
        return std::string();
    }
    return host + ":" + std::to_string(port);
}

// ---- creation and multicast ----

int sys_udp_bind(sys_socket_t* sock, unsigned ip, unsigned short port, bool reuse_flag) {
    return udp_socket(sock, ip, port, reuse_flag, "sys_udp_bind");
}

// Address 0 makes the socket receive on all local interfaces; only the port is chosen.
int sys_udp_open(sys_socket_t* sock, unsigned short port, bool reuse_flag) {
    return udp_socket(sock, 0, port, reuse_flag, "sys_udp_open");
}

// Binds and listens on a file system path, replacing a socket file left behind when no server
// answers on it. *sock is valid only when 0 is returned.
int sys_unix_server_open(sys_socket_t* sock, const std::string& path, bool reuse_flag) {
    *sock = SYS_INVALID_SOCKET;
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // A shortened or NUL-cut name would bind a different file than the caller asked for.
    int name_err = 0;
    // Equality is refused too, because the terminator needs the last byte of sun_path.
    if (path.size() >= sizeof addr.sun_path) name_err = ENAMETOOLONG;
    // Tested second so that EINVAL wins when a path is both too long and contains a NUL.
    if (path.empty() || path.find('\0') != std::string::npos) name_err = EINVAL;
    if (name_err) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "sys_unix_server_open bind(" << path << ") errno:" << name_err << "\n");
        return name_err;
    }
    memcpy(addr.sun_path, path.data(), path.size());

    SocketOwner owner(socket(AF_UNIX, SOCK_STREAM, 0));
    const sys_socket_t s = owner.get();
    if (s < 0) {
        int err = last_error();
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "socket() in sys_unix_server_open errno:" << err << "\n");
        return err;
    }
    if (reuse_flag) {
        int err = set_int_option(s, SOL_SOCKET, SO_REUSEADDR, 1);
        if (err) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "sys_unix_server_open() SO_REUSEADDR errno:" << err << "\n");
            return err;
        }
    }
    int rc = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // errno must be read before another call changes it. This recovery runs whatever reuse_flag
    // says.
    if (rc != 0 && errno == EADDRINUSE) {
        // A socket file that nobody listens on is the stale name of an earlier server.
        struct stat st;
        // lstat() does not follow a symbolic link, and S_ISSOCK keeps ordinary files from being
        // removed. The probe comes last, after the path is known to be a socket.
        if (lstat(addr.sun_path, &st) == 0 && S_ISSOCK(st.st_mode) && !unix_path_has_listener(addr)) {
            unlink(addr.sun_path);
            // The result of unlink() needs no test: if the name is still there, this bind() fails
            // and reports it.
            rc = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        } else {
            // lstat() and the probe may have changed errno; this puts back the error of the first
            // bind() for last_error() below.
            errno = EADDRINUSE;
        }
    }
    if (rc != 0) {
        int err = last_error();
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "sys_unix_server_open bind(" << path << ") errno:" << err << "\n");
        return err;
    }
    if (listen(s, 5) != 0) {
        int err = last_error();
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "sys_unix_server_open listen(" << path << ") errno:" << err << "\n");
        return err;
    }
    *sock = owner.release();
    return 0;
}

// Membership belongs to the pair of group and interface, so sys_mcast_unjoin needs the same two
// addresses.
int sys_mcast_join(sys_socket_t sock, unsigned mcast_ip, unsigned iface_ip) {
    return mcast_membership(sock, mcast_ip, iface_ip, IP_ADD_MEMBERSHIP, "sys_mcast_join() join ");
}

int sys_mcast_unjoin(sys_socket_t sock, unsigned mcast_ip, unsigned iface_ip) {
    return mcast_membership(sock, mcast_ip, iface_ip, IP_DROP_MEMBERSHIP, "sys_mcast_unjoin() unjoin ");
}

// ---- options ----

int sys_so_set_mcast_if(sys_socket_t sock, unsigned iface_ip) {
    struct in_addr addr;
    addr.s_addr = htonl(iface_ip);
    if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof addr) != 0) return last_error();
    return 0;
}

int sys_so_get_mcast_if(sys_socket_t sock, unsigned* iface_ip) {
    struct in_addr addr;
    memset(&addr, 0, sizeof addr);
    sys_optlen_t len = sizeof addr;
    if (getsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &addr, &len) != 0) return last_error();
    *iface_ip = ntohl(addr.s_addr);
    return 0;
}

// Reading SO_ERROR also clears it, so a second call gives 0 unless a new error has occurred. The
// return code tells whether the query itself worked.
int sys_so_get_so_error(sys_socket_t sock, int* error) {
    return get_int_option(sock, SOL_SOCKET, SO_ERROR, error);
}

int sys_so_set_ttl(sys_socket_t sock, int ttl) {
    // Only the low 8 bits are kept: 256 becomes 0 and -1 becomes 255. The option affects multicast
    // packets, not unicast ones.
    unsigned char value = static_cast<unsigned char>(ttl & 0xFF);
    if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value) != 0) return last_error();
    return 0;
}

int sys_so_get_ttl(sys_socket_t sock, int* ttl) {
    unsigned char value = 0;
    sys_optlen_t len = sizeof value;
    if (getsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &value, &len) != 0) return last_error();
    *ttl = value;
    return 0;
}

int sys_so_set_recv_size(sys_socket_t sock, int size) {
    return set_int_option(sock, SOL_SOCKET, SO_RCVBUF, size);
}

// Linux doubles the size that was set to cover its own overhead, so after a request for 8192 this
// commonly gives 16384.
int sys_so_get_recv_size(sys_socket_t sock, int* size) {
    return get_int_option(sock, SOL_SOCKET, SO_RCVBUF, size);
}

int sys_so_set_send_size(sys_socket_t sock, int size) {
    return set_int_option(sock, SOL_SOCKET, SO_SNDBUF, size);
}

int sys_so_get_send_size(sys_socket_t sock, int* size) {
    return get_int_option(sock, SOL_SOCKET, SO_SNDBUF, size);
}

int sys_so_set_blocking(sys_socket_t sock, bool should_block) {
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0) return last_error();
    // The other status flags are carried over, as F_SETFL replaces the whole set. The mode belongs
    // to the open file, so duplicated descriptors change with it.
    flags = should_block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(sock, F_SETFL, flags) != 0) return last_error();
    return 0;
}

int sys_so_get_blocking(sys_socket_t sock, bool* block_mode) {
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0) return last_error();
    *block_mode = (flags & O_NONBLOCK) == 0;
    return 0;
}

// Unlike the blocking mode, this flag belongs to the single descriptor, so a duplicate keeps its
// own setting.
int sys_so_set_close_on_exec(sys_socket_t sock, bool should_close) {
    int flags = fcntl(sock, F_GETFD);
    if (flags < 0) return last_error();
    flags = should_close ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
    if (fcntl(sock, F_SETFD, flags) != 0) return last_error();
    return 0;
}

int sys_so_get_close_on_exec(sys_socket_t sock, bool* close_mode) {
    int flags = fcntl(sock, F_GETFD);
    if (flags < 0) return last_error();
    *close_mode = (flags & FD_CLOEXEC) != 0;
    return 0;
}

int sys_so_set_keepalive(sys_socket_t sock, bool send_keepalives) {
    return set_int_option(sock, SOL_SOCKET, SO_KEEPALIVE, send_keepalives ? 1 : 0);
}

int sys_so_get_keepalive(sys_socket_t sock, bool* send_keepalives) {
    int value = 0;
    int rc = get_int_option(sock, SOL_SOCKET, SO_KEEPALIVE, &value);
    if (rc == 0) *send_keepalives = value != 0;
    return rc;
}

int sys_so_set_tcp_maxseg(sys_socket_t sock, int mss) {
    // Values from 1 to 31, and negative ones, are raised to 32, while 0 is passed on unchanged.
    if (mss != 0 && mss < 32) mss = 32;
    return set_int_option(sock, IPPROTO_TCP, TCP_MAXSEG, mss);
}

int sys_so_get_tcp_maxseg(sys_socket_t sock, int* mss) {
    return get_int_option(sock, IPPROTO_TCP, TCP_MAXSEG, mss);
}

// Makes the kernel attach an arrival time to each datagram, which the sys_recvfrom overload with
// sec and usecs reads.
int sys_so_set_timestamp(sys_socket_t sock) {
    return set_int_option(sock, SOL_SOCKET, SO_TIMESTAMP, 1);
}

// ---- poll ----

int sys_poll1(sys_socket_t sock, int events_of_interest, int* events_ready, int max_wait_time_in_ms) {
    sys_poll_sock_t entry;
    entry.sock = sock;
    entry.events = static_cast<int16_t>(events_of_interest & 0xFFFF);
    entry.events_ready = 0;
    int rc = poll(reinterpret_cast<struct pollfd*>(&entry), 1, max_wait_time_in_ms);
    if (rc < 0) {
        int err = last_error();
        *events_ready = 0;
        return err;
    }
    // With POLLIN asked for and only POLLERR reported, the result is POLLIN | POLLERR, so the
    // caller's next read picks up the error.
    widen_error_report(entry.events, &entry.events_ready);
    *events_ready = entry.events_ready;
    return 0;
}

int sys_poll(sys_poll_sock_t* socks, int n_socks, int* n_socks_ready, int max_wait_time_in_ms) {
    // A negative count would turn into a huge one in the unsigned nfds_t.
    if (n_socks < 0) {
        *n_socks_ready = 0;
        return SYS_ERROR_EINVAL;
    }
    int rc = poll(reinterpret_cast<struct pollfd*>(socks), static_cast<nfds_t>(n_socks), max_wait_time_in_ms);
    if (rc < 0) {
        int err = last_error();
        *n_socks_ready = 0;
        return err;
    }
    // Widening leaves the count in rc correct, since an entry with POLLERR was already counted as
    // ready.
    for (int i = 0; i < n_socks; ++i) widen_error_report(socks[i].events, &socks[i].events_ready);
    *n_socks_ready = rc;
    return 0;
}

// Same contract as sys_poll1, except that EINTR never reaches the caller and the time used before
// a signal is deducted from the wait.
int sys_poll1_complete(sys_socket_t sock, int events_of_interest, int* events_ready, int max_wait_time_in_ms) {
    // With 0 or a negative limit there is no remaining time to track, so the same wait can simply
    // be repeated.
    if (max_wait_time_in_ms <= 0) {
        int rc;
        do {
            rc = sys_poll1(sock, events_of_interest, events_ready, max_wait_time_in_ms);
        } while (rc == SYS_ERROR_EINTR);
        return rc;
    }
    struct timeval now;
    gettimeofday(&now, nullptr);
    long prev_sec = now.tv_sec;
    long prev_ms = now.tv_usec / 1000;
    int remaining = max_wait_time_in_ms;
    for (;;) {
        int rc = sys_poll1(sock, events_of_interest, events_ready, remaining);
        if (rc != SYS_ERROR_EINTR) return rc;
        gettimeofday(&now, nullptr);
        long now_ms = now.tv_usec / 1000;
        // Seconds and milliseconds are combined, so a negative millisecond difference is fine:
        // from 10.900 to 11.100 gives 1000 + (100 - 900) = 200.
        int elapsed = static_cast<int>((now.tv_sec - prev_sec) * 1000 + (now_ms - prev_ms));
        // gettimeofday() follows clock changes. After a step back nothing is deducted, and the
        // wait goes on with the same remaining time.
        if (elapsed < 0) {
            ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "time went backwards by " << -static_cast<long>(elapsed) << " ms\n");
        } else {
            remaining -= elapsed;
            // Ends exactly like a timeout of sys_poll1. With a limit of 1000, interruptions after
            // 300 and then 700 ms bring remaining to 0.
            if (remaining <= 0) {
                *events_ready = 0;
                return 0;
            }
        }
        // The time up to now has been charged, so the next interval starts here and is not counted
        // twice.
        prev_sec = now.tv_sec;
        prev_ms = now_ms;
    }
}

}  // namespace QUV
