// The connection against the data server on loopback: opening, the Diffie-Hellman login,
// requests and messages, keep-alive both ways, control lines and reconnection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <string>
#include <vector>

#include "connection_test_util.h"
#include "dataserver_peer.h"
#include "test_support.h"
#include "zelk/ConsumerConnection.h"
#include "zelk/Logger.h"

using conn_test::field;
using conn_test::key_of;
using conn_test::Listener;
using conn_test::mono_ms;
using conn_test::wait_until;
using QUV::ConsumerConnection;
using QUV::RT_Message;
using QUV::RT_RequestRep;

namespace {

// Base command line of each server. Derived fixtures append to it, so FastServer passes --rate
// twice, 0 and then 1000, and needs the later one to win. The first test counts on exactly these
// two services, in this order, and on NOPE being no symbol.
const std::vector<std::string> kServerArgs = {"--user", "alice:secret-pw", "--rate", "0", "--symbols", "IBM,MSFT",
                                              "--symbol-count", "0", "--service", "QUV1", "--service", "QUV2"};

// Collects what the connection queues, waiting on its pipe.
class Inbox {
public:
    // Keeps only a reference, so the connection has to outlive the inbox.
    explicit Inbox(ConsumerConnection& c) : conn(c) {}

    // Waits for the next message that satisfies `pred`; messages before it are kept in `seen`.
    bool wait_for(const std::function<bool(const RT_Message&)>& pred, RT_Message* out = nullptr,
                  int bound_ms = conn_test::kBoundMs) {
        const long end = mono_ms() + bound_ms;
        for (;;) {
            // Messages already taken are examined before any waiting, so one read that brought
            // several messages can serve several calls. The cursor only moves forward: a message
            // passed over by one wait is not offered to the next, so waits must be written in the
            // order of arrival.
            while (next < seen.size()) {
                const RT_Message& m = seen[next++];
                if (pred(m)) {
                    if (out) *out = m;
                    return true;
                }
            }
            // Checked after the scan, so messages from the last read are still examined once the
            // time is up.
            const long left = end - mono_ms();
            if (left <= 0) return false;
            // Returns as soon as something has arrived, or empty after at most 200 ms; the last
            // slice is cut to the time left, which keeps the whole wait near its bound.
            std::vector<RT_Message> got = conn_test::take_messages(conn, 1, static_cast<int>(std::min<long>(left, 200)));
            seen.insert(seen.end(), got.begin(), got.end());
        }
    }
    bool wait_key(const std::string& key, RT_Message* out = nullptr, int bound_ms = conn_test::kBoundMs) {
        return wait_for([&key](const RT_Message& m) { return key_of(m) == key; }, out, bound_ms);
    }
    // Counts in everything taken so far, examined or not, but reads nothing from the connection
    // itself.
    size_t count_key(const std::string& key) const {
        size_t n = 0;
        for (const RT_Message& m : seen) n += key_of(m) == key;
        return n;
    }

    ConsumerConnection& conn;
    std::vector<RT_Message> seen;
    // Index of the first message in `seen` not yet examined. It has to be reset together with
    // `seen`: left at 3 over an emptied list, it would hide the next three messages.
    size_t next = 0;
};

// Builds a request for one tag. For several symbols the caller passes a comma-separated key with
// tag -1 and fills `tags` afterwards.
std::shared_ptr<RT_RequestRep> request(int tag, const std::string& service, const std::string& key,
                                       QUV::RT_Request::ReqType type = QUV::RT_Request::REQUEST_TYPE_WATCH) {
    std::shared_ptr<RT_RequestRep> r = std::make_shared<RT_RequestRep>();
    r->tag = tag;
    r->service = service;
    r->key = key;
    r->type = type;
    return r;
}

// Gives each test a server process of its own and an unopened connection. The port is known only
// once SetUp has started the server, so tests build their connection text from host() in the body.
class DataServer : public ::testing::Test {
protected:
    explicit DataServer(const std::vector<std::string>& extra = {}) : args(kServerArgs) {
        args.insert(args.end(), extra.begin(), extra.end());
    }
    void SetUp() override { server.reset(new ds_test::ServerProcess(args)); }
    // The connection closes first; with the server gone first it would see a lost line and start
    // reconnecting. The exit status is checked too, so a server that fails during a test fails
    // that test.
    void TearDown() override {
        conn.close(false);
        EXPECT_EQ(server->stop(), 0);
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }

