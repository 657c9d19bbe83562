// The bus's bounds, its shutdown, reopening on another address, plain-UDP mode, fork and the
// MailBox adapter. Changes that last for the process run in forked children.

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "po_test_util.h"
#include "test_support.h"
#include "zelk/Logger.h"
#include "zelk/PostOffice.h"
#include "zelk/private/PostOfficeMessage.h"

using namespace QUV;
using po_test::count_of;
using po_test::count_sockets_on_port;
using po_test::datagram;
using zelk_test::wait_until;
using po_test::Fields;
using po_test::Inbox;
using po_test::kGroup;
using po_test::my_pid;
using po_test::RawPeer;
using po_test::Sub;
namespace bounds = QUV::detail::postoffice;

namespace {

// Initialized before main runs the tests; the raw peers, the socket counts and the address checks
// below use this same port.
const int g_port = po_test::use_own_bus_port();

// Builds a datagram addressed to this process. The token stands where a sender's pid would, so the
// answers come back addressed to it, and a barrier given that token can collect them apart from
// its own traffic.
std::string to_me(const std::string& token, const std::string& subject, const std::string& body = "") {
    return datagram({"x", my_pid(), "Raw", token, subject, body});
}

// Counts the negative replies that report a full queue. Datagrams that do not parse are skipped,
// and the body is compared whole, so a reworded error text would make the count 0.
size_t queue_full_naks(const std::vector<std::string>& seen) {
    size_t n = 0;
    for (const std::string& d : seen) {
        Fields f;
        if (po_test::parse(d, &f) && f.body == "ERROR: Delivery queue full, message dropped") ++n;
    }
    return n;
}

// Takes the number after "Threads:" (8 characters) in the process status; atoi skips the blank
// between them, so "Threads:", a tab and "5" gives 5. Returns -1 when the entry is not found.
int thread_count() {
    std::string status = zelk_test::read_file("/proc/self/status");
    size_t p = status.find("Threads:");
    return p == std::string::npos ? -1 : atoi(status.c_str() + p + 8);
}

// Reads the scheduler state letter of a thread of this process. The thread's name stands in
// parentheses and may itself hold ')' or spaces, so the search runs from the end: in "12 (a) b) S
// 1" the last ')' is followed by a space and then 'S'. '?' means that no state could be read.
char thread_state(long tid) {
    std::string stat = zelk_test::read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    size_t p = stat.rfind(')');
    return p == std::string::npos || p + 2 >= stat.size() ? '?' : stat[p + 2];
}

// A UDP port for a second bus address, kept reserved for the life of the process.
int second_port() {
    // The first call reserves the port and later calls return the same one. The test below calls
    // it before it forks, so that the reservation belongs to the parent and the child gets the
    // number by value.
    static int port = po_test::reserve_udp_port();
    return port;
}

// Callbacks that stay inside until the test lets them go.
struct Gate {
    // Guards open and both counters; cv is notified after each change to them.
    std::mutex mx;
    std::condition_variable cv;
    bool open = false;
    size_t entered = 0;
    size_t done = 0;

