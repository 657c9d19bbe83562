// TCP connect (blocking, timed, asynchronous), listening sockets and the loopback pair.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "socket_test_util.h"
#include "test_support.h"
#include "zelk/private/networking.h"
#include "zelk/sys/networking.h"

using namespace QUV;
using sock_test::Fd;

namespace {

// Drives TCP connects, listening sockets and the connected pair against loopback peers made mostly
// with raw system calls, and checks the result code, the socket handed back, its blocking mode and
// the log. A refused or timed-out connect yields SYS_SOCKET-level failure through its return code
// and an invalid socket with an empty log, whereas a failed socket creation or bind is logged.
// Refusal tests obtain their port by opening a listener and closing it again, so they rely on
// nobody taking that port in between. Raw socket outputs start at 1234 to show whether a call
// wrote them.
unsigned short closed_port() {
    sock_test::Listener l;
    unsigned short port = l.port();
    l.close_now();
    return port;
}

// True only if the mode could be read and is blocking; a failed query also gives false.
bool is_blocking(int fd) {
    bool b = false;
    return sys_so_get_blocking(fd, &b) == 0 && b;
}

TEST(TcpConnect, ConnectsBlockingAndTimed) {
    sock_test::Listener l;
    // Whichever wait value is used, the caller must get a blocking socket back, even if the
    // connect was timed.
    for (int wait : {-1, 0, 5000}) {
        Fd s;
        ASSERT_EQ(sys_tcp_connect(s.out(), SYS_LOCALHOST, l.port(), wait, 0, 0), 0) << wait;
        EXPECT_TRUE(is_blocking(s.get())) << wait;
        // Accepting after the connect works because the kernel completes the handshake on its own
        // and queues the connection on the listener.
        Fd server(l.accept_one());
        ASSERT_GE(server.get(), 0);
        int n = 0;
        EXPECT_EQ(sys_write_socket(s.get(), "ping", 4, &n), 0);
        EXPECT_EQ(sock_test::read_n(server.get(), 4), "ping");
    }
}

TEST(TcpConnect, BufferSizes) {
    sock_test::Listener l;
    int v = 0;
    Fd sized;
    // Send size comes first, then receive size. Linux caps a request at a system limit and then
    // doubles it: with a limit of 212992, 300000 reads back as 425984 and 200000 as 400000, hence
    // the >= checks.
    ASSERT_EQ(sys_tcp_connect(sized.out(), SYS_LOCALHOST, l.port(), 5000, 300000, 200000), 0);
    EXPECT_EQ(sys_so_get_send_size(sized.get(), &v), 0);
    EXPECT_GE(v, 300000);
    EXPECT_EQ(sys_so_get_recv_size(sized.get(), &v), 0);
    EXPECT_GE(v, 200000);

    Fd async;
    ASSERT_EQ(sys_tcp_connect_async(async.out(), SYS_LOCALHOST, l.port(), 300000, 0), 0);
    EXPECT_EQ(sys_so_get_send_size(async.get(), &v), 0);
    EXPECT_GE(v, 300000);
}

TEST(TcpConnect, RefusedIsReturnedWithoutARecord) {
    const unsigned short port = closed_port();
    zelk_test::LogCapture log;
    // The refusal must come back as the same code for every wait value, not as a timeout or a
    // general failure.
    for (int wait : {-1, 0, 5000}) {
        sys_socket_t s = 1234;
        EXPECT_EQ(sys_tcp_connect(&s, SYS_LOCALHOST, port, wait, 0, 0), SYS_ERROR_ECONNREFUSED) << wait;
        EXPECT_EQ(s, SYS_INVALID_SOCKET);
    }
    // Asynchronous: refused at once, or later as the pending error.
    sys_socket_t s = 1234;
    int rc = sys_tcp_connect_async(&s, SYS_LOCALHOST, port, 0, 0);
    if (rc == 0) {
        // Takes ownership at once, so a failing ASSERT below still closes the socket.
        Fd guard(s);
        int ready = 0;
        // A finished connect attempt wakes the poll whether it succeeded or failed; the pending
        // error read next tells which.
        ASSERT_EQ(sys_poll1(s, POLLOUT, &ready, sock_test::kBoundMs), 0);
        int err = 0;
        ASSERT_EQ(sys_so_get_so_error(s, &err), 0);
        EXPECT_EQ(err, SYS_ERROR_ECONNREFUSED);
    } else {
        EXPECT_EQ(rc, SYS_ERROR_ECONNREFUSED);
        EXPECT_EQ(s, SYS_INVALID_SOCKET);
    }
    // Covers all attempts above: a refused connect is an ordinary outcome for the caller to handle
    // and leaves no record.
    EXPECT_EQ(log.text(), "");
}

TEST(TcpConnect, AsyncHandsBackNonBlockingSocket) {
    sock_test::Listener l;
    Fd s;
    ASSERT_EQ(sys_tcp_connect_async(s.out(), SYS_LOCALHOST, l.port(), 0, 0), 0);
    EXPECT_FALSE(is_blocking(s.get()));
    int ready = 0;
    // The wait must come before the error query, because SO_ERROR is also 0 while the handshake is
    // still running and would prove nothing.
    ASSERT_EQ(sys_poll1(s.get(), POLLOUT, &ready, sock_test::kBoundMs), 0);
    EXPECT_TRUE(ready & POLLOUT);
    int err = -1;
    ASSERT_EQ(sys_so_get_so_error(s.get(), &err), 0);
    EXPECT_EQ(err, 0);
}

TEST(TcpConnect, TimedConnectToFullBacklogTimesOut) {
    // A listener that never accepts: once its queue is full, new handshakes get no answer.
    sock_test::Listener l(0);
    // Four attempts overfill a backlog of 0. They are non-blocking so that the unanswered ones do
    // not stall the test, and the vector keeps them open until it ends.
    std::vector<Fd> fillers;
    for (int i = 0; i < 4; ++i) {
        Fd c(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(l.port());
        connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(std::move(c));
    }
    zelk_test::LogCapture log;
    sys_socket_t s = 1234;
    long start = sock_test::mono_ms();
    int rc = sys_tcp_connect(&s, SYS_LOCALHOST, l.port(), 300, 0, 0);
    long elapsed = sock_test::mono_ms() - start;
    // Nothing owns `s` here, so it is closed by hand before the test is skipped.
    if (rc == 0) {
        close(s);
        GTEST_SKIP() << "this system completes handshakes beyond the listen backlog";
    }
    EXPECT_EQ(rc, SYS_ERROR_ETIMEDOUT);
    EXPECT_EQ(s, SYS_INVALID_SOCKET);
    // The lower bound allows 50 ms of clock slack below the 300 ms limit; the upper one leaves
    // room for a slow machine but catches a connect that waits for the kernel's own, much longer
    // timeout.
    EXPECT_GE(elapsed, 250);
    EXPECT_LT(elapsed, 300 + 5000);
    EXPECT_EQ(log.text(), "");
}

TEST(TcpConnect, UrgentDataFromAQuickServerDoesNotFailTheConnect) {
    // The connect is already complete and the server's urgent byte waits when the outcome is
    // judged, as when a fast server writes before the client polls.
    sock_test::Listener l;
    // Connected by hand so that the test can place the urgent byte between the connect and the
    // judging of its outcome, which a single library call would not allow.
    Fd s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(l.port());
    int rc = connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
    Fd server(l.accept_one());
    ASSERT_GE(server.get(), 0);
    ASSERT_EQ(send(server.get(), "U", 1, MSG_OOB), 1);
    // Makes sure the urgent byte has arrived before the wait starts; otherwise the case could pass
    // without being exercised.
    ASSERT_TRUE(sock_test::wait_for(s.get(), POLLPRI, sock_test::kBoundMs));

    zelk_test::LogCapture log;
    EXPECT_EQ(detail::tcp_connect_wait(s.get(), 1000), 0);
    // The socket went in non-blocking, so the wait itself switched it back.
    EXPECT_TRUE(is_blocking(s.get()));
    EXPECT_EQ(log.text(), "");
}

// Runs in a child process because the lowered limit and the used-up descriptors would disturb
// later tests.
TEST(TcpConnect, SocketCreationFailureLeavesOutputAndIsLogged) {
    zelk_test::ChildResult r = zelk_test::run_in_child([] {
        zelk_test::LogCapture log;
        // No descriptor left to make a socket with.
        struct rlimit lim;
        getrlimit(RLIMIT_NOFILE, &lim);
        // Lowering the soft limit to 256 keeps the loop below short. dup() then fails once every
        // number under the limit is taken.
        lim.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &lim);
        int base = open("/dev/null", O_RDONLY);
        std::vector<int> held;
        for (;;) {
            int fd = dup(base);
            if (fd < 0) break;
            held.push_back(fd);
        }
        // The three calls share `s`, which must stay 1234 throughout. This differs from a refused
        // connect or a failed bind, where the output becomes SYS_INVALID_SOCKET. Port 9 is never
        // contacted, as no socket can be made.
        sys_socket_t s = 1234;
        int rc1 = sys_tcp_connect(&s, SYS_LOCALHOST, 9, 1000, 0, 0);
        bool untouched1 = s == 1234;
        int rc2 = sys_tcp_connect_async(&s, SYS_LOCALHOST, 9, 0, 0);
        bool untouched2 = s == 1234;
        int rc3 = sys_tcp_server_open(&s, 0, false, SYS_LOCALHOST, 0, 0);
        bool untouched3 = s == 1234;
        // Frees the descriptors before the results are judged; everything needed was saved in
        // locals.
        for (int fd : held) close(fd);
        std::string text = log.text();
        // Each exit code names one kind of failure: 1 for a wrong result, 2 for a changed output,
        // 3 to 5 for the missing record of one call. The calls return SYS_ERROR_ELIMIT while the
        // log carries the raw errno 24.
        if (rc1 != SYS_ERROR_ELIMIT || rc2 != SYS_ERROR_ELIMIT || rc3 != SYS_ERROR_ELIMIT) return 1;
        if (!untouched1 || !untouched2 || !untouched3) return 2;
        if (text.find("socket() in sys_tcp_connect errno: 24") == std::string::npos) return 3;
        if (text.find("sys_tcp_connect_async socket() errno:24") == std::string::npos) return 4;
        if (text.find("sys_tcp_server_open socket() errno:24") == std::string::npos) return 5;
        return 0;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(TcpServer, ListensOnTheGivenAddressAndPort) {
    Fd srv;
    ASSERT_EQ(sys_tcp_server_open(srv.out(), 0, false, SYS_LOCALHOST, 0, 0), 0);
    unsigned ip = 0;
    unsigned short port = 0;
    ASSERT_EQ(sys_getsockname(srv.get(), &ip, &port), 0);
    EXPECT_EQ(ip, SYS_LOCALHOST);
    ASSERT_NE(port, 0);

    Fd c;
    ASSERT_EQ(sys_tcp_connect(c.out(), SYS_LOCALHOST, port, 5000, 0, 0), 0);
    Fd accepted;
    unsigned peer_ip = 0;
    unsigned short peer_port = 0;
    // The peer address reported by accept must equal the client's own local address, which is read
    // separately below.
    ASSERT_EQ(sys_tcp_accept(srv.get(), accepted.out(), &peer_ip, &peer_port), 0);
    unsigned c_ip = 0;
    unsigned short c_port = 0;
    ASSERT_EQ(sys_getsockname(c.get(), &c_ip, &c_port), 0);
    EXPECT_EQ(peer_ip, c_ip);
    EXPECT_EQ(peer_port, c_port);

    // Bound to 127.0.0.1 only: another loopback address of the host is refused.
    sys_socket_t other = 1234;
    EXPECT_EQ(sys_tcp_connect(&other, 0x7F000002u, port, 5000, 0, 0), SYS_ERROR_ECONNREFUSED);

    // The port in use without address reuse.
    zelk_test::LogCapture log;
    sys_socket_t second = 1234;
    EXPECT_EQ(sys_tcp_server_open(&second, port, false, SYS_LOCALHOST, 0, 0), 98);
    EXPECT_EQ(second, SYS_INVALID_SOCKET);
    EXPECT_NE(log.text().find("sys_tcp_server_open bind(127.0.0.1:" + std::to_string(port) + ") errno:98"),
              std::string::npos)
        << log.text();

    // A failed bind to port 0 prints the address alone (192.0.2.1 is not an address of this host).
    EXPECT_EQ(sys_tcp_server_open(&second, 0, true, 0xC0000201u, 0, 0), 99);  // EADDRNOTAVAIL
    EXPECT_EQ(second, SYS_INVALID_SOCKET);
    EXPECT_NE(log.text().find("sys_tcp_server_open bind(192.0.2.1) errno:99"), std::string::npos) << log.text();

    sys_socket_t reaccept = 1234;
    // No connection is left in the queue, so accept on a blocking listener would wait forever. The
    // null pointers show that the peer address is optional.
    ASSERT_EQ(sys_so_set_blocking(srv.get(), false), 0);
    EXPECT_EQ(sys_tcp_accept(srv.get(), &reaccept, nullptr, nullptr), SYS_ERROR_EWOULDBLOCK);
    EXPECT_EQ(reaccept, SYS_INVALID_SOCKET);
}

TEST(TcpPipe, PairInBothModes) {
    // Counted before any pair exists. Both ends are closed at the end of each round, so a higher
    // count afterwards would mean that the call kept a descriptor, such as its listener.
    const int fds_before = sock_test::open_fd_count();
    for (bool blocking : {false, true}) {
        sys_socket_t s1 = 1234, s2 = 1234;
        ASSERT_EQ(sys_tcp_pipe_open(&s1, &s2, blocking), 0);
        Fd a(s1), b(s2);
        EXPECT_EQ(is_blocking(s1), blocking);
        EXPECT_EQ(is_blocking(s2), blocking);
        for (int fd : {s1, s2}) {
            int nodelay = 0;
            socklen_t len = sizeof nodelay;
            ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
            EXPECT_NE(nodelay, 0);
        }
        // The first end is the connecting one: its local address is the other's peer.
        unsigned ip1 = 0, peer2 = 0, lip = 0;
        unsigned short port1 = 0, peer_port2 = 0, listener_port = 0;
        ASSERT_EQ(sys_getsockname(s1, &ip1, &port1), 0);
        ASSERT_EQ(sys_getpeername(s2, &peer2, &peer_port2), 0);
        EXPECT_EQ(ip1, peer2);
        EXPECT_EQ(port1, peer_port2);
        EXPECT_EQ(ip1, SYS_LOCALHOST);

        char c = 0;
        int n = 0;
        // Only the non-blocking pair is read while empty; on a blocking one this read would never
        // return.
        if (!blocking) {
            EXPECT_EQ(sys_read(s2, &c, 1, &n), SYS_ERROR_EWOULDBLOCK);
        }
        ASSERT_EQ(sys_write(s1, "1", 1, &n), 0);
        // Even on loopback the byte may not be there right after the write, and the non-blocking
        // end would then fail with EWOULDBLOCK.
        ASSERT_TRUE(sock_test::wait_for(s2, POLLIN, sock_test::kBoundMs));
        ASSERT_EQ(sys_read(s2, &c, 1, &n), 0);
        EXPECT_EQ(c, '1');
        ASSERT_EQ(sys_write(s2, "2", 1, &n), 0);
        ASSERT_TRUE(sock_test::wait_for(s1, POLLIN, sock_test::kBoundMs));
        ASSERT_EQ(sys_read(s1, &c, 1, &n), 0);
        EXPECT_EQ(c, '2');

        // The listener is gone: its port takes no more connections.
        ASSERT_EQ(sys_getpeername(s1, &lip, &listener_port), 0);
        // An accepted socket keeps the port of its listener, so the peer port of `s1` is the one
        // the listener used. The pair itself still occupies that port, yet a new connect is
        // refused.
        sys_socket_t late = 1234;
        EXPECT_EQ(sys_tcp_connect(&late, SYS_LOCALHOST, listener_port, 5000, 0, 0), SYS_ERROR_ECONNREFUSED);
    }
    EXPECT_EQ(sock_test::open_fd_count(), fds_before);
}

}  // namespace
