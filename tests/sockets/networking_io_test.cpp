// Reads, writes, whole-buffer loops, datagrams, descriptor passing and pipes.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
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

// A connected TCP pair on loopback, built without the library.
struct TcpPair {
    // The kernel completes the handshake for a listening socket by itself, so connect returns
    // before accept_one runs and one thread can build both ends. The listener is a local of the
    // constructor; only the two connected ends outlive it. Failures throw because gtest's ASSERT
    // macros cannot be used in a constructor.
    TcpPair() {
        sock_test::Listener l;
        a.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(l.port());
        if (connect(a.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
        b.reset(l.accept_one());
    }
    // a is the connecting end and b the accepted one. The tests reset a to play a peer that has
    // gone away.
    Fd a, b;
};

struct UnixPair {
    // Descriptor passing needs an AF_UNIX socket, which a TCP pair cannot replace. Both ends come
    // ready connected from one call, so no listener or address is involved.
    UnixPair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
        a.reset(sv[0]);
        b.reset(sv[1]);
    }
    Fd a, b;
};

// Each entry point is wrapped to take just the count pointer, so one loop can check them all, the
// overloads with a time limit or receive time included.
TEST(SockTransfer, NegativeCountIsRefusedWithoutACall) {
    TcpPair p;
    char buf[4] = {};
    using Call = std::function<int(int*)>;
    // The lambdas capture fd and buf by reference, so both have to outlive the table.
    const int fd = p.a.get();
    struct Case {
        const char* name;
        Call call;
    } cases[] = {
        {"sys_write", [&](int* n) { return sys_write(fd, buf, -1, n); }},
        {"sys_write_socket", [&](int* n) { return sys_write_socket(fd, buf, -1, n); }},
        {"sys_read", [&](int* n) { return sys_read(fd, buf, -1, n); }},
        {"sys_write_complete", [&](int* n) { return sys_write_complete(fd, buf, -5, n); }},
        {"sys_read_complete", [&](int* n) { return sys_read_complete(fd, buf, -5, n); }},
        {"sys_write_complete/limit", [&](int* n) { return sys_write_complete(fd, buf, -5, n, 100); }},
        {"sys_write_socket_complete", [&](int* n) { return sys_write_socket_complete(fd, buf, -5, n, 100); }},
        {"sys_read_complete/limit", [&](int* n) { return sys_read_complete(fd, buf, -5, n, 100); }},
        {"sys_recvfrom", [&](int* n) { return sys_recvfrom(fd, buf, -1, n, nullptr, nullptr); }},
        {"sys_recvfrom/time",
         [&](int* n) {
             sys_time_t sec = 0;
             unsigned usec = 0;
             return sys_recvfrom(fd, buf, -1, n, nullptr, nullptr, &sec, &usec);
         }},
        {"sys_sendto", [&](int* n) { return sys_sendto(fd, buf, -1, n, SYS_LOCALHOST, 9); }},
    };
    for (const Case& c : cases) {
        // The preset 99 shows that a refused call still writes its count: a call returning early
        // without touching n would leave 99 and fail the second check.
        int n = 99;
        EXPECT_EQ(c.call(&n), SYS_ERROR_EINVAL) << c.name;
        EXPECT_EQ(n, 0) << c.name;
    }
    // Nothing went out and nothing was consumed.
    EXPECT_FALSE(sock_test::wait_for(p.b.get(), POLLIN, 0));
}

// Follows one connection through its life: zero-byte calls, data in two writes, an empty
// non-blocking read, then a closed peer. The steps share the socket state and must stay in this
// order.
TEST(SockTransfer, SingleCalls) {
    TcpPair p;
    int n = -1;
    EXPECT_EQ(sys_write_socket(p.a.get(), "abc", 0, &n), 0);  // a zero-byte probe succeeds
    EXPECT_EQ(n, 0);
    EXPECT_EQ(sys_write(p.a.get(), "hello", 5, &n), 0);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(sys_write_socket(p.a.get(), "!", 1, &n), 0);
    EXPECT_EQ(n, 1);
    char buf[16] = {};
    // Six bytes are queued or on their way here, yet a request for none succeeds with count 0.
    // Success with count 0 thus belongs to an empty request, while end of stream has its own error
    // further down.
    EXPECT_EQ(sys_read(p.b.get(), buf, 0, &n), 0);
    EXPECT_EQ(n, 0);
    ASSERT_TRUE(sock_test::wait_for(p.b.get(), POLLIN, sock_test::kBoundMs));
    std::string got;
    // TCP keeps no message boundaries: the two writes may arrive as "hello!" in one read or as
    // "hello" and "!" in two. The loop collects until 6 bytes are there, and the ASSERT leaves it
    // on any error instead of spinning.
    while (got.size() < 6) {
        ASSERT_EQ(sys_read(p.b.get(), buf, sizeof buf, &n), 0);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "hello!");

    // Empty non-blocking socket: would-block comes back, count 0.
    ASSERT_EQ(sys_so_set_blocking(p.b.get(), false), 0);
    // A preset other than 0, so that the zero below must have been written by the failing call.
    n = 7;
    EXPECT_EQ(sys_read(p.b.get(), buf, sizeof buf, &n), SYS_ERROR_EWOULDBLOCK);
    EXPECT_EQ(n, 0);

    // The peer has gone: a read of n > 0 bytes that moves nothing is ECLOSED.
    p.a.reset();
    // Blocking mode is safe from a hang here because the peer's end is closed: the read meets end
    // of stream instead of waiting for data.
    ASSERT_EQ(sys_so_set_blocking(p.b.get(), true), 0);
    n = 7;
    EXPECT_EQ(sys_read(p.b.get(), buf, sizeof buf, &n), SYS_ERROR_ECLOSED);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(sys_read(-1, buf, sizeof buf, &n), SYS_ERROR_EBADF);
    EXPECT_EQ(n, 0);
}

// Runs the same short stream through both overloads. 60 of the 100 requested bytes exist, so the
// call has to report the closed stream and still give the 60 bytes it did move.
TEST(SockTransfer, WholeBufferLoopsStopAtEndOfStream) {
    for (bool limited : {false, true}) {
        TcpPair p;
        std::string sixty(60, 'x');
        ASSERT_TRUE(sock_test::write_all(p.a.get(), sixty));
        // Closing the sender puts the end of stream right behind the 60 bytes. Without it the
        // overload that has no limit would wait forever for the other 40.
        p.a.reset();
        char buf[100];
        int n = -1;
        int rc = limited ? sys_read_complete(p.b.get(), buf, 100, &n, 5000) : sys_read_complete(p.b.get(), buf, 100, &n);
        EXPECT_EQ(rc, SYS_ERROR_ECLOSED) << limited;
        EXPECT_EQ(n, 60) << limited;
    }
}

TEST(SockTransfer, LimitedReadOfPipeWhoseWriterIsGoneIsClosedNotTimedOut) {
    // An empty pipe without writers polls as POLLHUP only.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The read end is owned by r, while the write end is closed by hand at once, so no writer is
    // left before the read starts.
    Fd r(fds[0]);
    close(fds[1]);
    char buf[8];
    int n = -1;
    // A wait that looked for POLLIN alone would not see the hang-up as readiness and would run
    // into the 5000 ms limit. The expected code shows that the hang-up leads to a read, which
    // finds the end.
    EXPECT_EQ(sys_read_complete(r.get(), buf, 8, &n, 5000), SYS_ERROR_ECLOSED);
    EXPECT_EQ(n, 0);
}

// The peer stays open but sends 10 of the 20 bytes, so neither completion nor end of stream can
// finish the call and the limit has to.
TEST(SockTransfer, LimitedReadTimesOutAfterSilence) {
    TcpPair p;
    ASSERT_TRUE(sock_test::write_all(p.a.get(), std::string(10, 'y')));
    char buf[20];
    int n = -1;
    long start = sock_test::mono_ms();
    EXPECT_EQ(sys_read_complete(p.b.get(), buf, 20, &n, 300), SYS_ERROR_ETIMEDOUT);
    long elapsed = sock_test::mono_ms() - start;
    // The bytes that came before the timeout are reported, so a caller knows how much of the
    // buffer is valid.
    EXPECT_EQ(n, 10);
    // The lower bound sits 50 ms under the limit to allow for clock granularity. The upper one
    // adds 5 seconds, so a busy machine does not fail the test while an endless wait still does.
    EXPECT_GE(elapsed, 250);
    EXPECT_LT(elapsed, 300 + 5000);

    // A limit of 0 does not wait.
    EXPECT_EQ(sys_read_complete(p.b.get(), buf, 20, &n, 0), SYS_ERROR_ETIMEDOUT);
    // The first call already took the 10 bytes off the socket, so this one starts from an empty
    // stream and its count starts again at 0.
    EXPECT_EQ(n, 0);
    // A request for no bytes is complete before any waiting, so it succeeds even with a limit of
    // 0.
    EXPECT_EQ(sys_read_complete(p.b.get(), buf, 0, &n, 0), 0);
    EXPECT_EQ(n, 0);
}

TEST(SockTransfer, LimitedWriteMovesEverythingAndTimesOutWhenPeerStopsReading) {
    TcpPair p;
    // A small send buffer makes the kernel stop accepting data early, so the sender has to wait
    // for a reader that is not there.
    ASSERT_EQ(sys_so_set_send_size(p.a.get(), 4096), 0);
    // Blocking and non-blocking senders behave alike: would-block only sends the loop back to wait.
    for (bool blocking : {true, false}) {
        ASSERT_EQ(sys_so_set_blocking(p.a.get(), blocking), 0);
        // 8 << 20 is 8388608 bytes. The block has to be larger than what the send and receive
        // buffers hold together, or the write would finish and no timeout would occur.
        std::string big(8 << 20, 'z');
        int n = -1;
        EXPECT_EQ(sys_write_socket_complete(p.a.get(), big.data(), static_cast<int>(big.size()), &n, 300),
                  SYS_ERROR_ETIMEDOUT)
            << blocking;
        // Some data must have been taken before the stall, but not all of it. A count outside
        // these bounds would mean the timeout was not reached part way through the transfer.
        EXPECT_GT(n, 0);
        EXPECT_LT(n, static_cast<int>(big.size()));
        // Drain what was sent so the next round starts empty.
        std::string got = sock_test::read_n(p.b.get(), static_cast<size_t>(n));
        // Reading back exactly n bytes also checks the count itself: if n were larger than what
        // was really sent, the drain would come up short.
        EXPECT_EQ(got.size(), static_cast<size_t>(n));
    }
    // With a reader at the other end, the whole buffer moves.
    ASSERT_EQ(sys_so_set_send_size(p.a.get(), 1 << 20), 0);
    // Now 1 << 20, or 1048576 bytes, with a send buffer requested at the same size.
    std::string big(1 << 20, 'q');
    std::string got;
    // The reader needs its own thread, since the write below can fill the buffers and then depends
    // on someone emptying them.
    std::thread reader = sock_test::thread_without_alarm([&] { got = sock_test::read_n(p.b.get(), big.size()); });
    int n = -1;
    // The last round of the loop left this socket non-blocking, so the call has to get past
    // would-block results by itself to move the whole buffer.
    EXPECT_EQ(sys_write_complete(p.a.get(), big.data(), static_cast<int>(big.size()), &n, 5000), 0);
    EXPECT_EQ(n, static_cast<int>(big.size()));
    // Join before looking at got: the thread writes that string, and reading it earlier would be a
    // data race.
    reader.join();
    EXPECT_EQ(got.size(), big.size());
}

// Signals can interrupt a blocked call or cut it short after part of the data. Both directions are
// tried with the overloads without a limit, which have to carry on until the full count is
// reached.
TEST(SockTransfer, SignalsDoNotShortenOrFailWholeBufferTransfers) {
    UnixPair p;
    // 16 << 20 is 16777216 bytes, enough to make the writer block repeatedly and so give signals
    // something to interrupt.
    const std::string big(16 << 20, 's');
    sock_test::AlarmTimer timer(2000);
    std::string got;
    std::thread reader = sock_test::thread_without_alarm([&] { got = sock_test::read_n(p.b.get(), big.size()); });
    int n = -1;
    EXPECT_EQ(sys_write_complete(p.a.get(), big.data(), static_cast<int>(big.size()), &n), 0);
    EXPECT_EQ(n, static_cast<int>(big.size()));
    reader.join();
    EXPECT_EQ(got.size(), big.size());

    // The reader side: blocked on an empty socket while signals arrive, then the data comes.
    std::thread writer = sock_test::thread_without_alarm([&] {
        long start = sock_test::mono_ms();
        // The writer holds its data back until 20 signals have been counted. The time bound ends
        // the loop if they do not come, so the test then fails at its last check instead of
        // hanging.
        while (sock_test::AlarmTimer::count() < 20 && sock_test::mono_ms() - start < sock_test::kBoundMs)
            usleep(1000);
        sock_test::write_all(p.b.get(), std::string(1000, 'r'));
    });
    // Filled with zero bytes, so the comparison with 1000 'r' characters proves that the whole
    // buffer was written.
    std::string in(1000, 0);
    EXPECT_EQ(sys_read_complete(p.a.get(), &in[0], 1000, &n), 0);
    EXPECT_EQ(n, 1000);
    EXPECT_EQ(in, std::string(1000, 'r'));
    writer.join();
    EXPECT_GE(sock_test::AlarmTimer::count(), 20);
}

// Runs every kind of write against a descriptor whose reader is gone, in a child whose SIGPIPE
// disposition is the default (which would kill it); returns a distinct code per failure.
int writes_to_broken_peers() {
    // Set explicitly because an ignored SIGPIPE is inherited across fork, and under that
    // disposition a raised signal would go unnoticed.
    signal(SIGPIPE, SIG_DFL);
    sigset_t mask_before;
    // With a null new set, sigprocmask just reads the current mask, whatever the first argument
    // says.
    sigprocmask(SIG_SETMASK, nullptr, &mask_before);
    const char data[4] = {1, 2, 3, 4};
    // Becomes the exit code of a failing write: kind * 6 + i + 1. Pipes give 1 to 6 and sockets 7
    // to 12, so code 9 is kind 1, index 2: sys_write_complete with a limit, on a socket. The codes
    // 50 and up are for the later checks, and 100 means the setup failed.
    int step = 0;
    // With the read end closed, a plain write to the other end fails with EPIPE and raises
    // SIGPIPE.
    auto broken_pipe = [](int* w) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        close(fds[0]);
        *w = fds[1];
        return true;
    };
    auto broken_socket = [](int* w) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
        close(sv[1]);
        *w = sv[0];
        return true;
    };
    using Write = std::function<int(int)>;
    // The order carries meaning: entries 0 to 2 work on any descriptor, while those from index 3
    // on need a socket, and the loop tells them apart by index alone. A new entry must go on the
    // right side of that border, and the border must move with it.
    const Write writes[] = {
        [&](int fd) { int n; return sys_write(fd, data, 4, &n); },
        [&](int fd) { int n; return sys_write_complete(fd, data, 4, &n); },
        [&](int fd) { int n; return sys_write_complete(fd, data, 4, &n, 1000); },
        [&](int fd) { int n; return sys_write_socket(fd, data, 4, &n); },
        [&](int fd) { int n; return sys_write_socket_complete(fd, data, 4, &n, 1000); },
        [&](int fd) { return sys_unix_send_socket(fd, 0); },
    };
    for (int kind = 0; kind < 2; ++kind) {
        for (size_t i = 0; i < sizeof writes / sizeof writes[0]; ++i) {
            ++step;
            int fd = -1;
            // Each write gets a fresh broken descriptor, so an earlier failure on the same one
            // cannot influence the result.
            if (!(kind == 0 ? broken_pipe(&fd) : broken_socket(&fd))) return 100;
            int rc = writes[i](fd);
            close(fd);
            bool socket_only = i >= 3;
            if (kind == 0 && socket_only) {
                if (rc == 0) return step;  // not a socket: must fail, but without a signal
            } else if (rc != SYS_ERROR_ECLOSED && rc != SYS_ERROR_ECONNRESET) {
                return step;
            }
        }
    }
    // Nothing was left pending, the mask is as it was and the disposition untouched.
    sigset_t pending;
    sigpending(&pending);
    // A signal raised while blocked stays pending, so one that a write had held back and not
    // consumed would show up here.
    if (sigismember(&pending, SIGPIPE)) return 50;
    sigset_t mask_after;
    sigprocmask(SIG_SETMASK, nullptr, &mask_after);
    if (sigismember(&mask_after, SIGPIPE) != sigismember(&mask_before, SIGPIPE)) return 51;
    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    if (sa.sa_handler != SIG_DFL) return 52;

    // A SIGPIPE the caller already had pending (and blocked) is not taken away.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // Blocking has to come before raise, or the default action would end the child at once.
    sigprocmask(SIG_BLOCK, &pipe_set, nullptr);
    raise(SIGPIPE);
    int fd = -1;
    if (!broken_pipe(&fd)) return 100;
    int n;
    // This write meets a broken pipe while a SIGPIPE is already pending. Standard signals do not
    // queue, so a second one merges into the first; if the call then cleared SIGPIPE regardless,
    // the caller's own signal would be lost and code 61 returned.
    if (sys_write(fd, data, 4, &n) != SYS_ERROR_ECLOSED) return 60;
    close(fd);
    sigpending(&pending);
    if (!sigismember(&pending, SIGPIPE)) return 61;
    return 0;
}

