// Several processes on one bus: this test process and peer programs it starts.

#include <ctype.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "po_test_util.h"
#include "test_support.h"
#include "zelk/PostOffice.h"

using namespace QUV;
using po_test::Delivery;
using po_test::Fields;
using po_test::Inbox;
using po_test::RawPeer;
using po_test::Sub;

namespace {

// Runs the bus between real processes: the test starts peer programs on its own port, posts
// commands to them and compares the text they answer. PeerProcess returns from its constructor
// once the child has reported or the wait has run out, so a test checks ready() before posting.
// Replies collects the answers sent to this process; it has to be subscribed before the first
// post, and ask() joins a post to the acknowledgement that belongs to it. A RawPeer watches the
// traffic that passes between two peers.
const int g_port = po_test::use_own_bus_port();

// One peer program, stopped by its pid when the object goes.
class PeerProcess {
public:
    // The log file becomes a third argument only when given, so a peer without one opens no log.
    // The extra environment is for the child alone.
    PeerProcess(const std::string& app, const std::string& log_file = "",
                const zelk_test::ChildEnv& env = {}) {
        std::vector<std::string> args = {ZELK_PO_PEER_PATH, std::to_string(g_port), app};
        if (!log_file.empty()) args.push_back(log_file);
        m_pid = zelk_test::spawn_child(args, &m_out, "", false, env);
        if (m_pid < 0) throw std::runtime_error("spawn");
        std::string line;
        zelk_test::read_line(m_out, po_test::kBoundMs, &line);
        int pid = 0;
        // A line that is missing, late or malformed, or that names another pid, leaves the object
        // built but not ready. The level in the same line is the peer's log threshold before any
        // command has reached it.
        if (sscanf(line.c_str(), "READY %d %d", &pid, &m_level_at_load) != 2 || pid != m_pid)
            m_ready = false;
    }
    // The pipe is closed after the child has been stopped, so that a last write by the child does
    // not hit a closed pipe.
    ~PeerProcess() {
        int status = 0;
        if (m_pid > 0) zelk_test::stop_child(m_pid, po_test::kBoundMs, &status);
        if (m_out >= 0) close(m_out);
    }
    // A copy would stop the same pid and close the same descriptor a second time.
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool ready() const { return m_ready; }
    std::string pid() const { return std::to_string(m_pid); }
    int level_at_load() const { return m_level_at_load; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    bool m_ready = true;
    int m_level_at_load = -1;
};

// What comes back to this process, all replies.
class Replies {
public:
    Replies() : m_sub("%REPLY.>", Inbox::cb, &m_inbox, true, true) {}
    bool ok() const { return m_sub.rc == 0; }

    // The next reply with `subject` from `from_pid` (any when empty) after those already taken.
    bool take(const std::string& subject, const std::string& from_pid, Delivery* out) {
        long deadline = po_test::mono_ms() + po_test::kBoundMs;
        for (;;) {
            // Each round scans the whole list again from the start. Replies that do not match stay
            // untaken, so a later call can still claim one that arrived early.
            std::vector<Delivery> items = m_inbox.items();
            for (size_t i = 0; i < items.size(); ++i) {
                if (m_taken.count(i) || items[i].subject != subject) continue;
                // The colon belongs to the prefix: without it pid 123 would also match a reply
                // from 1234.
                if (!from_pid.empty() && items[i].from.rfind(from_pid + ":", 0) != 0) continue;
                m_taken.insert(i);
                *out = items[i];
                return true;
            }
            if (po_test::mono_ms() >= deadline) return false;
            m_inbox.wait_count(items.size() + 1, static_cast<int>(deadline - po_test::mono_ms()));
        }
    }

