// The bus in one process against a raw peer: bytes on the wire, the reader's checks, replies,
// deliveries, notifications and the help answer.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include "po_test_util.h"
#include "test_support.h"
#include "zelk/PostOffice.h"
#include "zelk/sys/networking.h"

using namespace QUV;
using po_test::be16;
using po_test::count_of;
using po_test::datagram;
using po_test::Fields;
using po_test::hex_bytes;
using po_test::Inbox;
using po_test::my_pid;
using po_test::RawPeer;
using po_test::Sub;
using po_test::to_me;

namespace {

// Drives the bus inside this process and looks at it from two sides: a RawPeer sends hand-made
// datagrams and reads what goes over the wire, while Inbox callbacks record what subscribers
// receive. A raw datagram is handled only when the bus is open, so tests that begin with one first
// hold a subscription. Source pids such as 7101 are invented and serve as tokens: an answer is
// addressed to the pid it answers, which tells the replies apart. To show that something is not
// answered, a test sends a barrier after it and checks that only the barrier's answer came.
// Subscriptions and the application name are state of the whole process.
const int g_port = po_test::use_own_bus_port();

// The name is set again by each test that depends on it, so that the test also works when run
// alone. A failed ASSERT here leaves only this helper; the calling test goes on.
void name_this_process() {
    ASSERT_EQ(PostOffice::set_application_name("PoTest"), 0);
}

// A real function although it does nothing, because subscribe refuses a null callback with 22.
void ignore(unsigned, const std::string&, const std::string&, const std::string&, void*) {}

// The bus opens with the first subscription or post; a raw peer's datagrams need it open.
class OpenBus {
public:
    // The two flags say that the subscriber replies itself, which spares senders a negative reply,
    // and that its deliveries wait for dispatch and are not run on the bus's thread.
    OpenBus() : m_sub("TEST.KEEPS.THE.BUS.OPEN", ignore, nullptr, true, false) {}
    bool ok() const { return m_sub.rc == 0; }

private:
    Sub m_sub;
};

// Datagrams that do not parse are left out, so the result can be shorter than its input.
std::vector<Fields> parsed(const std::vector<std::string>& seen) {
    std::vector<Fields> out;
    for (const std::string& d : seen) {
        Fields f;
        if (po_test::parse(d, &f)) out.push_back(f);
    }
    return out;
}

}  // namespace

TEST(PoWire, PostWritesTheDatagramByteForByte) {
    PO_REQUIRE_NETNS();
    name_this_process();
    RawPeer raw(g_port);
    ASSERT_EQ(PostOffice::post("1234:Other", "Sub.x", "hi"), 0);
    std::string d;
    // The raw peer sees the subject before any receiver has put it in upper case, so it is matched
    // as posted.
    ASSERT_TRUE(raw.find([](const Fields& f) { return f.src_pid == my_pid() && f.subject == "Sub.x"; }, &d));
    // Subject and destination go out as given; the sender is this pid and its lower-cased name.
    const std::string expected = hex_bytes("00 05 4f 74 68 65 72  00 04 31 32 33 34  00 06 70 6f 74 65 73 74") +
                                 be16(my_pid().size()) + my_pid() + hex_bytes("00 05 53 75 62 2e 78  00 02 68 69");
    EXPECT_EQ(d, expected);

    // An empty destination is this process itself.
    ASSERT_EQ(PostOffice::post("", "Self", ""), 0);
    ASSERT_TRUE(raw.find([](const Fields& f) { return f.src_pid == my_pid() && f.subject == "Self"; }, &d));
    EXPECT_EQ(d, hex_bytes("00 06 70 6f 74 65 73 74") + be16(my_pid().size()) + my_pid() + hex_bytes("00 06 70 6f 74 65 73 74") +
                     be16(my_pid().size()) + my_pid() + hex_bytes("00 04 53 65 6c 66  00 00"));
}

