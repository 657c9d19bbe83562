// Connection settings: connection strings, connection files, properties, access tokens,
// passcode servers, the text form, proxy and wrapper label.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "connection_test_util.h"
#include "test_support.h"
#include "zelk/ConsumerConnection.h"
#include "zelk/JQX.h"
#include "zelk/private/connection_internal.h"

using QUV::ConnectionInfo;
using QUV::ConsumerConnection;
using zelk_test::LogCapture;
using zelk_test::TempDir;

namespace {

struct Entry {
    std::string user, serial, passwd, host;
    bool operator==(const Entry& o) const {
        return user == o.user && serial == o.serial && passwd == o.passwd && host == o.host;
    }
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << "{" << e.user << "|" << e.serial << "|" << e.passwd.size() << "|" << e.host << "}";
}

std::vector<Entry> entries(const ConsumerConnection& conn) {
    std::vector<Entry> out;
    for (const ConnectionInfo& ci : conn.connection_infos) out.push_back(Entry{ci.user, ci.serial, ci.passwd, ci.host});
    return out;
}

// A connection string, what set_connection_info returns for it and the entries it leaves.
struct StringCase {
    std::string uri;
    int rc;
    std::vector<Entry> want;
};

void expect_entries(const std::vector<StringCase>& cases) {
    for (const StringCase& c : cases) {
        SCOPED_TRACE(c.uri);
        ConsumerConnection conn;
        EXPECT_EQ(conn.set_connection_info(c.uri.c_str()), c.rc);
        EXPECT_EQ(entries(conn), c.want);
    }
}

// base64url of a JSON payload, without padding, between two dummy parts.
std::string token_for(const std::string& json) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (unsigned char c : json) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += alphabet[(acc >> bits) & 63];
        }
    }
    if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
    return "eyJhbGciOiJub25lIn0." + out + ".sig";
}

// Clears the connection properties for the length of a test.
struct Properties {
    Properties() { reset(); }
    ~Properties() { reset(); }
    static void reset() {
        for (const char* n : {"RT_CONNECTION", "RT_HOST", "RT_USER", "RT_PASSWD"}) QUV::JQX::set_property(n, "");
    }
};

TEST(ConnectionString, ServerItems) {
    expect_entries({
        {"u1-S1:pw@h1:7000|h2", 0, {{"u1", "S1", "pw", "h1:7000"}, {"u1", "", "pw", "h2"}}},
        {"u:p%40ss+x@h", 0, {{"u", "", "p@ss+x", "h"}}},
        {"u:p:q@h", 0, {{"u", "", "p:q", "h"}}},
        {"//u:p@h", 0, {{"u", "", "p", "h"}}},
        {"u:p@h/ignored?x#y", 0, {{"u", "", "p", "h"}}},
        {"h", 0, {{"", "", "", "h"}}},
        {"a:pa@h1|:own@h2", 0, {{"a", "", "pa", "h1"}, {"a", "", "pa", "h2"}}},
        {"a-S:pa@h1|b@h2", 0, {{"a", "S", "pa", "h1"}, {"b", "", "", "h2"}}},
        {"h1||h2", QUV::RT_E_INVAL, {{"", "", "", "h1"}}},
        {"", QUV::RT_E_INVAL, {}},
        {"/u:p@h", QUV::RT_E_INVAL, {}},
        {"reg:software/x", 22, {}},
        {"file:user@host", 2, {}},
    });
}

