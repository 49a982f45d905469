#include "platform/os/debug_output.h"

#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plat::debug_output {
namespace {

enum class Kind { Stderr, Stdout, None, File };

struct Sink {
  std::mutex mutex;
  bool configured = false;
  Kind kind = Kind::Stderr;
  std::FILE* file = nullptr;
  Capture* capture = nullptr;
};

Sink& TheSink() {
  static Sink* sink = new Sink();  // outlives every static destructor that traces
  return *sink;
}

// Says on stderr why a destination was refused; the sink uses stderr.
bool Refuse(Sink& s, std::string_view destination, const char* why) {
  std::fprintf(stderr, "QEV_DEBUG_OUTPUT=%.*s: %s; tracing to stderr instead\n",
               static_cast<int>(destination.size()), destination.data(), why);
  s.kind = Kind::Stderr;
  return false;
}

bool ConfigureLocked(Sink& s, std::string_view destination) {
  if (s.file != nullptr) {
    std::fclose(s.file);
    s.file = nullptr;
  }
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
    std::string path(destination);
    s.file = std::fopen(path.c_str(), "a");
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

void WriteLine(std::FILE* f, std::string_view message) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::string prefix =
      TimePrefix(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
  std::fwrite(prefix.data(), 1, prefix.size(), f);
  std::fwrite(message.data(), 1, message.size(), f);
  if (message.empty() || message.back() != '\n') std::fputc('\n', f);
  std::fflush(f);
}

// One message to the sink; `shown` also puts it on stderr when the sink
// writes elsewhere.
void Deliver(std::string_view message, bool shown) {
  Sink& s = TheSink();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.capture != nullptr) {
    s.capture->Append(message);
    return;
  }
  EnsureConfigured(s);
  switch (s.kind) {
    case Kind::None: break;
    case Kind::Stderr: WriteLine(stderr, message); break;
    case Kind::Stdout: WriteLine(stdout, message); break;
    case Kind::File: WriteLine(s.file, message); break;
  }
  if (shown && (s.kind == Kind::None || s.kind == Kind::File)) WriteLine(stderr, message);
}

}  // namespace

void Write(std::string_view message) { Deliver(message, false); }

void WriteShown(std::string_view message) { Deliver(message, true); }

void WriteFormatted(std::string_view prefix, size_t capacity, const char* format, va_list args) {
  char buffer[kMaxFormattedLine];
  capacity = std::min(capacity, sizeof(buffer));
  if (format == nullptr || prefix.size() >= capacity) return;
  std::memcpy(buffer, prefix.data(), prefix.size());
  const size_t room = capacity - prefix.size();
  const int text = std::vsnprintf(buffer + prefix.size(), room, format, args);
  if (text < 0 || static_cast<size_t>(text) >= room) return;
  Write(std::string_view(buffer, prefix.size() + static_cast<size_t>(text)));
}

bool Configure(std::string_view destination) {
  Sink& s = TheSink();
  std::lock_guard<std::mutex> lock(s.mutex);
  return ConfigureLocked(s, destination);
}

std::string TimePrefix(std::chrono::nanoseconds monotonic) {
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
  EnsureConfigured(s);
  return s.kind == Kind::None;
}

Capture::Capture() {
  Sink& s = TheSink();
  std::lock_guard<std::mutex> lock(s.mutex);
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
  return static_cast<size_t>(
      std::count_if(messages_.begin(), messages_.end(),
                    [&](const std::string& m) { return m.find(text) != std::string::npos; }));
}

bool Capture::WaitFor(std::string_view text, std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(mutex_);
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
