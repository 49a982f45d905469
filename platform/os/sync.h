// Waitable objects as the service's code expects them: manual- and auto-reset
// events and counting semaphores, with waits on one or several objects and a
// time-out in milliseconds. Results are the wait results of win_errors.h:
// WAIT_OBJECT_0 + index (the lowest signalled index wins), WAIT_TIMEOUT, or
// WAIT_FAILED for a bad argument.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/os/win_errors.h"

namespace plat {

class WaitableObject {
 public:
  virtual ~WaitableObject();
  WaitableObject(const WaitableObject&) = delete;
  WaitableObject& operator=(const WaitableObject&) = delete;

 protected:
  WaitableObject() = default;
  friend struct SyncAccess;
  // Called with the sync lock held.
  virtual bool IsSignalledLocked() const = 0;
  virtual void ConsumeLocked() = 0;
  void WakeWaitersLocked();

 private:
  std::vector<struct SyncWaiter*> waiters_;
};

class Event : public WaitableObject {
 public:
  enum class ResetMode { Manual, Auto };
  explicit Event(ResetMode mode = ResetMode::Manual, bool initially_set = false);
  void Set();
  void Reset();
  bool IsSet() const;
  // Waits for this event; WAIT_OBJECT_0 or WAIT_TIMEOUT.
  uint32_t Wait(uint32_t timeout_ms = INFINITE);

 protected:
  bool IsSignalledLocked() const override { return set_.load(std::memory_order_relaxed); }
  void ConsumeLocked() override;

 private:
  const bool manual_;
  // Written under the sync lock; IsSet reads it without taking the lock.
  std::atomic<bool> set_;
};

class Semaphore : public WaitableObject {
 public:
  Semaphore(uint32_t initial, uint32_t maximum);
  // Adds to the count; false (and no change) when it would pass the maximum.
  bool Release(uint32_t count = 1, uint32_t* previous = nullptr);
  uint32_t Count() const;
  uint32_t Wait(uint32_t timeout_ms = INFINITE);

 protected:
  bool IsSignalledLocked() const override { return count_ > 0; }
  void ConsumeLocked() override { --count_; }

 private:
  uint32_t count_;
  const uint32_t maximum_;
};

// Waits until one (wait_all false) or every (wait_all true) object is
// signalled, or the time-out passes. Auto-reset events and semaphores are
// consumed by a successful wait. At most 64 objects.
uint32_t WaitForMultiple(const std::vector<WaitableObject*>& objects, bool wait_all,
                         uint32_t timeout_ms);

inline constexpr size_t kMaximumWaitObjects = 64;

}  // namespace plat
