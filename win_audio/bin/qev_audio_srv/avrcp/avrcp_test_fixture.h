// The remote-control controller's tests: a controller on a simulated profile
// driver whose peer plays the phone, with the completions it handled and the
// events it published on the bus recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/os/bytes.h"
#include "platform/os/debug_output.h"
#include "platform/os/devio.h"
#include "platform/sim/bt_profile_driver.h"
#include "win_audio/bin/qev_audio_srv/avrcp/avrcp_controller_profile.h"

namespace avrcp_test {

namespace drv = plat::bt_profile_driver;
using Bytes = std::vector<uint8_t>;
constexpr auto kBound = std::chrono::seconds(10);
inline const std::wstring kAudioClass = L"{6994ad04-93ef-11d0-a3cc-00a0c9223196}";

// The controller, counting the completions it has handled by control code.
class TestController : public AvrcpControllerProfile {
 public:
  using AvrcpControllerProfile::AvctpSendMsg;
  using AvrcpControllerProfile::AvrcpControllerProfile;

  void DeviceIoControlHandler(std::unique_ptr<DeviceIoControlPacket> packet) override {
    const uint32_t code = packet != nullptr ? packet->m_ioControlCode : 0;
    AvrcpControllerProfile::DeviceIoControlHandler(std::move(packet));
    std::lock_guard<std::mutex> lock(mutex_);
    ++handled_[code];
    cv_.notify_all();
  }
  // Waits until `count` completions of `code` have been handled.
  bool WaitHandled(uint32_t code, int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kBound, [&] { return handled_[code] >= count; });
  }
  int Handled(uint32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    return handled_[code];
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<uint32_t, int> handled_;  // guarded by mutex_
};

// What the controller published: (minor, play status or -1).
struct Published {
  uint64_t minor;
  int64_t status;
  bool operator==(const Published&) const = default;
};

class BusRecorder {
 public:
  void Start(uint64_t address) {
    handle_ = EventManager::Instance()->RegisterForEvents(
        EventRegistration(address, EVENT_MAJOR_AVRCPPROFILE, EVENT_MINOR_ALL, &Record, this));
  }
  void Stop() {
    if (handle_ != 0) EventManager::Instance()->UnregisterForEvents(handle_);
    handle_ = 0;
  }
  std::vector<Published> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Waits until `count` events of the minor (and status, when not -1) arrived.
  bool WaitFor(uint64_t minor, int64_t status = -1, size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kBound, [&] {
      size_t n = 0;
      for (const Published& e : events_) {
        if (e.minor == minor && (status < 0 || e.status == status)) ++n;
      }
      return n >= count;
    });
  }

 private:
  static void Record(const Event* event, void* context) {
    auto* self = static_cast<BusRecorder*>(context);
    const int64_t status =
        event->m_length == 4 ? plat::bytes::LoadLe32(event->m_pData) : int64_t{-1};
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.push_back({event->m_minor, status});
    self->cv_.notify_all();
  }

  uint64_t handle_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Published> events_;  // guarded by mutex_
};

class NullRecipient : public plat::devio::NotificationRecipient {
 public:
  void OnDeviceNotification(uint32_t, const plat::devio::DeviceNotification&) override {}
};

// `head` then `tail`, in room reserved first: GCC 12 reports spurious bounds
// errors when a small vector of known size grows by insert.
inline Bytes Joined(std::initializer_list<uint8_t> head, std::span<const uint8_t> tail) {
  Bytes b;
  b.reserve(head.size() + tail.size());
  b.assign(head);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}
// The vendor-dependent header of an answer of `type` with `pdu`, then the parameters.
inline Bytes VendorFrame(uint8_t type, uint8_t pdu, const Bytes& parameters) {
  return Joined({type, 0x48, 0x00, 0x00, 0x19, 0x58, pdu, 0x00, 0x00,
                 static_cast<uint8_t>(parameters.size())},
                parameters);
}
// A playback-status notification answer.
inline Bytes PlaybackNotification(uint8_t type, uint8_t status) {
  return VendorFrame(type, 0x31, {0x01, status});
}
// One single AVCTP packet around a frame (a response unless `command`).
inline Bytes Single(uint8_t label, const Bytes& frame, bool command = false) {
  return Joined({static_cast<uint8_t>(label << 4 | (command ? 0 : 2)), 0x11, 0x0E}, frame);
}
// The registration the controller sends, as a single packet with its label.
inline Bytes RegistrationPacket(uint8_t label) {
  return Single(
      label, {0x03, 0x48, 0x00, 0x00, 0x19, 0x58, 0x31, 0x00, 0x00, 0x05, 0x01, 0, 0, 0, 0}, true);
}

