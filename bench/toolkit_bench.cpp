// Number readers on typical field values, subject matching and configuration expansion.
#include <string.h>

#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "zelk/ConfigFile.h"
#include "zelk/utils/string.h"

namespace {

// Times the library's number readers, its subject matchers and the reading of a configuration full
// of references. The small benchmarks prepare text and length outside the timed loop and pass
// input and result through DoNotOptimize, so the compiler can neither fold the constant text nor
// drop the unused result.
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
// DenseRange includes both ends, so 0 to 3 covers the four entries of kFloatTexts; the bound must
// follow the array's size.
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

// Expansion of one value made of many references: a reader that splices the rest of the value at
// every reference slows down with the value's size; one pass keeps the rate per byte flat.
void BM_config_many_references(benchmark::State& state) {
    const size_t refs = static_cast<size_t>(state.range(0));
    // With two references the text is x = "ab", then v = "%x%%x%".
    std::string text = "x = \"ab\"\nv = \"";
    for (size_t i = 0; i < refs; ++i) text += "%x%";
    text += "\"\n";
    for (auto _ : state) {
        // read uses up its stream, so each pass builds a new one; that cost is in the figure.
        QUV::ConfigFile cfg;
        std::istringstream in(text);
        benchmark::DoNotOptimize(cfg.read(in, false, true));
    }
    // Counts input bytes, not expanded ones: 16 fixed plus 3 per reference, so 16384 references
    // make 49168 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_config_many_references)->Arg(1 << 14)->Arg(1 << 16)->Arg(1 << 18)->Unit(benchmark::kMillisecond);