    std::vector<std::string> args;
    std::unique_ptr<ds_test::ServerProcess> server;
    ConsumerConnection conn;
    // Declared after `conn` because it binds to it: members are built in this order and destroyed
    // in reverse.
    Inbox inbox{conn};
};

TEST_F(DataServer, SynchronousOpenLogsInAndMovesRequestsAndMessages) {
    zelk_test::LogCapture log;
    // Full logging of socket traffic in both directions gives the password check at the end of the
    // test something to search.
    QUV::Logger::log_level(QUV::ZELK_LOG_ALL);
    QUV::Logger::set_debug(static_cast<QUV::DebugCategory>(QUV::DEB_SOCKET_OUT | QUV::DEB_SOCKET_IN), "*");
    ASSERT_EQ(conn.set_connection_info(("alice:secret-pw@" + host()).c_str()), 0);
    RT_Message auth;
    // With false the call returns after the login has ended and puts the server's reply in `auth`.
    ASSERT_EQ(conn.open(false, &auth), QUV::RT_NO_ERROR);
    EXPECT_EQ(key_of(auth), "CONNECTED");
    EXPECT_EQ(auth.get_error(), QUV::RT_NO_ERROR);
    // Field 9000 occurs once per service, so the fields are walked instead of looked up by number.
    std::vector<std::string> services;
    for (RT_Message::const_iterator it = auth.begin(); it != auth.end(); ++it)
        if (it->fid == 9000) services.push_back(it->data.to_string());
    EXPECT_EQ(services, std::vector<std::string>({"QUV1", "QUV2"}));
    EXPECT_EQ(field(auth, 9010), "QUV1");
    EXPECT_EQ(field(auth, 8999), host());
    EXPECT_EQ(std::string(conn.get_connected_host()), host());
    // The server's own view is polled, since it may lag behind the client's. The returned text is
    // checked again, so a state that is not reached fails here.
    EXPECT_NE(server->poll_command("clients", [](const std::string& r) { return r.find(":ready:alice:") != std::string::npos; })
                  .find(":ready:alice:"),
              std::string::npos);

    conn.add_request(request(1, "QUV1", "IBM"));
    RT_Message image;
    ASSERT_TRUE(inbox.wait_for([](const RT_Message& m) { return m.get_tag() == 1; }, &image));
    EXPECT_EQ(key_of(image), "IBM");
    EXPECT_TRUE(image.is_complete());
    EXPECT_FALSE(field(image, 100) == "<absent>");

    // Two symbols leave as one extended request and come back under one tag each.
    std::shared_ptr<RT_RequestRep> both = request(-1, "QUV1", "IBM,MSFT");
    both->tags = {10, 11};
    std::shared_ptr<RT_RequestRep> snap = request(3, "QUV1", "MSFT", QUV::RT_Request::REQUEST_TYPE_SNAP);
    std::shared_ptr<RT_RequestRep> unknown = request(4, "QUV1", "NOPE");
    // The waits below follow the order of this batch, because Inbox does not go back to a message
    // it has passed. Tags pair with symbols by position: 10 with IBM, 11 with MSFT.
    std::list<std::shared_ptr<RT_RequestRep> > batch = {both, snap, unknown};
    conn.add_requests(batch);
    RT_Message m;
    ASSERT_TRUE(inbox.wait_for([](const RT_Message& x) { return x.get_tag() == 11; }, &m));
    EXPECT_EQ(key_of(m), "MSFT");
    ASSERT_TRUE(inbox.wait_for([](const RT_Message& x) { return x.get_tag() == 3; }, &m));
    // A snapshot is complete and closed in a single message, while a watch stays open until it is
    // cancelled.
    EXPECT_TRUE(m.is_complete());
    EXPECT_TRUE(m.is_closed());
    ASSERT_TRUE(inbox.wait_for([](const RT_Message& x) { return x.get_tag() == 4; }, &m));
    EXPECT_TRUE(m.is_closed());
    EXPECT_EQ(m.get_error(), QUV::RT_E_NOT_FOUND);

    conn.add_cancel(1);
    // The cancel is confirmed by a closing message under the same tag; the watch under tag 11 goes
    // on and receives the update that follows.
    ASSERT_TRUE(inbox.wait_for([](const RT_Message& x) { return x.get_tag() == 1 && x.is_closed(); }, &m));
    // The 1 in the answer is not the number of updates: asking for 20 in the compressed test gives
    // the same answer.
    ASSERT_EQ(server->command("update QUV1 MSFT 3"), "OK 1");
    ASSERT_TRUE(inbox.wait_for([](const RT_Message& x) { return x.get_tag() == 11 && x.is_update(); }));

    // Service control messages pass through as responses with tag 0.
    ASSERT_EQ(server->command("service-disable last QUV2"), "OK");
    ASSERT_TRUE(inbox.wait_key("SERVICE_DISABLE", &m));
    EXPECT_EQ(field(m, 9000), "QUV2");

    const std::string text = log.text();
    // Shows that outgoing traffic really was logged; without it the absence of the password would
    // prove nothing.
    EXPECT_NE(text.find("wrote: "), std::string::npos);
    EXPECT_EQ(text.find("secret-pw"), std::string::npos);
}

TEST_F(DataServer, AsynchronousOpenPostsTheLoginReply) {
    ASSERT_EQ(conn.set_connection_info(("alice:secret-pw@" + host()).c_str()), 0);
    RT_Message auth;
    // A marker that shows whether open() writes to the message. In the asynchronous case the reply
    // comes through the queue and the caller's message stays as it was.
    auth.set_key("untouched");
    ASSERT_EQ(conn.open(true, &auth), QUV::RT_NO_ERROR);
    RT_Message reply;
    ASSERT_TRUE(inbox.wait_key("CONNECTED", &reply));
    EXPECT_EQ(field(reply, 8999), host());
    EXPECT_EQ(key_of(auth), "untouched");
}

TEST_F(DataServer, RefusedLoginIsReportedOnce) {
    zelk_test::LogCapture log;
    ASSERT_EQ(conn.set_connection_info(("alice:wrong@" + host()).c_str()), 0);
    RT_Message auth;
    EXPECT_EQ(conn.open(false, &auth), QUV::RT_E_ACCESS);
    EXPECT_EQ(key_of(auth), "DISCONNECTED");
    EXPECT_EQ(auth.get_error(), QUV::RT_E_ACCESS);
    // A refused login leaves no connected host, although the TCP connection itself was made.
    EXPECT_EQ(conn.get_connected_host(), nullptr);
    EXPECT_NE(log.text().find("RT: authentication failure "), std::string::npos);
    EXPECT_EQ(log.text().find("wrong"), std::string::npos);

    // Asynchronously, only the first failed round reaches the application.
    conn.connect_retry_timer_param = 1;
    // The short retry time set above lets several refused rounds run within the test.
    ASSERT_EQ(conn.open(true, &auth), QUV::RT_NO_ERROR);
    RT_Message first;
    ASSERT_TRUE(inbox.wait_key("DISCONNECTED", &first));
    EXPECT_EQ(first.get_error(), QUV::RT_E_ACCESS);
    // A later client number in the server's log shows that the connection went on trying after the
    // round it reported.
    ASSERT_TRUE(server->log_has("client 4 connected"));
    conn_test::take_messages(conn, 1, 100);
    EXPECT_EQ(inbox.count_key("DISCONNECTED"), 1u);
    EXPECT_EQ(conn.get_num_messages(), 0u);
}

TEST_F(DataServer, FirstCandidateRefusesTheSecondLogsIn) {
    zelk_test::LogCapture log;
    // Nothing listens on this port, so the first candidate fails at once with 111, ECONNREFUSED on
    // Linux. Candidates are separated by a bar and tried from left to right.
    const int closed_port = zelk_test::free_loopback_port();
    const std::string second = host();
    ASSERT_EQ(conn.set_connection_info(
                  ("alice:secret-pw@127.0.0.1:" + std::to_string(closed_port) + "|" + second).c_str()),
              0);
    RT_Message auth;
    ASSERT_EQ(conn.open(false, &auth), QUV::RT_NO_ERROR);
    EXPECT_EQ(key_of(auth), "CONNECTED");
    EXPECT_EQ(field(auth, 8999), second);
    // Proves that the first candidate was really tried and not skipped.
    EXPECT_NE(log.text().find("TCP Connection failed e:111"), std::string::npos);
}

TEST_F(DataServer, SilentServerTimesOutAndTheNextCandidateIsTried) {
    // The kernel completes the TCP handshake for a listening socket, so connecting succeeds and it
    // is the wait for the login reply that runs out.
    Listener silent;
    ASSERT_EQ(conn.set_connection_info(("alice:secret-pw@127.0.0.1:" + std::to_string(silent.port()) + "|" + host()).c_str()), 0);
    conn.connect_wait_time_param = 1;
    zelk_test::LogCapture log;
    RT_Message auth;
    ASSERT_EQ(conn.open(false, &auth), QUV::RT_NO_ERROR);
    EXPECT_EQ(field(auth, 8999), host());
    EXPECT_NE(log.text().find("RT: connect() time out: 127.0.0.1:" + std::to_string(silent.port())), std::string::npos);
}

TEST_F(DataServer, EveryCandidateFailing) {
    Listener silent;
    conn.connect_wait_time_param = 1;
    ASSERT_EQ(conn.set_connection_info(("u:p@127.0.0.1:" + std::to_string(silent.port())).c_str()), 0);
    RT_Message auth;
    // 110 is ETIMEDOUT on Linux: a system error number comes back as it is, beside the library's
    // own negative codes.
    EXPECT_EQ(conn.open(false, &auth), 110);
    EXPECT_STREQ(auth.get_error_description(), "Connection Timed Out");
    EXPECT_EQ(conn.get_connected_host(), nullptr);
}

TEST_F(DataServer, KeepAliveInBothDirections) {
    // Quiet for a second: the connection asks; the server answers, so the line stays up.
    conn.max_idle_time_allowed_param = 1;
    ASSERT_EQ(conn.set_connection_info(("alice-S1:secret-pw@" + host()).c_str()), 0);
    RT_Message auth;
    ASSERT_EQ(conn.open(false, &auth), QUV::RT_NO_ERROR);
    const std::string stats = server->poll_command(
        "stats last", [](const std::string& r) { return r.find("ka_req_in=0") == std::string::npos; });
    // An answer without the counter would also satisfy the polling condition, so its presence is
    // checked separately.
    EXPECT_NE(stats.find("ka_req_in="), std::string::npos) << stats;
    EXPECT_EQ(stats.find("ka_req_in=0"), std::string::npos) << stats;

    // Now the other direction: the server asks, and its ka_resp_ok counter leaves zero once the
    // connection has answered.
    ASSERT_EQ(server->command("ka-req last perms-of-server"), "OK");
    const std::string answered = server->poll_command(
        "stats last", [](const std::string& r) { return r.find("ka_resp_ok=0") == std::string::npos; });
    EXPECT_EQ(answered.find("ka_resp_ok=0"), std::string::npos) << answered;
    EXPECT_EQ(inbox.count_key("DISCONNECTED"), 0u);
}

// The connection's wall clock, which a test steps.
std::atomic<long long> g_wall_step_s{0};

// Real time moved by a whole number of seconds; the milliseconds stay real. With a step of 3600, a
// time of 1000 s and 250000 us reads as 4600 s and 250 ms. The step is atomic so that it can
// change while another thread reads the clock.
void stepped_wall_clock(QUV::sys_time_t* sec, unsigned int* msec) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    *sec = static_cast<QUV::sys_time_t>(tv.tv_sec + g_wall_step_s.load());
    *msec = static_cast<unsigned int>(tv.tv_usec / 1000);
}

