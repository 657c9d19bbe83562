// Socket layer: SOCKS 4, 4A and 5 client (RFC 1928, with RFC 1929 user/password).

#include <string.h>

#include <string>

#include "zelk/buffers.h"
#include "zelk/private/log_macros.h"
#include "zelk/private/networking.h"
#include "zelk/sys/networking.h"

namespace QUV {

namespace {

// Opens a TCP connection to a proxy and asks it, in SOCKS 4, 4A or 5, to connect on to a
// destination, so that the caller gets a socket ready for the destination's data. The addresses
// are checked first, then connect_to_proxy() opens the socket and a SocketOwner holds it during
// the exchange. Requests are built in a SocksBuffer and sent by send_buffer(); read_reply()
// appends the answer to the same buffer, which is why it is cleared between messages. Nothing
// separates the last reply from the destination's data, so it must be read to its exact length.
const char* const kSrc = "src/zelk_networking_socks";

// Numbers as they stand in the messages. The same value recurs because each belongs to its own
// field: 1 is an address type, a command or the version of the password exchange, depending on its
// position.
enum {
    SOCKS_BUFF_SIZE = 256,
    SOCKS_SUCCESS = 0,
    SOCKS_AUTH_METHOD_NONE = 0,
    SOCKS_AUTH_METHOD_UPASS = 2,
    SOCKS_AUTH_NOT_ACCEPTABLE = 0xFF,
    SOCKS_AUTH_PROTOCOL = 1,
    SOCKS_CMD_TCP_CONNECT = 1,
    SOCKS_CMD_TCP_BIND = 2,
    SOCKS_CMD_UDP_ASSOCIATE = 3,
    SOCKS_ATYP_IPV4 = 1,
    SOCKS_ATYP_DOMAINNAME = 3,
    SOCKS_ATYP_IPV6 = 4
};

const unsigned char SOCKS4_GRANTED = 0x5A;
const unsigned char SOCKS4_REJECTED = 0x5B;

// SOCKS 5 reply codes 1 to 8 as results; 9 to 255 are unassigned and give -1.
const int SOCKS_ERROR_TABLE[9] = {
    0,
    -1,                         // general SOCKS server failure
    SYS_ERROR_EACCESS,          // connection not allowed by ruleset
    SYS_ERROR_ENETUNREACH,      // network unreachable
    SYS_ERROR_EHOSTUNREACH,     // host unreachable
    SYS_ERROR_ECONNREFUSED,     // connection refused
    SYS_ERROR_ETIMEDOUT,        // TTL expired
    SYS_ERROR_EOPNOTSUPP,       // command not supported
    SYS_ERROR_EAFNOSUPPORT,     // address type not supported
};

typedef TmpBuffer<SOCKS_BUFF_SIZE> SocksBuffer;

// Puts the high byte first, as the protocol wants, whatever the byte order of the machine: 8080 is
// 0x1F90 and goes out as 1F 90.
void append_u16(SocksBuffer& buff, unsigned short v) {
    buff.append(static_cast<unsigned char>(v >> 8));
    buff.append(static_cast<unsigned char>(v & 0xFF));
}

void append_u32(SocksBuffer& buff, unsigned v) {
    append_u16(buff, static_cast<unsigned short>(v >> 16));
    append_u16(buff, static_cast<unsigned short>(v & 0xFFFF));
}

// Reverse of append_u16(): 1F 90 gives 0x1F90, which is 8080. The caller must have read both bytes
// already.
unsigned short read_u16(const unsigned char* p) {
    return static_cast<unsigned short>((p[0] << 8) | p[1]);
}

// Each message sent and each reply read is one step, which the limit bounds as a whole.
int send_buffer(sys_socket_t sock, SocksBuffer& buff, int max_inactivity_ms) {
    int n = 0;
    return detail::send_complete_within(sock, buff.data(), static_cast<int>(buff.size()), &n, max_inactivity_ms);
}

// Reads exactly `n` more bytes into the buffer.
int read_reply(sys_socket_t sock, SocksBuffer& buff, size_t n, int max_inactivity_ms) {
    // New bytes go behind those already in the buffer, so a caller that wants to index the reply
    // from 0 has to clear the buffer first. Bytes that arrived before a failure are committed too.
    unsigned char* dst = buff.reserve_write(n);
    int got = 0;
    int rc = detail::read_complete_within(sock, dst, static_cast<int>(n), &got, max_inactivity_ms);
    if (got > 0) buff.commit_write(static_cast<size_t>(got));
    return rc;
}

// Null and the empty string both count as not given.
bool has_text(const char* s) {
    return s != nullptr && *s != 0;
}

// On success *sock holds an open socket that nobody guards yet, so the callers put it into a
// SocketOwner at once. The two zeros leave the socket's buffer sizes at the system defaults.
int connect_to_proxy(sys_socket_t* sock, const char* proxy_addr, int max_inactivity_ms) {
    unsigned ip = 0;
    unsigned short port = 0;
    int rc = sys_parse_ip_port(proxy_addr, &ip, &port, 0);
    if (rc != 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Could not determine SOCKS proxy server address\n");
        return rc;
    }
    rc = sys_tcp_connect(sock, ip, port, max_inactivity_ms, 0, 0);
    if (rc != 0) ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Couldn't connect to SOCKS server, err: " << rc << "\n");
    return rc;
}

// Runs before the pointers are parsed and before *sock is written, so a null address leaves the
// caller's handle as it was.
int check_addresses(const char* proxy_addr, const char* dest_addr) {
    if (proxy_addr == nullptr) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "SOCKS proxy server address not specified\n");
        return SYS_ERROR_EINVAL;
    }
    if (dest_addr == nullptr) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "SOCKS destination address not specified\n");
        return SYS_ERROR_EINVAL;
    }
    return 0;
}

