#include "win_audio/bin/qev_audio_srv/device/profile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/os/bytes.h"
#include "platform/os/debug_output.h"
#include "platform/sim/bt_profile_driver.h"

namespace {

namespace devio = plat::devio;
namespace drv = plat::bt_profile_driver;
constexpr auto kBound = std::chrono::seconds(10);

const std::wstring kHfGuid = L"{0000111f-0000-1000-8000-00805f9b34fb}";
const std::wstring kAudioClass = L"{6994ad04-93ef-11d0-a3cc-00a0c9223196}";

std::wstring LocalMfgPath(const std::wstring& address_digits) {
  return L"\\\\?\\bthenum#{0000111f-0000-1000-8000-00805f9b34fb}_localmfg&0002#7&1a2b3c4d&0&" +
         address_digits + L"_c00000000#{0000111f-0000-1000-8000-00805f9b34fb}";
}

class Recipient : public devio::NotificationRecipient {
 public:
  void OnDeviceNotification(uint32_t type, const devio::DeviceNotification& data) override {
    std::lock_guard<std::mutex> lock(mutex);
    seen.emplace_back(type, data.device_type);
  }
  std::mutex mutex;
  std::vector<std::pair<uint32_t, uint32_t>> seen;  // event type, device type
};

struct SeenEvent {
  uint64_t address, major, minor;
};

class TestProfile : public Profile {
 public:
  using Profile::Profile;
  ~TestProfile() override = default;

  std::vector<Guid> GetProfileUUIDs() override { return {Guid::FromShort(0x111E)}; }

  void EventHandler(const Event* event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({event->m_address, event->m_major, event->m_minor});
    cv_.notify_all();
  }

  void DeviceIoControlHandler(std::unique_ptr<DeviceIoControlPacket> packet) override {
    if (on_packet) on_packet(packet.get());
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back(std::move(packet));  // kept (and freed) by the test profile
    cv_.notify_all();
  }

  // Waits until n completions arrived; returns a copy of their pointers.
  std::vector<DeviceIoControlPacket*> WaitPackets(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, kBound, [&] { return packets_.size() >= n; });
    std::vector<DeviceIoControlPacket*> out;
    for (auto& p : packets_) out.push_back(p.get());
    return out;
  }
  bool WaitEvent(uint64_t major, uint64_t minor) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kBound, [&] {
      for (auto& e : events_) {
        if (e.major == major && e.minor == minor) return true;
      }
      return false;
    });
  }
  size_t PacketCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_.size();
  }
  std::vector<SeenEvent> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  std::function<void(DeviceIoControlPacket*)> on_packet;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SeenEvent> events_;
  std::vector<std::unique_ptr<DeviceIoControlPacket>> packets_;
};

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    baseline_ = devio::PendingRequestCount();
    static uint64_t next = 0x0022D0F10000ull;
    address_ = ++next;
    path_ = L"\\\\?\\bthenum#{0000110a-0000-1000-8000-00805f9b34fb}_vid&0001000f_pid&1200#sim&" +
            std::to_wstring(address_);
    driver_ = drv::AddProfileInterface(kAudioClass, path_, address_, u"Test Phone");
    ASSERT_TRUE(driver_);
    profile_ = std::make_shared<TestProfile>(path_, &recipient_);
  }
  void TearDown() override {
    if (profile_) profile_->Shutdown();
    profile_.reset();
    devio::RemoveInterface(path_);
    EXPECT_EQ(devio::PendingRequestCount(), baseline_);
  }
  drv::ProfilePeer& Peer() { return driver_->Peer(); }

  size_t baseline_ = 0;
  uint64_t address_ = 0;
  std::wstring path_;
  Recipient recipient_;
  std::shared_ptr<drv::ProfileDriverDevice> driver_;
  std::shared_ptr<TestProfile> profile_;
};

