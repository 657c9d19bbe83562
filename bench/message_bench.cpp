// Message decode, encode and lookup against a memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>
#include <vector>

#include "zelk/RT_Message.h"

namespace {

// Wire bytes laid out by hand: key, then n fields with values of the given lengths.
std::vector<unsigned char> wire(const std::string& key, int n, int (*value_len)(int)) {
    // Ids and values are collected apart because the message holds all ids first, then all values,
    // each value behind its own length byte.
    std::vector<unsigned char> ids, vals;
    for (int i = 0; i < n; ++i) {
        const int fid = 22 + 7 * i;
        // Ids go low byte first: field 34 has id 22 + 7 * 34 = 260, written as 4, 1. The area
        // length below goes high byte first.
        ids.push_back(static_cast<unsigned char>(fid & 0xFF));
        ids.push_back(static_cast<unsigned char>(fid >> 8));
        const int len = value_len(i);
        vals.push_back(static_cast<unsigned char>(len));
        for (int j = 0; j < len; ++j) vals.push_back(static_cast<unsigned char>('0' + (i + j) % 10));
    }
    // The leading 1 is the field count byte, which the area length covers. For typical(): 1 + 40
    // id bytes + 180 value bytes = 221, and with 7 head bytes, the key's 11 and the 2 length bytes
    // the message is 241 bytes.
    const size_t area = 1 + ids.size() + vals.size();
    static const unsigned char head[] = {0, 0, 0, 42, 0, 0x66, 0};
    std::vector<unsigned char> out(head, head + sizeof head);
    // Key length, field count and value lengths get one byte each, so none may pass 255; the cast
    // would silently cut a larger number.
    out.push_back(static_cast<unsigned char>(key.size()));
    for (char c : key) out.push_back(static_cast<unsigned char>(c));
    out.push_back(static_cast<unsigned char>(area >> 8));
    out.push_back(static_cast<unsigned char>(area));
    out.push_back(static_cast<unsigned char>(n));
    out.insert(out.end(), ids.begin(), ids.end());
    out.insert(out.end(), vals.begin(), vals.end());
    return out;
}

int typical_len(int i) { return 6 + i % 5; }
// Lengths run from 1 to 255, never 0 and never too big for the length byte. 37 shares no factor
// with 255, so they don't repeat within 255 fields: field 7 gives 1 + 259 % 255 = 5.
int full_len(int i) { return 1 + (i * 37) % 255; }

const std::vector<unsigned char>& typical() {
    // Built on the first call and kept, so the returned reference stays valid and later
    // repetitions reuse the same bytes.
    static const std::vector<unsigned char> w = wire("ABCDEFGHIJ", 20, typical_len);
    return w;
}
const std::vector<unsigned char>& full() {
    static const std::vector<unsigned char> w = wire("ABCDEFGHIJ", QUV::MAX_FIDS_PER_MSG, full_len);
    return w;
}

// `stamped`: the time of receipt comes with the bytes, as the connection reads the clock once
// per read; otherwise each decode reads the wall clock itself.
void decode(benchmark::State& state, const std::vector<unsigned char>& in, bool stamped = false) {
    // One message takes every decode, so its construction stays out of the timing and each pass
    // overwrites the last result.
    QUV::RT_Message m;
    // The cast must come before the shift, since shifting a 32-bit value by 32 is undefined.
    const uint64_t stamp = uint64_t(1700000000) << 32;
    for (auto _ : state) {
        QUV::rt_errno rc = stamped ? m.deserialize(in.data(), static_cast<unsigned>(in.size()), stamp)
                                   : m.deserialize(in.data(), static_cast<unsigned>(in.size()));
        benchmark::DoNotOptimize(rc);
        benchmark::ClobberMemory();
    }
    // Checks the size after the last decode; encode() is where the content gets compared.
    if (m.size() != in.size()) state.SkipWithError("decode failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void encode(benchmark::State& state, const std::vector<unsigned char>& in) {
    QUV::RT_Message m;
    m.deserialize(in.data(), static_cast<unsigned>(in.size()));
    // serialize() gets a bare pointer, so the buffer is sized from the decoded message beforehand.
    std::vector<unsigned char> out(m.size());
    for (auto _ : state) {
        unsigned n = 0;
        QUV::rt_errno rc = m.serialize(out.data(), &n);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Decoding and encoding must give back the hand-built bytes exactly, head included, so a
    // change of wire format has to be made in wire() too.
    if (memcmp(out.data(), in.data(), in.size()) != 0) state.SkipWithError("encode differs");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void copy(benchmark::State& state, const std::vector<unsigned char>& in) {
    std::vector<unsigned char> out(in.size());
    for (auto _ : state) {
        memcpy(out.data(), in.data(), in.size());
        // Without this and the clobber the compiler could drop a copy that nobody reads.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_DecodeTypicalUpdate(benchmark::State& state) { decode(state, typical()); }
void BM_DecodeTypicalUpdateStamped(benchmark::State& state) { decode(state, typical(), true); }
void BM_EncodeTypicalUpdate(benchmark::State& state) { encode(state, typical()); }
void BM_MemcpyTypicalUpdate(benchmark::State& state) { copy(state, typical()); }
void BM_DecodeFull254(benchmark::State& state) { decode(state, full()); }
void BM_EncodeFull254(benchmark::State& state) { encode(state, full()); }
void BM_MemcpyFull254(benchmark::State& state) { copy(state, full()); }

// get(fid) on a 50-field message, cycling over its ids.
void BM_Lookup50(benchmark::State& state) {
    const std::vector<unsigned char> in = wire("ABCDEFGHIJ", 50, typical_len);
    QUV::RT_Message m;
    m.deserialize(in.data(), static_cast<unsigned>(in.size()));
    int fids[50];
    // Must repeat the id formula in wire(), or the loop would time lookups of absent ids.
    for (int i = 0; i < 50; ++i) fids[i] = 22 + 7 * i;
    int i = 0;
    for (auto _ : state) {
        QUV::RT_Field f = m.get(fids[i]);
        benchmark::DoNotOptimize(f);
        if (++i == 50) i = 0;
    }
}

#define ZELK_BENCH(fn) BENCHMARK(fn)->Repetitions(9)->ReportAggregatesOnly(true)
ZELK_BENCH(BM_DecodeTypicalUpdate);
ZELK_BENCH(BM_DecodeTypicalUpdateStamped);
ZELK_BENCH(BM_EncodeTypicalUpdate);
ZELK_BENCH(BM_MemcpyTypicalUpdate);
ZELK_BENCH(BM_DecodeFull254);
ZELK_BENCH(BM_EncodeFull254);
ZELK_BENCH(BM_MemcpyFull254);
ZELK_BENCH(BM_Lookup50);

}  // namespace
