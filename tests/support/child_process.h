#ifndef ZELK_TEST_CHILD_PROCESS_H
#define ZELK_TEST_CHILD_PROCESS_H

// Peer programs as child processes: started with their standard output on a pipe, read line by
// line, talked to over sockets and stopped by their pid. Header only and free of the test
// framework, so that the benchmarks start their peers the same way.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zelk_test {

// Every wait of a test ends after this long, so that a broken peer fails a test instead of
// hanging it.
constexpr int kBoundMs = 10000;

inline long mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Polls `pred` every few milliseconds until it holds or `bound_ms` has passed.
inline bool wait_until(const std::function<bool()>& pred, int bound_ms = kBoundMs) {
    const long end = mono_ms() + bound_ms;
    for (;;) {
        if (pred()) return true;
        if (mono_ms() > end) return false;
        usleep(2000);
    }
}

typedef std::vector<std::pair<std::string, std::string> > ChildEnv;

// The argument vector for exec, built before a fork: a child makes only async-signal-safe calls
// until exec. The pointers are into `argv`.
inline std::vector<char*> exec_args(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// Runs `argv` with its standard output on a pipe whose reading end goes to `*out_fd`, and its
// standard error into `err_path` (inherited when empty); `env` is set on top of this process's
// environment. -1 when it could not be started.
inline pid_t spawn_child(const std::vector<std::string>& argv, int* out_fd, const std::string& err_path = "",
                         bool null_stdin = false, const ChildEnv& env = ChildEnv()) {
    if (argv.empty()) return -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const std::vector<char*> args = exec_args(argv);
    std::vector<std::string> env_text;
    std::vector<char*> envp;
    if (!env.empty()) {
        for (char** e = environ; *e != nullptr; ++e) {
            bool replaced = false;
            for (const auto& kv : env)
                if (strncmp(*e, kv.first.c_str(), kv.first.size()) == 0 && (*e)[kv.first.size()] == '=') replaced = true;
            if (!replaced) env_text.push_back(*e);
        }
        for (const auto& kv : env) env_text.push_back(kv.first + "=" + kv.second);
        for (std::string& e : env_text) envp.push_back(&e[0]);
        envp.push_back(nullptr);
    }
    const char* err = err_path.empty() ? nullptr : err_path.c_str();
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        if (err) {
            const int efd = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (efd >= 0) dup2(efd, 2);
        }
        dup2(fds[1], 1);
        if (null_stdin) {
            const int in = open("/dev/null", O_RDONLY);
            if (in >= 0) dup2(in, 0);
        }
        if (envp.empty()) {
            execv(args[0], args.data());
        } else {
            execve(args[0], args.data(), envp.data());
        }
        _exit(127);
    }
    close(fds[1]);
    *out_fd = fds[0];
    return pid;
}

// Runs `argv` with its standard output and error written to the files `out_path` and `err_path`,
// and its standard input read from `in_fd` (/dev/null when -1). -1 when it could not be started.
inline pid_t spawn_to_files(const std::vector<std::string>& argv, const std::string& out_path,
                            const std::string& err_path, int in_fd = -1) {
    if (argv.empty()) return -1;
    const std::vector<char*> args = exec_args(argv);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int in = in_fd >= 0 ? in_fd : open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in >= 0) dup2(in, 0);
    if (out >= 0) dup2(out, 1);
    if (err >= 0) dup2(err, 2);
    execv(args[0], args.data());
    _exit(127);
}

// Waits at most `bound_ms` for `pid` to end, then kills it; false when it had to be killed.
// `*status` is the wait status of whatever ended it.
inline bool wait_child(pid_t pid, int bound_ms, int* status) {
    const long end = mono_ms() + bound_ms;
    for (;;) {
        const pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        if (mono_ms() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, status, 0);
            return false;
        }
        usleep(2000);
    }
}

// Asks `pid` to end (SIGTERM) and waits for it as wait_child() does.
inline bool stop_child(pid_t pid, int bound_ms, int* status) {
    kill(pid, SIGTERM);
    return wait_child(pid, bound_ms, status);
}

// Reads one line from `fd` (without its newline) within `bound_ms`; false when the stream ended
// or the bound passed first, with what came so far in `*line`.
inline bool read_line(int fd, int bound_ms, std::string* line) {
    line->clear();
    const long end = mono_ms() + bound_ms;
    for (;;) {
        const long left = end - mono_ms();
        if (left <= 0) return false;
        struct pollfd p = {fd, POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char c;
        if (read(fd, &c, 1) != 1) return false;
        if (c == '\n') return true;
        *line += c;
    }
}

// A stream connection to the Unix socket at `path`, or -1.
inline int connect_unix(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_un un;
    memset(&un, 0, sizeof un);
    un.sun_family = AF_UNIX;
    strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&un), sizeof un) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends all of `data` on a socket (never raising SIGPIPE); false when the peer is gone.
inline bool send_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t r = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace zelk_test

#endif
