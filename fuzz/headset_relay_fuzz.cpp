// Fuzz target of the headset relay device, from both of its sides. The
// bytes a headset sends on its RFCOMM link reach the relay's socket reader,
// which cuts them into AT commands (each up to and including its CR, one
// message to the hands-free driver; a command too long for a message is
// dropped whole). The driver's messages reach the relay's device reader:
// CONNECT (the relay links to the headset itself when it has no link),
// DISCONNECT, AT text for the headset, any other type, a length the relay
// refuses. The headset here is a peer on the simulated air that listens on
// its hands-free channel (another process's headset comes the same way
// through the air's socket); the driver is the simulated hands-free driver,
// which takes every message, answers none of the commands itself and, while
// it holds its relay slots, refuses the relay's messages once they are full.
//
// Input: steps, each a first byte and what it takes:
//   0 to 150   the headset sends that many bytes (at most what the socket
//              reader takes at once); other values but those below: 150
//   0xF8       the driver sends a message: a type byte, a length byte (the
//              message's length field; above 150 the relay refuses the
//              message and its device reader ends), then that many bytes of
//              text (at most 150)
//   0xF9       the headset's link is lost (the relay's receive fails)
//   0xFA       the headset closes its link
//   0xFB       the headset opens a new link, which the relay takes in place
//              of the one it has
//   0xFC, 0xFD the driver holds its relay slots, takes them again
// The input starts with the headset linked. At its end the driver takes its
// slots, the headset closes its link and the driver ends the device reader.
//
// The readers run on threads of their own; after each step the target waits
// until they have done what the step causes: the socket reader waiting for
// the next bytes or having ended (its trace), the device reader having
// parked its read again or having ended (its trace), a reader whose socket
// the step closed having ended; a link the relay made is taken by the
// headset, the bytes the relay sent the headset are read. The readers'
// traces quote the bytes they received, so the target matches whole trace
// lines (or their starts), not texts a chunk could carry. Each input gets a
// world, a headset and a relay device of its own, so its path does not
// depend on the inputs run before it. The driver's timer that asks for a
// link of the relay's own is armed while waits are long, so it never
// expires within an input; the waits are short afterwards, so the relay's
// retries of a message the driver refuses pass in milliseconds. As the
// input ends, the device reader ends on a message from the driver that it
// does not take; the target waits for it to trace its end before the device
// disconnects.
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
using plat::bt_air::Link;

constexpr plat::bt::Address kHeadset = 0x0000665544332211ull;
constexpr uint8_t kHeadsetChannel = 5;

// The steps' first bytes (HFP_RELAY_MAX_DATA and below: the headset's bytes).
constexpr uint8_t kDriverMessage = 0xF8;
constexpr uint8_t kLinkLost = 0xF9;
constexpr uint8_t kLinkClosed = 0xFA;
constexpr uint8_t kNewLink = 0xFB;
constexpr uint8_t kHoldSlots = 0xFC;
constexpr uint8_t kTakeSlots = 0xFD;

// Wait scales: while the relay device connects, the driver's reconnect timer
// (a second) is armed for months; the relay's retries after it (20 ms for a
// message the driver refuses) take a millisecond.
constexpr uint32_t kTimerHeldOffPercent = 1000000;
constexpr uint32_t kShortWaitsPercent = 1;

// The relay's trace lines: the socket reader's as it waits for bytes and as
// it ends, the device reader's as it parks a read again (the start of the
// line) and as it ends.
std::string RelayLine(const char* fn, const char* text) {
  return std::string(DebugTraceModuleName()) + ": _SocketDevice::" + fn + " " + text;
}
const std::string kReaderWaits =
    RelayLine("XferFromSocketToDevice", "Waiting to receive data from socket.");
const std::string kReaderEnded = RelayLine("XferFromSocketToDevice", "SetEvent succeeded.");
const std::string kDeviceReaderParks =
    RelayLine("XferFromDeviceToSocket", "Replenishing device read for idx:");
const std::string kDeviceReaderEnded = RelayLine("XferFromDeviceToSocket", "SetEvent succeeded.");

class NullRecipient : public plat::devio::NotificationRecipient {
 public:
  void OnDeviceNotification(uint32_t, const plat::devio::DeviceNotification&) override {}
};

// What lives for the whole run: the traces the target waits on.
struct Process {
  plat::debug_output::Capture traces;
  Process() { DebugLevel = TRACE_LEVEL_INFO; }
};

