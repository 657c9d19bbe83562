// Level-2 books: order rows sorted per market, with the row index written into each message.

#include "zelk/private/Level2Filter.h"

#include <ctype.h>

#include <algorithm>

#include "zelk/RT_Field.h"
#include "zelk/RT_Record.h"
#include "zelk/SimpleXMLParser.h"
#include "zelk/detail/RT_RequestRep.h"
#include "zelk/private/log_macros.h"
#include "zelk/rt_fields.h"
#include "zelk/utils/string.h"

namespace quv {
namespace kelvane {

namespace F = QUV::FIDS;

namespace {

const char* const kSrc = "src/Level2Filter";
const char* const kMarketsFile = "Level2Markets.xml";

std::string upper(std::string s) {
    // toupper takes an unsigned char value or EOF, so a plain negative char must be cast first.
    // Loaded market codes and looked-up ones both pass through here, which makes the match ignore
    // case.
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

bool same_nocase(const std::string& a, const char* b) { return QUV::strcasecmp(a.c_str(), b) == 0; }

// An absent field reads as 0, the same as a field holding zero. Where that difference matters, as
// in sorting, key_of records presence separately.
int int_of(const QUV::RT_Message& m, int fid) {
    int len = 0;
    const char* p = m.get(fid, &len);
    return p ? QUV::str_to_int(p, len) : 0;
}

double price_of(const QUV::RT_Message& m, int fid) {
    int len = 0;
    const char* p = m.get(fid, &len);
    return p ? QUV::str_to_double(p, len) : 0.0;
}

std::string text_of(const QUV::RT_Message& m, int fid) {
    int len = 0;
    const char* p = m.get(fid, &len);
    return p ? std::string(p, static_cast<size_t>(len)) : std::string();
}

void put_index(QUV::RT_Message& m, int fid, unsigned int index) {
    // A 32-bit number has at most 10 digits plus the NUL, so 16 bytes are enough. The count from
    // itoa leaves the NUL out of the field.
    char buf[16];
    const size_t n = QUV::itoa(buf, static_cast<uint32_t>(index));
    m.set(fid, buf, static_cast<int>(n));
}

// The market code of a key "SYMBOL-MARKET:L2"; a key without such a '-' stays whole.
std::string market_of(const QUV::RT_Message& m) {
    int len = 0;
    const char* k = m.get_key(&len);
    std::string market = QUV::RT_Field(k, len).to_string();
    // Searching from position 1 keeps a leading '-' from counting as the separator. "ABC-XY:L2"
    // gives "XY"; a key left whole normally matches no loaded code and so gets the default order.
    const size_t dash = market.find('-', 1);
    if (dash == std::string::npos) return market;
    market.erase(0, dash + 1);
    const size_t colon = market.rfind(':');
    if (colon != std::string::npos && colon != 0) market.erase(colon);
    return market;
}

// Names are compared case-sensitively, unlike the XML tags. Price is not among them because
// load_sorting puts it first itself; -1 makes the loader drop the column for that side.
int column_field(const std::string& name, BidAsk side) {
    if (name == "TIME") return side == L2_BID ? F::BID_TIME_1 : F::ASK_TIME_1;
    if (name == "SIZE") return side == L2_BID ? F::BID_VOL_1 : F::ASK_VOL_1;
    if (name == "MPART") return F::MARKET_MAKER_ID;
    if (name == "SEQ") return F::SEQUENCE;
    return -1;
}

// Reads the sort values once, so that a search compares stored keys instead of parsing fields
// again. The side picks the bid or ask fields here, which is why comes_before_in can treat both
// field numbers of a pair alike.
Level2Filter::OrderKey key_of(const QUV::RT_Message& m, BidAsk side) {
    Level2Filter::OrderKey k;
    int len = 0;
    const char* p = m.get(side == L2_BID ? F::BID_1 : F::ASK_1, &len);
    if (p) {
        k.present |= Level2Filter::OrderKey::HAS_PRICE;
        k.price = QUV::str_to_double(p, len);
    }
    p = m.get(side == L2_BID ? F::BID_TIME_1 : F::ASK_TIME_1, &len);
    if (p) {
        k.present |= Level2Filter::OrderKey::HAS_TIME;
        k.time = QUV::str_to_int(p, len);
    }
    p = m.get(side == L2_BID ? F::BID_VOL_1 : F::ASK_VOL_1, &len);
    if (p) {
        k.present |= Level2Filter::OrderKey::HAS_SIZE;
        k.size = QUV::str_to_int(p, len);
    }
    p = m.get(F::MARKET_MAKER_ID, &len);
    if (p) k.mpart.assign(p, static_cast<size_t>(len));
    return k;
}

// -1 when a goes above b in ascending order, 1 when below, 0 when the column does not decide;
// an absent value goes above a present one whatever the direction (-2, 2).
template <typename T>
int compare_values(bool ha, bool hb, T va, T vb) {
    if (!ha && hb) return -2;
    if (ha && !hb) return 2;
    if (!ha) return 0;
    return va < vb ? -1 : vb < va ? 1 : 0;
}

// Goes through the columns until one decides. With the bid order (BID_1, false), 101 against 100
// compares as 1 and returns !false, so the higher price goes above. Equal keys return true both
// ways round, so this is not a strict ordering and must not be handed to std::sort.
bool comes_before_in(const Level2Filter::OrderKey& a, const Level2Filter::OrderKey& b,
                     const Level2Filter::SortOrder& order) {
    typedef Level2Filter::OrderKey K;
    for (const auto& col : order) {
        int c = 0;
        switch (col.first) {
        case F::BID_1:
        case F::ASK_1:
            c = compare_values(a.present & K::HAS_PRICE, b.present & K::HAS_PRICE, a.price, b.price);
            break;
        case F::BID_TIME_1:
        case F::ASK_TIME_1:
            c = compare_values(a.present & K::HAS_TIME, b.present & K::HAS_TIME, a.time, b.time);
            break;
        case F::BID_VOL_1:
        case F::ASK_VOL_1:
            c = compare_values(a.present & K::HAS_SIZE, b.present & K::HAS_SIZE, a.size, b.size);
            break;
        case F::MARKET_MAKER_ID: {
            // The result is cut to -1, 0 or 1 because a raw -2 or 2 would be taken for an absent
            // value below. A missing participant is an empty string here, so unlike the other
            // columns it follows the sort direction.
            const int r = QUV::strcasecmp(a.mpart.c_str(), b.mpart.c_str());
            c = r < 0 ? -1 : r > 0 ? 1 : 0;
            break;
        }
        default:
            continue;  // SEQ is accepted but never decides
        }
        if (c == -2) return true;
        if (c == 2) return false;
        if (c < 0) return col.second;
        if (c > 0) return !col.second;
    }
    // A new row goes above the rows it ties with.
    return true;
}

// Read in place: every message passes this test while the feature is on.
bool ends_level2(const char* key, size_t len) {
    // The length test also covers a null key, which filter_off passes with length 0.
    if (len < 3) return false;
    const char* tail = key + len - 3;
    return QUV::strncasecmp(tail, ":L2", 3) == 0 || QUV::strncasecmp(tail, ":TV", 3) == 0;
}

// Rows from `from` to `to` (exclusive) take their positions as their indices again.
void renumber(Level2Filter::Rows& rows, size_t from, size_t to) {
    // Keeps the rule that the participant entry of rows[i] holds i. Any change to the order of
    // rows must be followed by this call over the whole range that moved, or later updates and
    // deletes will hit the wrong row.
    for (size_t i = from; i < to; ++i) rows[i].entry->second = static_cast<unsigned int>(i);
}

}  // namespace

bool is_level2(const std::string& key) { return ends_level2(key.data(), key.size()); }

// remove_entry and insert_row dereference these pointers unchecked, so all of them must exist from
// construction on. Assigning a new L2Cache is how on_message empties a book.
Level2Filter::L2Cache::L2Cache()
    : m_bids(std::make_shared<Rows>()),
      m_asks(std::make_shared<Rows>()),
      m_bid_participants(std::make_shared<Participants>()),
      m_ask_participants(std::make_shared<Participants>()) {}

Level2Filter::Level2Filter(QUV::RT_ConsumerImpl* consumer) : QUV::RT_FilterBase(consumer) { load_sorting(); }

Level2Filter::~Level2Filter() {}

const std::type_info& Level2Filter::feature_type() const { return typeid(Level2Filter); }

void Level2Filter::load_sorting() { load_sorting(kMarketsFile); }

// The price-only defaults are set before the file is opened, so they stay in force when it cannot
// be read: bids from high to low, asks from low to high. Rows already in a book are not sorted
// again, while search relies on the current order, so load before books fill.
void Level2Filter::load_sorting(const char* filename) {
    m_bid_default_order = std::make_shared<SortOrder>(1, std::make_pair(static_cast<int>(F::BID_1), false));
    m_ask_default_order = std::make_shared<SortOrder>(1, std::make_pair(static_cast<int>(F::ASK_1), true));
    m_bid_sort_map.clear();
    m_ask_sort_map.clear();

    QUV::SimpleXMLParser parser;
    if (parser.open(filename) != 0) {
        ZELK_LOG_P(QUV::ZELK_LOG_ERROR, kSrc, "Could not load " << filename << "\n");
        return;
    }
    QUV::SimpleXMLElement elem;
    while (parser.get_next_element(elem)) {
        const bool defaults = same_nocase(elem.name, "MarketDefaults");
        if (!defaults && !same_nocase(elem.name, "Market")) continue;
        // Chosen now because the inner loop reuses elem and overwrites the opening tag's name.
        const std::string end_tag = defaults ? "/MarketDefaults" : "/Market";
        // A defaults block works on the shared default lists, so its columns are appended behind
        // the price already there. A market block starts with empty lists and does not inherit the
        // default columns.
        SortOrderPtr bids = defaults ? m_bid_default_order : std::make_shared<SortOrder>();
        SortOrderPtr asks = defaults ? m_ask_default_order : std::make_shared<SortOrder>();
        std::vector<std::string> codes;
        // A block without its end tag ends with the file.
        while (parser.get_next_element(elem) && !same_nocase(elem.name, end_tag.c_str())) {
            if (same_nocase(elem.name, "ISO")) {
                codes.push_back(upper(elem.text));
            } else if (same_nocase(elem.name, "SortColumn")) {
                const std::string* dir = elem.find_attribute("direction");
                // A column without a direction is dropped; a direction other than "descending"
                // counts as ascending.
                if (!dir) continue;
                const bool asc = !same_nocase(*dir, "descending");
                const int bid_fid = column_field(elem.text, L2_BID);
                const int ask_fid = column_field(elem.text, L2_ASK);
                if (bid_fid >= 0) bids->push_back(std::make_pair(bid_fid, asc));
                if (ask_fid >= 0) asks->push_back(std::make_pair(ask_fid, asc));
            }
        }
        // A defaults block without codes is complete at this point, since its lists were extended
        // in place.
        if (codes.empty()) continue;
        // A market's own columns rank below its price.
        if (!bids->empty()) {
            // A TIME column marked ascending gives bids (BID_1, false), (BID_TIME_1, true): the
            // higher price first, then the earlier time. A side left without columns is not
            // entered in the map, so order_for falls back to the default for it.
            bids->insert(bids->begin(), std::make_pair(static_cast<int>(F::BID_1), false));
            for (const std::string& c : codes) m_bid_sort_map.insert(std::make_pair(c, bids));
        }
        if (!asks->empty()) {
            asks->insert(asks->begin(), std::make_pair(static_cast<int>(F::ASK_1), true));
            for (const std::string& c : codes) m_ask_sort_map.insert(std::make_pair(c, asks));
        }
    }
}

// The reference points into a list owned by this filter; do not keep it across load_sorting, which
// replaces the lists.
const Level2Filter::SortOrder& Level2Filter::order_for(BidAsk side, const std::string& market) const {
    const SortMap& map = side == L2_BID ? m_bid_sort_map : m_ask_sort_map;
    if (!map.empty()) {
        auto it = map.find(upper(market));
        if (it != map.end()) return *it->second;
    }
    return side == L2_BID ? *m_bid_default_order : *m_ask_default_order;
}

bool Level2Filter::comes_before(const QUV::RT_Message& msg1, const QUV::RT_Message& msg2, BidAsk side,
                                const std::string& market) const {
    return comes_before_in(key_of(msg1, side), key_of(msg2, side), order_for(side, market));
}

unsigned int Level2Filter::binary_search(const Rows& rows, const QUV::RT_Message& msg, unsigned int min,
                                         unsigned int max, BidAsk side, const std::string& market) const {
    // Also catches an empty side, for which no max is valid. The 0 returned cannot be told from a
    // real first place. Passing rows.size() as the row to skip means that none is skipped.
    if (max >= rows.size()) return 0;
    return search(rows, rows.size(), key_of(msg, side), min, max, order_for(side, market));
}

// Binary search over the inclusive range min to max, counted without the skipped row; the rows
// must already be in `order`. With bids 101, 100, 99 and a new 100, mid is 1 and the tie sends max
// to 0; the last comparison puts 100 below 101 and returns 1, above the old 100.
unsigned int Level2Filter::search(const Rows& rows, size_t skip, const OrderKey& key, unsigned int min,
                                  unsigned int max, const SortOrder& order) const {
    // Position i of the side as it would be without the row at `skip`.
    auto key_at = [&rows, skip](unsigned int i) -> const OrderKey& { return *rows[i < skip ? i : i + 1].key; };
    if (min > max) return 0;
    while (min != max) {
        const unsigned int mid = min + (max - min) / 2;
        if (comes_before_in(key, key_at(mid), order)) {
            // Stops before mid - 1 could fall below min, or wrap round when mid is 0. The final
            // comparison then returns min.
            if (mid == min) break;
            max = mid - 1;
        } else {
            min = mid + 1;
            if (min > max) return 0;
        }
    }
    // The row at mid was left out of the range when max became mid - 1, so the answer may lie one
    // past the row that remains; hence min + 1.
    return comes_before_in(key, key_at(min), order) ? min : min + 1;
}

// Returns the index the row had before removal, or the unsigned form of -1 when this side does not
// hold the code. The index is copied before the entry is erased, and the row goes before
// renumbering because its entry is no longer valid. Removing row 1 of 4 turns rows 2 and 3 into 1
// and 2.
unsigned int Level2Filter::remove_entry(L2Cache& cache, BidAsk side, const std::string& code) {
    Participants& parts = side == L2_BID ? *cache.m_bid_participants : *cache.m_ask_participants;
    Rows& rows = side == L2_BID ? *cache.m_bids : *cache.m_asks;
    auto it = parts.find(code);
    if (it == parts.end()) return static_cast<unsigned int>(-1);
    const unsigned int index = it->second;
    parts.erase(it);
    if (index < rows.size()) {
        rows.erase(rows.begin() + index);
        renumber(rows, index, rows.size());
    }
    return index;
}

// Volumes decide first, then dates and times, then prices, with the bid tested before the ask in
// each group and taken when nothing is positive. Zero volumes on both sides with only ASK_TIME_1
// at 93000 give the ask side, which lets on_message find the row to remove.
BidAsk Level2Filter::determine_order_side(const QUV::RT_Message& msg) const {
    if (int_of(msg, F::BID_VOL_1) > 0) return L2_BID;
    if (int_of(msg, F::ASK_VOL_1) > 0) return L2_ASK;
    if (int_of(msg, F::BID_DATE_1) > 0) return L2_BID;
    if (int_of(msg, F::BID_TIME_1) > 0) return L2_BID;
    if (int_of(msg, F::ASK_DATE_1) > 0) return L2_ASK;
    if (int_of(msg, F::ASK_TIME_1) > 0) return L2_ASK;
    if (price_of(msg, F::BID_1) > 0) return L2_BID;
    if (price_of(msg, F::ASK_1) > 0) return L2_ASK;
    return L2_BID;
}

// Opens the book for the tag. on_message ignores tags without one, so this has to come before
// their messages.
bool Level2Filter::on_request(int srv_tag, const QUV::RT_RequestRep& req) {
    if (!is_level2(req.key)) return false;
    m_cache.insert(std::make_pair(srv_tag, L2Cache()));
    return true;
}

bool Level2Filter::filter_off(int srv_tag, const QUV::RT_Message& msg) {
    int len = 0;
    const char* k = msg.get_key(&len);
    // Stale notices of a lost service carry no key, yet must empty the book.
    if (len == 0 && msg.is_stale() && m_cache.count(srv_tag)) return false;
    // True means the message is not one for this filter. A missing key or a length of 0 or less is
    // passed as length 0, which ends_level2 refuses.
    return !ends_level2(k, k && len > 0 ? static_cast<size_t>(len) : 0);
}

// Adds the order or moves the row it already has, and returns its final index. The caller must
// pass the order the side's rows are sorted by, since search depends on it.
unsigned int Level2Filter::insert_row(L2Cache& cache, BidAsk side, const std::string& code, const QUV::RT_Message& msg,
                                      const SortOrder& order) {
    Rows& rows = side == L2_BID ? *cache.m_bids : *cache.m_asks;
    Participants& parts = side == L2_BID ? *cache.m_bid_participants : *cache.m_ask_participants;
    auto it = parts.find(code);
    if (it != parts.end() && it->second < rows.size()) {
        // An order that moves leaves its old row: its place is found among the other rows, and
        // it is rotated there, so that only the rows between its old and new places move and
        // change index.
        const size_t old = it->second;
        *rows[old].key = key_of(msg, side);
        // With a single row there is nothing to search, and others - 1 would wrap round.
        const size_t others = rows.size() - 1;
        const unsigned int index =
            others == 0 ? 0 : search(rows, old, *rows[old].key, 0, static_cast<unsigned int>(others - 1), order);
        const Rows::iterator from = rows.begin() + static_cast<long>(old);
        const Rows::iterator to = rows.begin() + index;
        // The index found without the old row is also the final one. In A B C D, moving B below D
        // gives index 3: rotating positions 1 to 3 yields A C D B, and only those are renumbered.
        // Moving D to the top rotates the other way into D A B C. An unchanged place rotates
        // nothing.
        if (old < index) {
            std::rotate(from, from + 1, to + 1);
            renumber(rows, old, static_cast<size_t>(index) + 1);
        } else {
            std::rotate(to, from, from + 1);
            renumber(rows, index, old + 1);
        }
        return index;
    }
    Row row;
    row.key.reset(new OrderKey(key_of(msg, side)));
    // The 0 is a placeholder; renumber writes the real index once the row is in place.
    row.entry = parts.insert(std::make_pair(code, 0u)).first;
    const size_t n = rows.size();
    const unsigned int index = n == 0 ? 0 : search(rows, n, *row.key, 0, static_cast<unsigned int>(n - 1), order);
    rows.insert(rows.begin() + index, std::move(row));
    renumber(rows, index, rows.size());
    return index;
}

bool Level2Filter::on_message(int srv_tag, QUV::RT_Message& msg, QUV::RT_Record&) {
    auto it = m_cache.find(srv_tag);
    if (it == m_cache.end()) return false;
    if (msg.is_stale()) {
        it->second = L2Cache();
        return true;
    }
    L2Cache& cache = it->second;
    // A message without an order code is filed under the empty string.
    const std::string code = text_of(msg, F::ORDER_CODE);
    int type_len = 0;
    const char* type = msg.get(F::MSG_TYPE, &type_len);
    const char first = type && type_len > 0 ? type[0] : '\0';
    const unsigned int none = static_cast<unsigned int>(-1);

    // A delete need not name its side, so the code is looked up on both. The indices written are
    // those the rows had before removal; a code on neither side leaves the message unchanged.
    if (first == 'D') {
        const unsigned int i = remove_entry(cache, L2_BID, code);
        const unsigned int j = remove_entry(cache, L2_ASK, code);
        if (i == none && j == none) return false;
        if (i != none) put_index(msg, F::BID_INDEX_1, i);
        if (j != none) put_index(msg, F::ASK_INDEX_1, j);
        return true;
    }
    if (first != '\0' && first != 'S') {
        const BidAsk side = determine_order_side(msg);
        // Reached with 0 only when neither volume is positive. An absent volume reads as 0 too, so
        // such an update removes the order and goes on as a delete with its old index. If the
        // order is not in the book, the message keeps its type and gets no index.
        if (int_of(msg, side == L2_BID ? F::BID_VOL_1 : F::ASK_VOL_1) == 0) {
            const unsigned int i = remove_entry(cache, side, code);
            if (i != none) {
                put_index(msg, side == L2_BID ? F::BID_INDEX_1 : F::ASK_INDEX_1, i);
                msg.set(F::MSG_TYPE, "D", 1);
            }
            return true;
        }
    }
    const bool has_bid = int_of(msg, F::BID_VOL_1) > 0;
    const bool has_ask = int_of(msg, F::ASK_VOL_1) > 0;
    // A message of type 'S' or without a type arrives here even with zero volumes; it adds nothing
    // and removes nothing.
    if (!has_bid && !has_ask) return false;
    const std::string market = market_of(msg);
    // One message may carry both a bid and an ask; each is placed in its own side under the same
    // order code and gets its own index field. The loop needs L2_BID and L2_ASK to be consecutive
    // values.
    for (int s = L2_BID; s <= L2_ASK; ++s) {
        const BidAsk side = static_cast<BidAsk>(s);
        if (side == L2_BID ? !has_bid : !has_ask) continue;
        const SortOrder& order = order_for(side, market);
        const unsigned int index = insert_row(cache, side, code, msg, order);
        put_index(msg, side == L2_BID ? F::BID_INDEX_1 : F::ASK_INDEX_1, index);
    }
    return true;
}

// Drops the book with its rows; later messages for this tag are ignored until on_request opens a
// new one.
void Level2Filter::on_cancel(int srv_tag) { m_cache.erase(srv_tag); }

}  // namespace kelvane
}  // namespace quv
