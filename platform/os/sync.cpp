#include "platform/os/sync.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace plat {

// One lock for every waitable object: a wait on several objects must see
// and consume their states as one step.
namespace {
std::mutex& SyncMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
}  // namespace

struct SyncWaiter {
  std::condition_variable cv;
};

struct SyncAccess {
  static bool Signalled(const WaitableObject* o) { return o->IsSignalledLocked(); }
  static void Consume(WaitableObject* o) { o->ConsumeLocked(); }
  static void Add(WaitableObject* o, SyncWaiter* w) { o->waiters_.push_back(w); }
  static void Remove(WaitableObject* o, SyncWaiter* w) {
    auto& v = o->waiters_;
    v.erase(std::remove(v.begin(), v.end(), w), v.end());
  }
};

WaitableObject::~WaitableObject() = default;

void WaitableObject::WakeWaitersLocked() {
  for (SyncWaiter* w : waiters_) w->cv.notify_all();
}

Event::Event(ResetMode mode, bool initially_set)
    : manual_(mode == ResetMode::Manual), set_(initially_set) {}

void Event::Set() {
  std::lock_guard<std::mutex> lock(SyncMutex());
  // Waiters wake only once the lock is released, and a look through IsSet
  // may free the event as soon as it sees it set: the store is the last
  // touch of the event.
  WakeWaitersLocked();
  set_.store(true, std::memory_order_release);
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(SyncMutex());
  set_.store(false, std::memory_order_release);
}

// A look at the state needs no lock: the many loops that check a kill event
// on every turn do not meet each other on the sync lock.
bool Event::IsSet() const { return set_.load(std::memory_order_acquire); }

void Event::ConsumeLocked() {
  if (!manual_) set_.store(false, std::memory_order_release);
}

uint32_t Event::Wait(uint32_t timeout_ms) { return WaitForMultiple({this}, false, timeout_ms); }

Semaphore::Semaphore(uint32_t initial, uint32_t maximum)
    : count_(std::min(initial, maximum)), maximum_(maximum) {}

bool Semaphore::Release(uint32_t count, uint32_t* previous) {
  std::lock_guard<std::mutex> lock(SyncMutex());
  if (previous != nullptr) *previous = count_;
  if (count == 0 || count > maximum_ - count_) return false;
  count_ += count;
  WakeWaitersLocked();
  return true;
}

uint32_t Semaphore::Count() const {
  std::lock_guard<std::mutex> lock(SyncMutex());
  return count_;
}

uint32_t Semaphore::Wait(uint32_t timeout_ms) { return WaitForMultiple({this}, false, timeout_ms); }

uint32_t WaitForMultiple(const std::vector<WaitableObject*>& objects, bool wait_all,
                         uint32_t timeout_ms) {
  if (objects.empty() || objects.size() > kMaximumWaitObjects) return WAIT_FAILED;
  for (WaitableObject* o : objects) {
    if (o == nullptr) return WAIT_FAILED;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> lock(SyncMutex());
  SyncWaiter waiter;
  bool registered = false;
  auto unregister = [&] {
    if (!registered) return;
    for (WaitableObject* o : objects) SyncAccess::Remove(o, &waiter);
    registered = false;
  };

  for (;;) {
    if (wait_all) {
      bool all = std::all_of(objects.begin(), objects.end(),
                             [](WaitableObject* o) { return SyncAccess::Signalled(o); });
      if (all) {
        for (WaitableObject* o : objects) SyncAccess::Consume(o);
        unregister();
        return WAIT_OBJECT_0;
      }
    } else {
      for (size_t i = 0; i < objects.size(); ++i) {
        if (SyncAccess::Signalled(objects[i])) {
          SyncAccess::Consume(objects[i]);
          unregister();
          return WAIT_OBJECT_0 + static_cast<uint32_t>(i);
        }
      }
    }
    if (timeout_ms == 0) {
      unregister();
      return WAIT_TIMEOUT;
    }
    if (!registered) {
      for (WaitableObject* o : objects) SyncAccess::Add(o, &waiter);
      registered = true;
    }
    if (timeout_ms == INFINITE) {
      waiter.cv.wait(lock);
    } else if (waiter.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look: a signal may have raced the deadline.
      timeout_ms = 0;
    }
  }
}

}  // namespace plat
