// Processes told apart by more than their id.
//
// The system gives an id again once its process has ended and been reaped,
// so a count kept by id alone charges whatever an ended process left behind
// (a connection another process still holds) to the next process given that
// id. A process is named here by its id and the moment it started (clock
// ticks since boot, field 22 of /proc/PID/stat), which no later process
// with the same id shares.
//
// A process that has ended but not been reaped yet (a zombie) has gone: it
// runs no more, though its id is not given again until it is reaped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace plat::process {

struct Identity {
  pid_t pid = 0;
  // When it started, in clock ticks since boot counted from 1; 0 when no
  // running process had the id as it was looked at.
  uint64_t start = 0;

  friend bool operator==(const Identity&, const Identity&) = default;
};

struct IdentityHash {
  size_t operator()(const Identity& who) const {
    return static_cast<size_t>(who.start * 0x9E3779B97F4A7C15ull) ^ static_cast<size_t>(who.pid);
  }
};

// The process that has id `pid` now (start 0 when none runs).
Identity IdentityOf(pid_t pid);

// True while the process named still runs: its id has not gone, nor been
// given to another. An identity with start 0 never runs.
bool Running(const Identity& who);

// Tests: replaces how a process's start is read (the reader returns it
// counted from 1, or 0 when no process runs with the id); null puts the
// system's back.
void SetStartReaderForTesting(uint64_t (*reader)(pid_t));

}  // namespace plat::process
