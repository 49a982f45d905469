// What our drivers use of the kernel, as user-mode objects with the same
// behaviour: the interrupt-level marker, kernel time (system or manual),
// dispatcher objects (events, timers, system threads) and waits on them,
// deferred procedure calls, spin locks, tagged pool memory with a leak
// account, counted UTF-16 strings and named callback objects.
//
// Threads. Every dispatcher object's state lives under one process-wide
// dispatcher lock; a change of an object's state wakes the waits on that
// object, which re-check what they wait for. One kernel clock thread, started
// on first use, expires timers and runs queued DPCs at DISPATCH_LEVEL, one at
// a time. Waiting or sleeping at DISPATCH_LEVEL is a driver's bug: it stops
// the process with a message.
//
// Time. Kernel time runs on the steady clock unless a test installs a
// ManualKernelClock; then time moves only when the test advances it, timers
// expire then, and waits with a time-out end then.
//
// Results are NTSTATUS values (platform/os/win_errors.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/win_errors.h"

namespace plat::kernel {

using Status = int32_t;
using Duration = std::chrono::nanoseconds;

inline constexpr Status STATUS_MORE_PROCESSING_REQUIRED = static_cast<int32_t>(0xC0000016u);
inline constexpr Status STATUS_OBJECT_NAME_NOT_FOUND = static_cast<int32_t>(0xC0000034u);
inline constexpr Status STATUS_OBJECT_NAME_COLLISION = static_cast<int32_t>(0xC0000035u);
inline constexpr Status STATUS_NO_MATCH = static_cast<int32_t>(0xC0000272u);
inline constexpr Status STATUS_DEVICE_NOT_READY = static_cast<int32_t>(0xC00000A3u);

// ---- Interrupt level -------------------------------------------------------

enum class Irql : uint8_t { Passive = 0, Apc = 1, Dispatch = 2 };

// The calling thread's level (Passive for every thread that never raised).
Irql CurrentIrql();
// Raises to `level` (which must not be below the current one); returns the old.
Irql RaiseIrql(Irql level);
// Returns to a level saved by RaiseIrql (never above the current one).
void LowerIrql(Irql old_level);
// Stops the process when the caller runs at DISPATCH_LEVEL: blocking there
// would hang a real system. `what` names the blocking call in the message.
void AssertMayBlock(const char* what);

// ---- Time ------------------------------------------------------------------

// Kernel time since an arbitrary start, monotonic.
Duration Now();

// While alive, kernel time stands still except through Advance. One at a time.
class ManualKernelClock {
 public:
  ManualKernelClock();
  ~ManualKernelClock();
  ManualKernelClock(const ManualKernelClock&) = delete;
  ManualKernelClock& operator=(const ManualKernelClock&) = delete;
  // Moves time on: timers that fall due expire (their DPCs run) and waits
  // whose time-out passed end.
  void Advance(Duration by);
};

// Sleeps the calling thread for `interval` of kernel time (PASSIVE or APC level).
void DelayExecution(Duration interval);

// ---- Dispatcher objects ----------------------------------------------------

class DispatcherObject {
 public:
  virtual ~DispatcherObject() = default;
  DispatcherObject(const DispatcherObject&) = delete;
  DispatcherObject& operator=(const DispatcherObject&) = delete;

 protected:
  DispatcherObject() = default;
  friend struct DispatcherAccess;
  // Called with the dispatcher lock held.
  virtual bool SignalledLocked() const = 0;
  // A wait was satisfied by this object: auto-reset kinds reset here.
  virtual void SatisfyLocked() {}
};

enum class EventType {
  Notification,     // stays signalled until cleared; wakes every waiter
  Synchronization,  // a satisfied wait clears it; wakes one waiter
};

class Event : public DispatcherObject {
 public:
  explicit Event(EventType type = EventType::Notification, bool signalled = false);
  // Each returns the previous state (true: was signalled).
  bool Set();
  bool Clear();
  bool IsSignalled() const;

 protected:
  bool SignalledLocked() const override { return signalled_; }
  void SatisfyLocked() override;

