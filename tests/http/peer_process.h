#ifndef ZELK_TEST_PEER_PROCESS_H
#define ZELK_TEST_PEER_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace zelk_test {

// A server process the test started: stopped by its pid (SIGTERM, then SIGKILL) when the object
// dies, also when the test fails.
class PeerProcess {
public:
    PeerProcess() : m_pid(-1), m_out(-1), m_port(0) {}
    ~PeerProcess() { stop(); }

    // Starts `argv` with its standard output on a pipe and standard error into `err_file`.
    bool start(const std::vector<std::string>& argv, const std::string& err_file);
    // A peer of tests/peers prints "PORT <n>" once it listens; waits for that line.
    bool wait_for_port_line(int timeout_ms);
    // For programs that are told their port: waits until 127.0.0.1:port accepts a connection.
    bool wait_until_accepting(int port, int timeout_ms);
    void stop();

    pid_t pid() const { return m_pid; }
    int port() const { return m_port; }
    void set_port(int port) { m_port = port; }
    bool running();

private:
    PeerProcess(const PeerProcess&);
    PeerProcess& operator=(const PeerProcess&);

    pid_t m_pid;
    int m_out;
    int m_port;
};

// The Python interpreter the peers run on.
std::string python3();
// Path of a peer script in tests/peers.
std::string peer_script(const std::string& name);
// Finds an executable in the usual system directories; empty when absent.
std::string find_program(const std::string& name);

// A test CA and certificates made with the openssl command; keys are private to the owner.
struct TestPki {
    std::string ca;              // CA certificate (PEM)
    std::string cert, key;       // signed by the CA for localhost and 127.0.0.1
    std::string other_cert, other_key;  // signed by the CA for "other.test" only
    std::string self_cert, self_key;    // self-signed for localhost and 127.0.0.1
};
// Makes the files in `dir`; false (with the reason in `error`) when openssl fails.
bool make_test_pki(const TempDir& dir, TestPki* pki, std::string* error);

// Runs a shell command line; its exit status (-1 when it could not run).
int run_command(const std::string& cmd);

}  // namespace zelk_test

#endif
