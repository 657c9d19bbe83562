// The HTTP client against the Python peers of tests/peers on 127.0.0.1: plain HTTP, HTTPS with
// a test CA made at test time, and a CONNECT proxy with Basic authentication.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "loopback_listener.h"
#include "peer_process.h"
#include "test_support.h"
#include "zelk/HttpClient2.h"
#include "zelk/SSLContext.h"

using namespace QUV;
using zelk_test::LogCapture;
using zelk_test::PeerProcess;
using zelk_test::TempDir;

namespace {

const int kLimit = 30;  // seconds; the peers answer at once unless told otherwise

std::string body(const HttpResponse2& r) {
    return std::string(reinterpret_cast<const char*>(r.content()), r.content_size());
}

class HttpClient2Test : public zelk_test::PeerTest {};

}  // namespace

TEST_F(HttpClient2Test, NotFoundIsAResponse) {
    PeerProcess peer;
    ASSERT_NO_FATAL_FAILURE(start_http(peer));
    HttpClient2 client;
    HttpResponse2 rsp;
    ASSERT_EQ(client.get(url(peer, "/missing"), &rsp, kLimit), 0);
    EXPECT_EQ(rsp.status(), HTTPSTATUS_NOT_FOUND);
    EXPECT_EQ(rsp.reason(), "Not Found");
    EXPECT_EQ(rsp.version(), HTTPVERSION_11);
    EXPECT_EQ(body(rsp), "no such thing");
    EXPECT_EQ(rsp.header().get<std::string>("content-type"), "text/plain");
}

TEST_F(HttpClient2Test, ResponsesOfEveryShape) {
    struct Case {
        const char* path;
        int status;
        const char* reason;
        const char* body;
        std::vector<std::pair<const char*, const char*>> fields;  // value "" means: absent
    };
    const std::vector<Case> cases = {
        {"/hello", 200, "OK", "hello", {{"Content-Length", "5"}}},
        {"/chunked", 200, "OK", "hello world", {{"Transfer-Encoding", "chunked"}}},
        {"/dup", 200, "OK", "", {{"X-Dup", "a,b"}, {"x-spaced", "v"}}},
        {"/continue", 201, "Created", "done", {{"X-Final", "1"}, {"X-Interim", ""}}},
        {"/empty-reason", 200, "", "quiet", {}},
    };
    PeerProcess peer;
    ASSERT_NO_FATAL_FAILURE(start_http(peer));
    HttpClient2 client;  // one client for all: each request sets its options anew
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        HttpResponse2 rsp;
        ASSERT_EQ(client.get(url(peer, c.path), &rsp, kLimit), 0);
        EXPECT_EQ(static_cast<int>(rsp.status()), c.status);
        EXPECT_EQ(rsp.reason(), c.reason);
        EXPECT_EQ(body(rsp), c.body);
        for (const auto& f : c.fields) {
            if (*f.second)
                EXPECT_EQ(rsp.header().get<std::string>(f.first), f.second) << f.first;
            else
                EXPECT_FALSE(rsp.header().exists(f.first)) << f.first;
        }
    }
}

TEST_F(HttpClient2Test, MethodsBodiesAndFieldsReachTheServer) {
    PeerProcess peer;
    ASSERT_NO_FATAL_FAILURE(start_http(peer));
    HttpClient2 client;
    auto send = [&](HttpMethod m, HttpVersion v, const std::string& content, HttpResponse2& rsp) {
        HttpRequest2 req;
        req.method(m).version(v);
        req.url().reset(url(peer, "/echo?q=1").c_str());
        req.header().set("X-First", "1");
        req.header().append("X-Second", "a");
        req.header().append("x-second", "b");
        if (!content.empty()) req.set_content(content.data(), content.size());
        return client.send_request(rsp, req, kLimit);
    };
    HttpResponse2 rsp;
    ASSERT_EQ(send(HTTPMETHOD_POST, HTTPVERSION_11, "a=1&b=2", rsp), 0);
    std::string echo = body(rsp);
    EXPECT_EQ(echo.rfind("POST /echo?q=1 HTTP/1.1\r\n", 0), 0u) << echo;
    EXPECT_NE(echo.find("\r\nX-First: 1\r\nX-Second: a,b\r\n"), std::string::npos) << echo;
    EXPECT_NE(echo.find("\r\nContent-Length: 7\r\n"), std::string::npos) << echo;
    EXPECT_EQ(echo.substr(echo.size() - 11), "\r\n\r\na=1&b=2");

    ASSERT_EQ(send(HTTPMETHOD_POST, HTTPVERSION_11, "", rsp), 0);
    echo = body(rsp);
    EXPECT_NE(echo.find("\r\nContent-Length: 0\r\n"), std::string::npos) << echo;

    ASSERT_EQ(send(HTTPMETHOD_PUT, HTTPVERSION_10, "put-body", rsp), 0);
    echo = body(rsp);
    EXPECT_EQ(echo.rfind("PUT /echo?q=1 HTTP/1.0\r\n", 0), 0u) << echo;
    EXPECT_EQ(echo.substr(echo.size() - 8), "put-body");

    ASSERT_EQ(send(HTTPMETHOD_HEAD, HTTPVERSION_11, "", rsp), 0);
    EXPECT_EQ(rsp.status(), HTTPSTATUS_OK);
    EXPECT_EQ(rsp.content_size(), 0u);
    EXPECT_GT(rsp.header().get("Content-Length", 0), 0);

    // After a POST, a PUT and a HEAD on the same handle, a GET carries no body and no length.
    ASSERT_EQ(send(HTTPMETHOD_GET, HTTPVERSION_11, "", rsp), 0);
    echo = body(rsp);
    EXPECT_EQ(echo.rfind("GET /echo?q=1 HTTP/1.1\r\n", 0), 0u) << echo;
    EXPECT_EQ(echo.find("Content-Length"), std::string::npos) << echo;

    ASSERT_EQ(client.get(url(peer, "/echo"), &rsp, kLimit), 0);
    echo = body(rsp);
    EXPECT_EQ(echo.rfind("GET /echo HTTP/1.1\r\n", 0), 0u) << echo;
    EXPECT_EQ(echo.find("X-First"), std::string::npos) << echo;
}

