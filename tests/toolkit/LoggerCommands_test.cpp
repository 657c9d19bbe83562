// The logger's "LOGGER.*" commands, over the bus and from the LOGGER_* environment.

#include <errno.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../postoffice/po_test_util.h"
#include "test_support.h"
#include "zelk/Logger.h"
#include "zelk/PostOffice.h"
#include "zelk/private/logger_internal.h"

using namespace QUV;
using po_test::Delivery;
using po_test::Inbox;
using po_test::my_pid;
using po_test::Sub;
using zelk_test::LogCapture;

namespace {

// Opening a log subscribes the commands to the bus; outside the private namespace the bus is
// kept to plain UDP on this process's own port, where nothing is sent unless a test posts.
const int g_port = [] {
    int port = po_test::use_own_bus_port();
    if (!zelk_test::in_private_netns()) PostOffice::listen_mcast_ip = 0;
    return port;
}();

const unsigned kNoSub = 0xFFFFFFFFu;

// Sends a command to this process over the bus and returns the logger's answer.
class Commander {
public:
    Commander() : m_sub("%REPLY.ACK.LOGGER.>", Inbox::cb, &m_inbox, true, true) {}
    std::string send(const std::string& subject, const std::string& body) {
        size_t n = m_inbox.size();
        if (PostOffice::post("", subject, body) != 0) return "<post failed>";
        if (!m_inbox.wait_count(n + 1)) return "<no reply>";
        Delivery d = m_inbox.items()[n];
        return d.subject == "%REPLY.ACK." + subject ? d.body : "<reply to " + d.subject + ">";
    }

private:
    Inbox m_inbox;
    Sub m_sub;
};

// Runs `body` in a process of its own, logging to `app.log` in `dir`, with a commander on the bus:
// what bus commands change for the life of a process (the files it made, a roll turned off)
// stays there.
zelk_test::ChildResult in_logging_child(const zelk_test::TempDir& dir, const std::function<int(Commander&)>& body,
                                        int bound_ms) {
    return zelk_test::run_in_child(
        [&] {
            zelk_test::reset_logger_settings();
            CHILD_CHECK(Logger::open(dir.file("app.log"), false) == 0);
            Commander cmd;
            return body(cmd);
        },
        bound_ms);
}

// Sets environment variables for the life of the object.
class Env {
public:
    explicit Env(const std::vector<std::pair<std::string, std::string>>& vars) : m_vars(vars) {
        for (const auto& kv : m_vars) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    }
    ~Env() {
        for (const auto& kv : m_vars) unsetenv(kv.first.c_str());
    }

private:
    std::vector<std::pair<std::string, std::string>> m_vars;
};

std::string help_answer() {
    Inbox inbox;
    Sub catcher("%REPLY.ACK._HELP", Inbox::cb, &inbox, true, true, "c");
    if (PostOffice::post("", "_HELP", "") != 0 || !inbox.wait_count(1)) return "<no help>";
    return inbox.items()[0].body;
}

}  // namespace

