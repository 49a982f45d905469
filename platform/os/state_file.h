// Opening the files the system keeps under the state root and the runtime
// directory, when another local program may have put anything there.
//
// Every such open goes through here: it never blocks (a FIFO or a device
// without a peer would hang an ordinary open), never follows a symbolic link
// in the last component, and hands back a descriptor only for a regular file
// of at most the size the caller allows. Anything else is refused with a
// reason a person can read.
//
// ReportProblem puts a refusal where a person sees it whatever the trace
// level: one line on the debug output and, once the process has named its
// event source, one error report in the event log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/os/clock.h"
#include "platform/os/unique_fd.h"

namespace plat::state_file {

enum class Outcome {
  Ok,       // opened (or read): a regular file within the size bound
  Absent,   // nothing at the path
  Refused,  // something is there that is not to be used (see reason)
  Failed,   // the file is there but could not be opened or read (error)
};

struct Result {
  Outcome outcome = Outcome::Ok;
  int error = 0;       // errno of a failure (Failed, and a Refused open)
  std::string reason;  // for Refused: "a FIFO", "a directory", "larger than N bytes", ...
  bool ok() const { return outcome == Outcome::Ok; }
};

// Opens an existing file for reading. The descriptor is blocking again once
// the file is known to be regular.
Result OpenForRead(const std::string& path, uint64_t max_bytes, UniqueFd* fd);

// Reads a whole file of at most max_bytes (a file that grows past the bound
// while it is read is refused too).
Result ReadAll(const std::string& path, uint64_t max_bytes, std::string* content);

// Reads what is left of a file opened by OpenForRead, from its offset, and
// appends it to content; the whole content stays within max_bytes (beyond
// it: refused, content cleared).
Result ReadRest(int fd, uint64_t max_bytes, std::string* content);

// Opens (creating it with `mode` when absent) a file to append to.
Result OpenForAppend(const std::string& path, unsigned mode, UniqueFd* fd);

// The same for the file `name` (one path component) in the folder open as
// `dir_fd`: a folder checked through its descriptor cannot be swapped for
// another between the check and the open.
Result OpenForAppendAt(int dir_fd, const std::string& name, unsigned mode, UniqueFd* fd);

// Creates a new, empty file with `mode` at path, removing whatever regular
// file, socket, FIFO or link was there first (a temporary that is about to
// be renamed over the real file).
Result CreateFresh(const std::string& path, unsigned mode, UniqueFd* fd);

// Moves whatever is at path aside to "<path>.<tag>-<UTC time>[-n]" without
// replacing anything; the new path goes to *moved_to. 0 or an errno value.
int SetAside(const std::string& path, std::string_view tag, std::string* moved_to);

// "<what> <path>: <reason>" for a refused or failed result.
std::string Describe(std::string_view what, const std::string& path, const Result& result);

// Writes `text` on the debug output and, when a source is set, as an error
// report in the event log.
void ReportProblem(const std::string& text);

// ReportProblem for a refusal that a caller may provoke over and over (a
// settings write refused again and again): at most one line a second per
// ReportLimit, each saying how many were left untold since the last.
struct ReportLimit {
  const Clock* clock = nullptr;  // the system's when null (tests set a ManualClock)
  std::mutex mutex;
  bool reported = false;
  TimePoint last;
  uint64_t untold = 0;
};
void ReportProblemLimited(ReportLimit& limit, const std::string& text);

// Names the event source problems are reported under (the service sets its
// own name); an empty name reports to the debug output only.
void SetReportSource(std::string_view source);

}  // namespace plat::state_file