TEST(ConnectionString, FailureRecordsHidePasswords) {
    struct Case {
        std::string uri;
        std::string record;
    };
    const std::vector<Case> cases = {
        {"u:hunter2@", "Retrieving RT_CONNECTION from: u:****@\n"},
        {"h1|/u:hunter2@h", "Retrieving RT_CONNECTION from: /u:****@h\n"},
        {"h1||h2", "Retrieving RT_CONNECTION from: \n"},
        {"reg:x", "Unable to open:reg:x\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        ConsumerConnection conn;
        LogCapture log;
        EXPECT_NE(conn.set_connection_info(c.uri.c_str()), 0);
        const std::string text = log.text();
        EXPECT_NE(text.find(c.record), std::string::npos) << text;
        EXPECT_EQ(text.find("hunter2"), std::string::npos);
    }
}

// A connection file that never ends is refused at once, with the connection's lock released. In
// a child process bounded in time and, outside the sanitizers, in memory.
TEST(ConnectionString, EndlessConnectionFileIsRefused) {
    const zelk_test::ChildResult r = zelk_test::run_in_child(
        [] {
            zelk_test::cap_address_space(size_t(1) << 30);
            ConsumerConnection conn;
            const int rc = conn.set_connection_info("file:/dev/zero");
            if (!conn.trylock()) return 100;
            conn.unlock();
            return rc;
        },
        60000);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 22);
    EXPECT_NE(r.err.find("ConfigFile:/dev/zero is not a regular file\n"), std::string::npos) << r.err.substr(0, 2000);
    EXPECT_NE(r.err.find("Unable to open:file:/dev/zero\n"), std::string::npos) << r.err.substr(0, 2000);
}

TEST(ConnectionString, ConnectionFiles) {
    TempDir dir;
    zelk_test::write_file(dir.file("list.cfg"), "RT_CONNECTION = \"a@h1|h2\"\n");
    zelk_test::write_file(dir.file("one.cfg"), "RT_HOST = \"h\"\n");
    zelk_test::write_file(dir.file("full.cfg"), "RT_HOST = \"hf\"\nRT_USER = \"uf-S9\"\nRT_PASSWD = \"pf\"\n");
    // A file whose connection names the file itself.
    zelk_test::write_file(dir.file("loop.cfg"), "RT_CONNECTION = \"file:" + dir.file("loop.cfg") + "\"\n");
    const std::string list = "file:" + dir.file("list.cfg");
    expect_entries({
        {list + "|h3", 0, {{"a", "", "", "h1"}, {"a", "", "", "h2"}, {"a", "", "", "h3"}}},
        {"x@h0|" + list, 0, {{"x", "", "", "h0"}, {"a", "", "", "h1"}, {"x", "", "", "h2"}}},
        {"file:" + dir.file("one.cfg"), 0, {{"", "", "", "h"}}},
        {"file:" + dir.file("full.cfg"), 0, {{"uf", "S9", "pf", "hf"}}},
        {"h0|file:" + dir.file("loop.cfg"), QUV::RT_E_INVAL, {{"", "", "", "h0"}}},
    });
}

TEST(ConnectionProperties, ArgumentsFallBackOnProperties) {
    Properties props;
    {
        ConsumerConnection conn;
        conn.set_connection_info("keep");
        LogCapture log;
        EXPECT_EQ(conn.set_connection_info(nullptr), QUV::RT_E_INVAL);
        EXPECT_NE(log.text().find("host name not specified"), std::string::npos);
        EXPECT_EQ(entries(conn), std::vector<Entry>({{"", "", "", "keep"}}));
    }
    QUV::JQX::set_property("RT_CONNECTION", "u:pw@h");
    QUV::JQX::set_property("RT_USER", "v-S2");
    struct Case {
        const char *host, *user, *pass;
        Entry want;
    };
    const std::vector<Case> cases = {
        {nullptr, nullptr, nullptr, {"v", "S2", "pw", "h"}},
        {"other", nullptr, "x", {"v", "S2", "x", "other"}},
        {"h9", "w", "y", {"w", "", "y", "h9"}},
    };
    for (const Case& c : cases) {
        ConsumerConnection conn;
        EXPECT_EQ(conn.set_connection_info(c.host, c.user, c.pass), 0);
        EXPECT_EQ(entries(conn), std::vector<Entry>({c.want}));
    }
}

TEST(AccessToken, UserNameComesFromThePayload) {
    ConsumerConnection conn;
    const std::string token = token_for("{\"username\":\"ab-12\",\"exp\":1}");
    ASSERT_EQ(conn.set_connection_info("h1|h2", token.c_str()), 0);
    ASSERT_EQ(conn.connection_infos.size(), 2u);
    for (const ConnectionInfo& ci : conn.connection_infos) {
        EXPECT_EQ(ci.user, "ab-12");
        EXPECT_EQ(ci.serial, "");
        EXPECT_EQ(ci.oauth_access_token, token);
        EXPECT_TRUE(ci.is_oauth_connection());
    }
    EXPECT_EQ(conn.connection_infos[1].host, "h2");
}

