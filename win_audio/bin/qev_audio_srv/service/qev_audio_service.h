// QevAudioService: the service object of the program. It starts the local
// audio service, the protocol stack, the device notifications and, on a
// worker, the hands-free side; it stops them again; it routes device and
// power events; and it configures the audio role of every paired device.
//
// Start and stop of the hands-free side go through one lock with the states
// stopped, starting, running and stopping: a radio arrival never starts it
// twice, and a stop waits for a queued start, which then starts nothing.
// The parts of the hands-free side are started and shut down under that
// lock: their own threads must not wait for the service's start/stop state
// (HandsFreeSideState, HandsFreeInitialized) while they are being shut down.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/bt/bt.h"
#include "platform/os/service.h"
#include "platform/os/service_classes.h"
#include "win_audio/bin/qev_audio_srv/ServiceBase/ServiceBase.h"
#include "win_audio/bin/qev_audio_srv/host/profile_host.h"
#include "win_audio/bin/qev_audio_srv/host/profile_interfaces.h"
#include "win_audio/bin/qev_audio_srv/host/profile_states.h"
#include "win_audio/bin/qev_audio_srv/service/hands_free_subsystems.h"
#include "win_audio/bin/qev_audio_srv/service/profile_event_queue.h"
#include "win_audio/bin/qev_audio_srv/service/serial_worker.h"
#include "win_audio/bin/qev_audio_srv/service/stack_initializer.h"
#include "win_audio/bin/qev_audio_srv/service/work_queue.h"

// Service name, event source and dispatcher entry name.
inline constexpr const wchar_t* kQevServiceName = L"QevAudioSrv";
// The local Bluetooth audio service.
inline constexpr const wchar_t* kLocalAudioServiceName = L"QevA2DPSrv";
extern const plat::bt::Guid kLocalAudioServiceClass;  // {e259d0d4-5883-4ba2-b8c2-267707153135}
extern const plat::bt::Guid kAvrcpInterfaceClass;     // of service_class::kAvRemoteControl

// Role masks read from the role file.
inline constexpr uint16_t kRoleMaskAudioGateway = 0x3;
inline constexpr uint16_t kRoleMaskHandsFree = 0xC;

// Remote profile mask bits.
inline constexpr uint32_t kRemoteA2dpSource = 0x1;   // kAudioSource: the PC can be its sink
inline constexpr uint32_t kRemoteA2dpSink = 0x2;     // kAudioSink
inline constexpr uint32_t kRemoteAvrcpTarget = 0x4;  // kAvRemoteControlTarget
inline constexpr uint32_t kRemoteAvrcp = 0x8;        // kAvRemoteControl
inline constexpr uint32_t kRemoteHfpAg = 0x10;       // kHandsFreeAudioGateway

// The folder that stands for the Windows directory: "<state root>/Windows"
// unless overridden. The role file is "System32/hfevaluator.txt" below it.
std::string WindowsDirectory();
void SetWindowsDirectoryOverride(const std::string& path);  // empty: default
std::string RoleFilePath();

class QevAudioService : public CServiceBase, public ProfileHost {
 public:
  enum class HandsFreeState { Stopped, Starting, Running, Stopping };

  // Null arguments take the defaults: no wired subsystems (the program
  // passes MakeDefaultHandsFreeSubsystems of program/), MakeDefaultStackInitializer,
  // MakeDefaultWorkQueue.
  explicit QevAudioService(std::unique_ptr<HandsFreeSubsystems> subsystems = nullptr,
                           std::unique_ptr<StackInitializer> stack = nullptr,
                           std::unique_ptr<WorkQueue> work_queue = nullptr);
  ~QevAudioService() override;

  static QevAudioService* AcquireInstance();

  void OnStart(uint32_t argc, wchar_t** argv) override;
  void OnStop() override;
  void OnDeviceEvent(uint32_t control, uint32_t event_type, void* event_data) override;
  void OnPowerEvent(uint32_t control, uint32_t event_type, void* event_data) override;

  uint32_t ExternLibraryInitialize();
  void RegisterHandle();
  static uint32_t HfEvaluatorMask(const std::string& path, uint16_t* role_mask);
  static bool BluetoothStackLoaded();
  static bool EnableLoadDriverPrivilege();
  static uint32_t UpdateLocalAudioService(bool withdraw);
  static bool LocalAudioServiceDevicePresent();
  static void RemoveLocalAudioServiceDevices();
  void QueueHfpInitialization();

  // Called by the Plug and Play manager around suspend and resume.
  void PowerStateChangeExitS0(uint32_t event_type, void* event_data);
  void PowerStateChangeEnterS0(uint32_t event_type, void* event_data);

