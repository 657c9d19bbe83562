// Server entries: resolution, predicates, copies, and the passcode counter and session files.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "file_faults.h"
#include "test_support.h"
#include "zelk/ConnectionInfo.h"
#include "zelk/private/connection_internal.h"
#include "zelk/private/secret_file.h"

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

// The names in `dir`, sorted, without "." and "..".
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (struct dirent* ent = readdir(d))
        if (strcmp(ent->d_name, ".") != 0 && strcmp(ent->d_name, "..") != 0) names.push_back(ent->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Whether `dir` at mode 0500 still takes new files from this thread with the override of file
// modes dropped (where it cannot be dropped, say): a directory closed to new files cannot be made
// there, and the cases that need one are skipped. Leaves `dir` at mode 0700.
bool takes_new_files_at_0500(const std::string& dir) {
    chmod(dir.c_str(), 0500);
    bool takes = false;
    {
        zelk_test::WithoutDacOverride as_anyone;
        takes = zelk_test::can_create_in(dir);
    }
    chmod(dir.c_str(), 0700);
    return takes;
}

const char* const kTakesNewFiles = "a directory of mode 0500 takes new files here";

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
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>({"f-Session.data", "f.data", "target"}));
}

// Where no temporary file can go beside it, the counter file is rewritten in place, in one write
// over the old content. A write the system cuts short (here the file size limit, as a full disk
// would) is undone: the old file stays whole, never one with a lower counter.
TEST(SecretFiles, ARewriteCutShortNeverReadsAsALowerCounter) {
    TempDir dir;
    const std::string ro = dir.file("ro");
    ASSERT_EQ(mkdir(ro.c_str(), 0700), 0);
    ConnectionInfo ci;
    ci.counter_file = ro + "/c.data";
    ASSERT_TRUE(ci.write_counter_file("K", "99999"));
    if (takes_new_files_at_0500(ro)) GTEST_SKIP() << kTakesNewFiles;
    chmod(ro.c_str(), 0500);
    bool wrote = true;
    {
        zelk_test::WithoutDacOverride as_anyone;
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
    EXPECT_EQ(zelk_test::read_file(ci.counter_file), "K\n99999");
    std::string key, counter;
    EXPECT_TRUE(ci.read_counter_file(key, counter));
    EXPECT_EQ(key + ":" + counter, "K:99999");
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

// A rewrite of the counter file, from an old key and counter to new ones, in a directory that
// takes new files (replaced through a temporary file) or one that does not (rewritten in place).
struct Rewrite {
    const char* name;
    bool read_only;
    std::string old_key, old_counter, new_key, new_counter;
};

const std::vector<Rewrite>& rewrites() {
    static const std::vector<Rewrite> cases = {
        {"new files allowed, the counter grows a digit", false, "K", "99999", "K", "100000"},
        {"new files allowed, a shorter key and counter", false, "KEYKEYKEY", "123456", "K2", "7"},
        {"in place, the counter moves on", true, "K", "41", "K", "42"},
        {"in place, the counter grows a digit", true, "K", "99999", "K", "100000"},
        {"in place, a shorter key and counter", true, "KEYKEYKEY", "123456", "K2", "7"},
        {"in place, the counter goes back one", true, "K", "100", "K", "99"},
    };
    return cases;
}

// A directory of its own for the counter file c.data of the rewrites.
struct RewriteDir {
    RewriteDir() : dir(base.file("d")) {
        if (mkdir(dir.c_str(), 0700) != 0) throw std::runtime_error("mkdir failed");
        ci.counter_file = dir + "/c.data";
    }
    // Puts the old file of `r` in place, in a directory of the mode `r` asks for.
    void prepare(const Rewrite& r) const {
        chmod(dir.c_str(), 0700);
        zelk_test::write_file(ci.counter_file, r.old_key + "\n" + r.old_counter);
        chmod(ci.counter_file.c_str(), 0600);
        if (r.read_only) chmod(dir.c_str(), 0500);
    }
    TempDir base;
    const std::string dir;
    ConnectionInfo ci;
};

// The file reads as the old key and counter of `r` or as the new ones; "old", "new" or what it is.
std::string which_file(const Rewrite& r, const ConnectionInfo& ci) {
    std::string key, counter;
    if (!ci.read_counter_file(key, counter)) return "unreadable: " + std::to_string(zelk_test::read_file(ci.counter_file).size()) + " bytes";
    if (key == r.old_key && counter == r.old_counter) return "old";
    if (key == r.new_key && counter == r.new_counter) return "new";
    return "key of " + std::to_string(key.size()) + " bytes, counter " + counter;
}

// The fewest steps that a whole rewrite of `r` counts: in place a write and a sync (a shorter
// content adds a truncation and a sync); through a temporary file its mode, a write, a sync, the
// rename and the sync of the directory. A rewrite whose steps went uncounted would end at the
// first try and put none of them to the test.
long fewest_steps(const Rewrite& r) {
    return r.read_only ? 2 : 5;
}

// How a rewrite under faults ended, as a child process ends (one that ran in this process exits
// with 0 when it wrote, else with 1), and the steps it counted; -1 when it was killed.
struct FaultedWrite {
    zelk_test::ChildResult end;
    long steps = -1;
    bool wrote() const { return end.exited && end.exit_code == 0; }
};

// Puts the old file of `r` in place and rewrites it to the new content, with step `fail_at`
// failing (0: none), as anyone but the owner of the directory would. One to be killed before step
// `kill_before` runs in a child process; else it runs in this one, where a failed write must
// leave nothing held for the next.
FaultedWrite write_with_faults(const Rewrite& r, const RewriteDir& place, long fail_at, long kill_before) {
    place.prepare(r);
    FaultedWrite result;
    bool wrote = false;
    const auto write = [&] {
        zelk_test::WithoutDacOverride as_anyone;
        zelk_test::FileFaults::reset(place.dir);
        zelk_test::FileFaults::fail_at = fail_at;
        zelk_test::FileFaults::kill_before = kill_before;
        wrote = place.ci.write_counter_file(r.new_key.c_str(), r.new_counter.c_str());
        result.steps = zelk_test::FileFaults::steps;
        zelk_test::FileFaults::reset();
    };
    if (kill_before == 0) {
        write();
        result.end.exited = true;
        result.end.exit_code = wrote ? 0 : 1;
    } else {
        const char* const mark = "counted steps: ";
        result.end = zelk_test::run_in_child([&] {
            write();
            printf("\n%s%ld\n", mark, result.steps);
            return wrote ? 0 : 1;
        });
        const size_t at = result.end.out.rfind(mark);
        result.steps = result.end.exited && at != std::string::npos
                           ? strtol(result.end.out.c_str() + at + strlen(mark), nullptr, 10)
                           : -1;
    }
    chmod(place.dir.c_str(), 0700);
    return result;
}

// A process killed before each step of a rewrite, one step further each time, until the rewrite
// ends by itself: the file is always the old one or the new one, whole, and the next write leaves
// no temporary file behind.
TEST(SecretFiles, AWriteKilledAtAnyStepLeavesTheOldOrTheNewFileWhole) {
    for (const Rewrite& r : rewrites()) {
        SCOPED_TRACE(r.name);
        const RewriteDir place;
        if (r.read_only && takes_new_files_at_0500(place.dir)) GTEST_SKIP() << kTakesNewFiles;
        bool finished = false;
        long last_killed = 0;
        for (long step = 1; step < 64 && !finished; ++step) {
            SCOPED_TRACE("killed before step " + std::to_string(step));
            const FaultedWrite w = write_with_faults(r, place, 0, step);
            finished = w.end.exited;
            if (finished) {
                EXPECT_EQ(w.end.exit_code, 0) << w.end.err;
            } else {
                EXPECT_EQ(w.end.signal, SIGKILL) << w.end.err;
                last_killed = step;
            }
            const std::string state = which_file(r, place.ci);
            EXPECT_TRUE(finished ? state == "new" : (state == "old" || state == "new")) << state;
            // The next write of the file takes away what the killed one left.
            ASSERT_TRUE(place.ci.write_counter_file(r.new_key.c_str(), r.new_counter.c_str()));
            EXPECT_EQ(names_in(place.dir), std::vector<std::string>({"c.data"}));
        }
        EXPECT_TRUE(finished) << "the rewrite never ended by itself";
        EXPECT_GE(last_killed, fewest_steps(r));
    }
}

// Each step of a rewrite fails in turn (as a full disk or an I/O error would fail it): the write
// reports it, and the file is the old one or the new one, whole.
TEST(SecretFiles, AWriteFailedAtAnyStepLeavesTheOldOrTheNewFileWhole) {
    for (const Rewrite& r : rewrites()) {
        SCOPED_TRACE(r.name);
        const RewriteDir place;
        if (r.read_only && takes_new_files_at_0500(place.dir)) GTEST_SKIP() << kTakesNewFiles;
        bool finished = false;
        long last_failed = 0;
        for (long step = 1; step < 64 && !finished; ++step) {
            SCOPED_TRACE("step " + std::to_string(step) + " failed");
            const FaultedWrite w = write_with_faults(r, place, step, 0);
            finished = w.steps < step;
            if (!finished) last_failed = step;
            const std::string state = which_file(r, place.ci);
            if (w.wrote()) {
                EXPECT_EQ(state, "new");
            } else {
                EXPECT_TRUE(state == "old" || state == "new") << state;
            }
            EXPECT_TRUE(w.wrote() || !finished);
            EXPECT_EQ(names_in(place.dir), std::vector<std::string>({"c.data"}));
        }
        EXPECT_TRUE(finished);
        EXPECT_GE(last_failed, fewest_steps(r));
    }
}

// A step fails, and the process is killed before a later step while the write is being undone:
// the undo too leaves the old file or the new one whole at every point.
TEST(SecretFiles, AWriteKilledWhileAFailedStepIsUndoneLeavesTheOldOrTheNewFileWhole) {
    for (const Rewrite& r : rewrites()) {
        SCOPED_TRACE(r.name);
        const RewriteDir place;
        if (r.read_only && takes_new_files_at_0500(place.dir)) GTEST_SKIP() << kTakesNewFiles;
        // Whether the write reached the failing step.
        bool reached = true;
        long last_reached = 0;
        for (long failed = 1; failed < 64 && reached; ++failed) {
            bool killed = true;
            for (long kill = failed + 1; kill < 64 && killed; ++kill) {
                SCOPED_TRACE("step " + std::to_string(failed) + " failed, killed before step " + std::to_string(kill));
                const FaultedWrite w = write_with_faults(r, place, failed, kill);
                killed = !w.end.exited;
                if (killed) {
                    EXPECT_EQ(w.end.signal, SIGKILL) << w.end.err;
                } else {
                    ASSERT_GE(w.steps, 0) << w.end.err;
                }
                reached = killed || w.steps >= failed;
                const std::string state = which_file(r, place.ci);
                EXPECT_TRUE(state == "old" || state == "new") << state;
            }
            if (reached) last_reached = failed;
        }
        EXPECT_FALSE(reached) << "the rewrite never ended before the failing step";
        EXPECT_GE(last_reached, fewest_steps(r));
    }
}

// Each file is held by its device and inode, and a number lives on for a moment after its file
// is gone: a consumer that has just closed a removed file still has it while the next file made
// on that file system may get the same number. A write whose new file finds its number held so
// waits for it, and neither fails nor takes it from the holder. (Here another holder takes the
// new file by its name while it is being written, which holds the number the same way.)
TEST(SecretFiles, AWriteWhoseNewFileGetsANumberStillHeldWaitsForIt) {
    // Well within the writer's own wait, kSecretFileWaitMs.
    const long long kHoldMs = 2500;
    for (const bool create : {false, true}) {
        SCOPED_TRACE(create ? "a new file" : "a file replaced");
        TempDir dir;
        ConnectionInfo ci;
        ci.counter_file = dir.file("f.data");
        if (!create) {
            ASSERT_TRUE(ci.write_counter_file("K", "1"));
        }
        std::thread holder;
        bool holding = false;
        long long hold_until = 0;
        QUV::detail::SecretFileStatus held = QUV::detail::SECRET_FILE_OK;
        std::string held_reason;
        zelk_test::FileFaults::reset(dir.path());
        zelk_test::FileFaults::before_step = [&](long) {
            if (holder.joinable()) return;
            std::string tmp;
            for (const std::string& name : names_in(dir.path()))
                if (name.find(".tmp.") != std::string::npos) tmp = dir.file(name);
            if (tmp.empty()) return;
            // Gives the number back once its wait for the writer's lock runs out, never before.
            hold_until = QUV::detail::monotonic_ms() + kHoldMs;
            holder = std::thread([tmp, hold_until, &held, &held_reason] {
                QUV::detail::HeldSecretFile file(tmp, "temporary file");
                std::string content;
                held = file.take(hold_until, content, held_reason);
            });
            holding = zelk_test::wait_until([&] {
                QUV::detail::HeldSecretFile probe(tmp, "temporary file");
                std::string content, reason;
                probe.take(QUV::detail::monotonic_ms(), content, reason);
                return reason == "it is held by another consumer of this process";
            });
        };
        LogCapture log;
        const bool wrote = ci.write_counter_file("K", "2");
        // Only a write that waited for the holder can end this late: the holder gives the
        // number back after its deadline.
        const long long wrote_at = QUV::detail::monotonic_ms();
        zelk_test::FileFaults::reset();
        if (holder.joinable()) holder.join();
        EXPECT_TRUE(holding);
        EXPECT_GE(wrote_at, hold_until);
        // The holder kept the number until its wait for the writer's lock ran out: a writer that
        // took the number and its file from it would have let it in, to a file gone by then.
        EXPECT_EQ(held, QUV::detail::SECRET_FILE_BUSY);
        EXPECT_EQ(held_reason, "it is held by another process");
        EXPECT_TRUE(wrote) << log.text();
        EXPECT_EQ(zelk_test::read_file(ci.counter_file), "K\n2");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>({"f.data"}));
    }
}

// A counter or session file with a second name is another file's content too: it is refused,
// read or written, before its mode or content changes, whether the directory takes new files or
// not.
TEST(SecretFiles, AFileWithASecondLinkIsRefusedUntouched) {
    for (const bool read_only : {false, true}) {
        SCOPED_TRACE(read_only ? "in place" : "new files allowed");
        TempDir base;
        const std::string dir = base.file("d");
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        const std::string notes = base.file("notes.txt"), other = base.file("other.txt");
        zelk_test::write_file(notes, "K\n5");
        zelk_test::write_file(other, "t\ns\ne");
        chmod(notes.c_str(), 0644);
        chmod(other.c_str(), 0644);
        ConnectionInfo ci;
        ci.file_name = "c";
        ci.counter_file = dir + "/c.data";
        ci.session_file = dir + "/c-Session.data";
        ASSERT_EQ(link(notes.c_str(), ci.counter_file.c_str()), 0);
        ASSERT_EQ(link(other.c_str(), ci.session_file.c_str()), 0);
        if (read_only && takes_new_files_at_0500(dir)) GTEST_SKIP() << kTakesNewFiles;
        if (read_only) chmod(dir.c_str(), 0500);
        LogCapture log;
        {
            zelk_test::WithoutDacOverride as_anyone;
            std::string key, counter, t, s, e;
            EXPECT_FALSE(ci.read_counter_file(key, counter));
            EXPECT_FALSE(ci.write_counter_file("K", "6"));
            EXPECT_FALSE(ci.read_session_file(t, s, e));
            EXPECT_FALSE(ci.write_session_file("t2", "s2", "e2"));
        }
        chmod(dir.c_str(), 0700);
        for (const std::string& path : {notes, other}) {
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0644u) << path;
            EXPECT_EQ(st.st_nlink, 2u) << path;
        }
        EXPECT_EQ(zelk_test::read_file(notes), "K\n5");
        EXPECT_EQ(zelk_test::read_file(other), "t\ns\ne");
        const std::string text = log.text();
        for (const std::string& want :
             {"OTP counter file " + ci.counter_file + " refused: it has 2 links",
              "Unable to write OTP counter file " + ci.counter_file + ": it has 2 links",
              "OTP session file " + ci.session_file + " refused: it has 2 links",
              "OTP session file " + ci.session_file + " not written: it has 2 links"})
            EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    }
}

