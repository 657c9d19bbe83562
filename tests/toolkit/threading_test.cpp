// Thread start, exit codes, detaching, sleeping, mutex kinds, timed condition waits and the
// clock that times waits.
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zelk/clock.h"
#include "zelk/sys/threading.h"

namespace {

using zelk_test::mono_ms;
using zelk_test::trylock_elsewhere;

unsigned int return_seven(void*) {
    return 7;
}

[[noreturn]] void leave_deep(unsigned int code) {
    QUV::sys_thread_exit(code);
}

unsigned int exit_with_param(void* p) {
    leave_deep(*static_cast<unsigned int*>(p));
}

unsigned int mark_ran(void* p) {
    static_cast<std::atomic<int>*>(p)->fetch_add(1);
    return 3;
}

TEST(Threading, JoinDeliversTheExitCode) {
    QUV::sys_thread_t t;
    ASSERT_EQ(QUV::sys_thread_create(&t, return_seven, nullptr), 0);
    unsigned int code = 0;
    EXPECT_EQ(QUV::sys_thread_join(t, &code), 0);
    EXPECT_EQ(code, 7u);

    const unsigned int codes[] = {0u, 9u, 0x80000000u, 0xFFFFFFFFu};
    for (unsigned int want : codes) {
        unsigned int param = want;
        ASSERT_EQ(QUV::sys_thread_create(&t, exit_with_param, &param), 0);
        code = 12345;
        EXPECT_EQ(QUV::sys_thread_join(t, &code), 0);
        EXPECT_EQ(code, want);
    }
}

TEST(Threading, JoinWithoutExitCodeStillWaits) {
    std::atomic<int> ran{0};
    QUV::sys_thread_t t;
    ASSERT_EQ(QUV::sys_thread_create(&t, mark_ran, &ran), 0);
    EXPECT_EQ(QUV::sys_thread_join(t, nullptr), 0);
    EXPECT_EQ(ran.load(), 1);
}

struct DetachedState {
    QUV::sys_mutex_t mx = PTHREAD_MUTEX_INITIALIZER;
    QUV::sys_cond_t cv = PTHREAD_COND_INITIALIZER;
    bool done = false;
};

unsigned int signal_done(void* p) {
    DetachedState* s = static_cast<DetachedState*>(p);
    pthread_mutex_lock(&s->mx);
    s->done = true;
    pthread_cond_signal(&s->cv);
    pthread_mutex_unlock(&s->mx);
    return 0;
}

TEST(Threading, DetachedThreadRunsToTheEnd) {
    static DetachedState state;  // outlives the detached thread whatever happens
    QUV::sys_thread_t t;
    pthread_mutex_lock(&state.mx);
    ASSERT_EQ(QUV::sys_thread_create(&t, signal_done, &state), 0);
    EXPECT_EQ(QUV::sys_thread_detach(t), 0);
    int rc = 0;
    long deadline = mono_ms() + 10000;
    while (!state.done && rc != ETIMEDOUT && mono_ms() < deadline) rc = QUV::sys_cond_timedwait(&state.cv, &state.mx, 10000);
    bool done = state.done;
    pthread_mutex_unlock(&state.mx);
    EXPECT_TRUE(done);
}

// The start block must not leak when no thread could be started: make every default-attribute
// thread ask for a stack no machine can map.
TEST(Threading, FailedCreateStartsNothingAndFreesTheStartBlock) {
    pthread_attr_t saved;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    ASSERT_EQ(pthread_attr_setstacksize(&huge, SIZE_MAX / 4), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);

    std::atomic<int> ran{0};
    size_t before = mallinfo2().uordblks;
    int failures = 0;
    for (int i = 0; i < 200; ++i) {
        QUV::sys_thread_t t;
        int rc = QUV::sys_thread_create(&t, mark_ran, &ran);
        if (rc != 0) {
            ++failures;
        } else {
            QUV::sys_thread_join(t, nullptr);
        }
    }
    size_t after = mallinfo2().uordblks;

    EXPECT_EQ(pthread_setattr_default_np(&saved), 0);
    pthread_attr_destroy(&saved);
    pthread_attr_destroy(&huge);

    EXPECT_EQ(failures, 200);
    EXPECT_EQ(ran.load(), 0);
    // 200 leaked blocks would add several kilobytes (the leak checker of the sanitizer build
    // reports them too).
    EXPECT_LT(after, before + 1024);
}

TEST(Threading, ShortSleeps) {
    EXPECT_EQ(QUV::sys_thread_sleep(0), 0);
    EXPECT_EQ(QUV::sys_thread_sleep_complete(0), 0);
    EXPECT_EQ(QUV::sys_thread_sleep(2), 0);
    EXPECT_EQ(QUV::sys_thread_sleep_complete(2), 0);
}

std::atomic<int> g_alarms{0};

void on_alarm(int) {
    g_alarms.fetch_add(1);
}

// In a forked child, where the interval timer's signals can only reach the sleeping thread.
TEST(Threading, SignalsCutSleepShortUnlessComplete) {
    zelk_test::ChildResult r = zelk_test::run_in_child([] {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_alarm;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART
        if (sigaction(SIGALRM, &sa, nullptr) != 0) return 10;
        struct itimerval it;
        it.it_interval.tv_sec = 0;
        it.it_interval.tv_usec = 10000;
        it.it_value = it.it_interval;
        if (setitimer(ITIMER_REAL, &it, nullptr) != 0) return 11;

        int rc = QUV::sys_thread_sleep(20000);
        if (rc != EINTR) return 20;
        if (rc != 4) return 21;

        int before = g_alarms.load();
        long start = mono_ms();
        rc = QUV::sys_thread_sleep_complete(150);
        long slept = mono_ms() - start;
        int interrupts = g_alarms.load() - before;

        memset(&it, 0, sizeof it);
        setitimer(ITIMER_REAL, &it, nullptr);
        if (rc != 0) return 30;
        if (interrupts < 1) return 31;
        if (slept < 140) return 32;
        return 0;
    });
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(Threading, RecursiveMutexCountsItsLocks) {
    QUV::sys_mutex_t m;
    ASSERT_EQ(QUV::sys_mutex_init(&m, 1), 0);
    ASSERT_EQ(pthread_mutex_lock(&m), 0);
    ASSERT_EQ(pthread_mutex_lock(&m), 0);
    EXPECT_EQ(trylock_elsewhere(&m), EBUSY);
    EXPECT_EQ(pthread_mutex_unlock(&m), 0);
    EXPECT_EQ(trylock_elsewhere(&m), EBUSY);  // still held once
    EXPECT_EQ(pthread_mutex_unlock(&m), 0);
    EXPECT_EQ(trylock_elsewhere(&m), 0);
    EXPECT_EQ(pthread_mutex_destroy(&m), 0);
}

TEST(Threading, PlainMutexIsNotRecursive) {
    QUV::sys_mutex_t m;
    ASSERT_EQ(QUV::sys_mutex_init(&m, 0), 0);
    ASSERT_EQ(pthread_mutex_lock(&m), 0);
    EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY);
    EXPECT_EQ(pthread_mutex_unlock(&m), 0);
    EXPECT_EQ(pthread_mutex_destroy(&m), 0);
}

TEST(Threading, GlobalLocks) {
    ASSERT_EQ(pthread_mutex_lock(&QUV::zelk_global_lock_r), 0);
    EXPECT_EQ(pthread_mutex_lock(&QUV::zelk_global_lock_r), 0);
    EXPECT_EQ(trylock_elsewhere(&QUV::zelk_global_lock_r), EBUSY);
    EXPECT_EQ(pthread_mutex_unlock(&QUV::zelk_global_lock_r), 0);
    EXPECT_EQ(pthread_mutex_unlock(&QUV::zelk_global_lock_r), 0);
    EXPECT_EQ(trylock_elsewhere(&QUV::zelk_global_lock_r), 0);

    ASSERT_EQ(pthread_mutex_lock(&QUV::zelk_global_lock), 0);
    EXPECT_EQ(pthread_mutex_trylock(&QUV::zelk_global_lock), EBUSY);
    EXPECT_EQ(pthread_mutex_unlock(&QUV::zelk_global_lock), 0);
    EXPECT_EQ(trylock_elsewhere(&QUV::zelk_global_lock), 0);
}

TEST(Threading, TimedWaitTimesOut) {
    QUV::sys_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    QUV::sys_cond_t cv = PTHREAD_COND_INITIALIZER;
    pthread_mutex_lock(&m);
    EXPECT_EQ(QUV::sys_cond_timedwait(&cv, &m, 0), 110);
    long start = mono_ms();
    EXPECT_EQ(QUV::sys_cond_timedwait(&cv, &m, 30), 110);
    EXPECT_GE(mono_ms() - start, 25);
    // The mutex is held again on return.
    EXPECT_EQ(trylock_elsewhere(&m), EBUSY);
    pthread_mutex_unlock(&m);
}

// Late in a second, the deadline's nanoseconds pass 10^9 and must carry into the seconds, or
// the wait would fail at once with EINVAL.
TEST(Threading, TimedWaitCarriesNanoseconds) {
    QUV::sys_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    QUV::sys_cond_t cv = PTHREAD_COND_INITIALIZER;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_nsec < 800000000L) {
        struct timespec at = {now.tv_sec, 850000000L};
        clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr);
    }
    pthread_mutex_lock(&m);
    long start = mono_ms();
    EXPECT_EQ(QUV::sys_cond_timedwait(&cv, &m, 1250), 110);
    EXPECT_GE(mono_ms() - start, 1200);
    pthread_mutex_unlock(&m);
}