    static void cb(unsigned, const std::string&, const std::string&, const std::string&, void* closure) {
        Gate* g = static_cast<Gate*>(closure);
        std::unique_lock<std::mutex> lock(g->mx);
        ++g->entered;
        g->cv.notify_all();
        // Waiting gives up the mutex, so many callbacks can be inside at once and still be
        // counted. The 30 second limit lets a delivery thread go even if nobody opens the gate;
        // done is counted in that case too.
        g->cv.wait_for(lock, std::chrono::seconds(30), [g] { return g->open; });
        ++g->done;
        g->cv.notify_all();
    }
    // The counter must be passed by reference: the predicate reads entered or done again under the
    // lock after each wakeup, where a copy would never change. False means that the bound passed
    // before the counter reached n.
    bool wait(size_t& counter, size_t n) {
        std::unique_lock<std::mutex> lock(mx);
        return cv.wait_for(lock, std::chrono::milliseconds(po_test::kBoundMs), [&] { return counter >= n; });
    }
    // One way: nothing closes the gate again, so callbacks that come later pass straight through,
    // and a second release changes nothing.
    void release() {
        std::lock_guard<std::mutex> lock(mx);
        open = true;
        cv.notify_all();
    }
};

// In a forked child: a post of its own reaches its own subscription. 0 when it does.
int child_posts_to_itself() {
    // Declared before the subscription, and so destroyed after it, because the subscription holds
    // a pointer to it.
    Inbox mine;
    Sub sub("CHILD.*", Inbox::cb, &mine, true, true);
    CHILD_CHECK(sub.rc == 0);
    CHILD_CHECK(PostOffice::post("", "child.x", "c") == 0);
    CHILD_CHECK(mine.wait_count(1));
    // rfind with position 0 can match at the start only, so this tests that the sender begins with
    // the pid and a colon.
    CHILD_CHECK(mine.items()[0].from.rfind(my_pid() + ":", 0) == 0);
    return 0;
}

// Failures inside a forked child do not reach gtest in the parent, so they come back as an exit
// code and text. A child killed by a signal fails the first check, which prints the signal.
void expect_child_ok(const zelk_test::ChildResult& r) {
    EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace

// The subscription is not thread-safe, so its deliveries wait for dispatch(), which the loop does
// not call. Sending three more than the bound must therefore give exactly three refusals.
TEST(PoBounds, DeliveriesWaitingForDispatchAreBounded) {
    PO_REQUIRE_NETNS();
    RawPeer raw(g_port);
    Inbox inbox;
    Sub flood("FLOOD.*", Inbox::cb, &inbox, true, false);
    ASSERT_EQ(flood.rc, 0);
    zelk_test::LogCapture log;
    std::vector<std::string> seen;
    const size_t total = bounds::kMaxQueuedForDispatch + 3;
    for (size_t i = 1; i <= total; ++i) {
        raw.send(to_me("7901", "flood.x", std::to_string(i)));
        // Paced so that no socket buffer on the way overflows.
        if (i % 50 == 0) {
            ASSERT_TRUE(raw.barrier("7902", &seen, {"7901"}));
        }
    }
    // The barriers in the loop fall on multiples of 50; this one covers the remainder, so that
    // every message has been handled before the refusals are counted.
    ASSERT_TRUE(raw.barrier("7903", &seen, {"7901"}));
    EXPECT_EQ(queue_full_naks(seen), 3u);
    EXPECT_EQ(count_of(log.text(), "dispatch delivery queue full"), 1u) << "one warning for the whole episode";

    EXPECT_EQ(PostOffice::dispatch(0), 0);
    std::vector<po_test::Delivery> got = inbox.items();
    ASSERT_EQ(got.size(), bounds::kMaxQueuedForDispatch);
    // Bodies are numbered from 1, so the last one kept carries the bound itself, and the refused
    // ones are the bound plus 1, 2 and 3.
    EXPECT_EQ(got.back().body, std::to_string(bounds::kMaxQueuedForDispatch)) << "the first ones are kept";

    // Room again: the next one is taken.
    raw.send(to_me("7904", "flood.y"));
    // The refusals collected above must go, so that the size below counts only what answers 7904.
    seen.clear();
    ASSERT_TRUE(raw.barrier("7905", &seen, {"7904"}));
    EXPECT_EQ(seen.size(), 1u);
}

TEST(PoBounds, ThreadSafeDeliveriesRunOnABoundedSetOfThreads) {
    PO_REQUIRE_NETNS();
    RawPeer raw(g_port);
    Gate gate;
    // Opens the gate on every way out, including the early return of a failed ASSERT, which would
    // otherwise leave callbacks blocked until their own timeout. Declared after the gate, so it
    // runs while the gate still exists.
    struct Release {
        Gate& g;
        ~Release() { g.release(); }
    } release{gate};
    Sub slow("SLOW.*", Gate::cb, &gate, true, true);
    ASSERT_EQ(slow.rc, 0);
    // Read before the first delivery, so that threads already running do not count against the
    // bound.
    const int threads_before = thread_count();
    zelk_test::LogCapture log;

    for (size_t i = 0; i < bounds::kMaxDeliveryThreads; ++i) raw.send(to_me("8001", "slow.x"));
    // Every delivery thread must be held inside a callback before more is sent. Otherwise some of
    // the first messages could still be waiting, and the number refused below would not be exactly
    // three.
    ASSERT_TRUE(gate.wait(gate.entered, bounds::kMaxDeliveryThreads));
    std::vector<std::string> seen;
    for (size_t i = 1; i <= bounds::kMaxPendingThreaded + 3; ++i) {
        raw.send(to_me("8001", "slow.x"));
        if (i % 50 == 0) {
            ASSERT_TRUE(raw.barrier("8002", &seen, {"8001"}));
        }
    }
    ASSERT_TRUE(raw.barrier("8003", &seen, {"8001"}));
    EXPECT_EQ(queue_full_naks(seen), 3u);
    EXPECT_EQ(count_of(log.text(), "thread-safe delivery queue full"), 1u);
    // Measured while the gate is closed, when the delivery threads are all busy and a further
    // message would tempt the bus to start another.
    EXPECT_LE(thread_count(), threads_before + static_cast<int>(bounds::kMaxDeliveryThreads));

    gate.release();
    // The running and the waiting deliveries all finish; the three refused ones never reach the
    // callback, so they are not part of the sum.
    EXPECT_TRUE(gate.wait(gate.done, bounds::kMaxDeliveryThreads + bounds::kMaxPendingThreaded));
}

// The subscription is kept across shutdown() on purpose: while it exists the state stays, and the
// address can still be read. Removing it ends the state, after which the address reads as 0 and 0.
TEST(PoShutdown, AfterShutdownOnlyUnsubscribeWorksAndTheLastOneEndsTheState) {
    PO_REQUIRE_NETNS();
    expect_child_ok(zelk_test::run_in_child([] {
        zelk_test::LogCapture log;
        Inbox inbox;
        unsigned id = 0, other = 0;
        CHILD_CHECK(PostOffice::subscribe("KEEP", "", Inbox::cb, &inbox, &id, true, false) == 0);
        sys_socket_t notify = SYS_INVALID_SOCKET;
        CHILD_CHECK(PostOffice::get_notify_socket(&notify) == 0);
        // Counted while the bus socket is open; the drop by exactly one below is that socket
        // closing.
        const int before = count_sockets_on_port(g_port);

        CHILD_CHECK(PostOffice::shutdown() == 0);
        // The reader wakes at once and closes the bus socket itself.
        CHILD_CHECK(wait_until([&] { return count_sockets_on_port(g_port) == before - 1; }));
        CHILD_CHECK(PostOffice::post("", "X", "") == -1);
        CHILD_CHECK(PostOffice::subscribe("Y", "", Inbox::cb, &inbox, &other, true, false) == -1);
        CHILD_CHECK(PostOffice::dispatch(0) == -1);
        CHILD_CHECK(PostOffice::set_application_name("n") == -1);
        CHILD_CHECK(PostOffice::set_listen_address(0, 1) == -1);
        // Starts as a value other than the invalid one, to show that the failing call overwrites
        // it.
        sys_socket_t s = 5;
        CHILD_CHECK(PostOffice::get_notify_socket(&s) == -1);
        CHILD_CHECK(s == SYS_INVALID_SOCKET);
        unsigned ip = 0;
        unsigned short port = 0;
        PostOffice::get_listen_address(&ip, &port);
        CHILD_CHECK(ip == kGroup && port == g_port);
        CHILD_CHECK(PostOffice::shutdown() == 0);

        // The first call removes the last subscription; the same id is then unknown and is
        // refused.
        CHILD_CHECK(PostOffice::unsubscribe(id) == 0);
        CHILD_CHECK(PostOffice::unsubscribe(id) == -1);
        PostOffice::get_listen_address(&ip, &port);
        CHILD_CHECK(ip == 0 && port == 0);
        CHILD_CHECK(zelk_shutdown_postoffice() == 0);

        const std::string text = log.text();
        // One record for each refused call above. The newline is part of the text, so nothing may
        // follow the message on its line.
        for (const char* record :
             {"PostOffice: shutdown called, post() ignored\n", "PostOffice: shutdown called, subscribe ignored\n",
              "PostOffice: shutdown called, dispatch ignored\n", "PostOffice: shutdown called, set_app_name ignored\n",
              "PostOffice: shutdown called, set_listen_address ignored\n",
              "PostOffice: shutdown called, get_notify_socket ignored\n"})
            CHILD_CHECK(text.find(record) != std::string::npos);
        CHILD_CHECK(text.find("PostOffice: cleaned up invalid subid:" + std::to_string(id) + "\n") != std::string::npos);
        return 0;
    }));
}

TEST(PoShutdown, ShutdownOfAnUnusedBusAndTwice) {
    // The child starts with a clean bus state, as the fork tests check, so the bus is unused here
    // even when earlier tests in the parent have used it.
    expect_child_ok(zelk_test::run_in_child([] {
        zelk_test::LogCapture log;
        Logger::set_debug(DEB_TRACE);
        CHILD_CHECK(PostOffice::shutdown() == 0);
        CHILD_CHECK(PostOffice::shutdown() == 0);
        // Both start at 1, so that the zeros checked below must have been written by the call.
        unsigned ip = 1;
        unsigned short port = 1;
        PostOffice::get_listen_address(&ip, &port);
        CHILD_CHECK(ip == 0 && port == 0);
        CHILD_CHECK(PostOffice::post("", "X", "") == -1);
        CHILD_CHECK(PostOffice::unsubscribe(0) == -1);
        // After shutdown the pair must still return; a lock left held would hang the child here.
        PostOffice::lock();
        PostOffice::unlock();
        const std::string text = log.text();
        CHILD_CHECK(text.find("PostOffice is shutting down...\n") != std::string::npos);
        CHILD_CHECK(text.find("PostOffice: shutdown called already\n") != std::string::npos);
        return 0;
    }));
}

namespace {

// A plain int is enough, because the callback runs inside dispatch(), on the thread that later
// reads the count.
int g_shutdown_calls = 0;

void shut_down_from_callback(unsigned, const std::string&, const std::string&, const std::string&, void*) {
    ++g_shutdown_calls;
    PostOffice::shutdown();
}

// Takes one notification off the socket, waiting up to the bound. The buffer is larger than the 4
// bytes expected, so that a longer read is told apart from a right one.
bool read_notification(sys_socket_t s) {
    struct pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, po_test::kBoundMs) != 1) return false;
    char buf[16];
    return recv(s, buf, sizeof buf, 0) == 4;
}

}  // namespace