// Builds the address part of a SOCKS 5 request (type, address, port) from "host:port".
int socks5_destination(const char* dest_addr, SocksBuffer& dest) {
    unsigned ip = 0;
    unsigned short port = 0;
    if (sys_parse_ip_port(dest_addr, &ip, &port, 0) == 0) {
        dest.append(static_cast<unsigned char>(SOCKS_ATYP_IPV4));
        append_u32(dest, ip);
        append_u16(dest, port);
        return 0;
    }
    const char* colon = strchr(dest_addr, ':');
    if (colon == nullptr) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Cannot connect to SOCKS server without port specified\n");
        return SYS_ERROR_EINVAL;
    }
    size_t host_len = static_cast<size_t>(colon - dest_addr);
    // The length travels in a single byte; a name of 300 characters would be announced as 44 and
    // the proxy would misread the rest of the request.
    if (host_len > 255) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "SOCKS destination host names cannot exceed 255 characters\n");
        return SYS_ERROR_EINVAL;
    }
    const char* port_text = colon + 1;
    // A port that starts with a digit but is refused by the parser has to fail here, because the
    // service name lookup below would turn the failure into port 0.
    if (*port_text >= '0' && *port_text <= '9' && detail::parse_port_digits(port_text, &port) != 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "SOCKS destination port out of range\n");
        return SYS_ERROR_EINVAL;
    }
    // A port that cannot be read (an unknown service name) goes out as 0.
    if (sys_name_to_port(port_text, &port) != 0) port = 0;
    // For the host "example" and port 80 this gives 03, 07, the seven letters without a
    // terminating zero, then 00 50.
    dest.append(static_cast<unsigned char>(SOCKS_ATYP_DOMAINNAME));
    dest.append(static_cast<unsigned char>(host_len));
    dest.append(dest_addr, host_len);
    append_u16(dest, port);
    return 0;
}

}  // namespace

// Makes one request and reads one fixed reply of 8 bytes. The limit applies anew to the connect,
// the send and the read, so with 1000 ms the exchange may take about 3000 ms, besides the time for
// looking up names. When an address check fails, *sock is not touched.
int sys_tcp_connect_socks4(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr, const char* uname,
                           int max_inactivity_ms) {
    // A null user name counts as an empty one; its field then consists of the terminating zero
    // alone.
    size_t uname_len = uname != nullptr ? strlen(uname) : 0;
    int rc = check_addresses(proxy_addr, dest_addr);
    if (rc != 0) return rc;

    const char* colon = strchr(dest_addr, ':');
    if (colon == nullptr) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Destination port not specified\n");
        return SYS_ERROR_EINVAL;
    }
    unsigned short dest_port = 0;
    // The port has to be numeric here: unlike the SOCKS 5 path, this one has no lookup of service
    // names.
    if (detail::parse_port_digits(colon + 1, &dest_port) != 0) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "SOCKS destination port out of range\n");
        return SYS_ERROR_EINVAL;
    }
    std::string host(dest_addr, static_cast<size_t>(colon - dest_addr));
    unsigned dest_ip = 0;
    // A name the client cannot resolve is left to the proxy (SOCKS 4A).
    bool resolved = sys_name_to_ip(host.c_str(), &dest_ip) == 0;

    rc = connect_to_proxy(sock, proxy_addr, max_inactivity_ms);
    if (rc != 0) return rc;
    // Closed on every early return; the caller's handle is set only on success.
    detail::SocketOwner owner(*sock);
    *sock = SYS_INVALID_SOCKET;
    const sys_socket_t s = owner.get();

    SocksBuffer buff;
    buff.append(static_cast<unsigned char>(SOCKS_PROTOCOL_4));
    buff.append(static_cast<unsigned char>(SOCKS_CMD_TCP_CONNECT));
    append_u16(buff, dest_port);
    append_u32(buff, resolved ? dest_ip : 1u);
    buff.append(uname, uname_len);
    buff.append(static_cast<unsigned char>(0));
    if (!resolved) {
        buff.append(host.data(), host.size());
        buff.append(static_cast<unsigned char>(0));
    }
    rc = send_buffer(s, buff, max_inactivity_ms);
    if (rc != 0) return rc;

    buff.clear();
    rc = read_reply(s, buff, 8, max_inactivity_ms);
    if (rc != 0) return rc;
    // The second byte of the reply holds the result. The other six bytes are not used, but reading
    // them leaves the stream at the start of the destination's data.
    if (buff[1] == SOCKS4_GRANTED) {
        *sock = owner.release();
        return 0;
    }
    if (buff[1] == SOCKS4_REJECTED) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "SOCKS request rejected\n");
    } else {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "SOCKS gateway requires identd\n");
    }
    return -1;
}