TEST_F(HttpClient2Test, UnsupportedRequestsMakeNoConnection) {
    // A listening socket of the test's own: a connection attempt would be queued on it.
    zelk_test::Listener server;
    const std::string target = "http://" + server.address() + "/x";

    struct Case {
        HttpMethod method;
        HttpVersion version;
        const char* message;
    };
    const std::vector<Case> cases = {
        {HTTPMETHOD_DELETE, HTTPVERSION_11, "HTTP request method not supported: 5\n"},
        {HTTPMETHOD_OPTIONS, HTTPVERSION_11, "HTTP request method not supported: 6\n"},
        {HTTPMETHOD_GET, HTTPVERSION_UNDEFINED, "HTTP request version has not been set\n"},
    };
    HttpClient2 client;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture cap;
        HttpRequest2 req;
        req.method(c.method).version(c.version);
        req.url().reset(target.c_str());
        HttpResponse2 rsp;
        EXPECT_EQ(client.send_request(rsp, req, kLimit), -1);
        EXPECT_NE(cap.text().find(c.message), std::string::npos) << cap.text();
        EXPECT_FALSE(server.pending()) << "a connection reached the server";
    }

    // Proxy credentials with a line break would add lines to the proxy request.
    for (const auto& creds : {std::make_pair("u\r\nX-Admin: 1", "p"), std::make_pair("u", "p\nX: 1")}) {
        LogCapture cap;
        HttpClient2 proxied;
        proxied.set_proxy(server.address(), creds.first, creds.second);
        HttpResponse2 rsp;
        EXPECT_EQ(proxied.get("http://127.0.0.1:1/x", &rsp, kLimit), -1);
        EXPECT_NE(cap.text().find("Proxy user or password contains CR, LF or NUL\n"), std::string::npos);
        EXPECT_EQ(cap.text().find("X-Admin"), std::string::npos);
        EXPECT_FALSE(server.pending()) << "a connection reached the proxy";
    }
}

TEST_F(HttpClient2Test, FailedTransfersReturnLibcurlCodes) {
    PeerProcess peer;
    ASSERT_NO_FATAL_FAILURE(start_http(peer));
    HttpClient2 client;
    HttpResponse2 rsp;
    {
        LogCapture cap;
        EXPECT_EQ(client.get(url(peer, "/slow?ms=10000"), &rsp, 1), 28);
        EXPECT_NE(cap.text().find("Error during HTTP transfer: "), std::string::npos);
    }
    // No limit at all: the late answer still arrives.
    for (int limit : {0, -1}) {
        ASSERT_EQ(client.get(url(peer, "/slow?ms=1100"), &rsp, limit), 0);
        EXPECT_EQ(body(rsp), "late");
    }
    int closed_port = zelk_test::free_loopback_port();
    EXPECT_EQ(client.get("http://127.0.0.1:" + std::to_string(closed_port) + "/", &rsp, kLimit), 7);
    EXPECT_EQ(client.get("ftp://127.0.0.1:" + std::to_string(closed_port) + "/", &rsp, kLimit), 1);
}

