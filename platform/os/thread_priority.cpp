#include "platform/os/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace plat {

namespace {

constexpr int kMostNice = 19, kLeastNice = -20;

id_t CurrentThreadId() { return static_cast<id_t>(::syscall(SYS_gettid)); }

// A nice value set for a thread's own id applies to that thread alone.
bool SetNice(int nice) {
  return ::setpriority(PRIO_PROCESS, CurrentThreadId(), std::clamp(nice, kLeastNice, kMostNice)) ==
         0;
}

int NiceOf(id_t id) {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, id);
  return errno == 0 ? nice : 0;
}

}  // namespace

int NiceOffsetOf(ThreadPriority priority) {
  switch (priority) {
    case ThreadPriority::Normal: return 0;
    case ThreadPriority::AboveNormal: return 5;
    case ThreadPriority::Highest: return 10;
    case ThreadPriority::TimeCritical: return 15;
  }
  return 0;
}

bool SetCurrentThreadPriority(ThreadPriority priority) {
  // The process's nice value as it was before any of its threads was
  // raised (the first call reads it, before it raises anything).
  static const int process = NiceOf(static_cast<id_t>(::getpid()));
  return SetNice(process - NiceOffsetOf(priority));
}

int CurrentThreadNiceValue() { return NiceOf(CurrentThreadId()); }

ScopedThreadPriority::ScopedThreadPriority(ThreadPriority priority)
    : earlier_(CurrentThreadNiceValue()), raised_(SetCurrentThreadPriority(priority)) {}

ScopedThreadPriority::~ScopedThreadPriority() {
  if (raised_) SetNice(earlier_);
}

}  // namespace plat
