// The token login, the passcode authentication and the passcode services against the token
// peer over TLS; passcodes are checked against OpenSSL's HMAC and against the peer's own.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "token_peer_util.h"
#include "zelk/ConsumerConnection.h"
#include "zelk/Logger.h"
#include "zelk/SSLContext.h"
#include "zelk/rt_fields.h"

using QUV::ConnectionInfo;
using QUV::ConsumerConnection;
using QUV::RT_Message;
using QUV::RT_RequestRep;
using namespace token_test;
using zelk_test::LogCapture;
using zelk_test::TempDir;

namespace {

// The one message the connection queued, which must be the notice of a dropped line.
QUV::rt_errno only_disconnected(ConsumerConnection& conn) {
    QUV::QueuedMsgs_t got;
    conn.get_messages(got);
    EXPECT_EQ(got.size(), 1u);
    // The size check above does not end the test, so an empty queue has to return here before
    // front() is read. RT_NO_ERROR then also fails a caller that compares the result with a real
    // error code.
    if (got.empty()) return QUV::RT_NO_ERROR;
    int len = 0;
    EXPECT_EQ(std::string(got.front().get()->get_key(&len)), "DISCONNECTED");
    return got.front().get()->get_error();
}

// Seconds since 1970 of an expiry in the cookie format, read with the C library.
time_t cookie_time(const std::string& text) {
    struct tm tm = {};
    const char* end = strptime(text.c_str(), "%a, %d-%b-%Y %H:%M:%S GMT", &tm);
    // strptime returns null when the text does not match and otherwise points behind the last
    // character it read. Both "not a date" and a valid date with more text behind it therefore
    // give -1, which lies far outside the tolerance the caller allows.
    if (!end || *end) return -1;
    // timegm reads the fields as UTC, which is what the literal GMT in the format says; mktime
    // would shift the result by the local time zone.
    return timegm(&tm);
}

// Runs generate_otp and the independent expected_passcode on the same key and counter and compares
// the results. The counter is signed in the interface but enters the HMAC as eight bytes, so -1 is
// eight bytes of 0xFF. INT64_MAX has to be followed by INT64_MIN, and a plain signed increment
// cannot be relied on for that, since its overflow is undefined in C++.
TEST(Passcode, IsTheHmacOfTheBigEndianCounterUnderTheFirst64KeyBytes) {
    const std::string long_key = std::string(kOtpKey) + "FFEEDDCC";  // bytes past the 64th are not used
    struct Case {
        const char* name;
        std::string key;
        int64_t counter;
        int64_t next;
    };
    const std::vector<Case> cases = {
        {"counter 0", kOtpKey, 0, 1},
        {"counter 42", kOtpKey, 42, 43},
        {"negative counter as two's complement", kOtpKey, -1, 0},
        {"largest counter wraps", kOtpKey, INT64_MAX, INT64_MIN},
        {"short key", "0A0B0C", 7, 8},
        {"separators in the key are skipped", "0A:0B 0C", 7, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionInfo ci;
        ci.key = c.key;
        // No case expects 12345 as its next counter, so a call that fails to write the output
        // parameter shows up in the comparison below.
        int64_t next = 12345;
        const std::string otp = ci.generate_otp(c.counter, next);
        EXPECT_EQ(otp.size(), static_cast<size_t>(QUV::OTP_LEN));
        EXPECT_EQ(otp, expected_passcode(c.key, c.counter));
        EXPECT_EQ(next, c.next);
    }
    // The two keys differ only behind the end of kOtpKey. Comparing generate_otp with itself keeps
    // this check independent of how expected_passcode treats the surplus bytes.
    ConnectionInfo a, b;
    a.key = kOtpKey;
    b.key = long_key;
    int64_t n = 0;
    EXPECT_EQ(a.generate_otp(5, n), b.generate_otp(5, n));
}

// A value starts behind the "=" that follows its name and runs to the next ";" or to the end of
// the text. The comma, blanks and colons of the Expires date therefore stay part of the value. A
// name without "=", like the bare QuvSessionId, counts as having no value.
TEST(SessionCookie, ItemValues) {
    const std::string cookie = "QuvSessionId=abc; Path=/; Expires=Wed, 21-Oct-2015 07:28:00 GMT";
    struct Case {
        std::string src;
        const char* key;
        std::string want;
    };
    const std::vector<Case> cases = {
        {cookie, "QuvSessionId", "abc"},
        {cookie, "Expires", "Wed, 21-Oct-2015 07:28:00 GMT"},
        {"QuvSessionId=abc", "QuvSessionId", "abc"},
        {"Path=/; Other=1", "QuvSessionId", ""},
        {"QuvSessionId", "QuvSessionId", ""},
    };
    for (const Case& c : cases) {
        // The old content makes a miss visible: for an absent name the function has to empty the
        // output, not leave it alone, or a caller would go on with the value of an earlier search.
        std::string out = "old";
        QUV::find_session_value(out, c.src, c.key, "=", ";");
        EXPECT_EQ(out, c.want) << c.src << " / " << c.key;
    }
}

// Each case stores an expiry text in a fresh connection, arms the timer and reads the resulting
// period back from the printed timer state. One clock reading serves for the whole table, so the
// expected ranges have to allow for the time that passes until the timer is armed.
TEST(RenewalTimer, ArmingFollowsTheExpiryWithinBounds) {
    const time_t now = time(nullptr);
    char future[64], soon[64], far[64];
    struct tm tm;
    // 400 days are 34,560,000,000 milliseconds, well above 0x7FFFFFFF (2,147,483,647), so this
    // expiry reaches the clamp. The one two seconds ahead lies under the lower bound of ten
    // seconds.
    const time_t f = now + 3600, s = now + 2, fa = now + 400LL * 86400;
    // The text ends in a literal GMT, so the fields have to come from gmtime_r and not from
    // localtime_r. The single tm can be reused because each strftime has finished with it before
    // the next gmtime_r overwrites it.
    strftime(future, sizeof future, "%a, %d-%b-%Y %H:%M:%S GMT", gmtime_r(&f, &tm));
    strftime(soon, sizeof soon, "%a, %d-%b-%Y %H:%M:%S GMT", gmtime_r(&s, &tm));
    strftime(far, sizeof far, "%a, %d-%b-%Y %H:%M:%S GMT", gmtime_r(&fa, &tm));
    struct Case {
        const char* name;
        std::string expiry;
        ConsumerConnection::SetTimerResult result;
        // The hour-ahead case accepts 3,598,000 to 3,600,000 because up to two seconds may pass
        // between reading the clock and arming. The default lifetime is exact, 43,199 seconds or
        // one second short of twelve hours, as it does not depend on a parsed date.
        long long min_ms, max_ms;  // the timer's period; both 0: no timer
    };
    const std::vector<Case> cases = {
        {"an hour ahead", future, ConsumerConnection::GOOD, 3598000, 3600000},
        {"unreadable: the default lifetime", "not a date", ConsumerConnection::DEFAULT, 43199000, 43199000},
        {"empty: the default lifetime", "", ConsumerConnection::DEFAULT, 43199000, 43199000},
        {"two seconds ahead: no sooner than ten", soon, ConsumerConnection::GOOD, 10000, 10000},
        {"beyond 32 bits of milliseconds: clamped", far, ConsumerConnection::GOOD, 0x7FFFFFFF, 0x7FFFFFFF},
        {"in the past", "Wed, 21-Oct-2015 07:28:00 GMT", ConsumerConnection::EXPIRED, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsumerConnection conn;
        conn.otp_expire_datetime = c.expiry;
        EXPECT_EQ(conn.setup_otp_session_renew(), c.result);
        // Zero marks the expired case: the id field must hold 0xFFFFFFFF, the value for "no
        // timer", and the timer queue must be empty. There is no period to read, so the rest of
        // the loop body is skipped.
        if (c.max_ms == 0) {
            EXPECT_EQ(conn.otp_expire_timer_id, 0xFFFFFFFFu);
            EXPECT_TRUE(conn.m_timers.empty());
            continue;
        }
        // Fatal on purpose: without a timer the printed state may hold no number, and std::stoll
        // below would throw instead of reporting a failed check.
        ASSERT_NE(conn.otp_expire_timer_id, 0xFFFFFFFFu);
        std::ostringstream state;
        conn.m_timers.print_state(state);
        const std::string s = state.str();
        // The period is the number behind the last slash of the printed state. std::stoll stops at
        // the first character that is not a digit, so text behind the number does no harm.
        const long long period = std::stoll(s.substr(s.rfind('/') + 1));
        EXPECT_GE(period, c.min_ms);
        EXPECT_LE(period, c.max_ms);
        if (c.result == ConsumerConnection::DEFAULT) {
            // The stored expiry is the default one, in the cookie's own format.
            const time_t parsed = cookie_time(conn.otp_expire_datetime);
            // Two seconds of tolerance cover the clock moving on between the start of the test and
            // this case. A text that cookie_time cannot read gives -1 and fails here as well.
            EXPECT_NEAR(static_cast<double>(parsed), static_cast<double>(now + 43199), 2.0) << conn.otp_expire_datetime;
            // The length pins two-digit days and a four-digit year: "Wed, 21-Oct-2015 07:28:00
            // GMT" has 29 characters.
            EXPECT_EQ(conn.otp_expire_datetime.size(), 29u);
            EXPECT_EQ(conn.otp_expire_datetime.substr(conn.otp_expire_datetime.size() - 4), " GMT");
        }
        // Arming again replaces the timer instead of leaving the old one to fire.
        conn.otp_expire_datetime = future;
        conn.setup_otp_session_renew();
        std::ostringstream again;
        conn.m_timers.print_state(again);
        const std::string timers = again.str();
        // The printed state holds one '|' for each timer, so a count of one proves that the second
        // arming took the place of the first. With two timers the older one would later fire with
        // an id the connection no longer holds.
        EXPECT_EQ(std::count(timers.begin(), timers.end(), '|'), 1) << timers;
        conn.cancel_otp_timer();
        EXPECT_TRUE(conn.m_timers.empty());
    }
}

// renew_otp_session compares the id it is given with the one the connection stores. A different id
// is logged and changes nothing, while a connection that has no timer at all is treated as broken:
// it is dropped and a DISCONNECTED message is queued.
TEST(RenewalTimer, StrayTimersAreIgnoredAndAMissingOneDropsTheLineWithNotice) {
    ConsumerConnection conn;
    conn.otp_expire_datetime = "not a date";
    ASSERT_EQ(conn.setup_otp_session_renew(), ConsumerConnection::DEFAULT);
    // Saved before the timer is cancelled below, so that the second call can pass an id that was
    // once valid.
    const unsigned int armed = conn.otp_expire_timer_id;
    {
        // The enclosing block ends this capture before the next one starts, so each check searches
        // only the log of its own call.
        LogCapture log;
        conn.renew_otp_session(armed + 7);
        EXPECT_NE(log.text().find("Wrong timer call, passed timer id("), std::string::npos);
        EXPECT_EQ(conn.otp_expire_timer_id, armed);
        EXPECT_EQ(conn.get_num_messages(), 0u);
    }
    conn.cancel_otp_timer();
    LogCapture log;
    conn.renew_otp_session(armed);
    EXPECT_NE(log.text().find("Session contains invalid timer id"), std::string::npos);
    // The consumer learns of the drop, so that it marks its records stale and asks again.
    only_disconnected(conn);
}

class TokenLogin : public TokenPeerTest {
protected:
    // A connection to a data server that does not exist: only the builders are called.
    void prepare(ConsumerConnection& conn) { conn.set_config(config()); }

    // As above, for user "u" with `password`.
    void prepare(ConsumerConnection& conn, const char* password) {
        // The config goes in first; the login fields are then written straight into
        // current_connection, since no connect runs here to fill them.
        prepare(conn);
        conn.current_connection.user = "u";
        conn.current_connection.passwd = password;
    }

    RT_Message init_with(int fid, const std::string& host) {
        // Passing the length explicitly lets an empty host become a field that is present but
        // empty, which is a different case from a message that lacks the field.
        RT_Message init;
        init.set(fid, host.c_str(), static_cast<int>(host.size()));
        return init;
    }
};

// Runs one login per case against a peer that hands out scripted replies in order. The first four
// password logins use up the list for getToken, and the fifth gets the peer's standard token. The
// order of the cases is therefore tied to the script, and also to the indexes into the recorded
// requests at the end.
TEST_F(TokenLogin, VariantsSendTheirHeadersAndMapTheReply) {
    ASSERT_NO_FATAL_FAILURE(start_peer(
        R"({"user": "u", "serial": "s", "password": "pw-secret", "bearer": "a.b.c", "session_id": "sid-1",
            "auth_token": "sess-token", "token": "TOKEN",
            "replies": {"/KelvaneTokenAuth/getToken": [{"status": 401, "reason": "Nope"}, {"status": 500, "reason": "Oops"},
                                                       {"status": 200, "body": ""},
                                                       {"status": 200, "body": ")" + std::string(70000, 'T') + R"("}]}})"));
    enum Kind { PASSWORD, OAUTH, PASSCODE };
    struct Case {
        const char* name;
        Kind kind;
        int want;
        std::string key_text;  // left in the request's key on failure
        std::string blob;      // on success
    };
    const std::vector<Case> cases = {
        {"password, 401", PASSWORD, QUV::RT_E_ACCESS, "Nope", ""},
        {"password, 500", PASSWORD, QUV::RT_E_NO_CONN, "Error receiving response from auth server", ""},
        {"password, empty token", PASSWORD, 0, "", ""},
        {"password, token over 65535 bytes", PASSWORD, QUV::RT_E_LIMIT, "Token from auth server too long", ""},
        {"password", PASSWORD, 0, "", "TOKEN"},
        {"OAuth", OAUTH, 0, "", "TOKEN"},
        {"passcode session", PASSCODE, 0, "", "TOKEN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsumerConnection conn;
        prepare(conn, "pw-secret");
        conn.current_connection.serial = "s";
        // The password is set for all three kinds, so these two branches also show which
        // credential wins: an OAuth token or a passcode key sends the login to /XMLTokenAuth
        // although a password is there.
        if (c.kind == OAUTH) conn.current_connection.oauth_access_token = "a.b.c";
        if (c.kind == PASSCODE) {
            conn.current_connection.key = kOtpKey;
            conn.otp_quvsession_id = "sid-1";
            conn.otp_auth_token = "sess-token";
        }
        // The password login takes its host from AUTH_SERVICE, the other two from USER_HOST. A
        // message with the wrong field is refused, as the next test shows for the passcode login.
        const RT_Message init = init_with(c.kind == PASSWORD ? QUV::FIDS::AUTH_SERVICE : QUV::FIDS::USER_HOST, peer_host());
        RT_RequestRep req;
        // A marker for both outcomes: a successful login must leave the key alone, and a failed
        // one must replace it with the error text.
        req.key = "kept";
        EXPECT_EQ(conn.build_login_request_orvik(init, &req), c.want);
        if (c.want == 0) {
            EXPECT_EQ(req.tag, QUV::AUTH_ORVIK);
            EXPECT_EQ(req.type, QUV::RT_Request::REQUEST_TYPE_LOGIN);
            EXPECT_EQ(req.service, "LOGIN");
            EXPECT_EQ(req.options, quvrt_label);
            // An empty token still counts as success: the peer answered 200, so the request is
            // built with an empty auth_token. A token of 70,000 bytes is refused, since it exceeds
            // the limit of 65,535.
            EXPECT_EQ(req.auth_token, c.blob);
            EXPECT_EQ(req.key, "kept");
        } else {
            EXPECT_EQ(req.key, c.key_text);
        }
    }
    const std::vector<Recorded> got = recorded();
    // Fatal, because the checks below index the list directly. Failed logins count too: each case
    // sent exactly one request, so a 401 or a 500 is not retried here.
    ASSERT_EQ(got.size(), cases.size());
    // The first five cases are the password logins. In the peer's record a secret it recognises
    // appears as its name in angle brackets, so "<password>" means that the right password
    // arrived, and "<absent>" means that the header was not sent.
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(got[i].method + " " + got[i].path, "GET /KelvaneTokenAuth/getToken");
        EXPECT_EQ(got[i].header("X-Quv-Username"), "u");
        EXPECT_EQ(got[i].header("X-Quv-Serial"), "s");
        EXPECT_EQ(got[i].header("X-Quv-Password"), "<password>");
        EXPECT_EQ(got[i].header("Accept-Encoding"), "<absent>");
    }
    EXPECT_EQ(got[5].method + " " + got[5].path, "GET /XMLTokenAuth");
    EXPECT_EQ(got[5].header("Authorization"), "Bearer <bearer>");
    // Only the two /XMLTokenAuth variants offer deflate; the password login sends no
    // Accept-Encoding at all.
    EXPECT_EQ(got[5].header("Accept-Encoding"), "deflate");
    EXPECT_EQ(got[6].path, "/XMLTokenAuth");
    EXPECT_EQ(got[6].header("X-Quv-QuvSessionId"), "sid-1");
    EXPECT_EQ(got[6].header("X-Quv-Auth-Token"), "<auth_token>");
    EXPECT_EQ(got[6].header("Accept-Encoding"), "deflate");
    EXPECT_EQ(got[6].header("Authorization"), "<absent>");
}

// The host comes from the server's init message, and user credentials are sent to it, so anything
// but a plain host name has to be refused before a connection is opened. The caller sees one
// general text for every refusal; the log line tells the reasons apart.
TEST_F(TokenLogin, TheServerNamesOnlyAPlainHostAndThatOverHttps) {
    ASSERT_NO_FATAL_FAILURE(start_peer(R"({"user": "u", "serial": "", "password": "pw", "token": "T"})"));
    struct Case {
        const char* name;
        int fid;
        std::string host;
        bool passcode;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"password, no field", -1, "", false, "Server sent invalid init msg, cannot find auth host"},
        {"passcode, no field", QUV::FIDS::AUTH_SERVICE, peer_host(), true, "Server sent invalid init msg, cannot find OTP host"},
        {"empty field", QUV::FIDS::AUTH_SERVICE, "", false, "cannot find auth host"},
        {"a path after the host", QUV::FIDS::AUTH_SERVICE, peer_host() + "/files/x?", false, "not a host name"},
        {"credentials before the host", QUV::FIDS::AUTH_SERVICE, "user:pw@" + peer_host(), false, "not a host name"},
        {"another scheme", QUV::FIDS::AUTH_SERVICE, "http://" + peer_host(), false, "not a host name"},
        {"a line break", QUV::FIDS::AUTH_SERVICE, peer_host() + "\r\nX: y", false, "not a host name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsumerConnection conn;
        prepare(conn, "pw");
        if (c.passcode) conn.current_connection.key = kOtpKey;
        RT_Message init;
        // An fid of -1 leaves the message without any field. The passcode case does carry a valid
        // host, but under AUTH_SERVICE, which that login does not read, so it also ends with its
        // host missing.
        if (c.fid > 0) init.set(c.fid, c.host.c_str(), static_cast<int>(c.host.size()));
        RT_RequestRep req;
        LogCapture log;
        EXPECT_EQ(conn.build_login_request_orvik(init, &req), QUV::RT_E_PROTOCOL);
        EXPECT_EQ(req.key, "Server sent invalid init msg");
        EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    }
    // Several hosts in the table begin or end with the peer's real address, so a request built
    // from them could have arrived here. An empty record shows that the refusal came before any
    // sending.
    EXPECT_TRUE(recorded().empty());
}

// Adds a passcode key and a counter file to the login fixture. The file f.data holds the key, a
// line break and the next unused counter in decimal. Reading it after a call shows how many
// passcodes the call has spent: a file that went from 5 to 8 means 5, 6 and 7 are gone.
class PasscodeAuth : public TokenLogin {
protected:
    // A passcode entry with its counter file in the test's directory; false when it was refused.
    // Without `force`, a counter file that is there already wins over `counter`.
    bool passcode_entry(ConsumerConnection& conn, bool machine, const char* counter = "5", bool force = true) {
        prepare(conn);
        // "u-s" is split into user "u" and serial "s", as the request bodies below show. "f" is
        // the stem of the file names f.data and f-Session.data, and also the keyId of a machine
        // account.
        if (conn.set_connection_info("127.0.0.1:1", "u-s", "f", kOtpKey, counter, m_dir.path().c_str(), force,
                                     machine) != 0)
            return false;
        // No connect runs in these tests, so the entry just added is made the current one by hand;
        // the builders read their key and counter from there.
        conn.current_connection = conn.connection_infos.at(0);
        return true;
    }
    std::string counter_file() const { return zelk_test::read_file(m_dir.file("f.data")); }
    // The service received the passcodes of counters 0 to n - 1, each once, and the file is at n.
    void expect_each_counter_once(int64_t n) const {
        std::vector<int64_t> got = passcodes_received();
        // Two senders may interleave, so the order of arrival is not fixed. Sorting leaves
        // duplicates and gaps visible: receiving 0, 1, 1, 3 differs from the wanted 0, 1, 2, 3.
        std::sort(got.begin(), got.end());
        std::vector<int64_t> want;
        for (int64_t c = 0; c < n; ++c) want.push_back(c);
        EXPECT_EQ(got, want);
        EXPECT_EQ(counter_file(), std::string(kOtpKey) + "\n" + std::to_string(n));
    }
};

// The entry starts at counter 5. The two scripted 401 replies use up 5 and 6, the peer's standard
// reply accepts 7, and the file ends at 8, the next unused one. All of this happens within one
// call, since build_login_request_otp retries by itself.
TEST_F(PasscodeAuth, TwoRefusalsThenASessionAdvanceTheCounterByThreeAndStoreTheSession) {
    ASSERT_NO_FATAL_FAILURE(start_peer(std::string(R"({"otp_key": ")") + kOtpKey + R"(", "auth_token": "TOK",
        "session_id": "abc", "cookie": "QuvSessionId=abc; Path=/; Expires=Wed, 21-Oct-2037 07:28:00 GMT",
        "replies": {"/otpv1": [{"status": 401, "reason": "Unauthorized", "headers": [["X-Tavrix-Request-Key", "rk-9"]]},
                               {"status": 401, "reason": "Unauthorized"}]}})"));
    // Under this mask a file created with the usual 0666 would end up as 0644. The check for 0600
    // below therefore passes only if the code restricts the mode itself. The old mask is put back
    // before the result is asserted.
    const mode_t old_umask = umask(022);
    ConsumerConnection conn;
    ASSERT_TRUE(passcode_entry(conn, false));
    conn.set_otp_device_id("DEV-1");
    LogCapture log;
    RT_RequestRep req;
    const int rc = conn.build_login_request_otp(&req);
    umask(old_umask);
    ASSERT_EQ(rc, 0) << log.text();
    EXPECT_EQ(counter_file(), std::string(kOtpKey) + "\n8");
    EXPECT_EQ(conn.current_connection.counter, "8");
    const std::string session = m_dir.file("f-Session.data");
    // The session file has three lines, the token, the session id and the expiry, with no line
    // break at the end. The expiry is the text of the cookie, not a reformatted date.
    EXPECT_EQ(zelk_test::read_file(session), "TOK\nabc\nWed, 21-Oct-2037 07:28:00 GMT");
    struct stat st;
    ASSERT_EQ(stat(session.c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also carries. Both files hold secrets, so
    // only the owner may read them.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(m_dir.file("f.data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(conn.otp_auth_token, "TOK");
    EXPECT_EQ(conn.otp_quvsession_id, "abc");
    EXPECT_NE(conn.otp_expire_timer_id, 0xFFFFFFFFu);
    // The request key comes from a header that only the first 401 carries; the second refusal is
    // found in the log by its attempt number.
    EXPECT_NE(log.text().find("OTP Authentication failed, orvik request key: rk-9, status:401"), std::string::npos);
    EXPECT_NE(log.text().find("Attempt #2 to perform OTP authentication failed, err: OTP authentication failed"),
              std::string::npos);

    const std::vector<Recorded> got = recorded();
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].method + " " + got[i].path, "POST /otpv1");
        EXPECT_EQ(got[i].header("Content-Type"), "application/json");
        // The peer replaces a passcode it recognises by the counter it belongs to, so the expected
        // body names 5, 6 and 7 in turn. Comparing the whole body also fixes the order of the
        // fields.
        EXPECT_EQ(got[i].body, R"({"username":"u","serial":"s","otp":"<otp )" + std::to_string(5 + i) +
                                   R"(>","appId":"APP-DEFAULT","deviceId":"DEV-1"})");
    }
}

// The counter on disk moves past each passcode before it leaves: a 500 spends its passcode
// too, and none is sent twice.
TEST_F(PasscodeAuth, ServerErrorsSpendEachPasscodeOnce) {
    std::string five;
    // The comma goes in front of every element but the first, as JSON allows none behind the last.
    for (int i = 0; i < 5; ++i) five += std::string(i ? "," : "") + R"({"status": 500, "reason": "Internal"})";
    ASSERT_NO_FATAL_FAILURE(start_peer(std::string(R"({"otp_key": ")") + kOtpKey + R"(", "replies": {"/otpv1": [)" +
                                       five + "]}}"));
    ConsumerConnection conn;
    ASSERT_TRUE(passcode_entry(conn, false));
    LogCapture log;
    RT_RequestRep req;
    // Five attempts are the limit of one login. They use counters 5 to 9 and leave the file at 10;
    // the caller gets the error of the last attempt and no renewal timer is armed.
    EXPECT_EQ(conn.build_login_request_otp(&req), QUV::RT_E_NO_CONN);
    EXPECT_EQ(req.key, "OTP auth server internal error");
    EXPECT_EQ(counter_file(), std::string(kOtpKey) + "\n10");
    EXPECT_EQ(conn.current_connection.counter, "10");
    const std::vector<Recorded> got = recorded();
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(got[i].body.find("\"otp\":\"<otp " + std::to_string(5 + i) + ">\""), std::string::npos) << got[i].body;
    EXPECT_NE(log.text().find("OTP authentication failed for 5 times, pls check your credential or re-sync the OTP key "
                              "and counter"),
              std::string::npos);
    EXPECT_EQ(conn.otp_expire_timer_id, 0xFFFFFFFFu);
}

// build_otp_request makes a single attempt, unlike build_login_request_otp, so each case consumes
// exactly one scripted reply and the table must keep the order of the script. A 200 status is not
// enough for a session: it also takes a token, a cookie with a session id and an expiry that has
// not passed.
TEST_F(PasscodeAuth, RepliesThatCannotStartASession) {
    const std::string past = "QuvSessionId=abc; Expires=Wed, 21-Oct-2015 07:28:00 GMT";
    ASSERT_NO_FATAL_FAILURE(start_peer(std::string(R"({"otp_key": ")") + kOtpKey + R"(", "replies": {"/otpv1": [
        {"status": 200, "headers": [["X-Tavrix-Auth-Token", "T"]]},
        {"status": 200, "headers": [["X-Tavrix-Auth-Token", "T"], ["Set-Cookie", ")" + past + R"("]]},
        {"status": 200, "headers": [["X-Tavrix-Auth-Token", "T"], ["Set-Cookie", "Path=/"]]},
        {"status": 403, "reason": "Forbidden"}]}})"));
    struct Case {
        const char* name;
        std::string log;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no cookie", "No cookie or auth token found, status:200", "OTP Authentication failed"},
        {"cookie already expired", "OTP auth service returned cookie that was already expired", "OTP Authentication failed"},
        {"no session id", "No QuvSessionId found in the OTP cookie", "OTP Authentication failed"},
        {"unknown status", "Unknown status: 403", "before"},
    };
    // One connection serves all the cases, so the counter runs on from 5: it stands at 6 after the
    // first case and at 9 after the fourth.
    ConsumerConnection conn;
    ASSERT_TRUE(passcode_entry(conn, false));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        LogCapture log;
        // The caller's text is an output only for some failures. An unknown status leaves "before"
        // untouched, while the other three replace it.
        std::string text = "before";
        EXPECT_EQ(conn.build_otp_request(text), QUV::RT_E_ACCESS);
        EXPECT_EQ(text, cases[i].text);
        EXPECT_NE(log.text().find(cases[i].log), std::string::npos) << log.text();
        // Every reply spent its passcode; none left a renewal timer behind.
        EXPECT_EQ(counter_file(), std::string(kOtpKey) + "\n" + std::to_string(6 + i));
        EXPECT_TRUE(conn.m_timers.empty());
    }
    // Even the reply whose cookie had expired carried a token and a session id, yet nothing may be
    // stored until the session has been accepted as a whole.
    EXPECT_FALSE(zelk_test::file_exists(m_dir.file("f-Session.data")));
}

