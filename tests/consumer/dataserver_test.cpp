// The consumer against the data server on loopback: watches, updates, stale data, cancels,
// merging, refusals, snapshots, bulk requests, held requests, services and reconnection.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <list>
#include <set>
#include <thread>

#include "consumer_test_util.h"

using namespace cons_test;
using QUV::RT_Consumer;
using QUV::RT_Message;
using QUV::RT_Request;

namespace {

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST(ConsumerServer, WatchImageUpdateStaleCancelAndClose) {
    ServerFixture f;
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
    EXPECT_TRUE(f.consumer.is_connected());
    const char* host = f.consumer.get_connected_host();
    ASSERT_NE(host, nullptr);
    EXPECT_STREQ(host, ("127.0.0.1:" + std::to_string(f.server.port())).c_str());

    int tag = 0;
    ASSERT_EQ(f.consumer.request(RT_Request("QUV1", "SYM1", false, RT_Request::SYMBOL_TYPE_UNKNOWN, "", ""),
                                 &Recorder::data_cb, &f.rec, &tag),
              QUV::RT_NO_ERROR);
    EXPECT_EQ(tag, 1);
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 1; }));
    const Call image = f.rec.calls[0];
    EXPECT_EQ(image.tag, tag);
    EXPECT_TRUE(image.flags & RT_Message::MSG_COMPLETE);
    EXPECT_EQ(image.key, "SYM1");
    EXPECT_EQ(image.record.at(10), "SYM1");
    EXPECT_EQ(f.server.command("update QUV1 SYM1"), "OK 1");
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 2; }));
    const Call update = f.rec.calls[1];
    EXPECT_EQ(update.key, "SYM1") << "an update's empty key is filled from the subscription";
    EXPECT_EQ(update.record.at(2), update.fields.at(2)) << "the record follows the update";

    EXPECT_EQ(f.server.command("stale QUV1 SYM1 feed lost"), "OK 1");
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 3; }));
    EXPECT_TRUE(f.rec.calls[2].flags & RT_Message::MSG_STALE);
    EXPECT_EQ(f.rec.calls[2].stale_reason, "feed lost");
    EXPECT_TRUE(f.rec.calls[2].record_stale);

    void* closure = nullptr;
    EXPECT_EQ(f.consumer.cancel(tag, &closure), QUV::RT_NO_ERROR);
    EXPECT_EQ(closure, &f.rec);
    ASSERT_TRUE(f.wait_streams(0));
    unsigned srv = 99;
    EXPECT_EQ(f.consumer.num_tags(&srv), 0u);
    // The closing message of the cancelled stream removes the server subscription.
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { f.consumer.num_tags(&srv); return srv == 0; }));
    EXPECT_EQ(f.rec.calls.size(), 3u);
    EXPECT_EQ(f.consumer.disconnect(false), QUV::RT_NO_ERROR);
    EXPECT_FALSE(f.consumer.is_connected());
    // The text handed out before is the consumer's own copy: still readable after the
    // connection closed, until the next call.
    EXPECT_STREQ(host, ("127.0.0.1:" + std::to_string(f.server.port())).c_str());
}

// The SEQUENCE (-1 when absent) and flags of every message, in the order of the callbacks.
struct Sequenced {
    std::vector<long> seqs;
    std::vector<unsigned> flags;
    static void cb(int, const RT_Message* msg, const QUV::RT_Record*, void* closure) {
        Sequenced& self = *static_cast<Sequenced*>(closure);
        int len = 0;
        const char* p = msg->get(QUV::FIDS::SEQUENCE, &len);
        self.seqs.push_back(p ? atol(std::string(p, static_cast<size_t>(len)).c_str()) : -1);
        self.flags.push_back(msg->flags);
    }
};

TEST(ConsumerServer, FullQueuePausesReadingAndNothingIsLost) {
    const size_t kLimit = 1000;
    const int kFlood = 20000;
    ServerFixture f({}, "MAX_QUEUED_MESSAGES = \"" + std::to_string(kLimit) + "\"\n");
    zelk_test::LogCapture log;
    QUV::Logger::log_level(QUV::ZELK_LOG_INFO);
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
    Sequenced got;
    std::vector<long>& seqs = got.seqs;
    int tag = 0;
    f.consumer.request(watch("SYM1"), &Sequenced::cb, &got, &tag);
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return seqs.size() == 1; }));
    ASSERT_EQ(f.server.command("flood last " + std::to_string(kFlood)), "OK");

    // Nobody dispatches: the queue fills to the limit and stays there; the rest waits unread.
    ASSERT_TRUE(zelk_test::wait_until([&] { return f.consumer.message_queue_size() >= kLimit; }));
    usleep(300000);
    EXPECT_EQ(f.consumer.message_queue_size(), kLimit);
    const std::string paused_log = log.text();
    EXPECT_EQ(occurrences(paused_log, "reading from the server paused"), 1u) << paused_log;
    EXPECT_EQ(occurrences(paused_log, "reading from the server resumed"), 0u);

    // Once dispatch runs, every update arrives, in order.
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return seqs.size() >= 1u + kFlood; }));
    EXPECT_EQ(seqs.size(), 1u + kFlood);
    for (size_t i = 1; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[i - 1] + 1) << "message " << i;
    EXPECT_EQ(f.rec.count_control("DISCONNECTED"), 0u);
    const std::string text = log.text();
    EXPECT_EQ(occurrences(text, "reading from the server paused"), occurrences(text, "reading from the server resumed"));
}

// A backlog leaves recycled messages behind for the next one. Off the line a consumer keeps a
// few hundred KB of them at most, after a server drop and after disconnect(); they come back
// with the next backlog. The backlog stays within the reserve that a live line keeps, so that
// no trim can take it meanwhile.
TEST(ConsumerServer, DisconnectedConsumerKeepsFewRecycledMessages) {
    const size_t kFew = 128;  // about 300 KB
    const size_t kBacklog = 500;
    ServerFixture f;
    QUV::ConsumerConnection& conn = f.consumer.impl->connection;
    conn.connect_retry_timer_param = 1;
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
    Sequenced got;
    int tag = 0;
    f.consumer.request(watch("SYM1"), &Sequenced::cb, &got, &tag);
    auto fresh_image = [&] {
        return !got.flags.empty() && (got.flags.back() & kComplete) == kComplete && !(got.flags.back() & kStale);
    };
    // A flood queued whole while nobody dispatches, then dispatched.
    auto backlog = [&] {
        const size_t target = got.seqs.size() + kBacklog;
        return f.server.command("flood last " + std::to_string(kBacklog)) == "OK" &&
               zelk_test::wait_until([&] { return f.consumer.message_queue_size() >= kBacklog; }) &&
               dispatch_until(f.consumer, [&] { return got.seqs.size() >= target; });
    };
    ASSERT_TRUE(dispatch_until(f.consumer, fresh_image));
    ASSERT_TRUE(backlog());
    EXPECT_GT(conn.recycled_message_count(), kFew);

    ASSERT_EQ(f.server.command("drop last"), "OK");
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.count_control("DISCONNECTED") == 1; }));
    EXPECT_LE(conn.recycled_message_count(), kFew) << "after a server drop";
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.count_control("CONNECTED") == 1 && fresh_image(); }));
    ASSERT_TRUE(backlog());
    EXPECT_GT(conn.recycled_message_count(), kFew);

    EXPECT_EQ(f.consumer.disconnect(true), QUV::RT_NO_ERROR);
    EXPECT_LE(conn.recycled_message_count(), kFew) << "after disconnect()";
    ASSERT_EQ(f.consumer.connect(false, "2.5", "gcc4_x86_linux64"), QUV::RT_NO_ERROR);
    ASSERT_TRUE(dispatch_until(f.consumer, fresh_image));
    ASSERT_TRUE(backlog());
    EXPECT_GT(conn.recycled_message_count(), kFew);
}

