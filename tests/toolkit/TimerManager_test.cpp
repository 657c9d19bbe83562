// Delta-list timers driven by explicit elapsed times; the wall clock only where a test needs it.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "zelk/TimerManager.h"

namespace {

struct Fired {
    unsigned int id;
    long sec;
    int msec;
};

// Records every call; optionally removes or adds timers from inside the callback.
struct Recorder {
    QUV::TimerManager* tm = nullptr;
    std::vector<Fired> calls;
    std::map<unsigned int, unsigned int> remove_on_fire;  // fired id -> id to remove
    unsigned int add_on_fire_period = 0;
    std::vector<unsigned int> added;
    std::vector<int> remove_results;

    std::vector<unsigned int> ids() const {
        std::vector<unsigned int> out;
        for (const Fired& f : calls) out.push_back(f.id);
        return out;
    }
    void clear() { calls.clear(); }
};

void on_timer(unsigned int id, void* closure, long sec, int msec) {
    Recorder* r = static_cast<Recorder*>(closure);
    r->calls.push_back({id, sec, msec});
    auto it = r->remove_on_fire.find(id);
    if (it != r->remove_on_fire.end()) r->remove_results.push_back(r->tm->remove_timer(it->second));
    if (r->add_on_fire_period) {
        unsigned int nid = 0;
        EXPECT_EQ(r->tm->add_timer(r->add_on_fire_period, on_timer, r, &nid), 0);
        r->added.push_back(nid);
        r->add_on_fire_period = 0;
    }
}

class TimerManagerTest : public ::testing::Test {
protected:
    void SetUp() override { rec.tm = &tm; }

    unsigned int add(unsigned int period) {
        unsigned int id = 0xFFFFFFFF;
        EXPECT_EQ(tm.add_timer(period, on_timer, &rec, &id), 0);
        return id;
    }
    std::string state() const {
        std::ostringstream os;
        tm.print_state(os);
        return os.str();
    }

