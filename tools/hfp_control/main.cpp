// qev_hfp_control: the hands-free audio driver's test and tuning controls,
// sent from the command line to the driver's device of a phone or a headset
// in the running service (the service serves its devices to the user's other
// processes under the runtime directory).
//
//   qev_hfp_control ADDRESS role             the device's role
//   qev_hfp_control ADDRESS CONTROL VALUE    one control with a u32 value
//   qev_hfp_control ADDRESS mute PATH [0|1]  the mute of the capture or the
//                                            render path, read or set
//
// ADDRESS is the phone's or the headset's, as 11:22:33:44:55:66: the
// driver's device of the phone's audio-gateway service, else of the
// headset's hands-free service. The driver checks the
// values; what it refuses comes back as its error. The device's handle is
// also its wave filter's, so the mute is a property request on the same
// handle, as the audio system sends it. The controls' effect on
// the voice shows in the service's trace with QEV_HFP_TRACE_LEVEL=5.
//
// The tool takes answers only from a device server it trusts, as the client
// library does (platform/os/server_trust.h: root, the user it runs as, and
// when it really runs as root, the owner of the runtime directory that
// QEV_RUNTIME_DIR names), and gives up on a server that does not answer its
// open or its control within a few seconds; it says which of these stopped it.
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/interfaces/qevhfp.h"
#include "platform/kernel/ks.h"
#include "platform/os/bytes.h"
#include "platform/os/devio.h"
#include "platform/os/devio_remote.h"
#include "platform/os/paths.h"
#include "platform/os/pipe.h"
#include "platform/os/server_trust.h"
#include "platform/os/service_classes.h"
#include "platform/os/unique_fd.h"
#include "platform/sim/bt_air.h"
#include "platform/sim/bt_peer_interfaces.h"
#include "win_audio/bin/qevhfp/port/hfp_miniport.h"

namespace {

namespace devio = plat::devio;
namespace ks = plat::kernel::ks;

// The filter's mute nodes: the capture path's, then the render path's.
const char* const kMutePaths[] = {"capture", "render"};

struct Control {
  const char* name;
  uint32_t code;
  const char* value;  // what the value means
};

const Control kControls[] = {
    {"loss-interval", IOCTL_HFP_SET_LOSS_INTERVAL, "every Nth received frame is lost, 0 none"},
    {"wbs-plc", IOCTL_HFP_ENABLE_WBS_PLC, "wide band, with concealment (1) or without (0)"},
    {"nbs-plc", IOCTL_HFP_ENABLE_NBS_PLC, "narrow band, with concealment (1) or without (0)"},
    {"plc-first-frame", IOCTL_HFP_SET_PLC_FIRST_FRAME, "the concealment's first-frame rule on (1)"},
    {"plc-dump-count", IOCTL_HFP_SET_PLC_DUMP_COUNT, "the next N frames are traced"},
    {"seq-check", IOCTL_HFP_ENABLE_SEQ_CHECK, "the packets' sequence is checked (1) or not (0)"},
    {"reset-plc", IOCTL_HFP_RESET_PLC, "the concealment starts again, gain ramp on (1)"},
    {"frame-repeat", IOCTL_HFP_ENABLE_FRAME_REPEAT, "a lost frame repeats the last (1)"},
    {"rx-plc", IOCTL_HFP_ENABLE_PLC_RXCDC, "the capture buffer conceals (1) or not (0)"},
    {"tx-plc", IOCTL_HFP_ENABLE_PLC_TXCDC, "the render buffer conceals (1) or not (0)"},
    {"flow-control", IOCTL_HFP_SET_FLOW_CONTROL, "the stream buffers' flow control on (1)"},
};

void Usage(FILE* out, const char* program) {
  std::fprintf(out,
               "usage: %s ADDRESS role | ADDRESS CONTROL VALUE | ADDRESS mute PATH [0|1]\n"
               "  ADDRESS  the phone's or the headset's address, e.g. 11:22:33:44:55:66\n"
               "  role     print the driver's role for the device\n"
               "  mute PATH [0|1]  print, or set (1 muted, 0 not), the mute of PATH\n"
               "                   (capture: what the phone or headset says; render: what\n"
               "                   it hears)\n"
               "  CONTROL VALUE (VALUE a number):\n",
               program);
  for (const Control& c : kControls) std::fprintf(out, "    %-16s %s\n", c.name, c.value);
}

// The credentials of the process that serves its devices on this runtime
// directory (the running service does), when one listens there; a
// connection it has not taken yet counts. A device the server does not have
// is refused as a missing file, as is an open with no server at all, and a
// server the tool does not trust is refused as access denied, as is a tool
// the server does not serve; this tells them apart.
std::optional<plat::pipe::PeerCredentials> DeviceServer() {
  sockaddr_un addr;
  if (!plat::pipe::FillAddress(devio::remote::SocketPath(), &addr)) return std::nullopt;
  plat::UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  plat::pipe::PeerCredentials server;
  if (!probe || ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !plat::pipe::PeerCredentialsOf(probe.get(), &server)) {
    return std::nullopt;
  }
  return server;
}

// How long the tool waits for the driver's answer to its control: the
// drivers answer these at once, so a server that has not answered by then
// never will.
constexpr std::chrono::seconds kControlAnswerWait{5};

// While alive, closes `device` once kControlAnswerWait has passed, which
// ends a control waiting on it (as aborted).
class ControlBound {
 public:
  explicit ControlBound(devio::Handle device)
      : watch_([this, device] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!ended_.wait_for(lock, kControlAnswerWait, [this] { return done_; })) {
            gave_up_ = true;
            devio::CloseHandle(device);
          }
        }) {}
  // The control has returned: true when it was given up (the handle is
  // closed then).
  bool Finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    watch_.join();
    return gave_up_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  bool gave_up_ = false;
  std::thread watch_;  // last: it starts once the rest is made
};

