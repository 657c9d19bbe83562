// Record storage and the record cache: updates, builds, widening, cache apply, and the memory
// a million cached records take.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "zelk/RT_FidCache.h"
#include "zelk/RT_Message.h"
#include "zelk/private/RT_RecordInternal.h"

using namespace QUV;

namespace {

// Shared by image() and update(), which keeps update ids among those of the image.
int fid_at(int i) { return 22 + 7 * i; }

std::string eight(int seed) {
    char buf[16];
    // The modulo holds non-negative seeds to eight digits, so 131 becomes "00000131" and every
    // value has the same size.
    snprintf(buf, sizeof buf, "%08d", seed % 100000000);
    return std::string(buf, 8);
}

// A full image: n fields of 8-byte values.
RT_Message image(const std::string& key, int n) {
    RT_Message m;
    m.set_key(key.c_str());
    for (int i = 0; i < n; ++i) m.append(fid_at(i), eight(i * 131).c_str(), 8);
    return m;
}

// An update of `n` fields spread over the image's ids, values of the same size.
RT_Message update(int n, int seed) {
    RT_Message m;
    // With n = 5 this picks image positions 3, 13, 23, 33 and 43, ids 43 to 323. A sixth field
    // would be position 53, outside a 50-field image. No key is set; a caller that goes through
    // the cache adds it.
    for (int i = 0; i < n; ++i) m.append(fid_at(i * 10 + 3), eight(seed + i).c_str(), 8);
    return m;
}

size_t rss_bytes() {
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long pages = 0, resident = 0;
    // The second number in statm is the resident size, in pages. A failed read counts as 0.
    if (fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
    fclose(f);
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Registered first, so that no earlier benchmark leaves freed memory for it to reuse.
void BM_CacheMemoryPerRecord(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const int fields = 20;
    double per_record = 0;
    for (auto _ : state) {
        RT_Message m;
        for (int i = 0; i < fields; ++i) m.append(fid_at(i), "00000000", 8);
        char key[16];
        // Hands free heap pages back to the system first; otherwise the cache could fill them
        // without the resident size growing.
        malloc_trim(0);
        const size_t before = rss_bytes();
        {
            RT_FidCache cache("memory", static_cast<unsigned>(count));
            for (int r = 0; r < count; ++r) {
                snprintf(key, sizeof key, "K%09d", r);
                // "K" and nine digits make 10 characters, the length passed here and counted in
                // the payload below.
                m.set_key(key, 10);
                // One field changes per record and the rest carry over from earlier ones, so
                // neighbouring records differ without rebuilding the message.
                m.set(fid_at(r % fields), eight(r).c_str(), 8);
                cache.apply(m, true, false);
            }
            // Read while the cache is still alive, as the end of this block frees it.
            per_record = static_cast<double>(rss_bytes() - before) / count;
            if (cache.size() != static_cast<unsigned>(count)) state.SkipWithError("records missing");
        }
    }
    state.counters["bytes_per_record"] = per_record;
    // For 20 fields this is 170 bytes and the next counter 190, yardsticks for the measured
    // figure.
    state.counters["payload_per_record"] = 10 + fields * 8;        // key and values
    state.counters["image_per_record"] = 10 + fields * (8 + 1);    // with the length bytes
}
BENCHMARK(BM_CacheMemoryPerRecord)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ApplyUpdate5Of50(benchmark::State& state) {
    RT_RecordInternal rec(image("ABCDEFGHIJ", 50));
    // Seeds 1 and 7 give every field a different value in each update, so alternating them changes
    // all five on each apply: position 3 swaps between "00000001" and "00000007".
    RT_Message upds[2] = {update(5, 1), update(5, 7)};
    unsigned i = 0;
    for (auto _ : state) {
        rt_errno rc = rec.apply(upds[i++ & 1], true);
        benchmark::DoNotOptimize(rc);
    }
}
BENCHMARK(BM_ApplyUpdate5Of50)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_BuildFrom50FieldImage(benchmark::State& state) {
    const RT_Message img = image("ABCDEFGHIJ", 50);
    RT_RecordInternal keep(img);  // the schema stays referenced, as in a running cache
    for (auto _ : state) {
        RT_RecordInternal rec(img);
        // The record's destructor also runs inside the timed loop, so the result is build plus
        // teardown.
        benchmark::DoNotOptimize(rec.data);
    }
}
BENCHMARK(BM_BuildFrom50FieldImage)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ApplyWithNewField(benchmark::State& state) {
    const RT_RecordInternal base(image("ABCDEFGHIJ", 50));
    RT_Message upd = update(4, 3);
    // The image's ids end at 365, so 9999 is new to each copy and the record has to widen. The
    // other four fields are already there.
    upd.append(9999, "newfield", 8);
    const size_t kBatch = 1000;
    std::vector<std::unique_ptr<RT_RecordInternal>> batch;
    // Starting at the batch size makes the first iteration fill the batch.
    size_t next = kBatch;
    for (auto _ : state) {
        // A record can gain the field only once, so each copy is used for a single apply. Copying
        // and freeing happen with the clock stopped, once per 1000 applies to keep the cost of
        // pausing small.
        if (next == kBatch) {
            state.PauseTiming();
            batch.clear();
            for (size_t k = 0; k < kBatch; ++k) batch.emplace_back(new RT_RecordInternal(base));
            next = 0;
            state.ResumeTiming();
        }
        rt_errno rc = batch[next++]->apply(upd, true);
        benchmark::DoNotOptimize(rc);
    }
}
BENCHMARK(BM_ApplyWithNewField)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CacheApplyOneThread(benchmark::State& state) {
    const int records = 1000;
    RT_FidCache cache("bench", records);
    std::vector<RT_Message> upds;
    for (int r = 0; r < records; ++r) {
        char key[16];
        snprintf(key, sizeof key, "K%09d", r);
        // Each key gets its full image before timing starts, so the loop updates existing records
        // with ids they already hold.
        cache.apply(image(key, 50), true, true);
        upds.push_back(update(5, r));
        upds.back().set_key(key, 10);
    }
    int i = 0;
    for (auto _ : state) {
        rt_errno rc = cache.apply(upds[static_cast<size_t>(i)], false, true);
        benchmark::DoNotOptimize(rc);
        // Walks all 1000 keys in turn, so successive applies look up different records.
        if (++i == records) i = 0;
    }
}
BENCHMARK(BM_CacheApplyOneThread)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
