// A local program that holds connections of the service's device server,
// for the end-to-end tests: it runs until it is killed.
//
//   devio_hoarder ADDRESS N   opens up to N handles of the hands-free audio
//                             driver's device of the headset ADDRESS in the
//                             running service, as qev_hfp_control opens it,
//                             and stops at the first open refused
//
// It prints "opened K" (the handles it holds), "refused E" when an open was
// refused (E its Win32 error), then "ready", and holds its handles.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/os/devio.h"
#include "platform/os/service_classes.h"
#include "platform/sim/bt_air.h"
#include "platform/sim/bt_peer_interfaces.h"

int main(int argc, char** argv) {
  namespace devio = plat::devio;
  plat::bt::Address address = 0;
  if (argc != 3 || !plat::bt_air::ParseAddress(argv[1], &address)) {
    std::fprintf(stderr, "usage: devio_hoarder ADDRESS N\n");
    return 2;
  }
  const long count = std::atol(argv[2]);
  const std::wstring path =
      plat::bt_peer_interfaces::InterfacePath(address, plat::service_class::kHandsFree);
  std::vector<devio::Handle> held;
  uint32_t error = 0;
  while (static_cast<long>(held.size()) < count && error == 0) {
    devio::Handle handle = 0;
    error = devio::CreateFile(path, devio::kGenericRead | devio::kGenericWrite, 0, false, &handle);
    if (error == 0) held.push_back(handle);
  }
  std::printf("opened %zu\n", held.size());
  if (error != 0) std::printf("refused %u\n", error);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
