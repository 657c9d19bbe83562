// Level-2 books: the row index written into order messages, sort files, and books kept through
// bulk requests, merges and a reconnection.
#include <gtest/gtest.h>

#include "level2_test_util.h"

using namespace l2_test;

namespace {

const unsigned kNone = static_cast<unsigned>(-1);

// Field number and text value pairs, kept as a list so that a message gets its fields in the order
// the test writes them.
typedef std::vector<std::pair<int, std::string> > Fields;

// The numbers used below: 1 is the message type, 520 the order's code, 100 and 104 the bid price
// and size, 200 and 204 the ask price and size.
RT_Message order(const std::string& key, const Fields& fields) {
    RT_Message m;
    m.set_key(key.c_str());
    for (const auto& f : fields) m.append(f.first, f.second.c_str());
    return m;
}

// A filter with the default orders, whatever the working directory holds.
struct DefaultFilter {
    // Loading from a name that does not exist in the fresh temporary directory leaves the built-in
    // sort orders in force. The request then opens the book under tag 7. It has to come before any
    // on_message, because a message whose tag has no book is not handled.
    DefaultFilter() : filter(nullptr) {
        filter.load_sorting(dir.file("missing.xml").c_str());
        QUV::RT_RequestRep req;
        req.key = "SYM-MKTA:L2";
        EXPECT_TRUE(filter.on_request(7, req));
    }
    zelk_test::TempDir dir;
    Level2Filter filter;
    QUV::RT_Record rec;
};

TEST(Level2Filter, KeysThatAreLevel2) {
    // The ending decides, in either letter case: ":L2" or ":TV". The symbol in front may be empty,
    // but the colon is required, so plain "L2" fails.
    const std::pair<const char*, bool> cases[] = {
        {"IBM-MKTA:L2", true}, {"ibm:l2", true}, {"X:Tv", true}, {":L2", true}, {":TV", true},
        {"L2", false},         {"IBM:L3", false}, {"IBM-L2", false}, {"IBM", false}, {"", false},
    };
    DefaultFilter d;
    // filter_off answers the opposite question to is_level2: true means that the filter passes the
    // message by, hence the negated expectation.
    for (const auto& c : cases) {
        EXPECT_EQ(quv::kelvane::is_level2(c.first), c.second) << c.first;
        // The filter reads the message's key in place, with the same verdict.
        EXPECT_EQ(d.filter.filter_off(7, order(c.first, {})), !c.second) << c.first;
    }
}

TEST(Level2Filter, BookTable) {
    // The steps share one book and run in order, so each expected index depends on the rows left
    // by the steps before it. Inserting or reordering a step changes the numbers after it.
    struct Step {
        const char* what;
        Fields fields;
        bool handled;
        std::string bid_index, ask_index, type;  // "<absent>" where not written
    };
    const std::string none = "<absent>";
    // Trace of the bids: A; B A; B C A; then A at 102 leaves its old row 2 and enters at row 0,
    // giving A B C. Size 0 removes B from row 1 and turns the type from U into D. E at 99 enters
    // at row 2 and also takes ask row 0. F has no bid fields and so gets no bid index. Deleting E
    // reports the rows it held, 2 and 0.
    const Step steps[] = {
        {"bid A at 100", {{1, "U"}, {520, "A"}, {100, "100"}, {104, "5"}}, true, "0", none, "U"},
        {"bid B at 101 goes above", {{1, "U"}, {520, "B"}, {100, "101"}, {104, "5"}}, true, "0", none, "U"},
        {"bid C at 100 ties with A: newest above", {{1, "U"}, {520, "C"}, {100, "100"}, {104, "5"}}, true, "1", none,
         "U"},
        {"A re-priced to 102 moves to the top", {{1, "U"}, {520, "A"}, {100, "102"}, {104, "5"}}, true, "0", none,
         "U"},
        {"B with size 0 is deleted", {{1, "U"}, {520, "B"}, {100, "101"}, {104, "0"}}, true, "1", none, "D"},
        {"D for an unknown code", {{1, "D"}, {520, "ZZ"}}, false, none, none, "D"},
        {"sizes on both sides", {{1, "U"}, {520, "E"}, {100, "99"}, {104, "5"}, {200, "105"}, {204, "5"}}, true, "2",
         "0", "U"},
        {"ask F below E", {{1, "U"}, {520, "F"}, {200, "106"}, {204, "5"}}, true, none, "1", "U"},
        {"D removes E from both sides", {{1, "D"}, {520, "E"}}, true, "2", "0", "D"},
        {"S skips the side test: no size, not handled", {{1, "S"}, {520, "G"}}, false, none, none, "S"},
    };
    DefaultFilter d;
    for (const Step& s : steps) {
        RT_Message m = order("SYM-MKTA:L2", s.fields);
        // on_message writes the index and the type into the message itself, so a copy is needed to
        // show that an unhandled message keeps its fields.
        const RT_Message before(m);
        ASSERT_FALSE(d.filter.filter_off(7, m)) << s.what;
        EXPECT_EQ(d.filter.on_message(7, m, d.rec), s.handled) << s.what;
        EXPECT_EQ(zelk_test::field(m, F::BID_INDEX_1), s.bid_index) << s.what;
        EXPECT_EQ(zelk_test::field(m, F::ASK_INDEX_1), s.ask_index) << s.what;
        EXPECT_EQ(zelk_test::field(m, F::MSG_TYPE), s.type) << s.what;
        if (!s.handled) {
            EXPECT_EQ(fields_of(m), fields_of(before)) << s.what << ": left as it was";
        }
    }
    // Books are stored by request tag. What remains is A at 102 above C at 100, and F as the
    // single ask.
    const Level2Filter::L2Cache& book = d.filter.m_cache.at(7);
    EXPECT_EQ(side_codes(book, quv::kelvane::L2_BID), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(side_codes(book, quv::kelvane::L2_ASK), (std::vector<std::string>{"F"}));
}

// Random inserts, re-prices and deletes against a plain model of the book: bids by price high
// to low, asks low to high, the newest first among equal prices.
TEST(Level2Filter, RandomUpdatesMatchAModelBook) {
    DefaultFilter d;
    struct Entry {
        std::string code;
        int price;
    };
    // Index 0 holds the bids and 1 the asks. The same number is cast to BidAsk further down, so
    // the two numberings must stay equal.
    std::vector<Entry> model[2];
    // A fixed seed makes every run produce the same updates, so a failing step number can be
    // reproduced.
    uint64_t rng = 12345;
    // A linear congruential generator on wrapping unsigned arithmetic. Its low bits repeat with
    // short periods, so the top 31 bits are used, which also keeps the value non-negative as an
    // int. The argument n must be above zero.
    auto next = [&rng](int n) {
        rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<int>((rng >> 33) % static_cast<uint64_t>(n));
    };
    for (int step = 0; step < 3000; ++step) {
        const int s = next(2);
        // 60 codes and 20 prices (90 to 109) are few enough for 3000 steps to hit existing codes
        // and equal prices often, which exercises re-pricing and ties.
        const std::string code = std::to_string(next(60));
        const int price = 90 + next(20);
        // 0 sends a D without a side, 1 an update with size 0, and 2 or 3 an insert or re-price.
        // Half of the steps therefore add a row and half try to remove one, possibly for a code
        // that is not in the book.
        const int action = next(4);
        RT_Message m = order("SYM-MKTA:L2", {{1, action == 0 ? "D" : "U"}, {520, code}});
        if (action != 0) {
            m.append(s == 0 ? 100 : 200, std::to_string(price).c_str());
            m.append(s == 0 ? 104 : 204, action == 1 ? "0" : "7");
        }
        d.filter.on_message(7, m, d.rec);
        // The model first takes out the old row of the code. A D clears it from both sides, while
        // an update touches the side it names and leaves the same code on the other side alone.
        for (int side = 0; side < 2; ++side) {
            if (action != 0 && side != s) continue;
            std::vector<Entry>& book = model[side];
            // A code holds at most one row per side, because its old row is removed before a new
            // one goes in. Stopping at the first match is therefore enough, and also avoids going
            // on with the loop after the erase.
            for (size_t i = 0; i < book.size(); ++i)
                if (book[i].code == code) {
                    book.erase(book.begin() + static_cast<long>(i));
                    break;
                }
        }
        if (action >= 2) {
            std::vector<Entry>& book = model[s];
            // The strict comparison stops at the first row of equal price, so the new row lands
            // above its ties. For bids at 101, 100 and 99, a new 100 gets row 1. The old row is
            // already gone by now, so the index counts rows without it.
            size_t at = 0;
            while (at < book.size() && (s == 0 ? book[at].price > price : book[at].price < price)) ++at;
            book.insert(book.begin() + static_cast<long>(at), Entry{code, price});
            ASSERT_EQ(zelk_test::field(m, s == 0 ? F::BID_INDEX_1 : F::ASK_INDEX_1), std::to_string(at))
                << "step " << step;
        }
        // Both sides are compared after every step, not just the one updated, so a row changed on
        // the wrong side stops the test at the step that did it.
        for (int side = 0; side < 2; ++side) {
            std::vector<std::string> want;
            for (const Entry& e : model[side]) want.push_back(e.code);
            ASSERT_EQ(side_codes(d.filter.m_cache.at(7), static_cast<quv::kelvane::BidAsk>(side)), want)
                << "step " << step;
        }
    }
}

// The order and the search by their message forms: they place an order where the book puts it.
TEST(Level2Filter, ComesBeforeAndBinarySearchAgreeWithTheBook) {
    DefaultFilter d;
    const char* const key = "SYM-MKTA:L2";
    auto bid = [key](const char* code, const char* price) {
        return order(key, {{1, "U"}, {520, code}, {100, price}, {104, "5"}});
    };
    auto ask = [key](const char* code, const char* price) {
        return order(key, {{1, "U"}, {520, code}, {200, price}, {204, "5"}});
    };
    // The first message is the order being placed and the second the row it is held against. Bids
    // put the higher price first and asks the lower one.
    EXPECT_TRUE(d.filter.comes_before(bid("X", "101"), bid("Y", "100"), quv::kelvane::L2_BID, "MKTA"));
    EXPECT_FALSE(d.filter.comes_before(bid("X", "100"), bid("Y", "101"), quv::kelvane::L2_BID, "MKTA"));
    EXPECT_TRUE(d.filter.comes_before(bid("X", "100"), bid("Y", "100"), quv::kelvane::L2_BID, "MKTA"))
        << "a tie puts the newer order above";
    EXPECT_TRUE(d.filter.comes_before(ask("X", "100"), ask("Y", "101"), quv::kelvane::L2_ASK, "MKTA"));
    EXPECT_FALSE(d.filter.comes_before(ask("X", "101"), ask("Y", "100"), quv::kelvane::L2_ASK, "MKTA"));
    EXPECT_TRUE(d.filter.comes_before(order(key, {{520, "X"}}), bid("Y", "100"), quv::kelvane::L2_BID, "MKTA"))
        << "no price goes above a price";

    // Leaves the bids as B at 102, A at 100 and C at 99, the three rows that the searches below
    // run over.
    for (const auto& o : {std::make_pair("A", "100"), std::make_pair("B", "102"), std::make_pair("C", "99")}) {
        RT_Message m = bid(o.first, o.second);
        d.filter.on_message(7, m, d.rec);
    }
    // A reference to the live rows, not a copy, so it follows every on_message below.
    const Level2Filter::Rows& bids = *d.filter.m_cache.at(7).m_bids;
    ASSERT_EQ(side_codes(d.filter.m_cache.at(7), quv::kelvane::L2_BID), (std::vector<std::string>{"B", "A", "C"}));
    // Both bounds are inclusive: with three rows the last valid index is 2, so an upper bound of 3
    // is out of range and yields 0.
    EXPECT_EQ(d.filter.binary_search(bids, bid("N", "1"), 0, 3, quv::kelvane::L2_BID, "MKTA"), 0u)
        << "a range past the rows finds nothing";
    // A tie goes above: 102 comes before B, 100 before A.
    const std::pair<const char*, unsigned> cases[] = {{"103", 0}, {"102", 0}, {"101", 1},
                                                      {"100", 1}, {"99", 2},  {"98", 3}};
    // The search result is the row at which the order would be inserted. 101 falls between 102 and
    // 100 and gives 1; 98 is below every row and gives 3, one past the last. The same order is
    // then sent through on_message, which must write the same number.
    for (const auto& c : cases) {
        const char* price = c.first;
        EXPECT_EQ(d.filter.binary_search(bids, bid("N", price), 0, 2, quv::kelvane::L2_BID, "MKTA"), c.second) << price;
        RT_Message m = bid("N", price);
        d.filter.on_message(7, m, d.rec);
        EXPECT_EQ(zelk_test::field(m, F::BID_INDEX_1), std::to_string(c.second)) << price << ": the book agrees";
        // Takes N out again so that the next price meets the same three rows and the bounds 0 and
        // 2 still cover them.
        RT_Message gone = order(key, {{1, "D"}, {520, "N"}});
        d.filter.on_message(7, gone, d.rec);
    }
}

TEST(Level2Filter, StaleEmptiesTheBookAndCancelDropsIt) {
    DefaultFilter d;
    RT_Message a = order("SYM-MKTA:L2", {{1, "U"}, {520, "A"}, {100, "100"}, {104, "5"}});
    RT_Message b = order("SYM-MKTA:L2", {{1, "U"}, {520, "B"}, {100, "90"}, {104, "5"}});
    d.filter.on_message(7, a, d.rec);
    d.filter.on_message(7, b, d.rec);
    // Row 1 under A at 100. The same order sent after the stale notice must get row 0, which shows
    // that A is gone.
    EXPECT_EQ(zelk_test::field(b, F::BID_INDEX_1), "1");

    // The notice carries no key, so the filter can recognise it just by its tag: 7 has a book, 8
    // has none.
    RT_Message stale;
    stale.set_stale(true, "Server Closed Connection");
    EXPECT_FALSE(d.filter.filter_off(7, stale)) << "a keyless stale notice for a book";
    EXPECT_TRUE(d.filter.filter_off(8, stale)) << "no book under that tag";
    EXPECT_TRUE(d.filter.on_message(7, stale, d.rec));
    EXPECT_EQ(stale.count(), 0) << "left unchanged";
    // The rows are emptied but the entry for the tag stays, so orders that follow can be sorted
    // without a new request.
    EXPECT_TRUE(d.filter.m_cache.at(7).m_bids->empty());

    RT_Message again = order("SYM-MKTA:L2", {{1, "U"}, {520, "B"}, {100, "90"}, {104, "5"}});
    d.filter.on_message(7, again, d.rec);
    EXPECT_EQ(zelk_test::field(again, F::BID_INDEX_1), "0") << "the next order starts at row 0";

    // A cancel removes the entry itself. The next order still has a level-2 key, yet it is not
    // handled and gets no index.
    d.filter.on_cancel(7);
    RT_Message after = order("SYM-MKTA:L2", {{1, "U"}, {520, "C"}, {100, "90"}, {104, "5"}});
    EXPECT_FALSE(d.filter.on_message(7, after, d.rec)) << "no book after the cancel";
    EXPECT_FALSE(after.exists(F::BID_INDEX_1));
    EXPECT_TRUE(d.filter.filter_off(7, order("IBM", {}))) << "not a level-2 key";
}

TEST(Level2Filter, MarketsFileSortsPerMarket) {
    zelk_test::TempDir dir;
    const std::string path = dir.file("Level2Markets.xml");
    // The blocks cover a lower-case market name, a column name in lower case, a column without a
    // direction, and a last Market that is never closed.
    zelk_test::write_file(path,
                          "<?xml version=\"1.0\"?>\n"
                          "<Markets>\n"
                          "<Market>\n"
                          "  <ISO>mkta</ISO>\n"
                          "  <SortColumn direction=\"Descending\">SIZE</SortColumn>\n"
                          "</Market>\n"
                          "<Market>\n"
                          "  <ISO>MKTB</ISO>\n"
                          "  <SortColumn direction=\"ascending\">time</SortColumn>\n"
                          "  <SortColumn>SIZE</SortColumn>\n"
                          "</Market>\n"
                          "<Market>\n"
                          "  <ISO>MKTC</ISO>\n"
                          "  <SortColumn direction=\"ascending\">SEQ</SortColumn>\n"
                          "</Market>\n"
                          "<Market>\n"
                          "  <ISO>MKTD</ISO>\n"
                          "  <SortColumn direction=\"ascending\">TIME</SortColumn>\n"
                          "</Markets>\n");
    Level2Filter f(nullptr);
    f.load_sorting(path.c_str());
    typedef Level2Filter::SortOrder Order;
    ASSERT_TRUE(f.m_bid_sort_map.count("MKTA"));
    // A sort order is a list of field numbers with true for ascending. Price comes first,
    // descending for bids and ascending for asks, and the file's column follows as the
    // tie-breaker. SIZE becomes 104 on the bid side and 204 on the ask side, with the direction
    // the file gave.
    EXPECT_EQ(*f.m_bid_sort_map.at("MKTA"), (Order{{100, false}, {104, false}}));
    EXPECT_EQ(*f.m_ask_sort_map.at("MKTA"), (Order{{200, true}, {204, false}}));
    EXPECT_FALSE(f.m_bid_sort_map.count("MKTB")) << "\"time\" in lower case and a column without direction";
    EXPECT_EQ(*f.m_bid_sort_map.at("MKTC"), (Order{{100, false}, {2, true}}));
    EXPECT_EQ(*f.m_bid_sort_map.at("MKTD"), (Order{{100, false}, {102, true}})) << "block ended by the file";
    EXPECT_EQ(*f.m_bid_default_order, (Order{{100, false}}));

    struct Case {
        const char* key;
        std::vector<std::string> codes;  // bid codes top first after X(5), Y(10), Z(1) at one price
    };
    const Case cases[] = {
        {"SYM-MKTA:L2", {"Y", "X", "Z"}},  // by size, largest first
        {"sym-mkta:l2", {"Y", "X", "Z"}},  // market looked up in upper case
        {"SYM-MKTB:L2", {"Z", "Y", "X"}},  // defaults: newest first among equal prices
        {"SYM-MKTC:L2", {"Z", "Y", "X"}},  // SEQ never decides
        {"MKTA:L2", {"Z", "Y", "X"}},      // no '-': the whole key names no market
    };
    // A tag of its own gives every case an empty book.
    int tag = 1;
    for (const Case& c : cases) {
        QUV::RT_RequestRep req;
        req.key = c.key;
        ASSERT_TRUE(f.on_request(tag, req));
        QUV::RT_Record rec;
        const std::pair<const char*, const char*> orders[] = {{"X", "5"}, {"Y", "10"}, {"Z", "1"}};
        for (const auto& o : orders) {
            // All orders share the price 50, so the tie-breaker decides. Field 2, the SEQ column,
            // repeats the size: sorting by it ascending would give Z X Y, which differs from the
            // expected newest-first Z Y X, just as Y X Z by size does.
            RT_Message m = order(c.key, {{1, "U"}, {520, o.first}, {100, "50"}, {104, o.second}, {2, o.second}});
            f.on_message(tag, m, rec);
        }
        EXPECT_EQ(side_codes(f.m_cache.at(tag), quv::kelvane::L2_BID), c.codes) << c.key;
        ++tag;
    }
}

TEST(Level2Filter, SideOfAnOrder) {
    Level2Filter f(nullptr);
    // The pairs show which field wins when both sides have one: 104 over 204, 204 over 101, 102
    // over 201, and 202 over 100. An ask price alone means the ask side, and an order with none of
    // these fields counts as a bid.
    const std::pair<Fields, quv::kelvane::BidAsk> cases[] = {
        {{{104, "1"}, {204, "1"}}, quv::kelvane::L2_BID},
        {{{204, "1"}, {101, "1"}}, quv::kelvane::L2_ASK},
        {{{201, "1"}, {102, "1"}}, quv::kelvane::L2_BID},
        {{{202, "1"}, {100, "5"}}, quv::kelvane::L2_ASK},
        {{{200, "5"}}, quv::kelvane::L2_ASK},
        {{}, quv::kelvane::L2_BID},
    };
    for (const auto& c : cases) EXPECT_EQ(f.determine_order_side(order("K:L2", c.first)), c.second);
}

// Through a consumer: the feature's filter sees the requests and the messages of the server.
struct Level2Consumer {
    Level2Consumer() {
        // The feature object may go out of scope here: the enabled state lives with the consumer,
        // and a later Level2Feature object can switch the same filter off.
        QUV::Level2Feature feature;
        EXPECT_TRUE(oc.consumer.enable(feature));
        EXPECT_TRUE(feature.is_active(oc.consumer));
    }
    // The bid index every client saw for the last message, by client tag.
    std::string last_bid_index(int clnt_tag) const {
        auto calls = rec.for_tag(clnt_tag);
        // A missing callback and a callback without an index give different texts, so a test
        // cannot mistake a lost message for an unsorted one.
        if (calls.empty()) return "<no call>";
        auto it = calls.back().fields.find(F::BID_INDEX_1);
        return it == calls.back().fields.end() ? "<absent>" : it->second;
    }
    OfflineConsumer oc;
    Recorder rec;
};

// An order as it arrives on a stream, with an empty key, so the book has to be found by the server
// tag.
RT_Message* bid(int srv_tag, const std::string& code, const std::string& price) {
    return response(srv_tag, 0, "", {{1, "U"}, {520, code}, {100, price}, {104, "5"}});
}

TEST(Level2Consumer, BulkRequestKeepsABookPerChild) {
    Level2Consumer l2;
    std::list<int> tags;
    ASSERT_EQ(l2.oc.consumer.request(RT_Request("QUV1", "AAA-MKTA:L2,BBB-MKTA:L2", false,
                                                RT_Request::SYMBOL_TYPE_UNKNOWN, "", ""),
                                     &Recorder::data_cb, &l2.rec, tags),
              QUV::RT_NO_ERROR);
    // A key list gives one tag for the request as a whole, followed by one per key in the order
    // written; the children are thus the second and third tags.
    ASSERT_EQ(tags.size(), 3u);
    const int a = *std::next(tags.begin()), b = *std::next(tags.begin(), 2);
    // Server messages are addressed by server tag, while the recorder files its calls by client
    // tag, so both are needed for each child.
    const int sa = l2.oc.engine.client_subs.at(a)->srv_tag, sb = l2.oc.engine.client_subs.at(b)->srv_tag;
    l2.oc.push(response(sa, kComplete, "AAA-MKTA:L2"));
    l2.oc.push(response(sb, kComplete, "BBB-MKTA:L2"));
    // The messages of the two children alternate. For the first, 101 goes above 100 and gets row
    // 0; for the second, 99 goes below 100 and gets row 1.
    l2.oc.push(bid(sa, "1", "100"));
    l2.oc.push(bid(sb, "1", "100"));
    l2.oc.push(bid(sa, "2", "101"));
    l2.oc.push(bid(sb, "2", "99"));
    l2.oc.dispatch();
    EXPECT_EQ(l2.last_bid_index(a), "0");
    EXPECT_EQ(l2.last_bid_index(b), "1") << "each child sorts its own book";
    EXPECT_EQ(l2.rec.for_tag(a).back().record.at(F::BID_INDEX_1), "0") << "the record carries the index";
}

// Two clients of one key are not merged: each keeps the stream the server sends its book on,
// and its own book, also through a reconnection.
TEST(Level2Consumer, TwoClientsOfOneKeyKeepABookEachThroughAReconnection) {
    Level2Consumer l2;
    int t1 = 0, t2 = 0;
    const RT_Request req("QUV1", "SYM-MKTA:L2", false, RT_Request::SYMBOL_TYPE_UNKNOWN, "", "");
    l2.oc.consumer.request(req, &Recorder::data_cb, &l2.rec, &t1);
    l2.oc.consumer.request(req, &Recorder::data_cb, &l2.rec, &t2);
    // The server sends each stream its image and the whole book.
    const std::vector<int> streams = {1, 2};
    for (int tag : streams) l2.oc.push(response(tag, kComplete, "SYM-MKTA:L2"));
    for (int tag : streams) {
        l2.oc.push(bid(tag, "A", "100"));
        l2.oc.push(bid(tag, "B", "101"));
    }
    l2.oc.dispatch();
    EXPECT_EQ(l2.oc.engine.server_subs.size(), 2u) << "not merged";
    EXPECT_TRUE(l2.oc.engine.srv_sub_map.empty());
    EXPECT_EQ(l2.last_bid_index(t1), "0");
    EXPECT_EQ(l2.last_bid_index(t2), "0");

    std::vector<int> cancels;
    for (const auto& r : l2.oc.sent())
        if (r.type == RT_Request::REQUEST_TYPE_CANCEL) cancels.push_back(r.tag);
    EXPECT_TRUE(cancels.empty()) << "no stream is closed";
    // The books are sent afresh after the reconnection, since the server tags stay the same but
    // the old rows no longer count.
    l2.oc.push(control("DISCONNECTED"));
    l2.oc.push(control("CONNECTED", {"QUV1"}));
    l2.oc.dispatch();
    std::vector<int> watches;
    for (const auto& r : l2.oc.sent())
        if (r.type == RT_Request::REQUEST_TYPE_WATCH) watches.push_back(r.tag);
    EXPECT_EQ(watches, streams) << "each client asks again under its own tag";
    for (int tag : streams) l2.oc.push(response(tag, kComplete, "SYM-MKTA:L2"));
    // In each book A takes row 0, B at 101 goes above it, and C at 100 then lands between them at
    // row 1.
    for (int tag : streams) {
        l2.oc.push(bid(tag, "A", "100"));
        l2.oc.push(bid(tag, "B", "101"));
        l2.oc.push(bid(tag, "C", "100"));
    }
    l2.oc.dispatch();
    EXPECT_EQ(l2.last_bid_index(t1), "1") << "C below B, above A (newest first at one price)";
    EXPECT_EQ(l2.last_bid_index(t2), "1");
    EXPECT_EQ(l2.oc.engine.server_subs.size(), 2u) << "not merged";
    // The cast is unchecked; it holds because the level-2 feature is the one feature this consumer
    // enabled, so its filter is at the front.
    Level2Filter* f = static_cast<Level2Filter*>(l2.oc.engine.m_filters.front());
    ASSERT_EQ(f->m_cache.size(), 2u);
    for (int tag : streams)
        EXPECT_EQ(side_codes(f->m_cache.at(tag), quv::kelvane::L2_BID), (std::vector<std::string>{"B", "C", "A"}))
            << "stream " << tag << ": the stale book was emptied";
}

TEST(Level2Consumer, DisabledFilterIsSkippedAndKeepsItsBooks) {
    Level2Consumer l2;
    int t = 0;
    l2.oc.consumer.request(RT_Request("QUV1", "SYM:L2", false, RT_Request::SYMBOL_TYPE_UNKNOWN, "", ""),
                           &Recorder::data_cb, &l2.rec, &t);
    l2.oc.push(response(1, kComplete, "SYM:L2"));
    l2.oc.push(bid(1, "A", "100"));
    l2.oc.dispatch();
    QUV::Level2Feature feature;
    EXPECT_TRUE(feature.disable(l2.oc.consumer));
    EXPECT_FALSE(l2.oc.consumer.is_active(feature));
    l2.oc.push(bid(1, "B", "101"));
    l2.oc.dispatch();
    // The order still reaches the client while the filter is off, but without an index, and the
    // book does not learn of B.
    EXPECT_EQ(l2.last_bid_index(t), "<absent>");
    EXPECT_TRUE(l2.oc.consumer.enable(feature));
    EXPECT_EQ(l2.oc.engine.m_filters.size(), 1u) << "the same filter starts again";
    // Row 1 tells three outcomes apart: an emptied book would give 0, and a book that had taken in
    // B at 101 would give 2.
    l2.oc.push(bid(1, "C", "99"));
    l2.oc.dispatch();
    EXPECT_EQ(l2.last_bid_index(t), "1") << "below A, which the book kept";
}

}  // namespace
