#ifndef QUVRT_DATASERVER_MARKET_H
#define QUVRT_DATASERVER_MARKET_H

// The synthetic market: services, records and their images and updates.

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "level2.h"
#include "options.h"

namespace QUV {
class RT_Message;
}

namespace dataserver {

struct Subscriber {
    int client_id;
    int tag;
};

struct Record {
    std::string service;
    std::string key;
    // Prices in hundredths.
    int64_t bid = 0, ask = 0, last = 0, open = 0, high = 0, low = 0, close = 0;
    int64_t bid_size = 0, ask_size = 0, last_size = 0, cum_vol = 0;
    uint32_t seq = 0;
    uint64_t rng = 0;
    bool stale = false;
    std::string stale_reason;
    std::vector<Subscriber> subs;
    std::unique_ptr<Level2Book> book;  // level-2 records only
    size_t active_idx = SIZE_MAX;  // position in Market's active list while subscribed
};

class Market {
public:
    explicit Market(const Options& opts);

    const std::vector<std::string>& services() const { return m_services; }
    const std::string& default_service() const { return m_default_service; }
    bool has_service(const std::string& s) const;
    // Also a level-2 key ("SYMBOL:L2", "SYMBOL-MARKET:L2") of a served symbol.
    bool has_symbol(const std::string& key) const;
    // The record, made on first use; null for an unknown service or key.
    Record* find(const std::string& service, const std::string& key);

    void subscribe(Record& r, int client_id, int tag);
    void unsubscribe(Record& r, int client_id, int tag);
    // Records with at least one subscriber.
    const std::vector<Record*>& active() const { return m_active; }

    // The whole image: key, fields, and the stale flag with its reason when the record is stale.
    void image(const Record& r, QUV::RT_Message& msg, uint64_t now_ms) const;
    // Moves the record on by one quote or trade and writes just the changed fields.
    void next_update(Record& r, QUV::RT_Message& msg, uint64_t now_ms);

private:
    std::vector<std::string> m_services;
    std::string m_default_service;
    std::unordered_set<std::string> m_symbols;
    unsigned m_symbol_count;
    std::unordered_map<std::string, std::unique_ptr<Record>> m_records;
    std::vector<Record*> m_active;
};

// Milliseconds since 1970 from the wall clock.
uint64_t wall_ms();

}  // namespace dataserver

#endif