TEST_F(HttpClient2Test, UnreadableHeaderLineFails) {
    PeerProcess peer;
    ASSERT_NO_FATAL_FAILURE(start_http(peer));
    HttpClient2 client;
    HttpResponse2 rsp;
    LogCapture cap;
    // Recent libcurl refuses a header line without a colon itself (8); an older one hands it on
    // and the client refuses it (-1). Either way the request fails.
    int rc = client.get(url(peer, "/bad-header"), &rsp, kLimit);
    EXPECT_TRUE(rc == 8 || rc == -1) << rc;
    if (rc == -1) {
        EXPECT_NE(cap.text().find("Bad HTTP header in response: NoColonHere\n"), std::string::npos);
    }
}

// The peer sends the first n bytes of a reply and closes, for every n: a reply counts only once
// its header block has ended, directly and through a proxy that relays what it gets.
TEST_F(HttpClient2Test, ReplyCutInsideItsHeaderBlockIsATransferError) {
    PeerProcess peer, proxy;
    ASSERT_NO_FATAL_FAILURE(start_http(peer));
    ASSERT_NO_FATAL_FAILURE(
        start(proxy, "connect_proxy.py", {"--user", "u", "--password", "p", "--log", m_dir.file("proxy.log")}));
    const std::string content = "RT_HOST = \"cut.example\"\n";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
    struct Shape {
        const char* query;
        std::string text;
        bool length;  // a cut body is then an error too
    };
    const std::vector<Shape> shapes = {
        {"", head + "\r\n" + content, false},
        {"&length=1", head + "Content-Length: 24\r\n\r\n" + content, true},
        {"&interim=1", "HTTP/1.1 100 Continue\r\n\r\n" + head + "\r\n" + content, false},
        // A line of white space is a folded field, not the end of the block.
        {"&fold=1", head + "X-Fold: a\r\n \r\n\r\n" + content, false},
    };
    size_t through_proxy = 0;
    for (bool proxied : {false, true}) {
        SCOPED_TRACE(proxied ? "through the proxy" : "direct");
        HttpClient2 client;
        if (proxied) client.set_proxy("127.0.0.1:" + std::to_string(proxy.port()), "u", "p");
        for (const Shape& s : shapes) {
            const size_t header_end = s.text.size() - content.size();
            for (size_t n = 0; n <= s.text.size(); ++n) {
                SCOPED_TRACE(s.text.substr(0, n));
                HttpResponse2 rsp;
                through_proxy += proxied ? 1 : 0;
                const int rc = client.get(url(peer, "/cut?bytes=" + std::to_string(n) + s.query), &rsp, kLimit);
                if (n < header_end || (s.length && n < s.text.size())) {
                    EXPECT_GT(rc, 0);
                } else {
                    ASSERT_EQ(rc, 0);
                    EXPECT_EQ(rsp.status(), HTTPSTATUS_OK);
                    EXPECT_EQ(body(rsp), s.text.substr(header_end, n - header_end));
                }
            }
        }
        // A status line and part of a field: libcurl took that for a reply with an empty body.
        LogCapture cap;
        HttpResponse2 rsp;
        through_proxy += proxied ? 1 : 0;
        EXPECT_EQ(client.get(url(peer, "/cut?bytes=53&length=1"), &rsp, kLimit), 18);
        EXPECT_EQ(rsp.content_size(), 0u);
        EXPECT_NE(cap.text().find("Error during HTTP transfer: connection closed inside the response's header block\n"),
                  std::string::npos)
            << cap.text();
    }
    // The second half went through the proxy (a no_proxy setting would have sent it direct); a
    // request whose reused connection closed without a byte is sent again, and logged again.
    const std::string seen = zelk_test::read_file(m_dir.file("proxy.log"));
    size_t relayed = 0;
    for (size_t at = seen.find("/cut?bytes="); at != std::string::npos; at = seen.find("/cut?bytes=", at + 1)) ++relayed;
    EXPECT_GE(relayed, through_proxy) << seen;
}

TEST_F(HttpClient2Test, ResponseBodyIsBounded) {
    PeerProcess peer;
    ASSERT_NO_FATAL_FAILURE(start_http(peer));
    HttpClient2 client;
    HttpResponse2 rsp;
    const int cap_bytes = HttpClient2::MAX_RESPONSE_CONTENT;
    ASSERT_EQ(client.get(url(peer, "/big?bytes=" + std::to_string(cap_bytes)), &rsp, kLimit), 0);
    EXPECT_EQ(rsp.content_size(), static_cast<size_t>(cap_bytes));
    LogCapture cap;
    EXPECT_EQ(client.get(url(peer, "/big?bytes=" + std::to_string(cap_bytes + 1)), &rsp, kLimit), 23);
    EXPECT_LE(rsp.content_size(), static_cast<size_t>(cap_bytes));
    EXPECT_NE(cap.text().find("HTTP response body larger than 16777216 bytes\n"), std::string::npos) << cap.text();
}