// A writer killed between making its temporary file and renaming it leaves a copy of the key
// beside the counter file: the next write takes away every such file of this user's, and nothing
// else.
TEST(SecretFiles, TemporaryFilesOfAKilledWriterGoAtTheNextWrite) {
    TempDir dir;
    ConnectionInfo ci;
    ci.counter_file = dir.file("f.data");
    ASSERT_TRUE(ci.write_counter_file("K", "1"));
    const std::vector<std::string> stale = {"f.data.tmp.Ab3xZ9", "f.data.tmp.000000", "f.data.tmp.zzzzzz"};
    for (const std::string& name : stale) {
        zelk_test::write_file(dir.file(name), "K\n1");
        chmod(dir.file(name).c_str(), 0600);
    }
    const std::string target = dir.file("target");
    zelk_test::write_file(target, "kept");
    std::vector<std::string> kept = {"f.data", "target"};
    for (const char* name : {"f.data.tmp.ABCDE", "f.data.tmp.ABCDEFG", "f.data.tmp.AB-DEF", "g.data.tmp.ABCDEF",
                             "f.data.tmpXABCDEF", "f.data.tmp.ABCDEF.data"}) {
        zelk_test::write_file(dir.file(name), "K\n1");
        kept.push_back(name);
    }
    // Copies the user made of the file, as a copy makes them: the same content and mode.
    for (const char* name : {"f.data.backup", "f.data.before", "f.data.020526"}) {
        zelk_test::write_file(dir.file(name), "K\n1");
        chmod(dir.file(name).c_str(), 0600);
        kept.push_back(name);
    }
    ASSERT_EQ(symlink(target.c_str(), dir.file("f.data.tmp.Sym123").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("f.data.tmp.Dir123").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(dir.file("f.data.tmp.Fifo12").c_str(), 0600), 0);
    kept.push_back("f.data.tmp.Sym123");
    kept.push_back("f.data.tmp.Dir123");
    kept.push_back("f.data.tmp.Fifo12");
    // A second name of a file is not a writer's own.
    ASSERT_EQ(link(target.c_str(), dir.file("f.data.tmp.Lnk123").c_str()), 0);
    kept.push_back("f.data.tmp.Lnk123");
    // A writer at work holds its temporary file locked.
    const std::string live = dir.file("f.data.tmp.Live12");
    zelk_test::write_file(live, "K\n1");
    const int live_fd = open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live_fd, 0);
    ASSERT_EQ(flock(live_fd, LOCK_EX), 0);
    kept.push_back("f.data.tmp.Live12");
    if (geteuid() == 0) {
        const std::string theirs = dir.file("f.data.tmp.Their1");
        zelk_test::write_file(theirs, "K\n1");
        if (chown(theirs.c_str(), 65534, 65534) == 0) kept.push_back("f.data.tmp.Their1");
        else unlink(theirs.c_str());
    }
    std::sort(kept.begin(), kept.end());

    ASSERT_TRUE(ci.write_counter_file("K", "2"));
    EXPECT_EQ(names_in(dir.path()), kept);
    EXPECT_EQ(zelk_test::read_file(target), "kept");
    close(live_fd);
}

