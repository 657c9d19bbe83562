// Datagram and local listening sockets, multicast membership, options and poll.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "socket_test_util.h"
#include "test_support.h"
#include "zelk/sys/networking.h"

using namespace QUV;
using sock_test::Fd;

namespace {

// Runs the socket calls against real kernel sockets on loopback and in temporary directories, then
// checks the results through a matching getter, a raw system call or the captured log text.
// Descriptors are held in Fd objects, which close them at scope end, so a failed ASSERT leaves
// none open. Output variables often start at a value the call must replace, such as 1234 or -1, so
// that an unwritten output shows. Log captures are created just before the calls whose records are
// checked. The order inside a test matters: later steps reuse ports, names and pending errors that
// earlier steps left.
int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// The kernel picks the first port, and that same number then serves as the occupied one, so the
// test depends on no fixed port being free.
TEST(SockUdpOpen, EphemeralPortAndAddressInUse) {
    Fd first;
    ASSERT_EQ(sys_udp_open(first.out(), 0, false), 0);
    // Starts at 1 because the expected address is 0; an output that was never written would
    // otherwise pass.
    unsigned ip = 1;
    unsigned short port = 0;
    ASSERT_EQ(sys_getsockname(first.get(), &ip, &port), 0);
    EXPECT_EQ(ip, 0u);  // all interfaces
    EXPECT_NE(port, 0);

    zelk_test::LogCapture log;
    sys_socket_t second = 1234;
    EXPECT_EQ(sys_udp_open(&second, port, false), 98);  // EADDRINUSE
    EXPECT_EQ(second, SYS_INVALID_SOCKET);
    EXPECT_NE(log.text().find("sys_udp_open() bind(" + std::to_string(port) + ") errno:98"), std::string::npos)
        << log.text();

    // Both asking for reuse may share the port.
    Fd a, b;
    // `port` is overwritten with the port of `a`, so `b` competes with `a` and not with `first`,
    // which was opened without reuse and still holds its own port.
    ASSERT_EQ(sys_udp_open(a.out(), 0, true), 0);
    ASSERT_EQ(sys_getsockname(a.get(), &ip, &port), 0);
    EXPECT_EQ(sys_udp_open(b.out(), port, true), 0);

    // sys_udp_open reported address 0 above; this call takes the address as an argument, and
    // reading it back shows that the socket is tied to loopback alone.
    Fd bound;
    ASSERT_EQ(sys_udp_bind(bound.out(), SYS_LOCALHOST, 0, false), 0);
    ASSERT_EQ(sys_getsockname(bound.get(), &ip, &port), 0);
    EXPECT_EQ(ip, SYS_LOCALHOST);
}

// The client side uses raw system calls, so a fault in the library cannot make its own server look
// reachable. gtest builds a new fixture object for each test, and with it a new `dir`.
class SockUnixServer : public ::testing::Test {
protected:
    // Connects to `path` and returns the client socket, or -1.
    static int connect_to(const std::string& path) {
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed structure and the copy of at most size - 1 bytes keep the path terminated.
        // strncpy cuts a longer path silently, so callers must pass one that fits.
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        // The descriptor is closed before -1 is returned. Callers can wrap either result in an Fd,
        // because Fd closes only values of 0 or more.
        if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(s);
            return -1;
        }
        return s;
    }
    zelk_test::TempDir dir;
};

TEST_F(SockUnixServer, ListensAndReplacesOnlyAStaleName) {
    const std::string path = dir.file("srv.sock");
    {
        // This block bounds the life of the first server. Closing a Unix socket does not delete
        // its name, so the file is still there after the block and has become stale.
        Fd server;
        ASSERT_EQ(sys_unix_server_open(server.out(), path, false), 0);
        Fd client(connect_to(path));
        EXPECT_GE(client.get(), 0);
        // A live server keeps its name: a second server fails and the first still answers.
        zelk_test::LogCapture log;
        // The last argument is true here and false in the other calls; a name with a live listener
        // is refused even so.
        sys_socket_t other = 1234;
        EXPECT_EQ(sys_unix_server_open(&other, path, true), 98);
        EXPECT_EQ(other, SYS_INVALID_SOCKET);
        EXPECT_NE(log.text().find("sys_unix_server_open bind(" + path + ") errno:98"), std::string::npos);
        Fd again(connect_to(path));
        ASSERT_GE(again.get(), 0);
        EXPECT_TRUE(sock_test::wait_for(server.get(), POLLIN, sock_test::kBoundMs));
    }
    // The server is gone and its file left behind: the next server takes the name over.
    ASSERT_TRUE(zelk_test::file_exists(path));
    Fd server;
    ASSERT_EQ(sys_unix_server_open(server.out(), path, false), 0);
    Fd client(connect_to(path));
    EXPECT_GE(client.get(), 0);
}