  // Audio roles of the paired devices.
  uint32_t SetProfileMask();
  int32_t GetRemoteProfileMask(plat::bt::RadioHandle radio, const plat::bt::DeviceInfo* device,
                               uint32_t* mask);
  int32_t SetSinkProfileSupport(plat::bt::RadioHandle radio, const plat::bt::DeviceInfo* device);
  int32_t SetSourceProfileSupport(plat::bt::RadioHandle radio, const plat::bt::DeviceInfo* device);
  uint32_t SetProfileSupport(plat::bt::RadioHandle radio, const plat::bt::DeviceInfo* device,
                             const plat::bt::Guid& service_class, bool enable);
  std::atomic<bool>& AllowSinkProfileFlag() { return m_allowSink; }

  uint16_t RoleMask() const { return m_roleMask; }
  HandsFreeState HandsFreeSideState() const;
  bool HandsFreeInitialized() const;

  // ---- Service-wide profile states, request time-out, active instances ----
  // The profiles, the Plug and Play manager, the SDK command handlers and the
  // profile event queue's readers use these from their own threads. Results
  // are 0, 0x80004005 or 0x80070057 unless said otherwise.

  // The request time-out of every hands-free and message-access request, in
  // milliseconds; SetTimeout takes seconds (at least 5, at most 4,294,967).
  uint32_t GetTimeout() const override;
  uint32_t SetTimeout(uint32_t seconds);

  int32_t HfpHfState() const override { return m_hfpState.Get(); }
  int32_t MapMceState() const override { return m_mapState.Get(); }
  // The states a suspend found, read back at the resume (both on the
  // control-handler thread).
  uint32_t& SavedHfpHfState() { return m_savedHfpState; }
  uint32_t& SavedMapMceState() { return m_savedMapState; }
  int32_t MapMnsState() const override { return m_mnsState.Get(); }
  int32_t ScoManagerState() const override { return m_scoState.Get(); }
  uint32_t HfTransitionState(int32_t target) override;
  uint32_t MceTransitionState(int32_t target) override;
  uint32_t MnsTransitionState(int32_t target) override;
  uint32_t ScoManagerTransitionState(int32_t target) override;
  uint32_t HfValidTransitionState(int32_t current, int32_t target) const;
  uint32_t MceValidTransitionState(int32_t current, int32_t target) const;
  uint32_t MnsValidTransitionState(int32_t current, int32_t target) const;
  uint32_t ScoManagerValidTransitionState(int32_t current, int32_t target) const;
  // The families themselves, for changes that apply only from some states.
  ProfileStateFamily& HfStates() override { return m_hfpState; }
  ProfileStateFamily& MceStates() { return m_mapState; }
  ProfileStateFamily& MnsStates() { return m_mnsState; }
  ProfileStateFamily& ScoStates() { return m_scoState; }
  // An unregistration from the SCO manager that a disconnect held back
  // while the audio's channel was open, sent once the channel has closed.
  // Set, taken and dropped by the profile event queue's reader; a new SCO
  // manager drops it.
  void HoldScoUnregistration(bool held) { m_scoUnregistrationHeld = held; }
  bool TakeHeldScoUnregistration() { return m_scoUnregistrationHeld.exchange(false); }

  // The active hands-free profile: made active and started (features text,
  // codec-list text, RFCOMM channel of the phone's audio gateway), stopped.
  uint32_t HfpHfInitialize(Profile* profile, const std::string& features, const std::string& codecs,
                           uint8_t channel) override;
  uint32_t HfpHfUninitialize(Profile* profile) override;
  uint64_t ActiveHfAddress() const override { return m_activeHfAddress.load(); }
  std::shared_ptr<HfpHfServiceProfile> HfpHfInstance() override;
  static std::shared_ptr<HfpHfServiceProfile> GetHfpHfInstance();
  // Post a connect or disconnect of the active hands-free profile to the
  // service's worker and return at once: 0, or 87 without an active profile.
  uint32_t HfpHfConnectAsync();
  uint32_t HfpHfDisconnectAsync();
  static void HfpHfConnectSync(const std::shared_ptr<HfpHfServiceProfile>& profile);
  static void HfpHfDisconnectSync(const std::shared_ptr<HfpHfServiceProfile>& profile);

  // The active message-access profile: made active and its MAS client (and,
  // when the remote supports notifications, the MNS server) started; the
  // instance handles go to *mas_handle and *mns_handle.
  uint32_t MapMceInitialize(Profile* profile, uint8_t* mas_handle, uint8_t* mns_handle) override;
  uint32_t MapMceUninitialize(Profile* profile) override;
  uint64_t ActiveMapAddress() const override { return m_activeMapAddress.load(); }
  std::shared_ptr<MapMceServiceProfile> MapMceInstance() override;
  static std::shared_ptr<MapMceServiceProfile> GetMapMceInstance();

