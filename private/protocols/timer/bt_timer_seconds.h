// The timer library's second counter on the system clock.
//
// It counts whole seconds of a monotonic clock, and starts a fresh second
// whenever a timer is added to an empty list (no pending expiry refers to
// the count then). A timer added to an empty list is so due a full timeout
// after it was added, however late the timer task makes its first pass: a
// count of calendar seconds would let a one-second timer added just before
// a second's end fire at that pass. A timer added beside pending ones shares
// their seconds, so it is due between timeout - 1 and timeout seconds on.
// The count never goes back.
#pragma once

#include <chrono>
#include <cstdint>

namespace bt_timer {

class SecondCounter {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // The count at `now` (time since any fixed origin, never going back).
  uint32_t At(Duration now) const {
    if (now <= start_) return count_;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
    return count_ + static_cast<uint32_t>(whole);
  }

  // Starts a fresh second at `now`, keeping the count it has reached.
  void RestartAt(Duration now) {
    count_ = At(now);
    start_ = now;
  }

 private:
  uint32_t count_ = 0;
  Duration start_{};
};

}  // namespace bt_timer
