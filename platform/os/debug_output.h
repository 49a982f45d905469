// The process's one diagnostic text sink: what the service, the client
// library, the stack and the drivers trace ends here, one message per call.
//
// The sink is chosen by QEV_DEBUG_OUTPUT on first use: "stderr" (default),
// "none", or a file path (appended). Tests install a Capture instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace plat::debug_output {

// Hands one message to the sink. Safe from any thread; messages never
// interleave inside one another.
void Write(std::string_view message);

// The longest line WriteFormatted builds, terminator included.
inline constexpr size_t kMaxFormattedLine = 1024;

// Formats `prefix` followed by the text of `format` as one message of at most
// `capacity` bytes, terminator included (capacity is taken as at most
// kMaxFormattedLine), and hands it to the sink. A message that does not fit
// is dropped whole, never cut.
void WriteFormatted(std::string_view prefix, size_t capacity, const char* format, va_list args);

// Reconfigures the sink as QEV_DEBUG_OUTPUT would ("stderr", "none", path).
void Configure(std::string_view destination);

// True when the sink discards everything (so callers may skip formatting).
bool IsDiscarding();

// While alive, every message is kept in memory (and nowhere else). Nested
// captures restore the previous sink when they end.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> Messages() const;
  // Number of captured messages that contain the text.
  size_t Count(std::string_view text) const;
  bool Contains(std::string_view text) const { return Count(text) != 0; }
  // Waits (bounded) until a message containing the text arrives.
  bool WaitFor(std::string_view text,
               std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  void Clear();

  // Used by the sink.
  void Append(std::string_view message);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> messages_;
  Capture* previous_ = nullptr;
};

}  // namespace plat::debug_output