    QUV::TimerManager tm;
    Recorder rec;
};

typedef std::vector<unsigned int> Ids;

TEST_F(TimerManagerTest, OrderOfExpiry) {
    EXPECT_TRUE(tm.empty());
    EXPECT_EQ(add(100), 0u);
    EXPECT_EQ(add(100), 1u);
    EXPECT_EQ(add(50), 2u);
    // The later 100-ms timer goes before the earlier one.
    EXPECT_EQ(state(), "2/50/50|1/50/100|0/0/100|");
    EXPECT_EQ(tm.get_next_dispatch_time_ms(), 50u);
    tm.dispatch(100);
    EXPECT_EQ(rec.ids(), (Ids{2, 1, 0}));
    // Each is due again one period after this dispatch.
    EXPECT_EQ(state(), "2/50/50|0/50/100|1/0/100|");
}

TEST_F(TimerManagerTest, PrintStateRightAfterAdding) {
    add(50);
    add(100);
    EXPECT_EQ(state(), "0/50/50|1/50/100|");
}

TEST_F(TimerManagerTest, PartialAdvanceAndOverrun) {
    add(50);
    tm.dispatch(30);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(tm.get_next_dispatch_time_ms(), 20u);
    tm.dispatch(20);
    EXPECT_EQ(rec.ids(), (Ids{0}));
    EXPECT_EQ(tm.get_next_dispatch_time_ms(), 50u);

    QUV::TimerManager tm2;
    Recorder rec2;
    rec2.tm = &tm2;
    unsigned int id;
    tm2.add_timer(300, on_timer, &rec2, &id);
    tm2.dispatch(1000);
    EXPECT_EQ(rec2.calls.size(), 1u);  // once, not three times
    EXPECT_EQ(tm2.get_next_dispatch_time_ms(), 300u);
}

TEST_F(TimerManagerTest, NewTimerCountsFromTheLastDispatch) {
    add(100);
    tm.dispatch(60);
    add(50);  // due 50 ms after the last dispatch, so 10 ms after the first
    EXPECT_EQ(state(), "0/40/100|1/10/50|");
    tm.dispatch(40);
    EXPECT_EQ(rec.ids(), (Ids{0}));
    tm.dispatch(10);
    EXPECT_EQ(rec.ids(), (Ids{0, 1}));
}

TEST_F(TimerManagerTest, IdsAreReusedLastFreedFirst) {
    // A timer without a callback or an id slot is refused and takes no id.
    unsigned int id = 0;
    EXPECT_EQ(tm.add_timer(10, nullptr, &rec, &id), 22);
    EXPECT_EQ(tm.add_timer(10, on_timer, &rec, nullptr), 22);
    EXPECT_TRUE(tm.empty());
    for (unsigned int i = 0; i < 8; ++i) EXPECT_EQ(add(10 * (i + 1)), i);
    EXPECT_EQ(tm.remove_timer(7), 0);
    EXPECT_EQ(tm.remove_timer(7), 22);
    EXPECT_EQ(tm.remove_timer(8), 22);
    EXPECT_EQ(tm.remove_timer(0xFFFFFFFF), 22);
    EXPECT_EQ(tm.remove_timer(3), 0);
    EXPECT_EQ(tm.remove_timer(5), 0);
    EXPECT_EQ(add(1), 5u);
    EXPECT_EQ(add(1), 3u);
    EXPECT_EQ(add(1), 7u);
    EXPECT_EQ(add(1), 8u);
}

TEST_F(TimerManagerTest, RemovingKeepsLaterExpiries) {
    add(10);
    add(20);
    add(30);
    EXPECT_EQ(state(), "0/10/10|1/10/20|2/10/30|");
    EXPECT_EQ(tm.remove_timer(1), 0);
    EXPECT_EQ(state(), "0/10/10|2/20/30|");
    tm.dispatch(29);
    EXPECT_EQ(rec.ids(), (Ids{0}));
    tm.dispatch(1);
    EXPECT_EQ(rec.ids(), (Ids{0, 2}));
    // Removing the last and then the first entry.
    EXPECT_EQ(tm.remove_timer(2), 0);
    EXPECT_EQ(tm.remove_timer(0), 0);
    EXPECT_TRUE(tm.empty());
    tm.dispatch(1000);
    EXPECT_EQ(rec.calls.size(), 2u);
}

TEST_F(TimerManagerTest, CallbacksMayChangeTheTimers) {
    // A timer that removes itself runs once.
    const unsigned int self = add(50);
    rec.remove_on_fire[self] = self;
    tm.dispatch(50);
    tm.dispatch(50);
    EXPECT_EQ(rec.ids(), (Ids{self}));
    EXPECT_EQ(rec.remove_results, (std::vector<int>{0}));
    EXPECT_TRUE(tm.empty());

    // A due timer removed by an earlier callback of the same dispatch does not run.
    rec = Recorder();
    rec.tm = &tm;
    const unsigned int a = add(20);
    const unsigned int b = add(30);
    rec.remove_on_fire[a] = b;
    tm.dispatch(40);
    EXPECT_EQ(rec.ids(), (Ids{a}));
    EXPECT_EQ(state(), "0/20/20|");

    // A timer added by a callback is not run in the same dispatch, whatever its period.
    rec.clear();
    rec.remove_on_fire.clear();
    rec.add_on_fire_period = 1;
    tm.dispatch(20);
    ASSERT_EQ(rec.added.size(), 1u);
    EXPECT_EQ(rec.ids(), (Ids{a}));
    tm.dispatch(1);
    EXPECT_EQ(rec.ids(), (Ids{a, rec.added[0]}));
}

TEST_F(TimerManagerTest, ZeroPeriodRunsOncePerDispatch) {
    add(0);
    add(0);
    EXPECT_EQ(state(), "1/1/1|0/0/1|");
    tm.dispatch(0);
    EXPECT_TRUE(rec.calls.empty());
    tm.dispatch(500);
    EXPECT_EQ(rec.ids(), (Ids{1, 0}));
    tm.dispatch(1);
    EXPECT_EQ(rec.calls.size(), 4u);
}

TEST_F(TimerManagerTest, CallbacksGetTheStoredTime) {
    tm.set_time(1234, 567);
    add(10);
    tm.dispatch(10);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].sec, 1234);
    EXPECT_EQ(rec.calls[0].msec, 567);
    EXPECT_EQ(tm.get_time(), 1234);  // dispatch(int) leaves the stored time alone
}

