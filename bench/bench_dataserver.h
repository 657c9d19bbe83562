#ifndef ZELK_BENCH_DATASERVER_H
#define ZELK_BENCH_DATASERVER_H

// The data server as a child process on 127.0.0.1 with its control socket, and the few wire
// helpers the benchmarks' hand-made clients need. Shared by the benchmarks that drive it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

// Every wait ends after this long, so that a broken server ends a run instead of hanging it.
constexpr int kBoundMs = 60000;

inline long mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline std::string be16(size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string be32(uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}

// Tag, type, symbol type, then service, key, options (empty) and auth with 16-bit lengths.
inline std::string plain_request(uint32_t tag, int type, const std::string& service, const std::string& key,
                                 const std::string& auth) {
    return be32(tag) + std::string{static_cast<char>(type), 0} + be16(service.size()) + service + be16(key.size()) +
           key + be16(0) + be16(auth.size()) + auth;
}

// Started with `extra` after its port, control socket and log options; stopped by its pid.
class DataServer {
public:
    explicit DataServer(const std::vector<std::string>& extra) {
        char dir_tmpl[] = "/tmp/zelk_bench_XXXXXX";
        if (!mkdtemp(dir_tmpl)) throw std::runtime_error("mkdtemp");
        m_dir = dir_tmpl;
        std::vector<std::string> args = {QUVRT_DATASERVER_PATH, "--port", "0", "--control", control_path(),
                                         "--log", log_path()};
        args.insert(args.end(), extra.begin(), extra.end());
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        m_pid = fork();
        if (m_pid < 0) throw std::runtime_error("fork");
        if (m_pid == 0) {
            dup2(out[1], 1);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c;
        const long end = mono_ms() + kBoundMs;
        while (mono_ms() < end) {
            struct pollfd p = {out[0], POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            if (read(out[0], &c, 1) != 1 || c == '\n') break;
            line += c;
        }
        ::close(out[0]);
        if (line.compare(0, 10, "LISTENING ") != 0) throw std::runtime_error("the data server did not start");
        m_port = atoi(line.c_str() + 10);
        m_control = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un un;
        memset(&un, 0, sizeof un);
        un.sun_family = AF_UNIX;
        strncpy(un.sun_path, control_path().c_str(), sizeof un.sun_path - 1);
        if (connect(m_control, reinterpret_cast<struct sockaddr*>(&un), sizeof un) != 0)
            throw std::runtime_error("control connect");
    }
    ~DataServer() {
        ::close(m_control);
        kill(m_pid, SIGTERM);
        int status = 0;
        const long end = mono_ms() + kBoundMs;
        while (waitpid(m_pid, &status, WNOHANG) != m_pid) {
            if (mono_ms() > end) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            usleep(2000);
        }
        unlink(control_path().c_str());
        unlink(log_path().c_str());
        rmdir(m_dir.c_str());
    }
    DataServer(const DataServer&) = delete;
    DataServer& operator=(const DataServer&) = delete;

    int port() const { return m_port; }

    // One command line, one reply line; "ERR" when none came within the bound.
    std::string command(const std::string& line) {
        const std::string out = line + "\n";
        if (send(m_control, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return "ERR";
        std::string reply;
        char c;
        const long end = mono_ms() + kBoundMs;
        while (mono_ms() < end) {
            struct pollfd p = {m_control, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            if (read(m_control, &c, 1) != 1) break;
            if (c == '\n') return reply;
            reply += c;
        }
        return "ERR";
    }

private:
    std::string control_path() const { return m_dir + "/control.sock"; }
    std::string log_path() const { return m_dir + "/server.log"; }

    std::string m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
    int m_control = -1;
};

}  // namespace bench

#endif