TEST(SockTransfer, NoWriteRaisesSigpipe) {
    // The child keeps a fatal SIGPIPE away from the test runner: death by signal shows as exited
    // being false, and a failed step as its number in exit_code.
    zelk_test::ChildResult r = zelk_test::run_in_child(writes_to_broken_peers);
    EXPECT_TRUE(r.exited) << "killed by signal " << r.signal;
    EXPECT_EQ(r.exit_code, 0);
}

TEST(SockDatagram, SendReceiveWithSenderAndTimes) {
    Fd rx, tx;
    // Port 0 lets the kernel pick a free port, which avoids clashes between test runs. The chosen
    // numbers are read back with sys_getsockname.
    ASSERT_EQ(sys_udp_bind(rx.out(), SYS_LOCALHOST, 0, false), 0);
    ASSERT_EQ(sys_udp_bind(tx.out(), SYS_LOCALHOST, 0, false), 0);
    unsigned ip = 0;
    unsigned short rx_port = 0, tx_port = 0;
    ASSERT_EQ(sys_getsockname(rx.get(), &ip, &rx_port), 0);
    ASSERT_EQ(sys_getsockname(tx.get(), &ip, &tx_port), 0);
    ASSERT_NE(rx_port, 0);

    char msg[] = "datagram";
    int n = -1;
    ASSERT_EQ(sys_sendto(tx.get(), msg, 8, &n, SYS_LOCALHOST, rx_port), 0);
    EXPECT_EQ(n, 8);
    // An empty datagram is still a message and takes its own place in the receive queue, behind
    // the 8 bytes of the first.
    ASSERT_EQ(sys_sendto(tx.get(), msg, 0, &n, SYS_LOCALHOST, rx_port), 0);  // empty datagram
    char buf[64];
    unsigned from_ip = 0;
    unsigned short from_port = 0;
    ASSERT_EQ(sys_recvfrom(rx.get(), buf, sizeof buf, &n, &from_ip, &from_port), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "datagram");
    EXPECT_EQ(from_ip, SYS_LOCALHOST);
    EXPECT_EQ(from_port, tx_port);
    n = -1;
    // Count 0 with success is right for a datagram, unlike on a stream, where a read that moves
    // nothing means the peer is gone. The null pointers show that the sender's address is
    // optional.
    ASSERT_EQ(sys_recvfrom(rx.get(), buf, sizeof buf, &n, nullptr, nullptr), 0);
    EXPECT_EQ(n, 0);

    // Receive times: the wall clock without time stamping, the kernel's with it. Either way
    // the time lies between the send and the return of the receive.
    for (bool stamped : {false, true}) {
        // The option stays on once set, so the round without it has to come first.
        if (stamped) {
            ASSERT_EQ(sys_so_set_timestamp(rx.get()), 0);
        }
        struct timeval before, after;
        gettimeofday(&before, nullptr);
        ASSERT_EQ(sys_sendto(tx.get(), msg, 3, &n, SYS_LOCALHOST, rx_port), 0);
        sys_time_t sec = 0;
        unsigned usecs = 0;
        from_ip = 0;
        from_port = 0;
        ASSERT_EQ(sys_recvfrom(rx.get(), buf, sizeof buf, &n, &from_ip, &from_port, &sec, &usecs), 0);
        gettimeofday(&after, nullptr);
        EXPECT_EQ(n, 3);
        EXPECT_EQ(from_ip, SYS_LOCALHOST);
        EXPECT_EQ(from_port, tx_port);
        // Joins both parts into one number: 100 seconds and 250000 microseconds give 100.25. The
        // millisecond of slack in the bounds below covers rounding and small differences between
        // clock readings.
        double t = static_cast<double>(sec) + usecs / 1e6;
        EXPECT_LT(usecs, 1000000u);
        EXPECT_GE(t, static_cast<double>(before.tv_sec) + before.tv_usec / 1e6 - 0.001) << stamped;
        EXPECT_LE(t, static_cast<double>(after.tv_sec) + after.tv_usec / 1e6 + 0.001) << stamped;
    }

    // A failed receive leaves the times untouched.
    ASSERT_EQ(sys_so_set_blocking(rx.get(), false), 0);
    // The presets differ from any plausible time, so a write by the failing call would show. The
    // byte count follows another rule and is set to 0.
    sys_time_t sec = 77;
    unsigned usecs = 88;
    EXPECT_EQ(sys_recvfrom(rx.get(), buf, sizeof buf, &n, nullptr, nullptr, &sec, &usecs), SYS_ERROR_EWOULDBLOCK);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(sec, 77);
    EXPECT_EQ(usecs, 88u);
}