TEST(ConsumerServer, ServerDropDuringAPauseEndsInStaleDataAndANewImage) {
    // A server may give up on a client that leaves its line unread: the drop shows once dispatch
    // catches up, after everything the server sent before it.
    ServerFixture f({}, "MAX_QUEUED_MESSAGES = \"500\"\n");
    f.consumer.impl->connection.connect_retry_timer_param = 1;
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
    Sequenced got;
    int tag = 0;
    f.consumer.request(watch("SYM1"), &Sequenced::cb, &got, &tag);
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return got.seqs.size() == 1; }));
    ASSERT_EQ(f.server.command("flood last 20000"), "OK");
    ASSERT_TRUE(zelk_test::wait_until([&] { return f.consumer.message_queue_size() >= 500; }));
    ASSERT_EQ(f.server.command("drop last"), "OK");

    ASSERT_TRUE(dispatch_until(f.consumer, [&] {
        return got.flags.size() >= 2 && (got.flags.back() & kComplete) == kComplete &&
               f.rec.count_control("DISCONNECTED") == 1;
    }));
    size_t stale = 0;
    while (stale < got.flags.size() && !(got.flags[stale] & kStale)) ++stale;
    ASSERT_LT(stale, got.flags.size()) << "no stale mark";
    EXPECT_GT(stale, 500u) << "what was queued and what waited unread both arrive";
    for (size_t i = 1; i < stale; ++i) ASSERT_EQ(got.seqs[i], got.seqs[i - 1] + 1) << "message " << i;
    EXPECT_EQ(got.flags.size(), stale + 2) << "after the stale mark, only the new image";
}

// One bad length byte: a header that claims 16,777,215 bytes, more than any message can hold,
// drops the line at once as a payload that does not decode would, and every record comes back.
TEST(ConsumerServer, ImpossibleMessageLengthDropsTheLineAtOnce) {
    ServerFixture f({"--verbose"});
    f.consumer.impl->connection.connect_retry_timer_param = 1;
    zelk_test::LogCapture log;
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
    std::vector<int> tags;
    for (const char* key : {"SYM1", "SYM2", "SYM3"}) {
        int tag = 0;
        ASSERT_EQ(f.consumer.request(watch(key), &Recorder::data_cb, &f.rec, &tag), QUV::RT_NO_ERROR);
        tags.push_back(tag);
    }
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == tags.size(); }));
    std::vector<std::pair<int, std::string> > lost;  // error code and text of each DISCONNECTED
    f.rec.on_ctrl = [&](bool, const RT_Message& m) {
        if (std::string(m.get_key()) == "DISCONNECTED") lost.emplace_back(m.get_error(), m.get_error_description());
    };

    ASSERT_EQ(f.server.command("inject last 52FFFFFF"), "OK");
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return !lost.empty(); }, 1000)) << "the line still looks alive";
    EXPECT_EQ(lost[0], std::make_pair(static_cast<int>(QUV::RT_E_PROTOCOL), std::string("Error during read")));
    EXPECT_NE(log.text().find("RT: Msg Deserialization e:-58 Sz: 16777215 Msg->"), std::string::npos);

    // Stale marks, then a new image of every record over the new line.
    auto recovered = [&](int tag) {
        const std::vector<Call> calls = f.rec.for_tag(tag);
        size_t stale = 0;
        while (stale < calls.size() && !(calls[stale].flags & kStale)) ++stale;
        return stale + 1 < calls.size() && (calls.back().flags & kComplete) == kComplete &&
               !(calls.back().flags & kStale) && calls[stale].stale_reason == "Server Closed Connection";
    };
    ASSERT_TRUE(dispatch_until(f.consumer, [&] {
        for (int tag : tags)
            if (!recovered(tag)) return false;
        return true;
    }));
    EXPECT_EQ(lost.size(), 1u);
    EXPECT_EQ(f.rec.count_control("CONNECTED"), 1u);
    EXPECT_TRUE(f.consumer.is_connected());
    for (int tag : tags) EXPECT_TRUE(f.server.log_has("client 2: REQ(T:" + std::to_string(tag) + " K:SYM"));
}

// The longest message there can be (327,691 bytes) reaches the callback as an update and as an
// image, and the line stays up; a header claiming one byte more drops it at once.
TEST(ConsumerServer, LongestMessagePassesAndOneByteMoreDropsTheLine) {
    ServerFixture f;
    f.consumer.impl->connection.connect_retry_timer_param = 1;
    zelk_test::LogCapture log;
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
    int tag = 0;
    ASSERT_EQ(f.consumer.request(watch("SYM1"), &Recorder::data_cb, &f.rec, &tag), QUV::RT_NO_ERROR);
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 1; }));
    ASSERT_EQ(f.consumer.impl->server_subs.size(), 1u);
    const int srv_tag = f.consumer.impl->server_subs.begin()->first;

    for (unsigned flags : {0u, kComplete}) {
        SCOPED_TRACE(flags ? "image" : "update");
        const std::string payload = zelk_test::largest_message_payload(srv_tag, flags);
        ASSERT_EQ(payload.size(), 327691u);
        const size_t before = f.rec.calls.size();
        ASSERT_EQ(f.server.command("inject last " + ds_test::to_hex(zelk_test::framed('R', payload))), "OK");
        ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == before + 1; }));
        const Call& c = f.rec.calls.back();
        EXPECT_EQ(c.tag, tag);
        EXPECT_EQ(c.key, std::string(65535, 'k'));
        EXPECT_EQ(c.error, QUV::RT_E_NOT_FOUND);
        EXPECT_EQ(c.stale_reason, std::string(65535, 's'));
        EXPECT_EQ(c.fields.size(), 254u);
        EXPECT_EQ(c.flags & kComplete, flags);
        EXPECT_TRUE(c.record_stale) << "the record takes the stale mark";
    }
    EXPECT_EQ(f.server.command("update QUV1 SYM1"), "OK 1");
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 4; }));
    EXPECT_EQ(f.rec.count_control("DISCONNECTED"), 0u);

    ASSERT_EQ(f.server.command("inject last 52 05 00 0C 00 00 00 07"), "OK");
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.count_control("DISCONNECTED") == 1; }, 1000))
        << "the line still looks alive";
    EXPECT_NE(log.text().find("RT: Msg Deserialization e:-58 Sz: 327692 Msg->"), std::string::npos);
}