TEST_F(ProfileTest, InitializeLearnsAddressAndNameAndSubscribes) {
  ASSERT_TRUE(profile_->Initialize(L""));
  EXPECT_TRUE(profile_->Initialized());
  EXPECT_FALSE(profile_->AddressFromPath());
  EXPECT_EQ(profile_->GetRemoteAddress(), address_);
  EXPECT_EQ(profile_->GetRemoteName(), u"Test Phone");
  EXPECT_TRUE(profile_->IsConnected());
  EXPECT_EQ(profile_->GetDevicePath(), path_);

  // Default registrations: majors 0x1, device and profile of its own address.
  EventManager* bus = EventManager::Instance();
  ASSERT_TRUE(bus->SendEvent(
      std::make_unique<Event>(address_ + 1000, EVENT_MAJOR_PROFILE_DEFAULT, 0x8, 0)));
  ASSERT_TRUE(bus->SendEvent(std::make_unique<Event>(address_, EVENT_MAJOR_A2DPPROFILE, 0x1, 0)));
  ASSERT_TRUE(
      bus->SendEvent(std::make_unique<Event>(address_, EVENT_MAJOR_PROFILE_DEFAULT, 0x8, 0)));
  ASSERT_TRUE(bus->SendEvent(
      std::make_unique<Event>(address_, EVENT_MAJOR_DEVICE, EVENT_MINOR_DEVICE_REMOVAL, 0)));
  EXPECT_TRUE(profile_->WaitEvent(EVENT_MAJOR_PROFILE_DEFAULT, 0x8));
  EXPECT_TRUE(profile_->WaitEvent(EVENT_MAJOR_DEVICE, EVENT_MINOR_DEVICE_REMOVAL));
  // An extra registration on request.
  EXPECT_NE(profile_->RegisterForEvents(
                ProfileEventRegistration(address_, EVENT_MAJOR_A2DPPROFILE, EVENT_MINOR_ALL)),
            0u);
  ASSERT_TRUE(bus->SendEvent(std::make_unique<Event>(address_, EVENT_MAJOR_A2DPPROFILE, 0x4, 0)));
  EXPECT_TRUE(profile_->WaitEvent(EVENT_MAJOR_A2DPPROFILE, 0x4));
  profile_->Shutdown();
  for (const auto& e : profile_->Events()) {
    EXPECT_EQ(e.address, address_);
    EXPECT_FALSE(e.major == EVENT_MAJOR_A2DPPROFILE &&
                 e.minor == 0x1);  // before the extra registration
  }
  EXPECT_FALSE(profile_->IsConnected());
}

TEST_F(ProfileTest, RegistersPsmOpensChannelAndWritesToThePeer) {
  ASSERT_TRUE(profile_->Initialize(L""));
  ASSERT_TRUE(profile_->L2capRegisterPsm(QEV_PSM_AVDTP));  // synchronous
  EXPECT_EQ(Peer().RegisteredPsms(), (std::set<uint16_t>{QEV_PSM_AVDTP}));
  EXPECT_EQ(profile_->PacketCount(), 0u);  // a synchronous request reaches no handler

  ASSERT_TRUE(profile_->L2capCreateChannel());
  auto request = Peer().WaitChannelRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->kind, drv::ChannelKind::L2cap);
  EXPECT_EQ(request->psm, QEV_PSM_AVCTP);  // always 0x0017
  uint16_t channel = Peer().AcceptChannel(895);
  auto packets = profile_->WaitPackets(1);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0]->m_ioControlCode, QEV_IOCTL_L2CAP_CREATE_CHANNEL);
  EXPECT_EQ(packets[0]->m_status, 0u);
  EXPECT_EQ(packets[0]->m_bytesReturned, QEV_L2CAP_RECORD_SIZE);
  EXPECT_EQ(plat::bytes::LoadLe16(packets[0]->m_pOutBuffer), channel);
  EXPECT_EQ(plat::bytes::LoadLe16(packets[0]->m_pOutBuffer + 2), 895);

  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(profile_->L2capWrite(channel, data.data(), 1000));
  auto received = Peer().WaitData();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->channel, channel);
  EXPECT_EQ(received->bytes, data);
  packets = profile_->WaitPackets(2);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[1]->m_ioControlCode, QEV_IOCTL_L2CAP_WRITE);
  EXPECT_EQ(packets[1]->m_status, 0u);

  // Refused writes: nothing reaches the driver or the handler.
  plat::debug_output::Capture capture;
  std::vector<uint8_t> too_long(1001);
  EXPECT_FALSE(profile_->L2capWrite(channel, too_long.data(), 1001));
  EXPECT_TRUE(capture.Contains("memcpy_s failed"));
  EXPECT_FALSE(profile_->L2capWrite(channel, data.data(), 0));
  EXPECT_FALSE(profile_->L2capWrite(channel, nullptr, 4));
  EXPECT_EQ(capture.Count("Invalid parameters"), 2u);

  // Closing, and unregistering overlapped this time.
  ASSERT_TRUE(profile_->L2capCloseChannel(channel));
  ASSERT_TRUE(profile_->L2capUnregisterPsm(QEV_PSM_AVDTP, false));
  packets = profile_->WaitPackets(4);
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_FALSE(Peer().IsChannelOpen(channel));
  EXPECT_TRUE(Peer().RegisteredPsms().empty());
  for (auto* p : packets) EXPECT_EQ(p->m_status, 0u);
  EXPECT_EQ(profile_->PacketCount(), 4u);
}