TEST(PoWire, RepliesOfTheBusSwapTheAddressesOfWhatTheyAnswer) {
    PO_REQUIRE_NETNS();
    OpenBus bus;
    ASSERT_TRUE(bus.ok());
    name_this_process();
    RawPeer raw(g_port);
    // Each answer goes back to "Raw" 7001 and comes from the destination as it was received.
    const std::string head = hex_bytes("00 03 52 61 77  00 04 37 30 30 31  00 07 64 65 73 74 61 70 70") +
                             be16(my_pid().size()) + my_pid();
    struct Case {
        const char* subject;
        const char* body;
        std::string reply;  // subject and body
    };
    // The destination comes back as "destapp" because it is put in lower case on receipt, while
    // "Raw" keeps its case. An unknown subject that begins with '_' still gets an ACK, with the
    // complaint in its body; an ordinary subject without a subscriber gets a NAK.
    const std::vector<Case> cases = {
        {"no.such", "",
         hex_bytes("00 12 25 52 45 50 4c 59 2e 4e 41 4b 2e 4e 4f 2e 53 55 43 48"
             "  00 28 45 52 52 4f 52 3a 20 4e 6f 20 73 75 62 73 63 72 69 70 74 69 6f 6e 73 20 66 6f 72 20 74 68"
             " 69 73 20 73 75 62 6a 65 63 74")},
        {"_heartbeat", "",
         hex_bytes("00 15 25 52 45 50 4c 59 2e 41 43 4b 2e 5f 48 45 41 52 54 42 45 41 54"
             "  00 0b 49 20 61 6d 20 61 6c 69 76 65 0a")},
        {"_Nope", "b",
         hex_bytes("00 10 25 52 45 50 4c 59 2e 41 43 4b 2e 5f 4e 4f 50 45"
             "  00 34 50 4f 3a 20 55 6e 6b 6e 6f 77 6e 20 69 6e 74 65 72 6e 61 6c 20 6d 65 73 73 61 67 65 3a 20"
             " 5f 4e 4f 50 45 2c 62 20 66 72 6f 6d 20 37 30 30 31 3a 52 61 77 0a")},
    };
    zelk_test::LogCapture log;
    for (const Case& c : cases) {
        raw.send(to_me("7001", c.subject, c.body, "DestApp"));
        std::string d;
        // All three answers go to 7001, so each is taken before the next request is sent.
        ASSERT_TRUE(raw.find([](const Fields& f) { return f.dest_pid == "7001"; }, &d)) << c.subject;
        EXPECT_EQ(d, head + c.reply) << c.subject;
    }
    std::string text = log.text();
    EXPECT_NE(text.find("WARN [") , std::string::npos) << text;
    EXPECT_NE(text.find("PO: Unknown internal message: _NOPE,b from 7001:Raw\n"), std::string::npos) << text;
}

TEST(PoReader, MalformedAndCutDatagramsAreDroppedWithARecord) {
    PO_REQUIRE_NETNS();
    OpenBus bus;
    ASSERT_TRUE(bus.ok());
    RawPeer raw(g_port);
    // A heartbeat of exactly 5000 bytes for this process, from pid 7102.
    std::string full = to_me("7102", "_HEARTBEAT");
    // The first call gives the size with an empty body; filling up the rest with 'p' brings the
    // datagram to 5000 bytes exactly. The second call starts afresh, so that the body's length is
    // written to match.
    full = to_me("7102", "_HEARTBEAT", std::string(5000 - full.size(), 'p'));
    ASSERT_EQ(full.size(), 5000u);
    std::string cut = full;
    // Before the last digit of the source pid stand 2 + 1 bytes for a one-letter destination
    // application, 2 and this process's pid, 2 + 3 for "Raw", 2 for the length of the source pid
    // and its first three digits: 15 bytes and the pid. Changing 7102 to 7101 keeps all lengths as
    // they were.
    cut[15 + my_pid().size()] = '1';  // the same from pid 7101
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The last case is a complete message in its first 5000 bytes. A reader that took a cut
    // datagram for a whole one would answer it to 7101, so the surplus byte has to be noticed.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"eleven bytes", hex_bytes("00 00 00 00 00 00 00 00 00 00 00")},
        {"ends after the fifth field", hex_bytes("00 00 00 00 00 00 00 00 00 01 53")},
        {"one byte after the body", to_me("7101", "_HEARTBEAT") + "z"},
        {"fields end at 5000 of 5001 bytes", cut + "z"},
    };
    zelk_test::LogCapture log;
    for (const Case& c : cases) raw.send(c.bytes);
    std::vector<std::string> seen;
    // The answer to 7103 shows that the reader has got past what was sent before it. Naming 7101
    // makes a wrong answer to one of the bad datagrams turn up in seen.
    ASSERT_TRUE(raw.barrier("7103", &seen, {"7101"}));
    EXPECT_EQ(seen.size(), 1u) << "only the barrier is answered";

    std::string text = log.text();
    const std::string from = "PO: Bad packet from 127.0.0.1:" + std::to_string(raw.source_port()) + " sz = ";
    for (size_t sz : {size_t(0), size_t(11), size_t(11), cases[3].bytes.size(), size_t(5001)})
        EXPECT_NE(text.find(from + std::to_string(sz) + "\n"), std::string::npos) << sz << "\n" << text;
    // Two cases share the size 11, so the search above cannot tell one record from two; the count
    // can.
    EXPECT_EQ(count_of(text, "PO: Bad packet from"), cases.size()) << text;

    // The same 5000 bytes without the extra one are a message.
    raw.send(full);
    EXPECT_TRUE(raw.await("7102"));
}