// Reads one counter from a stats line, or gives -1 if it is missing, which keeps a ">= 1" poll
// waiting. The leading space stops a match at the end of a longer name. For " ka_req_in=12" the
// number starts 9 + 2 characters after the match, past the space, the name and the equals sign.
long stat_of(const std::string& stats, const std::string& name) {
    const size_t at = stats.find(" " + name + "=");
    return at == std::string::npos ? -1 : atol(stats.c_str() + at + name.size() + 2);
}

TEST_F(DataServer, IdlenessIgnoresStepsOfTheWallClock) {
    // An hour forward must not read as four idle periods of silence, and an hour back must not
    // hold the keep-alives back for an hour.
    conn.max_idle_time_allowed_param = 1;
    conn.m_timers.set_clock(&stepped_wall_clock);
    ASSERT_EQ(conn.set_connection_info(("alice:secret-pw@" + host()).c_str()), 0);
    for (long long step : {3600LL, -3600LL}) {
        SCOPED_TRACE(step);
        // Each round logs in on the unshifted clock; the step comes only when the line is up and
        // keep-alives are running.
        g_wall_step_s = 0;
        RT_Message auth;
        ASSERT_EQ(conn.open(false, &auth), QUV::RT_NO_ERROR);
        const std::string first = server->poll_command(
            "stats last", [](const std::string& r) { return stat_of(r, "ka_req_in") >= 1; });
        ASSERT_GE(stat_of(first, "ka_req_in"), 1) << first;
        g_wall_step_s = step;
        const long asked = stat_of(first, "ka_req_in");
        const std::string later = server->poll_command(
            "stats last", [asked](const std::string& r) { return stat_of(r, "ka_req_in") >= asked + 2; });
        // Two more requests are needed because the first may already have been due when the clock
        // moved; the second takes an idle period measured after the step.
        EXPECT_GE(stat_of(later, "ka_req_in"), asked + 2) << later;
        EXPECT_FALSE(inbox.wait_key("DISCONNECTED", nullptr, 100));
        conn.close(false);
        // Both go together, so that the second round does not find messages of the first or skip
        // its own.
        inbox.seen.clear();
        inbox.next = 0;
    }
    g_wall_step_s = 0;
}

