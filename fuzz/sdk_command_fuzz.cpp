// Fuzz target of the SDK command handlers behind the frame codec: a client's
// frames (as the pipes server's read threads hand them over) are decoded and
// dispatched to their handlers, which work on the service's device manager
// with one phone whose four profile instances are stand-ins. Device and
// profile commands, reservations by several clients, profile commands with
// the clients' data (dial numbers and DTMF text go through the phone-text
// checks), SDP record and time-out commands all come from the input. No
// pipes server runs, so answers are built but not sent.
//
// The stand-in profiles check that every text reaching them passed the
// checks: only the characters the phone may get, never empty, at most 255.
//
// Input: frames one after another, each a byte whose low two bits are the
// sending client (1 to 4) and a u16 little-endian length, then the frame's
// bytes (its own length field and message, as on the pipe).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/debug_trace.h"
#include "common/sdk_codec.h"
#include "common/sdk_message.h"
#include "common/sdk_phone_text.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_replay.h"
#include "platform/os/bytes.h"
#include "win_audio/bin/qev_audio_srv/device/profile.h"
#include "win_audio/bin/qev_audio_srv/host/qev_sdk_seams.h"
#include "win_audio/bin/qev_audio_srv/host/sdk_profile_commands.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_command_handlers.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_device_manager.h"

namespace {

using fuzz::Check;

constexpr uint64_t kPhone = 0x00A1B2C3D4E5ull;
constexpr uint32_t kProfileTypes[] = {QEV_SDK_PROFILE_A2DP_SINK, QEV_SDK_PROFILE_AVRCP_CONTROLLER,
                                      QEV_SDK_PROFILE_HFP_HANDS_FREE, QEV_SDK_PROFILE_MAP_CLIENT};

void CheckText(const char* text, uint8_t length, bool dtmf) {
  Check(text != nullptr && length != 0, "an empty text reached the profile");
  Check(dtmf ? QevSdkIsValidDtmfDigits(text, length) : QevSdkIsValidDialNumber(text, length),
        "a text the phone must not get reached the profile");
}

void Touch(const uint8_t* data, uint32_t length) {
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; data != nullptr && i < length; ++i)
    sink = static_cast<uint8_t>(sink ^ data[i]);
}

// One stand-in for the four profiles of the phone: every command succeeds.
class StandIn : public Profile,
                public QevSdkA2dpSinkCommands,
                public QevSdkAvrcpControllerCommands,
                public QevSdkHfCommands,
                public QevSdkMapCommands {
 public:
  StandIn() : Profile(L"\\\\?\\fuzz#stand-in", nullptr) {}
  std::vector<Guid> GetProfileUUIDs() override { return {}; }
  bool Initialized() const override { return true; }
  void EventHandler(const Event*) override {}
  void DeviceIoControlHandler(std::unique_ptr<DeviceIoControlPacket>) override {}

  uint32_t A2dpGetState() override { return 4; }
  uint32_t A2dpConnect() override { return 0; }
  uint32_t A2dpDisconnect() override { return 0; }

  uint32_t AvrcpGetConnState() override { return 3; }
  bool AvrcpConnect() override { return true; }
  bool AvrcpDisconnect() override { return true; }
  bool Play() override { return true; }
  bool Pause() override { return true; }
  bool Stop() override { return true; }
  bool Forward() override { return true; }
  bool Backward() override { return true; }
  bool FastForward(bool) override { return true; }
  bool Rewind(bool) override { return true; }
  bool VolumeUp() override { return true; }
  bool VolumeDown() override { return true; }

  uint8_t HfAgChannel() override { return 3; }
  bool HfConnect(uint64_t, uint8_t, uint32_t) override { return true; }
  bool HfDisconnect(uint32_t, uint32_t) override { return true; }
  bool HfDial(uint32_t, const char* number, uint8_t length) override {
    CheckText(number, length, false);
    return true;
  }
  bool HfRedial(uint32_t) override { return true; }
  bool HfMemoryDial(uint32_t, const char* index, uint8_t length) override {
    Touch(reinterpret_cast<const uint8_t*>(index), length);
    return true;
  }
  bool HfCallAccept(uint32_t) override { return true; }
  bool HfCallHangUp(uint32_t) override { return true; }
  bool HfCallMerge(uint32_t, uint32_t) override { return true; }
  bool HfCallHold(uint32_t, uint32_t) override { return true; }
  bool HfSendDtmf(uint32_t, const char* digits, uint8_t length) override {
    CheckText(digits, length, true);
    return true;
  }
  bool HfCreateAudioChannel(uint32_t) override { return true; }
  bool HfRemoveAudioChannel(uint32_t) override { return true; }
  bool HfRemoveSelfFromConference(uint32_t) override { return true; }

  uint8_t GetMasHandle() override { return 0; }
  uint8_t MasRfcommChannel() override { return 4; }
  bool MceConnect(uint8_t*, const QevSdkMapConnectParams&) override { return true; }
  bool MceDisconnect(uint8_t*, uint32_t) override { return true; }
  bool MceUpdateInbox(uint8_t*) override { return true; }
  bool MceGetMessageList(uint8_t*) override { return true; }
  bool MceGetFolderListing(uint8_t*) override { return true; }
  bool MceSetFolder(uint8_t*, const uint8_t* data, uint32_t length) override {
    Touch(data, length);
    return true;
  }
  bool MceMnsServerRegistration(uint8_t*, uint32_t) override { return true; }
  bool MceSetMessageStatus(uint8_t*, const uint8_t* data, uint32_t length) override {
    Touch(data, length);
    return true;
  }
  bool MceGetMessage(uint8_t*, const uint8_t* data, uint32_t length) override {
    Touch(data, length);
    return true;
  }
  bool MceAbort(uint8_t*) override { return true; }
  bool McePushMessage(uint8_t*, const uint8_t* data, uint32_t length) override {
    Touch(data, length);
    return true;
  }
};

struct Service {
  std::shared_ptr<QevSdkDeviceManager> devices = std::make_shared<QevSdkDeviceManager>();
  std::shared_ptr<StandIn> profile = std::make_shared<StandIn>();

  Service() {
    DebugLevel = 0;  // traces are not formatted at all
    SdkDeviceRecord phone;
    phone.DevUid = kPhone;
    phone.SetName("Phone");
    Check(devices->AddDevice(phone) == QEV_SDK_ERR_NONE, "phone added");
    for (uint32_t type : kProfileTypes) {
      Check(devices->AddDeviceProfileInst(kPhone, type, profile) == QEV_SDK_ERR_NONE,
            "profile instance added");
    }
    QevSdkSetDeviceDispatcher(devices);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ForgetCheckedTypes();
  static Service* service = new Service();  // lives until the process ends
  size_t i = 0;
  while (size - i >= 3) {
    const uint32_t client = 1 + (data[i] & 3);
    size_t n = plat::bytes::LoadLe16(data + i + 1);
    i += 3;
    if (n > size - i) n = size - i;
    auto frame = std::make_unique<proxyMessageType>();
    std::memcpy(frame->bytes, data + i, n < kSdkFrameSize ? n : kSdkFrameSize);
    i += n;
    auto message = std::make_unique<SdkMessage>();
    if (QevSdkProxyDecodeMessage(frame.get(), message.get()) != QEV_SDK_ERR_NONE) continue;
    bool handled = false;
    (void)QevSdkDispatchCommand(message.get(), client, &handled);
  }
  // Every input starts with no profile reserved.
  for (uint32_t client = 1; client <= 4; ++client) {
    (void)service->devices->ReleaseClientReservations(client);
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::PlayNamedInputs(*argc, *argv);
  return 0;
}
