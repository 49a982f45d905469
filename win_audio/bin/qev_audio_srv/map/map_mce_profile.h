// MapMceProfile: the service's message-access client towards one phone's
// message-access server (MAS), and through the stack's notification server
// (MNS) the receiver of its event reports. The Plug and Play manager creates
// one per phone whose MAS interface appears; the service makes one of them
// its active message-access device and drives the stack's MAP client
// through it.
//
// Each command checks the service-wide MAP state, installs a request
// (QevMapTimerClass) and calls the stack; the answers come back as events
// through the profile event queue. Commands work only on the active
// profile. One request is pending at a time (the service-wide state keeps
// commands apart); an abort takes the pending slot over and retires the
// aborted request silently.
//
// When the profile goes (its device's removal, the service's stop), every
// request and wait of the application ends at once (MceEndRequests): a
// disconnect as done, anything else unanswered. The link is taken down by
// the profile's own requests, whose ends are not reported.
//
// Locks: m_commandMutex serialises the commands and guards the disconnect's
// flags below; m_requests guards the pending request and the ended requests
// waiting to be joined with a lock of its own, never held while the stack is
// called or a request is joined.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/sync.h"
#include "win_audio/bin/qev_audio_srv/device/profile.h"
#include "win_audio/bin/qev_audio_srv/host/profile_interfaces.h"
#include "win_audio/bin/qev_audio_srv/map/qev_map_timer.h"

class MapMceProfile : public Profile, public MapMceServiceProfile {
 public:
  MapMceProfile(const std::wstring& devicePath,
                plat::devio::NotificationRecipient* notifyRecipient);
  ~MapMceProfile() override;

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

  // Life cycle (MapMceServiceProfile).
  bool MceInit() override;
  bool MceShutdown() override;
  bool MceStart(uint32_t type, MAP_MCE_EVENT_NOTIFY_CB callback, uint8_t* handle) override;
  bool MceStop(uint32_t type, uint8_t* handle) override;
  bool MceTransportClose(uint8_t* handle) override;
  MAP_MCE_EVENT_NOTIFY_CB MceEventCallback(uint32_t type) override;
  uint8_t GetMnsHandle() override { return m_mnsHandle; }
  void SetMasHandle(uint8_t handle) override { m_masHandle = handle; }
  void SetMnsHandle(uint8_t handle) override { m_mnsHandle = handle; }

  // Commands (QevSdkMapCommands).
  uint8_t GetMasHandle() override { return m_masHandle; }
  uint8_t MasRfcommChannel() override { return m_rfcommChannel; }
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

  // What the profile event queue's readers use.
  bool MceRegisterAfterConnect(uint8_t* handle) override;
  bool MceNsSendResponse(uint8_t* handle, uint8_t event, uint8_t response_code,
                         void* data) override;
  bool SignalDisconnectEvent() override;
  void MceEndRequests() override;
  bool WaitForDisconnectEvent();
  void MasLinkEnded() override;

  uint32_t SupportedFeatures() const { return m_supportedFeatures; }

  // The MAS callback hands an event to the pending request; false when
  // there is none (or it has ended), and the event goes to the queue.
  bool HandOverMasEvent(uint8_t event, uint16_t result, const void* data, uint16_t length);
  // A request's thread ends its request: the pending slot is cleared when
  // it still holds it.
  void RequestEnded(QevMapTimerClass* timer);

 private:
  // How a registration's end is reported.
  enum class RegistrationMode { kExplicit, kAfterConnect, kSilent };

  struct RequestKind {
    const char* function;
    std::vector<int32_t> states;  // MAP states the command is allowed in
    bool busy;                    // the request makes the link busy
    MapStateMachine machine;
    // The profile's own request that takes the link down: it also runs
    // while the profile goes, and then its end is not reported.
    bool while_closing = false;
  };
  // Installs a request and runs `stack_call`, which fills the request's
  // context and calls the stack; see the class comment.
  bool RunRequest(const RequestKind& kind, uint8_t* handle,
                  const std::function<uint16_t(MapTimerContext&)>& stack_call);
  bool Register(uint8_t* handle, uint32_t on, RegistrationMode mode);
  // The service, with this profile as its active message-access profile.
  ProfileHost* ActiveService(const char* function);
  // Waits (at most the request time-out) until no request is pending; true
  // when none is.
  bool WaitForNoPendingRequest(ProfileHost& service);
  // Moves a busy link back to OPERATION after a failed request.
  void LeaveBusy(ProfileHost& service, bool busy);
  // The application's disconnect is on its way to its request, or has
  // installed it (or failed): true when the profile's going ended it as
  // done meanwhile (its 243 is queued).
  void EnterDisconnect();
  bool LeaveDisconnect();

  std::mutex m_commandMutex;
  // MceEndRequests ran: no request of the application starts, and every
  // wait of a disconnect ends at once.
  std::atomic<bool> m_closing{false};
  // Under m_commandMutex: an application's disconnect is switching the
  // notifications off and waiting for their link's end, before its own
  // request is pending; and the profile's going has ended it as done.
  bool m_disconnectUnderWay = false;
  bool m_disconnectEnded = false;
  plat::Event m_disconnectEvent{plat::Event::ResetMode::Auto, false};
  // Reset while a suspend's disconnect is taking the link down, set once the
  // link has ended: a resume waits for it before it looks at the state.
  plat::Event m_suspendCloseEnded{plat::Event::ResetMode::Manual, true};
  uint8_t m_rfcommChannel = 0;
  uint32_t m_supportedFeatures = 0;
  uint8_t m_masHandle = 0;
  uint8_t m_mnsHandle = 0;
  // The pending request and the ended ones; last, so that it goes first and
  // the requests it retires find the profile whole.
  QevRequestSlot<QevMapTimerClass> m_requests;
};

// Registers the message-access profile class with the Plug and Play manager.
void RegisterMapMceProfileClass();
