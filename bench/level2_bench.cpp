// Level-2 books: order updates per second at a steady depth (re-prices, deletes and inserts
// mixed), and the memory one book row takes.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "zelk/RT_Message.h"
#include "zelk/RT_Record.h"
#include "zelk/detail/RT_RequestRep.h"
#include "zelk/private/Level2Filter.h"
#include "zelk/rt_fields.h"

using quv::kelvane::Level2Filter;
using QUV::RT_Message;
namespace F = QUV::FIDS;

namespace {

const char kKey[] = "SYM-MKTA:L2";
const int kTag = 1;

uint64_t next_random(uint64_t& s) {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1DULL;
}

// Codes below `depth` are bids, the next `depth` asks; prices in a band of 10.00 around 100.
RT_Message order_msg(int code, int depth, const char* type, uint64_t& rng) {
    RT_Message m;
    m.set_key(kKey);
    m.append(F::MSG_TYPE, type);
    m.append(F::ORDER_CODE, std::to_string(code).c_str());
    if (type[0] == 'D') return m;
    char price[16];
    const bool bid = code < depth;
    snprintf(price, sizeof price, "%d.%02d", bid ? 95 + static_cast<int>(next_random(rng) % 5) : 100 + static_cast<int>(next_random(rng) % 5),
             static_cast<int>(next_random(rng) % 100));
    m.append(bid ? F::BID_1 : F::ASK_1, price);
    m.append(bid ? F::BID_VOL_1 : F::ASK_VOL_1, std::to_string(100 * (1 + next_random(rng) % 50)).c_str());
    m.append(F::MARKET_MAKER_ID, "MM01");
    return m;
}

void open_book(Level2Filter& f) {
    f.load_sorting("/nonexistent/Level2Markets.xml");
    QUV::RT_RequestRep req;
    req.key = kKey;
    f.on_request(kTag, req);
}

void BM_Level2Updates(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    Level2Filter f(nullptr);
    open_book(f);
    QUV::RT_Record rec;
    uint64_t rng = 88172645463325252ULL;
    for (int c = 0; c < 2 * depth; ++c) {
        RT_Message m = order_msg(c, depth, "U", rng);
        f.on_message(kTag, m, rec);
    }
    // A ring of updates that keeps the depth: two re-prices, then a delete and the insert of
    // the same code at a new price.
    std::vector<RT_Message> ring;
    const size_t ring_size = 4096;
    while (ring.size() < ring_size) {
        ring.push_back(order_msg(static_cast<int>(next_random(rng) % (2 * depth)), depth, "U", rng));
        ring.push_back(order_msg(static_cast<int>(next_random(rng) % (2 * depth)), depth, "U", rng));
        const int code = static_cast<int>(next_random(rng) % (2 * depth));
        ring.push_back(order_msg(code, depth, "D", rng));
        ring.push_back(order_msg(code, depth, "U", rng));
    }
    size_t i = 0;
    for (auto _ : state) {
        RT_Message& m = ring[i];
        benchmark::DoNotOptimize(f.on_message(kTag, m, rec));
        if (++i == ring_size) i = 0;
    }
    // The loop may stop between a delete and its insert: one row short at most.
    const Level2Filter::L2Cache& book = f.m_cache.at(kTag);
    const int rows = static_cast<int>(book.m_bids->size() + book.m_asks->size());
    if (rows < 2 * depth - 1 || rows > 2 * depth) state.SkipWithError("the book lost its depth");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Level2Updates)->Arg(100)->Arg(1000);

// Heap bytes per row over a deep book (the row's copy of the order message included).
void BM_Level2MemoryPerRow(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    double per_row = 0;
    for (auto _ : state) {
        uint64_t rng = 1;
        std::vector<RT_Message> orders;
        orders.reserve(static_cast<size_t>(rows));
        for (int c = 0; c < rows; ++c) orders.push_back(order_msg(c, rows, "U", rng));
        Level2Filter f(nullptr);
        open_book(f);
        QUV::RT_Record rec;
        const size_t before = mallinfo2().uordblks;
        for (RT_Message& m : orders) f.on_message(kTag, m, rec);
        const size_t after = mallinfo2().uordblks;
        per_row = static_cast<double>(after - before) / rows;
    }
    state.counters["bytes_per_row"] = per_row;
}
BENCHMARK(BM_Level2MemoryPerRow)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