TEST(ConsumerServer, ServerClosesAStream) {
    ServerFixture f;
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
    int tag = 0;
    f.consumer.request(watch("SYM2"), &Recorder::data_cb, &f.rec, &tag);
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 1; }));
    EXPECT_EQ(f.server.command("close last 1 -53 gone"), "OK");
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 2; }));
    EXPECT_TRUE(f.rec.calls[1].flags & RT_Message::MSG_CLOSED);
    EXPECT_EQ(f.rec.calls[1].key, "SYM2");
    EXPECT_EQ(f.consumer.impl->server_subs.at(1)->state, QUV::SrvSubscription::STATE_DISCONNECTED);
    EXPECT_EQ(f.consumer.cancel(tag, nullptr), QUV::RT_NO_ERROR);
    EXPECT_TRUE(f.consumer.impl->server_subs.empty());
}

TEST(ConsumerServer, TwoWatchesMergeAndLeaveOneByOne) {
    ServerFixture f({"--verbose"});
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
    Recorder other;
    int t1 = 0, t2 = 0;
    f.consumer.request(watch("SYM3"), &Recorder::data_cb, &f.rec, &t1);
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 1; }));
    f.consumer.request(watch("SYM3"), &Recorder::data_cb, &other, &t2);
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return other.calls.size() == 1; }));
    EXPECT_EQ(other.calls[0].rec_ptr, f.rec.calls[0].rec_ptr);
    // The second stream is cancelled at the server; one stream serves both clients.
    ASSERT_TRUE(f.wait_streams(1));
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.consumer.impl->server_subs.size() == 1; }));
    EXPECT_EQ(f.server.command("update QUV1 SYM3"), "OK 1");
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 2 && other.calls.size() == 2; }));
    EXPECT_EQ(f.consumer.cancel(t2, nullptr), QUV::RT_NO_ERROR);
    EXPECT_EQ(f.server_streams(), 1);
    EXPECT_EQ(f.consumer.cancel(t1, nullptr), QUV::RT_NO_ERROR);
    ASSERT_TRUE(f.wait_streams(0));
    EXPECT_TRUE(f.server.log_has("client 1: CXL(1)"));
}

TEST(ConsumerServer, RefusedKeyAndServiceAndASnapshot) {
    ServerFixture f;
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
    struct Case {
        RT_Request req;
        int error;
        unsigned flags;
    };
    const Case cases[] = {
        {watch("NO_SUCH_KEY"), QUV::RT_E_NOT_FOUND, kClosed | kError},
        {watch("SYM1", "NOSERVICE"), 0, 0},
        {watch("SYM4", "QUV1", true), 0, kComplete | kClosed},
    };
    for (const Case& k : cases) {
        f.rec.calls.clear();
        int tag = 0;
        const QUV::rt_errno rc = f.consumer.request(k.req, &Recorder::data_cb, &f.rec, &tag);
        if (std::string(k.req.get_service()) == "NOSERVICE") {
            EXPECT_EQ(rc, QUV::RT_E_NO_SERV) << "a service the server never named is held";
            continue;
        }
        ASSERT_EQ(rc, QUV::RT_NO_ERROR);
        ASSERT_TRUE(dispatch_until(f.consumer, [&] { return !f.rec.calls.empty(); }));
        EXPECT_EQ(f.rec.calls[0].error, k.error);
        EXPECT_EQ(f.rec.calls[0].flags & k.flags, k.flags);
        EXPECT_EQ(f.consumer.cancel(tag, nullptr), QUV::RT_NO_ERROR);
    }
    EXPECT_EQ(f.server_streams(), 0);
}

// A request whose key, service, options or auth the wire cannot carry (65,535 bytes at most) is
// refused before anything is created, queued or held: the line and the other subscription stay
// as they were, and the next request goes through.
TEST(ConsumerServer, RequestTheWireCannotCarryIsRefused) {
    ServerFixture f({"--verbose"});
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
    int tag = 0;
    ASSERT_EQ(f.consumer.request(watch("SYM1"), &Recorder::data_cb, &f.rec, &tag), QUV::RT_NO_ERROR);
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 1; }));

    const std::string big(65536, 'K');
    RT_Request big_options = watch("SYM2");
    big_options.set_options(big.c_str());
    RT_Request big_auth = watch("SYM2,SYM3");
    big_auth.set_auth(big.data(), static_cast<int>(big.size()));
    struct Case {
        const char* name;
        RT_Request req;
        bool bulk;
        std::string record;
    };
    const Case cases[] = {
        {"key", watch(big), false, "key of 65536 bytes"},
        {"key before a comma", watch(big + ",SYM2"), false, "key of 65536 bytes"},
        {"service", watch("SYM2", big), false, "service of 65536 bytes"},
        {"options", big_options, false, "options of 65536 bytes"},
        {"bulk service", watch("SYM2,SYM3", big), true, "service of 65536 bytes"},
        {"bulk auth", big_auth, true, "auth blob of 65536 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelk_test::LogCapture log;
        int refused = 0;
        std::list<int> tags;
        const QUV::rt_errno rc = c.bulk ? f.consumer.request(c.req, &Recorder::data_cb, &f.rec, tags)
                                        : f.consumer.request(c.req, &Recorder::data_cb, &f.rec, &refused);
        EXPECT_EQ(rc, QUV::RT_E_INVAL);
        EXPECT_EQ(refused, 0);
        EXPECT_TRUE(tags.empty());
        EXPECT_NE(log.text().find("RT: Request refused: " + c.record + ", at most 65535 can be sent\n"),
                  std::string::npos)
            << log.text().substr(0, 2000);
        EXPECT_EQ(f.consumer.num_tags(nullptr), 1u);
    }

    // The line still carries the first subscription and the next requests, the longest key too.
    int next = 0;
    ASSERT_EQ(f.consumer.request(watch("SYM2"), &Recorder::data_cb, &f.rec, &next), QUV::RT_NO_ERROR);
    EXPECT_EQ(next, tag + 1) << "a refused request takes no tag";
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.for_tag(next).size() == 1; }));
    int longest = 0;
    ASSERT_EQ(f.consumer.request(watch(std::string(65535, 'K')), &Recorder::data_cb, &f.rec, &longest),
              QUV::RT_NO_ERROR);
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.for_tag(longest).size() == 1; }));
    EXPECT_EQ(f.rec.for_tag(longest)[0].error, QUV::RT_E_NOT_FOUND);
    EXPECT_EQ(f.server.command("update QUV1 SYM1"), "OK 1");
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.for_tag(tag).size() == 2; }));
    for (const Call& c : f.rec.calls) EXPECT_FALSE(c.flags & kStale) << c.key;
    EXPECT_EQ(f.rec.count_control("DISCONNECTED"), 0u);
    EXPECT_TRUE(f.consumer.is_connected());
}