// One controller per test on its own simulated remote device, initialised;
// its first channel request (made by Initialize) is left to the test.
class AvrcpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static uint64_t next = 0x0022D0B10000ull;
    address_ = ++next;
    path_ = L"\\\\?\\bthenum#{0000110c-0000-1000-8000-00805f9b34fb}_vid&0001000f_pid&1200#avrcp&" +
            std::to_wstring(address_);
    driver_ = std::make_shared<drv::ProfileDriverDevice>(address_, u"Phone");
    ASSERT_EQ(plat::devio::RegisterInterface(kAudioClass, path_, driver_, L""), 0u);
    bus_.Start(address_);
    controller_ = std::make_shared<TestController>(path_, &recipient_);
    ASSERT_TRUE(controller_->Initialize());
    ASSERT_TRUE(bus_.WaitFor(EVENT_MINOR_AVRCP_DISCONNECTED));
  }
  void TearDown() override {
    if (controller_) controller_->Shutdown();
    controller_.reset();
    bus_.Stop();
    plat::devio::RemoveInterface(path_);
  }

  drv::ProfilePeer& Peer() { return driver_->Peer(); }

  // The phone accepts the controller's channel request; waits until the
  // controller has handled it. Returns the channel.
  uint16_t AcceptOutgoing(uint16_t mtu = 48) {
    const int before = controller_->Handled(QEV_IOCTL_L2CAP_CREATE_CHANNEL);
    const auto request = Peer().WaitChannelRequest();
    EXPECT_TRUE(request.has_value());
    if (request) {
      EXPECT_EQ(request->psm, QEV_PSM_AVCTP);
    }
    const uint16_t channel = Peer().AcceptChannel(mtu);
    EXPECT_TRUE(controller_->WaitHandled(QEV_IOCTL_L2CAP_CREATE_CHANNEL, before + 1));
    return channel;
  }
  // The phone refuses the controller's channel request.
  void RefuseOutgoing() {
    const int before = controller_->Handled(QEV_IOCTL_L2CAP_CREATE_CHANNEL);
    ASSERT_TRUE(Peer().WaitChannelRequest().has_value());
    Peer().RejectChannel();
    ASSERT_TRUE(controller_->WaitHandled(QEV_IOCTL_L2CAP_CREATE_CHANNEL, before + 1));
  }
  // Connected through the controller's own request, its registration taken.
  uint16_t Connect() {
    const uint16_t channel = AcceptOutgoing();
    EXPECT_TRUE(controller_->AvctpIsConnected());
    const auto registration = Peer().WaitData();
    EXPECT_TRUE(registration.has_value());
    if (registration) {
      EXPECT_EQ(registration->channel, channel);
    }
    return channel;
  }
  // The phone sends one packet; waits until the controller has handled it.
  void Send(uint16_t channel, const Bytes& packet) {
    const int before = controller_->Handled(QEV_IOCTL_L2CAP_RECEIVE_EVENT);
    ASSERT_TRUE(Peer().SendData(channel, packet));
    ASSERT_TRUE(controller_->WaitHandled(QEV_IOCTL_L2CAP_RECEIVE_EVENT, before + 1));
  }
  // What the controller wrote since the last call; the driver takes writes
  // at once, so nothing is left to wait for.
  std::vector<Bytes> Written() {
    std::vector<Bytes> out;
    while (auto data = Peer().WaitData(std::chrono::milliseconds(0))) out.push_back(data->bytes);
    return out;
  }
  std::vector<int64_t> Statuses() {
    std::vector<int64_t> out;
    for (const Published& e : bus_.Events()) {
      if (e.minor == EVENT_MINOR_AVRCP_PLAY_STATUS_CHANGED) out.push_back(e.status);
    }
    return out;
  }

  uint64_t address_ = 0;
  std::wstring path_;
  NullRecipient recipient_;
  BusRecorder bus_;
  std::shared_ptr<drv::ProfileDriverDevice> driver_;
  std::shared_ptr<TestController> controller_;
};

}  // namespace avrcp_test
