/*
 * Opens, reads and moves aside files at paths where something unexpected may lie. Every opener
 * ends in OpenChecked, which judges the descriptor it has opened, not the path, and hands it over
 * only once it has passed; ReadAll continues into ReadRest. Problems come back as a Result, which
 * Describe turns into text fit for ReportProblem. The event source name is shared by the whole
 * process behind a mutex, while each ReportLimit carries its own lock and count.
 */
#include "platform/os/state_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/os/debug_output.h"
#include "platform/os/event_log.h"

namespace plat::state_file {
namespace {

Result Refused(std::string reason, int error = 0) {
  return Result{Outcome::Refused, error, std::move(reason)};
}

Result Failed(int error) { return Result{Outcome::Failed, error, std::strerror(error)}; }

std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  // Reached only through the no-follow fstatat in FromOpenError: fstat on a descriptor opened here
  // cannot show a link.
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

// Sorts out a failed open(): what is at the path, seen without following it.
Result FromOpenError(int dir_fd, const std::string& path, int error) {
  // A missing parent folder also ends here. A dangling link does not, since O_NOFOLLOW makes it
  // fail with ELOOP.
  if (error == ENOENT) return Result{Outcome::Absent, error, {}};
  struct stat st {};
  // Looks before trusting errno, because ENXIO can mean a socket as well as a FIFO. The entry may
  // have changed since the open failed, so the errno checks below still decide when this look
  // finds nothing odd.
  if (::fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
    return Refused(KindOf(st.st_mode));
  if (error == ELOOP) return Refused("a symbolic link", error);
  if (error == ENXIO) return Refused("a FIFO", error);  // a FIFO without a reader
  return Failed(error);
}

// Checks an open descriptor: a regular file of at most max_bytes.
Result CheckOpened(int fd, uint64_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Failed(errno);
  if (!S_ISREG(st.st_mode)) return Refused(KindOf(st.st_mode));
  // The bound itself is allowed: with max_bytes 16, a file of 16 bytes passes and one of 17 is
  // refused.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    return Refused("larger than " + std::to_string(max_bytes) + " bytes (" +
                   std::to_string(st.st_size) + ")");
  }
  return {};
}

// `path` is relative to the folder open as `dir_fd` (AT_FDCWD: as given).
Result OpenChecked(int dir_fd, const std::string& path, int flags, unsigned mode,
                   uint64_t max_bytes, UniqueFd* fd) {
  // Emptied first, so that after a failure the caller is not left holding an earlier descriptor.
  fd->Reset();
  UniqueFd opened(
      ::openat(dir_fd, path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
  if (!opened) return FromOpenError(dir_fd, path, errno);
  Result r = CheckOpened(opened.get(), max_bytes);
  if (!r.ok()) return r;
  // O_NONBLOCK was needed only for the open. Clearing that one bit from the current flags keeps
  // O_APPEND in force.
  const int fl = ::fcntl(opened.get(), F_GETFL);
  if (fl < 0 || ::fcntl(opened.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return Failed(errno);
  *fd = std::move(opened);
  return {};
}

std::mutex& SourceMutex() {
  static std::mutex m;
  return m;
}
std::string& Source() {
  static std::string s;
  return s;
}

}  // namespace

Result OpenForRead(const std::string& path, uint64_t max_bytes, UniqueFd* fd) {
  return OpenChecked(AT_FDCWD, path, O_RDONLY, 0, max_bytes, fd);
}

Result ReadAll(const std::string& path, uint64_t max_bytes, std::string* content) {
  content->clear();
  UniqueFd fd;
  Result r = OpenForRead(path, max_bytes, &fd);
  if (!r.ok()) return r;
  return ReadRest(fd.get(), max_bytes, content);
}

Result ReadRest(int fd, uint64_t max_bytes, std::string* content) {
  char buf[8192];
  for (;;) {
    // The size seen at open time may be out of date, so the bound is checked again for each chunk,
    // before it is appended. Bytes already in content count: with 10 there and a bound of 16, 7
    // more are refused. A read error leaves the earlier chunks in content, so use it only when the
    // result is ok.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failed(errno);
    }
    if (n == 0) return {};
    if (content->size() + static_cast<size_t>(n) > max_bytes) {
      content->clear();
      return Refused("larger than " + std::to_string(max_bytes) + " bytes");
    }
    content->append(buf, static_cast<size_t>(n));
  }
}

Result OpenForAppend(const std::string& path, unsigned mode, UniqueFd* fd) {
  // UINT64_MAX lifts the size bound: a log may have grown to any length.
  return OpenChecked(AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT, mode, UINT64_MAX, fd);
}

Result OpenForAppendAt(int dir_fd, const std::string& name, unsigned mode, UniqueFd* fd) {
  // A slash would let the name lead out of the folder that dir_fd stands for.
  if (name.empty() || name.find('/') != std::string::npos) return Failed(EINVAL);
  return OpenChecked(dir_fd, name, O_WRONLY | O_APPEND | O_CREAT, mode, UINT64_MAX, fd);
}

Result CreateFresh(const std::string& path, unsigned mode, UniqueFd* fd) {
  fd->Reset();
  // unlink removes a link itself, not its target. It fails on a directory, which FromOpenError
  // then names.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return FromOpenError(AT_FDCWD, path, errno);
  // O_EXCL makes the open fail if another program puts something at the path after the unlink.
  return OpenChecked(AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL, mode, UINT64_MAX, fd);
}

int SetAside(const std::string& path, std::string_view tag, std::string* moved_to) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string base = path + "." + std::string(tag) + "-" + stamp;
  // The stamp counts whole seconds, so moves within one second collide: the first gets the bare
  // name, the next "-1", and so on up to "-99", after which EEXIST is returned.
  for (int n = 0; n < 100; ++n) {
    const std::string target = n == 0 ? base : base + "-" + std::to_string(n);
    // RENAME_NOREPLACE tests and renames in one step; a separate existence check would leave a gap
    // in which a file could be overwritten.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      if (moved_to != nullptr) *moved_to = target;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

std::string Describe(std::string_view what, const std::string& path, const Result& result) {
  std::string text(what);
  text += " ";
  text += path;
  text += ": ";
  switch (result.outcome) {
    case Outcome::Ok: text += "usable"; break;
    case Outcome::Absent: text += "absent"; break;
    case Outcome::Refused: text += "refused, " + result.reason; break;
    case Outcome::Failed: text += "cannot be read, " + result.reason; break;
  }
  return text;
}

void ReportProblem(const std::string& text) {
  debug_output::Write(text);
  std::string source;
  {
    // Copies the name and lets go of the lock before logging, so a slow event log does not hold up
    // SetReportSource.
    std::lock_guard<std::mutex> lock(SourceMutex());
    source = Source();
  }
  if (source.empty()) return;
  event_log::Source log = event_log::RegisterSource(source);
  if (log.IsValid()) (void)log.Report(event_log::EVENTLOG_ERROR_TYPE, 0, 0, {text});
}

void ReportProblemLimited(ReportLimit& limit, const std::string& text) {
  const TimePoint now = (limit.clock != nullptr ? *limit.clock : Clock::System()).Now();
  uint64_t untold = 0;
  {
    std::lock_guard<std::mutex> lock(limit.mutex);
    // The reported flag lets the very first call through, when last holds no real time yet.
    // Suppressed calls leave last alone, so a steady stream still yields a line each second
    // instead of being silenced for good.
    if (limit.reported && now - limit.last < std::chrono::seconds(1)) {
      ++limit.untold;
      return;
    }
    limit.reported = true;
    limit.last = now;
    // Taken and zeroed under the lock, so each suppressed call is counted in one line only. The
    // count waits for the next line that gets through.
    untold = limit.untold;
    limit.untold = 0;
  }
  ReportProblem(untold == 0 ? text
                            : text + " (" + std::to_string(untold) +
                                  " more like it since the last report)");
}

void SetReportSource(std::string_view source) {
  std::lock_guard<std::mutex> lock(SourceMutex());
  Source() = std::string(source);
}

}  // namespace plat::state_file
