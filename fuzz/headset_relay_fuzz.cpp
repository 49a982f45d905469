// Fuzz target of the headset relay's command framing: the bytes a headset
// sends on its RFCOMM link reach the relay device's socket reader, which
// cuts them into AT commands (each up to and including its CR, one message
// to the hands-free driver; a command too long for a message is dropped
// whole). The headset here is a peer on the simulated air (another
// process's headset comes the same way through the air's socket); the
// driver is the simulated hands-free driver, which takes every message and
// answers none.
//
// Input: chunks, each a length byte and that many bytes (at most 150, what
// the reader takes at once), sent by the headset one after another; then
// the headset closes the link.
//
// The reader runs on its own thread; the target waits after each chunk
// until the reader waits for the next one (its trace says so), so each chunk
// arrives alone. The reader's traces quote the bytes it received, so the
// target matches whole trace lines, not texts a chunk could carry. Each input gets a world, a
// headset and a relay device of its own, so its path does not depend on the inputs run before it.
// The driver's timer that asks for a link of the relay's own is held off.
// As the input ends, the socket reader ends on the headset's close, then the
// device reader on a message from the driver that it does not take; the
// target waits for each to trace its end before the device disconnects.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/debug_trace.h"
#include "fuzz/fuzz_check.h"
#include "platform/bt/bt.h"
#include "platform/bt/bt_socket.h"
#include "platform/interfaces/qevhfp.h"
#include "platform/os/bytes.h"
#include "platform/os/clock.h"
#include "platform/os/debug_output.h"
#include "platform/os/devio.h"
#include "platform/sim/bt_air.h"
#include "platform/sim/bt_peer_interfaces.h"
#include "platform/sim/qevhfp_sim.h"
#include "win_audio/bin/qev_audio_srv/headset/qev_socket_manager.h"
#include "win_audio/bin/qev_audio_srv/headset/socket_device.h"

