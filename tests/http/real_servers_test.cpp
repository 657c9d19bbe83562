// The HTTP client and the configuration reader against real servers from the platform: nginx
// serving HTTPS with the test certificate and tinyproxy as the authenticating proxy, both
// started here in the foreground on 127.0.0.1 with every file inside the test's directory.
#include <gtest/gtest.h>

#include <string>

#include "peer_process.h"
#include "test_support.h"
#include "zelk/ConfigFile.h"
#include "zelk/HttpClient2.h"
#include "zelk/SSLContext.h"

using namespace QUV;
using zelk_test::PeerProcess;

namespace {

const int kLimit = 30;

// The length is passed along, so the content needs no terminating zero and may contain zero bytes.
std::string body(const HttpResponse2& r) {
    return std::string(reinterpret_cast<const char*>(r.content()), r.content_size());
}

// Both helpers leave the running server in the caller's PeerProcess. GTEST_SKIP and the ASSERT
// macros return only from the helper itself, so a test has to look at IsSkipped() and at fatal
// failures after each call.
class RealServers : public zelk_test::PeerTest {
protected:
    void start_nginx(PeerProcess& p) {
        const std::string nginx = zelk_test::find_program("nginx");
        if (nginx.empty()) GTEST_SKIP() << "nginx is not installed";
        ASSERT_TRUE(s_pki_ok) << s_pki_error;
        const std::string d = m_dir.path();
        // A port that was free a moment ago may be taken by the time the server binds it: try
        // a few, each time by a process that must still be running once the port answers.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const int port = zelk_test::free_loopback_port();
            // The file is written anew on each attempt because the port is part of it. "daemon
            // off" and "master_process off" keep nginx in the one process that was started, so
            // running() and stop() act on the server itself. Logs, pid and temporary paths point
            // into the test's directory, so nginx needs no rights elsewhere. The /config answer is
            // two lines, a = "1" and b = "%a%-2", the second referring to the first.
            zelk_test::write_file(
                m_dir.file("nginx.conf"),
                "daemon off;\n"
                "master_process off;\n"
                "pid " + d + "/nginx.pid;\n"
                "error_log " + d + "/nginx-error.log;\n"
                "events { worker_connections 32; }\n"
                "http {\n"
                "  access_log " + d + "/nginx-access.log;\n"
                "  client_body_temp_path " + d + "/body;\n"
                "  proxy_temp_path " + d + "/proxy;\n"
                "  fastcgi_temp_path " + d + "/fastcgi;\n"
                "  uwsgi_temp_path " + d + "/uwsgi;\n"
                "  scgi_temp_path " + d + "/scgi;\n"
                "  server {\n"
                "    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n"
                "    server_name localhost;\n"
                "    ssl_certificate " + s_pki.cert + ";\n"
                "    ssl_certificate_key " + s_pki.key + ";\n"
                "    ssl_protocols TLSv1.2 TLSv1.3;\n"
                "    location = /hello { default_type text/plain; return 200 \"hello from nginx\"; }\n"
                "    location = /config { default_type text/plain; return 200 'a = \"1\"\\nb = \"%a%-2\"\\n'; }\n"
                "    location / { return 404; }\n"
                "  }\n"
                "}\n");
            // The error log is also named on the command line, so that nginx has a place for
            // messages from before it has read the configuration.
            ASSERT_TRUE(p.start({nginx, "-p", d, "-e", d + "/nginx-error.log", "-c", m_dir.file("nginx.conf")},
                                m_dir.file("nginx.err")));
            if (p.wait_until_accepting(port, 20000) && p.running()) return;
            // The object must be stopped before the next round starts another process in it; this
            // also closes the old pipe.
            p.stop();
        }
        // Reached after three failed attempts. Both files are shown, as a message may be in the
        // standard error output or in the log.
        FAIL() << zelk_test::read_file(m_dir.file("nginx.err")) << zelk_test::read_file(m_dir.file("nginx-error.log"));
    }

    void start_tinyproxy(PeerProcess& p) {
        const std::string tinyproxy = zelk_test::find_program("tinyproxy");
        if (tinyproxy.empty()) GTEST_SKIP() << "tinyproxy is not installed";
        const std::string d = m_dir.path();
        for (int attempt = 0; attempt < 3; ++attempt) {
            const int port = zelk_test::free_loopback_port();
            // "BasicAuth u p" sets the only user and password the proxy accepts, and Allow limits
            // clients to loopback. As for nginx, the port changes with each attempt and all files
            // stay in the test's directory.
            zelk_test::write_file(m_dir.file("tinyproxy.conf"),
                                  "Port " + std::to_string(port) + "\n"
                                  "Listen 127.0.0.1\n"
                                  "Timeout 30\n"
                                  "LogFile \"" + d + "/tinyproxy.log\"\n"
                                  "LogLevel Info\n"
                                  "PidFile \"" + d + "/tinyproxy.pid\"\n"
                                  "MaxClients 16\n"
                                  "Allow 127.0.0.1\n"
                                  "BasicAuth u p\n"
                                  "DisableViaHeader Yes\n");
            // With -d tinyproxy stays in the foreground; if it went to the background, the pid
            // held by `p` would be that of a process that had already ended.
            ASSERT_TRUE(p.start({tinyproxy, "-d", "-c", m_dir.file("tinyproxy.conf")}, m_dir.file("tinyproxy.err")));
            if (p.wait_until_accepting(port, 20000) && p.running()) return;
            p.stop();
        }
        FAIL() << zelk_test::read_file(m_dir.file("tinyproxy.err")) << zelk_test::read_file(m_dir.file("tinyproxy.log"));
    }
};

}  // namespace

