// Server entries: resolution, predicates, copies, and the passcode counter and session files.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support.h"
#include "zelk/ConnectionInfo.h"

using QUV::ConnectionInfo;
using zelk_test::LogCapture;
using zelk_test::TempDir;

namespace {

TEST(ConnectionInfoTest, ResolveUsesTheDefaultPort) {
    struct Case {
        std::string host;
        unsigned port;
    };
    const std::vector<Case> cases = {{"127.0.0.1", 6681}, {"127.0.0.1:7000", 7000}, {"localhost:7001", 7001}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        ConnectionInfo ci;
        ci.host = c.host;
        unsigned ip = 0;
        unsigned short port = 0;
        ASSERT_EQ(ci.resolve(&ip, &port), 0);
        EXPECT_EQ(ip, 0x7F000001u);
        EXPECT_EQ(port, c.port);
    }
}

TEST(ConnectionInfoTest, UnknownHostLeavesTheOutputs) {
    if (!zelk_test::in_private_netns()) GTEST_SKIP() << "needs the private network namespace to look names up";
    ConnectionInfo ci;
    ci.host = "no-such-host.invalid:7000";
    unsigned ip = 5;
    unsigned short port = 6;
    EXPECT_NE(ci.resolve(&ip, &port), 0);
    EXPECT_EQ(ip, 5u);
    EXPECT_EQ(port, 6);
}

TEST(ConnectionInfoTest, PredicatesAndCopies) {
    ConnectionInfo ci;
    EXPECT_FALSE(ci.is_otp_connection() || ci.is_oauth_connection() || ci.is_workstation_connection());
    ci.host = "&workstation&";
    ci.passwd = "p";
    ci.key = "AB";
    EXPECT_TRUE(ci.is_workstation_connection());
    EXPECT_TRUE(ci.is_otp_connection());
    ci.oauth_access_token = "a.b.c";
    EXPECT_TRUE(ci.is_oauth_connection());
    ConnectionInfo copy = ci;
    copy.counter = "9";
    EXPECT_EQ(ci.counter, "");
    EXPECT_EQ(copy.key, "AB");
}

TEST(CounterFile, ReadsWhatWasWritten) {
    TempDir dir;
    ConnectionInfo ci;
    ci.counter_file = dir.file("c.data");
    ASSERT_TRUE(ci.write_counter_file("00FF", static_cast<int64_t>(42)));
    EXPECT_EQ(zelk_test::read_file(ci.counter_file), "00FF\n42");
    struct stat st;
    ASSERT_EQ(stat(ci.counter_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    struct Case {
        std::string content;
        bool ok;
        std::string key;
        int64_t counter;
        bool logs_malformed;
    };
    const std::vector<Case> cases = {
        {"KEY\n41", true, "KEY", 41, false},
        {"KEY\r\n 41 \n", true, "KEY", 41, false},
        {"K\r\n 41 ", true, "K", 41, false},
        // A counter that is not a number must not restart the passcodes at 0.
        {"KEY\nabc", false, "", 0, true},
        {"KEY\n12abc", false, "", 0, true},
        {"KEY\n99999999999999999999", false, "", 0, true},
        {"KEY\n-3", true, "KEY", -3, false},
        {"KEY\n", false, "KEY", 0, true},
        {"KEY", false, "", 0, true},
        {"KEY\n   ", false, "KEY", 0, false},
        {"\n5", false, "", 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        zelk_test::write_file(ci.counter_file, c.content);
        chmod(ci.counter_file.c_str(), 0600);
        LogCapture log;
        std::string key = "old";
        int64_t counter = -1;
        EXPECT_EQ(ci.read_counter_file(key, counter), c.ok);
        if (!c.logs_malformed) {
            EXPECT_EQ(key, c.key);
            EXPECT_EQ(counter, c.counter);
        }
        EXPECT_EQ(log.text().find("Malformed OTP counter file " + ci.counter_file) != std::string::npos,
                  c.logs_malformed);
    }

    // An existing file is replaced by one for the owner only.
    chmod(ci.counter_file.c_str(), 0640);
    ASSERT_TRUE(ci.write_counter_file("K2", "7"));
    ASSERT_EQ(stat(ci.counter_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(zelk_test::read_file(ci.counter_file), "K2\n7");

    ConnectionInfo missing;
    missing.counter_file = dir.file("nope/c.data");
    std::string k, n;
    LogCapture log;
    EXPECT_FALSE(missing.read_counter_file(k, n));
    EXPECT_FALSE(missing.write_counter_file("K", "1"));
    EXPECT_NE(log.text().find(missing.counter_file), std::string::npos);
}

TEST(SessionFile, ThreeNonEmptyLines) {
    TempDir dir;
    ConnectionInfo ci;
    ci.file_name = "abc";
    ci.session_file = dir.file("abc-Session.data");
    ASSERT_TRUE(ci.write_session_file("tok", "sid", "Wed, 21-Oct-2015 07:28:00 GMT"));
    EXPECT_EQ(zelk_test::read_file(ci.session_file), "tok\nsid\nWed, 21-Oct-2015 07:28:00 GMT");
    std::string t, s, e;
    EXPECT_TRUE(ci.read_session_file(t, s, e));
    EXPECT_EQ(t + "|" + s + "|" + e, "tok|sid|Wed, 21-Oct-2015 07:28:00 GMT");

    zelk_test::write_file(ci.session_file, "tok\nsid\n");
    chmod(ci.session_file.c_str(), 0600);
    LogCapture log;
    EXPECT_FALSE(ci.read_session_file(t, s, e));
    EXPECT_NE(log.text().find("Value in abc-Session.data is empty"), std::string::npos);

    ConnectionInfo none;
    none.file_name = "gone";
    none.session_file = dir.file("gone-Session.data");
    t = "keep";
    EXPECT_FALSE(none.read_session_file(t, s, e));
    EXPECT_EQ(t, "keep");
    EXPECT_NE(log.text().find("Unable to read gone-Session.data"), std::string::npos);
}

// Both files hold secrets: they never go through a symbolic link, are never left half
// written, and one that others can read is tightened to the owner before it is used.
TEST(SecretFiles, OwnerOnlyNoLinksWholeWrites) {
    TempDir dir;
    ConnectionInfo ci;
    ci.file_name = "f";
    ci.counter_file = dir.file("f.data");
    ci.session_file = dir.file("f-Session.data");
    const mode_t old_umask = umask(022);
    const bool wrote = ci.write_counter_file("K", static_cast<int64_t>(42)) && ci.write_session_file("t", "s", "e");
    umask(old_umask);
    ASSERT_TRUE(wrote);
    EXPECT_EQ(zelk_test::read_file(ci.counter_file), "K\n42");
    for (const std::string& path : {ci.counter_file, ci.session_file}) {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }

    // Files of earlier versions: used, and tightened through their descriptor.
    for (const mode_t mode : {0644, 0640, 0606}) {
        SCOPED_TRACE(mode);
        chmod(ci.counter_file.c_str(), mode);
        LogCapture log;
        std::string key, counter;
        EXPECT_TRUE(ci.read_counter_file(key, counter));
        EXPECT_EQ(key + ":" + counter, "K:42");
        struct stat st;
        ASSERT_EQ(stat(ci.counter_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        char octal[8];
        snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
        EXPECT_NE(log.text().find("OTP counter file " + ci.counter_file + " was open to others (mode " + octal +
                                  "); tightened to 0600"),
                  std::string::npos)
            << log.text();
    }

    // A symbolic link is neither read nor written over, nor is what it points at.
    const std::string target = dir.file("target");
    zelk_test::write_file(target, "K\n7");
    chmod(target.c_str(), 0600);
    unlink(ci.counter_file.c_str());
    ASSERT_EQ(symlink(target.c_str(), ci.counter_file.c_str()), 0);
    {
        LogCapture log;
        std::string key = "x", counter = "y";
        EXPECT_FALSE(ci.read_counter_file(key, counter));
        EXPECT_EQ(key + counter, "");
        EXPECT_FALSE(ci.write_counter_file("K", "2"));
        EXPECT_NE(log.text().find("OTP counter file " + ci.counter_file + " refused: it is a symbolic link"),
                  std::string::npos)
            << log.text();
        EXPECT_NE(log.text().find("Unable to write OTP counter file " + ci.counter_file + ": it is a symbolic link"),
                  std::string::npos)
            << log.text();
    }
    struct stat st;
    ASSERT_EQ(lstat(ci.counter_file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(zelk_test::read_file(target), "K\n7");
    unlink(ci.counter_file.c_str());
    ASSERT_TRUE(ci.write_counter_file("K", "2"));

    chmod(ci.session_file.c_str(), 0604);
    LogCapture log;
    std::string t = "keep", s, e;
    EXPECT_TRUE(ci.read_session_file(t, s, e));
    EXPECT_EQ(t + s + e, "tse");
    EXPECT_NE(log.text().find("OTP session file " + ci.session_file + " was open to others (mode 0604)"),
              std::string::npos);

    // Every write went through a temporary file that is gone again.
    std::vector<std::string> names;
    DIR* d = opendir(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent* ent = readdir(d))
        if (ent->d_name[0] != '.') names.push_back(ent->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, std::vector<std::string>({"f-Session.data", "f.data", "target"}));
}

// Where no temporary file can go beside it, the counter file is rewritten in place with its line
// break last: a rewrite cut short (here by the file size limit, as a crash would cut it) leaves
// a file that reads as malformed, never one with a lower counter.
TEST(SecretFiles, ARewriteCutShortNeverReadsAsALowerCounter) {
    TempDir dir;
    const std::string ro = dir.file("ro");
    ASSERT_EQ(mkdir(ro.c_str(), 0700), 0);
    ConnectionInfo ci;
    ci.counter_file = ro + "/c.data";
    ASSERT_TRUE(ci.write_counter_file("K", "99999"));
    chmod(ro.c_str(), 0500);
    bool wrote = true;
    {
        zelk_test::WithoutDacOverride as_anyone;
        if (zelk_test::can_create_in(ro)) {
            chmod(ro.c_str(), 0700);
            GTEST_SKIP() << "a directory of mode 0500 takes new files here";
        }
        struct rlimit old_limit;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        struct rlimit cut = old_limit;
        cut.rlim_cur = 4;
        const sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &cut) == 0) {
            wrote = ci.write_counter_file("K", "100000");
            setrlimit(RLIMIT_FSIZE, &old_limit);
        }
        signal(SIGXFSZ, old_handler);
    }
    chmod(ro.c_str(), 0700);
    EXPECT_FALSE(wrote);
    EXPECT_EQ(zelk_test::read_file(ci.counter_file), "K 10");
    LogCapture log;
    std::string key, counter;
    EXPECT_FALSE(ci.read_counter_file(key, counter));
    EXPECT_NE(log.text().find("Malformed OTP counter file " + ci.counter_file), std::string::npos);
    // With the limit gone the rewrite goes through in place.
    chmod(ro.c_str(), 0500);
    {
        zelk_test::WithoutDacOverride as_anyone;
        wrote = ci.write_counter_file("K", "100000");
    }
    chmod(ro.c_str(), 0700);
    EXPECT_TRUE(wrote);
    EXPECT_EQ(zelk_test::read_file(ci.counter_file), "K\n100000");
}

}  // namespace