// On a non-blocking socket, connecting to a full Unix listener fails with EAGAIN, while a name
// without a listener gives ECONNREFUSED. Taking the first for the second would delete the name of
// a server that is merely busy.
TEST_F(SockUnixServer, LiveServerWithFullBacklogKeepsItsName) {
    const std::string path = dir.file("busy.sock");
    // Built with raw calls because the test needs a backlog of 0.
    Fd server(socket(AF_UNIX, SOCK_STREAM, 0));
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(server.get(), 0), 0);
    // Four attempts are more than a backlog of 0 admits. They are non-blocking since a connect
    // beyond the limit would otherwise wait for an accept that never comes, and their results are
    // ignored because some are meant to fail.
    std::vector<Fd> fillers;
    for (int i = 0; i < 4; ++i) {
        Fd c(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
        connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(std::move(c));
    }
    zelk_test::LogCapture log;
    sys_socket_t other = 1234;
    EXPECT_EQ(sys_unix_server_open(&other, path, false), 98);
    EXPECT_EQ(other, SYS_INVALID_SOCKET);
    EXPECT_TRUE(zelk_test::file_exists(path));
    EXPECT_TRUE(sock_test::wait_for(server.get(), POLLIN, sock_test::kBoundMs));
}

// bind() reports 98 for any existing path, whatever its type. Only a stale socket may be removed,
// and comparing the content shows that the file was neither deleted nor truncated.
TEST_F(SockUnixServer, RegularFileStays) {
    const std::string path = dir.file("plain");
    zelk_test::write_file(path, "data");
    zelk_test::LogCapture log;
    sys_socket_t s = 1234;
    EXPECT_EQ(sys_unix_server_open(&s, path, false), 98);
    EXPECT_EQ(s, SYS_INVALID_SOCKET);
    EXPECT_EQ(zelk_test::read_file(path), "data");
}

TEST_F(SockUnixServer, NameLengthLimit) {
    // sizeof does not evaluate its operand, so the null pointer is never followed. One byte is
    // kept for the terminator: 108 - 1 = 107.
    const size_t max_len = sizeof(((struct sockaddr_un*)nullptr)->sun_path) - 1;  // 107
    std::string base = dir.path() + "/";
    ASSERT_LT(base.size(), max_len);
    // Pads to exactly the limit: a base of 20 characters gets 87 letters, 107 in total. The
    // assertion before it keeps the subtraction from wrapping around.
    std::string longest = base + std::string(max_len - base.size(), 'a');
    ASSERT_EQ(longest.size(), max_len);
    Fd server;
    EXPECT_EQ(sys_unix_server_open(server.out(), longest, false), 0);
    Fd client(connect_to(longest));
    EXPECT_GE(client.get(), 0);

    // Too long: refused, and nothing bound under a shortened name.
    zelk_test::LogCapture log;
    // Uses 'b' where the accepted name used 'a', so the first 107 characters form a different path
    // and the final check cannot find the file of the server above.
    std::string too_long = base + std::string(120 - base.size(), 'b');
    sys_socket_t s = 1234;
    EXPECT_EQ(sys_unix_server_open(&s, too_long, false), 36);  // ENAMETOOLONG
    EXPECT_EQ(s, SYS_INVALID_SOCKET);
    EXPECT_FALSE(zelk_test::file_exists(too_long.substr(0, max_len)));
}

