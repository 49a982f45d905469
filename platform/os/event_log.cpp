/*
 * Writes event reports as single escaped lines to a log file named after the source, or diverts
 * them to an in-memory Capture while one is installed. RegisterSource decides whether a Source is
 * valid, and Source::Report then builds an Entry and hands it to the current capture or to
 * AppendToFile. One process-wide mutex guards the choice of capture and is held through delivery.
 * Where both locks are needed, the order is the log's mutex first, then the capture's own.
 */
#include "platform/os/event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/os/debug_output.h"
#include "platform/os/paths.h"
#include "platform/os/state_file.h"
#include "platform/os/unique_fd.h"

namespace plat::event_log {
namespace {

struct Log {
  std::mutex mutex;
  // The innermost installed capture, not owned; null sends reports to the files. Guarded by mutex.
  Capture* capture = nullptr;
};

Log& TheLog() {
  static Log* log = new Log();  // outlives static destructors that report
  return *log;
}

const char* TypeName(uint16_t type) {
  switch (type) {
    case EVENTLOG_SUCCESS: return "SUCCESS";
    case EVENTLOG_ERROR_TYPE: return "ERROR";
    case EVENTLOG_WARNING_TYPE: return "WARNING";
    case EVENTLOG_INFORMATION_TYPE: return "INFORMATION";
    case EVENTLOG_AUDIT_SUCCESS: return "AUDIT_SUCCESS";
    case EVENTLOG_AUDIT_FAILURE: return "AUDIT_FAILURE";
    default: return "TYPE";
  }
}

// Keeps an entry on one line. Backslashes are doubled so that a typed \n stays distinct from a
// real newline. The unsigned loop variable matters: bytes from 0x80 up, as in UTF-8, pass through
// instead of comparing as negative and being escaped.
void AppendEscaped(std::string* out, std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\\') {
      out->append("\\\\");
    } else if (c == '\n') {
      out->append("\\n");
    } else if (c == '\r') {
      out->append("\\r");
    } else if (c == '\t') {
      out->append("\\t");
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out->append(buf);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
}

// Turns a source into a single path component: "../a b" becomes ".._a_b", then "_._a_b" once the
// leading dot is replaced. Different sources can map to one name, as "a b" and "a/b" do; the
// source written in the line tells them apart.
std::string SafeFileName(std::string_view source) {
  std::string name(source);
  for (char& c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) c = '_';
  }
  if (!name.empty() && name[0] == '.') name[0] = '_';
  return name;
}

bool AppendToFile(const Entry& entry) {
  std::string dir = paths::StateRoot() + "/eventlog";
  std::string why;
  // The file is opened in the very folder that was checked, through its
  // descriptor: a folder swapped for a link in between is never written.
  UniqueFd folder;
  if (paths::OpenPrivateDir(dir, &folder, &why) != 0) {
    // Said once on the debug output: the log cannot take a report about itself.
    static std::atomic<bool> said{false};
    // exchange returns the earlier value, so just the first refusal prints; later ones return
    // false quietly.
    if (!said.exchange(true)) {
      debug_output::Write("event log folder " + dir + ": refused, " + why);
    }
    return false;
  }
  std::string line = FormatLine(entry);
  // Added after escaping, so it is the one raw newline in the line.
  line.push_back('\n');
  UniqueFd fd;
  // Used for the message below; the open itself goes through the folder's descriptor.
  const std::string path = LogPath(entry.source);
  const state_file::Result opened =
      state_file::OpenForAppendAt(folder.get(), SafeFileName(entry.source) + ".log", 0600, &fd);
  if (!opened.ok()) {
    // Said on the debug output only: the log cannot take a report about itself.
    if (opened.outcome == state_file::Outcome::Refused) {
      debug_output::Write(state_file::Describe("event log", path, opened));
    }
    return false;
  }
  // One write per line keeps concurrent reports from interleaving.
  size_t done = 0;
  // Continues after a short write from where it stopped. An interrupted call leaves done
  // unchanged, so nothing is lost or repeated.
  while (done < line.size()) {
    ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Must build the same folder and file name as AppendToFile, which opens by descriptor rather than
// by this path.
std::string LogPath(std::string_view source) {
  return paths::StateRoot() + "/eventlog/" + SafeFileName(source) + ".log";
}

// After a UTC stamp and the escaped source, an error with id 5, category 0 and strings "a" and "b"
// reads "ERROR id=0x00000005 category=0: a | b". Milliseconds are truncated, so 1999999 ns prints
// as .001.
std::string FormatLine(const Entry& entry) {
  std::timespec ts{};
  std::timespec_get(&ts, TIME_UTC);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long>(ts.tv_nsec / 1000000));
  char head[160];
  std::snprintf(head, sizeof head, " %s id=0x%08x category=%u: ", TypeName(entry.type),
                static_cast<unsigned>(entry.event_id), static_cast<unsigned>(entry.category));
  std::string line = stamp;
  line.push_back(' ');
  AppendEscaped(&line, entry.source);
  line.append(head);
  for (size_t i = 0; i < entry.strings.size(); ++i) {
    if (i != 0) line.append(" | ");
    AppendEscaped(&line, entry.strings[i]);
  }
  return line;
}

Source RegisterSource(std::string_view name) {
  Source source;
  source.name_ = std::string(name);
  Log& log = TheLog();
  std::lock_guard<std::mutex> lock(log.mutex);
  // Validity is settled here and kept in the Source, so a later FailRegistrations does not affect
  // sources already registered. An empty name is refused.
  source.valid_ = !name.empty() && (log.capture == nullptr || !log.capture->RegistrationsFail());
  return source;
}

bool Source::Report(uint16_t type, uint16_t category, uint32_t event_id,
                    const std::vector<std::string>& strings) const {
  if (!valid_) return false;
  Entry entry{name_, type, category, event_id, strings};
  Log& log = TheLog();
  // Held through Append or the file write, so a capture cannot finish its destructor while a
  // report is being added to it, and threads of this process write their lines one at a time.
  std::lock_guard<std::mutex> lock(log.mutex);
  if (log.capture != nullptr) {
    log.capture->Append(std::move(entry));
    return true;
  }
  return AppendToFile(entry);
}

// Captures nest: the newest takes the reports, and its destructor puts the previous one back. They
// must be destroyed in reverse order of construction, because previous_ is a plain pointer.
Capture::Capture() {
  Log& log = TheLog();
  std::lock_guard<std::mutex> lock(log.mutex);
  previous_ = log.capture;
  log.capture = this;
}

Capture::~Capture() {
  Log& log = TheLog();
  std::lock_guard<std::mutex> lock(log.mutex);
  if (log.capture == this) log.capture = previous_;
}

void Capture::Append(Entry entry) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Notified after unlocking, so a woken waiter does not immediately block on mutex_.
  changed_.notify_all();
}

// Returns a copy, so the caller can read it while reports keep arriving.
std::vector<Entry> Capture::Entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

namespace {
// Looks for a case-sensitive substring in the strings alone, not in the source name. Empty text
// matches any entry that has at least one string.
bool Mentions(const Entry& e, std::string_view text) {
  return std::any_of(e.strings.begin(), e.strings.end(),
                     [&](const std::string& s) { return s.find(text) != std::string::npos; });
}
}  // namespace

// Counts entries, not occurrences: an entry with two matching strings adds 1.
size_t Capture::Count(std::string_view text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                           [&](const Entry& e) { return Mentions(e, text); }));
}

// The condition is tested before sleeping, so an entry already captured returns true at once.
// Returns false if the bound passes without a match; the mutex is released while waiting, so
// Append can get in.
bool Capture::WaitFor(std::string_view text, std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, bound, [&] {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return Mentions(e, text); });
  });
}

void Capture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

// Takes effect for RegisterSource calls made while this capture is the installed one.
void Capture::FailRegistrations(bool fail) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_registrations_ = fail;
}

bool Capture::RegistrationsFail() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fail_registrations_;
}

}  // namespace plat::event_log
