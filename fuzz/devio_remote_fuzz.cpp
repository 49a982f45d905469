// Fuzz target of the device server's frames, as the process that hosts the
// drivers serves them at $QEV_RUNTIME_DIR/dev/devio: any local process of
// the user can connect there and send frames (an open, then device
// controls). Behind the server is one device, opened as the interface path
// or the device name below; its answer to a control follows the code's low
// two bits: 0 echoes the input into the output, 1 fails, 2 holds the request
// until it is cancelled, 3 says the whole output was written.
//
// Input: byte 0 says whether the peer is refused (bit 0), as a process of
// another user would be; the rest is frames, each a u16 little-endian length
// and its bytes (the length 0xFFFF: a frame longer than the server takes).
// After each frame the target waits for the server's answer, or for the
// device to hold the request, or for the server to close; a held request
// ends the connection (the caller goes, which cancels it).
//
// Each input gets a server of its own (one connection, started and stopped
// around it), so its path does not depend on the inputs run before it; the
// target waits for every answer and close before it goes on.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_replay.h"
#include "platform/os/bytes.h"
#include "platform/os/debug_output.h"
#include "platform/os/devio.h"
#include "platform/os/devio_remote.h"
#include "platform/os/pipe.h"
#include "platform/os/unique_fd.h"

namespace {

namespace devio = plat::devio;
using fuzz::Check;

const wchar_t kInterfacePath[] = L"\\\\?\\fuzz#devio#1";
const wchar_t kDeviceName[] = L"\\\\.\\QEVFUZZ0";
const wchar_t kInterfaceClass[] = L"{0000111e-0000-1000-8000-00805f9b34fb}";
// A bound on every wait: only a fault of the server reaches it (or a machine
// so busy that the server's threads do not run for a minute).
constexpr int kBoundMs = 60000;

class Device : public devio::DeviceObject {
 public:
  Device() : held_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    Check(static_cast<bool>(held_fd_), "an event");
  }
  void Dispatch(const std::shared_ptr<devio::Request>& request) override {
    std::vector<uint8_t>& out = request->output();
    switch (request->code() & 3) {
      case 0: {
        const size_t n = std::min(out.size(), request->input().size());
        if (n != 0) std::memcpy(out.data(), request->input().data(), n);
        request->Complete(plat::STATUS_SUCCESS, static_cast<uint32_t>(n));
        break;
      }
      case 1: request->Complete(plat::STATUS_INVALID_PARAMETER, 0); break;
      case 2: {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = request;
        const uint64_t one = 1;
        Check(::write(held_fd_.get(), &one, sizeof one) == sizeof one, "held signalled");
        break;
      }
      default: request->Complete(plat::STATUS_SUCCESS, request->output_length()); break;
    }
  }
  void Cancel(const std::shared_ptr<devio::Request>& request) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (held_ != request) return;
      held_.reset();
      uint64_t count = 0;
      Check(::read(held_fd_.get(), &count, sizeof count) == sizeof count, "held taken");
    }
    request->Complete(plat::STATUS_CANCELLED, 0);
  }
  bool Holding() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_ != nullptr;
  }
  // Readable while a request is held.
  int held_fd() const { return held_fd_.get(); }

 private:
  const plat::UniqueFd held_fd_;
  std::mutex mutex_;
  std::shared_ptr<devio::Request> held_;
};

bool Refuse(const plat::pipe::PeerCredentials&) { return false; }

struct Setup {
  std::shared_ptr<Device> device = std::make_shared<Device>();
  // Taken once: the target touches the device object only while the
  // server's threads are idle, so that the undefined-behaviour checker's
  // cache of checked dynamic types (which the server's thread fills as it
  // dispatches) sees one thread at a time.
  const int held_fd = device->held_fd();
  sockaddr_un address{};

  Setup() {
    plat::debug_output::Configure("none");  // the server traces each start
    Check(devio::RegisterInterface(kInterfaceClass, kInterfacePath, device) == 0, "interface");
    Check(devio::RegisterDevice(kDeviceName, device) == 0, "device name");
    Check(plat::pipe::FillAddress(devio::remote::SocketPath(), &address), "socket path fits");
  }
};

// poll, again when a signal interrupted it (libFuzzer's timer).
int Poll(pollfd* fds, nfds_t count) {
  for (;;) {
    const int r = ::poll(fds, count, kBoundMs);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Waits until the server answers (true), closes, or the device holds the
// request (false).
bool Answered(int fd, int held_fd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {held_fd, POLLIN, 0}};
  Check(Poll(p, 2) > 0, "the server answers, closes or holds the request");
  if ((p[1].revents & POLLIN) != 0) return false;
  uint8_t answer[256];
  return ::recv(fd, answer, sizeof answer, MSG_DONTWAIT) > 0;
}

// Ends the connection from this side and waits until the server has closed
// its end (its handle closed first).
void EndConnection(int fd) {
  ::shutdown(fd, SHUT_WR);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    Check(Poll(&p, 1) > 0, "the server closes the connection");
    uint8_t rest[256];
    if (::recv(fd, rest, sizeof rest, 0) <= 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ForgetCheckedTypes();
  static Setup* setup = new Setup();  // the device lives until the process ends
  if (size < 1) return 0;
  devio::remote::SetPeerCheckForTesting((data[0] & 1) != 0 ? &Refuse : nullptr);
  Check(devio::ServeToOtherProcesses() == 0, "the server listens");
  {
    plat::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    Check(static_cast<bool>(fd), "a socket");
    Check(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&setup->address),
                    sizeof setup->address) == 0,
          "connected");
    size_t i = 1;
    std::vector<uint8_t> frame;
    while (size - i >= 2) {
      size_t n = plat::bytes::LoadLe16(data + i);
      i += 2;
      if (n == 0xFFFF) {
        frame.assign(devio::remote::kMaxFrameBytes + 1, 0);
      } else {
        if (n > size - i) n = size - i;
        frame.assign(data + i, data + i + n);
        i += n;
      }
      // A send to a server that has closed fails; the close is seen below
      // either way, so the path does not depend on when the server closed.
      (void)::send(fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL);
      if (!Answered(fd.get(), setup->held_fd)) break;
    }
    EndConnection(fd.get());
  }
  devio::StopServingOtherProcesses();
  Check(!setup->device->Holding(), "no request is left held");
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::PlayNamedInputs(*argc, *argv);
  return 0;
}