// The largest file that is read back can be written; one byte more is refused before anything
// is written, instead of leaving a file that every later read refuses.
TEST(SecretFiles, TheLongestContentTheLimitAllows) {
    TempDir dir;
    ConnectionInfo ci;
    ci.counter_file = dir.file("c.data");
    const std::string most(65536 - 3, 'A');
    ASSERT_TRUE(ci.write_counter_file(most.c_str(), "42"));
    std::string key, counter;
    EXPECT_TRUE(ci.read_counter_file(key, counter));
    EXPECT_EQ(key.size(), most.size());
    EXPECT_EQ(counter, "42");
    LogCapture log;
    EXPECT_FALSE(ci.write_counter_file(most.c_str(), "420"));
    EXPECT_NE(log.text().find("Unable to write OTP counter file " + ci.counter_file +
                              ": the new content is larger than 65536 bytes"),
              std::string::npos)
        << log.text();
    EXPECT_TRUE(ci.read_counter_file(key, counter));
    EXPECT_EQ(counter, "42");
}

// A counter file that cannot be used says what was found in it and how to get going again,
// without showing its content.
TEST(CounterFile, MalformedRecordsSayWhatWasFoundAndWhatToDo) {
    TempDir dir;
    ConnectionInfo ci;
    ci.counter_file = dir.file("c.data");
    struct Case {
        std::string content;
        std::string found;
    };
    const std::vector<Case> cases = {
        {"", "it is empty"},
        {"SECRETKEY", "no line break after the key"},
        {"SECRETKEY\n", "no counter after the key"},
        {"SECRETKEY\nabc", "the counter is not a decimal number"},
        {"SECRETKEY\n   ", "empty key or counter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.found);
        zelk_test::write_file(ci.counter_file, c.content);
        chmod(ci.counter_file.c_str(), 0600);
        LogCapture log;
        std::string key, counter;
        EXPECT_FALSE(ci.read_counter_file(key, counter));
        const std::string text = log.text();
        EXPECT_NE(text.find(ci.counter_file), std::string::npos) << text;
        EXPECT_NE(text.find(c.found), std::string::npos) << text;
        EXPECT_NE(text.find("get_key_and_counter"), std::string::npos) << text;
        EXPECT_EQ(text.find("SECRETKEY"), std::string::npos) << text;
    }
}

}  // namespace
