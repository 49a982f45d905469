// Event-log reports. Each report is one line appended to
// <state root>/eventlog/<source>.log; tests capture reports in memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace plat::event_log {

// Report types.
inline constexpr uint16_t EVENTLOG_SUCCESS = 0x0000;
inline constexpr uint16_t EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr uint16_t EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr uint16_t EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr uint16_t EVENTLOG_AUDIT_FAILURE = 0x0010;

struct Entry {
  std::string source;
  uint16_t type = EVENTLOG_INFORMATION_TYPE;
  uint16_t category = 0;
  uint32_t event_id = 0;
  std::vector<std::string> strings;
};

// A registered event source.
class Source {
 public:
  // True when the registration worked; a source that failed to register
  // drops its reports.
  bool IsValid() const { return valid_; }
  const std::string& name() const { return name_; }
  // Appends one report; false when it could not be written.
  bool Report(uint16_t type, uint16_t category, uint32_t event_id,
              const std::vector<std::string>& strings) const;

 private:
  friend Source RegisterSource(std::string_view name);
  std::string name_;
  bool valid_ = false;
};

// Registers a source by name. An empty name fails, as does any name while a
// Capture asks registrations to fail.
Source RegisterSource(std::string_view name);

// The file a source's reports go to. Characters other than letters, digits,
// '-', '_' and '.' (and a leading '.') become '_', so a name never leaves
// the log directory.
std::string LogPath(std::string_view source);

// One report as the line written to the file (without the newline): UTC time,
// type, source, event id, category, then the strings separated by " | ";
// control characters and backslashes in the strings are escaped.
std::string FormatLine(const Entry& entry);

// While alive, reports are kept in memory (and not written). Nested captures
// restore the previous one when they end.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Entry> Entries() const;
  // Number of reports one of whose strings contains the text.
  size_t Count(std::string_view text) const;
  bool Contains(std::string_view text) const { return Count(text) != 0; }
  // Waits (bounded) until a report containing the text arrives.
  bool WaitFor(std::string_view text,
               std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  void Clear();
  // Makes RegisterSource fail while set.
  void FailRegistrations(bool fail);
  bool RegistrationsFail() const;

  // Used by the log.
  void Append(Entry entry);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Entry> entries_;
  bool fail_registrations_ = false;
  Capture* previous_ = nullptr;
};

}  // namespace plat::event_log
