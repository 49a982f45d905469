#include "private/protocols/os/bt_os.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "private/protocols/os/bt_os_testing.h"

namespace {

std::atomic<uint32_t> g_fail_mutex{0};
std::atomic<uint32_t> g_fail_cond{0};
std::atomic<uint32_t> g_fail_thread{0};

std::atomic<uint32_t>& FailCounter(BT_os_testing_object kind) {
  switch (kind) {
    case BT_os_testing_object::kMutex: return g_fail_mutex;
    case BT_os_testing_object::kCond: return g_fail_cond;
    default: return g_fail_thread;
  }
}

// True when a test asked this creation to fail.
bool InjectedFailure(std::atomic<uint32_t>& counter) {
  uint32_t pending = counter.load();
  while (pending != 0) {
    if (counter.compare_exchange_weak(pending, pending - 1)) return true;
  }
  return false;
}

}  // namespace

void BT_os_testing_fail_next(BT_os_testing_object kind, uint32_t count) {
  FailCounter(kind).store(count);
}

struct BT_os_mutex_object {
  std::mutex guard;
  std::condition_variable released;
  bool available = true;
};

struct BT_os_cond_object {
  std::mutex guard;
  std::condition_variable changed;
  bool signalled = false;
};

struct BT_os_thread_object {
  std::thread thread;
};

void* BT_os_mem_alloc(uint32_t size) {
  // A zero-byte request still yields a distinct block, so null only ever
  // means out of memory.
  return std::malloc(size != 0 ? size : 1);
}

void BT_os_mem_free(void* block) { std::free(block); }

void* BT_os_mem_copy(void* destination, const void* source, uint32_t length) {
  if (length != 0) std::memcpy(destination, source, length);
  return destination;
}

void BT_os_sleep(uint32_t seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

int32_t BT_os_mutex_init(BT_os_mutex* mutex) {
  if (mutex == nullptr) return -1;
  if (InjectedFailure(g_fail_mutex)) {
    *mutex = nullptr;
    return -1;
  }
  *mutex = new (std::nothrow) BT_os_mutex_object();
  return *mutex != nullptr ? 0 : -1;
}

int32_t BT_os_mutex_lock(BT_os_mutex* mutex) {
  if (mutex == nullptr || *mutex == nullptr) {
    BT_debug_print(BT_DEBUG_LEVEL_ERROR, BT_DEBUG_FLAG_OS,
                   "FAILED to Wait on Mutex. Invalid Mutex Handle.\n");
    return -1;
  }
  BT_os_mutex_object& m = **mutex;
  std::unique_lock<std::mutex> lock(m.guard);
  m.released.wait(lock, [&] { return m.available; });
  m.available = false;
  return 0;
}

int32_t BT_os_mutex_unlock(BT_os_mutex* mutex) {
  if (mutex == nullptr || *mutex == nullptr) return -1;
  BT_os_mutex_object& m = **mutex;
  {
    std::lock_guard<std::mutex> lock(m.guard);
    // Releasing beyond the maximum count of one fails, as a semaphore does.
    if (m.available) return -1;
    m.available = true;
  }
  m.released.notify_one();
  return 0;
}

int32_t BT_os_mutex_destroy(BT_os_mutex* mutex) {
  if (mutex == nullptr || *mutex == nullptr) return -1;
  delete *mutex;
  *mutex = nullptr;
  return 0;
}

BT_os_mutex_guard::BT_os_mutex_guard(BT_os_mutex* mutex, const BT_os_mutex_traces* traces,
                                     BT_os_mutex_guard** holder)
    : mutex_(mutex), traces_(traces), holder_(holder) {
  lock();
}

BT_os_mutex_guard::~BT_os_mutex_guard() {
  if (held_) unlock();
}

bool BT_os_mutex_guard::lock() {
  if (held_) return true;
  if (BT_os_mutex_lock(mutex_) != 0) {
    if (traces_ != nullptr && traces_->lock_failed != nullptr) {
      BT_debug_print(BT_DEBUG_LEVEL_ERROR, BT_DEBUG_FLAG_OS, "%s", traces_->lock_failed);
    }
    return false;
  }
  held_ = true;
  if (holder_ != nullptr) *holder_ = this;
  return true;
}

bool BT_os_mutex_guard::unlock() {
  if (!held_) return false;
  held_ = false;
  if (holder_ != nullptr && *holder_ == this) *holder_ = nullptr;
  if (BT_os_mutex_unlock(mutex_) != 0) {
    if (traces_ != nullptr && traces_->unlock_failed != nullptr) {
      BT_debug_print(BT_DEBUG_LEVEL_ERROR, BT_DEBUG_FLAG_OS, "%s", traces_->unlock_failed);
    }
    return false;
  }
  return true;
}

int32_t BT_os_cond_init(BT_os_cond* cond, const void* security_attributes) {
  (void)security_attributes;
  if (cond == nullptr) return -1;
  if (InjectedFailure(g_fail_cond)) {
    *cond = nullptr;
    return -1;
  }
  *cond = new (std::nothrow) BT_os_cond_object();
  return *cond != nullptr ? 0 : -1;
}

int32_t BT_os_cond_signal(BT_os_cond* cond) {
  if (cond == nullptr || *cond == nullptr) return -1;
  BT_os_cond_object& c = **cond;
  {
    std::lock_guard<std::mutex> lock(c.guard);
    c.signalled = true;
  }
  c.changed.notify_all();
  return 0;
}

int32_t BT_os_cond_wait(BT_os_cond* cond, BT_os_mutex* mutex) {
  if (mutex == nullptr || *mutex == nullptr) return -1;
  if (BT_os_mutex_unlock(mutex) != 0) return -1;
  if (cond == nullptr || *cond == nullptr) {
    BT_os_mutex_lock(mutex);
    return -1;
  }
  BT_os_cond_object& c = **cond;
  {
    std::unique_lock<std::mutex> lock(c.guard);
    c.changed.wait(lock, [&] { return c.signalled; });
    c.signalled = false;
  }
  return BT_os_mutex_lock(mutex);
}

int32_t BT_os_cond_destroy(BT_os_cond* cond) {
  if (cond == nullptr || *cond == nullptr) return -1;
  delete *cond;
  *cond = nullptr;
  return 0;
}

int32_t BT_os_thread_create(BT_os_thread* thread, const void* security_attributes,
                            BT_os_thread_routine routine, void* argument) {
  (void)security_attributes;
  if (thread == nullptr || routine == nullptr) return -1;
  if (InjectedFailure(g_fail_thread)) return -1;
  auto* object = new (std::nothrow) BT_os_thread_object();
  if (object == nullptr) return -1;
  try {
    object->thread = std::thread(routine, argument);
  } catch (const std::system_error&) {
    delete object;
    return -1;
  }
  *thread = object;
  return 0;
}

int32_t BT_os_thread_join(BT_os_thread* thread) {
  if (thread == nullptr || *thread == nullptr) return -1;
  BT_os_thread_object* object = *thread;
  if (object->thread.get_id() == std::this_thread::get_id()) return -1;
  if (object->thread.joinable()) object->thread.join();
  delete object;
  *thread = nullptr;
  return 0;
}

bool BT_os_thread_is_current(BT_os_thread thread) {
  return thread != nullptr && thread->thread.get_id() == std::this_thread::get_id();
}