// Both messages are awaited before dispatch() starts, so two deliveries are queued. The callback
// for the first shuts the bus down, and dispatch() must then return -1 with the second one not
// delivered: the count stays at 1.
TEST(PoShutdown, ShutdownInsideDispatchStopsItAfterThatCallback) {
    PO_REQUIRE_NETNS();
    expect_child_ok(zelk_test::run_in_child([] {
        zelk_test::LogCapture log;
        unsigned id;
        CHILD_CHECK(PostOffice::subscribe("SD.*", "", shut_down_from_callback, nullptr, &id, true, false) == 0);
        sys_socket_t notify;
        CHILD_CHECK(PostOffice::get_notify_socket(&notify) == 0);
        CHILD_CHECK(PostOffice::post("", "sd.a", "") == 0);
        CHILD_CHECK(read_notification(notify));
        CHILD_CHECK(PostOffice::post("", "sd.b", "") == 0);
        CHILD_CHECK(read_notification(notify));
        CHILD_CHECK(PostOffice::dispatch(0) == -1);
        CHILD_CHECK(g_shutdown_calls == 1);
        CHILD_CHECK(log.text().find("PostOffice: shutdown called during dispatch\n") != std::string::npos);
        CHILD_CHECK(PostOffice::unsubscribe(id) == 0);
        return 0;
    }));
}

