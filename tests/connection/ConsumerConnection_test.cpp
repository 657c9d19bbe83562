// The connection object: queues, the wake-up pipe, open and close with the communication
// thread, reads and writes of its socket, control lines, attached sockets and statistics. A
// socket pair stands in for the server: the connection takes one end over as an attached socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "connection_test_util.h"
#include "test_support.h"
#include "zelk/ConsumerConnection.h"
#include "zelk/Logger.h"

using namespace conn_test;
using QUV::ConsumerConnection;
using QUV::QueuedMsg;
using QUV::QueuedMsgs_t;
using QUV::RT_Message;
using QUV::RT_RequestRep;

namespace {

// Reads what waits on a descriptor without blocking.
std::string drain(int fd) {
    // An empty result means that nothing was waiting, but a closed peer or a failed recv ends the
    // loop in the same way, so callers can't tell these cases apart. MSG_DONTWAIT keeps the call
    // from blocking even when the descriptor itself is in blocking mode.
    std::string out;
    char buf[1024];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Builds n messages tagged 0 to n-1, so that a test can check the order in which they come out.
// The list owns them: each raw pointer goes straight into a QueuedMsg.
QueuedMsgs_t make_entries(size_t n) {
    QueuedMsgs_t list;
    for (size_t i = 0; i < n; ++i) {
        RT_Message* m = new RT_Message();
        m->set_tag(static_cast<int>(i));
        // The temporary entry gives its message up when it is copied into the list, so its
        // destructor has nothing left to delete.
        list.push_back(QueuedMsg(m));
    }
    return list;
}

// Counts the calls a connection makes to its application hooks. The context pointer given at
// registration is the Hooks object itself, and the counters are atomic because the test reads them
// while the communication thread may be calling.
struct Hooks {
    std::atomic<int> notified{0};
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    static void on_notify(void* c) { ++static_cast<Hooks*>(c)->notified; }
    static void on_create(void* c) { ++static_cast<Hooks*>(c)->created; }
    static void on_destroy(void* c) { ++static_cast<Hooks*>(c)->destroyed; }
};

// Copying or assigning a QueuedMsg moves ownership and empties the source, although the source
// looks like an ordinary argument. Code that copies an entry and goes on using the old one finds
// no message in it.
TEST(QueuedMsgTest, CopyHandsTheMessageOver) {
    QueuedMsg a(new RT_Message());
    RT_Message* held = a.get();
    QueuedMsg b(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), held);
    QueuedMsg c;
    c = b;
    EXPECT_FALSE(b);
    EXPECT_EQ(c.get(), held);
    // An entry without a message reports the age -1.0, which can't be mistaken for a real age, as
    // those start at 0.
    EXPECT_EQ(a.age(QUV::clock_type::current()), -1.0);
    EXPECT_GE(c.age(QUV::clock_type::current()), 0.0);
    // release() hands the message to the caller, who has to delete it; the entry is empty
    // afterwards.
    RT_Message* mine = c.release();
    EXPECT_FALSE(c);
    delete mine;
}

TEST(MessageQueueTest, PopAllMovesEverythingAndCountsAges) {
    QUV::MessageQueue q;
    QueuedMsgs_t in = make_entries(3);
    // push_all returns the length of the queue after the push, not the number added: 3 for the
    // first batch, then 3 + 2 = 5 for the second. It also empties the list it was given.
    EXPECT_EQ(q.push_all(in, 3), 3u);
    EXPECT_TRUE(in.empty());
    QueuedMsgs_t more = make_entries(2);
    EXPECT_EQ(q.push_all(more, 2), 5u);
    EXPECT_EQ(q.size(), 5u);
    QueuedMsgs_t out;
    // The pair holds the number of entries taken and the sum of their ages, from which an average
    // can be made later.
    std::pair<size_t, double> r = q.pop_all(out);
    EXPECT_EQ(r.first, 5u);
    EXPECT_GE(r.second, 0.0);
    ASSERT_EQ(out.size(), 5u);
    std::vector<int> tags;
    for (const QueuedMsg& m : out) tags.push_back(m.get()->get_tag());
    // The second batch starts again at tag 0, so this sequence proves that batches are appended
    // whole and in order.
    EXPECT_EQ(tags, std::vector<int>({0, 1, 2, 0, 1}));
    EXPECT_TRUE(q.empty());
    QueuedMsgs_t again = make_entries(1);
    q.push_all(again, 1);
    q.clear();
    // The count and the list are checked separately, since clear() has to reset both.
    EXPECT_EQ(q.size(), 0u);
    EXPECT_TRUE(q.m_list.empty());
}

TEST(MessageQueueTest, AgesAreSummedOverEntriesWithMessages) {
    QUV::MessageQueue q;
    const QUV::clock_type::value_type now = QUV::clock_type::current();
    QueuedMsgs_t in;
    // Creation times are set back by 1000 and 3000 microseconds, so the sum is at least 4000
    // however fast the test runs. The upper limit allows a minute, 60e6 microseconds, for each of
    // the two entries that have an age.
    in.push_back(QueuedMsg(new RT_Message(), QUV::clock_type(now - 1000)));
    in.push_back(QueuedMsg(new RT_Message(), QUV::clock_type(now - 3000)));
    in.push_back(QueuedMsg());  // no message, no age
    q.push_all(in, 3);
    QueuedMsgs_t out;
    const std::pair<size_t, double> r = q.pop_all(out);
    // The entry without a message still counts as taken, so the count is 3 while only two ages
    // enter the sum.
    EXPECT_EQ(r.first, 3u);
    EXPECT_GE(r.second, 4000.0);
    EXPECT_LT(r.second, 4000.0 + 2 * 60e6) << "a minute of slack for a stalled machine";
    // A taken queue starts its sum afresh.
    QueuedMsgs_t one;
    one.push_back(QueuedMsg(new RT_Message(), QUV::clock_type::current()));
    q.push_all(one, 1);
    EXPECT_LT(q.pop_all(out).second, 60e6);
}

// make_control_msg returns a message the caller owns. With RT_NO_ERROR and no description the
// flags stay 0; with an error, the code and its text are both stored and is_error() turns true.
TEST(ConsumerConnectionTest, ControlMessagesCarryErrorsOnlyWhenGiven) {
    std::unique_ptr<RT_Message> plain(ConsumerConnection::make_control_msg("CONNECTED", QUV::RT_NO_ERROR, nullptr));
    EXPECT_EQ(plain->get_tag(), 0);
    EXPECT_EQ(key_of(*plain), "CONNECTED");
    EXPECT_EQ(plain->flags, 0);
    EXPECT_EQ(plain->get_error(), QUV::RT_NO_ERROR);
    std::unique_ptr<RT_Message> err(ConsumerConnection::make_control_msg("DISCONNECTED", QUV::RT_E_NO_CONN, "x"));
    EXPECT_EQ(err->get_error(), QUV::RT_E_NO_CONN);
    EXPECT_STREQ(err->get_error_description(), "x");
    EXPECT_TRUE(err->is_error());
}

TEST(ConsumerConnectionTest, GetMessagesOnAnEmptyQueueChangesNothing) {
    ConsumerConnection conn;
    QueuedMsgs_t out;
    conn.get_messages(out);
    EXPECT_TRUE(out.empty());
    // msg_count() counts messages handed out by get_messages, not those pushed. With none handed
    // out the average age is 0.0, so there is no division by a zero count.
    EXPECT_EQ(conn.msg_count(), 0u);
    EXPECT_EQ(conn.avg_msg_age(), 0.0);
    QueuedMsgs_t two = make_entries(2);
    conn.m_messages.push_all(two, 2);
    conn.get_messages(out);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(conn.msg_count(), 2u);
    EXPECT_GE(conn.avg_msg_age(), 0.0);
}

TEST(ConsumerConnectionTest, OpenWithoutServersFails) {
    zelk_test::LogCapture log;
    ConsumerConnection conn;
    RT_Message auth;
    // The failure leaves no wake-up descriptor behind, hence the -1, and closing a connection that
    // never opened is not an error.
    EXPECT_EQ(conn.open(false, &auth), QUV::RT_E_INVAL);
    EXPECT_EQ(conn.getFD(), -1);
    EXPECT_NE(log.text().find("RT: ConsumerConnection::open() no host name assigned"), std::string::npos);
    EXPECT_EQ(conn.close(false), QUV::RT_NO_ERROR);
}

TEST(ConsumerConnectionTest, StatisticsLine) {
    ConsumerConnection conn;
    conn.current_connection.host = "h1";
    conn.server_bytes_read = 1000;
    std::ostringstream os;
    conn.on_print_stats(os, 0, 2);
    // The fd is -1 printed as an unsigned 32-bit number, because no socket is open. The rate is in
    // bits per second over the interval passed as the last argument: 1000 bytes * 8 / 2 s = 4000.
    EXPECT_EQ(os.str(), "host=h1 fd=4294967295 read=1000 written=0 bps(R/W)= 4000/0\n");
    std::ostringstream again;
    conn.server_bytes_written = 10;
    conn.on_print_stats(again, 0, 1);
    // Totals keep growing, but rates cover only what was added since the previous print. The read
    // count is still 1000, so its rate is 0, while 10 new bytes written give 10 * 8 / 1 = 80.
    EXPECT_EQ(again.str(), "host=h1 fd=4294967295 read=1000 written=10 bps(R/W)= 0/80\n");
    conn.on_clear_stats(0);
    EXPECT_EQ(conn.get_bytes_read_count(), 0u);
}

// An open connection over an attached socket pair.
class Attached : public ::testing::Test {
protected:
    void SetUp() override {
        attach(conn, pair.give_conn_end());
        // The hooks are registered before open() so that the creation of the thread is counted.
        conn.set_notify_function(&Hooks::on_notify, &hooks, &Hooks::on_create, &Hooks::on_destroy, nullptr);
        RT_Message auth;
        // With false, open() returns after the login has finished, so auth already holds its
        // outcome.
        ASSERT_EQ(conn.open(false, &auth), QUV::RT_NO_ERROR);
        ASSERT_EQ(key_of(auth), "CONNECTED");
        // The create hook may run a little after open() returns, so the count is waited for
        // instead of being read once.
        ASSERT_TRUE(wait_until([this] { return hooks.created.load() == 1; }));
    }