TEST_F(ProfileTest, ContinuousReadersDeliverPeerDataInOrder) {
  ASSERT_TRUE(profile_->Initialize(L""));
  ASSERT_TRUE(profile_->L2capStartContinuousReaders());
  ASSERT_TRUE(profile_->L2capCreateChannel());
  ASSERT_TRUE(Peer().WaitChannelRequest());
  uint16_t channel = Peer().AcceptChannel();
  profile_->WaitPackets(1);
  // More events than readers: each completed reader is replaced at once.
  for (uint8_t i = 0; i < 20; ++i) ASSERT_TRUE(Peer().SendData(channel, {i, 0xEE}));
  auto packets = profile_->WaitPackets(21);
  ASSERT_EQ(packets.size(), 21u);
  for (uint8_t i = 0; i < 20; ++i) {
    DeviceIoControlPacket* p = packets[1 + i];
    EXPECT_EQ(p->m_ioControlCode, QEV_IOCTL_L2CAP_RECEIVE_EVENT);
    EXPECT_TRUE(p->m_continuous);
    EXPECT_EQ(p->m_status, 0u);
    ASSERT_TRUE(IsUsableL2capEventRecord(p->m_pOutBuffer, p->m_bytesReturned));
    EXPECT_EQ(plat::bytes::LoadLe16(p->m_pOutBuffer), QEV_L2CAP_EVT_READ);
    EXPECT_EQ(plat::bytes::LoadLe16(p->m_pOutBuffer + 2), channel);
    EXPECT_EQ(p->m_pOutBuffer[QEV_L2CAP_EVENT_DATA_OFFSET], i) << "completions out of order";
  }
  EXPECT_EQ(driver_->PendingCount(), 4u);  // still four readers pending

  // Stopping them cancels all four and tells the profile's own address.
  profile_->StopContinuousReaders();
  EXPECT_TRUE(profile_->WaitEvent(EVENT_MAJOR_PROFILE, EVENT_MINOR_PROFILE_READERS_STOPPED));
  packets = profile_->WaitPackets(25);
  ASSERT_EQ(packets.size(), 25u);
  for (size_t i = 21; i < 25; ++i) {
    EXPECT_EQ(packets[i]->m_status, plat::ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(packets[i]->m_continuous);
  }
  EXPECT_EQ(driver_->PendingCount(), 0u);
}

TEST_F(ProfileTest, CancelledRequestCompletesAsAbortedAndImmediateOnesStillReachTheHandler) {
  ASSERT_TRUE(profile_->Initialize(L""));
  auto owned = std::make_unique<DeviceIoControlPacket>(
      QEV_IOCTL_L2CAP_CREATE_CHANNEL, QEV_L2CAP_RECORD_SIZE, QEV_L2CAP_RECORD_SIZE, false);
  DeviceIoControlPacket* packet = owned.get();
  ASSERT_TRUE(profile_->SendDeviceIoControl(owned, false));
  EXPECT_EQ(owned, nullptr) << "an accepted overlapped request belongs to the profile";
  ASSERT_TRUE(Peer().WaitChannelRequest());
  EXPECT_TRUE(profile_->CancelDeviceIoControl(packet));
  auto packets = profile_->WaitPackets(1);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], packet);
  EXPECT_EQ(packet->m_status, plat::ERROR_OPERATION_ABORTED);
  // Completed and out of the map: cancelling again does nothing.
  EXPECT_TRUE(profile_->CancelDeviceIoControl(packet));
  EXPECT_FALSE(profile_->CancelDeviceIoControl(nullptr));

  // Completed at once by the driver, still delivered through the completion thread.
  ASSERT_TRUE(profile_->AudioSampleRateChanged(44100));
  packets = profile_->WaitPackets(2);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[1]->m_ioControlCode, QEV_IOCTL_AUDIO_SAMPLE_RATE_CHANGED);
  EXPECT_EQ(packets[1]->m_status, 0u);
  EXPECT_EQ(Peer().SampleRate(), 44100u);

  // A request the driver refuses at once stays with the caller.
  auto refused = std::make_unique<DeviceIoControlPacket>(0x220004, 4, 4, false);
  EXPECT_FALSE(profile_->SendDeviceIoControl(refused, false));
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->m_status, plat::ERROR_INVALID_FUNCTION);
  auto invalid = std::make_unique<DeviceIoControlPacket>(0, 0, 0, false);
  EXPECT_FALSE(profile_->SendDeviceIoControl(invalid, false));
  EXPECT_NE(invalid, nullptr);
}

