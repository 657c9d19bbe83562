// The data server's level-2 records: which keys are books, and a book's order stream, checked
// against the library's level-2 filter.
#include <gtest/gtest.h>

#include <map>

#include "level2.h"
#include "market.h"
#include "test_support.h"
#include "zelk/RT_Message.h"
#include "zelk/RT_Record.h"
#include "zelk/detail/RT_RequestRep.h"
#include "zelk/private/Level2Filter.h"
#include "zelk/rt_fields.h"

using dataserver::Level2Book;
using quv::kelvane::Level2Filter;
using QUV::RT_Message;
namespace F = QUV::FIDS;

namespace {

TEST(DataServerLevel2, KeysThatAreBooks) {
    // The symbol ends at the first dash after its first character: A-B-C:L2 gives A, while -X:L2
    // keeps its leading dash. A dash must be followed by something before the suffix, and the
    // symbol must not be empty.
    const struct {
        const char* key;
        bool book;
        const char* symbol;
    } cases[] = {
        {"SYM1:L2", true, "SYM1"},        {"SYM1-XSYN:L2", true, "SYM1"}, {"A-B-C:L2", true, "A"},
        {"SYM1-:L2", false, ""},          {":L2", false, ""},             {"SYM1:L3", false, ""},
        {"SYM1", false, ""},              {"-X:L2", true, "-X"},
    };
    for (const auto& c : cases) {
        std::string symbol;
        EXPECT_EQ(dataserver::level2_symbol(c.key, symbol), c.book) << c.key;
        // The symbol is compared only when the key is a book; nothing is required of it after a
        // refusal.
        if (c.book) {
            EXPECT_EQ(symbol, c.symbol) << c.key;
        }
    }
    dataserver::Options opts;
    opts.services = {"QUV1"};
    // Serves SYM0 to SYM9, so SYM10 below is the first number out of range.
    opts.symbol_count = 10;
    opts.symbols = {"IBX"};
    dataserver::Market market(opts);
    EXPECT_TRUE(market.has_symbol("SYM9-XSYN:L2"));
    EXPECT_TRUE(market.has_symbol("IBX:L2"));
    EXPECT_FALSE(market.has_symbol("SYM10:L2")) << "not a served symbol";
    EXPECT_FALSE(market.has_symbol("SYM1:L2:L2"));
    dataserver::Record* r = market.find("QUV1", "SYM2-XSYN:L2");
    ASSERT_NE(r, nullptr);
    // The book pointer tells a level-2 record from a plain one: it is set here and null for the
    // same symbol without the suffix.
    EXPECT_NE(r->book, nullptr);
    EXPECT_EQ(market.find("QUV1", "SYM2")->book, nullptr);
}

// Every update applies to a model of live orders (code -> side) without contradiction, the
// depth stays within its bounds, and a filter fed the stream agrees with the model.
TEST(DataServerLevel2, OrderStreamBuildsAConsistentBook) {
    Level2Book book(42, 10000);
    zelk_test::TempDir dir;
    Level2Filter filter(nullptr);
    // The file does not exist in the fresh directory, so the filter runs without a sorting file
    // and the result does not depend on the machine.
    filter.load_sorting(dir.file("missing.xml").c_str());
    QUV::RT_RequestRep req;
    req.key = "SYM1-XSYN:L2";
    // The filter is told of the request under tag 1 before any message arrives under that tag.
    filter.on_request(1, req);
    QUV::RT_Record rec;
    std::map<std::string, bool> live;  // code -> bid

    std::vector<RT_Message> start;
    book.orders(start, 0);
    ASSERT_EQ(start.size(), 50u);
    for (RT_Message& m : start) {
        m.set_key("SYM1-XSYN:L2");
        // An order's side is given by which price field it has: BID_1 for a bid, otherwise an ask.
        live[zelk_test::field(m, F::ORDER_CODE)] = m.exists(F::BID_1);
        ASSERT_TRUE(filter.on_message(1, m, rec));
    }
    size_t deletes = 0, adds = 0, zero_sizes = 0;
    for (uint32_t seq = 1; seq <= 5000; ++seq) {
        RT_Message m;
        book.next_update(m, seq, 0);
        m.set_key("SYM1-XSYN:L2");
        ASSERT_EQ(zelk_test::field(m, F::SEQUENCE), std::to_string(seq));
        const std::string code = zelk_test::field(m, F::ORDER_CODE);
        // Looked up before the model changes, since it decides whether this message is an add or a
        // change.
        const bool known = live.count(code) != 0;
        ASSERT_TRUE(filter.on_message(1, m, rec)) << "seq " << seq;
        // Read after the filter, which marks a deletion by size 0 with "D".
        const std::string type = zelk_test::field(m, F::MSG_TYPE);
        if (type == "D") {
            ASSERT_TRUE(known) << "delete of a live order, seq " << seq;
            deletes += 1;
            // A deletion that still has a volume field was sent as a size of 0; the others came as
            // plain deletions.
            zero_sizes += m.exists(F::BID_VOL_1) || m.exists(F::ASK_VOL_1);
            live.erase(code);
            // The checks below need a price and a size, so they run for adds and changes only.
            continue;
        }
        const bool bid = m.exists(F::BID_1);
        ASSERT_NE(bid, m.exists(F::ASK_1)) << "one side per order";
        if (known) {
            ASSERT_EQ(live[code], bid) << "an order keeps its side";
        }
        adds += !known;
        live[code] = bid;
        // A size of 0 would have been turned into a deletion by the filter, so an order that gets
        // here must have a positive one.
        EXPECT_GT(std::stoi(zelk_test::field(m, bid ? F::BID_VOL_1 : F::ASK_VOL_1)), 0);
        EXPECT_FALSE(zelk_test::field(m, F::MARKET_MAKER_ID).empty());
        ASSERT_GE(book.depth(true), 10u);
        ASSERT_LE(book.depth(false), 61u);
    }
    // These minimum counts keep the test from passing on a stream that hardly ever adds or
    // deletes.
    EXPECT_GT(adds, 500u);
    EXPECT_GT(deletes, 300u);
    EXPECT_GT(zero_sizes, 100u) << "deletions by a size of 0 too";
    const Level2Filter::L2Cache& c = filter.m_cache.at(1);
    EXPECT_EQ(c.m_bid_participants->size() + c.m_ask_participants->size(), live.size());
    EXPECT_EQ(c.m_bids->size(), book.depth(true));
    // The sizes were found equal above, so finding each live code on its own side proves that the
    // filter and the model hold the same orders.
    for (const auto& o : live) EXPECT_EQ((o.second ? c.m_bid_participants : c.m_ask_participants)->count(o.first), 1u);
}

}  // namespace