TEST(ConsumerServer, MessageForAnUnknownTagIsAnsweredByACancel) {
    ServerFixture f({"--verbose"});
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
    // A response under tag 99 with key "XYZ" and no fields, written out by hand.
    const std::string payload = ds_test::be32(99) + std::string{0x00, 0x66} + ds_test::be16(3) + "XYZ" +
                                ds_test::be16(1) + std::string(1, '\0');
    const std::string message = "R" + ds_test::be24(payload.size()) + payload;
    EXPECT_EQ(f.server.command("inject last " + ds_test::to_hex(message)), "OK");
    EXPECT_TRUE(dispatch_until(f.consumer, [&] { return f.consumer.msg_count() >= 1; }));
    EXPECT_TRUE(f.server.log_has("client 1: CXL(99)"));
}

TEST(ConsumerServer, BulkOfThreeCancelledByMasterAndByChildren) {
    ServerFixture f({"--verbose"});
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
    for (bool by_master : {true, false}) {
        f.rec.calls.clear();
        std::list<int> tags;
        ASSERT_EQ(f.consumer.request(watch("SYM1,SYM2,SYM3"), &Recorder::data_cb, &f.rec, tags), QUV::RT_NO_ERROR);
        ASSERT_EQ(tags.size(), 4u);
        ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 3; }));
        std::set<std::string> keys;
        for (const Call& c : f.rec.calls) keys.insert(c.key);
        EXPECT_EQ(keys, (std::set<std::string>{"SYM1", "SYM2", "SYM3"}));
        ASSERT_TRUE(f.wait_streams(3));
        if (by_master) {
            EXPECT_EQ(f.consumer.cancel(tags.front(), nullptr), QUV::RT_NO_ERROR);
        } else {
            for (auto it = std::next(tags.begin()); it != tags.end(); ++it)
                EXPECT_EQ(f.consumer.cancel(*it, nullptr), QUV::RT_NO_ERROR);
            EXPECT_EQ(f.consumer.cancel(tags.front(), nullptr), QUV::RT_E_INVAL);
        }
        ASSERT_TRUE(f.wait_streams(0));
        EXPECT_EQ(f.consumer.num_tags(nullptr), 0u);
    }
    // One extended request per bulk request; its tags travel in the tag list.
    EXPECT_EQ(occurrences(f.server.log(), "client 1: REQ(T:-1 K:SYM1,SYM2,SYM3 S:QUV1"), 2u);
    for (int t = 1; t <= 6; ++t) EXPECT_TRUE(f.server.log_has("client 1: CXL(" + std::to_string(t) + ")"));
}

TEST(ConsumerServer, RequestWhileDisconnectedIsSentAfterLogin) {
    for (bool async : {false, true}) {
        ServerFixture f;
        int tag = 0;
        EXPECT_EQ(f.consumer.request(watch("SYM5"), &Recorder::data_cb, &f.rec, &tag), QUV::RT_E_NO_CONN);
        EXPECT_EQ(tag, 1);
        ASSERT_EQ(f.connect(async), QUV::RT_NO_ERROR);
        EXPECT_EQ(f.consumer.is_connected(), !async);
        ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 1; }));
        EXPECT_EQ(f.rec.calls[0].key, "SYM5");
        EXPECT_TRUE(f.consumer.is_connected());
        EXPECT_EQ(f.rec.count_control("CONNECTED"), async ? 1u : 0u);
    }
}

TEST(ConsumerServer, ReconnectLineGivesStaleMessagesAndTheSameTags) {
    ServerFixture f({"--verbose"});
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
    int t1 = 0, t2 = 0;
    f.consumer.request(watch("SYM1"), &Recorder::data_cb, &f.rec, &t1);
    f.consumer.request(watch("SYM2"), &Recorder::data_cb, &f.rec, &t2);
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 2; }));
    EXPECT_EQ(f.server.command("reconnect last 0"), "OK");
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.count_control("CONNECTED") == 1; }));
    EXPECT_EQ(f.rec.count_control("DISCONNECTED"), 1u);
    std::vector<int> stale;
    for (const Call& c : f.rec.calls)
        if (c.flags & RT_Message::MSG_STALE) stale.push_back(c.tag);
    EXPECT_EQ(stale, (std::vector<int>{t2, t1}));
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 6; }));
    EXPECT_FALSE(f.rec.calls[5].flags & RT_Message::MSG_STALE);
    // The new connection is client 2; it was asked for the same server tags.
    EXPECT_TRUE(f.server.log_has("client 2: REQ(T:1 K:SYM1"));
    EXPECT_TRUE(f.server.log_has("client 2: REQ(T:2 K:SYM2"));
}

TEST(ConsumerServer, ServicesComeAndGo) {
    ServerFixture f({"--service", "QUV1", "--service", "ALT2"});
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
    Recorder alt;
    int t1 = 0, t2 = 0;
    f.consumer.request(watch("SYM1"), &Recorder::data_cb, &f.rec, &t1);
    f.consumer.request(watch("SYM1", "ALT2"), &Recorder::data_cb, &alt, &t2);
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 1 && alt.calls.size() == 1; }));

    EXPECT_EQ(f.server.command("service-disconnect last ALT2"), "OK");
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return alt.calls.size() == 2; }));
    EXPECT_EQ(alt.calls[1].stale_reason, "Service Closed Connection");
    EXPECT_EQ(f.rec.calls.size(), 1u);
    EXPECT_EQ(f.rec.count_control("SERVICE_DISCONNECT"), 1u);

    EXPECT_EQ(f.server.command("service-disable last QUV1"), "OK");
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.count_control("SERVICE_DISABLE") == 1; }));
    int held = 0;
    EXPECT_EQ(f.consumer.request(watch("SYM2"), &Recorder::data_cb, &f.rec, &held), QUV::RT_E_NO_SERV);

    EXPECT_EQ(f.server.command("service-enable last ALT2 QUV1"), "OK");
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return alt.calls.size() == 3 && f.rec.for_tag(held).size() == 1; }));
    EXPECT_FALSE(alt.calls[2].flags & RT_Message::MSG_STALE);
    EXPECT_EQ(f.rec.for_tag(held)[0].key, "SYM2");
}

