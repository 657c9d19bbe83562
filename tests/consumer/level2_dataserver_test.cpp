// Level-2 books against the data server: the books an application rebuilds from row indices
// match the filter's, for every client of a key, through stale periods, reconnections and
// cancels; and a recorded session replays message for message.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <functional>

#include "level2_test_util.h"

using namespace l2_test;

namespace {

const char kKey[] = "SYM3-XSYN:L2";

// What an application keeps: the rows of each side, placed and removed by the indices alone.
struct AppBook {
    struct Row {
        std::string code, price, size;
    };
    std::vector<Row> side[2];
    std::string error;
    std::string last;  // code and indices of the last order message
    size_t orders = 0;  // order messages seen
    long seq = -1;  // SEQUENCE of the last image or update

    static void cb(int, const RT_Message* msg, const QUV::RT_Record*, void* closure) {
        static_cast<AppBook*>(closure)->apply(*msg);
    }
    void apply(const RT_Message& m) {
        if (m.is_stale()) {
            side[0].clear();
            side[1].clear();
            return;
        }
        const std::string s = zelk_test::field(m, F::SEQUENCE);
        if (s != "<absent>") seq = strtol(s.c_str(), nullptr, 10);
        const std::string type = zelk_test::field(m, F::MSG_TYPE);
        if (type == "<absent>") return;
        const std::string code = zelk_test::field(m, F::ORDER_CODE);
        ++orders;
        last = code + " " + zelk_test::field(m, F::BID_INDEX_1) + " " + zelk_test::field(m, F::ASK_INDEX_1);
        const int index_fid[2] = {F::BID_INDEX_1, F::ASK_INDEX_1};
        const int price_fid[2] = {F::BID_1, F::ASK_1};
        const int size_fid[2] = {F::BID_VOL_1, F::ASK_VOL_1};
        for (int s = 0; s < 2; ++s) {
            const std::string t = zelk_test::field(m, index_fid[s]);
            if (t == "<absent>") continue;
            const size_t at = strtoul(t.c_str(), nullptr, 10);
            std::vector<Row>& rows = side[s];
            if (type[0] == 'D') {
                if (at >= rows.size() || rows[at].code != code) error = "delete of " + code + " at " + t + " misses";
                else rows.erase(rows.begin() + static_cast<long>(at));
                continue;
            }
            for (size_t i = 0; i < rows.size(); ++i)
                if (rows[i].code == code) {
                    rows.erase(rows.begin() + static_cast<long>(i));
                    break;
                }
            if (at > rows.size()) error = "insert of " + code + " at " + t + " past the end";
            else
                rows.insert(rows.begin() + static_cast<long>(at),
                            Row{code, zelk_test::field(m, price_fid[s]), zelk_test::field(m, size_fid[s])});
        }
    }
    size_t rows() const { return side[0].size() + side[1].size(); }
    std::vector<std::string> codes(int s) const {
        std::vector<std::string> out;
        for (const Row& r : side[s]) out.push_back(r.code);
        return out;
    }
    // The side as price levels, each with its orders in code order: orders of one price sit in
    // the order each book saw them written, which differs between books started at other times.
    std::vector<std::string> levels(int s) const {
        std::vector<std::string> out;
        for (size_t i = 0; i < side[s].size();) {
            std::vector<std::string> level;
            size_t j = i;
            for (; j < side[s].size() && side[s][j].price == side[s][i].price; ++j)
                level.push_back(side[s][j].code + "/" + side[s][j].size);
            std::sort(level.begin(), level.end());
            std::string text = side[s][i].price + ":";
            for (const std::string& o : level) text += " " + o;
            out.push_back(text);
            i = j;
        }
        return out;
    }
};

Level2Filter& filter_of(QUV::RT_Consumer& c) { return *static_cast<Level2Filter*>(c.impl->m_filters.front()); }

// The filter's book of the server subscription that serves client tag `tag`, or null.
const Level2Filter::L2Cache* book_of(QUV::RT_Consumer& c, int tag) {
    const auto clnt = c.impl->client_subs.find(tag);
    if (clnt == c.impl->client_subs.end()) return nullptr;
    const Level2Filter& f = filter_of(c);
    const auto book = f.m_cache.find(clnt->second->srv_tag);
    return book == f.m_cache.end() ? nullptr : &book->second;
}

std::vector<std::string> filter_side(QUV::RT_Consumer& c, int tag, int s) {
    const Level2Filter::L2Cache* book = book_of(c, tag);
    if (!book) return {"<no book>"};
    return side_codes(*book, s == 0 ? quv::kelvane::L2_BID : quv::kelvane::L2_ASK);
}

size_t filter_rows(QUV::RT_Consumer& c, int tag) {
    const Level2Filter::L2Cache* book = book_of(c, tag);
    return book ? book->m_bids->size() + book->m_asks->size() : 0;
}

// A client's book is its server subscription's book in the filter, row for row.
void expect_filter_book(QUV::RT_Consumer& c, int tag, const AppBook& b, const std::string& when) {
    EXPECT_EQ(b.error, "") << when;
    for (int s = 0; s < 2; ++s) EXPECT_EQ(b.codes(s), filter_side(c, tag, s)) << when << ", side " << s;
}

// Two clients requested together: each gets a stream and a book of its own, both built from the
// same messages, through stale periods and a reconnection.
TEST(Level2Server, BooksMatchTheFilterThroughStaleAndReconnection) {
    ServerFixture f;
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);
    QUV::Level2Feature level2;
    ASSERT_TRUE(f.consumer.enable(level2));
    AppBook a, b;
    int ta = 0, tb = 0;
    f.consumer.request(watch(kKey), &AppBook::cb, &a, &ta);
    f.consumer.request(watch(kKey), &AppBook::cb, &b, &tb);
    auto in_step = [&] {
        return filter_rows(f.consumer, ta) >= 20 && a.rows() == filter_rows(f.consumer, ta) &&
               filter_rows(f.consumer, tb) >= 20 && b.rows() == filter_rows(f.consumer, tb);
    };
    // Each update is one order message on each stream.
    // (An empty queue and nothing pending at the server do not show that the socket was read.)
    auto updates = [&](int n) {
        const size_t until_a = a.orders + static_cast<size_t>(n), until_b = b.orders + static_cast<size_t>(n);
        EXPECT_EQ(f.server.command("update QUV1 " + std::string(kKey) + " " + std::to_string(n)), "OK 2");
        ASSERT_TRUE(dispatch_until(f.consumer, [&] { return a.orders >= until_a && b.orders >= until_b; }));
    };
    auto check = [&](const std::string& when) {
        ASSERT_TRUE(dispatch_until(f.consumer, in_step)) << when;
        expect_filter_book(f.consumer, ta, a, when + ", first client");
        expect_filter_book(f.consumer, tb, b, when + ", second client");
        EXPECT_EQ(b.last, a.last) << when << ": the two books saw the same messages";
    };
    ASSERT_TRUE(dispatch_until(f.consumer, in_step));
    unsigned srv = 0;
    f.consumer.num_tags(&srv);
    EXPECT_EQ(srv, 2u) << "a level-2 record is not shared";
    EXPECT_EQ(f.server_streams(), 2);
    updates(300);
    check("after 300 updates");