// Runs in up to four rounds: greeting, optional password exchange, connect request, and the rest
// of a reply whose length depends on its address type. Each send and each read gets the full limit
// again, so the whole call can last several times max_inactivity_ms.
int sys_tcp_connect_socks5(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr, const char* uname,
                           const char* pass, int max_inactivity_ms, std::string* bound_addr) {
    // A user name without a password, or the reverse, is treated as no credentials at all, and
    // then only the method without authentication is offered.
    const bool with_credentials = has_text(uname) && has_text(pass);
    size_t uname_len = 0;
    size_t pass_len = 0;
    if (with_credentials) {
        uname_len = strlen(uname);
        pass_len = strlen(pass);
        // Each length is sent as one byte, so 256 would wrap to 0 and the proxy would take the
        // name or password for empty.
        if (uname_len > 255 || pass_len > 255) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "SOCKS usernames/passwords cannot exceed 255 characters\n");
            return SYS_ERROR_EINVAL;
        }
    }
    int rc = check_addresses(proxy_addr, dest_addr);
    if (rc != 0) return rc;
    // The destination is checked before any connection, so a bad one costs the proxy nothing.
    SocksBuffer dest;
    rc = socks5_destination(dest_addr, dest);
    if (rc != 0) return rc;

    rc = connect_to_proxy(sock, proxy_addr, max_inactivity_ms);
    if (rc != 0) return rc;
    // Closed on every early return; the caller's handle is set only on success.
    detail::SocketOwner owner(*sock);
    *sock = SYS_INVALID_SOCKET;
    const sys_socket_t s = owner.get();

    SocksBuffer buff;
    buff.append(static_cast<unsigned char>(SOCKS_PROTOCOL_5));
    if (with_credentials) {
        // The first byte is the number of methods that follow, so it has to match the appends
        // below it.
        buff.append(static_cast<unsigned char>(2));
        buff.append(static_cast<unsigned char>(SOCKS_AUTH_METHOD_NONE));
        buff.append(static_cast<unsigned char>(SOCKS_AUTH_METHOD_UPASS));
    } else {
        buff.append(static_cast<unsigned char>(1));
        buff.append(static_cast<unsigned char>(SOCKS_AUTH_METHOD_NONE));
    }
    rc = send_buffer(s, buff, max_inactivity_ms);
    if (rc != 0) return rc;
    buff.clear();
    rc = read_reply(s, buff, 2, max_inactivity_ms);
    if (rc != 0) return rc;

    // Copied out because the buffer is cleared and reused before the exchange is over.
    const unsigned char method = buff[1];
    if (method == SOCKS_AUTH_NOT_ACCEPTABLE) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Specified authentication method(s) unacceptable\n");
        return SYS_ERROR_EACCESS;
    }
    if (method == SOCKS_AUTH_METHOD_UPASS && !with_credentials) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Server requires authentication but none supplied.\n");
        return SYS_ERROR_EACCESS;
    }
    if (method != SOCKS_AUTH_METHOD_NONE && method != SOCKS_AUTH_METHOD_UPASS) {
        // Going on would speak a sub-negotiation we never offered.
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                   "SOCKS server chose authentication method " << static_cast<int>(method) << " that was not offered\n");
        return SYS_ERROR_EACCESS;
    }
    // The proxy may choose no authentication although credentials were offered; this step is then
    // skipped and the password is not sent.
    if (method == SOCKS_AUTH_METHOD_UPASS) {
        // The sub-negotiation carries the password in clear: it is never traced.
        buff.clear();
        buff.append(static_cast<unsigned char>(SOCKS_AUTH_PROTOCOL));
        buff.append(static_cast<unsigned char>(uname_len));
        buff.append(uname, uname_len);
        buff.append(static_cast<unsigned char>(pass_len));
        buff.append(pass, pass_len);
        rc = send_buffer(s, buff, max_inactivity_ms);
        // Has to come before clear() and before the return on error: it takes its length from the
        // size of the message just sent.
        memset(buff.data(), 0, buff.size());
        if (rc != 0) return rc;
        buff.clear();
        rc = read_reply(s, buff, 2, max_inactivity_ms);
        if (rc != 0) return rc;
        // Zero is the one status that means accepted.
        if (buff[1] != 0) return SYS_ERROR_EACCESS;
    }

    buff.clear();
    buff.append(static_cast<unsigned char>(SOCKS_PROTOCOL_5));
    buff.append(static_cast<unsigned char>(SOCKS_CMD_TCP_CONNECT));
    buff.append(static_cast<unsigned char>(0));
    buff.append(dest.data(), dest.size());
    rc = send_buffer(s, buff, max_inactivity_ms);
    if (rc != 0) return rc;
    buff.clear();
    // Only the four fixed bytes are read at first, since the fourth, the address type, decides how
    // many more follow.
    rc = read_reply(s, buff, 4, max_inactivity_ms);
    if (rc != 0) return rc;

    const unsigned char reply = buff[1];
    const unsigned char atyp = buff[3];
    // Reply 5 gives SYS_ERROR_ECONNREFUSED from the table, and 9 or more gives -1 without indexing
    // it. The rest of the reply can stay unread because the owner closes the socket.
    if (reply != SOCKS_SUCCESS) return reply < 9 ? SOCKS_ERROR_TABLE[reply] : -1;

    std::string bound;
    // With the buffer empty again, index 0 below is the first byte after the address type.
    buff.clear();
    switch (atyp) {
        case SOCKS_ATYP_IPV4: {
            // Four address bytes and two port bytes. 7F 00 00 01 is joined as 0x7F00 << 16 |
            // 0x0001, which is 0x7F000001 or 127.0.0.1.
            rc = read_reply(s, buff, 6, max_inactivity_ms);
            if (rc != 0) return rc;
            unsigned ip = (static_cast<unsigned>(read_u16(&buff[0])) << 16) | read_u16(&buff[2]);
            bound = sys_ip_port_to_string(ip, read_u16(&buff[4]));
            break;
        }
        case SOCKS_ATYP_DOMAINNAME: {
            // The name's length comes first and is saved before the buffer is cleared. For a
            // length of 9 the next read takes 11 bytes, with the port at index 9 and 10.
            rc = read_reply(s, buff, 1, max_inactivity_ms);
            if (rc != 0) return rc;
            size_t n = buff[0];
            buff.clear();
            rc = read_reply(s, buff, n + 2, max_inactivity_ms);
            if (rc != 0) return rc;
            bound.assign(reinterpret_cast<const char*>(buff.data()), n);
            bound += ':';
            bound += std::to_string(read_u16(&buff[n]));
            break;
        }
        case SOCKS_ATYP_IPV6:
            // The 16 address bytes and 2 port bytes are not turned into text, but they must be
            // taken off the stream, or the caller would receive them as data.
            rc = read_reply(s, buff, 18, max_inactivity_ms);
            if (rc != 0) return rc;
            ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "Cannot determine SOCKS server's bound address\n");
            bound = "unknown";
            break;
        default:
            // The reply's length is unknown: the stream cannot be told apart from the
            // destination's data any more.
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "SOCKS reply with unknown address type " << static_cast<int>(atyp) << "\n");
            return -1;
    }
    // Written on success only; a caller that does not want the address passes null.
    if (bound_addr != nullptr) *bound_addr = bound;
    *sock = owner.release();
    return 0;
}

// Any version other than SOCKS_PROTOCOL_4 is handled as SOCKS 5. With version 4, pass is ignored
// and bound_addr is left as it was.
int sys_tcp_connect_socks(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr, int version,
                          const char* uname, const char* pass, int max_inactivity_ms, std::string* bound_addr) {
    if (version == SOCKS_PROTOCOL_4) return sys_tcp_connect_socks4(sock, proxy_addr, dest_addr, uname, max_inactivity_ms);
    return sys_tcp_connect_socks5(sock, proxy_addr, dest_addr, uname, pass, max_inactivity_ms, bound_addr);
}

}  // namespace QUV