bool ParseValue(const char* text, uint32_t* value) {
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argv[0];
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    Usage(stdout, program);
    return 0;
  }
  plat::bt::Address address = 0;
  const char* complaint = nullptr;
  std::string subject;
  const Control* control = nullptr;
  uint32_t value = 0;
  bool role = false;
  int mute_node = -1;
  bool mute_set = false;
  if (argc < 2 || !plat::bt_air::ParseAddress(argv[1], &address)) {
    complaint = "is not an address";
    subject = argc < 2 ? "\"\"" : argv[1];
  } else if (argc < 3) {
    complaint = "needs a control";
    subject = argv[1];
  } else {
    subject = argv[2];
    for (const Control& c : kControls) {
      if (subject == c.name) control = &c;
    }
    role = subject == "role";
    if (subject == "mute") {
      for (int node = 0; node < 2 && argc > 3; ++node) {
        if (std::strcmp(argv[3], kMutePaths[node]) == 0) mute_node = node;
      }
      mute_set = argc == 5;
      if (argc < 4 || argc > 5) {
        complaint = "has the wrong number of arguments";
      } else if (mute_node < 0) {
        complaint = "needs the path capture or render";
      } else if (mute_set && (!ParseValue(argv[4], &value) || value > 1)) {
        complaint = "needs 0 or 1";
      }
    } else if (!role && control == nullptr) {
      complaint = "is not a control";
    } else if (argc != (role ? 3 : 4)) {
      complaint = "has the wrong number of arguments";
    } else if (!role && !ParseValue(argv[3], &value)) {
      complaint = "needs a number from 0 to 4294967295";
    }
  }
  if (complaint != nullptr) {
    std::fprintf(stderr, "%s: %s %s\n", program, subject.c_str(), complaint);
    Usage(stderr, program);
    return 2;
  }

  // A phone's node is its audio-gateway service, a headset's its hands-free
  // service.
  devio::Handle device = 0;
  uint32_t error = 0;
  for (const uint16_t service :
       {plat::service_class::kHandsFreeAudioGateway, plat::service_class::kHandsFree}) {
    error = devio::CreateFile(plat::bt_peer_interfaces::InterfacePath(address, service),
                              devio::kGenericRead | devio::kGenericWrite, 0, false, &device);
    if (error == 0 || error == plat::ERROR_BUSY) break;
  }
  if (error == plat::ERROR_BUSY) {
    std::fprintf(stderr,
                 "%s: the service's device server is busy: other programs hold all the "
                 "connections it serves (error %u); try again once they have closed some\n",
                 program, error);
    return 1;
  }
  const std::string runtime = plat::paths::RuntimeDir();
  if (error == plat::ERROR_FILE_NOT_FOUND && !DeviceServer()) {
    std::fprintf(stderr,
                 "%s: the service is not running on the runtime directory %s (nothing serves "
                 "devices there; QEV_RUNTIME_DIR must name the service's)\n",
                 program, runtime.c_str());
    return 1;
  }
  if (error == plat::ERROR_TIMEOUT) {
    std::fprintf(stderr,
                 "%s: the device server on the runtime directory %s did not answer within %u s "
                 "(error %u)\n",
                 program, runtime.c_str(), devio::remote::kOpenAnswerWaitMs / 1000, error);
    return 1;
  }
  if (error == plat::ERROR_ACCESS_DENIED) {
    const std::optional<plat::pipe::PeerCredentials> server = DeviceServer();
    if (server && !plat::server_trust::TrustsServer(*server, devio::remote::kSocketFolder)) {
      std::fprintf(stderr,
                   "%s: the device server on the runtime directory %s runs as user %u, whom "
                   "this tool does not trust: it trusts root and the user it runs as (and, run "
                   "by root itself, the owner of a runtime directory QEV_RUNTIME_DIR names)\n",
                   program, runtime.c_str(), static_cast<unsigned>(server->uid));
    } else {
      std::fprintf(stderr,
                   "%s: the device server on the runtime directory %s refused this tool's "
                   "user (error %u): it serves root and the user it runs as\n",
                   program, runtime.c_str(), error);
    }
    return 1;
  }
  if (error != 0) {
    std::fprintf(stderr, "%s: no hands-free device of %s in the service (error %u)\n", program,
                 argv[1], error);
    return 1;
  }
  uint8_t buffer[4] = {};
  uint32_t bytes = 0;
  ControlBound bound(device);
  if (role) {
    error = devio::DeviceIoControl(device, IOCTL_HFP_GET_ROLE, nullptr, 0, buffer, sizeof buffer,
                                   &bytes, nullptr);
    if (error == 0) std::printf("role %u\n", plat::bytes::LoadLe32(buffer));
  } else if (mute_node >= 0) {
    // Every channel (-1) of the node; a set's value travels in the value buffer.
    std::vector<uint8_t> channel(8, 0);
    plat::bytes::StoreLe32(channel.data(), 0xFFFFFFFFu);
    const std::vector<uint8_t> input =
        ks::PropertyInput(qev::hfp::KSPROPSETID_Audio, qev::hfp::KSPROPERTY_AUDIO_MUTE,
                          mute_set ? ks::KSPROPERTY_TYPE_SET : ks::KSPROPERTY_TYPE_GET,
                          static_cast<uint32_t>(mute_node), channel);
    plat::bytes::StoreLe32(buffer, value);
    error = devio::DeviceIoControl(device, ks::IOCTL_KS_PROPERTY, input.data(),
                                   static_cast<uint32_t>(input.size()), buffer, sizeof buffer,
                                   &bytes, nullptr);
    if (error == 0) {
      std::printf("mute %s %u%s\n", kMutePaths[mute_node],
                  mute_set ? value : plat::bytes::LoadLe32(buffer), mute_set ? ": done" : "");
    }
  } else {
    plat::bytes::StoreLe32(buffer, value);
    error = devio::DeviceIoControl(device, control->code, buffer, sizeof buffer, nullptr, 0, &bytes,
                                   nullptr);
    if (error == 0) std::printf("%s %u: done\n", control->name, value);
  }
  if (bound.Finish()) {
    std::fprintf(stderr,
                 "%s: the device server on the runtime directory %s did not answer %s within "
                 "%lld s\n",
                 program, runtime.c_str(), subject.c_str(),
                 static_cast<long long>(kControlAnswerWait.count()));
    return 1;
  }
  devio::CloseHandle(device);
  if (error != 0) {
    std::fprintf(stderr, "%s: %s refused by the driver (error %u)\n", program, subject.c_str(),
                 error);
    return 1;
  }
  return 0;
}