TEST(LoggerCommands, EachCommandAnswersOverTheBusAndTakesEffect) {
    PO_REQUIRE_NETNS();
    LogCapture log;
    Commander cmd;
    struct Case {
        const char* subject;
        const char* body;
        const char* reply;
        std::function<bool()> effect;
    };
    auto level_is = [](LogLevel l) { return [l] { return g_currloglevel == l; }; };
    auto limit_is = [](size_t n) { return [n] { return Logger::get_max_size() == n; }; };
    auto flags_are = [](unsigned f) { return [f] { return g_logDebugFlags.load() == f; }; };
    auto stamps_are = [](bool ts, bool ms) {
        return [ts, ms] { return detail::logger_switches().timestamps == ts && detail::logger_switches().milli_secs == ms; };
    };
    const std::vector<Case> cases = {
        {"LOGGER.SEVERITY", "warn", "Log Severity changed to ZELK_LOG_WARN", level_is(ZELK_LOG_WARN)},
        {"LOGGER.SEVERITY", "verbose", "ERROR: Invalid severity: VERBOSE", level_is(ZELK_LOG_WARN)},
        {"LOGGER.SEVERITY", "All", "Log Severity changed to ZELK_LOG_ALL", level_is(ZELK_LOG_ALL)},
        {"LOGGER.LIMIT", "5", "Changed limit from 40000000 to 5000000", limit_is(5000000)},
        {"LOGGER.LIMIT", " 7 ", "Changed limit from 5000000 to 7000000", limit_is(7000000)},
        {"LOGGER.LIMIT", "0", "ERROR: Invalid logger limit: 0", limit_is(7000000)},
        // The body's leading unsigned decimal counts; without one it reads as 0.
        {"LOGGER.LIMIT", "abc", "ERROR: Invalid logger limit: 0", limit_is(7000000)},
        {"LOGGER.LIMIT", "-5", "ERROR: Invalid logger limit: 0", limit_is(7000000)},
        {"LOGGER.LIMIT", "", "ERROR: Invalid logger limit: 0", limit_is(7000000)},
        {"LOGGER.LIMIT", "18446744073710", "ERROR: Invalid logger limit: 18446744073710", limit_is(7000000)},
        {"LOGGER.LIMIT", "99999999999999999999999", "ERROR: Invalid logger limit: 99999999999999999999999",
         limit_is(7000000)},
        {"LOGGER.LIMIT", "5MB", "Changed limit from 7000000 to 5000000", limit_is(5000000)},
        {"LOGGER.LIMIT", "+8 x", "Changed limit from 5000000 to 8000000", limit_is(8000000)},
        {"LOGGER.TSTAMP_MS", "true", "Start logging milli-seconds", stamps_are(true, true)},
        {"LOGGER.TSTAMP", "0", "Stop logging timestamps", stamps_are(false, true)},
        {"LOGGER.TSTAMP", "yes", "Start logging timestamps", stamps_are(true, true)},
        {"LOGGER.TSTAMP", "2", "Start logging timestamps", stamps_are(true, true)},
        {"LOGGER.TSTAMP_MS", "no", "Stop logging milli-seconds", stamps_are(true, false)},
        {"LOGGER.THREAD_ID", "1", "Start logging thread-id", [] { return Logger::log_thread_id(true); }},
        {"LOGGER.THREAD_ID", "FALSE", "Stop logging thread-id", [] { return !Logger::log_thread_id(false); }},
        {"LOGGER.LINE_NUM", "0", "Stop logging file/line information", [] { return !Logger::log_lineno(false); }},
        {"LOGGER.LINE_NUM", "Yes", "Start logging file/line information", [] { return Logger::log_lineno(true); }},
        {"LOGGER.DEBUG", "socket_in 12|13", "Debug set for DEB_SOCKET_IN filter: 12|13",
         [] { return Logger::is_debug(DEB_SOCKET_IN, "13") && !Logger::is_debug(DEB_SOCKET_IN, "14"); }},
        {"LOGGER.DEBUG", "", "Debug set for non-category debug information", flags_are(DEB_SOCKET_IN | DEB_APP)},
        {"LOGGER.DEBUG", "nosuch", "Invalid debug category: DEB_NOSUCH", flags_are(DEB_SOCKET_IN | DEB_APP)},
        {"LOGGER.DEBUG", "debug trace", "Debug set for DEB_TRACE", flags_are(DEB_SOCKET_IN | DEB_APP | DEB_TRACE)},
        {"LOGGER.CLEAR", "x", "Debug's cleared", flags_are(0)},
        {"LOGGER.DEBUG_ALL", "", "Debug set for DEB_ALL", flags_are(DEB_ALL)},
        {"LOGGER.DEBUG", "clear", "Debug's cleared", flags_are(0)},
        {"LOGGER.NOPE", "", "Invalid Logger Subject: LOGGER.NOPE", flags_are(0)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cmd.send(c.subject, c.body), c.reply) << c.subject << " " << c.body;
        EXPECT_TRUE(c.effect()) << c.subject << " " << c.body;
    }
    // Each command leaves its record while the threshold lets information through.
    EXPECT_NE(log.text().find("LOGGER.LIMIT 5 <" + my_pid() + ":"), std::string::npos);
    EXPECT_NE(log.text().find("> reply ==>\nChanged limit from 40000000 to 5000000\n"), std::string::npos);
}

TEST(LoggerCommands, PrintListsDescriptionsAndTheCategoriesThatAreOn) {
    LogCapture log;
    const std::string dashes(45, '-');
    EXPECT_EQ(Logger::change_debug("PRINT"), "The following filter descriptions are defined\n" + dashes +
                                                 "\n\nThe following DEBUGS are set for this process\n" + dashes + "\n");
    Logger::set_filt_info(DEB_TRACE, "trace info");
    Logger::set_debug(DEB_INIT);
    Logger::set_debug(DEB_SOCKET_IN, "12|13");
    EXPECT_EQ(Logger::change_debug("PRINT"), "The following filter descriptions are defined\n" + dashes +
                                                 "\n  Debug Cat: TRACE  Filt Info: [trace info]\n"
                                                 "\nThe following DEBUGS are set for this process\n" +
                                                 dashes +
                                                 "\n  Debug Cat: INIT[1]  Filt: [{None}]\n"
                                                 "  Debug Cat: SOCKET_IN[4]  Filt: [12|13]\n");
    // Filters may hold blanks; "DEBUG" as a first word is dropped.
    EXPECT_EQ(Logger::change_debug("DEBUG  OPEN  a b "), "Debug set for DEB_OPEN filter: a b ");
    EXPECT_EQ(Logger::change_debug("  MAIN"), "Debug set for DEB_MAIN");
    EXPECT_EQ(Logger::change_debug("DEBUG"), "Invalid debug category: DEB_DEBUG");
}

