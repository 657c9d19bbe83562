#ifndef ZELK_TEST_DATASERVER_PROCESS_H
#define ZELK_TEST_DATASERVER_PROCESS_H

// The data server as a child process on 127.0.0.1 port 0, with its control socket, log file and
// standard error in a directory of its own; stopped by its pid. Header only and free of the test
// framework, so that the tests and the benchmarks start it the same way. QUVRT_DATASERVER_PATH
// names the program.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace zelk_test {

class DataServerProcess {
public:
    // Started with `extra_args` after its port, control socket and log options; every wait on
    // it ends after `bound_ms`.
    explicit DataServerProcess(const std::vector<std::string>& extra_args, int bound_ms = kBoundMs)
        : m_bound_ms(bound_ms) {
        m_control_path = m_dir.file("control.sock");
        m_log_path = m_dir.file("server.log");
        std::vector<std::string> args = {QUVRT_DATASERVER_PATH, "--port", "0", "--control", m_control_path,
                                         "--log",               m_log_path};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        const std::string err_path = m_dir.file("stderr");
        m_pid = spawn_child(args, &m_stdout, err_path);
        if (m_pid < 0) throw std::runtime_error("spawn");
        std::string line;
        read_line(m_stdout, m_bound_ms, &line);
        if (line.compare(0, 10, "LISTENING ") != 0)
            throw std::runtime_error("server did not start: " + line + read_file(err_path));
        m_port = atoi(line.c_str() + 10);
    }

    ~DataServerProcess() {
        if (m_pid > 0) stop();
        if (m_control >= 0) close(m_control);
        if (m_stdout >= 0) close(m_stdout);
    }

    DataServerProcess(const DataServerProcess&) = delete;
    DataServerProcess& operator=(const DataServerProcess&) = delete;

    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }
    std::string log() const { return read_file(m_log_path); }

    // Ends the server by its pid; returns its exit status (-1 when it had to be killed).
    int stop() {
        if (m_pid <= 0) return m_status;
        int status = 0;
        const bool ended = stop_child(m_pid, m_bound_ms, &status);
        m_pid = -1;
        m_status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return m_status;
    }

    // One command, one reply line; a reply starting "ERR" when none came within the bound.
    std::string command(const std::string& line) {
        if (m_control < 0) connect_control();
        if (!send_all(m_control, line + "\n")) return "ERR send";
        std::string reply;
        if (read_line(m_control, m_bound_ms, &reply)) return reply;
        return "ERR no reply: " + reply;
    }

    // Repeats `line` until its reply satisfies `ok`, within the bound; the last reply.
    template <class Pred>
    std::string poll_command(const std::string& line, Pred ok) {
        std::string r;
        wait_until(
            [&] {
                r = command(line);
                return ok(r);
            },
            m_bound_ms);
        return r;
    }

    // Waits until the log holds `text`.
    bool log_has(const std::string& text) {
        return wait_until([&] { return log().find(text) != std::string::npos; }, m_bound_ms);
    }

private:
    void connect_control() {
        m_control = connect_unix(m_control_path);
        if (m_control < 0) throw std::runtime_error("control connect");
    }

    TempDir m_dir;
    int m_bound_ms;
    std::string m_control_path;
    std::string m_log_path;
    pid_t m_pid = -1;
    int m_status = -1;
    int m_port = 0;
    int m_stdout = -1;
    int m_control = -1;
};

}  // namespace zelk_test

#endif
