// The SOCKS client against real SOCKS servers from the distribution (dante's danted for SOCKS 4
// and 5, microsocks for SOCKS 5 with user and password), each started by the test on 127.0.0.1
// and relaying to a loopback echo server.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "socket_test_util.h"
#include "test_support.h"
#include "zelk/sys/networking.h"

using namespace QUV;
using sock_test::Fd;

namespace {

// Runs the SOCKS client end to end: an installed server is started as a child process on a free
// loopback port, the client connects through it, and data goes to an echo server and back. A
// fixture for each server looks the program up, skips its tests when it is not installed, and
// hands the command line to a ServerProcess. The test bodies depend on wait_ready() having
// succeeded in SetUp. Server output lands in the fixture's temporary directory and is printed when
// a start or a connection fails.
std::string find_program(const char* name) {
    std::vector<std::string> dirs = {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin", "/usr/local/bin"};
    if (const char* path = getenv("PATH")) {
        std::string p = path;
        size_t start = 0;
        while (start <= p.size()) {
            size_t end = p.find(':', start);
            if (end == std::string::npos) end = p.size();
            // Each entry goes to the front, so PATH is searched before the fixed directories but
            // from its end: "/a:/b" gives /b, /a, /usr/sbin and so on. Empty entries are dropped.
            if (end > start) dirs.insert(dirs.begin(), p.substr(start, end - start));
            start = end + 1;
        }
    }
    for (const std::string& d : dirs) {
        std::string full = d + "/" + name;
        if (access(full.c_str(), X_OK) == 0) return full;
    }
    return std::string();
}

// Adds a number below 10^12 to the prefix, so the token holds just the prefix and digits and fits
// a command line without quoting. It stays far below the 255 bytes a SOCKS 5 user or password may
// have.
std::string random_token(const char* prefix) {
    std::random_device rd;
    std::mt19937_64 gen(rd());
    return prefix + std::to_string(gen() % 1000000000000ull);
}

// A server process of the test: started with its output in `dir`, waited for until its port
// accepts connections, stopped by its process id.
class ServerProcess {
public:
    // Forks at once. argv[0] must be a path, as execv does not search PATH. If fork fails, m_pid
    // is -1, which wait_ready() reports as false and stop() ignores.
    ServerProcess(const std::vector<std::string>& argv, const std::string& dir, unsigned short port)
        : m_port(port), m_output(dir + "/server.out") {
        // The pointer array is built before the fork, so the child allocates nothing for it. It
        // points into argv's strings, which exec copies, and the null entry ends the list.
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            int out = open(m_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            int null_in = open("/dev/null", O_RDONLY);
            if (null_in >= 0) dup2(null_in, 0);
            execv(args[0], args.data());
            // Reached when execv failed. _exit skips the exit handlers and stdio buffers inherited
            // from the test process; the parent notices the ended child in wait_ready().
            _exit(127);
        }
    }
    ~ServerProcess() { stop(); }

    // True once the port accepts a connection; false when the process ended or the bound passed.
    bool wait_ready() {
        long start = sock_test::mono_ms();
        while (sock_test::mono_ms() - start < sock_test::kBoundMs) {
            int status = 0;
            // With WNOHANG, waitpid gives 0 while the child runs and its id once it has ended.
            // That call also reaps the child, so m_pid is cleared to keep stop() from signalling
            // an id the system may have reused.
            if (m_pid <= 0 || waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            // A new socket for each attempt, because the state of a socket after a failed connect
            // is unspecified.
            Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            struct sockaddr_in addr = {};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(m_port);
            if (connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
            usleep(10000);
        }
        return false;
    }

    // Asks with SIGTERM, polls until the child is reaped, and uses SIGKILL once kBoundMs has
    // passed. Clearing m_pid makes a second call do nothing, which the destructor relies on after
    // TearDown.
    void stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        long start = sock_test::mono_ms();
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (sock_test::mono_ms() - start > sock_test::kBoundMs) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            usleep(5000);
        }
        m_pid = -1;
    }

    std::string output() const { return zelk_test::read_file(m_output); }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    pid_t m_pid = -1;
    unsigned short m_port;
    std::string m_output;
};

// Sends a line through the proxied socket and expects it back from the echo server.
void expect_echo(sys_socket_t sock, const std::string& line) {
    int n = 0;
    ASSERT_EQ(sys_write_socket_complete(sock, line.data(), static_cast<int>(line.size()), &n, 5000), 0);
    // Sized like the line, so the read asks for exactly the bytes that were sent. A failed ASSERT
    // leaves this helper but not the test that called it.
    std::string back(line.size(), 0);
    ASSERT_EQ(sys_read_complete(sock, &back[0], static_cast<int>(back.size()), &n, 5000), 0);
    EXPECT_EQ(back, line);
}

// Runs danted with a configuration written for each test. Members are destroyed in reverse order,
// so the server is stopped before the directory holding its files goes away.
class Dante : public ::testing::Test {
protected:
    void SetUp() override {
        std::string program = find_program("danted");
        if (program.empty()) GTEST_SKIP() << "danted is not installed (Debian package dante-server)";
        // The configuration names the current user for both roles, so danted needs no other
        // account.
        const struct passwd* pw = getpwuid(getuid());
        ASSERT_NE(pw, nullptr);
        port = static_cast<unsigned short>(zelk_test::free_loopback_port());
        std::string conf = dir.file("danted.conf");
        zelk_test::write_file(conf,
                              "logoutput: " + dir.file("danted.log") + "\n"
                              "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
                              "external: 127.0.0.1\n"
                              "clientmethod: none\n"
                              "socksmethod: none\n"
                              "user.privileged: " + pw->pw_name + "\n"
                              "user.unprivileged: " + pw->pw_name + "\n"
                              "client pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n"
                              "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }\n");
        server.reset(new ServerProcess({program, "-f", conf, "-p", dir.file("danted.pid")}, dir.path(), port));
        ASSERT_TRUE(server->wait_ready()) << server->output() << zelk_test::read_file(dir.file("danted.log"));
    }
    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp, when there may be no server.
        if (server) server->stop();
    }
    zelk_test::TempDir dir;
    unsigned short port = 0;
    std::unique_ptr<ServerProcess> server;
    sock_test::EchoServer echo;
};

TEST_F(Dante, Socks5WithoutCredentials) {
    sys_socket_t s = -1;
    std::string bound;
    const std::string dest = "127.0.0.1:" + std::to_string(echo.port());
    ASSERT_EQ(sys_tcp_connect_socks(&s, server->address().c_str(), dest.c_str(), SOCKS_PROTOCOL_5, nullptr, nullptr,
                                    5000, &bound),
              0)
        << zelk_test::read_file(dir.file("danted.log"));
    Fd guard(s);
    // The port is picked while connecting, so just the address part is compared.
    EXPECT_EQ(bound.rfind("127.0.0.1:", 0), 0u) << bound;
    expect_echo(s, "through socks 5\n");
    // The whole block is written before any of it is read back, so the sockets on the way have to
    // buffer what is already echoed.
    expect_echo(s, std::string(100000, 'x'));
}

TEST_F(Dante, Socks4) {
    sys_socket_t s = -1;
    const std::string dest = "localhost:" + std::to_string(echo.port());
    ASSERT_EQ(sys_tcp_connect_socks(&s, server->address().c_str(), dest.c_str(), SOCKS_PROTOCOL_4, "someone", nullptr,
                                    5000, nullptr),
              0)
        << zelk_test::read_file(dir.file("danted.log"));
    Fd guard(s);
    expect_echo(s, "through socks 4\n");
}

TEST_F(Dante, RefusedDestination) {
    // Opening a listener and closing it again yields an address where nothing listens, so the
    // server's own connect is refused.
    sock_test::Listener gone;
    const std::string dest = gone.address();
    gone.close_now();
    for (int version : {SOCKS_PROTOCOL_4, SOCKS_PROTOCOL_5}) {
        zelk_test::LogCapture log;
        // A value that is neither valid here nor SYS_INVALID_SOCKET, so the check below shows that
        // the client wrote to it.
        sys_socket_t s = 1234;
        int rc = sys_tcp_connect_socks(&s, server->address().c_str(), dest.c_str(), version, nullptr, nullptr, 5000,
                                       nullptr);
        // SOCKS 4 has just a general refusal code, hence -1. SOCKS 5 has a reply code for a
        // refused connection, which the client turns into its own error.
        EXPECT_EQ(rc, version == SOCKS_PROTOCOL_4 ? -1 : SYS_ERROR_ECONNREFUSED) << version;
        EXPECT_EQ(s, SYS_INVALID_SOCKET);
    }
}

// Runs microsocks, which takes its settings from the command line, with a new user and password
// for each test.
class MicroSocks : public ::testing::Test {
protected:
    void SetUp() override {
        std::string program = find_program("microsocks");
        if (program.empty()) GTEST_SKIP() << "microsocks is not installed (Debian package microsocks)";
        user = random_token("u");
        pass = random_token("p");
        port = static_cast<unsigned short>(zelk_test::free_loopback_port());
        server.reset(new ServerProcess({program, "-i", "127.0.0.1", "-p", std::to_string(port), "-u", user, "-P", pass},
                                       dir.path(), port));
        ASSERT_TRUE(server->wait_ready()) << server->output();
    }
    void TearDown() override {
        if (server) server->stop();
    }
    zelk_test::TempDir dir;
    std::string user, pass;
    unsigned short port = 0;
    std::unique_ptr<ServerProcess> server;
    sock_test::EchoServer echo;
};

TEST_F(MicroSocks, Socks5WithUserAndPassword) {
    const std::string dest = "127.0.0.1:" + std::to_string(echo.port());
    sys_socket_t s = -1;
    std::string bound;
    ASSERT_EQ(sys_tcp_connect_socks5(&s, server->address().c_str(), dest.c_str(), user.c_str(), pass.c_str(), 5000,
                                     &bound),
              0)
        << server->output();
    Fd guard(s);
    EXPECT_FALSE(bound.empty());
    expect_echo(s, "through socks 5 with a password\n");
}

TEST_F(MicroSocks, WrongOrMissingCredentialsAreRefused) {
    const std::string dest = "127.0.0.1:" + std::to_string(echo.port());
    zelk_test::LogCapture log;
    struct Case {
        const char* name;
        const char* user;
        const char* pass;
    } cases[] = {
        {"wrong password", user.c_str(), "not-the-password"},
        {"no credentials", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        sys_socket_t s = 1234;
        EXPECT_EQ(sys_tcp_connect_socks5(&s, server->address().c_str(), dest.c_str(), c.user, c.pass, 5000, nullptr),
                  SYS_ERROR_EACCESS)
            << c.name;
        EXPECT_EQ(s, SYS_INVALID_SOCKET) << c.name;
    }
    EXPECT_EQ(log.all().find(pass), std::string::npos);
}

}  // namespace
