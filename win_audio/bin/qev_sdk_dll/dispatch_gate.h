// DispatchGate: the library's dispatch lock. A recursive lock (the thread
// that holds it may enter again) whose waiters can give up: a connection
// thread waits with its connection's kill flag, and Wake() after the flag
// is set lets it leave without the lock. So closing the connection while
// holding the gate never waits for a thread that waits for the gate.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class DispatchGate {
 public:
  // True once held. With `abandon`, false (not held) when *abandon becomes
  // true while waiting (and Wake() was called after it was set).
  bool Enter(const std::atomic<bool>* abandon = nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::thread::id me = std::this_thread::get_id();
    if (depth_ > 0 && owner_ == me) {
      ++depth_;
      return true;
    }
    changed_.wait(lock, [&] {
      return depth_ == 0 || (abandon != nullptr && abandon->load(std::memory_order_acquire));
    });
    if (depth_ != 0) return false;
    owner_ = me;
    depth_ = 1;
    return true;
  }

  // A waiter is woken after the mutex is released, so it does not wake
  // into a mutex still held.
  void Leave() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (depth_ == 0 || --depth_ != 0) return;
      owner_ = std::thread::id();
    }
    changed_.notify_all();
  }

  // Lets waiters re-check their abandon flags (set before this call).
  void Wake() {
    // Taken and released so that a waiter between its check and its wait
    // cannot miss the flag.
    { std::lock_guard<std::mutex> lock(mutex_); }
    changed_.notify_all();
  }

  bool HeldByCurrentThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return depth_ > 0 && owner_ == std::this_thread::get_id();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread::id owner_;
  int depth_ = 0;
};

// Holds the gate for a scope (when Enter succeeded).
class DispatchGateHold {
 public:
  explicit DispatchGateHold(DispatchGate& gate, const std::atomic<bool>* abandon = nullptr)
      : gate_(gate), held_(gate.Enter(abandon)) {}
  ~DispatchGateHold() {
    if (held_) gate_.Leave();
  }
  DispatchGateHold(const DispatchGateHold&) = delete;
  DispatchGateHold& operator=(const DispatchGateHold&) = delete;
  bool held() const { return held_; }

 private:
  DispatchGate& gate_;
  const bool held_;
};
