// DebugTrace: the one diagnostic print of the service and of the client
// library. Each deliverable carries its own copy (its own module name, level
// and category mask): the service links qev_common_srv, the client library
// qev_common_client.
//
// The texts handed to it, at every call site, are fixed texts that tools,
// tests and people's log filters match, typos included: never "correct" one.
#pragma once

#include <cstdint>
#include <mutex>

// Trace levels in use.
inline constexpr uint32_t TRACE_LEVEL_ERROR = 2;
inline constexpr uint32_t TRACE_LEVEL_WARNING = 3;
inline constexpr uint32_t TRACE_LEVEL_INFO = 4;
inline constexpr uint32_t TRACE_LEVEL_VERBOSE = 5;

// Trace categories in use.
inline constexpr uint32_t TRACE_CAT_SERVICE = 0x8000;
inline constexpr uint32_t TRACE_CAT_SDK = 0x80000;
inline constexpr uint32_t TRACE_CAT_DEVICE = 0x200000;
inline constexpr uint32_t TRACE_CAT_APPLICATION = 0x400000;

// Size of the formatting buffer, terminator included. A message that does
// not fit is dropped, not cut.
inline constexpr unsigned kDebugTraceBufferSize = 995;

// The highest level that prints. 5 at load; the program entry sets it.
extern uint32_t DebugLevel;

// Categories that print: a message prints only when every bit of its
// category is in the mask. Every one by default; only the client library
// narrows it.
extern uint32_t DebugCategoryMask;

// The module name that prefixes every message ("qev_audio_srv" or
// "qev_sdk_dll"); each deliverable's variant of the common code defines it.
const char* DebugTraceModuleName();

// Prints "<module>: <text>" when the level and category pass and the output
// sink keeps what it gets; nothing is formatted otherwise.
void DebugTrace(uint32_t level, uint32_t category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Keeps a trace line that a peer can cause as often as it likes (a frame
// whose length field lies, a connection refused) to a few a second per
// limit, counting the lines it holds back. One limit serves one kind of
// line; any thread may use it.
class TraceRateLimit {
 public:
  // Lines let through in each interval; the interval starts with the first
  // line let through after the last one ended.
  static constexpr uint32_t kLinesPerInterval = 3;
  static constexpr int64_t kIntervalMs = 1000;

  // True when a line may be written now. *held_back (when given) gets the
  // lines held back since the last one let through, and that count starts
  // again; a line held back adds to it.
  bool Allow(uint32_t* held_back = nullptr);
  // The same at `now_ms` (a monotonic clock's milliseconds), for tests.
  bool AllowAt(int64_t now_ms, uint32_t* held_back);

 private:
  std::mutex mutex_;
  bool any_ = false;
  int64_t interval_start_ms_ = 0;
  uint32_t in_interval_ = 0;
  uint32_t held_back_ = 0;
};

// True when DebugTrace would write a line of this level and category now.
bool DebugTraceWouldWrite(uint32_t level, uint32_t category);

// For a line that says itself how many like it were held back: true when
// DebugTrace would write it and `limit` lets it through (*held_back then
// gets that count). A line the level or category would not write counts for
// nothing.
bool DebugTraceAllowed(TraceRateLimit& limit, uint32_t level, uint32_t category,
                       uint32_t* held_back);

// DebugTrace through a rate limit, for fixed texts that a peer can cause:
// the line as DebugTrace writes it when `limit` lets it through, followed,
// when lines like it were held back since the last one, by
// "(N more like the line above left out)". A line the level or category
// would not write counts for nothing.
void DebugTraceLimited(TraceRateLimit& limit, uint32_t level, uint32_t category, const char* format,
                       ...) __attribute__((format(printf, 4, 5)));