TEST(PoListenAddress, ReopeningMovesTheBusAndTheOldReaderClosesItsSocket) {
    PO_REQUIRE_NETNS();
    const int p2 = second_port();
    expect_child_ok(zelk_test::run_in_child([p2] {
        RawPeer raw2(p2);
        Inbox inbox;
        Sub sub("LA.*", Inbox::cb, &inbox, true, true);
        CHILD_CHECK(sub.rc == 0);
        const int before = count_sockets_on_port(g_port);
        zelk_test::LogCapture log;
        CHILD_CHECK(PostOffice::set_listen_address(kGroup, static_cast<unsigned short>(p2)) == 0);
        CHILD_CHECK(log.text().find("set_listen_address called after PostOffice thread started\n") != std::string::npos);
        // The old reader closes its socket on its own thread, some time after the call returns, so
        // the count is polled rather than checked once.
        CHILD_CHECK(wait_until([&] { return count_sockets_on_port(g_port) == before - 1; }));
        unsigned ip = 0;
        unsigned short port = 0;
        PostOffice::get_listen_address(&ip, &port);
        CHILD_CHECK(ip == kGroup && port == p2);
        // Built in the child, so it carries the child's pid as destination. Its arrival shows that
        // the subscription made before the move is served at the new address.
        raw2.send(to_me("8101", "la.x", "moved"));
        CHILD_CHECK(inbox.wait_count(1));
        CHILD_CHECK(inbox.items()[0].body == "moved");
        CHILD_CHECK(raw2.barrier("8102"));
        return 0;
    }));
}

