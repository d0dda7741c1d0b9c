// Locks, once-initialisation, thread-local slots and reference counts. Every lock or once failure
// stops the process after one line on standard error that names it: it is a broken invariant, not
// something input can cause.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace orv_lc {

// Object locks: a reader-writer lock embedded in an object.
using RwLock = pthread_rwlock_t;
void rwlock_init(RwLock* lock);
void rwlock_read_lock(RwLock* lock);
void rwlock_write_lock(RwLock* lock);
void rwlock_unlock_read(RwLock* lock);
void rwlock_unlock_write(RwLock* lock);
void rwlock_destroy(RwLock* lock);

// Process-wide locks: static storage, initialised with ORV_LC_STATIC_LOCK_INIT, never destroyed.
using StaticLock = pthread_rwlock_t;
#define ORV_LC_STATIC_LOCK_INIT PTHREAD_RWLOCK_INITIALIZER
void static_lock_read(StaticLock* lock);
void static_lock_write(StaticLock* lock);
void static_lock_unlock_read(StaticLock* lock);
void static_lock_unlock_write(StaticLock* lock);

// Fork: a lock that another thread holds when the process forks stays held in the child for ever,
// and its holder's unlock cannot run there (the child has only the forking thread). Modules that
// own process-wide locks take them for writing in a pthread_atfork prepare handler, release them
// in the parent, and in the child release them with static_lock_release_in_child: an unlock (so
// that a sanitizer that saw the prepare handler take the lock sees it released), then the lock made
// anew, since the C library's own unlock is not to be trusted there (the writer's thread id has
// changed; waiters it counted do not exist). rwlock_reset_in_child makes anew an object's lock that
// a thread of the parent may have held and that nothing in the child holds.
void static_lock_release_in_child(StaticLock* lock);
void rwlock_reset_in_child(RwLock* lock);

// Once control: static storage, initialised with ORV_LC_ONCE_INIT. A fork child runs an `init` that
// another thread of its parent was running when the process forked (as the C library's pthread_once
// does).
using OnceFlag = pthread_once_t;
#define ORV_LC_ONCE_INIT PTHREAD_ONCE_INIT
// Runs `init` exactly once in the process; every caller returns only after it has completed.
void run_once(OnceFlag* once, void (*init)());

// Thread-local slots: 8 per thread behind one OS thread key; destructors run at thread exit.
inline constexpr int kThreadLocalSlots = 8;
inline constexpr int kThreadLocalErrQueue = 0;
inline constexpr int kThreadLocalRand = 5;
using ThreadLocalDestructor = void (*)(void*);
// The value this thread stored in `slot`, or NULL.
void* thread_local_get(int slot);
// 1 on success; 0 on failure, in which case `destructor(value)` has been called already.
int thread_local_set(int slot, void* value, ThreadLocalDestructor destructor);

// Reference counts saturate at 0xffffffff and are then never changed again.
using RefCount = uint32_t;
inline constexpr RefCount kRefCountMax = 0xffffffffu;
void refcount_increment(RefCount* count);
// 1 when this call took the count to zero (free the object); 0 otherwise. A zero count aborts.
int refcount_decrement(RefCount* count);

}  // namespace orv_lc
