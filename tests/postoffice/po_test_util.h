#ifndef ZELK_TESTS_POSTOFFICE_PO_TEST_UTIL_H
#define ZELK_TESTS_POSTOFFICE_PO_TEST_UTIL_H

// A raw bus peer and helpers for the post office's tests. The peer uses the system calls
// directly and parses datagrams itself, never through the library under test.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"
#include "zelk/PostOffice.h"

#define PO_REQUIRE_NETNS()                                                                                   \
    do {                                                                                                     \
        if (!zelk_test::in_private_netns())                                                                  \
            GTEST_SKIP() << "the bus joins a multicast group and talks on it: private network namespace only"; \
    } while (0)

namespace po_test {

using zelk_test::be16;
using zelk_test::kBoundMs;
using zelk_test::mono_ms;
constexpr unsigned kGroup = 0xE0004C1Eu;  // 224.0.76.30

using zelk_test::hex_bytes;

// The six texts of a datagram.
struct Fields {
    std::string dest_app, dest_pid, src_app, src_pid, subject, body;
};

// The test's own reading of a datagram; false for one of the wrong shape.
inline bool parse(const std::string& d, Fields* f) {
    std::string* out[6] = {&f->dest_app, &f->dest_pid, &f->src_app, &f->src_pid, &f->subject, &f->body};
    size_t p = 0;
    for (std::string* s : out) {
        if (d.size() - p < 2) return false;
        size_t n = (static_cast<size_t>(static_cast<unsigned char>(d[p])) << 8) | static_cast<unsigned char>(d[p + 1]);
        if (d.size() - p - 2 < n) return false;
        s->assign(d, p + 2, n);
        p += n + 2;
    }
    return p == d.size();
}

// Test-side datagram builder for inputs (expected bytes are written out in hex instead).
inline std::string datagram(const Fields& f) {
    std::string d;
    for (const std::string* s : {&f.dest_app, &f.dest_pid, &f.src_app, &f.src_pid, &f.subject, &f.body})
        d += be16(s->size()) + *s;
    return d;
}

inline std::string my_pid() {
    return std::to_string(static_cast<int>(getpid()));
}

// A datagram from a raw peer (pid `token`, application "Raw") to this test process.
inline std::string to_me(const std::string& token, const std::string& subject, const std::string& body = "",
                         const std::string& dest_app = "x") {
    return datagram({dest_app, my_pid(), "Raw", token, subject, body});
}

// A UDP port that stays reserved for this process: the socket is kept open (with address reuse,
// as the bus's own sockets have), so no other test process is handed the same port.
inline int reserve_udp_port() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bus port");
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return static_cast<int>(ntohs(a.sin_port));
}

// The bus of this test process listens on a reserved port of its own.
inline int use_own_bus_port() {
    static int port = reserve_udp_port();
    QUV::PostOffice::listen_port = port;
    return port;
}

