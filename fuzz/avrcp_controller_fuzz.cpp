// Fuzz target of the remote-control controller's receive path: its AVCTP
// transport over the simulated profile driver (the phone's L2CAP channel,
// its packets, its connects and disconnects) and the controller acting on
// the AV/C frames that arrive (answers to its registration and commands, the
// phone's own commands, vendor-dependent notifications), with the SDK's
// commands in between.
//
// The driver's events reach the controller on its completion thread; each
// step waits until the controller has handled what it caused (a count of
// handled completions per control code), so a replay takes the same paths.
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
// 48) and ends with the phone closing the channel.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/debug_trace.h"
#include "platform/interfaces/bt_profile_driver.h"
#include "platform/os/devio.h"
#include "platform/sim/bt_profile_driver.h"
#include "win_audio/bin/qev_audio_srv/avrcp/avrcp_controller_profile.h"

namespace {

namespace drv = plat::bt_profile_driver;
constexpr auto kBound = std::chrono::seconds(10);

class Controller : public AvrcpControllerProfile {
 public:
  using AvrcpControllerProfile::AvrcpControllerProfile;

  void DeviceIoControlHandler(std::unique_ptr<DeviceIoControlPacket> packet) override {
    const uint32_t code = packet != nullptr ? packet->m_ioControlCode : 0;
    AvrcpControllerProfile::DeviceIoControlHandler(std::move(packet));
    std::lock_guard<std::mutex> lock(mutex_);
    ++handled_[code];
    changed_.notify_all();
  }
  int Handled(uint32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    return handled_[code];
  }
  // Waits until `count` completions of `code` have been handled; the bound
  // only keeps a broken controller from hanging the run.
  bool WaitHandled(uint32_t code, int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return handled_[code] >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint32_t, int> handled_;  // guarded by mutex_
};

class NullRecipient : public plat::devio::NotificationRecipient {
 public:
  void OnDeviceNotification(uint32_t, const plat::devio::DeviceNotification&) override {}
};

constexpr uint64_t kAddress = 0x0022D0B1FFEEull;
const wchar_t kPath[] =
    L"\\\\?\\bthenum#{0000110c-0000-1000-8000-00805f9b34fb}_vid&0001000f_pid&1200#fuzz&1";

// Kept for the whole process and never destroyed: the event bus and the
// controller's threads may outlive static destruction.
struct Setup {
  std::shared_ptr<drv::ProfileDriverDevice> driver;
  std::shared_ptr<Controller> controller;
  NullRecipient recipient;
  uint16_t channel = 0;
  std::vector<uint8_t> last_sent;

  Setup() {
    DebugLevel = 0;  // traces are not formatted at all
    driver = std::make_shared<drv::ProfileDriverDevice>(kAddress, u"Phone");
    if (plat::devio::RegisterInterface(L"{6994ad04-93ef-11d0-a3cc-00a0c9223196}", kPath, driver,
                                       L"") != 0) {
      std::abort();
    }
    controller = std::make_shared<Controller>(kPath, &recipient);
    if (!controller->Initialize()) std::abort();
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
    const int before = controller->Handled(QEV_IOCTL_L2CAP_CREATE_CHANNEL);
    if (accept) {
      const uint16_t id = Peer().AcceptChannel(mtu);
      if (id != 0) channel = id;
    } else {
      Peer().RejectChannel();
    }
    controller->WaitHandled(QEV_IOCTL_L2CAP_CREATE_CHANNEL, before + 1);
  }

  void Connect() {
    if (controller->AvctpIsConnected()) return;
    if (!Peer().WaitChannelRequest(std::chrono::milliseconds(0))) {
      if (!controller->AvrcpConnect()) return;
    }
    AnswerChannelRequest(true, 48);
  }

  // An event of the driver: waits until the controller has handled it.
  template <typename Cause>
  void Event(Cause cause) {
    const int before = controller->Handled(QEV_IOCTL_L2CAP_RECEIVE_EVENT);
    if (cause()) controller->WaitHandled(QEV_IOCTL_L2CAP_RECEIVE_EVENT, before + 1);
  }

  void PhoneSends(const std::vector<uint8_t>& packet) {
    Event([&] { return Peer().SendData(channel, packet); });
  }

  void PhoneCloses() {
    Event([&] {
      if (!Peer().IsChannelOpen(channel)) return false;
      Peer().CloseChannel(channel);
      return true;
    });
  }

  void PhoneConnects() {
    const int answered = controller->Handled(QEV_IOCTL_L2CAP_CREATE_CHANNEL_RESPONSE);
    uint16_t id = 0;
    Event([&] {
      id = Peer().ConnectChannel(QEV_PSM_AVCTP);
      return true;
    });
    // The controller answers the offer (accepting or refusing it).
    controller->WaitHandled(QEV_IOCTL_L2CAP_CREATE_CHANNEL_RESPONSE, answered + 1);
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
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup();
  Setup& s = *setup;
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
  s.last_sent.clear();
  return 0;
}