 private:
  const EventType type_;
  bool signalled_;  // guarded by the dispatcher lock
};

// A routine queued to run at DISPATCH_LEVEL on the kernel clock thread.
// Destroying a DPC takes it off the queue and waits for a run in progress
// (unless destroyed by its own routine).
class Dpc {
 public:
  explicit Dpc(std::function<void()> routine);
  ~Dpc();
  Dpc(const Dpc&) = delete;
  Dpc& operator=(const Dpc&) = delete;
  // False when it was queued already (it runs once for both).
  bool Queue();

 private:
  friend struct DpcAccess;
  std::function<void()> routine_;
  bool queued_ = false;  // guarded by the dispatcher lock
};

// Waits until the DPCs queued before this call have run.
void FlushQueuedDpcs();

// A timer: signalled when due; a notification timer stays signalled until it
// is set again, a synchronization timer is cleared by the wait it satisfies.
// A periodic timer falls due again every period. A DPC given to Set is
// queued each time the timer falls due. Destroying a timer cancels it.
class Timer : public DispatcherObject {
 public:
  explicit Timer(EventType type = EventType::Notification);
  ~Timer() override;
  // Arms the timer `due` from now (0: due at once); clears its signalled
  // state. True when it was armed already.
  bool Set(Duration due, Duration period = Duration::zero(), Dpc* dpc = nullptr);
  // Disarms it (its state stays). True when it was armed.
  bool Cancel();
  bool IsSignalled() const;

 protected:
  bool SignalledLocked() const override { return signalled_; }
  void SatisfyLocked() override;

 private:
  friend struct TimerAccess;
  const EventType type_;
  bool signalled_ = false;  // the fields are guarded by the dispatcher lock
  bool armed_ = false;
  Duration due_{};
  Duration period_{};
  Dpc* dpc_ = nullptr;
};

// Wait results: STATUS_WAIT_0 + index of the object that satisfied a
// wait-any (the lowest signalled index wins), STATUS_WAIT_0 for a wait-all,
// STATUS_TIMEOUT.
inline constexpr Status STATUS_WAIT_0 = 0;

enum class WaitType { Any, All };

// Waits without limit (no time-out) or for a time-out of kernel time; a
// time-out of 0 only tests. A wait that may block asserts PASSIVE or APC level.
Status WaitForSingleObject(DispatcherObject& object,
                           std::optional<Duration> timeout = std::nullopt);
// At most 64 objects.
Status WaitForMultipleObjects(std::span<DispatcherObject* const> objects, WaitType type,
                              std::optional<Duration> timeout = std::nullopt);

// A thread of the system process, running at PASSIVE_LEVEL. Signalled when
// its routine has returned. Destroying the object waits for the thread, so
// it is never destroyed on that thread (OnSystemThread tells a routine that
// it runs on one).
class SystemThread : public DispatcherObject {
 public:
  ~SystemThread() override;
  static std::unique_ptr<SystemThread> Start(std::function<void()> routine);

 protected:
  bool SignalledLocked() const override { return finished_; }

 private:
  SystemThread() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool finished_ = false;  // guarded by the dispatcher lock
};

// True on a thread SystemThread::Start began.
bool OnSystemThread();

// ---- Spin locks ------------------------------------------------------------

class SpinLock {
 public:
  // Raises to DISPATCH_LEVEL and takes the lock; returns the level to restore.
  Irql Acquire();
  void Release(Irql old_level);
  // For callers already at DISPATCH_LEVEL.
  void AcquireAtDispatch();
  void ReleaseAtDispatch();

 private:
  std::mutex mutex_;
};

class SpinLockGuard {
 public:
  explicit SpinLockGuard(SpinLock& lock) : lock_(lock), old_(lock.Acquire()) {}
  ~SpinLockGuard() { lock_.Release(old_); }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