TEST(SockOptions, SettersAndGetters) {
    Fd tcp(socket(AF_INET, SOCK_STREAM, 0));
    Fd udp(socket(AF_INET, SOCK_DGRAM, 0));

    // Starts at -1 so that the 0 of a socket without a pending error must have been written by the
    // call.
    int v = -1;
    EXPECT_EQ(sys_so_get_so_error(tcp.get(), &v), 0);
    EXPECT_EQ(v, 0);

    // Pairs a setter with its getter; a further boolean option with the same signatures needs just
    // one more entry in the loop below.
    struct Flag {
        const char* name;
        int (*set)(sys_socket_t, bool);
        int (*get)(sys_socket_t, bool*);
    };
    for (const Flag& f : {Flag{"keepalive", sys_so_set_keepalive, sys_so_get_keepalive},
                          Flag{"close on exec", sys_so_set_close_on_exec, sys_so_get_close_on_exec}}) {
        for (bool on : {true, false}) {
            // Starts as the opposite of the expected value, so a getter that returns 0 without
            // writing fails. Going from true to false also shows that the option can be cleared
            // again.
            bool b = !on;
            EXPECT_EQ(f.set(tcp.get(), on), 0) << f.name;
            EXPECT_EQ(f.get(tcp.get(), &b), 0) << f.name;
            EXPECT_EQ(b, on) << f.name << " set to " << on;
        }
    }

    // Compared with >= because Linux doubles the requested size for its own bookkeeping: 65536
    // normally reads back as 131072.
    EXPECT_EQ(sys_so_set_send_size(tcp.get(), 65536), 0);
    EXPECT_EQ(sys_so_get_send_size(tcp.get(), &v), 0);
    EXPECT_GE(v, 65536);
    EXPECT_EQ(sys_so_set_recv_size(tcp.get(), 65536), 0);
    EXPECT_EQ(sys_so_get_recv_size(tcp.get(), &v), 0);
    EXPECT_GE(v, 65536);

    // The multicast TTL is one byte: 256 wraps to 0.
    for (int ttl : {5, 0, 256, 300}) {
        // Values above one byte are accepted, not refused: 5 stays 5, and 300 & 0xFF gives 44.
        EXPECT_EQ(sys_so_set_ttl(udp.get(), ttl), 0) << ttl;
        EXPECT_EQ(sys_so_get_ttl(udp.get(), &v), 0);
        EXPECT_EQ(v, ttl & 0xFF) << ttl;
    }
    unsigned iface = 0;
    EXPECT_EQ(sys_so_set_mcast_if(udp.get(), SYS_LOCALHOST), 0);
    EXPECT_EQ(sys_so_get_mcast_if(udp.get(), &iface), 0);
    EXPECT_EQ(iface, SYS_LOCALHOST);
    EXPECT_EQ(sys_so_set_timestamp(udp.get()), 0);
    // Read back with getsockopt itself, which needs `len` set to the size of the buffer
    // beforehand.
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(udp.get(), SOL_SOCKET, SO_TIMESTAMP, &on, &len), 0);
    EXPECT_NE(on, 0);
}

TEST(SockOptions, MaxSegmentRaisesSmallValuesTo32) {
    // A kernel may refuse 32 as too small. The probe records either 0 or that errno, and the loop
    // expects the same outcome instead of a fixed one.
    Fd probe(socket(AF_INET, SOCK_STREAM, 0));
    // What this kernel says to 32 itself; small values must get the same answer.
    int raw32 = setsockopt(probe.get(), IPPROTO_TCP, TCP_MAXSEG, &(const int&)32, sizeof(int)) == 0 ? 0 : errno;
    // Each value gets a new socket, so a size stored by one round cannot satisfy the next. The
    // value is read back only if the kernel took 32.
    for (int mss : {1, 31, -5}) {
        Fd s(socket(AF_INET, SOCK_STREAM, 0));
        EXPECT_EQ(sys_so_set_tcp_maxseg(s.get(), mss), raw32) << mss;
        int v = 0;
        if (raw32 == 0) {
            EXPECT_EQ(sys_so_get_tcp_maxseg(s.get(), &v), 0);
            EXPECT_EQ(v, 32) << mss;
        }
    }
    Fd s(socket(AF_INET, SOCK_STREAM, 0));
    // 0 is not raised to 32: it must succeed even on a kernel that refuses 32. The following 1460
    // shows that an ordinary value passes through unchanged.
    EXPECT_EQ(sys_so_set_tcp_maxseg(s.get(), 0), 0);
    EXPECT_EQ(sys_so_set_tcp_maxseg(s.get(), 1460), 0);
    int v = 0;
    EXPECT_EQ(sys_so_get_tcp_maxseg(s.get(), &v), 0);
    EXPECT_EQ(v, 1460);
}

