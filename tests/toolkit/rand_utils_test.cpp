// Seeding cycles through a stand-in generator: OpenSSL 3 seeds itself, so with the real one only
// the first check ever runs.
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"
#include "zelk/private/prng_hooks.h"
#include "zelk/utils/rand_utils.h"

namespace {

typedef std::vector<unsigned char> Bytes;

struct Added {
    Bytes data;
    double entropy;
};

// The stand-in reports itself unseeded for the first `unseeded` status calls.
struct FakeGenerator {
    int unseeded = 0;
    int status_calls = 0;
    std::vector<Added> added;
};
FakeGenerator* g_fake = nullptr;

int fake_status() {
    return g_fake->status_calls++ < g_fake->unseeded ? 0 : 1;
}

void fake_add(const void* buf, int num, double entropy) {
    const unsigned char* p = static_cast<const unsigned char*>(buf);
    g_fake->added.push_back({Bytes(p, p + num), entropy});
}

const QUV::detail::PrngOps kFakeOps = {fake_status, fake_add};

enum Bucket { CALLER = 0, TIME = 1, PID = 2, HEAP = 3 };

// Which bucket a fed buffer is: their sizes and estimates tell them apart (the caller's bytes
// come in powers of two with half a byte of credit each).
Bucket classify(const Added& a) {
    if (a.data.size() == 12 && a.entropy == 1.0) return TIME;
    if (a.data.size() == 4 && a.entropy == 1.0) return PID;
    if (a.entropy == 2.0 && a.data.size() % 8 == 0) return HEAP;
    return CALLER;
}

size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

// The severity name that starts the record holding `needle`.
std::string level_of(const std::string& text, const std::string& needle) {
    const size_t at = text.find(needle);
    if (at == std::string::npos) return "";
    const size_t line = text.rfind('\n', at);
    return text.substr(line == std::string::npos ? 0 : line + 1, 5);
}

class SeedPrngTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_fake = &fake;
        prev = QUV::detail::set_prng_ops(&kFakeOps);
    }
    void TearDown() override {
        QUV::detail::set_prng_ops(prev);
        g_fake = nullptr;
    }

    // The buckets of cycle `n` (from 0) in the order they were fed.
    std::vector<Bucket> order(size_t n) const {
        std::vector<Bucket> out;
        for (size_t k = 4 * n; k < 4 * n + 4 && k < fake.added.size(); ++k) out.push_back(classify(fake.added[k]));
        return out;
    }
    const Added& bucket(size_t cycle, Bucket b) const {
        for (size_t k = 4 * cycle; k < 4 * cycle + 4; ++k)
            if (classify(fake.added[k]) == b) return fake.added[k];
        throw std::runtime_error("bucket not fed");
    }

    FakeGenerator fake;
    const QUV::detail::PrngOps* prev = nullptr;
    zelk_test::LogCapture log;
};

TEST_F(SeedPrngTest, SeededGeneratorIsLeftAlone) {
    unsigned char data[32] = {1, 2, 3};
    EXPECT_EQ(seed_PRNG(data, sizeof data), 0);
    EXPECT_EQ(seed_PRNG(data, 0), 0);  // the size does not matter then
    EXPECT_TRUE(fake.added.empty());

    // OpenSSL's own generator is seeded already.
    QUV::detail::set_prng_ops(nullptr);
    EXPECT_EQ(seed_PRNG(data, sizeof data), 0);
    QUV::detail::set_prng_ops(&kFakeOps);
    EXPECT_EQ(log.text(), "");
}

