/*
 * Sends each trace message to the innermost Capture or, without one, to a stdio stream picked on
 * first use or by Configure. Write, WriteShown and WriteFormatted all end in Deliver, which holds
 * the sink's mutex for the whole line, so lines stay whole. A write that fails for good switches
 * the sink to None, and the handler is told after the mutex is released. A Capture has its own
 * mutex, taken while the sink's is held; code that runs under a capture's mutex, such as the
 * predicate of WaitUntil, must therefore not trace.
 */
#include "platform/os/debug_output.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plat::debug_output {
namespace {

enum class Kind { Stderr, Stdout, None, File };

// The mutex guards every other field. Between calls `file` is non-null only while `kind` is File.
struct Sink {
  std::mutex mutex;
  bool configured = false;
  Kind kind = Kind::Stderr;
  std::FILE* file = nullptr;
  std::string path;  // of the file, for the line that gives it up
  Capture* capture = nullptr;
  std::function<void(const std::string&)> on_lost;
};

Sink& TheSink() {
  static Sink* sink = new Sink();  // outlives every static destructor that traces
  return *sink;
}

// Says on stderr why a destination was refused; the sink uses stderr.
bool Refuse(Sink& s, std::string_view destination, const char* why) {
  // The view need not end in a terminator, so its length is passed as the precision.
  std::fprintf(stderr, "QEV_DEBUG_OUTPUT=%.*s: %s; tracing to stderr instead\n",
               static_cast<int>(destination.size()), destination.data(), why);
  s.kind = Kind::Stderr;
  return false;
}

bool ConfigureLocked(Sink& s, std::string_view destination) {
  // The old file is closed before the new destination is judged, so a refused destination does not
  // bring it back.
  if (s.file != nullptr) {
    std::fclose(s.file);
    s.file = nullptr;
  }
  // Set even when the destination is then refused, so EnsureConfigured does not read the
  // environment again and override this choice.
  s.configured = true;
  if (destination.empty() || destination == "stderr") {
    s.kind = Kind::Stderr;
  } else if (destination == "stdout") {
    s.kind = Kind::Stdout;
  } else if (destination == "none") {
    s.kind = Kind::None;
  } else if (destination.front() != '/') {
    return Refuse(s, destination,
                  "not stderr, stdout, none or an absolute path (a relative path is refused)");
  } else {
    s.path = std::string(destination);
    s.file = std::fopen(s.path.c_str(), "a");
    if (s.file == nullptr) return Refuse(s, destination, "the file cannot be opened");
    s.kind = Kind::File;
  }
  return true;
}

void EnsureConfigured(Sink& s) {
  if (!s.configured) {
    const char* env = std::getenv("QEV_DEBUG_OUTPUT");
    ConfigureLocked(s, env != nullptr ? std::string_view(env) : std::string_view());
  }
}

// Writes one line; 0, or the errno of a write that failed for good (an
// interrupted or would-block write loses only its line).
int WriteLine(std::FILE* f, std::string_view message) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::string prefix =
      TimePrefix(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
  // Cleared so that a failure which sets no errno is reported as EIO and not as some older error.
  errno = 0;
  bool written = std::fwrite(prefix.data(), 1, prefix.size(), f) == prefix.size() &&
                 std::fwrite(message.data(), 1, message.size(), f) == message.size();
  // A message that already ends in a newline gets no second one; an empty message still gives a
  // line with just the prefix.
  if (written && (message.empty() || message.back() != '\n')) written = std::fputc('\n', f) != EOF;
  // The flush comes first in the expression so that it runs even after a short write. Buffered
  // text often meets a full disk or closed pipe only here.
  written = std::fflush(f) == 0 && written;
  if (written) return 0;
  const int error = errno != 0 ? errno : EIO;
  std::clearerr(f);
  return error == EINTR || error == EAGAIN ? 0 : error;
}

// Gives the destination up after a failed write: the sink discards from now
// on. The line that says so, for the handler.
std::string GiveUpLocked(Sink& s, int error) {
  // The name has to be taken before `kind` becomes None below.
  const std::string name = s.kind == Kind::Stderr   ? "stderr"
                           : s.kind == Kind::Stdout ? "stdout"
                                                    : "the file " + s.path;
  if (s.file != nullptr) {
    std::fclose(s.file);
    s.file = nullptr;
  }
  s.kind = Kind::None;
  return "the trace cannot be written to " + name + " (" + std::strerror(error) +
         "): the program goes on without its trace";
}

// One message to the sink; `shown` also puts it on stderr when the sink
// writes elsewhere.
void Deliver(std::string_view message, bool shown) {
  Sink& s = TheSink();
  std::string lost;
  // Copies that outlive the lock: the handler is called without the mutex, so it may itself trace
  // or replace the handler.
  std::function<void(const std::string&)> on_lost;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Checked before the configuration, so messages under a capture neither read the environment
    // nor open a file.
    if (s.capture != nullptr) {
      s.capture->Append(message);
      return;
    }
    EnsureConfigured(s);
    // Noted before the write, because GiveUpLocked changes `kind` to None. Stdout does not count
    // as elsewhere, so a shown line is not repeated on stderr.
    const bool elsewhere = s.kind == Kind::None || s.kind == Kind::File;
    int error = 0;
    switch (s.kind) {
      case Kind::None: break;
      case Kind::Stderr: error = WriteLine(stderr, message); break;
      case Kind::Stdout: error = WriteLine(stdout, message); break;
      case Kind::File: error = WriteLine(s.file, message); break;
    }
    if (error != 0) {
      lost = GiveUpLocked(s, error);
      on_lost = s.on_lost;
    }
    // A copy for the terminal: a terminal that has gone loses only it.
    if (shown && elsewhere) (void)WriteLine(stderr, message);
  }
  if (on_lost) on_lost(lost);
}

}  // namespace

