// Lock, Lockable, the scoped guards and lock regions.
#include <errno.h>
#include <pthread.h>

#include <thread>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zelk/lock.h"

namespace {

using zelk_test::trylock_elsewhere;

// Probes from a new thread, because the holder's own trylock would succeed on a recursive lock and
// say nothing about other threads. A lock the probe gets is released at once by the same thread,
// and the join makes the result readable here.
bool held_elsewhere(const QUV::Lock& l) {
    bool taken = false;
    std::thread t([&] {
        taken = l.trylock();
        if (taken) l.unlock();
    });
    t.join();
    return !taken;
}

// Counts the calls a guard makes.
struct CountingLock {
    // The counters are mutable because lock() and unlock() are const, and because Acquire and
    // Release below change them through a const reference.
    mutable int locks = 0;
    mutable int unlocks = 0;
    void lock() const { ++locks; }
    void unlock() const { ++unlocks; }
};

// Whether `new G(a)` compiles for an lvalue `a` of type A.
template <typename G, typename A, typename = void>
struct heap_allocatable : std::false_type {};
// Chosen only when the new expression is well formed. The cast to void makes the third argument
// equal to the default one; otherwise substitution fails and the primary template answers false.
template <typename G, typename A>
struct heap_allocatable<G, A, decltype(void(new G(std::declval<A&>())))> : std::true_type {};

// The positive control for the probe: without a type for which it says true, the negated
// assertions on the guards would also pass with a probe that says false for everything.
struct Holder {
    explicit Holder(const QUV::Lock&) {}
};
static_assert(heap_allocatable<Holder, QUV::Lock>::value, "the probe itself works");

static_assert(!std::is_copy_constructible<QUV::Lock>::value, "a lock is never copied");
static_assert(!std::is_copy_assignable<QUV::Lock>::value, "a lock is never assigned");
static_assert(!std::is_copy_constructible<QUV::ScopedLock<QUV::Lock>>::value, "guards are not copied");
static_assert(!std::is_copy_constructible<QUV::ScopedLock<QUV::sys_mutex_t>>::value, "guards are not copied");
static_assert(!std::is_copy_assignable<QUV::ScopedLock<QUV::sys_mutex_t>>::value, "guards are not assigned");
static_assert(!std::is_copy_constructible<QUV::LockRegionImpl<QUV::Lock>>::value, "regions are not copied");
static_assert(!heap_allocatable<QUV::ScopedLock<QUV::Lock>, QUV::Lock>::value, "guards live on the stack");
static_assert(!heap_allocatable<QUV::ScopedLock<QUV::sys_mutex_t>, QUV::sys_mutex_t>::value, "guards live on the stack");

TEST(Lock, PlainLock) {
    QUV::Lock l;
    EXPECT_FALSE(held_elsewhere(l));
    l.lock();
    EXPECT_TRUE(held_elsewhere(l));
    EXPECT_FALSE(l.trylock());  // not recursive
    l.unlock();
    EXPECT_FALSE(held_elsewhere(l));
    EXPECT_TRUE(l.trylock());
    l.unlock();
}

TEST(Lock, RecursiveLock) {
    // Depth goes 1, 2 and 3 with the two locks and the trylock. Two unlocks leave it at 1, so
    // other threads are still kept out until the third.
    QUV::Lock l(true);
    l.lock();
    l.lock();
    EXPECT_TRUE(l.trylock());
    l.unlock();
    l.unlock();
    EXPECT_TRUE(held_elsewhere(l));
    l.unlock();
    EXPECT_FALSE(held_elsewhere(l));
}

TEST(Lock, OverAMutexOwnedElsewhere) {
    QUV::sys_mutex_t ext = PTHREAD_MUTEX_INITIALIZER;
    {
        QUV::Lock l(&ext);
        l.lock();
        // EBUSY on the outer mutex shows that the object locks that very mutex and not one of its
        // own.
        EXPECT_EQ(trylock_elsewhere(&ext), EBUSY);
        l.unlock();
    }
    // The borrowed mutex outlives the object and still works.
    EXPECT_EQ(pthread_mutex_lock(&ext), 0);
    EXPECT_EQ(pthread_mutex_unlock(&ext), 0);
    EXPECT_EQ(pthread_mutex_destroy(&ext), 0);
}

TEST(Lock, LockableLocksOnConstruction) {
    // With a bool first, the arguments are "lock now" and "recursive"; with a mutex first, as for
    // `e` below, the second argument is "lock now".
    QUV::Lockable a(true);
    EXPECT_TRUE(held_elsewhere(a));
    a.unlock();
    EXPECT_FALSE(held_elsewhere(a));

    QUV::Lockable r(false, true);
    EXPECT_FALSE(held_elsewhere(r));
    r.lock();
    r.lock();
    r.unlock();
    EXPECT_TRUE(held_elsewhere(r));
    r.unlock();

    QUV::sys_mutex_t ext = PTHREAD_MUTEX_INITIALIZER;
    {
        QUV::Lockable e(&ext, true);
        EXPECT_EQ(trylock_elsewhere(&ext), EBUSY);
        e.unlock();
    }
    EXPECT_EQ(trylock_elsewhere(&ext), 0);
}

TEST(ScopedLock, ReleasesOnceOnly) {
    CountingLock c;
    {
        QUV::ScopedLock<CountingLock> g(c);
        EXPECT_EQ(c.locks, 1);
        g.unlock();
        EXPECT_EQ(c.unlocks, 1);
    }
    EXPECT_EQ(c.unlocks, 1);  // not released a second time

    // The counters are reset only after the previous guard's block has ended, so its destructor
    // cannot add to the next case.
    c = CountingLock();
    {
        QUV::ScopedLock<CountingLock> g(c);
        g.unlock();
        // Taking the lock again makes the guard responsible for it once more: two locks, then one
        // explicit unlock and one by the destructor.
        g.lock();
    }
    EXPECT_EQ(c.locks, 2);
    EXPECT_EQ(c.unlocks, 2);

    c = CountingLock();
    {
        QUV::ScopedLock<CountingLock> g(c);
        // After dismiss the destructor leaves the lock held, so one lock stands against no unlock.
        g.dismiss();
    }
    EXPECT_EQ(c.locks, 1);
    EXPECT_EQ(c.unlocks, 0);

    c = CountingLock();
    {
        QUV::ScopedLock<CountingLock> g(c, true);  // adopts a lock already held
        EXPECT_EQ(c.locks, 0);
    }
    EXPECT_EQ(c.unlocks, 1);
    c = CountingLock();
    { QUV::ScopedLock<CountingLock> g(c, false); }
    EXPECT_EQ(c.locks, 1);
    EXPECT_EQ(c.unlocks, 1);
}

TEST(ScopedLock, HoldsARealLockForItsScope) {
    QUV::Lockable l;
    {
        QUV::ScopedLock<QUV::Lockable> g(l);
        EXPECT_TRUE(held_elsewhere(l));
    }
    EXPECT_FALSE(held_elsewhere(l));
}

TEST(ScopedLock, RawMutexForm) {
    QUV::sys_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    QUV::sys_cond_t cv = PTHREAD_COND_INITIALIZER;
    {
        QUV::ScopedLock<QUV::sys_mutex_t> g(m);
        EXPECT_EQ(trylock_elsewhere(&m), EBUSY);
        // Nothing signals `cv` yet, so the wait ends with an error result instead of 0. The guard
        // must hold the mutex again afterwards, which the next line checks.
        EXPECT_EQ(g.wait(cv, 1), 110);
        EXPECT_EQ(trylock_elsewhere(&m), EBUSY);
        g.unlock();
        EXPECT_EQ(trylock_elsewhere(&m), 0);
    }
    // Released once: the mutex is free, not corrupted by a second unlock.
    EXPECT_EQ(pthread_mutex_trylock(&m), 0);
    EXPECT_EQ(pthread_mutex_unlock(&m), 0);

    bool ready = false;
    {
        // Taken before the thread starts, so the thread cannot set `ready` until wait() lets go of
        // the mutex. The signal therefore cannot fall between the test of `ready` and the wait,
        // and the loop absorbs spurious wake-ups.
        QUV::ScopedLock<QUV::sys_mutex_t> g(m);
        std::thread t([&] {
            QUV::ScopedLock<QUV::sys_mutex_t> tg(m);
            ready = true;
            pthread_cond_signal(&cv);
        });
        while (!ready) EXPECT_EQ(g.wait(cv), 0);
        g.unlock();
        t.join();
    }
    EXPECT_TRUE(ready);
    EXPECT_EQ(trylock_elsewhere(&m), 0);
}

struct Acquire {
    template <typename T>
    static void eval(const T& mx) {
        // Steps of 10 tell these policies from the default ones, which count 1: a total of 11
        // would mean that both had run.
        mx.locks += 10;
    }
};
struct Release {
    template <typename T>
    static void eval(const T& mx) {
        mx.unlocks += 10;
    }
};

TEST(LockRegion, LocksForItsLifetime) {
    CountingLock c;
    {
        auto region = QUV::make_lock_region(c);
        EXPECT_EQ(c.locks, 1);
        EXPECT_EQ(c.unlocks, 0);
    }
    EXPECT_EQ(c.unlocks, 1);

    // The guard converts to null, so a region can hold the lock over the else branch.
    c = CountingLock();
    int in_else = 0;
    // Binding the temporary to a reference keeps it alive to the end of the whole if statement,
    // else branch included. There 1 lock minus 0 unlocks gives 1, and the unlock follows when the
    // statement ends.
    if (const QUV::region_guard& g = QUV::make_lock_region(c)) {
        (void)g;
        ADD_FAILURE() << "a region is false";
    } else {
        in_else = c.locks - c.unlocks;
    }
    EXPECT_EQ(in_else, 1);
    EXPECT_EQ(c.unlocks, 1);

    c = CountingLock();
    { QUV::LockRegionImpl<CountingLock, Acquire, Release> r(c); }
    EXPECT_EQ(c.locks, 10);
    EXPECT_EQ(c.unlocks, 10);

    QUV::Lock real;
    {
        auto region = QUV::make_lock_region(real);
        EXPECT_TRUE(held_elsewhere(real));
    }
    EXPECT_FALSE(held_elsewhere(real));
}

}  // namespace
