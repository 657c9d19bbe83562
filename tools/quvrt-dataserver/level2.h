#ifndef QUVRT_DATASERVER_LEVEL2_H
#define QUVRT_DATASERVER_LEVEL2_H

// Level-2 records of the synthetic market: an order book per key "SYMBOL:L2" or
// "SYMBOL-MARKET:L2", whose orders are added, re-priced, resized and deleted at a steady rate.

#include <stdint.h>

#include <string>
#include <vector>

namespace QUV {
class RT_Message;
}

namespace dataserver {

// The symbol of a level-2 key, or false when the key is not one.
bool level2_symbol(const std::string& key, std::string& symbol);

class Level2Book {
public:
    // Prices in hundredths around `mid`.
    Level2Book(uint64_t seed, int64_t mid);

    size_t depth(bool bid) const;
    // The live orders as order messages, for a new subscriber to build its book from.
    void orders(std::vector<QUV::RT_Message>& out, uint64_t now_ms) const;
    // One change of the book as an order message (SEQUENCE first).
    void next_update(QUV::RT_Message& msg, uint32_t seq, uint64_t now_ms);

private:
    struct Order {
        std::string code;
        bool bid;
        int64_t price;
        int64_t size;
        unsigned maker;
    };
    void add_order(bool bid);
    void write(const Order& o, QUV::RT_Message& msg, uint64_t now_ms) const;

    uint64_t m_rng;
    int64_t m_mid;
    unsigned m_next_code = 1;
    std::vector<Order> m_orders;
};

}  // namespace dataserver

#endif
