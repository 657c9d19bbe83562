// Names, ports, addresses and their text forms.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <sstream>

#include "socket_test_util.h"
#include "test_support.h"
#include "zelk/sys/networking.h"

using namespace QUV;
using sock_test::Fd;

namespace {

// Feeds each text to both lookup forms. The default 7 differs from every expected address, so
// getting it back would reveal a failed lookup.
TEST(SockNameToIp, NumericAndLocalNames) {
    struct Case {
        const char* text;
        unsigned expected;
    } cases[] = {
        {"10.1.2.3", 0x0A010203u},
        {"127.0.0.1", SYS_LOCALHOST},
        {"0.0.0.0", 0u},
        {"255.255.255.255", 0xFFFFFFFFu},  // goes through the host lookup
        {"0x7f.1", 0x7F000001u},           // short and hexadecimal forms as inet_addr reads them
        {"localhost", SYS_LOCALHOST},
    };
    for (const Case& c : cases) {
        unsigned ip = 12345;
        EXPECT_EQ(sys_name_to_ip(c.text, &ip), 0) << c.text;
        EXPECT_EQ(ip, c.expected) << c.text;
        EXPECT_EQ(sys_name_to_ip_w_default(c.text, 7), c.expected) << c.text;
    }
}

TEST(SockNameToIp, UnknownNameFailsAndKeepsOutput) {
    // Elsewhere the lookup could go out to a real name server, making the result depend on the
    // network.
    if (!zelk_test::in_private_netns()) GTEST_SKIP() << "unknown names are looked up only in the private network namespace";
    unsigned ip = 0xDEADBEEF;
    EXPECT_NE(sys_name_to_ip("no-such-host.invalid", &ip), 0);
    // A caller can preset a fallback address and keep it when the lookup fails.
    EXPECT_EQ(ip, 0xDEADBEEFu);
    EXPECT_EQ(sys_name_to_ip_w_default("no-such-host.invalid", 42u), 42u);
}

// Covers plain numbers, numbers with trailing text, numbers out of range and service names with or
// without a protocol.
TEST(SockNameToPort, NumbersAndServices) {
    struct Case {
        const char* text;
        // 22 is EINVAL on Linux. Cut to 16 bits, 70000 would become 70000 - 65536 = 4464, a valid
        // but wrong port, which is why the range is checked before storing.
        int rc;
        unsigned short expected;  // when rc is 0; else the untouched preset 4321
    } cases[] = {
        {"8080", 0, 8080},
        {"0", 0, 0},
        {"65535", 0, 65535},
        {"80/tcp", 0, 80},     // the number stops at the slash
        {"443abc", 0, 443},
        {"70000", 22, 4321},   // out of range: refused, never wrapped to another port
        {"65536", 22, 4321},
        {"99999999999999999999999", 22, 4321},
        {"http", 0, 80},
        {"ssh/tcp", 0, 22},
        {"domain/udp", 0, 53},
    };
    for (const Case& c : cases) {
        unsigned short port = 4321;
        EXPECT_EQ(sys_name_to_port(c.text, &port), c.rc) << c.text;
        // One expression checks both rules: success stores the port, failure leaves 4321.
        EXPECT_EQ(port, c.rc == 0 ? c.expected : 4321) << c.text;
    }
    // The default stands in for a number out of range, too, not just for an unknown name.
    EXPECT_EQ(sys_name_to_port_w_default("70000", 9), 9);
    EXPECT_EQ(sys_name_to_port_w_default("8080", 9), 8080);
}

// A known service with an unknown protocol has to fail as well, instead of falling back to another
// protocol. The exact error code is left open; what counts is that it is not zero.
TEST(SockNameToPort, UnknownServiceFailsAndKeepsOutput) {
    for (const char* text : {"no-such-service", "no-such-service/tcp", "http/no-such-proto", ""}) {
        unsigned short port = 4321;
        EXPECT_NE(sys_name_to_port(text, &port), 0) << text;
        EXPECT_EQ(port, 4321) << text;
    }
}

TEST(SockNameToPort, ServiceKnownOnlyForUdpIsFoundBySecondLookup) {
    // "bootps" (67) is listed for UDP only in the system's services table.
    unsigned short port = 0;
    // The case means something only where the TCP lookup fails. The name without a protocol then
    // has to find the UDP entry by itself.
    if (sys_name_to_port("bootps/tcp", &port) == 0) GTEST_SKIP() << "this services table lists bootps for TCP";
    ASSERT_EQ(sys_name_to_port("bootps", &port), 0);
    EXPECT_EQ(port, 67);
}

TEST(SockParseIpPort, Table) {
    struct Case {
        const char* text;
        // 0 stands for no default, so a text without a port is then an error.
        unsigned short def_port;
        // -2 is a marker of this table for any non-zero result; the other values, -1 included, are
        // compared exactly.
        int rc;
        unsigned ip;
        unsigned short port;
    } cases[] = {
        {"10.1.2.3:80", 0, 0, 0x0A010203u, 80},
        {"localhost:8080", 0, 0, SYS_LOCALHOST, 8080},
        {"127.0.0.1:http", 0, 0, SYS_LOCALHOST, 80},
        {"10.1.2.3", 9000, 0, 0x0A010203u, 9000},
        {"10.1.2.3", 0, -1, 1u, 2},          // no port and no default: nothing written
        {"10.1.2.3:70000", 0, 22, 0x0A010203u, 2},
        {"10.1.2.3:no-such-service", 0, -2, 0x0A010203u, 2},  // any non-zero; port untouched
    };
    for (const Case& c : cases) {
        unsigned ip = 1;
        unsigned short port = 2;
        int rc = sys_parse_ip_port(c.text, &ip, &port, c.def_port);
        if (c.rc == -2) {
            EXPECT_NE(rc, 0) << c.text;
        } else {
            EXPECT_EQ(rc, c.rc) << c.text;
        }
        EXPECT_EQ(ip, c.ip) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(SockParseIpPort, AddressErrorWinsOverPortError) {
    if (!zelk_test::in_private_netns()) GTEST_SKIP() << "unknown names are looked up only in the private network namespace";
    unsigned ip = 1;
    unsigned short port = 2;
    // The resolver's error code can vary between systems, so it is taken from a direct lookup and
    // used as the expected value below.
    int name_rc = sys_name_to_ip("no-such-host.invalid", &ip);
    ASSERT_NE(name_rc, 0);
    // The port alone would give 22, as in the table above. Getting name_rc shows which of the two
    // errors is reported.
    EXPECT_EQ(sys_parse_ip_port("no-such-host.invalid:70000", &ip, &port, 0), name_rc);
    // A bare name with a default port stores the port even when the host lookup fails.
    EXPECT_EQ(sys_parse_ip_port("no-such-host.invalid", &ip, &port, 9000), name_rc);
    EXPECT_EQ(port, 9000);
    EXPECT_EQ(ip, 1u);
}

TEST(SockParseIpPort, LongInputIsCutNotOverrun) {
    // 12 characters of real input and 2000 of filler. The port number ends at the first 'x', so a
    // cut anywhere in the filler does not change the result.
    std::string text = "127.0.0.1:80" + std::string(2000, 'x');
    unsigned ip = 0;
    unsigned short port = 0;
    EXPECT_EQ(sys_parse_ip_port(text.c_str(), &ip, &port, 0), 0);
    EXPECT_EQ(ip, SYS_LOCALHOST);
    EXPECT_EQ(port, 80);
}

TEST(SockIpText, Formatters) {
    struct Case {
        unsigned ip;
        unsigned short port;
        const char* ip_text;
        const char* ip_port_text;
    } cases[] = {
        {0u, 0, "0.0.0.0", "0.0.0.0:0"},
        {0xFFFFFFFFu, 65535, "255.255.255.255", "255.255.255.255:65535"},
        {0x0A010203u, 80, "10.1.2.3", "10.1.2.3:80"},
        {SYS_LOCALHOST, 1, "127.0.0.1", "127.0.0.1:1"},
    };
    for (const Case& c : cases) {
        // The extra 8 bytes let an overlong text show up in the length check instead of running
        // past the array at once.
        char buff[SYS_MAX_IP_PORT_STRING + 8];
        // With no zero bytes in the buffer beforehand, a missing terminator makes the string
        // comparison fail.
        memset(buff, 'Z', sizeof buff);
        EXPECT_EQ(sys_ip_to_string(c.ip, buff), static_cast<int>(strlen(c.ip_text)));
        EXPECT_STREQ(buff, c.ip_text);
        EXPECT_EQ(sys_ip_port_to_string(c.ip, c.port, buff), static_cast<int>(strlen(c.ip_port_text)));
        EXPECT_STREQ(buff, c.ip_port_text);
        EXPECT_LT(strlen(buff), static_cast<size_t>(SYS_MAX_IP_PORT_STRING));
        EXPECT_EQ(sys_ip_to_string(c.ip), c.ip_text);
        EXPECT_EQ(sys_ip_port_to_string(c.ip, c.port), c.ip_port_text);

        std::ostringstream os;
        os << ip_address(c.ip, c.port);
        // Streaming an ip_address leaves out a port of 0, while sys_ip_port_to_string writes it as
        // ":0".
        EXPECT_EQ(os.str(), c.port ? c.ip_port_text : c.ip_text);
    }
}

TEST(SockHostName, MatchesSystemAndFallsBackTerminated) {
    char sys_name[512] = {};
    ASSERT_EQ(gethostname(sys_name, sizeof sys_name), 0);
    EXPECT_EQ(sys_gethostname(), sys_name);

    char name[512];
    EXPECT_EQ(sys_gethostname(name, sizeof name), 0);
    EXPECT_STREQ(name, sys_name);

    // A buffer too small for the name: the fallback is "localhost", cut to fit and terminated.
    size_t len = strlen(sys_name);
    // Capturing has to begin before the failing call, whose log line is checked at the end.
    zelk_test::LogCapture log;
    char small[8];
    memset(small, 'Z', sizeof small);
    // A name of len characters needs len + 1 bytes, so a size of at most len is too small on any
    // host. With a longer name, size is 5 and the fallback becomes "loca" plus terminator.
    int size = static_cast<int>(std::min<size_t>(len, 5));
    EXPECT_NE(sys_gethostname(small, size), 0);
    EXPECT_EQ(std::string(small), std::string("localhost").substr(0, static_cast<size_t>(size - 1)));
    // The first byte past the given size must still hold its fill value.
    EXPECT_EQ(small[size], 'Z');
    EXPECT_NE(log.text().find("sys_gethostname() errno: "), std::string::npos);
}

TEST(SockHostName, FallbackInNineBytesIsTerminated) {
    // Nine bytes hold "localhost" only without its terminator; needs a host name longer than
    // that, set in a private host-name namespace of a child process.
    zelk_test::ChildResult r = zelk_test::run_in_child([] {
        // Creating the namespace takes privileges the test may lack. Code 77 is this test's own
        // sign for that and is turned into a skip in the parent. The child also keeps the changed
        // name away from the other tests.
        if (unshare(CLONE_NEWUTS) != 0) return 77;
        const char long_name[] = "a-host-name-longer-than-nine";
        // sizeof counts the terminator, which is not part of the name.
        if (sethostname(long_name, sizeof long_name - 1) != 0) return 77;
        char buff[16];
        memset(buff, 'Z', sizeof buff);
        if (sys_gethostname(buff, 9) == 0) return 1;
        // Eight characters and the terminator fill the nine bytes exactly; byte 9 is the first one
        // outside and must stay 'Z'.
        if (strcmp(buff, "localhos") != 0) return 2;
        if (buff[9] != 'Z') return 3;
        return 0;
    });
    ASSERT_TRUE(r.exited);
    if (r.exit_code == 77) GTEST_SKIP() << "no private host-name namespace here";
    EXPECT_EQ(r.exit_code, 0);
}

// Gives each test a fresh loopback connection. The listener is a member and stays alive for the
// whole test, so its port can still be compared with the addresses of the pair.
class SockConnectedPair : public ::testing::Test {
protected:
    // Connecting before accepting works in one thread because the kernel queues the finished
    // connection. A failed ASSERT here makes gtest skip the test body.
    void SetUp() override {
        client.reset(socket(AF_INET, SOCK_STREAM, 0));
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(listener.port());
        ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        server.reset(listener.accept_one());
        ASSERT_GE(server.get(), 0);
    }
    sock_test::Listener listener;
    Fd client, server;
};

TEST_F(SockConnectedPair, LocalAndPeerAddresses) {
    unsigned ip = 0;
    unsigned short port = 0;
    ASSERT_EQ(sys_getsockname(server.get(), &ip, &port), 0);
    EXPECT_EQ(ip, SYS_LOCALHOST);
    // An accepted socket keeps the local port of its listener; no new one is assigned.
    EXPECT_EQ(port, listener.port());

    unsigned client_ip = 0;
    unsigned short client_port = 0;
    // The client was not bound, so the kernel chose its port during connect. It has to be asked
    // for before it can be compared with what the server sees as its peer.
    ASSERT_EQ(sys_getsockname(client.get(), &client_ip, &client_port), 0);
    ASSERT_EQ(sys_getpeername(server.get(), &ip, &port), 0);
    EXPECT_EQ(ip, client_ip);
    EXPECT_EQ(port, client_port);
}

TEST_F(SockConnectedPair, PeerHostName) {
    // The reverse lookup of 127.0.0.1 must come from the hosts file, never from the network.
    std::string hosts = zelk_test::read_file("/etc/hosts");
    // Skips only when both hold: real network access is possible and the hosts file has no entry
    // that would answer the lookup locally.
    if (!zelk_test::in_private_netns() && hosts.find("127.0.0.1") == std::string::npos)
        GTEST_SKIP() << "127.0.0.1 is not in the hosts file";
    unsigned ip = 0;
    unsigned short client_port = 0;
    ASSERT_EQ(sys_getsockname(client.get(), &ip, &client_port), 0);
    std::string host;
    unsigned short port = 0;
    ASSERT_EQ(sys_getpeername(server.get(), &host, &port), 0);
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(port, client_port);
    // The combined form must agree with the separate outputs, joined by a colon.
    EXPECT_EQ(sys_get_peer_hostname_port(server.get()), host + ":" + std::to_string(client_port));
}

TEST(SockPeerName, UnconnectedSocketFailsWithoutTouchingOutputs) {
    Fd s(socket(AF_INET, SOCK_STREAM, 0));
    unsigned ip = 7;
    unsigned short port = 8;
    EXPECT_EQ(sys_getpeername(s.get(), &ip, &port), 107);  // ENOTCONN
    EXPECT_EQ(ip, 7u);
    EXPECT_EQ(port, 8);
    std::string host = "keep";
    // The overload that returns a host name has to stop at the missing peer as well, before it
    // changes the string.
    EXPECT_EQ(sys_getpeername(s.get(), &host, &port), 107);
    EXPECT_EQ(host, "keep");
    EXPECT_EQ(sys_getsockname(-1, &ip, &port), SYS_ERROR_EBADF);

    zelk_test::LogCapture log;
    // This form has no error code to return, so failure shows as an empty string and the cause
    // goes to the log as a warning.
    EXPECT_EQ(sys_get_peer_hostname_port(s.get()), "");
    std::string text = log.text();
    EXPECT_NE(text.find("WARN"), std::string::npos);
    EXPECT_NE(text.find("sys_getpeername() err = 107"), std::string::npos);
}

}  // namespace
