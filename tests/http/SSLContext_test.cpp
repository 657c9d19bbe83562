// The library-wide TLS reference count and SSLContext, with a handshake against the TLS peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "peer_process.h"
#include "test_support.h"
#include "zelk/Logger.h"
#include "zelk/SSLContext.h"
#include "zelk/private/SSLState.h"

using QUV::SSLContext;
using QUV::SSLState;
using zelk_test::LogCapture;
using zelk_test::PeerProcess;

namespace {

// A missing state counts as zero, so the tests can compare numbers whether or not the state
// exists.
size_t references() {
    return SSLState::m_state ? SSLState::m_state->reference_count() : 0;
}

}  // namespace

TEST(SSLState, ReferencesAreCounted) {
    // Something else in the process may already hold references, so the checks are relative to
    // this starting count.
    const size_t base = references();
    SSLContext::initialize("a");
    SSLContext::initialize("b");
    EXPECT_EQ(references(), base + 2);
    // References are given back in another order than they were taken: after "b" goes, the one
    // from "a" must still keep the state alive.
    SSLContext::cleanup("b");
    EXPECT_EQ(references(), base + 1);
    ASSERT_NE(SSLState::m_state, nullptr);
    SSLContext::cleanup("a");
    EXPECT_EQ(references(), base);
    // Only when nothing else holds a reference does the last cleanup remove the state. With
    // another holder, the unmatched cleanup below would take away that holder's reference.
    if (base == 0) {
        EXPECT_EQ(SSLState::m_state, nullptr);
        SSLContext::cleanup("unmatched");  // nothing held: nothing happens
        EXPECT_EQ(SSLState::m_state, nullptr);
        SSLContext::initialize(nullptr);  // a new state after the teardown
        EXPECT_EQ(references(), 1u);
        SSLContext::cleanup(nullptr);
        EXPECT_EQ(SSLState::m_state, nullptr);
    }
    {
        // A context holds one reference for as long as it lives: base + 1 inside this block, base
        // again after it. The connection is given back before the context goes, and a null
        // connection is accepted.
        SSLContext ctx;
        EXPECT_EQ(references(), base + 1);
        ssl_st* ssl = ctx.allocate_connection();
        EXPECT_NE(ssl, nullptr);
        ctx.deallocate_connection(ssl);
        ctx.deallocate_connection(nullptr);
    }
    EXPECT_EQ(references(), base);
}

TEST(SSLState, TraceRecordsNameTheCaller) {
    LogCapture cap;
    QUV::Logger::set_debug(QUV::DEB_TRACE, "*");
    SSLContext::initialize("zelk_test_module");
    SSLContext::initialize(nullptr);
    SSLContext::cleanup(nullptr);
    SSLContext::cleanup("zelk_test_module");
    SSLContext::cleanup_thread_specific("worker");
    std::string log = cap.text();
    // The newline ends each searched text on purpose: "initialize from \n" matches only the call
    // with a null name, which is logged as empty, and not the line of the named module.
    for (const char* text : {"initialize from zelk_test_module\n", "initialize from \n", "cleanup from \n",
                             "cleanup from zelk_test_module\n", "thread cleanup from worker\n"}) {
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    }
}

TEST(SSLState, ErrorStringTakesTheOldestError) {
    SSLContext::initialize("test");  // as the library does when it is loaded: error texts are there
    // Errors left by earlier code in this thread would otherwise be reported first. An empty queue
    // reads as code 0, and rfind(text, 0) == 0 tests for a prefix.
    ERR_clear_error();
    EXPECT_EQ(QUV::ssl_error_string().rfind("ecode: 0 - ", 0), 0u);
    // OpenSSL queues errors in order and each ssl_error_string() call takes one off: first "bad
    // length", then "bad value", then code 0 again.
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_VALUE);
    const std::string first = QUV::ssl_error_string();
    EXPECT_EQ(first.rfind("ecode: " + std::to_string(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_BAD_LENGTH)) + " - ", 0), 0u) << first;
    EXPECT_NE(first.find("bad length"), std::string::npos) << first;
    EXPECT_NE(QUV::ssl_error_string().find("bad value"), std::string::npos);
    EXPECT_EQ(QUV::ssl_error_string().rfind("ecode: 0 - ", 0), 0u);
    SSLContext::cleanup("test");
}

class SSLContextHandshake : public zelk_test::PeerTest {
protected:
    // A TLS client handshake through SSLContext to the peer, checking the host name.
    int handshake(const PeerProcess& peer, const char* host) {
        // Returns 0 for a verified connection, -1 when TLS or verification fails and -2 when the
        // TCP connection fails. A test that expects -1 is therefore not satisfied by a peer that
        // cannot be reached.
        SSLContext ctx;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(peer.port()));
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            return -2;
        }
        SSL* ssl = ctx.allocate_connection();
        SSL_set_fd(ssl, fd);
        // The connection always goes to loopback; `host` is only the name that the certificate has
        // to match.
        SSL_set1_host(ssl, host);
        int rc = SSL_connect(ssl);
        // The result is read while the connection object still exists. It is checked along with
        // the return code because, depending on the verify mode, SSL_connect can succeed with a
        // certificate that did not verify.
        long verify = SSL_get_verify_result(ssl);
        ctx.deallocate_connection(ssl);
        // SSL_set_fd does not pass on ownership of the socket, so it is closed here after the
        // connection is freed.
        close(fd);
        ERR_clear_error();
        return rc == 1 && verify == X509_V_OK ? 0 : -1;
    }
};

TEST_F(SSLContextHandshake, VerifiesAgainstTheExtraCa) {
    PeerProcess peer, other;
    ASSERT_NO_FATAL_FAILURE(start_https(peer, s_pki.cert, s_pki.key));
    ASSERT_NO_FATAL_FAILURE(start_https(other, s_pki.other_cert, s_pki.other_key));
    EXPECT_EQ(handshake(peer, "localhost"), -1);  // the test CA is not trusted yet
    SSLContext::set_extra_ca_file(s_pki.ca);
    EXPECT_EQ(handshake(peer, "localhost"), 0);
    // The test CA signed this certificate too, so only the name can make the difference:
    // "localhost" fails and "other.test" passes on the same peer.
    EXPECT_EQ(handshake(other, "localhost"), -1);
    EXPECT_EQ(handshake(other, "other.test"), 0);
}
