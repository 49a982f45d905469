// For tests and benchmarks: processes that hold half-connections of the SDK
// pipes (an In end without its Out end, taking its pairing token, or an Out
// end that presents nothing), as a careless or hostile local program would,
// and connect again whenever the service closes them.
#pragma once

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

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

// Keeps `going` connections of `pipe` (raw sockets, connected without
// waiting: one the full backlog turns away is tried again at the next turn),
// each connected again as soon as the service closes it, or once it is
// `renew_ms` old (when not 0; the first ones spread over that time).
// Whatever comes on one (an In end's token) is read; nothing is sent.
// Writes one byte to `ready` once every one has been tried; never returns.
[[noreturn]] inline void KeepConnecting(const char* pipe, int going, int renew_ms, int ready) {
  using Clock = std::chrono::steady_clock;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  sockaddr_un addr{};
  if (!plat::pipe::FillAddress(plat::pipe::SocketPath(pipe), &addr)) ::_exit(1);
  std::vector<pollfd> ends(static_cast<size_t>(going), pollfd{-1, POLLIN | POLLRDHUP, 0});
  std::vector<Clock::time_point> since(ends.size());
  const auto renew = std::chrono::milliseconds(renew_ms);
  for (size_t i = 0; i < since.size(); ++i) {
    since[i] = Clock::now() - renew * static_cast<int>(i) / going;
  }
  bool reported = false;
  for (;;) {
    const auto now = Clock::now();
    for (size_t i = 0; i < ends.size(); ++i) {
      pollfd& end = ends[i];
      if (end.fd >= 0 && renew_ms != 0 && now - since[i] >= renew) {
        ::close(end.fd);
        end.fd = -1;
      }
      if (end.fd >= 0) continue;
      const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        end.fd = fd;
        since[i] = now;
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    if (!reported) {
      const char one = 1;
      if (::write(ready, &one, 1) != 1) ::_exit(1);
      reported = true;
    }
    ::poll(ends.data(), ends.size(), 10);
    for (pollfd& end : ends) {
      if (end.fd < 0 || end.revents == 0) continue;
      char buffer[64];
      if ((end.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0 ||
          ::recv(end.fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
        ::close(end.fd);
        end.fd = -1;
      }
    }
  }
}

}  // namespace qev_testing