TEST(ConsumerServer, TerminateWithoutAnAnswerShutsDown) {
    ServerFixture f;
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
    int tag = 0;
    f.consumer.request(watch("SYM1"), &Recorder::data_cb, &f.rec, &tag);
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 1; }));
    EXPECT_EQ(f.server.command("terminate last -64 maintenance"), "OK");
    QUV::rt_errno rc = QUV::RT_NO_ERROR;
    const long end = mono_ms() + kBoundMs;
    while (rc == QUV::RT_NO_ERROR && mono_ms() < end) rc = f.consumer.dispatch(20);
    EXPECT_EQ(rc, QUV::RT_E_SHUTDOWN);
    EXPECT_EQ(f.rec.count_control("TERMINATE"), 1u);
    EXPECT_FALSE(f.consumer.is_connected());
    ASSERT_EQ(f.rec.calls.size(), 2u);
    EXPECT_TRUE(f.rec.calls[1].flags & RT_Message::MSG_STALE);
}

TEST(ConsumerServer, DispatchFromACallbackAndDeletionInsideOne) {
    ServerFixture f;
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
    QUV::rt_errno nested = QUV::RT_NO_ERROR;
    f.rec.on_data = [&](const Call&) { nested = f.consumer.dispatch(0); };
    int tag = 0;
    f.consumer.request(watch("SYM1"), &Recorder::data_cb, &f.rec, &tag);
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 1; }));
    EXPECT_EQ(nested, QUV::RT_E_INVAL);

    RT_Consumer* doomed = new RT_Consumer(f.dir.file("none.cfg").c_str());
    const std::string host = "127.0.0.1:" + std::to_string(f.server.port());
    doomed->set_connection_info(host.c_str(), "demo", "demo-pw");
    ASSERT_EQ(doomed->connect(false, "2.5", "gcc4_x86_linux64"), QUV::RT_NO_ERROR);
    Recorder rec;
    rec.on_data = [&](const Call&) { delete doomed; };
    doomed->request(watch("SYM2"), &Recorder::data_cb, &rec, &tag);
    QUV::RT_ConsumerImpl* engine = doomed->impl;
    QUV::rt_errno rc = QUV::RT_NO_ERROR;
    const long end = mono_ms() + kBoundMs;
    while (rc == QUV::RT_NO_ERROR && rec.calls.empty() && mono_ms() < end) rc = engine->dispatch(20);
    EXPECT_EQ(rc, QUV::RT_E_SHUTDOWN);
    EXPECT_EQ(rec.calls.size(), 1u);
}

TEST(ConsumerServer, DeletedWhileAnotherThreadDispatches) {
    ServerFixture f;
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
    RT_Consumer* c = new RT_Consumer(f.dir.file("none.cfg").c_str());
    const std::string host = "127.0.0.1:" + std::to_string(f.server.port());
    c->set_connection_info(host.c_str(), "demo", "demo-pw");
    ASSERT_EQ(c->connect(false, "2.5", "gcc4_x86_linux64"), QUV::RT_NO_ERROR);
    QUV::RT_ConsumerImpl* engine = c->impl;
    std::future<QUV::rt_errno> waiting = std::async(std::launch::async, [engine] { return engine->dispatch(-1); });
    EXPECT_TRUE(wait_for_dispatch(*engine));
    delete c;
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), QUV::RT_E_SHUTDOWN);
}

// disconnect(true) on another thread while a dispatch waits strands nothing in the queue; a new
// synchronous connect brings every subscription back.
TEST(ConsumerServer, DisconnectFromAnotherThreadThenReconnect) {
    ServerFixture f({"--verbose"});
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
    int tag = 0;
    f.consumer.request(watch("SYM1"), &Recorder::data_cb, &f.rec, &tag);
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 1; }));
    QUV::RT_ConsumerImpl* engine = f.consumer.impl;
    std::future<QUV::rt_errno> waiting = std::async(std::launch::async, [&] { return f.consumer.dispatch(-1); });
    EXPECT_TRUE(wait_for_dispatch(*engine));
    EXPECT_EQ(f.consumer.disconnect(true), QUV::RT_NO_ERROR);
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), QUV::RT_E_NO_CONN);
    ASSERT_EQ(f.rec.calls.size(), 2u) << "the stale pass ran on the disconnecting thread";
    EXPECT_EQ(f.rec.calls[1].stale_reason, "Server Closed Connection");
    EXPECT_EQ(f.consumer.message_queue_size(), 0u);

    ASSERT_EQ(f.consumer.connect(false, "2.5", "gcc4_x86_linux64"), QUV::RT_NO_ERROR);
    EXPECT_TRUE(f.consumer.is_connected());
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 3; }));
    EXPECT_FALSE(f.rec.calls[2].flags & RT_Message::MSG_STALE);
    EXPECT_TRUE(f.consumer.is_connected());
    EXPECT_EQ(f.rec.count_control("DISCONNECTED"), 0u);
}

// disconnect(true) and a new connect inside one callback: the posted DISCONNECTED does not
// outlive the old connection, and the subscriptions come back.
TEST(ConsumerServer, DisconnectAndConnectInsideACallback) {
    ServerFixture f;
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
    int tag = 0;
    bool done = false;
    f.rec.on_data = [&](const Call& c) {
        if (done || (c.flags & RT_Message::MSG_STALE)) return;
        done = true;
        f.consumer.disconnect(true);
        EXPECT_EQ(f.consumer.connect(false, "2.5", "gcc4_x86_linux64"), QUV::RT_NO_ERROR);
    };
    f.consumer.request(watch("SYM1"), &Recorder::data_cb, &f.rec, &tag);
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 3; }));
    EXPECT_TRUE(f.rec.calls[1].flags & RT_Message::MSG_STALE);
    EXPECT_FALSE(f.rec.calls[2].flags & RT_Message::MSG_STALE);
    EXPECT_TRUE(f.consumer.is_connected());
    EXPECT_EQ(f.consumer.dispatch(0), QUV::RT_NO_ERROR);
    EXPECT_TRUE(f.consumer.is_connected());
}

// The tags that got a fresh call since call `from`: an image when `complete`, else an update.
std::set<int> fresh_tags(const Recorder& rec, size_t from, bool complete) {
    std::set<int> seen;
    for (size_t i = from; i < rec.calls.size(); ++i) {
        const Call& c = rec.calls[i];
        if (!(c.flags & RT_Message::MSG_STALE) && bool(c.flags & RT_Message::MSG_COMPLETE) == complete)
            seen.insert(c.tag);
    }
    return seen;
}