TEST(PoReader, AFloodOfBadDatagramsWritesFewShortRecordsAndCountsThoseLeftOut) {
    PO_REQUIRE_NETNS();
    OpenBus bus;
    ASSERT_TRUE(bus.ok());
    RawPeer raw(g_port);
    zelk_test::LogCapture log;
    // 5000 bytes whose first length runs past the end.
    const std::string bad = hex_bytes("ff ff") + std::string(4998, 'b');
    // Large enough for the running total to pass 1000 even when ten records are written: 1500 - 10
    // = 1490 are left out.
    const size_t kFlood = 1500;
    for (size_t i = 1; i <= kFlood; ++i) {
        raw.send(bad);
        // Paced so that no socket buffer on the way overflows.
        if (i % 10 == 0) {
            // The answer to the barrier means that the ten datagrams before it have been read, so
            // at most ten of 5000 bytes are under way at a time.
            ASSERT_TRUE(raw.barrier("7301"));
        }
    }
    const std::string text = log.text();
    // Allows 32 * 1500 = 48000 bytes of log for 7.5 million bytes received.
    EXPECT_LE(text.size() / kFlood, 32u) << "bytes of log per bad datagram";
    // Each record dumps its datagram once, and no more than its first 256 bytes.
    const size_t records = count_of(text, "PO: Bad packet from 127.0.0.1:");
    EXPECT_LE(records, 10u);
    EXPECT_EQ(count_of(text, "\n0000    ff ff 62 62"), records);
    // The row at 00f0 holds bytes 240 to 255, the last of the first 256. A row at 0100 would mean
    // that the dump went on past them.
    EXPECT_EQ(count_of(text, "\n00f0    62 62"), records);
    EXPECT_EQ(count_of(text, "\n0100    "), 0u);
    EXPECT_NE(text.find("PO: Bad packet records left out so far: 1000\n"), std::string::npos) << text;
}

TEST(PoReader, DatagramsFromOutsideLoopbackAreIgnoredSilently) {
    PO_REQUIRE_NETNS();
    OpenBus bus;
    ASSERT_TRUE(bus.ok());
    // Inside the private namespace only, where lo is the one interface: a second local address.
    ASSERT_EQ(zelk_test::read_file("/proc/net/dev").find("eth"), std::string::npos);
    int rc = system("ip addr add 10.9.9.9/32 dev lo 2>/dev/null");
    (void)rc;
    // Removes the address on every way out of the test, a failed ASSERT included. It is declared
    // before the raw peers, so they are destroyed first and the address is still there while they
    // exist.
    struct Cleanup {
        ~Cleanup() {
            int r = system("ip addr del 10.9.9.9/32 dev lo 2>/dev/null");
            (void)r;
        }
    } cleanup;
    RawPeer local(g_port);
    RawPeer foreign(g_port, 0x0A090909u);
    zelk_test::LogCapture log;
    // From loopback these three would bring a heartbeat answer, a negative reply and a "Bad
    // packet" record. None of them may appear here, so the sender's address has to be checked
    // before the content.
    foreign.send(to_me("7201", "_HEARTBEAT"));
    foreign.send(to_me("7201", "no.subscriber"));
    foreign.send(hex_bytes("00 00"));
    std::vector<std::string> seen;
    ASSERT_TRUE(local.barrier("7202", &seen, {"7201"}));
    EXPECT_EQ(seen.size(), 1u) << "no answer to 10.9.9.9";
    EXPECT_EQ(log.text().find("Bad packet"), std::string::npos) << log.text();
}