    // Members are destroyed in reverse order, so conn goes first, while the hooks it holds a
    // pointer to and the other end of its socket still exist. Keep conn last.
    Pair pair;
    Hooks hooks;
    ConsumerConnection conn;
};

TEST_F(Attached, ResponsesReachTheQueueAndWakeTheApplication) {
    const std::string two = framed('R', message_payload(4, "A", Fields().add(2, "1"))) +
                            framed('R', message_payload(5, "B", Fields().add(2, "2")));
    ASSERT_TRUE(pair.send(blocks(two)));
    std::vector<RT_Message> got = take_messages(conn, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(key_of(got[0]), "A");
    EXPECT_EQ(key_of(got[1]), "B");
    // The two responses may be taken in one batch or in two, and the second batch may find the
    // queue still filled, so one or two notifications are both right.
    EXPECT_GE(hooks.notified.load(), 1);
    EXPECT_LE(hooks.notified.load(), 2);
    EXPECT_EQ(conn.msg_count(), 2u);
    // The count includes the two-byte header of the block that carries both messages, not just the
    // messages.
    EXPECT_EQ(conn.get_bytes_read_count(), two.size() + 2);
}

TEST_F(Attached, SpentEntriesAreDecodedIntoAgain) {
    const std::string perms = "P";
    // The first message carries permissions, an error and two fields, so that anything left over
    // from it would show up in the reused object checked below.
    ASSERT_TRUE(pair.send(blocks(framed('R', message_payload(4, "A", Fields().add(2, "1").add(3, "x"), &perms, -53,
                                                             "gone")) +
                                 framed('R', message_payload(5, "B", Fields().add(2, "2"))))));
    ASSERT_TRUE(wait_until([this] { return conn.get_num_messages() == 2; }));
    QueuedMsgs_t spent;
    conn.get_messages(spent);
    // The addresses identify the message objects; the pointers are only compared, since ownership
    // goes back to the connection with recycle_messages.
    std::set<RT_Message*> used;
    for (QueuedMsg& q : spent) used.insert(q.get());
    spent.push_back(QueuedMsg());  // an entry without a message is dropped
    conn.recycle_messages(spent);
    EXPECT_TRUE(spent.empty());

    ASSERT_TRUE(pair.send(blocks(framed('R', message_payload(6, "C", Fields().add(7, "z"))) +
                                 framed('R', message_payload(8, "D", Fields())))));
    ASSERT_TRUE(wait_until([this] { return conn.get_num_messages() == 2; }));
    QueuedMsgs_t again;
    conn.get_messages(again);
    ASSERT_EQ(again.size(), 2u);
    const RT_Message& c = *again.front().get();
    // Each count is 0 or 1, so a sum of 2 means that both new messages live in objects handed back
    // before, in whichever order these were picked.
    EXPECT_EQ(used.count(again.front().get()) + used.count(again.back().get()), 2u);
    // Nothing of the earlier content survives in a reused message.
    EXPECT_EQ(c.get_tag(), 6);
    EXPECT_EQ(key_of(c), "C");
    EXPECT_EQ(c.flags, 0);
    EXPECT_EQ(c.get_error(), QUV::RT_NO_ERROR);
    EXPECT_STREQ(c.get_permissions(), "");
    EXPECT_EQ(c.count(), 1);
    EXPECT_EQ(field(c, 7), "z");
    EXPECT_FALSE(c.exists(2));
    // The second message was sent without fields, so a count other than 0 would come from the
    // earlier use of its object.
    EXPECT_EQ(again.back().get()->count(), 0);
    // A reused entry gets a new time stamp; -1.0 here would mean an entry without a message.
    EXPECT_GE(again.front().age(QUV::clock_type::current()), 0.0);
}

// Timers cut the wait of the main loop short: a 50 ms timer runs long before the 15 s wait ends.
TEST(MainLoop, WaitsNoLongerThanTheFirstTimer) {
    Pair pair;
    ConsumerConnection conn;
    attach(conn, pair.give_conn_end());
    std::atomic<int> runs{0};
    unsigned int id = 0;
    // The timer is added before open(), so it is already there when the loop first works out how
    // long to wait.
    ASSERT_EQ(conn.m_timers.add_timer(
                  50, [](unsigned int, void* c, long, int) { ++*static_cast<std::atomic<int>*>(c); }, &runs, &id),
              0);
    RT_Message auth;
    ASSERT_EQ(conn.open(false, &auth), QUV::RT_NO_ERROR);
    // Three runs show that the timer repeats. They need about 150 ms, and the 5 s limit is well
    // below the 15 s wait, so a loop that ignored its timers would fail here.
    EXPECT_TRUE(wait_until([&runs] { return runs.load() >= 3; }, 5000));
    // The thread must stop before the test returns: runs is declared after conn and is therefore
    // destroyed first, while the timer still holds its address.
    conn.close(false);
}

TEST_F(Attached, QueuedRequestsLeaveFramedAndCancelsAsType3) {
    RT_RequestRep watch;
    watch.tag = 1;
    watch.service = "S";
    watch.key = "K";
    conn.add_request(&watch);
    const std::string q = hex_bytes("00 14 51 00 00 10 00 00 00 01 01 00 00 01 53 00 01 4B 00 00 00 00");
    // The request is read off the socket before the cancel is queued, so the two writes can't mix
    // and each can be compared byte for byte.
    EXPECT_EQ(pair.recv_exact(q.size()), q);
    // A cancel names its request by the tag alone; the service and key given with the request are
    // not sent again.
    conn.add_cancel(1);
    const std::string c = hex_bytes("00 12 51 00 00 0E 00 00 00 01 03 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(pair.recv_exact(c.size()), c);
}

TEST_F(Attached, ServerKeepAliveRequestIsAnswered) {
    // The permissions string of KA_REQ has to come back unchanged in KA_RESP, so it is given a
    // value that would not turn up by chance.
    const std::string perms = "srv:7";
    ASSERT_TRUE(pair.send(blocks(framed('C', message_payload(0, "KA_REQ", Fields(), &perms)))));
    const std::string expected =
        hex_bytes("00 1D 43 00 00 19 00 00 00 00 08 66 00 07") + "KA_RESP" + hex_bytes("00 05") + "srv:7" + hex_bytes("00 01 00");
    EXPECT_EQ(pair.recv_exact(expected.size()), expected);
}

TEST_F(Attached, LineDropsAreReportedWithTheirCause) {
    // RECONNECT: the application sees RECONNECTING, then the drop with -61.
    ASSERT_TRUE(pair.send(blocks(framed('C', message_payload(0, "RECONNECT", Fields(), nullptr, 30, "later")))));
    std::vector<RT_Message> got = take_messages(conn, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(key_of(got[0]), "RECONNECTING");
    // The 30 in the line is a delay, not an error for the application, so RECONNECTING is posted
    // without one. The error comes with DISCONNECTED.
    EXPECT_FALSE(got[0].is_error());
    EXPECT_EQ(key_of(got[1]), "DISCONNECTED");
    EXPECT_EQ(got[1].get_error(), QUV::RT_E_NO_CONN);
    EXPECT_STREQ(got[1].get_error_description(), "Error during read");
    // The message can be seen before the thread has finished dropping the socket, so the state is
    // polled. server_sock belongs to the communication thread while that runs, hence the lock
    // around the read.
    EXPECT_TRUE(wait_until([this] {
        QUV::ScopedLock<ConsumerConnection> g(conn);
        return conn.server_sock == -1;
    }));
}

TEST_F(Attached, PeerClosingIsAReadError) {
    pair.close_peer();
    std::vector<RT_Message> got = take_messages(conn, 1);
    // Here one message is expected, with no RECONNECTING ahead of it. It has the same description
    // as a requested reconnect, so the error code is what tells the two causes apart.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(key_of(got[0]), "DISCONNECTED");
    EXPECT_EQ(static_cast<int>(got[0].get_error()), 32);
    EXPECT_STREQ(got[0].get_error_description(), "Error during read");
}

TEST_F(Attached, OpenIsIdempotentAndCloseKeepsThePipe) {
    const int fd = conn.getFD();
    ASSERT_GE(fd, 0);
    RT_Message auth;
    // Opening an open connection succeeds without starting a second thread, which the created
    // count of 1 confirms below.
    EXPECT_EQ(conn.open(false, &auth), QUV::RT_NO_ERROR);
    EXPECT_EQ(conn.close(false), QUV::RT_NO_ERROR);
    EXPECT_EQ(hooks.created.load(), 1);
    // The destroy hook is checked without waiting, because close() returns only after the thread
    // has run it.
    EXPECT_EQ(hooks.destroyed.load(), 1);
    // The descriptor stays valid across close(), so an application that has it in its poll set
    // need not replace it.
    EXPECT_EQ(conn.getFD(), fd);
    EXPECT_EQ(conn.close(false), QUV::RT_NO_ERROR);
    EXPECT_EQ(conn.getFD(), fd);
    EXPECT_EQ(conn.get_num_messages(), 0u);
}

// With the thread stopped the bytes written on the application's end wait on the thread's end.
TEST_F(Attached, OnlyTheFirstRequestIntoAnEmptyQueueWritesAByte) {
    // The running thread would take the wake-up bytes itself, so it is stopped before they are
    // counted.
    ASSERT_EQ(conn.close(false), QUV::RT_NO_ERROR);
    RT_RequestRep req;
    req.key = "K";
    conn.add_request(&req);
    EXPECT_EQ(drain(conn.m_wake.fd(QUV::WakePair::THREAD)), std::string(1, '\0'));
    conn.add_request(&req);
    conn.add_cancel(3);
    std::list<std::shared_ptr<RT_RequestRep> > more;
    more.push_back(std::make_shared<RT_RequestRep>(req));
    conn.add_requests(more);
    EXPECT_TRUE(more.empty());
    // The thread empties the whole queue when it wakes, so one byte is enough until then.
    // Requests, cancels and lists added to a filled queue write nothing more.
    EXPECT_EQ(drain(conn.m_wake.fd(QUV::WakePair::THREAD)), "");
    // Two single requests, one cancel and one request from the list make 4; the cancel is queued
    // like a request.
    EXPECT_EQ(conn.requests.list.size(), 4u);
    EXPECT_EQ(conn.requests.list.back()->key, "K");
    // An empty queue makes the next addition write a byte again, and this holds for a list as well
    // as for a single request.
    conn.requests.clear();
    std::list<std::shared_ptr<RT_RequestRep> > batch;
    batch.push_back(std::make_shared<RT_RequestRep>(req));
    conn.add_requests(batch);
    EXPECT_EQ(drain(conn.m_wake.fd(QUV::WakePair::THREAD)), std::string(1, '\0'));
}

TEST_F(Attached, AWakeUpByteCountsTheBatchModulo256) {
    // Wake-ups left over from opening are removed first, so that the bytes read below come from
    // this test alone.
    drain(conn.getFD());
    QueuedMsgs_t batch = make_entries(256);
    conn.push_messages_and_notify(batch, 256);
    // 256 modulo 256 is 0, yet the byte is still written. A reader must therefore take the byte as
    // a signal and not as the number of messages.
    EXPECT_EQ(drain(conn.getFD()), std::string(1, '\0'));
    QueuedMsgs_t one = make_entries(1);
    conn.push_messages_and_notify(one, 1);
    // The queue still holds the 256 messages, so this push writes no byte, though the message is
    // queued and makes the total 257.
    EXPECT_EQ(drain(conn.getFD()), "");
    EXPECT_EQ(conn.get_num_messages(), 257u);
    QueuedMsgs_t out;
    // Emptying the queue is what lets the next batch write a byte again; without this call the 3
    // below would never arrive.
    conn.get_messages(out);
    QueuedMsgs_t three = make_entries(3);
    conn.push_messages_and_notify(three, 3);
    EXPECT_EQ(drain(conn.getFD()), std::string(1, '\3'));
}

// What the consumer engine uses of the pipe: a wake-up ends its wait, taking the wake-ups
// ends the next one at once, and the notify socket is the application's end once opened.
TEST_F(Attached, TheEngineWaitsOnTheApplicationsEnd) {
    drain(conn.getFD());
    EXPECT_FALSE(conn.wait_for_messages(0));
    // This wakes the waiting side without queuing a message, so the engine must be ready to find
    // the queue empty after a wake-up.
    conn.wake_application();
    EXPECT_TRUE(conn.wait_for_messages(zelk_test::kBoundMs));
    // Waiting does not consume the wake-up. Unless it is taken, the following waits would return
    // at once.
    conn.take_wakeups();
    EXPECT_FALSE(conn.wait_for_messages(0));
    int fd = -1;
    EXPECT_TRUE(conn.copy_notify_socket(&fd));
    EXPECT_EQ(fd, conn.getFD());

    ConsumerConnection unopened;
    // The 5 shows that a failing call overwrites the result with -1 instead of leaving an old
    // descriptor number in it.
    fd = 5;
    EXPECT_FALSE(unopened.copy_notify_socket(&fd));
    EXPECT_EQ(fd, -1);
}

// The framing operations on an attached socket, called by the test itself: the connection
// starts no thread.
class SocketFraming : public ::testing::Test {
protected:
    void SetUp() override {
        attach(conn, pair.give_conn_end());
        RT_Message auth;
        // connect() is called in place of open(), so the test is the only one reading and writing
        // the socket and needs no waiting or locking.
        ASSERT_EQ(conn.connect(&auth), 0);
        ASSERT_EQ(key_of(auth), "CONNECTED");
    }

    Pair pair;
    ConsumerConnection conn;
};

TEST_F(SocketFraming, WrittenBytesAreFramedAndCounted) {
    RT_RequestRep plain;
    plain.service = "S";
    plain.key = "K";
    ASSERT_EQ(conn.write_request(plain), 0);
    // The request has no tag set, which goes out as four FF bytes where a tagged request carries
    // its number.
    const std::string wire = hex_bytes("00 14  51 00 00 10  FF FF FF FF 01 00 00 01 53 00 01 4B 00 00 00 00");
    EXPECT_EQ(pair.recv_exact(wire.size()), wire);
    // The 22 bytes are the whole wire text, block header included. An empty output buffer means
    // that nothing was left for a later write.
    EXPECT_EQ(conn.server_bytes_written, 22u);
    EXPECT_TRUE(conn.sock_out_buff.empty());
}

TEST_F(SocketFraming, KeepAliveRequestCarriesUserAndHost) {
    // The two values are joined with a colon in the permissions of the request. The host already
    // contains its port, which gives u:h:7000.
    conn.current_connection.user = "u";
    conn.current_connection.host = "h:7000";
    ASSERT_EQ(conn.write_keepalive_request(), 0);
    const std::string expected =
        hex_bytes("00 1F 43 00 00 1B 00 00 00 00 08 66 00 06") + "KA_REQ" + hex_bytes("00 08") + "u:h:7000" + hex_bytes("00 01 00");
    EXPECT_EQ(pair.recv_exact(expected.size()), expected);
}

TEST_F(SocketFraming, SocketDumpHidesTheLoginCredentials) {
    zelk_test::LogCapture log;
    QUV::Logger::log_level(QUV::ZELK_LOG_ALL);
    // Debug output is chosen per socket by its descriptor number, so the server socket has to be
    // connected before this call.
    QUV::Logger::set_debug(QUV::DEB_SOCKET_OUT, std::to_string(conn.server_sock));
    RT_RequestRep login;
    login.tag = QUV::AUTH_DH;
    login.type = QUV::RT_Request::REQUEST_TYPE_LOGIN;
    login.service = "LOGIN";
    login.key = "0BEEF";
    // Long enough to span block headers; no other byte of the request is A7.
    login.auth_token.assign(3000, static_cast<char>(0xA7));
    ASSERT_EQ(conn.write_request(login), 0);
    // Besides the request itself, the wire carries a 4-byte message header and two block headers
    // of 2 bytes each.
    const std::string wire = pair.recv_exact(login.size() + 4 + 2 * 2);
    // The real token must reach the server; only the log is masked. Just 2000 of its 3000 bytes
    // are searched for, because a block header interrupts the run of equal bytes further on.
    EXPECT_NE(wire.find(login.auth_token.substr(0, 2000)), std::string::npos);
    const std::string text = log.text();
    EXPECT_NE(text.find("wrote: 3032 data: "), std::string::npos) << text;
    EXPECT_NE(text.find("2a 2a 2a 2a"), std::string::npos);  // the blob, masked
    // The dump prints bytes as hex pairs after a space, so one unmasked byte of the token would be
    // found here.
    EXPECT_EQ(text.find(" a7"), std::string::npos);
    // The debug settings are static and would otherwise stay on for the tests that run after this
    // one.
    QUV::Logger::clear_debug();
}

TEST_F(SocketFraming, KeepAliveRequestIsAnsweredDuringTheLogin) {
    const std::string perms = "ds:1";
    RT_Message msg;
    // The key and the true flag are set beforehand so that the first call can be seen to leave the
    // message alone and to clear the flag. A control line is answered inside the call and is not
    // the reply the login waits for.
    msg.set_key("BEFORE");
    bool complete = true;
    ASSERT_TRUE(pair.send(blocks(framed('C', message_payload(0, "KA_REQ", Fields(), &perms)))));
    ASSERT_EQ(conn.read_single_message(&msg, &complete), 0);
    EXPECT_FALSE(complete);
    EXPECT_EQ(key_of(msg), "BEFORE");
    // KA_RESP: tag 0, permissions flag, key, the permissions copied, no fields.
    const std::string ka_resp = hex_bytes("00 1C 43 00 00 18 00 00 00 00 08 66 00 07") + "KA_RESP" + hex_bytes("00 04") + "ds:1" +
                                hex_bytes("00 01 00");
    EXPECT_EQ(pair.recv_exact(ka_resp.size()), ka_resp);

    // A line and the reply in one read: both are taken in the same call.
    ASSERT_TRUE(pair.send(blocks(framed('C', message_payload(0, "KA_REQ", Fields(), &perms)) +
                                 framed('R', message_payload(0, "INIT", Fields().add(9008, "02"))))));
    ASSERT_EQ(conn.read_single_message(&msg, &complete), 0);
    EXPECT_TRUE(complete);
    EXPECT_EQ(key_of(msg), "INIT");
    EXPECT_EQ(pair.recv_exact(ka_resp.size()), ka_resp);
}

// In the data phase the answer goes out before the responses behind the request are taken.
TEST_F(SocketFraming, KeepAliveRequestBetweenResponsesIsAnswered) {
    const std::string perms = "ds:2";
    ASSERT_TRUE(pair.send(blocks(framed('R', message_payload(1, "A")) +
                                 framed('C', message_payload(0, "KA_REQ", Fields(), &perms)) +
                                 framed('R', message_payload(2, "B")))));
    // One call handles all three frames: A and B go to the queue, while the line between them is
    // answered and never reaches the application.
    ASSERT_EQ(conn.read_messages(), 0);
    const std::string ka_resp = hex_bytes("00 1C 43 00 00 18 00 00 00 00 08 66 00 07") + "KA_RESP" + hex_bytes("00 04") + "ds:2" +
                                hex_bytes("00 01 00");
    EXPECT_EQ(pair.recv_exact(ka_resp.size()), ka_resp);
    QueuedMsgs_t got;
    conn.get_messages(got);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(key_of(*got.front().get()), "A");
    EXPECT_EQ(key_of(*got.back().get()), "B");
    // Nothing may stay behind in the read buffer, or the next read would start in the middle of
    // old data.
    EXPECT_TRUE(conn.read_buff.empty());
}

// Reading the socket feeds the same unframing as bytes given by the caller.
TEST_F(SocketFraming, SocketReadDrivesTheUnframing) {
    const std::string msg = framed('R', message_payload(9, "IBM", Fields().add(2, "17")));
    // The cut after 5 bytes falls just past the 4-byte message header, so the payload has to be
    // joined across two blocks. Their two headers are the 4 extra bytes in the read count below.
    ASSERT_TRUE(pair.send(blocks(msg.substr(0, 5)) + blocks(msg.substr(5))));
    ASSERT_EQ(conn.read_messages(), 0);
    QUV::QueuedMsgs_t got;
    conn.get_messages(got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(key_of(*got.front().get()), "IBM");
    EXPECT_EQ(conn.get_bytes_read_count(), msg.size() + 4);
    EXPECT_NE(got.front().get()->get_msg_time(), 0u);
}

// F_GETFD fails on a closed descriptor and changes nothing on an open one. The system may give a
// number out again, so the answer is only good while nothing else has been opened since.
bool descriptor_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(WakePairTest, EachEndWakesTheOtherAndTheDescriptorsGoWithThePair) {
    // The numbers are kept outside the inner scope so that they can still be checked after the
    // pair is gone.
    int ends[2] = {-1, -1};
    {
        QUV::WakePair pair;
        EXPECT_FALSE(pair.is_open());
        ASSERT_EQ(pair.open(), 0);
        ends[0] = pair.fd(QUV::WakePair::APP);
        ends[1] = pair.fd(QUV::WakePair::THREAD);
        EXPECT_EQ(pair.open(), 0);  // made once
        EXPECT_EQ(pair.fd(QUV::WakePair::APP), ends[0]);
        for (QUV::WakePair::End from : {QUV::WakePair::APP, QUV::WakePair::THREAD}) {
            const QUV::WakePair::End to = from == QUV::WakePair::APP ? QUV::WakePair::THREAD : QUV::WakePair::APP;
            EXPECT_FALSE(pair.wait(to, 0));
            pair.wake_other(from, 9);
            EXPECT_TRUE(pair.wait(to, zelk_test::kBoundMs));
            EXPECT_FALSE(pair.wait(from, 0));  // nothing comes back to the writer
            pair.drain(to);
            EXPECT_FALSE(pair.wait(to, 0));
        }
        pair.close();
        EXPECT_FALSE(pair.is_open());
        EXPECT_FALSE(descriptor_open(ends[0]));
        EXPECT_FALSE(descriptor_open(ends[1]));
        // The pair can be opened again after close(). Leaving the scope with it open shows that
        // the destructor closes both ends too.
        ASSERT_EQ(pair.open(), 0);
        ends[0] = pair.fd(QUV::WakePair::APP);
        ends[1] = pair.fd(QUV::WakePair::THREAD);
    }
    EXPECT_FALSE(descriptor_open(ends[0]));
    EXPECT_FALSE(descriptor_open(ends[1]));
}

TEST(ControlLines, KeysMatchWholeNames) {
    struct Case {
        std::string key;
        int error;
        int result;
        const char* log;
        int retry_after;  // connect_retry_timer_curr afterwards
    };
    // The near misses matter: KI is the start of KILL, while KA_REQX and KILLER begin with real
    // names. Matching by prefix would answer the one and end the process on the other. For
    // RECONNECT the error code is the delay: 30 and -5 are stored as given, and 2000000000 is cut
    // to 3600.
    const std::vector<Case> cases = {
        {"KA_RESP", 0, 0, "", 15},
        {"KI", 0, 0, "Unknown control message type: KI; Ignoring.", 15},
        {"", 0, 0, "Unknown control message type: ; Ignoring.", 15},
        {"KA_REQX", 0, 0, "Unknown control message type: KA_REQX; Ignoring.", 15},
        {"KILLER", 0, 0, "Unknown control message type: KILLER; Ignoring.", 15},
        {"RECONNECT", 30, QUV::RT_E_NO_CONN, "Received a Reconnect request", 30},
        {"RECONNECT", -5, QUV::RT_E_NO_CONN, "Received a Reconnect request", -5},
        // The delay is bounded by an hour.
        {"RECONNECT", 2000000000, QUV::RT_E_NO_CONN, "Received a Reconnect request", 3600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " " + std::to_string(c.error));
        // A new connection for each case puts the retry timer back to its starting value of 15,
        // which the unknown keys must leave unchanged.
        ConsumerConnection conn;
        RT_Message line;
        line.set_key(c.key.c_str());
        if (c.error) line.set_error(static_cast<QUV::rt_errno>(c.error), "x");
        zelk_test::LogCapture log;
        EXPECT_EQ(conn.handle_line_ctrl_msg(line), c.result);
        EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        EXPECT_EQ(conn.connect_retry_timer_curr, c.retry_after);
        QueuedMsgs_t posted;
        conn.get_messages(posted);
        if (c.key == "RECONNECT") {
            ASSERT_EQ(posted.size(), 1u);
            EXPECT_EQ(key_of(*posted.front().get()), "RECONNECTING");
        } else {
            EXPECT_TRUE(posted.empty());
        }
    }
}

TEST(ControlLines, KillEndsTheProcessWithStatus0) {
    // Handling KILL exits the process, so it runs in a child; otherwise it would end the whole
    // test program.
    zelk_test::ChildResult r = zelk_test::run_in_child([] {
        ConsumerConnection conn;
        RT_Message line;
        line.set_key("KILL");
        line.set_error(QUV::RT_E_UNKNOWN, "going away");
        conn.handle_line_ctrl_msg(line);
        // Reached only if the process was not ended. The 3 keeps that case apart from the expected
        // exit status 0.
        return 3;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find("Received a KILL message"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("KILL reason: going away; err: -51"), std::string::npos);
    EXPECT_NE(r.err.find("Exiting"), std::string::npos);
}

TEST(AttachSocket, RefusesAUserThatIsNoDescriptorNumber) {
    struct Case {
        std::string user;
        const char* log;
    };
    // 7x has digits followed by other text, -1 is a number but no descriptor, and 99999999999 is
    // beyond the range of a 32-bit int. The caller gets the same error for them all, and only the
    // log gives the exact reason.
    const std::vector<Case> cases = {
        {"", "RT: connect() waiting for new socket attachment"},
        {"7x", "RT: connect() socket to attach is not a descriptor number"},
        {"-1", "RT: connect() socket to attach is not a descriptor number"},
        {"99999999999", "RT: connect() socket to attach is not a descriptor number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        ConsumerConnection conn;
        QUV::ConnectionInfo ci;
        // This host name selects attaching in place of a network connection, and the user then
        // holds the descriptor number as text.
        ci.host = "&attach_socket&";
        ci.user = c.user;
        conn.connection_infos.assign(1, ci);
        zelk_test::LogCapture log;
        RT_Message auth;
        EXPECT_EQ(conn.connect(&auth), QUV::RT_E_INVAL);
        EXPECT_EQ(auth.get_error(), QUV::RT_E_INVAL);
        EXPECT_STREQ(auth.get_error_description(), "waiting for new socket attachment");
        EXPECT_EQ(conn.server_sock, -1);
        EXPECT_EQ(conn.get_connected_host(), nullptr);
        EXPECT_NE(log.text().find(c.log), std::string::npos);
    }
}

TEST(AttachSocket, AnAttachedSocketIsUsedOnce) {
    Pair pair;
    const int fd = pair.give_conn_end();
    ConsumerConnection conn;
    attach(conn, fd);
    RT_Message auth;
    ASSERT_EQ(conn.connect(&auth), 0);
    EXPECT_EQ(conn.server_sock, fd);
    EXPECT_STREQ(conn.get_connected_host(), "&attach_socket&");
    EXPECT_EQ(field(auth, 8999), "&attach_socket&");
    // The user that named the descriptor is gone, so a reconnection cannot reuse it.
    EXPECT_EQ(conn.connection_infos[0].user, "");
    // After the disconnect the connection entry is still there but names no descriptor, so the
    // second connect() fails until a new socket is attached.
    conn.disconnect();
    EXPECT_EQ(conn.connect(&auth), QUV::RT_E_INVAL);
    EXPECT_STREQ(auth.get_error_description(), "waiting for new socket attachment");
}

// A listener that accepts and never answers: the login waits for the init message.
TEST(Handshake, CloseEndsAWaitingLoginAtOnce) {
    Listener listener;
    const int port = listener.port();

    Hooks hooks;
    ConsumerConnection conn;
    ASSERT_EQ(conn.set_connection_info(("u:p@127.0.0.1:" + std::to_string(port)).c_str()), 0);
    conn.set_notify_function(nullptr, &hooks, &Hooks::on_create, &Hooks::on_destroy, nullptr);
    RT_Message auth;
    // With true, open() returns while the login is still going on, which lets the test close the
    // connection in the middle of it.
    ASSERT_EQ(conn.open(true, &auth), QUV::RT_NO_ERROR);
    // Accepting first makes sure that the connection was really made before close() is called.
    const int accepted = listener.accept_one();
    ASSERT_GE(accepted, 0);
    // close() runs on its own thread so that the time it takes can be held against the limit.
    std::future<QUV::rt_errno> closing = std::async(std::launch::async, [&conn] { return conn.close(false); });
    ASSERT_EQ(closing.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
    EXPECT_EQ(closing.get(), QUV::RT_NO_ERROR);
    EXPECT_EQ(hooks.destroyed.load(), 1);
    EXPECT_EQ(conn.server_sock, -1);
    // Nothing was posted: the attempt ended by the close.
    EXPECT_EQ(conn.get_num_messages(), 0u);
    ::close(accepted);
}

// Only time spent waiting counts against the login budget, to the millisecond: a server that
// keeps the line busy with empty blocks for a third of a second, across a turn of the wall
// clock's second, then hangs up, ends a one-second attempt on the closed line, not on the budget.
TEST(Handshake, LoginBudgetCountsTheTimeWaitedNotClockSeconds) {
    Listener listener;
    ConsumerConnection conn;
    ASSERT_EQ(conn.set_connection_info(("u:p@127.0.0.1:" + std::to_string(listener.port())).c_str()), 0);
    // The login may wait for one second in all. The peer keeps the line busy for 6 * 60 ms = 360
    // ms, so the budget can't run out if time is measured properly.
    conn.connect_wait_time_param = 1;
    // open(false) blocks this thread until the login ends, so the server side has to run on
    // another one.
    std::future<bool> peer = std::async(std::launch::async, [&listener] {
        const int fd = listener.accept_one();
        if (fd < 0) return false;
        bool sent = true;
        for (int i = 0; i < 6 && sent; ++i) {
            // An empty block is a header with no content: it wakes the reader but never completes
            // the init message.
            sent = zelk_test::send_all(fd, hex_bytes("00 00"));
            usleep(60 * 1000);
        }
        ::close(fd);
        return sent;
    });
    // Start 0.8 s into a wall-clock second, so that the exchange spans the next one.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Adding a full second before the modulo keeps the value from going negative once 0.8 s have
    // passed. At 0.3 s it gives 0.5 s, at 0.9 s it gives 0.9 s. The result is always below one
    // second, a range usleep accepts.
    const long to_start_ns = (800000000L - now.tv_nsec + 1000000000L) % 1000000000L;
    usleep(static_cast<useconds_t>(to_start_ns / 1000));

    RT_Message auth;
    const QUV::rt_errno rc = conn.open(false, &auth);
    // True means that all six blocks were sent, so the login did not give up early. The
    // description then names the step at which the attempt ended.
    EXPECT_TRUE(peer.get());
    EXPECT_NE(rc, 110);
    EXPECT_STREQ(auth.get_error_description(), "Reading init message");
    conn.close(false);
}

}  // namespace