TEST_F(HttpClient2Test, TrustedServerByNameAndAddress) {
    PeerProcess peer;
    ASSERT_NO_FATAL_FAILURE(start_https(peer, s_pki.cert, s_pki.key));
    SSLContext::set_extra_ca_file(s_pki.ca);
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        HttpClient2 client;
        HttpResponse2 rsp;
        ASSERT_EQ(client.get(url(peer, "/hello", "https", host), &rsp, kLimit), 0);
        EXPECT_EQ(rsp.status(), HTTPSTATUS_OK);
        EXPECT_EQ(body(rsp), "hello");
    }
}

TEST_F(HttpClient2Test, RefusedCertificatesGive60) {
    PeerProcess signed_peer, other_peer, self_peer;
    ASSERT_NO_FATAL_FAILURE(start_https(signed_peer, s_pki.cert, s_pki.key));
    ASSERT_NO_FATAL_FAILURE(start_https(other_peer, s_pki.other_cert, s_pki.other_key));
    ASSERT_NO_FATAL_FAILURE(start_https(self_peer, s_pki.self_cert, s_pki.self_key));
    struct Case {
        const char* name;
        PeerProcess* peer;
        bool trust_ca;
        const char* host;
    };
    const std::vector<Case> cases = {
        {"CA not trusted", &signed_peer, false, "localhost"},
        {"self-signed", &self_peer, true, "localhost"},
        {"certificate for another name, by name", &other_peer, true, "localhost"},
        {"certificate for another name, by address", &other_peer, true, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SSLContext::set_extra_ca_file(c.trust_ca ? s_pki.ca : "");
        HttpClient2 client;
        HttpResponse2 rsp;
        EXPECT_EQ(client.get(url(*c.peer, "/hello", "https", c.host), &rsp, kLimit), 60);
        EXPECT_EQ(rsp.content_size(), 0u);
    }
}

TEST_F(HttpClient2Test, UnreadableExtraCaFileTrustsNothing) {
    PeerProcess peer;
    ASSERT_NO_FATAL_FAILURE(start_https(peer, s_pki.cert, s_pki.key));
    SSLContext::set_extra_ca_file(m_dir.file("no-such-ca.pem"));
    LogCapture cap;
    HttpClient2 client;
    HttpResponse2 rsp;
    EXPECT_NE(client.get(url(peer, "/hello", "https", "localhost"), &rsp, kLimit), 0);
    EXPECT_NE(cap.text().find("Unable to load CA file "), std::string::npos) << cap.text();
}

TEST_F(HttpClient2Test, ProxyWithBasicCredentials) {
    PeerProcess target, proxy;
    ASSERT_NO_FATAL_FAILURE(start_https(target, s_pki.cert, s_pki.key));
    const std::string proxy_log = m_dir.file("proxy.log");
    ASSERT_NO_FATAL_FAILURE(start(proxy, "connect_proxy.py", {"--user", "u", "--password", "p", "--log", proxy_log}));
    SSLContext::set_extra_ca_file(s_pki.ca);
    const std::string proxy_host = "127.0.0.1:" + std::to_string(proxy.port());

    HttpClient2 client;
    HttpResponse2 rsp;
    client.set_proxy(proxy_host, "u", "p");
    LogCapture cap;
    ASSERT_EQ(client.get(url(target, "/hello", "https", "localhost"), &rsp, kLimit), 0);
    EXPECT_EQ(body(rsp), "hello");
    EXPECT_EQ(rsp.reason(), "OK");  // the proxy's tunnel reply is not the response
    std::string seen = zelk_test::read_file(proxy_log);
    EXPECT_NE(seen.find("\"proxy_authorization\": \"Basic dTpw\""), std::string::npos) << seen;
    EXPECT_EQ(cap.text().find("dTpw"), std::string::npos);

    // Wrong credentials: the tunnel is refused.
    HttpClient2 wrong;
    wrong.set_proxy(proxy_host, "u", "wrong");
    EXPECT_NE(wrong.get(url(target, "/hello", "https", "localhost"), &rsp, kLimit), 0);

    // After clear_proxy the same client goes direct: the proxy sees nothing more.
    const size_t before = zelk_test::read_file(proxy_log).size();
    client.clear_proxy();
    ASSERT_EQ(client.get(url(target, "/hello", "https", "127.0.0.1"), &rsp, kLimit), 0);
    EXPECT_EQ(body(rsp), "hello");
    EXPECT_EQ(zelk_test::read_file(proxy_log).size(), before);
}
