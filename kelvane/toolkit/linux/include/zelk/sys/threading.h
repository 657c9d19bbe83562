#ifndef ZELK_SYS_THREADING_H
#define ZELK_SYS_THREADING_H

#include <pthread.h>

#include "zelk/export.h"
#include "zelk/sys/time.h"

namespace QUV {

typedef pthread_t sys_thread_t;
typedef unsigned int (*sys_threadfxn)(void*);
typedef pthread_mutex_t sys_mutex_t;
typedef pthread_cond_t sys_cond_t;

// Start block handed to a new thread; owned by the new thread once it runs.
struct thread_param {
    sys_threadfxn real_start_address;
    void* real_param;
};

// All return 0, a positive POSIX error number, or -1 when the failing call left none.
ZELK_API int sys_thread_create(sys_thread_t* thread_id, sys_threadfxn start_addr, void* param);
[[noreturn]] ZELK_API void sys_thread_exit(unsigned int exit_code);
ZELK_API int sys_thread_join(sys_thread_t thread_id, unsigned int* exit_code);
ZELK_API int sys_thread_detach(sys_thread_t thread_id);
ZELK_API int sys_thread_sleep(unsigned int milliseconds);
ZELK_API int sys_thread_sleep_complete(unsigned int milliseconds);
ZELK_API int sys_mutex_init(sys_mutex_t* mutex, int recursive);
ZELK_API int sys_cond_timedwait(sys_cond_t* cv, sys_mutex_t* mx, unsigned int timeout_ms);

// Process-wide locks, initialised statically so that they work during static construction.
// Recursive: post office, statistics registry, creation of the default consumer.
extern ZELK_API sys_mutex_t zelk_global_lock_r;
// Plain: TLS initialisation and clean-up, creation of the property store.
extern ZELK_API sys_mutex_t zelk_global_lock;

}  // namespace QUV

#endif