TEST(PoListenAddress, PlainUdpModeJoinsNoGroupAndStillReachesItself) {
    PO_REQUIRE_NETNS();
    expect_child_ok(zelk_test::run_in_child([] {
        // A port that nothing else binds: plain datagrams reach a single socket.
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        // Port 0 lets the kernel pick a free port, which getsockname() then reports. The socket is
        // closed so that the bus can bind that port itself.
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        close(fd);
        const unsigned short p3 = ntohs(a.sin_port);

        // Set before the first subscription, so the bus opens at this address from the start.
        // Address 0 selects the mode without a multicast group.
        CHILD_CHECK(PostOffice::set_listen_address(0, p3) == 0);
        Inbox inbox;
        Sub sub("PLAIN.*", Inbox::cb, &inbox, true, true);
        CHILD_CHECK(sub.rc == 0);
        unsigned ip = 1;
        unsigned short port = 0;
        PostOffice::get_listen_address(&ip, &port);
        CHILD_CHECK(ip == 0 && port == p3);
        CHILD_CHECK(PostOffice::post("", "plain.x", "b") == 0);
        CHILD_CHECK(inbox.wait_count(1));
        CHILD_CHECK(inbox.items()[0].subject == "PLAIN.X");
        return 0;
    }));
}

TEST(PoFork, TheChildStartsWithACleanBusState) {
    PO_REQUIRE_NETNS();
    RawPeer raw(g_port);
    Inbox queued;
    Sub q("FORK.*", Inbox::cb, &queued, true, false);
    ASSERT_EQ(q.rc, 0);
    raw.send(to_me("8201", "fork.one"));
    ASSERT_TRUE(raw.barrier("8202"));

    // Another thread holds the bus lock while this one forks; it lets go once this thread
    // sleeps, which is where fork waits for it.
    std::atomic<bool> locked(false), forking(false);
    // Taken outside the lambda, since it must name the thread that forks and not the holder.
    const long main_tid = syscall(SYS_gettid);
    std::thread holder([&] {
        PostOffice::lock();
        locked = true;
        wait_until([&] { return forking.load(); });
        // Capped at 2 seconds: if the forking thread is not seen asleep by then, the lock is let
        // go anyway and fork can go on.
        wait_until([&] { return thread_state(main_tid) == 'S'; }, 2000);
        PostOffice::unlock();
    });
    ASSERT_TRUE(wait_until([&] { return locked.load(); }));
    const int parent_sockets = count_sockets_on_port(g_port);
    // Raised last before the fork. Earlier, the holder could take some other short sleep of this
    // thread for the wait in fork and let the lock go too soon.
    forking = true;
    zelk_test::ChildResult r = zelk_test::run_in_child([&] {
        // The holder thread does not exist in the child, so a mutex copied in its locked state
        // would block here for good.
        PostOffice::lock();
        PostOffice::unlock();
        // The parent's bus socket is not kept open in the child.
        CHILD_CHECK(count_sockets_on_port(g_port) == parent_sockets - 1);
        // The parent's queued delivery is not the child's.
        CHILD_CHECK(PostOffice::dispatch(0) == 0);
        // This is the child's copy of the inbox, still empty because the dispatch above had
        // nothing to deliver.
        CHILD_CHECK(queued.size() == 0);
        // The child's first post opens its own socket and starts its own reader.
        return child_posts_to_itself();
    });
    holder.join();
    expect_child_ok(r);

    // The parent's bus is as it was.
    EXPECT_TRUE(raw.barrier("8203"));
    EXPECT_EQ(PostOffice::dispatch(0), 0);
    // The delivery queued before the fork is still the parent's, and this process receives it
    // once.
    EXPECT_EQ(queued.size(), 1u);
}