namespace {

namespace bts = plat::bt_socket;
using fuzz::Check;

constexpr plat::bt::Address kHeadset = 0x0000665544332211ull;
constexpr uint8_t kHeadsetChannel = 5;
// The relay's trace lines: the socket reader's as it waits for bytes and as
// it ends, the device reader's as it ends.
std::string RelayLine(const char* fn, const char* text) {
  return std::string(DebugTraceModuleName()) + ": _SocketDevice::" + fn + " " + text;
}
const std::string kReaderWaits =
    RelayLine("XferFromSocketToDevice", "Waiting to receive data from socket.");
const std::string kReaderEnded = RelayLine("XferFromSocketToDevice", "SetEvent succeeded.");
const std::string kDeviceReaderEnded = RelayLine("XferFromDeviceToSocket", "SetEvent succeeded.");

class NullRecipient : public plat::devio::NotificationRecipient {
 public:
  void OnDeviceNotification(uint32_t, const plat::devio::DeviceNotification&) override {}
};

// What lives for the whole run: the traces the target waits on.
struct Process {
  plat::debug_output::Capture traces;
  // The driver's reconnect timer (a second, scaled) never expires within an input.
  plat::ScopedWaitScale scale{1000000};
  Process() { DebugLevel = TRACE_LEVEL_INFO; }
};

// A link the headset opens to a local channel, accepted here: the accepted
// socket (the headset's end goes to *link).
bts::Socket AcceptFromHeadset(plat::bt_air::Peer& headset,
                              std::shared_ptr<plat::bt_air::Link>* link) {
  const bts::Socket listening = bts::Open(bts::kAfBth, bts::kSockStream, bts::kBthProtoRfcomm);
  bts::SockAddrBth any;
  any.port = bts::kAnyPort;
  bts::SockAddrBth bound;
  Check(bts::Bind(listening, any) == 0 && bts::Listen(listening, 1) == 0 &&
            bts::GetSockName(listening, &bound) == 0,
        "a listening socket");
  Check(headset.Connect(static_cast<uint8_t>(bound.port), link) == 0, "the headset links");
  const bts::Socket accepted = bts::Accept(listening, nullptr);
  bts::Close(listening);
  Check(accepted != bts::kInvalidSocket, "the link is accepted");
  return accepted;
}

bool HasLine(const std::vector<std::string>& traces, const std::string& line) {
  return std::find(traces.begin(), traces.end(), line) != traces.end();
}

// Waits (bounded) until the socket reader waits for more bytes (true) or
// has ended (false).
bool ReaderWaits(const plat::debug_output::Capture& traces) {
  bool waits = false;
  Check(traces.WaitUntil([&](const std::vector<std::string>& lines) {
    waits = HasLine(lines, kReaderWaits);
    return waits || HasLine(lines, kReaderEnded);
  }),
        "the socket reader takes the chunk");
  return waits;
}

// Waits (bounded) until the trace has the line.
bool Traced(const plat::debug_output::Capture& traces, const std::string& line) {
  return traces.WaitUntil(
      [&](const std::vector<std::string>& lines) { return HasLine(lines, line); });
}

// Ends the device reader before the device disconnects, and waits until it
// has ended: the driver hands it a message longer than a message can be,
// which the reader does not take. It then cancels its other parked reads
// itself, one after another. (The disconnect's cancel would complete them
// while the reader already wakes up on the first, and the reader's path
// would follow which of them it finds still parked.)
void EndDeviceReader(plat::qevhfp_sim::HfpSimDevice& driver,
                     const plat::debug_output::Capture& traces) {
  std::array<uint8_t, HFP_RELAY_INDICATION_SIZE> message{};
  plat::bytes::StoreLe32(message.data(), HFP_RELAY_AT_FOR_HEADSET);
  plat::bytes::StoreLe32(message.data() + 4, HFP_RELAY_MAX_DATA + 1);
  Check(driver.SendRelayBytes(message), "the driver's message reaches the device reader");
  Check(Traced(traces, kDeviceReaderEnded), "the device reader ends");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Process* process = new Process();  // lives until the process ends
  plat::debug_output::Capture& traces = process->traces;
  plat::bt::ResetWorld();
  Check(plat::bt::AddRadio(0x0000A1B2C3D4E5ull, L"radio"), "a local radio");
  Check(bts::Startup(0x0202) == 0, "sockets");
  {
    plat::bt_air::PeerConfig config;
    config.address = kHeadset;
    config.name = "headset";
    config.records = {{plat::bt::Guid::FromShort(0x111E), kHeadsetChannel}};
    std::shared_ptr<plat::bt_air::Peer> headset = plat::bt_air::JoinInMemory(config);
    Check(headset != nullptr, "the headset joins");
    auto driver = plat::bt_peer_interfaces::PeerInterfaces::HandsFreeOf(kHeadset);
    Check(driver != nullptr, "the headset's driver");
    driver->SetRelayAnswer("");
    NullRecipient recipient;
    _QevSocketManager manager;
    _SocketDevice device;
    Check(device.Connect(plat::bt_peer_interfaces::InterfacePath(kHeadset, 0x111E), &recipient,
                         &manager) == 0,
          "the relay device connects");
    Check(driver->WaitForParkedReads(_SocketDevice::kReadSlots), "the device reader waits");

    traces.Clear();
    std::shared_ptr<plat::bt_air::Link> link;
    Check(device.SetSocket(AcceptFromHeadset(*headset, &link)) == 0, "the relay takes the link");
    Check(ReaderWaits(traces), "the socket reader waits");
    size_t i = 0;
    while (i < size) {
      size_t n = data[i++];
      if (n > HFP_RELAY_MAX_DATA) n = HFP_RELAY_MAX_DATA;
      if (n > size - i) n = size - i;
      if (n == 0) continue;
      traces.Clear();
      size_t sent = 0;
      Check(link->Send(data + i, n, &sent) == 0 && sent == n, "the headset sends");
      i += n;
      if (!ReaderWaits(traces)) break;
    }
    // The reader traces its end once: a line seen already stays.
    link->Close();
    Check(Traced(traces, kReaderEnded), "the socket reader ends");
    EndDeviceReader(*driver, traces);
    device.Disconnect();
    headset.reset();
  }
  bts::Cleanup();
  plat::bt::ResetWorld();
  traces.Clear();
  return 0;
}
