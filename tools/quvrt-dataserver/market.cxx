/*
 * Makes up market records on demand and moves them in random steps. find() creates a record on
 * first request and returns the same one afterwards, subscribe() and unsubscribe() keep m_active
 * to the records that have subscribers, image() writes a record's current state, and next_update()
 * changes the state and writes the change. Values grow from a hash of service and key, so a record
 * repeats its course from run to run, apart from the times. Prices are in hundredths.
 */
#include "market.h"

#include <sys/time.h>

#include "fields.h"
#include "level2.h"
#include "zelk/RT_Message.h"
#include "zelk/rt_fields.h"

namespace dataserver {

namespace F = QUV::FIDS;

namespace {

uint64_t hash_name(const std::string& service, const std::string& key) {
    uint64_t h = 1469598103934665603ULL;
    for (char c : service) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    // This extra step marks where the service ends, so "ab" with "c" hashes differently from "a"
    // with "bc".
    h = (h ^ 0xFF) * 1099511628211ULL;
    for (char c : key) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    // Zero would leave the generator stuck at zero.
    return h ? h : 1;
}

// The zero byte keeps pairs apart that would otherwise join to the same text.
std::string record_id(const std::string& service, const std::string& key) { return service + '\0' + key; }

}  // namespace

// Wall-clock time, which can jump backwards when the system clock is set.
uint64_t wall_ms() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

Market::Market(const Options& opts)
    : m_services(opts.services),
      m_default_service(opts.default_service),
      m_symbols(opts.symbols.begin(), opts.symbols.end()),
      m_symbol_count(opts.symbol_count) {}

bool Market::has_service(const std::string& s) const {
    for (const std::string& x : m_services)
        if (x == s) return true;
    return false;
}

bool Market::has_symbol(const std::string& key) const {
    if (m_symbols.count(key)) return true;
    std::string symbol;
    std::string inner;
    // A level-2 key is valid when its symbol is. Refusing a second suffix, as in "ABC:L2:L2", also
    // limits the recursion to one step.
    if (level2_symbol(key, symbol)) return !level2_symbol(symbol, inner) && has_symbol(symbol);
    // SYM<n> for n below the count, written without leading zeros.
    if (key.size() < 4 || key.size() > 12 || key.compare(0, 3, "SYM") != 0) return false;
    // "SYM0" passes while "SYM07" does not, so each number has one spelling. The length limit
    // leaves at most nine digits, which cannot overflow n.
    if (key[3] == '0' && key.size() > 4) return false;
    uint64_t n = 0;
    for (size_t i = 3; i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9') return false;
        n = n * 10 + static_cast<uint64_t>(key[i] - '0');
    }
    return n < m_symbol_count;
}

Record* Market::find(const std::string& service, const std::string& key) {
    // Checked before the map is touched, so unknown names create no records.
    if (!has_service(service) || !has_symbol(key)) return nullptr;
    const std::string id = record_id(service, key);
    auto it = m_records.find(id);
    if (it != m_records.end()) return it->second.get();
    std::unique_ptr<Record> r(new Record);
    r->service = service;
    r->key = key;
    r->rng = hash_name(service, key);
    // The base runs from 10.00 to 499.99. The draws below happen in a fixed order; inserting one
    // changes every value drawn after it.
    const int64_t base = 1000 + static_cast<int64_t>(next_random(r->rng) % 49000);
    r->close = base;
    r->open = base + static_cast<int64_t>(next_random(r->rng) % 21) - 10;
    r->last = r->open;
    r->high = r->open;
    r->low = r->open;
    r->bid = r->last - 1;
    r->ask = r->last + 1;
    r->bid_size = 100 * static_cast<int64_t>(1 + next_random(r->rng) % 50);
    r->ask_size = 100 * static_cast<int64_t>(1 + next_random(r->rng) % 50);
    r->last_size = 100;
    r->cum_vol = 100 * static_cast<int64_t>(next_random(r->rng) % 10000);
    std::string symbol;
    // The book gets a drawn seed and then runs its own generator.
    if (level2_symbol(key, symbol)) r->book.reset(new Level2Book(next_random(r->rng), r->last));
    // Taken before the move empties r. The map owns the record through a pointer, so this address
    // stays good as the map grows, and m_active can hold it.
    Record* raw = r.get();
    m_records.emplace(id, std::move(r));
    return raw;
}

void Market::subscribe(Record& r, int client_id, int tag) {
    // Duplicates are not checked: subscribing the same client and tag twice adds two entries, and
    // unsubscribe() removes one per call.
    r.subs.push_back(Subscriber{client_id, tag});
    // SIZE_MAX marks a record that is not in m_active.
    if (r.active_idx == SIZE_MAX) {
        r.active_idx = m_active.size();
        m_active.push_back(&r);
    }
}

void Market::unsubscribe(Record& r, int client_id, int tag) {
    for (size_t i = 0; i < r.subs.size(); ++i) {
        if (r.subs[i].client_id == client_id && r.subs[i].tag == tag) {
            r.subs[i] = r.subs.back();
            r.subs.pop_back();
            break;
        }
    }
    // The last active record takes the freed slot, so removal needs no search. When r is itself
    // the last, `moved` is r, which is why its index is reset only at the end.
    if (r.subs.empty() && r.active_idx != SIZE_MAX) {
        Record* moved = m_active.back();
        m_active[r.active_idx] = moved;
        moved->active_idx = r.active_idx;
        m_active.pop_back();
        r.active_idx = SIZE_MAX;
    }
}

// Leaves the sequence number alone, so the next update carries one more than this image.
void Market::image(const Record& r, QUV::RT_Message& msg, uint64_t now_ms) const {
    msg.clear();
    msg.set_key(r.key.c_str(), static_cast<int>(r.key.size()));
    msg.set_response_flag(true).set_complete(true);
    if (r.stale) msg.set_stale(true, r.stale_reason.c_str(), static_cast<int>(r.stale_reason.size()));
    put_int(msg, F::SEQUENCE, r.seq);
    msg.append(F::EXCHANGE, "XSYN", 4);
    // This field carries at most 255 bytes of the key; set_key() above gets all of it.
    msg.append(F::SYMBOL, r.key.c_str(), static_cast<int>(r.key.size() > 255 ? 255 : r.key.size()));
    // A book's image names it; its orders follow as updates.
    if (r.book) return;
    put_price(msg, F::BID_1, r.bid);
    put_time(msg, F::BID_TIME_1, now_ms);
    put_int(msg, F::BID_VOL_1, r.bid_size);
    put_price(msg, F::ASK_1, r.ask);
    put_time(msg, F::ASK_TIME_1, now_ms);
    put_int(msg, F::ASK_VOL_1, r.ask_size);
    put_price(msg, F::LAST_1, r.last);
    put_time(msg, F::LAST_TIME_1, now_ms);
    put_int(msg, F::LAST_VOL_1, r.last_size);
    put_price(msg, F::CLOSE_1, r.close);
    put_int(msg, F::CUM_VOL, r.cum_vol);
    put_price(msg, F::OPEN_1, r.open);
    put_price(msg, F::HIGH_1, r.high);
    put_price(msg, F::LOW_1, r.low);
}

void Market::next_update(Record& r, QUV::RT_Message& msg, uint64_t now_ms) {
    msg.clear();
    // Raised before either branch, so books and plain records number their updates alike.
    ++r.seq;
    if (r.book) {
        r.book->next_update(msg, r.seq, now_ms);
        return;
    }
    const uint64_t x = next_random(r.rng);
    put_int(msg, F::SEQUENCE, r.seq);
    // The lowest bit chooses quote or trade, and higher bits of the same number supply the
    // amounts.
    if (x & 1) {
        // Quote: the middle walks a few cents, the spread stays one to five cents.
        int64_t mid2 = r.bid + r.ask + static_cast<int64_t>((x >> 8) % 5) * 2 - 4;
        // mid2 is twice the middle, which avoids half cents; its step of -4 to 4 moves the middle
        // by up to two cents. The floor of 200 keeps the bid at 97 or more.
        if (mid2 < 200) mid2 = 200;
        const int64_t spread = 1 + static_cast<int64_t>((x >> 16) % 5);
        // A bid of 999 and an ask of 1001 with no step give mid2 = 2000; a spread of 3 then makes
        // the bid 998 and the ask 1001.
        r.bid = (mid2 - spread) / 2;
        r.ask = r.bid + spread;
        r.bid_size = 100 * static_cast<int64_t>(1 + (x >> 24) % 50);
        r.ask_size = 100 * static_cast<int64_t>(1 + (x >> 32) % 50);
        put_price(msg, F::BID_1, r.bid);
        put_time(msg, F::BID_TIME_1, now_ms);
        put_int(msg, F::BID_VOL_1, r.bid_size);
        put_price(msg, F::ASK_1, r.ask);
        put_time(msg, F::ASK_TIME_1, now_ms);
        put_int(msg, F::ASK_VOL_1, r.ask_size);
    } else {
        // Trade at the bid, the ask or between them.
        const unsigned where = static_cast<unsigned>((x >> 8) % 3);
        // The midpoint rounds down: 998 and 1001 give 999, and a one-cent spread gives the bid.
        r.last = where == 0 ? r.bid : where == 1 ? r.ask : (r.bid + r.ask) / 2;
        r.last_size = 100 * static_cast<int64_t>(1 + (x >> 16) % 20);
        r.cum_vol += r.last_size;
        put_price(msg, F::LAST_1, r.last);
        put_time(msg, F::LAST_TIME_1, now_ms);
        put_int(msg, F::LAST_VOL_1, r.last_size);
        put_int(msg, F::CUM_VOL, r.cum_vol);
        // High and low are sent only when a trade passes them; quotes leave both untouched.
        if (r.last > r.high) {
            r.high = r.last;
            put_price(msg, F::HIGH_1, r.high);
        }
        if (r.last < r.low) {
            r.low = r.last;
            put_price(msg, F::LOW_1, r.low);
        }
    }
}

}  // namespace dataserver
