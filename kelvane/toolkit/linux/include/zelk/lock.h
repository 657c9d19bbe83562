#ifndef ZELK_LOCK_H
#define ZELK_LOCK_H

#include <errno.h>
#include <stddef.h>

#include "zelk/sys/threading.h"

namespace QUV {

// One POSIX mutex, owned or borrowed. Never copied.
class Lock {
public:
    explicit Lock(bool recursive = false) : m_lock_p(&m_lock) { sys_mutex_init(&m_lock, recursive ? 1 : 0); }
    // Locks a mutex owned elsewhere; the destructor leaves it alone.
    explicit Lock(sys_mutex_t* external) : m_lock_p(external) {}
    ~Lock() {
        if (m_lock_p == &m_lock) pthread_mutex_destroy(&m_lock);
    }

    void lock() const { pthread_mutex_lock(m_lock_p); }
    void unlock() const { pthread_mutex_unlock(m_lock_p); }
    bool trylock() const { return pthread_mutex_trylock(m_lock_p) == 0; }

protected:
    mutable sys_mutex_t m_lock;
    sys_mutex_t* m_lock_p;

private:
    Lock(const Lock&);
    Lock& operator=(const Lock&);
};

// Base of every object that is locked as a whole.
class Lockable : public Lock {
public:
    explicit Lockable(bool lock_on_construct = false, bool recursive = false) : Lock(recursive) {
        if (lock_on_construct) lock();
    }
    explicit Lockable(sys_mutex_t* external, bool lock_on_construct = false) : Lock(external) {
        if (lock_on_construct) lock();
    }
};

// Stack-only guard over any T with lock() and unlock().
template <typename T>
class ScopedLock {
public:
    explicit ScopedLock(const T& l) : m_lock(l), m_locked(true) { m_lock.lock(); }
    // Adopts a lock the caller already holds when `already_locked` is true.
    ScopedLock(const T& l, bool already_locked) : m_lock(l), m_locked(true) {
        if (!already_locked) m_lock.lock();
    }
    ~ScopedLock() {
        if (m_locked) m_lock.unlock();
    }

    void lock() {
        m_lock.lock();
        m_locked = true;
    }
    void unlock() {
        m_lock.unlock();
        m_locked = false;
    }
    void dismiss() { m_locked = false; }

private:
    const T& m_lock;
    bool m_locked;

    ScopedLock(const ScopedLock&);
    ScopedLock& operator=(const ScopedLock&);
    static void* operator new(size_t);
    static void* operator new[](size_t);
    static void operator delete(void*);
    static void operator delete[](void*);
};

// Guard over a raw mutex; can also wait on a condition variable with the mutex held.
template <>
class ScopedLock<sys_mutex_t> {
public:
    explicit ScopedLock(sys_mutex_t& l) : lck(l), m_locked(true) { pthread_mutex_lock(&lck); }
    ScopedLock(sys_mutex_t& l, bool already_locked) : lck(l), m_locked(true) {
        if (!already_locked) pthread_mutex_lock(&lck);
    }
    ~ScopedLock() {
        if (m_locked) pthread_mutex_unlock(&lck);
    }

    void lock() {
        pthread_mutex_lock(&lck);
        m_locked = true;
    }
    void unlock() {
        pthread_mutex_unlock(&lck);
        m_locked = false;
    }
    void dismiss() { m_locked = false; }

    int wait(sys_cond_t& cv) { return pthread_cond_wait(&cv, &lck); }
    int wait(sys_cond_t& cv, unsigned int timeout_ms) { return sys_cond_timedwait(&cv, &lck, timeout_ms); }

private:
    sys_mutex_t& lck;
    bool m_locked;

    ScopedLock(const ScopedLock&);
    ScopedLock& operator=(const ScopedLock&);
    static void* operator new(size_t);
    static void* operator new[](size_t);
    static void operator delete(void*);
    static void operator delete[](void*);
};

// Releases a held lock for its scope and takes it back at the end: around a blocking wait, or a
// callback that must run without the lock. T is a lock or a ScopedLock guard.
template <typename T>
class ScopedUnlock {
public:
    explicit ScopedUnlock(T& l) : m_lock(l) { m_lock.unlock(); }
    ~ScopedUnlock() { m_lock.lock(); }

private:
    T& m_lock;

    ScopedUnlock(const ScopedUnlock&);
    ScopedUnlock& operator=(const ScopedUnlock&);
    static void* operator new(size_t);
    static void* operator new[](size_t);
    static void operator delete(void*);
    static void operator delete[](void*);
};

// Empty base of lock regions; converts to null so that a region can open an if/else scope.
struct region_guard {
    operator const void*() const { return nullptr; }
    void dothrow() const {}
};

struct no_copy_assignment {
protected:
    no_copy_assignment() = default;

private:
    no_copy_assignment& operator=(const no_copy_assignment&);
};

struct LockRegionLockFunction {
    template <typename T>
    static void eval(const T& mx) {
        mx.lock();
    }
};

struct LockRegionUnlockFunction {
    template <typename T>
    static void eval(const T& mx) {
        mx.unlock();
    }
};

template <typename T, typename LOCK_METHOD = LockRegionLockFunction, typename UNLOCK_METHOD = LockRegionUnlockFunction>
class LockRegionImpl : public region_guard, public no_copy_assignment {
public:
    explicit LockRegionImpl(const T& mx) : m_mx(mx), m_enabled(true) { LOCK_METHOD::eval(m_mx); }
    // A moved-from region no longer owns the lock.
    LockRegionImpl(LockRegionImpl&& other) : region_guard(), no_copy_assignment(), m_mx(other.m_mx), m_enabled(other.m_enabled) {
        other.m_enabled = false;
    }
    ~LockRegionImpl() {
        if (m_enabled) UNLOCK_METHOD::eval(m_mx);
    }

private:
    const T& m_mx;
    bool m_enabled;
};

// Locks `mx` for as long as the returned region lives.
template <typename T>
inline LockRegionImpl<T> make_lock_region(const T& mx) {
    return LockRegionImpl<T>(mx);
}

}  // namespace QUV

#endif