TEST_F(SeedPrngTest, SizeRules) {
    struct Case {
        unsigned int size;
        int result;
        size_t working;      // bytes of the caller's bucket; 0 when nothing is fed
        const char* record;  // the size record, or null for none
    };
    const char* const kRefused = "param rand_size to seed_PRNG() must be > 1; sz: ";
    const Case cases[] = {
        {0, -1, 0, nullptr},
        {1, -1, 0, nullptr},
        {2, 0, 2, nullptr},
        {3, 0, 1, "param rand_size to seed_PRNG() not a power of 2; old_sz:3, new_sz:1\n"},
        {96, 0, 32, "param rand_size to seed_PRNG() not a power of 2; old_sz:96, new_sz:32\n"},
        {100, 0, 4, "param rand_size to seed_PRNG() not a power of 2; old_sz:100, new_sz:4\n"},
        {64, 0, 64, nullptr},
        {256, 0, 256, nullptr},
        {300, 0, 256, "param rand_size to seed_PRNG() too large; decreasing to 256; sz:300\n"},
    };
    Bytes data(300);
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<unsigned char>(k * 7 + 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        fake = FakeGenerator();
        fake.unseeded = 1;
        const size_t log_start = log.text().size();
        EXPECT_EQ(seed_PRNG(data.data(), c.size), c.result);
        const std::string text = log.text().substr(log_start);
        EXPECT_NE(text.find("PRNG needs to be seeded\n"), std::string::npos) << text;
        if (c.result != 0) {
            EXPECT_TRUE(fake.added.empty());
            const std::string refused = kRefused + std::to_string(c.size) + "\n";
            EXPECT_EQ(level_of(text, refused), "ERROR") << text;
            EXPECT_EQ(text.find("PRNG has been seeded"), std::string::npos);
            continue;
        }
        ASSERT_EQ(fake.added.size(), 4u);
        const Added& caller = bucket(0, CALLER);
        EXPECT_EQ(caller.data.size(), c.working);
        EXPECT_EQ(caller.entropy, c.working * 0.5);  // never more credit than half the working size
        EXPECT_NE(text.find("PRNG has been seeded\n"), std::string::npos) << text;
        if (c.record) {
            EXPECT_EQ(count(text, c.record), 1u) << text;
            EXPECT_EQ(level_of(text, c.record), "INFO ") << text;
        } else {
            EXPECT_EQ(text.find("param rand_size"), std::string::npos) << text;
        }
        // Only the caller's first `working` bytes are read.
        Bytes sorted_seen = caller.data;
        Bytes sorted_head(data.begin(), data.begin() + static_cast<long>(c.working));
        std::sort(sorted_seen.begin(), sorted_seen.end());
        std::sort(sorted_head.begin(), sorted_head.end());
        EXPECT_EQ(sorted_seen, sorted_head);
    }
    // No bytes at all is refused like too few.
    fake = FakeGenerator();
    fake.unseeded = 1;
    EXPECT_EQ(seed_PRNG(nullptr, 32), -1);
    EXPECT_TRUE(fake.added.empty());
}

TEST_F(SeedPrngTest, BucketsOfTwoCycles) {
    // Worked by hand for a working size of 8 (mask 7):
    // cycle 1: r = d[1]&7 = 3, rotation at 3; b = d[d[3]&7] = d[6] = 0x07 (bit 2: seconds first);
    //          c = d[d[7]&7] = d[2] = 0x05 (one block); s = d[c&7] = d[5] = 0xC4 (order 0 1 2 3).
    // cycle 2: r = d[5]&7 = 4, rotation at 4; b = d[d[4]&7] = d[0] = 0 (milliseconds first);
    //          c = d[0] = 0 (one block); s = d[0] = 0 (order 0 3 2 1).
    unsigned char d[8] = {0x00, 0x03, 0x05, 0x06, 0x10, 0xC4, 0x07, 0x02};
    fake.unseeded = 2;  // the first check and the first cycle
    const time_t before = zelk_test::fine_wall_seconds();
    ASSERT_EQ(seed_PRNG(d, sizeof d), 0);
    const time_t after = zelk_test::fine_wall_seconds();
    ASSERT_EQ(fake.added.size(), 8u);

    EXPECT_EQ(order(0), (std::vector<Bucket>{CALLER, TIME, PID, HEAP}));
    EXPECT_EQ(order(1), (std::vector<Bucket>{CALLER, HEAP, PID, TIME}));
    EXPECT_EQ(bucket(0, CALLER).data, (Bytes{0x06, 0x10, 0xC4, 0x07, 0x02, 0x00, 0x03, 0x05}));
    EXPECT_EQ(bucket(1, CALLER).data, (Bytes{0x10, 0xC4, 0x07, 0x02, 0x00, 0x03, 0x05, 0x06}));
    EXPECT_EQ(bucket(0, CALLER).entropy, 4.0);

    for (size_t cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        const Bytes& t = bucket(cycle, TIME).data;
        int64_t sec;
        uint32_t msec;
        const size_t sec_at = cycle == 0 ? 0 : 4;
        const size_t ms_at = cycle == 0 ? 8 : 0;
        memcpy(&sec, &t[sec_at], 8);
        memcpy(&msec, &t[ms_at], 4);
        EXPECT_GE(sec, before);
        EXPECT_LE(sec, after);
        EXPECT_LT(msec, 1000u);

        const int32_t pid = static_cast<int32_t>(getpid());
        EXPECT_EQ(bucket(cycle, PID).data, Bytes(reinterpret_cast<const unsigned char*>(&pid),
                                                 reinterpret_cast<const unsigned char*>(&pid) + 4));
        EXPECT_EQ(bucket(cycle, HEAP).data.size(), 8u);
        EXPECT_EQ(bucket(cycle, HEAP).entropy, 2.0);
    }
    // Nothing in the caller's buffer was changed.
    EXPECT_EQ(Bytes(d, d + 8), (Bytes{0x00, 0x03, 0x05, 0x06, 0x10, 0xC4, 0x07, 0x02}));
}

