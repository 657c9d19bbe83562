#ifndef ZELK_TEST_PEER_PROCESS_H
#define ZELK_TEST_PEER_PROCESS_H

#include <gtest/gtest.h>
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

// Base of tests that talk to peers: one test PKI per test program, a directory per test (the
// peers serve its files under /files/), and the extra CA withdrawn after every test.
class PeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void TearDown() override;

    // Starts a script of tests/peers with `args`; its port is then `p.port()`.
    void start(PeerProcess& p, const std::string& script, const std::vector<std::string>& args);
    void start_http(PeerProcess& p);
    // Callers wrap the starts in ASSERT_NO_FATAL_FAILURE: a peer that does not start ends the test.
    void start_https(PeerProcess& p, const std::string& cert, const std::string& key);

    static std::string url(const PeerProcess& p, const std::string& path, const char* scheme = "http",
                           const char* host = "127.0.0.1");

    static TempDir* s_pki_dir;
    static TestPki s_pki;
    static bool s_pki_ok;
    static std::string s_pki_error;
    TempDir m_dir;
    int m_peers = 0;
};

}  // namespace zelk_test

#endif