struct Flag {
    QUV::sys_mutex_t mx = PTHREAD_MUTEX_INITIALIZER;
    QUV::sys_cond_t cv = PTHREAD_COND_INITIALIZER;
    bool set = false;
};

TEST(Threading, TimedWaitWakesWhenSignalled) {
    Flag f;
    pthread_mutex_lock(&f.mx);
    std::thread t([&] {
        pthread_mutex_lock(&f.mx);
        f.set = true;
        pthread_cond_signal(&f.cv);
        pthread_mutex_unlock(&f.mx);
    });
    int rc = 0;
    while (!f.set && rc == 0) rc = QUV::sys_cond_timedwait(&f.cv, &f.mx, 10000);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(f.set);
    pthread_mutex_unlock(&f.mx);
    t.join();
}

long long monotonic_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// The clock times queue waits: idle time must count, which a processor clock would not.
TEST(Clock, MeasuresElapsedTimeInMicroseconds) {
    EXPECT_EQ(QUV::clock_type::frequency(), 1000000);
    long long before = monotonic_us();
    QUV::clock_type c = QUV::clock_type::current();
    long long after = monotonic_us();
    EXPECT_GE(static_cast<long long>(c), before);
    EXPECT_LE(static_cast<long long>(c), after);

    QUV::clock_type start = QUV::clock_type::current();
    ASSERT_EQ(QUV::sys_thread_sleep(30), 0);
    QUV::clock_type end;
    EXPECT_EQ(end, QUV::clock_type(0));
    QUV::clock_type::value_type waited = end.now() - start;
    EXPECT_NE(end, start);
    EXPECT_GE(waited, 30000);
    EXPECT_GE(static_cast<double>(waited) / QUV::clock_type::frequency(), 0.03);
}

}  // namespace
