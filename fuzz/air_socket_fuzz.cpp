// Fuzz target of the simulated air's socket protocol, as the local radio
// serves it at $QEV_RUNTIME_DIR/air/radio: any local process of the user can
// connect there and send packets. The local radio listens on RFCOMM channel
// 3, so a link request can be accepted.
//
// Input: connections one after another. Each is a length byte and that many
// bytes (the request packet), then a count byte and that many follow-up
// packets (a length byte and its bytes each), sent once the radio has
// answered or closed. A link accepted on channel 3 is taken by the local
// side, which reads what arrives on it. Every connection is closed before
// the next one.
//
// The air's server runs in this thread (no listener or watcher thread
// beside it): the target sends, then lets the radio serve what is waiting,
// so a replay of one input takes the same path every time. Each input gets
// a world, a radio, an air and a port of its own (a join that says it is
// paired leaves the device in the radio's table and in the settings), so
// its path does not depend on the inputs run before it. What stays for the
// process (the simulated air's tables keep the room their largest input
// made, the air's first use sets up its parts) is reached before the first
// input counts, and the undefined-behaviour checker's cache is emptied before
// each input (fuzz_replay.h), so the seeds replay alike in any order.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_replay.h"
#include "platform/bt/bt.h"
#include "platform/os/registry.h"
#include "platform/sim/bt_air.h"

namespace {

namespace air = plat::bt_air;

using fuzz::Check;

constexpr uint8_t kLocalChannel = 3;
struct Air {
  // The settings a join writes (a paired device) live in a store of the
  // input's own, in memory: the next input does not find them.
  plat::registry::ScopedProcessStore settings{plat::registry::Store::InMemory()};
  std::shared_ptr<air::Port> port;
  sockaddr_un radio{};

  Air() {
    plat::bt::ResetWorld();
    Check(plat::bt::AddRadio(0x0011223344AA, L"PC"), "a local radio");
    air::SetUnixAirServedByCaller(true);
    Check(air::StartUnixAir() == 0, "the air listens");
    Check(air::OpenPort(kLocalChannel, &port) == 0, "a local channel");
    port->StartListening(4);
    const std::string path = air::AirDirectory() + "/radio";
    Check(path.size() < sizeof radio.sun_path, "socket path fits");
    radio.sun_family = AF_UNIX;
    std::memcpy(radio.sun_path, path.c_str(), path.size() + 1);
  }
  ~Air() {
    port->Close();
    air::StopUnixAir();
    plat::bt::ResetWorld();
  }
};

// Reads the radio's answer, if it gave one (it has served the request).
void ReadAnswer(int fd) {
  uint8_t answer[4096];
  (void)::recv(fd, answer, sizeof answer, MSG_DONTWAIT);
}

// The local side takes a link the radio accepted and reads what came on it.
void TakeAcceptedLinks(air::Port& port) {
  air::Incoming incoming;
  while (port.Accept(&incoming, 0) == 0) {
    uint8_t buffer[256];
    size_t received = 0;
    while (incoming.link->Receive(buffer, sizeof buffer, &received, 0) == 0 && received != 0) {
    }
    incoming.link->Close();
  }
}

int PlayInput(const uint8_t* data, size_t size);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::PlayNamedInputs(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return PlayInput(data, size);
}

namespace {

int PlayInput(const uint8_t* data, size_t size) {
  fuzz::ForgetCheckedTypes();
  const auto the_air = std::make_unique<Air>();
  size_t i = 0;
  auto packet = [&](std::vector<uint8_t>* out) {
    size_t n = i < size ? data[i++] : 0;
    if (n > size - i) n = size - i;
    out->assign(data + i, data + i + n);
    i += n;
  };
  while (i < size) {
    std::vector<uint8_t> request;
    packet(&request);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    Check(fd >= 0, "a socket");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&the_air->radio), sizeof the_air->radio) !=
        0) {
      ::close(fd);
      break;
    }
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    Check(air::ServeUnixAirPending() == 1, "the radio takes the connection");
    ReadAnswer(fd);
    const size_t count = i < size ? data[i++] : 0;
    for (size_t k = 0; k < count && i < size; ++k) {
      std::vector<uint8_t> more;
      packet(&more);
      (void)::send(fd, more.data(), more.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    air::ServeUnixAirPending();  // a joined peer's follow-ups reach the watch
    TakeAcceptedLinks(*the_air->port);
    ::close(fd);
    air::ServeUnixAirPending();  // a joined peer leaves
  }
  return 0;
}

}  // namespace
