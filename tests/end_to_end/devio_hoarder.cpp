// A local program that holds connections of the service's device server,
// for the end-to-end tests: it runs until it is killed.
//
//   devio_hoarder ADDRESS N   opens up to N handles of the hands-free audio
//                             driver's device of the headset ADDRESS in the
//                             running service, as qev_hfp_control opens it,
//                             and stops at the first open refused
//   devio_hoarder ADDRESS N children
//                             has children open the N handles (as many each
//                             as one process may hold) through sockets of
//                             this process, and end: this process holds the
//                             handles, the processes that opened them have
//                             gone; it stops at the first child that could
//                             not open all of its share
//
// It prints "opened K" (the handles it holds), "refused E" when an open was
// refused (E its Win32 error), then "ready", and holds its handles.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os/bytes.h"
#include "platform/os/devio.h"
#include "platform/os/devio_remote.h"
#include "platform/os/pipe.h"
#include "platform/os/service_classes.h"
#include "platform/os/unique_fd.h"
#include "platform/sim/bt_air.h"
#include "platform/sim/bt_peer_interfaces.h"

namespace {

namespace devio = plat::devio;
namespace remote = plat::devio::remote;

// A child opens `fds.size()` handles through `fds` and ends; true when it
// opened every one.
bool OpenedByAChild(const std::vector<plat::UniqueFd>& fds, const std::vector<uint8_t>& frame,
                    const sockaddr_un& addr) {
  const pid_t child = ::fork();
  if (child == 0) {
    for (const plat::UniqueFd& fd : fds) {
      uint8_t answer[remote::kAnswerHeaderBytes];
      pollfd p{fd.get(), POLLIN, 0};
      if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
          ::send(fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(frame.size()) ||
          ::poll(&p, 1, 10000) != 1 || ::recv(fd.get(), answer, sizeof answer, 0) != 8 ||
          plat::bytes::LoadLe32(answer) != 0) {
        ::_exit(1);
      }
    }
    ::_exit(0);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  plat::bt::Address address = 0;
  const bool children = argc == 4 && std::string(argv[3]) == "children";
  if ((argc != 3 && !children) || !plat::bt_air::ParseAddress(argv[1], &address)) {
    std::fprintf(stderr, "usage: devio_hoarder ADDRESS N [children]\n");
    return 2;
  }
  const long count = std::atol(argv[2]);
  const std::wstring path =
      plat::bt_peer_interfaces::InterfacePath(address, plat::service_class::kHandsFree);
  std::vector<devio::Handle> held;
  std::vector<plat::UniqueFd> kept;
  uint32_t error = 0;
  if (children) {
    sockaddr_un addr{};
    if (!plat::pipe::FillAddress(remote::SocketPath(), &addr)) return 1;
    const std::vector<uint8_t> frame =
        remote::OpenFrame(path, devio::kGenericRead | devio::kGenericWrite, 0);
    while (static_cast<long>(kept.size()) < count) {
      const size_t share = std::min<size_t>(remote::kMaxConnectionsPerProcess,
                                            static_cast<size_t>(count) - kept.size());
      std::vector<plat::UniqueFd> fds;
      for (size_t i = 0; i < share; ++i) {
        fds.emplace_back(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
      }
      if (!OpenedByAChild(fds, frame, addr)) break;
      for (plat::UniqueFd& fd : fds) kept.push_back(std::move(fd));
    }
  } else {
    while (static_cast<long>(held.size()) < count && error == 0) {
      devio::Handle handle = 0;
      error =
          devio::CreateFile(path, devio::kGenericRead | devio::kGenericWrite, 0, false, &handle);
      if (error == 0) held.push_back(handle);
    }
  }
  std::printf("opened %zu\n", held.size() + kept.size());
  if (error != 0) std::printf("refused %u\n", error);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