TEST_F(TimerManagerTest, TimeGoingBackIsReportedAndAdvancesNothing) {
    zelk_test::LogCapture log;
    add(50);
    tm.dispatch(-5);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(tm.get_next_dispatch_time_ms(), 50u);
    std::string text = log.text();
    EXPECT_EQ(text.compare(0, 5, "WARN "), 0) << text;
    EXPECT_NE(text.find(" zelk_TimerManager:"), std::string::npos) << text;
    EXPECT_NE(text.find("TimerManager: Time went back by 5 ms\n"), std::string::npos) << text;

    // Through the wall clock: the stored time lies 1000 s ahead of it.
    const time_t before = zelk_test::fine_wall_seconds();
    tm.set_time(before + 1000, 0);
    tm.dispatch();
    const time_t after = zelk_test::fine_wall_seconds();
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(tm.get_next_dispatch_time_ms(), 50u);
    EXPECT_GE(tm.get_time(), before);  // the stored time follows the clock back
    EXPECT_LE(tm.get_time(), after);
    text = log.text();
    const size_t at = text.rfind("TimerManager: Time went back by ");
    ASSERT_NE(at, std::string::npos) << text;
    const long amount = std::stol(text.substr(at + 32));
    EXPECT_GE(amount, (1000 - (after - before) - 1) * 1000);
    EXPECT_LE(amount, 1000000);
}

TEST_F(TimerManagerTest, WallClockDispatchRunsDueTimers) {
    // A stored time 1 s in the past makes a 10-ms timer due on the next dispatch().
    const time_t now = time(nullptr);
    tm.set_time(now - 1, 0);
    add(10);
    tm.dispatch();
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_GE(rec.calls[0].sec, now);
    EXPECT_GE(rec.calls[0].msec, 0);
    EXPECT_LT(rec.calls[0].msec, 1000);
    EXPECT_EQ(QUV::TimerManager::difftime_ms(10, 5, 8, 900), 1105);
}

// A wall clock the test sets by hand.
QUV::sys_time_t g_fake_sec = 0;
unsigned int g_fake_ms = 0;
void fake_clock(QUV::sys_time_t* sec, unsigned int* msec) {
    *sec = g_fake_sec;
    *msec = g_fake_ms;
}

TEST_F(TimerManagerTest, ReplacedClockDrivesDispatch) {
    g_fake_sec = 5000;
    g_fake_ms = 900;
    tm.set_clock(&fake_clock);
    EXPECT_EQ(tm.get_time(), 5000);
    add(100);
    g_fake_sec = 5001;
    g_fake_ms = 150;  // 250 ms later: due once, and due again 100 ms on
    tm.dispatch();
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].sec, 5001);
    EXPECT_EQ(rec.calls[0].msec, 150);
    EXPECT_EQ(tm.get_next_dispatch_time_ms(), 100u);
    // Back to the system's clock, read at once.
    const time_t before = zelk_test::fine_wall_seconds();
    tm.set_clock(nullptr);
    EXPECT_GE(tm.get_time(), before);
    EXPECT_LE(tm.get_time(), zelk_test::fine_wall_seconds());
}

// The delta list against a model that keeps absolute due times.
TEST_F(TimerManagerTest, AgreesWithAnAbsoluteTimeModel) {
    struct Model {
        unsigned long long due;
        unsigned int period;
    };
    std::map<unsigned int, Model> model;
    unsigned long long now = 0;
    unsigned int x = 2463534242u;
    auto next = [&x]() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (int step = 0; step < 5000; ++step) {
        const unsigned int op = next() % 10;
        if (op < 3 || model.empty()) {
            const unsigned int period = 1 + next() % 200;
            const unsigned int id = add(period);
            ASSERT_EQ(model.count(id), 0u);
            model[id] = {now + period, period};
        } else if (op < 5) {
            auto it = model.begin();
            std::advance(it, next() % model.size());
            ASSERT_EQ(tm.remove_timer(it->first), 0);
            model.erase(it);
        } else {
            const int elapsed = static_cast<int>(next() % 250);
            now += static_cast<unsigned long long>(elapsed);
            std::vector<unsigned int> want;
            for (auto& m : model) {
                if (m.second.due <= now) {
                    want.push_back(m.first);
                    m.second.due = now + m.second.period;
                }
            }
            rec.clear();
            tm.dispatch(elapsed);
            std::vector<unsigned int> got = rec.ids();
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got, want) << "step " << step;
        }
        ASSERT_EQ(tm.empty(), model.empty());
        if (!model.empty()) {
            unsigned long long first = ~0ULL;
            for (const auto& m : model) first = std::min(first, m.second.due);
            ASSERT_EQ(tm.get_next_dispatch_time_ms(), first - now) << "step " << step;
        }
    }
}

}  // namespace