    EXPECT_EQ(f.server.command(std::string("stale QUV1 ") + kKey), "OK 2");
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return a.rows() == 0 && b.rows() == 0; }));
    EXPECT_EQ(filter_rows(f.consumer, ta) + filter_rows(f.consumer, tb), 0u) << "a stale message empties the book";
    EXPECT_EQ(f.server.command(std::string("unstale QUV1 ") + kKey), "OK 2");
    check("fresh again");

    EXPECT_EQ(f.server.command("reconnect last 0"), "OK");
    ASSERT_TRUE(dispatch_until(f.consumer, [&] { return f.rec.count_control("CONNECTED") == 1; }));
    ASSERT_TRUE(f.wait_streams(2)) << "each client asks again on a stream of its own";
    updates(100);
    check("after the reconnection");
    EXPECT_EQ(filter_of(f.consumer).m_cache.size(), 2u) << "a book per client, under its own tag";
}

// A client that asks for a record another client of the consumer already has gets the whole
// book, and every change after it, on a stream of its own: its rows equal the filter's and those
// of a client of another consumer, through a server drop and after the first client cancels.
TEST(Level2Server, ALaterClientOfTheSameKeyRebuildsTheWholeBook) {
    ServerFixture f;
    f.consumer.impl->connection.connect_retry_timer_param = 1;
    ASSERT_EQ(f.connect(), QUV::RT_NO_ERROR);  // the server's client 1
    QUV::Level2Feature level2;
    ASSERT_TRUE(f.consumer.enable(level2));
    QUV::RT_Consumer other(f.dir.file("none.cfg").c_str());
    const std::string host = "127.0.0.1:" + std::to_string(f.server.port());
    ASSERT_EQ(other.set_connection_info(host.c_str(), "demo", "demo-pw"), QUV::RT_NO_ERROR);
    ASSERT_EQ(other.connect(false, "2.5", "gcc4_x86_linux64"), QUV::RT_NO_ERROR);  // client 2
    ASSERT_TRUE(other.enable(level2));

    AppBook a, b, ref;
    int ta = 0, tb = 0, tref = 0;
    other.request(watch(kKey), &AppBook::cb, &ref, &tref);
    f.consumer.request(watch(kKey), &AppBook::cb, &a, &ta);
    auto both = [&](const std::function<bool()>& done) {
        return dispatch_until(f.consumer, [&] {
            other.dispatch(0);
            return done();
        });
    };
    ASSERT_TRUE(both([&] { return a.seq >= 0 && ref.seq >= 0; }));
    long seq = ref.seq;
    struct Client {
        const char* name;
        const int* tag;
        const AppBook* book;
    };
    std::vector<Client> clients = {{"first client", &ta, &a}};
    // Each stream sends its book right after its image: an update behind it shows it all arrived.
    auto settle = [&](int n, const std::string& when) {
        const std::string reply = f.server.command("update QUV1 " + std::string(kKey) + " " + std::to_string(n));
        EXPECT_EQ(reply.compare(0, 3, "OK "), 0) << reply;
        seq += n;
        ASSERT_TRUE(both([&] {
            for (const Client& c : clients)
                if (c.book->seq != seq) return false;
            return ref.seq == seq;
        })) << when;
        EXPECT_GE(ref.rows(), 20u) << when;
        expect_filter_book(other, tref, ref, when + ", the other consumer");
        for (const Client& c : clients) {
            const std::string who = when + ", " + c.name;
            expect_filter_book(f.consumer, *c.tag, *c.book, who);
            for (int s = 0; s < 2; ++s) EXPECT_EQ(c.book->levels(s), ref.levels(s)) << who << ", side " << s;
        }
    };
    settle(40, "the first client alone");

    f.consumer.request(watch(kKey), &AppBook::cb, &b, &tb);
    clients.push_back({"second client", &tb, &b});
    ASSERT_TRUE(both([&] { return b.seq >= 0; }));
    settle(1, "the second client's book");
    settle(200, "after 200 updates");

    EXPECT_EQ(f.server.command("drop 1"), "OK");
    ASSERT_TRUE(both([&] { return f.rec.count_control("CONNECTED") == 1; }));
    EXPECT_EQ(f.rec.count_control("DISCONNECTED"), 1u);
    // Updates made before the streams are open again would not follow the new books.
    ASSERT_TRUE(f.wait_streams(2));
    settle(100, "after the drop and reconnection");

    EXPECT_EQ(f.consumer.cancel(ta, nullptr), QUV::RT_NO_ERROR);
    clients.erase(clients.begin());
    settle(100, "after the first client cancelled");
    EXPECT_EQ(filter_of(f.consumer).m_cache.size(), 1u) << "the cancelled client's book is gone";
    other.disconnect(false);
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