 private:
  SpinLock& lock_;
  Irql old_;
};

// ---- Pool memory -----------------------------------------------------------

enum class PoolType { NonPaged, Paged };

// A tag of four characters as they are stored in memory: the first character
// in the lowest byte.
constexpr uint32_t PoolTag(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

// Zero-filled memory, aligned for any object; nullptr when none can be had
// (a size of 0, or a failure a test arranged). Freeing with another tag, or
// a block that is not allocated, stops the process.
void* AllocatePool(PoolType type, size_t bytes, uint32_t tag);
void FreePool(void* block, uint32_t tag);

// Constructs an object in pool memory; nullptr when none can be had.
template <typename T, typename... Args>
T* PoolNew(PoolType type, uint32_t tag, Args&&... args) {
  void* block = AllocatePool(type, sizeof(T), tag);
  return block == nullptr ? nullptr : new (block) T(std::forward<Args>(args)...);
}
template <typename T>
void PoolDelete(T* object, uint32_t tag) {
  if (object == nullptr) return;
  object->~T();
  FreePool(object, tag);
}

// The leak account: blocks allocated and not yet freed.
struct PoolBlock {
  uint32_t tag;
  size_t bytes;
};
std::vector<PoolBlock> OutstandingPool();
// "tag bytes" per outstanding block, for a test's failure message.
std::string DescribeOutstandingPool();

// While alive, allocations with this tag fail (tests of the no-memory paths).
class ScopedPoolFailure {
 public:
  explicit ScopedPoolFailure(uint32_t tag);
  ~ScopedPoolFailure();
  ScopedPoolFailure(const ScopedPoolFailure&) = delete;
  ScopedPoolFailure& operator=(const ScopedPoolFailure&) = delete;

 private:
  uint32_t tag_;
};

// ---- Counted strings -------------------------------------------------------

// A UTF-16 string with its length and capacity in bytes; not terminated.
struct UnicodeString {
  uint16_t length = 0;          // bytes in use
  uint16_t maximum_length = 0;  // bytes of the buffer
  char16_t* buffer = nullptr;

  std::u16string_view View() const { return {buffer, length / sizeof(char16_t)}; }
};

// A string over a terminated text (which it does not own); capacity = length.
UnicodeString MakeUnicodeString(const char16_t* text);
// An empty string over a caller's buffer of `bytes` bytes.
UnicodeString MakeUnicodeBuffer(char16_t* buffer, uint16_t bytes);
// Appends; STATUS_BUFFER_TOO_SMALL (nothing appended) when it does not fit.
Status AppendUnicodeString(UnicodeString& destination, std::u16string_view source);
// Equal texts; ASCII letters compared without case when asked.
bool EqualUnicodeString(std::u16string_view a, std::u16string_view b, bool ignore_case);

// ---- Named callback objects ------------------------------------------------

// A process-wide object under a name ("\Callback\NAME") on which drivers
// register functions and which any holder notifies with two arguments; every
// registered function is called, in registration order, on the notifier's
// thread.
class CallbackObject {
 public:
  using Function = void (*)(void* context, void* argument1, void* argument2);
  using Registration = uint64_t;  // 0: none

  const std::wstring& name() const { return name_; }
  // Unregister waits for a call of the function in progress on another thread.
  // 0 when the object admits one registration only and has it already.
  Registration Register(Function function, void* context);
  void Unregister(Registration registration);
  void Notify(void* argument1, void* argument2);
  size_t RegistrationCount() const;

  explicit CallbackObject(std::wstring name, bool allow_multiple)
      : name_(std::move(name)), allow_multiple_(allow_multiple) {}

 private:
  struct Entry {
    Registration id;
    Function function;
    void* context;
  };
  const std::wstring name_;
  const bool allow_multiple_;
  // Held while functions are called, so an Unregister that returns knows no
  // call of that function runs on another thread; recursive so a function
  // may unregister itself.
  mutable std::recursive_mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_
  Registration next_ = 1;       // guarded by mutex_
};

// Opens the object of that name, creating it when `create` is set.
// STATUS_OBJECT_NAME_NOT_FOUND when absent and not created. The object
// lives while anyone holds it.
Status OpenCallbackObject(const std::wstring& name, bool create, bool allow_multiple,
                          std::shared_ptr<CallbackObject>* out);

}  // namespace plat::kernel
