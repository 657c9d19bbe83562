/*
 * Keeps a random order book for one symbol and reports its changes as messages. The constructor
 * fills both sides, orders() writes out the whole book, and next_update() alters one order and
 * writes that change, so a receiver starting from orders() can follow along by order code. Random
 * choices come from m_rng in a fixed sequence, so equal seeds and middles give equal books.
 */
#include "level2.h"

#include "fields.h"
#include "zelk/RT_Message.h"
#include "zelk/rt_fields.h"

namespace dataserver {

namespace F = QUV::FIDS;

namespace {

const size_t kMinDepth = 10;   // per side: below this, orders are only added
const size_t kMaxDepth = 60;   // per side: above this, none are added
const size_t kStartDepth = 25;
const char* const kMakers[] = {"ALFA", "BRVO", "CHRL", "DLTA", "ECHO", "FXTR"};

}  // namespace

// "ABC-XY:L2" gives "ABC". The dash search starts at the second character, so a leading dash
// belongs to the symbol, and the first dash found ends it. On failure `symbol` may already have
// been overwritten.
bool level2_symbol(const std::string& key, std::string& symbol) {
    if (key.size() < 4) return false;
    const std::string tail = key.substr(key.size() - 3);
    if (tail != ":L2" && tail != ":l2") return false;
    symbol = key.substr(0, key.size() - 3);
    const size_t dash = symbol.find('-', 1);
    if (dash != std::string::npos) {
        // The market code must be there too.
        if (dash + 1 == symbol.size()) return false;
        symbol.erase(dash);
    }
    return !symbol.empty();
}

// A zero state would keep xorshift at zero forever, hence the 1. With the middle at 100 or more
// and orders at most 40 away, bids stay at 60 or above.
Level2Book::Level2Book(uint64_t seed, int64_t mid) : m_rng(seed ? seed : 1), m_mid(mid < 100 ? 100 : mid) {
    for (size_t i = 0; i < kStartDepth; ++i) {
        add_order(true);
        add_order(false);
    }
}

size_t Level2Book::depth(bool bid) const {
    size_t n = 0;
    for (const Order& o : m_orders) n += o.bid == bid;
    return n;
}

void Level2Book::add_order(bool bid) {
    Order o;
    o.code = "O" + std::to_string(m_next_code++);
    o.bid = bid;
    const int64_t away = 1 + static_cast<int64_t>(next_random(m_rng) % 40);
    o.price = bid ? m_mid - away : m_mid + away;
    if (o.price < 1) o.price = 1;
    o.size = 100 * static_cast<int64_t>(1 + next_random(m_rng) % 20);
    o.maker = static_cast<unsigned>(next_random(m_rng) % (sizeof kMakers / sizeof kMakers[0]));
    m_orders.push_back(o);
}

void Level2Book::write(const Order& o, QUV::RT_Message& msg, uint64_t now_ms) const {
    msg.append(F::MSG_TYPE, "U", 1);
    msg.append(F::ORDER_CODE, o.code.c_str(), static_cast<int>(o.code.size()));
    put_price(msg, o.bid ? F::BID_1 : F::ASK_1, o.price);
    put_time(msg, o.bid ? F::BID_TIME_1 : F::ASK_TIME_1, now_ms);
    put_int(msg, o.bid ? F::BID_VOL_1 : F::ASK_VOL_1, o.size);
    msg.append(F::MARKET_MAKER_ID, kMakers[o.maker]);
}

void Level2Book::orders(std::vector<QUV::RT_Message>& out, uint64_t now_ms) const {
    out.clear();
    out.resize(m_orders.size());
    for (size_t i = 0; i < m_orders.size(); ++i) write(m_orders[i], out[i], now_ms);
}

void Level2Book::next_update(QUV::RT_Message& msg, uint32_t seq, uint64_t now_ms) {
    msg.clear();
    put_int(msg, F::SEQUENCE, seq);
    const uint64_t x = next_random(m_rng);
    // One random number supplies the side, the action and the amounts, each from different bits.
    const bool bid = x & 1;
    const size_t n = depth(bid);
    const unsigned roll = static_cast<unsigned>((x >> 8) % 100);
    // The middle drifts a cent now and then, so that the book moves as a whole.
    if (roll % 10 == 0) m_mid += (x >> 16) & 1 ? 1 : -1;
    if (m_mid < 100) m_mid = 100;
    // A side at kMaxDepth does not add; its rolls below 35 fall through to re-pricing instead.
    if (n < kMinDepth || (roll < 35 && n < kMaxDepth)) {
        add_order(bid);
        write(m_orders.back(), msg, now_ms);
        return;
    }
    // An order of that side, picked at random.
    size_t pick = static_cast<size_t>((x >> 20) % n);
    // n is at least kMinDepth here, so pick is below n and the loop always stops at an order.
    size_t idx = 0;
    for (; idx < m_orders.size(); ++idx)
        if (m_orders[idx].bid == bid && pick-- == 0) break;
    Order& o = m_orders[idx];
    // With room to add, 100 rolls split into 35 adds, 30 re-prices, 15 resizes and 20 deletions.
    if (roll < 65) {
        const int64_t away = 1 + static_cast<int64_t>((x >> 32) % 40);
        o.price = bid ? m_mid - away : m_mid + away;
        if (o.price < 1) o.price = 1;
        write(o, msg, now_ms);
    } else if (roll < 80) {
        o.size = 100 * static_cast<int64_t>(1 + (x >> 32) % 20);
        write(o, msg, now_ms);
    } else {
        // Deletions come both ways: by type 'D', and by a size of zero.
        if (roll < 90) {
            msg.append(F::MSG_TYPE, "D", 1);
            msg.append(F::ORDER_CODE, o.code.c_str(), static_cast<int>(o.code.size()));
        } else {
            o.size = 0;
            write(o, msg, now_ms);
        }
        // The message must be written before this, since `o` refers to the slot being overwritten.
        // The last order fills the gap, so the vector keeps no particular order.
        m_orders[idx] = m_orders.back();
        m_orders.pop_back();
    }
}

}  // namespace dataserver