TEST_F(SeedPrngTest, OrderAndHeapBlocksFollowTheSteeringByte) {
    // With a working size of 1 every index is 0, so the first byte steers everything: its low
    // nibble the order, its top two bits the number of heap blocks, bit 2 the time layout.
    struct Case {
        unsigned char s;
        std::vector<Bucket> order;
        size_t heap_blocks;
    };
    const Case cases[] = {
        {0x00, {CALLER, HEAP, PID, TIME}, 1}, {0x04, {CALLER, TIME, PID, HEAP}, 1},
        {0x08, {CALLER, HEAP, TIME, PID}, 1}, {0x0C, {CALLER, TIME, HEAP, PID}, 1},
        {0x01, {TIME, CALLER, HEAP, PID}, 1}, {0x46, {PID, HEAP, CALLER, TIME}, 2},
        {0x8B, {HEAP, PID, CALLER, TIME}, 3}, {0xCF, {HEAP, CALLER, PID, TIME}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.s));
        fake = FakeGenerator();
        fake.unseeded = 1;
        unsigned char d[3] = {c.s, 0xFF, 0xFF};
        ASSERT_EQ(seed_PRNG(d, sizeof d), 0);
        ASSERT_EQ(fake.added.size(), 4u);
        EXPECT_EQ(order(0), c.order);
        EXPECT_EQ(bucket(0, CALLER).data, Bytes{c.s});
        EXPECT_EQ(bucket(0, CALLER).entropy, 0.5);
        EXPECT_EQ(bucket(0, HEAP).data.size(), 8 * c.heap_blocks);
        const Bytes& t = bucket(0, TIME).data;
        uint32_t msec;
        memcpy(&msec, &t[(c.s & 4) ? 8 : 0], 4);
        EXPECT_LT(msec, 1000u);
    }
}

TEST_F(SeedPrngTest, TroubleIsReportedEveryFifthCycle) {
    unsigned char d[32] = {0};
    fake.unseeded = 12;  // the first check and eleven cycles fail, the twelfth succeeds
    EXPECT_EQ(seed_PRNG(d, sizeof d), 0);
    EXPECT_EQ(fake.added.size(), 4u * 12);
    const std::string text = log.text();
    EXPECT_EQ(count(text, "Having trouble seeding PRNG"), 2u) << text;
    EXPECT_EQ(level_of(text, "Having trouble seeding PRNG; loop_counter: 5\n"), "ERROR") << text;
    EXPECT_EQ(level_of(text, "Having trouble seeding PRNG; loop_counter: 10\n"), "ERROR") << text;
    EXPECT_EQ(count(text, "PRNG has been seeded\n"), 1u);
}

TEST_F(SeedPrngTest, GivesUpWhenTheGeneratorNeverSeeds) {
    unsigned char d[32] = {0};
    fake.unseeded = 1 << 30;
    EXPECT_EQ(seed_PRNG(d, sizeof d), -1);
    const unsigned int cycles = QUV::detail::SEED_PRNG_MAX_CYCLES;
    EXPECT_EQ(fake.added.size(), 4u * cycles);
    const std::string text = log.text();
    EXPECT_EQ(count(text, "Having trouble seeding PRNG; loop_counter: "), cycles / 5) << text;
    EXPECT_EQ(level_of(text, "Unable to seed PRNG; giving up after " + std::to_string(cycles) + " cycles\n"), "ERROR")
        << text;
    EXPECT_EQ(text.find("PRNG has been seeded"), std::string::npos);
}

}  // namespace
