/*
 * Drives the logger through its static calls and compares what it writes, literally or by regular
 * expression. Tests of records and thresholds read the text back from a LogCapture; tests of files
 * and rolling open logs in a temporary directory and read the files. Threshold, switches,
 * destination, debug filters and the limit on size belong to the whole process, so tests set or
 * reset them first. Cases that may block, use up descriptors or write to the real standard streams
 * run in a child process, whose exit code names the step that failed. The last test installs
 * counting hooks to observe subscriptions and the global lock.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "zelk/Logger.h"
#include "zelk/dll.h"
#include "zelk/sys/threading.h"

using namespace QUV;
using zelk_test::LogCapture;

namespace {

// The stamp without milliseconds; a pattern that expects them adds its own `\.\d\d\d` after TIME.
const char* const kTime = R"(\d\d/\d\d \d\d:\d\d:\d\d)";

// Replaces each TIME in a pattern by kTime. In `INFO \[TIME\] x` the word is found at 7, the text
// before it and kTime are appended, and the search goes on at 11. A pattern can therefore not use
// TIME as literal text.
std::string re(const std::string& pattern) {
    std::string out;
    size_t pos = 0, hit;
    while ((hit = pattern.find("TIME", pos)) != std::string::npos) {
        out += pattern.substr(pos, hit - pos) + kTime;
        pos = hit + 4;
    }
    return out + pattern.substr(pos);
}

void expect_matches(const std::string& text, const std::string& pattern) {
    // regex_match has to consume the whole text, so a surplus record or a missing line end fails
    // as well. A dot does not match a line end, which is why the patterns spell out each `\n`.
    EXPECT_TRUE(std::regex_match(text, std::regex(re(pattern)))) << "text:    [" << text << "]\npattern: [" << pattern << "]";
}

// Leaves the threshold alone. A capture starts with time stamps and line numbers on, so a test
// that expects bare records calls this after creating its capture.
void all_switches_off() {
    Logger::log_timestamps(false, false);
    Logger::log_lineno(false);
    Logger::log_thread_id(false);
}

}  // namespace

TEST(LoggerRecords, PositionedRecordCarriesTimePositionAndThreadWhateverTheSwitches) {
    LogCapture cap;
    all_switches_off();
    // Records at this level ignore the switches: time, base name with line, and thread id all
    // appear although everything was just turned off.
    Logger::log_p(ZELK_LOG_ERROR, "a/src/zelk_x.cxx", 42, "boom\n", 5);
    expect_matches(cap.text(), R"(ERROR\[TIME\] zelk_x\.cxx:42 t:0x[0-9a-f]+ boom\n)");
}

TEST(LoggerRecords, LayoutsFollowTheSwitches) {
    struct Case {
        const char* name;
        bool stamps, millis, lines, tids;
        std::function<void()> write;
        const char* pattern;
    };
    // The level name is padded to five characters. A stamp follows it directly, as in `INFO [` and
    // `DEBUG[`, while without a stamp a blank comes first, which gives `INFO  hi` two blanks and
    // `DEBUG d` one. The formatted calls carry no position or thread id even when those are on,
    // and end the line themselves. Activity records have no level name.
    const std::vector<Case> cases = {
        {"info, all off", false, false, false, false, [] { Logger::log_info_p("src/f.cxx", 7, "hi\n", 3); }, R"(INFO  hi\n)"},
        {"info, lines", false, false, true, false, [] { Logger::log_info_p("src/f.cxx", 7, "hi\n", 3); }, R"(INFO  f\.cxx:7 hi\n)"},
        {"info, stamps", true, false, true, false, [] { Logger::log_info_p("src/f.cxx", 7, "hi\n", 3); },
         R"(INFO \[TIME\] f\.cxx:7 hi\n)"},
        {"info, millis and tid", true, true, false, true, [] { Logger::log_info_p("f", 7, "hi\n", 3); },
         R"(INFO \[TIME\.\d\d\d\] t:0x[0-9a-f]+ hi\n)"},
        {"debug, off", false, false, false, false,
         [] { Logger::log_debg_p("f", 1, "d\n", 2, DEB_NONE, std::string()); }, R"(DEBUG d\n)"},
        {"debug, stamps, category and filter", true, false, true, false,
         [] { Logger::log_debg_p("x/g.cxx", 9, "d\n", 2, DEB_SOCKET_IN, "12"); },
         R"(DEBUG\[TIME\] g\.cxx:9 cat:SOCKET_IN flt:12 d\n)"},
        {"debug, several bits are named by the lowest", false, false, false, false,
         [] { Logger::log_debg_p("f", 1, "d\n", 2, DEB_DB_ALL, std::string()); }, R"(DEBUG cat:DB_LOOKUP d\n)"},
        {"debug, all bits", false, false, false, false,
         [] { Logger::log_debg_p("f", 1, "d\n", 2, DEB_ALL, std::string()); }, R"(DEBUG cat:INIT d\n)"},
        {"formatted info, stamps off", false, false, true, true, [] { Logger::log(ZELK_LOG_INFO, "n=%d", 5); },
         R"(INFO  n=5\n)"},
        {"formatted warn always has the time", false, false, true, true, [] { Logger::log(ZELK_LOG_WARN, "w"); },
         R"(WARN \[TIME\] w\n)"},
        {"level above panic", false, false, false, false, [] { Logger::log_p(ZELK_LOG_NONE, "f", 1, "n\n", 2); },
         R"(\?\?\?\?\?\[TIME\] f:1 t:0x[0-9a-f]+ n\n)"},
        {"activity, stamps and tid", true, false, true, true, [] { Logger::log_activity_p("a\n", 2); },
         R"(\[TIME\] t:0x[0-9a-f]+ a\n)"},
        {"activity, off", false, false, false, false, [] { Logger::log_activity_p("a\n", 2); }, R"(a\n)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture in each round limits the text to that one record, and the full match then
        // also proves that nothing else was written.
        LogCapture cap;
        Logger::log_timestamps(c.stamps, c.millis);
        Logger::log_lineno(c.lines);
        Logger::log_thread_id(c.tids);
        c.write();
        expect_matches(cap.text(), c.pattern);
    }
}

TEST(LoggerRecords, HeaderIntoCallersStream) {
    LogCapture cap;
    all_switches_off();
    std::ostringstream os;
    // Only the header goes into the caller's stream; nothing reaches the log until the caller
    // passes the finished text to log_always_p, as done below.
    ASSERT_TRUE(Logger::log_hdr_p(&os, ZELK_LOG_INFO, "p/q.cxx", 3));
    EXPECT_EQ(os.str(), "INFO  ");
    Logger::log_lineno(true);
    std::ostringstream os2;
    ASSERT_TRUE(Logger::log_hdr_p(&os2, ZELK_LOG_ERROR, "p/q.cxx", 3));
    // The time appears although stamps are still off, because the level is ERROR; the INFO header
    // above had none.
    expect_matches(os2.str(), R"(ERROR\[TIME\] q\.cxx:3 )");
    Logger::log_always_p(os2.str() + "text\n");
    expect_matches(cap.text(), R"(ERROR\[TIME\] q\.cxx:3 text\n)");

    Logger::log_level(ZELK_LOG_WARN);
    std::ostringstream os3;
    // Below the threshold the call returns false and leaves the stream empty, so a caller can skip
    // building the rest of the record.
    EXPECT_FALSE(Logger::log_hdr_p(&os3, ZELK_LOG_INFO, "q", 1));
    EXPECT_EQ(os3.str(), "");
}

TEST(LoggerThreshold, EachEntryPointAppliesItsOwnTest) {
    LogCapture cap;
    all_switches_off();
    Logger::log("raw\n", 4);  // written only at ZELK_LOG_ALL
    Logger::log_level(ZELK_LOG_DEBUG);
    Logger::log("dropped raw\n", 12);
    Logger::log_debg_p("f", 1, "debug\n", 6, DEB_APP, std::string());
    Logger::log_level(ZELK_LOG_INFO);
    Logger::log_debg_p("f", 1, "dropped debug\n", 14, DEB_APP, std::string());
    Logger::log_info_p("f", 1, "info\n", 5);
    Logger::log_level(ZELK_LOG_ERROR);
    Logger::log_p(ZELK_LOG_WARN, "f", 1, "dropped warn\n", 13);
    Logger::log(ZELK_LOG_WARN, "dropped formatted");
    // At this threshold even a panic record is dropped, while activity and always records are
    // still written because they do not consult the threshold.
    Logger::log_level(ZELK_LOG_NONE);
    Logger::log_p(ZELK_LOG_PANIC, "f", 1, "dropped panic\n", 14);
    Logger::log_activity_p("activity\n", 9);
    Logger::log_always_p("always\n");
    // One exact comparison covers both sides: every text marked "dropped" must be missing and the
    // others must appear in call order.
    EXPECT_EQ(cap.text(), "raw\nDEBUG cat:APP debug\nINFO  info\nactivity\nalways\n");
}

TEST(LoggerThreshold, SettersReturnThePreviousValue) {
    LogCapture cap;
    EXPECT_EQ(Logger::log_level(ZELK_LOG_WARN), ZELK_LOG_ALL);
    EXPECT_EQ(Logger::log_level(static_cast<LogLevel>(7)), ZELK_LOG_WARN);
    EXPECT_EQ(Logger::log_level(ZELK_LOG_INFO), ZELK_LOG_WARN);  // 7 left it unchanged
    // The result is the previous stamp switch, not the milliseconds one: this call turns stamps
    // off and milliseconds on, and the next call returns false.
    EXPECT_TRUE(Logger::log_timestamps(false, true));
    EXPECT_FALSE(Logger::log_timestamps(true, false));
    EXPECT_FALSE(Logger::log_thread_id(true));
    EXPECT_TRUE(Logger::log_lineno(false));
    EXPECT_EQ(Logger::set_max_size(123), 40000000u);
    EXPECT_EQ(Logger::get_max_size(), 123u);
}

TEST(LoggerDestination, StandardStreamsAndFileNames) {
    // Runs in a child so that its real standard output and error can be collected separately. Each
    // get_filename check returns its own exit code.
    zelk_test::ChildResult r = zelk_test::run_in_child([] {
        if (Logger::get_filename() != "stderr") return 1;
        Logger::log_info_p("f", 1, "to stderr\n", 10);
        if (Logger::open("stdout", false) != 0) return 2;
        if (Logger::get_filename() != "stdout") return 3;
        Logger::log_info_p("f", 1, "to stdout\n", 10);
        // Closing does not leave the logger without a destination: it goes back to standard error,
        // which the next check confirms.
        Logger::close();
        if (Logger::get_filename() != "stderr") return 4;
        return 0;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find("to stderr\n"), std::string::npos);
    EXPECT_EQ(r.err.find("to stdout"), std::string::npos);
    EXPECT_NE(r.out.find("to stdout\n"), std::string::npos);
}

TEST(LoggerFile, OpenWritesItsRecordsAndKeepsOneOldGeneration) {
    zelk_test::TempDir dir;
    const std::string path = dir.file("app.log");
    zelk_test::write_file(path, "previous run\n");
    zelk_test::write_file(path + ".old", "older run\n");
    zelk_test::reset_logger_settings();

    // Opening without append moves the existing file to ".old" first. The previous run thereby
    // replaces the older one, and only a single earlier generation remains.
    ASSERT_EQ(Logger::open(path, false), 0);
    EXPECT_EQ(Logger::get_filename(), path);
    EXPECT_EQ(zelk_test::read_file(path + ".old"), "previous run\n");
    const std::string opened = zelk_test::read_file(path);
    const std::string pid = std::to_string(getpid());
    // The path is put into a regular expression, so each special character in it gets a backslash;
    // `$&` stands for the character found, and "app.log" becomes "app\.log". The pid consists of
    // digits and needs no such treatment.
    expect_matches(opened, R"(INFO \[TIME\] zelk_Logger:\d+ )" + std::regex_replace(path, std::regex(R"([.^$|()\[\]{}*+?\\/])"), R"(\$&)") +
                               R"(\[)" + pid + R"(\], Opened fresh\nINFO \[TIME\] zelk_Logger:\d+ @\(#\) release zelk library[^\n]*\n)");

    Logger::close();
    EXPECT_NE(zelk_test::read_file(path).find("[" + pid + "] Closing Log\n"), std::string::npos);

    // Appending keeps the file and its previous generation as they are.
    ASSERT_EQ(Logger::open(path, true), 0);
    Logger::log_info_p("f", 1, "appended\n", 9);
    Logger::close();
    const std::string appended = zelk_test::read_file(path);
    // rfind with position 0 can match only at the very start, so this asks whether the earlier
    // content is still the beginning of the file.
    EXPECT_EQ(appended.rfind(opened, 0), 0u);
    EXPECT_NE(appended.find("appended\n"), std::string::npos);
    EXPECT_EQ(zelk_test::read_file(path + ".old"), "previous run\n");
}

TEST(LoggerFile, FailedOpenReportsOnStandardErrorAndReturnsTheErrorNumber) {
    zelk_test::TempDir dir;
    const std::string missing = dir.file("no/such/dir.log");
    zelk_test::ChildResult r = zelk_test::run_in_child([&] {
        // No log file is open at this point, so after the failure the logger stays on standard
        // error. Both the error record and the following one must be there, and nothing else.
        int rc = Logger::open(missing, false);
        Logger::log_info_p("f", 1, "after\n", 6);
        return rc == ENOENT && Logger::get_filename() == "stderr" ? 0 : 1;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    expect_matches(r.err, R"(ERROR\[TIME\] zelk_Logger:\d+ t:0x[0-9a-f]+ Logger::open Unable to open )" + std::string(".*") +
                              R"(no/such/dir\.log err:2\nINFO \[TIME\] f:1 after\n)");
}

TEST(LoggerFile, CloseResetsDebugStateButKeepsThresholdAndSwitches) {
    {
        LogCapture cap;
        Logger::log_level(ZELK_LOG_WARN);
        Logger::log_timestamps(false, false);
        Logger::set_debug(DEB_TRACE, "sslcontext");
        Logger::set_filt_info(DEB_TRACE, "info");
        ASSERT_TRUE(Logger::is_debug(DEB_TRACE));
        Logger::close();
        // Close clears the categories together with their filters.
        EXPECT_FALSE(Logger::is_debug());
        Logger::set_debug(DEB_TRACE);
        EXPECT_EQ(Logger::is_debug(DEB_TRACE, "SSLContext"), 0);  // the filter went with close
        // The setters return the previous value, so setting new ones here reveals what survived
        // the close: WARN, and stamps off.
        EXPECT_EQ(Logger::log_level(ZELK_LOG_ALL), ZELK_LOG_WARN);
        EXPECT_FALSE(Logger::log_timestamps(true, false));
    }
}

namespace {

// The kind of what is at `path` (S_IFREG, S_IFLNK, ...), without following a link; 0 for nothing.
mode_t kind_of(const std::string& path) {
    struct stat st;
    // Any failure of lstat counts as nothing there, not only a missing name.
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// From here on no descriptor can be made: the limit becomes the lowest free one.
void use_up_descriptors() {
    // dup returns the lowest free number, and the limit is one above the highest number allowed.
    // With 0 to 4 in use, dup gives 5, and a limit of 5 leaves no number for a new file.
    // Descriptors already open go on working. The limit holds for the whole process, so this
    // belongs in a child.
    const int lowest = dup(0);
    close(lowest);
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = static_cast<rlim_t>(lowest);
    setrlimit(RLIMIT_NOFILE, &rl);
}

void expect_child_ok(const zelk_test::ChildResult& r) {
    EXPECT_TRUE(r.exited) << "ended by signal " << r.signal << " (a blocked open is killed at the bound)\n" << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace

// Each case runs in a child that is killed at the bound, so that an open that blocks fails the
// test instead of hanging it. "keep" is a second name of the file that was current before the roll.
// It runs before any test that disables rolling for the rest of the process.
TEST(LoggerRollSafety, ARollOpensNothingPlantedAtThePathAndGoesOnInTheCurrentFileWhenItCannotRoll) {
    // The name has to be freed before symlink can create it. The logger's open file is not
    // affected by that. The relative target resolves in the link's own directory, next to the log.
    auto link_to_target = [](const std::string& path) {
        unlink(path.c_str());
        return symlink("target", path.c_str()) == 0;
    };
    // Opening a FIFO for writing normally waits for a reader. None exists here, so a roll that
    // opened this name in the usual way would hang until the child is killed.
    auto fifo = [](const std::string& path) {
        unlink(path.c_str());
        return mkfifo(path.c_str(), 0600) == 0;
    };
    auto nothing = [](const std::string&) { return true; };
    struct Case {
        const char* name;
        bool app_link;  // the application opened its log (appending) through a link to "target"
        std::function<bool(const std::string&)> plant;  // replaces the log path before the roll
        bool old_blocked;     // a non-empty directory at the ".old" name makes the rename fail
        bool no_descriptors;  // the new file cannot be made
        const char* written;  // the file that has the records after the roll
        const char* notice;   // the roll's record before them
        mode_t path_after;
        bool held = false;    // a record says that something else holds the name
    };
    // A blocked rename leaves the planted entry at the path and the records in the current file.
    // Where the rename works, the entry itself moves to ".old" and a new regular file takes the
    // name. The application's own link gives no "held" record, because it leads to the file being
    // logged to. Without a descriptor the rename has already happened, so nothing is left at the
    // path.
    const std::vector<Case> cases = {
        {"a link planted, the rename blocked", false, link_to_target, true, false, "keep",
         "Unable to roll log, rolling disabled", S_IFLNK, true},
        {"a FIFO planted, the rename blocked", false, fifo, true, false, "keep", "Unable to roll log, rolling disabled",
         S_IFIFO, true},
        {"a link planted, moved aside", false, link_to_target, false, false, "app.log", "Log file rolled", S_IFREG},
        {"a FIFO planted, moved aside", false, fifo, false, false, "app.log", "Log file rolled", S_IFREG},
        {"the application's own link, the rename blocked", true, nothing, true, false, "target",
         "Unable to roll log, rolling disabled", S_IFLNK},
        {"no descriptor left for the new file", false, nothing, false, true, "keep", "Unable to re-open e:24", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelk_test::TempDir dir;
        const std::string path = dir.file("app.log");
        // Known content, so that a write through a planted link shows up as a change at the end.
        zelk_test::write_file(dir.file("target"), "untouched\n");
        expect_child_ok(zelk_test::run_in_child(
            [&] {
                zelk_test::reset_logger_settings();
                if (c.app_link && symlink("target", path.c_str()) != 0) return 2;
                if (Logger::open(path, c.app_link) != 0) return 3;
                // The hard link has to be made while the path still names the open log. It keeps
                // that file reachable after the name has been unlinked or moved.
                if (!c.app_link && link(path.c_str(), dir.file("keep").c_str()) != 0) return 4;
                Logger::log_always_p("before roll\n");
                if (!c.plant(path)) return 5;
                if (c.old_blocked) {
                    if (mkdir((path + ".old").c_str(), 0700) != 0) return 6;
                    zelk_test::write_file(path + ".old/x", "x");
                }
                // The next record rolls the file, and the new file stays below the limit.
                const size_t size = zelk_test::read_file(dir.file(c.app_link ? "target" : "keep")).size();
                // Comes after the size was read and the blocking file written, since both need a
                // descriptor of their own.
                if (c.no_descriptors) use_up_descriptors();
                // A roll needs a position greater than the limit, so one less than the current
                // size is the largest limit that makes the very next record roll.
                Logger::set_max_size(size - 1);
                Logger::log_always_p("after roll\n");
                // A second record shows that logging has settled: it must follow the first
                // directly in the same file, with no further roll or notice between them.
                Logger::log_always_p("still here\n");
                return 0;
            },
            zelk_test::kBoundMs));
        // Never read what may still be a FIFO.
        ASSERT_EQ(kind_of(dir.file(c.written)), static_cast<mode_t>(S_IFREG));
        const std::string written = zelk_test::read_file(dir.file(c.written));
        EXPECT_NE(written.find(std::string(c.notice) + "\nafter roll\nstill here\n"), std::string::npos) << written;
        // Compares presence with the expected flag, so the record is required in the "held" cases
        // and forbidden in the others.
        EXPECT_EQ(written.find("Log file name held by a file the logger did not make, logging goes on in the current "
                               "file\n") != std::string::npos,
                  c.held)
            << written;
        // A file that was kept must still have its earlier record. A new app.log starts after the
        // roll and cannot have it.
        if (std::string(c.written) != "app.log") {
            EXPECT_NE(written.find("before roll\n"), std::string::npos) << written;
        }
        // With the application's own link the target is the log itself and is meant to change.
        if (!c.app_link) {
            EXPECT_EQ(zelk_test::read_file(dir.file("target")), "untouched\n");
        }
        EXPECT_EQ(kind_of(path), c.path_after);
    }
}

// Someone removes the log, or moves it away without making a new one in its place (a rotation
// without create): the next roll makes a fresh file at the name, keeps the previous generation,
// and later rolls go on as ever. Nothing is written to the file taken away after its roll record.
TEST(LoggerRollSafety, ARollAfterTheLogWasRemovedOrMovedAwayMakesAFreshFileAndRollsOn) {
    struct Case {
        const char* name;
        const char* moved_to;  // "" when removed
    };
    const std::vector<Case> cases = {{"removed", ""}, {"moved away", "app.log.1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelk_test::TempDir dir;
        const std::string path = dir.file("app.log");
        expect_child_ok(zelk_test::run_in_child(
            [&] {
                zelk_test::reset_logger_settings();
                if (Logger::open(path, false) != 0) return 2;
                zelk_test::write_file(path + ".old", "older generation\n");
                Logger::log_always_p("before\n");
                // Both branches yield true on failure. An empty name selects unlink, otherwise the
                // log is renamed.
                if (*c.moved_to ? rename(path.c_str(), dir.file(c.moved_to).c_str()) != 0 : unlink(path.c_str()) != 0)
                    return 3;
                // Every record now rolls the file that was written before it.
                Logger::set_max_size(1);
                // The position of the open file is past the limit, so this record triggers a roll.
                // Nothing is at the log's name, so there is nothing to move aside, and the older
                // generation must remain at ".old".
                Logger::log_always_p("after roll\n");
                if (zelk_test::read_file(path + ".old") != "older generation\n") return 4;
                // The second roll finds the fresh file at the name and moves it to ".old" as
                // usual. That file holds the first roll's notice, "after roll" and its own
                // "Rolling Log"; the current one holds a notice and "still here".
                Logger::log_always_p("still here\n");
                // The file taken away is no longer held open (files outside the test's directory,
                // the runtime's own, are not its business).
                const std::string fds = "/proc/self/fd";
                // Each entry here is a link to what a descriptor refers to, and Linux adds
                // "(deleted)" to the name of an unlinked file. This finds the removed file if it
                // is still open, and the moved one by its new name.
                for (const auto& e : std::filesystem::directory_iterator(fds)) {
                    std::error_code ec;
                    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
                    if (target.rfind(dir.path(), 0) != 0) continue;
                    if (target.find("(deleted)") != std::string::npos || target == dir.file("app.log.1")) return 5;
                }
                return 0;
            },
            zelk_test::kBoundMs));
        const std::string fresh = zelk_test::read_file(path + ".old");
        expect_matches(fresh, R"(INFO \[TIME\] src/zelk_Logger:\d+ \[pid:\d+\] Log file rolled\nafter roll\n)"
                              R"(INFO \[TIME\] src/zelk_Logger:\d+ \[pid:\d+\] Rolling Log\n)");
        expect_matches(zelk_test::read_file(path),
                       R"(INFO \[TIME\] src/zelk_Logger:\d+ \[pid:\d+\] Log file rolled\nstill here\n)");
        if (*c.moved_to) {
            const std::string moved = zelk_test::read_file(dir.file(c.moved_to));
            EXPECT_NE(moved.find("before\n"), std::string::npos) << moved;
            // The 7 skips "before\n" itself, so only what was written after the file was taken
            // away is searched.
            EXPECT_EQ(moved.substr(moved.find("before\n") + 7).find("after roll"), std::string::npos) << moved;
            EXPECT_NE(moved.find("Rolling Log\n"), std::string::npos) << moved;
        }
    }
}

// The application may open any path, a link or a FIFO among them, but an open never blocks, and
// one that fails leaves the current file in use with a record of why.
TEST(LoggerFile, AFailedOpenNeverBlocksAndKeepsTheCurrentFile) {
    zelk_test::TempDir dir;
    const std::string current = dir.file("app.log");
    ASSERT_EQ(mkdir(dir.file("logs").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct Case {
        std::string name;
        bool append;
        int err;
    };
    // The three ways to fail are a missing directory, a directory at the name itself, and a FIFO
    // without a reader, for which a non-blocking open for writing gives ENXIO.
    const std::vector<Case> cases = {
        {dir.file("no/such.log"), false, ENOENT},
        {dir.file("logs"), false, EISDIR},
        {dir.file("fifo"), true, ENXIO},  // nobody reads it
    };
    expect_child_ok(zelk_test::run_in_child(
        [&] {
            zelk_test::reset_logger_settings();
            if (Logger::open(current, false) != 0) return 2;
            for (size_t i = 0; i < cases.size(); ++i) {
                // Codes from 10 tell which case returned the wrong error and codes from 20 which
                // one lost the current file: 21, for example, means the directory case.
                if (Logger::open(cases[i].name, cases[i].append) != cases[i].err) return 10 + static_cast<int>(i);
                if (Logger::get_filename() != current) return 20 + static_cast<int>(i);
                Logger::log_always_p("after " + std::to_string(i) + "\n");
            }
            return 0;
        },
        zelk_test::kBoundMs));
    const std::string text = zelk_test::read_file(current);
    for (size_t i = 0; i < cases.size(); ++i) {
        // The failure record and the next ordinary record must be adjacent in the current file,
        // which shows that logging went on there without a gap.
        EXPECT_NE(text.find("Logger::open Unable to open " + cases[i].name + " err:" + std::to_string(cases[i].err) +
                            "\nafter " + std::to_string(i) + "\n"),
                  std::string::npos)
            << text;
    }
    // A failed open must not have moved the existing entry aside either: both keep their kind and
    // no ".old" name appears.
    EXPECT_EQ(kind_of(dir.file("logs")), static_cast<mode_t>(S_IFDIR));
    EXPECT_EQ(kind_of(dir.file("fifo")), static_cast<mode_t>(S_IFIFO));
    EXPECT_FALSE(zelk_test::file_exists(dir.file("logs.old")));
    EXPECT_FALSE(zelk_test::file_exists(dir.file("fifo.old")));
}

// Gives each roll test a freshly opened log with stamps and line numbers off. The notices of a
// roll carry a time and position all the same, while records from log_always_p have no header, so
// the tests can compare them exactly.
class LoggerRoll : public ::testing::Test {
protected:
    void SetUp() override {
        zelk_test::reset_logger_settings();
        path = dir.file("roll.log");
        ASSERT_EQ(Logger::open(path, false), 0);
        Logger::log_timestamps(false, false);
        Logger::log_lineno(false);
    }
    void TearDown() override {
        // Closes the file while the temporary directory still exists and puts the process-wide
        // settings back, including the limit on size that the tests lower.
        Logger::close();
        zelk_test::reset_logger_settings();
    }
    size_t file_size() { return zelk_test::read_file(path).size(); }

    zelk_test::TempDir dir;
    std::string path;
};

TEST_F(LoggerRoll, AFileAtTheLimitIsNotRolledAndOneByteMoreRollsBeforeTheNextRecord) {
    zelk_test::write_file(path + ".old", "stale generation\n");
    // With a size of S, "first" is written at position S, which is not greater than the limit. It
    // moves the position to S + 6, so "second" rolls before it is written.
    Logger::set_max_size(file_size());
    Logger::log_always_p("first\n");  // position equals the limit: no roll
    EXPECT_EQ(zelk_test::read_file(path + ".old"), "stale generation\n");
    Logger::log_always_p("second\n");  // position is past the limit: roll first
    const std::string old = zelk_test::read_file(path + ".old");
    EXPECT_NE(old.find("first\n"), std::string::npos);
    // Skips the six characters of "first\n"; the rest of the old file must be exactly the notice
    // that closes it.
    expect_matches(old.substr(old.find("first\n") + 6),
                   R"(INFO \[TIME\] src/zelk_Logger:\d+ \[pid:)" + std::to_string(getpid()) + R"(\] Rolling Log\n)");
    expect_matches(zelk_test::read_file(path),
                   R"(INFO \[TIME\] src/zelk_Logger:\d+ \[pid:\d+\] Log file rolled\nsecond\n)");
}

TEST_F(LoggerRoll, ZeroLimitRollsBeforeEveryRecordAfterTheFirst) {
    // Any file with content is past a limit of 0. The record r2 therefore finds the file with r1
    // in it, rolls it away and ends up alone behind the notice in the new one.
    Logger::set_max_size(0);
    for (int i = 0; i < 3; ++i) Logger::log_always_p("r" + std::to_string(i) + "\n");
    expect_matches(zelk_test::read_file(path), R"(INFO \[TIME\] src/zelk_Logger:\d+ \[pid:\d+\] Log file rolled\nr2\n)");
}

TEST_F(LoggerRoll, FailedRenameDisablesRollingAndKeepsTheFileItCouldNotMove) {
    // A non-empty directory in the way of the ".old" name can be neither removed nor replaced.
    ASSERT_EQ(mkdir((path + ".old").c_str(), 0700), 0);
    zelk_test::write_file(path + ".old/keep", "x");
    Logger::log_always_p("kept record\n");
    // The file is already larger than this, so the next record attempts a roll, which the
    // directory blocks.
    Logger::set_max_size(1);
    Logger::log_always_p("after failed roll\n");
    Logger::log_always_p("no more rolls\n");
    const std::string text = zelk_test::read_file(path);
    EXPECT_NE(text.find("kept record\n"), std::string::npos) << "the file was truncated";
    // The 12 is the length of "Rolling Log\n". The match covers everything after it, so a second
    // attempt by the last record would leave another notice and fail here.
    expect_matches(text.substr(text.find("Rolling Log\n") + 12),
                   R"(INFO \[TIME\] src/zelk_Logger:\d+ \[pid:\d+\] Unable to roll log, rolling disabled\n)"
                   R"(after failed roll\nno more rolls\n)");
}

TEST_F(LoggerRoll, ConcurrentWritersNeverInterleaveRecords) {
    // Small enough for the 1,200 records to cause many rolls while the threads compete. Only the
    // last two generations survive, so the test checks the form of each remaining line and not the
    // number of records.
    Logger::set_max_size(4096);
    const int kThreads = 4, kRecords = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kRecords; ++i) {
                std::string text = "thread " + std::to_string(t) + " record " + std::to_string(i) + " end\n";
                Logger::log_p(ZELK_LOG_WARN, "w.cxx", t, text.data(), text.size());
            }
        });
    }
    // Both files are read only after all writers have finished; a roll between the two reads could
    // otherwise lose or repeat a generation.
    for (std::thread& th : threads) th.join();
    const std::string all = zelk_test::read_file(path + ".old") + zelk_test::read_file(path);
    std::istringstream lines(all);
    std::string line;
    const std::regex record(re(R"(WARN \[TIME\] w\.cxx:\d t:0x[0-9a-f]+ thread \d record \d+ end)"));
    const std::regex notice(re(R"(INFO \[TIME\] src/zelk_Logger:\d+ \[pid:\d+\] (Rolling Log|Log file rolled))"));
    while (std::getline(lines, line)) {
        // Each line must be one whole record or one whole roll notice, so a record split by
        // another thread's text matches neither.
        EXPECT_TRUE(std::regex_match(line, record) || std::regex_match(line, notice)) << line;
    }
}

TEST(LoggerDebug, SettingCategoriesWritesARecordPerBit) {
    LogCapture cap;
    all_switches_off();
    // The mask covers four bits, so four records appear, one for each bit, from the lowest up.
    Logger::set_debug(DEB_DB_ALL);
    EXPECT_EQ(cap.text(),
              "INFO  Debug set for category: DB_LOOKUP\nINFO  Debug set for category: DB_UPDATE\n"
              "INFO  Debug set for category: DB_DELETE\nINFO  Debug set for category: DB_INSERT\n");
    EXPECT_EQ(g_logDebugFlags.load(), static_cast<unsigned int>(DEB_DB_ALL));
    Logger::set_debug();
    EXPECT_TRUE(Logger::is_debug(DEB_APP));
    Logger::clear_debug();
    EXPECT_FALSE(Logger::is_debug());
}

TEST(LoggerDebug, KeyedTestsMatchTheUpperCasedFilter) {
    LogCapture cap;
    all_switches_off();
    Logger::set_debug(DEB_TRACE, "sslcontext");
    EXPECT_NE(cap.text().find("INFO  Debug set for cat: TRACE filt: SSLCONTEXT\n"), std::string::npos);
    // The bar separates alternatives, so this filter accepts the keys 12 and 13.
    Logger::set_debug(DEB_SOCKET_IN, "12|13");
    Logger::set_debug(DEB_SOCKET_OUT);
    Logger::set_debug(DEB_JOB1, "");
    // The star covers one part between dots: against the upper-cased filter `A.*`, the key "A.b"
    // matches while "a.b.c", with one part more, does not.
    Logger::set_debug(DEB_JOB2, "a.*");

    struct Case {
        DebugCategory cat;
        const char* key;
        int expected;
    } cases[] = {
        {DEB_TRACE, "SSLContext", 1}, {DEB_TRACE, "POSTOFFICE", 0}, {DEB_SOCKET_IN, "12", 1},
        {DEB_SOCKET_IN, "13", 1},     {DEB_SOCKET_IN, "14", 0},     {DEB_SOCKET_OUT, "12", 0},  // on without a filter
        {DEB_JOB1, "", 1},            {DEB_JOB1, "x", 0},           {DEB_JOB2, "A.b", 1},
        {DEB_JOB2, "a.b.c", 0},       {DEB_MAIN, "12", 0},  // off
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Logger::is_debug(c.cat, c.key), c.expected) << std::hex << c.cat << " key " << c.key;
    }
    // On but without a filter: the plain test says yes, whereas the keyed test in the table above
    // gave 0.
    EXPECT_TRUE(Logger::is_debug(DEB_SOCKET_OUT));

    // A later set_debug without a filter drops the bit's filter.
    Logger::set_debug(DEB_TRACE);
    EXPECT_EQ(Logger::is_debug(DEB_TRACE, "SSLContext"), 0);
}

TEST(LoggerDebug, CategoryNames) {
    LogCapture cap;
    all_switches_off();
    struct Case {
        const char* name;
        unsigned int mask;
    } cases[] = {{"ALL", 0xFFFFFFFFu}, {"DB_ALL", 0xF0000u}, {"INIT", 0x1u}, {"OPEN", 0x80000000u},
                 {"RESV7", 0x20000000u}, {"NONE", 0u},       {"trace", 0u}, {"", 0u}};
    // The lookup distinguishes case, so "trace" is refused. NONE is refused too, although the
    // table has an entry of that name, and both leave a record about it.
    for (const Case& c : cases) EXPECT_EQ(static_cast<unsigned int>(Logger::category_to_enum(c.name)), c.mask) << c.name;
    const std::string text = cap.text();
    EXPECT_NE(text.find("zelk_Logger"), std::string::npos);
    EXPECT_NE(text.find("Invalid debug category: NONE\n"), std::string::npos);
    EXPECT_NE(text.find("Invalid debug category: trace\n"), std::string::npos);
    EXPECT_EQ(_deb_categories[35].category, std::string());
    EXPECT_EQ(_deb_categories[0].category, std::string("NONE"));
}

TEST(LoggerLimited, StatementsAreCappedPerIdentity) {
    LogCapture cap;
    all_switches_off();
    for (int i = 0; i < 5; ++i) Logger::log_limited_p(ZELK_LOG_WARN, "a/x.cxx", 10, "three\n", 6, 3, "k");
    for (int i = 0; i < 3; ++i) Logger::log_limited_p(ZELK_LOG_WARN, "a/x.cxx", 11, "one\n", 4, 1, "k");
    for (int i = 0; i < 2; ++i) Logger::log_limited_p(ZELK_LOG_WARN, "a/x.cxx", 12, "zero\n", 5, 0, "k");
    // Same base name and line in another directory shares the count; another key does not.
    Logger::log_limited_p(ZELK_LOG_WARN, "b/x.cxx", 11, "shared\n", 7, 1, "k");
    Logger::log_limited_p(ZELK_LOG_WARN, "b/x.cxx", 11, "other key\n", 10, 1, "k2");

    const std::string text = cap.text();
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 6u) << text;
    const std::string hdr10 = R"(WARN \[TIME\] x\.cxx:10 t:0x[0-9a-f]+ )";
    for (int i = 0; i < 3; ++i) expect_matches(lines[i], hdr10 + "three");
    expect_matches(lines[3], hdr10 + R"(Supressing future occurances of this statement; key=\[k\] limit=\[3\])");
    expect_matches(lines[4], R"(WARN \[TIME\] x\.cxx:11 t:0x[0-9a-f]+ one)");
    expect_matches(lines[5], R"(WARN \[TIME\] x\.cxx:11 t:0x[0-9a-f]+ other key)");
}

TEST(LoggerLimited, TwoCallUseAndThreshold) {
    LogCapture cap;
    all_switches_off();
    Logger::log_level(ZELK_LOG_ERROR);
    // Below the threshold the one-call form does not count, the check does.
    Logger::log_limited_p(ZELK_LOG_WARN, "y.cxx", 1, "w\n", 2, 2, "k");
    unsigned int count = 0;
    // The count starts at 1, which proves that the dropped record above was not counted. The check
    // counts on each call, even a refused one, and allows as long as the count is within the
    // limit: 1 and 2 pass, 3 does not.
    EXPECT_TRUE(Logger::log_limited_check(2, "y.cxx", 1, "k", count));
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(Logger::log_limited_check(2, "y.cxx", 1, "k", count));
    EXPECT_EQ(count, 2u);
    EXPECT_FALSE(Logger::log_limited_check(2, "y.cxx", 1, "k", count));
    EXPECT_EQ(count, 3u);
    // The check only counts and answers; writing, the notice included, is left to the other call.
    EXPECT_EQ(cap.text(), "");

    // A count given by the caller is used as it is: a notice only when it equals the limit.
    Logger::log_limited_p(ZELK_LOG_ERROR, "z.cxx", 2, "five\n", 5, 2, "k", 5);
    Logger::log_limited_p(ZELK_LOG_ERROR, "z.cxx", 2, "two\n", 4, 2, "k", 2);
    std::istringstream in(cap.text());
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u);
    expect_matches(lines[0], R"(ERROR\[TIME\] z\.cxx:2 t:0x[0-9a-f]+ five)");
    expect_matches(lines[1], R"(ERROR\[TIME\] z\.cxx:2 t:0x[0-9a-f]+ two)");
    expect_matches(lines[2], R"(ERROR\[TIME\] z\.cxx:2 t:0x[0-9a-f]+ Supressing future occurances of this statement; key=\[k\] limit=\[2\])");
}

namespace {

std::atomic<int> g_subscribes(0), g_unsubscribes(0), g_env_applied(0);
// Counts hook calls made while the global lock was free, so it has to stay 0.
std::atomic<int> g_bus_lock_free_during_hook(0);

// Tries the lock from another thread, since a trylock by the caller could succeed on a recursive
// mutex it already holds. It never waits, so a hook can use it while the logger holds the lock.
bool bus_lock_held_elsewhere() {
    bool held = false;
    std::thread probe([&] {
        if (pthread_mutex_trylock(&zelk_global_lock_r) == 0) {
            pthread_mutex_unlock(&zelk_global_lock_r);
        } else {
            held = true;
        }
    });
    probe.join();
    return held;
}

unsigned int fake_subscribe() {
    if (!bus_lock_held_elsewhere()) ++g_bus_lock_free_during_hook;
    // The ids are 0, 1 and so on. The first subscription therefore has the id 0, and close must
    // treat that as a real one.
    return static_cast<unsigned int>(g_subscribes++);
}
void fake_unsubscribe(unsigned int) {
    if (!bus_lock_held_elsewhere()) ++g_bus_lock_free_during_hook;
    ++g_unsubscribes;
}
void fake_apply_environment() {
    ++g_env_applied;
}

}  // namespace

TEST(LoggerBusSeam, OpenSubscribesOnceAndCloseLeavesUnderTheBusLock) {
    // Static, because the logger is given only the address and calls through it later.
    static const detail::LoggerBusHooks hooks = {fake_subscribe, fake_unsubscribe, fake_apply_environment};
    detail::set_logger_bus_hooks(&hooks);
    zelk_test::TempDir dir;
    ASSERT_EQ(Logger::open(dir.file("a.log"), false), 0);
    // A second open without a close keeps the existing subscription but applies the environment
    // again, hence the counts 1 and 2.
    ASSERT_EQ(Logger::open("stderr", false), 0);
    EXPECT_EQ(g_subscribes.load(), 1);
    EXPECT_EQ(g_env_applied.load(), 2);
    Logger::close();
    // The first close gave up the subscription, so this one has nothing to give up and the count
    // stays at 1.
    Logger::close();
    EXPECT_EQ(g_unsubscribes.load(), 1);
    // After a close the logger is no longer subscribed, so opening subscribes anew.
    ASSERT_EQ(Logger::open("stderr", false), 0);
    EXPECT_EQ(g_subscribes.load(), 2);
    Logger::close();
    EXPECT_EQ(g_bus_lock_free_during_hook.load(), 0);
    // Takes the fakes out again, so that opens and closes later in this process do not reach them.
    detail::set_logger_bus_hooks(nullptr);
}