TEST(SockClose, InvalidAndTwice) {
    EXPECT_EQ(sys_close_socket(SYS_INVALID_SOCKET), 0);
    // Held as a plain int, because an owning Fd would try to close the number again after the test
    // has closed it.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sys_close_socket(fd), 0);
    // Relies on nothing opening a descriptor between the two calls; the kernel would hand out the
    // same number again and the second close would succeed.
    EXPECT_EQ(sys_close_socket(fd), SYS_ERROR_EBADF);
}

TEST(SockPipe, ModesTransferAndClose) {
    for (bool blocking : {true, false}) {
        sys_socket_t r = -2, w = -2;
        ASSERT_EQ(sys_pipe_open(&r, &w, true, blocking), 0);
        // Starts as the opposite of the expected mode, so a getter that writes nothing fails the
        // check.
        bool mode = !blocking;
        EXPECT_EQ(sys_so_get_blocking(r, &mode), 0);
        EXPECT_EQ(mode, blocking);
        EXPECT_EQ(sys_so_get_blocking(w, &mode), 0);
        EXPECT_EQ(mode, blocking);
        char buf[4];
        int n = -1;
        // Tried in non-blocking mode alone: on an empty pipe with an open writer, a blocking read
        // would hang.
        if (!blocking) {
            EXPECT_EQ(sys_read(r, buf, 4, &n), SYS_ERROR_EWOULDBLOCK);
        }
        EXPECT_EQ(sys_write(w, "ab", 2, &n), 0);
        EXPECT_EQ(sys_read(r, buf, 4, &n), 0);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "ab");
        EXPECT_EQ(sys_pipe_close(r, w, true), 0);
    }
    // A closed read end gives its EBADF in the upper 16 bits.
    sys_socket_t r = -1, w = -1;
    ASSERT_EQ(sys_pipe_open(&r, &w, false, true), 0);
    close(r);
    // Both close results share one int, the read end's in the upper half and the write end's in
    // the lower. An error value of 9 would give 9 << 16 = 589824; the zero lower half says the
    // write end closed without error.
    EXPECT_EQ(sys_pipe_close(r, w, false), SYS_ERROR_EBADF << 16);
    EXPECT_EQ(sys_pipe_close(SYS_INVALID_SOCKET, SYS_INVALID_SOCKET, false), 0);
}

