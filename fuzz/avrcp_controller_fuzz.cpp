// Fuzz target of the remote-control controller's receive path: its AVCTP
// transport over the simulated profile driver (the phone's L2CAP channel,
// its packets, its connects and disconnects) and the controller acting on
// the AV/C frames that arrive (answers to its registration and commands, the
// phone's own commands, vendor-dependent notifications), with the SDK's
// commands in between.
//
// The profile's completions and the event bus run in the target's thread
// (their test switches): after each step the target hands over every
// finished request and delivers every event before it goes on, so nothing
// of the controller runs between steps or after an input, and a replay takes
// the same paths.
//
// Input: steps, each a byte (its value modulo 6) and operands:
//   0: one AVCTP packet from the phone: a length byte, the bytes
//   1: the phone answers the controller's last packet: a length byte and the
//      AV/C frame, sent as one single packet with that packet's label
//   2: the SDK command chosen by the next byte
//   3: the phone closes the channel
//   4: the phone opens a channel towards the controller
//   5: the phone answers the controller's channel request: the next byte's
//      low bit refuses, the rest is the MTU
// Every input starts connected through the controller's own request (MTU
// 48) and ends with the phone closing the channel and the controller shut
// down.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/debug_trace.h"
#include "fuzz/fuzz_replay.h"
#include "platform/interfaces/bt_profile_driver.h"
#include "platform/os/devio.h"
#include "platform/sim/bt_profile_driver.h"
#include "win_audio/bin/qev_audio_srv/avrcp/avrcp_controller_profile.h"
#include "win_audio/bin/qev_audio_srv/device/event_manager.h"
#include "win_audio/bin/qev_audio_srv/device/profile.h"

namespace {

namespace drv = plat::bt_profile_driver;

class NullRecipient : public plat::devio::NotificationRecipient {
 public:
  void OnDeviceNotification(uint32_t, const plat::devio::DeviceNotification&) override {}
};

constexpr uint64_t kAddress = 0x0022D0B1FFEEull;
const wchar_t kPath[] =
    L"\\\\?\\bthenum#{0000110c-0000-1000-8000-00805f9b34fb}_vid&0001000f_pid&1200#fuzz&1";

// One phone, one controller and one event bus for each input, so that an
// input's path does not depend on the inputs run before it.
EventManager* FreshBus() {
  EventManager* bus = EventManager::Instance();
  bus->SetDeliveryByCaller(true);
  return bus;
}

struct Session {
  EventManager* bus = FreshBus();
  NullRecipient recipient;
  std::shared_ptr<drv::ProfileDriverDevice> driver;
  std::shared_ptr<AvrcpControllerProfile> controller;
  uint16_t channel = 0;
  std::vector<uint8_t> last_sent;

  Session() {
    driver = std::make_shared<drv::ProfileDriverDevice>(kAddress, u"Phone");
    if (plat::devio::RegisterInterface(L"{6994ad04-93ef-11d0-a3cc-00a0c9223196}", kPath, driver,
                                       L"") != 0) {
      std::abort();
    }
    controller = std::make_shared<AvrcpControllerProfile>(kPath, &recipient);
    if (!controller->Initialize()) std::abort();
    Settle();
  }
  ~Session() {
    controller->Shutdown();
    Settle();
    controller.reset();
    plat::devio::RemoveInterface(kPath);
    EventManager::CleanUp();
  }

  // Runs what the last step caused: the controller's finished requests and
  // the events, and what they cause in turn, until nothing is left.
  void Settle() {
    while (controller->RunPending() + bus->DeliverPending() != 0) {
    }
  }
  drv::ProfilePeer& Peer() { return driver->Peer(); }

  void TakeWritten() {
    while (auto data = Peer().WaitData(std::chrono::milliseconds(0))) {
      if (!data->bytes.empty()) last_sent = std::move(data->bytes);
    }
  }

  // The phone answers the controller's oldest channel request.
  void AnswerChannelRequest(bool accept, uint16_t mtu) {
    if (!Peer().WaitChannelRequest(std::chrono::milliseconds(0))) return;
    if (accept) {
      const uint16_t id = Peer().AcceptChannel(mtu);
      if (id != 0) channel = id;
    } else {
      Peer().RejectChannel();
    }
    Settle();
  }

  void Connect() {
    if (controller->AvctpIsConnected()) return;
    if (!Peer().WaitChannelRequest(std::chrono::milliseconds(0))) {
      if (!controller->AvrcpConnect()) return;
      Settle();
    }
    AnswerChannelRequest(true, 48);
  }

  void PhoneSends(const std::vector<uint8_t>& packet) {
    Peer().SendData(channel, packet);
    Settle();
  }

  void PhoneCloses() {
    if (Peer().IsChannelOpen(channel)) Peer().CloseChannel(channel);
    Settle();
  }

  // The controller answers the offer (accepting or refusing it).
  void PhoneConnects() {
    const uint16_t id = Peer().ConnectChannel(QEV_PSM_AVCTP);
    Settle();
    if (Peer().IsChannelOpen(id)) channel = id;
  }

  void Command(uint8_t choice) {
    switch (choice % 13) {
      case 0: controller->Play(); break;
      case 1: controller->Pause(); break;
      case 2: controller->Stop(); break;
      case 3: controller->Forward(); break;
      case 4: controller->Backward(); break;
      case 5: controller->FastForward((choice & 0x80) != 0); break;
      case 6: controller->Rewind((choice & 0x80) != 0); break;
      case 7: controller->VolumeUp(); break;
      case 8: controller->VolumeDown(); break;
      case 9: (void)controller->AvrcpGetPlayStatus(); break;
      case 10: (void)controller->AvrcpGetConnState(); break;
      case 11: controller->AvrcpConnect(); break;
      default: controller->AvrcpDisconnect(); break;
    }
    Settle();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ForgetCheckedTypes();
  static const bool once = [] {
    DebugLevel = 0;  // traces are not formatted at all
    Profile::SetCompletionsRunByCaller(true);
    return true;
  }();
  (void)once;
  Session s;
  s.Connect();
  s.TakeWritten();
  size_t i = 0;
  while (i < size) {
    const uint8_t step = data[i++];
    const uint8_t arg = i < size ? data[i++] : 0;
    switch (step % 6) {
      case 0: {
        const size_t n = arg <= size - i ? arg : size - i;
        s.PhoneSends(std::vector<uint8_t>(data + i, data + i + n));
        i += n;
        break;
      }
      case 1: {
        const size_t n = arg <= size - i ? arg : size - i;
        const uint8_t label = s.last_sent.empty() ? 0 : static_cast<uint8_t>(s.last_sent[0] >> 4);
        std::vector<uint8_t> packet = {static_cast<uint8_t>(label << 4 | 2), 0x11, 0x0E};
        packet.insert(packet.end(), data + i, data + i + n);
        i += n;
        s.PhoneSends(packet);
        break;
      }
      case 2: s.Command(arg); break;
      case 3: s.PhoneCloses(); break;
      case 4: s.PhoneConnects(); break;
      default: s.AnswerChannelRequest((arg & 1) == 0, static_cast<uint16_t>(arg >> 1)); break;
    }
    s.TakeWritten();
  }
  s.PhoneCloses();
  s.TakeWritten();
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::PlayNamedInputs(*argc, *argv);
  return 0;
}
