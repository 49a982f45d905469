// For tests and benchmarks: a process that holds one half-connection of the
// SDK pipes (an In end without its Out end, taking its pairing token, or an
// Out end that presents nothing), as a careless or hostile local program
// would, and connects again whenever the service closes it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/os/pipe.h"
#include "platform/os/win_errors.h"

namespace qev_testing {

// Connects `pipe`, writes one byte to `ready` after the first connect, waits
// until the end is closed (reading whatever comes: an In end's token), and
// connects again; never returns. A full backlog is retried every 10 ms.
[[noreturn]] inline void HoldHalfConnection(const char* pipe, int ready) {
  bool reported = false;
  for (;;) {
    std::unique_ptr<plat::pipe::PipeEnd> end;
    if (plat::pipe::Connect(pipe, &end) != plat::ERROR_SUCCESS) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!reported) {
      const char one = 1;
      if (::write(ready, &one, 1) != 1) ::_exit(1);
      reported = true;
    }
    uint8_t buffer[64];
    uint32_t read = 0;
    while (end->WaitReadable(plat::INFINITE) == plat::ERROR_SUCCESS &&
           end->Read(buffer, sizeof buffer, &read) == plat::ERROR_SUCCESS) {
    }
  }
}

}  // namespace qev_testing
