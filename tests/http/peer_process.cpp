/*
 * Starts and stops the server processes that tests talk to, and makes the certificates those
 * servers present. PeerProcess::start() keeps the child's pid and the pipe from its output; one of
 * the two wait methods must then succeed before the port is of use, and stop() ends the child and
 * closes the pipe. PeerTest builds on this: suite setup creates the certificates with openssl, the
 * start helpers launch Python peers with them, and url() forms addresses from the port found. The
 * certificates are static and shared by the tests of a suite, while the directory belongs to one
 * test.
 */
#include "peer_process.h"

#include "zelk/SSLContext.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace zelk_test {

namespace {

// Tests the port with a real TCP connection that is closed at once, so the server sees a client
// that sends nothing. SOCK_CLOEXEC keeps the socket out of programs started meanwhile.
bool connects(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

bool executable(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

}  // namespace

// A PeerProcess holds one child at a time: call stop() before starting again, or the earlier pid
// is overwritten.
bool PeerProcess::start(const std::vector<std::string>& argv, const std::string& err_file) {
    const pid_t pid = spawn_child(argv, &m_out, err_file, true);
    if (pid < 0) return false;
    m_pid = pid;
    return true;
}

bool PeerProcess::running() {
    if (m_pid <= 0) return false;
    int status = 0;
    // WNOHANG makes this a look without waiting. A child that has ended is reaped here and its pid
    // forgotten, since the system may give that number to another process which stop() must not
    // signal.
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

bool PeerProcess::wait_for_port_line(int timeout_ms) {
    // One deadline covers all lines: with a timeout of 20000, a first line after 300 ms leaves
    // 19700 for the next.
    const long deadline = mono_ms() + timeout_ms;
    std::string line;
    // False also when the peer ended before it listened.
    while (read_line(m_out, static_cast<int>(deadline - mono_ms()), &line)) {
        // Other output lines are skipped. "PORT 8123" gives 8123 from offset 5; text that is no
        // number gives 0 and so false.
        if (line.compare(0, 5, "PORT ") == 0) {
            m_port = atoi(line.c_str() + 5);
            return m_port > 0;
        }
    }
    return false;
}

bool PeerProcess::wait_until_accepting(int port, int timeout_ms) {
    m_port = port;
    long deadline = mono_ms() + timeout_ms;
    while (mono_ms() < deadline) {
        if (connects(port)) return true;
        // A server that has exited, for example over a bad configuration, ends the wait at once
        // instead of using up the timeout.
        if (!running()) return false;
        poll(nullptr, 0, 10);  // the next look; the whole wait is bounded by the deadline
    }
    return false;
}

void PeerProcess::stop() {
    if (m_pid > 0) {
        int status = 0;
        stop_child(m_pid, 5000, &status);
        // Forgetting the pid and the pipe makes a second stop(), such as the one in the
        // destructor, do nothing. The pipe is handled apart from the pid because running() may
        // already have cleared the pid.
        m_pid = -1;
    }
    if (m_out >= 0) {
        close(m_out);
        m_out = -1;
    }
}

std::string python3() {
    std::string p = find_program("python3");
    return p.empty() ? std::string("python3") : p;
}

std::string peer_script(const std::string& name) {
    return std::string(ZELK_PEERS_DIR) + "/" + name;
}

// Looks in fixed directories and not in PATH, which often lacks the sbin directories where servers
// are installed. The first match wins.
std::string find_program(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin", "/usr/local/bin"}) {
        std::string p = std::string(dir) + "/" + name;
        if (executable(p)) return p;
    }
    return std::string();
}

int run_command(const std::string& cmd) {
    int status = system(cmd.c_str());
    // system() returns a wait status, not the exit code: exit code 3 has to be unpacked by
    // WEXITSTATUS. A shell killed by a signal gives -1.
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool make_test_pki(const TempDir& dir, TestPki* pki, std::string* error) {
    // -nodes leaves the keys without a passphrase, so servers can start unattended.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
    const std::string sign = " -CA ca.pem -CAkey ca.key -CAcreateserial -days 2";
    // The umask comes before any key is written, so only the owner can read them. The && chain
    // stops at the first failure, and the parentheses collect the output of all commands in
    // openssl.log. The directory stands in single quotes, so its path must not contain one.
    std::string script =
        "cd '" + dir.path() + "' && umask 077 && (" +
        "openssl req -x509" + ec + " -keyout ca.key -out ca.pem -subj '/CN=zelk test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
        " && openssl req -new" + ec + " -keyout server.key -out server.csr -subj /CN=localhost"
        " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > server.ext"
        " && openssl x509 -req -in server.csr" + sign + " -out server.pem -extfile server.ext"
        " && openssl req -new" + ec + " -keyout other.key -out other.csr -subj /CN=other.test"
        " && printf 'subjectAltName=DNS:other.test\\nextendedKeyUsage=serverAuth\\n' > other.ext"
        " && openssl x509 -req -in other.csr" + sign + " -out other.pem -extfile other.ext"
        " && openssl req -x509" + ec + " -keyout self.key -out self.pem -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
        ") > openssl.log 2>&1";
    if (run_command(script) != 0) {
        *error = "openssl failed: " + read_file(dir.file("openssl.log"));
        return false;
    }
    pki->ca = dir.file("ca.pem");
    pki->cert = dir.file("server.pem");
    pki->key = dir.file("server.key");
    pki->other_cert = dir.file("other.pem");
    pki->other_key = dir.file("other.key");
    pki->self_cert = dir.file("self.pem");
    pki->self_key = dir.file("self.key");
    return true;
}

TempDir* PeerTest::s_pki_dir = nullptr;
TestPki PeerTest::s_pki;
bool PeerTest::s_pki_ok = false;
std::string PeerTest::s_pki_error;

void PeerTest::SetUpTestSuite() {
    s_pki_dir = new TempDir;
    // A failure is only recorded here, so tests that use plain HTTP can still run; start_https()
    // reports it.
    s_pki_ok = make_test_pki(*s_pki_dir, &s_pki, &s_pki_error);
}

void PeerTest::TearDownTestSuite() {
    delete s_pki_dir;
    s_pki_dir = nullptr;
}

void PeerTest::TearDown() {
    // The extra CA outlives the test that set it. Left in place, it would make tests that expect
    // an untrusted certificate depend on the order in which they run.
    QUV::SSLContext::set_extra_ca_file("");
}

void PeerTest::start(PeerProcess& p, const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {python3(), peer_script(script)};
    argv.insert(argv.end(), args.begin(), args.end());
    // The counter gives each peer of a test its own error file, peer1.err, peer2.err and so on,
    // which is shown if no port line arrives.
    std::string err = m_dir.file("peer" + std::to_string(++m_peers) + ".err");
    ASSERT_TRUE(p.start(argv, err));
    ASSERT_TRUE(p.wait_for_port_line(20000)) << read_file(err);
}

void PeerTest::start_http(PeerProcess& p) {
    start(p, "http_peer.py", {"--root", m_dir.path()});
}

void PeerTest::start_https(PeerProcess& p, const std::string& cert, const std::string& key) {
    ASSERT_TRUE(s_pki_ok) << s_pki_error;
    start(p, "http_peer.py", {"--cert", cert, "--key", key, "--root", m_dir.path()});
}

std::string PeerTest::url(const PeerProcess& p, const std::string& path, const char* scheme, const char* host) {
    return std::string(scheme) + "://" + host + ":" + std::to_string(p.port()) + path;
}

}  // namespace zelk_test
