// Failures the system seldom gives on demand, injected by wrapping the system calls that the
// library makes: this binary defines listen, fcntl, setsockopt and connect itself and passes
// every call on to the C library unless a test armed a fault.

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <unistd.h>

#include "socket_test_util.h"
#include "test_support.h"
#include "zelk/Logger.h"
#include "zelk/sys/networking.h"

using namespace QUV;
using sock_test::Fd;

namespace {

// What the wrapped calls consult on each use. A default-constructed value arms nothing, so
// assigning Faults() is how tests disarm everything at once.
struct Faults {
    // Stays armed until it is set back to 0, so several listen calls in a row fail, unlike the
    // fcntl fault, which fires once.
    int listen_errno = 0;
    // F_SETFL calls to let through before failing one with setfl_errno.
    int setfl_pass = -1;
    int setfl_errno = 0;
    int sockopt_level = -1;
    int sockopt_name = -1;
    int sockopt_errno = 0;
    int sockopt_calls = 0;  // calls seen for the armed level and name
    // When set, the next connect is preceded by a foreign connection to the same address.
    bool foreign_next = false;
    int foreign_fd = -1;
};
// Needs no code to run for its initial values, so calls made through the wrappers while other
// statics are being built already find every fault off.
Faults g_faults;

template <typename F>
F next_symbol(const char* name) {
    // RTLD_NEXT searches the objects after this one, which finds the C library's function. An
    // ordinary lookup by name would return the wrapper in this binary, and it would call itself
    // without end.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int listen(int fd, int backlog) {
    // Looked up on the first call and kept for later ones, as in the other wrappers.
    static auto real = next_symbol<int (*)(int, int)>("listen");
    if (g_faults.listen_errno) {
        errno = g_faults.listen_errno;
        return -1;
    }
    return real(fd, backlog);
}

extern "C" int fcntl(int fd, int cmd, ...) {
    static auto real = next_symbol<int (*)(int, int, ...)>("fcntl");
    va_list ap;
    va_start(ap, cmd);
    unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    // Only F_SETFL is counted, so reading flags or setting close-on-exec does not use up the
    // allowance. With setfl_pass 1, the first F_SETFL finds 1, lowers it to 0 and goes through;
    // the second finds 0 and fails.
    if (cmd == F_SETFL && g_faults.setfl_errno) {
        if (g_faults.setfl_pass == 0) {
            g_faults.setfl_pass = -1;
            // The error number is saved before the fault disarms itself. Later F_SETFL calls, such
            // as those made by the test, work normally again.
            int e = g_faults.setfl_errno;
            g_faults.setfl_errno = 0;
            errno = e;
            return -1;
        }
        --g_faults.setfl_pass;
    }
    return real(fd, cmd, arg);
}

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
    static auto real = next_symbol<int (*)(int, int, int, const void*, socklen_t)>("setsockopt");
    if (level == g_faults.sockopt_level && name == g_faults.sockopt_name) {
        // Counted before the error is looked at, so arming a level and name with error 0 watches
        // the option while the call still reaches the system.
        ++g_faults.sockopt_calls;
        if (g_faults.sockopt_errno) {
            errno = g_faults.sockopt_errno;
            return -1;
        }
    }
    return real(fd, level, name, value, len);
}

extern "C" int connect(int fd, const struct sockaddr* addr, socklen_t len) {
    static auto real = next_symbol<int (*)(int, const struct sockaddr*, socklen_t)>("connect");
    // Fires once, and only for IPv4, so a connect on another address family does not use it up.
    // The foreign connection is made before the real one and so reaches the listener's queue
    // first.
    if (g_faults.foreign_next && addr->sa_family == AF_INET) {
        g_faults.foreign_next = false;
        g_faults.foreign_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        real(g_faults.foreign_fd, addr, len);
    }
    return real(fd, addr, len);
}