// A link the headset opens to a local channel, accepted here: the accepted
// socket (the headset's end goes to *link).
bts::Socket AcceptFromHeadset(plat::bt_air::Peer& headset, std::shared_ptr<Link>* link) {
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

size_t CountLines(const std::vector<std::string>& traces, const std::string& line) {
  return static_cast<size_t>(std::count(traces.begin(), traces.end(), line));
}

// One input's relay: the headset, its driver and the relay device, and what
// the target knows of the relay's readers. The traces are cleared as each
// step starts, so the lines a wait looks for are the step's own.
class Relay {
 public:
  explicit Relay(plat::debug_output::Capture& traces) : traces_(traces) {
    plat::bt_air::PeerConfig config;
    config.address = kHeadset;
    config.name = "headset";
    config.records = {{plat::bt::Guid::FromShort(0x111E), kHeadsetChannel}};
    config.listen = {kHeadsetChannel};
    headset_ = plat::bt_air::JoinInMemory(config);
    Check(headset_ != nullptr, "the headset joins");
    driver_ = plat::bt_peer_interfaces::PeerInterfaces::HandsFreeOf(kHeadset);
    Check(driver_ != nullptr, "the headset's driver");
    driver_->SetRelayAnswer("");
    plat::SetWaitScalePercent(kTimerHeldOffPercent);
    Check(device_.Connect(plat::bt_peer_interfaces::InterfacePath(kHeadset, 0x111E), &recipient_,
                          &manager_) == 0,
          "the relay device connects");
    Check(
        driver_->WaitForRelayMessages(1) && driver_->WaitForParkedReads(_SocketDevice::kReadSlots),
        "the device reader waits");
    plat::SetWaitScalePercent(kShortWaitsPercent);
    traces_.Clear();
    Check(device_.SetSocket(AcceptFromHeadset(*headset_, &link_)) == 0, "the relay takes the link");
    reader_ = SocketReaderSettles(0, true);
  }

  ~Relay() {
    driver_->HoldRelaySlots(false);
    if (reader_) {
      traces_.Clear();
      link_->Close();
      SocketReadersEnd(1);
      reader_ = false;
    }
    if (device_reader_) EndDeviceReader();
    device_.Disconnect();
    headset_.reset();
  }

  // The headset sends the bytes.
  void HeadsetSends(const uint8_t* bytes, size_t length) {
    if (!reader_) return;  // no link, or one whose reader has ended
    traces_.Clear();
    size_t sent = 0;
    Check(link_->Send(bytes, length, &sent) == 0 && sent == length, "the headset sends");
    reader_ = SocketReaderSettles(0, false);
  }

  // The headset's link goes: lost, or closed by the headset.
  void LinkGoes(bool lost) {
    if (link_ == nullptr) return;
    traces_.Clear();
    if (lost) {
      link_->Lose();
    } else {
      link_->Close();
    }
    link_.reset();
    if (reader_) SocketReadersEnd(1);
    reader_ = false;
  }

  // The headset opens a new link, which the relay takes in place of its own:
  // the old link's reader ends before the new one starts.
  void NewLink() {
    traces_.Clear();
    std::shared_ptr<Link> link;
    Check(device_.SetSocket(AcceptFromHeadset(*headset_, &link)) == 0, "the relay takes the link");
    link_ = std::move(link);
    reader_ = SocketReaderSettles(reader_ ? 1 : 0, true);
  }

  // The driver sends a message: its type and length fields and its text.
  void DriverSends(uint32_t type, uint32_t length, const uint8_t* text, size_t text_length) {
    if (!device_reader_) return;  // nothing reads the driver's messages
    std::array<uint8_t, HFP_RELAY_INDICATION_SIZE> message{};
    plat::bytes::StoreLe32(message.data(), type);
    plat::bytes::StoreLe32(message.data() + 4, length);
    std::copy(text, text + text_length, message.begin() + 8);
    traces_.Clear();
    Check(driver_->SendRelayBytes(message), "the driver's message reaches the device reader");
    Check(traces_.WaitUntil([&](const std::vector<std::string>& lines) {
      for (const std::string& line : lines) {
        if (line.starts_with(kDeviceReaderParks)) return true;
      }
      device_reader_ = !HasLine(lines, kDeviceReaderEnded);
      return !device_reader_;
    }),
          "the device reader takes the message");
    // A link the relay made waits for the headset; what the relay sent the
    // headset is read.
    std::shared_ptr<Link> made;
    const bool linked = headset_->Accept(kHeadsetChannel, &made, 0) == 0;
    if (linked) link_ = std::move(made);
    DrainLink();
    const size_t readers = (reader_ ? 1 : 0) + (linked ? 1 : 0);
    if (!device_reader_ || device_.CurrentSocket() == 0) {
      // The relay closed its socket (a disconnect, or the device reader's
      // end), or a reader it started ended at once: every reader ends.
      SocketReadersEnd(readers);
      reader_ = false;
    } else if (linked) {
      reader_ = SocketReaderSettles(0, true);
    }
  }

  void HoldSlots(bool hold) { driver_->HoldRelaySlots(hold); }

 private:
  // Waits (bounded) until the socket reader the step concerns waits for
  // bytes (true) or has ended (false), with `ended` readers before it having
  // ended in the step. `started`: it started in the step (its first wait is
  // awaited; otherwise the wait after the bytes it received).
  bool SocketReaderSettles(size_t ended, bool started) {
    bool waits = false;
    Check(traces_.WaitUntil([&](const std::vector<std::string>& lines) {
      const size_t ends = CountLines(lines, kReaderEnded);
      waits = ends == ended && HasLine(lines, kReaderWaits);
      return waits || ends > ended;
    }),
          started ? "the socket reader starts" : "the socket reader takes the bytes");
    return waits;
  }

  // Waits (bounded) until `count` socket readers have ended in the step.
  void SocketReadersEnd(size_t count) {
    Check(traces_.WaitUntil([&](const std::vector<std::string>& lines) {
      return CountLines(lines, kReaderEnded) >= count;
    }),
          "the socket reader ends");
  }

  // Reads what has reached the headset (the relay sends on its own thread's
  // call, which has returned when its device reader traces its next read).
  void DrainLink() {
    if (link_ == nullptr) return;
    uint8_t buffer[HFP_RELAY_INDICATION_SIZE];
    size_t received = 0;
    while (link_->Receive(buffer, sizeof buffer, &received, 0) == 0 && received != 0) {
    }
  }

  // Ends the device reader before the device disconnects, and waits until
  // it has ended: the driver hands it a message longer than a message can
  // be, which the reader does not take. It then cancels its other parked
  // reads itself, one after another. (The disconnect's cancel would complete
  // them while the reader already wakes up on the first, and the reader's
  // path would follow which of them it finds still parked.)
  void EndDeviceReader() {
    DriverSends(HFP_RELAY_AT_FOR_HEADSET, HFP_RELAY_MAX_DATA + 1, nullptr, 0);
    Check(!device_reader_, "the device reader ends");
  }

  plat::debug_output::Capture& traces_;
  std::shared_ptr<plat::bt_air::Peer> headset_;
  std::shared_ptr<plat::qevhfp_sim::HfpSimDevice> driver_;
  NullRecipient recipient_;
  _QevSocketManager manager_;
  _SocketDevice device_;
  std::shared_ptr<Link> link_;  // the headset's end of the relay's link, if any
  bool reader_ = false;         // a socket reader runs (and waits for bytes)
  bool device_reader_ = true;   // the device reader runs
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Process* process = new Process();  // lives until the process ends
  plat::debug_output::Capture& traces = process->traces;
  plat::bt::ResetWorld();
  Check(plat::bt::AddRadio(0x0000A1B2C3D4E5ull, L"radio"), "a local radio");
  Check(bts::Startup(0x0202) == 0, "sockets");
  {
    Relay relay(traces);
    size_t i = 0;
    auto take = [&](size_t wanted) {
      const size_t n = wanted <= size - i ? wanted : size - i;
      i += n;
      return n;
    };
    while (i < size) {
      const uint8_t step = data[i++];
      switch (step) {
        case kDriverMessage: {
          const uint8_t type = i < size ? data[i++] : 0;
          const uint8_t length = i < size ? data[i++] : 0;
          const size_t at = i;
          const size_t n = take(length <= HFP_RELAY_MAX_DATA ? length : HFP_RELAY_MAX_DATA);
          relay.DriverSends(type, length, data + at, n);
          break;
        }
        case kLinkLost: relay.LinkGoes(true); break;
        case kLinkClosed: relay.LinkGoes(false); break;
        case kNewLink: relay.NewLink(); break;
        case kHoldSlots: relay.HoldSlots(true); break;
        case kTakeSlots: relay.HoldSlots(false); break;
        default: {
          const size_t at = i;
          const size_t n = take(step <= HFP_RELAY_MAX_DATA ? step : HFP_RELAY_MAX_DATA);
          if (n != 0) relay.HeadsetSends(data + at, n);
          break;
        }
      }
    }
  }
  bts::Cleanup();
  plat::bt::ResetWorld();
  traces.Clear();
  return 0;
}