class FastServer : public DataServer {
protected:
    FastServer() : DataServer({"--rate", "1000"}) {}
};

TEST_F(FastServer, RecycledSurplusIsFreedWhileUpdatesKeepComing) {
    ASSERT_EQ(conn.set_connection_info(("alice:secret-pw@" + host()).c_str()), 0);
    RT_Message auth;
    ASSERT_EQ(conn.open(false, &auth), QUV::RT_NO_ERROR);
    conn.add_request(request(1, "QUV1", "IBM"));
    // Updates must already be flowing before the surplus is handed back, or it could be freed in a
    // quiet spell.
    ASSERT_TRUE(inbox.wait_for([](const RT_Message& m) { return m.get_tag() == 1 && m.is_update(); }));
    // A peak handed back at once, as after a backlog or a burst of reconnections.
    const size_t kPeak = 20000;
    QUV::QueuedMsgs_t peak;
    for (size_t i = 0; i < kPeak; ++i) peak.push_back(QUV::QueuedMsg(new RT_Message()));
    // Messages may have been freed before this point, so only the difference counts.
    const uint64_t freed_before = conn.freed_message_count();
    conn.recycle_messages(peak);
    // Updates every millisecond leave the line no quiet spell; the surplus goes all the same.
    uint64_t updates = 0;
    const bool freed = conn_test::wait_until([&] {
        QUV::QueuedMsgs_t got;
        struct pollfd p = {conn.getFD(), POLLIN, 0};
        poll(&p, 1, 5);
        conn.drain_notify();
        conn.get_messages(got);
        // Counted before the list is handed back for reuse.
        updates += got.size();
        conn.recycle_messages(got);
        // Up to 2048 messages may be kept for reuse, so 20000 - 2048 = 17952 freed ones are
        // enough.
        return conn.freed_message_count() - freed_before >= kPeak - 2048;
    });
    EXPECT_TRUE(freed) << conn.freed_message_count() - freed_before;
    // Confirms that the stream kept running while the surplus was being freed.
    EXPECT_GT(updates, 10u);
}

