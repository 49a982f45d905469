/*
 * Filters trace lines by level and category, limits how often repeated ones are written, and hands
 * the rest to the platform's debug output. DebugTraceWouldWrite is asked before any formatting,
 * and the limited calls ask it before they touch the limit. The level and mask are plain globals
 * read without a lock, while each limit guards its own counts with a mutex.
 */
#include "common/debug_trace.h"

#include <chrono>
#include <cstdarg>
#include <string>

#include "platform/os/debug_output.h"

uint32_t DebugLevel = 5;
uint32_t DebugCategoryMask = 0xFFFFFFFFu;

namespace {

// "module: " in front; the line, terminator included, fits the buffer size
// or is dropped whole.
void WriteLine(const char* format, va_list args) {
  static const std::string prefix = std::string(DebugTraceModuleName()) + ": ";
  plat::debug_output::WriteFormatted(prefix, kDebugTraceBufferSize, format, args);
}

void WriteLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void WriteLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(format, args);
  va_end(args);
}

}  // namespace

bool DebugTraceWouldWrite(uint32_t level, uint32_t category) {
  // With mask 0x80000, category 0x88000 fails because one of its bits is missing, and category 0
  // passes under any mask.
  return level <= DebugLevel && (category & DebugCategoryMask) == category &&
         !plat::debug_output::IsDiscarding();
}

void DebugTrace(uint32_t level, uint32_t category, const char* format, ...) {
  if (format == nullptr || !DebugTraceWouldWrite(level, category)) return;
  va_list args;
  va_start(args, format);
  WriteLine(format, args);
  va_end(args);
}

bool TraceRateLimit::Allow(uint32_t* held_back) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  return AllowAt(now, held_back);
}

bool TraceRateLimit::AllowAt(int64_t now_ms, uint32_t* held_back) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A new interval starts at the call that finds the old one over, not on a fixed beat: after one
  // begun at 6000, a call at 9000 starts the next at 9000.
  if (!any_ || now_ms - interval_start_ms_ >= kIntervalMs) {
    any_ = true;
    interval_start_ms_ = now_ms;
    in_interval_ = 0;
  }
  if (in_interval_ >= kLinesPerInterval) {
    if (held_back_ != UINT32_MAX) ++held_back_;
    return false;
  }
  ++in_interval_;
  if (held_back != nullptr) *held_back = held_back_;
  // Cleared even when the caller passed no held_back, so the count is then gone.
  held_back_ = 0;
  return true;
}

bool DebugTraceAllowed(TraceRateLimit& limit, uint32_t level, uint32_t category,
                       uint32_t* held_back) {
  return DebugTraceWouldWrite(level, category) && limit.Allow(held_back);
}

void DebugTraceLimited(TraceRateLimit& limit, uint32_t level, uint32_t category, const char* format,
                       ...) {
  uint32_t held_back = 0;
  if (format == nullptr || !DebugTraceAllowed(limit, level, category, &held_back)) return;
  va_list args;
  va_start(args, format);
  WriteLine(format, args);
  va_end(args);
  // Written past the limit, so this line uses up none of the interval's allowance.
  if (held_back != 0) WriteLine("(%u more like the line above left out)\n", held_back);
}
