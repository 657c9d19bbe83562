// Password, OAuth and passcode logins from end to end: the connection fetches its token from the
// token peer over TLS and logs in to the data server with it; every log of a run is then
// searched for the secrets the run used.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "connection_test_util.h"
#include "dataserver_peer.h"
#include "test_support.h"
#include "token_peer_util.h"
#include "zelk/ConsumerConnection.h"
#include "zelk/Logger.h"

using conn_test::key_of;
using QUV::ConsumerConnection;
using QUV::RT_Message;
using QUV::RT_RequestRep;
using namespace token_test;

namespace {

const char* const kPassword = "pw-e2e-Secret!";
const char* const kPasswordToken = "TOKEN-FOR-PASSWORD-5c1e";
const char* const kSessionToken = "TOK-SESSION-77aa";
const char* const kOtpToken = "TOKEN-FOR-PASSCODE-9d2f";
const char* const kOauthToken = "TOKEN-FOR-OAUTH-3b7c";
// header.payload.signature; the payload is {"username":"oa-user"}.
const char* const kAccessToken = "eyJhbGciOiJub25lIn0.eyJ1c2VybmFtZSI6Im9hLXVzZXIifQ.c2lnLXNlY3JldC0xMjM0";
const char* const kFuture = "Wed, 21-Oct-2037 07:28:00 GMT";

class TokenEndToEnd : public TokenPeerTest {
protected:
    void SetUp() override {
        m_log.reset(new zelk_test::LogCapture);
        // Everything the library can write, socket dumps included, so that the search below
        // sees it all.
        QUV::Logger::log_level(QUV::ZELK_LOG_ALL);
        QUV::Logger::set_debug(QUV::DEB_ALL, "*");
    }

    void TearDown() override {
        conn.close(false);
        if (server) {
            EXPECT_EQ(server->stop(), 0);
            m_outputs.push_back(server->log());
        }
        std::vector<std::string> outputs = peer_outputs();
        outputs.insert(outputs.end(), m_outputs.begin(), m_outputs.end());
        outputs.push_back(m_log->all());
        std::vector<std::string> secrets = {kPassword,   kPasswordToken, kSessionToken, kOtpToken,
                                            kOauthToken, kAccessToken,   kOtpKey};
        for (int64_t n = 0; n < 32; ++n) secrets.push_back(expected_passcode(kOtpKey, n));
        token_test::expect_no_secrets(outputs, secrets);
        m_log.reset();
        token_test::TokenPeerTest::TearDown();
    }

    // The data server naming the token peer (unless `auth_host` is false) and accepting the
    // tokens the peer hands out, read from a file of the owner's.
    void start_server(bool auth_host = true) {
        const std::string tokens = m_dir.file("tokens");
        zelk_test::write_file(tokens, std::string(kPasswordToken) + "\n" + kOtpToken + "\n" + kOauthToken + "\n");
        chmod(tokens.c_str(), 0600);
        std::vector<std::string> args = {"--tokens-file", tokens,   "--rate", "0",   "--symbols",
                                         "IBM",           "--symbol-count", "0", "--service", "QUV1"};
        if (auth_host) {
            args.push_back("--auth-host");
            args.push_back(peer_host());
        }
        server.reset(new ds_test::ServerProcess(args));
        conn.set_config(config());
    }

    std::string server_host() const { return "127.0.0.1:" + std::to_string(server->port()); }

    // A watch of IBM reaches the server and its image comes back.
    void expect_subscription_works() {
        std::shared_ptr<RT_RequestRep> r = std::make_shared<RT_RequestRep>();
        r->tag = 7;
        r->service = "QUV1";
        r->key = "IBM";
        r->type = QUV::RT_Request::REQUEST_TYPE_WATCH;
        conn.add_request(r);
        bool image = false;
        const long end = conn_test::mono_ms() + conn_test::kBoundMs;
        while (!image && conn_test::mono_ms() < end)
            for (const RT_Message& m : conn_test::take_messages(conn, 1, 200))
                image = image || (key_of(m) == "IBM" && m.get_tag() == 7);
        EXPECT_TRUE(image);
    }

