// Threads, mutexes, condition waits and sleeps over POSIX threads.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include "zelk/sys/threading.h"

namespace QUV {

// Recursive, so code that already holds it can call further code that takes it again; each lock
// needs its own unlock. Static initialisation makes both globals usable before constructors run.
sys_mutex_t zelk_global_lock_r = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
// Not recursive: a thread must not lock it again while holding it.
sys_mutex_t zelk_global_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Copies both fields and frees the block before calling fn, because fn may end in sys_thread_exit
// and never return here.
void* thread_start_proxy(void* arg) {
    thread_param* tp = static_cast<thread_param*>(arg);
    sys_threadfxn fn = tp->real_start_address;
    void* param = tp->real_param;
    free(tp);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(fn(param)));
}

}  // namespace

int sys_thread_create(sys_thread_t* thread_id, sys_threadfxn start_addr, void* param) {
    thread_param* tp = static_cast<thread_param*>(malloc(sizeof(thread_param)));
    if (tp == nullptr) return ENOMEM;
    tp->real_start_address = start_addr;
    tp->real_param = param;
    // On success the new thread owns tp and may already have freed it, so tp must not be touched
    // afterwards.
    int rc = pthread_create(thread_id, nullptr, thread_start_proxy, tp);
    // No thread took the block: it is still ours to free.
    if (rc != 0) free(tp);
    return rc;
}

void sys_thread_exit(unsigned int exit_code) {
    pthread_exit(reinterpret_cast<void*>(static_cast<uintptr_t>(exit_code)));
}

// exit_code may be null, and it is left unwritten when the join fails.
int sys_thread_join(sys_thread_t thread_id, unsigned int* exit_code) {
    void* value = nullptr;
    int rc = pthread_join(thread_id, &value);
    if (rc == 0 && exit_code != nullptr) *exit_code = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(value));
    return rc;
}

int sys_thread_detach(sys_thread_t thread_id) {
    return pthread_detach(thread_id);
}

namespace {

// A signal ends this sleep early with EINTR, and the remaining time is dropped.
int sleep_once(unsigned int milliseconds) {
    struct timespec req;
    req.tv_sec = milliseconds / 1000;
    req.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    if (nanosleep(&req, nullptr) == 0) return 0;
    return errno ? errno : -1;
}

}  // namespace

int sys_thread_sleep(unsigned int milliseconds) {
    return sleep_once(milliseconds);
}

int sys_thread_sleep_complete(unsigned int milliseconds) {
    struct timespec req;
    req.tv_sec = milliseconds / 1000;
    req.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    struct timespec rem;
    while (nanosleep(&req, &rem) != 0) {
        if (errno != EINTR) return errno ? errno : -1;
        // Sleeps only what is left; restarting with the full time could stretch the wait with
        // every signal.
        req = rem;
    }
    return 0;
}

int sys_mutex_init(sys_mutex_t* mutex, int recursive) {
    if (!recursive) return pthread_mutex_init(mutex, nullptr);
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) return rc;
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) rc = pthread_mutex_init(mutex, &attr);
    // The attributes are destroyed on failure too, and the earlier error takes precedence.
    int rc2 = pthread_mutexattr_destroy(&attr);
    return rc != 0 ? rc : rc2;
}

// The caller must hold mx. The wait can also wake with no signal, so the caller rechecks its
// condition on 0.
int sys_cond_timedwait(sys_cond_t* cv, sys_mutex_t* mx, unsigned int timeout_ms) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    // tv_nsec must stay below one second. A clock at .7 s plus 1500 ms gives 1200000000 ns, which
    // becomes one more second and 200000000 ns. One carry is enough, as both parts are below a
    // second.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return pthread_cond_timedwait(cv, mx, &deadline);
}

}  // namespace QUV