void Write(std::string_view message) { Deliver(message, false); }

void WriteShown(std::string_view message) { Deliver(message, true); }

void WriteFormatted(std::string_view prefix, size_t capacity, const char* format, va_list args) {
  char buffer[kMaxFormattedLine];
  capacity = std::min(capacity, sizeof(buffer));
  // A prefix as long as the capacity leaves no room for the terminator; returning here also keeps
  // the subtraction below from wrapping.
  if (format == nullptr || prefix.size() >= capacity) return;
  std::memcpy(buffer, prefix.data(), prefix.size());
  const size_t room = capacity - prefix.size();
  const int text = std::vsnprintf(buffer + prefix.size(), room, format, args);
  // vsnprintf returns the length the whole text needs, so a result equal to `room` already means
  // that the last character was cut.
  if (text < 0 || static_cast<size_t>(text) >= room) return;
  Write(std::string_view(buffer, prefix.size() + static_cast<size_t>(text)));
}

bool Configure(std::string_view destination) {
  Sink& s = TheSink();
  std::lock_guard<std::mutex> lock(s.mutex);
  return ConfigureLocked(s, destination);
}

std::string TimePrefix(std::chrono::nanoseconds monotonic) {
  // Rounds down to whole microseconds: 1,999 ns prints as .000001.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(monotonic).count();
  char text[48];
  std::snprintf(text, sizeof(text), "[%8" PRId64 ".%06" PRId64 "] ",
                static_cast<int64_t>(micros / 1000000), static_cast<int64_t>(micros % 1000000));
  return text;
}

bool IsDiscarding() {
  Sink& s = TheSink();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.capture != nullptr) return false;
  // A first call may read the environment and open the file, just as a first Write does.
  EnsureConfigured(s);
  return s.kind == Kind::None;
}

void SetOutputLostHandler(std::function<void(const std::string&)> handler) {
  Sink& s = TheSink();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.on_lost = std::move(handler);
}

Capture::Capture() {
  Sink& s = TheSink();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Captures form a chain through `previous_`, so they must end in the reverse order of their
  // creation.
  previous_ = s.capture;
  s.capture = this;
}

Capture::~Capture() {
  Sink& s = TheSink();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.capture == this) s.capture = previous_;
}

void Capture::Append(std::string_view message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.emplace_back(message);
  }
  changed_.notify_all();
}

std::vector<std::string> Capture::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

size_t Capture::Count(std::string_view text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts messages, not occurrences: one message holding the text twice adds 1.
  return static_cast<size_t>(
      std::count_if(messages_.begin(), messages_.end(),
                    [&](const std::string& m) { return m.find(text) != std::string::npos; }));
}

bool Capture::WaitFor(std::string_view text, std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before the first wait, so a message that arrived earlier is found at
  // once.
  return changed_.wait_for(lock, bound, [&] {
    return std::any_of(messages_.begin(), messages_.end(),
                       [&](const std::string& m) { return m.find(text) != std::string::npos; });
  });
}

bool Capture::WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                        std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return done(messages_); });
}

void Capture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.clear();
}

}  // namespace plat::debug_output