size_t stale_calls(const Recorder& rec, int tag) {
    size_t n = 0;
    for (const Call& c : rec.for_tag(tag)) n += (c.flags & RT_Message::MSG_STALE) ? 1 : 0;
    return n;
}

// A reconnect (disconnect keeping registrations, then a synchronous connect) inside a callback of
// a loss leaves the rest of that loss's message unacted upon: every subscription of both services
// comes back on the new connection and updates there, and no answer meets a subscription that
// the old message marked stale again.
TEST(ConsumerServer, ReconnectInsideACallbackOfALossBringsEverySubscriptionBack) {
    enum Where { FIRST_STALE_CALLBACK, CONTROL_CALLBACK };
    struct Case {
        const char* name;
        const char* loss;     // the server's control command
        const char* control;  // the control message it makes
        Where where;
    };
    const Case cases[] = {
        {"two-service SERVICE_DISCONNECT, first stale callback", "service-disconnect last QUV1 QUV2",
         "SERVICE_DISCONNECT", FIRST_STALE_CALLBACK},
        {"two-service SERVICE_DISCONNECT, control callback", "service-disconnect last QUV1 QUV2", "SERVICE_DISCONNECT",
         CONTROL_CALLBACK},
        {"DISCONNECTED, first stale callback", "reconnect last 0", "DISCONNECTED", FIRST_STALE_CALLBACK},
        {"DISCONNECTED, control callback", "reconnect last 0", "DISCONNECTED", CONTROL_CALLBACK},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ServerFixture f({"--service", "QUV1", "--service", "QUV2"});
        ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
        const std::vector<std::pair<std::string, std::string> > records = {
            {"QUV1", "SYM1"}, {"QUV1", "SYM2"}, {"QUV2", "SYM1"}, {"QUV2", "SYM2"}};
        std::vector<int> tags(records.size());
        for (size_t i = 0; i < records.size(); ++i)
            f.consumer.request(watch(records[i].second, records[i].first), &Recorder::data_cb, &f.rec, &tags[i]);
        ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == records.size(); }));

        zelk_test::LogCapture log;
        bool reconnected = false;
        QUV::rt_errno connect_rc = QUV::RT_E_UNKNOWN;
        // The calls from here on may come from the new connection, within the same dispatch.
        size_t mark = 0;
        auto reconnect = [&] {
            reconnected = true;
            EXPECT_EQ(f.consumer.disconnect(true), QUV::RT_NO_ERROR);
            connect_rc = f.consumer.connect(false, "2.5", "gcc4_x86_linux64");
            mark = f.rec.calls.size();
        };
        if (k.where == FIRST_STALE_CALLBACK) {
            f.rec.on_data = [&](const Call& c) {
                if (!reconnected && (c.flags & RT_Message::MSG_STALE)) reconnect();
            };
        } else {
            f.rec.on_ctrl = [&](bool, const RT_Message& m) {
                if (!reconnected && std::string(m.get_key()) == k.control) reconnect();
            };
        }
        ASSERT_EQ(f.server.command(k.loss), "OK");
        ASSERT_TRUE(dispatch_until(f.consumer, [&] { return reconnected; }));
        EXPECT_EQ(connect_rc, QUV::RT_NO_ERROR);

        // Each record's image again on the new connection, then an update of each.
        auto fresh_since = [&](size_t from, bool complete) {
            return fresh_tags(f.rec, from, complete).size() == records.size();
        };
        EXPECT_TRUE(dispatch_until(f.consumer, [&] { return fresh_since(mark, true); }))
            << "some subscriptions never came back";
        const size_t images = f.rec.calls.size();
        for (const auto& r : records) EXPECT_EQ(f.server.command("update " + r.first + " " + r.second), "OK 1");
        EXPECT_TRUE(dispatch_until(f.consumer, [&] { return fresh_since(images, false); }))
            << "some subscriptions do not update";
        EXPECT_TRUE(f.wait_streams(static_cast<int>(records.size())));
        EXPECT_EQ(log.text().find("NOT_POSSIBLE"), std::string::npos) << log.text();
        for (int t : tags) EXPECT_EQ(stale_calls(f.rec, t), 1u) << "tag " << t << ": one stale message for the loss";
    }
}

// A stale pass's client cancelled inside the stale pass that a reconnect in an earlier callback
// of the same pass runs: the outer pass passes over its tag without a word.
TEST(ConsumerServer, CancelInsideTheStalePassOfAReconnectInsideAStalePass) {
    ServerFixture f({"--service", "QUV1", "--service", "QUV2"});
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
    int t1 = 0, t2 = 0, t3 = 0;
    f.consumer.request(watch("SYM1", "QUV1"), &Recorder::data_cb, &f.rec, &t1);
    f.consumer.request(watch("SYM2", "QUV1"), &Recorder::data_cb, &f.rec, &t2);
    f.consumer.request(watch("SYM1", "QUV2"), &Recorder::data_cb, &f.rec, &t3);
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 3; }));
    zelk_test::LogCapture log;
    bool reconnected = false;
    f.rec.on_data = [&](const Call& c) {
        if (!(c.flags & RT_Message::MSG_STALE)) return;
        if (!reconnected) {
            // QUV1's pass owes t1 still; the new connection's pass tells t3 of QUV2.
            reconnected = true;
            f.consumer.disconnect(true);
            EXPECT_EQ(f.consumer.connect(false, "2.5", "gcc4_x86_linux64"), QUV::RT_NO_ERROR);
        } else if (c.tag == t3) {
            EXPECT_EQ(f.consumer.cancel(t1, nullptr), QUV::RT_NO_ERROR);
        }
    };
    ASSERT_EQ(f.server.command("service-disconnect last QUV1"), "OK");
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return reconnected; }));
    EXPECT_EQ(stale_calls(f.rec, t2), 1u);
    EXPECT_EQ(stale_calls(f.rec, t3), 1u);
    EXPECT_EQ(stale_calls(f.rec, t1), 0u) << "cancelled before its turn";
    EXPECT_EQ(log.text().find("No subscription for tag"), std::string::npos) << log.text();
}