TEST_F(ProfileTest, AudioChannelWrappers) {
  ASSERT_TRUE(profile_->Initialize(L""));
  uint8_t configuration[QEV_AUDIO_CONFIGURATION_SIZE];
  for (uint32_t i = 0; i < sizeof(configuration); ++i) configuration[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(profile_->AudioSetConfiguration(configuration));
  ASSERT_TRUE(profile_->AudioCreateControlChannel());
  auto request = Peer().WaitChannelRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->kind, drv::ChannelKind::AudioControl);
  EXPECT_EQ(request->psm, QEV_PSM_AVDTP);
  uint16_t control = Peer().AcceptChannel();
  ASSERT_TRUE(profile_->AudioAcceptMediaChannel());
  uint16_t media = Peer().ConnectAudioChannel(drv::ChannelKind::AudioMedia);
  auto packets = profile_->WaitPackets(3);
  ASSERT_EQ(packets.size(), 3u);
  std::map<uint32_t, DeviceIoControlPacket*> by_code;
  for (auto* p : packets) by_code[p->m_ioControlCode] = p;
  EXPECT_EQ(by_code[QEV_IOCTL_AUDIO_SET_CONFIGURATION]->m_status, 0u);
  EXPECT_EQ(plat::bytes::LoadLe16(by_code[QEV_IOCTL_AUDIO_CREATE_CONTROL_CHANNEL]->m_pOutBuffer),
            control);
  EXPECT_EQ(plat::bytes::LoadLe16(by_code[QEV_IOCTL_AUDIO_ACCEPT_MEDIA_CHANNEL]->m_pOutBuffer),
            media);
  EXPECT_EQ(Peer().Configuration(), std::vector<uint8_t>(configuration, configuration + 88));
}