TEST_F(DataServer, ReconnectLineWithDelay) {
    ASSERT_EQ(conn.set_connection_info(("alice:secret-pw@" + host()).c_str()), 0);
    RT_Message auth;
    ASSERT_EQ(conn.open(false, &auth), QUV::RT_NO_ERROR);
    for (int delay : {0, 2}) {
        SCOPED_TRACE(delay);
        // `seen` keeps the messages of the earlier round, so the check is for exactly one more
        // than before.
        const size_t connected_before = inbox.count_key("CONNECTED");
        ASSERT_EQ(server->command("reconnect last " + std::to_string(delay)), "OK");
        // The notice of reconnection is queued before the line drops, and the waits keep to that
        // order.
        ASSERT_TRUE(inbox.wait_key("RECONNECTING"));
        RT_Message drop;
        ASSERT_TRUE(inbox.wait_key("DISCONNECTED", &drop));
        const long dropped_at = mono_ms();
        EXPECT_EQ(drop.get_error(), QUV::RT_E_NO_CONN);
        EXPECT_STREQ(drop.get_error_description(), "Error during read");
        ASSERT_TRUE(inbox.wait_key("CONNECTED"));
        EXPECT_EQ(inbox.count_key("CONNECTED"), connected_before + 1);
        // The asked delay is waited before the next connect (whole seconds, so at least 1.5 s of 2).
        if (delay > 0) {
            EXPECT_GE(mono_ms() - dropped_at, 1500);
        }
    }
    // Requests flow on the new line.
    conn.add_request(request(7, "QUV1", "IBM"));
    ASSERT_TRUE(inbox.wait_for([](const RT_Message& m) { return m.get_tag() == 7 && m.is_complete(); }));
}

