// Platform layer of the protocol stack: memory, a binary-semaphore mutex, a
// condition that keeps a signal until its one waiter takes it, threads and
// sleep, plus the stack's debug print (bt_debug.h).
//
// Every operation may be called from any thread. Results of the
// synchronisation operations are 0 for success and -1 for failure.
#pragma once

#include <cstdint>

#include "private/protocols/os/bt_debug.h"

// Generic results shared by the stack's modules (each module adds its own
// 16-bit codes with its base, such as 0x11xx for the write task).
inline constexpr uint16_t BT_SUCCESS = 0x0000;
inline constexpr uint16_t BT_FAILURE = 0xFFFF;

// Handles. A null handle is one that was never created (or was destroyed);
// operations on it fail with -1.
struct BT_os_mutex_object;
struct BT_os_cond_object;
struct BT_os_thread_object;
typedef BT_os_mutex_object* BT_os_mutex;
typedef BT_os_cond_object* BT_os_cond;
typedef BT_os_thread_object* BT_os_thread;

// Start routine of a thread, with its one pointer-sized argument.
typedef void (*BT_os_thread_routine)(void* argument);

// --- Memory --------------------------------------------------------------

// One block from the process heap; null when out of memory.
void* BT_os_mem_alloc(uint32_t size);
// Releases a block of BT_os_mem_alloc; null is ignored.
void BT_os_mem_free(void* block);
// Copies length bytes (the regions do not overlap); returns the destination.
void* BT_os_mem_copy(void* destination, const void* source, uint32_t length);

// Suspends the caller for the given number of seconds.
void BT_os_sleep(uint32_t seconds);

// --- Mutex ---------------------------------------------------------------
// A binary semaphore, not an owned lock: it is not recursive (a thread that
// locks it twice blocks itself) and any thread may unlock it.

int32_t BT_os_mutex_init(BT_os_mutex* mutex);
// Waits without time limit. An invalid (null) mutex fails at once with a
// level-2 trace.
int32_t BT_os_mutex_lock(BT_os_mutex* mutex);
// Releases the one count; fails when the mutex is not locked.
int32_t BT_os_mutex_unlock(BT_os_mutex* mutex);
// Releases the mutex and sets the handle to null. Only for the tear-down
// that tests and process exit use; no thread may be using the mutex.
int32_t BT_os_mutex_destroy(BT_os_mutex* mutex);

// --- Mutex guard ---------------------------------------------------------

// The failure traces of one module's mutex, printed at error level with the
// OS flag (for example "FAILED to Lock Mutex in RFCOMM.\n"). A null text
// fails silently.
struct BT_os_mutex_traces {
  const char* lock_failed;
  const char* unlock_failed;
};

// Holds a stack mutex for a scope. The constructor takes the mutex (held()
// is false when that failed) and the destructor releases it if it is still
// held, so no return path leaks the lock.
//
// A function that must call out without the mutex (a callback, a thread
// start) releases it with unlock() and takes it again with lock(); both
// return false on failure, after the module's trace, and leave the guard
// not holding the mutex. The guard is not shared between threads.
//
// A module whose helpers call out on behalf of a guard further up the stack
// gives every guard of its mutex the same `holder` slot: while a guard
// holds the mutex the slot points to it (the slot is only read and written
// under the mutex), and the helper releases and takes the mutex again
// through (*holder)->unlock() and lock().
class BT_os_mutex_guard {
 public:
  explicit BT_os_mutex_guard(BT_os_mutex* mutex, const BT_os_mutex_traces* traces = nullptr,
                             BT_os_mutex_guard** holder = nullptr);
  ~BT_os_mutex_guard();
  BT_os_mutex_guard(const BT_os_mutex_guard&) = delete;
  BT_os_mutex_guard& operator=(const BT_os_mutex_guard&) = delete;

  bool held() const { return held_; }
  // Takes the mutex again; true at once when it is already held.
  bool lock();
  // Releases the mutex now; false when it was not held or the release failed.
  bool unlock();

 private:
  BT_os_mutex* mutex_;
  const BT_os_mutex_traces* traces_;
  BT_os_mutex_guard** holder_;
  bool held_ = false;
};

// --- Condition -----------------------------------------------------------
// A manual-reset event with exactly one waiter: the waiter resets it after
// it wakes, so one signal wakes one wait, and a signal given while nobody
// waits stays pending until the next wait.

// Creates the condition, not signalled. The security attributes are
// accepted for the interface's sake and ignored. On failure the handle is
// left null.
int32_t BT_os_cond_init(BT_os_cond* cond, const void* security_attributes);
int32_t BT_os_cond_signal(BT_os_cond* cond);
// Called with the mutex held: releases the mutex, waits without time limit
// for the signal, resets the condition and locks the mutex again. Returns
// -1 (with the mutex locked again) if the condition is invalid. The caller
// re-checks its own state after every return.
int32_t BT_os_cond_wait(BT_os_cond* cond, BT_os_mutex* mutex);
// Releases the condition and sets the handle to null (tear-down only, as
// for BT_os_mutex_destroy).
int32_t BT_os_cond_destroy(BT_os_cond* cond);

// --- Threads -------------------------------------------------------------

// Starts the thread at once with the default stack size; the handle is
// stored only on success. The owner joins every thread it starts.
int32_t BT_os_thread_create(BT_os_thread* thread, const void* security_attributes,
                            BT_os_thread_routine routine, void* argument);
// Waits for the thread to end, releases the handle and sets it to null.
// Fails with -1 for a null handle or when called on the thread itself.
int32_t BT_os_thread_join(BT_os_thread* thread);
// True when the caller runs on the given thread.
bool BT_os_thread_is_current(BT_os_thread thread);
