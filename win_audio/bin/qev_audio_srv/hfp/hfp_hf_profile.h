// _HfpHfProfile: the service's hands-free unit towards one phone (the audio
// gateway). The Plug and Play manager creates one per phone whose hands-free
// audio-gateway interface appears, in the hands-free role; the service makes
// one of them its active hands-free instance and drives the protocol stack's
// HFP unit through it.
//
// Each call-control command checks the service-wide hands-free state,
// installs a request (QevHfpTimerClass) and asks the HFP unit to send the AT
// command; the outcome comes back as HFP events through the profile event
// queue. One request is outstanding at a time: a command the unit accepts
// retires the request it replaces silently; one it refuses leaves the earlier
// request in place.
//
// Locks: m_commandMutex serialises the commands (installing a request and the
// unit call); m_mutex guards the call values, and m_requests the current
// request and the retired ones with a lock of its own; neither is held while
// the unit is called or a request is joined.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/service_classes.h"
#include "platform/os/sync.h"
#include "win_audio/bin/qev_audio_srv/device/profile.h"
#include "win_audio/bin/qev_audio_srv/hfp/qev_hfp_timer.h"
#include "win_audio/bin/qev_audio_srv/host/profile_interfaces.h"

// The interface class the profile opens its device under.
inline constexpr const wchar_t* kHfpAudioGatewayClass =
    plat::service_class::kText<plat::service_class::kHandsFreeAudioGateway>.data();

class _HfpHfProfile : public Profile, public HfpHfServiceProfile {
 public:
  _HfpHfProfile(const std::wstring& devicePath,
                plat::devio::NotificationRecipient* notifyRecipient);
  ~_HfpHfProfile() override;

  // The Plug and Play manager's initialisation (the argument has no effect).
  using Profile::Initialize;
  bool Initialize(Profile* self);
  std::vector<Guid> GetProfileUUIDs() override;
  bool Initialized() const override;
  void Shutdown() override;
  void EventHandler(const Event* event) override;
  void DeviceIoControlHandler(std::unique_ptr<DeviceIoControlPacket> packet) override;
  bool SuspendForPower(PowerStates& states) override;
  bool ResumeAfterPower(PowerStates& states, const SavedPowerStates& saved) override;

  // Life cycle (HfpHfServiceProfile).
  bool HfInit() override;
  bool HfStart(const std::string& features, const std::string& codecs, uint8_t channel) override;
  bool HfStop() override;
  void HfEndRequests() override;
  uint32_t HfUnitHandle() override { return 0; }
  void SetScoManager(std::weak_ptr<QevScoManagerChannel> manager) override;

  // Commands (QevSdkHfCommands).
  uint8_t HfAgChannel() override { return m_agChannel; }
  bool HfConnect(uint64_t address, uint8_t channel, uint32_t handle) override;
  bool HfDisconnect(uint32_t handle, uint32_t sleeping) override;
  bool HfDial(uint32_t handle, const char* number, uint8_t length) override;
  bool HfRedial(uint32_t handle) override;
  bool HfMemoryDial(uint32_t handle, const char* index, uint8_t length) override;
  bool HfCallAccept(uint32_t handle) override;
  bool HfCallHangUp(uint32_t handle) override;
  bool HfCallMerge(uint32_t handle, uint32_t value) override;
  bool HfCallHold(uint32_t handle, uint32_t value) override;
  bool HfSendDtmf(uint32_t handle, const char* digits, uint8_t length) override;
  bool HfCreateAudioChannel(uint32_t handle) override;
  bool HfRemoveAudioChannel(uint32_t handle) override;
  bool HfRemoveSelfFromConference(uint32_t handle) override;
  bool HfQueryIndicators(uint32_t handle);
  bool HfQueryResponseHold(uint32_t handle);

  // What the profile event queue's readers use (HfpHfServiceProfile).
  bool SignalConnectEvent() override;
  bool HfScoInterface(const HfpScoData& request) override;
  bool SendConnectIndicator() override;
  bool SendDisconnectIndicator() override;
  bool HfCodecNegotiation(uint32_t handle) override;
  uint32_t Call() override;
  uint32_t CallHeld() override;
  uint32_t CallSetup() override;
  void SetCall(uint32_t value) override;
  void SetCallHeld(uint32_t value) override;
  void SetCallSetup(uint32_t value) override;
  void SetCallWaiting(bool waiting) override;
  void SetCodec(uint8_t codec) override;

  bool WaitForConnectEvent();

  // The HFP unit's callback hands an event to the current request, or
  // queues it as unsolicited when there is none or the event is one that
  // always is. Blocks until the request's machine has run on it.
  void DeliverUnitEvent(uint8_t event, uint16_t result, const void* data, uint16_t length);
  // The request's thread ends its request: the current request is cleared
  // when it is still that one.
  void RequestEnded(QevHfpTimerClass* timer);

  // Values the request machines keep.
  void SetIndicatorSnapshot(const uint8_t* values);  // 8 bytes, null clears
  void SetResponseHoldSupported(bool supported);
  uint32_t AgSupportedFeatures() const { return m_agFeatures; }
  uint8_t Codec();
  bool CallWaiting();

 private:
  // Installs a new request and runs `unit_call`; see the class comment.
  // False (and 242 sent through the service) when the unit refuses.
  template <typename UnitCall>
  bool RunRequest(const char* function, uint32_t request_code, uint8_t first_state,
                  HfpStateMachine machine, uint32_t handle, UnitCall unit_call);
  // The service and its active hands-free profile must be this one's way in.
  bool CheckState(const char* function, std::initializer_list<int32_t> allowed);
  // A multiparty command (AT+CHLD=n) as a request; `failure` is traced when
  // the unit refuses it.
  bool MultipartyCommand(const char* function, uint32_t handle, uint8_t command,
                         const char* failure);
  // A response-and-hold command (AT+BTRH=n) as a request; on success the
  // incoming call counts as held or not (`held_after`).
  bool ResponseHoldCommand(const char* function, uint32_t handle, uint8_t first_state,
                           uint8_t command, bool held_after);
  bool SendScoCode(uint32_t code);
  // A command with nothing to ask of the phone: queues its end (243).
  bool CompleteAtOnce(const char* function);

  std::mutex m_commandMutex;
  std::mutex m_mutex;
  std::atomic<bool> m_closing{false};  // HfEndRequests ran: nothing new starts
  std::weak_ptr<QevScoManagerChannel> m_scoManager;
  plat::Event m_connectEvent{plat::Event::ResetMode::Auto, false};
  // Reset while a suspend's disconnect is taking the link down, set once the
  // unit has reported the link's end: a resume waits for it before it looks
  // at the state, as the unit takes no new link until the old one is gone.
  plat::Event m_suspendLinkEnded{plat::Event::ResetMode::Manual, true};
  uint8_t m_agChannel = 0;
  uint16_t m_agFeatures = 0;
  std::array<uint8_t, 8> m_indicators{};
  uint8_t m_codec = 0;
  uint32_t m_callHeld = 0;
  uint32_t m_call = 0;
  uint32_t m_callSetup = 0;
  bool m_callWaiting = false;
  bool m_responseHoldSupported = false;
  bool m_incomingCallHeld = false;
  // The current request and the retired ones; last, so that it goes first
  // and the requests it retires find the profile whole.
  QevRequestSlot<QevHfpTimerClass> m_requests;
};

// Registers the hands-free profile class with the Plug and Play manager.
void RegisterHfpHfProfileClass();