TEST_F(DataServer, KillLineEndsTheProcessWithStatus0) {
    server->command("clients");  // opens the control connection that the child inherits
    const std::string conn_text = "alice:secret-pw@" + host();
    ds_test::ServerProcess* srv = server.get();
    // A kill line ends the whole process, so the connection lives in a child and the test reads
    // its exit status and error output.
    zelk_test::ChildResult r = zelk_test::run_in_child([srv, conn_text] {
        ConsumerConnection child;
        child.set_connection_info(conn_text.c_str());
        RT_Message auth;
        // Each way to fail has its own code: 4 for the login, 5 for the command, 3 for a child
        // still alive after ten seconds. Only the exit caused by the kill line gives 0.
        if (child.open(false, &auth) != QUV::RT_NO_ERROR) return 4;
        if (srv->command("kill all 9 maintenance") != "OK") return 5;
        sleep(10);
        return 3;
    });
    ASSERT_TRUE(r.exited) << r.signal;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("KILL reason: maintenance; err: 9"), std::string::npos) << r.err;
}

class CompressedServer : public DataServer {
protected:
    CompressedServer() : DataServer({"--compress"}) {}
};

TEST_F(CompressedServer, InflatesAcrossBlocksAndWrites) {
    ASSERT_EQ(conn.set_connection_info(("alice:secret-pw@" + host()).c_str()), 0);
    RT_Message auth;
    ASSERT_EQ(conn.open(false, &auth), QUV::RT_NO_ERROR);
    conn.add_request(request(1, "QUV1", "IBM"));
    RT_Message image;
    // The image has to be in before the blocks are cut, so that only updates are counted below.
    ASSERT_TRUE(inbox.wait_for([](const RT_Message& m) { return m.get_tag() == 1 && m.is_complete(); }, &image));
    // Messages cut into 7-byte blocks, each in a write of its own.
    ASSERT_EQ(server->command("split last 7"), "OK");
    ASSERT_EQ(server->command("update QUV1 IBM 20"), "OK 1");
    int updates = 0;
    // The predicate carries a count, which works because wait_for shows it each message once. The
    // tag is tested first, so other messages are not counted, and the wait ends at the twentieth.
    ASSERT_TRUE(inbox.wait_for([&updates](const RT_Message& m) { return m.get_tag() == 1 && ++updates == 20; }));
    EXPECT_EQ(inbox.count_key("DISCONNECTED"), 0u);
}

// The one slow test: a server that goes quiet is dropped after four idle periods of 15 s.
TEST_F(DataServer, IdleServerIsDroppedAfter60Seconds) {
    ASSERT_EQ(conn.set_connection_info(("alice:secret-pw@" + host()).c_str()), 0);
    RT_Message auth;
    ASSERT_EQ(conn.open(false, &auth), QUV::RT_NO_ERROR);
    ASSERT_EQ(server->command("stall last"), "OK");
    const long start = mono_ms();
    RT_Message drop;
    // Four periods of 15 s make 60 s; the bound of 90 s leaves room for a late drop.
    ASSERT_TRUE(inbox.wait_key("DISCONNECTED", &drop, 90000));
    EXPECT_EQ(static_cast<int>(drop.get_error()), 110);
    EXPECT_STREQ(drop.get_error_description(), "Idle Connection Timeout");
    // Three full periods are the least accepted, since the idle period running at the stall may
    // have begun before `start` was taken.
    EXPECT_GE(mono_ms() - start, 45000);
}

}  // namespace
