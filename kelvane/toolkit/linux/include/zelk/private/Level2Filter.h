#ifndef ZELK_PRIVATE_LEVEL2FILTER_H
#define ZELK_PRIVATE_LEVEL2FILTER_H

// One consumer's level-2 books: per server tag a bid side and an ask side of order rows, each
// kept sorted by the market's sort columns, with a map from order code to row index.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelk/RT_Feature.h"
#include "zelk/RT_Message.h"
#include "zelk/export.h"

namespace quv {
namespace kelvane {

enum BidAsk { L2_BID = 0, L2_ASK = 1 };

// True for keys ending in ":L2" or ":TV", in any case.
ZELK_API bool is_level2(const std::string& key);

class ZELK_API Level2Filter : public QUV::RT_FilterBase {
public:
    // (field id, ascending), most significant first.
    typedef std::vector<std::pair<int, bool> > SortOrder;
    typedef std::shared_ptr<SortOrder> SortOrderPtr;
    typedef std::map<std::string, SortOrderPtr> SortMap;
    typedef std::map<std::string, unsigned int> Participants;

    // What the sort columns read of one order on one side, taken when it is inserted, so that
    // the binary search parses nothing.
    struct OrderKey {
        enum { HAS_PRICE = 1, HAS_TIME = 2, HAS_SIZE = 4 };
        OrderKey() : price(0), time(0), size(0), present(0) {}
        double price;
        int time;
        int size;
        unsigned char present;
        std::string mpart;
    };

    // One order row. It holds its own participants entry (code and index), so that shifting
    // the indices behind an insert or a removal costs no lookups, and its key out of line, so
    // that moving rows is cheap.
    struct Row {
        std::unique_ptr<OrderKey> key;
        Participants::iterator entry;
    };
    typedef std::vector<Row> Rows;

    // Copies share the four containers.
    struct L2Cache {
        L2Cache();
        std::shared_ptr<Rows> m_bids;
        std::shared_ptr<Rows> m_asks;
        std::shared_ptr<Participants> m_bid_participants;
        std::shared_ptr<Participants> m_ask_participants;
    };

    // Reads "Level2Markets.xml" from the working directory.
    explicit Level2Filter(QUV::RT_ConsumerImpl* consumer);
    ~Level2Filter() override;

    bool on_request(int srv_tag, const QUV::RT_RequestRep& req) override;
    bool filter_off(int srv_tag, const QUV::RT_Message& msg) override;
    bool on_message(int srv_tag, QUV::RT_Message& msg, QUV::RT_Record& rec) override;
    void on_cancel(int srv_tag) override;
    const std::type_info& feature_type() const override;

    void load_sorting();
    // The same, from another file (tests, tools); the defaults are set again first.
    void load_sorting(const char* filename);
    bool comes_before(const QUV::RT_Message& msg1, const QUV::RT_Message& msg2, BidAsk side,
                      const std::string& market) const;
    unsigned int binary_search(const Rows& rows, const QUV::RT_Message& msg, unsigned int min, unsigned int max,
                               BidAsk side, const std::string& market) const;
    // The removed row's former index, or (unsigned)-1 when the code is not on that side.
    unsigned int remove_entry(L2Cache& cache, BidAsk side, const std::string& code);
    BidAsk determine_order_side(const QUV::RT_Message& msg) const;

    std::map<int, L2Cache> m_cache;
    SortOrderPtr m_bid_default_order;
    SortOrderPtr m_ask_default_order;
    SortMap m_bid_sort_map;
    SortMap m_ask_sort_map;

private:
    const SortOrder& order_for(BidAsk side, const std::string& market) const;
    // The place of `key` among the rows other than the one at `skip` (rows.size(): none),
    // numbered as if that row were gone.
    unsigned int search(const Rows& rows, size_t skip, const OrderKey& key, unsigned int min, unsigned int max,
                        const SortOrder& order) const;
    unsigned int insert_row(L2Cache& cache, BidAsk side, const std::string& code, const QUV::RT_Message& msg,
                            const SortOrder& order);
};

}  // namespace kelvane
}  // namespace quv

#endif
