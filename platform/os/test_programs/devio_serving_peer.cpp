// For the devio tests: a process that hosts one test device and serves it to
// the other processes, until SIGTERM.
//
// The device "\\.\QevServedTest" answers:
//   kEcho    its input as output (STATUS_BUFFER_OVERFLOW with the first
//            bytes when the output is shorter)
//   kHold    nothing until it is cancelled; prints "held" when it has it and
//            "cancelled" when it gives it up
//   kCounts  u32 opens, u32 closes
//   kStatus  completes with the NTSTATUS of its u32 input
//   kBumpNeither  (method neither) its output buffer as the caller gave it,
//            each byte one more
#include "platform/os/test_programs/devio_serving_peer.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/os/bytes.h"
#include "platform/os/devio.h"

namespace {

using namespace plat::devio;
using namespace devio_serving_peer;

class ServedDevice : public DeviceObject {
 public:
  uint32_t Open(Handle) override {
    std::lock_guard<std::mutex> held(mutex_);
    ++opens_;
    return 0;
  }
  void Close(Handle) override {
    std::lock_guard<std::mutex> held(mutex_);
    ++closes_;
  }
  void Dispatch(const std::shared_ptr<Request>& request) override {
    const std::vector<uint8_t>& in = request->input();
    switch (request->code()) {
      case kEcho: {
        const uint32_t n =
            std::min<uint32_t>(static_cast<uint32_t>(in.size()), request->output_length());
        std::copy(in.begin(), in.begin() + n, request->output().begin());
        request->Complete(n < in.size() ? plat::STATUS_BUFFER_OVERFLOW : plat::STATUS_SUCCESS, n);
        return;
      }
      case kHold: {
        {
          std::lock_guard<std::mutex> held(mutex_);
          held_ = request;
        }
        Say("held");
        return;
      }
      case kCounts: {
        if (request->output_length() < 8) {
          request->Complete(plat::STATUS_BUFFER_TOO_SMALL, 0);
          return;
        }
        std::lock_guard<std::mutex> held(mutex_);
        plat::bytes::StoreLe32(request->output().data(), opens_);
        plat::bytes::StoreLe32(request->output().data() + 4, closes_);
        request->Complete(plat::STATUS_SUCCESS, 8);
        return;
      }
      case kBumpNeither:
        for (uint8_t& b : request->output()) ++b;
        request->Complete(plat::STATUS_SUCCESS, request->output_length());
        return;
      case kStatus:
        request->Complete(
            in.size() >= 4 ? static_cast<int32_t>(plat::bytes::LoadLe32(in.data())) : 0, 0);
        return;
      default: request->Complete(plat::STATUS_INVALID_DEVICE_REQUEST, 0);
    }
  }
  void Cancel(const std::shared_ptr<Request>& request) override {
    {
      std::lock_guard<std::mutex> held(mutex_);
      if (held_ != request) return;
      held_.reset();
    }
    request->Complete(plat::STATUS_CANCELLED, 0);
    Say("cancelled");
  }

 private:
  static void Say(const char* what) {
    std::printf("%s\n", what);
    std::fflush(stdout);
  }

  std::mutex mutex_;
  uint32_t opens_ = 0;
  uint32_t closes_ = 0;
  std::shared_ptr<Request> held_;
};

}  // namespace

int main() {
  // SIGTERM is taken by sigwait below, on this thread, not by the serving threads.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (RegisterDevice(kDeviceName, std::make_shared<ServedDevice>()) != 0) return 2;
  const uint32_t error = ServeToOtherProcesses();
  if (error != 0) {
    std::printf("not serving: %u\n", error);
    return 3;
  }
  std::printf("serving\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  StopServingOtherProcesses();
  std::printf("stopped\n");
  return 0;
}