TEST_F(RealServers, NginxOverHttps) {
    PeerProcess nginx;
    ASSERT_NO_FATAL_FAILURE(start_nginx(nginx));
    if (IsSkipped()) return;

    HttpClient2 untrusting;
    HttpResponse2 rsp;
    // The test CA is not set yet, so the server's certificate cannot be verified and get() itself
    // reports the failure with a nonzero result.
    EXPECT_EQ(untrusting.get(url(nginx, "/hello", "https", "localhost"), &rsp, kLimit), 60);

    SSLContext::set_extra_ca_file(s_pki.ca);
    // The certificate lists both the name and the address, so each must verify. The same response
    // object is used throughout, so every get() has to replace what the one before left in it.
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        HttpClient2 client;
        ASSERT_EQ(client.get(url(nginx, "/hello", "https", host), &rsp, kLimit), 0);
        EXPECT_EQ(rsp.status(), HTTPSTATUS_OK);
        EXPECT_EQ(rsp.reason(), "OK");
        EXPECT_EQ(body(rsp), "hello from nginx");
        // nginx sends this header as "Content-Type", so the lookup must find it whatever the case.
        EXPECT_EQ(rsp.header().get<std::string>("content-type"), "text/plain");

        // An error status is still a completed exchange: get() returns 0, and status() carries the
        // 404.
        ASSERT_EQ(client.get(url(nginx, "/nothing", "https", host), &rsp, kLimit), 0);
        EXPECT_EQ(rsp.status(), HTTPSTATUS_NOT_FOUND);
        EXPECT_EQ(rsp.reason(), "Not Found");
        EXPECT_NE(body(rsp).find("404"), std::string::npos);
    }

    ConfigFile cfg;
    // This entry is there to be removed: a read with these flags replaces the earlier contents
    // instead of adding to them.
    cfg.set("old", "x");
    ASSERT_EQ(cfg.read(url(nginx, "/config", "https", "localhost"), false, true), 0);
    // The reader puts in the value of `a`, which is 1, for %a%, so "%a%-2" becomes "1-2".
    EXPECT_EQ(cfg.get<std::string>("b"), "1-2");
    EXPECT_FALSE(cfg.exists("old"));
    // Unlike get(), read() returns the HTTP status as its failure. The values of the earlier read
    // survive, as the check of `a` below shows.
    EXPECT_EQ(cfg.read(url(nginx, "/none.cfg", "https", "localhost"), false, true), 404);
    EXPECT_EQ(cfg.get<std::string>("a"), "1");
}

TEST_F(RealServers, TinyproxyWithBasicAuthentication) {
    PeerProcess nginx, proxy, plain;
    ASSERT_NO_FATAL_FAILURE(start_nginx(nginx));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(start_tinyproxy(proxy));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(start_http(plain));
    // The CA must be set before the HTTPS requests: the client reaches nginx through a tunnel in
    // the proxy and still checks the certificate of nginx.
    SSLContext::set_extra_ca_file(s_pki.ca);
    const std::string proxy_host = "127.0.0.1:" + std::to_string(proxy.port());

    HttpClient2 client;
    HttpResponse2 rsp;
    client.set_proxy(proxy_host, "u", "p");
    ASSERT_EQ(client.get(url(nginx, "/hello", "https", "localhost"), &rsp, kLimit), 0);
    EXPECT_EQ(body(rsp), "hello from nginx");

    // A plain request is forwarded; the credentials stay with the proxy.
    ASSERT_EQ(client.get(url(plain, "/echo"), &rsp, kLimit), 0);
    EXPECT_EQ(rsp.status(), HTTPSTATUS_OK);
    std::string echo = body(rsp);
    // The peer returns the request as it arrived. A client sends a proxy the full URL, so the bare
    // path "/echo" shows that the proxy rewrote the request line before passing it on.
    EXPECT_EQ(echo.rfind("GET /echo HTTP/1.1\r\n", 0), 0u) << echo;
    EXPECT_EQ(echo.find("Proxy-Authorization"), std::string::npos) << echo;

    HttpClient2 wrong;
    wrong.set_proxy(proxy_host, "u", "wrong");
    // For HTTPS the proxy refuses to open the tunnel, so there is no answer from nginx to hand
    // over and get() fails. The plain request below gets the proxy's own refusal as its response
    // and so returns 0.
    EXPECT_NE(wrong.get(url(nginx, "/hello", "https", "localhost"), &rsp, kLimit), 0);
    // A refusal is a response like any other; tinyproxy answers 401 where others answer 407.
    ASSERT_EQ(wrong.get(url(plain, "/hello"), &rsp, kLimit), 0);
    EXPECT_TRUE(rsp.status() == HTTPSTATUS_PROXY_AUTHENTICATION_REQUIRED || rsp.status() == HTTPSTATUS_UNAUTHORIZED)
        << rsp.status();
    EXPECT_NE(body(rsp), "hello");
}