TEST(PoReader, OnlyDatagramsAddressedToThisProcessAreAnswered) {
    PO_REQUIRE_NETNS();
    OpenBus bus;
    ASSERT_TRUE(bus.ok());
    name_this_process();
    RawPeer raw(g_port);
    char hexpid[32];
    snprintf(hexpid, sizeof hexpid, "0x%x", static_cast<unsigned>(getpid()));
    struct Case {
        std::string dest_pid, dest_app;
        bool answered;
    };
    // A matching pid is enough and the application is then ignored; with a '*' pid the application
    // has to match. "POTEST" matches because the name in the datagram is put in lower case before
    // it is compared. Adding 100000 to the pid gives one that is certainly not this process's.
    const std::vector<Case> cases = {
        {my_pid(), "anything", true}, {hexpid, "x", true},        {my_pid() + "abc", "x", true},
        {"*", "*", true},             {"*", "POTEST", true},      {"*", "*other", true},
        {"*", "other", false},        {"*x", "PoTest", true},     {std::to_string(getpid() + 100000), "potest", false},
        {"*", "potest2", false},
    };
    std::vector<std::string> tokens;
    for (size_t i = 0; i < cases.size(); ++i) {
        // Each case gets its own source pid, 7300 and up, so that an answer can be traced to the
        // case that caused it.
        tokens.push_back(std::to_string(7300 + i));
        raw.send(datagram({cases[i].dest_app, cases[i].dest_pid, "Raw", tokens.back(), "_HEARTBEAT", ""}));
    }
    std::vector<std::string> seen;
    ASSERT_TRUE(raw.barrier("7399", &seen, tokens));
    std::set<std::string> answered;
    for (const Fields& f : parsed(seen)) {
        // The barrier's own answer is in seen too and belongs to no case.
        if (f.dest_pid == "7399") continue;
        answered.insert(f.dest_pid);
        if (f.dest_pid == tokens[3]) {
            // Sent to every process and application: answered from '*' and '*'.
            EXPECT_EQ(f.src_pid, "*");
            EXPECT_EQ(f.src_app, "*");
        }
    }
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(answered.count(tokens[i]), cases[i].answered ? 1u : 0u) << cases[i].dest_pid << ":" << cases[i].dest_app;
}

TEST(PoDelivery, SubscriptionsReceiveUpperCasedSubjectsAndTheSendersAddress) {
    PO_REQUIRE_NETNS();
    name_this_process();
    Inbox inbox;
    // The pattern is given in lower case and still matches, since patterns are compared without
    // regard to case.
    Sub sub("test.*", Inbox::cb, &inbox, true, true);
    ASSERT_EQ(sub.rc, 0);
    ASSERT_EQ(PostOffice::post("", "test.print", "b\nc"), 0);
    ASSERT_TRUE(inbox.wait_count(1));
    std::vector<po_test::Delivery> got = inbox.items();
    EXPECT_EQ(got[0].sid, sub.id);
    EXPECT_EQ(got[0].subject, "TEST.PRINT");
    EXPECT_EQ(got[0].body, "b\nc");
    EXPECT_EQ(got[0].from, my_pid() + ":potest");

    // A raw sender's address text is its pid, ':' and its application as sent.
    RawPeer raw(g_port);
    raw.send(to_me("7401", "Test.Raw", "r"));
    ASSERT_TRUE(inbox.wait_count(2));
    EXPECT_EQ(inbox.items()[1].from, "7401:Raw");
    EXPECT_EQ(inbox.items()[1].subject, "TEST.RAW");
}

