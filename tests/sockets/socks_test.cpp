// The SOCKS client against a scripted proxy on loopback that checks every byte. Addresses such
// as 10.1.2.3 appear only inside the requests: every connection goes to 127.0.0.1.

#include <gtest/gtest.h>
#include <unistd.h>

#include "peer_process.h"
#include "socket_test_util.h"
#include "test_support.h"
#include "zelk/Logger.h"
#include "zelk/sys/networking.h"

using namespace QUV;
using sock_test::hex_bytes;
using sock_test::Fd;
using sock_test::to_hex;
using Peer = sock_test::ScriptedPeer;

namespace {

// Drives the SOCKS 4 and 5 client against a scripted peer that waits for a set number of bytes,
// sends a canned reply and collects whatever else arrives. The socks4() and socks5() helpers call
// the client and return a Result whose socket and bound address start at marker values, so a test
// can tell an output left alone from one that was set. Tests join the peer before they look at
// what it recorded. Argument errors use a plain listener instead, which must see no connection.
// The last tests cover time limits, choice of version, log contents and a slow proxy in its own
// process.
struct Result {
    int rc = 0;
    sys_socket_t sock = 1234;
    std::string bound = "untouched";
    long ms = 0;
};

// Times the call on the monotonic clock, so tests of the limit can check how long it took as well
// as what it returned.
Result socks5(const std::string& proxy, const char* dest, const char* user = nullptr, const char* pass = nullptr,
              int timeout_ms = 5000) {
    Result r;
    long start = sock_test::mono_ms();
    r.rc = sys_tcp_connect_socks5(&r.sock, proxy.c_str(), dest, user, pass, timeout_ms, &r.bound);
    r.ms = sock_test::mono_ms() - start;
    return r;
}

// The SOCKS 4 call has no place for a bound address, so Result::bound keeps "untouched".
Result socks4(const std::string& proxy, const char* dest, const char* user = nullptr, int timeout_ms = 5000) {
    Result r;
    long start = sock_test::mono_ms();
    r.rc = sys_tcp_connect_socks4(&r.sock, proxy.c_str(), dest, user, timeout_ms);
    r.ms = sock_test::mono_ms() - start;
    return r;
}

// Reads what the destination sends through the proxy, to show the stream is positioned there.
std::string read_through(sys_socket_t sock, size_t n) {
    std::string out(n, 0);
    int got = 0;
    // On failure the string is cut to the bytes that arrived, so a mismatch prints those and not
    // the zero padding.
    if (sys_read_complete(sock, &out[0], static_cast<int>(n), &got, 5000) != 0) out.resize(static_cast<size_t>(got));
    return out;
}

// A failed query counts as not blocking, so it cannot pass the tests that require a blocking
// socket.
bool is_blocking(int fd) {
    bool b = false;
    return sys_so_get_blocking(fd, &b) == 0 && b;
}

// A SOCKS 4 reply is eight bytes: a zero, the code (5A means granted), then port and address, both
// zero here.
const char* const kGrant4 = "00 5A 00 00 00 00 00 00";
// Version 5, one method offered, method 00 (no authentication).
const char* const kGreetNone = "05 01 00";
const char* const kReq10_1_2_3_80 = "05 01 00 01 0A 01 02 03 00 50";
const char* const kReplyOkV4 = "05 00 00 01 7F 00 00 01 1F 90";

// ---- SOCKS 4 and 4A ----

TEST(Socks4, RequestBytesAndGrantedStream) {
    // The request is 04 01, port, address, user id and a closing zero. Port 80 becomes 00 50, and
    // user "u" becomes 75 00. A null and an empty user give the same bytes, just the zero.
    struct Case {
        const char* dest;
        const char* user;
        const char* request;
    } cases[] = {
        {"10.1.2.3:80", "u", "04 01 00 50 0A 01 02 03 75 00"},
        {"10.1.2.3:80", nullptr, "04 01 00 50 0A 01 02 03 00"},
        {"10.1.2.3:80", "", "04 01 00 50 0A 01 02 03 00"},
        {"127.0.0.1:65535", "ab", "04 01 FF FF 7F 00 00 01 61 62 00"},
        {"10.1.2.3:http", "u", "04 01 00 00 0A 01 02 03 75 00"},  // no leading digits: port 0
    };
    for (const Case& c : cases) {
        const std::string req = hex_bytes(c.request);
        // "hello" goes out in the same send as the grant, so a client that read past the eight
        // reply bytes would swallow part of the destination's data.
        Peer peer({Peer::expect(req.size()), Peer::send(hex_bytes(kGrant4) + "hello"), Peer::drain()});
        Result r = socks4(peer.address(), c.dest, c.user);
        EXPECT_EQ(r.rc, 0) << c.dest;
        ASSERT_GE(r.sock, 0) << c.dest;
        EXPECT_TRUE(is_blocking(r.sock));
        EXPECT_EQ(read_through(r.sock, 5), "hello");
        // Closing comes before join(): it gives the peer's drain step the end of the stream.
        close(r.sock);
        peer.join();
        ASSERT_EQ(peer.received().size(), 1u);
        EXPECT_EQ(to_hex(peer.received()[0], " "), to_hex(req, " ")) << c.dest;
        EXPECT_EQ(peer.drained(), "");  // nothing beyond the request
    }
}

// The request is 8 fixed bytes, 600 of user id and the closing zero, 609 in all, and must arrive
// whole.
TEST(Socks4, LongUserIdOutgrowsTheInlineBuffer) {
    std::string user(600, 'x');
    std::string req = hex_bytes("04 01 00 50 0A 01 02 03") + user + std::string(1, '\0');
    Peer peer({Peer::expect(req.size()), Peer::send(hex_bytes(kGrant4)), Peer::drain()});
    Result r = socks4(peer.address(), "10.1.2.3:80", user.c_str());
    EXPECT_EQ(r.rc, 0);
    close(r.sock);
    peer.join();
    EXPECT_EQ(to_hex(peer.received()[0], " "), to_hex(req, " "));
}

TEST(Socks4, NameThatDoesNotResolveLocallyGoesToTheProxy) {
    // Elsewhere the lookup would go to whatever resolver the machine uses, and its answer would
    // decide the outcome.
    if (!zelk_test::in_private_netns()) GTEST_SKIP() << "unknown names are looked up only in the private network namespace";
    const std::string host = "no-such-host.invalid";
    std::string req = hex_bytes("04 01 01 BB 00 00 00 01 61 62 00") + host + std::string(1, '\0');
    Peer peer({Peer::expect(req.size()), Peer::send(hex_bytes(kGrant4)), Peer::drain()});
    Result r = socks4(peer.address(), (host + ":443").c_str(), "ab");
    EXPECT_EQ(r.rc, 0);
    close(r.sock);
    peer.join();
    EXPECT_EQ(to_hex(peer.received()[0], " "), to_hex(req, " "));
}

// Each code other than 5A listed here ends in -1 and a closed socket; the codes differ just in the
// log record.
TEST(Socks4, RefusalsCloseTheSocket) {
    struct Case {
        const char* code;
        const char* record;
    } cases[] = {
        {"5B", "SOCKS request rejected"},
        {"5C", "SOCKS gateway requires identd"},
        {"5D", "SOCKS gateway requires identd"},
        {"00", "SOCKS gateway requires identd"},
    };
    for (const Case& c : cases) {
        zelk_test::LogCapture log;
        // Ten bytes are the 8 fixed ones, "u" and the closing zero.
        Peer peer({Peer::expect(10), Peer::send(hex_bytes((std::string("00 ") + c.code + " 00 00 00 00 00 00").c_str())),
                   Peer::drain()});
        Result r = socks4(peer.address(), "10.1.2.3:80", "u");
        EXPECT_EQ(r.rc, -1) << c.code;
        EXPECT_EQ(r.sock, SYS_INVALID_SOCKET) << c.code;
        peer.join();
        // The test holds no socket it could close, so the end of stream seen by the peer comes
        // from the client.
        EXPECT_TRUE(peer.saw_eof()) << c.code;
        EXPECT_NE(log.text().find(c.record), std::string::npos) << c.code << "\n" << log.text();
    }
}

// ---- SOCKS 5 ----

TEST(Socks5, ConnectWithoutCredentials) {
    // The full exchange is a 3-byte greeting, a 2-byte choice of method, a 10-byte request and a
    // 10-byte reply. "DATA" is glued to the reply to show that the client stops reading at the
    // reply's end.
    Peer peer({Peer::expect(3), Peer::send(hex_bytes("05 00")), Peer::expect(10), Peer::send(hex_bytes(kReplyOkV4) + "DATA"),
               Peer::drain()});
    Result r = socks5(peer.address(), "10.1.2.3:80");
    EXPECT_EQ(r.rc, 0);
    ASSERT_GE(r.sock, 0);
    EXPECT_TRUE(is_blocking(r.sock));
    EXPECT_EQ(r.bound, "127.0.0.1:8080");
    EXPECT_EQ(read_through(r.sock, 4), "DATA");
    close(r.sock);
    peer.join();
    ASSERT_EQ(peer.received().size(), 2u);
    EXPECT_EQ(to_hex(peer.received()[0], " "), kGreetNone);
    EXPECT_EQ(to_hex(peer.received()[1], " "), kReq10_1_2_3_80);
    EXPECT_EQ(peer.drained(), "");
}

// An empty string counts as missing, so each of these pairs must produce the same greeting as no
// credentials at all, without method 02.
TEST(Socks5, CredentialsAreOfferedOnlyWhenBothAreGiven) {
    struct Case {
        const char* user;
        const char* pass;
    } cases[] = {{"u", nullptr}, {nullptr, "p"}, {"u", ""}, {"", "p"}, {nullptr, nullptr}};
    for (const Case& c : cases) {
        Peer peer({Peer::expect(3), Peer::send(hex_bytes("05 00")), Peer::expect(10), Peer::send(hex_bytes(kReplyOkV4)),
                   Peer::drain()});
        Result r = socks5(peer.address(), "10.1.2.3:80", c.user, c.pass);
        EXPECT_EQ(r.rc, 0);
        close(r.sock);
        peer.join();
        EXPECT_EQ(to_hex(peer.received()[0], " "), kGreetNone);
    }
}

// With credentials the greeting grows to 4 bytes, 05 02 00 02: two methods, none and user with
// password. If the server picks 02, the client sends 01, then each value behind its length: "u"
// and "p" become 01 75 01 70.
TEST(Socks5, UserPasswordSubNegotiation) {
    // Accepted.
    {
        Peer peer({Peer::expect(4), Peer::send(hex_bytes("05 02")), Peer::expect(5), Peer::send(hex_bytes("01 00")),
                   Peer::expect(10), Peer::send(hex_bytes(kReplyOkV4)), Peer::drain()});
        Result r = socks5(peer.address(), "10.1.2.3:80", "u", "p");
        EXPECT_EQ(r.rc, 0);
        close(r.sock);
        peer.join();
        ASSERT_EQ(peer.received().size(), 3u);
        EXPECT_EQ(to_hex(peer.received()[0], " "), "05 02 00 02");
        EXPECT_EQ(to_hex(peer.received()[1], " "), "01 01 75 01 70");
        EXPECT_EQ(to_hex(peer.received()[2], " "), kReq10_1_2_3_80);
    }
    // The server may still choose no authentication.
    {
        Peer peer({Peer::expect(4), Peer::send(hex_bytes("05 00")), Peer::expect(10), Peer::send(hex_bytes(kReplyOkV4)),
                   Peer::drain()});
        Result r = socks5(peer.address(), "10.1.2.3:80", "u", "p");
        EXPECT_EQ(r.rc, 0);
        close(r.sock);
        peer.join();
        // The second message is already the connect request, so the credentials were not sent to a
        // server that did not ask for them.
        EXPECT_EQ(to_hex(peer.received()[1], " "), kReq10_1_2_3_80);
    }
    // Refused credentials: 13, socket closed, nothing more sent.
    {
        Peer peer({Peer::expect(4), Peer::send(hex_bytes("05 02")), Peer::expect(5), Peer::send(hex_bytes("01 01")),
                   Peer::drain()});
        Result r = socks5(peer.address(), "10.1.2.3:80", "u", "p");
        EXPECT_EQ(r.rc, SYS_ERROR_EACCESS);
        EXPECT_EQ(r.sock, SYS_INVALID_SOCKET);
        peer.join();
        EXPECT_TRUE(peer.saw_eof());
        EXPECT_EQ(peer.drained(), "");
    }
    // 255 bytes each is the most the lengths can say.
    {
        std::string user(255, 'U'), pass(255, 'P');
        // One version byte, two length bytes and twice 255 characters: 513 bytes. FF is the
        // largest value a length byte holds.
        std::string sub = hex_bytes("01 FF") + user + hex_bytes("FF") + pass;
        Peer peer({Peer::expect(4), Peer::send(hex_bytes("05 02")), Peer::expect(sub.size()), Peer::send(hex_bytes("01 00")),
                   Peer::expect(10), Peer::send(hex_bytes(kReplyOkV4)), Peer::drain()});
        Result r = socks5(peer.address(), "10.1.2.3:80", user.c_str(), pass.c_str());
        EXPECT_EQ(r.rc, 0);
        close(r.sock);
        peer.join();
        EXPECT_EQ(peer.received()[1], sub);
    }
}

// The client offers 00, and 02 only with credentials. Method 02 is therefore an error without
// them, FF means the server accepts none, and 01, 03 and 80 are not in any greeting. The log
// record tells these three situations apart, while the return code is the same.
TEST(Socks5, OnlyAnOfferedMethodIsAccepted) {
    struct Case {
        const char* method;
        bool with_credentials;
        const char* record;
    } cases[] = {
        {"FF", false, "Specified authentication method(s) unacceptable"},
        {"FF", true, "Specified authentication method(s) unacceptable"},
        {"02", false, "Server requires authentication but none supplied."},
        {"01", false, "not offered"},
        {"01", true, "not offered"},
        {"03", true, "not offered"},
        {"80", false, "not offered"},
    };
    for (const Case& c : cases) {
        zelk_test::LogCapture log;
        // The greeting has 4 bytes with credentials and 3 without; a wrong count would make the
        // script answer too early or wait for a byte that does not come.
        Peer peer({Peer::expect(c.with_credentials ? 4 : 3), Peer::send(hex_bytes((std::string("05 ") + c.method).c_str())),
                   Peer::drain()});
        Result r = c.with_credentials ? socks5(peer.address(), "10.1.2.3:80", "u", "p")
                                      : socks5(peer.address(), "10.1.2.3:80");
        EXPECT_EQ(r.rc, SYS_ERROR_EACCESS) << c.method;
        EXPECT_EQ(r.sock, SYS_INVALID_SOCKET) << c.method;
        peer.join();
        EXPECT_TRUE(peer.saw_eof()) << c.method;
        EXPECT_EQ(peer.drained(), "") << c.method;  // no request went out
        EXPECT_NE(log.text().find(c.record), std::string::npos) << c.method << "\n" << log.text();
    }
}

// Codes 3 to 8 become Linux errno values: 3 is 101 (network unreachable), 4 is 113 (no route to
// host), 5 is 111 (refused), 6 is 110 (timed out), 7 is 95 (not supported), 8 is 97 (address
// family). Code 1 and the undefined codes 9, 200 and 255 become -1.
TEST(Socks5, ReplyCodes) {
    struct Case {
        int code;
        int rc;
    } cases[] = {{1, -1}, {2, SYS_ERROR_EACCESS}, {3, 101}, {4, 113}, {5, 111}, {6, 110},
                 {7, 95}, {8, 97},  {9, -1},  {200, -1}, {255, -1}};
    for (const Case& c : cases) {
        std::string reply = hex_bytes("05 00 00 01 00 00 00 00 00 00");
        reply[1] = static_cast<char>(c.code);
        Peer peer({Peer::expect(3), Peer::send(hex_bytes("05 00")), Peer::expect(10), Peer::send(reply), Peer::drain()});
        Result r = socks5(peer.address(), "10.1.2.3:80");
        EXPECT_EQ(r.rc, c.rc) << c.code;
        EXPECT_EQ(r.sock, SYS_INVALID_SOCKET) << c.code;
        // The reply carries an address, but a failed connect must not report it.
        EXPECT_EQ(r.bound, "untouched");
        peer.join();
        EXPECT_TRUE(peer.saw_eof()) << c.code;
    }
}

// Type 01 has 4 address bytes, type 03 a length byte and a name (0D is 13, "proxy.example"), type
// 04 has 16 bytes; each is followed by the port, where 04 38 is 1080. A name of length 0 leaves
// just ":7". An IPv6 address is read in full but reported as "unknown", and the connection still
// succeeds.
TEST(Socks5, BoundAddressForms) {
    struct Case {
        const char* reply;  // after the head 05 00 00
        const char* bound;
    } cases[] = {
        {"01 C0 A8 01 02 04 38", "192.168.1.2:1080"},
        {"03 0D 70 72 6F 78 79 2E 65 78 61 6D 70 6C 65 04 38", "proxy.example:1080"},
        {"03 00 00 07", ":7"},
        {"04 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 04 38", "unknown"},
    };
    for (const Case& c : cases) {
        zelk_test::LogCapture log;
        Peer peer({Peer::expect(3), Peer::send(hex_bytes("05 00")), Peer::expect(10),
                   Peer::send(hex_bytes("05 00 00") + hex_bytes(c.reply) + "NEXT"), Peer::drain()});
        Result r = socks5(peer.address(), "10.1.2.3:80");
        EXPECT_EQ(r.rc, 0) << c.bound;
        EXPECT_EQ(r.bound, c.bound);
        // Every byte of the reply was consumed: the next one is the destination's.
        EXPECT_EQ(read_through(r.sock, 4), "NEXT") << c.bound;
        close(r.sock);
        peer.join();
        // The warning belongs to the IPv6 case alone; the other forms must not log it.
        bool warned = log.text().find("Cannot determine SOCKS server's bound address") != std::string::npos;
        EXPECT_EQ(warned, std::string(c.bound) == "unknown");
    }
    // Without a place for it the bound address is simply not reported.
    Peer peer({Peer::expect(3), Peer::send(hex_bytes("05 00")), Peer::expect(10), Peer::send(hex_bytes(kReplyOkV4)),
               Peer::drain()});
    sys_socket_t s = -1;
    EXPECT_EQ(sys_tcp_connect_socks5(&s, peer.address().c_str(), "10.1.2.3:80", nullptr, nullptr, 5000, nullptr), 0);
    close(s);
}

// Type 04 above has a known length, so it can be skipped and the connection kept. Type 07 has
// none, so the call fails although the reply code says success.
TEST(Socks5, UnknownBoundAddressTypeIsRefused) {
    zelk_test::LogCapture log;
    // Whatever follows cannot be told apart from the destination's data.
    Peer peer({Peer::expect(3), Peer::send(hex_bytes("05 00")), Peer::expect(10), Peer::send(hex_bytes("05 00 00 07 41 42")),
               Peer::drain()});
    Result r = socks5(peer.address(), "10.1.2.3:80");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.sock, SYS_INVALID_SOCKET);
    EXPECT_EQ(r.bound, "untouched");
    peer.join();
    EXPECT_TRUE(peer.saw_eof());
    EXPECT_NE(log.text().find("ERROR"), std::string::npos);
}

