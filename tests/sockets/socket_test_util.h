#ifndef ZELK_TESTS_SOCKET_TEST_UTIL_H
#define ZELK_TESTS_SOCKET_TEST_UTIL_H

// Loopback peers and helpers for the socket layer's tests. They use the system calls directly,
// never the library under test, so that a fault on one side cannot hide one on the other.

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.h"
#include "test_support.h"

namespace sock_test {

using zelk_test::kBoundMs;
using zelk_test::mono_ms;

class Fd {
public:
    Fd() : m_fd(-1) {}
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : m_fd(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    int get() const { return m_fd; }
    int* out() {
        reset();
        return &m_fd;
    }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (m_fd >= 0) close(m_fd);
        m_fd = fd;
    }

private:
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int m_fd;
};

using zelk_test::hex_bytes;
using zelk_test::to_hex;

inline bool wait_for(int fd, short events, int ms) {
    struct pollfd p = {fd, events, 0};
    return poll(&p, 1, ms) == 1;
}

// Reads up to `n` bytes, stopping early at end of stream or after kBoundMs without data.
inline std::string read_n(int fd, size_t n, bool* eof = nullptr) {
    std::string out;
    if (eof) *eof = false;
    while (out.size() < n) {
        if (!wait_for(fd, POLLIN, kBoundMs)) break;
        char buf[4096];
        size_t want = std::min(sizeof buf, n - out.size());
        ssize_t r = read(fd, buf, want);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            if (eof) *eof = true;
            break;
        }
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

inline bool write_all(int fd, const std::string& data) { return zelk_test::send_all(fd, data); }

using zelk_test::Listener;

// Runs `fn` on a thread that never takes SIGALRM, so timers set by a test interrupt the test's
// own thread.
inline std::thread thread_without_alarm(std::function<void()> fn) {
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    std::thread t(std::move(fn));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
}

// A peer that accepts one connection and follows a script: read exactly n bytes, send bytes,
// read until the other side closes, or close.
class ScriptedPeer {
public:
    struct Step {
        enum Kind { expect, send, drain, close } kind;
        size_t n;
        std::string data;
    };
    static Step expect(size_t n) { return Step{Step::expect, n, std::string()}; }
    static Step send(const std::string& data) { return Step{Step::send, 0, data}; }
    static Step drain() { return Step{Step::drain, 0, std::string()}; }
    static Step close_conn() { return Step{Step::close, 0, std::string()}; }

    explicit ScriptedPeer(std::vector<Step> script) : m_script(std::move(script)) {
        m_thread = thread_without_alarm([this] { run(); });
    }
    ~ScriptedPeer() { join(); }
    void join() {
        if (m_thread.joinable()) m_thread.join();
    }
    std::string address() const { return m_listener.address(); }
    unsigned short port() const { return m_listener.port(); }
    // What each expect step received, and what the drain step found; valid after join().
    const std::vector<std::string>& received() const { return m_received; }
    const std::string& drained() const { return m_drained; }
    bool saw_eof() const { return m_eof; }
    bool accepted() const { return m_accepted; }

private:
    void run() {
        Fd conn(m_listener.accept_one());
        if (conn.get() < 0) return;
        m_accepted = true;
        for (const Step& s : m_script) {
            switch (s.kind) {
                case Step::expect:
                    m_received.push_back(read_n(conn.get(), s.n));
                    break;
                case Step::send:
                    write_all(conn.get(), s.data);
                    break;
                case Step::drain:
                    m_drained = read_n(conn.get(), 1 << 20, &m_eof);
                    break;
                case Step::close:
                    conn.reset();
                    break;
            }
        }
    }

    Listener m_listener;
    std::vector<Step> m_script;
    std::vector<std::string> m_received;
    std::string m_drained;
    bool m_eof = false;
    bool m_accepted = false;
    std::thread m_thread;
};

// Echoes every connection until its client closes or the server stops.
class EchoServer {
public:
    EchoServer() {
        if (pipe2(m_stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        m_thread = thread_without_alarm([this] { run(); });
    }
    ~EchoServer() {
        char c = 0;
        (void)!write(m_stop[1], &c, 1);
        m_thread.join();
        for (auto& t : m_clients) t.join();
        close(m_stop[0]);
        close(m_stop[1]);
    }
    unsigned short port() const { return m_listener.port(); }
    std::string address() const { return m_listener.address(); }

private:
    void run() {
        for (;;) {
            struct pollfd p[2] = {{m_listener.fd(), POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            int c = accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            m_clients.push_back(thread_without_alarm([this, c] { echo(c); }));
        }
    }
    void echo(int c) {
        Fd conn(c);
        for (;;) {
            struct pollfd p[2] = {{c, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            char buf[4096];
            ssize_t r = read(c, buf, sizeof buf);
            if (r <= 0) return;
            if (!write_all(c, std::string(buf, static_cast<size_t>(r)))) return;
        }
    }

    Listener m_listener;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
    std::vector<std::thread> m_clients;
};

// SIGALRM every `interval_us` while alive, with a handler installed without SA_RESTART so that
// blocking calls of this thread fail with EINTR.
class AlarmTimer {
public:
    explicit AlarmTimer(long interval_us) {
        s_count = 0;
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = &AlarmTimer::on_alarm;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGALRM, &sa, &m_old);
        struct itimerval it;
        it.it_interval.tv_sec = interval_us / 1000000;
        it.it_interval.tv_usec = interval_us % 1000000;
        it.it_value = it.it_interval;
        setitimer(ITIMER_REAL, &it, nullptr);
    }
    ~AlarmTimer() {
        struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &m_old, nullptr);
    }
    static int count() { return s_count.load(); }

private:
    static void on_alarm(int) { ++s_count; }
    static inline std::atomic<int> s_count{0};
    struct sigaction m_old;
};

// Open descriptors of this process.
inline int open_fd_count() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

}  // namespace sock_test

#endif