TEST(AccessToken, IllFormedTokensEmptyTheList) {
    struct Case {
        std::string token;
        const char* record;
    };
    const std::vector<Case> cases = {
        {"a.b", "access token is ill formed"},
        {"a.b.c.d", "access token is ill formed"},
        {token_for("not json"), "access token json structure is ill formed"},
        {token_for("{\"user\":\"x\"}"), "access token payload is ill formed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        ConsumerConnection conn;
        conn.set_connection_info("old");
        LogCapture log;
        EXPECT_EQ(conn.set_connection_info("h", c.token.c_str()), QUV::RT_E_INVAL);
        EXPECT_TRUE(conn.connection_infos.empty());
        EXPECT_NE(log.text().find(c.record), std::string::npos);
    }
    ConsumerConnection conn;
    conn.set_connection_info("old");
    EXPECT_EQ(conn.set_connection_info(nullptr, "a.b.c"), QUV::RT_E_INVAL);
    EXPECT_EQ(conn.set_connection_info("h", static_cast<const char*>(nullptr)), QUV::RT_E_INVAL);
    EXPECT_EQ(entries(conn), std::vector<Entry>({{"", "", "", "old"}}));
}

TEST(PasscodeServers, CounterFileIsCreatedOrAdopted) {
    TempDir dir;
    ConsumerConnection conn;
    LogCapture log;
    ASSERT_EQ(conn.set_connection_info("h1|h2", "me-S7", "abc.DATA", "A1B2", "41", dir.path().c_str(), false, true), 0);
    const std::string counter_file = dir.file("abc.data");
    EXPECT_EQ(zelk_test::read_file(counter_file), "A1B2\n41");
    struct stat st;
    ASSERT_EQ(stat(counter_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(conn.connection_infos.size(), 2u);
    const ConnectionInfo& e = conn.connection_infos[0];
    EXPECT_EQ(e.user, "me");
    EXPECT_EQ(e.serial, "S7");
    EXPECT_EQ(e.file_name, "abc");
    EXPECT_EQ(e.counter_file, counter_file);
    EXPECT_EQ(e.session_file, dir.file("abc-Session.data"));
    EXPECT_TRUE(e.machine_account);
    EXPECT_EQ(e.key, "A1B2");
    EXPECT_EQ(e.counter, "41");
    EXPECT_NE(log.text().find("Created a new counter file " + counter_file), std::string::npos);

    // An existing file wins over the arguments unless the input is forced.
    zelk_test::write_file(counter_file, "FFEE\r\n 99 \n");
    ASSERT_EQ(conn.set_connection_info("h", "me", "abc", "0000", "1", dir.path().c_str(), false, false), 0);
    EXPECT_EQ(conn.connection_infos[0].key, "FFEE");
    EXPECT_EQ(conn.connection_infos[0].counter, "99");
    EXPECT_NE(log.text().find("Found an existing counter file"), std::string::npos);
    ASSERT_EQ(conn.set_connection_info("h", "me", "abc", "0000", "1", dir.path().c_str(), true, false), 0);
    EXPECT_EQ(conn.connection_infos[0].key, "0000");
    EXPECT_EQ(zelk_test::read_file(counter_file), "0000\n1");

    // The text form masks the key but keeps the file name and counter.
    EXPECT_STREQ(conn.get_connection_info(nullptr), "me:abc:****:1@h");
    EXPECT_EQ(log.text().find("0000"), std::string::npos);
}

TEST(PasscodeServers, ArgumentChecks) {
    TempDir dir;
    struct Case {
        const char *host, *user, *file, *key, *counter;
        bool force;
        const char* record;
        bool list_emptied;
    };
    const std::vector<Case> cases = {
        {nullptr, "u", "f", "k", "1", false, "host name not specified", false},
        {"h", nullptr, "f", "k", "1", false, "user not specified", false},
        {"h", "u", nullptr, "k", "1", false, "file name not specified", false},
        {"h", "u", "f", nullptr, "1", true, "OTP key and counter must be provided when force_input is set to true",
         false},
        {"h", "u", "f", "k", nullptr, false, "OTP counter not provided", true},
        {"h", "u", "f", nullptr, "1", false, "OTP key not provided", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        ConsumerConnection conn;
        conn.set_connection_info("old");
        LogCapture log;
        EXPECT_EQ(conn.set_connection_info(c.host, c.user, c.file, c.key, c.counter, dir.path().c_str(), c.force, false),
                  QUV::RT_E_INVAL);
        EXPECT_NE(log.text().find(c.record), std::string::npos);
        EXPECT_EQ(conn.connection_infos.empty(), c.list_emptied);
    }
}

TEST(PasscodeServers, FileNamesWithoutAPath) {
    TempDir dir;
    zelk_test::WorkingDir cwd(dir.path());
    ConsumerConnection conn;
    const int rc = conn.set_connection_info("h", "u", ".data", "k", "1", nullptr, false, false);
    const bool created = zelk_test::file_exists(dir.file(".data.data"));
    ASSERT_TRUE(cwd.restore());
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(created);
    EXPECT_EQ(conn.connection_infos[0].counter_file, ".data.data");
    EXPECT_EQ(conn.connection_infos[0].session_file, ".data-Session.data");
}

TEST(ConnectionText, SecretsAreMasked) {
    ConsumerConnection conn;
    size_t len = 99;
    EXPECT_STREQ(conn.get_connection_info(&len), "");
    EXPECT_EQ(len, 0u);
    ASSERT_EQ(conn.set_connection_info("u-S:p@h1|h2"), 0);
    // The second entry takes the first one's user and password, not its serial.
    EXPECT_STREQ(conn.get_connection_info(&len), "u-S:****@h1|u:****@h2");
    EXPECT_EQ(len, 21u);
    const std::string token = token_for("{\"username\":\"ab\"}");
    ASSERT_EQ(conn.set_connection_info("h", token.c_str()), 0);
    EXPECT_STREQ(conn.get_connection_info(nullptr), "ab:****@h");
    ASSERT_EQ(conn.set_connection_info("h"), 0);
    EXPECT_STREQ(conn.get_connection_info(nullptr), "h");
}

TEST(ProxyAndLabel, SettersKeepWhatTheyAreNotGiven) {
    ConsumerConnection conn;
    LogCapture log;
    conn.set_http_proxy("p1:3128", "pu", "proxy-secret");
    EXPECT_EQ(conn.proxy_host, "p1:3128");
    EXPECT_EQ(conn.proxy_user, "pu");
    EXPECT_EQ(conn.proxy_password, "proxy-secret");
    conn.set_http_proxy("p2:8080");
    EXPECT_EQ(conn.proxy_host, "p2:8080");
    EXPECT_EQ(conn.proxy_user, "pu");
    conn.set_http_proxy(nullptr);
    conn.set_http_proxy("p3", nullptr, "x");
    EXPECT_EQ(conn.proxy_host, "p2:8080");
    const std::string text = log.text();
    EXPECT_NE(text.find("Setting HTTP proxy to [p1:3128 : pu] (password redacted)"), std::string::npos);
    EXPECT_NE(text.find("Setting HTTP proxy to [p2:8080]"), std::string::npos);
    EXPECT_EQ(text.find("proxy-secret"), std::string::npos);
    conn.set_quvrt_wrapper_label("Wrap 2");
    EXPECT_EQ(conn.quvrt_wrapper_label, "Wrap 2");
}

TEST(ConnectionUrl, ItemsBecomeAuthorities) {
    EXPECT_EQ(QUV::make_url_from_connection("u:a+b@h"), "//u:a%2Bb@h");
    EXPECT_EQ(QUV::make_url_from_connection("/x"), "/x");
    EXPECT_EQ(QUV::make_url_from_connection(""), "//");
}

}  // namespace