// F_SETFL replaces all changeable status flags at once, so switching the mode has to start from
// the current flags. Writing O_NONBLOCK alone would drop O_APPEND, which is why a file opened for
// appending is used here. Before each read of the mode, `blocking` holds the opposite of the
// expected value.
TEST(SockOptions, BlockingModeKeepsOtherStatusFlags) {
    zelk_test::TempDir dir;
    Fd f(open(dir.file("f").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
    ASSERT_GE(f.get(), 0);
    bool blocking = false;
    EXPECT_EQ(sys_so_get_blocking(f.get(), &blocking), 0);
    EXPECT_TRUE(blocking);
    EXPECT_EQ(sys_so_set_blocking(f.get(), false), 0);
    EXPECT_EQ(sys_so_get_blocking(f.get(), &blocking), 0);
    EXPECT_FALSE(blocking);
    EXPECT_TRUE(fcntl(f.get(), F_GETFL) & O_APPEND);
    EXPECT_EQ(sys_so_set_blocking(f.get(), true), 0);
    EXPECT_EQ(sys_so_get_blocking(f.get(), &blocking), 0);
    EXPECT_TRUE(blocking);
    EXPECT_TRUE(fcntl(f.get(), F_GETFL) & O_APPEND);
}

TEST(SockOptions, RefusedCallsReturnTheErrorAndLeaveOutputs) {
    Fd closed(socket(AF_INET, SOCK_STREAM, 0));
    // release() takes the number away from the Fd, so its destructor does not close it a second
    // time. Nothing may open a descriptor between this close and the calls below: the kernel hands
    // out the lowest free number and could make `bad` valid again.
    const int bad = closed.release();
    close(bad);
    // The getters share these three outputs, which are compared once after all calls. A single
    // stray write by one of them is enough to fail the test.
    int v = 4242;
    bool b = true;
    unsigned u = 4242;
    using Call = std::function<int()>;
    struct Case {
        const char* name;
        Call call;
    } cases[] = {
        {"get_so_error", [&] { return sys_so_get_so_error(bad, &v); }},
        {"get_ttl", [&] { return sys_so_get_ttl(bad, &v); }},
        {"get_recv_size", [&] { return sys_so_get_recv_size(bad, &v); }},
        {"get_send_size", [&] { return sys_so_get_send_size(bad, &v); }},
        {"get_tcp_maxseg", [&] { return sys_so_get_tcp_maxseg(bad, &v); }},
        {"get_mcast_if", [&] { return sys_so_get_mcast_if(bad, &u); }},
        {"get_blocking", [&] { return sys_so_get_blocking(bad, &b); }},
        {"get_close_on_exec", [&] { return sys_so_get_close_on_exec(bad, &b); }},
        {"get_keepalive", [&] { return sys_so_get_keepalive(bad, &b); }},
        {"set_blocking", [&] { return sys_so_set_blocking(bad, false); }},
        {"set_close_on_exec", [&] { return sys_so_set_close_on_exec(bad, true); }},
        {"set_keepalive", [&] { return sys_so_set_keepalive(bad, true); }},
        {"set_ttl", [&] { return sys_so_set_ttl(bad, 1); }},
        {"set_timestamp", [&] { return sys_so_set_timestamp(bad); }},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), SYS_ERROR_EBADF) << c.name;
    EXPECT_EQ(v, 4242);
    EXPECT_EQ(u, 4242u);
    EXPECT_TRUE(b);
}

TEST(SockMulticast, JoinLeaveAndLoopbackDelivery) {
    if (!zelk_test::in_private_netns())
        GTEST_SKIP() << "multicast membership announces itself on the network: private network namespace only";
    // Host byte order, highest byte first: 0xEF is 239, followed by 1, 2 and 3.
    const unsigned group = 0xEF010203u;  // 239.1.2.3
    Fd rx;
    ASSERT_EQ(sys_udp_open(rx.out(), 0, true), 0);
    unsigned ip = 0;
    unsigned short port = 0;
    ASSERT_EQ(sys_getsockname(rx.get(), &ip, &port), 0);

    zelk_test::LogCapture log;
    ASSERT_EQ(sys_mcast_join(rx.get(), group, SYS_LOCALHOST), 0);
    EXPECT_EQ(sys_mcast_join(rx.get(), group, SYS_LOCALHOST), 98);
    std::string text = log.text();
    // Exactly one record means that the successful first join logged no error and the repeated one
    // logged once.
    EXPECT_EQ(count_of(text, "ERROR"), 1) << text;
    EXPECT_NE(text.find("sys_mcast_join() join 239.1.2.3-127.0.0.1 fd=" + std::to_string(rx.get()) + "errno:98"),
              std::string::npos)
        << text;

    Fd tx;
    ASSERT_EQ(sys_udp_open(tx.out(), 0, false), 0);
    // The interface and the TTL are set before sending. The first routes the datagram through
    // loopback, where `rx` joined; a TTL of 0 keeps it on this host, and local members still
    // receive it.
    ASSERT_EQ(sys_so_set_mcast_if(tx.get(), SYS_LOCALHOST), 0);
    ASSERT_EQ(sys_so_set_ttl(tx.get(), 0), 0);
    char msg[] = "group";
    int n = 0;
    ASSERT_EQ(sys_sendto(tx.get(), msg, 5, &n, group, port), 0);
    ASSERT_TRUE(sock_test::wait_for(rx.get(), POLLIN, sock_test::kBoundMs));
    char buf[16];
    // No sender address is wanted, hence the two nulls. The received bytes carry no terminator,
    // since 5 of the 6 bytes of `msg` were sent, so the string is built from `n`.
    ASSERT_EQ(sys_recvfrom(rx.get(), buf, sizeof buf, &n, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "group");

    EXPECT_EQ(sys_mcast_unjoin(rx.get(), group, SYS_LOCALHOST), 0);
    // The membership is already gone, so a second leave must fail and be logged; the exact error
    // code is left open.
    EXPECT_NE(sys_mcast_unjoin(rx.get(), group, SYS_LOCALHOST), 0);
    EXPECT_NE(log.text().find("sys_mcast_unjoin() unjoin 239.1.2.3-127.0.0.1 fd="), std::string::npos);
}

TEST(SockPoll, ReadinessTimeoutsAndInvalidDescriptors) {
    Fd udp;
    ASSERT_EQ(sys_udp_bind(udp.out(), SYS_LOCALHOST, 0, false), 0);
    // With a limit of 0 the call returns at once. Nothing to read is a success with `ready` at 0,
    // not an error.
    int ready = -1;
    EXPECT_EQ(sys_poll1(udp.get(), POLLIN, &ready, 0), 0);
    EXPECT_EQ(ready, 0);
    EXPECT_EQ(sys_poll1(udp.get(), POLLOUT, &ready, 0), 0);
    EXPECT_EQ(ready, POLLOUT);

    // A descriptor that is not open is reported, not failed.
    int bad = 900;
    while (fcntl(bad, F_GETFD) != -1) ++bad;
    EXPECT_EQ(sys_poll1(bad, POLLIN, &ready, 0), 0);
    EXPECT_EQ(ready, POLLNVAL);

    unsigned ip = 0;
    unsigned short port = 0;
    ASSERT_EQ(sys_getsockname(udp.get(), &ip, &port), 0);
    // New descriptors get the lowest free number, so opening `tx` does not take `bad` while a
    // number below 900 is free.
    Fd tx;
    ASSERT_EQ(sys_udp_bind(tx.out(), SYS_LOCALHOST, 0, false), 0);
    char byte = 1;
    int n = 0;
    ASSERT_EQ(sys_sendto(tx.get(), &byte, 1, &n, SYS_LOCALHOST, port), 0);

    // One idle socket, one with a byte waiting and one closed number: the count is 0 + 1 + 1 = 2,
    // because an invalid entry counts as ready. `n` still holds 1 from the send, so poll must have
    // written the 2.
    sys_poll_sock_t entries[3] = {{tx.get(), POLLIN, 0}, {udp.get(), POLLIN, 0}, {bad, POLLIN, 0}};
    EXPECT_EQ(sys_poll(entries, 3, &n, sock_test::kBoundMs), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(entries[0].events_ready, 0);
    EXPECT_EQ(entries[1].events_ready, POLLIN);
    EXPECT_EQ(entries[2].events_ready, POLLNVAL);
}

TEST(SockPoll, PendingErrorReportsTheAskedEventsToo) {
    // A connected datagram socket whose peer port is closed gets ECONNREFUSED as pending error.
    Fd gone;
    ASSERT_EQ(sys_udp_bind(gone.out(), SYS_LOCALHOST, 0, false), 0);
    unsigned ip = 0;
    unsigned short port = 0;
    ASSERT_EQ(sys_getsockname(gone.get(), &ip, &port), 0);
    // Closed before the datagram is sent, so that nothing listens on the port and the kernel
    // answers with an error.
    gone.reset();

    Fd s(socket(AF_INET, SOCK_DGRAM, 0));
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ASSERT_EQ(connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The send itself succeeds; the refusal arrives afterwards and is kept on the connected
    // socket. Waiting for POLLERR observes it without consuming it.
    ASSERT_EQ(send(s.get(), "x", 1, 0), 1);
    ASSERT_TRUE(sock_test::wait_for(s.get(), POLLERR, sock_test::kBoundMs)) << "no error report on this system";

    // No data and no urgent byte ever came, yet both asked events are set next to POLLERR. A
    // caller that tests only the event it asked for therefore still acts.
    int ready = 0;
    EXPECT_EQ(sys_poll1(s.get(), POLLIN | POLLPRI, &ready, 0), 0);
    EXPECT_TRUE(ready & POLLERR);
    EXPECT_TRUE(ready & POLLIN);
    EXPECT_TRUE(ready & POLLPRI);

    // Polling does not clear the pending error, so this second poll sees it too. The read at the
    // end consumes it and must stay last.
    sys_poll_sock_t entry = {s.get(), POLLIN, 0};
    int n = 0;
    EXPECT_EQ(sys_poll(&entry, 1, &n, 0), 0);
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(entry.events_ready & POLLIN);
    EXPECT_TRUE(entry.events_ready & POLLERR);

    // The caller that goes on to read meets the error.
    char buf[4];
    EXPECT_EQ(sys_read(s.get(), buf, 4, &n), SYS_ERROR_ECONNREFUSED);
}

TEST(SockPoll, SignalsInterruptPlainPollButNotCompletePoll) {
    Fd idle;
    ASSERT_EQ(sys_udp_bind(idle.out(), SYS_LOCALHOST, 0, false), 0);
    // Fires every 10 ms until the test ends. Its handler is installed without SA_RESTART, so the
    // unlimited polls below end with EINTR instead of hanging.
    sock_test::AlarmTimer timer(10000);
    int ready = -1;
    EXPECT_EQ(sys_poll1(idle.get(), POLLIN, &ready, -1), SYS_ERROR_EINTR);
    EXPECT_EQ(ready, 0);
    // A failing poll leaves the ready count at 0.
    sys_poll_sock_t entry = {idle.get(), POLLIN, 0};
    int n = 9;
    EXPECT_EQ(sys_poll(&entry, 1, &n, -1), SYS_ERROR_EINTR);
    EXPECT_EQ(n, 0);

    // The limit holds across interruptions: time out with nothing ready.
    int before = sock_test::AlarmTimer::count();
    // A limit of 300 ms spans about 30 signals. Starting over with the full limit after each one
    // would never finish, which the upper bound catches; the lower bound catches giving up at the
    // first signal. The signal count proves that interruptions really happened.
    long start = sock_test::mono_ms();
    ready = -1;
    EXPECT_EQ(sys_poll1_complete(idle.get(), POLLIN, &ready, 300), 0);
    long elapsed = sock_test::mono_ms() - start;
    EXPECT_EQ(ready, 0);
    EXPECT_GT(sock_test::AlarmTimer::count(), before);
    EXPECT_GE(elapsed, 250);
    EXPECT_LT(elapsed, 300 + 5000);

    // Without a limit it waits through any number of interruptions until data comes.
    unsigned ip = 0;
    unsigned short port = 0;
    ASSERT_EQ(sys_getsockname(idle.get(), &ip, &port), 0);
    // The thread blocks SIGALRM, so the signals keep hitting the polling thread. `before` was read
    // ahead of the 300 ms wait, which uses up roughly 30 of the 40 signals; about ten are left to
    // interrupt the unlimited poll before the datagram is sent.
    std::thread sender = sock_test::thread_without_alarm([&] {
        long t0 = sock_test::mono_ms();
        while (sock_test::AlarmTimer::count() < before + 40 && sock_test::mono_ms() - t0 < sock_test::kBoundMs)
            usleep(1000);
        Fd tx(socket(AF_INET, SOCK_DGRAM, 0));
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        sendto(tx.get(), "d", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    });
    ready = 0;
    EXPECT_EQ(sys_poll1_complete(idle.get(), POLLIN, &ready, -1), 0);
    EXPECT_EQ(ready, POLLIN);
    // The lambda refers to locals of this test, and destroying a thread that was not joined ends
    // the process.
    sender.join();
}

}  // namespace
