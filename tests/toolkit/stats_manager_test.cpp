/*
 * Exercises the process-wide statistics registry: callbacks subscribe under a module name, and
 * print and clear passes then call them back. The registry is static state shared by all tests
 * here, so the fixture records subscription ids and removes them afterwards, then checks that
 * nothing is left. Passes get explicit times where the printed delta matters, because a delta is
 * measured from the previous print. Later tests change the registry from inside a callback and
 * from a second thread.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "test_support.h"
#include "zelk/Logger.h"
#include "zelk/StatsManager.h"

using namespace QUV;

namespace {

// The separator line expected before each module and before the closing line.
const std::string kDashes(40, '-');

// The closure is the C string to print, so a module's whole output is chosen at the place where it
// subscribes.
void print_text(unsigned int, std::ostream& os, sys_time_t, int, void* closure) {
    os << static_cast<const char*>(closure) << "\n";
}
void no_clear(unsigned int, sys_time_t, void*) {}

// Teardown unsubscribes by recorded id. A test that unsubscribes by itself has to take the id out
// of the list as well, since freed ids are handed out again.
class StatsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The header shows a formatted date and time, so the zone is fixed to get the same text on
        // every machine. tzset() makes the C library take up the changed variable.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        for (unsigned int id : ids) StatsManager::unsubscribe(id);
        StatsManager::close();
        // Enabling everything fails with -1 when nothing is subscribed, which makes it a test for
        // an empty registry.
        EXPECT_EQ(StatsManager::enable("ALL"), -1) << "the test left subscriptions behind";
    }
    // The text is stored as a pointer in the closure and must outlive the subscription; the
    // literals passed here do. The cast drops const just to fit void*, as print_text only reads.
    unsigned int add(const char* module, const char* text, bool enabled = true) {
        // Starts from a value that no test expects, so a subscribe that left the id unset would be
        // noticed.
        unsigned int id = 0xFFFFFFFFu;
        EXPECT_EQ(StatsManager::subscribe(module, print_text, no_clear, const_cast<char*>(text), &id, enabled), 0);
        ids.push_back(id);
        return id;
    }
    void forget(unsigned int id) {
        for (size_t i = 0; i < ids.size(); ++i)
            if (ids[i] == id) ids.erase(ids.begin() + static_cast<long>(i));
    }
    std::vector<unsigned int> ids;
};

}  // namespace

// Freed ids form a stack: 0 and then 2 are released, so the next subscribers get 2, then 0, and
// then the unused 3.
TEST_F(StatsTest, IdsStartAtZeroAndFreedIdsComeBackLastFreedFirst) {
    EXPECT_EQ(add("a", "a"), 0u);
    EXPECT_EQ(add("b", "b"), 1u);
    EXPECT_EQ(add("c", "c"), 2u);
    ASSERT_EQ(StatsManager::unsubscribe(0), 0);
    ASSERT_EQ(StatsManager::unsubscribe(2), 0);
    forget(0);
    forget(2);
    // An id that was already freed and an id that was never handed out give the same error.
    EXPECT_EQ(StatsManager::unsubscribe(2), 22);
    EXPECT_EQ(StatsManager::unsubscribe(99), 22);
    EXPECT_EQ(add("d", "d"), 2u);
    EXPECT_EQ(add("e", "e"), 0u);
    EXPECT_EQ(add("f", "f"), 3u);
}

TEST_F(StatsTest, PrintWritesHeaderModulesAndClosingLine) {
    StatsManager::set_application_name("app");
    add("first", "one");
    add("hidden", "never", false);
    add("second", "two");
    std::ostringstream warmup, os;
    // The first print just sets the time base. The second comes 7 seconds later, so the header
    // moves from 14:07:09 to 14:07:16 and shows Delta:7.
    const sys_time_t t0 = 1709647629;  // 03/05/24 14:07:09 UTC
    StatsManager::print_stats(t0, warmup);
    StatsManager::print_stats(t0 + 7, os);
    // The disabled module leaves no trace, not even a separator line.
    const std::string expected = "app:" + std::to_string(getpid()) + " Statistics - 03/05/24 14:07:16[Delta:7]\n" + kDashes +
                                 "\nModule: first\none\n" + kDashes + "\nModule: second\ntwo\n" + kDashes +
                                 "\n   ----- Anything after this line is junk!! ----- \n";
    EXPECT_EQ(os.str(), expected);
}

// The silent print at 1000 still counts as the previous one, so the print at 1003 reports a delta
// of 3.
TEST_F(StatsTest, APrintWithEveryModuleDisabledWritesNothingButMovesTheTimeBase) {
    add("m", "x", false);
    std::ostringstream a, b;
    StatsManager::print_stats(1000, a);
    EXPECT_EQ(a.str(), "");
    StatsManager::enable("m");
    StatsManager::print_stats(1003, b);
    EXPECT_NE(b.str().find("[Delta:3]"), std::string::npos) << b.str();
}

TEST_F(StatsTest, EnableDisableAndModuleListing) {
    // Must run before anything is subscribed: the same call returns 0 further down, once there are
    // modules to enable.
    EXPECT_EQ(StatsManager::enable("ALL"), -1);
    zelk_test::LogCapture cap;
    // Without time stamps and line numbers the log text is predictable and can be compared as a
    // whole.
    Logger::log_timestamps(false, false);
    Logger::log_lineno(false);
    StatsManager::print_modules_to_log();
    EXPECT_EQ(cap.text(), "");
    add("a", "a", false);
    add("b", "b", false);
    // An unknown module name is an error and changes no flag, as the listing below shows.
    EXPECT_EQ(StatsManager::enable("nosuch"), -1);
    EXPECT_EQ(StatsManager::enable("b"), 0);
    StatsManager::print_modules_to_log();
    EXPECT_EQ(cap.text(), "INFO  Stats Module:a Enabled: 0\nINFO  Stats Module:b Enabled: 1\n");
    EXPECT_EQ(StatsManager::enable("ALL"), 0);
    // Everything was enabled just before, so a's absence from the print is due to this call alone.
    EXPECT_EQ(StatsManager::disable("a"), 0);
    std::ostringstream os;
    StatsManager::print_stats(time(nullptr), os);
    EXPECT_EQ(os.str().find("Module: a"), std::string::npos);
    EXPECT_NE(os.str().find("Module: b"), std::string::npos);
}

// Prints twice to one file, the second time with less text, to show that the file is rewritten
// from the start but not shortened.
TEST_F(StatsTest, StatisticsFileIsOverwrittenFromItsStart) {
    zelk_test::TempDir dir;
    zelk_test::LogCapture cap;
    const std::string path = dir.file("app.stat");
    add("m", "a much longer line of figures than the next print has");
    ASSERT_EQ(StatsManager::open(path), 0);
    EXPECT_EQ(StatsManager::get_filename(), path);
    EXPECT_NE(cap.text().find("Stat File opened: " + path + "\n"), std::string::npos);
    // A second open is refused while a file is open; the first has to be closed before changing to
    // another.
    EXPECT_EQ(StatsManager::open(dir.file("other.stat")), 22);
    EXPECT_NE(cap.text().find("StatsManager stats file already opened\n"), std::string::npos);
    StatsManager::print_stats(time(nullptr));
    const std::string first = zelk_test::read_file(path);

    // Removes the sole client while the file is open. The next print still goes to the same file,
    // so the open file survives this.
    ASSERT_EQ(StatsManager::unsubscribe(ids.back()), 0);
    ids.clear();
    add("m", "short");
    StatsManager::print_stats(time(nullptr));
    const std::string second = zelk_test::read_file(path);
    // Equal sizes show that nothing was cut off: the shorter print covers the beginning and the
    // rest of the first print remains. The closing line tells readers where the current figures
    // end.
    EXPECT_EQ(second.size(), first.size());
    const std::string junk = "   ----- Anything after this line is junk!! ----- \n";
    const size_t end_of_new = second.find(junk);
    ASSERT_NE(end_of_new, std::string::npos);
    EXPECT_NE(second.find("Module: m\nshort\n"), std::string::npos);
    EXPECT_GT(second.size(), end_of_new + junk.size()) << "the older tail should stay behind the closing line";

    ASSERT_EQ(StatsManager::close(), 0);
    EXPECT_EQ(StatsManager::get_filename(), "stdout");
}

TEST_F(StatsTest, OpenNamesAndFailures) {
    zelk_test::TempDir dir;
    zelk_test::LogCapture cap;
    add("keep", "k");  // keeps the registry alive across the calls below
    EXPECT_EQ(StatsManager::open("stdout"), 0);
    EXPECT_EQ(StatsManager::get_filename(), "stdout");

    // The directory no does not exist, so the open fails with ENOENT and the name in use stays
    // stdout.
    const std::string missing = dir.file("no/such.stat");
    EXPECT_EQ(StatsManager::open(missing), ENOENT);
    EXPECT_NE(cap.text().find("StatsManager open failed for " + missing + "\n"), std::string::npos);
    EXPECT_EQ(StatsManager::get_filename(), "stdout");

    // An empty name opens stat/<application>.stat relative to the working directory.
    zelk_test::WorkingDir cwd(dir.path());
    ASSERT_EQ(mkdir("stat", 0700), 0);
    StatsManager::set_application_name("myapp");
    EXPECT_EQ(StatsManager::open(""), 0);
    EXPECT_EQ(StatsManager::get_filename(), "stat/myapp.stat");
    EXPECT_TRUE(zelk_test::file_exists(dir.file("stat/myapp.stat")));
    StatsManager::close();
    ASSERT_TRUE(cwd.restore());
}

TEST_F(StatsTest, DefaultApplicationNameAndDiscardWhenTheLastClientLeaves) {
    StatsManager::set_application_name("named");
    unsigned int id = add("m", "x");
    ASSERT_EQ(StatsManager::unsubscribe(id), 0);
    forget(id);
    // The registry was discarded with its name; a fresh one starts ids at 0 again.
    EXPECT_EQ(add("m", "x"), 0u);
    std::ostringstream os;
    StatsManager::print_stats(time(nullptr), os);
    // A registry without an application name prints a question mark, the process id and the word
    // unknown in place of name:pid.
    const std::string prefix = "?" + std::to_string(getpid()) + "unknown";
    // rfind with position 0 can match only at the very start, so this is a starts-with check.
    EXPECT_EQ(os.str().rfind(prefix, 0), 0u) << os.str();
}

TEST_F(StatsTest, PrintAndClearKeepAnEmptyRegistry) {
    // Only unsubscribe and close discard the registry: a print or clear with nothing
    // subscribed keeps the application name and the time base set before it.
    zelk_test::TempDir dir;
    zelk_test::WorkingDir cwd(dir.path());
    ASSERT_EQ(mkdir("stat", 0700), 0);
    // Lambdas without captures convert to plain function pointers, which lets both kinds of pass
    // share one loop.
    const struct {
        const char* what;
        int (*pass)();
    } passes[] = {
        {"print", [] { return StatsManager::print_stats(1000); }},
        {"clear", [] { return StatsManager::clear_stats(); }},
    };
    for (const auto& p : passes) {
        // Each round uses a different name, so a file left by the first round cannot satisfy the
        // second. An empty file name is built from the application name, so the right file shows
        // that the name survived the pass.
        StatsManager::set_application_name(std::string("myapp_") + p.what);
        ASSERT_EQ(p.pass(), 0) << p.what;
        EXPECT_EQ(StatsManager::open(""), 0) << p.what;
        EXPECT_EQ(StatsManager::get_filename(), std::string("stat/myapp_") + p.what + ".stat");
        EXPECT_TRUE(zelk_test::file_exists(dir.file(std::string("stat/myapp_") + p.what + ".stat"))) << p.what;
        StatsManager::close();
    }

    // The time base of an empty print carries over to the next one.
    ASSERT_EQ(StatsManager::print_stats(5000), 0);
    add("m", "x");
    std::ostringstream os;
    StatsManager::print_stats(5007, os);
    // The base of 5000 was set while nothing was subscribed; 5007 minus 5000 gives the 7.
    EXPECT_NE(os.str().find("[Delta:7]"), std::string::npos) << os.str();
    ASSERT_TRUE(cwd.restore());
}

namespace {

// Record shared between the test and its callbacks. The ids stand in order of subscription: a, b,
// c, and then d, which is added during the pass.
struct PassScript {
    std::vector<std::string> visited;
    std::vector<unsigned int> ids;
    int close_result = 0;
    bool added = false;
};
// Must point to a live script whenever a pass can reach scripted_print.
PassScript* g_script = nullptr;

// Each module notes its visit. The first one, a, also changes the registry while the pass is
// walking through it: it removes itself and b, tries to close, and adds d.
void scripted_print(unsigned int sid, std::ostream&, sys_time_t, int, void* closure) {
    const std::string name = static_cast<const char*>(closure);
    g_script->visited.push_back(name);
    if (name == "a") {
        StatsManager::unsubscribe(sid);                 // itself
        StatsManager::unsubscribe(g_script->ids[1]);    // and the next one
        g_script->close_result = StatsManager::close();  // refused while a file is open
        unsigned int id;
        StatsManager::subscribe("d", scripted_print, no_clear, const_cast<char*>("d"), &id, true);
        g_script->ids.push_back(id);
        g_script->added = true;
    }
}

// The closure points to a call counter, which has to outlive the subscription.
void unsubscribe_self_on_clear(unsigned int sid, sys_time_t, void* closure) {
    ++*static_cast<int*>(closure);
    StatsManager::unsubscribe(sid);
}

}  // namespace

TEST_F(StatsTest, CallbacksMayChangeTheRegistryDuringAPass) {
    zelk_test::TempDir dir;
    zelk_test::LogCapture cap;
    PassScript script;
    g_script = &script;
    for (const char* name : {"a", "b", "c"}) {
        unsigned int id;
        StatsManager::subscribe(name, scripted_print, no_clear, const_cast<char*>(name), &id, true);
        script.ids.push_back(id);
    }
    ASSERT_EQ(StatsManager::open(dir.file("s.stat")), 0);
    StatsManager::print_stats(time(nullptr));
    // b was removed before its turn and is skipped, while d was added during the pass and is still
    // visited in it.
    EXPECT_EQ(script.visited, (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_EQ(script.close_result, 22);
    EXPECT_NE(cap.text().find("StatsManager::close() currently printing stats\n"), std::string::npos);
    // Hands the two survivors, c and d, to the fixture for removal. The script pointer can then be
    // reset, because teardown runs no further pass.
    ids = {script.ids[2], script.ids[3]};
    g_script = nullptr;
}

TEST_F(StatsTest, AClearCallbackMayRemoveTheLastClient) {
    int calls = 0;
    unsigned int id;
    StatsManager::set_application_name("gone");
    // The closure is a counter and not text, so this client must not be printed; the test runs a
    // clear pass only.
    ASSERT_EQ(StatsManager::subscribe("m", print_text, unsubscribe_self_on_clear, &calls, &id, true), 0);
    EXPECT_EQ(StatsManager::clear_stats(), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(StatsManager::enable("ALL"), -1);
    // Still the same registry: the freed id comes back.
    EXPECT_EQ(add("n", "x"), 0u);
}

namespace {

// Bases are constructed in the order listed, so the build lock exists before StatsClient does. A
// pass that called the virtuals before figures is set, or after it is destroyed, would use a bad
// pointer.
class Counter : private detail::StatsClientBuildLock, public StatsClient {
public:
    // release() comes last, when the object is complete. StatsClient is constructed before
    // figures, so releasing any earlier would be too soon.
    explicit Counter(const std::string& name) : StatsClient(name, true), figures(new int(0)) { release(); }
    // Leaving has to happen in this destructor's body: once the body ends, figures is destroyed
    // and the overrides no longer apply.
    ~Counter() override { leave_stats(); }
    void on_print_stats(std::ostream& os, sys_time_t, int) override { os << "count=" << ++*figures << "\n"; }
    void on_clear_stats(sys_time_t) override { *figures = 0; }

private:
    std::unique_ptr<int> figures;
};

}  // namespace

TEST_F(StatsTest, ClientsPrintThroughTheirVirtualsAndLeaveOnDestruction) {
    {
        Counter c("counter");
        std::ostringstream os;
        StatsManager::print_stats(time(nullptr), os);
        // Resets the count between the two prints, so each prints count=1. Without the reset the
        // second would print count=2.
        StatsManager::clear_stats();
        StatsManager::print_stats(time(nullptr), os);
        EXPECT_NE(os.str().find("Module: counter\ncount=1\n"), std::string::npos);
        EXPECT_EQ(os.str().find("count=2"), std::string::npos) << "clear should have reset the figures";
    }
    // The closing brace destroyed the counter, and with it the only subscription.
    EXPECT_EQ(StatsManager::enable("ALL"), -1);
}

// Has no checks in its body: a failure shows as a crash, a hang or a sanitizer report, or as a
// leftover subscription in teardown.
TEST_F(StatsTest, PassesOnOneThreadWhileClientsComeAndGoOnAnother) {
    std::atomic<bool> stop(false);
    std::thread printer([&] {
        while (!stop.load()) {
            std::ostringstream os;
            StatsManager::print_stats(time(nullptr), os);
            StatsManager::clear_stats();
        }
    });
    // Builds and destroys 2000 clients, with the names c0 to c2 in turn, while the other thread
    // prints and clears without pause.
    for (int i = 0; i < 2000; ++i) {
        Counter c("c" + std::to_string(i % 3));
    }
    // Must be set before the join, as the printer loop has no other way to end.
    stop = true;
    printer.join();
}
