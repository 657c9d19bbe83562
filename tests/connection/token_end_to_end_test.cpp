// Password, OAuth and passcode logins from end to end: the connection fetches its token from the
// token peer over TLS and logs in to the data server with it; every log of a run is then
// searched for the secrets the run used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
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
        secrets.insert(secrets.end(), m_secrets.begin(), m_secrets.end());
        for (int64_t n = 0; n < 32; ++n) secrets.push_back(expected_passcode(kOtpKey, n));
        for (int64_t n : m_counters) secrets.push_back(expected_passcode(kOtpKey, n));
        token_test::expect_no_secrets(outputs, secrets);
        m_log.reset();
        token_test::TokenPeerTest::TearDown();
    }

    // The data server naming the token peer (unless `auth_host` is false) and accepting the
    // tokens the peer hands out, read from a file of the owner's, and with `dh_user` also the
    // Diffie-Hellman login of the user u with the password.
    void start_server(bool auth_host = true, bool dh_user = false) {
        const std::string tokens = m_dir.file("tokens");
        zelk_test::write_file(tokens, std::string(kPasswordToken) + "\n" + kOtpToken + "\n" + kOauthToken + "\n");
        chmod(tokens.c_str(), 0600);
        std::vector<std::string> args = {"--tokens-file", tokens,   "--rate", "0",   "--symbols",
                                         "IBM",           "--symbol-count", "0", "--service", "QUV1"};
        if (auth_host) {
            args.push_back("--auth-host");
            args.push_back(peer_host());
        }
        if (dh_user) {
            const std::string users = m_dir.file("users");
            zelk_test::write_file(users, std::string("u:") + kPassword + "\n");
            chmod(users.c_str(), 0600);
            args.push_back("--users-file");
            args.push_back(users);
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
    // Further secrets, and counters whose passcodes, that the search after the run looks for.
    std::vector<std::string> m_secrets;
    std::vector<int64_t> m_counters;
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

TEST_F(TokenEndToEnd, ASlowTokenServiceEndsWithTheLoginBudgetAndTheFallbackGetsItsOwn) {
    ASSERT_NO_FATAL_FAILURE(start_peer(peer_config(std::string(R"(, "token": ")") + kPasswordToken + R"(",
        "replies": {"/KelvaneTokenAuth/getToken": [{"status": 200, "body": "late", "delay_ms": 8000}]})")));
    start_server(true, true);
    conn.connect_wait_time_param = 2;
    ASSERT_EQ(conn.set_connection_info(server_host().c_str(), "u-s", kPassword), 0);
    RT_Message auth;
    const long t0 = conn_test::mono_ms();
    const QUV::rt_errno rc = conn.open(false, &auth);
    const long took = conn_test::mono_ms() - t0;
    // The token step ends with the budget; the Diffie-Hellman login that follows has a budget
    // of its own and logs in.
    EXPECT_EQ(rc, QUV::RT_NO_ERROR) << auth;
    EXPECT_EQ(key_of(auth), "CONNECTED");
    EXPECT_NE(m_log->text().find("Error authenticating with Orvik: -61. Trying old auth scheme"), std::string::npos);
    EXPECT_NE(server->log().find("logged in as u"), std::string::npos);
    EXPECT_EQ(recorded().size(), 1u);
    // The budget is two seconds; the reply would have taken eight.
    EXPECT_LT(took, 6000);
    // The connection's lock is free again for the application.
    EXPECT_TRUE(conn.trylock());
    conn.unlock();
}

TEST_F(TokenEndToEnd, KeyAndCounterDoNotWaitForALoginInProgress) {
    const std::string gate = m_dir.file("gate");
    m_secrets = {"PC-kc-4b1d", "kc-key-5e1f"};
    ASSERT_NO_FATAL_FAILURE(start_peer(peer_config(std::string(R"(, "passcode": "PC-kc-4b1d", "kc_key": "kc-key-5e1f",
        "key_reply": "{\"key\":\"kc-key-5e1f\",\"counter\":\"1f\"}", "token": ")") + kPasswordToken + R"(",
        "replies": {"/KelvaneTokenAuth/getToken": [{"status": 200, "body": ")" + kPasswordToken + R"(", "gate": ")" +
                                                   gate + R"("}]})")));
    start_server();
    ASSERT_EQ(conn.set_connection_info(server_host().c_str(), "u-s", kPassword), 0);
    RT_Message auth;
    std::atomic<bool> login_done(false);
    QUV::rt_errno login_rc = QUV::RT_E_UNKNOWN;
    std::thread login([&] {
        login_rc = conn.open(false, &auth);
        login_done = true;
    });
    // The login holds the connection's lock while the token service keeps its reply back.
    EXPECT_TRUE(zelk_test::wait_until(
        [&] { return zelk_test::read_file(m_record).find("/KelvaneTokenAuth/getToken") != std::string::npos; }));
    QUV::KeyCounter kc("old-key", "old-counter");
    EXPECT_EQ(conn.get_key_and_counter("u", "s", "PC-kc-4b1d", kc), 0);
    EXPECT_FALSE(login_done.load()) << "the key and counter waited for the login";
    EXPECT_EQ(std::string(kc.get_counter()), "31");
    zelk_test::write_file(gate, "");
    login.join();
    EXPECT_EQ(login_rc, QUV::RT_NO_ERROR) << auth;
}

// Passcode logins whose counter or session file is not as the library left it. The peer
// refuses a passcode it has seen, and records the counter file as it stood when each passcode
// arrived.
class PasscodeFiles : public TokenEndToEnd {
protected:
    void start(const std::string& counter_file, const std::string& extra = "") {
        ASSERT_NO_FATAL_FAILURE(start_peer(peer_config(std::string(R"(, "token": ")") + kOtpToken +
                                                       R"(", "watch_file": ")" + counter_file + "\"" + extra)));
        start_server();
    }
    int settings(const std::string& dir, const char* counter = "3") {
        return conn.set_connection_info(server_host().c_str(), "u-s", "pc", kOtpKey, counter, dir.c_str(), false, false);
    }
    std::string counter_path() const { return m_dir.file("pc.data"); }
    std::string session_path() const { return m_dir.file("pc-Session.data"); }
    // The key and the counter, as the counter file holds them.
    static std::string key_and(int64_t counter) { return std::string(kOtpKey) + "\n" + std::to_string(counter); }
    // What file_state shows for a file of this user's holding the key and `counter`.
    static std::string counter_file_state(int64_t counter) {
        return "file 0600 uid " + std::to_string(geteuid()) + " " + std::to_string(key_and(counter).size()) +
               " bytes: <key>\n" + std::to_string(counter);
    }
};

// What a path names, for comparing before and after: the kind, mode, owner, size, link target
// and a short content with the key replaced by its name.
std::string file_state(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "absent";
    char mode[16];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const std::string common = std::string(mode) + " uid " + std::to_string(st.st_uid);
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        const std::string to(target, n > 0 ? static_cast<size_t>(n) : 0);
        return "link -> " + to + " holding (" + file_state(to) + ")";
    }
    if (S_ISFIFO(st.st_mode)) return "fifo " + common;
    if (!S_ISREG(st.st_mode)) return "other " + common;
    std::string out = "file " + common + " " + std::to_string(st.st_size) + " bytes";
    if (st.st_size <= 4096) {
        std::string content = zelk_test::read_file(path);
        for (size_t at; (at = content.find(kOtpKey)) != std::string::npos;) content.replace(at, strlen(kOtpKey), "<key>");
        out += ": " + content;
    }
    return out;
}

// Runs `fn` on a thread of its own and gives it the test's bound to end. When it has not ended
// by then, `release` is called until it does, so that the test can end and fail.
bool ends_within_bound(const std::function<void()>& fn, const std::function<void()>& release) {
    std::atomic<bool> ended(false);
    std::thread t([&] {
        fn();
        ended = true;
    });
    const bool in_time = zelk_test::wait_until([&] { return ended.load(); }, 2 * conn_test::kBoundMs);
    const bool released = in_time || zelk_test::wait_until([&] {
                              release();
                              return ended.load();
                          });
    if (!released) {
        fprintf(stderr, "the call did not end even when released\n");
        abort();
    }
    t.join();
    return in_time;
}

// Whether this process may hand a file to another user (root, outside a user namespace that
// maps no other user).
bool can_give_away(const std::string& probe) {
    if (geteuid() != 0) return false;
    zelk_test::write_file(probe, "");
    const bool ok = chown(probe.c_str(), 65534, 65534) == 0;
    unlink(probe.c_str());
    return ok;
}

// A reader blocked in opening the FIFO at `path` gets a writer, and then the end of the data.
void open_fifo_writer(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
}

TEST_F(PasscodeFiles, ACounterFileOthersCanReadIsTightenedAndUsed) {
    m_counters = {500, 501};
    ASSERT_NO_FATAL_FAILURE(start(counter_path()));
    zelk_test::write_file(counter_path(), key_and(500));
    chmod(counter_path().c_str(), 0644);
    // The file wins over the application's counter 3.
    ASSERT_EQ(settings(m_dir.path()), 0);
    EXPECT_EQ(conn.connection_infos.at(0).counter, "500");
    EXPECT_NE(m_log->text().find(counter_path() + " was open to others (mode 0644); tightened to 0600"),
              std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(counter_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    RT_Message auth;
    ASSERT_EQ(conn.open(false, &auth), QUV::RT_NO_ERROR) << auth;
    EXPECT_EQ(passcodes_received(), std::vector<int64_t>({500}));
    EXPECT_EQ(file_state(counter_path()), counter_file_state(501));

    // A session file others can read is tightened as well, and reused: no passcode is spent.
    conn.close(false);
    chmod(session_path().c_str(), 0644);
    ASSERT_EQ(conn.open(false, &auth), QUV::RT_NO_ERROR) << auth;
    ASSERT_EQ(stat(session_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(m_log->text().find(session_path() + " was open to others (mode 0644); tightened to 0600"),
              std::string::npos);
    EXPECT_EQ(passcodes_received(), std::vector<int64_t>({500}));
    const std::vector<Recorded> got = recorded();
    ASSERT_FALSE(got.empty());
    // The counter on disk had moved on before the passcode left.
    EXPECT_EQ(got[0].watched, "<otp_key>\n501");
}

// Refused at the settings and again when spoiled before a login: the application's counter is
// not written over the file, no passcode is sent, the login fails with -59, and the file stays.
TEST_F(PasscodeFiles, ARefusedCounterFileIsLeftAsItWas) {
    ASSERT_NO_FATAL_FAILURE(start(counter_path()));
    const std::string target = m_dir.file("target.data");
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"a symbolic link",
         [&] {
             zelk_test::write_file(target, key_and(500));
             chmod(target.c_str(), 0600);
             ASSERT_EQ(symlink(target.c_str(), counter_path().c_str()), 0);
         },
         "it is a symbolic link"},
        {"a counter that is no number", [&] { zelk_test::write_file(counter_path(), key_and(500) + "x"); },
         "Malformed OTP counter file " + counter_path()},
        {"an empty counter", [&] { zelk_test::write_file(counter_path(), std::string(kOtpKey) + "\n  "); },
         "empty key or counter"},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(counter_path().c_str(), 0600), 0); }, "it is not a regular file"},
        // The other name's file keeps its content and its mode.
        {"a second name of another file",
         [&] {
             zelk_test::write_file(target, key_and(500));
             chmod(target.c_str(), 0644);
             ASSERT_EQ(link(target.c_str(), counter_path().c_str()), 0);
         },
         "it has 2 links"},
        {"larger than 64 KiB",
         [&] {
             zelk_test::write_file(counter_path(), key_and(500));
             ASSERT_EQ(truncate(counter_path().c_str(), 300L * 1024 * 1024), 0);
         },
         "it is larger than 65536 bytes"},
    };
    if (can_give_away(m_dir.file("probe")))
        cases.push_back({"owned by another user",
                         [&] {
                             zelk_test::write_file(counter_path(), key_and(500));
                             ASSERT_EQ(chown(counter_path().c_str(), 65534, 65534), 0);
                         },
                         "it is owned by another user"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool at_login : {false, true}) {
            SCOPED_TRACE(at_login ? "at the login" : "at the settings");
            unlink(counter_path().c_str());
            unlink(target.c_str());
            if (at_login) {
                ASSERT_EQ(settings(m_dir.path()), 0);
                unlink(counter_path().c_str());
            }
            const mode_t old_umask = umask(077);
            c.make();
            umask(old_umask);
            ASSERT_FALSE(HasFatalFailure());
            const std::string before = file_state(counter_path());
            const size_t logged = m_log->text().size();
            int rc = 0;
            RT_Message auth;
            const auto run = [&] {
                rc = at_login ? conn.open(false, &auth) : settings(m_dir.path());
                if (!at_login && rc != 0) rc = conn.open(false, &auth);
            };
            EXPECT_TRUE(ends_within_bound(run, [&] { open_fifo_writer(counter_path()); }));
            EXPECT_EQ(rc, QUV::RT_E_INVAL) << auth;
            conn.close(false);
            EXPECT_EQ(file_state(counter_path()), before);
            const std::string log = m_log->text().substr(logged);
            EXPECT_NE(log.find(counter_path()), std::string::npos);
            EXPECT_NE(log.find(c.reason), std::string::npos) << log;
            EXPECT_EQ(log.find("No existing counter file found"), std::string::npos);
            EXPECT_EQ(passcodes_received(), std::vector<int64_t>());
        }
    }
    unlink(counter_path().c_str());
}

TEST_F(PasscodeFiles, AFifoAtTheSessionFileFailsTheLoginAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start(counter_path()));
    ASSERT_EQ(settings(m_dir.path()), 0);
    ASSERT_EQ(mkfifo(session_path().c_str(), 0600), 0);
    conn.connect_wait_time_param = 2;
    RT_Message auth;
    int rc = 0;
    // No time limit covers opening a file: the test's own bound stands in for one.
    EXPECT_TRUE(ends_within_bound([&] { rc = conn.open(false, &auth); }, [&] { open_fifo_writer(session_path()); }));
    EXPECT_EQ(rc, QUV::RT_E_INVAL) << auth;
    EXPECT_EQ(std::string(auth.get_error_description()), "OTP session file refused");
    EXPECT_NE(m_log->text().find(session_path() + " refused: it is not a regular file"), std::string::npos);
    EXPECT_EQ(file_state(session_path()), "fifo 0600 uid " + std::to_string(geteuid()));
    EXPECT_EQ(file_state(counter_path()), counter_file_state(3));
    EXPECT_EQ(passcodes_received(), std::vector<int64_t>());
    // The lock is free again.
    EXPECT_TRUE(conn.trylock());
    conn.unlock();
}

// A session file that is also another file's: the login fails at once with -59 and spends no
// passcode, and the other file keeps its content and mode.
TEST_F(PasscodeFiles, ASessionFileWithASecondNameFailsTheLoginUntouched) {
    ASSERT_NO_FATAL_FAILURE(start(counter_path()));
    ASSERT_EQ(settings(m_dir.path()), 0);
    const std::string notes = m_dir.file("notes.txt");
    zelk_test::write_file(notes, std::string(kSessionToken) + "\nabc\n" + kFuture);
    chmod(notes.c_str(), 0644);
    ASSERT_EQ(link(notes.c_str(), session_path().c_str()), 0);
    const std::string before = file_state(notes);
    RT_Message auth;
    EXPECT_EQ(conn.open(false, &auth), QUV::RT_E_INVAL) << auth;
    EXPECT_EQ(std::string(auth.get_error_description()), "OTP session file refused");
    EXPECT_NE(m_log->text().find(session_path() + " refused: it has 2 links"), std::string::npos);
    EXPECT_EQ(file_state(notes), before);
    EXPECT_EQ(file_state(counter_path()), counter_file_state(3));
    EXPECT_EQ(passcodes_received(), std::vector<int64_t>());
}

TEST_F(PasscodeFiles, AReadOnlyDirectoryGetsTheCounterRewrittenInPlace) {
    m_counters = {60, 61, 62};
    const std::string dir = m_dir.file("ro");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string file = dir + "/pc.data";
    ASSERT_NO_FATAL_FAILURE(start(file, R"(, "replies": {"/otpv1": [{"status": 401, "reason": "Unauthorized"}]})"));
    zelk_test::write_file(file, key_and(60));
    chmod(file.c_str(), 0600);
    chmod(dir.c_str(), 0500);
    QUV::rt_errno rc = QUV::RT_E_UNKNOWN;
    RT_Message auth;
    {
        zelk_test::WithoutDacOverride as_anyone;
        if (zelk_test::can_create_in(dir)) {
            chmod(dir.c_str(), 0700);
            GTEST_SKIP() << "a directory of mode 0500 takes new files here";
        }
        ASSERT_EQ(settings(dir), 0);
        rc = conn.open(false, &auth);
    }
    chmod(dir.c_str(), 0700);
    EXPECT_EQ(rc, QUV::RT_NO_ERROR) << auth;
    // Refused once and accepted once, each passcode sent once, the file moved on before each.
    EXPECT_EQ(passcodes_received(), std::vector<int64_t>({60, 61}));
    const std::vector<Recorded> got = recorded();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].watched, "<otp_key>\n61");
    EXPECT_EQ(got[1].watched, "<otp_key>\n62");
    EXPECT_EQ(file_state(file), counter_file_state(62));
}

}  // namespace