namespace {

class SockFaults : public ::testing::Test {
protected:
    void SetUp() override {
        g_faults = Faults();
        fds_before = sock_test::open_fd_count();
    }
    void TearDown() override {
        // Closed before the reset below, which would forget the descriptor and leave it open for
        // the tests that follow.
        if (g_faults.foreign_fd >= 0) close(g_faults.foreign_fd);
        g_faults = Faults();
    }
    // Lets `pass` F_SETFL calls through and fails the next one with `err`. The count must start at
    // 0 or more, as it only fires on reaching exactly 0 on its way down.
    void fail_setfl(int pass, int err) {
        g_faults.setfl_pass = pass;
        g_faults.setfl_errno = err;
    }
    // Watches one level and name at a time: a second call replaces the first and restarts the
    // count. An `err` of 0 counts calls without failing them.
    void fail_sockopt(int level, int name, int err) {
        g_faults.sockopt_level = level;
        g_faults.sockopt_name = name;
        g_faults.sockopt_errno = err;
        g_faults.sockopt_calls = 0;
    }
    int fds_before = 0;
};

TEST_F(SockFaults, ListenFailuresAreReported) {
    zelk_test::LogCapture log;
    zelk_test::TempDir dir;
    // Taken again here because the log capture and the temporary directory may hold descriptors of
    // their own, which must not look like a leak at the end.
    fds_before = sock_test::open_fd_count();
    g_faults.listen_errno = ENOBUFS;
    // A start value that is neither valid nor SYS_INVALID_SOCKET shows whether the failed call
    // really wrote its output.
    sys_socket_t s = 1234;
    EXPECT_EQ(sys_tcp_server_open(&s, 0, true, SYS_LOCALHOST, 0, 0), ENOBUFS);
    EXPECT_EQ(s, SYS_INVALID_SOCKET);
    s = 1234;
    EXPECT_EQ(sys_unix_server_open(&s, dir.file("l.sock"), false), ENOBUFS);
    EXPECT_EQ(s, SYS_INVALID_SOCKET);
    sys_socket_t a = 1234, b = 1234;
    // The pair opens its listener through sys_tcp_server_open, so the same fault stops it there,
    // and the record names that inner call.
    EXPECT_EQ(sys_tcp_pipe_open(&a, &b, true), ENOBUFS);
    EXPECT_EQ(a, SYS_INVALID_SOCKET);
    EXPECT_EQ(b, SYS_INVALID_SOCKET);
    g_faults.listen_errno = 0;

    std::string text = log.text();
    // 105 is the value of ENOBUFS on Linux, the error that is injected.
    EXPECT_NE(text.find("sys_tcp_server_open listen(127.0.0.1) errno:105"), std::string::npos) << text;
    EXPECT_NE(text.find("sys_unix_server_open listen(" + dir.file("l.sock") + ") errno:105"), std::string::npos) << text;
    EXPECT_NE(text.find("sys_tcp_server_open() in sys_tcp_pipe_open errno:105"), std::string::npos) << text;
    EXPECT_EQ(sock_test::open_fd_count(), fds_before);
}

TEST_F(SockFaults, PairFailsWhenAnyStepOfItsSetUpFails) {
    struct Case {
        const char* name;
        // Selects the mode switch that fails: the listener's comes first, then one for each end.
        // The later the failure, the more descriptors are already open and have to be closed
        // again.
        int setfl_pass;          // -1: no F_SETFL fault
        bool nodelay_fault;
        const char* record;
    } cases[] = {
        {"listener mode", 0, false, "sys_so_set_blocking() in sys_tcp_pipe_open errno:105"},
        {"first end mode", 1, false, "sys_so_set_blocking() in sys_tcp_pipe_open errno:105"},
        {"second end mode", 2, false, "sys_so_set_blocking() in sys_tcp_pipe_open errno:105"},
        {"no delay", -1, true, "TCP_NODELAY in sys_tcp_pipe_open errno:105"},
    };
    for (const Case& c : cases) {
        zelk_test::LogCapture log;
        int before = sock_test::open_fd_count();
        if (c.setfl_pass >= 0) fail_setfl(c.setfl_pass, ENOBUFS);
        if (c.nodelay_fault) fail_sockopt(IPPROTO_TCP, TCP_NODELAY, ENOBUFS);
        sys_socket_t a = 1234, b = 1234;
        EXPECT_EQ(sys_tcp_pipe_open(&a, &b, false), ENOBUFS) << c.name;
        EXPECT_EQ(a, SYS_INVALID_SOCKET) << c.name;
        EXPECT_EQ(b, SYS_INVALID_SOCKET) << c.name;
        EXPECT_NE(log.text().find(c.record), std::string::npos) << c.name << "\n" << log.text();
        EXPECT_EQ(sock_test::open_fd_count(), before) << c.name;
        // The socket option fault does not disarm itself, so it is cleared before the next case.
        g_faults = Faults();
    }
}

TEST_F(SockFaults, PairTakesOnlyItsOwnConnection) {
    // Another local process reaches the listener first.
    g_faults.foreign_next = true;
    sys_socket_t a = -1, b = -1;
    ASSERT_EQ(sys_tcp_pipe_open(&a, &b, true), 0);
    // Takes ownership at once, so that an assertion failing further down does not leave the two
    // sockets open.
    Fd fa(a), fb(b);
    ASSERT_GE(g_faults.foreign_fd, 0);
    unsigned ip = 0, peer = 0, foreign_ip = 0;
    unsigned short port = 0, peer_port = 0, foreign_port = 0;
    ASSERT_EQ(sys_getsockname(a, &ip, &port), 0);
    ASSERT_EQ(sys_getpeername(b, &peer, &peer_port), 0);
    ASSERT_EQ(sys_getsockname(g_faults.foreign_fd, &foreign_ip, &foreign_port), 0);
    // The remote port seen from b is a's own local port, which proves that the two ends are joined
    // to each other and not to the foreign client.
    EXPECT_EQ(peer_port, port);
    EXPECT_NE(peer_port, foreign_port);
    // The foreign connection was accepted and closed, never handed out.
    bool eof = false;
    std::string got = sock_test::read_n(g_faults.foreign_fd, 1, &eof);
    EXPECT_TRUE(eof);
    EXPECT_EQ(got, "");
}

TEST_F(SockFaults, BufferSizesAreOnlySetWhenAskedAndRefusalsOnlyTraced) {
    sock_test::Listener l;
    // Sizes of 0 or less never reach the system.
    fail_sockopt(SOL_SOCKET, SO_SNDBUF, 0);
    Fd s;
    ASSERT_EQ(sys_tcp_connect(s.out(), SYS_LOCALHOST, l.port(), 5000, 0, -5), 0);
    // The error was armed as 0, so a call would have succeeded unnoticed; the count of 0 is what
    // shows that none was made.
    EXPECT_EQ(g_faults.sockopt_calls, 0);
    fail_sockopt(SOL_SOCKET, SO_RCVBUF, 0);
    Fd srv;
    ASSERT_EQ(sys_tcp_server_open(srv.out(), 0, false, SYS_LOCALHOST, -1, 0), 0);
    EXPECT_EQ(g_faults.sockopt_calls, 0);

    // A refused size does not stop the connect; it shows only as a DEB_APP trace.
    for (bool debug : {false, true}) {
        zelk_test::LogCapture log;
        if (debug) Logger::set_debug(DEB_APP);
        fail_sockopt(SOL_SOCKET, SO_SNDBUF, ENOBUFS);
        Fd c;
        EXPECT_EQ(sys_tcp_connect(c.out(), SYS_LOCALHOST, l.port(), 5000, 65536, 0), 0);
        // Replaces the send buffer fault, so this second connect has only its receive size
        // refused.
        fail_sockopt(SOL_SOCKET, SO_RCVBUF, ENOBUFS);
        Fd c2;
        EXPECT_EQ(sys_tcp_connect(c2.out(), SYS_LOCALHOST, l.port(), -1, 0, 4096), 0);
        std::string text = log.text();
        if (debug) {
            EXPECT_NE(text.find("set_send_sockopt() failed size: 65536 e:105"), std::string::npos) << text;
            EXPECT_NE(text.find("set_recv_sockopt() failed size: 4096 e:105"), std::string::npos) << text;
            EXPECT_NE(text.find("cat:APP"), std::string::npos) << text;
        } else {
            // With debugging off the refusal leaves no record at all, not even a warning.
            EXPECT_EQ(text, "");
        }
        // The debug setting belongs to the logger, not to the capture, and would otherwise stay on
        // for later tests.
        Logger::clear_debug();
    }
}

TEST_F(SockFaults, TimedConnectModeSwitches) {
    sock_test::Listener l;
    {
        zelk_test::LogCapture log;
        // Fails the very first mode switch, the one to non-blocking ahead of the connect. No timed
        // connect is possible then, so the call gives up and returns no socket.
        fail_setfl(0, ENOBUFS);
        sys_socket_t s = 1234;
        EXPECT_EQ(sys_tcp_connect(&s, SYS_LOCALHOST, l.port(), 5000, 0, 0), ENOBUFS);
        EXPECT_EQ(s, SYS_INVALID_SOCKET);
        EXPECT_NE(log.text().find("ERROR"), std::string::npos);
        EXPECT_NE(log.text().find("sys_so_set_blocking() in sys_tcp_connect errno:105"), std::string::npos);
    }
    {
        // Back to blocking fails: the connection stands, non-blocking, with a warning.
        zelk_test::LogCapture log;
        // Lets the switch to non-blocking through and fails the one back. The caller gets result 0
        // and a usable socket, but has to expect it to be non-blocking.
        fail_setfl(1, ENOBUFS);
        Fd s;
        EXPECT_EQ(sys_tcp_connect(s.out(), SYS_LOCALHOST, l.port(), 5000, 0, 0), 0);
        ASSERT_GE(s.get(), 0);
        bool blocking = true;
        EXPECT_EQ(sys_so_get_blocking(s.get(), &blocking), 0);
        EXPECT_FALSE(blocking);
        std::string text = log.text();
        EXPECT_NE(text.find("WARN"), std::string::npos);
        EXPECT_NE(text.find("sys_so_set_blocking() in sys_tcp_connect errno: 105 Could not set socket to blocking "
                            "after connect."),
                  std::string::npos)
            << text;
    }
    {
        zelk_test::LogCapture log;
        // The asynchronous connect needs non-blocking mode too, so a refusal is an error here and
        // not just a warning.
        fail_setfl(0, ENOBUFS);
        sys_socket_t s = 1234;
        EXPECT_EQ(sys_tcp_connect_async(&s, SYS_LOCALHOST, l.port(), 0, 0), ENOBUFS);
        EXPECT_EQ(s, SYS_INVALID_SOCKET);
        EXPECT_NE(log.text().find("sys_so_set_blocking() in sys_tcp_connect_async errno:105"), std::string::npos);
    }
}

TEST_F(SockFaults, CreationFailuresCloseWhatTheyMade) {
    zelk_test::LogCapture log;
    struct Case {
        const char* name;
        // Wraps calls with different parameters in one shape, so that the loop can treat them
        // alike.
        std::function<int(sys_socket_t*)> open;
        int level, option;
        const char* record;
    } cases[] = {
        {"udp reuse", [](sys_socket_t* s) { return sys_udp_open(s, 0, true); }, SOL_SOCKET, SO_REUSEADDR,
         "sys_udp_open() SO_REUSEADDR errno:105"},
        {"udp bind reuse", [](sys_socket_t* s) { return sys_udp_bind(s, SYS_LOCALHOST, 0, true); }, SOL_SOCKET,
         SO_REUSEADDR, "sys_udp_bind() SO_REUSEADDR errno:105"},
        {"tcp server reuse", [](sys_socket_t* s) { return sys_tcp_server_open(s, 0, true, SYS_LOCALHOST, 0, 0); },
         SOL_SOCKET, SO_REUSEADDR, "sys_tcp_server_open() SO_REUSEADDR errno:105"},
    };
    for (const Case& c : cases) {
        int before = sock_test::open_fd_count();
        // The wrong level or name would leave the fault idle and the call would succeed, so each
        // row names the exact option its function sets.
        fail_sockopt(c.level, c.option, ENOBUFS);
        sys_socket_t s = 1234;
        EXPECT_EQ(c.open(&s), ENOBUFS) << c.name;
        EXPECT_EQ(s, SYS_INVALID_SOCKET) << c.name;
        EXPECT_NE(log.text().find(c.record), std::string::npos) << c.name << "\n" << log.text();
        EXPECT_EQ(sock_test::open_fd_count(), before) << c.name;
    }
    // The last row's option fault is still armed at this point and is dropped before the pipe
    // checks.
    g_faults = Faults();

    // The pipe: a mode that cannot be set closes both ends and writes nothing out.
    for (int pass : {0, 1}) {
        int before = sock_test::open_fd_count();
        fail_setfl(pass, ENOBUFS);
        sys_socket_t r = 1234, w = 1234;
        EXPECT_EQ(sys_pipe_open(&r, &w, true, false), ENOBUFS);
        // Unlike the socket functions above, which write SYS_INVALID_SOCKET on failure, the pipe
        // leaves both outputs as they were. With pass 1 the first mode switch has already
        // succeeded, and both ends must still be closed.
        EXPECT_EQ(r, 1234);
        EXPECT_EQ(w, 1234);
        EXPECT_EQ(sock_test::open_fd_count(), before);
    }
}

}  // namespace