TEST(PoFork, TheChildUsesTheBusWhetherOrNotTheForkingThreadHeldItsLock) {
    PO_REQUIRE_NETNS();
    Inbox warm;
    Sub w("WARM.*", Inbox::cb, &warm, true, true);
    ASSERT_EQ(w.rc, 0);
    ASSERT_EQ(PostOffice::post("", "warm.x", "w"), 0);  // the parent's reader runs
    ASSERT_TRUE(warm.wait_count(1));
    for (bool held : {false, true}) {
        // A lock held across the fork is held in both processes, so each gives up its own: the
        // child first thing in its function, the parent after the child has ended.
        if (held) PostOffice::lock();
        zelk_test::ChildResult r = zelk_test::run_in_child([held] {
            if (held) PostOffice::unlock();
            return child_posts_to_itself();
        });
        if (held) PostOffice::unlock();
        SCOPED_TRACE(held ? "forked holding the bus lock" : "forked without the bus lock");
        expect_child_ok(r);
    }
    // The parent's bus still delivers.
    ASSERT_EQ(PostOffice::post("", "warm.y", "w"), 0);
    // The inbox keeps its count, so 2 is the message before the loop plus this one.
    EXPECT_TRUE(warm.wait_count(2));
}

namespace {

struct Box : PostOffice::MessageVirtualCB {
    Inbox in;
    void onMessage(const std::string& from, const std::string& subject, const std::string& body) override {
        // The interface passes no subscription id, so 0 stands in for it.
        Inbox::cb(0, from, subject, body, &in);
    }
};

}  // namespace

TEST(PoMailBox, DeliversToItsInterfaceUntilClearedOrDestroyed) {
    // Without an interface there is nothing to deliver to, so no subscription is made and the id
    // stays invalid.
    PostOffice::MailBox refused("MAIL.*", "", nullptr);
    EXPECT_EQ(refused.sub_id, PostOffice::INVALID_SUBSCRIPTION_ID);

    PO_REQUIRE_NETNS();
    ASSERT_EQ(PostOffice::set_application_name("PoTest"), 0);
    Box box;
    Inbox naks;
    // A message that nobody takes comes back to its sender as a negative reply under this prefix.
    // Catching those shows that a mailbox no longer receives, without waiting for something that
    // must not happen.
    Sub catcher("%REPLY.NAK.MAIL.>", Inbox::cb, &naks, true, true);
    {
        // The pattern is given in lower case: subjects match regardless of case and arrive in
        // capitals, while the application name arrives in small letters.
        PostOffice::MailBox cleared("mail.*", "mail help", &box, true, true);
        ASSERT_NE(cleared.sub_id, PostOffice::INVALID_SUBSCRIPTION_ID);
        ASSERT_EQ(PostOffice::post("", "mail.x", "b"), 0);
        ASSERT_TRUE(box.in.wait_count(1));
        po_test::Delivery d = box.in.items()[0];
        EXPECT_EQ(d.from, my_pid() + ":potest");
        EXPECT_EQ(d.subject, "MAIL.X");
        EXPECT_EQ(d.body, "b");
        cleared.clear();
        EXPECT_EQ(cleared.sub_id, PostOffice::INVALID_SUBSCRIPTION_ID);
        ASSERT_EQ(PostOffice::post("", "mail.y", ""), 0);
        ASSERT_TRUE(naks.wait_count(1));

        // Delivered through dispatch() this time, and destroyed at the end of the block without
        // clear(), so the destructor has to unsubscribe.
        PostOffice::MailBox scoped("mail.*", "", &box, true, false);
        ASSERT_NE(scoped.sub_id, PostOffice::INVALID_SUBSCRIPTION_ID);
    }
    ASSERT_EQ(PostOffice::post("", "mail.z", ""), 0);
    ASSERT_TRUE(naks.wait_count(2));
    EXPECT_EQ(naks.items()[1].subject, "%REPLY.NAK.MAIL.Z");
    EXPECT_EQ(PostOffice::dispatch(0), 0);
    // Still just mail.x: mail.y came after clear() and mail.z after the destructor, and the
    // dispatch above found nothing left for the box.
    EXPECT_EQ(box.in.size(), 1u);
}
