/*
 * Scales waits by one process-wide atomic percentage and hands out the steady clock as a single
 * shared object.
 */
#include "platform/os/clock.h"

#include <atomic>

namespace plat {
namespace {
std::atomic<uint32_t> g_scale_percent{100};

class SystemClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

uint32_t ScaledWaitMs(uint32_t production_ms) {
  if (production_ms == 0 || production_ms == 0xFFFFFFFFu) return production_ms;
  // Widened to 64 bits so the product cannot overflow. At 5 percent, 1,000 gives 50, while 10
  // gives 0 and is raised to 1.
  uint64_t scaled = static_cast<uint64_t>(production_ms) * g_scale_percent.load() / 100;
  if (scaled == 0) scaled = 1;
  return scaled > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<uint32_t>(scaled);
}

void SetWaitScalePercent(uint32_t percent) { g_scale_percent.store(percent == 0 ? 1 : percent); }
uint32_t WaitScalePercent() { return g_scale_percent.load(); }

Clock& Clock::System() {
  static SystemClock clock;
  return clock;
}

}  // namespace plat
