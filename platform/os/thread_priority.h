// Thread priorities, as far as our programs ask for them: the threads that
// keep time for audio (the kernel's timers and deferred calls, an audio
// client's streaming thread, the simulated radio's voice) run above the
// machine's ordinary threads, so that a busy machine delays them less, as
// the dispatch level and the audio system's scheduling do on the specified
// system.
//
// Here a priority is the calling thread's nice value, set relative to the
// process's own (the nice value of its first thread), as a thread priority
// is relative to its process's priority class. Raising it needs the right
// to (root, CAP_SYS_NICE or a high enough RLIMIT_NICE); without it the
// thread keeps the priority it has, and its audio meets more of the
// machine's load.
#pragma once

namespace plat {

enum class ThreadPriority {
  Normal,        // the process's nice value
  AboveNormal,   // 5 below it
  Highest,       // 10 below it
  TimeCritical,  // 15 below it
};

// How far below the process's nice value a priority puts a thread.
int NiceOffsetOf(ThreadPriority priority);

// Sets the calling thread's priority; false when the system did not allow
// it (the priority is then unchanged).
bool SetCurrentThreadPriority(ThreadPriority priority);

// The calling thread's nice value.
int CurrentThreadNiceValue();

// Raises the calling thread for a scope; it has its earlier priority again
// after.
class ScopedThreadPriority {
 public:
  explicit ScopedThreadPriority(ThreadPriority priority);
  ~ScopedThreadPriority();
  ScopedThreadPriority(const ScopedThreadPriority&) = delete;
  ScopedThreadPriority& operator=(const ScopedThreadPriority&) = delete;

 private:
  const int earlier_;
  const bool raised_;
};

}  // namespace plat
