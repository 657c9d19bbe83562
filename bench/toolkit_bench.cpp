// Number readers on typical field values, and subject matching.
#include <string.h>

#include <benchmark/benchmark.h>

#include "zelk/utils/string.h"

namespace {

void BM_fast_atoui32(benchmark::State& state) {
    const char* text = "12345";
    size_t len = strlen(text);
    for (auto _ : state) {
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(QUV::fast_atoui32(text, len));
    }
}
BENCHMARK(BM_fast_atoui32);

void BM_fast_atoui64(benchmark::State& state) {
    const char* text = "1234567890123";
    size_t len = strlen(text);
    for (auto _ : state) {
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(QUV::fast_atoui64(text, len));
    }
}
BENCHMARK(BM_fast_atoui64);

const char* const kFloatTexts[] = {"12345", "101.25", "-0.0025", "0.123456789012"};

void BM_fast_atof(benchmark::State& state) {
    const char* text = kFloatTexts[state.range(0)];
    size_t len = strlen(text);
    state.SetLabel(text);
    for (auto _ : state) {
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(QUV::fast_atof(text, len));
    }
}
BENCHMARK(BM_fast_atof)->DenseRange(0, 3);

void BM_subjcmp(benchmark::State& state) {
    const char* subject = "LOGGER.SET.LEVEL.DEBUG";
    const char* pattern = "LOGGER.*.LEVEL.>";
    for (auto _ : state) {
        benchmark::DoNotOptimize(subject);
        benchmark::DoNotOptimize(QUV::subjcmp(subject, pattern));
    }
}
BENCHMARK(BM_subjcmp);

void BM_multisubjcmp(benchmark::State& state) {
    const char* subject = "QUOTE.NYSE.IBM";
    const char* list = "TRADE.>|QUOTE.NASDAQ.*|QUOTE.NYSE.*";
    for (auto _ : state) {
        benchmark::DoNotOptimize(subject);
        benchmark::DoNotOptimize(QUV::multisubjcmp(subject, list));
    }
}
BENCHMARK(BM_multisubjcmp);

}  // namespace
