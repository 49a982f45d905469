// Time for the waits the system defines (1,000 ms, 5,000 ms retries, request
// time-outs, one-second timers). Code asks ScaledWaitMs for each such wait;
// production gets the full lengths, a test shortens them all in one place
// with SetWaitScalePercent (or ScopedWaitScale), or drives time itself with a
// ManualClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace plat {

using Millis = std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// A wait the system defines (its production length in milliseconds), scaled
// by the wait scale that tests set; never below 1 ms unless 0.
uint32_t ScaledWaitMs(uint32_t production_ms);
inline Millis ScaledWait(Millis production) {
  return Millis(ScaledWaitMs(static_cast<uint32_t>(production.count())));
}

// Scale in percent applied by ScaledWaitMs (100 = the production durations).
void SetWaitScalePercent(uint32_t percent);
uint32_t WaitScalePercent();

// Restores the previous scale when it ends; for tests.
class ScopedWaitScale {
 public:
  explicit ScopedWaitScale(uint32_t percent) : saved_(WaitScalePercent()) {
    SetWaitScalePercent(percent);
  }
  ~ScopedWaitScale() { SetWaitScalePercent(saved_); }
  ScopedWaitScale(const ScopedWaitScale&) = delete;
  ScopedWaitScale& operator=(const ScopedWaitScale&) = delete;

 private:
  uint32_t saved_;
};

// A source of the current time that periodic machinery (timer tables, tick
// threads) reads. The system clock is the steady clock; tests use ManualClock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  static Clock& System();
};

class ManualClock : public Clock {
 public:
  ManualClock() : now_(std::chrono::steady_clock::now()) {}
  TimePoint Now() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  void Advance(Millis by) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += by;
  }

 private:
  mutable std::mutex mutex_;
  TimePoint now_;
};

}  // namespace plat