TEST(Socks5, DestinationForms) {
    struct Case {
        const char* dest;
        const char* request;
    } cases[] = {
        {"127.0.0.1:8080", "05 01 00 01 7F 00 00 01 1F 90"},
        {"localhost:http", "05 01 00 01 7F 00 00 01 00 50"},
        {"10.1.2.3:65535", "05 01 00 01 0A 01 02 03 FF FF"},
        // A port that cannot be read makes the host go as a name, with port 0.
        {"10.1.2.3:no-such-service", "05 01 00 03 08 31 30 2E 31 2E 32 2E 33 00 00"},
    };
    for (const Case& c : cases) {
        const std::string req = hex_bytes(c.request);
        Peer peer({Peer::expect(3), Peer::send(hex_bytes("05 00")), Peer::expect(req.size()), Peer::send(hex_bytes(kReplyOkV4)),
                   Peer::drain()});
        Result r = socks5(peer.address(), c.dest);
        EXPECT_EQ(r.rc, 0) << c.dest;
        close(r.sock);
        peer.join();
        ASSERT_EQ(peer.received().size(), 2u);
        EXPECT_EQ(to_hex(peer.received()[1], " "), to_hex(req, " ")) << c.dest;
    }
}

TEST(Socks5, NameThatDoesNotResolveLocallyGoesToTheProxy) {
    if (!zelk_test::in_private_netns()) GTEST_SKIP() << "unknown names are looked up only in the private network namespace";
    const std::string host = "no-such-host.invalid";
    // Type 03, then 14 hex = 20, the length of the host name, the name without a closing zero, and
    // port 443.
    std::string req = hex_bytes("05 01 00 03 14") + host + hex_bytes("01 BB");
    Peer peer({Peer::expect(3), Peer::send(hex_bytes("05 00")), Peer::expect(req.size()), Peer::send(hex_bytes(kReplyOkV4)),
               Peer::drain()});
    Result r = socks5(peer.address(), (host + ":443").c_str());
    EXPECT_EQ(r.rc, 0);
    close(r.sock);
    peer.join();
    EXPECT_EQ(to_hex(peer.received()[1], " "), to_hex(req, " "));

    // A name too long for its one-byte length is refused before any connection.
    sock_test::Listener proxy;
    zelk_test::LogCapture log;
    const std::string long_name = std::string(256, 'h') + ":80";
    Result refused = socks5(proxy.address(), long_name.c_str());
    EXPECT_EQ(refused.rc, SYS_ERROR_EINVAL);
    // The check comes before the client touches the output, so the marker stays; failures from the
    // connect onwards set SYS_INVALID_SOCKET.
    EXPECT_EQ(refused.sock, 1234);
    EXPECT_NE(log.text().find("cannot exceed 255"), std::string::npos);
    // A connection waiting in the backlog makes a listening socket readable, so one poll without
    // waiting shows whether the client connected, even though nobody accepts.
    EXPECT_FALSE(sock_test::wait_for(proxy.fd(), POLLIN, 0));
}

