// Level-2 books against the data server: the books an application rebuilds from row indices
// match the filter's, through merges, stale periods and a reconnection; and a recorded session
// replays message for message.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "level2_test_util.h"

using namespace l2_test;

namespace {

const char kKey[] = "SYM3-XSYN:L2";

// What an application keeps: order codes per side, placed and removed by the indices alone.
struct AppBook {
    std::vector<std::string> side[2];
    std::string error;
    std::string last;  // code and indices of the last order message
    size_t orders = 0;  // order messages seen

    static void cb(int, const RT_Message* msg, const QUV::RT_Record*, void* closure) {
        static_cast<AppBook*>(closure)->apply(*msg);
    }
    void apply(const RT_Message& m) {
        if (m.is_stale()) {
            side[0].clear();
            side[1].clear();
            return;
        }
        const std::string type = zelk_test::field(m, F::MSG_TYPE);
        if (type == "<absent>") return;
        const std::string code = zelk_test::field(m, F::ORDER_CODE);
        ++orders;
        last = code + " " + zelk_test::field(m, F::BID_INDEX_1) + " " + zelk_test::field(m, F::ASK_INDEX_1);
        const int index_fid[2] = {F::BID_INDEX_1, F::ASK_INDEX_1};
        for (int s = 0; s < 2; ++s) {
            const std::string t = zelk_test::field(m, index_fid[s]);
            if (t == "<absent>") continue;
            const size_t at = strtoul(t.c_str(), nullptr, 10);
            std::vector<std::string>& rows = side[s];
            if (type[0] == 'D') {
                if (at >= rows.size() || rows[at] != code) error = "delete of " + code + " at " + t + " misses";
                else rows.erase(rows.begin() + static_cast<long>(at));
                continue;
            }
            for (size_t i = 0; i < rows.size(); ++i)
                if (rows[i] == code) {
                    rows.erase(rows.begin() + static_cast<long>(i));
                    break;
                }
            if (at > rows.size()) error = "insert of " + code + " at " + t + " past the end";
            else rows.insert(rows.begin() + static_cast<long>(at), code);
        }
    }
    size_t rows() const { return side[0].size() + side[1].size(); }
};

Level2Filter& filter_of(QUV::RT_Consumer& c) { return *static_cast<Level2Filter*>(c.impl->m_filters.front()); }

// The filter's book of the one level-2 subscription, as codes per side.
std::vector<std::string> filter_side(QUV::RT_Consumer& c, int s) {
    Level2Filter& f = filter_of(c);
    if (f.m_cache.size() != 1) return {"<" + std::to_string(f.m_cache.size()) + " books>"};
    return side_codes(f.m_cache.begin()->second, s == 0 ? quv::kelvane::L2_BID : quv::kelvane::L2_ASK);
}

size_t filter_rows(QUV::RT_Consumer& c) {
    Level2Filter& f = filter_of(c);
    if (f.m_cache.size() != 1) return 0;
    return f.m_cache.begin()->second.m_bids->size() + f.m_cache.begin()->second.m_asks->size();
}

// The first client of a record sees every order; a client merged into it later shares the
// messages from then on (it missed the orders sent before), so only the first rebuilds the book.
TEST(Level2Server, BooksMatchTheFilterThroughMergeStaleAndReconnection) {
    ServerFixture f;
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
    QUV::Level2Feature level2;
    ASSERT_TRUE(f.consumer.enable(level2));
    AppBook a, b;
    int ta = 0, tb = 0;
    f.consumer.request(watch(kKey), &AppBook::cb, &a, &ta);
    f.consumer.request(watch(kKey), &AppBook::cb, &b, &tb);
    // One server subscription left, and the server has closed the other stream.
    auto merged = [&] {
        return dispatch_until(f.consumer, [&] {
            unsigned srv = 0;
            f.consumer.num_tags(&srv);
            return srv == 1 && f.server_streams() == 1;
        });
    };
    ASSERT_TRUE(merged()) << "the second merges into the first";
    auto in_step = [&] { return filter_rows(f.consumer) >= 20 && a.rows() == filter_rows(f.consumer); };
    // Each update is one order message on the one stream: done when the first client has them all.
    // (An empty queue and nothing pending at the server do not show that the socket was read.)
    auto updates = [&](int n) {
        const size_t until = a.orders + static_cast<size_t>(n);
        EXPECT_EQ(f.server.command("update QUV1 " + std::string(kKey) + " " + std::to_string(n)), "OK 1");
        ASSERT_TRUE(dispatch_until(f.consumer, [&] { return a.orders >= until; }));
    };
    auto check = [&](const char* when) {
        ASSERT_TRUE(dispatch_until(f.consumer, in_step)) << when;
        EXPECT_EQ(a.error, "") << when;
        for (int s = 0; s < 2; ++s) EXPECT_EQ(a.side[s], filter_side(f.consumer, s)) << when;
        EXPECT_EQ(b.last, a.last) << when << ": the merged client sees the same messages";
    };
    ASSERT_TRUE(dispatch_until(f.consumer, in_step));
    updates(300);
    check("after 300 updates");

    EXPECT_EQ(f.server.command(std::string("stale QUV1 ") + kKey), "OK 1");
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return a.rows() == 0 && b.rows() == 0; }));
    EXPECT_EQ(filter_rows(f.consumer), 0u) << "a stale message empties the book";
    EXPECT_EQ(f.server.command(std::string("unstale QUV1 ") + kKey), "OK 1");
    check("fresh again");

    EXPECT_EQ(f.server.command("reconnect last 0"), "OK");
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.count_control("CONNECTED") == 1; }));
    ASSERT_TRUE(merged()) << "split after the loss, merged again";
    updates(100);
    check("after the reconnection");
    EXPECT_EQ(filter_of(f.consumer).m_cache.size(), 1u) << "books of closed server tags are gone";
}

struct Replayed {
    std::vector<std::string> codes;
    size_t count = 0;
    static void cb(int, const RT_Message* msg, const QUV::RT_Record*, void* closure) {
        Replayed* r = static_cast<Replayed*>(closure);
        ++r->count;
        if (msg->exists(F::ORDER_CODE)) r->codes.push_back(zelk_test::field(*msg, F::ORDER_CODE));
    }
};

TEST(Level2Server, RecordedSessionReplaysMessageForMessage) {
    zelk_test::TempDir dir;
    const std::string path = dir.file("session.rec");
    ServerFixture f({"--record", path});
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
    Recorder live;
    int tag = 0;
    f.consumer.request(watch(kKey), &Recorder::data_cb, &live, &tag);
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return live.calls.size() >= 51; })) << "image and 50 orders";
    EXPECT_EQ(f.server.command(std::string("update QUV1 ") + kKey + " 40"), "OK 1");
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return live.calls.size() >= 91; }));
    const std::string stats = f.server.command("stats last");
    const size_t at = stats.find("msgs_out=");
    ASSERT_NE(at, std::string::npos);
    const size_t sent = strtoul(stats.c_str() + at + 9, nullptr, 10);
    f.consumer.disconnect(false);
    EXPECT_EQ(f.server.stop(), 0);

    Replayed r;
    ASSERT_EQ(f.consumer.dispatch_from_file(path.c_str(), &Replayed::cb, &r), QUV::RT_NO_ERROR);
    EXPECT_EQ(r.count, sent) << "every message sent, control messages included";
    std::vector<std::string> live_codes;
    for (const Call& c : live.calls)
        if (c.fields.count(F::ORDER_CODE)) live_codes.push_back(c.fields.at(F::ORDER_CODE));
    EXPECT_EQ(r.codes, live_codes);
}

}  // namespace