  // The one SCO manager channel, opened on the hands-free audio driver's
  // device of `path` and handed to `profile` (null: the active hands-free
  // profile). Users take a reference (ScoManager) for each use.
  uint32_t ScoManagerInitialize(const std::wstring& path, uint32_t timeout_ms,
                                Profile* profile) override;
  uint32_t ScoManagerUninitialize(const std::wstring& path) override;
  std::shared_ptr<QevScoManagerChannel> ScoManager() override;
  bool WaitForDriverMessagesHandled(uint32_t timeout_ms) override;

  // Sends indicator 242 for the hands-free profile of `address` past the
  // queue, then ends a call-related hands-free state at OPERATION.
  uint32_t AbortProfileEvent(void* unused, uint64_t address) override;
  // The same end of the state without sending anything: the form a request
  // that times out uses, as its 242 travels through the queue.
  void RollBackHfRequestState() override;
  // QevSdkDeviceManager::DeviceProfileEvent with one event record.
  uint32_t SendPrfInstEvent(uint64_t address, uint32_t type, uint32_t indicator, uint32_t data_type,
                            const uint8_t* data, uint32_t size);

  // The SDP look-ups of the subsystems.
  uint32_t SdpRfcommChannel(uint64_t address, uint16_t uuid16) override;
  uint32_t SdpSupportedFeatures(uint64_t address, uint16_t uuid16) override;

  QevProfileEventQueueManager& EventQueue() { return m_eventQueue; }
  HandsFreeSubsystems& Subsystems() { return *m_subsystems; }

 protected:
  // The hands-free side's start and stop; the caller holds m_startStopMutex.
  // InitializeHFP throws (ServiceFailure or an uncoded failure).
  void InitializeHFP();
  void ShutdownHFP();

 private:
  // Waits (within the request time-out) until the events queued so far have
  // been delivered: a confirmation already queued for the hands-free profile
  // then still finds its SCO manager, state and active instance when the
  // profile is taken down. Does not wait on the queue's own thread.
  void DeliverQueuedProfileEvents();
  uint32_t PendProfileEvent(uint64_t address, uint32_t type, ProfileEventMessage* message,
                            uint32_t flags, int32_t terminate) override;
  void HfpInitializationWorkItem();
  uint32_t PostHandsFreeJob(const char* function, bool connect);
  bool RemoteSupportsNotifications(uint64_t address);
  void HandleRadioArrival();
  void HandleRadioRemoval(uint32_t event_type);
  void UnregisterNotifications(bool destructor);

  plat::service::NotifyHandle m_hNotifyInterface = 0;
  plat::service::NotifyHandle m_hNotifyHandle = 0;
  std::unique_ptr<HandsFreeSubsystems> m_subsystems;
  std::unique_ptr<StackInitializer> m_stack;
  uint64_t m_radioHandleValue = 0;
  std::atomic<bool> m_allowSink{true};
  std::mutex m_profileMaskMutex;
  std::map<uint64_t, uint32_t> m_profileMaskCache;
  uint16_t m_roleMask = kRoleMaskAudioGateway;

  mutable std::mutex m_startStopMutex;
  std::condition_variable m_startStopChanged;
  HandsFreeState m_hfState = HandsFreeState::Stopped;
  bool m_serviceStopping = false;
  std::unique_ptr<WorkQueue> m_workQueue;

  // Service-wide profile states, time-out and active instances.
  std::atomic<uint32_t> m_timeoutMs{kDefaultRequestTimeoutMs};
  ProfileStateFamily m_scoState{ScoStateTable()};
  std::atomic<bool> m_scoUnregistrationHeld{false};
  ProfileStateFamily m_hfpState{HfpStateTable()};
  ProfileStateFamily m_mapState{MapStateTable()};
  uint32_t m_savedHfpState = 0;
  uint32_t m_savedMapState = 0;
  ProfileStateFamily m_mnsState{MapNsStateTable()};
  std::atomic<uint64_t> m_activeHfAddress{0};
  std::atomic<uint64_t> m_activeMapAddress{0};
  std::mutex m_hfMutex;   // the test and taking of the active hands-free device
  std::mutex m_mapMutex;  // the same for the message-access device
  // The profile that holds the MAP client (under m_mapMutex): only its own
  // uninitialisation takes the client down.
  const Profile* m_activeMapProfile = nullptr;
  std::mutex m_scoMutex;  // m_scoManager, m_scoPath
  std::shared_ptr<QevScoManagerChannel> m_scoManager;
  std::wstring m_scoPath;
  // The SDK command handlers reach the time-out through this gate, which the
  // destructor closes first.
  class TimeoutGate;
  std::shared_ptr<TimeoutGate> m_timeoutGate;
  QevProfileEventQueueManager m_eventQueue{this};
  // Asynchronous hands-free connects and disconnects; destroyed first.
  SerialWorker m_hfWorker{"QevAudioService::HfpHfWorker"};
};
