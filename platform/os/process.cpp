#include "platform/os/process.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plat::process {

namespace {

std::atomic<uint64_t (*)(pid_t)> g_start_reader{nullptr};

// Field 22 of /proc/PID/stat, counted from 1; 0 when the process is not
// there or runs no more (a zombie, or one being torn down).
uint64_t StartFromProc(pid_t pid) {
  if (pid <= 0) return 0;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // The name is at most 16 bytes; what follows the start is not needed.
  char line[512];
  ssize_t n;
  do {
    n = ::read(fd, line, sizeof line - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return 0;
  line[n] = '\0';
  // The name is in parentheses and may hold any byte: the fields follow the
  // last ')'. Then the state (field 3) and fields 4 to 21 before the start.
  const char* at = std::strrchr(line, ')');
  if (at == nullptr || at[1] != ' ' || at[2] == '\0') return 0;
  const char state = at[2];
  if (state == 'Z' || state == 'X' || state == 'x') return 0;
  at += 3;
  for (int field = 4; field <= 21; ++field) {
    at = std::strchr(at, ' ');
    if (at == nullptr) return 0;
    ++at;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long start = std::strtoull(at, &end, 10);
  if (end == at || errno != 0 || (*end != ' ' && *end != '\n' && *end != '\0')) return 0;
  return static_cast<uint64_t>(start) + 1;
}

uint64_t StartOf(pid_t pid) {
  if (auto reader = g_start_reader.load()) return reader(pid);
  return StartFromProc(pid);
}

}  // namespace

Identity IdentityOf(pid_t pid) { return Identity{pid, StartOf(pid)}; }

bool Running(const Identity& who) { return who.start != 0 && StartOf(who.pid) == who.start; }

void SetStartReaderForTesting(uint64_t (*reader)(pid_t)) { g_start_reader.store(reader); }

}  // namespace plat::process