// ---- argument errors: refused before any connection ----

TEST(Socks, ArgumentErrorsNeverReachTheProxy) {
    sock_test::Listener proxy;
    const std::string addr = proxy.address();
    // One byte more than a length byte can express. The table below stores pointers into this
    // string and into addr, so both must outlive it and stay unchanged.
    const std::string long_user(256, 'u');
    struct Case {
        const char* name;
        int version;
        const char* proxy;
        const char* dest;
        const char* user;
        const char* pass;
        int rc;
        const char* record;
    } cases[] = {
        {"null proxy 4", 4, nullptr, "10.1.2.3:80", nullptr, nullptr, 22, "SOCKS proxy server address not specified"},
        {"null dest 4", 4, addr.c_str(), nullptr, nullptr, nullptr, 22, "SOCKS destination address not specified"},
        {"null proxy 5", 5, nullptr, "10.1.2.3:80", nullptr, nullptr, 22, "SOCKS proxy server address not specified"},
        {"null dest 5", 5, addr.c_str(), nullptr, nullptr, nullptr, 22, "SOCKS destination address not specified"},
        {"no port 4", 4, addr.c_str(), "10.1.2.3", nullptr, nullptr, 22, "Destination port not specified"},
        {"no port 5", 5, addr.c_str(), "10.1.2.3", nullptr, nullptr, 22,
         "Cannot connect to SOCKS server without port specified"},
        {"port range 4", 4, addr.c_str(), "10.1.2.3:70000", nullptr, nullptr, 22, "port out of range"},
        {"port range 5", 5, addr.c_str(), "10.1.2.3:70000", nullptr, nullptr, 22, "port out of range"},
        {"long user", 5, addr.c_str(), "10.1.2.3:80", long_user.c_str(), "p", 22,
         "SOCKS usernames/passwords cannot exceed 255 characters"},
        {"long pass", 5, addr.c_str(), "10.1.2.3:80", "u", long_user.c_str(), 22,
         "SOCKS usernames/passwords cannot exceed 255 characters"},
        {"proxy without port 4", 4, "127.0.0.1", "10.1.2.3:80", nullptr, nullptr, -1,
         "Could not determine SOCKS proxy server address"},
        {"proxy without port 5", 5, "127.0.0.1", "10.1.2.3:80", nullptr, nullptr, -1,
         "Could not determine SOCKS proxy server address"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so that a record logged by an earlier case does not satisfy
        // this one.
        zelk_test::LogCapture log;
        sys_socket_t s = 1234;
        std::string bound = "untouched";
        EXPECT_EQ(sys_tcp_connect_socks(&s, c.proxy, c.dest, c.version, c.user, c.pass, 5000, &bound), c.rc) << c.name;
        EXPECT_EQ(s, 1234) << c.name;
        EXPECT_EQ(bound, "untouched") << c.name;
        EXPECT_NE(log.text().find(c.record), std::string::npos) << c.name << "\n" << log.text();
        EXPECT_FALSE(sock_test::wait_for(proxy.fd(), POLLIN, 0)) << c.name;
    }
}

// The closed listener leaves a port that refuses connections. Here the socket output is set to
// invalid, unlike with argument errors, because a connection was attempted. The record carries
// 111, the Linux number for a refused connection.
TEST(Socks, UnreachableProxy) {
    sock_test::Listener gone;
    const std::string addr = gone.address();
    gone.close_now();
    for (int version : {4, 5}) {
        zelk_test::LogCapture log;
        sys_socket_t s = 1234;
        EXPECT_EQ(sys_tcp_connect_socks(&s, addr.c_str(), "10.1.2.3:80", version, nullptr, nullptr, 5000, nullptr),
                  SYS_ERROR_ECONNREFUSED);
        EXPECT_EQ(s, SYS_INVALID_SOCKET);
        EXPECT_NE(log.text().find("Couldn't connect to SOCKS server, err: 111"), std::string::npos) << log.text();
    }
}

// Cases that should run out of time get 300 ms. Those where the proxy hangs up get 5000 ms, so the
// close has to be recognised as such and reported as ECLOSED, also in the middle of a reply.
TEST(Socks, SilentClosingAndImpatientCases) {
    struct Case {
        const char* name;
        int version;
        int timeout_ms;
        std::vector<Peer::Step> script;
        int rc;
    } cases[] = {
        {"silent 5", 5, 300, {Peer::expect(3), Peer::drain()}, SYS_ERROR_ETIMEDOUT},
        {"silent 4", 4, 300, {Peer::expect(10), Peer::drain()}, SYS_ERROR_ETIMEDOUT},
        {"silent after greeting", 5, 300, {Peer::expect(3), Peer::send(hex_bytes("05 00")), Peer::expect(10), Peer::drain()},
         SYS_ERROR_ETIMEDOUT},
        {"short reply then silent", 4, 300, {Peer::expect(10), Peer::send(hex_bytes("00 5A 00")), Peer::drain()},
         SYS_ERROR_ETIMEDOUT},
        {"closes 5", 5, 5000, {Peer::expect(3), Peer::close_conn()}, SYS_ERROR_ECLOSED},
        {"closes 4", 4, 5000, {Peer::expect(10), Peer::send(hex_bytes("00 5A")), Peer::close_conn()}, SYS_ERROR_ECLOSED},
        // A limit of 0 does not wait for a reply that is not there yet.
        {"no wait", 5, 0, {Peer::expect(3), Peer::drain()}, SYS_ERROR_ETIMEDOUT},
    };
    for (Case& c : cases) {
        Peer peer(c.script);
        Result r = c.version == 4 ? socks4(peer.address(), "10.1.2.3:80", "u", c.timeout_ms)
                                  : socks5(peer.address(), "10.1.2.3:80", nullptr, nullptr, c.timeout_ms);
        EXPECT_EQ(r.rc, c.rc) << c.name;
        EXPECT_EQ(r.sock, SYS_INVALID_SOCKET) << c.name;
        // A limit of 300 ms must end between 250 and 5300 ms: the lower bound allows for clock
        // rounding, the upper one for a busy machine. With a limit of 0 there is no duration to
        // check.
        if (c.rc == SYS_ERROR_ETIMEDOUT && c.timeout_ms > 0) {
            EXPECT_GE(r.ms, c.timeout_ms - 50) << c.name;
            EXPECT_LT(r.ms, c.timeout_ms + 5000) << c.name;
        }
        peer.join();
        // Shows that the failure came after the connection was made, not from the connect itself.
        EXPECT_TRUE(peer.accepted()) << c.name;
    }
}

// The value for SOCKS 4 selects that protocol; the other values tried here, 0 and 99 included, go
// the SOCKS 5 way, which the greeting bytes prove.
TEST(Socks, DispatcherSelectsTheVersion) {
    {
        // Version 4 ignores the password and leaves the bound address alone.
        Peer peer({Peer::expect(10), Peer::send(hex_bytes(kGrant4)), Peer::drain()});
        sys_socket_t s = -1;
        std::string bound = "untouched";
        EXPECT_EQ(sys_tcp_connect_socks(&s, peer.address().c_str(), "10.1.2.3:80", SOCKS_PROTOCOL_4, "u", "secret",
                                        5000, &bound),
                  0);
        close(s);
        peer.join();
        EXPECT_EQ(to_hex(peer.received()[0], " "), "04 01 00 50 0A 01 02 03 75 00");
        EXPECT_EQ(bound, "untouched");
    }
    for (int version : {SOCKS_PROTOCOL_5, 0, 99}) {
        Peer peer({Peer::expect(3), Peer::send(hex_bytes("05 00")), Peer::expect(10), Peer::send(hex_bytes(kReplyOkV4)),
                   Peer::drain()});
        sys_socket_t s = -1;
        std::string bound;
        EXPECT_EQ(sys_tcp_connect_socks(&s, peer.address().c_str(), "10.1.2.3:80", version, nullptr, nullptr, 5000,
                                        &bound),
                  0)
            << version;
        close(s);
        peer.join();
        EXPECT_EQ(to_hex(peer.received()[0], " "), kGreetNone) << version;
        EXPECT_EQ(bound, "127.0.0.1:8080");
    }
}

// Both the accepted and the refused login are run, as they log different things, and the log is
// searched once at the end for either value.
TEST(Socks, CredentialsNeverReachTheLog) {
    const char* const user = "user-7f3a";
    const char* const pass = "pass-9c1e";
    zelk_test::LogCapture log;
    // Debug output is switched on so that the most talkative form of the log is searched.
    Logger::set_debug(DEB_ALL);
    struct Case {
        const char* auth_reply;
        int rc;
    } cases[] = {{"01 00", 0}, {"01 01", SYS_ERROR_EACCESS}};
    for (const Case& c : cases) {
        // 21 bytes are the version, two length bytes and two values of 9 characters. When the
        // login is refused the client closes here, and the remaining steps of the script get no
        // request.
        Peer peer({Peer::expect(4), Peer::send(hex_bytes("05 02")), Peer::expect(21), Peer::send(hex_bytes(c.auth_reply)),
                   Peer::expect(10), Peer::send(hex_bytes(kReplyOkV4)), Peer::drain()});
        Result r = socks5(peer.address(), "10.1.2.3:80", user, pass);
        EXPECT_EQ(r.rc, c.rc);
        // The refused case returns no socket to close.
        if (r.sock >= 0) close(r.sock);
        peer.join();
    }
    // Failures after the credentials were sent are logged too; none of them carries them.
    Peer peer({Peer::expect(4), Peer::send(hex_bytes("05 02")), Peer::expect(21), Peer::send(hex_bytes("01 00")),
               Peer::expect(10), Peer::send(hex_bytes("05 00 00 09")), Peer::drain()});
    Result r = socks5(peer.address(), "10.1.2.3:80", user, pass);
    EXPECT_EQ(r.rc, -1);
    peer.join();
    // The debug setting is changed through static calls and would otherwise carry over into the
    // tests that follow.
    Logger::clear_debug();
    std::string all = log.all();
    // Finding this record proves that the capture holds the failure, so the two searches below do
    // not pass merely because the log is empty.
    EXPECT_NE(all.find("unknown address type"), std::string::npos) << all;
    EXPECT_EQ(all.find(user), std::string::npos);
    EXPECT_EQ(all.find(pass), std::string::npos);
}

// A proxy that sends every reply byte alone, each well within the limit: the limit bounds each
// step of the exchange as a whole, so the handshake ends with 110 instead of lasting as long as
// the proxy likes to drip (13 s for the 264 bytes of the SOCKS 5 replies here).
TEST(Socks, DrippingProxyRunsIntoTheLimit) {
    // At 0.05 s a byte, the 8 bytes of a SOCKS 4 reply take about 400 ms, twice the limit of 200
    // ms. Each gap is a quarter of the limit, so a timer restarted with every byte would not run
    // out.
    zelk_test::TempDir dir;
    zelk_test::PeerProcess proxy;
    ASSERT_TRUE(proxy.start({zelk_test::python3(), zelk_test::peer_script("socks_drip_peer.py"), "--interval", "0.05"},
                            dir.file("peer.err")));
    // The port is known once the script has printed its line, so the address can be built just
    // after this wait.
    ASSERT_TRUE(proxy.wait_for_port_line(20000)) << zelk_test::read_file(dir.file("peer.err"));
    const std::string addr = "127.0.0.1:" + std::to_string(proxy.port());
    // Both versions use the same proxy process, so it has to serve a second client after the first
    // one has given up.
    for (int version : {SOCKS_PROTOCOL_4, SOCKS_PROTOCOL_5}) {
        sys_socket_t s = 1234;
        EXPECT_EQ(sys_tcp_connect_socks(&s, addr.c_str(), "10.1.2.3:80", version, nullptr, nullptr, 200, nullptr),
                  SYS_ERROR_ETIMEDOUT)
            << version;
        EXPECT_EQ(s, SYS_INVALID_SOCKET) << version;
    }
}

}  // namespace