// A reconnect inside a data callback: what the old connection had sent after that message, taken
// in the same batch, is not delivered. A close of another record's stream among it would end
// the stream just requested again on the new connection.
TEST(ConsumerServer, ReconnectInsideACallbackLeavesTheOldConnectionsRestUndelivered) {
    ServerFixture f;
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
    int ta = 0, tb = 0;
    f.consumer.request(watch("SYM1"), &Recorder::data_cb, &f.rec, &ta);
    f.consumer.request(watch("SYM2"), &Recorder::data_cb, &f.rec, &tb);
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 2; }));
    const int srv_b = f.consumer.impl->client_subs.at(tb)->srv_tag;
    bool reconnected = false;
    // The calls from here on may come from the new connection, within the same dispatch.
    size_t mark = 0;
    f.rec.on_data = [&](const Call& c) {
        if (reconnected || c.tag != ta || (c.flags & (RT_Message::MSG_COMPLETE | RT_Message::MSG_STALE))) return;
        reconnected = true;
        f.consumer.disconnect(true);
        EXPECT_EQ(f.consumer.connect(false, "2.5", "gcc4_x86_linux64"), QUV::RT_NO_ERROR);
        mark = f.rec.calls.size();
    };
    EXPECT_EQ(f.server.command("update QUV1 SYM1"), "OK 1");
    EXPECT_EQ(f.server.command("close last " + std::to_string(srv_b)), "OK");
    ASSERT_TRUE(zelk_test::wait_until([&] { return f.consumer.message_queue_size() >= 2; }, kBoundMs));
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return reconnected; }));
    for (const Call& c : f.rec.for_tag(tb)) EXPECT_FALSE(c.flags & RT_Message::MSG_CLOSED) << "the old stream's close";
    auto fresh = [&](int tag, bool complete) { return fresh_tags(f.rec, mark, complete).count(tag) != 0; };
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return fresh(ta, true) && fresh(tb, true); }));
    EXPECT_EQ(f.server.command("update QUV1 SYM1"), "OK 1");
    EXPECT_EQ(f.server.command("update QUV1 SYM2"), "OK 1");
    EXPECT_TRUE(dispatch_until(f.consumer, [&] { return fresh(ta, false) && fresh(tb, false); }));
}

// A callback's calls as letters: 'I' a fresh image, 'S' a stale notice, 'U' anything else.
std::string sequence(const std::vector<Call>& calls) {
    std::string out;
    for (const Call& c : calls)
        out += (c.flags & RT_Message::MSG_STALE) ? 'S' : (c.flags & RT_Message::MSG_COMPLETE) ? 'I' : 'U';
    return out;
}

// Logged in; SYM1 for two clients, merged on one server subscription (the later one is called
// first), and SYM2 for a third.
void two_clients_of_one_record_and_one_of_another(ServerFixture& f, int* ta, int* tb, int* tc) {
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
    f.consumer.request(watch("SYM1"), &Recorder::data_cb, &f.rec, ta);
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 1; }));
    f.consumer.request(watch("SYM1"), &Recorder::data_cb, &f.rec, tb);
    f.consumer.request(watch("SYM2"), &Recorder::data_cb, &f.rec, tc);
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 3; }));
    ASSERT_EQ(f.consumer.impl->client_subs.at(*ta)->srv_tag, f.consumer.impl->client_subs.at(*tb)->srv_tag);
    ASSERT_TRUE(f.wait_streams(2));
}

// No message met a subscription in a state it could not be for, nor a tag without one.
void expect_no_tag_out_of_place(const std::string& log) {
    for (const char* line : {"NOT_POSSIBLE", "invalid tag", "No subscription for tag"})
        EXPECT_EQ(log.find(line), std::string::npos) << log;
}

// A reconnect inside the first callback of an update's fan-out, and another record's update
// behind it in the same batch. Whether the new connection comes up or the login fails, the stale
// pass of the old one has told every client of the loss: the old update no longer reaches the
// record's other client after its stale notice, nor the other record's subscription, which the
// pass marked stale.
TEST(ConsumerServer, AReconnectInsideAFanOutEndsWhatTheOldConnectionSent) {
    struct Case {
        const char* name;
        bool login_fails;
    };
    const Case cases[] = {{"the new connection comes up", false}, {"the new login fails", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ServerFixture f;
        int ta = 0, tb = 0, tc = 0;
        ASSERT_NO_FATAL_FAILURE(two_clients_of_one_record_and_one_of_another(f, &ta, &tb, &tc));

        zelk_test::LogCapture log;
        const std::string host = "127.0.0.1:" + std::to_string(f.server.port());
        bool reconnected = false;
        QUV::rt_errno connect_rc = QUV::RT_NO_ERROR;
        size_t mark = 0;
        f.rec.on_data = [&](const Call& c) {
            if (reconnected || c.tag == tc || (c.flags & (RT_Message::MSG_COMPLETE | RT_Message::MSG_STALE))) return;
            reconnected = true;
            if (k.login_fails) f.consumer.set_connection_info(host.c_str(), "demo", "wrong-pw");
            EXPECT_EQ(f.consumer.disconnect(true), QUV::RT_NO_ERROR);
            connect_rc = f.consumer.connect(false, "2.5", "gcc4_x86_linux64");
            mark = f.rec.calls.size();
        };
        EXPECT_EQ(f.server.command("update QUV1 SYM1").compare(0, 3, "OK "), 0);
        EXPECT_EQ(f.server.command("update QUV1 SYM2"), "OK 1");
        ASSERT_TRUE(zelk_test::wait_until([&] { return f.consumer.message_queue_size() >= 2; }, kBoundMs));
        ASSERT_TRUE(dispatch_until(f.consumer, [&] { return reconnected; }));
        EXPECT_EQ(connect_rc != QUV::RT_NO_ERROR, k.login_fails) << connect_rc;
        if (k.login_fails) {
            ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
            mark = f.rec.calls.size();
        }

        // Every subscription comes back on the new connection and updates there.
        auto fresh_since = [&](size_t from, bool complete) { return fresh_tags(f.rec, from, complete).size() == 3; };
        EXPECT_TRUE(dispatch_until(f.consumer, [&] { return fresh_since(mark, true); }));
        const size_t images = f.rec.calls.size();
        EXPECT_EQ(f.server.command("update QUV1 SYM1").compare(0, 3, "OK "), 0);
        EXPECT_EQ(f.server.command("update QUV1 SYM2"), "OK 1");
        EXPECT_TRUE(dispatch_until(f.consumer, [&] { return fresh_since(images, false); }));

        for (int t : {ta, tb, tc}) {
            const std::string seq = sequence(f.rec.for_tag(t));
            EXPECT_EQ(std::count(seq.begin(), seq.end(), 'S'), 1) << "tag " << t << ": " << seq;
            EXPECT_EQ(seq.find("SU"), std::string::npos) << "tag " << t << ": an old update after the loss: " << seq;
        }
        expect_no_tag_out_of_place(log.text());
    }
}


// A reconnect inside the first callback of a fan-out, and inside the stale pass that its connect
// runs, a callback that calls the engine again: a connect of its own, whose connection then
// stands with what it has received meanwhile, or a disconnect dropping registrations, after which
// nothing the passes owed is called any more.
TEST(ConsumerServer, AConnectOrADropInsideTheStalePassOfAReconnectIsTheLastWord) {
    struct Case {
        const char* name;
        bool connect;  // else a disconnect dropping registrations
    };
    const Case cases[] = {{"a connect", true}, {"a disconnect dropping registrations", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ServerFixture f;
        int ta = 0, tb = 0, tc = 0;
        ASSERT_NO_FATAL_FAILURE(two_clients_of_one_record_and_one_of_another(f, &ta, &tb, &tc));

        zelk_test::LogCapture log;
        enum { IDLE, RECONNECTING, DONE } stage = IDLE;
        bool answered = false;
        size_t calls_at_drop = 0;
        QUV::rt_errno outer_rc = QUV::RT_E_UNKNOWN, inner_rc = QUV::RT_E_UNKNOWN;
        f.rec.on_data = [&](const Call& c) {
            if (stage == IDLE && !(c.flags & (RT_Message::MSG_COMPLETE | RT_Message::MSG_STALE))) {
                stage = RECONNECTING;
                EXPECT_EQ(f.consumer.disconnect(true), QUV::RT_NO_ERROR);
                outer_rc = f.consumer.connect(false, "2.5", "gcc4_x86_linux64");
                stage = DONE;
            } else if (stage == RECONNECTING && inner_rc == QUV::RT_E_UNKNOWN) {
                if (!k.connect) {
                    inner_rc = f.consumer.disconnect(false);
                    calls_at_drop = f.rec.calls.size();
                    return;
                }
                inner_rc = f.consumer.connect(false, "2.5", "gcc4_x86_linux64");
                // The new connection answers the requests its connect sent while this pass runs:
                // one per client, as the merged record's group splits up on the new connection.
                answered = zelk_test::wait_until([&] { return f.consumer.message_queue_size() >= 3; }, kBoundMs);
            }
        };
        EXPECT_EQ(f.server.command("update QUV1 SYM1").compare(0, 3, "OK "), 0);
        ASSERT_TRUE(dispatch_until(f.consumer, [&] { return stage == DONE; }));
        f.rec.on_data = nullptr;
        EXPECT_EQ(inner_rc, QUV::RT_NO_ERROR);
        EXPECT_EQ(outer_rc, QUV::RT_NO_ERROR);
        EXPECT_TRUE(f.consumer.is_connected());
        if (k.connect) {
            EXPECT_TRUE(answered);
            const size_t mark = f.rec.calls.size();
            auto fresh = [&](int tag, bool complete) { return fresh_tags(f.rec, mark, complete).count(tag) != 0; };
            // The images queued during the pass came in the dispatch of the reconnect.
            for (int t : {ta, tb, tc}) {
                const std::string seq = sequence(f.rec.for_tag(t));
                EXPECT_NE(seq.find("SI"), std::string::npos) << "tag " << t << " never came back: " << seq;
            }
            EXPECT_EQ(f.server.command("update QUV1 SYM1").compare(0, 3, "OK "), 0);
            EXPECT_EQ(f.server.command("update QUV1 SYM2"), "OK 1");
            EXPECT_TRUE(dispatch_until(f.consumer, [&] { return fresh(ta, false) && fresh(tb, false) && fresh(tc, false); }));
        } else {
            EXPECT_EQ(f.rec.calls.size(), calls_at_drop) << "a callback the passes owed came after the drop";
            // A new subscription's updates reach it, and only it.
            int td = 0;
            const size_t mark = f.rec.calls.size();
            f.consumer.request(watch("SYM3"), &Recorder::data_cb, &f.rec, &td);
            ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == mark + 1; }));
            EXPECT_EQ(f.server.command("update QUV1 SYM3"), "OK 1");
            ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == mark + 2; }));
            EXPECT_EQ(f.rec.calls.back().tag, td);
        }
        expect_no_tag_out_of_place(log.text());
    }
}