// The machine flag changes the path to /fetchotpv1 and puts keyId in the place of appId and
// deviceId. The peer answers with the token in X-Quv-Auth-Token here, so that header has to be
// accepted too. Counter 0 is an ordinary starting value.
TEST_F(PasscodeAuth, MachineAccountBody) {
    ASSERT_NO_FATAL_FAILURE(start_peer(std::string(R"({"otp_key": ")") + kOtpKey + R"(", "auth_token": "MT",
        "token_header": "X-Quv-Auth-Token", "session_id": "m1"})"));
    ConsumerConnection conn;
    ASSERT_TRUE(passcode_entry(conn, true, "0"));
    std::string text;
    ASSERT_EQ(conn.build_otp_request(text), 0);
    EXPECT_EQ(conn.otp_auth_token, "MT");
    // No expiry in the cookie: the default lifetime is stored.
    EXPECT_FALSE(conn.otp_expire_datetime.empty());
    const std::vector<Recorded> got = recorded();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "/fetchotpv1");
    EXPECT_EQ(got[0].body, R"({"username":"u","serial":"s","otp":"<otp 0>","keyId":"f"})");
}

TEST_F(PasscodeAuth, UnusableCounterFileSendsNothing) {
    ASSERT_NO_FATAL_FAILURE(start_peer(std::string(R"({"otp_key": ")") + kOtpKey + R"("})"));
    ConsumerConnection conn;
    ASSERT_TRUE(passcode_entry(conn, false));
    // Malformed: refused and left as it is.
    zelk_test::write_file(m_dir.file("f.data"), std::string(kOtpKey) + "\nseven");
    // With the mode set to 0600, as the library itself leaves the file, the word "seven" is the
    // one thing left to refuse.
    chmod(m_dir.file("f.data").c_str(), 0600);
    RT_RequestRep req;
    EXPECT_EQ(conn.build_login_request_otp(&req), QUV::RT_E_INVAL);
    EXPECT_EQ(req.key, "OTP counter file refused");
    EXPECT_EQ(counter_file(), std::string(kOtpKey) + "\nseven");
    // Missing: no passcode either.
    unlink(m_dir.file("f.data").c_str());
    std::string text;
    // A missing file gives RT_E_NO_CONN with its own text, a malformed one RT_E_INVAL. In neither
    // case is a counter guessed or the file created anew, since a guess could repeat a passcode
    // that was already used.
    EXPECT_EQ(conn.build_otp_request(text), QUV::RT_E_NO_CONN);
    EXPECT_EQ(text, "Failed to read counter file");
    EXPECT_TRUE(recorded().empty());
}

// A try whose request never left (no connection, a certificate refused, no time left in the
// login budget) gives its counter back, as its passcode cannot reach anyone; one whose request
// went out keeps it spent, as the service may have seen it.
TEST_F(PasscodeAuth, ACounterIsSpentOnlyWhenItsPasscodeMayHaveLeft) {
    // The first two blocks fail before a request reaches the peer, so they leave its script alone.
    // The closed connection is then the reply to the third block and the five-second delay the
    // reply to the fourth. The file shows the outcome of each: 5, 5, 6 and 7.
    ASSERT_NO_FATAL_FAILURE(start_peer(std::string(R"({"otp_key": ")") + kOtpKey + R"(", "replies": {"/otpv1": [
        {"close": true}, {"status": 200, "delay_ms": 5000}]}})"));
    ConsumerConnection conn;
    ASSERT_TRUE(passcode_entry(conn, false));
    LogCapture log;
    {
        SCOPED_TRACE("connection refused, five times");
        std::shared_ptr<QUV::ConfigFile> refused = config();
        // Nothing listens on a free loopback port, so the connection attempt is refused before
        // anything can be sent.
        refused->set("OTP_INDIV_AUTH_HOST", "127.0.0.1:" + std::to_string(zelk_test::free_loopback_port()));
        conn.set_config(refused);
        RT_RequestRep req;
        EXPECT_EQ(conn.build_login_request_otp(&req), QUV::RT_E_NO_CONN);
        // Five tries each took counter 5 and gave it back, so file and connection stand where they
        // began. A counter that was not returned would leave the file at 10.
        EXPECT_EQ(counter_file(), std::string(kOtpKey) + "\n5");
        EXPECT_EQ(conn.current_connection.counter, "5");
        // The blocks below need the real peer again, so the config with the dead port must not
        // stay in place.
        conn.set_config(config());
    }
    {
        SCOPED_TRACE("certificate of an authority the client does not trust, five times");
        // The trusted authority is a static setting shared by the whole process. It is restored
        // right after the call, ahead of the checks, so that later connections can reach the peer.
        // The TLS handshake comes before the request, so a refused certificate means that no
        // passcode was sent.
        QUV::SSLContext::set_extra_ca_file("");
        RT_RequestRep req;
        EXPECT_EQ(conn.build_login_request_otp(&req), QUV::RT_E_NO_CONN);
        QUV::SSLContext::set_extra_ca_file(s_pki.ca);
        EXPECT_EQ(counter_file(), std::string(kOtpKey) + "\n5");
        EXPECT_EQ(conn.current_connection.counter, "5");
        EXPECT_NE(log.text().find("Error receiving response from OTP auth server, err:60"), std::string::npos)
            << log.text();
    }
    {
        SCOPED_TRACE("the connection closed after the request");
        std::string text;
        // The peer read the request and closed without a reply. The client cannot tell whether the
        // passcode was accepted, so counter 5 stays spent and the file moves to 6.
        EXPECT_EQ(conn.build_otp_request(text), QUV::RT_E_NO_CONN);
        EXPECT_EQ(counter_file(), std::string(kOtpKey) + "\n6");
        EXPECT_EQ(conn.current_connection.counter, "6");
    }
    {
        SCOPED_TRACE("a renewal with a budget of two seconds: no reply in time, then no time left four times");
        // The peer holds its reply for 5000 ms, longer than the two seconds allowed. The first
        // attempt sends counter 6 and times out; the other four find the budget used up, send
        // nothing and return their counter, so the file ends at 7 and not at 11.
        conn.connect_wait_time_param = 2;
        conn.otp_expire_datetime = "not a date";
        // Arms a real timer first, because renew_otp_session ignores an id that differs from the
        // stored one.
        ASSERT_EQ(conn.setup_otp_session_renew(), ConsumerConnection::DEFAULT);
        conn.renew_otp_session(conn.otp_expire_timer_id);
        EXPECT_EQ(counter_file(), std::string(kOtpKey) + "\n7");
        EXPECT_NE(log.text().find("No time left in the login budget"), std::string::npos) << log.text();
    }
    // Only the two requests that went out reached the service, each with its own passcode.
    EXPECT_EQ(passcodes_received(), std::vector<int64_t>({5, 6}));
}