    // Posts and takes the acknowledgement of `subject` from the peer.
    std::string ask(const std::string& to, const std::string& from_pid, const std::string& subject,
                    const std::string& body) {
        if (PostOffice::post(to, subject, body) != 0) return "<post failed>";
        Delivery d;
        // The receiver puts the subject in upper case before answering, so a post of "peer.echo"
        // is acknowledged as %REPLY.ACK.PEER.ECHO.
        std::string upper = subject;
        for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return take("%REPLY.ACK." + upper, from_pid, &d) ? d.body : "<no reply>";
    }

private:
    // Declared before m_sub, which is given its address, so that it exists first and is destroyed
    // last.
    Inbox m_inbox;
    Sub m_sub;
    std::set<size_t> m_taken;
};

}  // namespace

TEST(PoProcesses, PostReplyHelpAndHeartbeatBetweenProcesses) {
    PO_REQUIRE_NETNS();
    ASSERT_EQ(PostOffice::set_application_name("tester"), 0);
    zelk_test::TempDir dir;
    Replies replies;
    ASSERT_TRUE(replies.ok());
    RawPeer raw(g_port);
    PeerProcess a("Alpha");
    PeerProcess b("beta", dir.file("beta.log"));
    ASSERT_TRUE(a.ready() && b.ready());

    EXPECT_EQ(replies.ask(a.pid() + ":*", a.pid(), "_heartbeat", ""), "I am alive\n");
    EXPECT_EQ(replies.ask(a.pid() + ":alpha", a.pid(), "peer.echo", "ping"), "ping");

    // Help, addressed by application name only; the logger's commands are listed since the
    // peer opened a log.
    std::string help = replies.ask("*:BETA", "", "_HELP", "");
    EXPECT_EQ(help.rfind("Application [beta] with pid [" + b.pid() + "] subscribed to subjects: \n", 0), 0u) << help;
    EXPECT_NE(help.find("LOGGER.*             <reply: true mt: true>\nLOGGER.DEBUG         [category] [filter]\n"),
              std::string::npos)
        << help;
    EXPECT_NE(help.find("PEER.QUEUED          <reply: false mt: false>\nanswers from dispatch\n"), std::string::npos);

    // A subscriber that does not reply itself: an empty negative reply at once, its own answer
    // once the peer dispatches.
    Delivery nak;
    EXPECT_EQ(replies.ask(b.pid() + ":x", b.pid(), "peer.queued", "q"), "queued:q");
    // This reply came ahead of the acknowledgement that ask() was waiting for; take() passed over
    // it then and finds it now.
    ASSERT_TRUE(replies.take("%REPLY.NAK.PEER.QUEUED", b.pid(), &nak));
    EXPECT_EQ(nak.body, "");
    ASSERT_EQ(PostOffice::post(b.pid() + ":x", "peer.nothing", ""), 0);
    ASSERT_TRUE(replies.take("%REPLY.NAK.PEER.NOTHING", b.pid(), &nak));
    EXPECT_EQ(nak.body, "ERROR: No subscriptions for this subject");

    // One peer posts to the other, which answers it.
    ASSERT_EQ(PostOffice::post(a.pid() + ":alpha", "PEER.POST", b.pid() + ":beta|peer.echo|hello"), 0);
    std::string d;
    Fields f;
    // The answer goes from one peer to the other and not to this process, so the raw peer has to
    // pick it up.
    ASSERT_TRUE(raw.find([&](const Fields& x) { return x.src_pid == b.pid() && x.dest_pid == a.pid(); }, &d, &f));
    EXPECT_EQ(f.subject, "%REPLY.ACK.PEER.ECHO");
    EXPECT_EQ(f.body, "hello");
    EXPECT_EQ(f.dest_app, "alpha");
    EXPECT_EQ(f.src_app, "beta");

    // Every process on the bus answers a heartbeat to all, from '*' and '*'.
    ASSERT_EQ(PostOffice::post("*:*", "_HEARTBEAT", ""), 0);
    // Three answers are due, from this process and both peers. They all carry the sender "*:*", so
    // only their number can be checked; m_taken keeps one reply from being counted twice.
    for (int i = 0; i < 3; ++i) {
        Delivery hb;
        ASSERT_TRUE(replies.take("%REPLY.ACK._HEARTBEAT", "*", &hb)) << i;
        EXPECT_EQ(hb.from, "*:*");
    }
}

TEST(PoProcesses, AnotherProcessChangesALoggersSettingsOverTheBus) {
    PO_REQUIRE_NETNS();
    zelk_test::TempDir dir;
    Replies replies;
    ASSERT_TRUE(replies.ok());
    PeerProcess a("alpha", dir.file("alpha.log"));
    ASSERT_TRUE(a.ready());
    const std::string to = a.pid() + ":alpha";

    EXPECT_EQ(replies.ask(to, a.pid(), "PEER.LEVEL", ""), "0");
    // The argument counts millions: 5 becomes 5000000.
    EXPECT_EQ(replies.ask(to, a.pid(), "LOGGER.LIMIT", "5"), "Changed limit from 40000000 to 5000000");
    EXPECT_EQ(replies.ask(to, a.pid(), "logger.severity", "warn"), "Log Severity changed to ZELK_LOG_WARN");
    EXPECT_EQ(replies.ask(to, a.pid(), "PEER.LEVEL", ""), "3");
    EXPECT_EQ(replies.ask(to, a.pid(), "LOGGER.SEVERITY", "verbose"), "ERROR: Invalid severity: VERBOSE");
    EXPECT_EQ(replies.ask(to, a.pid(), "PEER.LEVEL", ""), "3");

    // The record of each command went to the peer's log while the threshold let it through.
    const std::string log = zelk_test::read_file(dir.file("alpha.log"));
    EXPECT_NE(log.find("LOGGER.LIMIT 5 <" + po_test::my_pid() + ":"), std::string::npos) << log;
    EXPECT_NE(log.find("> reply ==>\nChanged limit from 40000000 to 5000000\n"), std::string::npos) << log;
    // By then the threshold was 3, so the refused command left no record; its reply would have
    // shown the word in upper case.
    EXPECT_EQ(log.find("VERBOSE"), std::string::npos) << log;
}

TEST(PoProcesses, TheEnvironmentIsAppliedAtLoadAndAtEveryOpen) {
    PO_REQUIRE_NETNS();
    zelk_test::TempDir dir;
    Replies replies;
    ASSERT_TRUE(replies.ok());
    PeerProcess a("alpha", dir.file("env.log"), {{"LOGGER_SEVERITY", "error"}, {"LOGGER_LIMIT", "3"}});
    ASSERT_TRUE(a.ready());
    EXPECT_EQ(a.level_at_load(), 4);
    const std::string to = a.pid() + ":alpha";
    EXPECT_EQ(replies.ask(to, a.pid(), "PEER.LEVEL", ""), "4");
    EXPECT_EQ(replies.ask(to, a.pid(), "LOGGER.SEVERITY", "info"), "Log Severity changed to ZELK_LOG_INFO");
    EXPECT_EQ(replies.ask(to, a.pid(), "PEER.LEVEL", ""), "2");
    // Reopening the log applies the environment again.
    EXPECT_EQ(replies.ask(to, a.pid(), "LOGGER.OPEN", ""), "Opened logfile: " + dir.file("env.log"));
    EXPECT_EQ(replies.ask(to, a.pid(), "PEER.LEVEL", ""), "4");
    // The old value in the answer shows that the limit came from the environment: 3 gives 3000000
    // where a peer without it starts at 40000000.
    EXPECT_EQ(replies.ask(to, a.pid(), "LOGGER.LIMIT", "4"), "Changed limit from 3000000 to 4000000");
}