// A process of its own on the bus, as far as datagrams go: it listens on the bus port and group
// and sends from `src_ip` through the loopback interface.
class RawPeer {
public:
    explicit RawPeer(int port, unsigned src_ip = INADDR_LOOPBACK, unsigned group = kGroup)
        : m_port(port), m_group(group) {
        m_rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_rx, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        int big = 4 << 20;
        setsockopt(m_rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<unsigned short>(port));
        if (bind(m_rx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("raw peer bind");
        struct ip_mreq req = {};
        req.imr_multiaddr.s_addr = htonl(group);
        req.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        if (setsockopt(m_rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0)
            throw std::runtime_error("raw peer join");

        m_tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in b = {};
        b.sin_family = AF_INET;
        b.sin_addr.s_addr = htonl(src_ip);
        if (bind(m_tx, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) throw std::runtime_error("raw peer source");
        struct in_addr ifc;
        ifc.s_addr = htonl(INADDR_LOOPBACK);
        setsockopt(m_tx, IPPROTO_IP, IP_MULTICAST_IF, &ifc, sizeof ifc);
        unsigned char ttl = 0;
        setsockopt(m_tx, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    }
    ~RawPeer() {
        close(m_rx);
        close(m_tx);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // The source port of what this peer sends.
    unsigned short source_port() const {
        struct sockaddr_in a = {};
        socklen_t len = sizeof a;
        getsockname(m_tx, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

    void send(const std::string& d) const {
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<unsigned short>(m_port));
        to.sin_addr.s_addr = htonl(m_group);
        if (sendto(m_tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != static_cast<ssize_t>(d.size()))
            throw std::runtime_error("raw peer send");
    }

    // The next datagram on the bus within `ms`.
    bool next(std::string* d, int ms = kBoundMs) const {
        struct pollfd p = {m_rx, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return false;
        char buf[70000];
        ssize_t r = recv(m_rx, buf, sizeof buf, 0);
        if (r < 0) return false;
        d->assign(buf, static_cast<size_t>(r));
        return true;
    }

    // The next datagram that parses and satisfies `pred`.
    bool find(const std::function<bool(const Fields&)>& pred, std::string* d, Fields* f = nullptr) const {
        long deadline = mono_ms() + kBoundMs;
        while (mono_ms() < deadline) {
            if (!next(d, static_cast<int>(deadline - mono_ms()))) return false;
            Fields parsed;
            if (parse(*d, &parsed) && pred(parsed)) {
                if (f) *f = parsed;
                return true;
            }
        }
        return false;
    }

    // Reads the bus until a datagram addressed to pid `token` arrives; `seen` gets everything
    // addressed to a pid in `watch` on the way (the awaited one included, last).
    bool await(const std::string& token, std::vector<std::string>* seen = nullptr,
               const std::vector<std::string>& watch = {}, int ms = kBoundMs) const {
        long deadline = mono_ms() + ms;
        std::string d;
        while (mono_ms() < deadline) {
            if (!next(&d, static_cast<int>(deadline - mono_ms()))) return false;
            Fields f;
            if (!parse(d, &f)) continue;
            bool watched = f.dest_pid == token;
            for (const std::string& w : watch) watched = watched || f.dest_pid == w;
            if (watched && seen) seen->push_back(d);
            if (f.dest_pid == token) return true;
        }
        return false;
    }

    // Sends a heartbeat to this test process from pid `token` and waits for its answer. The bus
    // reads one sender's datagrams in order, so everything sent before has been handled by then.
    bool barrier(const std::string& token, std::vector<std::string>* seen = nullptr,
                 const std::vector<std::string>& watch = {}, int ms = kBoundMs) const {
        send(datagram({"x", my_pid(), "raw", token, "_HEARTBEAT", ""}));
        return await(token, seen, watch, ms);
    }

private:
    int m_port;
    unsigned m_group;
    int m_rx = -1;
    int m_tx = -1;
};

struct Delivery {
    unsigned sid;
    std::string from, subject, body;
};

// Collects deliveries from any thread.
class Inbox {
public:
    static void cb(unsigned sid, const std::string& from, const std::string& subject, const std::string& body,
                   void* closure) {
        Inbox* box = static_cast<Inbox*>(closure);
        std::lock_guard<std::mutex> g(box->m_mx);
        box->m_items.push_back(Delivery{sid, from, subject, body});
        box->m_cv.notify_all();
    }
    bool wait_count(size_t n, int ms = kBoundMs) {
        std::unique_lock<std::mutex> g(m_mx);
        return m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_items.size() >= n; });
    }
    std::vector<Delivery> items() {
        std::lock_guard<std::mutex> g(m_mx);
        return m_items;
    }
    size_t size() {
        std::lock_guard<std::mutex> g(m_mx);
        return m_items.size();
    }

private:
    std::mutex m_mx;
    std::condition_variable m_cv;
    std::vector<Delivery> m_items;
};

// A subscription for the length of a scope.
class Sub {
public:
    Sub(const std::string& subj, QUV::PostOffice::MessageCB cb, void* closure, bool sends_reply, bool mtsafe,
        const std::string& help = "help")
        : rc(QUV::PostOffice::subscribe(subj, help, cb, closure, &id, sends_reply, mtsafe)) {}
    ~Sub() {
        if (rc == 0) QUV::PostOffice::unsubscribe(id);
    }
    Sub(const Sub&) = delete;
    Sub& operator=(const Sub&) = delete;
    unsigned id = QUV::PostOffice::INVALID_SUBSCRIPTION_ID;
    int rc;
};

// Descriptors of this process that are IPv4 sockets bound to `port`.
inline int count_sockets_on_port(int port) {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        struct sockaddr_in a = {};
        socklen_t len = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
            ntohs(a.sin_port) == port)
            ++n;
    }
    return n;
}

#define CHILD_CHECK(cond)                                                         \
    do {                                                                          \
        if (!(cond)) {                                                            \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                             \
        }                                                                         \
    } while (0)

inline size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
}

}  // namespace po_test

#endif
