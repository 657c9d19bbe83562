#ifndef ZELK_BENCH_DATASERVER_H
#define ZELK_BENCH_DATASERVER_H

// The data server as a child process on 127.0.0.1 with its control socket, and the request
// layout the benchmarks' hand-made clients send. The process and byte helpers are the tests'.

#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"
#include "wire_bytes.h"

namespace bench {

// Every wait ends after this long, so that a broken server ends a run instead of hanging it.
constexpr int kBoundMs = 60000;

using zelk_test::be16;
using zelk_test::be32;
using zelk_test::mono_ms;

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
        int out = -1;
        m_pid = zelk_test::spawn_child(args, &out);
        if (m_pid < 0) throw std::runtime_error("spawn");
        std::string line;
        zelk_test::read_line(out, kBoundMs, &line);
        ::close(out);
        if (line.compare(0, 10, "LISTENING ") != 0) throw std::runtime_error("the data server did not start");
        m_port = atoi(line.c_str() + 10);
        m_control = zelk_test::connect_unix(control_path());
        if (m_control < 0) throw std::runtime_error("control connect");
    }
    ~DataServer() {
        ::close(m_control);
        int status = 0;
        zelk_test::stop_child(m_pid, kBoundMs, &status);
        unlink(control_path().c_str());
        unlink(log_path().c_str());
        rmdir(m_dir.c_str());
    }
    DataServer(const DataServer&) = delete;
    DataServer& operator=(const DataServer&) = delete;

    int port() const { return m_port; }

    // One command line, one reply line; "ERR" when none came within the bound.
    std::string command(const std::string& line) {
        std::string reply;
        if (!zelk_test::send_all(m_control, line + "\n") || !zelk_test::read_line(m_control, kBoundMs, &reply))
            return "ERR";
        return reply;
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