// Two consumers of one process on one counter file, each login spending a passcode: every
// passcode reaches the service once, and waiting for the other consumer fails no login.
TEST_F(PasscodeAuth, TwoConsumersOfOneProcessNeverSendACounterTwice) {
    ASSERT_NO_FATAL_FAILURE(start_peer(std::string(R"({"otp_key": ")") + kOtpKey + R"(", "auth_token": "T",
        "session_id": "s1"})"));
    const int kLogins = 100;
    ConsumerConnection a, b;
    // Both entries force the file to 0, the second one over the first. That is possible only here,
    // before either thread has spent a passcode; a reset later would hand out used counters again.
    ASSERT_TRUE(passcode_entry(a, false, "0"));
    ASSERT_TRUE(passcode_entry(b, false, "0"));
    // Each thread writes to its own vector, and the vectors are read after both joins, so no lock
    // is needed.
    std::vector<int> failures[2];
    const auto logins = [&](ConsumerConnection& conn, std::vector<int>& failed) {
        for (int i = 0; i < kLogins; ++i) {
            std::string text;
            // One attempt per login and no retry, so a login that fails while the other consumer
            // holds the file is recorded instead of being made good by the next try.
            const int rc = conn.build_otp_request(text);
            if (rc != 0) failed.push_back(rc);
        }
    };
    std::thread first([&] { logins(a, failures[0]); });
    std::thread second([&] { logins(b, failures[1]); });
    first.join();
    second.join();
    EXPECT_EQ(failures[0], std::vector<int>());
    EXPECT_EQ(failures[1], std::vector<int>());
    // Two times 100 logins have to use counters 0 to 199 without a gap or a repeat and leave the
    // file at 200.
    expect_each_counter_once(2 * kLogins);
}

// The same with two processes.
TEST_F(PasscodeAuth, TwoProcessesOnOneFileNeverSendACounterTwice) {
    ASSERT_NO_FATAL_FAILURE(start_peer(std::string(R"({"otp_key": ")") + kOtpKey + R"(", "auth_token": "T",
        "session_id": "s1"})"));
    const int kLogins = 100;
    {
        // Creates the counter file at 0 and is gone before the fork, so the children share the
        // file but no connection object.
        ConsumerConnection owner;
        ASSERT_TRUE(passcode_entry(owner, false, "0"));
    }
    // fork copies the stdio buffers as well. Text still waiting in them would be printed once by
    // the parent and again by each child that flushes.
    fflush(stdout);
    fflush(stderr);
    pid_t pids[2];
    for (int p = 0; p < 2; ++p) {
        const std::string err = m_dir.file("login" + std::to_string(p) + ".err");
        pids[p] = fork();
        ASSERT_GE(pids[p], 0);
        if (pids[p] == 0) {
            const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            // Sends the child's error output to its own file, which the parent prints if the child
            // fails. The copy made by dup2 does not inherit O_CLOEXEC.
            if (fd >= 0) dup2(fd, 2);
            // Becomes the exit status, which keeps eight bits. At most 100 logins can fail, so the
            // count fits and cannot be confused with the 200 that reports a refused entry.
            int failed = 0;
            {
                // The inner block destroys the connection before _exit, which runs no destructors.
                ConsumerConnection conn;
                // The file is there: its counter wins over the one given here.
                if (!passcode_entry(conn, false, "0", false)) _exit(200);
                for (int i = 0; i < kLogins; ++i) {
                    std::string text;
                    const int rc = conn.build_otp_request(text);
                    if (rc != 0) {
                        fprintf(stderr, "login %d failed: %d\n", i, rc);
                        ++failed;
                    }
                }
            }
            // _exit does not flush stdio either, so anything still buffered for the error file
            // would be lost. It is used all the same because a plain return would let the child
            // carry on with the parent's remaining tests.
            fflush(stderr);
            _exit(failed);
        }
    }
    // The logins take some 25 seconds under the sanitizers on eight cores, minutes on a small
    // loaded machine: the bound, one for both children as they run side by side, only catches a
    // hang, before the test runner's own limit of 300 seconds does.
    const long end = zelk_test::mono_ms() + 24 * zelk_test::kBoundMs;
    for (int p = 0; p < 2; ++p) {
        int status = 0;
        // Both children share one deadline, so the second wait gets what the first has left over.
        // The lower bound keeps the value from going negative once the deadline has passed.
        const long left = std::max(0L, end - zelk_test::mono_ms());
        EXPECT_TRUE(zelk_test::wait_child(pids[p], static_cast<int>(left), &status));
        // WEXITSTATUS means something only after a normal exit, so WIFEXITED comes first; a child
        // killed by a signal fails here too.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << zelk_test::read_file(m_dir.file("login" + std::to_string(p) + ".err"));
    }
    expect_each_counter_once(2 * kLogins);
}

// Descriptors of this process open on `path`.
int opened(const std::string& path) {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return 0;
    while (struct dirent* ent = readdir(d)) {
        char target[4096];
        // readlinkat does not terminate the buffer, so the string is built from the returned
        // length. The entries "." and ".." are not links and give -1, which the check on len
        // skips.
        const ssize_t len = readlinkat(dirfd(d), ent->d_name, target, sizeof target - 1);
        // Linux shows a descriptor on a deleted or replaced file with " (deleted)" behind its
        // path. After the rename in the next test, descriptors on the old file therefore no longer
        // match.
        if (len > 0 && std::string(target, static_cast<size_t>(len)) == path) ++n;
    }
    closedir(d);
    return n;
}

// A counter file that another process holds is waited for within the login budget, and a
// login whose budget runs out meanwhile sends nothing and says so. A holder that replaces the
// file while the login waits hands over the new file, not the old.
TEST_F(PasscodeAuth, ABusyCounterFileIsWaitedForWithinTheLoginBudget) {
    ASSERT_NO_FATAL_FAILURE(start_peer(std::string(R"({"otp_key": ")") + kOtpKey + R"(", "auth_token": "T",
        "session_id": "s1"})"));
    ConsumerConnection conn;
    ASSERT_TRUE(passcode_entry(conn, false));
    const std::string path = m_dir.file("f.data");
    // The holder lives in this process but stands in for another one: an flock belongs to the open
    // file description, so a second open of the same path has to wait for it just the same.
    int holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    {
        SCOPED_TRACE("held past a budget of a second");
        LogCapture log;
        // Shortens the budget to one second, so that the wait for the lock ends in an error and
        // the test does not hang on its own holder.
        conn.connect_wait_time_param = 1;
        conn.otp_expire_datetime = "not a date";
        ASSERT_EQ(conn.setup_otp_session_renew(), ConsumerConnection::DEFAULT);
        conn.renew_otp_session(conn.otp_expire_timer_id);
        EXPECT_NE(log.text().find("OTP counter file busy"), std::string::npos) << log.text();
        EXPECT_NE(log.text().find(path + " busy: it is held by another process"), std::string::npos) << log.text();
        // The lock was never obtained, so no counter was taken: the file is still at 5 and the
        // peer has seen nothing.
        EXPECT_EQ(counter_file(), std::string(kOtpKey) + "\n5");
        EXPECT_TRUE(recorded().empty());
    }
    {
        SCOPED_TRACE("replaced and released while the login waits");
        // Written by the login thread and read after the join. The -1 cannot pass for success if
        // the thread never gets as far as a result.
        int rc = -1;
        std::thread login([&] {
            std::string text;
            rc = conn.build_otp_request(text);
        });
        // The holder accounts for one descriptor on the path, so the second must be the login's.
        // Replacing the file any earlier would let the login open the new one straight away, and
        // the case of a stale descriptor would not be reached.
        EXPECT_TRUE(zelk_test::wait_until([&] { return opened(path) >= 2; }));
        const std::string next = m_dir.file("f.data.next");
        zelk_test::write_file(next, std::string(kOtpKey) + "\n40");
        chmod(next.c_str(), 0600);
        // rename swaps the file in one step while the lock stays with the old one. It has to come
        // before the close below: once released, the old file would let the login take counter 5.
        ASSERT_EQ(rename(next.c_str(), path.c_str()), 0);
        // Closing the only descriptor of this open file releases the lock. The waiting login now
        // gets hold of the old file, has to notice that the path leads to another one and must
        // read that instead, which is why 40 is sent and the file ends at 41.
        close(holder);
        login.join();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(counter_file(), std::string(kOtpKey) + "\n41");
        EXPECT_EQ(passcodes_received(), std::vector<int64_t>({40}));
    }
}

// The script holds one good reply followed by five errors, so the first renewal succeeds at once
// and the second uses up its whole set of five attempts. The connection is the same throughout,
// which lets the second renewal show that the state left by the first is cleared.
TEST_F(PasscodeAuth, RenewalStartsANewSessionOrDropsTheLineWithNotice) {
    std::string five;
    for (int i = 0; i < 5; ++i) five += std::string(i ? "," : "") + R"({"status": 500, "reason": "Internal"})";
    ASSERT_NO_FATAL_FAILURE(start_peer(std::string(R"({"otp_key": ")") + kOtpKey + R"(", "auth_token": "R-TOK",
        "session_id": "r1", "cookie": "QuvSessionId=r1; Expires=Wed, 21-Oct-2037 07:28:00 GMT",
        "replies": {"/otpv1": [{"status": 200, "headers": [["X-Tavrix-Auth-Token", "R-TOK"],
                                  ["Set-Cookie", "QuvSessionId=r1; Expires=Wed, 21-Oct-2037 07:28:00 GMT"]]}, )" +
                                       five + "]}}"));
    ConsumerConnection conn;
    ASSERT_TRUE(passcode_entry(conn, false));
    conn.otp_expire_datetime = "not a date";
    ASSERT_EQ(conn.setup_otp_session_renew(), ConsumerConnection::DEFAULT);

    // Sends counter 5 and replaces token, session id, expiry and timer. A renewal that succeeds is
    // silent, so no message may be waiting for the consumer.
    conn.renew_otp_session(conn.otp_expire_timer_id);
    EXPECT_EQ(conn.otp_auth_token, "R-TOK");
    EXPECT_EQ(conn.otp_quvsession_id, "r1");
    EXPECT_NE(conn.otp_expire_timer_id, 0xFFFFFFFFu);
    EXPECT_EQ(zelk_test::read_file(m_dir.file("f-Session.data")), "R-TOK\nr1\nWed, 21-Oct-2037 07:28:00 GMT");
    EXPECT_EQ(conn.get_num_messages(), 0u);

    // The service fails five times: the line is dropped the way the consumer hears of, so its
    // records go stale and are asked for again after the reconnection.
    LogCapture log;
    // Uses the id armed by the first renewal. The five failures spend counters 6 to 10, so the
    // file ends at 11, and afterwards neither a timer nor the old token may remain.
    conn.renew_otp_session(conn.otp_expire_timer_id);
    EXPECT_NE(log.text().find("Renewing OTP session failed, disconnect the connection to server"), std::string::npos);
    EXPECT_EQ(only_disconnected(conn), QUV::RT_E_NO_CONN);
    EXPECT_EQ(conn.otp_expire_timer_id, 0xFFFFFFFFu);
    EXPECT_TRUE(conn.otp_auth_token.empty());
    EXPECT_EQ(counter_file(), std::string(kOtpKey) + "\n11");
}

// Needs no counter file: these services are called with user, serial and a passcode given by the
// caller, so the helpers of TokenLogin are enough.
class PasscodeServices : public TokenLogin {};

// Each case takes the next scripted reply, so the two lists have to stay in step. The counter
// arrives as hexadecimal text and is returned as signed decimal: "1f" is 1 * 16 + 15 = 31, and
// sixteen f's are -1. Seventeen digits no longer fit 64 bits and count as no counter at all.
TEST_F(PasscodeServices, KeyAndCounterReplies) {
    ASSERT_NO_FATAL_FAILURE(start_peer(R"({"passcode": "PC-123456", "kc_key": "ab12", "replies": {"/services/OtpKey": [
        {"status": 200, "body": "{\"key\":\"ab12\",\"counter\":\"1f\"}"},
        {"status": 200, "body": "{\"key\":\"ab12\",\"counter\":\"0x1F\"}"},
        {"status": 200, "body": "{\"key\":\"ab12\",\"counter\":\"ffffffffffffffff\"}"},
        {"status": 200, "body": "{\"key\":\"ab12\"}"},
        {"status": 200, "body": "{\"key\":\"ab12\",\"counter\":\"1ffffffffffffffff\"}"},
        {"status": 200, "body": "{\"key\":\"ab12\",\"counter\":\"zz\"}"},
        {"status": 200, "body": "{\"counter\":\"1f\"}"},
        {"status": 200, "body": "key\":\"ab12\" counter\":\"1f\""},
        {"status": 403, "reason": "Forbidden", "body": "{\"key\":\"ab12\",\"counter\":\"1f\"}"},
        {"status": 200, "body": "{\"key\":\"ab12\",\"counter\":31}"},
        {"status": 200, "body": "{\"key\":\"ab12\",\"counter\":1e3}"},
        {"status": 200, "body": "{\"key\":\"ab12\",\"counter\":true}"},
        {"status": 200, "body": "{\"key\":\"ab12\",\"data\":{\"counter\":\"1f\"}}"},
        {"status": 200, "body": "{\"key\":\"ab12\",\"counter\":{\"value\":\"1f\"}}"},
        {"status": 200, "body": "{\"key\":\"ab12\",\"counter\":\"1f\",\"note\":\"ab12\",\"token\":\"t-3\",\"n\":[1]}"},
        {"status": 200, "body": "{\"result\":{\"key\":\"ab12\",\"counter\":\"1f\"}}"},
        {"status": 200, "body": "{\"key\":\"ab12\",\"counter\":\"1f\"} and more"},
        {"status": 200, "body": "<reply key\":\"ab12\" counter\":\"1f\">"},
        {"status": 200, "body": "{\"key\":\"\\u0041b12\",\"counter\":\"1f\"}"},
        {"status": 200, "body": "{ \"key\" : \"ab12\", \"counter\" : \"1f\" }"},
        {"status": 200, "body": "{\"apikey\":\"zz\",\"key\":\"ab12\",\"counter\":\"1f\"}"},
        {"status": 200, "body": "{\"key\":\"*\",\"counter\":\"1f\",\"note\":\"a*b\"}"}]}})"));
    struct Case {
        const char* name;
        int want;
        // Expected only on success; the counter is written in decimal here although the reply has
        // it in hexadecimal.
        std::string key, counter;
        std::string log;
        // The reply as the record shows it: the key's value, and any other secret's, masked.
        std::string response;
    };
    const std::string no_counter = "No otp counter returned in response JSON";
    const std::string no_key = "No otp key returned in response JSON";
    const std::vector<Case> cases = {
        {"plain", 0, "ab12", "31", "", R"({"key":"****","counter":"1f"})"},
        {"a 0x prefix", 0, "ab12", "31", "", R"({"key":"****","counter":"0x1F"})"},
        {"all 64 bits set", 0, "ab12", "-1", "", R"({"key":"****","counter":"ffffffffffffffff"})"},
        {"no counter", QUV::RT_E_NOT_FOUND, "", "", no_counter, R"({"key":"****"})"},
        {"counter over 64 bits", QUV::RT_E_NOT_FOUND, "", "", no_counter, R"({"key":"****","counter":"1ffffffffffffffff"})"},
        {"counter not hex", QUV::RT_E_NOT_FOUND, "", "", no_counter, R"({"key":"****","counter":"zz"})"},
        {"no key", QUV::RT_E_NOT_FOUND, "", "", no_key, R"({"counter":"1f"})"},
        // The reply is text to search, not JSON to parse.
        {"not JSON", 0, "ab12", "31", "", "(25 bytes, not JSON)"},
        {"403", QUV::RT_E_NO_CONN, "", "", "Forbidden(403)", ""},
        // Only a quoted hexadecimal text is a counter.
        {"counter as a number", QUV::RT_E_NOT_FOUND, "", "", no_counter, R"({"key":"****","counter":31})"},
        {"counter as a number with an exponent", QUV::RT_E_NOT_FOUND, "", "", no_counter, R"({"key":"****","counter":1e3})"},
        {"counter as true", QUV::RT_E_NOT_FOUND, "", "", no_counter, R"({"key":"****","counter":true})"},
        {"counter in a nested object", 0, "ab12", "31", "", R"({"key":"****","data":{"counter":"1f"}})"},
        {"counter as an object", QUV::RT_E_NOT_FOUND, "", "", no_counter, R"({"key":"****","counter":{"value":"1f"}})"},
        {"the key's value again and a token", 0, "ab12", "31", "",
         R"({"key":"****","counter":"1f","note":"****","token":"****","n":[1]})"},
        {"both inside an object of the reply", 0, "ab12", "31", "", R"({"result":{"key":"****","counter":"1f"}})"},
        {"text after the object", 0, "ab12", "31", "", "(38 bytes, not JSON)"},
        {"quoted names inside other text", 0, "ab12", "31", "", "(33 bytes, not JSON)"},
        {"an escape in the key is taken as it stands", 0, "\\u0041b12", "31", "", R"({"key":"****","counter":"1f"})"},
        {"blanks around the colon: no key where the search looks", QUV::RT_E_NOT_FOUND, "", "", no_key,
         R"({ "key" : "****", "counter" : "1f" })"},
        {"the first key\":\" wins, inside a longer name too", 0, "zz", "31", "",
         R"({"apikey":"****","key":"****","counter":"1f"})"},
        // The service's text decides what the key is: one that the mask itself holds is masked
        // where the reply has it, and never where a mask already stands.
        {"a key of the mask's own character", 0, "*", "31", "", R"({"key":"****","counter":"1f","note":"a****b"})"},
    };
    ConsumerConnection conn;
    prepare(conn);
    // The application id reaches the request body but the device id does not: this service is sent
    // the all-zero id whatever was set, whereas the passcode login sends the one that was set.
    conn.set_otp_app_id("APP-1");
    conn.set_otp_device_id("DEV-IGNORED");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Starts from known values in each round. A failure must leave both of them unchanged,
        // even when the reply did hold a key and only the counter was missing, so that a caller is
        // not left with a new key and an old counter.
        QUV::KeyCounter kc("old-key", "old-counter");
        EXPECT_EQ(conn.get_key_and_counter("u", "s", "PC-123456", kc), c.want);
        if (c.want == 0) {
            EXPECT_EQ(std::string(kc.get_key()), c.key);
            EXPECT_EQ(std::string(kc.get_counter()), c.counter);
        } else {
            EXPECT_EQ(std::string(kc.get_key()), "old-key");
            EXPECT_EQ(std::string(kc.get_counter()), "old-counter");
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        }
        // The request is logged with the passcode masked; neither it nor the key reaches the log.
        EXPECT_NE(log.text().find(R"(Request key and counter: {"appId":"APP-1","username":"u","serial":"s",)"
                                  R"("deviceId":"00000000-0000-0000-0000-000000000000","passcode":"****"})"),
                  std::string::npos)
            << log.text();
        // The line break at the end of the search text makes sure that nothing follows the masked
        // reply. A reply that is not JSON cannot be masked field by field, so its length is logged
        // instead: key":"ab12" counter":"1f" has 25 bytes. For the 403 the logged reply is empty,
        // although the body held a key.
        EXPECT_NE(log.text().find("Key and counter response: " + c.response + "\n"), std::string::npos) << log.text();
        EXPECT_EQ(log.all().find("PC-123456"), std::string::npos);
        // Searching for "b12" and not "ab12" also catches the key that was sent with an escape,
        // whose text ends in b12 but does not contain ab12.
        EXPECT_EQ(log.all().find("b12"), std::string::npos);
    }
    const std::vector<Recorded> got = recorded();
    ASSERT_EQ(got.size(), cases.size());
    EXPECT_EQ(got[0].method + " " + got[0].path, "POST /services/OtpKey");
    EXPECT_EQ(got[0].body, R"({"appId":"APP-1","username":"u","serial":"s",)"
                           R"("deviceId":"00000000-0000-0000-0000-000000000000","passcode":"<passcode>"})");
}

TEST_F(PasscodeServices, PasscodeRequestAndIdentifiers) {
    ASSERT_NO_FATAL_FAILURE(start_peer(R"({"replies": {"/services/Passcode": [{"status": 200}, {"status": 200},
                                          {"status": 503, "reason": "Busy"}]}})"));
    ConsumerConnection conn;
    prepare(conn);
    // Nothing has been set yet, so both ids come from the config. A value that is set takes
    // precedence, and setting the empty string further down brings the configured one back.
    EXPECT_EQ(conn.get_otp_app_id(), "APP-DEFAULT");
    EXPECT_EQ(conn.get_otp_device_id(), "DEV-DEFAULT");
    EXPECT_EQ(conn.request_passcode("u", "s"), 0);
    conn.set_otp_app_id("APP-2");
    conn.set_otp_device_id("DEV-2");
    EXPECT_EQ(conn.get_otp_app_id(), "APP-2");
    EXPECT_EQ(conn.get_otp_device_id(), "DEV-2");
    // The quotation mark in the user name has to be escaped in the JSON body, or it would end the
    // string early; the recorded body shows it with a backslash.
    EXPECT_EQ(conn.request_passcode("u\"q", "s"), 0);
    conn.set_otp_app_id("");
    EXPECT_EQ(conn.get_otp_app_id(), "APP-DEFAULT");
    LogCapture log;
    EXPECT_EQ(conn.request_passcode("u", "s"), QUV::RT_E_NO_CONN);
    EXPECT_NE(log.text().find("Error receiving response from https://" + peer_host() + "/services/Passcode: Busy(503)"),
              std::string::npos)
        << log.text();
    // A null user is refused before anything is sent, which is why the peer's record below ends at
    // three requests.
    EXPECT_EQ(conn.request_passcode(nullptr, "s"), QUV::RT_E_INVAL);

    const std::vector<Recorded> got = recorded();
    ASSERT_EQ(got.size(), 3u);
    // The same ending for all three bodies: even the second request, sent after DEV-2 was set,
    // carries the all-zero device id.
    const std::string zero = R"("deviceId":"00000000-0000-0000-0000-000000000000"})";
    EXPECT_EQ(got[0].body, R"({"appId":"APP-DEFAULT","username":"u","serial":"s",)" + zero);
    EXPECT_EQ(got[1].body, R"({"appId":"APP-2","username":"u\"q","serial":"s",)" + zero);
    EXPECT_EQ(got[2].body, R"({"appId":"APP-DEFAULT","username":"u","serial":"s",)" + zero);
}

}  // namespace