    std::string peer_config(const std::string& extra = "") const {
        return std::string(R"({"user": "u", "serial": "s", "password": ")") + kPassword + R"(",
            "bearer": ")" + kAccessToken + R"(", "otp_key": ")" + kOtpKey + R"(", "auth_token": ")" + kSessionToken +
               R"(", "session_id": "abc", "cookie": "QuvSessionId=abc; Path=/; Expires=)" + kFuture + "\"" + extra + "}";
    }

    std::unique_ptr<zelk_test::LogCapture> m_log;
    std::unique_ptr<ds_test::ServerProcess> server;
    std::vector<std::string> m_outputs;
    ConsumerConnection conn;
};

TEST_F(TokenEndToEnd, PasswordLogin) {
    ASSERT_NO_FATAL_FAILURE(start_peer(peer_config(std::string(R"(, "token": ")") + kPasswordToken + "\"")));
    start_server();
    ASSERT_EQ(conn.set_connection_info(server_host().c_str(), "u-s", kPassword), 0);
    RT_Message auth;
    ASSERT_EQ(conn.open(false, &auth), QUV::RT_NO_ERROR) << auth;
    EXPECT_EQ(key_of(auth), "CONNECTED");
    EXPECT_EQ(server->command("clients"), "OK 1:ready:token:0");

    const std::vector<Recorded> got = recorded();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method + " " + got[0].path, "GET /KelvaneTokenAuth/getToken");
    EXPECT_EQ(got[0].header("X-Quv-Username"), "u");
    EXPECT_EQ(got[0].header("X-Quv-Serial"), "s");
    EXPECT_EQ(got[0].header("X-Quv-Password"), "<password>");
    expect_subscription_works();
}

TEST_F(TokenEndToEnd, OauthLoginAndItsRefusal) {
    ASSERT_NO_FATAL_FAILURE(start_peer(peer_config(std::string(R"(, "token": ")") + kOauthToken + R"(",
        "replies": {"/XMLTokenAuth": [{"status": 401, "reason": "Nope"}]})")));
    start_server();
    ASSERT_EQ(conn.set_connection_info(server_host().c_str(), kAccessToken), 0);
    RT_Message auth;
    // Refused by the token service: the reason reaches the application, and no other scheme is
    // tried.
    EXPECT_EQ(conn.open(false, &auth), QUV::RT_E_ACCESS);
    EXPECT_EQ(std::string(auth.get_error_description()), "Nope");
    EXPECT_EQ(server->log().find("logged in"), std::string::npos);
    EXPECT_EQ(server->log().find("login refused"), std::string::npos);

    ASSERT_EQ(conn.open(false, &auth), QUV::RT_NO_ERROR) << auth;
    EXPECT_NE(server->command("clients").find(":ready:token:"), std::string::npos);
    const std::vector<Recorded> got = recorded();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].method + " " + got[1].path, "GET /XMLTokenAuth");
    EXPECT_EQ(got[1].header("Authorization"), "Bearer <bearer>");
    expect_subscription_works();
}

TEST_F(TokenEndToEnd, PasscodeLoginThenReuseOfTheSession) {
    ASSERT_NO_FATAL_FAILURE(start_peer(peer_config(std::string(R"(, "token": ")") + kOtpToken + R"(",
        "replies": {"/otpv1": [{"status": 401, "reason": "Unauthorized"}, {"status": 401, "reason": "Unauthorized"}]})")));
    start_server();
    const mode_t old_umask = umask(022);
    ASSERT_EQ(conn.set_connection_info(server_host().c_str(), "u-s", "pc", kOtpKey, "11", m_dir.path().c_str(), true,
                                       false),
              0);
    RT_Message auth;
    const QUV::rt_errno rc = conn.open(false, &auth);
    umask(old_umask);
    ASSERT_EQ(rc, QUV::RT_NO_ERROR) << auth;
    EXPECT_EQ(key_of(auth), "CONNECTED");
    EXPECT_EQ(zelk_test::read_file(m_dir.file("pc.data")), std::string(kOtpKey) + "\n14");
    const std::string session = m_dir.file("pc-Session.data");
    EXPECT_EQ(zelk_test::read_file(session), std::string(kSessionToken) + "\nabc\n" + kFuture);
    struct stat st;
    ASSERT_EQ(stat(session.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    expect_subscription_works();

    // A new connection presents the stored session without spending a passcode.
    conn.close(false);
    ASSERT_EQ(conn.open(false, &auth), QUV::RT_NO_ERROR) << auth;
    EXPECT_EQ(zelk_test::read_file(m_dir.file("pc.data")), std::string(kOtpKey) + "\n14");

    const std::vector<Recorded> got = recorded();
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].method + " " + got[i].path, "POST /otpv1");
        EXPECT_NE(got[i].body.find("\"otp\":\"<otp " + std::to_string(11 + i) + ">\""), std::string::npos) << got[i].body;
    }
    for (int i = 3; i < 5; ++i) {
        EXPECT_EQ(got[i].method + " " + got[i].path, "GET /XMLTokenAuth");
        EXPECT_EQ(got[i].header("X-Quv-QuvSessionId"), "abc");
        EXPECT_EQ(got[i].header("X-Quv-Auth-Token"), "<auth_token>");
        EXPECT_EQ(got[i].header("Accept-Encoding"), "deflate");
    }
}

TEST_F(TokenEndToEnd, PasscodeLoginWithoutTheHostField) {
    ASSERT_NO_FATAL_FAILURE(start_peer(peer_config(std::string(R"(, "token": ")") + kOtpToken + "\"")));
    start_server(false);
    ASSERT_EQ(conn.set_connection_info(server_host().c_str(), "u-s", "pc", kOtpKey, "0", m_dir.path().c_str(), true,
                                       false),
              0);
    RT_Message auth;
    EXPECT_EQ(conn.open(false, &auth), QUV::RT_E_PROTOCOL);
    EXPECT_EQ(std::string(auth.get_error_description()), "Server sent invalid init msg");
}

TEST_F(TokenEndToEnd, ASlowTokenServiceEndsWithTheLoginBudget) {
    ASSERT_NO_FATAL_FAILURE(start_peer(peer_config(std::string(R"(, "token": ")") + kPasswordToken + R"(",
        "replies": {"/KelvaneTokenAuth/getToken": [{"status": 200, "body": "late", "delay_ms": 8000}]})")));
    start_server();
    conn.connect_wait_time_param = 2;
    ASSERT_EQ(conn.set_connection_info(server_host().c_str(), "u-s", kPassword), 0);
    RT_Message auth;
    const long t0 = conn_test::mono_ms();
    const QUV::rt_errno rc = conn.open(false, &auth);
    const long took = conn_test::mono_ms() - t0;
    EXPECT_NE(rc, QUV::RT_NO_ERROR);
    // The budget is two seconds; the reply would have taken eight.
    EXPECT_LT(took, 6000);
    // The connection's lock is free again for the application.
    EXPECT_TRUE(conn.trylock());
    conn.unlock();
}

}  // namespace