TEST_F(ProfileTest, ShutdownWithRequestsPendingLeavesNothingRunning) {
  ASSERT_TRUE(profile_->Initialize(L""));
  ASSERT_TRUE(profile_->StartContinuousReaders());
  ASSERT_TRUE(profile_->L2capCreateChannel());
  ASSERT_TRUE(profile_->AudioAcceptControlChannel(0));
  ASSERT_TRUE(Peer().WaitChannelRequest());
  EXPECT_EQ(driver_->PendingCount(), 6u);

  // A handler that is still busy when the stop begins holds the stop up.
  plat::Event gate(plat::Event::ResetMode::Manual, false);
  plat::Event entered(plat::Event::ResetMode::Manual, false);
  std::atomic<bool> shutdown_returned{false};
  std::atomic<int> seen_while_busy{-1};
  profile_->on_packet = [&](DeviceIoControlPacket* p) {
    if (p->m_ioControlCode == QEV_IOCTL_L2CAP_CREATE_CHANNEL) {
      entered.Set();
      gate.Wait();
      seen_while_busy = shutdown_returned.load() ? 1 : 0;
    }
  };
  std::thread stopper([&] {
    profile_->Shutdown();
    shutdown_returned = true;
  });
  // The cancelled channel request reaches its handler while the stop runs.
  EXPECT_EQ(entered.Wait(10000), plat::WAIT_OBJECT_0);
  EXPECT_FALSE(shutdown_returned.load());
  gate.Set();
  stopper.join();
  EXPECT_EQ(seen_while_busy.load(), 0);

  // Every request was cancelled, completed by the driver and handed over.
  EXPECT_EQ(driver_->PendingCount(), 0u);
  EXPECT_EQ(devio::PendingRequestCount(), baseline_);
  auto packets = profile_->WaitPackets(6);
  ASSERT_EQ(packets.size(), 6u);
  for (auto* p : packets) EXPECT_EQ(p->m_status, plat::ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(profile_->IsConnected());
  // Stopped: no further requests are taken.
  EXPECT_FALSE(profile_->L2capCreateChannel());
  profile_.reset();  // nothing of the profile runs any more
}

TEST_F(ProfileTest, AtMost62RequestsPending) {
  ASSERT_TRUE(profile_->Initialize(L""));
  for (size_t i = 0; i < Profile::kMaxPendingRequests; ++i) {
    ASSERT_TRUE(profile_->L2capCreateChannel()) << i;
  }
  plat::debug_output::Capture capture;
  EXPECT_FALSE(profile_->L2capCreateChannel());
  EXPECT_TRUE(capture.Contains("Too many pending requests"));
  profile_->Shutdown();
  EXPECT_EQ(profile_->WaitPackets(62).size(), 62u);
}

TEST_F(ProfileTest, DeviceThatCannotBeOpenedTakesTheAddressFromItsPath) {
  auto from_path = std::make_shared<TestProfile>(LocalMfgPath(L"0022d0f1a2b3"), &recipient_);
  ASSERT_TRUE(from_path->Initialize(kHfGuid));
  EXPECT_TRUE(from_path->AddressFromPath());
  EXPECT_EQ(from_path->GetRemoteAddress(), 0x0022D0F1A2B3ull);
  EXPECT_TRUE(from_path->GetRemoteName().empty());
  from_path->Shutdown();

  auto unknown = std::make_shared<TestProfile>(LocalMfgPath(L"0022d0f1a2b3"), &recipient_);
  EXPECT_FALSE(unknown->Initialize(L""));  // no GUID text: the path yields nothing
  unknown->Shutdown();

  // Without a notification recipient the opened device is given up too.
  auto no_recipient = std::make_shared<TestProfile>(path_, nullptr);
  EXPECT_FALSE(no_recipient->Initialize(L""));
  EXPECT_FALSE(no_recipient->IsConnected());
  no_recipient->Shutdown();
}

TEST_F(ProfileTest, RemovedDeviceEndsTheReadersAndNotifiesTheRecipient) {
  ASSERT_TRUE(profile_->Initialize(L""));
  ASSERT_TRUE(profile_->StartContinuousReaders());
  devio::RemoveInterface(path_);
  auto packets = profile_->WaitPackets(4);
  ASSERT_EQ(packets.size(), 4u);
  for (auto* p : packets) EXPECT_EQ(p->m_status, plat::ERROR_OPERATION_ABORTED);
  // The replacements cannot be issued on a removed device: the readers stop.
  EXPECT_TRUE(profile_->WaitEvent(EVENT_MAJOR_PROFILE, EVENT_MINOR_PROFILE_READERS_STOPPED));
  EXPECT_EQ(driver_->PendingCount(), 0u);
  {
    std::lock_guard<std::mutex> lock(recipient_.mutex);
    ASSERT_EQ(recipient_.seen.size(), 1u);
    EXPECT_EQ(recipient_.seen[0].first, devio::DBT_DEVICEREMOVECOMPLETE);
    EXPECT_EQ(recipient_.seen[0].second, devio::DBT_DEVTYP_HANDLE);
  }
  profile_->Shutdown();
  EXPECT_FALSE(profile_->IsConnected());
}

// The test switch: no completion or handler thread; finished requests wait
// for RunPending, which hands them over in issue order in the caller's
// thread (renewing the readers), and a stop shows the cancelled ones there.
TEST_F(ProfileTest, CompletionsRunByTheCallerOnlyWhenItRunsThemInItsThread) {
  struct Switch {
    Switch() { Profile::SetCompletionsRunByCaller(true); }
    ~Switch() { Profile::SetCompletionsRunByCaller(false); }
  } on;
  ASSERT_TRUE(profile_->Initialize(L""));
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> elsewhere{0};
  profile_->on_packet = [&](DeviceIoControlPacket*) {
    if (std::this_thread::get_id() != caller) ++elsewhere;
  };
  ASSERT_TRUE(profile_->StartContinuousReaders());
  ASSERT_TRUE(profile_->L2capCreateChannel());
  ASSERT_TRUE(Peer().WaitChannelRequest());
  const uint16_t channel = Peer().AcceptChannel();
  // More data than readers: two records wait in the driver for renewed readers.
  for (uint8_t i = 0; i < 6; ++i) ASSERT_TRUE(Peer().SendData(channel, {i}));
  EXPECT_EQ(profile_->PacketCount(), 0u) << "nothing runs until the caller runs it";

  EXPECT_EQ(profile_->RunPending(), 7u);
  auto packets = profile_->WaitPackets(7);
  ASSERT_EQ(packets.size(), 7u);
  // Issue order: the four readers, the channel request, the renewed readers.
  std::vector<uint32_t> codes;
  std::vector<uint8_t> data;
  for (auto* p : packets) {
    codes.push_back(p->m_ioControlCode);
    if (p->m_ioControlCode == QEV_IOCTL_L2CAP_RECEIVE_EVENT) {
      data.push_back(p->m_pOutBuffer[QEV_L2CAP_EVENT_DATA_OFFSET]);
    }
  }
  const uint32_t read = QEV_IOCTL_L2CAP_RECEIVE_EVENT;
  EXPECT_EQ(codes, (std::vector<uint32_t>{read, read, read, read, QEV_IOCTL_L2CAP_CREATE_CHANNEL,
                                          read, read}));
  EXPECT_EQ(data, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(driver_->PendingCount(), 4u);  // the readers were renewed
  EXPECT_EQ(profile_->RunPending(), 0u);

  // The stop cancels the four readers and hands them over in this thread.
  profile_->Shutdown();
  packets = profile_->WaitPackets(11);
  ASSERT_EQ(packets.size(), 11u);
  for (size_t i = 7; i < 11; ++i) EXPECT_EQ(packets[i]->m_status, plat::ERROR_OPERATION_ABORTED);
  EXPECT_EQ(elsewhere.load(), 0);
  EXPECT_EQ(driver_->PendingCount(), 0u);
  EXPECT_EQ(devio::PendingRequestCount(), baseline_);

  // Initialised again with the switch off, the threads hand completions over.
  Profile::SetCompletionsRunByCaller(false);
  auto threaded = std::make_shared<TestProfile>(path_, &recipient_);
  ASSERT_TRUE(threaded->Initialize(L""));
  ASSERT_TRUE(threaded->L2capCreateChannel());
  ASSERT_TRUE(Peer().WaitChannelRequest());
  Peer().RejectChannel();
  EXPECT_EQ(threaded->WaitPackets(1).size(), 1u);
  EXPECT_EQ(threaded->RunPending(), 0u);
  threaded->Shutdown();
}

}  // namespace