TEST(PoDelivery, EveryMatchingSubscriberGetsItsDeliveryAndNegativeRepliesFollowTheRules) {
    PO_REQUIRE_NETNS();
    name_this_process();
    RawPeer raw(g_port);
    Inbox queued, threaded;
    // The flags are reply and mt. The first two subscriptions neither reply themselves nor run on
    // the bus's thread: each costs the sender an empty NAK, and their deliveries wait for
    // dispatch. The third says that it replies and is called at once, so it adds no NAK. With
    // order.new matching all three, 7501 gets two NAKs.
    Sub a("ORDER.*", Inbox::cb, &queued, false, false);
    Sub b("order.new", Inbox::cb, &queued, false, false);
    Sub c("ORDER.>", Inbox::cb, &threaded, true, true);
    Sub internal("_HELP", Inbox::cb, &threaded, true, true);
    // The codes are joined with '|', so the result is 0 only when all four are 0.
    ASSERT_EQ(a.rc | b.rc | c.rc | internal.rc, 0);

    raw.send(to_me("7501", "order.new", "x"));
    raw.send(to_me("7502", "order.other", "y"));
    raw.send(to_me("7503", "nothing.here"));
    raw.send(to_me("7504", "%reply.ack.foo"));
    raw.send(to_me("7505", "%no.one.listens"));
    raw.send(to_me("7506", "_help"));
    std::vector<std::string> seen;
    ASSERT_TRUE(raw.barrier("7599", &seen, {"7501", "7502", "7503", "7504", "7505", "7506"}));
    std::vector<std::string> replies;
    for (const Fields& f : parsed(seen)) {
        if (f.dest_pid == "7599") continue;
        bool help = f.subject == "%REPLY.ACK._HELP";
        // The 31 characters kept are "Application [potest] with pid [": the rest holds the real
        // pid and the subscription list, which change from run to run.
        replies.push_back(f.dest_pid + " " + f.subject + " [" + (help ? f.body.substr(0, 31) : f.body) + "]");
    }
    const std::vector<std::string> expected = {
        // One empty negative reply per subscriber that does not answer itself.
        "7501 %REPLY.NAK.ORDER.NEW []",
        "7501 %REPLY.NAK.ORDER.NEW []",
        "7502 %REPLY.NAK.ORDER.OTHER []",
        "7503 %REPLY.NAK.NOTHING.HERE [ERROR: No subscriptions for this subject]",
        // Replies are never answered; internal subjects are answered by the bus itself.
        "7506 %REPLY.ACK._HELP [Application [potest] with pid []",
    };
    EXPECT_EQ(replies, expected);

    // Dispatch runs the waiting callbacks in this thread, so their results can be read straight
    // after it without waiting.
    EXPECT_EQ(PostOffice::dispatch(0), 0);
    std::vector<po_test::Delivery> q = queued.items();
    ASSERT_EQ(q.size(), 3u) << "two for order.new, one for order.other";
    EXPECT_EQ(q[0].sid, a.id);
    EXPECT_EQ(q[1].sid, b.id);
    EXPECT_EQ(q[2].sid, a.id);
    EXPECT_EQ(q[2].body, "y");
    ASSERT_TRUE(threaded.wait_count(2));
    for (const po_test::Delivery& d : threaded.items()) EXPECT_EQ(d.sid, c.id) << "the _HELP subscription receives nothing";
}

TEST(PoDelivery, RefusalsOfSubscribeAndPost) {
    // A value that subscribe did not choose: finding 77 afterwards shows that a refused call
    // leaves the output alone. This check comes before the network is needed.
    unsigned id = 77;
    EXPECT_EQ(PostOffice::subscribe("NULL.CB", "h", nullptr, nullptr, &id, true, true), 22);
    EXPECT_EQ(id, 77u);

    PO_REQUIRE_NETNS();
    RawPeer raw(g_port);
    zelk_test::LogCapture log;
    EXPECT_EQ(PostOffice::post("abc", "Bad.Address", "body"), 22);
    EXPECT_NE(log.text().find("PostOffice: Invalid argument in post: abc, Bad.Address, body\n"), std::string::npos);
    // A proper post after the refused one saves waiting for silence: if the first datagram from
    // this pid is "After", the malformed address sent nothing.
    ASSERT_EQ(PostOffice::post("", "After", ""), 0);
    std::string d;
    Fields f;
    ASSERT_TRUE(raw.find([](const Fields& x) { return x.src_pid == my_pid(); }, &d, &f));
    EXPECT_EQ(f.subject, "After") << "nothing was sent for the malformed address";

    EXPECT_EQ(PostOffice::unsubscribe(987654), 22);
}

