// The process's one diagnostic text sink: what the service, the client
// library, the stack and the drivers trace ends here, one message per call.
//
// The sink is chosen by QEV_DEBUG_OUTPUT on first use: "stderr" (default),
// "stdout", "none", or an absolute file path (appended). A relative path or a
// file that cannot be opened is refused with a message on stderr, and the
// sink writes to stderr instead. Tests install a Capture instead.
//
// On stderr, stdout or a file each line starts with the time of the
// monotonic clock in seconds, "[    1234.567890] ", as a debugger's output
// view shows one; the message follows unchanged. A Capture keeps messages
// without it.
//
// A destination that can no longer be written (a pipe whose reader has
// exited, a full disk) is given up at its first failed line: the sink
// discards from then on, so the program goes on without its trace, and the
// handler of SetOutputLostHandler hears of it once. A program that writes
// to a pipe ignores SIGPIPE, or that first line ends it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace plat::debug_output {

// Hands one message to the sink. Safe from any thread; messages never
// interleave inside one another.
void Write(std::string_view message);

// Hands one message to the sink as Write does and, when the sink is not the
// terminal (a file, or none), writes it on stderr as well: a line that a
// person who started the program waits for (under a Capture, only there).
void WriteShown(std::string_view message);

// The longest line WriteFormatted builds, terminator included.
inline constexpr size_t kMaxFormattedLine = 1024;

// Formats `prefix` followed by the text of `format` as one message of at most
// `capacity` bytes, terminator included (capacity is taken as at most
// kMaxFormattedLine), and hands it to the sink. A message that does not fit
// is dropped whole, never cut.
void WriteFormatted(std::string_view prefix, size_t capacity, const char* format, va_list args);

// Reconfigures the sink as QEV_DEBUG_OUTPUT would ("stderr", "stdout",
// "none", absolute path). False when the destination was refused (the sink
// then writes to stderr and has said why there).
bool Configure(std::string_view destination);

// The time prefix of a line written at `monotonic` (time since the monotonic
// clock's origin): "[" seconds, padded to 8 digits, "." microseconds "] ".
std::string TimePrefix(std::chrono::nanoseconds monotonic);

// True when the sink discards everything (so callers may skip formatting).
bool IsDiscarding();

// Called once, outside the sink's lock, with one line that says which
// destination was given up and why, when the sink gives one up (the line
// itself no longer reaches the sink). An empty handler removes it.
void SetOutputLostHandler(std::function<void(const std::string&)> handler);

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
  // Waits (bounded) until `done` holds for the captured messages (called
  // under the capture's lock each time one arrives).
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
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