// disconnect(true) inside a data callback, and the connect in the control callback of the
// DISCONNECTED that it posted: that DISCONNECTED is the loss of the connection the disconnect
// closed, not a message of it, so every client is told of the loss once and every subscription
// comes back on the new connection.
TEST(ConsumerServer, ConnectInsideTheDisconnectedThatADisconnectPosted) {
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "asynchronous connect" : "synchronous connect");
        ServerFixture f;
        ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
        int ta = 0, tb = 0;
        f.consumer.request(watch("SYM1"), &Recorder::data_cb, &f.rec, &ta);
        f.consumer.request(watch("SYM2"), &Recorder::data_cb, &f.rec, &tb);
        ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.calls.size() == 2; }));
        ASSERT_TRUE(f.wait_streams(2));

        zelk_test::LogCapture log;
        bool disconnected = false, reconnected = false;
        QUV::rt_errno connect_rc = QUV::RT_E_UNKNOWN;
        f.rec.on_data = [&](const Call& c) {
            if (disconnected || (c.flags & (RT_Message::MSG_COMPLETE | RT_Message::MSG_STALE))) return;
            disconnected = true;
            EXPECT_EQ(f.consumer.disconnect(true), QUV::RT_NO_ERROR);
        };
        f.rec.on_ctrl = [&](bool, const RT_Message& m) {
            if (reconnected || std::string(m.get_key()) != "DISCONNECTED") return;
            reconnected = true;
            connect_rc = f.consumer.connect(async, "2.5", "gcc4_x86_linux64");
        };
        EXPECT_EQ(f.server.command("update QUV1 SYM1"), "OK 1");
        ASSERT_TRUE(dispatch_until(f.consumer, [&] { return reconnected; }));
        EXPECT_EQ(connect_rc, QUV::RT_NO_ERROR);
        f.rec.on_data = nullptr;

        auto fresh = [&](int tag, bool complete) {
            const std::string seq = sequence(f.rec.for_tag(tag));
            return seq.find(complete ? "SI" : "SIU") != std::string::npos;
        };
        EXPECT_TRUE(dispatch_until(f.consumer, [&] { return fresh(ta, true) && fresh(tb, true); }))
            << sequence(f.rec.for_tag(ta)) << " " << sequence(f.rec.for_tag(tb));
        EXPECT_EQ(f.server.command("update QUV1 SYM1"), "OK 1");
        EXPECT_EQ(f.server.command("update QUV1 SYM2"), "OK 1");
        EXPECT_TRUE(dispatch_until(f.consumer, [&] { return fresh(ta, false) && fresh(tb, false); }))
            << sequence(f.rec.for_tag(ta)) << " " << sequence(f.rec.for_tag(tb));
        EXPECT_TRUE(f.wait_streams(2));
        for (int t : {ta, tb}) {
            const std::string seq = sequence(f.rec.for_tag(t));
            EXPECT_EQ(std::count(seq.begin(), seq.end(), 'S'), 1) << "tag " << t << ": " << seq;
        }
        expect_no_tag_out_of_place(log.text());
    }
}

}  // namespace