TEST(LoggerCommands, EnvironmentIsAppliedAtOpenWithoutReplies) {
    Env env({{"LOGGER_SEVERITY", "error"},
             {"LOGGER_LIMIT", "7"},
             {"LOGGER_TSTAMP", ""},
             {"LOGGER_LINE_NUM", "no"},
             {"LOGGER_DEBUG_TRACE", ""},
             {"LOGGER_DEBUG_SOCKET_IN", "ab"},
             {"LOGGER_DEBUG", ""},
             {"LOGGER_OPEN", "/tmp/never-opened-by-the-environment.log"}});
    std::unique_ptr<po_test::RawPeer> raw;
    if (zelk_test::in_private_netns()) raw.reset(new po_test::RawPeer(g_port));
    LogCapture log;
    EXPECT_EQ(g_currloglevel, ZELK_LOG_ERROR);
    EXPECT_EQ(Logger::get_max_size(), 7000000u);
    EXPECT_FALSE(detail::logger_switches().timestamps) << "an empty truth value is false";
    EXPECT_FALSE(Logger::log_lineno(false));
    EXPECT_EQ(g_logDebugFlags.load(), static_cast<unsigned>(DEB_TRACE | DEB_SOCKET_IN | DEB_APP));
    EXPECT_TRUE(Logger::is_debug(DEB_SOCKET_IN, "ab"));
    EXPECT_NE(Logger::get_filename(), "/tmp/never-opened-by-the-environment.log");

    // Again at the next open: the environment overrides what was set since. Its records go to
    // the destination of the moment, here the file, while the threshold lets them through.
    Logger::log_level(ZELK_LOG_INFO);
    ASSERT_EQ(Logger::open(log.path(), true), 0);
    EXPECT_EQ(g_currloglevel, ZELK_LOG_ERROR);
    const std::string text = log.text();
    EXPECT_NE(text.find("LOGGER.LIMIT 7 <ENVIRONMENT> reply ==>\nChanged limit from 7000000 to 7000000\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("LOGGER.TSTAMP"), std::string::npos) << "written after the threshold was raised";

    if (raw) {
        // No reply was sent for any of them.
        std::vector<std::string> seen;
        ASSERT_TRUE(raw->barrier("9101", &seen, {my_pid()}));
        for (const std::string& d : seen) {
            po_test::Fields f;
            ASSERT_TRUE(po_test::parse(d, &f));
            EXPECT_EQ(f.subject.find("LOGGER"), std::string::npos) << f.subject;
        }
    }
}

TEST(LoggerCommands, OpenFromTheBusIsConfinedToTheLogFilesDirectory) {
    PO_REQUIRE_NETNS();
    LogCapture log;
    Commander cmd;
    zelk_test::TempDir elsewhere;
    const std::string dir = log.path().substr(0, log.path().rfind('/') + 1);
    struct Case {
        std::string body;
        std::string reply;
        std::string file_after;
    };
    // Replies name the file as the sender gave it.
    const std::vector<Case> cases = {
        {"other.log", "Opened logfile: other.log", dir + "other.log"},
        {"", "Opened logfile: " + dir + "other.log", dir + "other.log"},
        {"../escape.log", "ERROR: opening logfile: ../escape.log", dir + "other.log"},
        {elsewhere.file("abs.log"), "ERROR: opening logfile: " + elsewhere.file("abs.log"), dir + "other.log"},
        {"sub/x.log", "ERROR: opening logfile: sub/x.log", dir + "other.log"},
        {"..", "ERROR: opening logfile: ..", dir + "other.log"},
        {".", "ERROR: opening logfile: .", dir + "other.log"},
        {"a..b", "ERROR: opening logfile: a..b", dir + "other.log"},
        {dir + "other.log", "Opened logfile: " + dir + "other.log", dir + "other.log"},
        {"test.log", "Opened logfile: test.log", dir + "test.log"},
        // The standard streams switch the destination as open() does.
        {"stdout", "Opened logfile: stdout", "stdout"},
        {"", "ERROR: Logfile is opened as stdout and or stderr", "stdout"},
        {"x.log", "ERROR: opening logfile: x.log", "stdout"},
        {"stderr", "Opened logfile: stderr", "stderr"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cmd.send("LOGGER.OPEN", c.body), c.reply) << c.body;
        EXPECT_EQ(Logger::get_filename(), c.file_after) << c.body;
    }
    EXPECT_FALSE(zelk_test::file_exists(elsewhere.file("abs.log")));
    EXPECT_TRUE(zelk_test::file_exists(dir + "other.log.old")) << "reopening without append keeps one generation";

    // The process's owner is not confined: the environment and direct calls open any path.
    Logger::handle_po_msg(kNoSub, "ENVIRONMENT", "LOGGER.OPEN", elsewhere.file("abs.log"), nullptr);
    EXPECT_EQ(Logger::get_filename(), elsewhere.file("abs.log"));
}

// Each case runs in a child that ends at the bound, so that an open that blocks the logger (and
// with it the bus) fails the test instead of hanging it. "keep" is a second name of the log file
// that was current before the command.
TEST(LoggerCommands, OpenFromTheBusOpensOnlyARegularFileOrANewOne) {
    PO_REQUIRE_NETNS();
    auto keep_then = [](const std::function<int(const char*)>& make) {
        return [make](const std::string& current) {
            return link(current.c_str(), "keep") == 0 && unlink(current.c_str()) == 0 && make(current.c_str()) == 0;
        };
    };
    auto planted_link = keep_then([](const char* p) { return symlink("target", p); });
    auto planted_fifo = keep_then([](const char* p) { return mkfifo(p, 0600); });
    struct Case {
        const char* name;
        bool app_link;  // the application opened "app.log" as a link to "target"
        bool append;
        std::function<bool(const std::string&)> plant;  // run in the case's directory
        const char* body;
        bool opens;
        const char* written;  // the file that has the records after the command
    };
    const std::vector<Case> cases = {
        {"a link at a new name whose .old is a non-empty directory", false, false,
         [](const std::string&) {
             return symlink("target", "evil") == 0 && mkdir("evil.old", 0700) == 0 && mkdir("evil.old/x", 0700) == 0;
         },
         "evil", false, "app.log"},
        {"a link planted at the current path, reopened appending", false, true, planted_link, "", false, "keep"},
        {"a FIFO planted at the current path, reopened appending", false, true, planted_fifo, "", false, "keep"},
        {"a FIFO at a new name", false, false, [](const std::string&) { return mkfifo("fifo", 0600) == 0; }, "fifo",
         false, "app.log"},
        {"the application's own link, reopened appending", true, true, [](const std::string&) { return true; }, "",
         true, "target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelk_test::TempDir dir;
        const std::string current = dir.file("app.log");
        zelk_test::write_file(dir.file("target"), "untouched\n");
        zelk_test::ChildResult r = zelk_test::run_in_child(
            [&] {
                zelk_test::WorkingDir here(dir.path());
                zelk_test::reset_logger_settings();
                CHILD_CHECK(!c.app_link || symlink("target", current.c_str()) == 0);
                CHILD_CHECK(Logger::open(current, c.append) == 0);
                CHILD_CHECK(c.plant(current));
                Commander cmd;
                printf("%s\n", cmd.send("LOGGER.OPEN", c.body).c_str());
                Logger::log_always_p("probe\n");
                printf("%s\n", Logger::get_filename().c_str());
                return 0;
            },
            zelk_test::kBoundMs + 5000);
        if (!r.exited) {
            ADD_FAILURE() << "ended by signal " << r.signal << " (a blocked open is killed at the bound)\n" << r.err;
            continue;
        }
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::string shown = *c.body ? c.body : current;
        EXPECT_EQ(r.out, (c.opens ? "Opened logfile: " : "ERROR: opening logfile: ") + shown + "\n" + current + "\n");
        const std::string written = zelk_test::read_file(dir.file(c.written));
        EXPECT_NE(written.find("probe\n"), std::string::npos) << written;
        if (!c.opens) {
            EXPECT_NE(written.find("Logger::open Unable to open " + dir.file(*c.body ? c.body : "app.log") + " err:"),
                      std::string::npos)
                << written;
        }
        if (!c.app_link) {
            EXPECT_EQ(zelk_test::read_file(dir.file("target")), "untouched\n");
        }
    }
}

TEST(LoggerCommands, AFailedOpenFromTheBusKeepsTheCurrentFileAndRenamesNothing) {
    PO_REQUIRE_NETNS();
    LogCapture log;
    Commander cmd;
    const std::string dir = log.path().substr(0, log.path().rfind('/') + 1);
    ASSERT_EQ(mkdir((dir + "etc").c_str(), 0700), 0);
    struct Case {
        std::string body;
        int err;
    };
    const std::vector<Case> cases = {
        {"etc", EISDIR},
        {std::string(300, 'n'), ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cmd.send("LOGGER.OPEN", c.body), "ERROR: opening logfile: " + c.body);
        EXPECT_EQ(Logger::get_filename(), log.path());
        Logger::log_always_p("after " + c.body.substr(0, 3) + "\n");
        const std::string text = log.text();
        EXPECT_NE(text.find("Logger::open Unable to open " + dir + c.body + " err:" + std::to_string(c.err) + "\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("after " + c.body.substr(0, 3) + "\n"), std::string::npos) << text;
    }
    struct stat st;
    EXPECT_TRUE(stat((dir + "etc").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    EXPECT_FALSE(zelk_test::file_exists(dir + "etc.old"));
    // A good name after them opens as ever.
    EXPECT_EQ(cmd.send("LOGGER.OPEN", "good.log"), "Opened logfile: good.log");
    EXPECT_EQ(Logger::get_filename(), dir + "good.log");
}

TEST(LoggerCommands, OpenSubscribesOnceAndCloseUnsubscribes) {
    PO_REQUIRE_NETNS();
    ASSERT_EQ(help_answer().find("LOGGER.*"), std::string::npos);
    {
        LogCapture log;
        ASSERT_EQ(Logger::open(log.path(), true), 0);
        const std::string help = help_answer();
        EXPECT_EQ(po_test::count_of(help, "LOGGER.*"), 1u) << help;
        EXPECT_NE(help.find("LOGGER.*             <reply: true mt: true>\n"
                            "LOGGER.DEBUG         [category] [filter]\n"
                            "LOGGER.DEBUG_ALL     Turn on all the categories\n"
                            "LOGGER.PRINT         Prints the current debugs\n"
                            "LOGGER.CLEAR         Clear all the debugs\n"
                            "LOGGER.SEVERITY      [ALL|DEBUG|INFO|WARN|ERROR|PANIC|NONE]\n"
                            "LOGGER.LIMIT         {specify log limit in MB}\n"
                            "LOGGER.OPEN          [filename] re-opens the Logger\n"
                            "LOGGER.TSTAMP        {true|false to turn on timestamps}\n"
                            "LOGGER.TSTAMP_MS     {true|false to turn on milliseconds}\n"
                            "LOGGER.THREAD_ID     {true|false to log thread id}\n"
                            "LOGGER.LINE_NUM      {true|false to log file/line information}\n"),
                  std::string::npos)
            << help;
    }
    EXPECT_EQ(help_answer().find("LOGGER.*"), std::string::npos);
    Inbox naks;
    Sub catcher("%REPLY.NAK.LOGGER.>", Inbox::cb, &naks, true, true);
    ASSERT_EQ(PostOffice::post("", "LOGGER.SEVERITY", "none"), 0);
    ASSERT_TRUE(naks.wait_count(1));
    EXPECT_EQ(naks.items()[0].body, "ERROR: No subscriptions for this subject");
    EXPECT_EQ(g_currloglevel, ZELK_LOG_ALL);
}

namespace {

// The application logs to DIR/app.log, opened over a previous run's file; DIR also holds files
// that the logger did not make. Only this process writes DIR.
class AppLogDir {
public:
    explicit AppLogDir(bool append) {
        zelk_test::write_file(file("app.log"), "previous run\n");
        zelk_test::write_file(file("app.log.old"), "older run\n");
        zelk_test::write_file(file("records.db"), "precious\n");
        zelk_test::write_file(file("victim.old"), "precious\n");
        zelk_test::reset_logger_settings();
        opened = Logger::open(file("app.log"), append) == 0;
    }
    ~AppLogDir() {
        Logger::close();
        zelk_test::reset_logger_settings();
    }
    std::string file(const std::string& name) const { return m_dir.file(name); }
    std::string read(const std::string& name) const { return zelk_test::read_file(file(name)); }
    bool opened = false;

private:
    zelk_test::TempDir m_dir;
};

std::string repeat(const std::string& s, size_t n) {
    std::string r;
    for (size_t i = 0; i < n; ++i) r += s;
    return r;
}

// Every line of `text` that starts with `what`.
size_t lines_starting_with(const std::string& text, const std::string& what) {
    size_t n = text.rfind(what, 0) == 0 ? 1 : 0;
    return n + po_test::count_of(text, "\n" + what);
}

}  // namespace

// A command from the bus names a file in the log's directory: it may not move, remove, truncate
// or append to what the logger did not make there, nor create a hidden file.
TEST(LoggerCommands, OpenFromTheBusTouchesNoFileTheLoggerDidNotMake) {
    PO_REQUIRE_NETNS();
    for (bool append : {false, true}) {
        SCOPED_TRACE(append ? "appending" : "not appending");
        AppLogDir dir(append);
        ASSERT_TRUE(dir.opened);
        Commander cmd;
        struct Case {
            const char* body;
            const char* untouched;  // a file that keeps its content ("" for none)
            const char* absent;     // a name that must not come to exist ("" for none)
        };
        const std::vector<Case> cases = {
            {"records.db", "records.db", "records.db.old"},
            // The second one would have moved the log over what the first moved aside.
            {"records.db", "records.db", "records.db.old"},
            {".bashrc", "", ".bashrc"},
            // Its roll would replace victim.old.
            {"victim", "victim.old", "victim"},
            {"app.log.old", "app.log.old", "app.log.old.old"},
        };
        const std::string before_old = dir.read("app.log.old");
        for (const Case& c : cases) {
            const std::string before = *c.untouched ? dir.read(c.untouched) : "";
            EXPECT_EQ(cmd.send("LOGGER.OPEN", c.body), std::string("ERROR: opening logfile: ") + c.body) << c.body;
            EXPECT_EQ(Logger::get_filename(), dir.file("app.log")) << c.body;
            if (*c.untouched) {
                EXPECT_EQ(dir.read(c.untouched), before) << c.body;
            }
            if (*c.absent) {
                EXPECT_FALSE(zelk_test::file_exists(dir.file(c.absent))) << c.body;
            }
        }
        // Reopening the current file moves it aside only onto a free name: here it appends.
        EXPECT_EQ(cmd.send("LOGGER.OPEN", ""), "Opened logfile: " + dir.file("app.log"));
        Logger::log_always_p("probe\n");
        EXPECT_EQ(dir.read("app.log.old"), before_old);
        const std::string log = dir.read("app.log");
        EXPECT_EQ(log.rfind(append ? "previous run\n" : "INFO [", 0), 0u) << log;
        EXPECT_NE(log.find("LOGGER.OPEN records.db <"), std::string::npos) << log;
        EXPECT_NE(log.find("probe\n"), std::string::npos) << log;
    }
}

TEST(LoggerCommands, OpenFromTheBusMakesNewFilesAndReopensOnlyItsOwn) {
    PO_REQUIRE_NETNS();
    zelk_test::TempDir dir;
    zelk_test::reset_logger_settings();
    ASSERT_EQ(Logger::open(dir.file("app.log"), false), 0);
    Commander cmd;
    EXPECT_EQ(cmd.send("LOGGER.OPEN", "new.log"), "Opened logfile: new.log");
    EXPECT_EQ(Logger::get_filename(), dir.file("new.log"));
    // Its own file, moved to a free ".old" name and made afresh.
    EXPECT_EQ(cmd.send("LOGGER.OPEN", "new.log"), "Opened logfile: new.log");
    const std::string first = zelk_test::read_file(dir.file("new.log.old"));
    EXPECT_NE(first.find("new.log[" + my_pid() + "], Opened fresh\n"), std::string::npos) << first;
    // The ".old" name is taken now: the file is reopened appending and nothing is replaced.
    EXPECT_EQ(cmd.send("LOGGER.OPEN", "new.log"), "Opened logfile: new.log");
    EXPECT_EQ(zelk_test::read_file(dir.file("new.log.old")), first);
    // Back to the application's file, which the logger made.
    EXPECT_EQ(cmd.send("LOGGER.OPEN", "app.log"), "Opened logfile: app.log");
    EXPECT_EQ(Logger::get_filename(), dir.file("app.log"));
    // A sender can make only so many new files.
    int made = 1;
    for (; made < 64; ++made) {
        const std::string name = "n" + std::to_string(made) + ".log";
        const std::string reply = cmd.send("LOGGER.OPEN", name);
        if (reply != "Opened logfile: " + name) {
            EXPECT_EQ(reply, "ERROR: opening logfile: " + name);
            EXPECT_FALSE(zelk_test::file_exists(dir.file(name)));
            break;
        }
    }
    EXPECT_EQ(made, 16) << "new files made from the bus";
    Logger::close();
    zelk_test::reset_logger_settings();
}

// Moving one of its own files to a free ".old" name leaves a new file behind, and every ".old"
// file is one of its own: reopening each generation in turn would keep every one of them, each
// under a name longer by ".old", if those new files went uncounted.
TEST(LoggerCommands, OpenFromTheBusMakesNoMoreFilesThanTheCapByMovingItsOwnAside) {
    PO_REQUIRE_NETNS();
    zelk_test::TempDir dir;
    // The count of new files lasts for the process: a process of its own.
    zelk_test::ChildResult r = in_logging_child(
        dir,
        [&](Commander& cmd) {
            for (std::string name = "a"; name.size() < 250; name += ".old") {
                // The first makes or reopens it, the second moves it aside if it can.
                cmd.send("LOGGER.OPEN", name);
                cmd.send("LOGGER.OPEN", name);
            }
            return 0;
        },
        zelk_test::kBoundMs + 20000);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file() ? 1 : 0;
    // The application's log and at most 16 new names from the bus, each with its ".old" file;
    // the bus did make its 16.
    EXPECT_LE(files, 2u * (1 + 16)) << "files in the log's directory";
    EXPECT_GE(files, 1u + 16) << "files in the log's directory";
}

namespace {

// Whether the file system of `dir` keeps birth times (with which a file made in the place of a
// removed one is told apart even when it gets the same inode).
bool keeps_birth_times(const std::string& dir) {
    struct statx sx;
    return statx(AT_FDCWD, dir.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0;
}

}  // namespace

// A file the bus named rolls as any log does, but never over an ".old" file the logger did not
// make: one put there after the command keeps its content, and rolling stops instead. The file
// put there may replace the logger's by a rename, or be made after the logger's was removed (and
// then often get its inode).
TEST(LoggerCommands, ARollOfANameFromTheBusReplacesOnlyAnOldFileTheLoggerMade) {
    PO_REQUIRE_NETNS();
    for (bool after_removal : {false, true}) {
        SCOPED_TRACE(after_removal ? "made after the removal" : "renamed over it");
        zelk_test::TempDir dir;
        if (after_removal && !keeps_birth_times(dir.path())) {
            printf("skipped: this file system keeps no birth times\n");
            continue;
        }
        // Rolling stops for the process: each case in a process of its own.
        zelk_test::ChildResult r = in_logging_child(
            dir,
            [&](Commander& cmd) {
                CHILD_CHECK(cmd.send("LOGGER.OPEN", "bus.log") == "Opened logfile: bus.log");
                Logger::set_max_size(1);
                Logger::log_always_p("rolls\n");
                // The logger made bus.log.old: the next roll replaces it.
                Logger::log_always_p("rolls again\n");
                CHILD_CHECK(zelk_test::read_file(dir.file("bus.log.old")).find("rolls\n") != std::string::npos);
                if (after_removal) {
                    CHILD_CHECK(unlink(dir.file("bus.log.old").c_str()) == 0);
                    zelk_test::write_file(dir.file("bus.log.old"), "precious\n");
                } else {
                    zelk_test::write_file(dir.file("precious"), "precious\n");
                    CHILD_CHECK(rename(dir.file("precious").c_str(), dir.file("bus.log.old").c_str()) == 0);
                }
                Logger::log_always_p("no roll\n");
                Logger::log_always_p("still no roll\n");
                return 0;
            },
            zelk_test::kBoundMs + 5000);
        EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
        EXPECT_EQ(zelk_test::read_file(dir.file("bus.log.old")), "precious\n");
        const std::string text = zelk_test::read_file(dir.file("bus.log"));
        EXPECT_NE(text.find("Unable to roll log, rolling disabled\nno roll\nstill no roll\n"), std::string::npos)
            << text;
    }
}

// Nor does it move a file the logger did not make that stands at the name itself, after the
// logger's file there was removed: that file keeps its name and its content.
TEST(LoggerCommands, ARollOfANameFromTheBusMovesNoFileTheLoggerDidNotMakeAtThatName) {
    PO_REQUIRE_NETNS();
    zelk_test::TempDir dir;
    zelk_test::ChildResult r = in_logging_child(
        dir,
        [&](Commander& cmd) {
            CHILD_CHECK(cmd.send("LOGGER.OPEN", "bus.log") == "Opened logfile: bus.log");
            CHILD_CHECK(unlink(dir.file("bus.log").c_str()) == 0);
            zelk_test::write_file(dir.file("bus.log"), "precious\n");
            Logger::set_max_size(1);
            Logger::log_always_p("rolls\n");
            Logger::log_always_p("rolls again\n");
            return 0;
        },
        zelk_test::kBoundMs + 5000);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
    EXPECT_EQ(zelk_test::read_file(dir.file("bus.log")), "precious\n");
    EXPECT_FALSE(zelk_test::file_exists(dir.file("bus.log.old")));
}

// Control characters from a datagram never start a line of their own in the log.
TEST(LoggerCommands, OutsideTextIsWrittenOnOneLine) {
    PO_REQUIRE_NETNS();
    LogCapture log;
    Commander cmd;
    struct Case {
        const char* subject;
        std::string body;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"LOGGER.SEVERITY", "info\nFORGED sev", "ERROR: Invalid severity: INFO\\nFORGED SEV"},
        {"LOGGER.OPEN", "a\nFORGED open", "ERROR: opening logfile: a\\nFORGED open"},
        {"LOGGER.DEBUG", "trace x\nFORGED filter\r\x1b[2J",
         "Debug set for DEB_TRACE filter: X\\nFORGED FILTER\\r\\x1b[2J"},
        {"LOGGER.LIMIT", std::string(30, '9') + "\nFORGED limit",
         "ERROR: Invalid logger limit: " + std::string(30, '9') + "\\nFORGED limit"},
        {"LOGGER.NOPE\nFORGED SUBJECT", "", "Invalid Logger Subject: LOGGER.NOPE\\nFORGED SUBJECT"},
        // The longest body a datagram carries, all line breaks: its echo is cut.
        {"LOGGER.SEVERITY", std::string(4900, '\n'),
         "ERROR: Invalid severity: " + repeat("\\n", 256) + "...[4644 more bytes]"},
    };
    for (const Case& c : cases) EXPECT_EQ(cmd.send(c.subject, c.body), c.reply) << c.subject;
    const std::string listing = cmd.send("LOGGER.PRINT", "");
    EXPECT_NE(listing.find("Filt: [X\\nFORGED FILTER\\r\\x1b[2J]\n"), std::string::npos) << listing;
    // The bus's own record of an unknown internal subject.
    Inbox acks;
    Sub catcher("%REPLY.ACK._X", Inbox::cb, &acks, true, true);
    ASSERT_EQ(PostOffice::post("", "_x", "b\nFORGED internal\x7f"), 0);
    ASSERT_TRUE(acks.wait_count(1));
    EXPECT_NE(acks.items()[0].body.find("_X,b\\nFORGED internal\\x7f from "), std::string::npos)
        << acks.items()[0].body;

    const std::string text = log.all();
    EXPECT_EQ(lines_starting_with(text, "FORGED"), 0u) << text;
    EXPECT_EQ(text.find("\n\n\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_NE(text.find("LOGGER.SEVERITY info\\nFORGED sev <"), std::string::npos) << text;
    EXPECT_NE(text.find("Debug set for cat: TRACE filt: X\\nFORGED FILTER"), std::string::npos) << text;
    EXPECT_NE(text.find("PO: Unknown internal message: _X,b\\nFORGED internal\\x7f from "), std::string::npos) << text;
}

TEST(LoggerCommands, ALimitFromTheBusIsCappedAtTheLargerOfTheConfiguredAndTheDefault) {
    PO_REQUIRE_NETNS();
    LogCapture log;
    Commander cmd;
    struct Case {
        std::function<void()> configure;
        const char* body;
        const char* reply;
        size_t limit;
    };
    const std::vector<Case> cases = {
        {[] {}, "99999999", "Changed limit from 40000000 to 40000000", 40000000},
        {[] {}, "5", "Changed limit from 40000000 to 5000000", 5000000},
        {[] {}, "41", "Changed limit from 5000000 to 40000000", 40000000},
        {[] { Logger::set_max_size(100000000); }, "500", "Changed limit from 100000000 to 100000000", 100000000},
        {[] {}, "50", "Changed limit from 100000000 to 50000000", 50000000},
        // The cap stays the configured limit after the bus lowered it.
        {[] {}, "120", "Changed limit from 50000000 to 100000000", 100000000},
        {[] { Logger::set_max_size(1000000); }, "2000", "Changed limit from 1000000 to 40000000", 40000000},
    };
    for (const Case& c : cases) {
        c.configure();
        EXPECT_EQ(cmd.send("LOGGER.LIMIT", c.body), c.reply) << c.body;
        EXPECT_EQ(Logger::get_max_size(), c.limit) << c.body;
    }
    // The process's own environment is the configuration: it is not capped.
    Logger::handle_po_msg(kNoSub, "ENVIRONMENT", "LOGGER.LIMIT", "500", nullptr);
    EXPECT_EQ(Logger::get_max_size(), 500000000u);
    EXPECT_EQ(cmd.send("LOGGER.LIMIT", "600"), "Changed limit from 500000000 to 500000000");
}

namespace {

// Sends `datagrams` to the bus of this test process from a child that runs as the user nobody
// and never touches the library. 0 when they were sent, 77 when the child could not become
// nobody (not root, or root of a user namespace that does not map it).
int send_as_nobody(int port, const std::vector<std::string>& datagrams) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(77);
        if (getuid() != 65534) _exit(77);
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct in_addr ifc;
        ifc.s_addr = htonl(INADDR_LOOPBACK);
        unsigned char ttl = 0;
        if (fd < 0 || setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifc, sizeof ifc) != 0 ||
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
            _exit(3);
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<unsigned short>(port));
        to.sin_addr.s_addr = htonl(po_test::kGroup);
        for (const std::string& d : datagrams) {
            if (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
                static_cast<ssize_t>(d.size()))
                _exit(4);
        }
        _exit(0);
    }
    int status = 0;
    if (!zelk_test::wait_child(pid, zelk_test::kBoundMs, &status) || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

// The same attack from a real second user: every local user can send on the bus.
TEST(LoggerCommands, AnotherUserCanNeitherTakeOverFilesNorForgeLines) {
    PO_REQUIRE_NETNS();
    if (getuid() != 0)
        GTEST_SKIP() << "sending as another user needs root (scripts/test runs the suite as root in its namespace)";
    AppLogDir dir(false);
    ASSERT_TRUE(dir.opened);
    po_test::RawPeer raw(g_port);
    auto from_nobody = [&](const std::string& token, const std::string& subject, const std::string& body) {
        return po_test::datagram({"x", my_pid(), "nobody", token, subject, body});
    };
    const int rc = send_as_nobody(g_port, {from_nobody("9201", "LOGGER.OPEN", "records.db"),
                                           from_nobody("9202", "LOGGER.OPEN", "records.db"),
                                           from_nobody("9203", "LOGGER.OPEN", ".bashrc"),
                                           from_nobody("9204", "LOGGER.SEVERITY", "all\nFORGED by nobody")});
    if (rc == 77) GTEST_SKIP() << "this machine does not let the test become the user nobody";
    ASSERT_EQ(rc, 0);
    // The logger answers on several threads: the replies may come in any order.
    std::map<std::string, std::string> replies;
    const long deadline = zelk_test::mono_ms() + zelk_test::kBoundMs;
    while (replies.size() < 4 && zelk_test::mono_ms() < deadline) {
        std::string d;
        po_test::Fields f;
        if (!raw.next(&d, static_cast<int>(deadline - zelk_test::mono_ms()))) break;
        if (po_test::parse(d, &f) && f.dest_pid.rfind("920", 0) == 0) replies[f.dest_pid] = f.body;
    }
    const std::map<std::string, std::string> expected = {
        {"9201", "ERROR: opening logfile: records.db"},
        {"9202", "ERROR: opening logfile: records.db"},
        {"9203", "ERROR: opening logfile: .bashrc"},
        {"9204", "ERROR: Invalid severity: ALL\\nFORGED BY NOBODY"},
    };
    EXPECT_EQ(replies, expected);
    EXPECT_EQ(dir.read("records.db"), "precious\n");
    EXPECT_FALSE(zelk_test::file_exists(dir.file("records.db.old")));
    EXPECT_FALSE(zelk_test::file_exists(dir.file(".bashrc")));
    EXPECT_EQ(Logger::get_filename(), dir.file("app.log"));
    const std::string log = dir.read("app.log");
    EXPECT_EQ(lines_starting_with(log, "FORGED"), 0u) << log;
    EXPECT_NE(log.find("LOGGER.SEVERITY all\\nFORGED by nobody <9204:nobody> reply ==>\n"), std::string::npos) << log;
}
