// A profile object for tests of the SDK server: it takes the commands of all
// four profile kinds, records each call with its arguments, and answers with
// results the test sets. Its kind (the one UUID it lists) is chosen at
// construction. It is initialised either on a simulated profile driver
// (Initialize, which learns the remote address and name) or by SetReady.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "win_audio/bin/qev_audio_srv/device/profile.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_device_manager.h"

class FakeProfile : public Profile,
                    public QevSdkA2dpSinkCommands,
                    public QevSdkAvrcpControllerCommands,
                    public QevSdkHfCommands,
                    public QevSdkMapCommands {
 public:
  // uuid16: the service class it lists (0x110B, 0x110F, 0x111E, 0x1133).
  FakeProfile(uint16_t uuid16, const std::wstring& path = L"",
              plat::devio::NotificationRecipient* recipient = nullptr);
  ~FakeProfile() override;

  // Ready without a device (Initialized answers this when set).
  void SetReady(bool ready);
  // Result of every operation from now on (status 0 / true when ok).
  void SetOk(bool ok);
  void SetState(uint32_t state);  // A2DP state and AVRCP connection state
  // Calls so far, each as "Name(arg,...)"; texts as given.
  std::vector<std::string> Calls();

  std::vector<Guid> GetProfileUUIDs() override;
  bool Initialized() const override;
  void EventHandler(const Event*) override {}
  void DeviceIoControlHandler(std::unique_ptr<DeviceIoControlPacket>) override {}

  uint32_t A2dpGetState() override;
  uint32_t A2dpConnect() override;
  uint32_t A2dpDisconnect() override;

  uint32_t AvrcpGetConnState() override;
  bool AvrcpConnect() override { return Record("AvrcpConnect"); }
  bool AvrcpDisconnect() override { return Record("AvrcpDisconnect"); }
  bool Play() override { return Record("Play"); }
  bool Pause() override { return Record("Pause"); }
  bool Stop() override { return Record("Stop"); }
  bool Forward() override { return Record("Forward"); }
  bool Backward() override { return Record("Backward"); }
  bool FastForward(bool pressed) override { return Record("FastForward", pressed); }
  bool Rewind(bool pressed) override { return Record("Rewind", pressed); }
  bool VolumeUp() override { return Record("VolumeUp"); }
  bool VolumeDown() override { return Record("VolumeDown"); }

  uint8_t HfAgChannel() override { return 3; }
  bool HfConnect(uint64_t address, uint8_t channel, uint32_t handle) override;
  bool HfDisconnect(uint32_t handle, uint32_t sleeping) override;
  bool HfDial(uint32_t, const char* number, uint8_t length) override;
  bool HfRedial(uint32_t) override { return Record("HfRedial"); }
  bool HfMemoryDial(uint32_t, const char* index, uint8_t length) override;
  bool HfCallAccept(uint32_t) override { return Record("HfCallAccept"); }
  bool HfCallHangUp(uint32_t) override { return Record("HfCallHangUp"); }
  bool HfCallMerge(uint32_t, uint32_t value) override { return Record("HfCallMerge", value); }
  bool HfCallHold(uint32_t, uint32_t value) override { return Record("HfCallHold", value); }
  bool HfSendDtmf(uint32_t, const char* digits, uint8_t length) override;
  bool HfCreateAudioChannel(uint32_t) override { return Record("HfCreateAudioChannel"); }
  bool HfRemoveAudioChannel(uint32_t) override { return Record("HfRemoveAudioChannel"); }
  bool HfRemoveSelfFromConference(uint32_t) override { return Record("HfRemoveSelf"); }

  uint8_t GetMasHandle() override { return 5; }
  uint8_t MasRfcommChannel() override { return 9; }
  bool MceConnect(uint8_t* handle, const QevSdkMapConnectParams& params) override;
  bool MceDisconnect(uint8_t* handle, uint32_t sx) override;
  bool MceUpdateInbox(uint8_t* handle) override;
  bool MceGetMessageList(uint8_t* handle) override;
  bool MceGetFolderListing(uint8_t* handle) override;
  bool MceSetFolder(uint8_t* handle, const uint8_t* data, uint32_t length) override;
  bool MceMnsServerRegistration(uint8_t* handle, uint32_t on) override;
  bool MceSetMessageStatus(uint8_t* handle, const uint8_t* data, uint32_t length) override;
  bool MceGetMessage(uint8_t* handle, const uint8_t* data, uint32_t length) override;
  bool MceAbort(uint8_t* handle) override;
  bool McePushMessage(uint8_t* handle, const uint8_t* data, uint32_t length) override;

 private:
  bool Record(const std::string& name);
  bool Record(const std::string& name, uint64_t value);
  bool RecordText(const std::string& name, const char* text, uint32_t length);
  bool RecordMap(const std::string& name, const uint8_t* handle, const uint8_t* data = nullptr,
                 uint32_t length = 0);

  const uint16_t uuid16_;
  mutable std::mutex mutex_;
  bool ready_ = false;
  bool ok_ = true;
  uint32_t state_ = 0;
  std::vector<std::string> calls_;
};