TEST(SockDescriptorPassing, ArrivesAsNewCloseOnExecDescriptorOfSameFile) {
    // Both ends of the pair are in this process, so the number sent and the number received can be
    // compared directly.
    UnixPair p;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Fd r(fds[0]), w(fds[1]);
    ASSERT_EQ(sys_unix_send_socket(p.a.get(), w.get()), 0);
    sys_socket_t got = -2;
    ASSERT_EQ(sys_unix_recv_socket(p.b.get(), &got), 0);
    // Takes ownership of the received descriptor, which is a separate one and has to be closed
    // apart from w.
    Fd received(got);
    EXPECT_NE(got, w.get());
    struct stat s1, s2;
    ASSERT_EQ(fstat(got, &s1), 0);
    ASSERT_EQ(fstat(w.get(), &s2), 0);
    // Inode and device together identify a file, so equal pairs show that the new number refers to
    // the same pipe.
    EXPECT_EQ(s1.st_ino, s2.st_ino);
    EXPECT_EQ(s1.st_dev, s2.st_dev);
    bool cloexec = false;
    ASSERT_EQ(sys_so_get_close_on_exec(got, &cloexec), 0);
    EXPECT_TRUE(cloexec);
    // Writing through the received copy reaches the pipe.
    ASSERT_EQ(write(got, "x", 1), 1);
    char c = 0;
    ASSERT_EQ(read(r.get(), &c, 1), 1);
    EXPECT_EQ(c, 'x');

    // Credentials alongside the descriptor are not a reason to refuse it.
    int on = 1;
    // The kernel now attaches an SCM_CREDENTIALS control message to what this end receives, so the
    // receiver has to pick out the SCM_RIGHTS part instead of assuming it is alone.
    ASSERT_EQ(setsockopt(p.b.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    ASSERT_EQ(sys_unix_send_socket(p.a.get(), w.get()), 0);
    got = -2;
    ASSERT_EQ(sys_unix_recv_socket(p.b.get(), &got), 0);
    EXPECT_GE(got, 0);
    close(got);
}

// Sends one data byte with `count` copies of `fd` in a single SCM_RIGHTS message.
void send_descriptors(int sock, int fd, int count) {
    // Repeating one descriptor is enough: the kernel installs a separate new number in the
    // receiver for each entry.
    std::vector<int> fds(static_cast<size_t>(count), fd);
    // CMSG_SPACE counts the trailing padding, while CMSG_LEN, used for cmsg_len below, does not.
    // With one int on 64-bit Linux that is 24 against 20 bytes. Swapping them would give a wrong
    // descriptor count or too small a buffer.
    std::vector<unsigned char> control(CMSG_SPACE(sizeof(int) * fds.size()), 0);
    // A stream socket needs at least one byte of ordinary data to carry control data along.
    char data = 0;
    struct iovec iov = {&data, 1};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    // ASSERT_EQ needs a function returning void and leaves just this helper; the calling test runs
    // on after a failure here.
    ASSERT_EQ(sendmsg(sock, &msg, 0), 1);
}

TEST(SockDescriptorPassing, AnythingButOneDescriptorIsRefusedWithoutLeaks) {
    UnixPair p;
    Fd passed(socket(AF_INET, SOCK_DGRAM, 0));
    struct Case {
        const char* name;
        int count;  // descriptors in the message; 0: a plain byte
    } cases[] = {
        {"plain byte", 0},
        {"two descriptors", 2},
        {"more than the control buffer holds", 40},
    };
    for (const Case& c : cases) {
        // Descriptors received with a refused message are already open in this process, so the
        // receiver must close them. Comparing the count before and after shows whether any were
        // left behind.
        int before = sock_test::open_fd_count();
        if (c.count == 0) {
            // Sends the terminating zero of the literal, one byte without control data.
            ASSERT_EQ(write(p.a.get(), "", 1), 1);
        } else {
            send_descriptors(p.a.get(), passed.get(), c.count);
        }
        sys_socket_t got = 1234;
        // Each case also has to consume its own byte, or the next one would read the leftovers.
        EXPECT_EQ(sys_unix_recv_socket(p.b.get(), &got), SYS_ERROR_EINVAL) << c.name;
        EXPECT_EQ(got, SYS_INVALID_SOCKET) << c.name;
        EXPECT_EQ(sock_test::open_fd_count(), before) << c.name;
    }
    // A closed peer: the result is an error and the output untouched.
    p.a.reset();
    sys_socket_t got = 1234;
    // Unlike a refused message, which sets the output to SYS_INVALID_SOCKET, a failed receive
    // leaves the preset 1234 in place.
    EXPECT_NE(sys_unix_recv_socket(p.b.get(), &got), 0);
    EXPECT_EQ(got, 1234);
}

}  // namespace