TEST(PoDelivery, FreedIdsAreReusedMostRecentlyFreedFirst) {
    PO_REQUIRE_NETNS();
    Inbox inbox;
    unsigned a, b, c, d;
    ASSERT_EQ(PostOffice::subscribe("ID.A", "", Inbox::cb, &inbox, &a, true, false), 0);
    ASSERT_EQ(PostOffice::subscribe("ID.B", "", Inbox::cb, &inbox, &b, true, false), 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(PostOffice::unsubscribe(a), 0);
    EXPECT_EQ(PostOffice::unsubscribe(b), 0);
    // The refused second call must not put the id on the free list again. If it did, the next two
    // subscriptions would both get b's id.
    EXPECT_EQ(PostOffice::unsubscribe(b), 22) << "twice";
    ASSERT_EQ(PostOffice::subscribe("ID.C", "", Inbox::cb, &inbox, &c, true, false), 0);
    ASSERT_EQ(PostOffice::subscribe("ID.D", "", Inbox::cb, &inbox, &d, true, false), 0);
    EXPECT_EQ(c, b);
    EXPECT_EQ(d, a);
    EXPECT_EQ(PostOffice::unsubscribe(c), 0);
    EXPECT_EQ(PostOffice::unsubscribe(d), 0);
}

TEST(PoDelivery, RemovingASubscriptionRemovesItsQueuedDeliveries) {
    PO_REQUIRE_NETNS();
    RawPeer raw(g_port);
    Inbox kept, dropped;
    Sub keep("Q.*", Inbox::cb, &kept, true, false);
    unsigned id;
    ASSERT_EQ(PostOffice::subscribe("Q.*", "", Inbox::cb, &dropped, &id, true, false), 0);
    raw.send(to_me("7601", "q.one"));
    raw.send(to_me("7601", "q.two"));
    // Both datagrams have to be handled first. Otherwise the subscription could go before its
    // deliveries were queued, and the test would pass without having removed anything.
    ASSERT_TRUE(raw.barrier("7602"));
    ASSERT_EQ(PostOffice::unsubscribe(id), 0);
    EXPECT_EQ(PostOffice::dispatch(0), 0);
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_EQ(dropped.size(), 0u);
}

TEST(PoNotify, OneNotificationPerHandledDatagramWhileDeliveriesWait) {
    PO_REQUIRE_NETNS();
    sys_socket_t s1 = SYS_INVALID_SOCKET, s2 = SYS_INVALID_SOCKET;
    ASSERT_EQ(PostOffice::get_notify_socket(&s1), 0);
    ASSERT_EQ(PostOffice::get_notify_socket(&s2), 0);
    EXPECT_EQ(s1, s2);
    unsigned ip = 0;
    unsigned short port = 0;
    ASSERT_EQ(sys_getsockname(s1, &ip, &port), 0);
    EXPECT_EQ(ip, SYS_LOCALHOST);
    // Clears what earlier tests may have left, so that the notifications read below come from this
    // test alone.
    EXPECT_EQ(PostOffice::dispatch(0), 0) << "starts empty";

    // The notifications that arrive within the bound, at most `n`.
    auto read = [&](size_t n, int ms) {
        std::vector<int> values;
        while (values.size() < n) {
            // With a timeout of 0 this only looks at what has already arrived; otherwise each
            // notification gets the full time again.
            struct pollfd p = {s1, POLLIN, 0};
            if (poll(&p, 1, ms) != 1) break;
            char buf[16];
            ssize_t r = recv(s1, buf, sizeof buf, 0);
            EXPECT_EQ(r, 4);
            int v = 0;
            // The four bytes are an int in the machine's own byte order, so they are copied as
            // they are.
            memcpy(&v, buf, sizeof v);
            values.push_back(v);
        }
        return values;
    };
    RawPeer raw(g_port);
    Inbox inbox;
    Sub one("NOTE.*", Inbox::cb, &inbox, true, false);
    Sub two("NOTE.BOTH", Inbox::cb, &inbox, true, false);

    // Nothing waits: nothing is notified, for this process or another.
    raw.send(to_me("7701", "other.subject"));
    raw.send(datagram({"x", std::to_string(getpid() + 100000), "Raw", "7701", "note.both", ""}));
    ASSERT_TRUE(raw.barrier("7702"));
    EXPECT_TRUE(read(1, 0).empty());

    // Two deliveries from one datagram and a single notification: the next datagram, for
    // another process, brings the next number.
    raw.send(to_me("7703", "note.both"));
    std::vector<int> v1 = read(1, po_test::kBoundMs);
    ASSERT_EQ(v1.size(), 1u);
    // The other pid makes this one queue nothing, yet it notifies, because the two deliveries from
    // 7703 are still waiting.
    raw.send(datagram({"x", std::to_string(getpid() + 100000), "Raw", "7704", "note.both", ""}));
    std::vector<int> v2 = read(1, po_test::kBoundMs);
    ASSERT_EQ(v2.size(), 1u);
    EXPECT_EQ(v2[0], v1[0] + 1);
    raw.send(to_me("7706", "note.both"));
    std::vector<int> v3 = read(1, po_test::kBoundMs);
    ASSERT_EQ(v3.size(), 1u);
    EXPECT_EQ(v3[0], v2[0] + 1);

    // dispatch runs the deliveries in order and empties the socket.
    raw.send(datagram({"x", std::to_string(getpid() + 100000), "Raw", "7707", "note.both", ""}));
    struct pollfd p = {s1, POLLIN, 0};
    // Only waits for the notification and leaves it in the socket, so that the empty read at the
    // end shows that dispatch took it out.
    ASSERT_EQ(poll(&p, 1, po_test::kBoundMs), 1);
    EXPECT_EQ(PostOffice::dispatch(0), 0);
    std::vector<po_test::Delivery> got = inbox.items();
    // Two deliveries each from 7703 and 7706; the datagrams for the other pid added none.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].sid, one.id);
    EXPECT_EQ(got[1].sid, two.id);
    EXPECT_EQ(got[2].sid, one.id);
    EXPECT_EQ(got[3].sid, two.id);
    EXPECT_TRUE(read(1, 0).empty());
}

TEST(PoHelp, HelpListsEverySubscriptionInOrder) {
    PO_REQUIRE_NETNS();
    name_this_process();
    Inbox answers, none;
    // Subscribed first, so it heads the list itself. It catches the answer because a post to an
    // empty address comes back to this process.
    Sub catcher("%REPLY.ACK._HELP", Inbox::cb, &answers, true, true, "catches help");
    Sub first("alpha.*", Inbox::cb, &none, true, false, "first help");
    // Longer than the column that the shorter patterns are padded to: it must come out whole,
    // followed by a single space.
    Sub second("A.VERY.LONG.SUBJECT.PATTERN", Inbox::cb, &none, false, true, "second\nhelp");
    zelk_test::LogCapture log;
    ASSERT_EQ(PostOffice::post("", "_Help", "ignored"), 0);
    ASSERT_TRUE(answers.wait_count(1));
    const po_test::Delivery got = answers.items()[0];
    EXPECT_EQ(got.subject, "%REPLY.ACK._HELP");
    EXPECT_EQ(got.from, my_pid() + ":potest");
    EXPECT_EQ(got.body, "Application [potest] with pid [" + my_pid() +
                            "] subscribed to subjects: \n"
                            "%REPLY.ACK._HELP     <reply: true mt: true>\ncatches help\n"
                            "ALPHA.*              <reply: true mt: false>\nfirst help\n"
                            "A.VERY.LONG.SUBJECT.PATTERN <reply: false mt: true>\nsecond\nhelp\n");
    std::string text = log.text();
    EXPECT_NE(text.find("PO:ALPHA.*         <reply: true mt: false>\nfirst help\n"), std::string::npos) << text;
    EXPECT_NE(text.find("PO:%REPLY.ACK._HELP <reply: true mt: true>\ncatches help\n"), std::string::npos) << text;
}

TEST(PoHelp, AnAnswerOverTheSizeLimitIsNotSent) {
    PO_REQUIRE_NETNS();
    OpenBus bus;
    ASSERT_TRUE(bus.ok());
    RawPeer raw(g_port);
    Inbox none;
    // The help text and the twelve bytes of lengths already make 4990 + 12 = 5002, over the limit
    // before any address or subject is added.
    Sub big("BIG", Inbox::cb, &none, true, false, std::string(4990, 'h'));
    zelk_test::LogCapture log;
    raw.send(to_me("7801", "_HELP"));
    std::vector<std::string> seen;
    ASSERT_TRUE(raw.barrier("7802", &seen, {"7801"}));
    // The one answer is the barrier's: the refused help answer was not sent in part, and the
    // reader went on working after it.
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_NE(log.text().find("Unable to write message of size:"), std::string::npos);
}
